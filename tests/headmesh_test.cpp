// headmesh's mesh steps and the command itself: meshes from other programs' formats, the
// largest piece, simplification, and `check`, `volume` and `mesh` run as a user runs them.

#include "mesh/mesh.h"
#include "tests/shapes.h"
#include "tests/test_inputs.h"
#include "tests/run_command.h"
#include "tests/temp_dir.h"
#include "headmesh/read/read.h"
#include "headmesh/surface/surface.h"
#include "headmesh/write/write.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Corner = std::array<float, 3>;
using Triangle = std::array<Corner, 3>;

// Triangles by their corners, each started at its smallest corner so that the winding is kept.
std::multiset<Triangle> trianglesOf(const TriangleMesh& m) {
    std::multiset<Triangle> out;
    for (const auto& t : m.triangles) {
        Triangle c = {m.points[t[0]], m.points[t[1]], m.points[t[2]]};
        std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
        out.insert(c);
    }
    return out;
}

// A tetrahedron wound counter-clockwise seen from outside, 1-based as most formats count.
const float kCorners[4][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
const int kFaces[4][3] = {{1, 3, 2}, {1, 2, 4}, {1, 4, 3}, {2, 3, 4}};

TriangleMesh tetrahedron() {
    TriangleMesh m;
    for (const auto& c : kCorners)
        m.points.push_back({c[0], c[1], c[2]});
    for (const auto& f : kFaces)
        m.triangles.push_back({f[0] - 1, f[1] - 1, f[2] - 1});
    return m;
}

std::string obj() {
    std::string s = "# tetrahedron\n";
    for (const auto& c : kCorners)
        s += "v " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) +
             "\n";
    for (const auto& f : kFaces)
        s += "f " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) +
             "\n";
    return s;
}

// The corners as "x y z" lines, and the faces as "3 i j k" lines counted from 0, as PLY and
// OFF both list them.
std::string cornerAndFaceLines() {
    std::string s;
    for (const auto& c : kCorners)
        s += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + "\n";
    for (const auto& f : kFaces)
        s += "3 " + std::to_string(f[0] - 1) + " " + std::to_string(f[1] - 1) + " " +
             std::to_string(f[2] - 1) + "\n";
    return s;
}

std::string ply() {
    return "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float "
           "y\nproperty float z\nelement face 4\nproperty list uchar int "
           "vertex_indices\nend_header\n" +
           cornerAndFaceLines();
}

std::string off() {
    return "OFF\n4 4 6\n" + cornerAndFaceLines();
}

// STL repeats each corner in every triangle; importing must join them again.
std::string stl() {
    std::string s = "solid tetrahedron\n";
    for (const auto& f : kFaces) {
        s += "facet normal 0 0 0\nouter loop\n";
        for (int k = 0; k < 3; ++k) {
            const float* c = kCorners[f[k] - 1];
            s += "vertex " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " +
                 std::to_string(c[2]) + "\n";
        }
        s += "endloop\nendfacet\n";
    }
    return s + "endsolid tetrahedron\n";
}

std::string base64(const std::string& bytes) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= uint8_t(bytes[i + 2]);
        out += digits[n >> 18 & 63];
        out += digits[n >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// glTF 2.0 with the buffer embedded: 48 bytes of positions, then 12 16-bit indices.
std::string gltf() {
    std::string buffer(reinterpret_cast<const char*>(kCorners), sizeof kCorners);
    for (const auto& f : kFaces)
        for (int k = 0; k < 3; ++k) {
            uint16_t index = uint16_t(f[k] - 1);
            buffer.append(reinterpret_cast<const char*>(&index), 2);
        }
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],
"buffers":[{"byteLength":72,"uri":"data:application/octet-stream;base64,)" +
           base64(buffer) + R"("}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48},
{"buffer":0,"byteOffset":48,"byteLength":24}],
"accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3",
"min":[0,0,0],"max":[10,10,10]},
{"bufferView":1,"componentType":5123,"count":12,"type":"SCALAR"}]})";
}

struct MeshFile {
    const char* name;
    const char* file;
    std::string (*text)();
};

void PrintTo(const MeshFile& c, std::ostream* os) {
    *os << c.name;
}

class MeshFormat : public TempDir, public testing::WithParamInterface<MeshFile> {};

TEST_P(MeshFormat, ReadsBackTheSameTriangles) {
    std::string path = write(GetParam().file, GetParam().text());
    TriangleMesh mesh;
    std::string error;
    ASSERT_TRUE(importMesh(path.c_str(), &mesh, &error)) << error;
    EXPECT_EQ(mesh.points.size(), 4u) << "identical corners are joined";
    EXPECT_EQ(trianglesOf(mesh), trianglesOf(tetrahedron()));
    EXPECT_TRUE(isClosed(mesh));
    // Exact: three right triangles of legs 10, and an equilateral one of side 10 sqrt 2.
    EXPECT_NEAR(enclosedVolume(mesh), 1000.0 / 6, 1e-3);
    EXPECT_NEAR(surfaceArea(mesh), 150 + 50 * std::sqrt(3.0), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Headmesh, MeshFormat,
                         testing::Values(MeshFile{"Obj", "t.obj", obj},
                                         MeshFile{"Ply", "t.ply", ply},
                                         MeshFile{"Off", "t.off", off},
                                         MeshFile{"Stl", "t.stl", stl},
                                         MeshFile{"Gltf", "t.gltf", gltf}),
                         [](const testing::TestParamInfo<MeshFile>& p) { return p.param.name; });

using MeshImport = TempDir;

TEST_F(MeshImport, RefusesWhatHoldsNoTriangles) {
    const struct {
        const char* file;
        std::string text;
        const char* reason;
    } cases[] = {
        {"none.obj", "v 0 0 0\nv 1 0 0\n", "no faces"},
        {"broken.ply", "ply\nformat ascii 1.0\nelement vertex 9\nend_header\n1 2\n",
         "cannot read the mesh"},
        {"unknown.xyz123", "hello", "cannot read the mesh"},
    };
    for (const auto& c : cases) {
        std::string path = write(c.file, c.text);
        TriangleMesh mesh;
        std::string error;
        EXPECT_FALSE(importMesh(path.c_str(), &mesh, &error)) << c.file;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.rfind(path, 0), 0u) << error;
    }
}

