/*
 * Puts handleRequest behind a cpp-httplib server that listens on a thread of its own. start binds
 * the address, fills in the Host values and starts that thread; a worker then copies each request
 * into an HttpRequest, has it answered and copies the answer back. A ConnectionBound shared by the
 * listening thread and the workers limits the connections held: enqueue waits for room, and a
 * connection that is done gives its place back.
 */
#include "http/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "net.h"

namespace fleet {
namespace {

// Each worker holds a kept-alive connection until it idles out, so a few serve a browser, a
// scraper and a script at once; the loops answer their questions one at a time anyway.
constexpr std::size_t kWorkers = 8;
// A client that sends nothing, or reads nothing, loses its connection after this long.
constexpr time_t kIdleSeconds = 5;

// The media type alone, lower case: "Text/Plain; charset=utf-8" is "text/plain".
std::string mediaType(const std::string& contentType) {
    // Without a ';' find gives npos and the whole value is taken. A missing header gives an empty
    // type, which commandLines answers with 415.
    std::string type = contentType.substr(0, contentType.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               type.end());
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type;
}

HttpRequest requestOf(const httplib::Request& from) {
    HttpRequest request;
    request.method = from.method;
    request.path = from.path;
    for (const auto& [name, value] : from.params) request.query.emplace_back(name, value);
    auto header = [&](const char* name) -> std::optional<std::string> {
        if (!from.has_header(name)) return std::nullopt;
        return from.get_header_value(name);
    };
    request.authorization = header("Authorization");
    request.host = header("Host");
    request.origin = header("Origin");
    request.contentType = mediaType(from.get_header_value("Content-Type"));
    request.body = from.body;
    return request;
}

// cpp-httplib's pool of workers, with the bound on connections in front of its queue.
class BoundedWorkers : public httplib::TaskQueue {
public:
    BoundedWorkers(std::size_t workers, ConnectionBound& bound) : pool_(workers), bound_(bound) {}

    void enqueue(std::function<void()> serve) override {
        // Runs on the listening thread, so while the bound is full no further connection is
        // accepted until a worker releases one.
        bound_.take();
        pool_.enqueue([this, serve = std::move(serve)] {
            serve();
            bound_.release();
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    ConnectionBound& bound_;
};

}  // namespace

void ConnectionBound::take() {
    std::unique_lock lock(mutex_);
    // Closing lets a waiting take through even over the limit; held_ still goes up, because the
    // matching release will count it down.
    room_.wait(lock, [this] { return held_ < most_ || closing_; });
    ++held_;
}

void ConnectionBound::release() {
    {
        std::lock_guard lock(mutex_);
        --held_;
    }
    // One place came free, so waking one waiter is enough; close has to wake them all.
    room_.notify_one();
}

void ConnectionBound::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    room_.notify_all();
}

HttpServer::HttpServer(FleetControl& fleet, HttpApiSettings settings)
    : fleet_(fleet), settings_(std::move(settings)), server_(std::make_unique<httplib::Server>()) {}

HttpServer::~HttpServer() { stop(); }

std::variant<std::unique_ptr<HttpServer>, std::string> HttpServer::start(
    const HttpEndpoint& endpoint, ListenScope scope, FleetControl& fleet,
    HttpApiSettings settings) {
    std::unique_ptr<HttpServer> server(new HttpServer(fleet, std::move(settings)));
    httplib::Server& http = *server->server_;
    http.new_task_queue = [&bound = server->bound_] { return new BoundedWorkers(kWorkers, bound); };
    http.set_payload_max_length(server->settings_.maxBody);
    http.set_read_timeout(kIdleSeconds);
    http.set_write_timeout(kIdleSeconds);
    http.set_keep_alive_timeout(kIdleSeconds);
    // raw stays valid when the unique_ptr is moved to the caller, as the HttpServer itself does
    // not move.
    auto handle = [raw = server.get()](const httplib::Request& request,
                                       httplib::Response& response) {
        const HttpResponse answer = handleRequest(requestOf(request), raw->fleet_, raw->settings_);
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        response.set_content(answer.body, answer.contentType.c_str());
    };
    const std::string everything = ".*";
    http.Get(everything, handle);
    http.Post(everything, handle);
    http.Put(everything, handle);
    http.Patch(everything, handle);
    http.Delete(everything, handle);
    http.Options(everything, handle);

    const std::string where = platform::joinHostPort(endpoint.host, std::to_string(endpoint.port));
    // Port 0 lets the system choose, so port_ takes the port actually bound, which hostsOf needs
    // below.
    if (endpoint.port == 0) {
        const int port = http.bind_to_any_port(endpoint.host);
        if (port <= 0) return "cannot listen on " + where;
        server->port_ = static_cast<std::uint16_t>(port);
    } else {
        if (!http.bind_to_port(endpoint.host, endpoint.port)) return "cannot listen on " + where;
        server->port_ = endpoint.port;
    }
    // Set before the thread starts, since the handler reads settings_ without a lock.
    server->settings_.hosts = hostsOf(endpoint.host, server->port_, scope);
    server->thread_ = std::thread([&http] { http.listen_after_bind(); });
    return server;
}

// The listening thread may be waiting in take, where stopping the server does not wake it, so the
// bound is closed first; otherwise join could wait until some connection ends. The destructor
// calls stop again, and the joinable test skips the second join.
void HttpServer::stop() {
    bound_.close();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace fleet
