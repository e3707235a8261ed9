#include "net/connection.h"

#include "net/endpoint_text.h"
#include "net/loop_clock.h"

namespace fleet {
namespace {

using asio::ip::tcp;

// Readiness is reported on edges: a socket is read until it has nothing more, a few buffers
// at a time, so that one busy connection cannot starve the others.
constexpr int kReadRoundsPerTurn = 4;

// A socket error as the session takes it, worded and sorted as excute's: the operation, the
// two ends, and the system's reason (Asio's socket errors are the system's error numbers).
mqtt::Error socketError(const asio::error_code& code, const std::string& what) {
    if (code == asio::error::eof) return {mqtt::ErrorKind::EndOfStream, "EOF"};
    return mqtt::systemFailure(what + ": " + platform::errorText(code.value()), code.value());
}

}  // namespace

Connection::Connection(const ConnectionShared& shared, std::uint32_t slot, std::uint32_t padNumber,
                       const NetworkCondition& network)
    : shared_(shared),
      network_(network),
      slot_(slot),
      padNumber_(padNumber),
      socket_(shared.context) {}

mqtt::Time Connection::now() { return LoopClock::time(); }

std::string Connection::endsText() const {
    asio::error_code ignored;
    return endpointText(socket_.local_endpoint(ignored)) + "->" + shared_.route.brokerText;
}

template <typename Then>
void Connection::after(mqtt::Time when, Then then) {
    auto timer = std::make_shared<LoopTimer>(shared_.context, LoopClock::instant(when));
    timer->async_wait([timer, self = shared_from_this(),
                       then = std::move(then)](const asio::error_code& code) mutable {
        if (!code) then();
    });
}

template <typename Tell>
void Connection::deliver(Tell tell, bool lostInStall) {
    if (phase_ == Phase::Closed) return;
    if (network_.stalled(now())) {
        if (lostInStall) return;
        // Told once the stall is over (which a later stall may put off again).
        after(network_.stallUntil,
              [this, tell = std::move(tell)]() mutable { deliver(std::move(tell), false); });
        return;
    }
    tell(shared_.events);
}

// ---- opening -----------------------------------------------------------------------------------

void Connection::open() { dial(); }

void Connection::dial() {
    if (phase_ == Phase::Closed) return;
    const auto t = now();
    if (network_.cut(t)) {
        // Told from the loop, as a failed connect is, not from within the caller's event.
        asio::post(shared_.context, [self = shared_from_this()] {
            self->failConnect(asio::error::network_unreachable);
        });
        return;
    }
    if (network_.stalled(t)) {
        // The first SYN is lost; the one sent again once the stall is over gets through.
        after(network_.stallUntil, [this] { dial(); });
        return;
    }
    const Route& route = shared_.route;
    const auto& target = route.proxy ? route.proxy->proxy : route.broker;
    if (!route.sources.empty()) {
        // Each source address has ports of its own, so the fleet can hold more connections
        // to one broker port than one address allows.
        const auto& source = route.sources[padNumber_ % route.sources.size()];
        asio::error_code failed;
        socket_.open(target.protocol(), failed);
        if (!failed) socket_.bind(tcp::endpoint(source, 0), failed);
        if (failed) {
            asio::post(shared_.context,
                       [self = shared_from_this(), failed] { self->failConnect(failed); });
            return;
        }
    }
    socket_.async_connect(target, [self = shared_from_this()](const asio::error_code& code) {
        if (self->phase_ == Phase::Closed || code == asio::error::operation_aborted) return;
        if (code) {
            self->failConnect(code);
        } else {
            self->connected();
        }
    });
}

void Connection::connected() {
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    if (const auto& hop = shared_.route.proxy) {
        auto started =
            mqtt::socks5::Handshake::start(hop->credentials, hop->brokerHost, hop->brokerPort);
        if (auto* refused = std::get_if<mqtt::socks5::Handshake::Failure>(&started)) {
            failProxy(refused->step, refused->cause);
            return;
        }
        proxyExchange_ = std::make_unique<mqtt::socks5::Handshake>(
            std::move(std::get<mqtt::socks5::Handshake>(started)));
        phase_ = Phase::Proxy;
        exchangeWithProxy();
        return;
    }
    startTransport();
}

// One request and its reply at a time, each reply read exactly, so that no byte after it is
// taken from what becomes the broker's stream.
void Connection::exchangeWithProxy() {
    if (proxyExchange_->done()) {
        proxyExchange_.reset();
        writing_ = {};
        startTransport();
        return;
    }
    writing_ = proxyExchange_->takeRequest();
    asio::async_write(
        socket_, asio::buffer(writing_),
        [self = shared_from_this()](const asio::error_code& code, std::size_t) {
            if (self->phase_ == Phase::Closed) return;
            if (code) {
                self->failProxy(self->proxyExchange_->step(), socketError(code, "write").text);
                return;
            }
            self->writing_.assign(self->proxyExchange_->needed(), 0);
            asio::async_read(
                self->socket_, asio::buffer(self->writing_),
                [self](const asio::error_code& readCode, std::size_t got) {
                    if (self->phase_ == Phase::Closed) return;
                    if (readCode) {
                        const bool cutShort = readCode == asio::error::eof && got != 0;
                        self->failProxy(
                            self->proxyExchange_->step(),
                            cutShort ? "unexpected EOF" : socketError(readCode, "read").text);
                        return;
                    }
                    if (auto refused = self->proxyExchange_->received(self->writing_)) {
                        self->failProxy(refused->step, refused->cause);
                        return;
                    }
                    self->exchangeWithProxy();
                });
        });
}

// The transport's start (TLS's handshake) is part of the try: the pad learns of the connection
// once it is done.
void Connection::startTransport() {
    if (!transport_) {
        phase_ = Phase::Starting;
        transport_ = shared_.transports.make(socket_, padNumber_);
    }
    const Progress progress = transport_->start();
    if (progress.failure) {
        const TransportFailure& failure = *progress.failure;
        failOpening(failure.reason.empty()
                        ? socketError(failure.system, "handshake tcp " + endsText())
                        : mqtt::Error{failure.kind, failure.reason, failure.system.value()});
        return;
    }
    if (progress.wait) {
        waitFor(*progress.wait, kStart);
        return;
    }
    phase_ = Phase::Open;
    asio::error_code ignored;
    mqtt::ConnectionInfo info{endpointText(socket_.local_endpoint(ignored)),
                              shared_.route.brokerText, shared_.route.proxy.has_value()};
    deliver(
        [this, info = std::move(info)](ConnectionEvents& events) mutable {
            events.opened(slot_, std::move(info));
            // Reads go on for as long as the pad keeps the connection.
            if (phase_ == Phase::Open && !reading_) readAvailable();
        },
        false);
}

void Connection::failOpening(const mqtt::Error& cause) {
    deliver([this, cause](ConnectionEvents& events) { events.openFailed(slot_, cause); }, false);
}

void Connection::failConnect(const asio::error_code& code) {
    if (shared_.route.proxy) {
        failProxy(
            {}, socketError(code, "dial tcp " + shared_.route.proxy->proxyText + ": connect").text);
        return;
    }
    failOpening(socketError(code, "dial tcp " + shared_.route.brokerText + ": connect"));
}

void Connection::failProxy(const std::string& step, const std::string& cause) {
    std::string text =
        "socks5 " + shared_.route.proxy->proxyText + "->" + shared_.route.brokerText + ": ";
    if (!step.empty()) text += step + ": ";
    failOpening({mqtt::ErrorKind::ProxyFailed, text + cause});
}

// ---- reading and writing -----------------------------------------------------------------------

void Connection::waitFor(Readiness readiness, Waiter waiter) {
    if (readiness == Readiness::Write) {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this(), waiter](const asio::error_code& code) {
                               if (self->phase_ == Phase::Closed || code) return;
                               self->resume(waiter);
                           });
        return;
    }
    const bool reading = readWaiters_ != 0;
    readWaiters_ |= waiter;
    if (reading) return;
    socket_.async_receive(asio::buffer(inbox_), [self = shared_from_this()](
                                                    const asio::error_code& code, std::size_t got) {
        self->onReadable(code, got);
    });
}

