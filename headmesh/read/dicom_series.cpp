// The whole DICOM read: the items of a delivery, each header parsed in a contained child, the
// frames grouped into stacks, one stack chosen and placed, and its pixels read: straight from
// the files where they lie uncompressed (dicom_plain.cpp), else decoded in the child, which
// reads every transfer syntax GDCM knows.

#include "headmesh/read/contained.h"
#include "headmesh/read/dicom.h"
#include "headmesh/read/voxels.h"
#include "base/huge_pages.h"
#include "base/worker.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

// GDCM allocates what a damaged length claims before it finds the file too short; a budget of
// address space makes that allocation fail in the child at once, instead of the child taking
// gigabytes and seconds. The base covers the libraries; parsing needs a few times the file,
// and decoding a few times the pixels.
constexpr uint64_t kChildBase = uint64_t(384) << 20;
uint64_t headerBudget(uint64_t fileBytes) {
    return kChildBase + 3 * fileBytes;
}
uint64_t pixelBudget(uint64_t fileBytes, uint64_t pixelBytes) {
    return kChildBase + 3 * fileBytes + 3 * pixelBytes;
}
// No header takes seconds; a large compressed multi-frame image may take many to decode. Under
// a fuzzer, inputs are small and a hang must end well within the fuzzer's own time limit.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr milliseconds kHeaderTime(3000);
milliseconds pixelTime(uint64_t) {
    return milliseconds(3000);
}
#else
constexpr milliseconds kHeaderTime(20000 * kContainedTimeScale);
milliseconds pixelTime(uint64_t bytes) {
    return kContainedTimeScale * milliseconds(20000 + bytes / 10000);
}
#endif

struct Scan {
    DicomInput input;
    std::vector<std::string> names; // each item's name, for messages
    std::vector<DicomFrame> frames;
    std::vector<DicomFrame> allFrames; // the same, kept after grouping
    std::string answer;                // the child's last answer
    size_t dicom = 0, localizers = 0, colour = 0, unplaced = 0;
    std::vector<std::string> failed; // items the parser crashed or hung on
    struct Refusal {
        std::string seriesUid, reason;
    };
    std::vector<Refusal> refusals; // images whose headers are wrong, with their series
    // Each item's pixel layout and Pixel Data length, for reading plain pixels directly.
    std::vector<std::pair<PlainLayout, uint64_t>> layouts;
    Helper helper, second; // the second parses a folder's headers beside the first
    Scan() { helper.serve = second.serve = answerDicomRequest; }
    ~Scan() { stopHelper(&helper), stopHelper(&second); }
};

// Sends one item to the child. An item the child does not answer is noted as failed, with
// *answer left empty; false only when no child can be started.
bool askChild(Scan* scan, size_t item, const std::string& request, milliseconds limit,
              uint64_t budget, std::string* answer, std::string* error) {
    const Answer a = ask(&scan->helper, request, limit, budget, answer);
    if (a == Answer::CannotStart)
        return failWith(error, scan->input.shown, "cannot start a process to read DICOM");
    if (a == Answer::Given) return true;
    scan->failed.push_back(scan->names[item] +
                           (a == Answer::TimedOut ? " (did not finish)" : " (crashed the parser)"));
    answer->clear();
    return true;
}

void noteHeader(Scan* scan, size_t item, const std::string& answer) {
    DicomHeader header;
    if (answer.empty()) return; // already noted as failed
    if (!decodeHeader(answer, &header)) {
        scan->failed.push_back(scan->names[item] + " (unreadable answer)");
        return;
    }
    scan->layouts[item] = {header.layout, header.pixelBytes};
    std::vector<DicomFrame> frames;
    std::string why;
    switch (framesOf(header, item, &frames, &why)) {
    case ItemKind::Frames:
        ++scan->dicom;
        scan->frames.insert(scan->frames.end(), frames.begin(), frames.end());
        break;
    case ItemKind::NotImage:
        scan->dicom += header.parsed;
        break;
    case ItemKind::Localizer:
        ++scan->dicom, ++scan->localizers;
        break;
    case ItemKind::Colour:
        ++scan->dicom, ++scan->colour;
        break;
    case ItemKind::Unplaced:
        ++scan->dicom, ++scan->unplaced;
        if (!why.empty())
            scan->refusals.push_back({header.fields[kSeriesUid], scan->names[item] + ": " + why});
        break;
    }
}

