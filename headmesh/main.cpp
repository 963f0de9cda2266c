// headmesh: turns a CT or MR scan, or a mesh from another program, into the viewer's
// dataTest.dat, and checks such files. Run `headmesh --help` for the commands.

#include "headmesh/command.h"
#include "headmesh/read/read.h"
#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"
#include "mesh/mesh.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace {

// A printf format: usageText() fills in the defaults.
const char kUsageFormat[] =
    "usage:\n"
    "  headmesh volume INPUT OUTPUT [options]   surface of a scan at an iso-value\n"
    "  headmesh mesh INPUT OUTPUT [options]     a mesh from another program\n"
    "  headmesh check FILE                      what the viewer will show of a .dat; of a\n"
    "                                           .stl, .ply, .obj or .3mf, the solid it bounds\n"
    "  headmesh list INPUT [--json]             the stacks of a DICOM delivery\n"
    "\n"
    "volume INPUT: a NIfTI-1 image (.nii, .nii.gz), a MetaImage (.mha, .mhd), an INRIA\n"
    "  image (.inr), or DICOM as a clinic delivers it: a folder (searched at any depth), its\n"
    "  DICOMDIR, a .zip of it, or one file (Enhanced multi-frame CT and MR too). The patient's\n"
    "  orientation comes from the header: a .dat's x is the patient's right, y is up\n"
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
    "  --keep-table       (volume) keep what the patient lies on (the table, a headrest, the\n"
    "                     pads) where it joins the head; by default it is removed from CT\n"
    "                     skin (--tissue skin, or an --iso below %g)\n"
    "  --remove-table     (volume) remove it from other surfaces too\n"
    "  --series N|UID     (volume) the DICOM series to read, by Series Number or Instance UID;\n"
    "                     by default the magnitude stack with the most positions (of a\n"
    "                     4-D series, its first volume)\n"
    "  --stack K          (volume) the DICOM stack numbered K by headmesh list\n"
    "  --largest          (mesh) keep only the largest connected piece\n"
    "  --smooth N         (volume) smoothing passes that take away the slice terraces without\n"
    "                     shrinking the head or its thin bone (default %d; 0 turns it off)\n"
    "  --triangles N      simplify to about N triangles (default %zu; 0 keeps them all)\n"
    "  --every-voxel      (volume) march every voxel; by default, voxels of half a millimetre\n"
    "                     or finer are marched on every second one when simplifying\n"
    "  --keep-units       keep the input's units and place instead of fitting the view: for a\n"
    "                     scan, the patient's millimetres as (R, S, P), written as R P S\n"
    "  --format NAME      dat, stl, ply, obj or 3mf, whatever OUTPUT's extension says\n"
    "  --space LPS|RAS    (volume; not .dat) the frame of the coordinates: DICOM's LPS\n"
    "                     (default: x left, y back, z up) or RAS (x right, y front)\n"
    "  --no-record        write no OUTPUT.json record beside OUTPUT\n"
    "  --no-uids          leave the series' UIDs out of the record\n"
    "  --times            how long each step took, on standard error\n"
    "  --help             this text\n"
    "  --version          headmesh's version\n"
    "\n"
    "OUTPUT's extension chooses the format: .dat (the viewer's file, fitted to its view),\n"
    "binary .stl, binary .ply, .obj or .3mf, the last four in the patient's millimetres (a\n"
    "model's own units), closed. OUTPUT may be an existing folder, for\n"
    "FOLDER/dataTest.dat, the file the viewer reads; its folder must exist. Beside it,\n"
    "OUTPUT minus its extension plus .json records how it was made (no patient's name, ID\n"
    "or birth date). The output is written to a new temporary file beside OUTPUT, read\n"
    "back, and only then renamed over OUTPUT, just after its record; a failed or\n"
    "interrupted run leaves OUTPUT as it was. OUTPUT may not be the input.\n"
    "\n"
    "exit status: 0 done; 1 the input is refused (running again will not help); 2 a usage\n"
    "error; 3 the output cannot be written (a missing or unwritable folder, a full disk);\n"
    "4 an internal failure (a result that breaks a promise: please report it).\n";

std::string usageText() {
    char text[sizeof kUsageFormat + 64];
    std::snprintf(text, sizeof text, kUsageFormat, double(kBoneHu), double(kBoneHu),
                  double(kSkinHu), double(kFurnitureBelowHu), kDefaultSmoothing, kDefaultTriangles);
    return text;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "headmesh: %s\n", message.c_str());
    return int(Status::Refused);
}

