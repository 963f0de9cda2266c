// GDCM's parse of one DICOM item, and the records that carry its result from the contained
// child (contained.h) to headmesh. Debian's GDCM asserts, overflows its stack on deep
// sequences and can loop on damaged files, so this code runs only in the child; the parent
// sees the records, which it checks as it would any outside input.

#include "headmesh/read/dicom.h"
#include "headmesh/read/voxels.h"

#include <gdcmAttribute.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmStringFilter.h>
#include <gdcmTrace.h>

#include <cstring>
#include <map>
#include <sstream>

namespace {

// ---- Records: length-prefixed strings, so any byte in a value travels unchanged ----------

void put(std::string* out, std::string_view text) {
    const uint64_t n = text.size();
    out->append(reinterpret_cast<const char*>(&n), sizeof n);
    out->append(text);
}

void putNumber(std::string* out, uint64_t n) {
    out->append(reinterpret_cast<const char*>(&n), sizeof n);
}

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
        if (!ok || n > bytes.size()) return ok = false, std::string();
        std::string s(bytes.substr(0, size_t(n)));
        bytes.remove_prefix(size_t(n));
        return s;
    }
};

// ---- The parse, in the child -----------------------------------------------------------------

const gdcm::Tag kPixelData(0x7fe0, 0x0010), kPerFrame(0x5200, 0x9230), kShared(0x5200, 0x9229);

const gdcm::Tag kTopTags[kHeaderFieldCount] = {
    {0x0008, 0x0016}, {0x0008, 0x0008}, {0x0008, 0x0060}, {0x0020, 0x000d}, {0x0008, 0x0020},
    {0x0008, 0x1030}, {0x0020, 0x000e}, {0x0020, 0x0011}, {0x0008, 0x103e}, {0x0018, 0x0086},
    {0x0020, 0x0100}, {0x0020, 0x0012}, {0x0020, 0x0013}, {0x0028, 0x0010}, {0x0028, 0x0011},
    {0x0028, 0x0008}, {0x0028, 0x0002}, {0x0028, 0x0100}, {0x0010, 0x0020}, {0x0010, 0x0010},
    {0x0008, 0x0032}, {0x0018, 0x9087}, {0x0018, 0x9089}, {0x0020, 0x9222}};

// Where each frame field lives: its tag at the top level of a single-frame image, and the
// functional group sequence that holds it in a multi-frame one.
struct FrameTag {
    gdcm::Tag tag, group;
};
const FrameTag kFrameTags[kFrameFieldCount] = {
    {{0x0020, 0x0032}, {0x0020, 0x9113}}, // Image Position (Patient), Plane Position
    {{0x0020, 0x0037}, {0x0020, 0x9116}}, // Image Orientation (Patient), Plane Orientation
    {{0x0028, 0x0030}, {0x0028, 0x9110}}, // Pixel Spacing, Pixel Measures
    {{0x0028, 0x1053}, {0x0028, 0x9145}}, // Rescale Slope, Pixel Value Transformation
    {{0x0028, 0x1052}, {0x0028, 0x9145}}, // Rescale Intercept
    {{0x0020, 0x9056}, {0x0020, 0x9111}}, // Stack ID, Frame Content
    {{0x0020, 0x9057}, {0x0020, 0x9111}}, // In-Stack Position Number
    {{0x0020, 0x9128}, {0x0020, 0x9111}}, // Temporal Position Index
    {{0x0018, 0x9082}, {0x0018, 0x9114}}, // Effective Echo Time, MR Echo
    {{0x0008, 0x9007}, {0x0018, 0x9226}}, // Frame Type, MR Image Frame Type
    {{0x0008, 0x9208}, {0x0018, 0x9226}}, // Complex Image Component
    {{0x0020, 0x9157}, {0x0020, 0x9111}}, // Dimension Index Values, Frame Content
    {{0x0000, 0x0000}, {0x0000, 0x0000}}, // the dimensions' values: see pointedValues
};

std::string valueOf(const gdcm::StringFilter& filter, const gdcm::DataSet& ds, gdcm::Tag tag) {
    if (!ds.FindDataElement(tag)) return "";
    const gdcm::DataElement& de = ds.GetDataElement(tag);
    if (de.IsEmpty() || de.GetVL().IsUndefined()) return "";
    return trim(filter.ToString(de));
}

// The first item of sequence `tag` in `ds`, or null.
const gdcm::DataSet* firstItem(const gdcm::DataSet& ds, gdcm::Tag tag) {
    if (!ds.FindDataElement(tag)) return nullptr;
    gdcm::SmartPointer<gdcm::SequenceOfItems> sq = ds.GetDataElement(tag).GetValueAsSQ();
    if (!sq || sq->GetNumberOfItems() < 1) return nullptr;
    return &sq->GetItem(1).GetNestedDataSet();
}