// Below this many files one child parses them all: a second child's start (loading GDCM)
// costs what a few dozen headers do.
constexpr size_t kTwoChildrenFrom = 64;

// The headers of a folder's files, parsed by two children at once (each file read once, by the
// child, as it is asked), then noted in the folder's order as one child would have. Both
// children are started before the second thread, and a thread whose child ends stops there
// (contained.h says why); what is left is parsed after, by one child, started again as needed.
bool scanFolderHeaders(Scan* scan, std::string* error) {
    const size_t n = scan->input.items.size();
    std::vector<std::string> answers(n);
    std::vector<Answer> outcome(n, Answer::Given);
    std::vector<uint8_t> asked(n, 0);
    std::atomic<size_t> next{0};
    auto work = [&](Helper* helper, bool alone) {
        for (size_t i; (alone || helper->pid > 0) && (i = next.fetch_add(1)) < n;) {
            const DicomItem& item = scan->input.items[i];
            if (!mayBeDicom(firstBytes(item.path.c_str(), kDicomHeadBytes))) continue;
            asked[i] = 1;
            outcome[i] = ask(helper, headerRequest(item, ""), kHeaderTime, headerBudget(item.size),
                             &answers[i]);
            if (outcome[i] == Answer::CannotStart) next = n;
        }
    };
    if (n >= kTwoChildrenFrom && startHelper(&scan->helper) && startHelper(&scan->second)) {
        Worker second([&] { work(&scan->second, false); });
        work(&scan->helper, false);
    }
    stopHelper(&scan->second);
    if (next < n) work(&scan->helper, true);
    for (size_t i = 0; i < n; ++i) {
        if (!asked[i]) continue;
        if (outcome[i] == Answer::CannotStart)
            return failWith(error, scan->input.shown, "cannot start a process to read DICOM");
        if (outcome[i] != Answer::Given) {
            scan->failed.push_back(scan->names[i] + (outcome[i] == Answer::TimedOut
                                                         ? " (did not finish)"
                                                         : " (crashed the parser)"));
            continue;
        }
        noteHeader(scan, i, answers[i]);
    }
    return true;
}

bool scanHeaders(Scan* scan, const char* input, std::string* error) {
    if (!findDicomItems(input, &scan->input, error)) return false;
    for (const DicomItem& item : scan->input.items)
        scan->names.push_back(item.name);
    scan->layouts.resize(scan->names.size());
    if (scan->input.archive.empty()) return scanFolderHeaders(scan, error);
    const size_t n = scan->input.items.size();
    std::string answer;
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i)
        all[i] = i;
    return readArchiveItems(
        scan->input, all,
        [&](size_t i, std::string&& bytes) {
            if (!mayBeDicom(bytes)) return true;
            if (!askChild(scan, i, headerRequest(scan->input.items[i], bytes), kHeaderTime,
                          headerBudget(bytes.size()), &answer, error))
                return false;
            noteHeader(scan, i, answer);
            return true;
        },
        error);
}

std::string listOf(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < 5; ++i)
        text += (i ? ", " : "") + names[i];
    if (names.size() > 5) text += " and " + std::to_string(names.size() - 5) + " more";
    return text;
}

