// The `volume` and `mesh` commands: output first, then read, surface, simplify, write.

#include "headmesh/command.h"

#include "headmesh/read/read.h"
#include "headmesh/surface/surface.h"
#include "headmesh/write/write.h"
#include "base/worker.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace {

// A bar on standard error while a long step runs, only when a person is watching.
Progress progressBar(FILE* messages, const char* step) {
    if (messages != stderr || !isatty(STDERR_FILENO)) return {};
    return [step, shown = -1](double fraction) mutable {
        int percent = int(fraction * 100);
        if (percent == shown) return;
        shown = percent;
        int filled = percent * 30 / 100;
        std::fprintf(stderr, "\r%-16s [%.*s%*s] %3d%%", step, filled,
                     "##############################", 30 - filled, "", percent);
        if (percent >= 100) std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

// For a step that cannot say how far it has got: a marker that moves and the seconds spent,
// shown on standard error while it runs, only when a person is watching.
class Ticker {
  public:
    Ticker(FILE* messages, const char* step)
        : worker_(messages == stderr && isatty(STDERR_FILENO)
                      ? std::function<void()>([this, step] { show(step); })
                      : nullptr) {}
    ~Ticker() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }

  private:
    void show(const char* step) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        for (int tick = 0;; ++tick) {
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            int at = tick % 27;
            std::fprintf(stderr, "\r%-16s [%*s###%*s] %.0f s", step, at, "", 27 - at, "", seconds);
            std::fflush(stderr);
            if (wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; }))
                break;
        }
        std::fputc('\n', stderr);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    Worker worker_; // last: it starts once the rest is ready
};

// With --times, each step's wall time as it ends.
struct StepTimes {
    FILE* messages;
    bool shown = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), last = start;

    std::vector<std::pair<std::string, double>> laps = {}; // for the record

    void lap(const char* step) {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last).count();
        if (shown) std::fprintf(messages, "time: %-16s %6.2f s\n", step, seconds);
        std::string key = step;
        std::replace(key.begin(), key.end(), ' ', '_');
        laps.push_back({key, seconds});
        last = now;
    }
    void total() {
        if (shown)
            std::fprintf(messages, "time: %-16s %6.2f s\n", "in all",
                         std::chrono::duration<double>(last - start).count());
    }
};

// What a run has to say while it works, and the failure that ends it.
struct Run {
    const ConvertRequest& request;
    FILE* messages;
    StepTimes times;
    std::string error;
    bool patientFrame = true; // the scan places its voxels in the patient
    // The enclosed volume and area before the viewer's file is fitted to the view.
    std::pair<double, double> millimetres = {0, 0};
    // A scan's shells smaller than this go at the end: everything but the head, on a skin.
    double leastShellKept = 0;
    Identity identity = {}; // a DICOM delivery's patients, kept out of the record's paths
    RunRecord record = {};

    Status fail(Status status) {
        std::fprintf(messages, "headmesh: %s\n", error.c_str());
        return status;
    }
};

// Bins of the record's histogram: a report's plot, some 200 pixels wide.
constexpr int kHistogramBins = 100;

// The head alone: what the patient lies on taken out, where the request or the tissue asks.
void takeOutTable(Run* run, Volume* v, const IsoChoice& iso) {
    RunRecord& record = run->record;
    const auto table = run->request.table;
    record.headAlone =
        table == ConvertRequest::Table::Remove ||
        (table == ConvertRequest::Table::ByTissue && iso.hounsfield && iso.iso < kFurnitureBelowHu);
    if (!record.headAlone) return;
    const FurnitureRemoved removed = removeFurniture(v, iso.iso, float(iso.lo), iso.hounsfield);
    record.removedPieces = removed.pieces, record.removedVoxels = removed.voxels;
    if (removed.pieces > 0)
        std::fprintf(run->messages,
                     "removed %zu piece%s joined to the head, %zu voxels (the table, a "
                     "headrest, pads); --keep-table keeps them\n",
                     removed.pieces, removed.pieces == 1 ? "" : "s", removed.voxels);
    run->times.lap("head alone");
}

// A scan's surface, in the viewer's axes: read, iso-value, caps, marching cubes.
// What the record says of the scan read and its iso-value.
void recordScan(Run* run, const Volume& v, const IsoChoice& iso) {
    RunRecord& record = run->record;
    record.stacks = v.stacks;
    run->identity = v.identity;
    record.voxels[0] = v.nx, record.voxels[1] = v.ny, record.voxels[2] = v.nz;
    for (int a = 0; a < 3; ++a)
        record.voxelSize[a] = voxelSpacing(v, a);
    record.iso = iso.iso, record.isoFrom = iso.from;
    if (!run->request.record) return;
    size_t every = 1;
    record.histogram = sampledHistogram(v, iso.lo, iso.hi, kHistogramBins, &every);
    record.histogramFrom = iso.lo, record.histogramTo = iso.hi;
    record.histogramEvery = static_cast<long long>(every);
}

