// The fleet's transports driven for real on loopback: the client on an io_context, waiting for
// its socket's readiness whenever the transport asks, as a loop does; the server on a thread of
// its own, over plain TCP or with OpenSSL's server API.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/plain_transport.h"
#include "net/tls_transport.h"
#include "support/certificates.h"
#include "support/named_cases.h"
#include "support/scripted_server.h"
#include "support/sockets.h"

namespace {

using namespace std::chrono_literals;
using fleet::Progress;
using fleet::Readiness;
using fleet::Transport;
using testsupport::CertificateAuthority;
using testsupport::IssuedCertificate;
using testsupport::UniqueSocket;

constexpr auto kBound = 20s;
constexpr std::uint16_t kPort = 8883;
// A TLS record's header: its type, version and length (the last two bytes).
constexpr std::size_t kRecordHeader = 5;

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What the server saw of one connection.
struct Seen {
    bool handshook = false;
    bool resumed = false;
    std::string serverName;  // announced by the client, if it did
    std::string clientName;  // common name of the client's certificate, if it showed one
    Bytes received;
};

// The server's side of one connection: over TLS when the server has a context, else plain.
// Every wait ends with the server's stop or after a bound.
class Peer {
public:
    Peer(UniqueSocket socket, SSL_CTX* context, platform::Socket stop)
        : socket_(std::move(socket)),
          stop_(stop),
          deadline_(std::chrono::steady_clock::now() + kBound) {
        if (!context) return;
        ssl_.reset(SSL_new(context));
        SSL_set_fd(ssl_.get(), socket_.get());
        SSL_set_accept_state(ssl_.get());
    }

    bool handshake() {
        SSL* ssl = ssl_.get();
        if (!drive([](SSL* server) { return SSL_accept(server); })) return false;
        seen.handshook = true;
        seen.resumed = SSL_session_reused(ssl) == 1;
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
            seen.serverName = name;
        if (X509* client = SSL_get0_peer_certificate(ssl)) {
            char name[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(client), NID_commonName, name,
                                      sizeof name);
            seen.clientName = name;
        }
        return true;
    }

    // Exactly `count` bytes, added to what was received; false when the stream ends first.
    bool read(std::size_t count) {
        Bytes buffer(count);
        for (std::size_t got = 0; got < count;) {
            const std::span<std::uint8_t> into = std::span(buffer).subspan(got);
            std::size_t moved = 0;
            if (ssl_) {
                if (!drive([&](SSL* ssl) {
                        return SSL_read_ex(ssl, into.data(), into.size(), &moved);
                    }))
                    return false;
            } else {
                if (!testsupport::waitReady(socket_.get(), platform::readable, stop_, deadline_))
                    return false;
                const platform::Transfer transfer = platform::receiveSome(socket_.get(), into);
                if (transfer.error != 0 && !platform::wouldBlock(transfer.error)) return false;
                if (transfer.error == 0 && transfer.bytes == 0) return false;
                moved = transfer.bytes;
            }
            got += moved;
        }
        seen.received.insert(seen.received.end(), buffer.begin(), buffer.end());
        return true;
    }

    bool write(const Bytes& bytes) {
        if (!ssl_) return testsupport::sendAll(socket_.get(), stop_, bytes);
        std::size_t written = 0;
        return drive(
            [&](SSL* ssl) { return SSL_write_ex(ssl, bytes.data(), bytes.size(), &written); });
    }

    // Sends the closing record; the connection closes when the script returns.
    void closeNotify() { SSL_shutdown(ssl_.get()); }

    // The connection ends with a reset rather than a close.
    void reset() {
        const linger now{1, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }

    Seen seen;

private:
    // Calls an OpenSSL function of the server's until it succeeds, waiting as it asks.
    bool drive(const std::function<int(SSL*)>& call) {
        for (;;) {
            const int result = call(ssl_.get());
            if (result == 1) return true;
            const int error = SSL_get_error(ssl_.get(), result);
            ERR_clear_error();
            short events = 0;
            if (error == SSL_ERROR_WANT_READ) events = platform::readable;
            if (error == SSL_ERROR_WANT_WRITE) events = platform::writable;
            if (events == 0 || !testsupport::waitReady(socket_.get(), events, stop_, deadline_))
                return false;
        }
    }

    UniqueSocket socket_;
    platform::Socket stop_;
    std::chrono::steady_clock::time_point deadline_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
};

// A server on a free 127.0.0.x that runs `script` on each connection it accepts, one after
// another. Its TLS context is made for its address; none: plain TCP.
class TestServer {
public:
    using ContextFor = std::function<std::shared_ptr<SSL_CTX>(const std::string& address)>;
    using Script = std::function<void(Peer&)>;

