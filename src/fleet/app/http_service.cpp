/*
 * Starts the HTTP server from the parsed options. The listening address is first sorted into a
 * scope, which decides whether a token is required and is passed on to the server.
 */
#include "app/http_service.h"

#include <asio.hpp>
#include <cstdio>
#include <string>

#include "app/output.h"
#include "http/dashboard_page.h"
#include "transport.h"

namespace fleet {
namespace {

// Where the HTTP server listens, for the Host values it answers to.
ListenScope scopeOf(const HttpEndpoint& endpoint) {
    // With an error code make_address does not throw for a name. Names are not looked up: apart
    // from "localhost", each counts as reachable from outside and needs a token.
    asio::error_code invalid;
    const auto address = asio::ip::make_address(endpoint.host, invalid);
    if (invalid)
        return endpoint.host == "localhost" ? ListenScope::Loopback : ListenScope::OneAddress;
    if (address.is_loopback()) return ListenScope::Loopback;
    return address.is_unspecified() ? ListenScope::EveryAddress : ListenScope::OneAddress;
}

}  // namespace

std::unique_ptr<HttpServer> serveHttp(const FleetOptions& options, FleetControl& fleet) {
    // options.http must be set, as startRun checks before it calls.
    const HttpEndpoint& endpoint = *options.http;
    const ListenScope scope = scopeOf(endpoint);
    if (scope != ListenScope::Loopback && !options.httpToken) {
        refuse("--http " + endpoint.host +
                   ": an address other than loopback needs --http-token or EXCUTE_FLEET_TOKEN",
               2);
    }
    HttpApiSettings settings;
    settings.token = options.httpToken;
    settings.page = dashboardPage();
    auto started = HttpServer::start(endpoint, scope, fleet, settings);
    if (auto* error = std::get_if<std::string>(&started)) refuse(*error, 1);
    auto server = std::move(std::get<std::unique_ptr<HttpServer>>(started));
    // The port is asked of the server, since port 0 in the options leaves the choice to the
    // system.
    std::fprintf(stderr, "dashboard, metrics and API at http://%s/\n",
                 mqtt::joinHostPort(endpoint.host, std::to_string(server->port())).c_str());
    return server;
}

}  // namespace fleet
