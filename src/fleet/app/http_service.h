// The HTTP server's start from the fleet's options: the dashboard, the metrics and the API.
#pragma once

#include <memory>

#include "app/fleet_options.h"
#include "http/http_server.h"
#include "model/fleet_view.h"

namespace fleet {

// Serves the dashboard, the metrics and the API at --http and says where on standard error;
// refuses an address beyond loopback without a token (exit status 2), as the fleet would
// otherwise be steerable by anyone who reaches it, and a server that cannot start (1).
std::unique_ptr<HttpServer> serveHttp(const FleetOptions& options, FleetControl& fleet);

}  // namespace fleet
