// The audit beside the loops: its subscriber, what routes the subscriber's messages to the
// loops of their pads, its start before any pad connects and its end after the pads'.
#pragma once

#include <cstdint>
#include <functional>

#include "app/control.h"
#include "app/transport_choice.h"

namespace fleet {

// One subscriber connection takes the reports of this many pads at most, by default: a
// broker sends each client only so many unacknowledged QoS 1 messages at once (mosquitto:
// 20), which bounds what one connection receives a second.
inline constexpr std::uint32_t kPadsPerAuditConnection = 2000;

// How many subscribers share this process's pads: --audit-connections, else one for each
// kPadsPerAuditConnection pads; never more than the pads.
std::uint32_t auditConnectionsFor(const FleetOptions& options, PadBlock block);
// Makes the subscribers for this process's pads, each for a contiguous share of them, over
// the pads' route and TLS settings.
void makeAuditors(Fleet& fleet, const Route& route, const TransportChoice& transports);
// On each subscriber's thread: connects and subscribes; `subscribed` is called once all have,
// on the thread of the last.
void startAudit(Fleet& fleet, std::function<void()> subscribed);
// Once the pads have stopped: the subscribers wait their grace for what is still awaited,
// every loop records what never came, then `then` is called on the last loop's thread.
void endAudit(Fleet& fleet, std::function<void()> then);

}  // namespace fleet
