/*
 * Decides once, from the options, how connections are made, then builds transport makers for pads
 * and for the audit from that choice. A choice without TLS settings means plain transports.
 * Context and certificates are loaded in transportsOf, so a bad file ends the run there, before a
 * maker exists.
 */
#include "app/transport_choice.h"

#include <cstdio>

#include "app/output.h"
#include "app/secrets.h"
#include "app/summary_text.h"
#include "net/plain_transport.h"

namespace fleet {

std::unique_ptr<TransportMaker> TransportChoice::forPads(std::uint32_t firstPad,
                                                         std::uint32_t padCount) const {
    if (!tls) return std::make_unique<PlainTransports>();
    TlsSettings settings = *tls;
    // The settings point into this object's own vector, so the TransportChoice must stay alive and
    // unmoved while they are in use.
    if (!identities.empty()) settings.identities = &identities;
    return std::make_unique<TlsTransports>(std::move(settings), firstPad, padCount);
}

std::unique_ptr<TransportMaker> TransportChoice::forAudit() const {
    if (!tls) return std::make_unique<PlainTransports>();
    // The copy shares the pads' context, and with it a --cert identity, but gets no per-pad
    // identities.
    TlsSettings settings = *tls;
    settings.resume = false;
    return std::make_unique<TlsTransports>(std::move(settings), 0, 1);
}

TransportChoice transportsOf(const Fleet& fleet) {
    const FleetOptions& options = fleet.options;
    TransportChoice choice;
    if (!options.tls) return choice;
    auto made = tlsClientContext(options.host, {options.caFile, options.insecure});
    if (auto* error = std::get_if<std::string>(&made)) refuse(*error, 2);
    TlsSettings& tls = choice.tls.emplace();
    tls.context = std::get<std::shared_ptr<SSL_CTX>>(std::move(made));
    tls.serverName = serverNameOf(options.host);
    // padIdentities puts the block's first pad at index 0, so lookups must be offset by the same
    // number.
    tls.identitiesFrom = fleet.block.first;
    tls.resume = options.tlsResume;
    if (options.insecure) std::fprintf(stderr, "excute-fleet: %s\n", kInsecureText);
    std::vector<ClientIdentity> identities = padIdentities(options, fleet.block);
    if (options.certFile) {
        // One identity for every pad goes into the shared context, leaving the per-pad list empty.
        // With both options set, this branch wins and the directory's certificates, though loaded,
        // go unused.
        useIdentity(tls.context.get(), identities.front());
    } else if (options.certDir) {
        choice.identities = std::move(identities);
    }
    return choice;
}

}  // namespace fleet
