// Where the pads' connections go: to the broker directly or through the proxy excute would
// take, and from which local addresses.
#pragma once

#include <asio.hpp>
#include <string>
#include <vector>

#include "app/fleet_options.h"
#include "net/loop.h"

namespace fleet {

// Sets the loops' route to the broker: all_proxy (and the bypass list) decide, as for excute.
// Names are looked up once for the whole fleet: the proxy's, or the broker's on the direct
// route; through the proxy the broker's name goes to the proxy, as excute sends it. Refused
// with exit status 1 when the name is not found.
void routeToBroker(const FleetOptions& options, LoopSettings& settings);

// The local addresses the connections are bound to, each checked by binding to it: an
// address of another family or of no local interface would fail every try of its pads.
std::vector<asio::ip::address> sourceAddresses(const std::vector<std::string>& texts,
                                               const asio::ip::tcp::endpoint& target);

}  // namespace fleet
