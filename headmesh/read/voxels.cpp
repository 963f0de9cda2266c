/*
 * Turns a scan's stored bytes into the values of a Volume and checks where the volume sits in
 * space. readVoxels checks the size, picks a layout, then leaves the samples in their file, reads
 * slabs by position on two threads, or takes them in order from a ByteSource. 8-bit and signed
 * 16-bit integers end up in `samples` with the scaling kept beside them in the volume; other types
 * become floats in `values`, already scaled. For compressed files inflatingSource supplies the
 * bytes, and finishCompressed may run only after the voxels are read, with the same InflateState.
 */
#include "headmesh/read/voxels.h"
#include "headmesh/read/dicom.h"
#include "base/huge_pages.h"
#include "base/worker.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// Builds the value from its bytes by shifting, so the result does not depend on this machine's
// byte order or on the alignment of `p`. The bytes 01 02 give 258 as big-endian and 513 as
// little-endian. Integers beyond 2^24 are rounded to the nearest float.
float decodeVoxel(const unsigned char* p, VoxelType type, bool bigEndian) {
    const int bytes = type.bytes;
    uint64_t raw = 0;
    for (int i = 0; i < bytes; ++i) {
        int shift = 8 * (bigEndian ? bytes - 1 - i : i);
        raw |= uint64_t(p[i]) << shift;
    }
    if (type.isFloat) {
        if (bytes == 4) {
            uint32_t bits = uint32_t(raw);
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
        double d;
        std::memcpy(&d, &raw, 8);
        return float(d);
    }
    if (!type.isSigned) return float(raw);
    // Sign extension: the value's top bit is moved to bit 63, and the arithmetic shift back copies
    // it down. For 16 bits, FFFE goes up and down by 48 and comes out as -2.
    int64_t value = int64_t(raw << (64 - 8 * bytes)) >> (64 - 8 * bytes);
    return float(value);
}

namespace {

// Expects samples in this machine's byte order. They are copied out with memcpy because `raw` need
// not be aligned for T.
template <typename T>
void convertAs(const unsigned char* raw, uint64_t n, double slope, double intercept, float* out) {
    if (slope == 1 && intercept == 0) {
        for (uint64_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, raw + i * sizeof(T), sizeof(T));
            out[i] = float(v);
        }
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, raw + i * sizeof(T), sizeof(T));
        // Computed in double and rounded once, so a 32-bit integer is not cut to float precision
        // before it is scaled.
        out[i] = float(double(v) * slope + intercept);
    }
}

} // namespace

// The bulk counterpart of decodeVoxel for data in native byte order, with the scaling included;
// swapped data has to go through decodeVoxel instead.
void convertVoxels(const unsigned char* raw, uint64_t n, VoxelType type, double slope,
                   double intercept, float* out) {
    if (type.isFloat) {
        if (type.bytes == 4)
            convertAs<float>(raw, n, slope, intercept, out);
        else
            convertAs<double>(raw, n, slope, intercept, out);
        return;
    }
    // Size and signedness folded into one key: two unsigned bytes give 2, two signed ones -2.
    // Signed 32-bit, -4, falls to the default.
    switch (type.bytes * (type.isSigned ? -1 : 1)) {
    case 1:
        return convertAs<uint8_t>(raw, n, slope, intercept, out);
    case -1:
        return convertAs<int8_t>(raw, n, slope, intercept, out);
    case 2:
        return convertAs<uint16_t>(raw, n, slope, intercept, out);
    case -2:
        return convertAs<int16_t>(raw, n, slope, intercept, out);
    case 4:
        return convertAs<uint32_t>(raw, n, slope, intercept, out);
    default:
        return convertAs<int32_t>(raw, n, slope, intercept, out);
    }
}