Status surfaceOfScan(Run* run, TriangleMesh* mesh) {
    const ConvertRequest& request = run->request;
    const char* input = request.input.c_str();
    Volume v;
    ReadNotes notes;
    // A NIfTI file's samples stay in the page cache, read a plane at a time by each step.
    ReadOptions read{.series = request.series,
                     .stack = request.stack,
                     .volume = request.volumeNumber,
                     .progress = progressBar(run->messages, "reading"),
                     .leaveInFile = true};
    bool ok = readVolume(input, read, &v, &notes, &run->error);
    for (const std::string& note : notes)
        std::fprintf(run->messages, "%s\n", note.c_str());
    if (!ok) return run->fail(Status::Refused);
    run->times.lap("reading");
    run->patientFrame = v.patientFrame;
    std::fprintf(run->messages, "%s: %d x %d x %d voxels of %g x %g x %g mm\n", input, v.nx, v.ny,
                 v.nz, voxelSpacing(v, 0), voxelSpacing(v, 1), voxelSpacing(v, 2));
    IsoChoice iso;
    if (!chooseIso(input, v, request.iso, &iso, &run->error)) return run->fail(Status::Refused);
    run->times.lap("iso-value");
    recordScan(run, v, iso);
    RunRecord& record = run->record;
    if (!iso.said.empty()) std::fprintf(run->messages, "%s\n", iso.said.c_str());
    takeOutTable(run, &v, iso);
    run->leastShellKept = iso.hounsfield && iso.iso >= kFurnitureBelowHu ? kLeastBoneShell : 0;
    // A surface of the head's outside (skin, an MR's head) has nothing inside it.
    if (request.largest && run->leastShellKept == 0) {
        const float inside = float(std::max(iso.hi, double(iso.iso) + 1));
        record.filledVoxels = fillCavities(&v, iso.iso, inside);
        run->times.lap("cavities");
    }
    // Closed where the field of view cuts the head: a cap instead of a hole.
    closeAtBorder(&v, iso.iso, float(iso.lo));
    // Simplifying keeps no finer detail than a coarser grid gives, where the voxels are fine.
    const ExtractionSteps steps = chooseExtractionSteps(
        v, iso.iso, request.everyVoxel ? 0 : request.triangles * kFinerByAtLeast);
    *mesh = extractIsosurface(v, iso.iso, progressBar(run->messages, "marching cubes"), steps);
    record.extractionStep = steps;
    if (!samplesReadWhole(v, &run->error)) return run->fail(Status::Refused);
    v = {};
    run->times.lap("marching cubes");
    if (mesh->triangles.empty()) {
        failWith(&run->error, request.input,
                 "no surface at the iso-value " + formatNumber(iso.iso) +
                     ": the scan's values run from " + formatNumber(iso.lo) + " to " +
                     formatNumber(iso.hi) + "; choose another with --iso");
        return run->fail(Status::Refused);
    }
    patientToViewer(mesh);
    return Status::Done;
}

// Crossing triangles mended, last, on a scan's coordinates as a mesh format writes them (the
// viewer's own file is for the viewer, which draws a crossing as well as anything else).
void mendOnWrittenCoordinates(Run* run, TriangleMesh* mesh) {
    if (!run->request.volume) return;
    const CrossingsMended m = mendCrossings(mesh);
    run->record.crossings = m;
    if (m.left > 0)
        std::fprintf(run->messages,
                     "%zu triangles still cross or have no area after mending %zu; tools that "
                     "refuse crossings (booleans, offsets) may refuse this file\n",
                     m.left, m.found + m.flat);
    run->times.lap("crossings");
}

