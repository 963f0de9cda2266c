// What an MR exam's images are, for the default choice: a user who asks for "the head" wants a
// 3-D anatomical image, a T1 where there is one, and not the maps, scouts and screenshots that
// an exam also holds. Decided from the standard attributes first (Image Type, Frame Type, the
// SOP class, the sequence's names, TR/TE/TI, Acquisition Contrast); the series description is
// the last hint. Each table below may be extended: a value, and the reason it gives. Pure: it
// sees only the header records.

#include "headmesh/read/dicom.h"
#include "headmesh/read/dicom_common.h"

#include <cstdlib>

namespace {

struct Hint {
    const char* text;   // a whole value (Image Type, Frame Type) or a part (the names), lower case
    const char* reason; // why images that carry it are passed over
};

// Values of Image Type (0008,0008) and of an Enhanced frame's Frame Type (0008,9007).
const Hint kImageTypes[] = {
    {"localizer", "localizer"},
    {"scout", "localizer"},
    {"field_map", "field map"},
    {"fieldmap", "field map"},
    {"b0_map", "field map"},
    {"b0map", "field map"},
    {"perfusion", "perfusion map"},
    {"asl", "perfusion"},
    {"relcbf", "perfusion map"},
    {"cbf", "perfusion map"},
    {"cbv", "perfusion map"},
    {"mtt", "perfusion map"},
    {"ttp", "perfusion map"},
    {"adc", "computed map"},
    {"eadc", "computed map"},
    {"fa", "computed map"},
    {"tracew", "computed map"},
    {"trace", "computed map"},
    {"tensor", "computed map"},
    {"tensor_b0", "computed map"},
    {"t1_map", "computed map"},
    {"t2_map", "computed map"},
    {"t2_star_map", "computed map"},
    {"r2_star_map", "computed map"},
    {"mip", "derived"},
    {"mpr", "derived"},
    {"projection image", "derived"},
    {"screenshot", "screenshot"},
    {"secondary", "derived"},
};

// Parts of the sequence's names: Sequence Name (0018,0024), Pulse Sequence Name (0018,9005)
// and GE's internal name (0019,109C).
const Hint kSequenceNames[] = {
    {"*fm", "field map"},   {"fm2d", "field map"}, {"fm3d", "field map"},
    {"b0map", "field map"}, {"b0rf", "field map"}, {"fieldmap", "field map"},
};

// Parts of the Series Description (0008,103E): the last hint, for what vendors mark only
// there (Siemens' AutoAlign scout, GE's field maps).
const Hint kDescriptions[] = {
    {"scout", "localizer"},       {"localizer", "localizer"},    {"localiser", "localizer"},
    {"survey", "localizer"},      {"aahead", "localizer"},       {"3-plane", "localizer"},
    {"3plane", "localizer"},      {"b0map", "field map"},        {"b0 map", "field map"},
    {"fieldmap", "field map"},    {"field_map", "field map"},    {"field map", "field map"},
    {"perfusion", "perfusion"},   {"asl", "perfusion"},          {"cbf", "perfusion"},
    {"_adc", "computed map"},     {"_fa", "computed map"},       {"tracew", "computed map"},
    {"screenshot", "screenshot"}, {"screen save", "screenshot"},
};

// The SOP classes of pictures rather than acquisitions: secondary captures of every kind.
constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

// The reason of the first value of `text` (split at backslashes) that the table names.
const char* byValue(const std::string& text, const Hint* hints, size_t n) {
    const std::string lowered = lower(text);
    for (size_t at = 0; at <= lowered.size();) {
        const size_t end = std::min(lowered.find('\\', at), lowered.size());
        const std::string value = lowered.substr(at, end - at);
        for (size_t k = 0; k < n; ++k)
            if (value == hints[k].text) return hints[k].reason;
        at = end + 1;
    }
    return nullptr;
}

// The reason of the first part of `text` that the table names.
const char* byPart(const std::string& text, const Hint* hints, size_t n) {
    const std::string lowered = lower(text);
    for (size_t k = 0; k < n; ++k)
        if (lowered.find(hints[k].text) != std::string::npos) return hints[k].reason;
    return nullptr;
}

template <size_t N> const char* byValue(const std::string& text, const Hint (&hints)[N]) {
    return byValue(text, hints, N);
}
template <size_t N> const char* byPart(const std::string& text, const Hint (&hints)[N]) {
    return byPart(text, hints, N);
}

// Whether Image Type says magnitude: its "M" (classic) or MAGNITUDE value.
bool magnitude(const std::string& imageType) {
    static const Hint kMagnitude[] = {{"m", "magnitude"}, {"magnitude", "magnitude"}};
    return byValue(imageType, kMagnitude) != nullptr;
}

std::string passedOverReason(const DicomHeader& h, size_t i) {
    const auto& f = h.fields;
    if (f[kSopClass].rfind(kSecondaryCapture, 0) == 0) return "secondary capture";
    const std::string& frameType = h.frames[i][kFrameType];
    const bool derived = f[kImageType].rfind("DERIVED", 0) == 0;
    for (const std::string* types : {&f[kImageType], &frameType})
        if (const char* reason = byValue(*types, kImageTypes))
            // An ASL series' own images are its label and control pairs; derived, a map.
            return derived && std::string(reason) == "perfusion" ? "perfusion map" : reason;
    // A field-map sequence's magnitude images are the best of an exam that holds nothing else.
    for (const std::string* name :
         {&f[kSequenceName], &f[kPulseSequenceName], &f[kGePulseSequence]})
        if (const char* reason = byPart(*name, kSequenceNames))
            return magnitude(f[kImageType]) ? "field map's magnitude" : reason;
    if (const char* reason = byPart(f[kSeriesDescription], kDescriptions)) return reason;
    if (derived) return "derived";
    return "";
}

double firstNumber(const std::string& text) {
    double x = 0;
    return parseValues(text, 1, &x) ? x : 0;
}

// T1 weighting: said by an Enhanced file's Acquisition Contrast; else an inversion-prepared
// gradient echo (MPRAGE, IR-SPGR), a spoiled gradient echo of short TR and TE (FLASH, SPGR),
// or a spin echo of short TR and TE. Echo-planar images are never T1 anatomy.
bool t1Weighted(const DicomHeader& h) {
    const auto& f = h.fields;
    if (!f[kAcquisitionContrast].empty()) return lower(f[kAcquisitionContrast]) == "t1";
    const std::string sequence = f[kScanningSequence], variant = f[kSequenceVariant];
    if (sequence.find("EP") != std::string::npos) return false;
    const double tr = firstNumber(f[kRepetitionTime]), te = firstNumber(f[kEchoTimeField]);
    const double ti = firstNumber(f[kInversionTime]);
    const bool gradient = sequence.find("GR") != std::string::npos;
    const bool inversion = sequence.find("IR") != std::string::npos || ti > 0;
    if (tr <= 0 || te <= 0) return false;
    if (gradient && inversion && tr < 3500 && te < 15) return true;
    if (gradient && variant.find("SP") != std::string::npos && tr < 100 && te < 10) return true;
    return sequence.find("SE") != std::string::npos && tr < 800 && te < 30;
}

} // namespace

void labelAnatomy(const DicomHeader& h, size_t i, DicomFrame* f) {
    f->passedOver = passedOverReason(h, i);
    f->geFieldMapFirst = byPart(h.fields[kGePulseSequence], kSequenceNames) != nullptr;
    double polarity = -1;
    if (lower(h.fields[kGePulseSequence]).find("epi_pepolar") != std::string::npos &&
        parseValues(h.fields[kGeUserData12], 1, &polarity) && polarity >= 0 && polarity <= 3)
        f->gePolarity = int(polarity);
    f->threeD = h.fields[kMrAcquisitionType] == "3D";
    f->t1 = t1Weighted(h);
}

bool rowsReversed(const DicomFrame& f) {
    const int volume = std::max(f.volume, 1);
    return f.gePolarity == 1 || (f.gePolarity == 2 && volume % 2 == 1) ||
           (f.gePolarity == 3 && volume % 2 == 0);
}
