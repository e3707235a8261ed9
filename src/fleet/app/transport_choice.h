// Plain TCP or TLS for the fleet's connections, as the options say: one TLS context for every
// pad of every loop, and a maker of transports for each loop.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/control.h"
#include "net/tls_transport.h"

namespace fleet {

struct TransportChoice {
    // None: plain TCP.
    std::optional<TlsSettings> tls;
    // --cert-dir's certificates, one a pad of this process.
    std::vector<ClientIdentity> identities;

    // The maker of the transports of `padCount` pads numbered from `firstPad`; the choice
    // outlives it.
    std::unique_ptr<TransportMaker> forPads(std::uint32_t firstPad, std::uint32_t padCount) const;
    // The audit subscriber's: the pads' trust and --cert's certificate, none of --cert-dir's,
    // no resumption.
    std::unique_ptr<TransportMaker> forAudit() const;
};

// Reads the certificates and makes the TLS context, if any. Refuses to start (status 2) when
// they cannot be used; says so on standard error when the broker will not be checked.
TransportChoice transportsOf(const Fleet& fleet);

}  // namespace fleet
