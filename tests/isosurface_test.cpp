#include "mesh/mesh.h"
#include "headmesh/surface/planes.h"
#include "headmesh/surface/surface.h"
#include "headmesh/write/write.h"
#include "tests/shapes.h"
#include "tests/temp_dir.h"
#include "mesh/view_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>

namespace {

using Edge = std::pair<int32_t, int32_t>;

// Closed and consistently wound: every directed edge appears once, and its reverse once.
void expectClosedAndConsistent(const TriangleMesh& mesh) {
    std::map<Edge, int> directed;
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k)
            ++directed[{t[k], t[(k + 1) % 3]}];
    int open = 0, doubled = 0;
    for (const auto& [edge, count] : directed) {
        if (count != 1) ++doubled;
        if (!directed.count({edge.second, edge.first})) ++open;
    }
    EXPECT_EQ(open, 0) << "edges without a neighbour";
    EXPECT_EQ(doubled, 0) << "edges used twice in one direction";
}

TEST(Isosurface, SphereIsClosedWithAreaAndVolumeWithinOnePercent) {
    struct Case {
        int n;
        float spacing[3];
        double radius;
    } cases[] = {{48, {1, 1, 1}, 15}, {40, {1.5f, 1.25f, 2}, 20}, {24, {1, 1, 1}, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE("radius " + std::to_string(c.radius));
        TriangleMesh mesh = extractIsosurface(sphereVolume(c.n, c.spacing, c.radius), 0);
        ASSERT_FALSE(mesh.triangles.empty());
        expectClosedAndConsistent(mesh);
        const double pi = std::numbers::pi;
        EXPECT_NEAR(surfaceArea(mesh), 4 * pi * c.radius * c.radius,
                    0.01 * 4 * pi * c.radius * c.radius);
        double volume = 4.0 / 3.0 * pi * std::pow(c.radius, 3);
        EXPECT_NEAR(enclosedVolume(mesh), volume, 0.01 * volume);
        // Shared vertices: a closed genus-0 surface has V - E + F = 2.
        EXPECT_EQ(int64_t(mesh.points.size()) - int64_t(mesh.triangles.size()) * 3 / 2 +
                      int64_t(mesh.triangles.size()),
                  2);
    }
}

// A head as an MR sees it: a brain of radius 22 mm in fluid 2 mm deep, under a scalp and skull
// 4 mm thick, all as dark as air, and a canal 8 mm wide from the fluid down through the scan's
// bottom face, as the spinal canal leaves a scan. The fluid is filled (only the canal joins it
// to the outside, and the fluid's own passage is narrower than the narrowest kept), so the
// brain's surface is gone; the canal, wider, stays open. One shell.
TEST(Cavities, TheFluidAroundTheBrainIsFilledAndAWideCanalStays) {
    const float spacing[3] = {1, 1, 1};
    Volume v = shapeVolume(64, spacing, [](double x, double y, double z) {
        const double r = std::hypot(x, y, z);
        const double head = std::min(28 - r, std::max(r - 24, 22 - r));
        return z < -22.5 ? std::min(head, std::hypot(x, y) - 4) : head;
    });
    EXPECT_GT(fillCavities(&v, 0, 1), 0u);
    const TriangleMesh mesh = extractIsosurface(v, 0);
    EXPECT_EQ(shellVolumes(mesh).size(), 1u);
    size_t brain = 0, canal = 0;
    for (const auto& p : mesh.points) {
        const double x = p[0] - (32 + 0.137), y = p[1] - (32 - 0.21), z = p[2] - (32 + 0.05);
        const double r = std::hypot(x, y, z), across = std::hypot(x, y);
        brain += r < 23 && across > 6;
        canal += across < 4.5 && z < -25 && z > -27;
    }
    EXPECT_EQ(brain, 0u);
    EXPECT_GT(canal, 0u);
    expectClosedAndConsistent(mesh);
}

// A solid ball of radius 28 mm holding a cavity of 9 mm (3 ml), with a speck of 2.5 mm
// floating in it, and a cavity of 3 mm (0.1 ml): four shells. A skin keeps the ball alone; a
// bone surface keeps the cavity of more than a millilitre too. Every shell left out is
// counted with its volume, and what is kept stays closed.
TEST(Shells, TheHeadAndItsLargeCavitiesStayAndTheStraysAreCounted) {
    const float spacing[3] = {1, 1, 1};
    const Volume v = shapeVolume(64, spacing, [](double x, double y, double z) {
        const double big = std::hypot(x - 8, y, z), small = std::hypot(x + 12, y, z);
        const double solid = std::min({28 - std::hypot(x, y, z), big - 9, small - 3});
        return std::max(solid, 2.5 - big);
    });
    const TriangleMesh raw = extractIsosurface(v, 0);
    const std::vector<double> all = shellVolumes(raw);
    ASSERT_EQ(all.size(), 4u);
    const double pi = std::numbers::pi;
    const struct {
        double leastKept;
        size_t kept;
        double keptVolume; // mm3, bodies less voids
    } cases[] = {{0, 1, 4 / 3.0 * pi * 28 * 28 * 28},
                 {kLeastBoneShell, 2, 4 / 3.0 * pi * (28 * 28 * 28 - 9 * 9 * 9)}};
    for (const auto& c : cases) {
        SCOPED_TRACE("leastKept " + std::to_string(c.leastKept));
        TriangleMesh mesh = raw;
        std::vector<double> given;
        const std::vector<double> dropped = keepCleanShells(&mesh, c.leastKept, &given);
        const std::vector<double> kept = shellVolumes(mesh);
        EXPECT_EQ(given, kept);
        EXPECT_EQ(kept.size(), c.kept);
        EXPECT_EQ(kept.size() + dropped.size(), all.size());
        EXPECT_NEAR(enclosedVolume(mesh), c.keptVolume, 0.02 * c.keptVolume);
        double total = 0;
        for (double d : all)
            total += d;
        for (double d : dropped)
            total -= d;
        EXPECT_NEAR(enclosedVolume(mesh), total, 1e-6 * std::abs(total));
        expectClosedAndConsistent(mesh);
    }
}

// Shells join through edges, not corners: two tetrahedra that share a corner are two shells,
// two that share an edge are one, and a triangle with a repeated corner joins the others that
// repeat it. A book of 200 000 pages on one edge is one shell, found without looking through
// every page from every page, which would take minutes.
TEST(Shells, TrianglesJoinThroughEdgesAndABookOfPagesIsOne) {
    auto tetrahedra = [](std::array<int32_t, 4> second) {
        TriangleMesh m;
        m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
        for (const auto& t : {std::array<int32_t, 4>{0, 1, 2, 3}, second})
            for (const auto& f : {std::array<int, 3>{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}})
                m.triangles.push_back({t[f[0]], t[f[1]], t[f[2]]});
        return m;
    };
    EXPECT_EQ(shellVolumes(tetrahedra({0, 4, 5, 6})).size(), 2u);
    EXPECT_EQ(shellVolumes(tetrahedra({0, 1, 5, 6})).size(), 1u);
    TriangleMesh repeated = tetrahedra({0, 4, 5, 6});
    repeated.triangles.push_back({0, 0, 4});
    repeated.triangles.push_back({0, 0, 1});
    EXPECT_EQ(shellVolumes(repeated).size(), 1u);
    TriangleMesh book;
    book.points = {{0, 0, 0}, {1, 0, 0}};
    for (int32_t i = 0; i < 200000; ++i) {
        const double angle = 2 * std::numbers::pi * i / 200000;
        book.points.push_back({0.5f, float(std::cos(angle)), float(std::sin(angle))});
        book.triangles.push_back({0, 1, i + 2});
    }
    EXPECT_EQ(shellVolumes(book).size(), 1u);
}

// A clean ball has no crossing; pushed through itself (one vertex taken out past the far side),
// it has some, and mending leaves none, with every triangle kept and the surface closed.
TEST(Crossings, APushedVertexIsMendedAndTheBallStaysClosed) {
    const float spacing[3] = {1, 1, 1};
    TriangleMesh ball = extractIsosurface(sphereVolume(32, spacing, 10), 0);
    EXPECT_EQ(countCrossings(ball), 0u);
    size_t far = 0;
    for (size_t v = 1; v < ball.points.size(); ++v)
        if (ball.points[v][0] > ball.points[far][0]) far = v;
    ball.points[far][0] = -14;
    ASSERT_GT(countCrossings(ball), 0u);
    const size_t triangles = ball.triangles.size();
    const CrossingsMended m = mendCrossings(&ball);
    EXPECT_GT(m.found, 0u);
    EXPECT_EQ(m.left, 0u);
    EXPECT_EQ(countCrossings(ball), 0u);
    EXPECT_EQ(ball.triangles.size(), triangles);
    expectClosedAndConsistent(ball);
}

// A patch thrown about far more than its triangles are wide, as a knot (its corners moved up
// to 20 mm each way, within 6 mm of the top): relaxing cannot untie all of it, so the rest is
// cut out and capped, and the ball stays closed. The cap is flat where the ball was round;
// the volume it loses is about the ball's cap over the spot's rim, a few per cent.
TEST(Crossings, AKnotThatRelaxingLeavesIsCapped) {
    const float spacing[3] = {1, 1, 1};
    TriangleMesh ball = extractIsosurface(sphereVolume(32, spacing, 10), 0);
    const double before = enclosedVolume(ball);
    size_t top = 0;
    for (size_t v = 1; v < ball.points.size(); ++v)
        if (ball.points[v][2] > ball.points[top][2]) top = v;
    const auto centre = ball.points[top];
    uint32_t seed = 12345;
    auto next = [&] { return float((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f; };
    for (auto& p : ball.points)
        if (std::hypot(p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]) < 6)
            for (int a = 0; a < 3; ++a)
                p[a] += 40 * (next() - 0.5f);
    ASSERT_GT(countCrossings(ball), 0u);
    const CrossingsMended m = mendCrossings(&ball);
    EXPECT_GT(m.capped, 0u);
    EXPECT_EQ(m.left, 0u);
    EXPECT_EQ(countCrossings(ball), 0u);
    expectClosedAndConsistent(ball);
    EXPECT_NEAR(enclosedVolume(ball), before, 0.08 * before);
}

// A box with a slit down its middle, as a sulcus between two gyri, whose walls are then
// pushed through each other over a patch, as smoothing pushes a sulcus's: they come apart,
// the box stays closed, and little of its volume moves.
TEST(Crossings, TheWallsOfASlitPushedThroughEachOtherComeApart) {
    const float spacing[3] = {1, 1, 1};
    TriangleMesh box = extractIsosurface(
        shapeVolume(32, spacing,
                    [](double x, double y, double z) {
                        const double solid = 10 - std::max({std::abs(x), std::abs(y), std::abs(z)});
                        return z > -4 ? std::min(solid, std::abs(x) - 0.6) : solid;
                    }),
        0);
    ASSERT_EQ(countCrossings(box), 0u);
    const double before = enclosedVolume(box);
    for (auto& p : box.points) {
        const double x = p[0] - (32 / 2.0 + 0.137), y = p[1] - (32 / 2.0 - 0.21),
                     z = p[2] - (32 / 2.0 + 0.05);
        if (std::abs(x) < 1 && std::abs(y) < 7 && z > -2 && z < 8) p[0] -= x > 0 ? 1.0f : -1.0f;
    }
    ASSERT_GT(countCrossings(box), 0u);
    const CrossingsMended m = mendCrossings(&box);
    EXPECT_EQ(m.left, 0u);
    EXPECT_EQ(countCrossings(box), 0u);
    expectClosedAndConsistent(box);
    EXPECT_NEAR(enclosedVolume(box), before, 0.02 * before);
}

// A ball that the grid cuts on every side: padding closes it with caps that face out, and the
// enclosed volume lies between the ball's share of the grid and of the grid one step larger.
// Float and 16-bit volumes, even steps and slices placed one by one.
TEST(Isosurface, CapsCloseTheSurfaceWhereTheGridCutsIt) {
    const float spacing[3] = {1, 1, 1};
    const double radius = 15;
    auto shareInside = [&](const Volume& v, double grow) {
        // The ball's volume within the grid's box grown by `grow` steps, on a fine grid.
        const double centre[3] = {24 * 1 / 2.0 + 0.137, 24 / 2.0 - 0.21, 24 / 2.0 + 0.05};
        double lo[3], hi[3];
        for (int a = 0; a < 3; ++a)
            lo[a] = -grow, hi[a] = 23 + grow;
        if (!v.sliceOrigins.empty())
            lo[2] = v.sliceOrigins.front()[2] - grow * 2,
            hi[2] = v.sliceOrigins.back()[2] + grow * 2;
        const int m = 120;
        double inside = 0;
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j)
                for (int k = 0; k < m; ++k) {
                    const double p[3] = {lo[0] + (i + 0.5) * (hi[0] - lo[0]) / m,
                                         lo[1] + (j + 0.5) * (hi[1] - lo[1]) / m,
                                         lo[2] + (k + 0.5) * (hi[2] - lo[2]) / m};
                    inside +=
                        std::hypot(p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]) < radius;
                }
        return inside * (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]) / (double(m) * m * m);
    };
    for (const char* kind : {"floats", "samples", "slices"}) {
        SCOPED_TRACE(kind);
        Volume v = sphereVolume(24, spacing, radius);
        if (std::string(kind) == "samples") {
            for (float x : v.values)
                v.samples.push_back(int16_t(std::lround(x * 100)));
            v.values = {};
            v.scale = 0.01;
        }
        if (std::string(kind) == "slices") {
            // Slice k at z = 2k mm, resampled from the same ball; steps of 2 mm.
            v = shapeVolume(24, spacing, [&](double x, double y, double z) {
                // z is k - 12.05 here; the slice lies at 2k - 12, the ball's centre at 12.05.
                return radius - std::hypot(x, y, 2 * z + 0.05);
            });
            for (int k = 0; k < 24; ++k)
                v.sliceOrigins.push_back({0, 0, 2.0 * k - 12});
            v.axes[2][2] = 2;
        }
        TriangleMesh open = extractIsosurface(v, 0);
        EXPECT_FALSE(isClosed(open));
        const double least = shareInside(v, 0), most = shareInside(v, 1);
        ASSERT_TRUE(closeAtBorder(&v, 0, -100));
        EXPECT_EQ(v.nx, 26);
        TriangleMesh mesh = extractIsosurface(v, 0);
        expectClosedAndConsistent(mesh);
        EXPECT_GT(enclosedVolume(mesh), 0.99 * least);
        EXPECT_LT(enclosedVolume(mesh), 1.01 * most);
    }
    // A surface that stays inside is left exactly as it was.
    Volume whole = sphereVolume(48, spacing, 15);
    const std::vector<float> before = whole.values;
    EXPECT_FALSE(closeAtBorder(&whole, 0, -100));
    EXPECT_EQ(whole.values, before);
    EXPECT_EQ(whole.nx, 48);
}

