// Input files built byte by byte, for tests that need a header exactly so: numbers in either
// byte order, NIfTI-1 headers and gzip streams.

#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include <zlib.h>

// The bytes of `value`, little-endian or big-endian.
template <typename T> std::string bytesOf(T value, bool big = false) {
    char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    if (big == (std::endian::native == std::endian::little)) std::reverse(b, b + sizeof(T));
    return std::string(b, sizeof(T));
}

// The fields of a single-file NIfTI-1 header that tests set; every other field is zero, which
// means no sform, no qform and no scaling.
struct NiftiFields {
    int16_t nx = 1, ny = 1, nz = 1;
    int16_t datatype = 16; // float32
    int16_t bitpix = 32;
    float spacing[3] = {1, 1, 1};
    float sclSlope = 0;
    bool big = false;
};

// The 348-byte header and the four bytes of an empty extension: the voxels follow at 352.
inline std::string niftiHeader(const NiftiFields& f) {
    std::string h(352, '\0');
    auto put = [&](size_t at, const std::string& b) { h.replace(at, b.size(), b); };
    put(0, bytesOf(int32_t(348), f.big));
    const int16_t dims[8] = {3, f.nx, f.ny, f.nz, 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i)
        put(40 + 2 * i, bytesOf(dims[i], f.big));
    put(70, bytesOf(f.datatype, f.big));
    put(72, bytesOf(f.bitpix, f.big));
    const float pixdim[4] = {1, f.spacing[0], f.spacing[1], f.spacing[2]};
    for (int i = 0; i < 4; ++i)
        put(76 + 4 * i, bytesOf(pixdim[i], f.big));
    put(108, bytesOf(352.0f, f.big));
    put(112, bytesOf(f.sclSlope, f.big));
    put(344, std::string("n+1\0", 4));
    return h;
}

// `data` as one gzip member.
inline std::string gzipped(const std::string& data, bool zlibWrapper = false) {
    std::string out(compressBound(uLong(data.size())) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, zlibWrapper ? 15 : 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
