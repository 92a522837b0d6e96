#pragma once
// What every fuzz target shares: a property that does not hold is a crash,
// with the reason on stderr, so libFuzzer keeps the input that shows it.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                  \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                            \
        }                                                                            \
    } while (0)
