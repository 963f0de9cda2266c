// The frames of one DICOM item, from its header record: each checked, placed in the patient,
// and labelled with what tells it from the other frames at its position. Pure: it sees only
// the header records, never a file.

#include "headmesh/read/dicom.h"
#include "headmesh/read/dicom_common.h"
#include "headmesh/read/voxels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

namespace {

// An image refused a place, with the reason; the caller names its file.
ItemKind unplaced(std::string* why, const std::string& what) {
    failBecause(why, what);
    return ItemKind::Unplaced;
}

// Checks one frame's geometry; false with the reason.
bool plausibleGeometry(const DicomFrame& f, std::string* why) {
    for (double p : f.position)
        if (std::fabs(p) > kFarthestMillimetres)
            return failBecause(why, "Image Position (Patient) " + point(f.position) + " is absurd");
    const double* o = f.orientation;
    const double row = std::hypot(o[0], o[1], o[2]), column = std::hypot(o[3], o[4], o[5]);
    const double dot = o[0] * o[3] + o[1] * o[4] + o[2] * o[5];
    if (std::fabs(row - 1) > kUnitDirection || std::fabs(column - 1) > kUnitDirection ||
        std::fabs(dot) > kUnitDirection)
        return failBecause(why,
                           "Image Orientation (Patient) is not two perpendicular unit directions");
    for (double s : f.spacing)
        if (!(s >= kLeastSpacing && s <= kMostSpacing))
            return failBecause(why, "Pixel Spacing " + number(f.spacing[0]) + "\\" +
                                        number(f.spacing[1]) + " mm is zero or absurd");
    return true;
}

// What the whole image's header says about its pixels: Frames when its frames may be placed,
// with its matrix in *rows and *columns.
ItemKind checkImage(const DicomHeader& h, int64_t* rows, int64_t* columns, std::string* why) {
    int64_t count = 1, bits = 16, samples = 1;
    if (!h.parsed || !h.hasPixels || !parseWhole(h.fields[kRows], rows) ||
        !parseWhole(h.fields[kColumns], columns) || h.frames.empty())
        return ItemKind::NotImage;
    if (h.fields[kImageType].find("LOCALIZER") != std::string::npos) return ItemKind::Localizer;
    if (!h.fields[kSamplesPerPixel].empty() &&
        (!parseWhole(h.fields[kSamplesPerPixel], &samples) || samples != 1))
        return ItemKind::Colour;
    if (!h.fields[kFrames].empty() && !parseWhole(h.fields[kFrames], &count))
        return unplaced(why, "Number of Frames \"" + h.fields[kFrames] + "\" is not a number");
    if (!h.fields[kBitsAllocated].empty()) parseWhole(h.fields[kBitsAllocated], &bits);
    if (*rows < 1 || *columns < 1 || count < 1 || *rows > 65535 || *columns > 65535 ||
        count > 1000000 || bits < 1 || bits > 64)
        return unplaced(why, "Rows, Columns, Number of Frames or Bits Allocated is out of range");
    // Uncompressed pixels must be present in full; compressed ones are decoded under the
    // contained child's memory budget.
    const uint64_t need =
        uint64_t(*rows) * uint64_t(*columns) * uint64_t(count) * uint64_t(bits) / 8;
    if (!h.compressed && need > h.pixelBytes)
        return unplaced(why, std::to_string(*columns) + " x " + std::to_string(*rows) + " x " +
                                 std::to_string(count) + " pixels need " + std::to_string(need) +
                                 " bytes, and the file holds " + std::to_string(h.pixelBytes));
    if (h.multiFrame && int64_t(h.frames.size()) != count)
        return unplaced(why, "Number of Frames is " + std::to_string(count) +
                                 ", and the Per-frame Functional Groups describe " +
                                 std::to_string(h.frames.size()));
    if (!h.multiFrame && count != 1)
        return unplaced(why,
                        "a multi-frame image without functional groups: no position per frame");
    return ItemKind::Frames;
}

// Frame i's place in the patient: Frames, or Unplaced with *why (left empty for an image that
// has no place at all, such as a secondary capture).
ItemKind placeFrame(const DicomHeader& h, size_t i, DicomFrame* f, std::string* why) {
    const auto& ff = h.frames[i];
    if (ff[kPosition].empty() || ff[kOrientation].empty()) {
        // A secondary capture has no place; a frame of a multi-frame image must have one.
        if (h.multiFrame)
            failBecause(why, "frame " + std::to_string(i + 1) +
                                 " has no Plane Position and Orientation");
        return ItemKind::Unplaced;
    }
    if (!parseValues(ff[kPosition], 3, f->position))
        return unplaced(why, "Image Position (Patient) \"" + ff[kPosition] +
                                 "\" is not three finite numbers");
    if (!parseValues(ff[kOrientation], 6, f->orientation))
        return unplaced(why, "Image Orientation (Patient) \"" + ff[kOrientation] +
                                 "\" is not six finite numbers");
    if (!ff[kPixelSpacing].empty() && !parseValues(ff[kPixelSpacing], 2, f->spacing))
        return unplaced(why, "Pixel Spacing \"" + ff[kPixelSpacing] + "\" is not two numbers");
    if (!plausibleGeometry(*f, why)) return ItemKind::Unplaced;
    f->hasRescale = parseValues(ff[kRescaleSlope], 1, &f->slope) &&
                    parseValues(ff[kRescaleIntercept], 1, &f->intercept);
    if (!f->hasRescale) f->slope = 1, f->intercept = 0;
    return ItemKind::Frames;
}

// A complex component by its name, or by the letter that classic Image Types give it (M, P, R,
// I) in their third value or later; empty when nothing says.
std::string complexComponent(const std::string& component, const std::string& imageType) {
    static const char* const kNames[][2] = {{"MAGNITUDE", "M"},
                                            {"PHASE", "P"},
                                            {"REAL", "R"},
                                            {"IMAGINARY", "I"},
                                            {"PHASE", "PHASE MAP"}};
    if (!component.empty()) return component;
    size_t at = 0;
    for (int value = 0; at <= imageType.size(); ++value) {
        const size_t end = std::min(imageType.find('\\', at), imageType.size());
        const std::string_view token = std::string_view(imageType).substr(at, end - at);
        for (const auto& name : kNames)
            if (value >= 2 && (token == name[0] || token == name[1])) return name[0];
        at = end + 1;
    }
    return "";
}

// The `index`-th of `text`'s values separated by `separator`; empty when there are fewer.
std::string valueAt(const std::string& text, size_t index, char separator) {
    size_t at = 0;
    for (size_t k = 0; k < index; ++k) {
        at = text.find(separator, at);
        if (at == std::string::npos) return "";
        ++at;
    }
    return text.substr(at, text.find(separator, at) - at);
}

// A dimension that an Enhanced file declares: the tag its index counts, and its label.
struct DeclaredDimension {
    uint32_t pointer = 0;
    std::string label;
};

// Positions are ordered within a stack by these; they never tell kinds of frame apart.
constexpr uint32_t kInStackPositionTag = 0x00209057, kImagePositionTag = 0x00200032;

std::vector<DeclaredDimension> declaredDimensions(const DicomHeader& h) {
    std::vector<DeclaredDimension> out;
    for (size_t k = 0;; ++k) {
        const std::string d = valueAt(h.fields[kDimensions], k, kDimensionSeparator);
        if (d.size() < 18) break;
        DeclaredDimension dimension;
        std::from_chars(d.data(), d.data() + 8, dimension.pointer, 16);
        dimension.label = d.substr(18);
        out.push_back(dimension);
    }
    return out;
}

// What may tell frame i apart from others at its position (see FrameKind).
std::vector<FrameKind> kindsOf(const DicomHeader& h, size_t i,
                               const std::vector<DeclaredDimension>& dimensions) {
    const auto& ff = h.frames[i];
    std::vector<FrameKind> kinds;
    const std::string& type = h.multiFrame ? ff[kFrameType] : h.fields[kImageType];
    const std::string complex = complexComponent(ff[kComplexComponent], type);
    kinds.push_back({complex, lower(complex), complex.empty() || complex == "MAGNITUDE" ? 0 : 1});
    // A classic series varies its Image Type by more than kind (a diffusion series's b = 0
    // images are typed apart from the rest): only an Enhanced file's Frame Type tells kinds.
    if (!h.multiFrame) return kinds;
    kinds.push_back({type, "frame type " + type, 0});
    for (size_t k = 0; k < dimensions.size(); ++k) {
        const DeclaredDimension& d = dimensions[k];
        if (d.pointer == kInStackPositionTag || d.pointer == kImagePositionTag) continue;
        const std::string pointed = valueAt(ff[kDimensionPointed], k, kDimensionSeparator);
        const std::string index = valueAt(ff[kDimensionValues], k, '\\');
        FrameKind kind{pointed.empty() ? "#" + index : pointed, "", 0};
        // An arterial spin labelling series's control images show the head; its labelled
        // ones less of it.
        if (kind.key == "CONTROL" || kind.key == "LABEL") {
            kind.shown = lower(kind.key), kind.rank = kind.key == "LABEL";
        } else if (!complex.empty() && kind.key == complex) {
            kind.shown = kinds[0].shown;
        } else {
            char tag[16];
            std::snprintf(tag, sizeof tag, "(%04x,%04x)", unsigned(d.pointer >> 16),
                          unsigned(d.pointer & 0xffff));
            kind.shown =
                (d.label.empty() ? tag : d.label) + " " + (pointed.empty() ? index : pointed);
        }
        kinds.push_back(kind);
    }
    return kinds;
}

// Each frame's echo number as the file states it: a classic file's Echo Numbers, or the
// number a vendor gives each frame of an Enhanced file (Philips, in a private group); else,
// where an Enhanced file gives only each frame's echo time, the time's place among the file's
// echo times, from 1, as a classic file's Echo Numbers count.
std::vector<std::string> echoNumbers(const DicomHeader& h) {
    std::vector<std::string> echoes(h.frames.size());
    if (!h.multiFrame) {
        std::fill(echoes.begin(), echoes.end(), h.fields[kEchoNumber]);
        return echoes;
    }
    if (std::all_of(h.frames.begin(), h.frames.end(),
                    [](const auto& ff) { return !ff[kFrameEchoNumber].empty(); })) {
        for (size_t i = 0; i < h.frames.size(); ++i)
            echoes[i] = h.frames[i][kFrameEchoNumber];
        return echoes;
    }
    std::vector<double> times;
    for (const auto& ff : h.frames)
        if (double t = 0; parseValues(ff[kEchoTime], 1, &t)) times.push_back(t);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    for (size_t i = 0; i < h.frames.size(); ++i)
        if (double t = 0; parseValues(h.frames[i][kEchoTime], 1, &t))
            echoes[i] =
                std::to_string(std::lower_bound(times.begin(), times.end(), t) - times.begin() + 1);
        else
            echoes[i] = h.fields[kEchoNumber];
    return echoes;
}

// What frame i is part of, for grouping it into a stack and naming that stack.
void labelFrame(const DicomHeader& h, size_t i, const std::string& echo,
                const std::vector<DeclaredDimension>& dimensions, DicomFrame* f) {
    const auto& ff = h.frames[i];
    f->studyUid = h.fields[kStudyUid], f->studyDate = h.fields[kStudyDate];
    f->seriesUid = h.fields[kSeriesUid], f->seriesNumber = h.fields[kSeriesNumber];
    f->patient = h.fields[kPatientId].empty() ? h.fields[kPatientName] : h.fields[kPatientId];
    f->patientId = h.fields[kPatientId], f->patientName = h.fields[kPatientName];
    f->birthDate = h.fields[kPatientBirthDate];
    f->description = h.fields[kSeriesDescription], f->modality = h.fields[kModality];
    f->echo = echo;
    f->temporal = h.multiFrame && !ff[kTemporalIndex].empty() ? ff[kTemporalIndex]
                                                              : h.fields[kTemporalPosition];
    f->acquisition = h.fields[kAcquisitionNumber];
    f->acquisitionTime = h.fields[kAcquisitionTime];
    f->bValue = h.fields[kDiffusionBValue], f->gradient = h.fields[kDiffusionGradient];
    f->original = h.fields[kImageType].rfind("DERIVED", 0) != 0;
    f->stackId = h.multiFrame ? ff[kStackId] : "";
    if (!parseWhole(h.multiFrame ? ff[kInStackPosition] : h.fields[kInstanceNumber], &f->instance))
        f->instance = -1;
    f->kinds = kindsOf(h, i, dimensions);
    // A phase, real or imaginary stack says so whether or not it shares its positions.
    f->complexRank = f->kinds[0].rank;
    if (f->complexRank > 0) f->kind = f->kinds[0].shown;
    labelAnatomy(h, i, f);
}

ItemKind readFrames(const DicomHeader& h, size_t item, std::vector<DicomFrame>* frames,
                    std::string* why) {
    int64_t rows = 0, columns = 0;
    if (const ItemKind kind = checkImage(h, &rows, &columns, why); kind != ItemKind::Frames)
        return kind;
    const std::vector<std::string> echoes = echoNumbers(h);
    const std::vector<DeclaredDimension> dimensions = declaredDimensions(h);
    for (size_t i = 0; i < h.frames.size(); ++i) {
        DicomFrame f;
        f.item = item;
        f.frame = uint32_t(i);
        f.rows = int(rows), f.columns = int(columns);
        if (const ItemKind kind = placeFrame(h, i, &f, why); kind != ItemKind::Frames) return kind;
        labelFrame(h, i, echoes[i], dimensions, &f);
        frames->push_back(f);
    }
    return ItemKind::Frames;
}

} // namespace

ItemKind framesOf(const DicomHeader& h, size_t item, std::vector<DicomFrame>* frames,
                  std::string* why) {
    frames->clear();
    const ItemKind kind = readFrames(h, item, frames, why);
    // An image with one bad frame gives none: its place in the stack is refused, not guessed.
    if (kind != ItemKind::Frames) frames->clear();
    return kind;
}
