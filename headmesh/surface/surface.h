// surface: headmesh's second wing. Makes a scan's surface and works on triangle meshes:
// the iso-value, the cap where the field of view cuts the head, marching cubes, the largest
// piece, smoothing, simplification and its repair, the viewer's axes and view, and the
// measures that `check` reports. command.cpp calls it on what read/ gives, and hands the
// result to write/.
//
//   planes.h            the way through a volume's voxels, from memory or from their file
//   iso_value.cpp       the iso-value when the user gives none
//   furniture.cpp       the head alone: the table, headrest and pads taken out of a CT
//   cavities.cpp        the inside of the head filled, for a surface of its outside alone
//   border.cpp          the cap where the field of view cuts the head
//   marching_cubes.cpp  the surface, on two threads, on every second voxel where that will do
//   pieces.cpp          connected pieces, shells and unused vertices
//   smoothing.cpp       terraces away, thin bone kept
//   simplify.cpp        meshoptimizer, in parts on two threads
//   repair.cpp          what the collapses do to a closed surface, undone
//   measures.cpp        area, volume, closedness, and the `check` report
//   crossings.cpp       triangles that cross, found and mended, last
//   view_fit.cpp        the viewer's axes, and the fit into its view
//
// Links meshoptimizer and the viewer's mesh library (for the report on a loaded file) only;
// no OpenGL, nothing printed. Only chooseIso and samplesReadWhole can fail: they return false
// with one line in *error, made by failWith (types.h).

#pragma once

#include "headmesh/types.h"

#include <array>
#include <cstddef>
#include <string>

struct Mesh; // mesh/mesh.h

// The iso-value of a run. CT in Hounsfield units (a DICOM CT, or a scan without a modality,
// such as a NIfTI, with values of -900 or below; never a DICOM MR) gets bone, 300, unless --tissue
// asks for skin (-400); every other scan gets the value that separates the head from the background
// in its histogram (Otsu's threshold), rounded to three figures. `said` is the line that tells the
// user, empty for a given --iso. A scan with no finite value, or whose finite values are all one,
// is refused.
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
    const char* from = "";   // "option", "tissue", "hounsfield_bone" or "histogram"
    bool hounsfield = false; // the scan's values are Hounsfield units
};
// The scan's values from lo to hi in `bins` even bins, counted on about kHistogramSample
// voxels of some 32 planes across it (*every: one voxel counted for so many): the picture of
// a report, not a measure.
constexpr size_t kHistogramSample = size_t(1) << 20;
std::vector<double> sampledHistogram(const Volume& volume, double lo, double hi, int bins,
                                     size_t* every);
bool chooseIso(const std::string& path, const Volume& volume, const IsoRequest& request,
               IsoChoice* choice, std::string* error);

// A number as a person writes it: 300, 49.5, 0.001 (six significant figures at most).
std::string formatNumber(double x);

// The head alone. Where the mask of what is inside at `iso` joins the head to what the patient
// lies on (the table, a headrest or face cradle, the pads between), those pieces' voxels are
// set to a value outside `iso` (the lowest stored sample, `lowest`, or NaN), so that the
// surface is the patient's; the ears and the nose stay (furniture.cpp says how). With
// `hounsfield`, the head is the piece that holds the most bone; otherwise the largest. Pieces
// apart from the head are left as they are. Says how many pieces and voxels it removed.
struct FurnitureRemoved {
    size_t pieces = 0, voxels = 0;
};
FurnitureRemoved removeFurniture(Volume* volume, float iso, float lowest, bool hounsfield);

// The inside of the head filled (cavities.cpp): every voxel below `iso` that the outside cannot
// reach through voxels below it (6-connected, from the scan's faces, by passages at least
// kNarrowestPassage wide) is set to `inside`, which must lie above `iso`. For a surface that is
// the outside of the head alone: an MR's, a CT's skin. Returns how many voxels it filled.
size_t fillCavities(Volume* volume, float iso, float inside);
// By default for CT skin: an iso-value below this, in Hounsfield units.
constexpr float kFurnitureBelowHu = -100;

