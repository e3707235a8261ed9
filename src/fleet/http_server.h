// The fleet's HTTP server: cpp-httplib on threads of its own, handing every request to the
// API's handlers, which reach the loops through their queues.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "fleet_options.h"
#include "fleet_view.h"
#include "http_api.h"

namespace httplib {
class Server;
}

namespace fleet {

class HttpServer {
public:
    // Listens at `endpoint` (port 0: a free one); the reason when it cannot. `fleet` and the
    // page in `settings` outlive the server.
    static std::variant<std::unique_ptr<HttpServer>, std::string> start(
        const HttpEndpoint& endpoint, FleetControl& fleet, HttpApiSettings settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Ends the server once the request it is answering, if any, is answered.
    void stop();

private:
    HttpServer(FleetControl& fleet, HttpApiSettings settings);

    FleetControl& fleet_;
    HttpApiSettings settings_;
    std::unique_ptr<httplib::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace fleet
