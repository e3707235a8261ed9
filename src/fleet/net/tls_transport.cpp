#include "net/tls_transport.h"

#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace fleet {
namespace {

SocketLink& linkOf(BIO* bio) { return *static_cast<SocketLink*>(BIO_get_data(bio)); }

// A socket call's outcome as OpenSSL takes it: done, or to be tried again once the socket is
// ready (`direction`: BIO_FLAGS_READ or BIO_FLAGS_WRITE), or the peer's end, or a failure whose
// error the transport keeps.
int outcomeOf(BIO* bio, const asio::error_code& code, int direction) {
    if (!code) return 1;
    if (code == asio::error::would_block) {
        BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);
    } else if (code == asio::error::eof) {
        linkOf(bio).atEnd = true;
    } else {
        linkOf(bio).failure = code;
    }
    return 0;
}

// OpenSSL's reads and writes go straight to the socket, with no buffer of the transport's
// between them (a read first takes what the connection read when the socket became readable),
// and no signal when the peer has gone.
int readSocket(BIO* bio, char* data, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    asio::error_code code;
    *got = linkOf(bio).reader.read({reinterpret_cast<std::uint8_t*>(data), size}, code);
    return outcomeOf(bio, code, BIO_FLAGS_READ);
}

int writeSocket(BIO* bio, const char* data, std::size_t size, std::size_t* sent) {
    BIO_clear_retry_flags(bio);
    asio::error_code code;
    *sent = linkOf(bio).reader.socket().write_some(asio::buffer(data, size), code);
    return outcomeOf(bio, code, BIO_FLAGS_WRITE);
}

long controlSocket(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;  // nothing is held back
    case BIO_CTRL_EOF:
        // Tells OpenSSL that a read of nothing was the peer's end, not a failure.
        return linkOf(bio).atEnd ? 1 : 0;
    default:
        return 0;
    }
}

const BIO_METHOD* socketMethod() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
        if (made) {
            BIO_meth_set_read_ex(made, &readSocket);
            BIO_meth_set_write_ex(made, &writeSocket);
            BIO_meth_set_ctrl(made, &controlSocket);
        }
        return made;
    }();
    return method;
}

std::optional<Readiness> waitOf(int error) {
    if (error == SSL_ERROR_WANT_READ) return Readiness::Read;
    if (error == SSL_ERROR_WANT_WRITE) return Readiness::Write;
    return std::nullopt;
}

}  // namespace

TlsTransport::TlsTransport(LoopSocket& socket, SSL_CTX& context,
                           const std::optional<std::string>& serverName,
                           const ClientIdentity* identity, KeptSession* session)
    : link_{SocketReader(socket), {}, false},
      ssl_(SSL_new(&context), &SSL_free),
      session_(session) {
    BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    BIO_set_data(bio, &link_);
    BIO_set_init(bio, 1);
    SSL* ssl = ssl_.get();
    SSL_set_bio(ssl, bio, bio);
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName->c_str());
    if (identity) {
        SSL_use_certificate(ssl, identity->certificate.get());
        SSL_use_PrivateKey(ssl, identity->key.get());
    }
    if (session_ && *session_) SSL_set_session(ssl, session_->get());
    SSL_set_connect_state(ssl);
}

TlsTransport::~TlsTransport() {
    if (!session_) return;
    // The broker's tickets have come in with the reads by now. A copy is kept: freeing a
    // connection that sent no closing record marks its own session as not to be resumed.
    SSL_SESSION* last = SSL_get0_session(ssl_.get());
    if (last && SSL_SESSION_is_resumable(last)) session_->reset(SSL_SESSION_dup(last));
    ERR_clear_error();
}

template <typename Call>
TlsTransport::Outcome TlsTransport::run(Call call) {
    // The queue is this thread's, shared by every connection of the loop: each call starts and
    // ends with it empty.
    ERR_clear_error();
    link_.failure.clear();
    const int result = call(ssl_.get());
    Outcome outcome;
    outcome.done = result == 1;
    if (!outcome.done) {
        outcome.error = SSL_get_error(ssl_.get(), result);
        outcome.code = ERR_peek_error();
    }
    ERR_clear_error();
    return outcome;
}