// Zero dimensions pass and give a count of 0, so a caller that needs voxels must check for that
// itself. On failure *count is left as it was.
bool voxelCount(int64_t nx, int64_t ny, int64_t nz, uint64_t* count) {
    uint64_t xy = 0, xyz = 0;
    if (nx < 0 || ny < 0 || nz < 0 || __builtin_mul_overflow(uint64_t(nx), uint64_t(ny), &xy) ||
        __builtin_mul_overflow(xy, uint64_t(nz), &xyz) || xyz > kMaxVoxels)
        return false;
    *count = xyz;
    return true;
}

namespace {

// How one file's voxels are stored and where readVoxels puts them.
struct VoxelLayout {
    VoxelType type;
    bool bigEndian;
    // 8- and 16-bit integers are kept as they are stored, in half the memory of floats.
    bool narrow;
    // Native floats and 16-bit integers, the common cases, are read straight into place.
    bool direct;
    // Applied by decodeSlab only to floats; for narrow layouts readVoxels hands them to the volume
    // instead.
    double slope, intercept;
};

// Unsigned 16-bit is not narrow, because 65535 does not fit the int16_t table; it becomes float.
VoxelLayout layoutOf(VoxelType type, bool bigEndian, double slope, double intercept) {
    const bool narrow = !type.isFloat && (type.bytes == 1 || (type.bytes == 2 && type.isSigned));
    const bool nativeOrder = bigEndian == (std::endian::native == std::endian::big);
    const int width = narrow ? int(sizeof(int16_t)) : int(sizeof(float));
    // Direct needs the stored form to equal the table's form. Native int16 and float32 qualify;
    // uint8 is narrow but one byte wide against two, and int32 has the width of a float but not
    // its format.
    return {.type = type,
            .bigEndian = bigEndian,
            .narrow = narrow,
            .direct = nativeOrder && type.bytes == width && (narrow ? type.isSigned : type.isFloat),
            .slope = slope,
            .intercept = intercept};
}

// Turns `n` voxels read into `raw` into their values at `place` (for a direct layout they are
// already there, only to be scaled).
void decodeSlab(const VoxelLayout& l, const unsigned char* raw, uint64_t n, unsigned char* place) {
    const VoxelType type = l.type;
    const bool nativeOrder = l.bigEndian == (std::endian::native == std::endian::big);
    if (l.narrow) {
        if (l.direct) return;
        int16_t* out = reinterpret_cast<int16_t*>(place);
        // Going through float loses nothing here, since it holds every 8- and 16-bit integer
        // exactly.
        for (uint64_t i = 0; i < n; ++i)
            out[i] = int16_t(decodeVoxel(&raw[i * type.bytes], type, l.bigEndian));
        return;
    }
    float* out = reinterpret_cast<float*>(place);
    // convertVoxels has applied the slope and intercept, so this must return before the loop at
    // the end, which would scale a second time.
    if (!l.direct && nativeOrder) return convertVoxels(raw, n, type, l.slope, l.intercept, out);
    if (!l.direct)
        for (uint64_t i = 0; i < n; ++i)
            out[i] = decodeVoxel(&raw[i * type.bytes], type, l.bigEndian);
    if (l.slope != 1 || l.intercept != 0)
        for (uint64_t i = 0; i < n; ++i)
            out[i] = float(out[i] * l.slope + l.intercept);
}

// Voxels read and decoded a slab at a time.
constexpr uint64_t kSlab = 1 << 18;

// The `count` voxels of an uncompressed file, their room already reserved: the slabs are
// shared out between two threads, each reading by position. One core copies from the page
// cache at about half the speed two do.
bool readPlainVoxels(Volume* v, const VoxelLayout& layout, uint64_t count, PlainVoxels plain,
                     const Progress& progress) {
    // The table gets its full size before any thread starts: both write through `table`, which a
    // later resize could leave dangling.
    if (layout.narrow)
        v->samples.resize(count);
    else
        v->values.resize(count);
    unsigned char* table = layout.narrow ? reinterpret_cast<unsigned char*>(v->samples.data())
                                         : reinterpret_cast<unsigned char*>(v->values.data());
    const size_t width = layout.narrow ? sizeof(int16_t) : sizeof(float);
    // Rounded up, so the last slab may be partial: 300000 voxels make two slabs, of 262144 and
    // 37856.
    const uint64_t slabs = (count + kSlab - 1) / kSlab;
    std::atomic<uint64_t> next{0}, done{0};
    std::atomic<bool> failed{false};
    // `tell` is true only for the calling thread, so the progress callback is never run from the
    // second one.
    auto work = [&](bool tell) {
        std::vector<unsigned char> raw(layout.direct ? 0 : kSlab * layout.type.bytes);
        // fetch_add gives each slab to exactly one thread, so their writes never overlap. A failed
        // read in one thread stops the other before its next slab.
        for (uint64_t k; !failed && (k = next.fetch_add(1)) < slabs;) {
            const uint64_t first = k * kSlab, n = std::min(kSlab, count - first);
            unsigned char* place = table + first * width;
            const size_t bytes = size_t(n) * size_t(layout.type.bytes);
            // Slab 1 of 16-bit data starts 524288 bytes after plain.offset: 262144 voxels of two
            // bytes.
            if (!readAt(plain.fd, layout.direct ? place : raw.data(), bytes,
                        plain.offset + first * uint64_t(layout.type.bytes))) {
                failed = true;
                return;
            }
            decodeSlab(layout, raw.data(), n, place);
            // fetch_add returns the count before this slab, hence the added `n`.
            const uint64_t read = done.fetch_add(n) + n;
            if (tell && progress) progress(double(read) / double(count));
        }
    };
    {
        // A single slab needs no second thread. The block ends the Worker's life before `failed`
        // is read, and before the locals that `work` captures by reference go away.
        Worker second(slabs > 1 ? std::function<void()>([&] { work(false); }) : nullptr);
        work(true);
    }
    return !failed;
}

// Reads `count` voxels from a stream, a slab at a time, decoding each into the volume's
// table; false when the stream ends first.
bool readStreamedVoxels(Volume* v, const VoxelLayout& layout, VoxelType type, uint64_t count,
                        const ByteSource& read, const Progress& progress) {
    std::vector<unsigned char> raw(layout.direct ? 0 : std::min(count, kSlab) * type.bytes);
    // The table grows with the data that arrives, so a short compressed stream cannot make a large
    // size in the header claim all its memory at once. `place` is taken after each resize, which
    // may move the table.
    for (uint64_t first = 0; first < count; first += kSlab) {
        const uint64_t n = std::min(kSlab, count - first);
        unsigned char* place;
        if (layout.narrow) {
            v->samples.resize(first + n);
            place = reinterpret_cast<unsigned char*>(&v->samples[first]);
        } else {
            v->values.resize(first + n);
            place = reinterpret_cast<unsigned char*>(&v->values[first]);
        }
        if (read(layout.direct ? place : raw.data(), n * type.bytes) != n * type.bytes)
            return false;
        decodeSlab(layout, raw.data(), n, place);
        if (progress) progress(double(first + n) / double(count));
    }
    return true;
}

} // namespace