// What was wrong, and where to read more: the line that matters does not scroll away.
int usageError(const std::string& message) {
    std::fprintf(stderr, "headmesh: %s\nsee headmesh --help\n", message.c_str());
    return int(Status::Usage);
}

// One option and, for those that take one, its value; returns an empty string or what is wrong.
std::string parseOption(std::string_view arg, std::string_view value, bool* tookValue,
                        ConvertRequest* o) {
    const bool volume = o->volume;
    const std::string found = ", found \"" + std::string(value) + "\"";
    *tookValue = true;
    if (arg == "--iso" && volume) {
        if (!parseNumber(value, &o->iso.iso) || !std::isfinite(o->iso.iso))
            return "--iso needs a number" + found;
        o->iso.given = true;
    } else if (arg == "--tissue" && volume) {
        if (value != "bone" && value != "skin") return "--tissue needs bone or skin" + found;
        o->iso.tissue = value == "bone" ? Tissue::Bone : Tissue::Skin;
    } else if (arg == "--triangles") {
        if (!parseNumber(value, &o->triangles)) return "--triangles needs a whole number" + found;
    } else if (arg == "--smooth" && volume) {
        if (!parseNumber(value, &o->smoothing) || o->smoothing < 0 || o->smoothing > kMostSmoothing)
            return "--smooth needs a whole number from 0 to " + std::to_string(kMostSmoothing) +
                   found;
    } else if (arg == "--series" && volume) {
        if (value.empty()) return "--series needs a Series Number or Series Instance UID";
        o->series = std::string(value);
    } else if (arg == "--stack" && volume) {
        if (!parseNumber(value, &o->stack) || o->stack < 1)
            return "--stack needs a number from headmesh list" + found;
    } else if (arg == "--format") {
        if (!formatNamed(value, &o->format))
            return std::string("--format needs one of ") + kFormatNames + found;
        o->formatGiven = true;
    } else if (arg == "--space" && volume) {
        if (value != "LPS" && value != "RAS") return "--space needs LPS or RAS" + found;
        o->space = value == "LPS" ? Space::Lps : Space::Ras;
        o->spaceGiven = true;
    } else {
        *tookValue = false;
        if (arg == "--all-pieces" && volume)
            o->largest = false;
        else if (arg == "--largest" && !volume)
            o->largest = true;
        else if ((arg == "--keep-table" || arg == "--remove-table") && volume) {
            const auto table =
                arg == "--keep-table" ? ConvertRequest::Table::Keep : ConvertRequest::Table::Remove;
            if (o->table != ConvertRequest::Table::ByTissue && o->table != table)
                return "--keep-table and --remove-table contradict each other; give one";
            o->table = table;
        } else if (arg == "--every-voxel" && volume)
            o->everyVoxel = true;
        else if (arg == "--keep-units")
            o->keepUnits = true;
        else if (arg == "--times")
            o->times = true;
        else if (arg == "--no-record")
            o->record = false;
        else if (arg == "--no-uids")
            o->uids = false;
        else
            return "unknown option \"" + std::string(arg) + "\"";
    }
    return "";
}

// Reads the options after the two paths; returns an empty string or what is wrong.
std::string parseOptions(int argc, char** argv, ConvertRequest* o) {
    for (int i = 4; i < argc; ++i) {
        const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
        bool tookValue = false;
        std::string wrong = parseOption(argv[i], value, &tookValue, o);
        if (!wrong.empty()) return wrong;
        i += tookValue;
    }
    if (o->iso.given && o->iso.tissue != Tissue::None)
        return "--tissue and --iso both choose the iso-value; give one";
    return "";
}

// The output's format, from --format or OUTPUT's extension (none, or an existing folder, is
// the viewer's file), and the options that only some formats take; empty or what is wrong.
std::string chooseFormat(const char* output, ConvertRequest* o) {
    struct stat st;
    const std::string_view path = output;
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const bool folder = stat(output, &st) == 0 && S_ISDIR(st.st_mode);
    if (!o->formatGiven && !folder && name.find('.', 1) != std::string_view::npos &&
        !formatOfPath(path, &o->format))
        return "cannot tell the format of \"" + std::string(output) +
               "\" from its extension: name it .dat, .stl, .ply, .obj or .3mf, or give --format " +
               "(" + kFormatNames + ")";
    const bool viewer = o->format == MeshFormat::Viewer;
    if (o->keepUnits && !viewer)
        return "--keep-units is for the viewer's .dat; the other formats are always in the "
               "patient's millimetres";
    if (o->spaceGiven && viewer)
        return "--space is for .stl, .ply, .obj and .3mf, not the viewer's .dat";
    return "";
}

