// The metrics the fleet serves, read back by Prometheus' own checker (promtool): the families
// and their samples, the latency histogram; the process's own figures as the system tells them;
// and the example Grafana dashboard's queries, checked by promtool and against the metrics.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fleet_support.h"
#include "record/metrics.h"
#include "mqtt/types.h"
#include "support/named_cases.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using fleet::FleetFigures;
using fleet::LatencyBuckets;
using nlohmann::json;

// Checks the fleet's Prometheus text, the process figures behind part of it, and the example
// dashboard that queries it. Known FleetFigures go through fleet::prometheusText, and the result
// is judged by promtool and also split into series and values that are compared one by one.
// Process figures are compared with what direct system calls answer at about the same moment. The
// dashboard's JSON is searched for its queries, which promtool parses once their variables are
// filled in, and which a small scanner here breaks into selectors to match against the series
// names in the rendered text.
constexpr auto kPromtoolBound = 60s;
constexpr std::string_view kLatency = "excute_fleet_puback_latency_seconds";

// Every field its own value, so that a figure in the wrong sample shows.
FleetFigures distinctFigures() {
    FleetFigures figures;
    // The sum of the six states below: 101 + 102 + 103 + 104 + 105 + 106 = 621.
    figures.pads = 621;
    // In the order online, trying, waiting, cut, stalled, off; the expected samples rely on these
    // positions.
    figures.padsByState = {101, 102, 103, 104, 105, 106};
    // This array and the next two hold data types 0, 1 and 2 first and the online report last.
    figures.published = {201, 202, 203, 204};
    figures.acknowledged = {301, 302, 303, 304};
    figures.failed = {401, 402, 403, 404};
    figures.resends = 501;
    figures.reconnections = 502;
    // One figure per cause, from connected (601) to network failure (611), in the order the
    // expected samples list them.
    figures.tries = {601, 602, 603, 604, 605, 606, 607, 608, 609, 610, 611};
    // Two at or below 1 ms, one at 2 ms, two at 7 ms, one at 3 s, one above every bound.
    for (std::uint64_t micros :
         std::array<std::uint64_t, 7>{500, 1'000, 2'000, 7'000, 7'000, 3'000'000, 20'000'000}) {
        // Samples go in as microseconds and come out as seconds: these seven add up to 23'017'500
        // us, the 23.0175 expected of the histogram's sum.
        figures.latency.add(micros);
    }
    figures.cpuSeconds = 12.25;
    figures.residentBytes = 123'456'789;
    // Too large for 32 bits, so a narrowed figure would show, as would one written with an
    // exponent.
    figures.virtualBytes = 9'876'543'210;
    figures.openDescriptors = 71;
    figures.maxDescriptors = 20'000;
    // Ten digits and a half: a formatter that keeps only a few significant digits would lose the
    // end of it.
    figures.startTimeSeconds = 1'700'000'000.5;
    return figures;
}

