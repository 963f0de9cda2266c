/*
 * Brings a volume's 16-bit samples in from their file, a plane at a time or all together, and
 * finds their range. VolumePlanes keeps recent planes in a small set of buffers, and the search
 * for the extremes goes through it when the samples are not in the table. Loading instead moves
 * every sample into the table and lets go of the file, after which lookups use the table. A failed
 * read does not stop a step: it leaves a mark on the shared SampleFile, which samplesReadWhole
 * turns into an error message, so that check belongs after the steps that read.
 */
#include "headmesh/surface/planes.h"
#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"
#include "base/huge_pages.h"

#include <algorithm>
#include <bit>

namespace {

// The least and the greatest of [begin, end), in a loop the compiler vectorises: by value,
// since a minimum of references is a branch.
std::pair<int16_t, int16_t> extremes(const int16_t* begin, const int16_t* end) {
    // Reads *begin before any test, so the range must hold at least one sample.
    int16_t least = *begin, most = *begin;
    for (const int16_t* p = begin; p < end; ++p) {
        const int16_t x = *p;
        least = std::min(least, x), most = std::max(most, x);
    }
    return {least, most};
}

// Planes [first, first + count) of a volume's samples in their file or files into `to`.
bool readPlanes(const SampleFile& file, size_t first, size_t count, size_t planeBytes, void* to) {
    // With no files per plane, the planes lie back to back in one file and a single read covers
    // them all. Otherwise plane z comes from the start offset in its own file.
    if (file.planeFds.empty())
        return readAt(file.fd, to, count * planeBytes, file.offset + first * planeBytes);
    for (size_t z = first; z < first + count; ++z)
        if (!readAt(file.planeFds[z], static_cast<char*>(to) + (z - first) * planeBytes, planeBytes,
                    file.planeOffsets[z]))
            return false;
    return true;
}

} // namespace

// Keeps a pointer to the volume, which must therefore outlive this object.
VolumePlanes::VolumePlanes(const Volume& volume, int held) : volume_(&volume) {
    const auto n = storedSize(volume);
    plane_ = size_t(n[0]) * size_t(n[1]);
    if (volume.sampleFile) {
        // A power of two, so that a plane's buffer is found by a mask: marching looks it up
        // for every new vertex.
        buffers_.resize(std::bit_ceil(size_t(std::max(held, 1))));
        // -1 matches no plane, so the first lookup in each slot reads. With held = 3 there are 4
        // buffers: planes 5, 6 and 7 use slots 1, 2 and 3, and plane 9 takes the place of 5.
        inBuffer_.assign(buffers_.size(), -1);
    }
}

// Called by samples() when the slot holds another plane, which this overwrites.
const int16_t* VolumePlanes::read(int z, size_t slot) {
    std::vector<int16_t>& buffer = buffers_[slot];
    buffer.resize(plane_);
    SampleFile& file = *volume_->sampleFile;
    const uint64_t bytes = plane_ * sizeof(int16_t);
    if (!readPlanes(file, size_t(z), 1, bytes, buffer.data())) {
        file.failed = true;
        std::fill(buffer.begin(), buffer.end(), int16_t(0));
    }
    // Recorded after a failed read too, so the zeros are served again instead of the read being
    // retried while the plane stays in its slot.
    inBuffer_[slot] = z;
    return buffer.data();
}

std::pair<int16_t, int16_t> sampleExtremes(const Volume& volume) {
    auto find = [&] {
        std::pair<int16_t, int16_t> half[2];
        // An inverted pair, which leaves any minimum or maximum unchanged: a half that gets no
        // samples does not affect the result.
        half[1] = half[0] = {INT16_MAX, INT16_MIN};
        const auto n = storedSize(volume);
        const size_t plane = size_t(n[0]) * size_t(n[1]);
        if (!volume.sampleFile) {
            // One pass over the table, halved by voxels, not planes: a thin volume is one plane.
            const int16_t* samples = volume.samples.data();
            inTwoHalves(volume.samples.size(), kTwoThreadsFromVoxels,
                        [&](size_t first, size_t last, int h) {
                            if (first < last) half[h] = extremes(samples + first, samples + last);
                        });
        } else {
            planesInTwoHalves(volume, kTwoThreadsFromVoxels,
                              [&](int first, int last, int h, VolumePlanes* p) {
                                  for (int z = first; z < last; ++z) {
                                      const int16_t* s = p->samples(z);
                                      const auto e = extremes(s, s + plane);
                                      half[h] = {std::min(half[h].first, e.first),
                                                 std::max(half[h].second, e.second)};
                                  }
                              });
        }
        return std::pair<int16_t, int16_t>{std::min(half[0].first, half[1].first),
                                           std::max(half[0].second, half[1].second)};
    };
    if (!volume.sampleFile) return find();
    SampleFile& file = *volume.sampleFile;
    // Threads that ask at the same time wait for one search and share its pair. A table, by
    // contrast, is searched anew on every call.
    std::call_once(file.extremesFound, [&] { std::tie(file.least, file.most) = find(); });
    return {file.least, file.most};
}

bool loadSamples(Volume* volume) {
    if (!volume->sampleFile) return true;
    const SampleFile& file = *volume->sampleFile;
    const auto n = storedSize(*volume);
    const size_t plane = size_t(n[0]) * size_t(n[1]), count = plane * size_t(n[2]);
    std::vector<int16_t> samples;
    reserveInHugePages(&samples, count);
    populateOnTwoThreads(samples.data(), samples.data() + count);
    samples.resize(count);
    const uint64_t planeBytes = plane * sizeof(int16_t);
    std::atomic<bool> whole{true};
    // inTwoHalves compares its threshold with the number of planes, while the choice here depends
    // on voxels: 2 allows the split, and one more than the number of planes can never be reached,
    // which keeps the work on one thread.
    inTwoHalves(size_t(n[2]), count >= kTwoThreadsFromVoxels ? 2 : size_t(n[2]) + 1,
                [&](size_t first, size_t last, int) {
                    if (first < last && !readPlanes(file, first, last - first, planeBytes,
                                                    samples.data() + first * plane))
                        whole = false;
                });
    // The volume's table is untouched so far, so on failure it still has its file, and the mark
    // can be found there.
    if (!whole) {
        volume->sampleFile->failed = true;
        return false;
    }
    volume->samples = std::move(samples);
    // The samples must be in the table before this, since a null sampleFile is what sends lookups
    // to it.
    volume->sampleFile = nullptr;
    return true;
}

// True also for a volume that never had a file or whose samples were loaded, as neither has a
// SampleFile to carry the mark.
bool samplesReadWhole(const Volume& volume, std::string* error) {
    if (!volume.sampleFile || !volume.sampleFile->failed) return true;
    const bool files = !volume.sampleFile->planeFds.empty(); // a DICOM series
    return failWith(error, volume.sampleFile->path,
                    std::string("its voxels could not be read again: ") +
                        (files ? "one of its files" : "the file") +
                        " was cut short or changed while headmesh ran");
}
