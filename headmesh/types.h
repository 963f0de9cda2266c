// headmesh's shared records: what flows from one wing to the next. headmesh turns a CT or MR
// scan, or a mesh from another program, into the viewer's mesh file, in three wings that the
// data passes through in order, with command.cpp calling each through its chief header:
//
//   read/     read.h      a scan as a Volume, a model as a TriangleMesh
//   surface/  surface.h   the Volume's surface as a TriangleMesh, and the steps on a mesh
//   write/    write.h     the mesh into the output file, safely
//
// A wing includes this header and its own files, never another wing's. No OpenGL, no display,
// nothing printed: fallible functions return false (or a Status) and put into *error one line,
// "FILE: what is wrong", made by failWith.
//
// Coordinates. A Volume maps voxel indices to patient coordinates in millimetres, in DICOM's
// LPS frame: x toward the patient's left, y toward the back, z toward the head. The viewer's
// axes are x = the patient's right, y = up (superior), z = the patient's back (posterior): a
// rotation of LPS, never a reflection. The viewer's light comes from the model's -z side, so
// the face is the lit side and comes round after a half turn (README, "The mesh file").

#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

// The seed of a search for the least (or, negated, the greatest) of some coordinates or
// lengths: beyond any that a float or a scan can hold.
constexpr double kUnbounded = 1e300;

// Called with the fraction done while a long step runs.
using Progress = std::function<void(double)>;

// Sets *error to "path: what" and returns false: the one shape of every refusal.
inline bool failWith(std::string* error, const std::string& path, const std::string& what) {
    *error = path + ": " + what;
    return false;
}

// Sets *error to `what` and returns false: the same refusal where no one file is at fault (a
// library left out of the build), or where the reason already names its file.
inline bool failBecause(std::string* error, const std::string& what) {
    *error = what;
    return false;
}

// The whole of `text` as one number of type T, or false: no blanks, nothing after it.
template <typename T> bool parseNumber(std::string_view text, T* value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Whose fault a failed run is, as the command's exit status: the input was refused (running
// again will not help), the command line was wrong, the output could not be written, or the
// result broke a promise (a bug to report).
enum class Status : int { Done = 0, Refused = 1, Usage = 2, CannotWrite = 3, Internal = 4 };

// One stack of a DICOM delivery, for the record and `headmesh list --json`.
// What must not appear in a path part that headmesh writes: each patient's ID, name and birth
// date as the DICOM headers give them (identity.cpp matches them). Never printed or written.
struct Identity {
    struct Patient {
        std::string id, name, birthDate;
    };
    std::vector<Patient> patients;
    void add(const std::string& id, const std::string& name, const std::string& birthDate) {
        for (const Patient& p : patients)
            if (p.id == id && p.name == name && p.birthDate == birthDate) return;
        patients.push_back({id, name, birthDate});
    }
};

struct StackInfo {
    int number = 0;      // from 1, as headmesh list numbers it
    bool chosen = false; // the one read (or, in a list, the one read by default)
    std::string studyUid, seriesUid, seriesNumber, description, modality, echo, kind;
    int volume = 0, volumes = 0; // of a 4-D series; 0 for a stack that is all of its series
    size_t positions = 0, images = 0;
    int columns = 0, rows = 0;
    double pixelSpacing[2] = {0, 0}; // between columns, between rows (mm)
    double sliceStep = 0;            // the median step between slices (mm)
    // Why the default choice passed it over ("localizer", "field map", "phase", …); empty
    // for anatomy. Listed, not recorded.
    std::string passedOver;
};

// Fills `to` with the `n` bytes of file `fd` at `offset`, through short and interrupted reads;
// false when the file ends first or cannot be read.
inline bool readAt(int fd, void* to, size_t n, uint64_t offset) {
    auto* p = static_cast<unsigned char*>(to);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got, n -= size_t(got), offset += uint64_t(got);
    }
    return true;
}