// The same with an audit's figures.
FleetFigures auditedFigures() {
    FleetFigures figures = distinctFigures();
    // The audit's figures are optional, and emplace is what makes them present. Starting from
    // distinctFigures lets a test find the audit's series by comparing the two texts.
    auto& audit = figures.audit.emplace();
    audit.delivered = 701;
    audit.duplicates = 702;
    audit.unmatched = 703;
    audit.neverDelivered = 704;
    // 1'500 us lies between the 0.001 and 0.0025 bounds, and 20'000 us between 0.01 and 0.025;
    // together they make a sum of 0.0215 s.
    audit.endToEnd.add(1'500);
    audit.endToEnd.add(20'000);
    return figures;
}

// Runs promtool with the given arguments, and with the input on its standard input when there is
// one. The caller judges the exit status, so a complaint from promtool is a result here and not an
// error.
testsupport::ProcessResult promtool(std::vector<std::string> arguments,
                                    std::optional<std::string> input = std::nullopt) {
    arguments.insert(arguments.begin(), "promtool");
    testsupport::ProcessOptions options;
    options.stdinData = std::move(input);
    return testsupport::runProcess(std::move(arguments), std::move(options), kPromtoolBound);
}

// The text for a failed expectation: how the process ended, then what it wrote to both streams,
// since promtool's reason is needed to understand a bare exit status.
std::string told(const testsupport::ProcessResult& result) {
    return describe(result.exit) + "\n" + result.out + result.err;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final newline adds no empty line at the end, while an empty line in the middle would be
    // kept.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The sample lines in order: the series (name and labels) and its value.
std::vector<std::pair<std::string, std::string>> samplesOf(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> samples;
    for (const std::string& line : linesOf(text)) {
        if (line.starts_with("#")) continue;
        // The value is what follows the last space, because a label's value may hold spaces
        // itself. This relies on samples without a timestamp, which would otherwise be taken for
        // the value.
        const std::size_t space = line.rfind(' ');
        samples.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return samples;
}

// For comparisons that don't depend on the order of the samples. The map has one entry per series,
// so code that needs the order or repeated lines must use samplesOf.
std::map<std::string, std::string> sampleMap(const std::string& text) {
    const auto samples = samplesOf(text);
    return {samples.begin(), samples.end()};
}

// The names of the series the text has: a histogram's _bucket, _sum and _count apart.
std::set<std::string> seriesNamesOf(const std::string& text) {
    std::set<std::string> names;
    for (const auto& [series, value] : samplesOf(text)) {
        // Without labels find gives npos, and substr then returns the whole series, which is
        // already the bare name.
        names.insert(series.substr(0, series.find('{')));
    }
    return names;
}

// The name becomes the test's suffix through testsupport::caseName, so it must be unique in the
// suite and made of characters GoogleTest accepts there.
struct FiguresCase {
    std::string name;
    FleetFigures figures;
};
using testsupport::PrintTo;

class MetricsText : public testing::TestWithParam<FiguresCase> {};

TEST_P(MetricsText, PassesPromtoolsChecksWithoutComplaint) {
    // With no file named, check metrics reads the text from standard input, which is why the
    // rendered figures are passed as the input.
    const auto result = promtool({"check", "metrics"}, fleet::prometheusText(GetParam().figures));
    // Exit status 3 for lint findings (names, suffixes, help), 1 for a text it cannot parse.
    EXPECT_EQ(result.exit.code, 0) << told(result);
}

// The zero case covers a histogram with no samples and counters that never moved; the audited one
// covers the series that appear only with an audit.
INSTANTIATE_TEST_SUITE_P(FleetMetrics, MetricsText,
                         testing::Values(FiguresCase{"DistinctFigures", distinctFigures()},
                                         FiguresCase{"ZeroFigures", FleetFigures{}},
                                         FiguresCase{"AuditedFigures", auditedFigures()}),
                         testsupport::caseName);

TEST(FleetMetrics, EverySampleCarriesItsFigure) {
    // Buckets are cumulative. 500 and 1'000 us give 2 at 0.001, since a bound includes its own
    // value; 2'000 us makes 3 at 0.0025; the two 7'000 us samples make 5 at 0.01; 3 s makes 6 at
    // 5; and 20 s is counted in +Inf alone, as the 7th.
    const std::map<std::string, std::string> expected{
        {R"(excute_fleet_pads{state="online"})", "101"},
        {R"(excute_fleet_pads{state="trying"})", "102"},
        {R"(excute_fleet_pads{state="waiting"})", "103"},
        {R"(excute_fleet_pads{state="cut"})", "104"},
        {R"(excute_fleet_pads{state="stalled"})", "105"},
        {R"(excute_fleet_pads{state="off"})", "106"},
        {"excute_fleet_pads_configured", "621"},
        {R"(excute_fleet_reports_published_total{data_type="0"})", "201"},
        {R"(excute_fleet_reports_published_total{data_type="1"})", "202"},
        {R"(excute_fleet_reports_published_total{data_type="2"})", "203"},
        {R"(excute_fleet_reports_published_total{data_type="online"})", "204"},
        {R"(excute_fleet_reports_acknowledged_total{data_type="0"})", "301"},
        {R"(excute_fleet_reports_acknowledged_total{data_type="1"})", "302"},
        {R"(excute_fleet_reports_acknowledged_total{data_type="2"})", "303"},
        {R"(excute_fleet_reports_acknowledged_total{data_type="online"})", "304"},
        {R"(excute_fleet_reports_failed_total{data_type="0"})", "401"},
        {R"(excute_fleet_reports_failed_total{data_type="1"})", "402"},
        {R"(excute_fleet_reports_failed_total{data_type="2"})", "403"},
        {R"(excute_fleet_reports_failed_total{data_type="online"})", "404"},
        {"excute_fleet_report_resends_total", "501"},
        {"excute_fleet_reconnections_total", "502"},
        {R"(excute_fleet_connection_tries_total{result="connected",cause="connected"})", "601"},
        {R"(excute_fleet_connection_tries_total{result="refused",cause="bad_user_name_or_password"})",
         "602"},
        {R"(excute_fleet_connection_tries_total{result="refused",cause="not_authorized"})", "603"},
        {R"(excute_fleet_connection_tries_total{result="refused",cause="refused_by_broker"})",
         "604"},
        {R"(excute_fleet_connection_tries_total{result="failed",cause="certificate_not_trusted"})",
         "605"},
        {R"(excute_fleet_connection_tries_total{result="failed",cause="name_mismatch"})", "606"},
        {R"(excute_fleet_connection_tries_total{result="failed",cause="handshake_failure"})",
         "607"},
        {R"(excute_fleet_connection_tries_total{result="failed",cause="connection_refused"})",
         "608"},
        {R"(excute_fleet_connection_tries_total{result="failed",cause="timed_out"})", "609"},
        {R"(excute_fleet_connection_tries_total{result="failed",cause="proxy_failed"})", "610"},
        {R"(excute_fleet_connection_tries_total{result="failed",cause="network_failure"})", "611"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.001"})", "2"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.0025"})", "3"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.005"})", "3"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.01"})", "5"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.025"})", "5"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.05"})", "5"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.1"})", "5"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.25"})", "5"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="0.5"})", "5"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="1"})", "5"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="2.5"})", "5"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="5"})", "6"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="10"})", "6"},
        {R"(excute_fleet_puback_latency_seconds_bucket{le="+Inf"})", "7"},
        {"excute_fleet_puback_latency_seconds_sum", "23.0175"},
        {"excute_fleet_puback_latency_seconds_count", "7"},
        {"process_cpu_seconds_total", "12.25"},
        {"process_resident_memory_bytes", "123456789"},
        {"process_virtual_memory_bytes", "9876543210"},
        {"process_open_fds", "71"},
        {"process_max_fds", "20000"},
        {"process_start_time_seconds", "1700000000.5"},
    };
    // Whole maps are compared, so an extra series fails as well as a missing one. That also proves
    // that no audit series is written when the figures have no audit.
    EXPECT_EQ(sampleMap(fleet::prometheusText(distinctFigures())), expected);
}

