// write: headmesh's last wing. Puts a finished mesh into the output file, so that nothing is
// ever half-replaced, clobbered or followed: the output is opened (its temporary file created)
// before the input is read, written in its format, read back (the viewer's file with the
// viewer's own loader, the others byte for byte), and only then renamed over the output.
// command.cpp calls it.
//
//   output.cpp        the temporary file, the read-back and the rename;
//   formats.cpp       which format a name asks for, and the binary STL, binary PLY and OBJ
//                     encodings, each labelled with the program and its frame;
//   three_mf.cpp      3MF: a ZIP (deflated with zlib) of the core model part;
//   record.cpp        the JSON record of how an output was made, and the stacks as JSON;
//   picture.cpp       the loading of the picture module (headmesh/draw/), which draws a mesh
//                     into a PNG with the viewer's renderer.
//
// Links the viewer's mesh library (its writer and loader) and zlib; no OpenGL (only the
// picture module, loaded by `headmesh picture` alone, has it), nothing printed. Failures come back
// as a Status with one line in *error, made by failWith (types.h).

#pragma once

#include "headmesh/types.h"
#include "mesh/mesh.h"

#include <cstdio>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The output of a run: a new temporary file beside `path` (never following a link planted
// there), removed when the OutputFile ends unless written, and removed if the process is
// interrupted (SIGINT, SIGTERM, SIGHUP).
class TemporaryFile;
struct OutputFile {
    OutputFile();
    ~OutputFile();
    std::string path; // the file to write
    std::unique_ptr<TemporaryFile> temporary;
    // The record beside it (the path plus .json), renamed into place just
    // before the mesh, so that a mesh never stands without its record; empty paths for none.
    std::string recordPath, record;
    std::unique_ptr<TemporaryFile> recordTemporary;
};

// `given` names the output file, or an existing folder, which means FOLDER/dataTest.dat (the
// file the viewer reads). Refuses a folder that does not exist or cannot be written to (by
// creating the temporary file there) and a path that exists and is not a regular file. With
// `withRecord`, the record's temporary file too.
bool openOutput(const char* given, bool withRecord, OutputFile* output, std::string* error);

// Writes the mesh into the output's temporary file, reads it back with the viewer's own loader
// (checkMeshFile: every check, no tables) and then renames it over the path in one step. The
// text is formatted on two threads; `verify`, a check that only reads the mesh, runs on the
// second while the file is read back, and may refuse the result with a reason. On failure the
// path is untouched: CannotWrite when the disk refused, Internal when the viewer's loader or
// `verify` refused what was made.
Status writeOutput(OutputFile* output, const TriangleMesh& mesh, const Progress& progress,
                   std::string* error, const std::function<bool(std::string*)>& verify = {});

// The formats headmesh writes: the viewer's file, binary STL, binary little-endian PLY with
// indexed vertices, Wavefront OBJ, and 3MF.
enum class MeshFormat { Viewer, Stl, Ply, Obj, ThreeMf };

// The format that a name (`dat`, `stl`, `ply`, `obj`, `3mf`, any case) or a path's extension
// asks for; false when it names none. kFormatNames lists them for messages.
bool formatNamed(std::string_view name, MeshFormat* format);
bool formatOfPath(std::string_view path, MeshFormat* format);
const char* formatName(MeshFormat format); // "dat", "stl", ...
constexpr const char* kFormatNames = "dat, stl, ply, obj, 3mf";

// What a mesh file says of itself: "headmesh VERSION", and its frame and units.
struct MeshLabel {
    std::string program;
    Space space = Space::Lps;
};
std::string spaceName(Space space); // "LPS", "RAS", "MODEL"
// One line: "headmesh 1.2.0 SPACE=LPS UNITS=mm".
std::string labelText(const MeshLabel& label);

// The file's bytes, for the formats other than the viewer's. 3MF may fail (zlib, 4 GiB).
bool encodeMesh(const TriangleMesh& mesh, MeshFormat format, const MeshLabel& label,
                std::string* bytes, std::string* error);
bool encodeThreeMf(const TriangleMesh& mesh, const MeshLabel& label, std::string* bytes,
                   std::string* error);