// One dimension of the Dimension Index Sequence: the tag its index counts values of, and the
// functional group sequence that holds that tag (none for a top-level one).
struct Dimension {
    gdcm::Tag pointer, group;
    std::string label;
};

template <uint16_t Group, uint16_t Element> gdcm::Tag tagAt(const gdcm::DataSet& ds) {
    const gdcm::Tag at(Group, Element);
    if (!ds.FindDataElement(at)) return gdcm::Tag(0, 0);
    gdcm::Attribute<Group, Element> a;
    a.SetFromDataElement(ds.GetDataElement(at));
    return a.GetNumberOfValues() > 0 ? a.GetValue() : gdcm::Tag(0, 0);
}

std::vector<Dimension> dimensionsOf(const gdcm::StringFilter& filter, const gdcm::DataSet& ds) {
    std::vector<Dimension> out;
    const gdcm::Tag sequence(0x0020, 0x9222);
    if (!ds.FindDataElement(sequence)) return out;
    gdcm::SmartPointer<gdcm::SequenceOfItems> sq = ds.GetDataElement(sequence).GetValueAsSQ();
    for (size_t i = 1; sq && i <= sq->GetNumberOfItems(); ++i) {
        const gdcm::DataSet& item = sq->GetItem(i).GetNestedDataSet();
        out.push_back({tagAt<0x0020, 0x9165>(item), tagAt<0x0020, 0x9167>(item),
                       valueOf(filter, item, gdcm::Tag(0x0020, 0x9421))});
    }
    return out;
}

std::string hex(const gdcm::Tag& t) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", unsigned(t.GetElementTag()));
    return text;
}

// The value a dimension points to for one frame: in the frame's own functional group, else
// the shared one, else at the top level.
std::string pointedValue(const gdcm::StringFilter& filter, const gdcm::DataSet& top,
                         const gdcm::DataSet& own, const gdcm::DataSet* shared,
                         const Dimension& d) {
    for (const gdcm::DataSet* groups : {&own, shared}) {
        const gdcm::DataSet* group = groups ? firstItem(*groups, d.group) : nullptr;
        if (group && group->FindDataElement(d.pointer)) return valueOf(filter, *group, d.pointer);
    }
    return valueOf(filter, top, d.pointer);
}

void readFrames(const gdcm::StringFilter& filter, const gdcm::DataSet& ds, DicomHeader* h) {
    const gdcm::DataSet* shared = firstItem(ds, kShared);
    gdcm::SmartPointer<gdcm::SequenceOfItems> perFrame;
    if (ds.FindDataElement(kPerFrame)) perFrame = ds.GetDataElement(kPerFrame).GetValueAsSQ();
    const size_t count = perFrame ? perFrame->GetNumberOfItems() : 0;
    h->multiFrame = shared || count > 0;
    if (!h->multiFrame) {
        std::array<std::string, kFrameFieldCount> frame;
        for (int f = 0; f < kDimensionPointed; ++f)
            frame[f] = valueOf(filter, ds, kFrameTags[f].tag);
        h->frames.push_back(frame);
        return;
    }
    const std::vector<Dimension> dimensions = dimensionsOf(filter, ds);
    for (const Dimension& d : dimensions)
        h->fields[kDimensions] +=
            hex(d.pointer) + " " + hex(d.group) + " " + d.label + kDimensionSeparator;
    for (size_t i = 1; i <= count; ++i) {
        const gdcm::DataSet& own = perFrame->GetItem(i).GetNestedDataSet();
        std::array<std::string, kFrameFieldCount> frame;
        for (int f = 0; f < kDimensionPointed; ++f) {
            for (const gdcm::DataSet* groups : {&own, shared}) {
                const gdcm::DataSet* group =
                    groups ? firstItem(*groups, kFrameTags[f].group) : nullptr;
                if (group) frame[f] = valueOf(filter, *group, kFrameTags[f].tag);
                if (!frame[f].empty()) break;
            }
        }
        for (const Dimension& d : dimensions)
            frame[kDimensionPointed] +=
                pointedValue(filter, ds, own, shared, d) + kDimensionSeparator;
        h->frames.push_back(frame);
    }
}

// Points GDCM's reader at the item: the file on disk, or the bytes that came with the request.
template <typename Reader>
void aim(Reader* reader, const std::string& path, std::istringstream* stream) {
    if (!path.empty())
        reader->SetFileName(path.c_str());
    else
        reader->SetStream(*stream);
}