// The layer of background goes round every voxel as it was, read through the planes as the
// steps after it read it, while the table stays as it is: 16-bit samples and floats, small, and
// large enough for the background to be found on two threads, in the second half.
TEST(Isosurface, TheBorderGoesRoundEveryVoxelInItsPlace) {
    struct Case {
        int nx, ny, nz;
    };
    for (const Case c : {Case{12, 10, 8}, Case{256, 128, 130}})
        for (const bool narrow : {true, false}) {
            const int nx = c.nx, ny = c.ny, nz = c.nz;
            SCOPED_TRACE(std::string(narrow ? "samples" : "floats") + ", " + std::to_string(nx));
            // From 1 to 1999, 1 only at the last voxel; inside at 1.5, the border among them.
            auto code = [&](int x, int y, int z) {
                return x == nx - 1 && y == ny - 1 && z == nz - 1
                           ? 1
                           : 2 + (x * 7 + y * 131 + z * 3) % 1998;
            };
            Volume v;
            v.nx = nx, v.ny = ny, v.nz = nz;
            for (int z = 0; z < nz; ++z)
                for (int y = 0; y < ny; ++y)
                    for (int x = 0; x < nx; ++x) {
                        if (narrow)
                            v.samples.push_back(int16_t(code(x, y, z)));
                        else
                            v.values.push_back(float(code(x, y, z)));
                    }
            const Volume before = v;
            ASSERT_TRUE(closeAtBorder(&v, 1.5f, 1));
            ASSERT_EQ(v.nx, nx + 2);
            ASSERT_EQ(v.nz, nz + 2);
            EXPECT_EQ(v.samples, before.samples);
            EXPECT_EQ(v.values, before.values);
            EXPECT_FALSE(closeAtBorder(&v, 1.5f, 1)); // one layer only
            VolumePlanes planes(v);
            for (int z = 0; z < nz + 2; ++z)
                for (int y = 0; y < ny + 2; ++y)
                    for (int x = 0; x < nx + 2; ++x) {
                        const bool border =
                            x == 0 || y == 0 || z == 0 || x == nx + 1 || y == ny + 1 || z == nz + 1;
                        const float want = border ? 1.0f : float(code(x - 1, y - 1, z - 1));
                        ASSERT_EQ(valueAt(v, &planes, x, y, z), want)
                            << x << ", " << y << ", " << z;
                    }
        }
}

