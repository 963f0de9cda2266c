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

// The byte order, the magic and the dimensions, into *h and *v.
bool readNiftiSize(const char* path, NiftiHeader* h, Volume* v, std::string* error) {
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
    for (int d = 4; d <= dims; ++d)
        if (h->i16(kDim + 2 * d) > 1)
            return failWith(error, path, "only scalar 3-D images can be read, found a 4-D series");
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

} // namespace

bool readNiftiImage(const char* path, Volume* volume, std::string* error, const Progress& progress,
                    bool leaveInFile) {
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
    if (!readNiftiSize(path, &h, &v, error)) return false;
    setNiftiGeometry(h, &v);
    NiftiVoxels voxels;
    if (!checkGeometry(path, v, error) || !readNiftiVoxelFields(path, h, &voxels, error))
        return false;
    unsigned char skip[4096];
    for (uint64_t left = voxels.offset - kHeaderSize; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, sizeof skip));
        if (read(skip, n) != n) return failWith(error, path, "the file ends before its voxels");
        left -= n;
    }
    const uint64_t available = gzip                       ? kUnknownSize
                               : fileSize > voxels.offset ? fileSize - voxels.offset
                                                          : 0;
    const PlainVoxels plain{gzip ? -1 : fileno(stream), voxels.offset, leaveInFile};
    bool ok = readVoxels(path, &v, voxels.type, h.big, available, read, error, voxels.slope,
                         voxels.intercept, progress, plain);
    // Damage ends the inflated bytes early, which readVoxels can only call a short file.
    if (inflated.corrupt)
        ok = failWith(error, path, "the gzip data is corrupt (" + inflated.reason + ")");
    else if (ok && gzip)
        ok = finishCompressed(path, read, inflated, storedVoxels(v) * uint64_t(voxels.type.bytes),
                              error);
    if (ok) *volume = std::move(v);
    return ok;
}