void Connection::onReadable(const asio::error_code& code, std::size_t got) {
    const std::uint8_t waiters = std::exchange(readWaiters_, 0);
    // A cut closes the socket and lets go of the transport before the connection is closed.
    if (phase_ == Phase::Closed || !transport_ || code == asio::error::operation_aborted) return;
    transport_->readable({std::span(inbox_).first(got), code, !code && got < inbox_.size()});
    for (const Waiter waiter : {kStart, kSend, kRead}) {
        if ((waiters & waiter) == 0) continue;
        if (phase_ == Phase::Closed) return;
        resume(waiter);
    }
}

void Connection::resume(Waiter waiter) {
    switch (waiter) {
    case kStart:
        startTransport();
        break;
    case kRead:
        readAvailable();
        break;
    case kSend:
        sendMore();
        break;
    }
}

void Connection::readAvailable() {
    reading_ = false;
    for (int round = 0; round < kReadRoundsPerTurn; ++round) {
        if (phase_ != Phase::Open) return;
        const Progress progress = transport_->receive(shared_.readBuffer);
        if (progress.wait) {
            if (!waitingToSend_) transport_->rest();
            reading_ = true;
            waitFor(*progress.wait, kRead);
            return;
        }
        if (progress.ended || progress.failure) {
            const mqtt::Error cause = progress.ended
                                          ? mqtt::Error{mqtt::ErrorKind::EndOfStream, "EOF"}
                                          : transferError(*progress.failure, "read");
            // Nothing is read any more; the end comes through after a stall.
            deliver([this, cause](ConnectionEvents& events) { events.readFailed(slot_, cause); },
                    false);
            return;
        }
        deliver([this, bytes = shared_.readBuffer.first(progress.bytes)](
                    ConnectionEvents& events) { events.received(slot_, bytes); },
                true);
    }
    reading_ = true;
    asio::post(shared_.context, [self = shared_from_this()] { self->readAvailable(); });
}

