/*
 * Answers one HTTP request per call: handleRequest runs its checks, finds the route in kRoutes and
 * calls that route's handler. A handler reads what it needs from the query, path or body, asks
 * FleetControl, and writes the result with JsonWriter or passes on a finished page. An empty
 * optional from FleetControl becomes a 503, and bad input becomes a 4xx whose JSON body has an
 * error key. Nothing is kept here between calls; the settings and the fleet are passed in each
 * time.
 */
#include "http/http_api.h"

#include <algorithm>
#include <charconv>
#include <array>
#include <variant>

#include <nlohmann/json.hpp>

#include "record/metrics.h"
#include "pad/console_line.h"
#include "pad/json.h"

namespace fleet {
namespace {

using pad::JsonWriter;

// The most pads one page may ask for, and the length of a page when no upper bound is given.
constexpr std::uint64_t kMaxPagePads = 1000;
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kPadPath = "/api/pads/";
// Scripts and styles come inline with the page; it talks only to this server.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:";
// The run report loads nothing and runs nothing.
constexpr std::string_view kReportPolicy = "default-src 'none'; style-src 'unsafe-inline'";
// The live charts' window: five minutes unless asked otherwise, an hour at most.
constexpr std::uint32_t kChartSeconds = 300;
constexpr std::uint32_t kMaxChartSeconds = 3600;
// Indexed by a report kind's numeric value, in writeByKind and padDetailJson alike, so the names
// must stay in the order of the enumerators.
constexpr std::array<std::string_view, kReportKinds> kReportKindNames{"0", "1", "2", "online"};

// Counts stay far below 2^63, and JsonWriter writes signed integers.
std::int64_t jsonCount(std::uint64_t count) { return static_cast<std::int64_t>(count); }

// Takes the writer with the key already written, so the key stands in the output even without a
// value.
template <typename Value>
JsonWriter& valueOrNull(JsonWriter& json, const std::optional<Value>& value) {
    return value ? json.value(*value) : json.null();
}

HttpResponse jsonResponse(int status, std::string body) {
    return HttpResponse{status, std::string(kJsonType), std::move(body), {}};
}

HttpResponse errorResponse(int status, std::string_view text) {
    JsonWriter json;
    json.beginObject().key("error").value(text).endObject();
    return jsonResponse(status, json.text());
}

HttpResponse fleetNotAnswering() { return errorResponse(503, "the fleet is not answering"); }

// Runs over the whole secret whatever is given, so the time taken tells nothing of how much
// of it matched.
bool sameInConstantTime(std::string_view given, std::string_view secret) {
    // A difference in length settles the result but does not end the loop: with "ab" given for
    // "abc", difference starts at 1 and the third step still compares a zero byte with 'c'.
    std::uint32_t difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const char byte = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(byte ^ secret[i]);
    }
    return difference == 0;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// This form of std::equal compares lengths too, so "localhost" does not equal "localhost:8080".
bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// A page of any site can make a browser send requests here (a text/plain POST needs no
// preflight), and a site's name rebound to this address lets its page read the answers. So a
// request must name this server in its Host, and one sent by a page must come from this
// server's own.
std::optional<HttpResponse> refusedAsForeign(const HttpRequest& request,
                                             const HttpApiSettings& settings) {
    // An empty list turns the Host check off. Otherwise a request without a Host is refused as
    // well, and the port counts as part of the value.
    if (!settings.hosts.empty()) {
        const bool ours =
            request.host &&
            std::any_of(settings.hosts.begin(), settings.hosts.end(), [&](const std::string& host) {
                return sameIgnoringAsciiCase(*request.host, host);
            });
        if (!ours) return errorResponse(403, "the Host header does not name this server");
    }
    if (request.origin &&
        !(request.host && sameIgnoringAsciiCase(*request.origin, "http://" + *request.host))) {
        return errorResponse(403, "requests from pages of other origins are refused");
    }
    return std::nullopt;
}

// With no token set, each request passes. Otherwise the value must start with "bearer " in any
// case, and what follows those seven characters is compared as it stands.
bool authorized(const std::optional<std::string>& header, const std::optional<std::string>& token) {
    if (!token) return true;
    if (!header) return false;
    // The scheme's name is case-insensitive (RFC 7235); the token is not.
    constexpr std::string_view kScheme = "bearer ";
    const std::string_view value = *header;
    const bool bearer =
        value.size() >= kScheme.size() &&
        std::equal(kScheme.begin(), kScheme.end(), value.begin(),
                   [](char expected, char given) { return expected == asciiLower(given); });
    // The && matters: substr throws when its start lies past the end, as it would for a value
    // shorter than the scheme.
    return bearer && sameInConstantTime(value.substr(kScheme.size()), *token);
}

void writeByKind(JsonWriter& json, std::string_view name,
                 const std::array<std::uint64_t, kReportKinds>& counts) {
    json.key(name).beginObject();
    for (std::size_t kind = 0; kind < counts.size(); ++kind) {
        json.key(kReportKindNames[kind]).value(jsonCount(counts[kind]));
    }
    json.endObject();
}

// The fields a pad has in the list and in its detail alike.
void writePadFields(JsonWriter& json, const PadView& pad) {
    json.key("number").value(std::int64_t{pad.number});
    json.key("device_id").value(pad.deviceId);
    json.key("state").value(padStateName(pad.state));
    json.key("mode").value(pad.mode);
    json.key("protocol_level").value(std::int64_t{pad.protocolLevel});
    json.key("in_flight").value(std::int64_t{pad.inFlight});
    valueOrNull(json.key("last_acknowledged"), pad.lastAcknowledged);
    json.key("reconnections").value(jsonCount(pad.reconnections));
}

std::string padDetailJson(const PadDetail& detail) {
    JsonWriter json;
    json.beginObject();
    writePadFields(json, detail.pad);
    json.key("sensors").value(detail.sensors);
    json.key("event").value(detail.event);
    json.key("activity").value(detail.activity);
    json.key("reports").beginArray();
    for (const ReportView& report : detail.reports) {
        json.beginObject();
        json.key("kind").value(kReportKindNames[static_cast<std::size_t>(report.kind)]);
        json.key("mode").value(report.mode);
        json.key("queued").value(report.queued);
        json.key("fate").value(report.fate);
        valueOrNull(json.key("latency_ms"), report.latencyMilliseconds);
        json.endObject();
    }
    json.endArray().key("events").beginArray();
    for (const ConnectionEventView& event : detail.events) {
        json.beginObject().key("at").value(event.at).key("what").value(event.what).endObject();
    }
    json.endArray().endObject();
    return json.text();
}

// The pads a page asks for, fleet-wide, before they are clipped to the block.
struct PageQuery {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::optional<PadState> state;
};

// A bound of a page: the pad number given, or `otherwise` when none is; none when malformed.
std::optional<std::uint64_t> padBound(std::optional<std::string_view> text,
                                      std::uint64_t otherwise) {
    // Absent and malformed stay apart: no parameter gives the default, a bad one gives nullopt,
    // which the caller turns into a 400.
    if (!text) return otherwise;
    return parsePadNumber(*text);
}

// Returns the first error found. The result is not yet tied to the block, apart from the default
// of from, which is the block's first pad.
std::variant<PageQuery, HttpResponse> readPageQuery(const HttpRequest& request, PadBlock block) {
    std::optional<std::string_view> fromText;
    std::optional<std::string_view> toText;
    std::optional<std::string_view> stateText;
    for (const auto& [name, value] : request.query) {
        auto* slot = name == "from"    ? &fromText
                     : name == "to"    ? &toText
                     : name == "state" ? &stateText
                                       : nullptr;
        // Other parameters, such as a cache-buster, change nothing.
        if (slot == nullptr) continue;
        // "from=1&from=2" is refused rather than one of the two being chosen; an empty value
        // counts as given too.
        if (*slot) return errorResponse(400, "\"" + name + "\" is given more than once");
        *slot = value;
    }
    const auto notAPadNumber = [](std::string_view name, std::string_view text) {
        return errorResponse(
            400, std::string(name) + " is not a pad number: \"" + std::string(text) + "\"");
    };
    const auto from = padBound(fromText, block.first);
    if (!from) return notAPadNumber("from", *fromText);
    // The default fills a whole page: from 10 gives 10 + 1000 - 1 = 1009. It depends on from,
    // which must therefore be read first.
    const auto to = padBound(toText, *from + kMaxPagePads - 1);
    if (!to) return notAPadNumber("to", *toText);
    PageQuery query{*from, *to, std::nullopt};
    // Must come before the length test, as that subtraction is unsigned: from 5 to 3 would wrap to
    // a huge number and be reported as too long a page.
    if (query.from > query.to) {
        return errorResponse(
            400, "from " + std::to_string(query.from) + " is after to " + std::to_string(query.to));
    }
    // Both ends count: 0 to 999 differs by 999 and holds 1000 pads, while 0 to 1000 is one too
    // many.
    if (query.to - query.from >= kMaxPagePads) {
        return errorResponse(400, "a page holds at most " + std::to_string(kMaxPagePads) + " pads");
    }
    if (stateText) {
        query.state = padStateNamed(*stateText);
        // Without this test an unknown name would look the same as no state asked for.
        if (!query.state) {
            return errorResponse(400, "unknown state \"" + std::string(*stateText) +
                                          "\" (online, trying, waiting, cut, stalled or off)");
        }
    }
    return query;
}

// The only handler that leaves the fleet alone, so the page still loads while the others answer
// 503.
HttpResponse servePage(const HttpRequest&, FleetControl&, const HttpApiSettings& settings) {
    HttpResponse response{200, "text/html; charset=utf-8", std::string(settings.page), {}};
    response.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    return response;
}

HttpResponse serveReport(const HttpRequest&, FleetControl& fleet, const HttpApiSettings&) {
    auto page = fleet.runReport();
    if (!page) return fleetNotAnswering();
    HttpResponse response{200, "text/html; charset=utf-8", std::move(*page), {}};
    response.headers.emplace_back("Content-Security-Policy", kReportPolicy);
    return response;
}

// The charts over the last `seconds` (default kChartSeconds, at most kMaxChartSeconds).
HttpResponse serveCharts(const HttpRequest& request, FleetControl& fleet, const HttpApiSettings&) {
    std::uint32_t seconds = kChartSeconds;
    // Other parameters are passed over. With seconds given twice each is checked and the last one
    // counts, unlike the page query, which refuses a repeat.
    for (const auto& [name, value] : request.query) {
        if (name != "seconds") continue;
        std::uint32_t given = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), given);
        // from_chars stops at the first character it cannot use, so "60s" parses as 60 and only
        // the end test refuses it; "-5", an empty value and numbers past 32 bits set error.
        if (error != std::errc{} || end != value.data() + value.size() || given == 0 ||
            given > kMaxChartSeconds) {
            return errorResponse(400, "seconds must be a whole number from 1 to " +
                                          std::to_string(kMaxChartSeconds) + ": \"" + value + "\"");
        }
        seconds = given;
    }
    auto charts = fleet.recentCharts(seconds);
    if (!charts) return fleetNotAnswering();
    return HttpResponse{200, "text/html; charset=utf-8", std::move(*charts), {}};
}

