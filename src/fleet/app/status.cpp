/*
 * Prints the status line from a timer that re-arms itself: each round picks a delay, waits, prints
 * and starts the next round. The try counts of the last line are kept in the fleet, so each line
 * tells only of tries since the one before.
 */
#include "app/status.h"

#include <cstdio>
#include <string>

#include "app/fleet_figures.h"

namespace fleet {
namespace {

// The fleet's status now; the tries it tells are those since the line before.
std::string statusLine(Fleet& fleet) {
    const StatusFigures figures = statusFiguresOf(fleet);
    const std::string line = statusLineOf(figures, fleet.triesAtLastStatus);
    fleet.triesAtLastStatus = figures.tries;
    return line;
}

}  // namespace

void showStatus(Fleet& fleet, asio::steady_timer& timer, bool terminal) {
    const auto online =
        fleet.sum([](PadStats& s) { return s.online.load(std::memory_order_relaxed); });
    const auto reconnecting =
        fleet.sum([](PadStats& s) { return s.reconnecting.load(std::memory_order_relaxed); });
    const auto switchedOff =
        fleet.sum([](PadStats& s) { return s.switchedOff.load(std::memory_order_relaxed); });
    // Pads in none of the three states have yet to connect: of 10 pads, 8 online and 1
    // reconnecting leave 9 < 10, hence the short delay.
    const bool connecting =
        online + reconnecting + switchedOff < static_cast<std::int64_t>(fleet.block.count);
    timer.expires_after(connecting ? std::chrono::seconds(1) : std::chrono::seconds(10));
    timer.async_wait([&fleet, &timer, terminal](const asio::error_code& code) {
        // A cancelled wait ends the chain here. The handler holds fleet and timer by reference, so
        // both must outlive it.
        if (code) return;
        const std::string line = statusLine(fleet);
        if (terminal) {
            // The escape sequence erases to the end of the line, or the tail of a longer earlier
            // line would remain.
            std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        showStatus(fleet, timer, terminal);
    });
}

}  // namespace fleet
