// The secrets the fleet reads at its start: the pads' password, the HTTP server's token and
// the pads' client certificates, each refused with exit status 2 when it cannot be used.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/fleet_options.h"
#include "model/shards.h"
#include "net/tls_context.h"

namespace fleet {

// The pads' password: the first line of --password-file, or EXCUTE_FLEET_PASSWORD; empty when
// there is none.
std::string passwordOf(const FleetOptions& options);

// The audit subscriber's user name and password: its own (the password the first line of
// --audit-password-file, or EXCUTE_FLEET_AUDIT_PASSWORD), else the pads'.
std::pair<std::string, std::string> auditCredentialsOf(const FleetOptions& options);

// The HTTP server's token: the first line of --http-token-file, --http-token (warned against,
// as every user can read it), or EXCUTE_FLEET_TOKEN; none when none is given.
std::optional<std::string> httpTokenOf(const FleetOptions& options);

// The client certificates: --cert's for every pad, or one of --cert-dir for each pad of this
// process, every file checked before anything connects.
std::vector<ClientIdentity> padIdentities(const FleetOptions& options, PadBlock block);

}  // namespace fleet
