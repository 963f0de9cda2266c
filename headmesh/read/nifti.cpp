// NIfTI-1 single-file images, plain or gzip-compressed.

#include "headmesh/read/voxels.h"

#include <cmath>
#include <cstring>
#include <map>

#include <nifti2_io.h>

namespace {

// Byte offsets of the header fields read here.
enum : int {
    kDim = 40,
    kDatatype = 70,
    kPixdim = 76,
    kVoxOffset = 108,
    kSclSlope = 112,
    kSclInter = 116,
    kQformCode = 252,
    kSformCode = 254,
    kQuatern = 256, // b, c, d, then qoffset x, y, z
    kSrow = 280,    // srow_x, srow_y, srow_z, four floats each
    kMagic = 344,
    kHeaderSize = 348,
};

// The header's fields, in the file's own byte order.
struct NiftiHeader {
    unsigned char bytes[kHeaderSize];
    bool big = false;

    int16_t i16(int at) const {
        const unsigned char* b = bytes + at;
        return int16_t(big ? b[0] << 8 | b[1] : b[1] << 8 | b[0]);
    }
    double f32(int at) const { return double(decodeVoxel(bytes + at, {4, true, false}, big)); }
};

// The byte order, the magic and the dimensions, into *h and *v; the volumes of a 4-D image
// (its fourth dimension, time in fMRI, directions in diffusion) into *volumes.
bool readNiftiSize(const char* path, NiftiHeader* h, Volume* v, int* volumes, std::string* error) {
    // sizeof_hdr is 348 in the file's own byte order.
    const unsigned char* b = h->bytes;
    h->big = b[0] == 0 && b[3] == 92;
    if (!h->big && !(b[0] == 92 && b[3] == 0))
        return failWith(error, path, "not a NIfTI-1 image: sizeof_hdr is not 348");
    if (std::memcmp(b + kMagic, "n+1\0", 4) != 0)
        return failWith(error, path, "not a single-file NIfTI-1 image: the magic is not \"n+1\"");
    const int dims = h->i16(kDim);
    if (dims < 3 || dims > 7)
        return failWith(error, path,
                        "expected a 3-D image, found " + std::to_string(dims) + " dimensions");
    for (int d = 5; d <= dims; ++d)
        if (h->i16(kDim + 2 * d) > 1)
            return failWith(error, path,
                            "only scalar images can be read, found " + std::to_string(dims) +
                                " dimensions with more than one value in dimension " +
                                std::to_string(d));
    *volumes = dims >= 4 ? std::max<int>(h->i16(kDim + 8), 1) : 1;
    v->nx = h->i16(kDim + 2), v->ny = h->i16(kDim + 4), v->nz = h->i16(kDim + 6);
    if (v->nx < 1 || v->ny < 1 || v->nz < 1)
        return failWith(error, path, "the dimensions must be positive");
    return true;
}

// The geometry, in the order of precedence that the format defines (sform, qform, pixdim),
// turned from RAS into LPS millimetres.
void setNiftiGeometry(const NiftiHeader& h, Volume* v) {
    double ras[3][4] = {};
    const int sformCode = h.i16(kSformCode), qformCode = h.i16(kQformCode);
    // A zero pixdim is one that was never set; a negative one has no meaning beyond its size.
    auto size = [&](int at) {
        double d = h.f32(at);
        return d == 0 ? 1.0 : std::fabs(d);
    };
    const double dx = size(kPixdim + 4), dy = size(kPixdim + 8), dz = size(kPixdim + 12);
    if (sformCode > 0) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                ras[r][c] = h.f32(kSrow + 16 * r + 4 * c);
    } else if (qformCode > 0) {
        // The reference library's arithmetic: a unit quaternion (b, c, d; a from them), the
        // voxel sizes, and qfac (pixdim[0], -1 or 1) for the handedness of k.
        const double qfac = h.f32(kPixdim) < 0 ? -1.0 : 1.0;
        nifti_dmat44 m = nifti_quatern_to_dmat44(
            h.f32(kQuatern), h.f32(kQuatern + 4), h.f32(kQuatern + 8), h.f32(kQuatern + 12),
            h.f32(kQuatern + 16), h.f32(kQuatern + 20), dx, dy, dz, qfac);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                ras[r][c] = m.m[r][c];
    } else {
        ras[0][0] = dx, ras[1][1] = dy, ras[2][2] = dz;
        v->patientFrame = false;
    }
    // RAS to LPS: x and y change sign.
    for (int r = 0; r < 3; ++r) {
        const double sign = r < 2 ? -1.0 : 1.0;
        for (int a = 0; a < 3; ++a)
            v->axes[a][r] = sign * ras[r][a];
        v->origin[r] = sign * ras[r][3];
    }
}

// Where the voxels start, how they are stored and how they are scaled.
struct NiftiVoxels {
    VoxelType type;
    uint64_t offset = 0;
    double slope = 1, intercept = 0;
};

