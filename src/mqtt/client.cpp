// The I/O driver: one thread per client that waits on its socket, a wake-up pipe and the
// session's next timer, and carries out what the session asks for.
#include "mqtt/client.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <unordered_map>

#include "mqtt/session.h"
#include "proxy.h"
#include "socks5.h"
#include "transport.h"
#include "uri.h"
#include "waker.h"

namespace mqtt {

namespace {

using Clock = std::chrono::steady_clock;

Time monotonicNow() { return std::chrono::duration_cast<Time>(Clock::now().time_since_epoch()); }

// The one place where a client's options become a session's configuration, checked.
std::variant<SessionConfig, Error> sessionConfig(const Options& options,
                                                 const std::optional<Uri>& broker) {
    SessionConfig config;
    config.clientId = options.clientId;
    config.cleanSession = options.cleanSession;
    if (broker) {
        config.userName = broker->user;
        config.password = broker->password;
    }
    config.keepAlive = options.keepAlive;
    config.checkInterval = checkIntervalFor(options.keepAlive, options.checkInterval);
    config.pingTimeout = options.pingTimeout;
    config.connectTimeout = options.connectTimeout;
    config.handOverLimit = options.handOverLimit;
    config.lossBackoff = options.lossBackoff;
    config.attemptBackoff = options.attemptBackoff;
    config.maxIncomingPacket = options.maxIncomingPacket;
    if (auto problem = checkConfig(config)) return std::move(*problem);
    return config;
}

std::optional<std::string> errorText(const std::optional<Error>& error) {
    if (!error) return std::nullopt;
    return error->text;
}

}  // namespace

void Options::setBroker(std::string_view uri) {
    if (parseUri(uri)) {
        broker = std::string(uri);
    } else {
        broker.reset();
    }
}

std::string displayAddress(std::string_view uri) { return redactPassword(uri); }

// ---- Token ---------------------------------------------------------------------------

bool Token::wait() {
    std::unique_lock lock(mutex_);
    doneChanged_.wait(lock, [this] { return done_; });
    return true;
}

bool Token::waitFor(Duration limit) {
    std::unique_lock lock(mutex_);
    return doneChanged_.wait_for(lock, limit, [this] { return done_; });
}

bool Token::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

std::optional<std::string> Token::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void Token::complete(std::optional<std::string> error) {
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        error_ = std::move(error);
    }
    doneChanged_.notify_all();
}

// ---- Client --------------------------------------------------------------------------

class Client::Impl {
public:
    explicit Impl(Options options)
        : options_(std::move(options)),
          broker_(options_.broker ? parseUri(*options_.broker) : std::nullopt),
          config_(sessionConfig(options_, broker_)),
          // A session that will never connect still needs a sound configuration.
          session_(std::holds_alternative<SessionConfig>(config_) ? std::get<SessionConfig>(config_)
                                                                  : SessionConfig{}) {
        thread_ = std::thread([this] { run(); });
    }

    ~Impl() {
        if (deliveryThread_.joinable() && deliveryThread_.get_id() == std::this_thread::get_id()) {
            // Joining itself would hang or throw; the program has broken the handler's rule.
            std::fputs("mqtt::Client destroyed from its own message handler\n", stderr);
            std::abort();
        }
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        waker_.wake();
        stopChanged_.notify_all();
        thread_.join();
        if (deliveryThread_.joinable()) deliveryThread_.join();
    }

    // Runs one request against the session and returns its token.
    template <typename Request>
    TokenPtr request(Request&& call) {
        auto token = std::make_shared<Token>();
        bool wakeNeeded = false;
        {
            std::lock_guard lock(mutex_);
            const RequestId id = nextRequest_++;
            tokens_.emplace(id, token);
            call(monotonicNow(), id);
            wakeNeeded = ioThreadNeedsWaking();
        }
        if (wakeNeeded) waker_.wake();
        return token;
    }

