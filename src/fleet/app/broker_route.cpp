/*
 * Settles, before the loops connect, which endpoint they dial and which local addresses they may
 * dial from. routeToBroker looks up one name, the proxy's or the broker's, and fills in the
 * matching half of the route. sourceAddresses then needs the endpoint to be dialled, since each
 * source must share its address family. Both block the calling thread on an io_context of their
 * own.
 */
#include "app/broker_route.h"

#include <optional>

#include "app/output.h"
#include "net/endpoint_text.h"
#include "proxy.h"

namespace fleet {

void routeToBroker(const FleetOptions& options, LoopSettings& settings) {
    mqtt::ProxyRoute route(mqtt::readEnvironment);
    const auto choice = route.choose(options.host);
    // Points into `choice`, which must therefore outlive each use of it below.
    const auto* socks5 = std::get_if<mqtt::ProxyRoute::Socks5>(&choice);
    const std::string lookupHost = socks5 ? socks5->host : options.host;
    const std::string lookupPort = socks5 ? socks5->port : std::to_string(options.port);
    asio::io_context lookup;
    asio::ip::tcp::resolver resolver(lookup);
    std::optional<asio::ip::tcp::endpoint> found;
    asio::error_code lookupError;
    resolver.async_resolve(
        lookupHost, lookupPort,
        [&](const asio::error_code& code, asio::ip::tcp::resolver::results_type results) {
            lookupError = code;
            // The first result is taken for the whole fleet; further addresses of the name are not
            // tried.
            if (!code && !results.empty()) found = results.begin()->endpoint();
        });
    // Returns once the handler has run, which makes the lookup synchronous and lets the handler
    // capture locals by reference.
    lookup.run();
    if (!found) refuse("cannot look up " + lookupHost + ": " + lookupError.message(), 1);

    Route& to = settings.route;
    if (socks5) {
        to.proxy = ProxyHop{*found, mqtt::joinHostPort(socks5->host, socks5->port),
                            socks5->credentials, options.host, std::to_string(options.port)};
        // The broker's name stands in the text here, as its address is not looked up on this
        // route.
        to.brokerText = mqtt::joinHostPort(options.host, std::to_string(options.port));
    } else {
        to.broker = *found;
        to.brokerText = endpointText(*found);
    }
}

std::vector<asio::ip::address> sourceAddresses(const std::vector<std::string>& texts,
                                               const asio::ip::tcp::endpoint& target) {
    std::vector<asio::ip::address> sources;
    asio::io_context probing;
    for (const auto& text : texts) {
        asio::error_code failed;
        const auto address = asio::ip::make_address(text, failed);
        if (failed) badCommandLine("--source \"" + text + "\": not an IP address");
        if (address.is_v4() != target.address().is_v4()) {
            refuse("--source " + text + ": not of the family of " + target.address().to_string(),
                   2);
        }
        // A fresh socket for each address, closed at the end of the turn. Port 0 leaves the port
        // to the system, so the bind tests the address alone.
        asio::ip::tcp::socket probe(probing);
        probe.open(target.protocol(), failed);
        // Skipped when opening failed, so that the first error is the one reported.
        if (!failed) probe.bind(asio::ip::tcp::endpoint(address, 0), failed);
        if (failed) refuse("--source " + text + ": cannot bind to it: " + failed.message(), 2);
        sources.push_back(address);
    }
    return sources;
}

}  // namespace fleet
