#include "proxy.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "net.h"
#include "system.h"
#include "uri.h"

namespace mqtt {
namespace {

constexpr const char* kDefaultProxyPort = "1080";

using platform::IpAddress;

std::size_t addressBits(const IpAddress& address) { return address.version == 4 ? 32 : 128; }

// An address entry: IPv4, or IPv6 bare or in brackets as it stands in a URI.
std::optional<IpAddress> parseAddressEntry(std::string_view entry) {
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
        auto address = platform::parseIpAddress(entry.substr(1, entry.size() - 2));
        if (address && address->version == 6) return address;
        return std::nullopt;
    }
    return platform::parseIpAddress(entry);
}

struct Network {
    IpAddress base;
    std::size_t prefixLength = 0;

    bool contains(const IpAddress& address) const {
        if (address.version != base.version) return false;
        const std::size_t wholeBytes = prefixLength / 8;
        const auto wholeEnd = base.bytes.begin() + static_cast<std::ptrdiff_t>(wholeBytes);
        if (!std::equal(base.bytes.begin(), wholeEnd, address.bytes.begin())) {
            return false;
        }
        const std::size_t restBits = prefixLength % 8;
        if (restBits == 0) return true;
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - restBits));
        return (base.bytes[wholeBytes] & mask) == (address.bytes[wholeBytes] & mask);
    }
};

// "address/prefix-length"; nullopt when either part is malformed.
std::optional<Network> parseNetwork(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    auto base = platform::parseIpAddress(entry.substr(0, slash));
    const std::string_view digits = entry.substr(slash + 1);
    if (!base || digits.empty() || digits.size() > 3) return std::nullopt;
    std::size_t prefixLength = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        prefixLength = prefixLength * 10 + static_cast<std::size_t>(c - '0');
    }
    if (prefixLength > addressBits(*base)) return std::nullopt;
    return Network{*base, prefixLength};
}

bool matchesName(std::string_view host, std::string_view entry) {
    if (entry.starts_with("*.")) {
        const std::string_view domain = entry.substr(2);
        if (domain.empty()) return false;
        if (host == domain) return true;
        return host.size() > domain.size() && host.ends_with(domain) &&
               host[host.size() - domain.size() - 1] == '.';
    }
    if (entry.ends_with('.')) entry.remove_suffix(1);
    return host == entry;
}

bool matchesIp(const IpAddress& host, std::string_view entry) {
    if (entry.find('/') != std::string_view::npos) {
        const auto network = parseNetwork(entry);
        return network && network->contains(host);
    }
    const auto address = parseAddressEntry(entry);
    return address && *address == host;
}

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isAddressOrNetwork(std::string_view entry) {
    return entry.find('/') != std::string_view::npos || parseAddressEntry(entry).has_value();
}

// The proxy named by a URI such as "socks5://user:password@host:port"; none when the text is
// no URI or names another kind of proxy. URI schemes ignore letter case (RFC 3986).
std::optional<ProxyRoute::Socks5> parseProxyAddress(std::string_view text) {
    const auto uri = parseUri(text);
    if (!uri) return std::nullopt;
    if (!hasScheme(*uri, "socks5") && !hasScheme(*uri, "socks5h")) {
        return std::nullopt;
    }
    ProxyRoute::Socks5 proxy{uri->host, uri->port.empty() ? kDefaultProxyPort : uri->port, {}};
    // RFC 1929 has no room for an empty user name: such user information offers no login.
    if (uri->hasUserInfo && !uri->user.empty()) proxy.credentials.emplace(uri->user, uri->password);
    return proxy;
}

}  // namespace

bool bypassesProxy(std::string_view host, std::string_view bypassList) {
    const auto hostIp = platform::parseIpAddress(host);
    while (!bypassList.empty()) {
        const std::size_t comma = bypassList.find(',');
        const std::string_view entry = trimBlanks(bypassList.substr(0, comma));
        bypassList =
            comma == std::string_view::npos ? std::string_view{} : bypassList.substr(comma + 1);
        if (entry.empty()) continue;
        const bool matches = hostIp ? matchesIp(*hostIp, entry)
                                    : !isAddressOrNetwork(entry) && matchesName(host, entry);
        if (matches) return true;
    }
    return false;
}

std::optional<std::string> readEnvironment(const char* name) {
    return platform::environmentVariable(name);
}

ProxyRoute::ProxyRoute(Getenv getenv) : getenv_(std::move(getenv)) {}

const ProxyRoute::Settings& ProxyRoute::settings() {
    if (!settings_) {
        auto firstSet = [this](const char* preferred, const char* fallback) {
            auto value = getenv_(preferred);
            if (!value || value->empty()) value = getenv_(fallback);
            return value.value_or(std::string());
        };
        settings_.emplace(Settings{parseProxyAddress(firstSet("ALL_PROXY", "all_proxy")),
                                   firstSet("NO_PROXY", "no_proxy")});
    }
    return *settings_;
}

ProxyRoute::Choice ProxyRoute::choose(const std::string& brokerHost) {
    const auto switchedOn = getenv_("all_proxy");
    if (!switchedOn || switchedOn->empty()) return Direct{};
    const Settings& current = settings();
    if (!current.proxy || bypassesProxy(brokerHost, current.bypassList)) return Direct{true};
    return *current.proxy;
}

}  // namespace mqtt