bool noStacks(const Scan& scan, std::string* error) {
    std::string found = std::to_string(scan.input.items.size()) + " files, " +
                        std::to_string(scan.dicom) + " of them DICOM";
    if (scan.localizers) found += ", " + std::to_string(scan.localizers) + " localizers";
    if (scan.colour) found += ", " + std::to_string(scan.colour) + " in colour";
    if (scan.unplaced) found += ", " + std::to_string(scan.unplaced) + " without a usable position";
    if (!scan.failed.empty())
        found += ", " + std::to_string(scan.failed.size()) +
                 " that the parser failed on: " + listOf(scan.failed);
    if (!scan.refusals.empty()) return failWith(error, scan.input.shown, scan.refusals[0].reason);
    if (scan.dicom == 0 && scan.failed.empty()) {
        const size_t n = scan.input.items.size();
        return failWith(error, scan.input.shown,
                        "no DICOM found: " +
                            (n == 0 ? std::string("nothing to read")
                                    : std::to_string(n) + (n == 1 ? " file" : " files") +
                                          ", none of them DICOM") +
                            "; headmesh reads DICOM (a folder, its DICOMDIR or a .zip of it), "
                            "NIfTI (.nii, .nii.gz), MetaImage (.mha, .mhd) or INRIA (.inr)");
    }
    return failWith(error, scan.input.shown,
                    "no DICOM slices that can be placed in the patient (found " + found +
                        "); a volume needs images that give their Image Position and "
                        "Orientation (Patient)");
}

// Everything up to the chosen stack.
bool scanAndChoose(const char* input, const ReadOptions& options, Scan* scan,
                   std::vector<DicomStack>* stacks, size_t* chosen, std::string* error) {
    if (!dicomParserFound(error)) return false;
    if (!scanHeaders(scan, input, error)) return false;
    scan->allFrames = scan->frames;
    *stacks = groupStacks(std::move(scan->frames));
    if (stacks->empty()) return noStacks(*scan, error);
    return chooseStack(*stacks, options.series, options.stack, scan->input.shown, chosen, error) &&
           chooseVolume(*stacks, options.volume, scan->input.shown, chosen, error);
}

// The decoded slices into the volume: as 16-bit samples, in half the memory of floats, while
// every slice is 8- or 16-bit integers that fit and has the first slice's rescale (as nearly
// every CT has); the first slice that does not turns what is there into floats.
class SliceSink {
  public:
    SliceSink(Volume* v, size_t plane) : v_(v), plane_(plane), written_(size_t(v->nz), 0) {
        const size_t count = plane * size_t(v->nz);
        reserveInHugePages(&v_->samples, count);
        populateOnTwoThreads(v_->samples.data(), v_->samples.data() + count);
        v_->samples.resize(count);
    }

    // Where slice k's samples go as they are stored, while the volume keeps 16-bit samples
    // with this rescale; null otherwise. The caller writes them there, then calls filled(k).
    int16_t* direct(size_t k, double slope, double intercept) {
        if (v_->samples.empty()) return nullptr;
        if (!started_) v_->scale = slope, v_->offset = intercept, started_ = true;
        if (slope != v_->scale || intercept != v_->offset) return nullptr;
        return &v_->samples[k * plane_];
    }
    void filled(size_t k) { written_[k] = 1; }

    void put(size_t k, const unsigned char* raw, VoxelType type, double slope, double intercept) {
        if (!v_->samples.empty() && !putNarrow(k, raw, type, slope, intercept)) widen();
        if (v_->samples.empty())
            convertVoxels(raw, plane_, type, slope, intercept, &v_->values[k * plane_]);
        written_[k] = 1;
    }

  private:
    bool putNarrow(size_t k, const unsigned char* raw, VoxelType type, double slope,
                   double intercept) {
        if (type.isFloat || type.bytes > 2) return false;
        if (!started_) v_->scale = slope, v_->offset = intercept, started_ = true;
        if (slope != v_->scale || intercept != v_->offset) return false;
        int16_t* out = &v_->samples[k * plane_];
        if (type.bytes == 2 && type.isSigned) {
            std::memcpy(out, raw, plane_ * 2);
        } else if (type.bytes == 2) {
            const uint16_t* in = reinterpret_cast<const uint16_t*>(raw);
            uint16_t highest = 0;
            for (size_t i = 0; i < plane_; ++i)
                highest = std::max(highest, in[i]);
            if (highest > 32767) return false;
            for (size_t i = 0; i < plane_; ++i)
                out[i] = int16_t(in[i]);
        } else {
            for (size_t i = 0; i < plane_; ++i)
                out[i] = type.isSigned ? int16_t(int8_t(raw[i])) : int16_t(raw[i]);
        }
        return true;
    }

