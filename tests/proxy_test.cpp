// The bypass list and the choice of route from the environment.
#include "proxy.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/named_cases.h"

namespace {

using mqtt::bypassesProxy;
using mqtt::ProxyRoute;
using testsupport::PrintTo;

struct BypassCase {
    const char* host;
    const char* list;
    bool bypasses;
    const char* name;  // what the case shows
};

class BypassList : public testing::TestWithParam<BypassCase> {};

TEST_P(BypassList, MatchesTheHostAgainstTheEntries) {
    const BypassCase& c = GetParam();
    EXPECT_EQ(bypassesProxy(c.host, c.list), c.bypasses)
        << c.name << ": host \"" << c.host << "\", list \"" << c.list << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Ipv4, BypassList,
    testing::Values(
        BypassCase{"10.1.2.3", "10.1.2.3", true, "address entry"},
        BypassCase{"10.1.2.3", "10.1.2.4", false, "another address"},
        BypassCase{"10.1.2.3", "10.0.0.0/8", true, "inside the network"},
        BypassCase{"11.1.2.3", "10.0.0.0/8", false, "outside the network"},
        BypassCase{"10.1.2.3", "10.1.2.3/32", true, "single-address network"},
        BypassCase{"10.1.2.4", "10.1.2.3/32", false, "next to a single-address network"},
        BypassCase{"192.168.1.200", "192.168.1.128/25", true, "prefix inside a byte"},
        BypassCase{"192.168.1.127", "192.168.1.128/25", false, "just below a prefix inside a byte"},
        BypassCase{"8.8.8.8", "0.0.0.0/0", true, "the whole address space"},
        BypassCase{"10.200.0.1", "10.1.2.3/8", true, "host bits of the network are ignored"},
        BypassCase{"10.1.2.3", "example.org, 10.1.2.3", true, "a later entry"}));

INSTANTIATE_TEST_SUITE_P(
    Ipv6, BypassList,
    testing::Values(
        BypassCase{"::1", "::1", true, "address entry"},
        BypassCase{"::1", "[::1]", true, "address entry in brackets"},
        BypassCase{"::1", "0:0:0:0:0:0:0:1", true, "the same address written out"},
        BypassCase{"::1", "::2", false, "another address"},
        BypassCase{"2001:db8::5", "2001:db8::/32", true, "inside the network"},
        BypassCase{"2001:db9::5", "2001:db8::/32", false, "outside the network"},
        BypassCase{"2001:db8::5", "2001:db8::4/127", true, "prefix inside a byte"},
        BypassCase{"2001:db8::6", "2001:db8::4/127", false, "beyond a prefix inside a byte"},
        BypassCase{"::ffff:10.1.2.3", "10.0.0.0/8", false, "IPv6 host, IPv4 network"},
        BypassCase{"10.1.2.3", "::ffff:10.1.2.3", false, "IPv4 host, IPv6 address entry"}));

INSTANTIATE_TEST_SUITE_P(
    MalformedNetworks, BypassList,
    testing::Values(
        BypassCase{"10.1.2.3", "10.0.0.0/33", false, "prefix longer than the address"},
        BypassCase{"2001:db8::5", "2001:db8::/129", false, "prefix longer than the address"},
        BypassCase{"10.1.2.3", "10.0.0.0/", false, "no prefix"},
        BypassCase{"10.1.2.3", "10.0.0.0/x", false, "prefix not a number"},
        BypassCase{"10.1.2.3", "10.0.0.0/+8", false, "signed prefix"},
        BypassCase{"10.1.2.3", "10.0.0.0/ 8", false, "blank inside"},
        BypassCase{"10.1.2.3", "10.0.0.0/8/8", false, "two slashes"},
        BypassCase{"10.1.2.3", "10.0.0/8", false, "short address"},
        BypassCase{"10.1.2.3", "/8", false, "no address"},
        BypassCase{"2001:db8::5", "[2001:db8::]/32", false, "brackets around a network"},
        BypassCase{"corp.example", "corp.example/8", false, "a name is no network"},
        BypassCase{"10.1.2.3", "10.0.0.0/33,10.1.2.3", true,
                   "ignored; the next entry still counts"}));

INSTANTIATE_TEST_SUITE_P(
    Names, BypassList,
    testing::Values(
        BypassCase{"broker.example", "broker.example", true, "exact name"},
        BypassCase{"broker.example", "broker.example.", true, "trailing dot of the entry dropped"},
        BypassCase{"broker.example", "broker.example..", false, "only one trailing dot dropped"},
        BypassCase{"broker.example.", "broker.example", false, "the host is taken as it is"},
        BypassCase{"Broker.example", "broker.example", false, "letter case counts"},
        BypassCase{"broker.example", "BROKER.EXAMPLE", false, "letter case counts"},
        BypassCase{"a.broker.example", "broker.example", false, "a plain name covers no subdomain"},
        BypassCase{"broker.example", ".broker.example", false, "a leading dot is no wildcard"},
        BypassCase{"broker.example", "*.broker.example", true, "the domain itself"},
        BypassCase{"a.b.broker.example", "*.broker.example", true, "names below the domain"},
        BypassCase{"xbroker.example", "*.broker.example", false, "suffix not at a dot"},
        BypassCase{"broker.example.org", "*.broker.example", false, "domain not at the end"},
        BypassCase{"a.Broker.example", "*.broker.example", false, "letter case counts"},
        BypassCase{"broker.example", "*", false, "a lone star is a plain name"},
        BypassCase{"example", "*.", false, "a star and dot without a domain match nothing"}));

INSTANTIATE_TEST_SUITE_P(
    BlanksAndEmptyEntries, BypassList,
    testing::Values(
        BypassCase{"broker.example", " \tbroker.example\t ", true, "blanks around an entry"},
        BypassCase{"broker.example", ",, ,broker.example,", true, "empty entries skipped"},
        BypassCase{"10.1.2.3", " 10.0.0.0/8 ", true, "blanks around a network"},
        BypassCase{"::1", "\t[::1] ", true, "blanks around an address"},
        BypassCase{"broker.example", "broker .example", false, "blanks inside stay"},
        BypassCase{"broker.example", "", false, "empty list"},
        BypassCase{"broker.example", " , \t,", false, "only empty entries"}));

INSTANTIATE_TEST_SUITE_P(
    AddressesAndNamesApart, BypassList,
    testing::Values(BypassCase{"10.1.2.3", "*.2.3", false, "an IP host meets no domain entry"},
                    BypassCase{"10.1.2.3", "10.1.2.3.", false, "an IP host meets no name entry"},
                    BypassCase{"127.0.0.1", "localhost", false, "names are not looked up"},
                    BypassCase{"localhost", "127.0.0.1", false,
                               "a host name meets no address entry"},
                    BypassCase{"127.0.0.1", "[127.0.0.1]", false, "brackets hold IPv6 only"}));

// Environment variables set by the test; the route reads nothing else.
class FakeEnvironment {
public:
    void set(const std::string& name, const std::string& value) { variables_[name] = value; }
    void unset(const std::string& name) { variables_.erase(name); }

