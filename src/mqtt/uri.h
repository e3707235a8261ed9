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
// starts the port), so "tcp://10.0.0.5:1884:1883" parses with host "10.0.0.5:1884" and
// "tcp://::1:1883" with host "::1"; hostPortProblem() tells why neither can be opened.
std::optional<Uri> parseUri(std::string_view text);

// Why the URI's host and port make no TCP address, in the dialler's words: a host holding a
// colon outside square brackets leaves "host:port" with too many colons, for example
// "dial tcp: address ::1:1883: too many colons in address". nullopt for a usable pair.
std::optional<std::string> hostPortProblem(const Uri& uri);

// Whether the URI's scheme is `scheme`, given in lower case; schemes ignore letter case.
bool hasScheme(const Uri& uri, std::string_view scheme);

// Whether the client speaks the URI's scheme: "tcp" or "mqtt", both plain TCP, letter case
// ignored. Any other (ssl, ws, ...) asks for a transport the client does not have.
bool supportedScheme(const Uri& uri);
// The error of a URI whose scheme is not supported, for example
// `unsupported scheme "ssl": only tcp and mqtt are supported`.
std::string unsupportedSchemeText(const Uri& uri);

// The URI's text with the password, if any, replaced by "xxxxx".
std::string redactPassword(std::string_view text);

}  // namespace mqtt