// The steps after reading: the largest piece, smoothing, simplification, the view's fit.
void shapeSurface(Run* run, TriangleMesh* mesh) {
    const ConvertRequest& request = run->request;
    if (request.largest) {
        keepLargestPiece(mesh);
        run->times.lap("largest piece");
    }
    const int passes = smoothingPassesOnGrid(request.smoothing, run->record.extractionStep);
    run->record.smoothingRun = passes;
    if (passes > 0) {
        smoothSurface(mesh, passes, progressBar(run->messages, "smoothing"));
        run->times.lap("smoothing");
    }
    if (request.triangles > 0 && mesh->triangles.size() > request.triangles) {
        {
            Ticker ticker(run->messages, "simplifying");
            simplifyMesh(mesh, request.triangles);
        }
        run->times.lap("simplifying");
    }
    std::vector<double> shells;
    if (request.largest && request.volume) {
        const std::vector<double> dropped = keepCleanShells(mesh, run->leastShellKept, &shells);
        if (!dropped.empty()) {
            double all = 0;
            for (double v : dropped)
                all += std::abs(v);
            std::fprintf(run->messages,
                         "left out %zu stray shells (voids and slivers), %.3g ml in all; "
                         "--all-pieces keeps them\n",
                         dropped.size(), all / 1000);
        }
        for (double v : dropped)
            run->record.droppedShellsMl.push_back(v / 1000);
        run->times.lap("shells");
    } else if (request.record) {
        shells = shellVolumes(*mesh); // for the record alone: a raw surface's are seconds
    }
    for (double v : shells)
        run->record.shellsMl.push_back(v / 1000);
    if (request.format == MeshFormat::Viewer) {
        // The record gives the solid in millimetres, which the view's fit leaves behind.
        if (request.record) run->millimetres = {enclosedVolume(*mesh), surfaceArea(*mesh)};
        if (!request.keepUnits) fitToView(mesh);
        run->times.lap("fitting");
    }
}

// A mesh format's coordinates: a scan's in its patient's frame (or its own axes, where it has
// none), a model's as it came; corners at one position moved apart, for readers that join
// corners by position. Says the frame it chose.
MeshLabel toFileFrame(Run* run, TriangleMesh* mesh) {
    const ConvertRequest& request = run->request;
    MeshLabel label{request.program, Space::Model};
    if (request.volume) {
        label.space = run->patientFrame ? request.space : Space::Model;
        if (!run->patientFrame && request.space != Space::Lps)
            std::fprintf(run->messages, "the scan has no patient frame: written in its own "
                                        "axes (SPACE=MODEL)\n");
        viewerToSpace(mesh, label.space == Space::Ras ? Space::Ras : Space::Lps);
    }
    dropPiecesOfNoArea(mesh);
    separateCoincidentCorners(mesh);
    mendOnWrittenCoordinates(run, mesh);
    return label;
}

// How the surface bounds a solid: what the promise and the record both need.
struct Solidity {
    bool closed = false;
    EdgeCounts edges;
    size_t pinched = 0; // corners where parts meet
    double volume = 0;  // by the winding: positive when the faces face out
};

// Whether it is closed, and, for the record (`recorded`), the rest.
Solidity measureSolid(const TriangleMesh& mesh, bool recorded) {
    Solidity s;
    s.closed = isClosed(mesh);
    if (!s.closed) s.edges = countEdges(mesh);
    if (!recorded) return s;
    s.pinched = nonManifoldVertices(mesh);
    s.volume = enclosedVolume(mesh);
    return s;
}

// A scan's surface is closed by construction; one that is not is a fault of ours. (Whether it
// is manifold and faces out goes in the record: the largest piece of a scan may be the wall of
// a cavity, whose enclosed volume is negative by its winding, rightly.)
bool closedAsPromised(const Solidity& s, std::string* why) {
    if (s.closed) return true;
    *why = "internal failure: the surface came out open (" + std::to_string(s.edges.border) +
           " border edges, " + std::to_string(s.edges.crowded) + " edges of three or more faces, " +
           std::to_string(s.edges.misWound) + " wound against each other); please report it";
    return false;
}

