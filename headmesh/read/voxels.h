// voxels: what the volume readers share: checked sizes, voxel decoding, reading a slab at a
// time from plain or compressed bytes, and the checks on a volume's geometry. Internal to
// headmesh's readers, which open their files through files.h.

#pragma once

#include "headmesh/read/files.h"
#include "headmesh/read/read.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Geometry that no scanner gives, for every reader alike: a position farther than this from
// the origin (ten kilometres), and a voxel spacing outside these bounds, in millimetres (a
// micrometre-scale scan in metres, or one voxel across a building, is a header's mistake).
constexpr double kFarthestMillimetres = 1e7;
constexpr double kLeastSpacing = 1e-6, kMostSpacing = 1e5;

// More voxels than this (8 GiB of floats) are not to be believed from a header.
constexpr uint64_t kMaxVoxels = uint64_t(1) << 31;

// nx * ny * nz into *count, false when it overflows or exceeds kMaxVoxels.
bool voxelCount(int64_t nx, int64_t ny, int64_t nz, uint64_t* count);

struct VoxelType {
    int bytes = 0;
    bool isFloat = false, isSigned = false;
};

// One voxel at `p`, converted to float.
float decodeVoxel(const unsigned char* p, VoxelType type, bool bigEndian);

// `n` voxels of `type` stored in the machine's byte order at `raw`, each as
// float(value * slope + intercept), in loops the compiler vectorises.
void convertVoxels(const unsigned char* raw, uint64_t n, VoxelType type, double slope,
                   double intercept, float* out);

// Fills `to` with up to `n` bytes and returns how many it gave; fewer only at the end.
using ByteSource = std::function<size_t(unsigned char* to, size_t n)>;

// Where the voxels of an uncompressed file begin, for reading them by position on two
// threads instead of through a ByteSource. fd < 0: none (compressed data). With `leave`,
// 16-bit samples in this machine's byte order are left in the file (Volume's sampleFile,
// which keeps a descriptor of its own) instead of read.
struct PlainVoxels {
    int fd = -1;
    uint64_t offset = 0;
    bool leave = false;
};

// Reads volume->nx * ny * nz voxels from `read` (or from `plain`, when it has a file) and
// applies value * slope + intercept, telling `progress` the share read.
// `available` is how many bytes the source holds, or kUnknownSize for compressed data: the
// count is then only bounded by kMaxVoxels, and the values grow as real data arrives instead
// of being allocated up front from the header.
constexpr uint64_t kUnknownSize = ~uint64_t(0);
bool readVoxels(const std::string& path, Volume* volume, VoxelType type, bool bigEndian,
                uint64_t available, const ByteSource& read, std::string* error, double slope = 1,
                double intercept = 0, const Progress& progress = {}, PlainVoxels plain = {});

// What an inflating source has seen so far.
struct InflateState {
    bool corrupt = false;  // zlib refused the data, or a trailer's check value or length
    bool complete = false; // the last stream ended, its trailer checked, at the file's end
    std::string reason;    // zlib's word for the damage
};

// Reads a zlib or gzip stream (or several gzip members) from `file` a block at a time; the
// source gives inflated bytes and keeps *state current.
ByteSource inflatingSource(FILE* file, InflateState* state);

// After the voxels: reads the compressed stream to its end, so that its trailer (CRC-32 and
// length for gzip, Adler-32 for zlib) is checked, and refuses damage, a stream cut short, or
// more data than `expected` inflated bytes allow. The trailer never decides what is read.
bool finishCompressed(const std::string& path, const ByteSource& read, const InflateState& state,
                      uint64_t expected, std::string* error);

// Refuses a volume whose axes or origin are not finite or beyond kFarthestMillimetres, whose
// spacing is not between kLeastSpacing and kMostSpacing, or whose axes do not span space.
bool checkGeometry(const std::string& path, const Volume& volume, std::string* error);