    void widen() {
        const size_t count = v_->samples.size();
        reserveInHugePages(&v_->values, count);
        v_->values.resize(count);
        for (size_t k = 0; k < written_.size(); ++k)
            if (written_[k])
                for (size_t i = k * plane_; i < (k + 1) * plane_; ++i)
                    v_->values[i] = float(v_->samples[i] * v_->scale + v_->offset);
        v_->samples = {};
        v_->scale = 1, v_->offset = 0;
    }

    Volume* v_;
    size_t plane_;
    std::vector<uint8_t> written_; // bytes, which two threads may set apart
    bool started_ = false;
};

// What decoding a stack needs to know of its items: each item's slices (an item's frames are
// decoded together), and how many frames each item holds, in this stack or another.
struct StackPlan {
    size_t plane = 0;
    std::map<size_t, std::vector<size_t>> slicesOf;
    std::map<size_t, uint64_t> framesIn;
    size_t done = 0, slices = 0;
};

StackPlan planOf(const Scan& scan, const DicomStack& stack, const Volume& v) {
    StackPlan plan;
    plan.plane = size_t(v.nx) * size_t(v.ny);
    plan.slices = stack.frames.size();
    for (size_t k = 0; k < stack.frames.size(); ++k)
        plan.slicesOf[stack.frames[k].item].push_back(k);
    for (const DicomFrame& f : scan.allFrames)
        plan.framesIn[f.item] = std::max<uint64_t>(plan.framesIn[f.item], f.frame + 1);
    return plan;
}

// One item's pixels, decoded in the child and checked against what its header said.
bool askPixels(Scan* scan, StackPlan* plan, size_t item, const std::string& bytes, const Volume& v,
               DicomPixels* pixels, VoxelType* type, std::string* error) {
    const std::string& name = scan->names[item];
    std::string& answer = scan->answer; // one buffer for every file's pixels
    const size_t before = scan->failed.size();
    const uint64_t size = bytes.empty() ? scan->input.items[item].size : bytes.size();
    // Up to 8 bytes a pixel, for every frame the file holds.
    const uint64_t pixels8 =
        uint64_t(plan->plane) * 8 * std::max<uint64_t>(1, plan->framesIn[item]);
    if (!askChild(scan, item, pixelsRequest(scan->input.items[item], bytes),
                  pixelTime(size + pixels8), pixelBudget(size, pixels8), &answer, error))
        return false;
    const std::string& shown = scan->input.shown;
    if (scan->failed.size() > before)
        return failWith(error, shown,
                        name + ": the DICOM parser failed on its pixels: " + scan->failed.back());
    if (!decodePixels(answer, pixels))
        return failWith(error, shown, name + ": the pixels came back damaged");
    if (!pixels->ok) return failWith(error, shown, name + ": " + pixels->problem);
    if (pixels->samples != 1)
        return failWith(error, shown, name + ": expected a grey-level image, found colour");
    if (!voxelTypeOfScalar(pixels->scalarType, type))
        return failWith(error, shown, name + ": unsupported pixel type");
    if (pixels->columns != uint32_t(v.nx) || pixels->rows != uint32_t(v.ny))
        return failWith(error, shown,
                        name + ": the image's size differs from its Rows and Columns");
    return true;
}

