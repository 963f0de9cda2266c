/*
 * Reads volume files into a Volume, with readVolume() choosing the reader by extension or, for a
 * folder, the DICOM reader. Each reader here follows the same path: parse and check the header,
 * work out how many voxel bytes the file can supply, then hand readVoxels() a callback that
 * delivers them in order. readVoxels() turns them into floats slab by slab. The result is built in
 * a local Volume and moved to the caller only on success, so a failed read leaves *volume
 * unchanged.
 */
#include "tools/isosurface.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include <zlib.h>

namespace {

// 2^31 voxels is already 8 GiB of floats; beyond that a header is not to be believed.
constexpr uint64_t kMaxVoxels = uint64_t(1) << 31;

bool fail(std::string* error, const std::string& path, const std::string& what) {
    *error = path + ": " + what;
    return false;
}

// from_chars takes no leading space or plus sign, and the pointer check refuses leftovers: "256"
// passes, while "256 ", "+256", "12.5" and an empty text do not. *value may already be overwritten
// when the result is false.
bool parsePositiveInt(const std::string& text, int* value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && *value > 0;
}

// from_chars also accepts "inf", which would pass the test for a positive value without isfinite.
bool parsePositiveFloat(const std::string& text, float* value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(*value) &&
           *value > 0;
}

struct VoxelType {
    int bytes = 0;
    bool isFloat = false, isSigned = false;
};

// One voxel at `p`, converted to float.
float decodeVoxel(const unsigned char* p, VoxelType type, bool bigEndian) {
    const int bytes = type.bytes;
    uint64_t raw = 0;
    for (int i = 0; i < bytes; ++i) {
        // Builds the number byte by byte, so the machine's own byte order does not matter. The
        // bytes 01 02 give 0x0102 = 258 as big-endian and 0x0201 = 513 as little-endian.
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
    // Moves the sign bit to the top and shifts back arithmetically, which copies it down: a 2-byte
    // 0xFFFE is shifted by 48 each way and becomes -2.
    int64_t value = int64_t(raw << (64 - 8 * bytes)) >> (64 - 8 * bytes);
    return float(value);
}

// Checks the size, then reads nx * ny * nz voxels from `read`, which fills a buffer and
// returns how many bytes it gave, and applies value * slope + intercept. The file is read a
// slab at a time, so only the floats are ever held whole.
// `available` is how many bytes the file still holds, checked before anything is allocated.
template <typename Read>
bool readVoxels(const std::string& path, Volume* v, VoxelType type, bool bigEndian,
                uint64_t available, Read read, std::string* error, double slope = 1,
                double intercept = 0) {
    uint64_t count = uint64_t(v->nx) * uint64_t(v->ny) * uint64_t(v->nz);
    // Comes before the byte test: with count at most 2^31 and voxels of at most 8 bytes, count *
    // bytes stays within 2^34.
    if (count > kMaxVoxels)
        return fail(error, path, "the image is too large: " + std::to_string(count) + " voxels");
    if (count * type.bytes > available)
        return fail(error, path, "the file ends before its " + std::to_string(count) + " voxels");
    // The order matters. reserve() gets the block without writing to it, the advice must reach the
    // kernel before the first write, and resize() then fills the same block with zeros without
    // moving it.
    v->values.reserve(count);
    adviseHugePages(v->values.data(), count * sizeof(float));
    v->values.resize(count);
    const bool scaled = slope != 1 || intercept != 0;
    // 2^18 voxels a slab: a 512 x 512 x 100 volume is read in 100 steps, and the byte buffer stays
    // at 2 MiB or less.
    constexpr uint64_t kSlab = 1 << 18;
    std::vector<unsigned char> raw(std::min(count, kSlab) * type.bytes);
    for (uint64_t first = 0; first < count; first += kSlab) {
        const uint64_t n = std::min(kSlab, count - first);
        float* out = &v->values[first];
        // Native floats, the common case, go straight into place.
        const bool native = type.isFloat && type.bytes == 4 &&
                            bigEndian == (std::endian::native == std::endian::big);
        unsigned char* to = native ? reinterpret_cast<unsigned char*>(out) : raw.data();
        if (read(to, n * type.bytes) != n * type.bytes) {
            v->values.clear();
            return fail(error, path,
                        "the file ends before its " + std::to_string(count) + " voxels");
        }
        if (!native)
            for (uint64_t i = 0; i < n; ++i)
                out[i] = decodeVoxel(&raw[i * type.bytes], type, bigEndian);
        if (scaled)
            for (uint64_t i = 0; i < n; ++i)
                out[i] = float(out[i] * slope + intercept);
    }
    return true;
}

// Bytes from the current position of `file` to its end.
uint64_t bytesLeft(FILE* file) {
    // The position is put back at the end, since the caller goes on reading from there. If the
    // position or the end cannot be found the result is 0, which readVoxels() then refuses as a
    // file too short.
    long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
    long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return end > here ? uint64_t(end - here) : 0;
}

// The cast matters because tolower() is undefined for most negative values, which a plain char may
// hold for non-ASCII bytes.
std::string lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

} // namespace

bool readInrImage(const char* path, Volume* volume, std::string* error) {
    // "#INRIMAGE-4#{", KEY=VALUE lines, padding, "##}\n", in 256-byte blocks.
    constexpr size_t kBlock = 256;
    constexpr size_t kMaxHeader = 64 * kBlock;
    FILE* file = std::fopen(path, "rb");
    if (!file) return fail(error, path, std::string("cannot open: ") + std::strerror(errno));
    std::string header;
    char block[kBlock];
    // Reads whole blocks until the end marker shows up, so the file then stands at the first voxel
    // after the padded header. The 16 KiB limit ends the search in a file of another kind.
    while (header.find("##}\n") == std::string::npos) {
        if (header.size() >= kMaxHeader || std::fread(block, 1, kBlock, file) != kBlock) {
            std::fclose(file);
            return fail(error, path, "not an INRIA image: no complete header ending in \"##}\"");
        }
        header.append(block, kBlock);
    }
    if (header.rfind("#INRIMAGE-4#{", 0) != 0) {
        std::fclose(file);
        return fail(error, path, "not an INRIA image: it does not start with #INRIMAGE-4#{");
    }
    std::map<std::string, std::string> keys;
    // The loop above found "##}\n", so a newline exists. Starting after the first one leaves out
    // the opening "#INRIMAGE-4#{" line.
    size_t pos = header.find('\n') + 1;
    while (pos < header.size()) {
        size_t end = header.find('\n', pos);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
        pos = end + 1;
    }
    Volume v;
    int vdim = 1, bits = 32;
    std::string type = keys.count("TYPE") ? keys["TYPE"] : "float";
    std::string cpu = keys.count("CPU") ? keys["CPU"] : "decm";
    auto refuse = [&](const std::string& what) {
        std::fclose(file);
        return fail(error, path, what);
    };
    // operator[] gives an empty string for a missing key, which parsePositiveInt() refuses, so the
    // three sizes are mandatory while the keys below are optional.
    if (!parsePositiveInt(keys["XDIM"], &v.nx) || !parsePositiveInt(keys["YDIM"], &v.ny) ||
        !parsePositiveInt(keys["ZDIM"], &v.nz))
        return refuse("XDIM, YDIM and ZDIM must be positive whole numbers");
    if (keys.count("VDIM") && (!parsePositiveInt(keys["VDIM"], &vdim) || vdim != 1))
        return refuse("only scalar images (VDIM=1) can be read");
    if (keys.count("PIXSIZE")) {
        const std::string& p = keys["PIXSIZE"];
        // from_chars stops after the digits, and the rest has to be exactly " bits". "16 bits"
        // gives 16; a bare "16" gives 0, which the validity test below refuses.
        auto r = std::from_chars(p.data(), p.data() + p.size(), bits);
        if (r.ec != std::errc() || std::strcmp(r.ptr, " bits") != 0) bits = 0;
    }
    const char* axes[3] = {"VX", "VY", "VZ"};
    for (int a = 0; a < 3; ++a)
        if (keys.count(axes[a]) && !parsePositiveFloat(keys[axes[a]], &v.spacing[a]))
            return refuse(std::string(axes[a]) + " must be a positive number");
    // 12 bits would give 1 byte by this division, so the validity test has to look at bits and not
    // at bytes.
    VoxelType t{bits / 8, type == "float", type == "signed fixed"};
    bool valid = t.isFloat ? (bits == 32 || bits == 64)
                           : (type == "unsigned fixed" || t.isSigned) &&
                                 (bits == 8 || bits == 16 || bits == 32);
    if (!valid)
        return refuse("unsupported voxel type \"" + type + "\" of " + std::to_string(bits) +
                      " bits");
    // Only "sun" and "sgi" are read as big-endian; other CPU names, or none, mean little-endian.
    // bytesLeft() counts from the first voxel, because the header loop stopped there.
    bool ok = readVoxels(
        path, &v, t, cpu == "sun" || cpu == "sgi", bytesLeft(file),
        [&](unsigned char* to, size_t n) { return std::fread(to, 1, n, file); }, error);
    std::fclose(file);
    if (ok) *volume = std::move(v);
    return ok;
}

bool readNiftiImage(const char* path, Volume* volume, std::string* error) {
    // The bytes the file holds: its size, or for gzip the size its trailer gives (modulo 2^32).
    uint64_t fileSize = 0, inflatedSize = 0;
    bool gzip = false;
    if (FILE* f = std::fopen(path, "rb")) {
        unsigned char magic[2] = {0, 0}, trailer[4] = {0, 0, 0, 0};
        gzip = std::fread(magic, 1, 2, f) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
        // bytesLeft() starts counting after the two magic bytes, so they are added back.
        fileSize = bytesLeft(f) + 2;
        if (gzip && std::fseek(f, -4, SEEK_END) == 0 && std::fread(trailer, 1, 4, f) == 4)
            inflatedSize = uint64_t(trailer[0]) | uint64_t(trailer[1]) << 8 |
                           uint64_t(trailer[2]) << 16 | uint64_t(trailer[3]) << 24;
        std::fclose(f);
    }
    // zlib reads plain files as they are, so .nii and .nii.gz take the same path.
    gzFile file = gzopen(path, "rb");
    if (!file) return fail(error, path, std::string("cannot open: ") + std::strerror(errno));
    auto refuse = [&](const std::string& what) {
        gzclose(file);
        return fail(error, path, what);
    };
    unsigned char h[348];
    if (gzread(file, h, sizeof h) != int(sizeof h)) return refuse("not a NIfTI-1 image: too short");
    // sizeof_hdr is 348 in the file's own byte order.
    bool big = h[0] == 0 && h[3] == 92;
    // 348 is 0x0000015C, so its first byte is 0x5C = 92 in little-endian order and its last byte
    // is 92 in big-endian order. The same choice then governs the header numbers and the voxels.
    if (!big && !(h[0] == 92 && h[3] == 0))
        return refuse("not a NIfTI-1 image: sizeof_hdr is not 348");
    if (std::memcmp(h + 344, "n+1\0", 4) != 0)
        return refuse("not a single-file NIfTI-1 image: the magic is not \"n+1\"");
    auto i16 = [&](int at) {
        return int16_t(big ? h[at] << 8 | h[at + 1] : h[at + 1] << 8 | h[at]);
    };
    auto f32 = [&](int at) { return decodeVoxel(h + at, {4, true, false}, big); };
    // The short at 40 is the number of dimensions, and the sizes follow at 42, 44, 46 and on. A
    // 4-D header whose fourth size is 1 is accepted as a single volume.
    int dims = i16(40);
    if (dims < 3 || dims > 7)
        return refuse("expected a 3-D image, found " + std::to_string(dims) + " dimensions");
    for (int d = 4; d <= dims; ++d)
        if (i16(40 + 2 * d) > 1)
            return refuse("only scalar 3-D images can be read, found a 4-D series");
    Volume v;
    v.nx = i16(42), v.ny = i16(44), v.nz = i16(46);
    if (v.nx < 1 || v.ny < 1 || v.nz < 1) return refuse("the dimensions must be positive");
    for (int a = 0; a < 3; ++a) {
        // The sign of the spacing is dropped, and a zero or non-finite one becomes 1 instead of an
        // error.
        float s = std::fabs(f32(80 + 4 * a));
        v.spacing[a] = std::isfinite(s) && s > 0 ? s : 1.0f;
    }
    // NIfTI-1 datatype codes of the scalar types.
    const std::map<int, VoxelType> types = {{2, {1, false, false}}, {256, {1, false, true}},
                                            {4, {2, false, true}},  {512, {2, false, false}},
                                            {8, {4, false, true}},  {768, {4, false, false}},
                                            {16, {4, true, true}},  {64, {8, true, true}}};
    auto type = types.find(i16(70));
    if (type == types.end())
        return refuse("unsupported voxel type (datatype " + std::to_string(i16(70)) + ")");
    const VoxelType t = type->second;
    // Voxels cannot begin inside the 348-byte header, and the 2^24 limit keeps the skip buffer
    // below 16 MiB. With an offset of 352, four bytes are read and dropped.
    float offset = f32(108);
    if (!std::isfinite(offset) || offset < 348 || offset > 1 << 24)
        return refuse("the voxel offset is not a valid position");
    std::vector<unsigned char> skip(size_t(offset) - 348);
    if (!skip.empty() && gzread(file, skip.data(), unsigned(skip.size())) != int(skip.size()))
        return refuse("the file ends before its voxels");
    // A zero slope means that the values are stored unscaled.
    double slope = f32(112), intercept = f32(116);
    // The intercept is reset together with the slope, so one stored beside a zero slope is
    // ignored.
    if (!std::isfinite(slope) || slope == 0) slope = 1, intercept = 0;
    if (!std::isfinite(intercept)) intercept = 0;
    uint64_t need = uint64_t(v.nx) * uint64_t(v.ny) * uint64_t(v.nz) * t.bytes;
    // For gzip the whole inflated size must match: 256 x 256 x 100 voxels of 2 bytes at offset 352
    // need 13,107,200 + 352 = 13,107,552 in the trailer. A mismatch gives 0, so readVoxels()
    // refuses before it allocates. A plain file may be longer than needed.
    uint64_t available =
        gzip ? (((uint64_t(offset) + need) & 0xffffffffu) == inflatedSize ? need : 0)
        : fileSize > uint64_t(offset) ? fileSize - uint64_t(offset)
                                      : 0;
    bool ok = readVoxels(
        path, &v, t, big, available,
        [&](unsigned char* to, size_t n) {
            // gzread() may give less than asked and returns an int, so the loop asks for at most
            // 2^30 bytes at a time. An end or an error stops it, and the short count makes
            // readVoxels() fail.
            size_t done = 0;
            while (done < n) {
                unsigned part = unsigned(std::min<size_t>(n - done, 1u << 30));
                int got = gzread(file, to + done, part);
                if (got <= 0) break;
                done += size_t(got);
            }
            return done;
        },
        error, slope, intercept);
    gzclose(file);
    if (ok) *volume = std::move(v);
    return ok;
}

bool readMetaImage(const char* path, Volume* volume, std::string* error) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return fail(error, path, std::string("cannot open: ") + std::strerror(errno));
    auto refuse = [&](const std::string& what) {
        std::fclose(file);
        return fail(error, path, what);
    };
    std::map<std::string, std::string> keys;
    char line[4096];
    // Keys up to ElementDataFile, which comes last.
    while (!keys.count("ElementDataFile")) {
        // Reading stops right after the ElementDataFile line, which is where the voxels of a LOCAL
        // file begin.
        if (!std::fgets(line, sizeof line, file))
            return refuse("not a MetaImage header: no ElementDataFile line");
        std::string text = line;
        size_t eq = text.find('=');
        if (eq == std::string::npos)
            return refuse("not a MetaImage header: \"" + trim(text) + "\" is not KEY = VALUE");
        keys[trim(text.substr(0, eq))] = trim(text.substr(eq + 1));
        if (keys.size() > 100) return refuse("not a MetaImage header: too many keys");
    }
    Volume v;
    std::istringstream dims(keys["DimSize"]);
    if (keys["NDims"] != "3" || !(dims >> v.nx >> v.ny >> v.nz) || v.nx < 1 || v.ny < 1 || v.nz < 1)
        return refuse("expected NDims = 3 and three positive DimSize values");
    if (keys.count("ElementNumberOfChannels") && keys["ElementNumberOfChannels"] != "1")
        return refuse("only scalar images can be read");
    // ElementSize stands in when ElementSpacing is absent; without either, the spacing stays 1.
    std::string spacing =
        keys.count("ElementSpacing") ? keys["ElementSpacing"] : keys["ElementSize"];
    if (!spacing.empty()) {
        std::istringstream s(spacing);
        for (float& d : v.spacing)
            if (!(s >> d) || !std::isfinite(d) || d <= 0)
                return refuse("ElementSpacing must be three positive numbers");
    }
    const std::map<std::string, VoxelType> types = {
        {"MET_UCHAR", {1, false, false}},  {"MET_CHAR", {1, false, true}},
        {"MET_USHORT", {2, false, false}}, {"MET_SHORT", {2, false, true}},
        {"MET_UINT", {4, false, false}},   {"MET_INT", {4, false, true}},
        {"MET_FLOAT", {4, true, true}},    {"MET_DOUBLE", {8, true, true}}};
    auto type = types.find(keys["ElementType"]);
    if (type == types.end())
        return refuse("unsupported ElementType \"" + keys["ElementType"] + "\"");
    std::string order = keys.count("BinaryDataByteOrderMSB") ? keys["BinaryDataByteOrderMSB"]
                                                             : keys["ElementByteOrderMSB"];
    bool big = lower(order) == "true";
    bool compressed = lower(keys["CompressedData"]) == "true";
    std::string data = keys["ElementDataFile"];
    std::vector<unsigned char> bytes;
    if (data == "LOCAL") {
        char buffer[1 << 16];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(file);
    } else {
        // The header is closed here, so failures from now on call fail() directly; refuse() would
        // close it a second time.
        std::fclose(file);
        // The data file must sit beside the header: a name from the file may not lead elsewhere.
        if (data.empty() || data.find('/') != std::string::npos || data == "." || data == ".." ||
            data == "LIST" || data.find('%') != std::string::npos)
            return fail(error, path,
                        "ElementDataFile must name one file beside the header, found \"" + data +
                            "\"");
        std::string dataPath = (std::filesystem::path(path).parent_path() / data).string();
        FILE* raw = std::fopen(dataPath.c_str(), "rb");
        if (!raw) return fail(error, dataPath, std::string("cannot open: ") + std::strerror(errno));
        char buffer[1 << 16];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, raw)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(raw);
    }
    uint64_t count = uint64_t(v.nx) * uint64_t(v.ny) * uint64_t(v.nz);
    // readVoxels() repeats this test, but the compressed branch allocates from count before it
    // gets there.
    if (count > kMaxVoxels)
        return fail(error, path, "the image is too large: " + std::to_string(count) + " voxels");
    if (compressed) {
        // Deflate shrinks data by at most about 1032 to 1; a header claiming more is false.
        if (count * type->second.bytes > uint64_t(bytes.size()) * 1032 + 1024)
            return fail(error, path,
                        "the compressed voxels are too few for " + std::to_string(count) +
                            " voxels");
        std::vector<unsigned char> out(count * type->second.bytes);
        // uncompress() takes the buffer's capacity in size and replaces it with the bytes written,
        // so a stream that ends early shows up as a smaller size.
        uLongf size = uLongf(out.size());
        if (uncompress(out.data(), &size, bytes.data(), uLong(bytes.size())) != Z_OK ||
            size != out.size())
            return fail(error, path,
                        "the compressed voxels do not inflate to " + std::to_string(count) +
                            " voxels");
        bytes.swap(out);
    }
    // Lives outside the callback, which holds it by reference, and carries the read position from
    // one slab to the next.
    size_t at = 0;
    bool ok = readVoxels(
        path, &v, type->second, big, bytes.size(),
        [&](unsigned char* to, size_t n) {
            n = std::min(n, bytes.size() - at);
            std::memcpy(to, bytes.data() + at, n);
            at += n;
            return n;
        },
        error);
    if (ok) *volume = std::move(v);
    return ok;
}

bool readVolume(const char* path, Volume* volume, std::string* error) {
    std::string name = lower(path);
    // Extensions are tested before the folder check, so a folder whose name ends in .nii goes to
    // the NIfTI reader. The lower-case copy serves only the comparison; the path is opened as
    // given.
    if (endsWith(name, ".inr")) return readInrImage(path, volume, error);
    if (endsWith(name, ".nii") || endsWith(name, ".nii.gz"))
        return readNiftiImage(path, volume, error);
    if (endsWith(name, ".mha") || endsWith(name, ".mhd")) return readMetaImage(path, volume, error);
    std::error_code ec;
    // With the error_code argument a failed lookup gives false instead of throwing, so a path that
    // does not exist ends in the message below.
    if (std::filesystem::is_directory(path, ec)) return readDicomSeries(path, volume, error);
    return fail(error, path,
                "unknown volume format: expected .inr, .nii, .nii.gz, .mha, .mhd or a folder of "
                "DICOM slices");
}
