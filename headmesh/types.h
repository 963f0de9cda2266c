// headmesh: turns a CT or MR scan, or a mesh from another program, into the viewer's mesh
// file, and checks such files.
//
// Owns the Volume and TriangleMesh records and every step from an input file to the output:
// the volume readers (nifti.cpp, metaimage.cpp, inria.cpp, and DICOM in the four files that
// dicom.h describes, on the shared reading code of voxels.h), the iso-value (iso_value.cpp),
// marching cubes and its caps (marching_cubes.cpp, voxels.cpp), model import through assimp
// in a contained child (model_import.cpp, contained.h), the smoothing (smoothing.cpp), the
// other steps on a mesh (mesh_steps.cpp) and the safe writing of the output (output.cpp). main.cpp
// is the command line, and the only place that prints or exits. No OpenGL, no display. Fallible
// functions return false and put into *error one line that names the file and what is wrong, made
// by failWith (files.h), which also opens every input.
//
// Coordinates. A Volume maps voxel indices to patient coordinates in millimetres, in DICOM's
// LPS frame: x toward the patient's left, y toward the back, z toward the head. The viewer's
// axes are x = the patient's right, y = up (superior), z = the patient's back (posterior): a
// rotation of LPS, never a reflection. The viewer's light comes from the model's -z side, so
// the face is the lit side and comes round after a half turn (README, "The mesh file").

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct Mesh; // mesh/mesh.h

// Called with the fraction done while a long step runs.
using Progress = std::function<void(double)>;

struct Volume {
    int nx = 0, ny = 0, nz = 0;
    // Voxel (i, j, k) lies at origin + i * axes[0] + j * axes[1] + k * axes[2], in LPS
    // millimetres: each axis vector is the step from one voxel to the next along that index.
    double origin[3] = {0, 0, 0};
    double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // For a DICOM stack whose slices are not evenly spaced on one line (two slabs, a tilt
    // that changes, a missing slice): slice k's voxel (0, 0, k) is at sliceOrigins[k] instead
    // of origin + k * axes[2], and a point between slices k and k + 1 at fraction t is at
    // (1 - t) * sliceOrigins[k] + t * sliceOrigins[k + 1]. axes[2] is then the mean step,
    // which gives the frame its handedness. Empty for every other volume.
    std::vector<std::array<double, 3>> sliceOrigins;
    // nx * ny * nz values, i fastest, then j, then k: in `values`, or, for a file that stores
    // 8- or 16-bit integers, in `samples` as stored, each standing for the value
    // float(sample * scale + offset), in half the memory. One of the two is empty.
    std::vector<float> values;
    std::vector<int16_t> samples;
    double scale = 1, offset = 0;
    // The values are Hounsfield units: a DICOM CT, whose rescale gives them.
    bool hounsfield = false;
};

// The value of voxel `i` (i + nx * (j + ny * k)), from whichever table holds it.
inline float voxelAt(const Volume& v, size_t i) {
    return v.samples.empty() ? v.values[i] : float(v.samples[i] * v.scale + v.offset);
}

// How many voxels the volume holds.
inline size_t storedVoxels(const Volume& v) {
    return v.samples.empty() ? v.values.size() : v.samples.size();
}

// Where the index-space point (i, j, k) lies, in LPS millimetres (k may be fractional).
void voxelToPatient(const Volume& v, const double index[3], double out[3]);

// The length of axes[a]: the voxel spacing along index a, in millimetres.
double voxelSpacing(const Volume& volume, int a);

// The determinant of the three axes: the volume of one voxel, negative when the axes form a
// left-handed frame.
double axesDeterminant(const Volume& volume);

// Triangles index `points` from 0. Seen from outside the solid, each triangle's corners run
// counter-clockwise.
struct TriangleMesh {
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<int32_t, 3>> triangles;
};

// What a reader says about its choices, for the user: one line each (the DICOM series used
// and the others found in the folder).
using ReadNotes = std::vector<std::string>;

struct ReadOptions {
    // A DICOM delivery's series to read, by Series Number or Series Instance UID; empty takes
    // the one with the most slices.
    std::string series;
    // Or its stack by the number that listDicomStacks gives it, from 1; 0 chooses.
    int stack = 0;
    // Told the share of the voxels read so far.
    Progress progress;
};

// The volume readers. Only regular files are read; a FIFO or device is refused without
// blocking. Every size is checked against the bytes present before anything is allocated.
// Voxels that are not finite are kept as they are: marching cubes counts them as outside.
//
// INRIA (.inr): no orientation in the header; its axes are taken as L, P, S with VX, VY, VZ.
bool readInrImage(const char* path, Volume* volume, std::string* error,
                  const Progress& progress = {});
