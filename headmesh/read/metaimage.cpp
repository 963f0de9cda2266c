// MetaImage (.mha, .mhd): "Key = Value" lines ending with ElementDataFile, then the voxels in
// the same file or in a file beside it.

#include "headmesh/read/voxels.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>

namespace {

// Exactly `count` numbers separated by blanks.
template <typename T> bool parseNumbers(const std::string& text, int count, T* out) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < count; ++i) {
        // from_chars does not skip leading blanks itself.
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        auto r = std::from_chars(p, end, out[i]);
        if (r.ec != std::errc()) return false;
        p = r.ptr;
        // from_chars accepts "inf" and "nan" for floating-point types, so they are refused here.
        if constexpr (std::is_floating_point_v<T>)
            if (!std::isfinite(out[i])) return false;
    }
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    // Anything left over is an error: "1 2 3 4" fails for a count of 3, and "2.5" fails as a
    // single whole number.
    return p == end;
}

// The first of the synonyms that the header has, or an empty string.
std::string anyOf(const std::map<std::string, std::string>& keys,
                  std::initializer_list<const char*> names) {
    // The order of names decides which synonym wins, not the order in the file.
    for (const char* name : names)
        if (auto it = keys.find(name); it != keys.end()) return it->second;
    // A missing key and an empty value look the same to callers, which then keep their defaults.
    return "";
}

using Keys = std::map<std::string, std::string>;

// The "Key = Value" lines up to ElementDataFile, which comes last.
bool readMetaKeys(const char* path, FILE* file, Keys* keys, std::string* error) {
    char line[4096];
    // Reading stops straight after the ElementDataFile line, so for LOCAL data the stream already
    // stands at the first voxel byte.
    while (!keys->count("ElementDataFile")) {
        if (!std::fgets(line, sizeof line, file))
            return failWith(error, path, "not a MetaImage header: no ElementDataFile line");
        std::string text = line;
        // Only the first "=" separates, so a value may itself contain one.
        size_t eq = text.find('=');
        if (eq == std::string::npos)
            return failWith(error, path,
                            "not a MetaImage header: \"" + trim(text) + "\" is not KEY = VALUE");
        (*keys)[trim(text.substr(0, eq))] = trim(text.substr(eq + 1));
        // Bounds the map when a file goes on giving new keys without ever reaching
        // ElementDataFile.
        if (keys->size() > 100)
            return failWith(error, path, "not a MetaImage header: too many keys");
    }
    return true;
}

// The size and geometry as ITK writes them, in LPS: the TransformMatrix lists the direction of
// each index axis in turn; Offset is the first voxel's position. AnatomicalOrientation is
// often wrong and is not read.
bool readMetaGeometry(const char* path, Keys& keys, Volume* v, std::string* error) {
    int dims[3];
    // Indexing adds an empty entry for a missing key, which is why keys is not const; parseNumbers
    // refuses the empty text. The dims are compared only once all three have been parsed.
    if (keys["NDims"] != "3" || !parseNumbers(keys["DimSize"], 3, dims) || dims[0] < 1 ||
        dims[1] < 1 || dims[2] < 1)
        return failWith(error, path, "expected NDims = 3 and three positive DimSize values");
    v->nx = dims[0], v->ny = dims[1], v->nz = dims[2];
    if (keys.count("ElementNumberOfChannels") && keys["ElementNumberOfChannels"] != "1")
        return failWith(error, path, "only scalar images can be read");
    // These defaults, unit spacing and axes along the coordinates, hold when the header lacks the
    // keys.
    double spacing[3] = {1, 1, 1}, direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::string text = anyOf(keys, {"ElementSpacing", "ElementSize"});
    if (!text.empty() && !parseNumbers(text, 3, spacing))
        return failWith(error, path,
                        "ElementSpacing must be three finite numbers, found \"" + text + "\"");
    text = anyOf(keys, {"TransformMatrix", "Rotation", "Orientation"});
    if (!text.empty() && !parseNumbers(text, 9, direction))
        return failWith(error, path,
                        "TransformMatrix must be nine finite numbers, found \"" + text + "\"");
    text = anyOf(keys, {"Offset", "Position", "Origin"});
    if (!text.empty() && !parseNumbers(text, 3, v->origin))
        return failWith(error, path, "Offset must be three finite numbers, found \"" + text + "\"");
    for (int a = 0; a < 3; ++a) {
        // The rows need not have unit length, as dividing by the length leaves only their
        // direction. A row "0 0 2" with spacing 3 has length 2 and gives the axis (0, 0, 3).
        const double length =
            std::hypot(direction[3 * a], direction[3 * a + 1], direction[3 * a + 2]);
        // Checked before the division below, which a zero row would break; negative spacing is
        // refused too.
        if (!(spacing[a] > 0) || !(length > 0))
            return failWith(error, path,
                            "ElementSpacing and each row of TransformMatrix must be nonzero");
        for (int r = 0; r < 3; ++r)
            v->axes[a][r] = spacing[a] * direction[3 * a + r] / length;
    }
    return checkGeometry(path, *v, error);
}

// Where the voxels are: after the header, or in the file that ElementDataFile names beside
// it, from HeaderSize on. *file becomes that file, positioned at the voxels.
struct MetaData {
    // Starts as the header file's own path and size; openMetaData changes both when the voxels are
    // in another file, so that later messages name the file that holds them.
    std::string path;
    uint64_t size = 0;
};