// An open file of 16-bit samples, shared by the copies of a Volume. A read that fails later
// (the file cut short while the run went on) sets `failed`: the step that read goes on with
// zeros, and the command refuses the run with `path`'s message instead of giving its result.
struct SampleFile {
    int fd = -1;
    uint64_t offset = 0; // of voxel (0, 0, 0)
    std::string path;
    // Or one open file a plane (a DICOM series, a slice a file): plane z's samples from
    // planeOffsets[z] in planeFds[z]. fd is then -1, and path names the delivery.
    std::vector<int> planeFds;
    std::vector<uint64_t> planeOffsets;
    std::atomic<bool> failed{false};
    // The least and the greatest sample, found by the first step that asks (planes.h).
    std::once_flag extremesFound;
    int16_t least = 0, most = 0;
    SampleFile(int descriptor, uint64_t at, std::string name)
        : fd(descriptor), offset(at), path(std::move(name)) {}
    SampleFile(const SampleFile&) = delete;
    SampleFile& operator=(const SampleFile&) = delete;
    SampleFile(std::vector<int> fds, std::vector<uint64_t> offsets, std::string name)
        : path(std::move(name)), planeFds(std::move(fds)), planeOffsets(std::move(offsets)) {}
    ~SampleFile() {
        if (fd >= 0) close(fd);
        for (int f : planeFds)
            if (f >= 0) close(f);
    }
};

// A scan's voxels and where they lie in the patient.
struct Volume {
    int nx = 0, ny = 0, nz = 0;
    // Voxel (i, j, k) lies at origin + i * axes[0] + j * axes[1] + k * axes[2], in LPS
    // millimetres: each axis vector is the step from one voxel to the next along that index.
    double origin[3] = {0, 0, 0};
    double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // For a DICOM stack whose slices are not evenly spaced on one line (two slabs, a tilt
    // that changes, a missing slice): slice k's voxel (0, 0, k) is at sliceOrigins[k] instead
    // of origin + k * axes[2], and a point between slices k and k + 1 at fraction t is at
    // (1 - t) * sliceOrigins[k] + t * sliceOrigins[k + 1]. axes[2] is then the mean step,
    // which gives the frame its handedness. Empty for every other volume.
    std::vector<std::array<double, 3>> sliceOrigins;
    // nx * ny * nz values, i fastest, then j, then k: in `values`, or, for a file that stores
    // 8- or 16-bit integers, in `samples` as stored, each standing for the value
    // float(sample * scale + offset), in half the memory. One of the two is empty.
    std::vector<float> values;
    std::vector<int16_t> samples;
    double scale = 1, offset = 0;
    // Or, where the reader was asked to leave them there, the samples in their file: 16-bit
    // integers in this machine's byte order, read a plane at a time by the steps that go
    // through the volume (surface/planes.h). Both tables are then empty. A large scan marched
    // from the page cache needs no copy of its own, which is most of the memory a run touches.
    std::shared_ptr<SampleFile> sampleFile;
    // A layer of voxels around the stored ones, added by closeAtBorder: nx, ny, nz, the origin
    // and sliceOrigins count it, the tables do not. Its value is `borderValue` (NaN: outside at
    // every iso-value), read through surface/planes.h like the stored voxels.
    int border = 0;
    float borderValue = 0;
    // What the values measure: Hounsfield units (a DICOM CT, whose rescale gives them), what
    // another modality gives (a DICOM MR, whatever its range), or nothing said (NIfTI,
    // MetaImage, INRIA), where the range must tell.
    enum class Units { Unknown, Hounsfield, Other } units = Units::Unknown;
    // False where the header places the voxels nowhere in the patient (an INRIA image, a
    // NIfTI without sform or qform): the axes are then the image's own.
    bool patientFrame = true;
    // A DICOM delivery's stacks, as headmesh list numbers them, the one read marked.
    std::vector<StackInfo> stacks;
    // Who its patients are, only to keep them out of what headmesh writes.
    Identity identity;
};

// The frame of a mesh file's coordinates, in millimetres: the patient's, as DICOM's headers
// give it (x toward the left, y toward the back, z toward the head), the neuroimaging tools'
// (x toward the right, y toward the front), or the input's own axes where it has no patient.
enum class Space { Lps, Ras, Model };

