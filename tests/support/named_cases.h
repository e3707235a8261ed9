// Table cases known by their names. GoogleTest prints a parameter it knows nothing about as
// its raw bytes ("N-byte object <...>"); a case struct with a `name` member prints as that
// name instead, in test listings and failure messages. A test file brings the printer into
// the namespace of its case structs with `using testsupport::PrintTo;`, where
// argument-dependent lookup finds it; being constrained, it is preferred over GoogleTest's
// catch-all PrintTo.
#pragma once

#include <ostream>
#include <string>

namespace testsupport {

template <typename Case>
concept NamedCase = requires(const Case& c, std::ostream& os) {
    os << c.name;
};

template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Names each test of an instantiation after its case:
// INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::Values(...), testsupport::caseName).
inline constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace testsupport
