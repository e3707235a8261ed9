// TLS for the pads' connections: the context all pads share, and what a failed handshake
// means.
#pragma once

#include <asio.hpp>
#include <array>
#include <asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mqtt/types.h"

namespace fleet {

// How the broker's certificate is checked.
struct BrokerCheck {
    // Against this file's CA certificates, or the system's trust store without one.
    std::optional<std::string> caFile;
    // No check at all: for test brokers only.
    bool insecure = false;
};

// The broker's certificate is checked as `check` says and must name `brokerHost`: a host name,
// or an IP literal that must be among the certificate's IP addresses. A text saying what is
// wrong when the trust anchors cannot be loaded.
std::variant<std::unique_ptr<asio::ssl::context>, std::string> clientContext(
    const std::string& brokerHost, const BrokerCheck& check);

// A client certificate and its private key, checked to belong together.
struct ClientIdentity {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
};

// Reads a PEM certificate and its PEM private key (without a passphrase). A text naming the
// file and what is wrong with it, never its contents, when they cannot be used.
std::variant<ClientIdentity, std::string> loadIdentity(const std::string& certificateFile,
                                                       const std::string& keyFile);

// Every connection made with `context` shows `identity`.
void useIdentity(asio::ssl::context& context, const ClientIdentity& identity);

// The name a connection announces (SNI): the broker's host name, none for an IP literal.
std::optional<std::string> serverNameOf(const std::string& brokerHost);

// One connection's TLS layer over the loop's socket, and the buffer its reads decrypt into.
// Shared with its pending operations, which may outlive the connection's slot.
struct TlsConnection {
    // `identity`: the connection's own client certificate, beside the context's.
    TlsConnection(asio::ip::tcp::socket& socket, asio::ssl::context& context,
                  const std::optional<std::string>& serverName, const ClientIdentity* identity);
    asio::ssl::stream<asio::ip::tcp::socket&> stream;
    std::array<std::uint8_t, 4096> buffer{};
    bool handshaking = true;
};

// A failed handshake sorted by what failed: the certificate's trust, its name, or the
// handshake itself.
mqtt::Error handshakeError(const asio::error_code& code, TlsConnection& connection);

}  // namespace fleet