    TestServer(const ContextFor& contextFor, Script script)
        : listener_(kPort),
          context_(contextFor ? contextFor(listener_.address()) : nullptr),
          script_(std::move(script)),
          thread_([this] { serve(); }) {}
    ~TestServer() {
        listener_.requestStop();
        thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    const std::string& address() const { return listener_.address(); }

    // What the server saw of its first `count` connections, once they are over (bounded wait).
    std::vector<Seen> seen(std::size_t count) {
        std::unique_lock lock(mutex_);
        served_.wait_for(lock, kBound, [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    void serve() {
        try {
            while (std::optional<UniqueSocket> socket = listener_.accept()) {
                Peer peer(std::move(*socket), context_.get(), listener_.stopSocket());
                script_(peer);
                std::lock_guard lock(mutex_);
                seen_.push_back(std::move(peer.seen));
                served_.notify_all();
            }
        } catch (const std::runtime_error&) {
            // Accepting failed for good: the clients' waits fail the test.
        }
    }

    testsupport::ScriptedListener listener_;
    std::shared_ptr<SSL_CTX> context_;
    Script script_;
    std::mutex mutex_;
    std::condition_variable served_;
    std::vector<Seen> seen_;
    std::thread thread_;  // last: it starts with everything else in place
};

// A server context that shows `certificate`.
std::shared_ptr<SSL_CTX> serverContext(const IssuedCertificate& certificate) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!context ||
        SSL_CTX_use_certificate_file(context.get(), certificate.certificate.c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("the server's certificate cannot be loaded");
    return context;
}

// The context of a server that shows a certificate of `authority` for its own address, and asks
// for a client certificate of `authority` when `askForCertificate`.
TestServer::ContextFor certifiedBy(CertificateAuthority& authority,
                                   bool askForCertificate = false) {
    return [&authority, askForCertificate](const std::string& address) {
        auto context = serverContext(authority.issueForAddress(address));
        if (askForCertificate) {
            SSL_CTX_load_verify_locations(context.get(), authority.certificate().c_str(), nullptr);
            SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               nullptr);
        }
        return context;
    };
}

// The client's context for the server at `address`, trusting `authority`.
std::shared_ptr<SSL_CTX> clientContext(const std::string& address,
                                       const CertificateAuthority& authority) {
    auto made = fleet::tlsClientContext(address, {authority.certificate().string(), false});
    if (auto* error = std::get_if<std::string>(&made)) throw std::runtime_error(*error);
    return std::get<std::shared_ptr<SSL_CTX>>(made);
}

// Every connection with `context`'s settings, no more.
fleet::TlsSettings settingsFor(std::shared_ptr<SSL_CTX> context) {
    return {std::move(context), std::nullopt, nullptr, 0, false};
}

// A client connection to the server, non-blocking as a loop's, that waits for the socket's
// readiness whenever its transport asks.
class Client {
public:
    // `sendBuffer`: the socket's send buffer, if not the system's.
    explicit Client(const std::string& address, int sendBuffer = 0) {
        socket_.open(asio::ip::tcp::v4());
        if (sendBuffer > 0) socket_.set_option(asio::socket_base::send_buffer_size(sendBuffer));
        socket_.connect({asio::ip::make_address(address), kPort});
        socket_.non_blocking(true);
    }

    fleet::LoopSocket& socket() { return socket_; }

    // Calls `step` until it gives more than a wait. A wait to read is a read into a small
    // inbox, as a loop's connection waits, its bytes handed to the transport.
    Progress drive(Transport& transport, const std::function<Progress()>& step) {
        for (;;) {
            if (staleErrors) ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
            Progress progress = step();
            if (!progress.wait) return progress;
            if (*progress.wait == Readiness::Write) ++writeWaits;
            if (beforeWait) beforeWait(*progress.wait);
            asio::error_code outcome;
            std::size_t got = 0;
            if (*progress.wait == Readiness::Read) {
                socket_.async_receive(asio::buffer(inbox_),
                                      [&](const asio::error_code& code, std::size_t count) {
                                          outcome = code;
                                          got = count;
                                      });
            } else {
                socket_.async_wait(asio::socket_base::wait_write, [](const asio::error_code&) {});
            }
            io_.restart();
            if (io_.run_one_for(kBound) == 0)
                throw std::runtime_error("the socket never got ready");
            if (*progress.wait == Readiness::Read) {
                transport.readable(
                    {std::span(inbox_).first(got), outcome, !outcome && got < inbox_.size()});
            }
        }
    }

    Progress start(Transport& transport) {
        return drive(transport, [&] { return transport.start(); });
    }

    // Sends all of `bytes`; the outcome of the call that stopped it, or all of them sent.
    Progress sendAll(Transport& transport, const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const Progress progress =
                drive(transport, [&] { return transport.send(std::span(bytes).subspan(sent)); });
            if (progress.ended || progress.failure) return progress;
            sent += progress.bytes;
        }
        Progress done;
        done.bytes = sent;
        return done;
    }

    // Reads until the stream ends or fails; the bytes, and the last call's outcome.
    std::pair<Bytes, Progress> receiveAll(Transport& transport) {
        Bytes received;
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            const Progress progress = drive(transport, [&] { return transport.receive(buffer); });
            if (progress.ended || progress.failure) return {received, progress};
            received.insert(received.end(), buffer.begin(), buffer.begin() + progress.bytes);
            transport.rest();
        }
    }

    // Each call follows one that failed on another connection of the thread and left its
    // error behind.
    bool staleErrors = false;
    std::function<void(Readiness)> beforeWait;
    std::size_t writeWaits = 0;

private:
    asio::io_context io_;
    fleet::LoopSocket socket_{io_};
    // Smaller than a TLS record, so that records come partly with the wait, partly from the
    // socket.
    std::array<std::uint8_t, 7> inbox_{};
};

std::unique_ptr<Transport> plainTransport(fleet::LoopSocket& socket) {
    return fleet::PlainTransports().make(socket, 0);
}

// --- Bytes both ways, and the peer's close -------------------------------------------------

struct RoundTripCase {
    const char* name;
    bool tls;
    bool closeNotify;  // the server closes TLS with its closing record
};
using testsupport::PrintTo;

class TransportRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(TransportRoundTrip, BytesGoBothWaysAndThePeersCloseEndsTheStream) {
    const RoundTripCase& c = GetParam();
    CertificateAuthority authority("transport CA");
    const Bytes request = bytesOf(std::string(3000, 'q'));
    const Bytes reply = bytesOf("the server's reply");
    TestServer server(c.tls ? certifiedBy(authority) : nullptr, [&](Peer& peer) {
        if (c.tls && !peer.handshake()) return;
        if (!peer.read(request.size()) || !peer.write(reply)) return;
        if (c.closeNotify) peer.closeNotify();
    });
    Client client(server.address());
    client.staleErrors = c.tls;
    std::optional<fleet::TlsTransports> tls;
    if (c.tls) tls.emplace(settingsFor(clientContext(server.address(), authority)), 0, 1);
    const auto transport = tls ? tls->make(client.socket(), 0) : plainTransport(client.socket());
    const Progress started = client.start(*transport);
    ASSERT_FALSE(started.failure) << started.failure->reason;
    transport->rest();
    const Progress sent = client.sendAll(*transport, request);
    ASSERT_FALSE(sent.failure || sent.ended);
    const auto [received, last] = client.receiveAll(*transport);
    EXPECT_EQ(received, reply);
    EXPECT_TRUE(last.ended);
    EXPECT_FALSE(last.failure) << last.failure->reason;
    const auto seen = server.seen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].handshook, c.tls);
    EXPECT_EQ(seen[0].received, request);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportRoundTrip,
                         testing::Values(RoundTripCase{"Plain", false, false},
                                         RoundTripCase{"Tls", true, true},
                                         RoundTripCase{"TlsClosedWithoutItsRecord", true, false}),
                         testsupport::caseName);

// --- Handshakes that fail --------------------------------------------------------------------

struct HandshakeFailureCase {
    const char* name;
    // The server's context for its address; none: it takes the client's hello and closes.
    std::function<TestServer::ContextFor(CertificateAuthority& authority)> server;
    bool trustAnotherAuthority;
    mqtt::ErrorKind kind;
    const char* reason;
};

class TransportHandshakeFailure : public testing::TestWithParam<HandshakeFailureCase> {};

TEST_P(TransportHandshakeFailure, SaysWhatFailed) {
    const HandshakeFailureCase& c = GetParam();
    CertificateAuthority authority("broker CA");
    CertificateAuthority other("another CA");
    const auto contextFor = c.server(authority);
    TestServer server(contextFor, [&](Peer& peer) {
        if (contextFor) {
            peer.handshake();
            return;
        }
        // All of the client's hello, one record, so that the close is no reset.
        if (!peer.read(kRecordHeader)) return;
        const Bytes& header = peer.seen.received;
        peer.read(std::size_t{header[3]} << 8 | header[4]);
    });
    Client client(server.address());
    fleet::TlsTransports tls(
        settingsFor(clientContext(server.address(), c.trustAnotherAuthority ? other : authority)),
        0, 1);
    const auto transport = tls.make(client.socket(), 0);
    const Progress started = client.start(*transport);
    ASSERT_TRUE(started.failure);
    EXPECT_EQ(started.failure->kind, c.kind);
    EXPECT_EQ(started.failure->reason, c.reason);
    EXPECT_FALSE(started.failure->system);
    // Nothing of it is left for the next connection of the thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportHandshakeFailure,
    testing::Values(
        HandshakeFailureCase{
            "UntrustedAuthority",
            [](CertificateAuthority& authority) { return certifiedBy(authority); }, true,
            mqtt::ErrorKind::TlsUntrusted,
            "tls: certificate not trusted: unable to get local issuer certificate"},
        HandshakeFailureCase{
            "CertificateForAnotherAddress",
            [](CertificateAuthority& authority) -> TestServer::ContextFor {
                return [&authority](const std::string&) {
                    return serverContext(authority.issueForAddress("127.255.255.254"));
                };
            },
            false, mqtt::ErrorKind::TlsNameMismatch, "tls: name mismatch: IP address mismatch"},
        HandshakeFailureCase{"ServerClosesDuringTheHandshake",
                             [](CertificateAuthority&) { return TestServer::ContextFor(); }, false,
                             mqtt::ErrorKind::TlsFailed,
                             "tls: handshake failure: the broker closed the connection"},
        // Up to TLS 1.2 the client learns of its refusal within the handshake, from the alert.
        HandshakeFailureCase{
            "Tls12ServerWantsACertificate",
            [](CertificateAuthority& authority) -> TestServer::ContextFor {
                return [&authority](const std::string& address) {
                    auto context = certifiedBy(authority, true)(address);
                    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
                    return context;
                };
            },
            false, mqtt::ErrorKind::TlsFailed,
            "tls: handshake failure: sslv3 alert handshake failure (SSL routines)"}),
    testsupport::caseName);

// --- Failures once the stream is up ----------------------------------------------------------

TEST(TransportFailure, ATls13RefusalOfTheClientComesWithTheFirstRead) {
    CertificateAuthority authority("broker CA");
    TestServer server(certifiedBy(authority, true), [](Peer& peer) { peer.handshake(); });
    Client client(server.address());
    fleet::TlsTransports tls(settingsFor(clientContext(server.address(), authority)), 0, 1);
    const auto transport = tls.make(client.socket(), 0);
    const Progress started = client.start(*transport);
    ASSERT_FALSE(started.failure) << started.failure->reason;
    const auto [received, last] = client.receiveAll(*transport);
    ASSERT_TRUE(last.failure);
    EXPECT_EQ(last.failure->kind, mqtt::ErrorKind::TlsFailed);
    EXPECT_EQ(last.failure->reason, "tls: tlsv13 alert certificate required (SSL routines)");
    EXPECT_FALSE(last.failure->system);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(TransportFailure, AResetConnectionFailsWithTheSocketsError) {
    CertificateAuthority authority("broker CA");
    for (const bool useTls : {false, true}) {
        SCOPED_TRACE(useTls ? "tls" : "plain");
        TestServer server(useTls ? certifiedBy(authority) : nullptr, [&](Peer& peer) {
            if (!useTls || peer.handshake()) peer.reset();
        });
        Client client(server.address());
        fleet::TlsTransports tls(settingsFor(clientContext(server.address(), authority)), 0, 1);
        const auto transport =
            useTls ? tls.make(client.socket(), 0) : plainTransport(client.socket());
        ASSERT_FALSE(client.start(*transport).failure);
        const auto [received, last] = client.receiveAll(*transport);
        ASSERT_TRUE(last.failure);
        EXPECT_EQ(last.failure->system, asio::error::connection_reset);
        EXPECT_TRUE(last.failure->reason.empty()) << last.failure->reason;
    }
}

// --- What the client shows and announces -----------------------------------------------------

TEST(TlsTransport, EachPadShowsItsOwnCertificateOrElseTheContexts) {
    CertificateAuthority authority("broker CA");
    const auto load = [](const IssuedCertificate& issued) {
        return std::get<fleet::ClientIdentity>(
            fleet::loadIdentity(issued.certificate.string(), issued.key.string()));
    };
    const std::vector<fleet::ClientIdentity> ownCertificates{
        load(authority.issueForClient("pad 7")), load(authority.issueForClient("pad 8"))};
    const fleet::ClientIdentity shared = load(authority.issueForClient("ward 7"));
    TestServer server(certifiedBy(authority, true), [](Peer& peer) {
        if (peer.handshake()) peer.closeNotify();
    });
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own" : "the context's");
        auto context = clientContext(server.address(), authority);
        if (!own) fleet::useIdentity(context.get(), shared);
        // Pads 7 and 8 of a loop of pads 5 to 9.
        fleet::TlsTransports tls(
            {context, std::nullopt, own ? &ownCertificates : nullptr, 7, false}, 5, 5);
        Client client(server.address());
        const auto transport = tls.make(client.socket(), 8);
        ASSERT_FALSE(client.start(*transport).failure);
        // The server's verdict on the certificate comes after the client's side of the handshake.
        EXPECT_TRUE(client.receiveAll(*transport).second.ended);
    }
    const auto seen = server.seen(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].clientName, "pad 8");
    EXPECT_EQ(seen[1].clientName, "ward 7");
}

