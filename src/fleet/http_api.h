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

#include "fleet_view.h"
#include "shards.h"

namespace fleet {

struct HttpRequest {
    std::string method;                                      // "GET", "POST", ...
    std::string path;                                        // without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded by the server
    std::optional<std::string> authorization;  // the Authorization header's value, if any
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
    std::string_view page;  // the dashboard's HTML, served at GET /
};

HttpResponse handleRequest(const HttpRequest& request, FleetControl& fleet,
                           const HttpApiSettings& settings);

// The body of GET /api/fleet: the figures, one grid letter a pad of `block`, and where the
// block lies in a fleet of `fleetSize`.
std::string fleetJson(const FleetFigures& figures, const std::string& grid, PadBlock block,
                      std::uint32_t fleetSize);

}  // namespace fleet