// Writes `bytes` into the output's temporary file, reads them back, and renames it over the
// path, with `verify` as for writeOutput.
Status writeBytes(OutputFile* output, const std::string& bytes, std::string* error,
                  const std::function<bool(std::string*)>& verify = {});

// How an output was made, for its record. Paths are reduced to their last part: they often
// carry a patient's name.
struct RunRecord {
    std::string program, version;
    std::vector<std::string> command;
    std::string input, output, format;
    std::vector<StackInfo> stacks; // a DICOM delivery's; the one read is marked
    bool scan = false;             // a volume, not a model
    int voxels[3] = {0, 0, 0};
    double voxelSize[3] = {0, 0, 0};
    double iso = 0;
    std::string isoFrom; // "option", "tissue", "hounsfield_bone", "histogram"
    // The scan's values from histogramFrom to histogramTo in histogram.size() even bins, counted
    // on a sample of its voxels (every histogramEvery-th), for a report's plot.
    double histogramFrom = 0, histogramTo = 0;
    long long histogramEvery = 1;
    std::vector<double> histogram;
    bool headAlone = false; // the table and what joins it to the head were looked for
    size_t removedPieces = 0, removedVoxels = 0;
    size_t filledVoxels = 0;                       // below the iso-value inside the head, filled
    std::array<int, 3> extractionStep = {1, 1, 1}; // marching cubes on every n-th voxel
    int smoothing = 0;                             // the passes asked for, counted on every voxel
    int smoothingRun = 0;                          // the passes run on the extraction's grid
    bool largestPiece = true;
    size_t targetTriangles = 0, triangles = 0, vertices = 0;
    EdgeCounts edges;
    size_t pinchedVertices = 0;
    bool closed = false, manifold = false, facingOut = false;
    double enclosedVolumeMl = 0, surfaceAreaMm2 = 0;
    std::vector<double> shellsMl;        // each shell's enclosed volume: bodies +, voids -
    std::vector<double> droppedShellsMl; // the stray shells left out at the end
    CrossingsMended crossings;           // for a scan's mesh formats
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    std::string frame, units;
    std::vector<std::pair<std::string, double>> seconds;
};

// The record as JSON (docs/record.schema.json); without UIDs when `uids` is false.
std::string recordJson(const RunRecord& record, bool uids);
// The stacks of a delivery as JSON, for `headmesh list --json`.
std::string stacksJson(const std::string& input, const std::vector<StackInfo>& stacks);
// A JSON string: quoted, with every character that needs it escaped.
std::string jsonString(std::string_view text);

// True when `a` and `b` name the same existing file, after links: an output that is the input.
bool sameFile(const char* a, const char* b);

// ---- Pictures (picture.cpp; drawn by headmesh/draw/picture_gl.cpp) ---------------------------
// `headmesh picture` reads and fits the mesh as the viewer would see it, opens the PNG, and
// hands both to the module, which draws each view with render/ and writes the PNG. headmesh
// itself links no OpenGL: only this command loads the module, as only a DICOM read loads GDCM.
// The module fails with kPictureNoContext, naming the library, where no OpenGL context can be
// had without a display.

// One view: the turn about the vertical axis and the pitch about the view's x axis, in
// degrees, and how far the view is lifted (in the view's units; a pitched head hangs low).
struct PictureView {
    float angle = 0, pitch = 0, lift = 0;
};

struct PictureRequest {
    const Mesh* mesh = nullptr;    // as the viewer reads it: fitted, entry 0 the centre
    FILE* out = nullptr;           // the PNG, open for writing
    int width = 640, height = 480; // of each view
    int viewCount = 1;
    PictureView views[3];
};

// The views by name: the viewer's frame after a half turn (face), a quarter turn (left), and
// from above (top).
bool pictureViewNamed(const std::string& name, PictureView* view);

// The module's results besides 0.
constexpr int kPictureNoContext = 4;
constexpr int kPictureNotWritten = 3;

// The module's file name and the token that it and the program share.
constexpr const char* kPictureModuleName = "headmesh-picture.so";
constexpr const char* kPictureToken = "headmesh-picture " HEADMESH_MODULE_VERSION " request 1";

// Draws through the module: 0, or one of the results above with the reason in *error (a
// missing module is kPictureNoContext too).
int drawPicture(const PictureRequest& request, std::string* error);