bool openMetaData(const char* path, Keys& keys, uint64_t need, bool compressed, FileHandle* file,
                  MetaData* data, std::string* error) {
    const std::string name = keys["ElementDataFile"];
    // *file stays open just behind the header, and HeaderSize is not looked at in this case.
    if (name == "LOCAL") return true;
    file->reset();
    // The data file must sit beside the header: a name from the file may not lead elsewhere.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        name == "LIST" || name.find('%') != std::string::npos)
        return failWith(error, path,
                        "ElementDataFile must name one file beside the header, found \"" + name +
                            "\"");
    // For a bare "scan.mhd" the parent path is empty, and the result is just the name.
    data->path = (std::filesystem::path(path).parent_path() / name).string();
    *file = openRegularStream(data->path.c_str(), &data->size, error);
    if (!*file) return false;
    // HeaderSize skips bytes before the voxels; -1 puts the voxels at the file's end.
    long long skip = 0;
    const std::string text = keys["HeaderSize"];
    if (!text.empty() && (!parseNumbers(text, 1, &skip) || skip < -1))
        return failWith(error, path,
                        "HeaderSize must be -1 or a whole number, found \"" + text + "\"");
    // With 1200 bytes in the file and 1000 needed, -1 becomes a skip of 200; a file that is too
    // short is read from its start. For compressed data need is the inflated size, which says
    // nothing about where the data begins, so -1 stays and no seek follows.
    if (skip == -1 && !compressed) skip = data->size >= need ? (long long)(data->size - need) : 0;
    // A skip equal to the file's size passes here and leaves no bytes for the voxels.
    if (skip > 0 && (uint64_t(skip) > data->size || std::fseek(file->get(), long(skip), SEEK_SET)))
        return failWith(error, path, "HeaderSize " + text + " is beyond the end of " + data->path);
    return true;
}

} // namespace

bool readMetaImage(const char* path, Volume* volume, std::string* error, const Progress& progress,
                   bool leaveInFile) {
    MetaData data{.path = path};
    FileHandle file = openRegularStream(path, &data.size, error);
    if (!file) return false;
    Keys keys;
    Volume v;
    if (!readMetaKeys(path, file.get(), &keys, error) || !readMetaGeometry(path, keys, &v, error))
        return false;
    // The fields are bytes per voxel, whether it is floating point, and whether it is signed.
    static const std::map<std::string, VoxelType> types = {
        {"MET_UCHAR", {1, false, false}},  {"MET_CHAR", {1, false, true}},
        {"MET_USHORT", {2, false, false}}, {"MET_SHORT", {2, false, true}},
        {"MET_UINT", {4, false, false}},   {"MET_INT", {4, false, true}},
        {"MET_FLOAT", {4, true, true}},    {"MET_DOUBLE", {8, true, true}}};
    auto type = types.find(keys["ElementType"]);
    if (type == types.end())
        return failWith(error, path, "unsupported ElementType \"" + keys["ElementType"] + "\"");
    // Anything but "true" in any letter case, a missing key included, means little-endian.
    const bool big =
        lowerCase(anyOf(keys, {"BinaryDataByteOrderMSB", "ElementByteOrderMSB"})) == "true";
    const bool compressed = lowerCase(keys["CompressedData"]) == "true";
    uint64_t count = 0;
    if (!voxelCount(v.nx, v.ny, v.nz, &count))
        return failWith(error, path, "the image is too large: " + keys["DimSize"] + " voxels");
    // The size of the voxels once inflated, whether or not the file stores them compressed.
    const uint64_t need = count * uint64_t(type->second.bytes);
    if (!openMetaData(path, keys, need, compressed, &file, &data, error)) return false;

    // Taken only now, because openMetaData may have closed the header's stream and put another in
    // file.
    FILE* stream = file.get();
    const long at = std::ftell(stream);
    // The length of compressed data does not tell how many voxels it holds, so no size is claimed.
    // The comparison keeps the unsigned subtraction from wrapping.
    const uint64_t available = compressed                 ? kUnknownSize
                               : data.size > uint64_t(at) ? data.size - uint64_t(at)
                                                          : 0;
    // Declared outside the source so that corrupt and reason can still be read after readVoxels
    // returns.
    InflateState inflated;
    ByteSource read = compressed ? inflatingSource(stream, &inflated)
                                 : ByteSource([stream](unsigned char* to, size_t n) {
                                       return std::fread(to, 1, n, stream);
                                   });
    // Compressed bytes are not voxels as they lie in the file, so no descriptor is offered for
    // them.
    const PlainVoxels plain{compressed ? -1 : fileno(stream), uint64_t(at), leaveInFile};
    bool ok =
        readVoxels(data.path, &v, type->second, big, available, read, error, 1, 0, progress, plain);
    // When the inflater found the data corrupt, its own reason is reported along with the expected
    // voxel count.
    if (!ok && inflated.corrupt)
        failWith(error, data.path,
                 "the compressed voxels do not inflate to " + std::to_string(count) + " voxels (" +
                     inflated.reason + ")");
    else if (ok && compressed)
        ok = finishCompressed(data.path, read, inflated, need, error);
    // Comes after finishCompressed, which can still turn success into failure; the caller's volume
    // changes only when both steps passed.
    if (ok) *volume = std::move(v);
    return ok;
}