int convertCommand(int argc, char** argv, bool volume) {
    if (argc < 4) return usageError("expected INPUT and OUTPUT");
    ConvertRequest request = defaultRequest(volume);
    std::string wrong = parseOptions(argc, argv, &request);
    if (!wrong.empty()) return usageError(wrong);
    request.input = argv[2];
    request.output = argv[3];
    wrong = chooseFormat(argv[3], &request);
    if (!wrong.empty()) return usageError(wrong);
    request.program = std::string("headmesh ") + HEADMESH_VERSION;
    request.version = HEADMESH_VERSION;
    request.arguments.assign(argv, argv + argc);
    request.arguments[0] = "headmesh";
    return int(convert(request, stderr, stdout));
}

// The lines that every format gets: how the surface bounds a solid, and where it is.
void printSolid(const TriangleMesh& mesh, const std::string& frame) {
    const size_t pinched = nonManifoldVertices(mesh);
    const EdgeCounts e = countEdges(mesh);
    if (e.crowded == 0 && e.border == 0 && pinched == 0)
        std::printf("manifold: yes, every edge joins two faces and every corner's faces form one "
                    "fan\n");
    else
        std::printf("manifold: no: %zu edges of three or more faces, %zu border edges, %zu "
                    "corners where parts meet\n",
                    e.crowded, e.border, pinched);
    const double volume = enclosedVolume(mesh);
    std::printf("facing out: %s\n", volume > 0 ? "yes, the faces enclose a positive volume"
                                               : "no: the faces enclose a negative volume");
    std::printf("frame: %s\n", frame.c_str());
    std::printf("enclosed volume: %.6g ml\n", volume / 1000);
    std::printf("surface area: %.6g mm2\n", surfaceArea(mesh));
}

std::string frameOf(const char* path) {
    const std::string space = meshFileSpace(path);
    if (space == "LPS") return "LPS: the patient's millimetres, x left, y back, z toward the head";
    if (space == "RAS")
        return "RAS: the patient's millimetres, x right, y front, z toward the head";
    if (space == "MODEL") return "MODEL: the input's own axes and units";
    return "not said";
}

int check(int argc, char** argv) {
    if (argc != 3) return usageError("check takes one file");
    MeshFormat format = MeshFormat::Viewer;
    const bool other = formatOfPath(argv[2], &format) && format != MeshFormat::Viewer;
    TriangleMesh solid;
    MeshReport r;
    if (other) {
        // As other programs read it: assimp, corners at one position joined, as slicers join
        // an STL's.
        std::string error;
        if (!importMesh(argv[2], &solid, &error)) return fail(error);
        dropUnusedVertices(&solid, VertexOrder::Original);
        r = reportTriangles(solid);
    } else {
        Mesh mesh;
        MeshStatus status = readMeshFile(argv[2], &mesh);
        if (!status.ok) {
            std::fprintf(stderr, "%s\n", status.message.c_str());
            return 1;
        }
        r = reportMesh(mesh);
        solid = fromViewerMesh(mesh);
    }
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
    if (!other)
        std::printf("fits the view: %s\n",
                    r.aboveCaption ? "yes, at every angle and above the caption"
                    : r.fitsView   ? "partly: it reaches behind the caption bar"
                                   : "no: parts leave the orthographic view as it turns");
    printSolid(solid, other ? frameOf(argv[2]) : "the viewer's: x right, y up, z back");
    return 0;
}

int list(int argc, char** argv) {
    const bool json = argc == 4 && std::string_view(argv[3]) == "--json";
    if (argc != 3 && !json) return usageError("list takes one input, and --json");
    std::vector<std::string> lines;
    std::vector<StackInfo> stacks;
    std::string error;
    if (!listDicomStacks(argv[2], {}, &lines, &error, &stacks)) return fail(error);
    if (json) {
        // Only the JSON on standard output, for programs to read.
        std::fputs(stacksJson(argv[2], stacks).c_str(), stdout);
        return 0;
    }
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    tuneProcess(ProcessRole::Command);
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("headmesh %s\n", HEADMESH_VERSION);
        return 0;
    }
    if (command == "volume") return convertCommand(argc, argv, true);
    if (command == "mesh") return convertCommand(argc, argv, false);
    if (command == "check") return check(argc, argv);
    if (command == "list") return list(argc, argv);
    return usageError(command.empty() ? "expected a command"
                                      : "unknown command \"" + std::string(command) + "\"");
}
