// Parses hostile text as a URI and redacts its password. The redacted text must parse to the
// same URI but for a password of "xxxxx", and must no longer hold the password's text
// wherever that can be told apart from the rest of the URI.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "check.h"
#include "uri.h"

namespace {

auto allButPassword(const mqtt::Uri& uri) {
    return std::tie(uri.scheme, uri.hasUserInfo, uri.user, uri.hasPassword, uri.host,
                    uri.hostIsIpLiteral, uri.port, uri.path, uri.query, uri.fragment);
}

bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto uri = mqtt::parseUri(text);
    const std::string redacted = mqtt::redactPassword(text);
    if (uri) {
        check(allDigits(uri->port), "the port holds digits only");
        check(uri->hasUserInfo || (!uri->hasPassword && uri->user.empty()),
              "a user and a password come with user information only");
    }
    if (!uri || !uri->hasPassword) {
        check(redacted == text, "a text without a password is left as it is");
        return 0;
    }
    const auto reparsed = mqtt::parseUri(redacted);
    check(reparsed.has_value(), "the redacted text is a URI");
    check(allButPassword(*reparsed) == allButPassword(*uri),
          "redacting changes nothing but the password");
    check(reparsed->password == "xxxxx", "the redacted password is xxxxx");

    // Without escapes the password is written as it reads; if that text occurs once and
    // holds no 'x', no other part of the URI nor the "xxxxx" in its place can hold it.
    const std::string& password = uri->password;
    const std::size_t first = text.find(password);
    if (!password.empty() && password.find('x') == std::string::npos &&
        text.find('%') == std::string_view::npos &&
        text.find(password, first + 1) == std::string_view::npos) {
        check(redacted.find(password) == std::string::npos, "no trace of the password is left");
    }
    return 0;
}
