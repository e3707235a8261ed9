/*
 * Turns an address text into a Uri, or into nothing when one of its components breaks the grammar.
 * splitUri checks the text and cuts it into a RawUri of views, passing the authority through
 * splitAuthority to splitHostPort; parseUri then copies the pieces into owned strings.
 * redactPassword uses the same split, but to find where the password lies in the original text.
 * The remaining public functions work on a finished Uri, since a well-formed one can still have a
 * scheme or host that cannot be dialled.
 */
#include "uri.h"

#include <algorithm>
#include <cstddef>

#include "net.h"

namespace mqtt {
namespace {

// Compares plain ASCII ranges, so the locale has no influence and bytes above 0x7F are not
// letters.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

// Expects a character that isHexDigit accepts: whatever is neither a digit nor 'a' to 'f' is taken
// as upper case, so 'F' gives 70 - 65 + 10 = 15.
int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

// True when every character is pct-encoded or one that `allowed` accepts.
template <typename Allowed>
bool consistsOf(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // An escape needs two more characters. For "%4" the size is 2 and i + 2 is 2, so the
            // text is refused before an index can run past its end.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            // Skips the two hex digits; the loop's own increment passes the '%'.
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

// Decodes a component that consistsOf has accepted, so every '%' starts a valid escape.
std::string percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
            const int byte = hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]);
            decoded.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// '?' and '#' are absent because splitUri cuts off the query and fragment before it checks the
// path.
bool isPathChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

bool isQueryChar(char c) { return isPathChar(c) || c == '?'; }

bool isUserInfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }

// A non-bracketed host: reg-name or IPv4address, plus the colons of a host that carries a
// port of its own or of a bare IPv6 address; hostPortProblem() refuses those.
bool isHostChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }

bool isScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text.front())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// An empty text passes, since all_of holds for an empty range. splitHostPort relies on that for
// "host" and "host:", which both have an empty port.
bool isPort(std::string_view text) { return std::all_of(text.begin(), text.end(), isDigit); }

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIpFuture(std::string_view text) {
    if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) {
        return false;
    }
    const std::size_t dot = text.find('.');
    // A dot before index 2 leaves no version digit, and a dot at the end leaves no address.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) {
        return false;
    }
    const std::string_view version = text.substr(1, dot - 1);
    const std::string_view address = text.substr(dot + 1);
    // Using all_of rather than consistsOf refuses percent escapes, which this form does not allow.
    return std::all_of(version.begin(), version.end(), isHexDigit) &&
           std::all_of(address.begin(), address.end(), isUserInfoChar);
}

