// Hands hostile requests to the HTTP API's handling against a small fleet that answers every
// question: whatever comes, the answer is 200, a 4xx with a body saying why, or 503 when the
// fleet does not answer.
//
// The input: one byte of switches, then the request's fields one a line (method, path, query
// as "a=1&b=2", Authorization, Host, Origin, content type), the rest of the input its body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "check.h"
#include "http/http_api.h"

namespace {

constexpr fleet::PadBlock kBlock{100, 200};  // pads 100 to 299
constexpr std::uint32_t kFleetSize = 400;
constexpr std::string_view kToken = "s3cret";

// The switches of the first byte.
enum Switch : std::uint8_t {
    // Each switch is one bit, so they combine freely: a first byte of 33 means a server with a
    // token and a fleet that answers. The bits 64 and 128 have no effect.
    kWithToken = 1,
    kWithAuthorization = 2,
    kWithHost = 4,
    kWithOrigin = 8,
    kOnlyOurHosts = 16,
    kFleetAnswers = 32,
};

// Plays the fleet behind the API and checks the other side of the contract: its overrides abort
// when the handler passes on a pad, range, command or window that it should have refused. Replies
// are built first and go through answer(), so these checks run even when the fleet is set not to
// answer.
class SmallFleet : public fleet::FleetControl {
public:
    explicit SmallFleet(bool answering) : answering_(answering) {}

    fleet::PadBlock block() const override { return kBlock; }
    std::uint32_t fleetSize() const override { return kFleetSize; }
    std::optional<fleet::FleetFigures> figures() override {
        fleet::FleetFigures figures;
        figures.pads = kBlock.count;
        // All pads are put in one state, so that the counts by state add up to `pads`.
        figures.padsByState[0] = kBlock.count;
        return answer(figures);
    }
    std::optional<std::string> padStates() override {
        // One character for each pad of the block, 200 in all.
        return answer(std::string(kBlock.count, 'O'));
    }
    std::optional<std::vector<fleet::PadView>> pads(const fleet::PadQuery& query) override {
        // Both ends belong to the range, so 100 to 299 is the widest query let through. The loop
        // below relies on this check to stay within the block.
        check(kBlock.contains(query.from) && kBlock.contains(query.to) && query.from <= query.to,
              "the pads asked for lie within the block");
        std::vector<fleet::PadView> views;
        for (std::uint32_t number = query.from; number <= query.to; ++number) {
            views.push_back(view(number));
        }
        return answer(views);
    }
    std::optional<fleet::PadDetail> pad(std::uint32_t number) override {
        check(kBlock.contains(number), "the pad asked for is one of the block");
        fleet::PadDetail detail;
        detail.pad = view(number);
        detail.sensors = std::string(30, '0');
        detail.reports.push_back(
            {fleet::ReportKind::Console, 3, "2024-01-01T00:00:00Z", "acked", 1.5});
        detail.events.push_back({"2024-01-01T00:00:00Z", "connected"});
        return answer(detail);
    }
    std::optional<std::vector<std::string>> execute(
        const std::vector<std::pair<fleet::Command, std::string>>& commands) override {
        std::vector<std::string> answers;
        for (const auto& [command, text] : commands) {
            // A blank line in a request has to be dropped by the handler before the commands get
            // here.
            check(!std::holds_alternative<fleet::Blank>(command),
                  "no blank command is carried out");
            answers.push_back(fleet::answerLine(command, kBlock.count));
        }
        return answer(answers);
    }
    std::optional<std::string> runReport() override {
        return answer(std::string("<!DOCTYPE html>"));
    }
    std::optional<std::string> recentCharts(std::uint32_t seconds) override {
        check(seconds >= 1 && seconds <= 3600, "the charts' window is within its bounds");
        return answer(std::string("<figure></figure>"));
    }

private:
    static fleet::PadView view(std::uint32_t number) {
        return {number, "02B7E4610000", fleet::PadState::Online, 0, 4, 0, std::nullopt, 0};
    }
    template <typename Value>
    std::optional<Value> answer(Value value) const {
        // An empty optional is how the fleet says that it did not answer, whichever question was
        // asked.
        if (!answering_) return std::nullopt;
        return value;
    }

    bool answering_;
};

// The text up to the next line end, taken off `input`; all of it when there is none.
std::string nextField(std::string_view& input) {
    // With no line end, find gives npos and min turns it into the size. The same clamp below keeps
    // remove_prefix within the text when there is no line end to skip. "GET\n/x" yields "GET" and
    // leaves "/x"; once the input is used up, further fields come out empty.
    const auto end = std::min(input.find('\n'), input.size());
    std::string field(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
    return field;
}

// Splits at each '&' and then at the first '=' of a pair, with no percent-decoding. "a=1=2&b"
// gives a with "1=2" and b with an empty value; "&&" gives two pairs with empty names, while a '&'
// at the very end adds none.
std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        const auto equals = std::min(pair.find('='), pair.size());
        pairs.emplace_back(pair.substr(0, equals), pair.substr(std::min(equals + 1, pair.size())));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t switches = data[0];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    fleet::HttpRequest request;
    // Each call takes one line off the front of `input`, so the order of these statements is the
    // input format. Moving one changes what existing inputs mean.
    request.method = nextField(input);
    request.path = nextField(input);
    request.query = queryPairs(nextField(input));
    // These three lines are read whether or not their switches are set, so that flipping a switch
    // does not shift the content type and the body.
    const std::string authorization = nextField(input);
    const std::string host = nextField(input);
    const std::string origin = nextField(input);
    if (switches & kWithAuthorization) request.authorization = authorization;
    if (switches & kWithHost) request.host = host;
    if (switches & kWithOrigin) request.origin = origin;
    request.contentType = nextField(input);
    // What is left goes in whole, line ends included.
    request.body = std::string(input);

    fleet::HttpApiSettings settings;
    if (switches & kWithToken) settings.token = std::string(kToken);
    settings.maxBody = 4096;
    settings.page = "<!doctype html><title>fleet</title>";
    // With limits this low, 21 commands or a body just over 4096 bytes are enough to go past them.
    settings.maxCommands = 20;
    if (switches & kOnlyOurHosts)
        settings.hosts = fleet::hostsOf("127.0.0.1", 8080, fleet::ListenScope::Loopback);

    SmallFleet small((switches & kFleetAnswers) != 0);
    const fleet::HttpResponse response = fleet::handleRequest(request, small, settings);
    const int status = response.status;
    // Any other status fails, a 500 or a redirect included.
    check(status == 200 || (status >= 400 && status < 500) || status == 503,
          "the status is 200, 4xx or 503");
    if (status >= 400 && status < 500) check(!response.body.empty(), "a 4xx says why");
    // Written as "not 401, or a token is set": a 401 from a server without a token would ask for
    // something no client could give.
    check(status != 401 || settings.token, "only a server with a token asks for one");
    // Holds in one direction only. A silent fleet need not lead to 503, since a bad request may be
    // refused with a 4xx without asking it.
    check(status != 503 || !(switches & kFleetAnswers), "503 only when the fleet does not answer");
    return 0;
}