// For a volume whose samples were left in their file (types.h): whether every step read them
// whole. Else *error says that the file changed under the run, whose result is then not to be
// given; asked once the last step that reads the volume is done.
bool samplesReadWhole(const Volume& volume, std::string* error);

// Where the scan's field of view cuts the surface (a voxel on the volume's border is inside),
// gives the volume one layer of background on every side, one step beyond its edge (for a
// stack placed slice by slice, the step of its outermost pair), so that marching cubes closes
// the surface there with a flat cap that faces out. The layer is Volume::border: the tables
// stay as they are, and the steps after this one read it through planes.h. The background is
// the scan's lowest value (`lowest`, as chooseIso found it), or, if that is not outside at
// `iso`, a value that is. Returns whether it added the layer; a volume whose surface stays
// inside, or that has its layer already, is left exactly as it is.
bool closeAtBorder(Volume* volume, float iso, float lowest);

// Marching cubes at `iso`, in index space: a corner is inside when its value is above `iso`
// and finite. Each crossing of a grid edge becomes one shared vertex, mapped through the
// volume's axes to LPS millimetres; faces whose four corners are ambiguous are resolved from
// their own values, so neighbouring cubes agree and the surface is closed wherever it does not
// reach the volume's border. Where the axes form a left-handed frame the winding is reversed,
// so the triangles always run counter-clockwise seen from outside. A large volume is marched
// as two slabs on two threads and joined into the mesh one pass would have made.
// `steps` marches a coarser grid: every steps[a]-th voxel along axis a (and the last), with
// each crossing placed where marching cubes on every voxel places it along that line.
using ExtractionSteps = std::array<int, 3>;
TriangleMesh extractIsosurface(const Volume& volume, float iso, const Progress& progress = {},
                               const ExtractionSteps& steps = {1, 1, 1});

// The grid for a surface that will be simplified to `enough` / kFinerByAtLeast triangles: every
// second voxel along each axis whose step stays within kCoarsestStep, finest axis first, while
// the grid's surface keeps at least `enough` triangles. Simplification keeps no more detail
// than such a grid gives, and every step after marching cubes costs by the triangle. All
// ones (every voxel) for `enough` = 0. In a scan of thick slabs (a CT of 0.5 mm pixels and
// 5 mm slices), an axis whose doubled step stays within a kSlabRatio-th of the thickest is
// doubled whatever the count: the slabs' triangles are slivers that many times longer than
// wide, whose count says nothing of the detail, and which smoothing and simplification pay for.
constexpr double kCoarsestStep = 1.0; // mm
constexpr size_t kFinerByAtLeast = 4;
constexpr double kSlabRatio = 4;
ExtractionSteps chooseExtractionSteps(const Volume& volume, float iso, size_t enough);

// Drops the vertices that no triangle uses, and numbers the rest in the order that the
// triangles first use them (FirstUse) or in the order they had (Original).
enum class VertexOrder { FirstUse, Original };
void dropUnusedVertices(TriangleMesh* mesh, VertexOrder order);

// Keeps the connected piece (triangles joined through shared vertices) with the most
// triangles, and the vertices it uses.
void keepLargestPiece(TriangleMesh* mesh);

// Drops the pieces whose every triangle has no area (a speck of a whole-number scan at the
// iso-value: all its corners on one grid point), which enclose nothing and show nothing, and
// whose corners no move can tell apart.
void dropPiecesOfNoArea(TriangleMesh* mesh);

// Triangles that cross or touch anywhere but at the corners and edges they share, and
// triangles of no area, mended by relaxing each spot toward its neighbours' mean and by
// collapsing a tangle's shortest edges (crossings.cpp says how). The surface stays closed and
// wound as it was. Run last, on the coordinates as they are written.
CrossingsMended mendCrossings(TriangleMesh* mesh);
size_t countCrossings(const TriangleMesh& mesh);

