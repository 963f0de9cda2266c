// A chosen stack's slices placed where their headers put them: the volume's geometry, with
// notes on tilts, varying steps and missing slices. Pure: it sees only the header records.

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
    double lo = kUnbounded, hi = 0;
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
