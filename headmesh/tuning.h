// tuning: how a headmesh process uses memory, set once where each process starts, so that
// main, the benchmarks, the fuzzers and the contained child all run the allocator the product
// runs. Wing-neutral, like types.h; glibc's malloc and meshoptimizer's allocator only.

#pragma once

enum class ProcessRole {
    // A run of the command: each step's large tables (hundreds of MiB on a full-size CT) are
    // freed as the next step makes its own, and are kept in one heap for it.
    Command,
    // The contained child (read/contained.h), which serves one file's request after another.
    Child,
};

void tuneProcess(ProcessRole role);
