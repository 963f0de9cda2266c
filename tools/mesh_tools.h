// mesh_tools: what headmesh does to a triangle mesh between reading it and writing the
// viewer's file: import from other programs' formats, keeping the largest piece,
// simplification, and the report of the `check` command.
//
// Pure functions on TriangleMesh (isosurface.h) and the viewer's Mesh (mesh/mesh.h); no
// OpenGL. Fallible functions return false and put a message naming the file into *error.

#pragma once

#include "mesh/mesh.h"
#include "tools/isosurface.h"

#include <string>

// Reads OBJ, PLY, STL, OFF, glTF and the other formats assimp knows, every mesh of the scene
// with its node transforms, triangulated, identical vertices joined. Points and lines are
// dropped.
bool importMesh(const char* path, TriangleMesh* mesh, std::string* error);

// Keeps the connected piece (triangles joined through shared vertices) with the most
// triangles, and the vertices it uses.
void keepLargestPiece(TriangleMesh* mesh);

// Reduces the mesh to about `targetTriangles` triangles with meshoptimizer, keeping the
// border where the mesh is open. Does nothing when the mesh is already small enough.
void simplifyMesh(TriangleMesh* mesh, size_t targetTriangles);

// Surface area and, for a closed surface, the enclosed volume (signed by the winding:
// positive when the triangles run counter-clockwise seen from outside).
double surfaceArea(const TriangleMesh& mesh);
double enclosedVolume(const TriangleMesh& mesh);

// True when no triangle repeats a corner and every edge is shared by exactly two triangles
// that run along it in opposite directions: closed and consistently wound.
bool isClosed(const TriangleMesh& mesh);

// The viewer's loaded mesh as a TriangleMesh: 0-based indices, and each face's corners in the
// order that writeMeshFile() reverses, so the two are inverses.
TriangleMesh fromViewerMesh(const Mesh& mesh);

struct MeshReport {
    size_t vertices = 0, triangles = 0;
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0}, centre[3] = {0, 0, 0};
    size_t degenerate = 0; // triangles with a repeated corner
    bool closed = false;
    bool fitsView = false;     // inside the orthographic volume at every spin angle
    bool aboveCaption = false; // and above the caption bar
};

// What `headmesh check` prints, for a mesh the viewer's loader accepted. Coordinates are the
// viewer's: x, y up, z.
MeshReport reportMesh(const Mesh& mesh);