HttpResponse serveMetrics(const HttpRequest&, FleetControl& fleet, const HttpApiSettings&) {
    const auto figures = fleet.figures();
    if (!figures) return fleetNotAnswering();
    return HttpResponse{
        200, "text/plain; version=0.0.4; charset=utf-8", prometheusText(*figures), {}};
}

HttpResponse serveFleet(const HttpRequest&, FleetControl& fleet, const HttpApiSettings&) {
    const auto figures = fleet.figures();
    const auto grid = fleet.padStates();
    // The counts and the grid come from two calls, and both must answer, so a reader does not get
    // one without the other.
    if (!figures || !grid) return fleetNotAnswering();
    return jsonResponse(200, fleetJson(*figures, *grid, fleet.block(), fleet.fleetSize()));
}

// Serves the part of the page that lies in this process's block and tells where to go on. With a
// block of 100 to 149, from=0&to=999 yields from 100, to 149 and next null, while from=0&to=49 has
// no pads, keeps its bounds and gives next 100.
HttpResponse servePads(const HttpRequest& request, FleetControl& fleet, const HttpApiSettings&) {
    const PadBlock block = fleet.block();
    auto read = readPageQuery(request, block);
    if (auto* error = std::get_if<HttpResponse>(&read)) return std::move(*error);
    const PageQuery& query = std::get<PageQuery>(read);

    // Clipped to the block, half open; a page wholly outside it has no pads and keeps the
    // bounds asked for.
    const std::uint64_t first = std::max<std::uint64_t>(query.from, block.first);
    const std::uint64_t end = std::min(query.to + 1, std::uint64_t{block.first} + block.count);
    const bool inBlock = first < end;
    const std::uint64_t from = inBlock ? first : query.from;
    const std::uint64_t to = inBlock ? end - 1 : query.to;
    std::vector<PadView> pads;
    if (inBlock) {
        // The casts lose nothing, as both bounds lie inside the block here. The half-open end
        // becomes an inclusive one again, hence end - 1.
        auto found = fleet.pads(PadQuery{static_cast<std::uint32_t>(first),
                                         static_cast<std::uint32_t>(end - 1), query.state});
        if (!found) return fleetNotAnswering();
        pads = std::move(*found);
    }
    // The next page starts past this one's last number, or at the block's first pad when this page
    // ended before the block. It moves on by numbers, not by pads found, so a page emptied by the
    // state filter can still have a next.
    const std::uint64_t next = std::max<std::uint64_t>(to + 1, block.first);

    JsonWriter json;
    json.beginObject();
    json.key("from").value(jsonCount(from));
    json.key("to").value(jsonCount(to));
    json.key("next");
    if (block.contains(next)) {
        json.value(jsonCount(next));
    } else {
        json.null();
    }
    json.key("pads").beginArray();
    for (const PadView& pad : pads) {
        json.beginObject();
        writePadFields(json, pad);
        json.endObject();
    }
    json.endArray().endObject();
    return jsonResponse(200, json.text());
}

