// planes: the surface wing's way through a volume's stored voxels, one plane of constant k at a
// time, wherever they are: in the volume's tables, or, for samples left in their file
// (Volume::sampleFile), read into buffers of the caller's own. Used by every step that goes
// through a volume: the iso-value's range and histogram, the border, marching cubes. Each
// thread has its own VolumePlanes. No OpenGL. A read that fails marks the SampleFile and gives
// zeros, so that the step ends; the command then refuses the run (types.h).

#pragma once

#include "headmesh/types.h"
#include "base/worker.h"

#include <cstdint>
#include <utility>
#include <vector>

class VolumePlanes {
  public:
    // Up to `held` planes read from the file are kept at once: any `held` consecutive planes
    // can be used together. A pointer given out stays good until a plane `held` or more away
    // is asked for.
    explicit VolumePlanes(const Volume& volume, int held = 1);

    // Stored plane z (0 <= z < storedSize(volume)[2]): nx * ny samples of a volume with samples,
    // or values of one with values.
    const int16_t* samples(int z) {
        if (!volume_->sampleFile) return volume_->samples.data() + size_t(z) * plane_;
        const size_t slot = size_t(z) & (buffers_.size() - 1);
        return inBuffer_[slot] == z ? buffers_[slot].data() : read(z, slot);
    }
    const float* values(int z) { return volume_->values.data() + size_t(z) * plane_; }

  private:
    const int16_t* read(int z, size_t slot);

    const Volume* volume_;
    size_t plane_; // voxels in a stored plane
    std::vector<std::vector<int16_t>> buffers_;
    std::vector<int> inBuffer_; // the plane each buffer holds, or -1
};

// The least and the greatest stored sample of a volume with samples: two threads for a large
// one, and for samples in their file only the first time, the pair being kept with the file.
std::pair<int16_t, int16_t> sampleExtremes(const Volume& volume);

// job(first, last, half, planes) over the stored planes [0, nz): the upper half (half 1) on a
// second thread, each half with its own VolumePlanes, for a volume of `twoFrom` voxels or more.
template <typename Job>
void planesInTwoHalves(const Volume& volume, size_t twoFrom, const Job& job) {
    const size_t planes = size_t(storedSize(volume)[2]);
    inTwoHalves(planes, storedVoxels(volume) >= twoFrom ? 2 : planes + 1,
                [&](size_t first, size_t last, int half) {
                    VolumePlanes own(volume);
                    job(int(first), int(last), half, &own);
                });
}

// Reads the samples of a volume whose samples are in their file into its table, as a step that
// changes voxels needs them; false, with the file marked, when they cannot all be read.
bool loadSamples(Volume* volume);

// Whether (x, y, z), in the volume's own indices, lies on the layer that closeAtBorder added.
inline bool onBorder(const Volume& v, int x, int y, int z) {
    return v.border > 0 &&
           (x == 0 || y == 0 || z == 0 || x == v.nx - 1 || y == v.ny - 1 || z == v.nz - 1);
}

// The value of the voxel at (x, y, z) in the volume's own indices, the border included: one
// lookup at a time, for the few voxels a step looks at one by one.
inline float valueAt(const Volume& v, VolumePlanes* planes, int x, int y, int z) {
    if (onBorder(v, x, y, z)) return v.borderValue;
    const int b = v.border;
    const size_t i = size_t(y - b) * size_t(v.nx - 2 * b) + size_t(x - b);
    if (hasSamples(v)) return float(planes->samples(z - b)[i] * v.scale + v.offset);
    return planes->values(z - b)[i];
}
