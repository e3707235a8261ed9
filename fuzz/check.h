// What a fuzz target does when a property of the code under test fails: libFuzzer takes the
// abort as a crash and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", property);
        std::abort();
    }
}