HttpResponse servePad(const HttpRequest& request, FleetControl& fleet, const HttpApiSettings&) {
    // The route matched on this prefix, so substr cannot throw; for "/api/pads/" the text is empty
    // and left to parsePadNumber to judge.
    const std::string_view text = std::string_view(request.path).substr(kPadPath.size());
    const auto number = parsePadNumber(text);
    if (!number) return errorResponse(400, "not a pad number: \"" + std::string(text) + "\"");
    // A number that parses but lies outside the block is a 404, not a 400, and is not passed on to
    // fleet.pad.
    if (!fleet.block().contains(*number)) {
        return errorResponse(404, "pad " + std::to_string(*number) + " is not one of this process");
    }
    const auto detail = fleet.pad(*number);
    if (!detail) return fleetNotAnswering();
    return jsonResponse(200, padDetailJson(*detail));
}

// The command lines of a body: one a line of text, or the strings of {"commands": [...]}.
std::variant<std::vector<std::string>, HttpResponse> commandLines(const HttpRequest& request) {
    std::vector<std::string> lines;
    if (request.contentType == "text/plain") {
        std::string_view rest = request.body;
        // Blank lines are kept, so that an index plus one is the line's number in the body. What
        // follows the last newline is a line too, so an empty body gives one blank line.
        for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            lines.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        lines.emplace_back(rest);
        return lines;
    }
    if (request.contentType != kJsonType) {
        return errorResponse(415, "commands come as text/plain or application/json");
    }
    // The false turns off exceptions: bad JSON comes back as a discarded value, which is tested
    // next.
    const auto document = nlohmann::json::parse(request.body, nullptr, false);
    if (document.is_discarded()) return errorResponse(400, "the body is not JSON");
    const auto badShape = [] {
        return errorResponse(400, "expected {\"commands\": [\"<command line>\", ...]}");
    };
    // Exactly one key, so an extra one is refused rather than ignored. The test for "commands"
    // must come before the operator[] below, which on a const object needs the key to exist.
    if (!document.is_object() || document.size() != 1 || !document.contains("commands")) {
        return badShape();
    }
    const auto& commands = document["commands"];
    if (!commands.is_array()) return badShape();
    for (const auto& line : commands) {
        if (!line.is_string()) return badShape();
        lines.push_back(line.get<std::string>());
    }
    return lines;
}

