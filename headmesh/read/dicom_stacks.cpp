// DICOM frames grouped into stacks, the stack chosen, and its slices placed where their
// headers put them. Pure: it sees only the header records, never a file.

#include "headmesh/read/dicom.h"
#include "headmesh/read/voxels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

namespace {

// How far apart two readings of one thing may lie and still be one.
// Direction cosines: scanners write them to six decimals or more, and a stack's slices share
// them; 1e-4 is about six thousandths of a degree.
constexpr double kSameDirection = 1e-4;
// Positions along the slices' normal, in millimetres: no scanner puts slices a micrometre apart.
constexpr double kSamePosition = 1e-3;
// Pixel Spacing, as a share of itself: one reconstruction writes one value.
constexpr double kSameSpacing = 1e-4;
// Unit directions: Image Orientation written to two decimals is still a direction.
constexpr double kUnitDirection = 1e-2;
// Steps that differ by less than this are one even step: a hundredth of a millimetre of
// rounding, and a hundredth of the step itself.
inline double evenStepTolerance(double step) {
    return 0.01 + 0.01 * step;
}
// A step more than this many times its neighbours' is a slice that is missing; two would be a
// slice exactly missing, and 1.9 leaves room for rounding.
constexpr double kMissingStep = 1.9;
// A tilt smaller than this is rounding in the positions, not a gantry's (degrees).
constexpr double kTiltNoted = 0.1;

// Exactly `count` numbers separated by backslashes, as DICOM's DS values are written.
bool parseValues(const std::string& text, int count, double* out) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < count; ++i) {
        while (p < end && *p == ' ')
            ++p;
        if (p < end && *p == '+') ++p;
        auto r = std::from_chars(p, end, out[i]);
        if (r.ec != std::errc() || !std::isfinite(out[i])) return false;
        p = r.ptr;
        while (p < end && *p == ' ')
            ++p;
        if (i + 1 < count) {
            if (p == end || *p != '\\') return false;
            ++p;
        }
    }
    // Anything after the numbers asked for (a third spacing, padding) is left unread, as
    // readers of real files must.
    return true;
}

// An IS value: a whole number, with the plus sign DICOM allows.
bool parseWhole(std::string_view text, int64_t* out) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    return parseNumber(text, out);
}

std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", x);
    return text;
}

std::string point(const double p[3]) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g, %g, %g)", p[0], p[1], p[2]);
    return text;
}

// A DICOM number held as text, ordered as a number where it is one; empty text last.
struct NumberText {
    const std::string& text;
    bool operator<(const NumberText& o) const {
        double a = 0, b = 0;
        const bool na = parseValues(text, 1, &a), nb = parseValues(o.text, 1, &b);
        if (text.empty() != o.text.empty()) return o.text.empty();
        if (na && nb && a != b) return a < b;
        if (na != nb) return na;
        return text < o.text;
    }
};

bool sameOrientation(const double* a, const double* b) {
    for (int i = 0; i < 6; ++i)
        if (std::fabs(a[i] - b[i]) > kSameDirection) return false;
    return true;
}

// The stack's identity apart from its orientation, in the order that stacks are listed.
bool listedBefore(const DicomFrame& a, const DicomFrame& b) {
    auto key = [](const DicomFrame& f) {
        return std::make_tuple(f.studyDate, f.studyUid, NumberText{f.seriesNumber}, f.seriesUid,
                               NumberText{f.echo}, NumberText{f.temporal}, NumberText{f.stackId},
                               f.rows, f.columns);
    };
    return key(a) < key(b);
}

bool sameSeriesPart(const DicomFrame& a, const DicomFrame& b) {
    return !listedBefore(a, b) && !listedBefore(b, a);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void sortAlongNormal(DicomStack* s) {
    const double* o = s->frames[0].orientation;
    const double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5],
                              o[0] * o[4] - o[1] * o[3]};
    for (DicomFrame& f : s->frames)
        f.along = f.position[0] * normal[0] + f.position[1] * normal[1] + f.position[2] * normal[2];
    std::stable_sort(s->frames.begin(), s->frames.end(),
                     [](const DicomFrame& a, const DicomFrame& b) { return a.along < b.along; });
    std::vector<double> steps;
    for (size_t k = 1; k < s->frames.size(); ++k)
        steps.push_back(s->frames[k].along - s->frames[k - 1].along);
    s->medianStep = median(steps);
}