TEST(FleetMetrics, AnAuditAddsItsCountersAndItsEndToEndHistogram) {
    const auto without = sampleMap(fleet::prometheusText(distinctFigures()));
    std::map<std::string, std::string> added;
    for (const auto& [series, value] : sampleMap(fleet::prometheusText(auditedFigures()))) {
        // Keeps the series that are new by name and labels; one present in both texts is dropped
        // whatever its value.
        if (!without.contains(series)) added.emplace(series, value);
    }
    // Four counters, then the histogram: 13 bounds plus +Inf, _sum and _count, 20 series in all.
    // The size must be checked before the lookups below, because operator[] inserts an empty entry
    // for a name that is absent.
    EXPECT_EQ(added.size(), 4u + fleet::LatencyBuckets::kBounds.size() + 3);
    EXPECT_EQ(added["excute_fleet_reports_delivered_total"], "701");
    EXPECT_EQ(added["excute_fleet_report_duplicates_total"], "702");
    EXPECT_EQ(added["excute_fleet_audit_unmatched_total"], "703");
    EXPECT_EQ(added["excute_fleet_reports_never_delivered_total"], "704");
    EXPECT_EQ(added[R"(excute_fleet_end_to_end_latency_seconds_bucket{le="0.001"})"], "0");
    EXPECT_EQ(added[R"(excute_fleet_end_to_end_latency_seconds_bucket{le="0.0025"})"], "1");
    EXPECT_EQ(added[R"(excute_fleet_end_to_end_latency_seconds_bucket{le="0.025"})"], "2");
    EXPECT_EQ(added[R"(excute_fleet_end_to_end_latency_seconds_bucket{le="+Inf"})"], "2");
    EXPECT_EQ(added["excute_fleet_end_to_end_latency_seconds_sum"], "0.0215");
    EXPECT_EQ(added["excute_fleet_end_to_end_latency_seconds_count"], "2");
}