// Whether the volume's values are 16-bit samples, in memory or in their file.
inline bool hasSamples(const Volume& v) {
    return !v.samples.empty() || v.sampleFile;
}

// The stored voxels along each axis: nx, ny, nz without the border.
inline std::array<int, 3> storedSize(const Volume& v) {
    return {v.nx - 2 * v.border, v.ny - 2 * v.border, v.nz - 2 * v.border};
}

// How many voxels the volume stores.
inline size_t storedVoxels(const Volume& v) {
    if (v.sampleFile) {
        const auto n = storedSize(v);
        return size_t(n[0]) * size_t(n[1]) * size_t(n[2]);
    }
    return v.samples.empty() ? v.values.size() : v.samples.size();
}

// The value of stored voxel `i` (i + nx * (j + ny * k) without the border), from whichever
// table holds it; a volume whose samples are in their file is read through planes.h instead.
inline float voxelAt(const Volume& v, size_t i) {
    return v.samples.empty() ? v.values[i] : float(v.samples[i] * v.scale + v.offset);
}

// Where the index-space point (i, j, k) lies, in LPS millimetres (k may be fractional).
inline void voxelToPatient(const Volume& v, const double index[3], double out[3]) {
    if (v.sliceOrigins.empty()) {
        for (int c = 0; c < 3; ++c)
            out[c] = v.origin[c] + index[0] * v.axes[0][c] + index[1] * v.axes[1][c] +
                     index[2] * v.axes[2][c];
        return;
    }
    const size_t last = v.sliceOrigins.size() - 1;
    const size_t k = std::min(size_t(std::max(index[2], 0.0)), last > 0 ? last - 1 : 0);
    const double t = index[2] - double(k);
    const auto& a = v.sliceOrigins[k];
    const auto& b = v.sliceOrigins[std::min(k + 1, last)];
    for (int c = 0; c < 3; ++c)
        out[c] = (1 - t) * a[c] + t * b[c] + index[0] * v.axes[0][c] + index[1] * v.axes[1][c];
}

// The length of axes[a]: the voxel spacing along index a, in millimetres.
inline double voxelSpacing(const Volume& v, int a) {
    return std::hypot(v.axes[a][0], v.axes[a][1], v.axes[a][2]);
}

// The determinant of the three axes: the volume of one voxel, negative when the axes form a
// left-handed frame.
inline double axesDeterminant(const Volume& v) {
    const auto& m = v.axes;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// std::allocator, except that entries a table grows by without a value are left unset, as
// `new T[n]` leaves them: marching cubes sizes a mesh's tables first and writes them from two
// threads, and a table of millions that is cleared first is written twice.
template <typename T> struct LeftUnset : std::allocator<T> {
    template <typename U> struct rebind { using other = LeftUnset<U>; };
    LeftUnset() = default;
    template <typename U> LeftUnset(const LeftUnset<U>&) noexcept {}
    template <typename U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
    template <typename U, typename... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using MeshPoints = std::vector<std::array<float, 3>, LeftUnset<std::array<float, 3>>>;
using MeshTriangles = std::vector<std::array<int32_t, 3>, LeftUnset<std::array<int32_t, 3>>>;

// Triangles index `points` from 0. Seen from outside the solid, each triangle's corners run
// counter-clockwise. resize() leaves new entries unset.
struct TriangleMesh {
    MeshPoints points;
    MeshTriangles triangles;
};

// What keeps a surface from being closed, counted over its undirected edges (a corner's edge
// to itself is left out): edges of one triangle (a border), edges of three or more, and edges
// of two triangles that run along it the same way (wound against each other).
struct EdgeCounts {
    size_t border = 0, crowded = 0, misWound = 0;
};

// What mending crossing triangles found and left (surface.h's mendCrossings), for the record.
struct CrossingsMended {
    size_t found = 0, flat = 0; // crossing pairs and flat triangles before
    size_t left = 0;            // pairs and flat triangles that the rounds did not mend
    int rounds = 0;
    size_t capped = 0; // spots cut out and capped, where the rounds could not mend them
};

// What a reader says about its choices, for the user: one line each (the DICOM series used
// and the others found in the folder).
using ReadNotes = std::vector<std::string>;
