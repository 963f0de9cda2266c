// headmesh: turns a CT or MR scan, or a mesh from another program, into the viewer's
// dataTest.dat, and checks such files. Run `headmesh --help` for the commands.

#include "headmesh/headmesh.h"
#include "mesh/worker.h"
#include "mesh/mesh.h"

#include <charconv>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <malloc.h>
#include <unistd.h>

namespace {

// The defaults, written once: the options start from them and the usage text shows them.
constexpr size_t kDefaultTriangles = 200000;

// A printf format: usageText() fills in the defaults.
const char kUsageFormat[] =
    "usage:\n"
    "  headmesh volume INPUT OUTPUT.dat [options]   surface of a scan at an iso-value\n"
    "  headmesh mesh INPUT OUTPUT.dat [options]     a mesh from another program\n"
    "  headmesh check FILE.dat                      what the viewer will show\n"
    "  headmesh list INPUT                          the stacks of a DICOM delivery\n"
    "\n"
    "volume INPUT: a NIfTI-1 image (.nii, .nii.gz), a MetaImage (.mha, .mhd), an INRIA\n"
    "  image (.inr), or DICOM as a clinic delivers it: a folder (searched at any depth), its\n"
    "  DICOMDIR, a .zip of it, or one file (Enhanced multi-frame CT and MR too). The patient's\n"
    "  orientation comes from the header: the output's x is the patient's right, y is up\n"
    "  (toward the head) and z is the patient's back, so the lit face shows after a half turn.\n"
    "mesh INPUT: OBJ, PLY, STL, OFF, glTF and the other formats assimp reads; y is up, and\n"
    "  faces pointing toward -z are the lit ones.\n"
    "\n"
    "options:\n"
    "  --iso VALUE        (volume) the iso-value; by default %g (bone) for CT in Hounsfield\n"
    "                     units, and for other scans the value that separates the head\n"
    "                     from the background in the scan's histogram\n"
    "  --tissue bone|skin (volume) CT in Hounsfield units: bone (%g) or skin (%g)\n"
    "  --all-pieces       (volume) keep every piece; by default only the largest is kept\n"
    "  --series N|UID     (volume) the DICOM series to read, by Series Number or Instance UID;\n"
    "                     by default the one with the most slices\n"
    "  --stack K          (volume) the DICOM stack numbered K by headmesh list\n"
    "  --largest          (mesh) keep only the largest connected piece\n"
    "  --smooth N         (volume) smoothing passes that take away the slice terraces without\n"
    "                     shrinking the head or its thin bone (default %d; 0 turns it off)\n"
    "  --triangles N      simplify to about N triangles (default %zu; 0 keeps them all)\n"
    "  --keep-units       keep the input's units and place instead of fitting the view: for a\n"
    "                     scan, the patient's millimetres as (R, S, P), written as R P S\n"
    "  --times            how long each step took, on standard error\n"
    "  --help             this text\n"
    "\n"
    "The output is written to a new temporary file beside OUTPUT, read back with the\n"
    "viewer's own loader, and only then renamed over OUTPUT; a failed or interrupted run\n"
    "leaves OUTPUT as it was. OUTPUT may not be the input.\n";

std::string usageText() {
    char text[sizeof kUsageFormat + 64];
    std::snprintf(text, sizeof text, kUsageFormat, double(kBoneHu), double(kBoneHu),
                  double(kSkinHu), kDefaultSmoothing, kDefaultTriangles);
    return text;
}

// A bar on standard error while a long step runs, only when a person is watching.
Progress progressBar(const char* step) {
    if (!isatty(STDERR_FILENO)) return {};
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
    explicit Ticker(const char* step)
        : worker_(isatty(STDERR_FILENO) ? std::function<void()>([this, step] { show(step); })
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

// With --times, each step's wall time on standard error as it ends.
struct StepTimes {
    bool shown = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), last = start;

    void lap(const char* step) {
        const auto now = std::chrono::steady_clock::now();
        if (shown)
            std::fprintf(stderr, "time: %-16s %6.2f s\n", step,
                         std::chrono::duration<double>(now - last).count());
        last = now;
    }
    void total() {
        if (shown)
            std::fprintf(stderr, "time: %-16s %6.2f s\n", "in all",
                         std::chrono::duration<double>(last - start).count());
    }
};

int fail(const std::string& message) {
    std::fprintf(stderr, "headmesh: %s\n", message.c_str());
    return 1;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "headmesh: %s\n\n%s", message.c_str(), usageText().c_str());
    return 2;
}

struct Options {
    IsoRequest iso;
    bool largest = false;
    size_t triangles = kDefaultTriangles;
    int smoothing = 0;
    bool keepUnits = false;
    bool times = false;
    std::string series;
    int stack = 0;
};

// Reads the options after the two paths; returns an empty string or what is wrong.
std::string parseOptions(int argc, char** argv, bool volume, Options* o) {
    o->largest = volume;
    o->smoothing = volume ? kDefaultSmoothing : 0;
    for (int i = 4; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](const char* what) -> std::string_view {
            return i + 1 < argc ? std::string_view(argv[++i]) : std::string_view(what);
        };
        if (arg == "--iso" && volume) {
            std::string_view v = value("");
            auto r = std::from_chars(v.data(), v.data() + v.size(), o->iso.iso);
            if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() ||
                !std::isfinite(o->iso.iso))
                return "--iso needs a number, found \"" + std::string(v) + "\"";
            o->iso.given = true;
        } else if (arg == "--tissue" && volume) {
            std::string_view v = value("");
            if (v == "bone")
                o->iso.tissue = Tissue::Bone;
            else if (v == "skin")
                o->iso.tissue = Tissue::Skin;
            else
                return "--tissue needs bone or skin, found \"" + std::string(v) + "\"";
        } else if (arg == "--triangles") {
            std::string_view v = value("");
            auto r = std::from_chars(v.data(), v.data() + v.size(), o->triangles);
            if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
                return "--triangles needs a whole number, found \"" + std::string(v) + "\"";
        } else if (arg == "--smooth" && volume) {
            std::string_view v = value("");
            auto r = std::from_chars(v.data(), v.data() + v.size(), o->smoothing);
            if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() ||
                o->smoothing < 0 || o->smoothing > kMostSmoothing)
                return "--smooth needs a whole number from 0 to " + std::to_string(kMostSmoothing) +
                       ", found \"" + std::string(v) + "\"";
        } else if (arg == "--series" && volume) {
            std::string_view v = value("");
            if (v.empty()) return "--series needs a Series Number or Series Instance UID";
            o->series = std::string(v);
        } else if (arg == "--stack" && volume) {
            std::string_view v = value("");
            auto r = std::from_chars(v.data(), v.data() + v.size(), o->stack);
            if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || o->stack < 1)
                return "--stack needs a number from headmesh list, found \"" + std::string(v) +
                       "\"";
        } else if (arg == "--all-pieces" && volume) {
            o->largest = false;
        } else if (arg == "--largest" && !volume) {
            o->largest = true;
        } else if (arg == "--keep-units") {
            o->keepUnits = true;
        } else if (arg == "--times") {
            o->times = true;
        } else {
            return "unknown option \"" + std::string(arg) + "\"";
        }
    }
    if (o->iso.given && o->iso.tissue != Tissue::None)
        return "--tissue and --iso both choose the iso-value; give one";
    return "";
}

