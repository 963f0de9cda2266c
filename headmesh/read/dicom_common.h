// What the files of DICOM's stacks share (dicom_frames.cpp, dicom_stacks.cpp,
// dicom_choice.cpp, dicom_slices.cpp): the tolerances within which two readings are one,
// DICOM's numbers as text, and what keeps a stack from forming a volume. Internal to the DICOM
// files; pure, no GDCM.

#pragma once

#include "headmesh/read/dicom.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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
inline bool parseValues(const std::string& text, int count, double* out) {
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
inline bool parseWhole(std::string_view text, int64_t* out) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    return parseNumber(text, out);
}

inline std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", x);
    return text;
}

inline std::string point(const double p[3]) {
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

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

inline std::string lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// What keeps a stack from forming one volume, for the choice's notes and for the refusal.
enum class Flaw { None, OneImage, SamePosition, MixedSpacing };

// The stack's first flaw, and in *at the frame where it shows (beside the one before it, or
// the first frame for mixed spacing).
Flaw findFlaw(const DicomStack& s, size_t* at);
