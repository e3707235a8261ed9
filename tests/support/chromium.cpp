#include "support/chromium.h"

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/process.h"
#include "support/temporary_directory.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t npos = std::string_view::npos;

// The browser itself, not Debian's /usr/bin/chromium launcher: the launcher adds switches
// and Google API keys from /etc/chromium.d (extensions fetched from elsewhere among them)
// that only make the browser ask for more of its own.
constexpr const char* kChromium = "/usr/lib/chromium/chromium";
// A page loads in a few seconds; a shared, busy machine may take many times that.
constexpr auto kBound = 120s;

// Just enough JSON for Chromium's net log: a value tree, numbers kept as their text.
struct Json {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;               // a string's value; a number's or a boolean's literal
    std::vector<std::string> keys;  // an object's, each naming the item at its index
    std::vector<Json> items;        // an array's elements, an object's values

    const Json* member(std::string_view key) const {
        if (kind != Kind::Object) return nullptr;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return &items[i];
        }
        return nullptr;
    }
    const std::string* string(std::string_view key) const {
        const Json* value = member(key);
        return value != nullptr && value->kind == Kind::String ? &value->text : nullptr;
    }
};

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    Json document() {
        Json value = parse();
        skipSpace();
        if (at_ != text_.size()) fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("net log: " + what + " at offset " + std::to_string(at_));
    }
    void skipSpace() {
        while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != npos) ++at_;
    }
    char next() {
        if (at_ == text_.size()) fail("unexpected end");
        return text_[at_++];
    }
    void expect(char c) {
        skipSpace();
        if (next() != c) fail(std::string("expected '") + c + "'");
    }
    bool consume(char c) {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    Json parse() {
        skipSpace();
        Json value;
        char c = next();
        if (c == '{') {
            value.kind = Json::Kind::Object;
            if (consume('}')) return value;
            do {
                expect('"');
                value.keys.push_back(stringBody());
                expect(':');
                value.items.push_back(parse());
            } while (consume(','));
            expect('}');
        } else if (c == '[') {
            value.kind = Json::Kind::Array;
            if (consume(']')) return value;
            do {
                value.items.push_back(parse());
            } while (consume(','));
            expect(']');
        } else if (c == '"') {
            value.kind = Json::Kind::String;
            value.text = stringBody();
        } else {
            --at_;
            std::size_t end = text_.find_first_of(",]} \t\r\n", at_);
            value.text = std::string(text_.substr(at_, end - at_));
            at_ = end == npos ? text_.size() : end;
            if (value.text == "true" || value.text == "false") {
                value.kind = Json::Kind::Boolean;
            } else if (value.text != "null") {
                if (value.text.empty() || value.text.find_first_not_of("+-.0123456789eE") != npos) {
                    fail("not a value");
                }
                value.kind = Json::Kind::Number;
            }
        }
        return value;
    }

    unsigned hex4() {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            std::size_t digit = std::string_view("0123456789abcdef").find(char(next() | 0x20));
            if (digit == npos) fail("bad \\u escape");
            code = code * 16 + unsigned(digit);
        }
        return code;
    }

    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // After the opening quote, up to and including the closing one.
    std::string stringBody() {
        std::string out;
        for (char c; (c = next()) != '"';) {
            if (c != '\\') {
                out += c;
                continue;
            }
            switch (char escaped = next()) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned code = hex4();
                if (code >= 0xD800 && code < 0xDC00 && at_ + 1 < text_.size() &&
                    text_[at_] == '\\' && text_[at_ + 1] == 'u') {
                    at_ += 2;
                    code = 0x10000 + ((code - 0xD800) << 10) + (hex4() - 0xDC00);
                }
                appendUtf8(out, code);
                break;
            }
            default:
                out += escaped;  // \" \\ \/
            }
        }
        return out;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The requests of a net log (chrome://net-export's format) that the page made. Each request
// starts its job with the URL and the origin that asked for it; the browser's own fetches
// (network time, account checks, component updates), which the switches do not all stop,
// are asked for by no origin at all, logged as "not an origin". A file: page's origin is
// opaque, logged as "null".
std::vector<std::string> pageRequests(const std::filesystem::path& netLog) {
    std::ifstream file(netLog, std::ios::binary);
    if (!file) throw std::runtime_error("Chromium wrote no net log");
    std::stringstream text;
    text << file.rdbuf();
    Json log = JsonParser(text.str()).document();

    const Json* constants = log.member("constants");
    const Json* types = constants != nullptr ? constants->member("logEventTypes") : nullptr;
    const Json* startJob = types != nullptr ? types->member("URL_REQUEST_START_JOB") : nullptr;
    const Json* events = log.member("events");
    if (startJob == nullptr || events == nullptr) {
        throw std::runtime_error("net log without its event types or events");
    }
    std::vector<std::string> requests;
    for (const Json& event : events->items) {
        const Json* type = event.member("type");
        const Json* params = event.member("params");
        if (type == nullptr || type->text != startJob->text || params == nullptr) continue;
        const std::string* url = params->string("url");
        const std::string* initiator = params->string("initiator");
        if (url != nullptr && (initiator == nullptr || *initiator != "not an origin")) {
            requests.push_back(*url);
        }
    }
    return requests;
}

// A file: URL of an absolute path, each byte outside the unreserved characters and '/'
// percent-encoded.
std::string fileUrl(const std::filesystem::path& path) {
    std::string url = "file://";
    for (char c : std::filesystem::absolute(path).string()) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || std::string_view("-._~/").find(c) != npos) {
            url += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(byte));
            url += escaped;
        }
    }
    return url;
}

}  // namespace

ChromiumPage openInChromium(const std::filesystem::path& page,
                            const std::filesystem::path& screenshot, ChromiumWindow window) {
    TemporaryDirectory directory("chromium-test");
    std::filesystem::path netLog = directory.path() / "net-log.json";
    std::filesystem::path home = directory.path() / "home";
    std::filesystem::create_directory(home);
    std::filesystem::remove(screenshot);

    std::vector<std::string> argv{
        kChromium, "--headless",
        "--no-sandbox",  // tests run as root, where the sandbox refuses to start
        "--disable-gpu", "--hide-scrollbars",
        // What the browser fetches of its own accord, as much of it as switches stop.
        "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
        "--disable-sync", "--metrics-recording-only", "--no-default-browser-check",
        "--no-first-run", "--host-resolver-rules=MAP * ~NOTFOUND",
        "--user-data-dir=" + (directory.path() / "profile").string(),
        "--log-net-log=" + netLog.string(),
        "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
        "--screenshot=" + std::filesystem::absolute(screenshot).string(), "--dump-dom",
        fileUrl(page)};
    ProcessOptions options;
    // Chromium writes its caches and settings under the home directory.
    options.environment = {"HOME=" + home.string(),
                           "XDG_CONFIG_HOME=" + (home / ".config").string(),
                           "XDG_CACHE_HOME=" + (home / ".cache").string()};
    ProcessResult result = runProcess(std::move(argv), std::move(options), kBound);
    if (result.exit.code != 0) {
        throw std::runtime_error("Chromium ended with " + describe(result.exit) + ": " +
                                 result.err);
    }
    if (!std::filesystem::exists(screenshot)) {
        throw std::runtime_error("Chromium wrote no screenshot: " + result.err);
    }
    return ChromiumPage{std::move(result.out), pageRequests(netLog)};
}

}  // namespace testsupport