TEST(TlsTransport, TheServerNameIsAnnouncedUnlessTheBrokerIsAnAddress) {
    CertificateAuthority authority("broker CA");
    TestServer server(certifiedBy(authority), [](Peer& peer) {
        if (peer.handshake()) peer.closeNotify();
    });
    for (const std::string brokerHost : {"broker.example", "192.0.2.7"}) {
        // Unchecked: the certificate names neither.
        auto made = fleet::tlsClientContext(brokerHost, {std::nullopt, true});
        fleet::TlsTransports tls({std::get<std::shared_ptr<SSL_CTX>>(made),
                                  fleet::serverNameOf(brokerHost), nullptr, 0, false},
                                 0, 1);
        Client client(server.address());
        const auto transport = tls.make(client.socket(), 0);
        ASSERT_FALSE(client.start(*transport).failure);
        EXPECT_TRUE(client.receiveAll(*transport).second.ended);
    }
    const auto seen = server.seen(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].serverName, "broker.example");
    EXPECT_EQ(seen[1].serverName, "");
}

// --- Resumption ------------------------------------------------------------------------------

TEST(TlsTransport, WithResumptionAPadResumesItsLastSessionAndWithoutItNone) {
    CertificateAuthority authority("broker CA");
    // The server issues session tickets after each handshake, as OpenSSL's does by default.
    TestServer server(certifiedBy(authority), [](Peer& peer) {
        if (peer.handshake() && peer.write(bytesOf("ok"))) peer.closeNotify();
    });
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resume" : "no resumption");
        // Pads 4 to 6.
        fleet::TlsTransports tls(
            {clientContext(server.address(), authority), std::nullopt, nullptr, 0, resume}, 4, 3);
        std::vector<bool> resumed;
        for (const std::uint32_t pad : {5u, 5u, 6u}) {
            Client client(server.address());
            const auto transport = tls.make(client.socket(), pad);
            ASSERT_FALSE(client.start(*transport).failure);
            // The tickets come after the handshake, read with the server's bytes.
            EXPECT_EQ(client.receiveAll(*transport).first, bytesOf("ok"));
            resumed.push_back(dynamic_cast<fleet::TlsTransport&>(*transport).resumed());
        }
        // Another pad's session is not offered.
        EXPECT_EQ(resumed, (std::vector<bool>{false, resume, false}));
    }
    const auto seen = server.seen(6);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_TRUE(seen[1].resumed);
    EXPECT_FALSE(seen[4].resumed);
}