// The dimensions in *v must be set by the caller, and `read` must stand at the first voxel wanted.
// `available` is kUnknownSize for compressed data, whose length shows only as it is inflated.
bool readVoxels(const std::string& path, Volume* v, VoxelType type, bool bigEndian,
                uint64_t available, const ByteSource& read, std::string* error, double slope,
                double intercept, const Progress& progress, PlainVoxels plain) {
    uint64_t count = 0;
    // voxelCount accepts zero dimensions, so they are refused here; the progress shares divide by
    // the count.
    if (v->nx < 1 || v->ny < 1 || v->nz < 1 || !voxelCount(v->nx, v->ny, v->nz, &count))
        return failWith(error, path,
                        "the image is too large: " + std::to_string(v->nx) + " x " +
                            std::to_string(v->ny) + " x " + std::to_string(v->nz) + " voxels");
    const std::string shortMessage = "the file ends before its " + std::to_string(count) +
                                     " voxels (" + std::to_string(v->nx) + " x " +
                                     std::to_string(v->ny) + " x " + std::to_string(v->nz) + ")";
    const bool known = available != kUnknownSize;
    if (known && count * uint64_t(type.bytes) > available)
        return failWith(error, path, shortMessage);
    const VoxelLayout layout = layoutOf(type, bigEndian, slope, intercept);
    // Set before the branch that leaves the samples in the file, which returns early and needs
    // them as well.
    if (layout.narrow) {
        v->scale = slope;
        v->offset = intercept;
    }
    // Only samples whose stored bytes already equal the table's int16_t form can stay in the file,
    // since nothing decodes them afterwards.
    if (known && plain.fd >= 0 && plain.leave && layout.narrow && layout.direct) {
        // The volume gets a descriptor of its own, which stays open when the caller closes the
        // file. If duplicating fails, the voxels are simply read into memory below.
        const int own = fcntl(plain.fd, F_DUPFD_CLOEXEC, 0);
        if (own >= 0) {
            v->sampleFile = std::make_shared<SampleFile>(own, plain.offset, path);
            return true;
        }
    }
    // Room for the whole table is taken only once the count has been checked against the bytes
    // present.
    if (known) {
        if (layout.narrow) {
            reserveInHugePages(&v->samples, count);
            populateOnTwoThreads(&v->samples);
        } else {
            reserveInHugePages(&v->values, count);
            populateOnTwoThreads(&v->values);
        }
    }
    const bool whole = known && plain.fd >= 0
                           ? readPlainVoxels(v, layout, count, plain, progress)
                           : readStreamedVoxels(v, layout, type, count, read, progress);
    if (!whole) {
        // Drops the part already read, so a failed read does not keep the memory.
        v->values = {};
        v->samples = {};
        return failWith(error, path, shortMessage);
    }
    return true;
}

