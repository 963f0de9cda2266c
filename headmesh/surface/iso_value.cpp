// The iso-value when the user gives none: bone for CT in Hounsfield units, and otherwise the
// value that best separates the head from the background in the scan's own histogram.

#include "headmesh/surface/planes.h"
#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"
#include "base/worker.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Air is -1000 in Hounsfield units, and scanners pad with -1024, -2000 or -3024; no other
// scan without a modality of its own goes this low.
constexpr double kAirAtMost = -900;

struct Range {
    double lo = INFINITY, hi = -INFINITY;
    size_t finite = 0;
};

Range rangeOf(const Volume& v) {
    if (hasSamples(v)) {
        // Every sample stands for a finite value: the extremes of the samples give the range.
        const auto [l, m] = sampleExtremes(v);
        const double a = float(l * v.scale + v.offset), b = float(m * v.scale + v.offset);
        return {std::min(a, b), std::max(a, b), storedVoxels(v)};
    }
    Range r[2];
    inTwoHalves(storedVoxels(v), kTwoThreadsFromVoxels, [&](size_t first, size_t last, int h) {
        for (size_t i = first; i < last; ++i) {
            const float x = v.values[i];
            if (!std::isfinite(x)) continue;
            r[h].lo = std::min(r[h].lo, double(x));
            r[h].hi = std::max(r[h].hi, double(x));
            ++r[h].finite;
        }
    });
    return {std::min(r[0].lo, r[1].lo), std::max(r[0].hi, r[1].hi), r[0].finite + r[1].finite};
}

// Otsu's threshold: the cut of the histogram that maximises the variance between the two
// classes it makes (for a head, background and tissue). Where the cut falls in a gap of the
// histogram (a scan masked to exactly 0 outside the head), every cut in the gap does as well,
// and the middle of the gap is taken, away from both classes.
constexpr int kOtsuBins = 1024;

// How many voxels hold each 16-bit sample, on two threads for a large volume.
std::vector<uint64_t> sampleCounts(const Volume& v) {
    const auto n = storedSize(v);
    const size_t plane = size_t(n[0]) * size_t(n[1]);
    std::vector<uint64_t> counts[2];
    planesInTwoHalves(v, kTwoThreadsFromVoxels, [&](int first, int last, int h, VolumePlanes* p) {
        counts[h].assign(65536, 0);
        for (int z = first; z < last; ++z) {
            const int16_t* s = p->samples(z);
            for (size_t i = 0; i < plane; ++i)
                ++counts[h][uint16_t(s[i])];
        }
    });
    for (size_t i = 0; i < counts[1].size(); ++i)
        counts[0][i] += counts[1][i];
    return counts[0];
}

// The histogram of the volume's finite values in kOtsuBins bins across `r`. Samples are
// counted by value first, and each value's count put in its bin: the same counts, without a
// conversion and a division for every voxel.
std::vector<double> histogramOf(const Volume& v, const Range& r) {
    std::vector<double> counts(kOtsuBins, 0);
    const double width = (r.hi - r.lo) / kOtsuBins;
    auto bin = [&](float x) { return std::min(kOtsuBins - 1, int((x - r.lo) / width)); };
    if (hasSamples(v)) {
        const std::vector<uint64_t> perSample = sampleCounts(v);
        for (size_t u = 0; u < perSample.size(); ++u)
            if (perSample[u] > 0)
                counts[bin(float(int16_t(uint16_t(u)) * v.scale + v.offset))] +=
                    double(perSample[u]);
        return counts;
    }
    for (float x : v.values)
        if (std::isfinite(x)) counts[bin(x)] += 1;
    return counts;
}

double otsu(const Volume& v, const Range& r) {
    constexpr int kBins = kOtsuBins;
    const std::vector<double> counts = histogramOf(v, r);
    const double width = (r.hi - r.lo) / kBins;
    double total = 0, sum = 0;
    for (int b = 0; b < kBins; ++b)
        total += counts[b], sum += b * counts[b];
    double below = 0, belowSum = 0, best = -1;
    int cut = kBins / 2;
    for (int b = 0; b + 1 < kBins; ++b) {
        below += counts[b], belowSum += b * counts[b];
        const double above = total - below;
        if (below == 0 || above == 0) continue;
        const double m0 = belowSum / below, m1 = (sum - belowSum) / above;
        const double between = below * above * (m0 - m1) * (m0 - m1);
        if (between > best) best = between, cut = b;
    }
    int upper = cut + 1; // the first bin of the upper class
    while (upper + 1 < kBins && counts[upper] == 0)
        ++upper;
    return r.lo + (cut + 1 + upper) / 2.0 * width;
}