    ProxyRoute::Getenv getenv() {
        return [this](const char* name) -> std::optional<std::string> {
            const auto found = variables_.find(name);
            if (found == variables_.end()) return std::nullopt;
            return found->second;
        };
    }

private:
    std::map<std::string, std::string> variables_;
};

// "direct", or "socks5 host port" and the credentials, for readable comparisons.
std::string describe(const ProxyRoute::Choice& choice) {
    const auto* proxy = std::get_if<ProxyRoute::Socks5>(&choice);
    if (!proxy) return "direct";
    std::string text = "socks5 " + proxy->host + " " + proxy->port;
    if (proxy->credentials) {
        text.append(" user \"").append(proxy->credentials->first).append("\" password \"");
        text.append(proxy->credentials->second).append("\"");
    }
    return text;
}

struct ProxyAddressCase {
    const char* name;  // the value of all_proxy, which names the case
    const char* route;
};

class ProxyAddress : public testing::TestWithParam<ProxyAddressCase> {};

TEST_P(ProxyAddress, SelectsTheRoute) {
    FakeEnvironment environment;
    environment.set("all_proxy", GetParam().name);
    ProxyRoute route(environment.getenv());
    EXPECT_EQ(describe(route.choose("broker.example")), GetParam().route) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    ProxyRoute, ProxyAddress,
    testing::Values(ProxyAddressCase{"socks5://127.0.0.5:1081", "socks5 127.0.0.5 1081"},
                    ProxyAddressCase{"socks5h://proxy.example:9050", "socks5 proxy.example 9050"},
                    ProxyAddressCase{"socks5://proxy.example", "socks5 proxy.example 1080"},
                    ProxyAddressCase{"socks5://proxy.example:", "socks5 proxy.example 1080"},
                    ProxyAddressCase{"SOCKS5://proxy.example", "socks5 proxy.example 1080"},
                    ProxyAddressCase{"socks5://[::1]:1081", "socks5 ::1 1081"},
                    ProxyAddressCase{
                        "socks5://alice:s%40cret@proxy.example",
                        "socks5 proxy.example 1080 user \"alice\" password \"s@cret\""},
                    ProxyAddressCase{"socks5://alice@proxy.example",
                                     "socks5 proxy.example 1080 user \"alice\" password \"\""},
                    // RFC 1929 cannot carry an empty user name: no login is offered.
                    ProxyAddressCase{"socks5://:secret@proxy.example", "socks5 proxy.example 1080"},
                    ProxyAddressCase{"http://proxy.example:3128", "direct"},
                    ProxyAddressCase{"socks4://proxy.example", "direct"},
                    ProxyAddressCase{"proxy.example:1080", "direct"},
                    ProxyAddressCase{"socks5://proxy example", "direct"}));

TEST(ProxyRoute, OnlyANonEmptyLowerCaseAllProxySwitchesTheRouteOn) {
    FakeEnvironment environment;
    environment.set("ALL_PROXY", "socks5://127.0.0.5");
    ProxyRoute route(environment.getenv());
    EXPECT_EQ(describe(route.choose("broker.example")), "direct");
    environment.set("all_proxy", "");
    EXPECT_EQ(describe(route.choose("broker.example")), "direct");
    environment.set("all_proxy", "socks5://127.0.0.6");
    EXPECT_EQ(describe(route.choose("broker.example")), "socks5 127.0.0.5 1080");
}

TEST(ProxyRoute, AllProxyGivesTheAddressWhenAllProxyInUpperCaseIsEmptyOrUnset) {
    for (const bool upperSetEmpty : {false, true}) {
        FakeEnvironment environment;
        if (upperSetEmpty) environment.set("ALL_PROXY", "");
        environment.set("all_proxy", "socks5://127.0.0.6");
        ProxyRoute route(environment.getenv());
        EXPECT_EQ(describe(route.choose("broker.example")), "socks5 127.0.0.6 1080")
            << "ALL_PROXY " << (upperSetEmpty ? "empty" : "unset");
    }
}

TEST(ProxyRoute, UpperCaseNoProxyTakesPrecedenceOverLowerCase) {
    FakeEnvironment environment;
    environment.set("all_proxy", "socks5://127.0.0.5");
    environment.set("NO_PROXY", "near.example");
    environment.set("no_proxy", "far.example");
    ProxyRoute route(environment.getenv());
    EXPECT_EQ(describe(route.choose("near.example")), "direct");
    EXPECT_EQ(describe(route.choose("far.example")), "socks5 127.0.0.5 1080");
}

TEST(ProxyRoute, LowerCaseNoProxyCountsWhenUpperCaseIsEmptyOrUnset) {
    for (const bool upperSetEmpty : {false, true}) {
        FakeEnvironment environment;
        environment.set("all_proxy", "socks5://127.0.0.5");
        if (upperSetEmpty) environment.set("NO_PROXY", "");
        environment.set("no_proxy", "10.0.0.0/8");
        ProxyRoute route(environment.getenv());
        EXPECT_EQ(describe(route.choose("10.1.2.3")), "direct");
        EXPECT_EQ(describe(route.choose("11.1.2.3")), "socks5 127.0.0.5 1080");
    }
}

TEST(ProxyRoute, AddressAndBypassListAreReadAtTheFirstProxiedOpeningAndKept) {
    FakeEnvironment environment;
    environment.set("ALL_PROXY", "socks5://127.0.0.5");
    environment.set("NO_PROXY", "near.example");
    ProxyRoute route(environment.getenv());
    EXPECT_EQ(describe(route.choose("far.example")), "direct");  // switched off: nothing read

    environment.set("ALL_PROXY", "socks5://127.0.0.6");
    environment.set("NO_PROXY", "far.example");
    environment.set("all_proxy", "on");
    EXPECT_EQ(describe(route.choose("near.example")), "socks5 127.0.0.6 1080");
    EXPECT_EQ(describe(route.choose("far.example")), "direct");

    environment.set("ALL_PROXY", "socks5://127.0.0.7");
    environment.set("NO_PROXY", "near.example");
    EXPECT_EQ(describe(route.choose("near.example")), "socks5 127.0.0.6 1080");
    EXPECT_EQ(describe(route.choose("far.example")), "direct");

    environment.unset("all_proxy");  // the switch alone is read at every opening
    EXPECT_EQ(describe(route.choose("near.example")), "direct");
    environment.set("all_proxy", "on");
    EXPECT_EQ(describe(route.choose("near.example")), "socks5 127.0.0.6 1080");
}

TEST(ProxyRoute, AnUnusableProxyAddressKeepsTheRouteDirect) {
    FakeEnvironment environment;
    environment.set("all_proxy", "http://127.0.0.5:3128");
    ProxyRoute route(environment.getenv());
    EXPECT_EQ(describe(route.choose("broker.example")), "direct");
    environment.set("all_proxy", "socks5://127.0.0.5");
    EXPECT_EQ(describe(route.choose("broker.example")), "direct");
}

// Sets a variable of this process's environment, or removes it for nullopt.
void setVariable(const char* name, std::optional<const char*> value) {
#ifdef _WIN32
    // Not _putenv, which takes an empty value for removal.
    SetEnvironmentVariableA(name, value.value_or(nullptr));
#else
    if (value) {
        ::setenv(name, *value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

TEST(ProxyRoute, ReadEnvironmentTellsUnsetFromSet) {
    const char* name = "EXCUTE_PROXY_TEST_VARIABLE";
    setVariable(name, std::nullopt);
    EXPECT_EQ(mqtt::readEnvironment(name), std::nullopt);
    setVariable(name, "");
    EXPECT_EQ(mqtt::readEnvironment(name), "");
    setVariable(name, "socks5://127.0.0.5");
    EXPECT_EQ(mqtt::readEnvironment(name), "socks5://127.0.0.5");
    setVariable(name, std::nullopt);
}

}  // namespace