TEST(MeshSteps, LargestPieceKeepsTheBiggerBallOnly) {
    const float spacing[3] = {1, 1, 1};
    Volume v = shapeVolume(48, spacing, [](double x, double y, double z) {
        return std::max(9 - std::hypot(x + 10, y, z), 5 - std::hypot(x - 12, y, z));
    });
    TriangleMesh mesh = extractIsosurface(v, 0);
    keepLargestPiece(&mesh);
    EXPECT_TRUE(isClosed(mesh));
    const double pi = std::numbers::pi;
    EXPECT_NEAR(surfaceArea(mesh), 4 * pi * 81, 0.01 * 4 * pi * 81);
    for (const auto& p : mesh.points)
        EXPECT_LT(p[0], 24.137 + 1) << "a point of the small ball is left";
}

// Closed means every directed edge once and its reverse once. Each way to break that, on a
// tetrahedron numbered both ways round, so that the open edges run up and down the numbering.
TEST(MeshSteps, ClosedOnlyWhenEveryEdgeMeetsItsReverseOnce) {
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "numbered backwards" : "numbered forwards");
        TriangleMesh tetra = tetrahedron();
        if (reversed)
            for (auto& t : tetra.triangles)
                for (int32_t& v : t)
                    v = 3 - v;
        auto changed = [&](const std::function<void(TriangleMesh*)>& change) {
            TriangleMesh m = tetra;
            change(&m);
            return m;
        };
        // Border edges, edges of three or more faces, edges wound both ways; -1 unchecked.
        struct Case {
            std::string name;
            TriangleMesh mesh;
            bool closed;
            int border = 0, crowded = 0, misWound = 0;
        };
        std::vector<Case> cases = {
            {"whole", tetra, true},
            {"an unused point as well", changed([](TriangleMesh* m) {
                 m->points.push_back({5, 5, 5});
             }),
             true},
            {"two apart", changed([](TriangleMesh* m) {
                 for (int k = 0; k < 4; ++k) {
                     m->points.push_back({m->points[k][0] + 50, m->points[k][1], m->points[k][2]});
                     auto t = m->triangles[k];
                     m->triangles.push_back({t[0] + 4, t[1] + 4, t[2] + 4});
                 }
             }),
             true},
            {"a face twice",
             changed([](TriangleMesh* m) { m->triangles.push_back(m->triangles[0]); }), false, 0, 3,
             0},
            {"two sharing an edge", changed([](TriangleMesh* m) {
                 m->points.push_back({-10, 0, 0});
                 m->points.push_back({-10, 0, 10});
                 // A second tetrahedron on the edge 0-3, wound the same way as the first.
                 for (int k = 0; k < 4; ++k) {
                     auto t = m->triangles[k];
                     for (int32_t& v : t)
                         v = v == 1 ? 4 : v == 2 ? 5 : v;
                     m->triangles.push_back(t);
                 }
             }),
             false, 0, 1, 0},
            {"a corner twice", changed([](TriangleMesh* m) {
                 m->triangles.push_back({0, 0, 1});
             }),
             false, -1, -1, -1},
            {"nothing", TriangleMesh{}, false},
        };
        // Enough points for the vertices to be looked at on two threads: the fault in the
        // second half, where the second thread finds it.
        auto many = [&](const std::function<void(TriangleMesh*)>& changeLast) {
            TriangleMesh m;
            for (int32_t copy = 0; copy < 70000; ++copy) {
                for (const auto& p : tetra.points)
                    m.points.push_back(
                        {p[0] + float(copy % 300) * 20, p[1], p[2] + float(copy / 300) * 20});
                for (auto t : tetra.triangles)
                    m.triangles.push_back({t[0] + 4 * copy, t[1] + 4 * copy, t[2] + 4 * copy});
            }
            changeLast(&m);
            return m;
        };
        cases.push_back({"many apart", many([](TriangleMesh*) {}), true});
        // So many points are looked at a window of their numbers at a time: the triangles
        // that hold a window's points may lie anywhere.
        auto shuffled = [](TriangleMesh* m) {
            std::shuffle(m->triangles.begin(), m->triangles.end(), std::mt19937(7));
        };
        cases.push_back({"many apart, in another order", many(shuffled), true});
        cases.push_back({"many apart, in another order, a face missing", many([&](TriangleMesh* m) {
                             shuffled(m);
                             m->triangles.erase(m->triangles.begin() + 1000);
                         }),
                         false, 3, 0, 0});
        // The first and the last tetrahedron trade a corner's number: each then has corners
        // in the first window and the last.
        cases.push_back({"many apart, two with corners far apart", many([](TriangleMesh* m) {
                             const int32_t last = int32_t(m->points.size()) - 1;
                             std::swap(m->points[0], m->points[size_t(last)]);
                             for (auto& t : m->triangles)
                                 for (int32_t& v : t)
                                     v = v == 0 ? last : v == last ? 0 : v;
                         }),
                         true});
        cases.push_back({"many apart, the last a face twice",
                         many([](TriangleMesh* m) { m->triangles.push_back(m->triangles.back()); }),
                         false, 0, 3, 0});
        cases.push_back({"many apart, a face of the middle one turned over",
                         many([](TriangleMesh* m) {
                             auto& t = m->triangles[m->triangles.size() / 2];
                             std::swap(t[1], t[2]);
                         }),
                         false, 0, 0, 3});
        cases.push_back({"many apart, the last missing a face",
                         many([](TriangleMesh* m) { m->triangles.pop_back(); }), false, 3, 0, 0});
        cases.push_back({"many apart, the last with a face turned over", many([](TriangleMesh* m) {
                             std::swap(m->triangles.back()[1], m->triangles.back()[2]);
                         }),
                         false, 0, 0, 3});
        for (int k = 0; k < 4; ++k) {
            cases.push_back(
                {"face " + std::to_string(k) + " missing",
                 changed([k](TriangleMesh* m) { m->triangles.erase(m->triangles.begin() + k); }),
                 false, 3, 0, 0});
            cases.push_back({"face " + std::to_string(k) + " turned over",
                             changed([k](TriangleMesh* m) {
                                 std::swap(m->triangles[k][1], m->triangles[k][2]);
                             }),
                             false, 0, 0, 3});
        }
        for (const Case& c : cases) {
            EXPECT_EQ(isClosed(c.mesh), c.closed) << c.name;
            const EdgeCounts e = countEdges(c.mesh);
            if (c.border < 0) continue;
            EXPECT_EQ(e.border, size_t(c.border)) << c.name;
            EXPECT_EQ(e.crowded, size_t(c.crowded)) << c.name;
            EXPECT_EQ(e.misWound, size_t(c.misWound)) << c.name;
        }
    }
}