bool TlsTransport::peerEnded(const Outcome& outcome) const {
    return outcome.error == SSL_ERROR_ZERO_RETURN || link_.atEnd;
}

Progress TlsTransport::start() {
    const Outcome outcome = run(&SSL_connect);
    Progress progress;
    if (outcome.done) return progress;
    progress.wait = waitOf(outcome.error);
    if (!progress.wait) progress.failure = handshakeFailure(outcome);
    return progress;
}

TransportFailure TlsTransport::handshakeFailure(const Outcome& outcome) const {
    SSL* ssl = ssl_.get();
    const long verified = SSL_get_verify_result(ssl);
    // Without the check (insecure) the result is only noted, and failed nothing.
    if (verified != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
        const std::string reason = X509_verify_cert_error_string(verified);
        if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return {{}, mqtt::ErrorKind::TlsNameMismatch, "tls: name mismatch: " + reason};
        return {{}, mqtt::ErrorKind::TlsUntrusted, "tls: certificate not trusted: " + reason};
    }
    const bool closed = peerEnded(outcome);
    // A write after the peer's end (OpenSSL's alert) may fail too, but the end is the cause.
    const asio::error_code system = closed ? asio::error_code() : link_.failure;
    const std::string cause = closed   ? std::string("the broker closed the connection")
                              : system ? system.message()
                                       : tlsErrorText(outcome.code);
    return {system, mqtt::ErrorKind::TlsFailed, "tls: handshake failure: " + cause};
}

Progress TlsTransport::receive(std::span<std::uint8_t> into) {
    std::size_t got = 0;
    const Outcome outcome =
        run([&](SSL* ssl) { return SSL_read_ex(ssl, into.data(), into.size(), &got); });
    return transferred(outcome, got);
}

Progress TlsTransport::send(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    const Outcome outcome =
        run([&](SSL* ssl) { return SSL_write_ex(ssl, bytes.data(), bytes.size(), &sent); });
    return transferred(outcome, sent);
}

Progress TlsTransport::transferred(const Outcome& outcome, std::size_t bytes) const {
    Progress progress;
    if (outcome.done) {
        progress.bytes = bytes;
        return progress;
    }
    progress.wait = waitOf(outcome.error);
    if (progress.wait) return progress;
    if (peerEnded(outcome)) {
        // A peer that closes without its closing record has still ended the stream.
        progress.ended = true;
    } else if (link_.failure) {
        progress.failure = TransportFailure{link_.failure, mqtt::ErrorKind::SystemError, {}};
    } else {
        progress.failure =
            TransportFailure{{}, mqtt::ErrorKind::TlsFailed, "tls: " + tlsErrorText(outcome.code)};
    }
    return progress;
}

void TlsTransport::rest() {
    SSL* ssl = ssl_.get();
    // What the broker sent after the handshake (its session tickets) left a read buffer behind.
    if (SSL_pending(ssl) == 0 && SSL_has_pending(ssl) == 0) SSL_free_buffers(ssl);
}

bool TlsTransport::resumed() const { return SSL_session_reused(ssl_.get()) == 1; }

TlsTransports::TlsTransports(TlsSettings settings, std::uint32_t firstPad, std::uint32_t padCount)
    : settings_(std::move(settings)),
      firstPad_(firstPad),
      sessions_(settings_.resume ? padCount : 0) {}

std::unique_ptr<Transport> TlsTransports::make(LoopSocket& socket, std::uint32_t pad) {
    const ClientIdentity* identity =
        settings_.identities ? &(*settings_.identities)[pad - settings_.identitiesFrom] : nullptr;
    KeptSession* session = settings_.resume ? &sessions_[pad - firstPad_] : nullptr;
    return std::make_unique<TlsTransport>(socket, *settings_.context, settings_.serverName,
                                          identity, session);
}

}  // namespace fleet
