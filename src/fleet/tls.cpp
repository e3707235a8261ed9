/*
 * Prepares what TLS connections to a broker need and explains handshakes that fail. clientContext
 * builds the context with its trust anchors and the name to expect; loadIdentity reads a client
 * certificate and key, which useIdentity puts on the whole context and TlsConnection on a single
 * connection. Setup problems come back as texts in a variant instead of exceptions. A connection
 * takes over the context's settings when it is created, so the context has to be complete before
 * the first TlsConnection.
 */
#include "tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace fleet {
namespace {

// Decides by parsing alone, without a lookup, and accepts IPv4 and IPv6 literals. Both the
// certificate check and the announced name depend on it, so they agree on what counts as an
// address.
bool isAddress(const std::string& host) {
    asio::error_code invalid;
    asio::ip::make_address(host, invalid);
    return !invalid;
}

// Reads one PEM object of a file with `read`; a text saying what is wrong otherwise.
template <typename Object, typename Read>
std::variant<std::shared_ptr<Object>, std::string> readPem(const std::string& path, Read read,
                                                           void (*release)(Object*),
                                                           const char* what) {
    // Closes the file on every return below; the deleter is not run when fopen gave null.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return path + ": cannot be read: " + std::strerror(errno);
    Object* object = read(file.get());
    // OpenSSL's reasons stay out of the queue that later handshakes report from.
    ERR_clear_error();
    if (!object) return path + ": not " + what;
    // The shared pointer takes over the only reference and frees it with `release`, the OpenSSL
    // function matching the type.
    return std::shared_ptr<Object>(object, release);
}

// Keys protected by a passphrase are refused rather than asked about on a terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::variant<ClientIdentity, std::string> loadIdentity(const std::string& certificateFile,
                                                       const std::string& keyFile) {
    auto certificate = readPem<X509>(
        certificateFile,
        [](std::FILE* file) { return PEM_read_X509(file, nullptr, nullptr, nullptr); }, &X509_free,
        "a PEM certificate");
    // The certificate's problem is reported first, and the key file is then not opened at all.
    if (auto* error = std::get_if<std::string>(&certificate)) return *error;
    auto key = readPem<EVP_PKEY>(
        keyFile,
        [](std::FILE* file) { return PEM_read_PrivateKey(file, nullptr, &noPassphrase, nullptr); },
        &EVP_PKEY_free, "a PEM private key without a passphrase");
    if (auto* error = std::get_if<std::string>(&key)) return *error;
    ClientIdentity identity{std::get<std::shared_ptr<X509>>(std::move(certificate)),
                            std::get<std::shared_ptr<EVP_PKEY>>(std::move(key))};
    // Compares the public key in the certificate with the private key, so a mixed-up pair of files
    // shows here and not in a handshake.
    const bool matches =
        X509_check_private_key(identity.certificate.get(), identity.key.get()) == 1;
    // A mismatch leaves an entry in OpenSSL's error queue, which belongs to the thread and would
    // colour the next TLS error read there.
    ERR_clear_error();
    if (!matches) return keyFile + ": not the key of " + certificateFile;
    return identity;
}

// OpenSSL takes its own references to both objects, so `identity` need not outlive the context.
void useIdentity(asio::ssl::context& context, const ClientIdentity& identity) {
    SSL_CTX_use_certificate(context.native_handle(), identity.certificate.get());
    SSL_CTX_use_PrivateKey(context.native_handle(), identity.key.get());
}

std::variant<std::unique_ptr<asio::ssl::context>, std::string> clientContext(
    const std::string& brokerHost, const BrokerCheck& check) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Returns before any trust anchors are loaded or a name is set, so caFile has no effect
    // together with insecure.
    if (check.insecure) {
        context->set_verify_mode(asio::ssl::verify_none);
        return context;
    }
    asio::error_code failed;
    if (check.caFile) {
        context->load_verify_file(*check.caFile, failed);
        if (failed) return "--cafile " + *check.caFile + ": cannot load it: " + failed.message();
    } else {
        context->set_default_verify_paths(failed);
        if (failed) return "cannot load the system's trusted certificates: " + failed.message();
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL's own check of the name, rather than a verify callback, so that a mismatch comes
    // back as a verify result of its own.
    X509_VERIFY_PARAM* names = SSL_CTX_get0_param(native);
    const bool set = isAddress(brokerHost)
                         ? X509_VERIFY_PARAM_set1_ip_asc(names, brokerHost.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(names, brokerHost.c_str(), 0) == 1;
    if (!set) return "cannot check certificates for the name " + brokerHost;
    return context;
}

std::optional<std::string> serverNameOf(const std::string& brokerHost) {
    if (isAddress(brokerHost)) return std::nullopt;
    return brokerHost;
}

TlsConnection::TlsConnection(asio::ip::tcp::socket& socket, asio::ssl::context& context,
                             const std::optional<std::string>& serverName,
                             const ClientIdentity* identity)
    : stream(socket, context) {
    SSL* ssl = stream.native_handle();
    // Has to happen before the handshake, because the name travels in the first message the client
    // sends.
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName->c_str());
    // Set on the connection's own SSL object, this takes the place of the context's certificate
    // here and leaves other connections alone.
    if (identity) {
        SSL_use_certificate(ssl, identity->certificate.get());
        SSL_use_PrivateKey(ssl, identity->key.get());
    }
}

mqtt::Error handshakeError(const asio::error_code& code, TlsConnection& connection) {
    // The verify result outlives the failed handshake and is asked first, since `code` alone would
    // not tell a bad name from an untrusted issuer.
    const long verified = SSL_get_verify_result(connection.stream.native_handle());
    if (verified != X509_V_OK) {
        const std::string reason = X509_verify_cert_error_string(verified);
        if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return {mqtt::ErrorKind::TlsNameMismatch, "tls: name mismatch: " + reason};
        return {mqtt::ErrorKind::TlsUntrusted, "tls: certificate not trusted: " + reason};
    }
    // A peer that hangs up can surface as a plain end of file or as a truncated stream; both get
    // the same wording.
    const std::string cause = code == asio::error::eof || code == asio::ssl::error::stream_truncated
                                  ? std::string("the broker closed the connection")
                                  : code.message();
    return {mqtt::ErrorKind::TlsFailed, "tls: handshake failure: " + cause};
}

}  // namespace fleet