// The item's frames into the slices they are, with each frame's own rescale where a
// multi-frame file gives one.
bool putFrames(const Scan& scan, const DicomStack& stack, StackPlan* plan, size_t item,
               const DicomPixels& pixels, VoxelType type, SliceSink* sink, const Progress& progress,
               std::string* error) {
    const uint64_t framePixels = uint64_t(plan->plane) * uint64_t(type.bytes);
    std::vector<unsigned char> turned; // a frame whose rows were stored reversed, turned back
    for (size_t k : plan->slicesOf[item]) {
        const DicomFrame& f = stack.frames[k];
        if (f.frame >= pixels.frames || (uint64_t(f.frame) + 1) * framePixels > pixels.view.size())
            return failWith(error, scan.input.shown,
                            scan.names[item] + ": holds fewer frames of pixels than its header");
        const bool own = f.hasRescale && pixels.frames > 1;
        const auto* frame =
            reinterpret_cast<const unsigned char*>(pixels.view.data()) + f.frame * framePixels;
        if (rowsReversed(f)) {
            const size_t row = size_t(pixels.columns) * type.bytes, rows = pixels.rows;
            turned.resize(row * rows);
            for (size_t r = 0; r < rows; ++r)
                std::memcpy(&turned[r * row], frame + (rows - 1 - r) * row, row);
            frame = turned.data();
        }
        sink->put(k, frame, type, own ? f.slope : pixels.slope,
                  own ? f.intercept : pixels.intercept);
        if (progress) progress(double(++plan->done) / double(stack.frames.size()));
    }
    return true;
}

// Plain 16-bit slices read from their files straight into the volume's table, on two threads,
// while the table keeps samples with their rescale: `direct` holds each item and its place.
// What cannot stay there (an unsigned sample beyond 32767) or cannot be read is left in
// *later.
void readIntoTable(Scan* scan, StackPlan* plan, SliceSink* sink,
                   const std::vector<std::pair<size_t, size_t>>& direct, int16_t* table,
                   const Progress& progress, std::vector<size_t>* later) {
    std::mutex noting; // *later, plan->done and progress
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < direct.size();) {
            const auto [item, k] = direct[i];
            const auto& [layout, length] = scan->layouts[item];
            int16_t* slot = table + k * plan->plane;
            // Damage is found again, and refused, where the item is read later.
            bool ok = readPlainPixels(scan->input.items[item].path, layout, length, plan->plane,
                                      reinterpret_cast<unsigned char*>(slot), nullptr);
            for (size_t j = 0; ok && !layout.isSigned && j < plan->plane; ++j)
                ok = uint16_t(slot[j]) <= 32767;
            if (ok) sink->filled(k);
            const std::lock_guard<std::mutex> hold(noting);
            if (!ok) later->push_back(item);
            if (ok && progress) progress(double(++plan->done) / double(plan->slices));
        }
    };
    Worker second(work);
    work();
    second.join();
}

// The pixels of the stack's single-frame items that lie plainly in their files, read there:
// straight into the table where they can be, the rest one at a time through putFrames. The
// items whose pixels turn out not to be where their records say are left in *rest, for the
// child.
bool readPlainItems(Scan* scan, const DicomStack& stack, StackPlan* plan, const Volume& v,
                    SliceSink* sink, const Progress& progress, std::vector<size_t>* rest,
                    std::string* error) {
    std::vector<std::pair<size_t, size_t>> direct; // item, slice
    std::vector<size_t> later;
    int16_t* table = nullptr;
    for (const auto& [item, slices] : plan->slicesOf) {
        const DicomFrame& f = stack.frames[slices[0]];
        const PlainLayout& l = scan->layouts[item].first;
        if (slices.size() != 1 || f.frame != 0 || plan->framesIn[item] != 1 || !l.plain) {
            rest->push_back(item);
            continue;
        }
        int16_t* slot = l.bitsAllocated == 16 && !rowsReversed(f)
                            ? sink->direct(slices[0], l.slope, l.intercept)
                            : nullptr;
        if (slot) table = slot - slices[0] * plan->plane;
        slot ? direct.push_back({item, slices[0]}) : later.push_back(item);
    }
    readIntoTable(scan, plan, sink, direct, table, progress, &later);
    std::sort(later.begin(), later.end());
    std::vector<unsigned char> bytes;
    for (size_t item : later) {
        const auto& [layout, length] = scan->layouts[item];
        bytes.resize(plan->plane * size_t(layout.bitsAllocated / 8));
        std::string damage;
        if (!readPlainPixels(scan->input.items[item].path, layout, length, plan->plane,
                             bytes.data(), &damage)) {
            if (!damage.empty())
                return failWith(error, scan->input.shown, scan->names[item] + ": " + damage);
            rest->push_back(item);
            continue;
        }
        DicomPixels pixels;
        pixels.samples = 1, pixels.frames = 1;
        pixels.columns = uint32_t(v.nx), pixels.rows = uint32_t(v.ny);
        pixels.slope = layout.slope, pixels.intercept = layout.intercept;
        pixels.view = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
        const VoxelType type{layout.bitsAllocated / 8, false, layout.isSigned};
        if (!putFrames(*scan, stack, plan, item, pixels, type, sink, progress, error)) return false;
    }
    std::sort(rest->begin(), rest->end());
    return true;
}