// True when two frames share a position along the normal.
bool repeatsPositions(const DicomStack& s) {
    for (size_t k = 1; k < s.frames.size(); ++k)
        if (s.frames[k].along - s.frames[k - 1].along < kSamePosition) return true;
    return false;
}

// The runs [first, second) of frames at one position, in a stack sorted along its normal.
std::vector<std::pair<size_t, size_t>> positionRuns(const DicomStack& s) {
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t start = 0; start < s.frames.size();) {
        size_t end = start + 1;
        while (end < s.frames.size() &&
               s.frames[end].along - s.frames[end - 1].along < kSamePosition)
            ++end;
        runs.push_back({start, end});
        start = end;
    }
    return runs;
}

// True when at least half of the positions come more than once, as in a series scanned again
// and again (a scan stopped early leaves its last volume short). A position or two that come
// twice in a stack of single positions are a damaged delivery, to be refused, not read as
// volumes.
bool repeatsAsVolumes(const DicomStack& s) {
    const auto runs = positionRuns(s);
    size_t repeated = 0;
    for (const auto& [start, end] : runs)
        repeated += end - start > 1;
    return 2 * repeated >= runs.size();
}

// Where a series repeats its positions with nothing else to tell the repeats apart (a classic
// fMRI or diffusion series: one image per file, no Temporal Position Identifier), the order
// of acquisition does: Instance Number, then Acquisition Time, then the b-value and gradient.
auto acquisitionOrder(const DicomFrame& f) {
    return std::make_tuple(f.instance, NumberText{f.acquisitionTime}, NumberText{f.bValue},
                           f.gradient);
}

bool acquiredBefore(const DicomFrame& a, const DicomFrame& b) {
    return acquisitionOrder(a) < acquisitionOrder(b);
}

// Each position's k-th acquisition goes to volume k: one stack each, numbered from 1 in the
// order of acquisition. Images that agree in all of it (a true duplicate) stay in one volume,
// where they are refused as two images at one position.
std::vector<DicomStack> splitVolumes(DicomStack s) {
    std::vector<DicomStack> volumes;
    for (const auto& [start, end] : positionRuns(s)) {
        std::vector<DicomFrame> here(s.frames.begin() + long(start), s.frames.begin() + long(end));
        std::stable_sort(here.begin(), here.end(), acquiredBefore);
        size_t k = 0;
        for (size_t i = 0; i < here.size(); ++i) {
            if (i > 0 && acquiredBefore(here[i - 1], here[i])) ++k;
            if (volumes.size() <= k) volumes.resize(k + 1);
            volumes[k].frames.push_back(here[i]);
        }
    }
    for (size_t k = 0; k < volumes.size(); ++k) {
        for (DicomFrame& f : volumes[k].frames)
            f.volume = int(k + 1), f.volumes = int(volumes.size());
        sortAlongNormal(&volumes[k]);
    }
    return volumes;
}

// The key of frame f's kind k, empty where the frame has no such kind.
const std::string& kindKey(const DicomFrame& f, size_t k) {
    static const std::string none;
    return k < f.kinds.size() ? f.kinds[k].key : none;
}

