// tuning: how a headmesh process uses its memory and its two cores. The allocator is set once
// where each process starts, so that main, the benchmarks, the fuzzers and the contained child
// all run the allocator the product runs; the sizes from which a step takes a second core are
// named here once. The floor beside types.h, which every wing may include; glibc's malloc and
// meshoptimizer's allocator only.

#pragma once

#include <cstddef>

// A step splits its work over two threads from this size on; below it, starting the second
// thread costs more than it saves. One cut-off for each unit of work:
// voxels, or the points of a marching grid, scanned once each;
constexpr size_t kTwoThreadsFromVoxels = size_t(1) << 22;
// a mesh's points, each with more work than a voxel (a rotation, a fan of edges).
constexpr size_t kTwoThreadsFromPoints = size_t(1) << 18;

enum class ProcessRole {
    // A run of the command: each step's large tables (hundreds of MiB on a full-size CT) are
    // freed as the next step makes its own, and are kept in one heap for it.
    Command,
    // The contained child (read/contained.h), which serves one file's request after another.
    Child,
};

void tuneProcess(ProcessRole role);