// A lattice of struts `a` voxels apart, more or less, in n^3 voxels.
Volume struts(double a, int n = 64) {
    const float spacing[3] = {1, 1, 1};
    return shapeVolume(n, spacing, [a](double x, double y, double z) {
        return std::sin(x / a) + std::sin(y / (a * 1.1)) + std::sin(z / (a * 1.35)) + 0.6 +
               0.02 * std::sin(x * y);
    });
}

// Two closed solids that share an edge, as simplification leaves them, come apart into two
// closed ones, every triangle and position as it was: side by side about the edge, or
// overlapping there, so that going round the edge their triangles do not alternate in
// direction (a fold).
TEST(MeshSteps, PartsTouchingAlongAnEdgeComeApart) {
    const float h = float(std::sqrt(0.5));
    const struct {
        const char* name;
        std::array<float, 3> second[2]; // where the second tetrahedron's points 4 and 5 are
    } cases[] = {
        {"side by side", {{-1, 0, 0}, {0, -1, 0}}}, // the first turned half a turn
        {"overlapping", {{h, h, 0}, {-h, h, 0}}},   // turned an eighth of a turn
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TriangleMesh m;
        m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, c.second[0], c.second[1]};
        // A tetrahedron, and the same turned about the z axis: they share 0-3.
        m.triangles = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3},
                       {0, 5, 4}, {0, 4, 3}, {0, 3, 5}, {4, 5, 3}};
        ASSERT_EQ(countEdges(m).crowded, 1u);
        TriangleMesh parted = m;
        separateTouchingParts(&parted);
        EXPECT_TRUE(isClosed(parted));
        EXPECT_EQ(parted.points.size(), m.points.size() + 2);
        ASSERT_EQ(parted.triangles.size(), m.triangles.size());
        for (size_t t = 0; t < m.triangles.size(); ++t)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(parted.points[size_t(parted.triangles[t][k])],
                          m.points[size_t(m.triangles[t][k])]);
        EXPECT_DOUBLE_EQ(enclosedVolume(parted), enclosedVolume(m));
    }
}

// Parts kept apart as separate vertices at one position stay apart in a file whose reader
// joins corners by position (a slicer reading an STL): their corners are moved apart by
// kCornerSeparation, each into its own part, which leaves the surface closed and manifold
// after the join. Without the move, the join gives an edge of four faces back.
TEST(MeshSteps, TouchingPartsStayApartWhenCornersAreJoinedByPosition) {
    TriangleMesh m;
    m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}};
    m.triangles = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3},
                   {0, 5, 4}, {0, 4, 3}, {0, 3, 5}, {4, 5, 3}};
    separateTouchingParts(&m);
    ASSERT_EQ(sharedPositions(m), 4u); // 0 and 3, twice each
    const double volume = enclosedVolume(m);
    auto joined = [](TriangleMesh mesh) {
        std::map<std::array<float, 3>, int32_t> first;
        for (auto& t : mesh.triangles)
            for (int32_t& v : t)
                v = first.emplace(mesh.points[size_t(v)], v).first->second;
        return mesh;
    };
    EXPECT_FALSE(isClosed(joined(m)) && nonManifoldVertices(joined(m)) == 0);
    separateCoincidentCorners(&m);
    EXPECT_EQ(sharedPositions(m), 0u);
    const TriangleMesh welded = joined(m);
    EXPECT_TRUE(isClosed(welded));
    EXPECT_EQ(nonManifoldVertices(welded), 0u);
    // Each corner stays within kCornerSeparation of where it was (on a solid a millimetre
    // across, which makes the volume move by a thousandth or so).
    const std::array<float, 3> was[] = {{0, 0, 0}, {1, 0, 0},  {0, 1, 0},
                                        {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}};
    for (const auto& p : m.points) {
        double nearest = 1e300;
        for (const auto& q : was)
            nearest = std::min(nearest, double(std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2])));
        EXPECT_LE(nearest, 1.01 * kCornerSeparation);
    }
    EXPECT_NEAR(enclosedVolume(m), volume, 0.01 * volume);

    // Two tetrahedra that share one corner are closed, and not manifold there.
    TriangleMesh point;
    point.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    point.triangles = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3},
                       {0, 4, 5}, {0, 6, 4}, {0, 5, 6}, {4, 6, 5}};
    EXPECT_TRUE(isClosed(point));
    EXPECT_EQ(nonManifoldVertices(point), 1u);
}