// A try's error sorted by what the user would fix, and the result the cause belongs to.
TEST(FleetTryCauses, SortEachTrysErrorByWhatFailed) {
    using fleet::TryCause;
    using fleet::TryResult;
    using mqtt::ErrorKind;
    struct Case {
        std::optional<mqtt::Error> error;
        TryCause cause;
        TryResult result;
        std::string_view text;
    };
    // A broker's refusal, with the CONNACK return code as the last field; the code is what tells
    // these errors apart, as their kind and message are the same.
    auto refused = [](std::uint8_t code) {
        return mqtt::Error{ErrorKind::ConnectionRefusedByBroker, "refused", 0, code};
    };
    // Codes 1 and 2 share a cause, as do a reset connection and an end of stream. Most messages
    // are just "x", so the sorting has to come from the kind and the code, not from the text.
    const std::vector<Case> cases{
        {std::nullopt, TryCause::Connected, TryResult::Connected, "connected"},
        {refused(4), TryCause::BadCredentials, TryResult::Refused, "bad user name or password"},
        {refused(5), TryCause::NotAuthorized, TryResult::Refused, "not authorized"},
        {refused(1), TryCause::RefusedByBroker, TryResult::Refused, "refused by the broker"},
        {refused(2), TryCause::RefusedByBroker, TryResult::Refused, "refused by the broker"},
        {mqtt::Error{ErrorKind::TlsUntrusted, "x"}, TryCause::CertificateNotTrusted,
         TryResult::Failed, "certificate not trusted"},
        {mqtt::Error{ErrorKind::TlsNameMismatch, "x"}, TryCause::NameMismatch, TryResult::Failed,
         "name mismatch"},
        {mqtt::Error{ErrorKind::TlsFailed, "x"}, TryCause::HandshakeFailure, TryResult::Failed,
         "handshake failure"},
        {mqtt::Error{ErrorKind::ConnectionRefused, "x"}, TryCause::ConnectionRefused,
         TryResult::Failed, "connection refused"},
        {mqtt::Error{ErrorKind::TimedOut, "x"}, TryCause::TimedOut, TryResult::Failed, "timed out"},
        {mqtt::Error{ErrorKind::ProxyFailed, "x"}, TryCause::ProxyFailed, TryResult::Failed,
         "proxy failed"},
        {mqtt::Error{ErrorKind::ConnectionReset, "x"}, TryCause::NetworkFailure, TryResult::Failed,
         "network failure"},
        {mqtt::Error{ErrorKind::EndOfStream, "EOF"}, TryCause::NetworkFailure, TryResult::Failed,
         "network failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(fleet::tryCauseOf(c.error), c.cause);
        // The result is derived from the cause and not from the error, so each row checks that the
        // two mappings agree.
        EXPECT_EQ(fleet::tryResultOf(c.cause), c.result);
        EXPECT_EQ(fleet::tryCauseText(c.cause), c.text);
    }
}

TEST(FleetMetrics, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
    // A new family in the rendered text needs an entry here and its samples in
    // EverySampleCarriesItsFigure, as both compare the complete set.
    const std::map<std::string, std::string> expectedTypes{
        {"excute_fleet_pads", "gauge"},
        {"excute_fleet_pads_configured", "gauge"},
        {"excute_fleet_reports_published_total", "counter"},
        {"excute_fleet_reports_acknowledged_total", "counter"},
        {"excute_fleet_reports_failed_total", "counter"},
        {"excute_fleet_report_resends_total", "counter"},
        {"excute_fleet_reconnections_total", "counter"},
        {"excute_fleet_connection_tries_total", "counter"},
        {"excute_fleet_puback_latency_seconds", "histogram"},
        {"process_cpu_seconds_total", "counter"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_virtual_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
        {"process_max_fds", "gauge"},
        {"process_start_time_seconds", "gauge"},
    };
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::string family;  // the one whose samples may follow
    for (const std::string& line : linesOf(fleet::prometheusText(distinctFigures()))) {
        std::istringstream words(line);
        std::string hash, keyword, name, rest;
        if (line.starts_with("# HELP ")) {
            words >> hash >> keyword >> name;
            // insert reports false in second when the name is already there, which is how a
            // repeated HELP is caught; the TYPE check below works the same way.
            EXPECT_TRUE(helped.insert(name).second) << "a second HELP for " << name;
            // Forgets the previous family, so that a sample standing between a HELP and its TYPE
            // belongs to no family and fails.
            family.clear();
        } else if (line.starts_with("# TYPE ")) {
            words >> hash >> keyword >> name >> rest;
            EXPECT_TRUE(helped.contains(name)) << "no HELP before the TYPE of " << name;
            EXPECT_TRUE(types.emplace(name, rest).second) << "a second TYPE for " << name;
            family = name;
        } else {
            // The name ends at the brace that opens the labels or, without labels, at the space
            // before the value.
            const std::string series = line.substr(0, line.find_first_of("{ "));
            // A sample must carry its family's own name, except in a histogram, whose samples add
            // _bucket, _sum or _count. The suffixes are accepted for that type alone, so a counter
            // named like a part of another family still fails.
            const bool ofFamily =
                series == family || (types[family] == "histogram" &&
                                     (series == family + "_bucket" || series == family + "_sum" ||
                                      series == family + "_count"));
            EXPECT_TRUE(ofFamily) << line << " follows the TYPE of " << family;
        }
    }
    EXPECT_EQ(types, expectedTypes);
}

TEST(FleetMetrics, LatencyBucketsCountEverySampleAtOrBelowTheirBound) {
    // One sample at each bound, one above them all.
    FleetFigures figures;
    for (double bound : LatencyBuckets::kBounds) {
        // The cast cuts off any fraction, so a product that came out slightly under a whole
        // microsecond would still fall within the intended bound.
        figures.latency.add(static_cast<std::uint64_t>(bound * 1e6));
    }
    // 60 s is above the last bound of 10 s, so this sample can only show in +Inf and in the count.
    figures.latency.add(60'000'000);

    std::vector<std::pair<std::string, std::string>> buckets;
    std::string count;
    // Includes the opening quote, so that the bound starts right after the prefix.
    const std::string bucketPrefix = std::string(kLatency) + "_bucket{le=\"";
    for (const auto& [series, value] : samplesOf(fleet::prometheusText(figures))) {
        if (series.starts_with(bucketPrefix)) {
            // The 2 taken off is the closing quote and brace: a series ending in
            // _bucket{le="0.005"} leaves 0.005.
            buckets.emplace_back(
                series.substr(bucketPrefix.size(), series.size() - bucketPrefix.size() - 2), value);
        }
        if (series == std::string(kLatency) + "_count") count = value;
    }
    // An ASSERT, because the loop indexes buckets by the positions in kBounds and must not run
    // past a shorter list.
    ASSERT_EQ(buckets.size(), LatencyBuckets::kBounds.size() + 1);
    // Relies on samplesOf keeping the text's order: the bucket at index i must count the samples
    // of bounds 0 to i. For le="0.005", index 2, that is 3.
    for (std::size_t i = 0; i < LatencyBuckets::kBounds.size(); ++i) {
        // The bound reads back as the very double, and counts itself and those below.
        EXPECT_EQ(std::stod(buckets[i].first), LatencyBuckets::kBounds[i]) << buckets[i].first;
        EXPECT_EQ(buckets[i].second, std::to_string(i + 1)) << "le=" << buckets[i].first;
    }
    EXPECT_EQ(buckets.back().first, "+Inf");
    EXPECT_EQ(buckets.back().second, std::to_string(LatencyBuckets::kBounds.size() + 1));
    // The +Inf bucket and _count describe the same samples, so here both must be 14.
    EXPECT_EQ(buckets.back().second, count);
}

// The process's own figures, read while the main thread has the given name: /proc tells the
// name within the line it reads the figures from.
struct ProcessNameCase {
    std::string name;
    // When empty, the thread keeps the name it has.
    std::optional<std::string> threadName;
};

// Renames the calling thread for the length of one test. The name is saved before it is changed
// and put back in TearDown, which runs after a failed test body too, so later tests in this
// process don't inherit it.
class ProcessUsageUnderName : public testing::TestWithParam<ProcessNameCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(::pthread_getname_np(::pthread_self(), ownName_.data(), ownName_.size()), 0);
        if (const auto& name = GetParam().threadName) {
            ASSERT_EQ(::pthread_setname_np(::pthread_self(), name->c_str()), 0);
        }
    }
    void TearDown() override { ::pthread_setname_np(::pthread_self(), ownName_.data()); }

private:
    // Linux limits a thread's name to 16 bytes with its terminating null. The longest name used
    // below has 13 characters, so it fits.
    std::array<char, 16> ownName_{};
};