int convert(int argc, char** argv, bool volume) {
    if (argc < 4) return usageError("expected INPUT and OUTPUT.dat");
    Options options;
    std::string wrong = parseOptions(argc, argv, volume, &options);
    if (!wrong.empty()) return usageError(wrong);
    const char* input = argv[2];
    const char* output = argv[3];
    if (sameFile(input, output))
        return fail(std::string(output) + ": is the input itself; choose another output");
    std::string error;
    TriangleMesh mesh;
    StepTimes times{options.times};
    if (volume) {
        Volume v;
        ReadNotes notes;
        ReadOptions read{options.series, options.stack, progressBar("reading")};
        bool ok = readVolume(input, read, &v, &notes, &error);
        for (const std::string& note : notes)
            std::fprintf(stderr, "%s\n", note.c_str());
        if (!ok) return fail(error);
        times.lap("reading");
        std::fprintf(stderr, "%s: %d x %d x %d voxels of %g x %g x %g mm\n", input, v.nx, v.ny,
                     v.nz, voxelSpacing(v, 0), voxelSpacing(v, 1), voxelSpacing(v, 2));
        IsoChoice iso;
        if (!chooseIso(input, v, options.iso, &iso, &error)) return fail(error);
        if (!iso.said.empty()) std::fprintf(stderr, "%s\n", iso.said.c_str());
        // Closed where the field of view cuts the head: a cap instead of a hole.
        closeAtBorder(&v, iso.iso, float(iso.lo));
        mesh = extractIsosurface(v, iso.iso, progressBar("marching cubes"));
        v = {};
        times.lap("marching cubes");
        if (mesh.triangles.empty())
            return fail(std::string(input) + ": no surface at the iso-value " +
                        formatNumber(iso.iso) + ": the scan's values run from " +
                        formatNumber(iso.lo) + " to " + formatNumber(iso.hi) +
                        "; choose another with --iso");
        patientToViewer(&mesh);
    } else if (!importMesh(input, &mesh, &error)) {
        return fail(error);
    } else {
        times.lap("reading");
    }
    if (options.largest) {
        keepLargestPiece(&mesh);
        times.lap("largest piece");
    }
    if (options.smoothing > 0) {
        smoothSurface(&mesh, options.smoothing, progressBar("smoothing"));
        times.lap("smoothing");
    }
    if (options.triangles > 0 && mesh.triangles.size() > options.triangles) {
        {
            Ticker ticker("simplifying");
            simplifyMesh(&mesh, options.triangles);
        }
        times.lap("simplifying");
    }
    if (!options.keepUnits) fitToView(&mesh);
    times.lap("fitting");
    // Whether the surface is closed only reads the mesh, so the other core finds out while
    // this one reads the output back.
    bool closed = false;
    if (!writeOutput(mesh, output, progressBar("writing"), &error,
                     [&] { closed = isClosed(mesh); }))
        return fail(error);
    times.lap("writing");
    times.total();
    std::printf("%s: %zu vertices, %zu triangles%s\n", output, mesh.points.size(),
                mesh.triangles.size(), closed ? ", closed" : "");
    return 0;
}