// What a whole-number scan's raw surface holds (a real CT's raw STL was refused for it): three
// copies of one solid, whose fans point alike, still part; a piece of no area (an octahedron
// on one grid point) is dropped, since nothing can part its corners.
TEST(MeshSteps, CopiesAtOnePositionPartOrGo) {
    const std::vector<std::array<float, 3>> corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<std::array<int32_t, 3>> faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    TriangleMesh m;
    for (int copy = 0; copy < 3; ++copy) {
        const int32_t base = int32_t(m.points.size());
        m.points.insert(m.points.end(), corners.begin(), corners.end());
        for (auto f : faces)
            m.triangles.push_back({f[0] + base, f[1] + base, f[2] + base});
    }
    // An octahedron whose six corners lie on one point.
    const int32_t base = int32_t(m.points.size());
    for (int k = 0; k < 6; ++k)
        m.points.push_back({5, 5, 5});
    const int32_t octahedron[8][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                      {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    for (const auto& f : octahedron)
        m.triangles.push_back({f[0] + base, f[1] + base, f[2] + base});
    ASSERT_TRUE(isClosed(m));
    dropPiecesOfNoArea(&m);
    EXPECT_EQ(m.triangles.size(), 12u);
    EXPECT_EQ(m.points.size(), 12u);
    separateCoincidentCorners(&m);
    EXPECT_EQ(sharedPositions(m), 0u);
    EXPECT_TRUE(isClosed(m));
}

TEST(MeshSteps, SimplifyReachesItsTargetAndStaysClosed) {
    const float spacing[3] = {1, 1, 1};
    struct Case {
        const char* name;
        Volume volume;
        size_t target;
        bool smooth = false;
    } cases[] = {
        {"sphere", sphereVolume(40, spacing, 18), 2000},
        {"torus", torusVolume(64, spacing, 19, 8), 3000},
        {"torus, fine", torusVolume(64, spacing, 19, 8), 10000},
        // Lattices of struts, as rough bone is: collapses bring struts together along edges
        // of four triangles (85 and 159 such edges without separateTouchingParts).
        {"struts", struts(1.7), 4000},
        {"struts, finer", struts(1.3), 4000},
        // Smoothed first, as headmesh volume does: the struts thin, and collapses fold them
        // over themselves, so that the triangles around an edge do not alternate (235 border
        // edges here before folds were paired).
        {"struts, thin, smoothed", struts(1.0), 2000, true},
        {"struts, finer, smoothed", struts(1.3), 1000, true},
        // Large enough to be simplified in parts and then together.
        {"struts, in parts", struts(1.3, 96), 20000},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeAtBorder(&c.volume, 0, -5); // the struts reach the grid's edge
        TriangleMesh mesh = extractIsosurface(c.volume, 0);
        ASSERT_TRUE(isClosed(mesh));
        ASSERT_GT(mesh.triangles.size(), c.target);
        if (std::string(c.name).ends_with("in parts")) {
            ASSERT_GT(mesh.triangles.size(), kSimplifyInPartsAbove);
        }
        if (c.smooth) smoothSurface(&mesh, kDefaultSmoothing);
        double area = surfaceArea(mesh), volume = enclosedVolume(mesh);
        simplifyMesh(&mesh, c.target);
        EXPECT_LE(mesh.triangles.size(), c.target);
        // Struts folded flat lose their pairs of facing triangles, a tenth of the target; the
        // smoothed ones, thinner, lose up to half.
        EXPECT_GE(mesh.triangles.size(), c.target * (c.smooth ? 45 : 90) / 100);
        const EdgeCounts edges = countEdges(mesh);
        EXPECT_TRUE(isClosed(mesh)) << edges.border << " border, " << edges.crowded << " crowded, "
                                    << edges.misWound << " wound both ways";
        if (std::string(c.name).starts_with("struts")) continue; // coarse: area and volume move
        EXPECT_NEAR(surfaceArea(mesh), area, 0.03 * area);
        EXPECT_NEAR(enclosedVolume(mesh), volume, 0.03 * volume);
    }
}

// A head, not a lattice: a sagittal T1's thin folded surfaces (cortex, ears, nose, the neck's
// cut), with every piece or the largest, smoothed or not, closed and consistently wound at
// every target. Two faults showed here: the repair kept a pairing that it had tried and
// rejected, so that it split edges that the triangles no longer shared (5 border edges, 1 of
// three faces, at 2000); and a value exactly at the iso-value puts corners on one grid point,
// whose edge of no length had no triangles paired at all (12 to 50 border edges unsmoothed).
TEST(MeshSteps, SimplifyKeepsAT1HeadClosedAtEveryTarget) {
    Volume v = t1LikeHead(1);
    const float iso = 122; // the histogram's threshold, whole like the values
    closeAtBorder(&v, iso, 0);
    const TriangleMesh every = extractIsosurface(v, iso);
    ASSERT_TRUE(isClosed(every));
    for (bool largest : {false, true}) {
        for (bool smooth : {true, false}) {
            TriangleMesh shaped = every;
            if (largest) keepLargestPiece(&shaped);
            if (smooth) smoothSurface(&shaped, kDefaultSmoothing);
            for (size_t target : {2000, 8000}) {
                SCOPED_TRACE(std::string(largest ? "largest" : "every piece") +
                             (smooth ? ", smoothed, " : ", ") + std::to_string(target));
                TriangleMesh mesh = shaped;
                simplifyMesh(&mesh, target);
                const EdgeCounts edges = countEdges(mesh);
                EXPECT_TRUE(isClosed(mesh)) << edges.border << " border, " << edges.crowded
                                            << " crowded, " << edges.misWound << " wound both ways";
                // Every piece holds the noise's specks, each at least a tetrahedron.
                if (largest) {
                    EXPECT_LE(mesh.triangles.size(), target);
                }
            }
        }
    }
}

// A large surface is simplified in parts whose cuts stay as they are until the last pass, so
// the last pass must take the cuts' fine triangles down to the size of the rest: a seam of
// slivers along each cut would show in the wireframe. Here, a smooth surface of wide
// waves: the slivers (under a twentieth of the median area) of each layer of the volume.
TEST(MeshSteps, SimplifyingInPartsLeavesNoSeamAtTheCuts) {
    const float spacing[3] = {1, 1, 1};
    Volume v = shapeVolume(128, spacing, [](double x, double y, double z) {
        return std::sin(x / 2.5) + std::sin(y / 2.7) + std::sin(z / 2.9) + 0.3;
    });
    closeAtBorder(&v, 0, -5);
    TriangleMesh mesh = extractIsosurface(v, 0);
    ASSERT_GT(mesh.triangles.size(), kSimplifyInPartsAbove);
    simplifyMesh(&mesh, 20000);
    ASSERT_TRUE(isClosed(mesh));
    std::vector<double> area;
    for (const auto& t : mesh.triangles) {
        const auto &a = mesh.points[size_t(t[0])], &b = mesh.points[size_t(t[1])],
                   &c = mesh.points[size_t(t[2])];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        area.push_back(std::hypot(u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                  u[0] * w[1] - u[1] * w[0]) /
                       2);
    }
    std::vector<double> sorted = area;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::vector<int> slivers(size_t(v.nz) + 1, 0);
    int total = 0;
    for (size_t i = 0; i < mesh.triangles.size(); ++i) {
        if (area[i] >= median / 20) continue;
        double z = 0;
        for (int32_t k : mesh.triangles[i])
            z += mesh.points[size_t(k)][2] / 3;
        ++slivers[size_t(std::clamp(int(z), 0, v.nz))];
        ++total;
    }
    const int most = *std::max_element(slivers.begin(), slivers.end());
    EXPECT_LE(most, 20) << total << " slivers in all";
}

Outcome headmesh(const std::string& args, const std::string& dir) {
    return runHeadmesh(args, dir);
}

using Command = TempDir;

// A head as an MR sees it, in arbitrary units: a ball of radius 30 mm of tissue (about 120,
// with a darker core of 40 and noise) in a background of noise from 0 to 8, its edge blurred
// over a voxel as partial volume blurs it; 2 mm voxels, and no orientation, so pixdim alone
// places it. Or a CT of it instead: -1000 air and 1000 inside. Or a mask of it, as scans are
// whose background was set to 0 and whose head was set to one value: 0 and 100, nothing
// between.
enum class Scan { Mr, Ct, Mask };
std::string headScan(Scan scan) {
    const int n = 40;
    std::string voxels;
    uint32_t noise = 12345;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                noise = noise * 1664525u + 1013904223u;
                const double r = 2 * std::hypot(i - 19.5, j - 19.5, k - 19.5);
                const double jitter = double(noise >> 24) / 32.0; // 0 .. 8
                // The share of a voxel inside radius 30, as partial volume gives it.
                const double share = std::clamp((30 - r) / 2 + 0.5, 0.0, 1.0);
                double value = jitter + share * (r < 12 ? 40 : 120);
                if (scan == Scan::Ct) value = -1000 + 2000 * share;
                if (scan == Scan::Mask) value = share >= 0.5 ? 100 : 0;
                voxels += bytesOf(int16_t(std::lround(value)));
            }
    return niftiHeader(
               {.nx = n, .ny = n, .nz = n, .datatype = 4, .bitpix = 16, .spacing = {2, 2, 2}}) +
           voxels;
}

TEST_F(Command, IsoValueComesFromTheDataWhenNoneIsGiven) {
    write("mr.nii", headScan(Scan::Mr));
    write("ct.nii", headScan(Scan::Ct));
    write("mask.nii", headScan(Scan::Mask));
    const struct {
        const char *name, *input, *options;
        int status;
        const char* said;
    } cases[] = {
        {"MrHistogram", "mr.nii", "", 0,
         "iso 63 from the histogram (values 0 to 128); --iso to choose another\n"},
        // In the middle of the gap between background and head, not at either edge.
        {"MaskHistogram", "mask.nii", "", 0,
         "iso 50 from the histogram (values 0 to 100); --iso to choose another\n"},
        {"CtBone", "ct.nii", "", 0,
         "iso 300, bone in Hounsfield units; --tissue skin or --iso to choose another\n"},
        {"CtSkin", "ct.nii", "--tissue skin", 0, "iso -400, skin in Hounsfield units\n"},
        {"MrTissue", "mr.nii", "--tissue bone", 1,
         "mr.nii: --tissue needs CT in Hounsfield units, and this scan's values 0 to 128 are "
         "not; choose an iso-value with --iso\n"},
        {"TissueAndIso", "ct.nii", "--tissue skin --iso 10", 2,
         "--tissue and --iso both choose the iso-value; give one"},
        {"OutsideTheData", "mr.nii", "--iso 400", 1,
         "mr.nii: no surface at the iso-value 400: the scan's values run from 0 to 128; choose "
         "another with --iso\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r =
            runCommand("cd " + dir + " && " HEADMESH_BINARY " volume " + std::string(c.input) +
                           " out.dat --keep-units --triangles 0 " + c.options,
                       dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (c.status != 0) continue;
        // The surface is the ball's: each vertex within a millimetre of radius 30.
        Mesh mesh;
        ASSERT_TRUE(readMeshFile((dir + "/out.dat").c_str(), &mesh).ok);
        double centre[3] = {0, 0, 0};
        for (int32_t i = 1; i <= mesh.vertexCount; ++i)
            for (int a = 0; a < 3; ++a)
                centre[a] += (&mesh.vertices[i].x)[a] / mesh.vertexCount;
        double worst = 0;
        for (int32_t i = 1; i <= mesh.vertexCount; ++i) {
            const Point3& p = mesh.vertices[i];
            const double r30 = std::hypot(p.x - centre[0], p.y - centre[1], p.z - centre[2]);
            worst = std::max(worst, std::fabs(r30 - 30));
        }
        EXPECT_LT(worst, 1.0);
    }
}

// Volumes with nothing for a histogram to cut, through the default command: each is refused
// in one line or made into a surface, and none ends by a signal.
// A thin-slice CT (0.45 x 0.45 x 0.4 mm) simplified to few triangles is marched on every
// second voxel, with the smoothing passes for that grid, and its record says so; --every-voxel,
// --triangles 0 and voxels of over half a millimetre march every voxel. A CT of 4.5 mm slabs is
// marched on every second pixel even where that leaves fewer triangles than the target.
TEST_F(Command, FineVoxelsAreMarchedOnACoarserGridWhenSimplifying) {
    auto ball = [&](const char* name, float spacing, float slice = 0) {
        const int n = 64;
        const double along = slice > 0 ? slice : spacing; // in the ball's own measure
        std::string voxels;
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const double r =
                        std::hypot(spacing * (i - 31.3), spacing * (j - 31.6), along * (k - 31.2));
                    const double share = std::clamp((11 - r) / spacing + 0.5, 0.0, 1.0);
                    voxels += bytesOf(int16_t(std::lround(-1000 + 2000 * share)));
                }
        write(name,
              niftiHeader({.nx = n,
                           .ny = n,
                           .nz = n,
                           .datatype = 4,
                           .bitpix = 16,
                           .spacing = {spacing, spacing, slice > 0 ? slice : spacing * 0.9f}}) +
                  voxels);
    };
    ball("fine.nii", 0.45f);
    ball("coarse.nii", 0.6f);
    ball("slabs.nii", 0.45f, 4.5f);
    const struct {
        const char *input, *options, *steps;
        int passes;
    } rows[] = {
        {"fine.nii", "--triangles 500", "[2, 2, 2]", 3},
        {"fine.nii", "--triangles 500 --smooth 12", "[2, 2, 2]", 2},
        {"fine.nii", "--triangles 500 --every-voxel", "[1, 1, 1]", 25},
        {"fine.nii", "--triangles 0", "[1, 1, 1]", 25},
        {"coarse.nii", "--triangles 500", "[1, 1, 1]", 25},
        {"slabs.nii", "--triangles 100000", "[2, 2, 1]", 6},
        {"slabs.nii", "--triangles 100000 --every-voxel", "[1, 1, 1]", 25},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.input) + " " + r.options);
        const Outcome o = headmesh(
            "volume " + dir + "/" + r.input + " " + dir + "/out.stl --iso 0 " + r.options, dir);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string record = slurp(dir + "/out.stl.json");
        EXPECT_NE(record.find(std::string("\"extraction_step_voxels\": ") + r.steps),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find("\"smoothing_passes_run\": " + std::to_string(r.passes) + ","),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find("\"closed\": true"), std::string::npos) << record;
    }
}