// Splits the body, counts, parses, then hands the whole batch to one execute call. A single bad
// line rejects the batch, and the limit is tested before any line is parsed as a command.
HttpResponse runCommands(const HttpRequest& request, FleetControl& fleet,
                         const HttpApiSettings& settings) {
    auto read = commandLines(request);
    if (auto* error = std::get_if<HttpResponse>(&read)) return std::move(*error);
    const auto& lines = std::get<std::vector<std::string>>(read);
    // Blank lines are free: 1000 commands with empty lines between them still fit a limit of 1000.
    const auto commandCount =
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return !pad::trimWhiteSpace(line).empty(); });
    if (static_cast<std::size_t>(commandCount) > settings.maxCommands) {
        return errorResponse(
            413, "at most " + std::to_string(settings.maxCommands) + " commands a request");
    }

    // Every line is checked before any is carried out.
    const std::uint32_t fleetSize = fleet.fleetSize();
    std::vector<std::pair<Command, std::string>> commands;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        auto parsed = parseCommand(lines[index], fleetSize);
        if (const auto* error = std::get_if<CommandError>(&parsed)) {
            JsonWriter json;
            json.beginObject().key("error").value(error->text);
            // The index starts at 0 and includes blanks, so the third line is reported as 3 even
            // when the second is empty; for JSON it is the position in the array.
            json.key("line").value(static_cast<std::int64_t>(index + 1)).endObject();
            return jsonResponse(400, json.text());
        }
        auto& command = std::get<Command>(parsed);
        if (std::holds_alternative<Blank>(command)) continue;
        // The text goes along with the parsed command, trimmed. Blanks were dropped above, so a
        // body of blanks alone reaches execute as an empty list.
        commands.emplace_back(std::move(command), pad::trimWhiteSpace(lines[index]));
    }
    const auto answers = fleet.execute(commands);
    if (!answers) return fleetNotAnswering();
    JsonWriter json;
    json.beginObject().key("answers").beginArray();
    for (const std::string& answer : *answers) json.value(answer);
    json.endArray().endObject();
    return jsonResponse(200, json.text());
}

