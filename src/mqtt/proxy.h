// The choice between a direct connection to the broker and one through a SOCKS5 proxy,
// driven by the environment variables all_proxy, ALL_PROXY, NO_PROXY and no_proxy. No I/O.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mqtt {

// True when `host` (a name, or an IP address, IPv6 without brackets) matches an entry of the
// comma-separated bypass list. Entries: an IP network in CIDR notation, an IP address (IPv6
// with or without brackets), "*.domain" for the domain and every name below it, or an exact
// host name (one trailing dot ignored). IP hosts meet only network and address entries, names
// only name entries; names compare case-sensitively. Malformed networks match nothing.
bool bypassesProxy(std::string_view host, std::string_view bypassList);

// The process environment as ProxyRoute reads it: nullopt for an unset variable.
std::optional<std::string> readEnvironment(const char* name);

// Decides the route of each new connection. all_proxy (lower case only) switches the proxy
// route on and is looked at on every call; the proxy address and the bypass list are read at
// the first call that takes the proxy route and kept for the life of the object.
// Not thread-safe: meant for the one thread that opens connections.
class ProxyRoute {
public:
    using Getenv = std::function<std::optional<std::string>(const char*)>;

    struct Direct {
        bool onProxyRoute = false;  // the proxy route is on, but leads here directly
    };
    struct Socks5 {
        std::string host;  // IPv6 without brackets
        std::string port;
        // User name and password, present when the proxy URI names a user.
        std::optional<std::pair<std::string, std::string>> credentials;
    };
    using Choice = std::variant<Direct, Socks5>;

    explicit ProxyRoute(Getenv getenv);

    Choice choose(const std::string& brokerHost);

private:
    struct Settings {
        std::optional<Socks5> proxy;  // none when the proxy address is unusable
        std::string bypassList;
    };

    const Settings& settings();

    Getenv getenv_;
    std::optional<Settings> settings_;
};

}  // namespace mqtt
