// The records that carry a DICOM item's parse from the contained child (contained.h) to
// headmesh.
// The parent sees only the records, which it checks as it would any outside input.

#include "headmesh/read/dicom.h"
#include "headmesh/read/voxels.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// ---- Records: length-prefixed strings, so any byte in a value travels unchanged ----------

void put(std::string* out, std::string_view text) {
    // The length goes out as eight bytes in the machine's own order, which RecordReader::number
    // copies straight back. "MR" thus becomes ten bytes: a length of 2, then the two letters.
    const uint64_t n = text.size();
    out->append(reinterpret_cast<const char*>(&n), sizeof n);
    out->append(text);
}

void putNumber(std::string* out, uint64_t n) {
    out->append(reinterpret_cast<const char*>(&n), sizeof n);
}

// Takes values off the front of a view that it does not own. Once ok turns false no later read
// sets it true again, so a caller may read several values in a row and test ok once.
struct RecordReader {
    std::string_view bytes;
    bool ok = true;

    uint64_t number() {
        uint64_t n = 0;
        if (bytes.size() < sizeof n) return ok = false, 0;
        std::memcpy(&n, bytes.data(), sizeof n);
        bytes.remove_prefix(sizeof n);
        return n;
    }
    std::string text() {
        const uint64_t n = number();
        // The length is compared as 64 bits, before the casts to size_t, so a false length ends in
        // ok = false and an empty string.
        if (!ok || n > bytes.size()) return ok = false, std::string();
        std::string s(bytes.substr(0, size_t(n)));
        bytes.remove_prefix(size_t(n));
        return s;
    }
};

} // namespace

// The record carries no field names or tags: decodeHeader must read the same values in the same
// order, so a change here needs its match there.
std::string encodeHeader(const DicomHeader& h) {
    std::string out;
    // One bit for each flag: a parsed multi-frame header with pixels gives 1 + 4 + 8 = 13.
    putNumber(&out,
              h.parsed | h.compressed << 1 | h.hasPixels << 2 | h.multiFrame << 3 | h.mosaic << 4);
    putNumber(&out, h.pixelBytes);
    for (const std::string& f : h.fields)
        put(&out, f);
    putNumber(&out, h.frames.size());
    for (const auto& frame : h.frames)
        for (const std::string& f : frame)
            put(&out, f);
    const PlainLayout& l = h.layout;
    for (uint64_t n : {uint64_t(l.plain), uint64_t(l.explicitVr), uint64_t(l.bitsAllocated),
                       uint64_t(l.bitsStored), uint64_t(l.highBit), uint64_t(l.isSigned)})
        putNumber(&out, n);
    // Raw bytes keep the exact double, with none of the rounding that a trip through text could
    // bring.
    out.append(reinterpret_cast<const char*>(&l.slope), sizeof l.slope);
    out.append(reinterpret_cast<const char*>(&l.intercept), sizeof l.intercept);
    return out;
}

// On false, *h may already be partly filled, so its contents count only when this returns true.
bool decodeHeader(std::string_view bytes, DicomHeader* h) {
    RecordReader r{bytes};
    const uint64_t flags = r.number();
    h->parsed = flags & 1, h->compressed = flags & 2, h->hasPixels = flags & 4;
    h->multiFrame = flags & 8;
    h->mosaic = flags & 16;
    h->pixelBytes = r.number();
    for (std::string& f : h->fields)
        f = r.text();
    const uint64_t frames = r.number();
    // Each frame takes at least a length per field.
    if (!r.ok || frames > r.bytes.size() / (kFrameFieldCount * sizeof(uint64_t))) return false;
    // The check above also bounds this allocation by the record's own size: a false count of
    // billions fails before memory is asked for.
    h->frames.resize(size_t(frames));
    for (auto& frame : h->frames)
        for (std::string& f : frame)
            f = r.text();
    PlainLayout& l = h->layout;
    l.plain = r.number() != 0;
    l.explicitVr = r.number() != 0;
    // Kept small whatever a damaged record holds; dicom_plain.cpp reads only 8 and 16 bits.
    l.bitsAllocated = int(std::min<uint64_t>(r.number(), 64));
    // The clamp comes before the narrowing: 2^32 + 16 becomes 64, where a bare cast to int would
    // give 16.
    l.bitsStored = int(std::min<uint64_t>(r.number(), 64));
    l.highBit = int(std::min<uint64_t>(r.number(), 64));
    l.isSigned = r.number() != 0;
    // Exactly the two doubles must be left, so a record with bytes to spare is refused like a
    // short one.
    if (!r.ok || r.bytes.size() != 2 * sizeof(double)) return false;
    std::memcpy(&l.slope, r.bytes.data(), sizeof(double));
    std::memcpy(&l.intercept, r.bytes.data() + sizeof(double), sizeof(double));
    return true;
}