using Handler = HttpResponse (*)(const HttpRequest&, FleetControl&, const HttpApiSettings&);

struct Route {
    std::string_view path;
    bool withSegment;  // the path is a prefix, followed by one segment of the request's own
    bool open;         // served without the token
    std::string_view method;
    Handler handle;
};

// No path matches two entries, so their order does not matter: /api/pads and /api/pads/ differ by
// the slash. A new entry needs the token unless its open is true.
constexpr std::array<Route, 8> kRoutes{{
    {"/", false, true, "GET", servePage},
    {"/report", false, false, "GET", serveReport},
    {"/metrics", false, false, "GET", serveMetrics},
    {"/api/charts", false, false, "GET", serveCharts},
    {"/api/fleet", false, false, "GET", serveFleet},
    {"/api/pads", false, false, "GET", servePads},
    {kPadPath, true, false, "GET", servePad},
    {"/api/commands", false, false, "POST", runCommands},
}};

// With a segment, /api/pads/7 matches and /api/pads/7/x does not, because of the second slash. An
// empty segment matches too and is left to the handler.
bool matches(const Route& route, std::string_view path) {
    if (!route.withSegment) return path == route.path;
    return path.starts_with(route.path) && path.find('/', route.path.size()) == std::string::npos;
}

// A latency histogram as Prometheus' buckets: cumulative counts at each bound, in seconds.
void writeBuckets(JsonWriter& json, std::string_view key, const LatencyBuckets& buckets) {
    // The two arrays run in parallel: the count at an index is that of latencies at or below the
    // bound at the same index. A latency is counted again at each higher bound, so the counts must
    // not be summed.
    json.key(key).beginObject().key("bounds").beginArray();
    for (const double bound : LatencyBuckets::kBounds) json.value(bound);
    json.endArray().key("cumulative").beginArray();
    for (std::size_t bound = 0; bound < LatencyBuckets::kBounds.size(); ++bound) {
        json.value(jsonCount(buckets.atOrBelow(bound)));
    }
    json.endArray();
    json.key("count").value(jsonCount(buckets.count()));
    json.key("sum_seconds").value(buckets.sumSeconds());
    json.endObject();
}

}  // namespace