// A value as a person would write it: three significant figures at the scale of the range.
double roundForPeople(double x, double span) {
    if (!(span > 0)) return x;
    const double step = std::pow(10.0, std::floor(std::log10(span)) - 2);
    return std::round(x / step) * step;
}

} // namespace

std::string formatNumber(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
}

std::vector<double> sampledHistogram(const Volume& v, double lo, double hi, int bins,
                                     size_t* every) {
    std::vector<double> counts(size_t(std::max(bins, 1)), 0);
    const size_t all = storedVoxels(v);
    *every = 1;
    if (all == 0 || !(hi > lo)) return counts;
    const double width = (hi - lo) / double(counts.size());
    const auto n = storedSize(v);
    const size_t plane = size_t(n[0]) * size_t(n[1]);
    // Some 32 planes across the scan (a plane not taken is not read), and in each every
    // step-th voxel.
    const int planeStep = std::max(1, n[2] / 32);
    const size_t taken = size_t((n[2] + planeStep - 1) / planeStep);
    const size_t step = std::max<size_t>(1, taken * plane / kHistogramSample);
    VolumePlanes planes(v);
    size_t counted = 0;
    for (int z = 0; z < n[2]; z += planeStep) {
        const int16_t* s = hasSamples(v) ? planes.samples(z) : nullptr;
        const float* f = s ? nullptr : planes.values(z);
        for (size_t i = 0; i < plane; i += step, ++counted) {
            const double x = s ? double(float(s[i] * v.scale + v.offset)) : double(f[i]);
            if (std::isfinite(x))
                counts[std::min(counts.size() - 1, size_t(std::max(0.0, (x - lo) / width)))] += 1;
        }
    }
    *every = std::max<size_t>(1, all / std::max<size_t>(1, counted));
    return counts;
}

bool chooseIso(const std::string& path, const Volume& v, const IsoRequest& request,
               IsoChoice* choice, std::string* error) {
    const Range r = rangeOf(v);
    choice->lo = r.lo, choice->hi = r.hi;
    if (r.finite == 0) return failWith(error, path, "holds no finite values");
    // A scan whose header names no modality is in Hounsfield units when it holds air.
    const bool hounsfield = v.units == Volume::Units::Hounsfield ||
                            (v.units == Volume::Units::Unknown && r.lo <= kAirAtMost);
    choice->hounsfield = hounsfield;
    const std::string range = "values " + formatNumber(r.lo) + " to " + formatNumber(r.hi);
    if (request.tissue != Tissue::None) {
        if (!hounsfield)
            return failWith(error, path,
                            "--tissue needs CT in Hounsfield units, and this scan's " + range +
                                " are not; choose an iso-value with --iso");
        choice->iso = request.tissue == Tissue::Bone ? kBoneHu : kSkinHu;
        choice->from = "tissue";
        choice->said = "iso " + formatNumber(choice->iso) +
                       (request.tissue == Tissue::Bone ? ", bone" : ", skin") +
                       " in Hounsfield units";
    } else if (request.given) {
        choice->iso = request.iso;
        choice->said = "";
        choice->from = "option";
    } else if (hounsfield) {
        choice->iso = kBoneHu;
        choice->from = "hounsfield_bone";
        choice->said = "iso " + formatNumber(kBoneHu) +
                       ", bone in Hounsfield units; --tissue skin or --iso to choose another";
    } else if (!(r.hi > r.lo)) {
        // One value everywhere (an empty scan, a mask under NaN): no histogram to cut.
        return failWith(error, path,
                        "every finite value is " + formatNumber(r.lo) +
                            ": no surface to find; choose one with --iso");
    } else {
        choice->iso = float(roundForPeople(otsu(v, r), r.hi - r.lo));
        choice->from = "histogram";
        choice->said = "iso " + formatNumber(choice->iso) + " from the histogram (" + range +
                       "); --iso to choose another";
    }
    return true;
}
