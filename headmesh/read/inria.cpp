// INRIA images (.inr): a text header in 256-byte blocks, then the voxels.

#include "headmesh/read/voxels.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

namespace {

bool parsePositiveInt(const std::string& text, int* value) {
    return parseNumber(text, value) && *value > 0;
}

bool parsePositive(const std::string& text, float* value) {
    return parseNumber(text, value) && std::isfinite(*value) && *value > 0;
}

// "#INRIMAGE-4#{", KEY=VALUE lines, padding, "##}\n", in 256-byte blocks.
bool readInrKeys(const char* path, FILE* file, std::map<std::string, std::string>* keys,
                 std::string* error) {
    constexpr size_t kBlock = 256;
    // At most 16384 bytes are searched, so a large file without the end mark is refused early.
    constexpr size_t kMaxHeader = 64 * kBlock;
    std::string header;
    char block[kBlock];
    // The search covers all the text so far, not just the new block, because the end mark may
    // straddle two blocks. Reading whole blocks also leaves the stream at a multiple of 256, where
    // the voxels begin.
    while (header.find("##}\n") == std::string::npos) {
        if (header.size() >= kMaxHeader || std::fread(block, 1, kBlock, file) != kBlock)
            return failWith(error, path,
                            "not an INRIA image: no complete header ending in \"##}\"");
        header.append(block, kBlock);
    }
    if (header.rfind("#INRIMAGE-4#{", 0) != 0)
        return failWith(error, path, "not an INRIA image: it does not start with #INRIMAGE-4#{");
    // The end mark found above contains a line end, so find cannot fail here.
    size_t pos = header.find('\n') + 1;
    while (pos < header.size()) {
        size_t end = header.find('\n', pos);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(pos, end - pos);
        size_t eq = line.find('=');
        // Lines without "=", such as padding and the end mark, are passed over; a repeated key
        // keeps its last value.
        if (eq != std::string::npos) (*keys)[line.substr(0, eq)] = line.substr(eq + 1);
        pos = end + 1;
    }
    return true;
}

} // namespace

bool readInrImage(const char* path, Volume* volume, std::string* error, const Progress& progress,
                  bool leaveInFile) {
    uint64_t fileSize = 0;
    FileHandle file = openRegularStream(path, &fileSize, error);
    if (!file) return false;
    std::map<std::string, std::string> keys;
    if (!readInrKeys(path, file.get(), &keys, error)) return false;
    Volume v;
    v.patientFrame = false; // an INRIA header gives voxel sizes, no orientation
    int vdim = 1, bits = 32;
    std::string type = keys.count("TYPE") ? keys["TYPE"] : "float";
    std::string cpu = keys.count("CPU") ? keys["CPU"] : "decm";
    // Indexing the map gives a missing dimension as empty text.
    if (!parsePositiveInt(keys["XDIM"], &v.nx) || !parsePositiveInt(keys["YDIM"], &v.ny) ||
        !parsePositiveInt(keys["ZDIM"], &v.nz))
        return failWith(error, path, "XDIM, YDIM and ZDIM must be positive whole numbers");
    if (keys.count("VDIM") && (!parsePositiveInt(keys["VDIM"], &vdim) || vdim != 1))
        return failWith(error, path, "only scalar images (VDIM=1) can be read");
    if (keys.count("PIXSIZE")) {
        const std::string& p = keys["PIXSIZE"];
        // The number must be followed by exactly " bits": "16 bits" gives 16, while "16" or "16
        // bytes" gives 0, which the type check below refuses.
        auto r = std::from_chars(p.data(), p.data() + p.size(), bits);
        if (r.ec != std::errc() || std::strcmp(r.ptr, " bits") != 0) bits = 0;
    }
    // The format has no orientation: its axes are taken as L, P and S.
    const char* names[3] = {"VX", "VY", "VZ"};
    for (int a = 0; a < 3; ++a) {
        // Read in single precision, as the format's own tools do.
        float spacing = 1;
        if (keys.count(names[a]) && !parsePositive(keys[names[a]], &spacing))
            return failWith(error, path, std::string(names[a]) + " must be a positive number");
        // Only the diagonal is set: index axis a runs along coordinate a, with the spacing as its
        // length.
        v.axes[a][a] = spacing;
    }
    if (!checkGeometry(path, v, error)) return false;
    VoxelType t{bits / 8, type == "float", type == "signed fixed"};
    // The test is on bits and not on t.bytes, since the division rounds down: 12 bits would pass
    // as one byte.
    bool valid = t.isFloat ? (bits == 32 || bits == 64)
                           : (type == "unsigned fixed" || t.isSigned) &&
                                 (bits == 8 || bits == 16 || bits == 32);
    if (!valid)
        return failWith(error, path,
                        "unsupported voxel type \"" + type + "\" of " + std::to_string(bits) +
                            " bits");
    FILE* stream = file.get();
    // The header reader stopped right after the last header block, so a 1000-byte file with a
    // 256-byte header has 744 bytes left for voxels.
    const uint64_t at = uint64_t(std::ftell(stream));
    // Only "sun" and "sgi" mean big-endian; any other CPU value, or none, is read as
    // little-endian.
    bool ok = readVoxels(
        path, &v, t, cpu == "sun" || cpu == "sgi", fileSize > at ? fileSize - at : 0,
        [stream](unsigned char* to, size_t n) { return std::fread(to, 1, n, stream); }, error, 1, 0,
        progress, PlainVoxels{fileno(stream), at, leaveInFile});
    // The caller's volume is replaced only after everything was read, so a failure leaves it as it
    // was.
    if (ok) *volume = std::move(v);
    return ok;
}