// `file` and `state` are held as plain pointers and must outlive the returned function. That
// function returns fewer than `n` bytes only when the data ends or is damaged, and the caller
// tells the two apart by *state.
ByteSource inflatingSource(FILE* file, InflateState* state) {
    // Shared state lives as long as the returned function.
    struct State {
        // Zeroed, which makes zlib use its own allocator and start with no input.
        z_stream z{};
        unsigned char in[1 << 16];
        bool ready = false, done = false;
        ~State() {
            if (ready) inflateEnd(&z);
        }
    };
    // On the heap because zlib keeps a pointer back to its z_stream, which therefore must not
    // move. Copies of the returned function share this one stream and its position.
    auto s = std::make_shared<State>();
    // 15 + 32: zlib or gzip, told apart by the header.
    s->ready = inflateInit2(&s->z, 15 + 32) == Z_OK;
    *state = {};
    if (!s->ready) *state = {.corrupt = true, .complete = false, .reason = "zlib cannot start"};
    return [s, file, state](unsigned char* to, size_t n) -> size_t {
        size_t done = 0;
        while (done < n && s->ready && !s->done) {
            if (s->z.avail_in == 0) {
                s->z.next_in = s->in;
                s->z.avail_in = uInt(std::fread(s->in, 1, sizeof s->in, file));
                if (s->z.avail_in == 0) {
                    s->done = true; // cut short: the stream had not ended
                    break;
                }
            }
            s->z.next_out = to + done;
            // zlib counts in 32-bit uInt, so a larger request is served in turns of at most 1 GiB.
            s->z.avail_out = uInt(std::min<size_t>(n - done, 1u << 30));
            const uInt before = s->z.avail_out;
            int r = inflate(&s->z, Z_NO_FLUSH);
            // Counted before the result is looked at, so bytes inflated ahead of an error still
            // reach the caller.
            done += before - s->z.avail_out;
            if (r == Z_STREAM_END) {
                // zlib has checked the trailer. Another gzip member may follow.
                if (s->z.avail_in == 0) {
                    s->z.next_in = s->in;
                    s->z.avail_in = uInt(std::fread(s->in, 1, sizeof s->in, file));
                }
                if (s->z.avail_in == 0) {
                    s->done = true;
                    // Set only when the input ends exactly after a member. Otherwise inflateReset
                    // prepares for the next member and keeps the input already buffered.
                    state->complete = true;
                } else if (inflateReset(&s->z) != Z_OK) {
                    s->done = true;
                    *state = {.corrupt = true, .complete = false, .reason = "zlib cannot go on"};
                }
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                // Z_BUF_ERROR does not come here: it only means that no progress was possible, and
                // the next turn refills the input.
                s->done = true;
                *state = {.corrupt = true,
                          .complete = false,
                          .reason = s->z.msg ? s->z.msg : "inflate error " + std::to_string(r)};
            }
        }
        return done;
    };
}

