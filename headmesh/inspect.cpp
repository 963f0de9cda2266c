// The `check` and `list` commands: what a mesh file holds, and the stacks of a delivery.

#include "headmesh/command.h"

#include "headmesh/read/read.h"
#include "mesh/mesh.h"

#include <string>

namespace {

// Adds the program's prefix and the newline, so an error passed in needs neither. Returning the
// status lets a caller report and leave in one statement.
Status refuse(FILE* messages, const std::string& error) {
    std::fprintf(messages, "headmesh: %s\n", error.c_str());
    return Status::Refused;
}

// The lines that every format gets: how the surface bounds a solid, and where it is. A viewer's
// file is in the view's fitted units, so its measures are given in those, never in ml.
void printSolid(FILE* out, const TriangleMesh& mesh, const std::string& frame, bool viewerUnits) {
    // Edge counts alone cannot show two parts that touch at a single corner, since every edge
    // there still joins two faces. Such corners are counted separately, and the mesh is manifold
    // only when all three counts are zero.
    const size_t pinched = nonManifoldVertices(mesh);
    const EdgeCounts e = countEdges(mesh);
    if (e.crowded == 0 && e.border == 0 && pinched == 0)
        std::fprintf(out, "manifold: yes, every edge joins two faces and every corner's faces "
                          "form one fan\n");
    else
        std::fprintf(out,
                     "manifold: no: %zu edges of three or more faces, %zu border edges, %zu "
                     "corners where parts meet\n",
                     e.crowded, e.border, pinched);
    const double volume = enclosedVolume(mesh);
    std::fprintf(out, "facing out: %s\n",
                 volume > 0 ? "yes, the faces enclose a positive volume"
                            : "no: the faces enclose a negative volume");
    std::fprintf(out, "frame: %s\n", frame.c_str());
    // Each shell's volume is signed: a shell wound inward comes out negative and counts as a void.
    // Volumes of 900, -50 and -20 print as 3 shells, 1 body and 2 voids.
    const std::vector<double> shells = shellVolumes(mesh);
    size_t voids = 0;
    for (double v : shells)
        voids += v < 0;
    std::fprintf(out, "shells: %zu (bodies %zu, voids %zu)\n", shells.size(), shells.size() - voids,
                 voids);
    // The viewer's units have no fixed size in millimetres, so this branch returns before the
    // division into millilitres below.
    if (viewerUnits) {
        std::fprintf(out, "enclosed volume: %.6g cubic units of the view (not millimetres)\n",
                     volume);
        std::fprintf(out, "surface area: %.6g square units of the view\n", surfaceArea(mesh));
        return;
    }
    // A thousand cubic millimetres make one millilitre: a volume of 1234567 prints as 1234.57 ml.
    std::fprintf(out, "enclosed volume: %.6g ml\n", volume / 1000);
    std::fprintf(out, "surface area: %.6g mm2\n", surfaceArea(mesh));
}

// The names are compared exactly, and whatever matches none of the three, an empty answer
// included, is reported as not said.
std::string frameOf(const char* path) {
    const std::string space = meshFileSpace(path);
    if (space == "LPS") return "LPS: the patient's millimetres, x left, y back, z toward the head";
    if (space == "RAS")
        return "RAS: the patient's millimetres, x right, y front, z toward the head";
    if (space == "MODEL") return "MODEL: the input's own axes and units";
    return "not said";
}

void printReport(FILE* out, const char* path, const MeshReport& r, bool viewerFile) {
    std::fprintf(out, "%s: %zu vertices, %zu triangles\n", path, r.vertices, r.triangles);
    std::fprintf(out, "bounding box: x %g .. %g, y %g .. %g, z %g .. %g\n", r.lo[0], r.hi[0],
                 r.lo[1], r.hi[1], r.lo[2], r.hi[2]);
    std::fprintf(out, "centre: %g %g %g\n", r.centre[0], r.centre[1], r.centre[2]);
    // The joined string is a temporary that lives until the end of this whole statement, so its
    // c_str() stays valid while fprintf reads it. Moving it out into a pointer variable would
    // leave that pointer dangling.
    std::fprintf(out, "faces: %s\n",
                 r.degenerate ? (std::to_string(r.degenerate) + " with a repeated corner").c_str()
                              : "all valid");
    // Winding matters here but not in printSolid's manifold line, so a mesh can have edges wound
    // against each other and still be called manifold there.
    if (r.closed)
        std::fprintf(out, "closed: yes, every edge joins two faces wound alike\n");
    else
        std::fprintf(out,
                     "closed: no: %zu border edges, %zu edges of three or more faces, %zu edges "
                     "whose two faces are wound against each other\n",
                     r.edges.border, r.edges.crowded, r.edges.misWound);
    // The stronger claim is tested first: fitsView is looked at only when the mesh does not stay
    // above the caption, which gives the middle answer.
    if (viewerFile)
        std::fprintf(out, "fits the view: %s\n",
                     r.aboveCaption ? "yes, at every angle and above the caption"
                     : r.fitsView   ? "partly: it reaches behind the caption bar"
                                    : "no: parts leave the orthographic view as it turns");
}

} // namespace

// Both branches fill the same pair, a report and a solid, so the printing at the end is shared. A
// file that cannot be read returns before anything is written to `out`.
Status checkMesh(const char* path, FILE* messages, FILE* out) {
    MeshFormat format = MeshFormat::Viewer;
    // A path whose extension is not recognised counts as a viewer's file and goes through
    // readMeshFile, whose message then explains a failure.
    const bool other = formatOfPath(path, &format) && format != MeshFormat::Viewer;
    TriangleMesh solid;
    MeshReport report;
    if (other) {
        // As other programs read it: assimp, corners at one position joined, as slicers join
        // an STL's.
        std::string error;
        if (!importMesh(path, &solid, &error)) return refuse(messages, error);
        dropUnusedVertices(&solid, VertexOrder::Original);
        report = reportTriangles(solid);
    } else {
        Mesh mesh;
        MeshStatus status = readMeshFile(path, &mesh);
        if (!status.ok) {
            // Word for word what the viewer says of the same file.
            std::fprintf(messages, "%s\n", status.message.c_str());
            return Status::Refused;
        }
        // The report is taken from the mesh as the viewer's reader gives it; the converted copy
        // serves printSolid, which works on a TriangleMesh.
        report = reportMesh(mesh);
        solid = fromViewerMesh(mesh);
    }
    printReport(out, path, report, !other);
    printSolid(out, solid, other ? frameOf(path) : "the viewer's: x right, y up, z back", !other);
    return Status::Done;
}

// One call gathers the printable lines, the stack records and the identity; `json` then decides
// which of them are used.
Status listStacks(const char* input, bool json, FILE* messages, FILE* out) {
    std::vector<std::string> lines;
    std::vector<StackInfo> stacks;
    Identity identity;
    std::string error;
    if (!listDicomStacks(input, {}, &lines, &error, &stacks, &identity))
        return refuse(messages, error);
    if (json) {
        // Only the JSON on standard output, for programs to read; the path as typed stays on
        // the terminal.
        bool changed = false;
        const std::string shown = withoutIdentity(input, identity, &changed);
        // The note goes to `messages`, so a program that parses `out` does not meet it.
        if (changed) std::fprintf(messages, "%s\n", kAnonymousNote);
        std::fputs(stacksJson(shown, stacks).c_str(), out);
        return Status::Done;
    }
    for (const std::string& line : lines)
        std::fprintf(out, "%s\n", line.c_str());
    return Status::Done;
}
