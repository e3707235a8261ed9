// The figures the status line and the summary tell, summed over the fleet's loops while they
// run or once they have ended.
#pragma once

#include "app/control.h"
#include "app/status_text.h"
#include "app/summary_text.h"

namespace fleet {

StatusFigures statusFiguresOf(const Fleet& fleet);
SummaryFigures summaryFiguresOf(const Fleet& fleet);

}  // namespace fleet