std::string answerHeader(const std::string& path, const std::string& bytes) {
    DicomHeader h;
    std::istringstream stream(bytes);
    gdcm::Reader reader;
    aim(&reader, path, &stream);
    // The whole file, pixels too: only the Pixel Data element itself tells how many bytes of
    // pixels the file holds.
    if (!reader.Read()) return encodeHeader(h);
    h.parsed = true;
    const gdcm::File& file = reader.GetFile();
    const gdcm::DataSet& ds = file.GetDataSet();
    const gdcm::TransferSyntax& ts = file.GetHeader().GetDataSetTransferSyntax();
    h.compressed =
        ts.IsEncapsulated() || ts == gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian;
    gdcm::StringFilter filter;
    filter.SetFile(file);
    for (int f = 0; f < kDimensions; ++f)
        h.fields[f] = valueOf(filter, ds, kTopTags[f]);
    readFrames(filter, ds, &h);
    if (ds.FindDataElement(kPixelData)) {
        const gdcm::DataElement& pixels = ds.GetDataElement(kPixelData);
        h.hasPixels = !pixels.IsEmpty();
        if (const gdcm::ByteValue* bv = pixels.GetByteValue())
            h.pixelBytes = bv->GetLength();
        else
            h.compressed = true; // fragments
    }
    return encodeHeader(h);
}

std::string answerPixels(const std::string& path, const std::string& bytes) {
    DicomPixels p;
    std::istringstream stream(bytes);
    gdcm::ImageReader reader;
    aim(&reader, path, &stream);
    if (!reader.Read()) {
        p.problem = "GDCM cannot read the image";
        return encodePixels(p);
    }
    const gdcm::Image& image = reader.GetImage();
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    p.scalarType = int(format.GetScalarType());
    p.samples = format.GetSamplesPerPixel();
    p.columns = image.GetDimension(0);
    p.rows = image.GetDimension(1);
    p.frames = image.GetNumberOfDimensions() == 3 ? image.GetDimension(2) : 1;
    p.slope = image.GetSlope();
    p.intercept = image.GetIntercept();
    p.bytes.resize(image.GetBufferLength());
    if (!image.GetBuffer(p.bytes.data())) {
        p.problem = "GDCM cannot decode the pixels";
        p.bytes.clear();
        return encodePixels(p);
    }
    p.ok = true;
    return encodePixels(p);
}

} // namespace

std::string encodeHeader(const DicomHeader& h) {
    std::string out;
    putNumber(&out, h.parsed | h.compressed << 1 | h.hasPixels << 2 | h.multiFrame << 3);
    putNumber(&out, h.pixelBytes);
    for (const std::string& f : h.fields)
        put(&out, f);
    putNumber(&out, h.frames.size());
    for (const auto& frame : h.frames)
        for (const std::string& f : frame)
            put(&out, f);
    return out;
}

bool decodeHeader(std::string_view bytes, DicomHeader* h) {
    RecordReader r{bytes};
    const uint64_t flags = r.number();
    h->parsed = flags & 1, h->compressed = flags & 2, h->hasPixels = flags & 4;
    h->multiFrame = flags & 8;
    h->pixelBytes = r.number();
    for (std::string& f : h->fields)
        f = r.text();
    const uint64_t frames = r.number();
    // Each frame takes at least a length per field.
    if (!r.ok || frames > r.bytes.size() / (kFrameFieldCount * sizeof(uint64_t))) return false;
    h->frames.resize(size_t(frames));
    for (auto& frame : h->frames)
        for (std::string& f : frame)
            f = r.text();
    return r.ok && r.bytes.empty();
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
    if (!r.ok || n != r.bytes.size()) return false;
    p->view = r.bytes;
    return true;
}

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

std::string answerDicomRequest(const std::string& request) {
    // GDCM reports to standard error on its own; the user hears from headmesh instead.
    gdcm::Trace::WarningOff();
    gdcm::Trace::ErrorOff();
    gdcm::Trace::DebugOff();
    RecordReader r{std::string_view(request).substr(request.empty() ? 0 : 1)};
    const std::string path = r.text(), bytes = r.text();
    if (request.empty() || !r.ok) return "";
    return request[0] == 'H' ? answerHeader(path, bytes) : answerPixels(path, bytes);
}

bool voxelTypeOfScalar(int scalarType, VoxelType* type) {
    static const std::map<int, VoxelType> types = {{gdcm::PixelFormat::UINT8, {1, false, false}},
                                                   {gdcm::PixelFormat::INT8, {1, false, true}},
                                                   {gdcm::PixelFormat::UINT16, {2, false, false}},
                                                   {gdcm::PixelFormat::INT16, {2, false, true}},
                                                   {gdcm::PixelFormat::UINT32, {4, false, false}},
                                                   {gdcm::PixelFormat::INT32, {4, false, true}},
                                                   {gdcm::PixelFormat::FLOAT32, {4, true, true}},
                                                   {gdcm::PixelFormat::FLOAT64, {8, true, true}}};
    auto it = types.find(scalarType);
    if (it == types.end()) return false;
    *type = it->second;
    return true;
}
