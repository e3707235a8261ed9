// PLACEHOLDER, not the metrics text: it only lets the HTTP handlers link until the real
// prometheusText lands, which replaces this file whole.
#include "metrics.h"

namespace fleet {

std::string prometheusText(const FleetFigures&) { return {}; }

}  // namespace fleet
