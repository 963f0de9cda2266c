// Which stack of a delivery is read: the one asked for, or by default the best that its
// headers allow. Pure: it sees only the header records, never a file.

#include "headmesh/read/dicom.h"
#include "headmesh/read/dicom_common.h"
#include "headmesh/read/voxels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <iterator>
#include <set>
#include <tuple>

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

// How far down the default choice a reason to pass a stack over puts it, when nothing better
// is there: a magnitude image of any kind before a map, a map before a scout or a picture.
int passedOverRank(const std::string& reason) {
    static const char* const kOrder[] = {"",          "derived",      "field map's magnitude",
                                         "perfusion", "computed map", "perfusion map",
                                         "field map", "localizer",    "secondary capture",
                                         "screenshot"};
    for (int k = 0; k < int(std::size(kOrder)); ++k)
        if (reason == kOrder[k]) return k;
    return int(std::size(kOrder));
}

// Why the stack is passed over, for the choice: its images' reason, except that the second
// volume of a GE B0 map series is the magnitude that its first, the field map, was made with.
std::string reasonOf(const DicomFrame& f) {
    if (f.geFieldMapFirst && f.volumes == 2 && f.volume == 2) return "field map's magnitude";
    return f.passedOver;
}

// For two MR stacks: anatomy before what is passed over, then 3-D before 2-D, T1 before other
// contrasts, the smaller voxel; 0 when these do not tell them apart.
int anatomyOrder(const DicomStack& x, const DicomStack& y) {
    const DicomFrame &fx = x.frames[0], &fy = y.frames[0];
    const int rx = passedOverRank(reasonOf(fx)), ry = passedOverRank(reasonOf(fy));
    if (rx != ry) return rx < ry ? -1 : 1;
    if (fx.threeD != fy.threeD) return fx.threeD ? -1 : 1;
    if (fx.t1 != fy.t1) return fx.t1 ? -1 : 1;
    const double vx = fx.spacing[0] * fx.spacing[1] * x.medianStep;
    const double vy = fy.spacing[0] * fy.spacing[1] * y.medianStep;
    // Within a hundredth: one protocol's rounding is not a finer image.
    if (std::fabs(vx - vy) > 0.01 * std::max(vx, vy)) return vx < vy ? -1 : 1;
    return 0;
}

// Whether stack a is read before stack b: magnitude over phase; of MR, anatomy first
// (anatomyOrder); then more positions, ORIGINAL images, control over label, the finer step,
// the smaller pixels, then the lower series number, echo, temporal position and volume. CT
// keeps the order without anatomy, whose scouts never form stacks.
bool readsBefore(const std::vector<DicomStack>& stacks, size_t a, size_t b) {
    const DicomStack &x = stacks[a], &y = stacks[b];
    const DicomFrame &fx = x.frames[0], &fy = y.frames[0];
    if (fx.complexRank != fy.complexRank) return fx.complexRank < fy.complexRank;
    if (fx.modality != "CT" && fy.modality != "CT")
        if (const int order = anatomyOrder(x, y); order != 0) return order < 0;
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

bool chooseVolume(const std::vector<DicomStack>& stacks, int wanted, const std::string& shown,
                  size_t* chosen, std::string* error) {
    const DicomFrame& c = stacks[*chosen].frames[0];
    if (wanted == 0 || wanted == std::max(c.volume, 1)) return true;
    for (size_t i = 0; i < stacks.size(); ++i) {
        const DicomFrame& f = stacks[i].frames[0];
        // The same series, echo, kind and orientation; only the volume differs.
        if (f.volume == wanted && f.volumes == c.volumes && f.studyUid == c.studyUid &&
            f.seriesUid == c.seriesUid && f.echo == c.echo && f.kind == c.kind &&
            f.stackId == c.stackId && f.rows == c.rows && f.columns == c.columns) {
            *chosen = i;
            return true;
        }
    }
    const int volumes = std::max(c.volumes, 1);
    return failWith(error, shown,
                    "volume " + std::to_string(wanted) + " was asked for, and series " +
                        c.seriesNumber + " \"" + c.description + "\" holds " +
                        std::to_string(volumes) + (volumes == 1 ? " volume" : " volumes"));
}

std::string passedOverOf(const DicomStack& stack) {
    const DicomFrame& f = stack.frames[0];
    if (f.complexRank > 0) return f.kind;
    return f.modality == "CT" ? "" : reasonOf(f);
}

std::string choiceNote(const DicomStack& stack, bool chosen) {
    const std::string why = passedOverOf(stack);
    if (why.empty()) return "";
    return chosen ? " [" + why + ": the exam holds no anatomical series]"
                  : " [passed over: " + why + "]";
}
