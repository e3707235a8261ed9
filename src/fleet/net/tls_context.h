// TLS for the pads' connections: how the broker's certificate is checked, the pads' own
// certificates, and the OpenSSL context every connection is made from.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace fleet {

// How the broker's certificate is checked.
struct BrokerCheck {
    // Against this file's CA certificates, or the system's trust store without one.
    std::optional<std::string> caFile;
    // No check at all: for test brokers only.
    bool insecure = false;
};

// A client certificate and its private key, checked to belong together.
struct ClientIdentity {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
};

// Reads a PEM certificate and its PEM private key (without a passphrase). A text naming the
// file and what is wrong with it, never its contents, when they cannot be used.
std::variant<ClientIdentity, std::string> loadIdentity(const std::string& certificateFile,
                                                       const std::string& keyFile);

// The name a connection announces (SNI): the broker's host name, none for an IP literal.
std::optional<std::string> serverNameOf(const std::string& brokerHost);

// The context of every pad's connection: TLS 1.2 or later; the broker's certificate checked as
// `check` says, and it must name `brokerHost`: a host name, or an IP literal that must be among
// the certificate's IP addresses. Connections give back their buffers while idle and take
// partial writes. A text saying what is wrong when the trust anchors cannot be loaded.
std::variant<std::shared_ptr<SSL_CTX>, std::string> tlsClientContext(const std::string& brokerHost,
                                                                     const BrokerCheck& check);

// Every connection made with `context` shows `identity`.
void useIdentity(SSL_CTX* context, const ClientIdentity& identity);

// What an OpenSSL error code (of ERR_get_error) stands for: the system's description of a
// system error, else OpenSSL's reason followed by its library, "reason (library)".
std::string tlsErrorText(unsigned long code);

}  // namespace fleet