// The CPU time of all the process's threads by the kernel's own clock, which is finer than the
// ticks in /proc and so can serve as the reference.
double processCpuSeconds() {
    timespec now{};
    EXPECT_EQ(::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now), 0);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Descriptors open, found one by one.
std::uint64_t descriptorsAnswering(std::uint64_t below) {
    std::uint64_t open = 0;
    for (std::uint64_t fd = 0; fd < below; ++fd) {
        // F_GETFD changes nothing and fails for a number that is not open, so it serves as a probe
        // that opens no descriptor of its own.
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
    return open;
}

TEST_P(ProcessUsageUnderName, TellsWhatTheSystemTellsOfTheProcess) {
    // Read on both sides of the call under test: CPU time only grows, so the figure has to lie
    // between the two readings, give or take the rounding below.
    const double cpuBefore = processCpuSeconds();
    const platform::ProcessUsage usage = platform::processUsage();
    const double cpuAfter = processCpuSeconds();

    // /proc counts CPU time in whole clock ticks, user and system apart.
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // User and system time are each cut down to whole ticks, so each may lack almost one: at 100
    // ticks a second the sum can be up to 0.02 s low. It can't be high for that reason, so the
    // upper bound needs no allowance.
    EXPECT_GE(usage.cpuSeconds, cpuBefore - 2 * tick);
    EXPECT_LE(usage.cpuSeconds, cpuAfter);
    EXPECT_GE(platform::processUsage().cpuSeconds, usage.cpuSeconds);

    EXPECT_GT(usage.residentBytes, 0u);
    EXPECT_GE(usage.virtualBytes, usage.residentBytes);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // rlim_cur is the soft limit, the one at which opening a descriptor starts to fail.
    EXPECT_EQ(usage.maxDescriptors, limit.rlim_cur);
    // Standard input, output and error are expected to be open.
    EXPECT_GE(usage.openDescriptors, 3u);
    // Equality means that a descriptor processUsage opens for its own reading must not be counted,
    // as it is gone by the time of this probe. The probe stops at 2^20 because the limit may be
    // huge or infinite, and trying each number would take too long.
    EXPECT_EQ(usage.openDescriptors,
              descriptorsAnswering(std::min<std::uint64_t>(limit.rlim_cur, 1u << 20)));

    // The boot time /proc tells is in whole seconds.
    const auto now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A wide window, meant to catch a figure taken from the wrong field or in the wrong unit
    // rather than to measure the start exactly.
    EXPECT_GT(usage.startTimeSeconds, now - 24 * 3600);
    EXPECT_LE(usage.startTimeSeconds, now + 1);
}

INSTANTIATE_TEST_SUITE_P(
    ProcessUsage, ProcessUsageUnderName,
    testing::Values(ProcessNameCase{"OwnName", std::nullopt},
                    // Read from the first ')' on, the figures would be fields further on.
                    ProcessNameCase{"ParenthesesAndSpaces", ") R 1 2 (3) 4"}),
    testsupport::caseName);

json dashboard() {
    // EXAMPLES_DIR has to be a string literal for the two to join. A file that is absent reads as
    // empty input, on which parse throws, and the calling test fails.
    std::ifstream file(EXAMPLES_DIR "/grafana-dashboard.json");
    return json::parse(file);
}

// The panels, those inside rows too.
std::vector<json> panelsOf(const json& parent) {
    std::vector<json> panels;
    // A panel without a "panels" list gives an empty array, which ends the recursion. Each panel
    // comes before those inside it.
    for (const json& panel : parent.value("panels", json::array())) {
        panels.push_back(panel);
        for (json& inner : panelsOf(panel)) panels.push_back(std::move(inner));
    }
    return panels;
}

std::vector<std::string> expressionsOf(const json& board) {
    std::vector<std::string> expressions;
    for (const json& panel : panelsOf(board)) {
        // Rows and text panels may have no targets and add nothing, but a target without an expr
        // makes at() throw.
        for (const json& target : panel.value("targets", json::array())) {
            expressions.push_back(target.at("expr").get<std::string>());
        }
    }
    return expressions;
}

// The cast is needed because isalnum is undefined for negative values, which a plain char may
// have.
bool isNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The expression as Prometheus gets it from Grafana: its intervals and the dashboard's variables
// ($name or ${name}) put in; none when it uses a variable the dashboard does not have.
std::optional<std::string> withVariablesPutIn(const std::string& expression, const json& board) {
    // Grafana's own interval variables, which a dashboard uses without listing them under
    // templating.
    std::set<std::string> variables{"__rate_interval", "__interval", "__range"};
    for (const json& variable : board.at("templating").at("list")) {
        variables.insert(variable.at("name").get<std::string>());
    }
    std::string result;
    // The index moves inside the body, by one for ordinary text and past the whole variable
    // otherwise. For example, rate(x{job=~"$job"}[$__rate_interval]) becomes
    // rate(x{job=~"shard"}[5m]), provided the dashboard has a variable named job.
    for (std::size_t i = 0; i < expression.size();) {
        if (expression[i] != '$') {
            result += expression[i++];
            continue;
        }
        const bool braced = i + 1 < expression.size() && expression[i + 1] == '{';
        std::size_t end = i + (braced ? 2 : 1);
        const std::size_t start = end;
        while (end < expression.size() && isNameCharacter(expression[end])) ++end;
        const std::string name = expression.substr(start, end - start);
        // A lone $ gives an empty name, which isn't in the set either, so it is refused like an
        // unknown variable.
        if (!variables.contains(name)) return std::nullopt;
        // Intervals are durations; the variables are label values, matched as regular
        // expressions.
        result += name.starts_with("__") ? "5m" : "shard";
        // Steps over the closing brace of ${name}. The name must reach right up to that brace: a
        // form with a format after a colon isn't handled.
        i = end + (braced ? 1 : 0);
    }
    return result;
}

// promtool checks queries only as part of a rules file, so each one is wrapped in a recording
// rule, which makes it parse the expression without a server.
TEST(GrafanaDashboard, PromtoolAcceptsEveryQueryAsARecordingRule) {
    const json board = dashboard();
    const std::vector<std::string> expressions = expressionsOf(board);
    ASSERT_FALSE(expressions.empty());
    json rules = json::array();
    for (const std::string& expression : expressions) {
        const auto concrete = withVariablesPutIn(expression, board);
        ASSERT_TRUE(concrete) << "an unknown variable in " << expression;
        // The number is the count of rules so far, giving dashboard:expr_0, dashboard:expr_1 and
        // so on, which keeps the names distinct even when two panels share a query.
        rules.push_back(
            {{"record", "dashboard:expr_" + std::to_string(rules.size())}, {"expr", *concrete}});
    }
    // YAML reads JSON.
    const std::filesystem::path file = std::filesystem::path(testing::TempDir()) /
                                       ("dashboard-rules-" + std::to_string(::getpid()) + ".yml");
    const json group = {{"name", "dashboard"}, {"rules", rules}};
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // promtool opens the file. json::array keeps the single group a list, as a rules file
    // requires.
    std::ofstream(file) << json{{"groups", json::array({group})}}.dump(2);

    const auto result = promtool({"check", "rules", file.string()});
    // Removed before the expectations, so a failed check leaves no file behind.
    std::filesystem::remove(file);
    EXPECT_EQ(result.exit.code, 0) << told(result);
    // A zero exit status alone would not show that the rules were read; the count proves that
    // promtool saw one for each query.
    EXPECT_NE(result.out.find(std::to_string(expressions.size()) + " rules found"),
              std::string::npos)
        << told(result);
}

// A series selector of a query: the metric's name and the matchers in braces after it.
struct Selector {
    // Empty for matchers that stand without a name.
    std::string metric;
    // Kept with their braces, or empty when the metric has none.
    std::string matchers;
};

// The position after the bracket closing the one at `open`, strings inside skipped.
std::size_t afterClosing(std::string_view text, std::size_t open) {
    // The character at open must be one of the three opening brackets; anything but { and [ is
    // treated as a parenthesis.
    const char closing = text[open] == '{' ? '}' : text[open] == '[' ? ']' : ')';
    // Counts nested brackets of the same kind only. From position 0 of (a(b)c)+d the depth goes 1,
    // 2, 1, 0 and the result is 7, the position of the plus sign.
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // Skips the character after a backslash, so an escaped quote does not end the
                // string.
                if (text[i] == '\\') ++i;
            }
        } else if (text[i] == text[open]) {
            ++depth;
        } else if (text[i] == closing && --depth == 0) {
            return i + 1;
        }
    }
    // A bracket that is never closed takes in the rest of the text.
    return text.size();
}