// Reading on is what makes zlib reach the trailer: once the last voxel is out, the check value may
// still be unread and `complete` still false. `state` must be the one that `read` updates, as the
// loop watches it change.
bool finishCompressed(const std::string& path, const ByteSource& read, const InflateState& state,
                      uint64_t expected, std::string* error) {
    // A little slack past the voxels, for writers that pad; beyond that the data is not what
    // the header describes, and reading on would only feed a bomb.
    const uint64_t slack = std::max<uint64_t>(uint64_t(1) << 20, expected / 16);
    std::vector<unsigned char> scratch(1 << 16);
    uint64_t extra = 0;
    for (size_t n; !state.corrupt && (n = read(scratch.data(), scratch.size())) > 0;) {
        extra += n;
        if (extra > slack)
            return failWith(error, path,
                            "the compressed data holds more than the " + std::to_string(expected) +
                                " bytes that its header describes");
    }
    // Tested before `complete`, which is false for damaged data too and would report it as cut
    // short.
    if (state.corrupt)
        return failWith(error, path, "the compressed data is damaged (" + state.reason + ")");
    if (!state.complete)
        return failWith(error, path,
                        "the compressed data is cut short: it ends before its end-of-stream "
                        "mark and check value");
    return true;
}

// Used by readers before they load voxels and by readVolume on the finished volume. Empty
// sliceOrigins pass; otherwise there must be one for each slice.
bool checkGeometry(const std::string& path, const Volume& v, std::string* error) {
    if (!v.sliceOrigins.empty() && v.sliceOrigins.size() != size_t(v.nz))
        return failWith(error, path, "the slice positions do not match the slice count");
    for (const auto& o : v.sliceOrigins)
        for (double c : o)
            if (!std::isfinite(c) || std::fabs(c) > kFarthestMillimetres)
                return failWith(error, path, "a slice position is not finite");
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(v.origin[a]) || std::fabs(v.origin[a]) > kFarthestMillimetres)
            return failWith(error, path, "the origin is not a finite position in millimetres");
        double s = voxelSpacing(v, a);
        if (!std::isfinite(s) || s < kLeastSpacing || s > kMostSpacing) {
            // The bounds as a person writes them; %g would say 1e-06 and 100000.
            static_assert(kLeastSpacing == 1e-6 && kMostSpacing == 1e5);
            char text[32];
            std::snprintf(text, sizeof text, "%g", s);
            return failWith(error, path,
                            std::string("the voxel spacing along axis ") + "ijk"[a] +
                                " must be between 1e-6 and 1e5 mm, found " + text);
        }
    }
    double det = axesDeterminant(v);
    double scale = voxelSpacing(v, 0) * voxelSpacing(v, 1) * voxelSpacing(v, 2);
    // Measured against the product of the spacings, so small voxels are not mistaken for flat
    // ones. fabs admits axes of either handedness, and the negated comparison also refuses a NaN.
    if (!(std::fabs(det) > 1e-6 * scale))
        return failWith(error, path, "the image's axes are parallel: its orientation is invalid");
    return true;
}
