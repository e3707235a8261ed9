// The fleet's figures in the Prometheus text exposition format 0.0.4. No I/O.
#pragma once

#include <string>

#include "fleet_view.h"

namespace fleet {

std::string prometheusText(const FleetFigures& figures);

}  // namespace fleet
