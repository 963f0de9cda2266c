// NIfTI-1 single-file images, plain or gzip-compressed.

#include "headmesh/voxels.h"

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

} // namespace

bool readNiftiImage(const char* path, Volume* volume, std::string* error,
                    const Progress& progress) {
    uint64_t fileSize = 0;
    FILE* file = openRegularStream(path, &fileSize, error);
    if (!file) return false;
    auto refuse = [&](const std::string& what) {
        std::fclose(file);
        return failWith(error, path, what);
    };
    const int first = std::fgetc(file), second = std::fgetc(file);
    const bool gzip = first == 0x1f && second == 0x8b;
    std::rewind(file);
    // A .nii.gz is a stream of gzip members: it is inflated as it is read, and only the header
    // decides how much. Its trailer is never trusted.
    bool corrupt = false;
    ByteSource read =
        gzip ? inflatingSource(file, &corrupt) : ByteSource([file](unsigned char* to, size_t n) {
            return std::fread(to, 1, n, file);
        });
    unsigned char h[kHeaderSize];
    if (read(h, sizeof h) != sizeof h)
        return refuse(corrupt ? "the gzip data is corrupt" : "not a NIfTI-1 image: too short");
    // sizeof_hdr is 348 in the file's own byte order.
    const bool big = h[0] == 0 && h[3] == 92;
    if (!big && !(h[0] == 92 && h[3] == 0))
        return refuse("not a NIfTI-1 image: sizeof_hdr is not 348");
    if (std::memcmp(h + kMagic, "n+1\0", 4) != 0)
        return refuse("not a single-file NIfTI-1 image: the magic is not \"n+1\"");
    auto i16 = [&](int at) {
        return int16_t(big ? h[at] << 8 | h[at + 1] : h[at + 1] << 8 | h[at]);
    };
    auto f32 = [&](int at) { return double(decodeVoxel(h + at, {4, true, false}, big)); };
    const int dims = i16(kDim);
    if (dims < 3 || dims > 7)
        return refuse("expected a 3-D image, found " + std::to_string(dims) + " dimensions");
    for (int d = 4; d <= dims; ++d)
        if (i16(kDim + 2 * d) > 1)
            return refuse("only scalar 3-D images can be read, found a 4-D series");
    Volume v;
    v.nx = i16(kDim + 2), v.ny = i16(kDim + 4), v.nz = i16(kDim + 6);
    if (v.nx < 1 || v.ny < 1 || v.nz < 1) return refuse("the dimensions must be positive");

    // Geometry, in the order of precedence that the format defines, in RAS millimetres.
    double ras[3][4] = {};
    const int sformCode = i16(kSformCode), qformCode = i16(kQformCode);
    // A zero pixdim is one that was never set; a negative one has no meaning beyond its size.
    auto size = [&](int at) {
        double d = f32(at);
        return d == 0 ? 1.0 : std::fabs(d);
    };
    const double dx = size(kPixdim + 4), dy = size(kPixdim + 8), dz = size(kPixdim + 12);
    if (sformCode > 0) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                ras[r][c] = f32(kSrow + 16 * r + 4 * c);
    } else if (qformCode > 0) {
        // The reference library's arithmetic: a unit quaternion (b, c, d; a from them), the
        // voxel sizes, and qfac (pixdim[0], -1 or 1) for the handedness of k.
        const double qfac = f32(kPixdim) < 0 ? -1.0 : 1.0;
        nifti_dmat44 m = nifti_quatern_to_dmat44(
            f32(kQuatern), f32(kQuatern + 4), f32(kQuatern + 8), f32(kQuatern + 12),
            f32(kQuatern + 16), f32(kQuatern + 20), dx, dy, dz, qfac);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                ras[r][c] = m.m[r][c];
    } else {
        ras[0][0] = dx, ras[1][1] = dy, ras[2][2] = dz;
    }
    // RAS to LPS: x and y change sign.
    for (int r = 0; r < 3; ++r) {
        const double sign = r < 2 ? -1.0 : 1.0;
        for (int a = 0; a < 3; ++a)
            v.axes[a][r] = sign * ras[r][a];
        v.origin[r] = sign * ras[r][3];
    }
    if (!checkGeometry(path, v, error)) {
        std::fclose(file);
        return false;
    }

    // NIfTI-1 datatype codes of the scalar types.
    const std::map<int, VoxelType> types = {{2, {1, false, false}}, {256, {1, false, true}},
                                            {4, {2, false, true}},  {512, {2, false, false}},
                                            {8, {4, false, true}},  {768, {4, false, false}},
                                            {16, {4, true, true}},  {64, {8, true, true}}};
    auto type = types.find(i16(kDatatype));
    if (type == types.end())
        return refuse("unsupported voxel type (datatype " + std::to_string(i16(kDatatype)) + ")");
    const double offset = f32(kVoxOffset);
    if (!std::isfinite(offset) || offset < double(kHeaderSize) || offset > 1 << 24)
        return refuse("the voxel offset is not a valid position");
    unsigned char skip[4096];
    for (uint64_t left = uint64_t(offset) - kHeaderSize; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, sizeof skip));
        if (read(skip, n) != n) return refuse("the file ends before its voxels");
        left -= n;
    }
    // A zero slope means that the values are stored unscaled.
    double slope = f32(kSclSlope), intercept = f32(kSclInter);
    if (!std::isfinite(slope) || slope == 0) slope = 1, intercept = 0;
    if (!std::isfinite(intercept)) intercept = 0;
    const uint64_t available = gzip                          ? kUnknownSize
                               : fileSize > uint64_t(offset) ? fileSize - uint64_t(offset)
                                                             : 0;
    bool ok =
        readVoxels(path, &v, type->second, big, available, read, error, slope, intercept, progress);
    std::fclose(file);
    // Damage ends the inflated bytes early, which readVoxels can only call a short file.
    if (corrupt) ok = failWith(error, path, "the gzip data is corrupt");
    if (ok) *volume = std::move(v);
    return ok;
}
