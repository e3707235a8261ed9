// The HTTP API of excute-fleet as pure functions: a request in, a response out, the fleet
// reached through FleetControl alone. The server owns the sockets and threads; no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/fleet_view.h"
#include "model/shards.h"

namespace fleet {

struct HttpRequest {
    std::string method;                                      // "GET", "POST", ...
    std::string path;                                        // without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded by the server
    std::optional<std::string> authorization;  // the Authorization header's value, if any
    std::optional<std::string> host;           // the Host header's value, if any
    std::optional<std::string> origin;         // the Origin header's value, if any
    std::string contentType;  // media type without parameters, lower case, e.g. "text/plain"
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    // Extra headers: Allow, WWW-Authenticate, Content-Security-Policy.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpApiSettings {
    std::optional<std::string> token;  // bearer token every request but GET / must carry
    std::size_t maxBody = 64 * 1024;
    std::string_view page;           // the dashboard's HTML, served at GET /
    std::size_t maxCommands = 1000;  // command lines in one POST /api/commands
    // The Host values the server answers to ("127.0.0.1:8080", "localhost:8080"); empty: any,
    // for a server on every address, which has a token in front of everything but the page.
    std::vector<std::string> hosts;
};

HttpResponse handleRequest(const HttpRequest& request, FleetControl& fleet,
                           const HttpApiSettings& settings);

// Where a server listens: on loopback, on one other address, or on every address (0.0.0.0, ::).
enum class ListenScope : std::uint8_t { Loopback, OneAddress, EveryAddress };

// The Host values of a server listening on `host` (as written: an IP literal, IPv6 without
// brackets, or a name) at `port`: its own address, and on loopback the names a browser on this
// machine uses for it; port 80 may go unwritten. None for every address: any Host is taken.
std::vector<std::string> hostsOf(std::string_view host, std::uint16_t port, ListenScope scope);

// The body of GET /api/fleet: the figures, one grid letter a pad of `block`, and where the
// block lies in a fleet of `fleetSize`.
std::string fleetJson(const FleetFigures& figures, const std::string& grid, PadBlock block,
                      std::uint32_t fleetSize);

}  // namespace fleet
