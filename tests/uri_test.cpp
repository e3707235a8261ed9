#include "uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace {

using mqtt::hostPortProblem;
using mqtt::parseUri;
using mqtt::redactPassword;
using mqtt::supportedScheme;
using mqtt::unsupportedSchemeText;
using mqtt::Uri;

auto fieldsOf(const Uri& uri) {
    return std::make_tuple(uri.scheme, uri.hasUserInfo, uri.user, uri.hasPassword, uri.password,
                           uri.host, uri.hostIsIpLiteral, uri.port, uri.path, uri.query,
                           uri.fragment);
}

Uri tcp(std::string host, std::string port) {
    Uri uri;
    uri.scheme = "tcp";
    uri.host = std::move(host);
    uri.port = std::move(port);
    return uri;
}

Uri withUser(Uri uri, std::string user) {
    uri.hasUserInfo = true;
    uri.user = std::move(user);
    return uri;
}

Uri withPassword(Uri uri, std::string password) {
    uri.hasPassword = true;
    uri.password = std::move(password);
    return uri;
}

Uri ipLiteral(Uri uri) {
    uri.hostIsIpLiteral = true;
    return uri;
}

Uri withScheme(Uri uri, std::string scheme) {
    uri.scheme = std::move(scheme);
    return uri;
}

Uri withPathQueryFragment(Uri uri, std::string path, std::string query, std::string fragment) {
    uri.path = std::move(path);
    uri.query = std::move(query);
    uri.fragment = std::move(fragment);
    return uri;
}

// The URI a text parses to; a text that does not parse fails the test.
Uri parsed(const std::string& text) {
    const std::optional<Uri> uri = parseUri(text);
    EXPECT_TRUE(uri.has_value()) << text;
    return uri.value_or(Uri{});
}

struct ParseCase {
    std::string text;
    Uri expected;
};

TEST(UriParse, SplitsValidUrisIntoTheirComponents) {
    const ParseCase cases[] = {
        {"tcp://192.168.0.1:1883", tcp("192.168.0.1", "1883")},
        {"tcp://broker.example:1883", tcp("broker.example", "1883")},
        // A first argument with a port of its own: the last colon starts the port.
        {"tcp://10.0.0.5:1884:1883", tcp("10.0.0.5:1884", "1883")},
        {"tcp://:1883", tcp("", "1883")},
        {"tcp://", tcp("", "")},
        {"tcp://host", tcp("host", "")},
        {"tcp://host:", tcp("host", "")},
        {"tcp://[::1]:1883", ipLiteral(tcp("::1", "1883"))},
        {"tcp://[::ffff:192.0.2.1]", ipLiteral(tcp("::ffff:192.0.2.1", ""))},
        {"tcp://[v1.fe:x]:1883", ipLiteral(tcp("v1.fe:x", "1883"))},
        // A bare IPv6 address is no IP-literal; hostPortProblem() refuses its host.
        {"tcp://::1:1883", tcp("::1", "1883")},
        {"tcp://a-._~!$&'()*+,;=b:1", tcp("a-._~!$&'()*+,;=b", "1")},
        {"tcp://a%2Db:1883", tcp("a%2Db", "1883")},
        {"tcp://user@host:1883", withUser(tcp("host", "1883"), "user")},
        {"tcp://user:@host:1883", withPassword(withUser(tcp("host", "1883"), "user"), "")},
        {"tcp://user:p%40ss@host:1883",
         withPassword(withUser(tcp("host", "1883"), "user"), "p@ss")},
        {"tcp://@host", withUser(tcp("host", ""), "")},
        // Only the first colon splits; an encoded colon stays in the user name.
        {"tcp://us%3Aer:a:b@host", withPassword(withUser(tcp("host", ""), "us:er"), "a:b")},
        {"socks5://u:p@127.0.0.1:1080",
         withScheme(withPassword(withUser(tcp("127.0.0.1", "1080"), "u"), "p"), "socks5")},
        {"socks5h://127.0.0.1", withScheme(tcp("127.0.0.1", ""), "socks5h")},
        {"tcp://host:1883/a/%41b?x=1&y=/?#top?/",
         withPathQueryFragment(tcp("host", "1883"), "/a/%41b", "x=1&y=/?", "top?/")},
        {"tcp://host#", tcp("host", "")},
        {"mailto:someone@example.com",
         withPathQueryFragment(withScheme(Uri{}, "mailto"), "someone@example.com", "", "")},
        {"urn:a:b?c", withPathQueryFragment(withScheme(Uri{}, "urn"), "a:b", "c", "")},
        {"x+y.z-1:/abs", withPathQueryFragment(withScheme(Uri{}, "x+y.z-1"), "/abs", "", "")},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Uri> uri = parseUri(c.text);
        ASSERT_TRUE(uri.has_value());
        EXPECT_EQ(fieldsOf(*uri), fieldsOf(c.expected));
    }
}

TEST(UriParse, RejectsMalformedUris) {
    const std::string cases[] = {
        "",
        "broker",
        "192.168.0.1:1883",  // a scheme starts with a letter
        ":1883",
        "t_p://host",
        "tcp://my broker:1883",  // a first argument with a space in it
        "tcp://host:18a3",
        "tcp://host:-1",
        "tcp://a@b@host",
        "tcp://user:p%4@host",
        "tcp://user:p%zzss@host",
        "tcp://host/%",
        "tcp://host/a%4",
        "tcp://%g0host",
        "tcp://[::1",
        "tcp://[::1]x",
        "tcp://[::1]:18a3",
        "tcp://[::1]:1884:1883",
        "tcp://[]:1883",
        "tcp://[::g]:1883",
        "tcp://[fe80::1%25eth0]:1883",
        "tcp://[v.x]",
        "tcp://[vz.x]",
        "tcp://[v1.]",
        "tcp://host]:1883",
        "tcp://host/[x]",
        "tcp://host#a#b",
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parseUri(text).has_value()) << text;
    }
}