void Connection::write(std::span<const std::uint8_t> bytes) {
    if (phase_ != Phase::Open) return;
    sent_ = 0;
    unsentFrom_ = 0;
    if (network_.stalled(now())) {
        // Taken by the system and lost on the way.
        sent_ = bytes.size();
        asio::post(shared_.context,
                   [self = shared_from_this()] { self->finishWrite(std::nullopt); });
        return;
    }
    if (sendFrom(bytes)) return;
    if (waitingToSend_) {
        // The rest waits for the socket, in the connection's own keeping.
        unsentFrom_ = sent_;
        writing_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(sent_), bytes.end());
    }
}

void Connection::sendMore() {
    sendFrom(std::span<const std::uint8_t>(writing_).subspan(sent_ - unsentFrom_));
}

bool Connection::sendFrom(std::span<const std::uint8_t> bytes) {
    waitingToSend_ = false;
    std::size_t from = 0;
    while (from < bytes.size()) {
        const Progress progress = transport_->send(bytes.subspan(from));
        if (progress.failure) {
            const TransportFailure& failure = *progress.failure;
            // A broker that refuses the pad after the handshake (a client certificate, as TLS
            // 1.3 allows) says why and closes, and the write may meet the reset first: the
            // waiting read takes what the broker said and the reset that follows.
            const bool reset = failure.system == asio::error::connection_reset ||
                               failure.system == asio::error::broken_pipe;
            if (reset && reading_) return false;
            const mqtt::Error error = transferError(failure, "write");
            asio::post(shared_.context,
                       [self = shared_from_this(), error] { self->finishWrite(error); });
            return false;
        }
        if (progress.wait) {
            waitingToSend_ = true;
            waitFor(*progress.wait, kSend);
            return false;
        }
        from += progress.bytes;
        sent_ += progress.bytes;
    }
    // Told from the loop, not from within the pad's own event.
    asio::post(shared_.context, [self = shared_from_this()] { self->finishWrite(std::nullopt); });
    return true;
}

void Connection::finishWrite(const std::optional<mqtt::Error>& error) {
    const std::size_t count = sent_;
    writing_.clear();
    sent_ = 0;
    unsentFrom_ = 0;
    if (phase_ != Phase::Closed) shared_.events.written(slot_, error, count);
}

mqtt::Error Connection::transferError(const TransportFailure& failure,
                                      const char* operation) const {
    const std::string what = std::string(operation) + " tcp " + endsText();
    if (!failure.reason.empty()) {
        return {failure.kind, what + ": " + failure.reason, failure.system.value()};
    }
    return socketError(failure.system, what);
}

// ---- closing -----------------------------------------------------------------------------------

void Connection::cut() {
    if (phase_ == Phase::Closed) return;
    // Whoever hears of the cut may let go of this connection.
    const auto self = shared_from_this();
    const bool wasOpen = phase_ == Phase::Open;
    // The pad learns of the loss as a system would tell it: an open connection fails its read,
    // one being opened its connect.
    const asio::error_code unreachable = asio::error::network_unreachable;
    const mqtt::Error readError = socketError(unreachable, "read tcp " + endsText());
    closeSocket(true);
    if (wasOpen) {
        shared_.events.readFailed(slot_, readError);
    } else {
        failConnect(unreachable);
    }
}

void Connection::close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    if (network_.stalled(now())) {
        asio::error_code ignored;
        socket_.cancel(ignored);
        after(network_.stallUntil, [this] { closeSocket(false); });
        return;
    }
    closeSocket(false);
}

void Connection::closeSocket(bool reset) {
    asio::error_code ignored;
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
    transport_.reset();
}

}  // namespace fleet