// Whether this process may hold `count` files open, its limit raised as far as the system
// allows. Files are never opened until the limit stops them: every library's next open (the
// sanitizers' own among them) would fail until they are closed.
bool allowOpenFiles(size_t count) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
constexpr size_t kSpareFiles = 64; // for everything else a run opens

// Whether every plane of `fds` holds samples that need no change to be read as signed 16-bit
// ones (nothing above Bits Stored, unsigned ones within 32767), checked on two threads, with
// their least and greatest into *range.
bool planesReadAsStored(const Scan& scan, const DicomStack& stack, const StackPlan& plan,
                        const std::vector<int>& fds, const std::vector<uint64_t>& offsets,
                        std::pair<int16_t, int16_t>* range) {
    std::pair<int16_t, int16_t> half[2];
    half[0] = half[1] = {INT16_MAX, INT16_MIN};
    std::atomic<bool> fit{true};
    inTwoHalves(fds.size(), 2, [&](size_t first, size_t last, int h) {
        std::vector<int16_t> plane(plan.plane);
        for (size_t k = first; k < last && fit; ++k)
            if (!readAt(fds[k], plane.data(), plan.plane * 2, offsets[k]) ||
                !readsAsStored(scan.layouts[stack.frames[k].item].first, plan.plane, plane.data(),
                               &half[h]))
                fit = false;
    });
    *range = {std::min(half[0].first, half[1].first), std::max(half[0].second, half[1].second)};
    return fit;
}

// A stack whose every slice is a file of its own holding plain 16-bit samples that need no
// change, under one rescale, is left in its files for the steps to read a plane at a time, as
// a NIfTI's samples are: the volume then needs no table of its own, whose hundreds of megabytes
// cost more to set up than the files take to read. The files stay open, so that the planes
// read later are the ones checked here. False, with the volume unchanged, for any other stack,
// or where the files (with kSpareFiles more) cannot all be held open.
bool leaveInFiles(const Scan& scan, const DicomStack& stack, const StackPlan& plan, Volume* v) {
    const size_t n = stack.frames.size();
    if (!scan.input.archive.empty() || n != size_t(v->nz)) return false;
    const PlainLayout& first = scan.layouts[stack.frames[0].item].first;
    for (const DicomFrame& f : stack.frames) {
        const PlainLayout& l = scan.layouts[f.item].first;
        if (!l.plain || l.bitsAllocated != 16 || f.frame != 0 || plan.framesIn.at(f.item) != 1 ||
            rowsReversed(f) || l.slope != first.slope || l.intercept != first.intercept)
            return false;
    }
    if (!allowOpenFiles(n + kSpareFiles)) return false;
    std::vector<int> fds;
    std::vector<uint64_t> offsets(n);
    auto file =
        std::make_shared<SampleFile>(std::vector<int>(), std::vector<uint64_t>(), scan.input.shown);
    for (size_t k = 0; k < n; ++k) {
        const auto& [layout, length] = scan.layouts[stack.frames[k].item];
        fds.push_back(openPlainPixels(scan.input.items[stack.frames[k].item].path, layout, length,
                                      plan.plane, &offsets[k], nullptr));
        file->planeFds = fds; // closed with the file, whatever happens next
        if (fds.back() < 0) return false;
    }
    std::pair<int16_t, int16_t> range;
    if (!planesReadAsStored(scan, stack, plan, fds, offsets, &range)) return false;
    file->planeOffsets = std::move(offsets);
    std::call_once(file->extremesFound, [&] { std::tie(file->least, file->most) = range; });
    v->sampleFile = std::move(file);
    v->scale = first.slope, v->offset = first.intercept;
    return true;
}