// --- A write larger than the socket takes at once --------------------------------------------

class TransportLargeWrite : public testing::TestWithParam<RoundTripCase> {};

TEST_P(TransportLargeWrite, ArrivesWholeOverManyWaits) {
    const RoundTripCase& c = GetParam();
    CertificateAuthority authority("transport CA");
    Bytes payload(1 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    // The server reads only once the client has had to wait for the socket.
    std::promise<void> clientWaited;
    std::shared_future<void> waited = clientWaited.get_future().share();
    TestServer server(c.tls ? certifiedBy(authority) : nullptr, [&](Peer& peer) {
        if (c.tls && !peer.handshake()) return;
        if (waited.wait_for(kBound) == std::future_status::ready) peer.read(payload.size());
    });
    Client client(server.address(), 16 * 1024);
    std::optional<fleet::TlsTransports> tls;
    if (c.tls) tls.emplace(settingsFor(clientContext(server.address(), authority)), 0, 1);
    const auto transport = tls ? tls->make(client.socket(), 0) : plainTransport(client.socket());
    ASSERT_FALSE(client.start(*transport).failure);
    const std::size_t handshakeWaits = client.writeWaits;
    client.beforeWait = [&](Readiness readiness) {
        if (readiness == Readiness::Write && client.writeWaits == handshakeWaits + 1)
            clientWaited.set_value();
    };
    const Progress sent = client.sendAll(*transport, payload);
    ASSERT_FALSE(sent.failure || sent.ended);
    EXPECT_EQ(sent.bytes, payload.size());
    EXPECT_GT(client.writeWaits, handshakeWaits);
    const auto seen = server.seen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].received.size(), payload.size());
    EXPECT_TRUE(seen[0].received == payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportLargeWrite,
                         testing::Values(RoundTripCase{"Plain", false, false},
                                         RoundTripCase{"Tls", true, false}),
                         testsupport::caseName);

