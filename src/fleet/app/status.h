// The status line on standard error while the fleet runs.
#pragma once

#include <asio.hpp>

#include "app/control.h"

namespace fleet {

// Shows the status line on `timer` (of the first loop) every second while pads have yet to
// connect, every ten seconds after; redrawn in place on a terminal.
void showStatus(Fleet& fleet, asio::steady_timer& timer, bool terminal);

}  // namespace fleet