// The chosen stack's pixels into the volume: left in their files, or read from the files where
// they lie plainly, else decoded in the child.
bool decodeStack(Scan* scan, const DicomStack& stack, Volume* v, const ReadOptions& options,
                 std::string* error) {
    const Progress& progress = options.progress;
    StackPlan plan = planOf(*scan, stack, *v);
    if (options.leaveInFile && leaveInFiles(*scan, stack, plan, v)) {
        if (progress) progress(1);
        return true;
    }
    SliceSink sink(v, plan.plane);
    auto decodeItem = [&](size_t item, const std::string& bytes) {
        DicomPixels pixels;
        VoxelType type;
        return askPixels(scan, &plan, item, bytes, *v, &pixels, &type, error) &&
               putFrames(*scan, stack, &plan, item, pixels, type, &sink, progress, error);
    };
    std::vector<size_t> items;
    if (scan->input.archive.empty()) {
        if (!readPlainItems(scan, stack, &plan, *v, &sink, progress, &items, error)) return false;
        for (size_t item : items)
            if (!decodeItem(item, "")) return false;
        return true;
    }
    for (const auto& [item, slices] : plan.slicesOf)
        items.push_back(item);
    return readArchiveItems(
        scan->input, items,
        [&](size_t item, std::string&& bytes) { return decodeItem(item, bytes); }, error);
}

// Why a stack that was found is not read as it is, for the notes: " (not a volume: why)".
std::string notAVolume(const DicomStack& stack) {
    const std::string why = whyNotAVolume(stack);
    return why.empty() ? "" : " (not a volume: " + why + ")";
}

// Whether the delivery holds more than one patient's series, so that nobody takes one person's
// scan for another's; patients are numbered in the order of the stacks' list, never named.
std::string patientsNote(const std::vector<DicomStack>& stacks, size_t chosen) {
    std::vector<std::string> patients;
    for (const DicomStack& s : stacks)
        if (std::find(patients.begin(), patients.end(), s.frames[0].patient) == patients.end())
            patients.push_back(s.frames[0].patient);
    if (patients.size() < 2) return "";
    const DicomFrame& f = stacks[chosen].frames[0];
    const size_t whose =
        size_t(std::find(patients.begin(), patients.end(), f.patient) - patients.begin());
    return "series of " + std::to_string(patients.size()) + " patients; using series " +
           (f.seriesNumber.empty() ? std::string("?") : f.seriesNumber) + ", UID " + f.seriesUid +
           ", of " +
           (whose == 0 ? std::string("the first") : "patient " + std::to_string(whose + 1)) +
           " in the order of headmesh list";
}

} // namespace