// --- What a read takes from the socket -------------------------------------------------------

// A connected pair on loopback: the reader's end, non-blocking as a loop's, and the peer's.
struct SocketPair {
    SocketPair() {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
        near.non_blocking(true);
    }
    // The peer sends `text`, and it waits at the reader's end.
    void send(const std::string& text) {
        asio::write(far, asio::buffer(text));
        near.wait(asio::socket_base::wait_read);
    }
    asio::io_context io;
    fleet::LoopSocket near{io};
    asio::ip::tcp::socket far{io};
};

std::string textOf(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(SocketReader, GivesWhatArrivedAndThatReadsOutcomeBeforeAskingTheSocket) {
    SocketPair pair;
    fleet::SocketReader reader(pair.near);
    pair.send("xy");
    const Bytes arrived = bytesOf("abc");
    reader.readable({arrived, asio::error::eof, false});
    std::array<std::uint8_t, 2> into{};
    asio::error_code code;
    EXPECT_EQ(textOf(std::span(into).first(reader.read(into, code))), "ab");
    EXPECT_EQ(textOf(std::span(into).first(reader.read(into, code))), "c");
    EXPECT_FALSE(code);
    EXPECT_EQ(reader.read(into, code), 0u);
    EXPECT_EQ(code, asio::error::eof);
    EXPECT_EQ(textOf(std::span(into).first(reader.read(into, code))), "xy");
    EXPECT_FALSE(code);
}

TEST(SocketReader, AfterAShortReadWaitsUntilTheSocketIsReadableAgain) {
    SocketPair pair;
    fleet::SocketReader reader(pair.near);
    std::array<std::uint8_t, 16> into{};
    asio::error_code code;
    pair.send("ab");
    EXPECT_EQ(textOf(std::span(into).first(reader.read(into, code))), "ab");
    // What came after the short read is left for the socket's next readiness.
    pair.send("cd");
    EXPECT_EQ(reader.read(into, code), 0u);
    EXPECT_EQ(code, asio::error::would_block);
    reader.readable({});
    EXPECT_EQ(textOf(std::span(into).first(reader.read(into, code))), "cd");
    EXPECT_FALSE(code);
    // A read that fills its buffer may have left more: the socket is asked.
    pair.send("efgh");
    reader.readable({});
    std::array<std::uint8_t, 2> small{};
    EXPECT_EQ(textOf(std::span(small).first(reader.read(small, code))), "ef");
    EXPECT_EQ(textOf(std::span(small).first(reader.read(small, code))), "gh");
    EXPECT_FALSE(code);
}

}  // namespace
