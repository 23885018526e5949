// A check that holds in every build of a fuzz target: a broken expectation aborts, so both
// libFuzzer and the corpus replay report it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KVFUZZ_CHECK(cond)                                                                         \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