std::string encodePixels(const DicomPixels& p) {
    std::string out;
    putNumber(&out, p.ok);
    put(&out, p.problem);
    for (uint64_t n : {uint64_t(p.scalarType), uint64_t(p.samples), uint64_t(p.columns),
                       uint64_t(p.rows), uint64_t(p.frames)})
        putNumber(&out, n);
    out.append(reinterpret_cast<const char*>(&p.slope), sizeof p.slope);
    out.append(reinterpret_cast<const char*>(&p.intercept), sizeof p.intercept);
    put(&out, p.bytes);
    return out;
}

// On success p->view points into the caller's `bytes`, which must outlive every use of the view;
// p->bytes is not filled.
bool decodePixels(std::string_view bytes, DicomPixels* p) {
    RecordReader r{bytes};
    p->ok = r.number() != 0;
    p->problem = r.text();
    p->scalarType = int(r.number());
    p->samples = int(r.number());
    p->columns = uint32_t(r.number());
    p->rows = uint32_t(r.number());
    p->frames = uint32_t(r.number());
    if (!r.ok || r.bytes.size() < 2 * sizeof(double)) return false;
    std::memcpy(&p->slope, r.bytes.data(), sizeof(double));
    std::memcpy(&p->intercept, r.bytes.data() + sizeof(double), sizeof(double));
    r.bytes.remove_prefix(2 * sizeof(double));
    // The pixels stay where they are: a slice's worth of copying saved on every file.
    const uint64_t n = r.number();
    // The pixels are the record's last value, so their length must equal what remains.
    if (!r.ok || n != r.bytes.size()) return false;
    p->view = r.bytes;
    return true;
}

// The item's bytes travel only when it has no path; otherwise the second string is empty and the
// child opens the path itself.
std::string headerRequest(const DicomItem& item, const std::string& bytes) {
    std::string request = "H";
    put(&request, item.path);
    put(&request, item.path.empty() ? std::string_view(bytes) : std::string_view());
    return request;
}

std::string pixelsRequest(const DicomItem& item, const std::string& bytes) {
    std::string request = headerRequest(item, bytes);
    request[0] = 'P';
    return request;
}

// An unlisted code returns false and leaves *type as it was.
bool voxelTypeOfScalar(int scalarType, VoxelType* type) {
    static const std::map<int, VoxelType> types = {
        {kScalarU8, {1, false, false}},  {kScalarI8, {1, false, true}},
        {kScalarU16, {2, false, false}}, {kScalarI16, {2, false, true}},
        {kScalarU32, {4, false, false}}, {kScalarI32, {4, false, true}},
        {kScalarF32, {4, true, true}},   {kScalarF64, {8, true, true}}};
    auto it = types.find(scalarType);
    if (it == types.end()) return false;
    *type = it->second;
    return true;
}

bool decodeRequest(const std::string& request, char* kind, std::string* path, std::string* bytes) {
    // An empty request keeps offset 0, since substr(1) on an empty view would throw; the reads
    // then fail through r.ok.
    RecordReader r{std::string_view(request).substr(request.empty() ? 0 : 1)};
    *path = r.text(), *bytes = r.text();
    *kind = request.empty() ? '\0' : request[0];
    return !request.empty() && r.ok && (*kind == 'H' || *kind == 'P');
}