    Session& session() { return session_; }
    // Why this client cannot connect at all, if it cannot.
    std::optional<Error> unusable() const {
        if (const auto* problem = std::get_if<Error>(&config_)) return *problem;
        if (!broker_) return Error{ErrorKind::NoServers, texts::kNoServers};
        // An ssl:// address would send the password in clear over plain TCP.
        if (!supportedScheme(*broker_)) {
            return Error{ErrorKind::InvalidOptions, unsupportedSchemeText(*broker_)};
        }
        return std::nullopt;
    }

private:
    // Called with the lock held after the session was given something from outside the
    // I/O thread. An I/O thread that is not waiting will see it before it waits again.
    bool ioThreadNeedsWaking() { return polling_ && !std::exchange(wakeSent_, true); }

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            carryOut(lock);
            if (stopping_) break;
            waitForEvents(lock);
        }
        for (auto& [id, token] : tokens_) token->complete("client closed");
        deliveries_.clear();
        deliveryWork_.notify_all();
    }

    // Carries out the session's actions until it asks for nothing more. Called and left
    // with the lock held; blocking work runs without it.
    void carryOut(std::unique_lock<std::mutex>& lock) {
        for (auto actions = session_.takeActions(); !actions.empty();
             actions = session_.takeActions()) {
            for (auto& next : actions) {
                std::visit([&](auto& act) { perform(lock, act); }, next);
            }
        }
    }

    void perform(std::unique_lock<std::mutex>& lock, action::Open& open) {
        (void)open;  // the protocol level matters only to the session
        if (auto problem = hostPortProblem(*broker_)) {
            session_.openFailed(monotonicNow(), Error{ErrorKind::BadAddress, *problem});
            return;
        }
        // The route is decided afresh at every opening; the environment is read here, on the
        // I/O thread alone.
        const auto route = proxyRoute_.choose(broker_->host);
        const auto* proxy = std::get_if<ProxyRoute::Socks5>(&route);
        lock.unlock();
        auto outcome = openConnection(route);
        lock.lock();
        if (const auto* failure = std::get_if<Error>(&outcome)) {
            session_.openFailed(monotonicNow(), *failure);
            return;
        }
        connection_ = std::move(std::get<TcpConnection>(outcome));
        session_.opened(monotonicNow(),
                        {connection_.local(), connection_.remote(), proxy != nullptr});
    }

    std::variant<TcpConnection, Error> openConnection(const ProxyRoute::Choice& route) {
        if (const auto* proxy = std::get_if<ProxyRoute::Socks5>(&route)) {
            return socks5::dialSocks5(proxy->host, proxy->port, proxy->credentials, broker_->host,
                                      broker_->port, options_.proxyDialTimeout,
                                      options_.proxyHandshakeTimeout);
        }
        const bool onProxyRoute = std::get<ProxyRoute::Direct>(route).onProxyRoute;
        return dialTcp(broker_->host, broker_->port,
                       onProxyRoute ? options_.bypassDialTimeout : options_.dialTimeout);
    }

    void perform(std::unique_lock<std::mutex>& lock, action::Write& write) {
        // The session's bytes are its own only until the next call into it.
        pendingWrite_.assign(write.bytes.begin(), write.bytes.end());
        writtenSoFar_ = 0;
        continueWrite(lock);
    }

    void perform(std::unique_lock<std::mutex>&, action::Close&) {
        connection_.close();
        pendingWrite_.clear();
        writtenSoFar_ = 0;
    }

    void perform(std::unique_lock<std::mutex>&, action::Complete& done) {
        auto token = tokens_.find(done.id);
        if (token == tokens_.end()) return;
        token->second->complete(errorText(done.error));
        tokens_.erase(token);
    }

    // Not asked for: the caller's token is all this client tells of a report.
    void perform(std::unique_lock<std::mutex>&, action::Acknowledged&) {}
    void perform(std::unique_lock<std::mutex>&, action::Progress&) {}

    void perform(std::unique_lock<std::mutex>&, action::Deliver& deliver) {
        if (!options_.defaultHandler) {
            session_.handled(monotonicNow(), deliver.delivery);
            return;
        }
        // A handler that blocks must not stop reads, writes or keep-alive: it runs on a thread
        // of its own, started when the first message comes (most clients never get one).
        deliveries_.push_back(std::move(deliver));
        if (!deliveryThread_.joinable())
            deliveryThread_ = std::thread([this] { deliverMessages(); });
        deliveryWork_.notify_one();
    }

    void deliverMessages() {
        std::unique_lock lock(mutex_);
        for (;;) {
            deliveryWork_.wait(lock, [this] { return stopping_ || !deliveries_.empty(); });
            if (stopping_) return;
            const action::Deliver next = std::move(deliveries_.front());
            deliveries_.pop_front();
            lock.unlock();
            options_.defaultHandler(next.message);
            lock.lock();
            session_.handled(monotonicNow(), next.delivery);
            if (session_.hasActions() && ioThreadNeedsWaking()) waker_.wake();
        }
    }

    bool writing() const { return writtenSoFar_ < pendingWrite_.size(); }

    // Writes as much of the current write as the socket takes; reports it once whole. The
    // socket and the write belong to this thread alone, so the system calls run without the
    // lock and callers publishing meanwhile do not wait for them.
    void continueWrite(std::unique_lock<std::mutex>& lock) {
        while (writing()) {
            lock.unlock();
            auto result = connection_.writeSome(std::span(pendingWrite_).subspan(writtenSoFar_));
            lock.lock();
            if (result.wouldBlock) return;
            if (result.error) {
                const auto written = std::exchange(writtenSoFar_, 0);
                pendingWrite_.clear();
                session_.writeDone(monotonicNow(), result.error, written);
                return;
            }
            writtenSoFar_ += result.bytes;
        }
        pendingWrite_.clear();
        writtenSoFar_ = 0;
        session_.writeDone(monotonicNow(), std::nullopt);
    }

    void readAvailable(std::unique_lock<std::mutex>& lock) {
        std::array<std::uint8_t, 4096> buffer;
        for (int rounds = 0; rounds < 16 && connection_.isOpen() && session_.reading(); ++rounds) {
            lock.unlock();
            const auto result = connection_.readSome(buffer);
            lock.lock();
            if (result.wouldBlock) return;
            if (result.error) {
                session_.readFailed(monotonicNow(), *result.error);
                return;
            }
            session_.received(monotonicNow(), std::span(buffer).first(result.bytes));
            if (result.bytes < buffer.size()) return;  // drained; poll tells of more
        }
    }

    void waitForEvents(std::unique_lock<std::mutex>& lock) {
        std::array<platform::PollEntry, 2> entries{};
        entries[0] = {waker_.pollable(), platform::readable};
        std::size_t count = 1;
        if (connection_.isOpen()) {
            short events = 0;
            if (session_.reading()) events |= platform::readable;
            if (writing()) events |= platform::writable;
            entries[1] = {connection_.socket(), events};
            count = 2;
        }
        int timeoutMs = -1;
        if (const auto due = session_.nextTimer()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - monotonicNow());
            timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }

        polling_ = true;
        lock.unlock();
        int error = 0;
        const int ready = platform::pollSockets(std::span(entries).first(count), timeoutMs, error);
        lock.lock();
        polling_ = false;
        wakeSent_ = false;
        if (ready < 0) {
            pollFailed(lock, error);
            return;
        }

        // Requests write one wake-up per wait at most, so this rarely reads twice.
        if (entries[0].revents & platform::readable) waker_.drain();
        if (count == 2 && connection_.isOpen()) {
            const short happened = entries[1].revents;
            if (happened & platform::writable && writing()) continueWrite(lock);
            if (happened & (platform::readable | platform::failed) && connection_.isOpen()) {
                readAvailable(lock);
            }
        }
        if (const auto due = session_.nextTimer(); due && *due <= monotonicNow()) {
            session_.timer(monotonicNow());
        }
    }

    // The wait itself failed, which only a lack of resources explains. The connection cannot
    // be watched, so it counts as lost; the next wait comes after a pause, so that a lasting
    // failure cannot keep the thread busy.
    void pollFailed(std::unique_lock<std::mutex>& lock, int error) {
        if (connection_.isOpen()) {
            session_.readFailed(monotonicNow(),
                                systemFailure("poll: " + platform::errorText(error), error));
            carryOut(lock);
        }
        stopChanged_.wait_for(lock, kPollFailurePause, [this] { return stopping_; });
    }

    static constexpr auto kPollFailurePause = std::chrono::seconds(1);

    Options options_;
    std::optional<Uri> broker_;
    std::variant<SessionConfig, Error> config_;
    ProxyRoute proxyRoute_{readEnvironment};
    std::mutex mutex_;
    std::condition_variable stopChanged_;
    Session session_;
    std::unordered_map<RequestId, TokenPtr> tokens_;
    RequestId nextRequest_ = 1;
    bool stopping_ = false;
    // The I/O thread waits in poll; a wake-up has been written during this wait.
    bool polling_ = false;
    bool wakeSent_ = false;

    TcpConnection connection_;
    packets::Bytes pendingWrite_;
    std::size_t writtenSoFar_ = 0;

    std::deque<action::Deliver> deliveries_;
    std::condition_variable deliveryWork_;
    std::thread deliveryThread_;

    platform::Waker waker_;
    std::thread thread_;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

TokenPtr Client::connect() {
    if (auto problem = impl_->unusable()) {
        auto token = std::make_shared<Token>();
        token->complete(problem->text);
        return token;
    }
    return impl_->request([this](Time now, RequestId id) { impl_->session().connect(now, id); });
}

TokenPtr Client::publish(std::string topic, std::string payload) {
    return impl_->request(
        [&](Time now, RequestId id) { impl_->session().publish(now, id, topic, payload); });
}

void Client::disconnect(std::chrono::milliseconds quiesce) {
    auto token = impl_->request(
        [&](Time now, RequestId id) { impl_->session().disconnect(now, id, quiesce); });
    token->waitFor(quiesce);
}

}  // namespace mqtt
