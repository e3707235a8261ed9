// The dashboard: one HTML page with its CSS and JavaScript, built into the program.
#pragma once

#include <string_view>

namespace fleet {

std::string_view dashboardPage();

}  // namespace fleet