bool readNiftiVoxelFields(const char* path, const NiftiHeader& h, NiftiVoxels* out,
                          std::string* error) {
    // NIfTI-1 datatype codes of the scalar types.
    static const std::map<int, VoxelType> types = {{2, {1, false, false}}, {256, {1, false, true}},
                                                   {4, {2, false, true}},  {512, {2, false, false}},
                                                   {8, {4, false, true}},  {768, {4, false, false}},
                                                   {16, {4, true, true}},  {64, {8, true, true}}};
    auto type = types.find(h.i16(kDatatype));
    if (type == types.end())
        return failWith(error, path,
                        "unsupported voxel type (datatype " + std::to_string(h.i16(kDatatype)) +
                            ")");
    out->type = type->second;
    const double offset = h.f32(kVoxOffset);
    if (!std::isfinite(offset) || offset < double(kHeaderSize) || offset > 1 << 24)
        return failWith(error, path, "the voxel offset is not a valid position");
    out->offset = uint64_t(offset);
    // A zero slope means that the values are stored unscaled.
    out->slope = h.f32(kSclSlope), out->intercept = h.f32(kSclInter);
    if (!std::isfinite(out->slope) || out->slope == 0) out->slope = 1, out->intercept = 0;
    if (!std::isfinite(out->intercept)) out->intercept = 0;
    return true;
}

// Passes over `n` bytes of the image's data: by seeking in a plain file, by inflating a
// compressed one. False when the data ends first.
bool skipBytes(FILE* stream, bool gzip, const ByteSource& read, uint64_t n) {
    if (!gzip) return fseeko(stream, off_t(n), SEEK_CUR) == 0;
    unsigned char skip[65536];
    for (uint64_t left = n; left > 0;) {
        const size_t chunk = size_t(std::min<uint64_t>(left, sizeof skip));
        if (read(skip, chunk) != chunk) return false;
        left -= chunk;
    }
    return true;
}

// Which of a 4-D image's volumes to read (from 1; 0 asks for the first), and where it starts
// after the first: *skip bytes. False when there is no such volume.
bool volumeWanted(const char* path, const Volume& v, int volumes, int wanted, int bytes,
                  uint64_t* skip, std::string* error) {
    const int k = wanted == 0 ? 1 : wanted;
    if (k < 1 || k > volumes)
        return failWith(error, path,
                        "volume " + std::to_string(k) + " was asked for, and the image holds " +
                            std::to_string(volumes) + (volumes == 1 ? " volume" : " volumes"));
    uint64_t count = 0;
    if (!voxelCount(v.nx, v.ny, v.nz, &count) ||
        __builtin_mul_overflow(count * uint64_t(bytes), uint64_t(k - 1), skip))
        return failWith(error, path, "the image is too large");
    return true;
}

} // namespace

bool readNiftiImage(const char* path, Volume* volume, std::string* error, const Progress& progress,
                    bool leaveInFile, int wanted, ReadNotes* notes) {
    uint64_t fileSize = 0;
    FileHandle file = openRegularStream(path, &fileSize, error);
    if (!file) return false;
    FILE* stream = file.get();
    const int first = std::fgetc(stream), second = std::fgetc(stream);
    const bool gzip = first == 0x1f && second == 0x8b;
    std::rewind(stream);
    // A .nii.gz is a stream of gzip members: it is inflated as it is read, and only the header
    // decides how much; the rest is then read only to check each member's CRC and length.
    InflateState inflated;
    ByteSource read = gzip ? inflatingSource(stream, &inflated)
                           : ByteSource([stream](unsigned char* to, size_t n) {
                                 return std::fread(to, 1, n, stream);
                             });
    NiftiHeader h;
    if (read(h.bytes, sizeof h.bytes) != sizeof h.bytes)
        return failWith(error, path,
                        inflated.corrupt ? "the gzip data is corrupt (" + inflated.reason + ")"
                                         : std::string("not a NIfTI-1 image: too short"));
    Volume v;
    int volumes = 1;
    if (!readNiftiSize(path, &h, &v, &volumes, error)) return false;
    setNiftiGeometry(h, &v);
    NiftiVoxels voxels;
    uint64_t before = 0; // the bytes of the volumes before the one read
    if (!checkGeometry(path, v, error) || !readNiftiVoxelFields(path, h, &voxels, error) ||
        !volumeWanted(path, v, volumes, wanted, voxels.type.bytes, &before, error))
        return false;
    if (!skipBytes(stream, gzip, read, voxels.offset - kHeaderSize + before))
        return failWith(error, path, "the file ends before its voxels");
    const uint64_t start = voxels.offset + before;
    const uint64_t available = gzip ? kUnknownSize : fileSize > start ? fileSize - start : 0;
    const PlainVoxels plain{gzip ? -1 : fileno(stream), start, leaveInFile};
    bool ok = readVoxels(path, &v, voxels.type, h.big, available, read, error, voxels.slope,
                         voxels.intercept, progress, plain);
    // Damage ends the inflated bytes early, which readVoxels can only call a short file.
    if (inflated.corrupt)
        ok = failWith(error, path, "the gzip data is corrupt (" + inflated.reason + ")");
    // The volumes after the one read are not inflated: they are not used, and a series of
    // hundreds would cost seconds. A 3-D image's data is checked to its end and its CRC.
    else if (ok && gzip && volumes == 1)
        ok = finishCompressed(path, read, inflated, storedVoxels(v) * uint64_t(voxels.type.bytes),
                              error);
    if (ok && volumes > 1 && notes)
        notes->push_back(std::string(path) + ": volume " +
                         std::to_string(wanted == 0 ? 1 : wanted) + " of " +
                         std::to_string(volumes) + " of a 4-D image" +
                         (wanted == 0 ? "; --volume K reads another" : ""));
    if (ok) *volume = std::move(v);
    return ok;
}
