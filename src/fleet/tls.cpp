#include "tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace fleet {
namespace {

bool isAddress(const std::string& host) {
    asio::error_code invalid;
    asio::ip::make_address(host, invalid);
    return !invalid;
}

}  // namespace

std::variant<std::unique_ptr<asio::ssl::context>, std::string> clientContext(
    const std::string& brokerHost, const std::optional<std::string>& caFile) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    asio::error_code failed;
    if (caFile) {
        context->load_verify_file(*caFile, failed);
        if (failed) return "--cafile " + *caFile + ": cannot load it: " + failed.message();
    } else {
        context->set_default_verify_paths(failed);
        if (failed) return "cannot load the system's trusted certificates: " + failed.message();
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL's own check of the name, rather than a verify callback, so that a mismatch comes
    // back as a verify result of its own.
    X509_VERIFY_PARAM* check = SSL_CTX_get0_param(native);
    const bool set = isAddress(brokerHost)
                         ? X509_VERIFY_PARAM_set1_ip_asc(check, brokerHost.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(check, brokerHost.c_str(), 0) == 1;
    if (!set) return "cannot check certificates for the name " + brokerHost;
    return context;
}

std::optional<std::string> serverNameOf(const std::string& brokerHost) {
    if (isAddress(brokerHost)) return std::nullopt;
    return brokerHost;
}

TlsConnection::TlsConnection(asio::ip::tcp::socket& socket, asio::ssl::context& context,
                             const std::optional<std::string>& serverName)
    : stream(socket, context) {
    if (serverName) SSL_set_tlsext_host_name(stream.native_handle(), serverName->c_str());
}

mqtt::Error handshakeError(const asio::error_code& code, TlsConnection& connection) {
    const long verified = SSL_get_verify_result(connection.stream.native_handle());
    if (verified != X509_V_OK) {
        const std::string reason = X509_verify_cert_error_string(verified);
        if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return {mqtt::ErrorKind::TlsNameMismatch, "tls: name mismatch: " + reason};
        return {mqtt::ErrorKind::TlsUntrusted, "tls: certificate not trusted: " + reason};
    }
    const std::string cause = code == asio::error::eof || code == asio::ssl::error::stream_truncated
                                  ? std::string("the broker closed the connection")
                                  : code.message();
    return {mqtt::ErrorKind::TlsFailed, "tls: handshake failure: " + cause};
}

}  // namespace fleet