// NIfTI-1 (.nii, .nii.gz): the sform, else the qform, else pixdim alone, turned from RAS to
// LPS; scl_slope and scl_inter applied. A .nii.gz is read as the stream of members it is.
bool readNiftiImage(const char* path, Volume* volume, std::string* error,
                    const Progress& progress = {});
// MetaImage (.mha, or .mhd with its data file beside it; raw or zlib-compressed):
// TransformMatrix, Offset and ElementSpacing, read as LPS as ITK writes them.
bool readMetaImage(const char* path, Volume* volume, std::string* error,
                   const Progress& progress = {});
// DICOM as clinics deliver it (a folder searched at any depth, a DICOMDIR, a ZIP of a CD, or
// one file, Enhanced multi-frame included), read through GDCM in a contained child process:
// images grouped into stacks (series, orientation, matrix, echo, temporal position), the one
// asked for or the largest read, each slice placed at its own position, rescale applied (so
// CT values are Hounsfield units). Files the parser crashes on are skipped and named.
bool readDicomSeries(const char* input, const ReadOptions& options, Volume* volume,
                     ReadNotes* notes, std::string* error);
// The stacks of a DICOM delivery, one line each, numbered from 1; the one readDicomSeries
// would choose is marked with "*".
bool listDicomStacks(const char* input, const ReadOptions& options, std::vector<std::string>* lines,
                     std::string* error);
// Any of the above, by the file's extension; a folder, a DICOMDIR, a .zip or a file that
// starts as DICOM is read as a DICOM delivery.
bool readVolume(const char* path, const ReadOptions& options, Volume* volume, ReadNotes* notes,
                std::string* error);

// The iso-value of a run. CT in Hounsfield units (a DICOM CT, or any scan with values of -900
// or below) gets bone, 300, unless --tissue asks for skin (-400); every other scan gets the
// value that separates the head from the background in its histogram (Otsu's threshold),
// rounded to three figures. `said` is the line that tells the user, empty for a given --iso.
enum class Tissue { None, Bone, Skin };
constexpr float kBoneHu = 300, kSkinHu = -400;
struct IsoRequest {
    bool given = false;
    float iso = 0;
    Tissue tissue = Tissue::None;
};
struct IsoChoice {
    float iso = 0;
    double lo = 0, hi = 0; // the range of the scan's finite values
    std::string said;
};
bool chooseIso(const std::string& path, const Volume& volume, const IsoRequest& request,
               IsoChoice* choice, std::string* error);

// A number as a person writes it: 300, 49.5, 0.001 (six significant figures at most).
std::string formatNumber(double x);

// Marching cubes at `iso`, in index space: a corner is inside when its value is above `iso`
// and finite. Each crossing of a grid edge becomes one shared vertex, mapped through the
// volume's axes to LPS millimetres; faces whose four corners are ambiguous are resolved from
// their own values, so neighbouring cubes agree and the surface is closed wherever it does not
// reach the volume's border. Where the axes form a left-handed frame the winding is reversed,
// so the triangles always run counter-clockwise seen from outside. A large volume is marched
// as two slabs on two threads and joined into the mesh one pass would have made.
TriangleMesh extractIsosurface(const Volume& volume, float iso, const Progress& progress = {});

// Where the scan's field of view cuts the surface (a voxel on the volume's border is inside),
// pads the volume with one layer of background on every side, one step beyond its edge (for
// a stack placed slice by slice, the step of its outermost pair), so that marching cubes
// closes the surface there with a flat cap that faces out. The background is the scan's
// lowest value (`lowest`, as chooseIso found it), or, if that is not outside at `iso`, a
// value that is. Returns whether it padded; a volume whose surface stays inside is left
// exactly as it is.
bool closeAtBorder(Volume* volume, float iso, float lowest);

// Reads OBJ, PLY, STL, OFF, glTF and the other formats assimp knows, every mesh of the scene
// with its node transforms, triangulated, identical vertices joined; points and lines are
// dropped. Refuses a scene that assimp's validation rejects, element counts that the file is
// too small to hold, and coordinates that are not finite. assimp runs in a child process under
// a time and memory budget: its crashes and hangs become refusals.
bool importMesh(const char* path, TriangleMesh* mesh, std::string* error);

// LPS millimetres to the viewer's axes: (x, y, z) = (R, S, P) = (-x, z, y). A rotation, so
// windings are kept.
void patientToViewer(TriangleMesh* mesh);

// Drops the vertices that no triangle uses, and numbers the rest in the order that the
// triangles first use them (FirstUse) or in the order they had (Original).
enum class VertexOrder { FirstUse, Original };
void dropUnusedVertices(TriangleMesh* mesh, VertexOrder order);

// Keeps the connected piece (triangles joined through shared vertices) with the most
// triangles, and the vertices it uses.
void keepLargestPiece(TriangleMesh* mesh);

