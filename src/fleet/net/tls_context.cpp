#include "net/tls_context.h"

#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

namespace fleet {
namespace {

// Reads one PEM object of a file with `read`; a text saying what is wrong otherwise.
template <typename Object, typename Read>
std::variant<std::shared_ptr<Object>, std::string> readPem(const std::string& path, Read read,
                                                           void (*release)(Object*),
                                                           const char* what) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return path + ": cannot be read: " + std::strerror(errno);
    Object* object = read(file.get());
    // OpenSSL's reasons stay out of the queue that later handshakes report from.
    ERR_clear_error();
    if (!object) return path + ": not " + what;
    return std::shared_ptr<Object>(object, release);
}

// Keys protected by a passphrase are refused rather than asked about on a terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// The first error of the failed call, the queue left empty for the next.
std::string takeErrorText() {
    const std::string text = tlsErrorText(ERR_get_error());
    ERR_clear_error();
    return text;
}

}  // namespace

std::variant<ClientIdentity, std::string> loadIdentity(const std::string& certificateFile,
                                                       const std::string& keyFile) {
    auto certificate = readPem<X509>(
        certificateFile,
        [](std::FILE* file) { return PEM_read_X509(file, nullptr, nullptr, nullptr); }, &X509_free,
        "a PEM certificate");
    if (auto* error = std::get_if<std::string>(&certificate)) return *error;
    auto key = readPem<EVP_PKEY>(
        keyFile,
        [](std::FILE* file) { return PEM_read_PrivateKey(file, nullptr, &noPassphrase, nullptr); },
        &EVP_PKEY_free, "a PEM private key without a passphrase");
    if (auto* error = std::get_if<std::string>(&key)) return *error;
    ClientIdentity identity{std::get<std::shared_ptr<X509>>(std::move(certificate)),
                            std::get<std::shared_ptr<EVP_PKEY>>(std::move(key))};
    const bool matches =
        X509_check_private_key(identity.certificate.get(), identity.key.get()) == 1;
    ERR_clear_error();
    if (!matches) return keyFile + ": not the key of " + certificateFile;
    return identity;
}

std::optional<std::string> serverNameOf(const std::string& brokerHost) {
    asio::error_code notAnAddress;
    asio::ip::make_address(brokerHost, notAnAddress);
    if (!notAnAddress) return std::nullopt;
    return brokerHost;
}

std::variant<std::shared_ptr<SSL_CTX>, std::string> tlsClientContext(const std::string& brokerHost,
                                                                     const BrokerCheck& check) {
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context) return "cannot make a TLS context: " + takeErrorText();
    SSL_CTX* native = context.get();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // The connections write from the caller's buffer, whose unsent rest may come back at another
    // address, and hold no record buffers while nothing is under way.
    SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
    // Sessions to resume are kept by pad, outside the context.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    if (check.insecure) {
        SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
        return context;
    }
    if (check.caFile) {
        if (SSL_CTX_load_verify_locations(native, check.caFile->c_str(), nullptr) != 1)
            return "--cafile " + *check.caFile + ": cannot load it: " + takeErrorText();
    } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
        return "cannot load the system's trusted certificates: " + takeErrorText();
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // OpenSSL's own check of the name, rather than a verify callback, so that a mismatch comes
    // back as a verify result of its own.
    X509_VERIFY_PARAM* names = SSL_CTX_get0_param(native);
    const bool set = serverNameOf(brokerHost)
                         ? X509_VERIFY_PARAM_set1_host(names, brokerHost.c_str(), 0) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(names, brokerHost.c_str()) == 1;
    ERR_clear_error();
    if (!set) return "cannot check certificates for the name " + brokerHost;
    return context;
}

void useIdentity(SSL_CTX* context, const ClientIdentity& identity) {
    SSL_CTX_use_certificate(context, identity.certificate.get());
    SSL_CTX_use_PrivateKey(context, identity.key.get());
}

std::string tlsErrorText(unsigned long code) {
    if (ERR_SYSTEM_ERROR(code)) return std::system_category().message(ERR_GET_REASON(code));
    const char* reason = ERR_reason_error_string(code);
    if (!reason) return "unknown error " + std::to_string(code);
    const char* library = ERR_lib_error_string(code);
    return library ? std::string(reason) + " (" + library + ")" : std::string(reason);
}

}  // namespace fleet