TEST_F(Command, ConstantAndNonFiniteVolumesEndWithAStatus) {
    const int n = 8;
    auto inside = [](int i) {
        return i % 8 >= 2 && i % 8 < 6 && i / 8 % 8 >= 2 && i / 8 % 8 < 6 && i / 64 >= 2 &&
               i / 64 < 6;
    };
    auto floats = [&](const std::function<float(int)>& at) {
        std::string voxels;
        for (int i = 0; i < n * n * n; ++i)
            voxels += bytesOf(at(i));
        return niftiHeader({.nx = n, .ny = n, .nz = n}) + voxels;
    };
    auto shorts = [&](const std::function<int16_t(int)>& at) {
        std::string voxels;
        for (int i = 0; i < n * n * n; ++i)
            voxels += bytesOf(at(i));
        return niftiHeader({.nx = n, .ny = n, .nz = n, .datatype = 4, .bitpix = 16}) + voxels;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::string bytes;
        int status;
        const char* said;
    } cases[] = {
        {"FloatZeros", floats([](int) { return 0.0f; }), 1,
         "every finite value is 0: no surface to find; choose one with --iso\n"},
        {"IntegerZeros", shorts([](int) { return int16_t(0); }), 1,
         "every finite value is 0: no surface to find; choose one with --iso\n"},
        {"IntegerConstant", shorts([](int) { return int16_t(7); }), 1,
         "every finite value is 7: no surface to find"},
        {"MaskUnderNaN", floats([&](int i) { return inside(i) ? 1.0f : nan; }), 1,
         "every finite value is 1: no surface to find"},
        {"AllNaN", floats([&](int) { return nan; }), 1, "holds no finite values\n"},
        {"InfiniteBackground",
         floats([&](int i) { return inside(i) ? float(50 + i % 3 * 25) : -inf; }), 0,
         "from the histogram (values 50 to 100)"},
        {"InfiniteInside", floats([&](int i) { return inside(i) ? inf : 0.0f; }), 1,
         "every finite value is 0: no surface to find"},
        {"TwoFloatValues", floats([&](int i) { return inside(i) ? 1.0f : 0.0f; }), 0,
         "iso 0.5 from the histogram (values 0 to 1)"},
        {"TwoIntegerValues", shorts([&](int i) { return int16_t(inside(i) ? 1 : 0); }), 0,
         "iso 0.5 from the histogram (values 0 to 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("v.nii", c.bytes);
        Outcome r = headmesh("volume " + dir + "/v.nii " + dir + "/out.dat", dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(std::filesystem::exists(dir + "/out.dat"), c.status == 0);
        std::filesystem::remove(dir + "/out.dat");
    }
}

// Mistakes about the output are found before the input is read, in one line with status 3:
// no note on the input precedes it. A folder given as OUTPUT gets the file the viewer reads.
TEST_F(Command, OutputIsCheckedBeforeTheInputIsRead) {
    const std::string input = write("mask.nii", headScan(Scan::Mask));
    Outcome r = headmesh("volume " + input + " " + dir + "/no/such/out.dat", dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "headmesh: " + dir + "/no/such/out.dat: its folder " + dir +
                         "/no/such does not exist; create it first\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/no"));

    std::filesystem::create_directory(dir + "/viewer");
    r = headmesh("volume " + input + " " + dir + "/viewer/ --triangles 0", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(dir + "/viewer/dataTest.dat: ", 0), 0u) << r.out;
    Mesh mesh;
    EXPECT_TRUE(readMeshFile((dir + "/viewer/dataTest.dat").c_str(), &mesh).ok);

    // A folder its user may not write to; root may write anywhere, so root runs it as nobody,
    // from a copy of the binary that nobody can reach.
    std::filesystem::create_directory(dir + "/locked");
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::filesystem::copy_file(HEADMESH_BINARY, dir + "/headmesh");
    const std::string as = geteuid() == 0 ? "runuser -u nobody -- " : "";
    r = runCommand(as + dir + "/headmesh volume " + input + " " + dir + "/locked/out.dat", dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "headmesh: " + dir + "/locked/out.dat: cannot write into its folder " + dir +
                         "/locked: Permission denied\n");
}

TEST_F(Command, CheckReportsTheBundledHead) {
    Outcome r = headmesh("check " HEADVIEW_SAMPLE, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("19599 vertices, 39902 triangles"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("faces: all valid"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("closed: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fits the view: yes"), std::string::npos) << r.out;
}

TEST_F(Command, CheckRefusesBadFilesAsTheViewerDoes) {
    std::string path = write("dataTest.dat", "2 0 0 0 1 1 1\n1\n1 2 3\n");
    Mesh mesh;
    MeshStatus viewer = readMeshFile(path.c_str(), &mesh);
    ASSERT_FALSE(viewer.ok);
    Outcome r = headmesh("check " + path, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, viewer.message + "\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Command, CheckSaysWhatIsWrongWithAnOpenOrOversizedMesh) {
    std::string path = write("big.dat", "3\n-500 0 0\n500 0 0\n0 0 300\n1\n1 2 2\n");
    Outcome r = headmesh("check " + path, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("faces: 1 with a repeated corner"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("closed: no: 0 border edges, 0 edges of three or more faces, 0 edges "
                         "whose two faces are wound against each other"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("fits the view: no"), std::string::npos) << r.out;
}

TEST_F(Command, MeshToViewerFileAndBack) {
    std::string input = write("t.obj", obj());
    std::string output = dir + "/dataTest.dat";
    Outcome r = headmesh("mesh " + input + " " + output, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4 vertices, 4 triangles, closed"), std::string::npos) << r.out;
    Outcome c = headmesh("check " + output, dir);
    EXPECT_NE(c.out.find("closed: yes"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("fits the view: yes"), std::string::npos) << c.out;
    // Kept units: the file holds the corners as they were, in x z y order.
    r = headmesh("mesh " + input + " " + output + " --keep-units", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Mesh mesh;
    ASSERT_TRUE(readMeshFile(output.c_str(), &mesh).ok);
    TriangleMesh back = fromViewerMesh(mesh);
    EXPECT_EQ(enclosedVolume(back), enclosedVolume(tetrahedron()));
}

TEST_F(Command, BadInputsGetAMessageAndLeaveNoFile) {
    std::string output = dir + "/dataTest.dat";
    write("junk.nii", "not an image");
    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"", 2, "headmesh: expected a command"},
        {"draw x y", 2, "headmesh: unknown command \"draw\""},
        {"volume " + dir + "/missing.nii " + output, 1,
         "headmesh: " + dir + "/missing.nii: does not exist"},
        {"volume " + dir + "/misspelt " + output, 1,
         "headmesh: " + dir + "/misspelt: does not exist"},
        {"mesh " + dir + "/missing.obj " + output, 1,
         "headmesh: " + dir + "/missing.obj: does not exist"},
        {"volume " + dir + "/junk.nii " + output, 1,
         "headmesh: " + dir + "/junk.nii: not a NIfTI-1 image: too short"},
        {"volume " + dir + "/junk.nii " + output + " --iso x", 2,
         "headmesh: --iso needs a number, found \"x\""},
        {"mesh " + dir + "/junk.nii " + output + " --iso 3", 2,
         "headmesh: unknown option \"--iso\""},
        {"volume " + dir + "/junk.nii " + output + " --smooth -1", 2,
         "headmesh: --smooth needs a whole number from 0 to 1000, found \"-1\""},
        {"volume " + dir + "/junk.nii " + output + " --smooth 1001", 2,
         "headmesh: --smooth needs a whole number from 0 to 1000, found \"1001\""},
        {"volume " + dir + "/junk.nii " + output + " --smooth", 2,
         "headmesh: --smooth needs a whole number from 0 to 1000, found \"\""},
        {"mesh " + dir + "/junk.nii " + output + " --smooth 3", 2,
         "headmesh: unknown option \"--smooth\""},
        {"volume " + dir + "/v.txt " + output, 1,
         "headmesh: " + dir + "/v.txt: unknown volume format"},
        {"volume " + dir + "/junk.nii", 2, "headmesh: expected INPUT and OUTPUT"},
        {"volume " + dir + "/junk.nii " + output + " --stack 0", 2,
         "headmesh: --stack needs a number from headmesh list, found \"0\""},
        {"volume " + dir + "/junk.nii " + output + " --triangles 1e5", 2,
         "headmesh: --triangles needs a whole number, found \"1e5\""},
    };
    write("v.txt", "a table");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = headmesh(c.args, dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        // A usage error is the line that matters and where to read more, not the whole help.
        if (c.status == 2) {
            EXPECT_EQ(r.err, c.message + "\nsee headmesh --help\n");
        }
        EXPECT_FALSE(std::filesystem::exists(output));
        // Nor a temporary file, which would be named .dataTest.dat.XXXXXX beside it.
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string().rfind(".dataTest.dat.", 0), 0u)
                << entry.path();
    }
    Outcome version = headmesh("--version", dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "headmesh " HEADVIEW_VERSION "\n");
    Outcome help = headmesh("--help", dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("exit status: 0 done; 1 the input is refused"), std::string::npos);
    for (const char* word :
         {"volume", "mesh", "check", "--iso", "--smooth", "--triangles", "--keep-units"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// --help after any command shows that command's help, whatever else is on the line, and all
// help fits a terminal of 80 columns.
TEST_F(Command, HelpAfterEveryCommandFitsEightyColumns) {
    const struct {
        const char *args, *first, *has;
    } cases[] = {
        {"--help", "usage:\n  headmesh volume", "headmesh COMMAND --help"},
        {"volume --help", "usage:\n  headmesh volume INPUT OUTPUT", "--tissue bone|skin"},
        {"volume scan.nii out.dat --iso 3 --help", "usage:\n  headmesh volume", "--iso VALUE"},
        {"mesh --help", "usage:\n  headmesh mesh INPUT OUTPUT", "--largest"},
        {"check --help", "usage:\n  headmesh check FILE", "exit status"},
        {"list scan --json --help", "usage:\n  headmesh list INPUT", "--json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = headmesh(c.args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.has), std::string::npos) << r.out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << line;
    }
    // One command's help leaves out the others' options.
    Outcome mesh = headmesh("mesh --help", dir);
    EXPECT_EQ(mesh.out.find("--tissue"), std::string::npos) << mesh.out;
}

// Progress bars while the long steps run, on a terminal only: a pipe or a file gets the
// one-line notes and nothing else.
TEST_F(Command, ShowsProgressOnATerminalAndNothingElsewhere) {
    const float unit[3] = {1, 1, 1};
    Volume v = sphereVolume(40, unit, 15);
    std::string h = "#INRIMAGE-4#{\nXDIM=40\nYDIM=40\nZDIM=40\nVX=1\nVY=1\nVZ=1\n"
                    "TYPE=float\nPIXSIZE=32 bits\nCPU=decm\n";
    h.resize(256 - 4, '\n');
    std::string input = write("ball.inr", h + "##}\n");
    std::ofstream(input, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(v.values.data()), v.values.size() * sizeof(float));
    const std::string output = dir + "/dataTest.dat";
    const char* args[] = {HEADMESH_BINARY, "volume", input.c_str(), output.c_str(), "--iso", "0",
                          "--triangles",   "500",    nullptr};

    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        execv(args[0], const_cast<char* const*>(args));
        _exit(127);
    }
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, size_t(n));
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    for (const char* bar :
         {"reading          [##############################] 100%",
          "marching cubes   [##############################] 100%",
          "smoothing        [##############################] 100%", "simplifying      [",
          "writing          [##############################] 100%"})
        EXPECT_NE(shown.find(bar), std::string::npos) << bar << " in:\n" << shown;

    Outcome piped =
        headmesh(std::string("volume ") + input + " " + output + " --iso 0 --triangles 500", dir);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, input + ": 40 x 40 x 40 voxels of 1 x 1 x 1 mm\n");

    // --times: one line for each step that ran, then the whole.
    Outcome timed = headmesh(
        std::string("volume ") + input + " " + output + " --iso 0 --triangles 500 --times", dir);
    ASSERT_EQ(timed.status, 0) << timed.err;
    std::string steps;
    for (size_t at = 0; (at = timed.err.find("time: ", at)) != std::string::npos; at += 6)
        steps += timed.err.substr(at + 6, timed.err.find_first_of(" ", at + 6) - at - 6) + ",";
    EXPECT_EQ(steps, "reading,iso-value,cavities,marching,largest,smoothing,simplifying,shells,"
                     "fitting,writing,in,")
        << timed.err;
}

} // namespace