// Leaves the grammar to the platform parser and accepts version 6 alone, so an IPv4 address in
// brackets is refused. The character check also keeps out a zone suffix such as "%eth0".
bool isIpv6(std::string_view text) {
    // The character check keeps an embedded NUL from ending the text early for the parser.
    const bool plausible = std::all_of(
        text.begin(), text.end(), [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
    if (!plausible) {
        return false;
    }
    const auto address = platform::parseIpAddress(text);
    return address && address->version == 6;
}

// The components as written, each a view into the parsed text.
struct RawUri {
    std::string_view scheme;
    std::optional<std::string_view> user;
    std::optional<std::string_view> password;
    std::string_view host;
    bool hostIsIpLiteral = false;
    std::string_view port;
    std::string_view path;
    std::string_view query;
    std::string_view fragment;
};

// On false, raw may already be partly filled, so the caller must discard it, as splitUri does.
bool splitHostPort(std::string_view hostPort, RawUri& raw) {
    if (!hostPort.empty() && hostPort.front() == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view literal = hostPort.substr(1, close - 1);
        const std::string_view afterLiteral = hostPort.substr(close + 1);
        const bool portFollows = !afterLiteral.empty();
        // Only a colon and digits may follow the bracket: "[::1]:" passes with an empty port,
        // "[::1]1883" is refused.
        if (portFollows && (afterLiteral.front() != ':' || !isPort(afterLiteral.substr(1)))) {
            return false;
        }
        if (!isIpv6(literal) && !isIpFuture(literal)) {
            return false;
        }
        raw.host = literal;
        raw.hostIsIpLiteral = true;
        raw.port = portFollows ? afterLiteral.substr(1) : afterLiteral;
        return true;
    }
    const std::size_t colon = hostPort.rfind(':');
    raw.host = hostPort.substr(0, colon);
    // Without a colon, npos + 1 would wrap to 0 and make the whole text the port too, hence the
    // test.
    raw.port = colon == std::string_view::npos ? std::string_view{} : hostPort.substr(colon + 1);
    return isPort(raw.port) && consistsOf(raw.host, isHostChar);
}

bool splitAuthority(std::string_view authority, RawUri& raw) {
    // The first '@' ends the user info. The host accepts no '@' either, so "a@b@c" fails in
    // splitHostPort; inside a password it must be written as %40.
    const std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (!consistsOf(userInfo, isUserInfoChar)) {
            return false;
        }
        // The first colon separates the two, so "u:p:q" gives user "u" and password "p:q".
        const std::size_t colon = userInfo.find(':');
        raw.user = userInfo.substr(0, colon);
        if (colon != std::string_view::npos) {
            raw.password = userInfo.substr(colon + 1);
        }
        authority.remove_prefix(at + 1);
    }
    return splitHostPort(authority, raw);
}

std::optional<RawUri> splitUri(std::string_view text) {
    RawUri raw;
    // A host and port without a scheme can still get through: "localhost:1883" splits into scheme
    // "localhost" and path "1883", with an empty host.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !isScheme(text.substr(0, colon))) {
        return std::nullopt;
    }
    raw.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);

    // The fragment has to go before the query is sought, because a '?' after the '#' belongs to
    // the fragment.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        raw.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        if (!consistsOf(raw.fragment, isQueryChar)) {
            return std::nullopt;
        }
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        raw.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        if (!consistsOf(raw.query, isQueryChar)) {
            return std::nullopt;
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        // With query and fragment already gone, a '/' inside them cannot be mistaken for the end
        // of the authority.
        const std::size_t slash = rest.find('/');
        if (!splitAuthority(rest.substr(0, slash), raw)) {
            return std::nullopt;
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    raw.path = rest;
    if (!consistsOf(raw.path, isPathChar)) {
        return std::nullopt;
    }
    return raw;
}

}  // namespace

// The result owns its strings and may outlive `text`. Path, query and fragment have been checked
// but keep their escapes.
std::optional<Uri> parseUri(std::string_view text) {
    const std::optional<RawUri> raw = splitUri(text);
    if (!raw) {
        return std::nullopt;
    }
    Uri uri;
    uri.scheme = raw->scheme;
    uri.hasUserInfo = raw->user.has_value();
    uri.user = percentDecode(raw->user.value_or(""));
    uri.hasPassword = raw->password.has_value();
    uri.password = percentDecode(raw->password.value_or(""));
    // The host stays as written: a name to look up or an address, never a decoded byte string.
    uri.host = raw->host;
    uri.hostIsIpLiteral = raw->hostIsIpLiteral;
    uri.port = raw->port;
    uri.path = raw->path;
    uri.query = raw->query;
    uri.fragment = raw->fragment;
    return uri;
}

std::optional<std::string> hostPortProblem(const Uri& uri) {
    if (uri.hostIsIpLiteral || uri.host.find(':') == std::string::npos) {
        return std::nullopt;
    }
    return "dial tcp: address " + uri.host + ":" + uri.port + ": too many colons in address";
}

bool hasScheme(const Uri& uri, std::string_view scheme) {
    // The four-iterator form compares lengths as well, so "tcps" does not match "tcp".
    return std::equal(uri.scheme.begin(), uri.scheme.end(), scheme.begin(), scheme.end(),
                      [](char written, char wanted) {
                          // Setting bit 0x20 lowers an ASCII letter: 'T' is 0x54 and becomes 0x74,
                          // 't'.
                          return (isAlpha(written) ? written | 0x20 : written) == wanted;
                      });
}

bool supportedScheme(const Uri& uri) { return hasScheme(uri, "tcp") || hasScheme(uri, "mqtt"); }

std::string unsupportedSchemeText(const Uri& uri) {
    return "unsupported scheme \"" + uri.scheme + "\": only tcp and mqtt are supported";
}

std::string redactPassword(std::string_view text) {
    const std::optional<RawUri> raw = splitUri(text);
    if (!raw || !raw->password) {
        return std::string(text);
    }
    // The subtraction is valid because the password is a view into `text` itself, not a copy.
    const auto start = static_cast<std::size_t>(raw->password->data() - text.data());
    std::string redacted(text);
    // The length is that of the password as written, escapes included: "p%40" takes up four
    // characters.
    redacted.replace(start, raw->password->size(), "xxxxx");
    return redacted;
}

}  // namespace mqtt
