// Counts every allocation of the program that links counting_allocator.cpp, which replaces the
// global operator new and delete.
#pragma once

#include <cstddef>

namespace benchsupport {

// Allocations made so far, and the bytes allocated and not yet freed.
std::size_t allocations();
std::size_t liveBytes();

}  // namespace benchsupport