// Reduces the mesh to about `targetTriangles` triangles with meshoptimizer, keeping the
// border where the mesh is open; a mesh of more than kSimplifyInPartsAbove triangles in
// parts of at most kSimplifyPartTriangles (two or more) on two threads, then together.
// Then repairs what the collapses did to a closed surface, so that it stays closed and
// consistently wound: folded pairs of facing triangles dropped, and parts that touch along an
// edge parted (separateTouchingParts). Does nothing when the mesh is already small enough.
constexpr size_t kSimplifyInPartsAbove = 400000;  // triangles
constexpr size_t kSimplifyPartTriangles = 250000; // triangles
void simplifyMesh(TriangleMesh* mesh, size_t targetTriangles);

// Smooths a marching-cubes surface in `passes` Laplacian passes (0 leaves it as it is): the
// slice terraces go, while every few passes each vertex is moved back along its normal by
// the mean movement around it, so the head keeps its size and thin bone its width
// (smoothing.cpp says why). Triangles are unchanged. On two threads for a large surface.
constexpr int kDefaultSmoothing = 25, kMostSmoothing = 1000;
void smoothSurface(TriangleMesh* mesh, int passes, const Progress& progress = {});

// Where parts of a closed surface touch along an edge (an edge of four or six triangles, as
// simplification leaves them), gives each part its own copies of the shared vertices, pairing
// the triangles around the edge as the solid does, so each part is closed and manifold on its
// own. Triangles and positions are unchanged.
void separateTouchingParts(TriangleMesh* mesh);

// Scales by one positive factor and moves a mesh in the viewer's axes so that, turning about
// the vertical axis at any angle under the viewer's tilt, it stays inside the orthographic
// view and above the caption bar. In closed form; the points must be finite.
void fitToView(TriangleMesh* mesh);

// Surface area and, for a closed surface, the enclosed volume (signed by the winding:
// positive when the triangles run counter-clockwise seen from outside).
double surfaceArea(const TriangleMesh& mesh);
double enclosedVolume(const TriangleMesh& mesh);

// True when no triangle repeats a corner and every edge is shared by exactly two triangles
// that run along it in opposite directions: closed and consistently wound.
bool isClosed(const TriangleMesh& mesh);

// What keeps a surface from being closed, counted over its undirected edges (a corner's edge
// to itself is left out): edges of one triangle (a border), edges of three or more, and edges
// of two triangles that run along it the same way (wound against each other).
struct EdgeCounts {
    size_t border = 0, crowded = 0, misWound = 0;
};
EdgeCounts countEdges(const TriangleMesh& mesh);

// The viewer's loaded mesh as a TriangleMesh: 0-based indices, each face's corners in the
// order that the file writer reverses, so the two are inverses.
TriangleMesh fromViewerMesh(const Mesh& mesh);

struct MeshReport {
    size_t vertices = 0, triangles = 0;
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0}, centre[3] = {0, 0, 0};
    size_t degenerate = 0; // triangles with a repeated corner
    bool closed = false;
    EdgeCounts edges;
    bool fitsView = false;     // inside the orthographic volume at every spin angle
    bool aboveCaption = false; // and above the caption bar
};

// What `headmesh check` prints, for a mesh the viewer's loader accepted.
MeshReport reportMesh(const Mesh& mesh);

// True when `a` and `b` name the same existing file, after links.
bool sameFile(const char* a, const char* b);

// Whose fault a failed run is, as the command's exit status: the input was refused (running
// again will not help), the command line was wrong, the output could not be written, or the
// result broke a promise (a bug to report).
enum class Status : int { Done = 0, Refused = 1, Usage = 2, CannotWrite = 3, Internal = 4 };

// The output of a run, opened before the input is read so that a folder that is missing or
// cannot be written to is refused at once: a new temporary file beside `path` (never following
// a link planted there), removed when the OutputFile ends unless written, and removed if the
// process is interrupted (SIGINT, SIGTERM, SIGHUP).
class TemporaryFile;
struct OutputFile {
    OutputFile();
    ~OutputFile();
    std::string path; // the file to write
    std::unique_ptr<TemporaryFile> temporary;
};

// `given` names the output file, or an existing folder, which means FOLDER/dataTest.dat (the
// file the viewer reads). Refuses a folder that does not exist or cannot be written to (by
// creating the temporary file there) and a path that exists and is not a regular file.
bool openOutput(const char* given, OutputFile* output, std::string* error);

// Writes the mesh into the output's temporary file, reads it back with the viewer's own loader
// (checkMeshFile: every check, no tables) and then renames it over the path in one step. The
// text is formatted on two threads; `verify`, a check that only reads the mesh, runs on the
// second while the file is read back, and may refuse the result with a reason. On failure the
// path is untouched: CannotWrite when the disk refused, Internal when the viewer's loader or
// `verify` refused what was made.
Status writeOutput(OutputFile* output, const TriangleMesh& mesh, const Progress& progress,
                   std::string* error, const std::function<bool(std::string*)>& verify = {});