std::string fleetJson(const FleetFigures& figures, const std::string& grid, PadBlock block,
                      std::uint32_t fleetSize) {
    JsonWriter json;
    json.beginObject();
    json.key("pads").value(std::int64_t{figures.pads});
    json.key("first").value(std::int64_t{block.first});
    json.key("fleet_size").value(std::int64_t{fleetSize});
    json.key("states").beginObject();
    // The index is cast to a PadState, so padsByState must be laid out in the enumerators' order.
    for (std::size_t state = 0; state < figures.padsByState.size(); ++state) {
        json.key(padStateName(static_cast<PadState>(state)))
            .value(jsonCount(figures.padsByState[state]));
    }
    json.endObject();
    writeByKind(json, "published", figures.published);
    writeByKind(json, "acknowledged", figures.acknowledged);
    writeByKind(json, "failed", figures.failed);
    json.key("resends").value(jsonCount(figures.resends));
    json.key("reconnections").value(jsonCount(figures.reconnections));
    writeBuckets(json, "latency", figures.latency);
    if (figures.audit) {
        json.key("audit").beginObject();
        json.key("delivered").value(jsonCount(figures.audit->delivered));
        json.key("duplicates").value(jsonCount(figures.audit->duplicates));
        json.key("unmatched").value(jsonCount(figures.audit->unmatched));
        json.key("never_delivered").value(jsonCount(figures.audit->neverDelivered));
        writeBuckets(json, "end_to_end", figures.audit->endToEnd);
        json.endObject();
    } else {
        // The key is there without an audit too, as null, which a reader can tell from an audit
        // whose counts are zero.
        json.key("audit").null();
    }
    json.key("grid").value(grid);
    json.endObject();
    return json.text();
}

// The checks end a request with 403, 401, 413, 404 or 405, in that order, before a handler runs.
// The foreign check comes first and so covers the open page as well. The token comes before size,
// path and method, so a caller without it gets the same 401 for a wrong path as for a real one.
HttpResponse handleRequest(const HttpRequest& request, FleetControl& fleet,
                           const HttpApiSettings& settings) {
    if (auto refused = refusedAsForeign(request, settings)) return std::move(*refused);
    const auto route = std::find_if(kRoutes.begin(), kRoutes.end(),
                                    [&](const Route& r) { return matches(r, request.path); });
    const bool known = route != kRoutes.end();
    // An unknown path asks for the token too, so that without it nothing tells what exists.
    const bool open = known && route->open && request.method == route->method;
    // A route is open for its own method only: a POST to / needs the token before it gets its 405.
    if (!open && !authorized(request.authorization, settings.token)) {
        HttpResponse response = errorResponse(401, "a bearer token is needed");
        response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"excute-fleet\"");
        return response;
    }
    if (request.body.size() > settings.maxBody) {
        return errorResponse(413,
                             "the body is over " + std::to_string(settings.maxBody) + " bytes");
    }
    // Must come before the method test, which reads route: for an unknown path that is the end of
    // the table.
    if (!known) return errorResponse(404, "no such path");
    if (request.method != route->method) {
        HttpResponse response = errorResponse(405, request.method + " is not allowed here");
        response.headers.emplace_back("Allow", route->method);
        return response;
    }
    return route->handle(request, fleet, settings);
}

std::vector<std::string> hostsOf(std::string_view host, std::uint16_t port, ListenScope scope) {
    if (scope == ListenScope::EveryAddress) return {};
    std::vector<std::string> names{std::string(host)};
    if (scope == ListenScope::Loopback) {
        for (const char* name : {"localhost", "127.0.0.1", "::1"}) {
            // Keeps the host from being listed twice when it is itself one of these names,
            // "LOCALHOST" included.
            if (!sameIgnoringAsciiCase(name, host)) names.emplace_back(name);
        }
    }
    std::vector<std::string> hosts;
    for (const auto& name : names) {
        // An IPv6 address stands in brackets (RFC 3986, 3.2.2).
        const std::string written = name.find(':') == std::string::npos ? name : "[" + name + "]";
        hosts.push_back(written + ":" + std::to_string(port));
        // Without a port the Host means the scheme's own.
        if (port == 80) hosts.push_back(written);
    }
    return hosts;
}

}  // namespace fleet