// Random values make every ambiguous face and cube configuration occur; the face decisions
// must still agree between neighbours.
TEST(Isosurface, RandomVolumeIsClosedAndConsistent) {
    Volume v;
    v.nx = v.ny = v.nz = 20;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1, 1);
    v.values.resize(20 * 20 * 20);
    for (int z = 0; z < 20; ++z)
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                bool border = x == 0 || y == 0 || z == 0 || x == 19 || y == 19 || z == 19;
                v.values[(z * 20 + y) * 20 + x] = border ? -1.0f : value(random);
            }
    TriangleMesh mesh = extractIsosurface(v, 0.1f);
    ASSERT_GT(mesh.triangles.size(), 1000u);
    expectClosedAndConsistent(mesh);
    EXPECT_GT(enclosedVolume(mesh), 0);
}

// A large volume is marched as two slabs on two threads and joined. Random values in a box
// that straddles the split make ambiguous cubes meet at the seam; a lattice filling most of
// the volume gives the upper slab enough triangles to be joined on two threads. The joined
// mesh must be the one a single marcher makes from the box alone: the same triangles in the
// same order, the same points, closed.
TEST(Isosurface, TwoSlabsJoinAsOneMarcherWouldMakeThem) {
    const int nx = 256, ny = 128, nz = 128; // 2^22 voxels: enough for a second thread
    enum class Fill { Random, Lattice, Unsized };
    struct Case {
        const char* name;
        int bx, by, bz, x0, y0, z0;
        Fill fill;
        size_t least; // triangles
    };
    // Unsized: a surface only between the planes whose crossings size the mesh beforehand
    // (every eighth and the next), so that each slab outgrows the room it was given.
    for (const Case& c : {Case{"random", 20, 18, 60, 100, 50, 30, Fill::Random, 10000},
                          Case{"lattice", 240, 110, 110, 8, 9, 9, Fill::Lattice, 600000},
                          Case{"unsized", 60, 40, 100, 20, 10, 10, Fill::Unsized, 50000}}) {
        SCOPED_TRACE(c.name);
        Volume big, box;
        big.nx = nx, big.ny = ny, big.nz = nz;
        big.values.assign(size_t(nx) * ny * nz, -1.0f);
        box.nx = c.bx + 2, box.ny = c.by + 2, box.nz = c.bz + 2;
        box.values.assign(size_t(box.nx) * box.ny * box.nz, -1.0f);
        box.origin[0] = c.x0 - 1, box.origin[1] = c.y0 - 1, box.origin[2] = c.z0 - 1;
        std::mt19937 random(11);
        std::uniform_real_distribution<float> value(-1, 1);
        for (int z = 0; z < c.bz; ++z)
            for (int y = 0; y < c.by; ++y)
                for (int x = 0; x < c.bx; ++x) {
                    const float f =
                        c.fill == Fill::Lattice
                            ? float(std::sin(x / 2.0) + std::sin(y / 2.2) + std::sin(z / 2.7))
                        : c.fill == Fill::Random                     ? value(random)
                        : (c.z0 + z) % 8 >= 3 && (c.z0 + z) % 8 <= 5 ? value(random)
                                                                     : -1.0f;
                    big.values[(size_t(c.z0 + z) * ny + c.y0 + y) * nx + c.x0 + x] = f;
                    box.values[(size_t(z + 1) * box.ny + y + 1) * box.nx + x + 1] = f;
                }
        TriangleMesh joined = extractIsosurface(big, 0.1f);
        TriangleMesh single = extractIsosurface(box, 0.1f);
        ASSERT_GT(single.triangles.size(), c.least);
        EXPECT_EQ(joined.triangles, single.triangles);
        ASSERT_EQ(joined.points.size(), single.points.size());
        for (size_t i = 0; i < single.points.size(); ++i)
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(joined.points[i][k], single.points[i][k], 1e-4) << "point " << i;
        expectClosedAndConsistent(joined);
    }
}

