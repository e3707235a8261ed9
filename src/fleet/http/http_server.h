// The fleet's HTTP server: cpp-httplib on threads of its own, handing every request to the
// API's handlers, which reach the loops through their queues.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "app/fleet_options.h"
#include "model/fleet_view.h"
#include "http/http_api.h"

namespace httplib {
class Server;
}

namespace fleet {

// Connections held at once: being answered, or accepted and waiting for a worker. At the bound
// the accepting thread waits for one to end, and new connections wait in the kernel's backlog
// holding no descriptor of this process, so the HTTP side can never take the pads' descriptors.
class ConnectionBound {
public:
    explicit ConnectionBound(std::size_t most) : most_(most) {}
    // Waits for room, unless closing.
    void take();
    void release();
    // From now on take() waits no more, so that the server can end.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t most_;
    std::size_t held_ = 0;
    bool closing_ = false;
};

class HttpServer {
public:
    // The most connections the server holds at once, which the fleet keeps descriptors for.
    static constexpr std::size_t kMostConnections = 64;

    // Listens at `endpoint` (port 0: a free one); the reason when it cannot. `fleet` and the
    // page in `settings` outlive the server. The Host values it answers to follow from the
    // endpoint and its scope.
    static std::variant<std::unique_ptr<HttpServer>, std::string> start(
        const HttpEndpoint& endpoint, ListenScope scope, FleetControl& fleet,
        HttpApiSettings settings);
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
    ConnectionBound bound_{kMostConnections};
    std::unique_ptr<httplib::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace fleet
