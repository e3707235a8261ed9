// The bytes of a connection over TLS: OpenSSL reads and writes the loop's socket itself,
// through non-blocking calls, and keeps no buffers of its own while the connection is idle.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/tls_context.h"
#include "net/transport.h"

namespace fleet {

struct FreeSession {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
// What a pad keeps of its last connection to resume the next: none, or one session.
using KeptSession = std::unique_ptr<SSL_SESSION, FreeSession>;

// The socket's side of a connection, as its OpenSSL object sees it, and what befell the socket
// during the current call.
struct SocketLink {
    SocketReader reader;  // and through it the socket, for writes
    // The socket's error of the current call, other than a wait.
    asio::error_code failure;
    // The peer has ended its side of the stream.
    bool atEnd = false;
};

class TlsTransport final : public Transport {
public:
    // `serverName`: announced (SNI), if any; `identity`: the connection's own client
    // certificate, beside the context's; `session`: where the pad's session to resume is kept,
    // offered now and replaced by this connection's when it is gone, if that one can be resumed;
    // none without resumption. `session` outlives the transport.
    TlsTransport(LoopSocket& socket, SSL_CTX& context, const std::optional<std::string>& serverName,
                 const ClientIdentity* identity, KeptSession* session);
    ~TlsTransport() override;
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    // A failed handshake is sorted by what failed: the certificate's trust, its name, or the
    // handshake itself; its reason is the whole text, which names the socket's error, if any.
    Progress start() override;
    // The peer's close, with its closing record or without, ends the stream.
    Progress receive(std::span<std::uint8_t> into) override;
    // After a wait the next call starts with the same bytes, wherever they are now.
    Progress send(std::span<const std::uint8_t> bytes) override;
    void readable(const Arrival& arrival) override { link_.reader.readable(arrival); }
    void rest() override;

    // The handshake resumed the pad's earlier session.
    bool resumed() const;

private:
    // One call into OpenSSL: done, or SSL_get_error's verdict and the first error of the queue.
    struct Outcome {
        bool done = false;
        int error = SSL_ERROR_NONE;
        unsigned long code = 0;
    };
    template <typename Call>
    Outcome run(Call call);
    // The peer's close: its closing record, or the end of the stream without one.
    bool peerEnded(const Outcome& outcome) const;
    // A read's or write's bytes, or else its wait, end or failure.
    Progress transferred(const Outcome& outcome, std::size_t bytes) const;
    TransportFailure handshakeFailure(const Outcome& outcome) const;

    SocketLink link_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
    KeptSession* session_;
};

struct TlsSettings {
    std::shared_ptr<SSL_CTX> context;
    std::optional<std::string> serverName;
    // Each pad's own client certificate, by its number less `identitiesFrom`; none: the
    // context's, if any. Outlives the maker.
    const std::vector<ClientIdentity>* identities = nullptr;
    std::uint32_t identitiesFrom = 0;
    // Each pad offers its last connection's session on its next one, so that the broker may
    // resume it; without, every connection makes a full handshake and nothing is kept.
    bool resume = false;
};

// The TLS transports of a loop's pads, numbered from `firstPad`, `padCount` of them. It
// outlives the transports it makes.
class TlsTransports final : public TransportMaker {
public:
    TlsTransports(TlsSettings settings, std::uint32_t firstPad, std::uint32_t padCount);

    std::unique_ptr<Transport> make(LoopSocket& socket, std::uint32_t pad) override;

private:
    TlsSettings settings_;
    std::uint32_t firstPad_;
    // By pad number less `firstPad_`; empty without resumption.
    std::vector<KeptSession> sessions_;
};

}  // namespace fleet