// The shells of a mesh: sets of triangles joined through shared edges, so that parts which
// meet only at a corner are apart, as they are once such corners are separated. Each triangle's
// shell goes into *shellOf; returns each shell's enclosed volume, signed by its winding (a body
// positive, a void negative), in the mesh's units cubed.
std::vector<double> shellVolumes(const TriangleMesh& mesh,
                                 std::vector<uint32_t>* shellOf = nullptr);

// The shells a print needs, kept last: the one of the largest volume (the head, or its bone)
// and, where `leastKept` > 0, every other shell enclosing at least that much (a bone surface's
// cranial cavity and sinuses, a jaw that meets the skull at a corner). The rest go: voids
// inside the skin, slivers that simplification cut loose. Returns the volumes of the shells
// dropped, largest first; *keptVolumes gets what shellVolumes gives of the mesh left.
std::vector<double> keepCleanShells(TriangleMesh* mesh, double leastKept,
                                    std::vector<double>* keptVolumes = nullptr);
constexpr double kLeastBoneShell = 1000; // mm3: a sinus holds a few ml, a sliver a fraction

// Smooths a marching-cubes surface in `passes` Laplacian passes (0 leaves it as it is): the
// slice terraces go, while every few passes each vertex is moved back along its normal by
// the mean movement around it, so the head keeps its size and thin bone its width
// (smoothing.cpp says why). Triangles are unchanged. On two threads for a large surface.
constexpr int kDefaultSmoothing = 25, kMostSmoothing = 1000;
void smoothSurface(TriangleMesh* mesh, int passes, const Progress& progress = {});

// `passes` are counted on a surface marched on every voxel. On a coarser grid each pass
// reaches farther, and the same smoothing takes passes / (voxels per grid cell), at least one.
int smoothingPassesOnGrid(int passes, const ExtractionSteps& steps);

// Reduces the mesh to about `targetTriangles` triangles with meshoptimizer, keeping the
// border where the mesh is open; a mesh of more than kSimplifyInPartsAbove triangles in an
// odd number of parts of at most kSimplifyPartTriangles, then in two halves, on two threads.
// Then repairs what the collapses did to a closed surface (repair.cpp), so that it stays
// closed and consistently wound. Does nothing when the mesh is already small enough.
constexpr size_t kSimplifyInPartsAbove = 400000;  // triangles
constexpr size_t kSimplifyPartTriangles = 250000; // triangles
void simplifyMesh(TriangleMesh* mesh, size_t targetTriangles);

// The simplifier's repair. Drops pairs of facing triangles on the same corners (a strut folded
// flat), one of each winding.
void dropFacingPairs(TriangleMesh* mesh);
// Where parts of a closed surface touch along an edge (an edge of four or six triangles, as
// simplification leaves them), gives each part its own copies of the shared vertices, pairing
// the triangles around the edge as the solid does, so each part is closed and manifold on its
// own. Triangles and positions are unchanged.
void separateTouchingParts(TriangleMesh* mesh);

// Corners at one position (where parts of the surface touch, which separateTouchingParts keeps
// apart as separate vertices) are moved apart by kCornerSeparation, each into its own fan, so
// that a reader that joins corners by position (a slicer reading an STL) still finds a closed,
// manifold surface. A thousandth of a millimetre: far below any voxel, and some thirty steps
// of a float at 500 mm, so it survives single precision.
constexpr float kCornerSeparation = 0.001f; // mm
void separateCoincidentCorners(TriangleMesh* mesh);

// How many vertices share their position with another.
size_t sharedPositions(const TriangleMesh& mesh);

// Vertices whose triangles form more than one fan (parts that meet at a point).
size_t nonManifoldVertices(const TriangleMesh& mesh);

// LPS millimetres to the viewer's axes: (x, y, z) = (R, S, P) = (-x, z, y). A rotation, so
// windings are kept.
void patientToViewer(TriangleMesh* mesh);

// From the viewer's axes back to the scan's frame (LPS, or the image's own axes), or to RAS.
void viewerToSpace(TriangleMesh* mesh, Space space);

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
// The same of a mesh in another program's file: its size, box, faces and edges (no view).
MeshReport reportTriangles(const TriangleMesh& mesh);