// Frames at one position that are different kinds of image (magnitude and phase, label and
// control, another declared dimension) make one stack per kind: by the kinds that vary among
// the frames of one position, so that what orders positions never splits a stack. In the
// order of the default choice: by rank, then by first acquisition. Left whole when the kinds
// would leave fewer than two frames a stack, which is no volume but a misread header.
std::vector<DicomStack> splitKinds(DicomStack s) {
    size_t count = 0;
    for (const DicomFrame& f : s.frames)
        count = std::max(count, f.kinds.size());
    std::vector<size_t> varying;
    const auto runs = positionRuns(s);
    for (size_t k = 0; k < count; ++k)
        for (const auto& run : runs) {
            const DicomFrame& first = s.frames[run.first];
            if (std::any_of(
                    s.frames.begin() + long(run.first), s.frames.begin() + long(run.second),
                    [&](const DicomFrame& f) { return kindKey(f, k) != kindKey(first, k); })) {
                varying.push_back(k);
                break;
            }
        }
    std::map<std::vector<std::string>, DicomStack> byKind;
    for (const DicomFrame& f : s.frames) {
        std::vector<std::string> key;
        for (size_t k : varying)
            key.push_back(kindKey(f, k));
        byKind[key].frames.push_back(f);
    }
    if (byKind.size() < 2 || 2 * byKind.size() > s.frames.size()) return {s};
    std::vector<DicomStack> parts;
    for (auto& [key, part] : byKind) {
        std::string kind;
        int rank = 0;
        for (size_t k : varying) {
            const FrameKind& what = part.frames[0].kinds[k];
            // The Frame Type is named only where no other kind tells the stack apart.
            const bool typeOnly = k == 1 && varying.size() > 1;
            if (!what.shown.empty() && !typeOnly && kind.find(what.shown) == std::string::npos)
                kind += (kind.empty() ? "" : ", ") + what.shown;
            if (k > 0) rank += what.rank;
        }
        for (DicomFrame& f : part.frames)
            f.kind = kind, f.kindRank = rank;
        sortAlongNormal(&part);
        parts.push_back(std::move(part));
    }
    auto order = [](const DicomStack& x) {
        const DicomFrame& first =
            *std::min_element(x.frames.begin(), x.frames.end(), acquiredBefore);
        return std::make_tuple(x.frames[0].complexRank, x.frames[0].kindRank,
                               acquisitionOrder(first));
    };
    std::stable_sort(parts.begin(), parts.end(),
                     [&](const DicomStack& a, const DicomStack& b) { return order(a) < order(b); });
    return parts;
}

// A scan repeated in one series (the same positions again) is told apart by the kind of its
// images, then by its Acquisition Number, and what still repeats by the order of acquisition:
// one stack each.
std::vector<DicomStack> splitRepeats(DicomStack s) {
    if (!repeatsPositions(s)) return {s};
    std::vector<DicomStack> parts;
    for (DicomStack& kind : splitKinds(std::move(s))) {
        std::set<std::string> acquisitions;
        for (const DicomFrame& f : kind.frames)
            acquisitions.insert(f.acquisition);
        if (!repeatsPositions(kind) || acquisitions.size() < 2) {
            parts.push_back(std::move(kind));
            continue;
        }
        for (const std::string& a : acquisitions) {
            DicomStack part;
            for (const DicomFrame& f : kind.frames)
                if (f.acquisition == a) part.frames.push_back(f);
            sortAlongNormal(&part);
            parts.push_back(std::move(part));
        }
    }
    std::vector<DicomStack> out;
    for (DicomStack& part : parts) {
        if (!repeatsPositions(part) || !repeatsAsVolumes(part)) {
            out.push_back(std::move(part));
            continue;
        }
        for (DicomStack& volume : splitVolumes(std::move(part)))
            out.push_back(std::move(volume));
    }
    return out;
}

// Checks one frame's geometry; false with the reason.
bool plausibleGeometry(const DicomFrame& f, std::string* why) {
    for (double p : f.position)
        if (std::fabs(p) > kFarthestMillimetres)
            return *why = "Image Position (Patient) " + point(f.position) + " is absurd", false;
    const double* o = f.orientation;
    const double row = std::hypot(o[0], o[1], o[2]), column = std::hypot(o[3], o[4], o[5]);
    const double dot = o[0] * o[3] + o[1] * o[4] + o[2] * o[5];
    if (std::fabs(row - 1) > kUnitDirection || std::fabs(column - 1) > kUnitDirection ||
        std::fabs(dot) > kUnitDirection)
        return *why = "Image Orientation (Patient) is not two perpendicular unit directions", false;
    for (double s : f.spacing)
        if (!(s >= kLeastSpacing && s <= kMostSpacing))
            return *why = "Pixel Spacing " + number(f.spacing[0]) + "\\" + number(f.spacing[1]) +
                          " mm is zero or absurd",
                   false;
    return true;
}

} // namespace

