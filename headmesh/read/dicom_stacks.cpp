// DICOM frames grouped into stacks (by series, orientation, echo, time, volume and kind), and
// each stack described. Pure: it sees only the header records, never a file.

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

// One stack for each Acquisition Number of a stack that repeats its positions, in the numbers'
// order; where each is a whole volume (a mosaic fMRI series, a classic diffusion series, one
// file or one acquisition a volume), they are numbered as the series' volumes.
void splitAcquisitions(DicomStack kind, const std::vector<std::string>& acquisitions,
                       std::vector<DicomStack>* parts) {
    const size_t first = parts->size();
    bool whole = true;
    for (const std::string& a : acquisitions) {
        DicomStack part;
        for (const DicomFrame& f : kind.frames)
            if (f.acquisition == a) part.frames.push_back(f);
        sortAlongNormal(&part);
        whole = whole && !repeatsPositions(part);
        parts->push_back(std::move(part));
    }
    if (!whole) return;
    const int volumes = int(parts->size() - first);
    for (size_t k = first; k < parts->size(); ++k)
        for (DicomFrame& f : (*parts)[k].frames)
            f.volume = int(k - first + 1), f.volumes = volumes;
}

// A scan repeated in one series (the same positions again) is told apart by the kind of its
// images, then by its Acquisition Number, and what still repeats by the order of acquisition:
// one stack each.
std::vector<DicomStack> splitRepeats(DicomStack s) {
    if (!repeatsPositions(s)) return {s};
    std::vector<DicomStack> parts;
    for (DicomStack& kind : splitKinds(std::move(s))) {
        std::vector<std::string> acquisitions;
        for (const DicomFrame& f : kind.frames)
            acquisitions.push_back(f.acquisition);
        std::sort(acquisitions.begin(), acquisitions.end(),
                  [](const std::string& a, const std::string& b) {
                      return NumberText{a} < NumberText{b};
                  });
        acquisitions.erase(std::unique(acquisitions.begin(), acquisitions.end()),
                           acquisitions.end());
        if (!repeatsPositions(kind) || acquisitions.size() < 2)
            parts.push_back(std::move(kind));
        else
            splitAcquisitions(std::move(kind), acquisitions, &parts);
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

} // namespace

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
        double lo = kUnbounded, hi = 0;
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