// 16-bit samples with a scale and an offset, of either sign, give the surface that the same
// values stored as floats give, to the bit: in a small volume and in one large enough for two
// threads.
TEST(Isosurface, SamplesGiveTheSurfaceOfTheirValues) {
    const struct {
        int nx, ny, nz;
        double scale, offset;
    } cases[] = {{24, 20, 16, 0.5, -3}, {24, 20, 16, -0.25, 7}, {256, 128, 128, 1, -1024}};
    std::mt19937 random(5);
    std::uniform_int_distribution<int> sample(-2000, 2000);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nz) + " planes, scale " + std::to_string(c.scale));
        Volume stored, floats;
        stored.nx = floats.nx = c.nx, stored.ny = floats.ny = c.ny, stored.nz = floats.nz = c.nz;
        stored.scale = c.scale, stored.offset = c.offset;
        const size_t count = size_t(c.nx) * c.ny * c.nz;
        stored.samples.resize(count);
        floats.values.resize(count);
        for (size_t i = 0; i < count; ++i) {
            // Random in a ball, the lowest sample outside it.
            const int x = int(i % c.nx), y = int(i / c.nx % c.ny), z = int(i / c.nx / c.ny);
            const bool ball = std::hypot(x - c.nx / 2.0, y - c.ny / 2.0, z - c.nz / 2.0) < 7;
            stored.samples[i] = int16_t(ball ? sample(random) : c.scale > 0 ? -2000 : 2000);
            floats.values[i] = float(stored.samples[i] * c.scale + c.offset);
        }
        const float iso = float(100 * c.scale + c.offset);
        TriangleMesh fromSamples = extractIsosurface(stored, iso);
        TriangleMesh fromFloats = extractIsosurface(floats, iso);
        ASSERT_GT(fromSamples.triangles.size(), 100u);
        EXPECT_EQ(fromSamples.triangles, fromFloats.triangles);
        EXPECT_EQ(fromSamples.points, fromFloats.points);
        expectClosedAndConsistent(fromSamples);
    }
}

