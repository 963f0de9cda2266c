// GDCM's parse of one DICOM item: the parser module (headmesh-dicom.so), which only the
// contained child (contained.h) loads. Debian's GDCM asserts, overflows its stack on deep
// sequences and can loop on damaged files, so this code runs only there; the parent sees the
// records (dicom_header.cpp), which it checks as it would any outside input. Keeping GDCM out
// of the program itself also spares every other run its dictionary's start-up.

#include "headmesh/read/dicom.h"
#include "headmesh/read/dicom_common.h"
#include "headmesh/read/voxels.h"

#include <gdcmAttribute.h>
#include <gdcmImageHelper.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmSplitMosaicFilter.h>
#include <gdcmStringFilter.h>
#include <gdcmTrace.h>

#include <map>
#include <sstream>

namespace {

// GDCM's scalar types as the records name them.
int scalarCode(gdcm::PixelFormat::ScalarType type) {
    static const std::map<gdcm::PixelFormat::ScalarType, int> codes = {
        {gdcm::PixelFormat::UINT8, kScalarU8},    {gdcm::PixelFormat::INT8, kScalarI8},
        {gdcm::PixelFormat::UINT16, kScalarU16},  {gdcm::PixelFormat::INT16, kScalarI16},
        {gdcm::PixelFormat::UINT32, kScalarU32},  {gdcm::PixelFormat::INT32, kScalarI32},
        {gdcm::PixelFormat::FLOAT32, kScalarF32}, {gdcm::PixelFormat::FLOAT64, kScalarF64}};
    auto it = codes.find(type);
    return it == codes.end() ? 0 : it->second;
}

// ---- The parse, in the child -----------------------------------------------------------------

const gdcm::Tag kPixelData(0x7fe0, 0x0010), kPerFrame(0x5200, 0x9230), kShared(0x5200, 0x9229);

const gdcm::Tag kTopTags[kHeaderFieldCount] = {
    {0x0008, 0x0016}, {0x0008, 0x0008}, {0x0008, 0x0060}, {0x0020, 0x000d}, {0x0008, 0x0020},
    {0x0008, 0x1030}, {0x0020, 0x000e}, {0x0020, 0x0011}, {0x0008, 0x103e}, {0x0018, 0x0086},
    {0x0020, 0x0100}, {0x0020, 0x0012}, {0x0020, 0x0013}, {0x0028, 0x0010}, {0x0028, 0x0011},
    {0x0028, 0x0008}, {0x0028, 0x0002}, {0x0028, 0x0100}, {0x0010, 0x0020}, {0x0010, 0x0010},
    {0x0008, 0x0032}, {0x0018, 0x9087}, {0x0018, 0x9089}, {0x0018, 0x0023}, {0x0018, 0x0020},
    {0x0018, 0x0021}, {0x0018, 0x0024}, {0x0018, 0x9005}, {0x0018, 0x0080}, {0x0018, 0x0081},
    {0x0018, 0x0082}, {0x0008, 0x9209}, {0x0019, 0x109c}, {0x0019, 0x10b3}, {0x0020, 0x9222},
    {0x0010, 0x0030}};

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
    {{0x0018, 0x0086}, {0x2005, 0x140f}}, // Echo Numbers, Philips' per-frame private group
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

// Whether the image is a Siemens mosaic: the slices of one volume as tiles of one image.
bool isMosaic(const std::string& imageType) {
    return ("\\" + imageType + "\\").find("\\MOSAIC\\") != std::string::npos;
}

// A mosaic split into its slices by GDCM (the tile count from the CSA header, else the
// acquisition matrix): the image of the slices, whose origin is the first slice's position
// and whose third axis runs along the slices in the order of its buffer. False when GDCM cannot.
bool splitMosaic(const gdcm::ImageReader& reader, gdcm::SplitMosaicFilter* filter) {
    if (gdcm::SplitMosaicFilter::GetNumberOfImagesInMosaic(reader.GetFile()) < 2) return false;
    filter->SetImage(reader.GetImage());
    filter->SetFile(reader.GetFile());
    return filter->Split() && filter->GetImage().GetNumberOfDimensions() == 3;
}

std::string numbers(const double* values, int count) {
    std::string text;
    char one[40];
    for (int i = 0; i < count; ++i) {
        std::snprintf(one, sizeof one, "%.9g", values[i]);
        text += (i ? "\\" : "") + std::string(one);
    }
    return text;
}

// A mosaic's slices as the frames of its header, each at its own position; its Rows and
// Columns become a slice's. Left as it is when GDCM cannot split it.
void splitMosaicHeader(const std::string& path, const std::string& bytes, DicomHeader* h) {
    std::istringstream stream(bytes);
    gdcm::ImageReader reader;
    if (path.empty())
        reader.SetStream(stream);
    else
        reader.SetFileName(path.c_str());
    gdcm::SplitMosaicFilter filter;
    if (!reader.Read() || !splitMosaic(reader, &filter)) return;
    const gdcm::Image& image = filter.GetImage();
    const double* cosines = image.GetDirectionCosines();
    const double step = image.GetSpacing(2);
    // The slices follow one another along the normal that the CSA header gives. The mosaic's
    // own Image Position is the corner of its whole grid: the first tile's corner lies half the
    // grid's extra columns and rows further along the rows and columns.
    double normal[3], corner[3], spacing[2], origin[3];
    bool inverted = false;
    const auto& top = h->frames.at(0);
    int64_t mosaicRows = 0, mosaicColumns = 0;
    if (!filter.ComputeMOSAICSliceNormal(normal, inverted) ||
        !parseValues(top[kPosition], 3, corner) || !parseValues(top[kPixelSpacing], 2, spacing) ||
        !parseWhole(h->fields[kRows], &mosaicRows) ||
        !parseWhole(h->fields[kColumns], &mosaicColumns))
        return;
    const double across = double(mosaicColumns - int64_t(image.GetDimension(0))) / 2 * spacing[1];
    const double down = double(mosaicRows - int64_t(image.GetDimension(1))) / 2 * spacing[0];
    for (int c = 0; c < 3; ++c)
        origin[c] = corner[c] + across * cosines[c] + down * cosines[3 + c];
    const std::array<std::string, kFrameFieldCount> whole = top;
    h->frames.clear();
    const unsigned slices = image.GetDimension(2);
    for (unsigned k = 0; k < slices; ++k) {
        // Where the normal runs against the rows and columns' own (a head-to-foot series),
        // GDCM's split gives the slices from the last.
        const double along = double(inverted ? slices - 1 - k : k) * step;
        double at[3];
        for (int c = 0; c < 3; ++c)
            at[c] = origin[c] + along * normal[c];
        std::array<std::string, kFrameFieldCount> frame = whole;
        frame[kPosition] = numbers(at, 3);
        frame[kOrientation] = numbers(cosines, 6);
        h->frames.push_back(frame);
    }
    h->fields[kColumns] = std::to_string(image.GetDimension(0));
    h->fields[kRows] = std::to_string(image.GetDimension(1));
    h->mosaic = true;
}

// Points GDCM's reader at the item: the file on disk, or the bytes that came with the request.
template <typename Reader>
void aim(Reader* reader, const std::string& path, std::istringstream* stream) {
    if (!path.empty())
        reader->SetFileName(path.c_str());
    else
        reader->SetStream(*stream);
}

// For an uncompressed little-endian single-frame image on disk, how its pixels are stored and
// the rescale GDCM's image reader would give them, so that the parent can read them itself.
PlainLayout plainLayout(const gdcm::File& file, const gdcm::TransferSyntax& ts,
                        const DicomHeader& h) {
    PlainLayout l;
    const bool little = ts == gdcm::TransferSyntax::ExplicitVRLittleEndian ||
                        ts == gdcm::TransferSyntax::ImplicitVRLittleEndian;
    if (!little || h.compressed || !h.hasPixels || h.multiFrame || h.mosaic) return l;
    const gdcm::PixelFormat format = gdcm::ImageHelper::GetPixelFormatValue(file);
    if (format.GetSamplesPerPixel() != 1) return l;
    l.explicitVr = ts == gdcm::TransferSyntax::ExplicitVRLittleEndian;
    l.bitsAllocated = format.GetBitsAllocated();
    l.bitsStored = format.GetBitsStored();
    l.highBit = format.GetHighBit();
    l.isSigned = format.GetPixelRepresentation() == 1;
    const std::vector<double> rescale = gdcm::ImageHelper::GetRescaleInterceptSlopeValue(file);
    if (rescale.size() != 2) return l;
    l.intercept = rescale[0], l.slope = rescale[1];
    l.plain = true;
    return l;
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
    if (!h.multiFrame && isMosaic(h.fields[kImageType])) splitMosaicHeader(path, bytes, &h);
    if (ds.FindDataElement(kPixelData)) {
        const gdcm::DataElement& pixels = ds.GetDataElement(kPixelData);
        h.hasPixels = !pixels.IsEmpty();
        if (const gdcm::ByteValue* bv = pixels.GetByteValue())
            h.pixelBytes = bv->GetLength();
        else
            h.compressed = true; // fragments
    }
    if (!path.empty()) h.layout = plainLayout(file, ts, h);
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
    // A mosaic comes back as its slices, in the order of its header's frames.
    gdcm::SplitMosaicFilter mosaic;
    gdcm::Attribute<0x0008, 0x0008> imageType;
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    std::string types;
    if (ds.FindDataElement(imageType.GetTag())) {
        imageType.SetFromDataElement(ds.GetDataElement(imageType.GetTag()));
        for (unsigned i = 0; i < imageType.GetNumberOfValues(); ++i)
            types += (i ? "\\" : "") + trim(imageType.GetValue(i).c_str());
    }
    const bool split = isMosaic(types) && splitMosaic(reader, &mosaic);
    const gdcm::Image& image = split ? mosaic.GetImage() : reader.GetImage();
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    p.scalarType = scalarCode(format.GetScalarType());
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

extern "C" const char* headmeshDicomToken() {
    return kDicomToken;
}

extern "C" void headmeshAnswerDicom(const char* request, size_t size, std::string* answer) {
    // GDCM reports to standard error on its own; the user hears from headmesh instead.
    gdcm::Trace::WarningOff();
    gdcm::Trace::ErrorOff();
    gdcm::Trace::DebugOff();
    char kind = 0;
    std::string path, bytes;
    if (!decodeRequest(std::string(request, size), &kind, &path, &bytes)) return answer->clear();
    *answer = kind == 'H' ? answerHeader(path, bytes) : answerPixels(path, bytes);
}