// The selectors of a PromQL query. Names followed by '(' are functions; aggregations and
// operators are words of the language; the label lists after by, without, on and ignoring,
// strings, numbers and durations are no metrics either.
std::vector<Selector> selectorsOf(std::string_view query) {
    static const std::set<std::string_view> kWords{
        "sum",    "min",     "max",          "avg",      "group",      "stddev",
        "stdvar", "count",   "count_values", "bottomk",  "topk",       "quantile",
        "and",    "or",      "unless",       "bool",     "offset",     "atan2",
        "by",     "without", "on",           "ignoring", "group_left", "group_right"};
    // The part of kWords that a label list in parentheses may follow. They are tested first, so
    // that the list is skipped whole and its labels are not taken for metrics.
    static const std::set<std::string_view> kLabelListWords{
        "by", "without", "on", "ignoring", "group_left", "group_right"};
    std::vector<Selector> selectors;
    auto nextNonSpace = [&](std::size_t at) {
        while (at < query.size() && query[at] == ' ') ++at;
        return at;
    };
    // Each branch moves the index past what it has read. In sum by (le)
    // (rate(x_bucket{job=~"$job"}[5m])), sum is a known word, by takes (le) with it, rate is a
    // function, x_bucket with its braces becomes the one selector, and [5m] is skipped.
    for (std::size_t i = 0; i < query.size();) {
        const char c = query[i];
        if (c == '"' || c == '[') {
            i = c == '"' ? query.find('"', i + 1) + 1 : afterClosing(query, i);
        } else if (c == '{') {
            // Matchers without a metric's name.
            const std::size_t end = afterClosing(query, i);
            // The empty name is not among the served series, so the test that uses this reports
            // such a selector instead of passing over it.
            selectors.push_back({"", std::string(query.substr(i, end - i))});
            i = end;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            while (i < query.size() && (isNameCharacter(query[i]) || query[i] == '.')) ++i;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':') {
            std::size_t end = i;
            while (end < query.size() && (isNameCharacter(query[end]) || query[end] == ':')) ++end;
            const std::string_view name = query.substr(i, end - i);
            const std::size_t next = nextNonSpace(end);
            // Spaces may stand between a name and its parenthesis, so the test looks at the next
            // character that isn't one.
            const bool opens = next < query.size() && query[next] == '(';
            if (kLabelListWords.contains(name) && opens) {
                i = afterClosing(query, next);
            } else if (kWords.contains(name) || opens) {
                // Skips the word alone and leaves its parenthesis in place, so that the arguments
                // are scanned for selectors in turn.
                i = end;
            } else {
                Selector selector{std::string(name), ""};
                i = end;
                if (next < query.size() && query[next] == '{') {
                    i = afterClosing(query, next);
                    selector.matchers = query.substr(next, i - next);
                }
                selectors.push_back(selector);
            }
        } else {
            ++i;
        }
    }
    return selectors;
}