namespace {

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
        return *why = "Number of Frames \"" + h.fields[kFrames] + "\" is not a number",
               ItemKind::Unplaced;
    if (!h.fields[kBitsAllocated].empty()) parseWhole(h.fields[kBitsAllocated], &bits);
    if (*rows < 1 || *columns < 1 || count < 1 || *rows > 65535 || *columns > 65535 ||
        count > 1000000 || bits < 1 || bits > 64)
        return *why = "Rows, Columns, Number of Frames or Bits Allocated is out of range",
               ItemKind::Unplaced;
    // Uncompressed pixels must be present in full; compressed ones are decoded under the
    // contained child's memory budget.
    const uint64_t need =
        uint64_t(*rows) * uint64_t(*columns) * uint64_t(count) * uint64_t(bits) / 8;
    if (!h.compressed && need > h.pixelBytes)
        return *why = std::to_string(*columns) + " x " + std::to_string(*rows) + " x " +
                      std::to_string(count) + " pixels need " + std::to_string(need) +
                      " bytes, and the file holds " + std::to_string(h.pixelBytes),
               ItemKind::Unplaced;
    if (h.multiFrame && int64_t(h.frames.size()) != count)
        return *why = "Number of Frames is " + std::to_string(count) +
                      ", and the Per-frame Functional Groups describe " +
                      std::to_string(h.frames.size()),
               ItemKind::Unplaced;
    if (!h.multiFrame && count != 1)
        return *why = "a multi-frame image without functional groups: no position per frame",
               ItemKind::Unplaced;
    return ItemKind::Frames;
}

