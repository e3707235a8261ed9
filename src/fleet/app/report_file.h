// The run report's file, which --report asks for at the end of the run.
#pragma once

#include <cstdint>
#include <string>

#include "app/control.h"
#include "app/summary_text.h"

namespace fleet {

// The system clock now, as the report tells its times (RFC 3339).
std::string wallClockNow();

// The run report of the fleet so far, with its summary.
std::string runReportOf(const Fleet& fleet, const SummaryLines& summary);
// The run report's charts over the last `seconds` and the commands given in them.
std::string recentChartsOf(const Fleet& fleet, std::uint32_t seconds);
// Writes the run report, ending now, to --report's file; false, said on standard error, when
// it cannot.
bool writeReport(const Fleet& fleet, const SummaryLines& summary);

}  // namespace fleet
