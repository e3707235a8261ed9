// RFC 3986 URI parsing for broker and proxy addresses. No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

struct Uri {
    std::string scheme;  // as written
    bool hasUserInfo = false;
    std::string user;  // percent-decoded
    bool hasPassword = false;
    std::string password;          // percent-decoded
    std::string host;              // IPv6 without its brackets
    bool hostIsIpLiteral = false;  // written in square brackets
    std::string port;              // digits as written; may be empty
    std::string path;
    std::string query;
    std::string fragment;
};

// Parses an absolute URI. The authority's host may hold further colons (the last one
// starts the port), so "tcp://10.0.0.5:1884:1883" parses with host "10.0.0.5:1884".
std::optional<Uri> parseUri(std::string_view text);

// The URI's text with the password, if any, replaced by "xxxxx".
std::string redactPassword(std::string_view text);

}  // namespace mqtt
