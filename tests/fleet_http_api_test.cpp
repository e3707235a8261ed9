// The HTTP API's handlers against a fleet that answers with canned views and records what it
// is asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http_api.h"
#include "record/metrics.h"
#include "support/named_cases.h"

namespace fleet {
namespace {

using nlohmann::json;
using testsupport::PrintTo;
using Query = std::vector<std::pair<std::string, std::string>>;

// The second figure is a count, so the last pad is 1000 + 2500 - 1 = 3499. The block lies inside
// the fleet with 1000 pads before it and 1500 after it, which lets the tests tell a number that
// the fleet has from one that this block has.
constexpr PadBlock kBlock{1000, 2500};  // pads 1000 to 3499
constexpr std::uint32_t kFleetSize = 5000;

// Stands in for the running fleet. Each question is written down where it has a list for it and
// then answered from a field the test may set beforehand. The lists let a test prove that a
// refused request never reached the fleet, which the response alone cannot show.
class FakeFleet : public FleetControl {
public:
    // When false, everything that returns an optional gives none, as a fleet that no longer
    // answers. The block and the fleet size are still told, since they are plain values.
    bool answering = true;
    FleetFigures figuresAnswer;
    std::string gridAnswer = "OTWCSX";
    std::vector<PadView> padsAnswer;
    PadDetail padAnswer;
    // Returned as it is, whatever the number of commands. It stays empty unless a test fills it,
    // so a test that compares the answers must set it first.
    std::vector<std::string> executeAnswer;
    std::string reportAnswer = "<!DOCTYPE html><title>run</title>";
    std::string chartsAnswer = "<figure class=\"run-chart\"></figure>";

    std::vector<PadQuery> padQueries;
    std::vector<std::uint32_t> padsAsked;
    // One entry for each call, holding all commands of that call. The outer size therefore counts
    // calls and the inner one commands, which is how the tests see that a request is carried out
    // in one go.
    std::vector<std::vector<std::pair<Command, std::string>>> executed;
    std::vector<std::uint32_t> chartSeconds;

