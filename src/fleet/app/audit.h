// The audit beside the loops: its subscriber, what routes the subscriber's messages to the
// loops of their pads, its start before any pad connects and its end after the pads'.
#pragma once

#include <functional>

#include "app/control.h"
#include "app/transport_choice.h"

namespace fleet {

// Makes the subscriber for this process's pads, over the pads' route and TLS settings.
void makeAuditor(Fleet& fleet, const Route& route, const TransportChoice& transports);
// On the subscriber's thread: connects and subscribes, then calls `subscribed` there.
void startAudit(Fleet& fleet, std::function<void()> subscribed);
// Once the pads have stopped: the subscriber waits its grace for what is still awaited,
// every loop records what never came, then `then` is called on the last loop's thread.
void endAudit(Fleet& fleet, std::function<void()> then);

}  // namespace fleet