TEST(UriParse, RejectsCharactersOutsideTheUriSetInEveryComponent) {
    const std::string templates[] = {
        "t{}cp://host",          "tcp://u{}:p@host:1883", "tcp://u:p{}@host",
        "tcp://ho{}st:1883",     "tcp://[::1{}]:1883",    "tcp://host:18{}83",
        "tcp://host:1883/p{}th", "tcp://host?q{}",        "tcp://host#f{}",
    };
    const std::string outsiders[] = {" ",    "\"",   "<",    ">",        "\\",
                                     "^",    "`",    "{",    "|",        "}",
                                     "\x01", "\x1f", "\x7f", "\xc3\xa9", std::string(1, '\0')};
    for (const std::string& pattern : templates) {
        for (const std::string& outsider : outsiders) {
            std::string text = pattern;
            text.replace(text.find("{}"), 2, outsider);
            EXPECT_FALSE(parseUri(text).has_value()) << text;
        }
    }
}

// A host holding a colon outside brackets leaves "host:port" with too many colons; the text
// names the address without the user information.
TEST(UriHostPort, RefusesAHostWithAColonOutsideBrackets) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tcp://192.168.0.1:1883", std::nullopt},
        {"tcp://broker.example:1883", std::nullopt},
        {"tcp://:1883", std::nullopt},
        {"tcp://host", std::nullopt},
        {"tcp://[::1]:1883", std::nullopt},
        {"tcp://[::ffff:192.0.2.1]", std::nullopt},
        {"tcp://[v1.fe:x]:1883", std::nullopt},
        {"tcp://::1:1883", "dial tcp: address ::1:1883: too many colons in address"},
        {"tcp://fe80::1:1883", "dial tcp: address fe80::1:1883: too many colons in address"},
        {"tcp://10.0.0.5:1884:1883",
         "dial tcp: address 10.0.0.5:1884:1883: too many colons in address"},
        {"tcp://user:secret@::1:1883", "dial tcp: address ::1:1883: too many colons in address"},
        {"tcp://a:b:", "dial tcp: address a:b:: too many colons in address"},
    };
    for (const auto& [text, problem] : cases) {
        EXPECT_EQ(hostPortProblem(parsed(text)), problem) << text;
    }
}

// Plain TCP only: a scheme asking for TLS or WebSocket framing is refused, letter case
// ignored; the refusal names the scheme as written.
TEST(UriScheme, OnlyTcpAndMqttAreSupported) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tcp://host:1883", std::nullopt},
        {"TCP://host:1883", std::nullopt},
        {"Tcp://host:1883", std::nullopt},
        {"mqtt://host:1883", std::nullopt},
        {"MQTT://host:1883", std::nullopt},
        {"ssl://host:8883", R"(unsupported scheme "ssl": only tcp and mqtt are supported)"},
        {"SSL://host:8883", R"(unsupported scheme "SSL": only tcp and mqtt are supported)"},
        {"tls://host:8883", R"(unsupported scheme "tls": only tcp and mqtt are supported)"},
        {"mqtts://host:8883", R"(unsupported scheme "mqtts": only tcp and mqtt are supported)"},
        {"tcps://host:8883", R"(unsupported scheme "tcps": only tcp and mqtt are supported)"},
        {"ws://host:80", R"(unsupported scheme "ws": only tcp and mqtt are supported)"},
        {"WSS://u:secret@host", R"(unsupported scheme "WSS": only tcp and mqtt are supported)"},
        {"socks5://host:1080", R"(unsupported scheme "socks5": only tcp and mqtt are supported)"},
        {"tc://host:1883", R"(unsupported scheme "tc": only tcp and mqtt are supported)"},
        {"tcpx://host:1883", R"(unsupported scheme "tcpx": only tcp and mqtt are supported)"},
        {"mqtt5://host:1883", R"(unsupported scheme "mqtt5": only tcp and mqtt are supported)"},
    };
    for (const auto& [text, refusal] : cases) {
        const Uri uri = parsed(text);
        EXPECT_EQ(supportedScheme(uri), !refusal) << text;
        if (refusal) {
            EXPECT_EQ(unsupportedSchemeText(uri), *refusal) << text;
        }
    }
}

TEST(UriRedact, MasksAPasswordAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"tcp://user:secret@host:1883", "tcp://user:xxxxx@host:1883"},
        {"tcp://user:p%40ss@host:1883", "tcp://user:xxxxx@host:1883"},
        {"tcp://user:a:b@10.0.0.5:1884:1883", "tcp://user:xxxxx@10.0.0.5:1884:1883"},
        {"tcp://user:@host:1883", "tcp://user:xxxxx@host:1883"},
        {"tcp://u:pw@host/pw?pw#pw", "tcp://u:xxxxx@host/pw?pw#pw"},
        {"socks5://u:p@127.0.0.1:1080", "socks5://u:xxxxx@127.0.0.1:1080"},
        {"tcp://user@host:1883", "tcp://user@host:1883"},
        {"tcp://192.168.0.1:1883", "tcp://192.168.0.1:1883"},
        {"tcp://host/path:secret@x", "tcp://host/path:secret@x"},
        {"mailto:a:b@example.com", "mailto:a:b@example.com"},
        {"tcp://user:secret@my host:1883", "tcp://user:secret@my host:1883"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(redactPassword(text), expected) << text;
    }
}

}  // namespace