int check(int argc, char** argv) {
    if (argc != 3) return usageError("check takes one file");
    Mesh mesh;
    MeshStatus status = readMeshFile(argv[2], &mesh);
    if (!status.ok) {
        std::fprintf(stderr, "%s\n", status.message.c_str());
        return 1;
    }
    MeshReport r = reportMesh(mesh);
    std::printf("%s: %zu vertices, %zu triangles\n", argv[2], r.vertices, r.triangles);
    std::printf("bounding box: x %g .. %g, y %g .. %g, z %g .. %g\n", r.lo[0], r.hi[0], r.lo[1],
                r.hi[1], r.lo[2], r.hi[2]);
    std::printf("centre: %g %g %g\n", r.centre[0], r.centre[1], r.centre[2]);
    std::printf("faces: %s\n",
                r.degenerate ? (std::to_string(r.degenerate) + " with a repeated corner").c_str()
                             : "all valid");
    if (r.closed)
        std::printf("closed: yes, every edge joins two faces wound alike\n");
    else
        std::printf("closed: no: %zu border edges, %zu edges of three or more faces, %zu edges "
                    "whose two faces are wound against each other\n",
                    r.edges.border, r.edges.crowded, r.edges.misWound);
    std::printf("fits the view: %s\n", r.aboveCaption ? "yes, at every angle and above the caption"
                                       : r.fitsView
                                           ? "partly: it reaches behind the caption bar"
                                           : "no: parts leave the orthographic view as it turns");
    return 0;
}

int list(int argc, char** argv) {
    if (argc != 3) return usageError("list takes one input");
    std::vector<std::string> lines;
    std::string error;
    if (!listDicomStacks(argv[2], {}, &lines, &error)) return fail(error);
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

// Each step's large tables (hundreds of MiB on a full-size CT) are freed as the next step
// makes its own. By default glibc maps each one afresh and gives it back on free, so every
// step faults and zeroes new pages, which on a virtual machine costs more than filling them.
// Kept in one heap that is never trimmed, a freed table's pages serve the next one.
void keepLargeTablesForReuse() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

} // namespace

int main(int argc, char** argv) {
    keepLargeTablesForReuse();
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (command == "volume") return convert(argc, argv, true);
    if (command == "mesh") return convert(argc, argv, false);
    if (command == "check") return check(argc, argv);
    if (command == "list") return list(argc, argv);
    return usageError(command.empty() ? "expected a command"
                                      : "unknown command \"" + std::string(command) + "\"");
}