// The last part of a path, which names the file without the folders that may name a patient.
std::string lastPart(const std::string& path) {
    std::filesystem::path p(path);
    if (p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

// How the output was made and what it is, for its record.
std::string recordOf(Run* run, const TriangleMesh& mesh, const MeshLabel& label,
                     const std::string& output, const Solidity& solid) {
    const ConvertRequest& request = run->request;
    RunRecord& r = run->record;
    r.program = "headmesh", r.version = request.version;
    bool changed = false;
    auto shown = [&](const std::string& path) {
        return withoutIdentity(lastPart(path), run->identity, &changed);
    };
    for (const std::string& a : request.arguments)
        r.command.push_back(a == request.input || a == request.output ? shown(a) : a);
    r.input = shown(request.input), r.output = shown(output);
    if (changed) std::fprintf(run->messages, "%s\n", kAnonymousNote);
    r.format = formatName(request.format);
    r.scan = request.volume;
    r.smoothing = request.smoothing, r.largestPiece = request.largest;
    r.targetTriangles = request.triangles;
    r.triangles = mesh.triangles.size(), r.vertices = mesh.points.size();
    r.closed = solid.closed, r.edges = solid.edges, r.pinchedVertices = solid.pinched;
    r.manifold = r.closed && r.pinchedVertices == 0;
    const double volume = solid.volume;
    r.facingOut = volume > 0;
    // The viewer's file is in the view's units unless --keep-units kept millimetres: its
    // solid is given as it was before the fit.
    const bool fitted = request.format == MeshFormat::Viewer && !request.keepUnits;
    r.enclosedVolumeMl = (fitted ? run->millimetres.first : volume) / 1000;
    r.surfaceAreaMm2 = fitted ? run->millimetres.second : surfaceArea(mesh);
    for (int a = 0; a < 3; ++a)
        r.lo[a] = r.hi[a] = mesh.points.empty() ? 0.0f : mesh.points[0][a];
    for (const auto& p : mesh.points)
        for (int a = 0; a < 3; ++a)
            r.lo[a] = std::min(r.lo[a], p[a]), r.hi[a] = std::max(r.hi[a], p[a]);
    if (request.format == MeshFormat::Viewer) {
        r.frame = "viewer";
        r.units = request.keepUnits ? (request.volume ? "mm" : "input") : "view";
    } else {
        r.frame = spaceName(label.space);
        r.units = label.space == Space::Model && !request.volume ? "input" : "mm";
    }
    r.seconds = run->times.laps;
    return recordJson(r, request.uids);
}

} // namespace

ConvertRequest defaultRequest(bool volume) {
    ConvertRequest request;
    request.volume = volume;
    request.largest = volume;
    request.smoothing = volume ? kDefaultSmoothing : 0;
    return request;
}

namespace {

// Writes the finished mesh and its record in the format asked for; sets *closed.
Status writeResult(Run* run, OutputFile* output, TriangleMesh* mesh, bool* closed) {
    const ConvertRequest& request = run->request;
    MeshLabel label;
    if (request.format != MeshFormat::Viewer) {
        label = toFileFrame(run, mesh);
        run->times.lap("frame");
    }
    // Whether the surface is closed only reads the mesh, and so do the record's measures: the
    // other core works them out while this one reads the output back, before the record is
    // placed.
    auto verify = [&](std::string* why) {
        const Solidity solid = measureSolid(*mesh, request.record);
        *closed = solid.closed;
        if (request.record) output->record = recordOf(run, *mesh, label, output->path, solid);
        return !request.volume || closedAsPromised(solid, why);
    };
    if (request.format == MeshFormat::Viewer)
        return writeOutput(output, *mesh, progressBar(run->messages, "writing"), &run->error,
                           verify);
    std::string bytes;
    if (!encodeMesh(*mesh, request.format, label, &bytes, &run->error)) {
        failWith(&run->error, output->path, run->error);
        return Status::Internal;
    }
    return writeBytes(output, bytes, &run->error, [&](std::string* why) {
        if (!verify(why)) return false;
        // What a slicer joins by position must stay apart.
        if (request.volume && sharedPositions(*mesh) > 0) {
            *why = "internal failure: corners still share a position; please report it";
            return false;
        }
        return true;
    });
}

} // namespace

Status convert(const ConvertRequest& request, FILE* messages, FILE* result) {
    Run run{request, messages, {messages, request.times}, {}};
    const char* input = request.input.c_str();
    if (!pathExists(input, &run.error)) return run.fail(Status::Refused);
    // Mistakes about the output are seen before the work, not after it.
    OutputFile output;
    if (!openOutput(request.output.c_str(), request.record, &output, &run.error))
        return run.fail(Status::CannotWrite);
    if (sameFile(input, output.path.c_str())) {
        failWith(&run.error, output.path, "is the input itself; choose another output");
        return run.fail(Status::Usage);
    }
    TriangleMesh mesh;
    if (request.volume) {
        if (Status s = surfaceOfScan(&run, &mesh); s != Status::Done) return s;
    } else if (!importMesh(input, &mesh, &run.error)) {
        return run.fail(Status::Refused);
    } else {
        dropUnusedVertices(&mesh, VertexOrder::Original);
        run.times.lap("reading");
    }
    shapeSurface(&run, &mesh);
    bool closed = false;
    if (Status written = writeResult(&run, &output, &mesh, &closed); written != Status::Done)
        return run.fail(written);
    run.times.lap("writing");
    run.times.total();
    std::fprintf(result, "%s: %zu vertices, %zu triangles%s\n", output.path.c_str(),
                 mesh.points.size(), mesh.triangles.size(), closed ? ", closed" : "");
    return Status::Done;
}