    PadBlock block() const override { return kBlock; }
    std::uint32_t fleetSize() const override { return kFleetSize; }
    std::optional<FleetFigures> figures() override { return answer(figuresAnswer); }
    std::optional<std::string> padStates() override { return answer(gridAnswer); }
    std::optional<std::vector<PadView>> pads(const PadQuery& query) override {
        // Noted before the answer is chosen, so the question counts even when the fleet is not
        // answering. The other recording methods keep the same order.
        padQueries.push_back(query);
        return answer(padsAnswer);
    }
    std::optional<PadDetail> pad(std::uint32_t number) override {
        padsAsked.push_back(number);
        return answer(padAnswer);
    }
    std::optional<std::vector<std::string>> execute(
        const std::vector<std::pair<Command, std::string>>& commands) override {
        executed.push_back(commands);
        return answer(executeAnswer);
    }
    std::optional<std::string> runReport() override { return answer(reportAnswer); }
    std::optional<std::string> recentCharts(std::uint32_t seconds) override {
        chartSeconds.push_back(seconds);
        return answer(chartsAnswer);
    }

private:
    // The one place where `answering` is looked at. The value is copied into the optional, so the
    // caller's result does not change when the test later changes the field.
    template <typename Value>
    std::optional<Value> answer(const Value& value) const {
        if (!answering) return std::nullopt;
        return value;
    }
};

// Authorization, host and origin are left as a new request has them. Tests about those fields set
// them afterwards on the returned request.
HttpRequest get(std::string path, Query query = {}) {
    HttpRequest request;
    request.method = "GET";
    request.path = std::move(path);
    request.query = std::move(query);
    return request;
}

// The path is fixed, as commands are posted to one place only. The token tests start from this
// request and replace method and path, so their GET requests carry the body and content type too.
HttpRequest postCommands(std::string contentType, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/commands";
    request.contentType = std::move(contentType);
    request.body = std::move(body);
    return request;
}

// Gives the first header whose name matches letter for letter. None stands for a missing header,
// which differs from a header with empty text, so comparing the result with a string also checks
// that the header is there.
std::optional<std::string> header(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// The body of a JSON response; a failed expectation when it is not one.
json jsonBody(const HttpResponse& response) {
    EXPECT_EQ(response.contentType, "application/json");
    // With the last argument false the parser throws nothing and gives a discarded value for
    // malformed text. The failure can then be reported with the body that caused it.
    json body = json::parse(response.body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << response.body;
    return body;
}

// The form shared by the refusals: the given status and a JSON object whose "error" is a string.
// The fatal check inside leaves only this helper, so the calling test goes on with its next lines
// after a failure.
void expectError(const HttpResponse& response, int status) {
    EXPECT_EQ(response.status, status) << response.body;
    // Not const on purpose of the lookup below: on a changeable object a missing key gives null,
    // which fails the string check, while the same lookup on a const object has no defined result.
    json body = jsonBody(response);
    ASSERT_TRUE(body.is_object()) << response.body;
    EXPECT_TRUE(body["error"].is_string()) << response.body;
}

// The numbers 41, 4, 2 and 3 all differ, so a handler that mixes up two of these fields is caught
// by expectPadFields. The caller chooses what matters to its case: the number, the state and
// whether a report was ever acknowledged.
PadView padView(std::uint32_t number, PadState state, std::optional<std::string> lastAcknowledged) {
    return PadView{number,
                   "02B7E46100" + std::to_string(number % 100),
                   state,
                   41,
                   4,
                   2,
                   std::move(lastAcknowledged),
                   3};
}

// Takes the JSON as its own copy, since looking up a key that is missing adds it with null. A pad
// in a list and a single pad are both checked here, so the two answers must name these fields
// alike.
void expectPadFields(json pad, const PadView& view) {
    EXPECT_EQ(pad["number"], view.number);
    EXPECT_EQ(pad["device_id"], view.deviceId);
    EXPECT_EQ(pad["state"], padStateName(view.state));
    EXPECT_EQ(pad["mode"], view.mode);
    EXPECT_EQ(pad["protocol_level"], view.protocolLevel);
    EXPECT_EQ(pad["in_flight"], view.inFlight);
    if (view.lastAcknowledged) {
        EXPECT_EQ(pad["last_acknowledged"], *view.lastAcknowledged);
    } else {
        EXPECT_TRUE(pad["last_acknowledged"].is_null());
    }
    EXPECT_EQ(pad["reconnections"], view.reconnections);
}

// GoogleTest builds a new fixture for each test, so recorded questions and changed settings do not
// carry over from one case to the next. The settings are handed over anew with each request, so a
// test may change them between two calls.
class HttpApi : public testing::Test {
protected:
    HttpResponse handle(const HttpRequest& request) {
        return handleRequest(request, fleet, settings);
    }

    FakeFleet fleet;
    // Only the page is replaced, and the other settings keep their defaults. Under those defaults
    // a request without token, host or origin is served, which the plain requests of get() and
    // postCommands() rely on.
    HttpApiSettings settings = [] {
        HttpApiSettings defaults;
        defaults.page = "<!doctype html><title>fleet</title>";
        return defaults;
    }();
};

// The dashboard, and the run report so far under a policy that lets it load and run nothing.
TEST_F(HttpApi, PagesComeWithTheirContentSecurityPolicies) {
    // In both policies default-src 'none' blocks what no later entry allows. The dashboard may run
    // its inline script and fetch from its own server; without connect-src it could not read the
    // API. The report has no script-src, so a script in it would not run.
    const struct {
        const char* path;
        std::string body;
        const char* policy;
    } pages[] = {
        {"/", std::string(settings.page),
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
         "connect-src 'self'; img-src data:"},
        {"/report", fleet.reportAnswer, "default-src 'none'; style-src 'unsafe-inline'"},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.path);
        const HttpResponse response = handle(get(page.path));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.contentType, "text/html; charset=utf-8");
        EXPECT_EQ(response.body, page.body);
        // The policy text is compared whole, so any source added to or taken from a policy must be
        // changed here as well. A missing header is none and fails too.
        EXPECT_EQ(header(response, "Content-Security-Policy"), page.policy);
    }
}

TEST_F(HttpApi, ChartsCoverFiveMinutesOrTheSecondsAskedFor) {
    const HttpResponse response = handle(get("/api/charts"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(response.body, fleet.chartsAnswer);
    // The highest window allowed, with a second parameter that the handler must pass over.
    EXPECT_EQ(handle(get("/api/charts", {{"seconds", "3600"}, {"_", "1"}})).status, 200);
    // Both requests in the order made: the first named no seconds and got 300, which is five
    // minutes.
    EXPECT_EQ(fleet.chartSeconds, (std::vector<std::uint32_t>{300, 3600}));
}

TEST_F(HttpApi, MetricsAreThePrometheusTextOfTheFiguresAsked) {
    // Two figures are moved away from their defaults, so a handler that turned a fresh set of
    // figures into text would give another body.
    fleet.figuresAnswer.pads = 7;
    fleet.figuresAnswer.resends = 12;
    const HttpResponse response = handle(get("/metrics"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "text/plain; version=0.0.4; charset=utf-8");
    // The expected text comes from the same function the handler should use. This test pins which
    // figures are passed on and leaves the format itself to that function.
    EXPECT_EQ(response.body, prometheusText(fleet.figuresAnswer));
}

TEST_F(HttpApi, FleetTellsFiguresGridAndWhereTheBlockLies) {
    FleetFigures& figures = fleet.figuresAnswer;
    figures.pads = kBlock.count;
    // Given by position: online, trying, waiting, cut, stalled, off, as the JSON names below show.
    // They add up to the block: 2400 + 30 + 20 + 40 + 6 + 4 = 2500.
    figures.padsByState = {2400, 30, 20, 40, 6, 4};
    // In this array and the two after it, the first three places are data types 0, 1 and 2 and the
    // last is the online report. The numbers differ within each array, so swapped places are
    // noticed.
    figures.published = {10, 100, 20, 1010};
    figures.acknowledged = {9, 99, 19, 1000};
    figures.failed = {1, 0, 2, 3};
    figures.resends = 7;
    figures.reconnections = 5;
    figures.latency.add(500);         // 0.5 ms: at or below every bound
    figures.latency.add(3000);        // 3 ms: from the 5 ms bound on
    figures.latency.add(20'000'000);  // 20 s: above the last bound, in the count alone

    const HttpResponse response = handle(get("/api/fleet"));
    ASSERT_EQ(response.status, 200) << response.body;
    json body = jsonBody(response);
    EXPECT_EQ(body["pads"], 2500);
    EXPECT_EQ(body["first"], 1000);
    EXPECT_EQ(body["fleet_size"], kFleetSize);
    EXPECT_EQ(body["states"], json::parse(R"({"online": 2400, "trying": 30, "waiting": 20,
                                              "cut": 40, "stalled": 6, "off": 4})"));
    EXPECT_EQ(body["published"], json::parse(R"({"0": 10, "1": 100, "2": 20, "online": 1010})"));
    EXPECT_EQ(body["acknowledged"], json::parse(R"({"0": 9, "1": 99, "2": 19, "online": 1000})"));
    EXPECT_EQ(body["failed"], json::parse(R"({"0": 1, "1": 0, "2": 2, "online": 3})"));
    EXPECT_EQ(body["resends"], 7);
    EXPECT_EQ(body["reconnections"], 5);
    json& latency = body["latency"];
    EXPECT_EQ(latency["bounds"], json::parse("[0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, "
                                             "0.25, 0.5, 1, 2.5, 5, 10]"));
    // Each place counts the reports at or below its bound, so the numbers never fall. The 0.5 ms
    // report counts from the first bound, the 3 ms one from the third, and the 20 s one is missing
    // even at the last bound of 10 s.
    EXPECT_EQ(latency["cumulative"], json::parse("[1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2]"));
    EXPECT_EQ(latency["count"], 3);
    // Latencies are added in microseconds and told in seconds: 0.0005 + 0.003 + 20 = 20.0035. The
    // slow report is part of the sum although no bound takes it in.
    EXPECT_DOUBLE_EQ(latency["sum_seconds"].get<double>(), 20.0035);
    EXPECT_EQ(body["audit"], nullptr) << "a run without an audit";
    EXPECT_EQ(body["grid"], "OTWCSX");
    // The keys checked above, from "pads" to "grid", are twelve. A field added to the answer fails
    // here until this number is raised.
    EXPECT_EQ(body.size(), 12u) << "no field beyond those the page reads";
}

TEST_F(HttpApi, FleetTellsWhatTheAuditReceived) {
    FleetFigures& figures = fleet.figuresAnswer;
    // The audit is optional and absent by default. emplace() creates it inside the figures and
    // returns a reference, so the lines below fill the very object the fake fleet will answer
    // with.
    fleet::AuditFigures& audit = figures.audit.emplace();
    audit.delivered = 1100;
    audit.duplicates = 3;
    audit.unmatched = 1;
    audit.neverDelivered = 2;
    // 4 ms counts from the 5 ms bound, the third, and 30 ms from the 50 ms bound, the sixth. That
    // gives two zeros, three ones and then twos to the end.
    audit.endToEnd.add(4000);
    audit.endToEnd.add(30'000);

    const HttpResponse response = handle(get("/api/fleet"));
    ASSERT_EQ(response.status, 200) << response.body;
    // The value is taken out of the temporary document in the same statement, so nothing refers to
    // the document after it is gone.
    const json body = jsonBody(response)["audit"];
    EXPECT_EQ(body["delivered"], 1100);
    EXPECT_EQ(body["duplicates"], 3);
    EXPECT_EQ(body["unmatched"], 1);
    EXPECT_EQ(body["never_delivered"], 2);
    EXPECT_EQ(body["end_to_end"]["cumulative"],
              json::parse("[0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2]"));
    EXPECT_EQ(body["end_to_end"]["count"], 2);
}

TEST_F(HttpApi, PadsListEachPadsFields) {
    // One pad with an acknowledged report and one without, so both branches of expectPadFields are
    // run.
    fleet.padsAnswer = {padView(1000, PadState::Online, "2026-12-16T18:57:38.120Z"),
                        padView(1001, PadState::Off, std::nullopt)};
    const HttpResponse response = handle(get("/api/pads", {{"from", "1000"}, {"to", "1001"}}));
    ASSERT_EQ(response.status, 200) << response.body;
    json pads = jsonBody(response)["pads"];
    // Fatal, because the lines below reach for both entries by index.
    ASSERT_EQ(pads.size(), 2u);
    expectPadFields(pads[0], fleet.padsAnswer[0]);
    expectPadFields(pads[1], fleet.padsAnswer[1]);
}

TEST_F(HttpApi, PadTellsItsDetailAndHistory) {
    PadDetail& detail = fleet.padAnswer;
    // Number 1200 lies within the block, which the handler needs before it asks the fleet. The
    // fake gives this detail for any number, so the number asked is checked on its own below.
    detail.pad = padView(1200, PadState::Cut, "2026-12-16T18:57:38.120Z");
    detail.sensors = "000000111111000000111111000000";
    detail.event = 1;
    detail.activity = 2;
    // One finished report with a latency and one still under way without. The second shows that a
    // latency not yet known becomes null in the answer and not 0.
    detail.reports = {
        {ReportKind::Console, 41, "2026-12-16T18:57:38.000Z", "acked", 0.4},
        {ReportKind::Online, 41, "2026-12-16T18:57:39.000Z", "in flight", std::nullopt}};
    detail.events = {{"2026-12-16T18:57:37.000Z", "connected at level 4"}};

    const HttpResponse response = handle(get("/api/pads/1200"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(fleet.padsAsked, std::vector<std::uint32_t>{1200});
    json body = jsonBody(response);
    expectPadFields(body, detail.pad);
    EXPECT_EQ(body["sensors"], detail.sensors);
    EXPECT_EQ(body["event"], 1);
    EXPECT_EQ(body["activity"], 2);
    // The kind is told as the data type, "0" for a console report, or as the word "online". It is
    // a string in both cases, so a reader need not expect two types. The latency is in
    // milliseconds and passed on unchanged.
    EXPECT_EQ(body["reports"], json::parse(R"([
        {"kind": "0", "mode": 41, "queued": "2026-12-16T18:57:38.000Z", "fate": "acked",
         "latency_ms": 0.4},
        {"kind": "online", "mode": 41, "queued": "2026-12-16T18:57:39.000Z", "fate": "in flight",
         "latency_ms": null}])"));
    EXPECT_EQ(
        body["events"],
        json::parse(R"([{"at": "2026-12-16T18:57:37.000Z", "what": "connected at level 4"}])"));
}

// A page of pads: the bounds answered and what the fleet was asked, if anything.
struct PageCase {
    const char* name;
    Query query;
    // The bounds are 64 bits wide, though pad numbers have 32. A page that starts at 4294967295
    // and spans a thousand numbers ends at 4294968294, which would wrap in 32 bits.
    std::uint64_t from;
    std::uint64_t to;
    // None when no pad of the block follows the page, which the answer gives as null.
    std::optional<std::uint64_t> next;
    // None when the page and the block share no pad, in which case the fleet must not be asked at
    // all.
    std::optional<PadQuery> asked;
};

class HttpApiPages : public HttpApi, public testing::WithParamInterface<PageCase> {};

TEST_P(HttpApiPages, AreClippedToTheBlockAndPointToTheNext) {
    const PageCase& c = GetParam();
    // The fake gives this one pad for any page. One entry in the answer thus proves that the list
    // came from the fleet, and an empty list that the handler made it without asking.
    fleet.padsAnswer = {padView(1200, PadState::Online, std::nullopt)};
    const HttpResponse response = handle(get("/api/pads", c.query));
    ASSERT_EQ(response.status, 200) << response.body;
    json body = jsonBody(response);
    EXPECT_EQ(body["from"], c.from);
    EXPECT_EQ(body["to"], c.to);
    if (c.next) {
        EXPECT_EQ(body["next"], *c.next);
    } else {
        EXPECT_TRUE(body["next"].is_null()) << body["next"];
    }
    if (c.asked) {
        // Fatal, since the lines below read the first question; it also rules out that the fleet
        // is asked twice for one page.
        ASSERT_EQ(fleet.padQueries.size(), 1u);
        EXPECT_EQ(fleet.padQueries[0].from, c.asked->from);
        EXPECT_EQ(fleet.padQueries[0].to, c.asked->to);
        EXPECT_EQ(fleet.padQueries[0].state, c.asked->state);
        EXPECT_EQ(body["pads"].size(), 1u);
    } else {
        EXPECT_TRUE(fleet.padQueries.empty());
        EXPECT_EQ(body["pads"], json::array());
    }
}

// Without "to", a page takes a thousand pads: from 2000 it ends at 2999 and points to 3000. From
// 3000 it would end at 3999, is cut to 3499 and points nowhere. A page of 0 to 999 misses the
// block, so its bounds come back as asked and the next page is 1000, the block's first pad. Both
// ends are inclusive, as the page of pad 3499 alone shows.
INSTANTIATE_TEST_SUITE_P(
    HttpApi, HttpApiPages,
    testing::Values(
        PageCase{"FirstThousandByDefault", {}, 1000, 1999, 2000, PadQuery{1000, 1999, {}}},
        PageCase{"Between",
                 {{"from", "1200"}, {"to", "1299"}},
                 1200,
                 1299,
                 1300,
                 PadQuery{1200, 1299, {}}},
        PageCase{"AThousandFromTheGivenPad",
                 {{"from", "2000"}},
                 2000,
                 2999,
                 3000,
                 PadQuery{2000, 2999, {}}},
        PageCase{"ClippedAtTheEnd",
                 {{"from", "3000"}},
                 3000,
                 3499,
                 std::nullopt,
                 PadQuery{3000, 3499, {}}},
        PageCase{"ClippedAtTheStart",
                 {{"from", "500"}, {"to", "1400"}},
                 1000,
                 1400,
                 1401,
                 PadQuery{1000, 1400, {}}},
        PageCase{"LastPad",
                 {{"from", "3499"}, {"to", "3499"}},
                 3499,
                 3499,
                 std::nullopt,
                 PadQuery{3499, 3499, {}}},
        PageCase{"StatePassedOn",
                 {{"state", "stalled"}, {"from", "1000"}, {"to", "1009"}},
                 1000,
                 1009,
                 1010,
                 PadQuery{1000, 1009, PadState::Stalled}},
        PageCase{"OtherParametersIgnored",
                 {{"_", "1734371858"}},
                 1000,
                 1999,
                 2000,
                 PadQuery{1000, 1999, {}}},
        PageCase{"BeforeTheBlockPointsIntoIt",
                 {{"from", "0"}, {"to", "999"}},
                 0,
                 999,
                 1000,
                 std::nullopt},
        PageCase{"AfterTheBlock", {{"from", "4000"}}, 4000, 4999, std::nullopt, std::nullopt},
        PageCase{"LastPadOfTheFleetNumbers",
                 {{"from", "4294967295"}},
                 4294967295,
                 4294968294,
                 std::nullopt,
                 std::nullopt}),
    testsupport::caseName);

struct BadQueryCase {
    const char* name;
    Query query;
};

class HttpApiBadPages : public HttpApi, public testing::WithParamInterface<BadQueryCase> {};

// The refusal alone is not enough: the empty list of questions shows that the query was checked in
// full before the fleet was troubled with it.
TEST_P(HttpApiBadPages, AreRefusedWithoutAskingTheFleet) {
    expectError(handle(get("/api/pads", GetParam().query)), 400);
    EXPECT_TRUE(fleet.padQueries.empty());
}

// Numbers must be digits alone, so a plus sign or a leading space, which common conversions
// accept, is refused. 4294967296 is the first number beyond 32 bits. From 1000 to 2000 are 1001
// pads, one more than a page may hold. A parameter given twice is refused rather than one of the
// two being chosen, and state names are told apart by case.
INSTANTIATE_TEST_SUITE_P(
    HttpApi, HttpApiBadPages,
    testing::Values(BadQueryCase{"FromAWord", {{"from", "abc"}}},
                    BadQueryCase{"FromEmpty", {{"from", ""}}},
                    BadQueryCase{"FromNegative", {{"from", "-1"}}},
                    BadQueryCase{"FromWithPlus", {{"from", "+1000"}}},
                    BadQueryCase{"FromWithSpace", {{"from", " 1000"}}},
                    BadQueryCase{"FromAFraction", {{"from", "1000.0"}}},
                    BadQueryCase{"FromBeyond32Bits", {{"from", "4294967296"}}},
                    BadQueryCase{"ToInHex", {{"to", "0x7d0"}}},
                    BadQueryCase{"ToWithTrailingText", {{"to", "1999z"}}},
                    BadQueryCase{"FromAfterTo", {{"from", "1200"}, {"to", "1199"}}},
                    BadQueryCase{"PageOfAThousandAndOne", {{"from", "1000"}, {"to", "2000"}}},
                    BadQueryCase{"UnknownState", {{"state", "asleep"}}},
                    BadQueryCase{"StateInCapitals", {{"state", "Online"}}},
                    BadQueryCase{"FromTwice", {{"from", "1000"}, {"from", "2000"}}}),
    testsupport::caseName);

class HttpApiBadChartWindows : public HttpApi, public testing::WithParamInterface<BadQueryCase> {};

// Unlike the page queries, the message is pinned too, because it tells the caller the range
// allowed.
TEST_P(HttpApiBadChartWindows, AreRefusedWithoutAskingTheFleet) {
    const HttpResponse response = handle(get("/api/charts", GetParam().query));
    expectError(response, 400);
    EXPECT_NE(response.body.find("seconds must be a whole number from 1 to 3600"),
              std::string::npos)
        << response.body;
    EXPECT_TRUE(fleet.chartSeconds.empty());
}

// 0 and 3601 are the nearest values outside the range. 4294967596 is 2^32 + 300: cut down to 32
// bits it would become 300, a valid window, so the range must be checked before the number is
// narrowed.
INSTANTIATE_TEST_SUITE_P(HttpApi, HttpApiBadChartWindows,
                         testing::Values(BadQueryCase{"None", {{"seconds", "0"}}},
                                         BadQueryCase{"OverAnHour", {{"seconds", "3601"}}},
                                         BadQueryCase{"Negative", {{"seconds", "-5"}}},
                                         BadQueryCase{"Empty", {{"seconds", ""}}},
                                         BadQueryCase{"AWord", {{"seconds", "five"}}},
                                         BadQueryCase{"Beyond32Bits", {{"seconds", "4294967596"}}},
                                         BadQueryCase{"WithTrailingText", {{"seconds", "60s"}}}),
                         testsupport::caseName);

struct PadPathCase {
    const char* name;
    const char* path;
    // A status of 200 also means that the fleet is asked once; with any other status it must not
    // be asked.
    int status;
};

class HttpApiPadPaths : public HttpApi, public testing::WithParamInterface<PadPathCase> {};

// Two refusals are kept apart: text that is no pad number gives 400, while a proper number outside
// this block gives 404. The number is therefore read first and compared with the block after that.
TEST_P(HttpApiPadPaths, AskTheFleetOnlyForPadsOfTheBlock) {
    const PadPathCase& c = GetParam();
    const HttpResponse response = handle(get(c.path));
    if (c.status == 200) {
        EXPECT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(fleet.padsAsked.size(), 1u);
    } else {
        expectError(response, c.status);
        EXPECT_TRUE(fleet.padsAsked.empty());
    }
}

// 999 and 3500 are the neighbours of the block's two ends. 4294968296 is 2^32 + 1000, which would
// wrap to the block's first pad if cut down to 32 bits. Leading zeros do not change a number. An
// empty number is a malformed one and gives 400, whereas a further path segment is an unknown path
// and gives 404.
INSTANTIATE_TEST_SUITE_P(
    HttpApi, HttpApiPadPaths,
    testing::Values(PadPathCase{"FirstOfTheBlock", "/api/pads/1000", 200},
                    PadPathCase{"LastOfTheBlock", "/api/pads/3499", 200},
                    PadPathCase{"LeadingZeros", "/api/pads/0001000", 200},
                    PadPathCase{"BeforeTheBlock", "/api/pads/999", 404},
                    PadPathCase{"AfterTheBlock", "/api/pads/3500", 404},
                    PadPathCase{"LastOfTheNumbers", "/api/pads/4294967295", 404},
                    PadPathCase{"AWord", "/api/pads/first", 400},
                    PadPathCase{"Empty", "/api/pads/", 400},
                    PadPathCase{"Negative", "/api/pads/-1", 400},
                    PadPathCase{"WithPlus", "/api/pads/+1000", 400},
                    PadPathCase{"AFraction", "/api/pads/1000.0", 400},
                    PadPathCase{"Beyond32Bits", "/api/pads/4294968296", 400},
                    PadPathCase{"ASegmentMore", "/api/pads/1000/reports", 404}),
    testsupport::caseName);

// Follows a text body all the way: it is split into lines, each line is trimmed and read as a
// command, and the whole list goes to the fleet in one call, whose answers come back in the same
// order.
TEST_F(HttpApi, CommandLinesOfTextAreCheckedThenCarriedOutTogether) {
    fleet.executeAnswer = {"Switched 1 pads to Mode: 41", "Cut 50 pads for 2m", "Stopping"};
    const HttpResponse response =
        handle(postCommands("text/plain", "12 41\r\n\n  cut 0-49 2m \t\nstop\n"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(jsonBody(response)["answers"],
              json::array({"Switched 1 pads to Mode: 41", "Cut 50 pads for 2m", "Stopping"}));

    ASSERT_EQ(fleet.executed.size(), 1u);
    const auto& commands = fleet.executed[0];
    ASSERT_EQ(commands.size(), 3u);
    // get_if gives null when the command is of another kind, and the fatal check after it stops
    // the test before the pointer is used.
    const auto* switchMode = std::get_if<SwitchMode>(&commands[0].first);
    ASSERT_NE(switchMode, nullptr);
    // A single number becomes a range whose first and last pad are the same.
    EXPECT_EQ(switchMode->pads.first, 12u);
    EXPECT_EQ(switchMode->pads.last, 12u);
    EXPECT_EQ(switchMode->mode, 41);
    const auto* cut = std::get_if<CutNetwork>(&commands[1].first);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->pads.last, 49u);
    EXPECT_TRUE(std::holds_alternative<StopRun>(commands[2].first));
    // The text handed over beside each command is the trimmed line, without the carriage return or
    // the outer spaces that were sent.
    EXPECT_EQ(commands[0].second, "12 41");
    EXPECT_EQ(commands[1].second, "cut 0-49 2m");
    EXPECT_EQ(commands[2].second, "stop");
}

TEST_F(HttpApi, CommandsOfJsonAreCarriedOutTogether) {
    fleet.executeAnswer = {"one", "two"};
    const HttpResponse response = handle(
        postCommands("application/json", R"({"commands": ["all 3", " ", "off 4990-4999"]})"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(jsonBody(response)["answers"], json::array({"one", "two"}));
    ASSERT_EQ(fleet.executed.size(), 1u);
    const auto& commands = fleet.executed[0];
    ASSERT_EQ(commands.size(), 2u);
    const auto* all = std::get_if<SwitchMode>(&commands[0].first);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->pads.last, kFleetSize - 1) << "pads are bounded by the whole fleet";
    // Pads 4990 to 4999 lie outside this block, which ends at 3499, and the command is still
    // taken. Commands are checked against the fleet's size, pad queries against the block.
    EXPECT_TRUE(std::holds_alternative<PowerOff>(commands[1].first));
    EXPECT_EQ(commands[1].second, "off 4990-4999");
}

struct BadLineCase {
    const char* name;
    const char* contentType;
    const char* body;
    // The line parseCommand is given to make the expected error text.
    const char* badLine;
    // Counted from 1 over all lines sent, blank ones included, so that it points to the place in
    // the caller's own text.
    int lineNumber;
};

class HttpApiBadCommandLines : public HttpApi, public testing::WithParamInterface<BadLineCase> {};

// The lines before the bad one are valid, so the empty record at the end shows that all lines are
// read before the first is carried out.
TEST_P(HttpApiBadCommandLines, StopEveryLineAndTellWhichIsWrong) {
    const BadLineCase& c = GetParam();
    const HttpResponse response = handle(postCommands(c.contentType, c.body));
    ASSERT_EQ(response.status, 400) << response.body;
    json body = jsonBody(response);
    // The expected text comes from the parser, so the API must pass its message on unchanged.
    // Should the parser accept the line, std::get throws and the test fails instead of comparing
    // something else.
    EXPECT_EQ(body["error"], std::get<CommandError>(parseCommand(c.badLine, kFleetSize)).text);
    EXPECT_EQ(body["line"], c.lineNumber);
    EXPECT_TRUE(fleet.executed.empty());
}

INSTANTIATE_TEST_SUITE_P(
    HttpApi, HttpApiBadCommandLines,
    testing::Values(
        BadLineCase{"TextAfterABlankLine", "text/plain", "12 41\n\nall 46\nstop", "all 46", 3},
        BadLineCase{"TextFirstOfTwoBad", "text/plain", "off 1\nsome 3\nall 46", "some 3", 2},
        BadLineCase{"JsonPadBeyondTheFleet", "application/json",
                    R"({"commands": ["12 41", "", "cut 5000 1m", "stop"]})", "cut 5000 1m", 3}),
    testsupport::caseName);

struct BadBodyCase {
    const char* name;
    const char* contentType;
    const char* body;
    // 400 for a body that cannot be used as it is, 415 for a content type that is not taken.
    int status;
};

class HttpApiBadCommandBodies : public HttpApi, public testing::WithParamInterface<BadBodyCase> {};

// Most bodies here hold a valid command next to what is wrong with them, so the empty record shows
// that the sound part is not carried out on its own.
TEST_P(HttpApiBadCommandBodies, AreRefusedWithNothingCarriedOut) {
    const BadBodyCase& c = GetParam();
    expectError(handle(postCommands(c.contentType, c.body)), c.status);
    EXPECT_TRUE(fleet.executed.empty());
}

// An unknown key is refused because passing over something like "dry_run" would carry out commands
// the caller meant only to try. The byte 0xFF occurs in no UTF-8 text. The last two bodies are
// valid as plain text, so their content type alone is the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    HttpApi, HttpApiBadCommandBodies,
    testing::Values(
        BadBodyCase{"MalformedJson", "application/json", R"({"commands": ["12 41")", 400},
        BadBodyCase{"EmptyJson", "application/json", "", 400},
        BadBodyCase{"JsonList", "application/json", R"(["12 41"])", 400},
        BadBodyCase{"JsonWithoutCommands", "application/json", R"({})", 400},
        BadBodyCase{"JsonCommandsAString", "application/json", R"({"commands": "12 41"})", 400},
        BadBodyCase{"JsonCommandANumber", "application/json", R"({"commands": ["12 41", 7]})", 400},
        BadBodyCase{"JsonWithAnotherKey", "application/json",
                    R"({"commands": ["12 41"], "dry_run": true})", 400},
        BadBodyCase{"JsonNotUtf8", "application/json", "{\"commands\": [\"12 41\xff\"]}", 400},
        BadBodyCase{"FormEncoded", "application/x-www-form-urlencoded", "12 41", 415},
        BadBodyCase{"NoContentType", "", "12 41", 415}),
    testsupport::caseName);

// The limit is inclusive: a body of exactly maxBody bytes is taken, one longer by the six bytes of
// the first line is not.
TEST_F(HttpApi, BodyOverTheLimitIsRefused) {
    const HttpResponse atTheLimit =
        handle(postCommands("text/plain", std::string(settings.maxBody, '\n')));
    EXPECT_EQ(atTheLimit.status, 200) << atTheLimit.body;
    ASSERT_EQ(fleet.executed.size(), 1u);
    // A body of line breaks alone is still passed to the fleet as an empty list, so the call
    // counts although it holds no command.
    EXPECT_TRUE(fleet.executed[0].empty()) << "blank lines carry nothing out";

    expectError(handle(postCommands("text/plain", "12 41\n" + std::string(settings.maxBody, ' '))),
                413);
    // Still the one call from before: the second body begins with a valid command that must not
    // have been carried out.
    EXPECT_EQ(fleet.executed.size(), 1u);
}

struct TokenCase {
    const char* name;
    const char* method;
    const char* path;
    // None means that no header was sent, which is a different case from a header with empty text.
    std::optional<std::string> authorization;
    int status;
};

class HttpApiTokens : public HttpApi, public testing::WithParamInterface<TokenCase> {};

TEST_P(HttpApiTokens, AreNeededEverywhereButThePage) {
    const TokenCase& c = GetParam();
    // Setting a token switches the check on. With the default settings, which the other tests use,
    // none is asked for.
    settings.token = "s3cret";
    // Every case carries a body that is a valid command. Where the path is the one for commands,
    // only the token decides whether it is carried out.
    HttpRequest request = postCommands("text/plain", "12 41");
    request.method = c.method;
    request.path = c.path;
    request.authorization = c.authorization;
    const HttpResponse response = handle(request);
    EXPECT_EQ(response.status, c.status) << response.body;
    // A 401 must name the scheme the client should use in WWW-Authenticate, and no other status
    // may carry that header.
    if (c.status == 401) {
        expectError(response, 401);
        EXPECT_EQ(header(response, "WWW-Authenticate"), "Bearer realm=\"excute-fleet\"");
        EXPECT_TRUE(fleet.executed.empty());
    } else {
        EXPECT_FALSE(header(response, "WWW-Authenticate").has_value());
    }
}

// The scheme is compared without regard to case, the token letter for letter and in full: a
// shorter, a longer and a differently written one all fail. The token is checked before path and
// method, so without one an unknown path gives 401 and not 404, and a POST to the page gives 401
// and not 405. Only reading the page is open, even with a wrong token.
INSTANTIATE_TEST_SUITE_P(
    HttpApi, HttpApiTokens,
    testing::Values(TokenCase{"PageWithout", "GET", "/", std::nullopt, 200},
                    TokenCase{"PageWithAWrongOne", "GET", "/", "Bearer wrong", 200},
                    TokenCase{"FleetWithout", "GET", "/api/fleet", std::nullopt, 401},
                    TokenCase{"FleetWithTheRightOne", "GET", "/api/fleet", "Bearer s3cret", 200},
                    TokenCase{"SchemeInLowerCase", "GET", "/api/fleet", "bearer s3cret", 200},
                    TokenCase{"Wrong", "GET", "/api/fleet", "Bearer s3crex", 401},
                    TokenCase{"ItsStartAlone", "GET", "/api/fleet", "Bearer s3cre", 401},
                    TokenCase{"WithMore", "GET", "/api/fleet", "Bearer s3cret2", 401},
                    TokenCase{"InOtherCase", "GET", "/api/fleet", "Bearer S3CRET", 401},
                    TokenCase{"WithoutScheme", "GET", "/api/fleet", "s3cret", 401},
                    TokenCase{"OtherScheme", "GET", "/api/fleet", "Basic s3cret", 401},
                    TokenCase{"SchemeAlone", "GET", "/api/fleet", "Bearer ", 401},
                    TokenCase{"EmptyHeader", "GET", "/api/fleet", "", 401},
                    TokenCase{"MetricsWithout", "GET", "/metrics", std::nullopt, 401},
                    TokenCase{"ReportWithout", "GET", "/report", std::nullopt, 401},
                    TokenCase{"ReportWithTheRightOne", "GET", "/report", "Bearer s3cret", 200},
                    TokenCase{"ChartsWithout", "GET", "/api/charts", std::nullopt, 401},
                    TokenCase{"PadWithout", "GET", "/api/pads/1200", std::nullopt, 401},
                    TokenCase{"CommandsWithout", "POST", "/api/commands", std::nullopt, 401},
                    TokenCase{"CommandsWithTheRightOne", "POST", "/api/commands", "Bearer s3cret",
                              200},
                    TokenCase{"PostToThePageWithout", "POST", "/", std::nullopt, 401},
                    TokenCase{"UnknownPathWithout", "GET", "/admin", std::nullopt, 401},
                    TokenCase{"UnknownPathWithTheRightOne", "GET", "/admin", "Bearer s3cret", 404}),
    testsupport::caseName);

struct UnknownPathCase {
    const char* name;
    const char* path;
};

class HttpApiUnknownPaths : public HttpApi, public testing::WithParamInterface<UnknownPathCase> {};

// No token is set, so the request gets as far as the path and the answer is 404.
TEST_P(HttpApiUnknownPaths, AreNotFound) { expectError(handle(get(GetParam().path)), 404); }

// Paths are compared whole and by case: a slash at the end, capitals or a further segment make
// another path, and an empty one is not taken for "/".
INSTANTIATE_TEST_SUITE_P(HttpApi, HttpApiUnknownPaths,
                         testing::Values(UnknownPathCase{"AFile", "/index.html"},
                                         UnknownPathCase{"ApiAlone", "/api"},
                                         UnknownPathCase{"ApiWithSlash", "/api/"},
                                         UnknownPathCase{"FleetWithSlash", "/api/fleet/"},
                                         UnknownPathCase{"InCapitals", "/API/fleet"},
                                         UnknownPathCase{"UnderMetrics", "/metrics/x"},
                                         UnknownPathCase{"Empty", ""}),
                         testsupport::caseName);

struct MethodCase {
    const char* name;
    const char* method;
    const char* path;
    // The one method the path takes, as the Allow header must name it.
    const char* allow;
};

class HttpApiWrongMethods : public HttpApi, public testing::WithParamInterface<MethodCase> {};

// Each path exists, so the answer is 405 and not 404. HTTP asks for an Allow header with that
// status, which tells the client what to send instead.
TEST_P(HttpApiWrongMethods, AreNotAllowedAndTellTheAllowedOne) {
    const MethodCase& c = GetParam();
    HttpRequest request = get(c.path);
    request.method = c.method;
    const HttpResponse response = handle(request);
    expectError(response, 405);
    EXPECT_EQ(header(response, "Allow"), c.allow);
    EXPECT_TRUE(fleet.executed.empty());
}

// Method names are told apart by case, so "post" is refused on the very path that takes POST. A
// path with a pad number is recognised before the method is judged.
INSTANTIATE_TEST_SUITE_P(HttpApi, HttpApiWrongMethods,
                         testing::Values(MethodCase{"PostToThePage", "POST", "/", "GET"},
                                         MethodCase{"DeleteMetrics", "DELETE", "/metrics", "GET"},
                                         MethodCase{"PostToFleet", "POST", "/api/fleet", "GET"},
                                         MethodCase{"PutToPads", "PUT", "/api/pads", "GET"},
                                         MethodCase{"PostToAPad", "POST", "/api/pads/1200", "GET"},
                                         MethodCase{"GetCommands", "GET", "/api/commands", "POST"},
                                         MethodCase{"LowerCaseMethod", "post", "/api/commands",
                                                    "POST"}),
                         testsupport::caseName);

struct StoppedCase {
    const char* name;
    HttpRequest request;
    int status;
};

class HttpApiStoppedFleet : public HttpApi, public testing::WithParamInterface<StoppedCase> {};

TEST_P(HttpApiStoppedFleet, IsNotAnswering) {
    // From here on the fake gives none to every question, which the handler must turn into 503.
    fleet.answering = false;
    const StoppedCase& c = GetParam();
    const HttpResponse response = handle(c.request);
    if (c.status == 503) {
        expectError(response, 503);
    } else {
        EXPECT_EQ(response.status, c.status) << response.body;
    }
}

// The page comes from the settings and not from the fleet, so it is served all the same. Pad 1200
// lies in the block and "12 41" is a valid command; otherwise those requests would be refused with
// 404 or 400 before the fleet was asked.
INSTANTIATE_TEST_SUITE_P(HttpApi, HttpApiStoppedFleet,
                         testing::Values(StoppedCase{"PageStillServed", get("/"), 200},
                                         StoppedCase{"Metrics", get("/metrics"), 503},
                                         StoppedCase{"Report", get("/report"), 503},
                                         StoppedCase{"Charts", get("/api/charts"), 503},
                                         StoppedCase{"Fleet", get("/api/fleet"), 503},
                                         StoppedCase{"Pads", get("/api/pads"), 503},
                                         StoppedCase{"Pad", get("/api/pads/1200"), 503},
                                         StoppedCase{"Commands",
                                                     postCommands("text/plain", "12 41"), 503}),
                         testsupport::caseName);

struct ForeignCase {
    const char* name;
    // None when the request carries no such header; the same holds for the origin.
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
};

class HttpApiForeignRequests : public HttpApi, public testing::WithParamInterface<ForeignCase> {};

// A server on 127.0.0.1:8080: a page of another site, or a name rebound to this address, is
// refused before anything is carried out; curl and the page itself are served.
TEST_P(HttpApiForeignRequests, AreRefusedBeforeAnythingIsCarriedOut) {
    const ForeignCase& c = GetParam();
    // Gives the loopback address and its names, each with port 8080. A list that is not empty
    // switches the check of the Host header on.
    settings.hosts = hostsOf("127.0.0.1", 8080, ListenScope::Loopback);
    fleet.executeAnswer = {"Switched off 5000 pads"};
    // Each request is copied out of the list because host and origin are then set on it. The page
    // is among them: it needs no token, but a foreign request must not get it either.
    for (HttpRequest request :
         {postCommands("text/plain", "off all"), get("/api/fleet"), get("/")}) {
        SCOPED_TRACE(request.path);
        request.host = c.host;
        request.origin = c.origin;
        const HttpResponse response = handle(request);
        EXPECT_EQ(response.status, c.status) << response.body;
        if (c.status == 403) expectError(response, 403);
    }
    // Only the first of the three requests carries a command, so a served case makes one call and
    // a refused case none.
    EXPECT_EQ(fleet.executed.size(), c.status == 200 ? 1u : 0u);
}

// A missing origin is fine, as curl sends none, but a missing or empty host is not. An origin must
// match in scheme, name and port. In the case of the rebound name with its own page, host and
// origin agree with each other, so comparing the two would not be enough; the list of the server's
// own hosts refuses it.
INSTANTIATE_TEST_SUITE_P(
    HttpApi, HttpApiForeignRequests,
    testing::Values(
        ForeignCase{"CurlByAddress", "127.0.0.1:8080", std::nullopt, 200},
        ForeignCase{"CurlByName", "localhost:8080", std::nullopt, 200},
        ForeignCase{"NameInOtherCase", "LocalHost:8080", std::nullopt, 200},
        ForeignCase{"Ipv6Loopback", "[::1]:8080", std::nullopt, 200},
        ForeignCase{"ThePageItself", "127.0.0.1:8080", "http://127.0.0.1:8080", 200},
        ForeignCase{"ThePageByName", "localhost:8080", "http://localhost:8080", 200},
        ForeignCase{"AnotherSite", "127.0.0.1:8080", "https://evil.example", 403},
        ForeignCase{"AnotherPortOfThisMachine", "127.0.0.1:8080", "http://127.0.0.1:3000", 403},
        ForeignCase{"ThePageOverHttps", "127.0.0.1:8080", "https://127.0.0.1:8080", 403},
        ForeignCase{"OpaqueOrigin", "127.0.0.1:8080", "null", 403},
        ForeignCase{"ReboundName", "evil.example:8080", std::nullopt, 403},
        ForeignCase{"ReboundNameFromItsOwnPage", "evil.example:8080", "http://evil.example:8080",
                    403},
        ForeignCase{"OtherPort", "127.0.0.1:8081", std::nullopt, 403},
        ForeignCase{"NoPort", "127.0.0.1", std::nullopt, 403},
        ForeignCase{"OtherLoopbackAddress", "127.0.0.2:8080", std::nullopt, 403},
        ForeignCase{"NoHost", std::nullopt, std::nullopt, 403},
        ForeignCase{"EmptyHost", "", std::nullopt, 403},
        ForeignCase{"OriginWithoutHost", std::nullopt, "http://127.0.0.1:8080", 403}),
    testsupport::caseName);

TEST_F(HttpApi, AServerOnEveryAddressTakesAnyHostButOnlyItsOwnOrigin) {
    // A token guards it; the names it is reached by are not known.
    settings.hosts = hostsOf("0.0.0.0", 8080, ListenScope::EveryAddress);
    // An empty list means that the Host header is not compared with anything.
    EXPECT_TRUE(settings.hosts.empty());
    HttpRequest byService = get("/");
    byService.host = "fleet.example.svc:8080";
    EXPECT_EQ(handle(byService).status, 200);
    // With no list to go by, the origin is held against the host of the same request: equal name
    // and port pass, any other site is refused.
    byService.origin = "http://fleet.example.svc:8080";
    EXPECT_EQ(handle(byService).status, 200);
    byService.origin = "http://evil.example";
    expectError(handle(byService), 403);
}

TEST(HttpHosts, AreTheServersOwnAddressAndOnLoopbackItsNames) {
    using Hosts = std::vector<std::string>;
    EXPECT_EQ(hostsOf("127.0.0.1", 8080, ListenScope::Loopback),
              (Hosts{"127.0.0.1:8080", "localhost:8080", "[::1]:8080"}));
    EXPECT_EQ(hostsOf("127.0.0.5", 9000, ListenScope::Loopback),
              (Hosts{"127.0.0.5:9000", "localhost:9000", "127.0.0.1:9000", "[::1]:9000"}));
    EXPECT_EQ(hostsOf("::1", 8080, ListenScope::Loopback),
              (Hosts{"[::1]:8080", "localhost:8080", "127.0.0.1:8080"}));
    // Port 80 is the default of HTTP, and clients leave it out of the Host header. Each name is
    // therefore listed with and without it, which makes 3 x 2 = 6 entries.
    EXPECT_EQ(
        hostsOf("localhost", 80, ListenScope::Loopback),
        (Hosts{"localhost:80", "localhost", "127.0.0.1:80", "127.0.0.1", "[::1]:80", "[::1]"}));
    EXPECT_EQ(hostsOf("10.1.2.3", 8080, ListenScope::OneAddress), (Hosts{"10.1.2.3:8080"}));
    EXPECT_EQ(hostsOf("fe80::1", 8080, ListenScope::OneAddress), (Hosts{"[fe80::1]:8080"}));
    // A server on every address cannot list the names it is reached by. The empty result is what
    // makes the handler take any host.
    EXPECT_EQ(hostsOf("::", 8080, ListenScope::EveryAddress), Hosts{});
}

TEST_F(HttpApi, MoreCommandsThanARequestMayCarryAreRefusedWhole) {
    // Lowered to three, so that four short lines go over it.
    settings.maxCommands = 3;
    fleet.executeAnswer = {"a", "b", "c"};
    // Blank lines are no commands.
    EXPECT_EQ(handle(postCommands("text/plain", "1 41\n\n2 41\n \n3 41\n")).status, 200);
    // Four commands, one too many. All four are refused, and not just the last one, in text and in
    // JSON alike.
    expectError(handle(postCommands("text/plain", "1 41\n2 41\n3 41\nstop")), 413);
    expectError(handle(postCommands("application/json",
                                    R"({"commands": ["1 41", "2 41", "3 41", "stop"]})")),
                413);
    // The one call is that of the first request, whose five lines held three commands.
    EXPECT_EQ(fleet.executed.size(), 1u);
}

// Pins the default number of commands at 1000, since the settings are left alone here. The lines
// make 1000 x 11 = 11,000 bytes, so the default body limit must leave room for at least that much,
// or the first request would get 413 as well.
TEST_F(HttpApi, AThousandCommandsAreTakenByDefault) {
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "cut all 1s\n";
    fleet.executeAnswer = std::vector<std::string>(1000, "Cut");
    EXPECT_EQ(handle(postCommands("text/plain", lines)).status, 200);
    // The text already ends in a line break, so what is added is a line of its own and makes 1001
    // commands.
    expectError(handle(postCommands("text/plain", lines + "cut all 1s")), 413);
    EXPECT_EQ(fleet.executed.size(), 1u);
}

}  // namespace
}  // namespace fleet
