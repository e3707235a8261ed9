// The figures the status line and the summary tell, summed over the fleet's loops while they
// run or once they have ended.
#pragma once

#include "app/control.h"
#include "app/status_text.h"
#include "app/summary_text.h"

namespace fleet {

// The loops' latency histograms, summed: to be added on each loop's thread, or once the loops
// have ended.
struct RunLatencies {
    LatencyHistogram puback;
    LatencyHistogram endToEnd;
    void add(const Loop& loop);
};

StatusFigures statusFiguresOf(const Fleet& fleet);
SummaryFigures summaryFiguresOf(const Fleet& fleet, const RunLatencies& latencies);

}  // namespace fleet