TEST(GrafanaDashboard, QueriesReadSeriesTheFleetServesOfTheChosenShards) {
    // Rendered without an audit, so a query on a series that only an audited fleet serves would
    // fail here.
    const std::set<std::string> served = seriesNamesOf(fleet::prometheusText(distinctFigures()));
    std::set<std::string> used;
    for (const std::string& expression : expressionsOf(dashboard())) {
        // The queries are scanned as written, with their variables still in them, because the
        // checks below look for the text $job and $instance.
        const auto selectors = selectorsOf(expression);
        // Guards the loop below: a query in which the scanner found nothing would otherwise pass
        // without any check.
        EXPECT_FALSE(selectors.empty()) << expression;
        for (const Selector& selector : selectors) {
            EXPECT_TRUE(served.contains(selector.metric))
                << "'" << selector.metric << "' in " << expression;
            // Several shards sum up; other jobs' process metrics stay out.
            EXPECT_NE(selector.matchers.find(R"(job=~"$job")"), std::string::npos) << expression;
            // A match of the exact text, so a matcher written with spaces around its operator
            // would fail.
            EXPECT_NE(selector.matchers.find(R"(instance=~"$instance")"), std::string::npos)
                << expression;
            used.insert(selector.metric);
        }
    }
    // The panels the dashboard promises: states, reports, failures, latency, connections and
    // the process.
    for (const std::string_view metric :
         {"excute_fleet_pads", "excute_fleet_reports_acknowledged_total",
          "excute_fleet_reports_failed_total", "excute_fleet_puback_latency_seconds_bucket",
          "excute_fleet_reconnections_total", "excute_fleet_connection_tries_total",
          "process_cpu_seconds_total", "process_resident_memory_bytes"}) {
        EXPECT_TRUE(used.contains(std::string(metric))) << metric;
    }
}

TEST(GrafanaDashboard, PanelsQueryThePrometheusChosenInTheDataSourceVariable) {
    const json board = dashboard();
    const json& variables = board.at("templating").at("list");
    const auto source = std::find_if(variables.begin(), variables.end(),
                                     [](const json& v) { return v.at("name") == "datasource"; });
    // An ASSERT, because source is dereferenced next and must not be the end of the list.
    ASSERT_NE(source, variables.end());
    EXPECT_EQ(source->at("type"), "datasource");
    EXPECT_EQ(source->at("query"), "prometheus");
    // The uid is the variable itself and not the id of one data source, so the choice made in the
    // dashboard applies to the panels.
    const json chosen = {{"type", "prometheus"}, {"uid", "${datasource}"}};
    for (const json& panel : panelsOf(board)) {
        EXPECT_EQ(panel.at("datasource"), chosen) << panel.at("title");
        // Here at() demands a targets list of each panel, rows included, and throws where
        // expressionsOf would accept its absence.
        for (const json& target : panel.at("targets")) {
            EXPECT_EQ(target.at("datasource"), chosen) << panel.at("title");
        }
    }
}

}  // namespace