// Frame i's place in the patient: Frames, or Unplaced with *why (left empty for an image that
// has no place at all, such as a secondary capture).
ItemKind placeFrame(const DicomHeader& h, size_t i, DicomFrame* f, std::string* why) {
    const auto& ff = h.frames[i];
    if (ff[kPosition].empty() || ff[kOrientation].empty()) {
        // A secondary capture has no place; a frame of a multi-frame image must have one.
        if (h.multiFrame)
            *why = "frame " + std::to_string(i + 1) + " has no Plane Position and Orientation";
        return ItemKind::Unplaced;
    }
    if (!parseValues(ff[kPosition], 3, f->position))
        return *why =
                   "Image Position (Patient) \"" + ff[kPosition] + "\" is not three finite numbers",
               ItemKind::Unplaced;
    if (!parseValues(ff[kOrientation], 6, f->orientation))
        return *why = "Image Orientation (Patient) \"" + ff[kOrientation] +
                      "\" is not six finite numbers",
               ItemKind::Unplaced;
    if (!ff[kPixelSpacing].empty() && !parseValues(ff[kPixelSpacing], 2, f->spacing))
        return *why = "Pixel Spacing \"" + ff[kPixelSpacing] + "\" is not two numbers",
               ItemKind::Unplaced;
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

std::string lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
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

// An Enhanced file gives each frame's echo time, not its echo number: its number is the
// time's place among the file's echo times, from 1, as a classic file's Echo Numbers count.
std::vector<std::string> echoNumbers(const DicomHeader& h) {
    std::vector<std::string> echoes(h.frames.size());
    if (!h.multiFrame) {
        std::fill(echoes.begin(), echoes.end(), h.fields[kEchoNumber]);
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

namespace {

// The stacks of one series that differ only by Temporal Position are its volumes, numbered as
// a classic 4-D series's are, in temporal order.
void numberTemporalVolumes(std::vector<DicomStack>* stacks) {
    auto sameButTime = [](const DicomFrame& a, const DicomFrame& b) {
        return std::tie(a.studyUid, a.seriesUid, a.echo, a.stackId, a.kind, a.rows, a.columns) ==
                   std::tie(b.studyUid, b.seriesUid, b.echo, b.stackId, b.kind, b.rows,
                            b.columns) &&
               sameOrientation(a.orientation, b.orientation);
    };
    std::vector<bool> done(stacks->size(), false);
    for (size_t i = 0; i < stacks->size(); ++i) {
        const DicomFrame& first = (*stacks)[i].frames[0];
        if (done[i] || first.temporal.empty() || first.volumes != 0) continue;
        std::vector<size_t> series;
        for (size_t j = i; j < stacks->size(); ++j) {
            const DicomFrame& f = (*stacks)[j].frames[0];
            if (!done[j] && !f.temporal.empty() && f.volumes == 0 && sameButTime(first, f))
                series.push_back(j), done[j] = true;
        }
        if (series.size() < 2) continue;
        std::stable_sort(series.begin(), series.end(), [&](size_t a, size_t b) {
            return NumberText{(*stacks)[a].frames[0].temporal} <
                   NumberText{(*stacks)[b].frames[0].temporal};
        });
        for (size_t k = 0; k < series.size(); ++k)
            for (DicomFrame& f : (*stacks)[series[k]].frames)
                f.volume = int(k + 1), f.volumes = int(series.size());
    }
}

} // namespace

std::vector<DicomStack> groupStacks(std::vector<DicomFrame> frames) {
    std::stable_sort(frames.begin(), frames.end(), listedBefore);
    std::vector<DicomStack> stacks;
    for (size_t start = 0; start < frames.size();) {
        size_t end = start + 1;
        while (end < frames.size() && sameSeriesPart(frames[start], frames[end]))
            ++end;
        // Within one part of a series, one stack per orientation, in the order first seen.
        std::vector<DicomStack> parts;
        for (size_t i = start; i < end; ++i) {
            auto it = std::find_if(parts.begin(), parts.end(), [&](const DicomStack& s) {
                return sameOrientation(s.frames[0].orientation, frames[i].orientation);
            });
            if (it == parts.end()) it = parts.insert(parts.end(), DicomStack{});
            it->frames.push_back(frames[i]);
        }
        for (DicomStack& s : parts) {
            sortAlongNormal(&s);
            for (DicomStack& piece : splitRepeats(std::move(s)))
                stacks.push_back(std::move(piece));
        }
        start = end;
    }
    numberTemporalVolumes(&stacks);
    return stacks;
}

std::string describeStack(const DicomStack& s) {
    const DicomFrame& f = s.frames.front();
    std::string text = f.studyDate.empty() ? "no date" : f.studyDate;
    text += ", series " + (f.seriesNumber.empty() ? std::string("?") : f.seriesNumber);
    if (!f.description.empty()) text += " \"" + f.description + "\"";
    if (!f.modality.empty()) text += " " + f.modality;
    if (!f.echo.empty()) text += ", echo " + f.echo;
    if (!f.temporal.empty() && f.volumes < 2) text += ", time " + f.temporal;
    if (!f.stackId.empty()) text += ", stack " + f.stackId;
    if (!f.kind.empty()) text += ", " + f.kind;
    if (f.volumes > 1)
        text += ", volume " + std::to_string(f.volume) + " of " + std::to_string(f.volumes);
    text += ": " + std::to_string(s.frames.size()) +
            (s.frames.size() == 1 ? " slice of " : " slices of ") + std::to_string(f.columns) +
            " x " + std::to_string(f.rows) + ", " + number(f.spacing[1]) + " x " +
            number(f.spacing[0]) + " mm";
    if (s.frames.size() > 1) {
        double lo = 1e300, hi = 0;
        for (size_t k = 1; k < s.frames.size(); ++k) {
            const double step = s.frames[k].along - s.frames[k - 1].along;
            lo = std::min(lo, step), hi = std::max(hi, step);
        }
        text += hi - lo < evenStepTolerance(s.medianStep)
                    ? ", steps of " + number(s.medianStep) + " mm"
                    : ", steps of " + number(lo) + " to " + number(hi) + " mm";
    }
    return text + ", UID " + (f.seriesUid.empty() ? "?" : f.seriesUid);
}

StackInfo stackInfo(const DicomStack& s, int number, bool chosen) {
    const DicomFrame& f = s.frames.front();
    StackInfo info;
    info.number = number, info.chosen = chosen;
    info.studyUid = f.studyUid, info.seriesUid = f.seriesUid, info.seriesNumber = f.seriesNumber;
    info.description = f.description, info.modality = f.modality, info.echo = f.echo;
    info.kind = f.kind, info.volume = f.volume, info.volumes = f.volumes;
    info.positions = positionCount(s), info.images = s.frames.size();
    info.columns = f.columns, info.rows = f.rows;
    info.pixelSpacing[0] = f.spacing[1], info.pixelSpacing[1] = f.spacing[0];
    info.sliceStep = s.medianStep;
    return info;
}

size_t positionCount(const DicomStack& s) {
    size_t count = s.frames.empty() ? 0 : 1;
    for (size_t k = 1; k < s.frames.size(); ++k)
        count += s.frames[k].along - s.frames[k - 1].along >= kSamePosition;
    return count;
}

namespace {

// What keeps a stack from forming one volume, for the choice's notes and for the refusal.
enum class Flaw { None, OneImage, SamePosition, MixedSpacing };

// The stack's first flaw, and in *at the frame where it shows (beside the one before it, or
// the first frame for mixed spacing).
Flaw findFlaw(const DicomStack& s, size_t* at) {
    const auto& f = s.frames;
    if (f.size() < 2) return Flaw::OneImage;
    for (size_t k = 1; k < f.size(); ++k) {
        *at = k;
        if (f[k].along - f[k - 1].along < kSamePosition) return Flaw::SamePosition;
        if (std::fabs(f[k].spacing[0] - f[0].spacing[0]) > kSameSpacing * f[0].spacing[0] ||
            std::fabs(f[k].spacing[1] - f[0].spacing[1]) > kSameSpacing * f[0].spacing[1])
            return Flaw::MixedSpacing;
    }
    return Flaw::None;
}

} // namespace

std::string whyNotAVolume(const DicomStack& s) {
    size_t at = 0;
    switch (findFlaw(s, &at)) {
    case Flaw::OneImage:
        return "one image cannot form a volume";
    case Flaw::SamePosition:
        return "two images at one position";
    case Flaw::MixedSpacing:
        return "mixed pixel spacing";
    case Flaw::None:
        break;
    }
    return "";
}

namespace {

// The stacks that `series` names (every stack when it is empty); by default, never one that its
// headers already refuse, while another can be read. Refuses a series that is not there, and a
// Series Number that names series in two studies.
bool candidatesFor(const std::vector<DicomStack>& stacks, const std::string& series,
                   const std::string& shown, std::vector<size_t>* candidates, std::string* error) {
    for (size_t i = 0; i < stacks.size(); ++i) {
        const DicomFrame& f = stacks[i].frames.front();
        if (series.empty() || f.seriesNumber == series || f.seriesUid == series)
            candidates->push_back(i);
    }
    if (series.empty()) {
        std::vector<size_t> whole;
        for (size_t i : *candidates)
            if (whyNotAVolume(stacks[i]).empty()) whole.push_back(i);
        if (!whole.empty()) candidates->swap(whole);
    }
    if (candidates->empty()) {
        // One stack a line, numbered as headmesh list numbers them.
        std::string list;
        for (size_t i = 0; i < stacks.size(); ++i)
            list += "\n  " + std::to_string(i + 1) + "  " + describeStack(stacks[i]);
        return failWith(error, shown, "no series \"" + series + "\"; the stacks are:" + list);
    }
    // A Series Number names one series only within its study.
    std::set<std::pair<std::string, std::string>> named;
    for (size_t i : *candidates)
        named.insert({stacks[i].frames[0].studyUid, stacks[i].frames[0].seriesUid});
    if (series.empty() || named.size() < 2) return true;
    std::string list;
    std::set<std::pair<std::string, std::string>> shownOnce;
    for (size_t i : *candidates) {
        const DicomFrame& f = stacks[i].frames[0];
        if (!shownOnce.insert({f.studyUid, f.seriesUid}).second) continue;
        list += (list.empty() ? "" : "; ") + (f.studyDate.empty() ? "no date" : f.studyDate) +
                " \"" + f.description + "\" UID " + f.seriesUid;
    }
    return failWith(error, shown,
                    "--series " + series + " names " + std::to_string(named.size()) +
                        " series in different studies; pass the UID of one: " + list);
}

// Whether stack a is read before stack b: magnitude over phase, more positions, ORIGINAL
// images, control over label, the finer step, the smaller pixels, then the lower series
// number, echo, temporal position and volume.
bool readsBefore(const std::vector<DicomStack>& stacks, size_t a, size_t b) {
    const DicomStack &x = stacks[a], &y = stacks[b];
    const DicomFrame &fx = x.frames[0], &fy = y.frames[0];
    if (fx.complexRank != fy.complexRank) return fx.complexRank < fy.complexRank;
    const size_t px = positionCount(x), py = positionCount(y);
    if (px != py) return px > py;
    if (fx.original != fy.original) return fx.original;
    if (fx.kindRank != fy.kindRank) return fx.kindRank < fy.kindRank;
    if (x.medianStep != y.medianStep) return x.medianStep < y.medianStep;
    const double ax = fx.spacing[0] * fx.spacing[1], ay = fy.spacing[0] * fy.spacing[1];
    if (ax != ay) return ax < ay;
    auto key = [](const DicomFrame& f) {
        return std::make_tuple(NumberText{f.seriesNumber}, NumberText{f.echo},
                               NumberText{f.temporal}, f.volume, f.seriesUid);
    };
    if (key(fx) < key(fy)) return true;
    if (key(fy) < key(fx)) return false;
    return a < b;
}

} // namespace

bool chooseStack(const std::vector<DicomStack>& stacks, const std::string& series, int stackNumber,
                 const std::string& shown, size_t* chosen, std::string* error) {
    if (stacks.empty()) return failWith(error, shown, "no stacks of slices");
    if (stackNumber != 0) {
        if (stackNumber < 1 || size_t(stackNumber) > stacks.size())
            return failWith(error, shown,
                            "no stack " + std::to_string(stackNumber) + ": it holds " +
                                std::to_string(stacks.size()) + " (headmesh list shows them)");
        *chosen = size_t(stackNumber - 1);
        return true;
    }
    std::vector<size_t> candidates;
    if (!candidatesFor(stacks, series, shown, &candidates, error)) return false;
    *chosen = *std::min_element(candidates.begin(), candidates.end(),
                                [&](size_t a, size_t b) { return readsBefore(stacks, a, b); });
    return true;
}

namespace {

// The angle between the slices' normal and the line their positions run along: a CT gantry's
// tilt, which shears the volume.
double tiltDegrees(const double orientation[6], const double first[3], const double last[3]) {
    const double* r = orientation;
    const double* c = orientation + 3;
    const double normal[3] = {r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2],
                              r[0] * c[1] - r[1] * c[0]};
    const double along[3] = {last[0] - first[0], last[1] - first[1], last[2] - first[2]};
    const double n = std::hypot(normal[0], normal[1], normal[2]);
    const double a = std::hypot(along[0], along[1], along[2]);
    if (!(n > 0) || !(a > 0)) return 0;
    const double cosine =
        std::fabs(normal[0] * along[0] + normal[1] * along[1] + normal[2] * along[2]) / (n * a);
    return std::acos(std::min(1.0, cosine)) * 180 / M_PI;
}

// A frame as the user finds it: its file, its frame number in a multi-frame file, its position.
std::string whereIs(const DicomStack& stack, const std::vector<std::string>& names,
                    const DicomFrame& x) {
    const auto& f = stack.frames;
    std::string text = names[x.item];
    if (x.frame > 0 || (f.size() > 1 && f[0].item == f[1].item))
        text += " (frame " + std::to_string(x.frame + 1) + ")";
    return text + " at " + point(x.position);
}

// Refuses a stack that cannot form one volume: one image, two at one position, or mixed
// pixel spacing.
bool checkStack(const std::string& shown, const DicomStack& stack,
                const std::vector<std::string>& names, std::string* error) {
    const auto& f = stack.frames;
    size_t k = 0;
    const Flaw flaw = findFlaw(stack, &k);
    if (flaw == Flaw::None) return true;
    const std::string name = describeStack(stack) + ": " + whyNotAVolume(stack);
    if (flaw == Flaw::OneImage) return failWith(error, shown, name);
    if (flaw == Flaw::SamePosition)
        return failWith(error, shown,
                        name + ": " + whereIs(stack, names, f[k - 1]) + " and " +
                            whereIs(stack, names, f[k]));
    return failWith(error, shown,
                    name + ": " + names[f[0].item] + " has " + number(f[0].spacing[0]) + " x " +
                        number(f[0].spacing[1]) + " mm, " + names[f[k].item] + " has " +
                        number(f[k].spacing[0]) + " x " + number(f[k].spacing[1]) + " mm");
}

// The volume's origin and axes from the first slice and the mean step; a stack whose slices do
// not lie at even steps on one line gets each slice's own position (sliceOrigins), which is
// exact for any stack of parallel slices, tilted or not.
void setGeometry(const DicomStack& stack, Volume* v, ReadNotes* notes) {
    const auto& f = stack.frames;
    const size_t n = f.size();
    // Pixel Spacing is the spacing between rows, then between columns.
    const double* o = f[0].orientation;
    double step[3];
    for (int c = 0; c < 3; ++c) {
        v->origin[c] = f[0].position[c];
        v->axes[0][c] = o[c] * f[0].spacing[1];
        v->axes[1][c] = o[3 + c] * f[0].spacing[0];
        step[c] = (f[n - 1].position[c] - f[0].position[c]) / double(n - 1);
        v->axes[2][c] = step[c];
    }
    if (const double tilt = tiltDegrees(o, f[0].position, f[n - 1].position); tilt >= kTiltNoted)
        notes->push_back("gantry tilt " + number(std::round(tilt * 10) / 10) +
                         "\u00b0, slices placed as acquired");
    const double tolerance = evenStepTolerance(stack.medianStep);
    bool even = true;
    double lo = 1e300, hi = 0;
    for (size_t k = 1; k < n; ++k) {
        const double gap = f[k].along - f[k - 1].along;
        lo = std::min(lo, gap), hi = std::max(hi, gap);
        for (int c = 0; c < 3; ++c)
            if (std::fabs(f[k].position[c] - (f[0].position[c] + double(k) * step[c])) > tolerance)
                even = false;
    }
    if (even) return;
    v->sliceOrigins.resize(n);
    for (size_t k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c)
            v->sliceOrigins[k][c] = f[k].position[c];
    notes->push_back("slice steps vary from " + number(lo) + " to " + number(hi) +
                     " mm; each slice is placed at its own position");
}

// A missing slice shows as a step kMissingStep times its neighbours' or more, or as a gap in
// the Instance Numbers twice their usual step; the geometry stays true, so it is only said.
void noteMissingSlices(const DicomStack& stack, const std::vector<std::string>& names,
                       ReadNotes* notes) {
    const auto& f = stack.frames;
    const size_t n = f.size();
    std::vector<double> numbering;
    for (size_t k = 1; k < n; ++k)
        if (f[k].instance >= 0 && f[k - 1].instance >= 0)
            numbering.push_back(double(std::llabs(f[k].instance - f[k - 1].instance)));
    const double usual = median(numbering);
    for (size_t k = 1; k < n; ++k) {
        const double gap = f[k].along - f[k - 1].along;
        const double before = k >= 2 ? f[k - 1].along - f[k - 2].along : 0;
        const double after = k + 1 < n ? f[k + 1].along - f[k].along : 0;
        const double neighbour = std::max(before, after);
        const bool wide = neighbour > 0 && gap > kMissingStep * neighbour &&
                          (before == 0 || gap > kMissingStep * before) &&
                          (after == 0 || gap > kMissingStep * after);
        const int64_t a = f[k - 1].instance, b = f[k].instance;
        const bool skipped =
            a >= 0 && b >= 0 && usual >= 1 && double(std::llabs(b - a)) >= 2 * usual;
        if (wide || skipped)
            notes->push_back("a slice seems to be missing between " +
                             whereIs(stack, names, f[k - 1]) + " and " +
                             whereIs(stack, names, f[k]) + " (a step of " + number(gap) +
                             " mm); each slice is placed at its own position");
    }
}

} // namespace

bool placeStack(const std::string& shown, DicomStack* stack, const std::vector<std::string>& names,
                Volume* v, ReadNotes* notes, std::string* error) {
    if (!checkStack(shown, *stack, names, error)) return false;
    setGeometry(*stack, v, notes);
    noteMissingSlices(*stack, names, notes);
    const DicomFrame& first = stack->frames[0];
    v->nx = first.columns, v->ny = first.rows, v->nz = int(stack->frames.size());
    return true;
}
