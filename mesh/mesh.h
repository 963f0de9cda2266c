// mesh: the triangle mesh that the viewer shows, its text file format, and face normals.
//
// Owns the records Point3, Face and Mesh and the functions that fill and read them. The
// application calls readMeshFile() once at start-up (before the event loop) and keeps the
// result for the rest of the run; the renderer calls faceNormal() for every face of every
// facet frame. Nothing here touches OpenGL, a display or the console. readMeshFile() reads the
// second half of a file of 8 MiB or more on a second thread, with the one-thread result.
//
// File format: whitespace-separated decimal numbers, in this order:
//   N                        vertex count
//   N records of  x z y      note the order: the second number is depth, the third height
//   M                        face count
//   M records of  i j k      1-based vertex indices
// Anything after the last face is not read.
//
// Writing: writeMesh() formats a mesh for this file; headmesh writes its output with it.
//
// Failure: the read, parse and write functions return a MeshStatus. When it is not ok, the message
// names the file, the line and what was expected and found, and the Mesh is left empty, so a
// partial mesh can never be shown.

#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The file the viewer reads at start-up, from its working directory; headmesh writes it into
// a folder given as its output.
constexpr char kMeshFileName[] = "dataTest.dat";

// y is the vertical axis of the scene.
struct Point3 {
    float x, y, z;
};

// Three 1-based indices into Mesh::vertices.
struct Face {
    int32_t v[3];
};

struct Mesh {
    int32_t vertexCount = 0;
    // vertexCount + 1 entries; entry 0 is the centre of the bounding box, 1..N the vertices.
    std::vector<Point3> vertices;
    int32_t faceCount = 0;
    // faceCount + 1 entries; entry 0 is unused. Every index lies in 1..vertexCount.
    std::vector<Face> faces;
};

struct MeshStatus {
    bool ok = true;
    std::string message; // "file:line: what: expected ..., found ..." when !ok
};

// Reads the mesh file at `path`. Only regular files are read; a directory, FIFO or device is
// refused without blocking. On failure `mesh` is reset to an empty mesh.
MeshStatus readMeshFile(const char* path, Mesh* mesh);

// Reads the file as readMeshFile() does, with the same checks and messages, but keeps none of
// it: for a writer that checks what it wrote, without the tables' memory.
MeshStatus checkMeshFile(const char* path);

// Parses a whole file already in memory. `name` is used in messages only.
MeshStatus parseMesh(const char* data, size_t size, const char* name, Mesh* mesh);

// Writes a mesh in the file format to the open descriptor `fd`. `xyz` holds `pointCount`
// points as x, y, z (y up), written as x z y records with the shortest text that reads back to
// the same float. `corners` holds `triangleCount` triangles of 0-based indices, each running
// counter-clockwise seen from its front; they are written 1-based in reverse order, so that the
// facet normal (the triangle traversed k -> j -> i) points out of the front. A point that is
// not finite is refused before anything is written. The text is formatted a block of lines at
// a time on this thread and a second one, and written in order. `name` is used in messages
// only; `progress`, when given, hears the fraction written, from either thread but never from
// both at once.
MeshStatus writeMesh(int fd, const char* name, const float* xyz, size_t pointCount,
                     const int32_t* corners, size_t triangleCount,
                     const std::function<void(double)>& progress = {});

// Scales *v to unit length in place and returns it; the zero vector stays zero. The sum of
// squares and the root are taken in double precision, the length then stored as float.
inline Point3 normalizeVector(Point3* v) {
    float length =
        float(std::sqrt(double(v->x) * v->x + double(v->y) * v->y + double(v->z) * v->z));
    if (length == 0) length = 1;
    v->x /= length;
    v->y /= length;
    v->z /= length;
    return *v;
}

// The unit normal of the triangle traversed p1 -> p2 -> p3 by the right-hand rule:
// normalize((p1 - p2) x (p2 - p3)), each component's two products taken in double precision.
// Written into *n and returned. Inline: the renderer calls it for every face of every frame.
inline Point3 faceNormal(Point3 p1, Point3 p2, Point3 p3, Point3* n) {
    Point3 u = {p1.x - p2.x, p1.y - p2.y, p1.z - p2.z};
    Point3 w = {p2.x - p3.x, p2.y - p3.y, p2.z - p3.z};
    n->x = float(double(u.y) * w.z - double(u.z) * w.y);
    n->y = float(double(u.z) * w.x - double(u.x) * w.z);
    n->z = float(double(u.x) * w.y - double(u.y) * w.x);
    return normalizeVector(n);
}