bool readDicomSeries(const char* input, const ReadOptions& options, Volume* volume, ReadNotes* said,
                     std::string* error) {
    // The notes are given only with a volume: a refusal is one line.
    ReadNotes kept, *notes = &kept;
    Scan scan;
    std::vector<DicomStack> stacks;
    size_t chosen = 0;
    if (!scanAndChoose(input, options, &scan, &stacks, &chosen, error)) return false;
    DicomStack& stack = stacks[chosen];
    // An image of this series whose header is wrong would leave a silent hole.
    for (const Scan::Refusal& r : scan.refusals)
        if (r.seriesUid == stack.frames[0].seriesUid)
            return failWith(error, scan.input.shown, r.reason);
    notes->push_back("using " + describeStack(stack) + choiceNote(stack, true));
    if (rowsReversed(stack.frames[0]))
        notes->push_back("  GE stored this volume's rows reversed (reverse-polarity EPI); they "
                         "are turned back, as dcm2niix does");
    if (std::string whose = patientsNote(stacks, chosen); !whose.empty()) notes->push_back(whose);
    for (size_t i = 0; i < stacks.size(); ++i)
        if (i != chosen)
            notes->push_back("  also found " + describeStack(stacks[i]) + notAVolume(stacks[i]) +
                             choiceNote(stacks[i], false));
    if (scan.localizers)
        notes->push_back("  also found " + std::to_string(scan.localizers) +
                         (scan.localizers == 1 ? " localizer image" : " localizer images"));
    if (!scan.failed.empty())
        notes->push_back("  skipped " + std::to_string(scan.failed.size()) +
                         (scan.failed.size() == 1 ? " file" : " files") +
                         " that the DICOM parser failed on: " + listOf(scan.failed));
    Volume v;
    if (!placeStack(scan.input.shown, &stack, scan.names, &v, notes, error)) return false;
    uint64_t count = 0;
    if (!voxelCount(v.nx, v.ny, v.nz, &count))
        return failWith(error, scan.input.shown,
                        describeStack(stack) + ": the series is too large");
    if (!checkGeometry(scan.input.shown, v, error)) return false;
    if (!decodeStack(&scan, stack, &v, options, error)) return false;
    // A CT's rescale gives Hounsfield units; other modalities' values have no fixed meaning.
    v.units = stack.frames[0].modality == "CT"   ? Volume::Units::Hounsfield
              : stack.frames[0].modality.empty() ? Volume::Units::Unknown
                                                 : Volume::Units::Other;
    for (size_t i = 0; i < stacks.size(); ++i) {
        v.stacks.push_back(stackInfo(stacks[i], int(i + 1), i == chosen));
        for (const DicomFrame& f : stacks[i].frames)
            v.identity.add(f.patientId, f.patientName, f.birthDate);
    }
    *volume = std::move(v);
    said->insert(said->end(), kept.begin(), kept.end());
    return true;
}

bool listDicomStacks(const char* input, const ReadOptions& options, std::vector<std::string>* lines,
                     std::string* error, std::vector<StackInfo>* infos, Identity* identity) {
    Scan scan;
    std::vector<DicomStack> stacks;
    size_t chosen = 0;
    if (!scanAndChoose(input, options, &scan, &stacks, &chosen, error)) return false;
    if (identity)
        for (const DicomStack& s : stacks)
            for (const DicomFrame& f : s.frames)
                identity->add(f.patientId, f.patientName, f.birthDate);
    if (infos)
        for (size_t i = 0; i < stacks.size(); ++i) {
            infos->push_back(stackInfo(stacks[i], int(i + 1), i == chosen));
            if (i != chosen) infos->back().passedOver = passedOverOf(stacks[i]);
        }
    lines->push_back(scan.input.shown + ": " + std::to_string(stacks.size()) +
                     (stacks.size() == 1 ? " stack" : " stacks") +
                     "; * marks the one that headmesh volume reads");
    for (size_t i = 0; i < stacks.size(); ++i)
        lines->push_back((i == chosen ? "* " : "  ") + std::to_string(i + 1) + "  " +
                         describeStack(stacks[i]) + choiceNote(stacks[i], i == chosen));
    if (scan.localizers)
        lines->push_back("  also " + std::to_string(scan.localizers) +
                         (scan.localizers == 1 ? " localizer image" : " localizer images"));
    if (!scan.failed.empty())
        lines->push_back("  skipped " + std::to_string(scan.failed.size()) +
                         " files that the DICOM parser failed on: " + listOf(scan.failed));
    return true;
}
