// The run report's file, which --report asks for at the end of the run.
#pragma once

#include <string>

#include "app/control.h"
#include "app/summary_text.h"

namespace fleet {

// The system clock now, as the report tells its times (RFC 3339).
std::string wallClockNow();

// Writes the run report of the fleet, started at `startedAt` and ending now, to --report's
// file; false, said on standard error, when it cannot.
bool writeReport(const Fleet& fleet, const std::string& startedAt, const SummaryLines& summary);

}  // namespace fleet