// A grid of every second voxel: closed and wound alike, with or without the cap along the
// border, whether the last step along an axis is whole or one voxel, slices even or not; each
// crossing where marching cubes on every voxel puts one, bit for bit (only a loop's centre is new),
// and the solid about the same.
TEST(Isosurface, CoarserGridIsClosedWithEachCrossingWhereEveryVoxelPutsIt) {
    const float spacing[3] = {0.4f, 0.5f, 0.3f};
    struct Case {
        const char* name;
        int n;
        ExtractionSteps steps;
        bool cut; // the grid cuts the shape, and caps close it
        bool samples;
        bool slices = false; // placed one by one, unevenly, as a DICOM stack may be
    } cases[] = {
        {"torus, every axis, odd size", 41, {2, 2, 2}, false, false},
        {"torus, every axis, even size", 42, {2, 2, 2}, false, true},
        {"torus, x only", 41, {2, 1, 1}, false, false},
        {"torus, y and z", 42, {1, 2, 2}, false, true},
        {"cut torus, every axis", 41, {2, 2, 2}, true, true},
        {"cut torus, z only", 42, {1, 1, 2}, true, false},
        {"uneven slices, every axis", 41, {2, 2, 2}, false, false, true},
        {"cut, uneven slices, z only", 42, {1, 1, 2}, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume v = torusVolume(c.n, spacing, c.cut ? 6.5 : 4.5, c.cut ? 3.5 : 2);
        if (c.samples) {
            for (float x : v.values)
                v.samples.push_back(int16_t(std::lround(x * 1000)));
            v.values = {};
            v.scale = 0.001;
        }
        if (c.slices)
            for (int k = 0; k < c.n; ++k)
                v.sliceOrigins.push_back({0.01 * (k % 3), 0, 0.3 * k + 0.05 * (k % 2)});
        if (c.cut) {
            ASSERT_TRUE(closeAtBorder(&v, 0, -100));
        }
        const TriangleMesh every = extractIsosurface(v, 0);
        const TriangleMesh coarse = extractIsosurface(v, 0, {}, c.steps);
        expectClosedAndConsistent(coarse);
        EXPECT_LT(coarse.triangles.size(), every.triangles.size() * 3 / 4);
        std::set<std::array<float, 3>> placed(every.points.begin(), every.points.end());
        size_t elsewhere = 0;
        for (const auto& p : coarse.points)
            elsewhere += !placed.count(p);
        EXPECT_LE(elsewhere, coarse.points.size() / 50);
        EXPECT_NEAR(enclosedVolume(coarse), enclosedVolume(every), 0.03 * enclosedVolume(every));
    }
}

// The grid is coarsened along the axes finest first, each only while its step stays within
// kCoarsestStep and its surface keeps the triangles asked for.
TEST(Isosurface, CoarserGridOnlyWhereItKeepsEnoughTriangles) {
    const float fine[3] = {0.45f, 0.48f, 0.37f}, slices[3] = {0.45f, 0.48f, 3},
                coarse[3] = {0.6f, 0.6f, 0.6f};
    // The triangles of the ball marched with each grid, which `enough` is chosen between.
    const Volume ball = sphereVolume(64, fine, 9);
    auto triangles = [&](ExtractionSteps steps) {
        return extractIsosurface(ball, 0, {}, steps).triangles.size();
    };
    const size_t zOnly = triangles({1, 1, 2}), zx = triangles({2, 1, 2}),
                 all = triangles({2, 2, 2});
    struct Case {
        const char* name;
        const float* spacing;
        size_t enough;
        ExtractionSteps expected;
    } cases[] = {
        {"nothing asked", fine, 0, {1, 1, 1}},
        {"few asked", fine, all / 2, {2, 2, 2}},
        {"between x and y", fine, (zx + all) / 2, {2, 1, 2}},
        {"between z and x", fine, (zOnly + zx) / 2, {1, 1, 2}},
        {"more than every voxel gives", fine, 4 * triangles({1, 1, 1}), {1, 1, 1}},
        {"thick slices stay", slices, 1, {2, 2, 1}},
        {"voxels over half a step", coarse, 1, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Volume v = sphereVolume(64, c.spacing, 9);
        EXPECT_EQ(chooseExtractionSteps(v, 0, c.enough), c.expected);
    }
}

TEST(Isosurface, NothingToExtract) {
    const float unit[3] = {1, 1, 1};
    EXPECT_TRUE(extractIsosurface(sphereVolume(8, unit, 2), 100).triangles.empty());
    EXPECT_TRUE(extractIsosurface(Volume{}, 0).triangles.empty());
}

// A large volume's range and a large mesh's fit are found in two halves on two threads: with
// the extremes in the second half, the range must still be theirs, and the fit must not depend
// on the order of the points.
TEST(Isosurface, HalvesOnTwoThreadsFindTheExtremesWhereverTheyAre) {
    const size_t n = size_t(1) << 22; // enough for two threads
    for (bool floats : {false, true}) {
        SCOPED_TRACE(floats ? "floats" : "samples");
        Volume v;
        v.nx = 1024, v.ny = 1024, v.nz = 4;
        auto value = [&](size_t i) { return i == n - 1 ? -3000 : i == n - 2 ? 2500 : int(i % 7); };
        for (size_t i = 0; i < n; ++i) {
            if (floats)
                v.values.push_back(float(value(i)));
            else
                v.samples.push_back(int16_t(value(i)));
        }
        IsoChoice choice;
        std::string error;
        ASSERT_TRUE(chooseIso("v", v, {.given = true, .iso = 1}, &choice, &error)) << error;
        EXPECT_EQ(choice.lo, -3000);
        EXPECT_EQ(choice.hi, 2500);
    }
    TriangleMesh mesh;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(-50, 50);
    for (size_t i = 0; i < (size_t(1) << 19); ++i)
        mesh.points.push_back({coordinate(random), coordinate(random), coordinate(random)});
    mesh.points.back() = {90, -80, 70}; // the farthest point, last
    TriangleMesh reversed = mesh;
    std::reverse(reversed.points.begin(), reversed.points.end());
    fitToView(&mesh);
    fitToView(&reversed);
    std::reverse(reversed.points.begin(), reversed.points.end());
    EXPECT_EQ(mesh.points, reversed.points);
}

using FittedMesh = TempDir;

// Written, read back with the viewer's loader and placed as the viewer places it, the head
// stays inside the orthographic view and above the caption bar at every angle.
TEST_F(FittedMesh, StaysInViewAtEveryAngleAndReadsBackExactly) {
    const float spacing[3] = {1, 1, 1.3f};
    Volume v = sphereVolume(32, spacing, 12);
    // Stretch it into an egg so that the fit has a long axis to stand upright.
    for (int z = 0; z < 32; ++z)
        for (size_t i = 0; i < size_t(32 * 32); ++i)
            v.values[z * 32 * 32 + i] += float(z) * 0.1f;
    TriangleMesh mesh = extractIsosurface(v, 0);
    patientToViewer(&mesh);
    fitToView(&mesh);
    std::string path = dir + "/dataTest.dat";
    std::string error;
    OutputFile output;
    ASSERT_TRUE(openOutput(path.c_str(), false, &output, &error)) << error;
    ASSERT_EQ(writeOutput(&output, mesh, {}, &error), Status::Done) << error;
    // Only the output is left in the folder: no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    Mesh read;
    MeshStatus status = readMeshFile(path.c_str(), &read);
    ASSERT_TRUE(status.ok) << status.message;
    ASSERT_EQ(size_t(read.vertexCount), mesh.points.size());
    for (size_t i = 0; i < mesh.points.size(); ++i) {
        ASSERT_EQ(read.vertices[i + 1].x, mesh.points[i][0]);
        ASSERT_EQ(read.vertices[i + 1].y, mesh.points[i][1]);
        ASSERT_EQ(read.vertices[i + 1].z, mesh.points[i][2]);
    }
    // Faces are written third corner first, so the viewer's normal of V3 -> V2 -> V1 is the
    // mesh's outward one.
    ASSERT_EQ(size_t(read.faceCount), mesh.triangles.size());
    for (size_t j = 0; j < mesh.triangles.size(); ++j)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(read.faces[j + 1].v[k], mesh.triangles[j][2 - k] + 1);

    const Point3 c = read.vertices[0];
    const double tilt = view::kTiltDegrees * std::numbers::pi / 180;
    double lowest = 1e9, highest = -1e9, widest = 0;
    for (int degrees = 0; degrees < 360; degrees += 3) {
        double spin = degrees * std::numbers::pi / 180;
        for (int i = 1; i <= read.vertexCount; ++i) {
            const Point3& p = read.vertices[i];
            double x = p.x - c.x, y = p.y, z = p.z - c.z;
            double y1 = y * std::cos(tilt) - z * std::sin(tilt);
            double z1 = y * std::sin(tilt) + z * std::cos(tilt);
            double x2 = x * std::cos(spin) + z1 * std::sin(spin);
            lowest = std::min(lowest, y1 + view::kPlacement[1]);
            highest = std::max(highest, y1 + view::kPlacement[1]);
            widest = std::max(widest, std::fabs(x2));
        }
    }
    EXPECT_GT(lowest, view::kCaptionTop);
    EXPECT_LT(highest, view::kOrthoHalfHeight);
    EXPECT_LT(widest, view::kOrthoHalfWidth);
    // And it uses the room: a head that fills most of the height.
    EXPECT_GT(highest - lowest, 180);
}

// A result that the caller's check refuses (a surface promised closed that came out open) is
// an internal failure: the output keeps its old contents and no temporary file is left.
TEST_F(FittedMesh, ARefusedResultIsNotWritten) {
    const float spacing[3] = {1, 1, 1};
    TriangleMesh mesh = extractIsosurface(sphereVolume(16, spacing, 5), 0);
    const std::string path = dir + "/dataTest.dat";
    std::ofstream(path) << "old";
    {
        OutputFile output;
        std::string error;
        ASSERT_TRUE(openOutput(path.c_str(), false, &output, &error)) << error;
        const Status status = writeOutput(&output, mesh, {}, &error, [](std::string* why) {
            *why = "the surface came out open";
            return false;
        });
        EXPECT_EQ(status, Status::Internal);
        EXPECT_EQ(error, path + ": the surface came out open, so it was not written");
    } // the run ends
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

} // namespace
