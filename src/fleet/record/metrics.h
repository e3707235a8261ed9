// The fleet's figures in the Prometheus text exposition format (version 0.0.4), as GET /metrics
// serves them. No I/O.
#pragma once

#include <string>

#include "model/fleet_view.h"

namespace fleet {

// Every family with its HELP and TYPE lines: the pads by state, the reports by data type, the
// connection tries by result and cause, the PUBACK latency histogram and the process's own metrics.
// Every label value is always present, zero or not, so that rates and sums over shards never miss
// one.
std::string prometheusText(const FleetFigures& figures);

}  // namespace fleet
