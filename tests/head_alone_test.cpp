// The head alone: a CT phantom in Hounsfield units (a head with skin, skull, brain, a nose
// and two ears, on a neck that runs out of the scan) lying in a thin carbon cradle held by
// small gel pads and joined to the table, with the cradle under the back, under the face or
// beside the head. The truth is the body's own boundary, from the shapes that made the scan.

#include "headmesh/surface/surface.h"
#include "tests/run_command.h"
#include "tests/temp_dir.h"
#include "tests/test_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <unordered_map>

namespace {

using Point = std::array<double, 3>;

double length(double x, double y, double z) {
    return std::sqrt(x * x + y * y + z * z);
}

// Signed distances in mm, negative inside.
constexpr Point kHeadRadii = {75, 95, 85}; // x left, y back, z up, around the origin
double head(const Point& p) {
    // An ellipsoid's distance, close to the true one near its surface.
    const double k0 = length(p[0] / kHeadRadii[0], p[1] / kHeadRadii[1], p[2] / kHeadRadii[2]);
    const double k1 =
        length(p[0] / (kHeadRadii[0] * kHeadRadii[0]), p[1] / (kHeadRadii[1] * kHeadRadii[1]),
               p[2] / (kHeadRadii[2] * kHeadRadii[2]));
    return k0 * (k0 - 1) / k1;
}
double box(const Point& p, const Point& centre, const Point& half) {
    double q[3], outside = 0, inside = -1e9;
    for (int a = 0; a < 3; ++a) {
        q[a] = std::abs(p[a] - centre[a]) - half[a];
        outside += std::max(q[a], 0.0) * std::max(q[a], 0.0);
        inside = std::max(inside, q[a]);
    }
    return std::sqrt(outside) + std::min(inside, 0.0);
}
double capsule(const Point& p, const Point& a, const Point& b, double radius) {
    double ab[3], ap[3], dot = 0, len2 = 0;
    for (int i = 0; i < 3; ++i) {
        ab[i] = b[i] - a[i], ap[i] = p[i] - a[i];
        dot += ab[i] * ap[i], len2 += ab[i] * ab[i];
    }
    const double t = std::clamp(dot / len2, 0.0, 1.0);
    return length(ap[0] - t * ab[0], ap[1] - t * ab[1], ap[2] - t * ab[2]) - radius;
}
double ball(const Point& p, const Point& c, double radius) {
    return length(p[0] - c[0], p[1] - c[1], p[2] - c[2]) - radius;
}

// Ears: plates 3 mm thick, standing out 20 mm from the sides of the head.
double ear(const Point& p, int side) {
    return box(p, {side * 85.0, 10, 0}, {15, 1.5, 25});
}
// The nose stands out 25 mm from the face.
double nose(const Point& p) {
    return capsule(p, {0, -85, -5}, {0, -113, -28}, 8);
}
// The neck runs out of the bottom of the scan.
double neck(const Point& p) {
    return std::max(length(p[0], p[1] - 10, 0) - 50, std::abs(p[2] + 120) - 80);
}
double body(const Point& p) {
    return std::min({head(p), neck(p), nose(p), ear(p, 1), ear(p, -1)});
}

enum class Side { Back, Face, Left };

// Where the furniture is: an outward direction from the head's centre.
Point outward(Side side) {
    switch (side) {
    case Side::Back:
        return {0, 1, 0};
    case Side::Face:
        return {0, -1, 0};
    case Side::Left:
        return {1, 0, 0};
    }
    return {};
}

// A thin carbon shell 4 mm from the skin and 4 mm thick over the half of the head on `side`,
// open around the nose and the left ear; gel pads 7 mm across between it and the
// skin; and the table, a slab 15 mm thick against the shell's outermost point.
constexpr double kGap = 4, kShell = 4;
double earHole(const Point& p) {
    return box(p, {85, 10, 0}, {20, 6, 29});
} // the left ear's
double cradle(const Point& p, Side side) {
    const Point d = outward(side);
    const double along = p[0] * d[0] + p[1] * d[1] + p[2] * d[2];
    double shell = std::abs(head(p) - kGap - kShell / 2) - kShell / 2;
    shell = std::max({shell, 20 - along, std::abs(p[2]) - 70});
    shell = std::max(shell, -ball(p, {0, -115, -25}, 35)); // the nose
    return std::max(shell, -earHole(p));
}
double pads(const Point& p, Side side) {
    const Point d = outward(side);
    double nearest = 1e9;
    // Three pads, on the side's axis and 25 degrees from it toward the top and the bottom.
    for (double tilt : {-25.0, 0.0, 25.0}) {
        const double t = tilt * M_PI / 180;
        const Point dir = {d[0] * std::cos(t), d[1] * std::cos(t), std::sin(t)};
        // The point of the ellipsoid in that direction, and its normal there.
        const double s =
            1 / length(dir[0] / kHeadRadii[0], dir[1] / kHeadRadii[1], dir[2] / kHeadRadii[2]);
        Point n = {dir[0] / (kHeadRadii[0] * kHeadRadii[0]),
                   dir[1] / (kHeadRadii[1] * kHeadRadii[1]),
                   dir[2] / (kHeadRadii[2] * kHeadRadii[2])};
        const double nl = length(n[0], n[1], n[2]);
        Point c;
        for (int a = 0; a < 3; ++a)
            c[a] = s * dir[a] + (n[a] / nl) * kGap / 2;
        nearest = std::min(nearest, ball(p, c, 3.5));
    }
    return nearest;
}
double table(const Point& p, Side side) {
    const Point d = outward(side);
    const double reach = (side == Side::Left ? kHeadRadii[0] : kHeadRadii[1]) + kGap + kShell;
    const double along = p[0] * d[0] + p[1] * d[1] + p[2] * d[2];
    // 15 mm thick from the shell's outermost point outward, 240 mm wide, the whole scan long.
    const double across = side == Side::Left ? std::abs(p[1]) : std::abs(p[0]);
    double slab = std::max({reach - 1 - along, along - (reach + 14), across - 120});
    // Open where the nose or the ear on that side passes through, as a prone table is.
    slab = std::max(slab, -ball(p, {0, -115, -25}, 35));
    return std::max(slab, -earHole(p));
}

// A head holder's wings, as a real GE one's: dense plates 3 mm thick (1000 HU, denser than
// bone) off the sides of the head, rising the whole scan's height, each joined to the head
// along its length by a strip of foam 4 mm wide. Behind the ears they stand 4 mm off the head;
// past the ears they stand on the ears' tips and reach 20 mm in front of them, so each wing's
// front end is joined to the head only through an ear.
enum class Wings { None, BehindTheEars, PastTheEars };
double wings(const Point& p, Wings kind) {
    const double side = std::abs(p[0]);
    const bool past = kind == Wings::PastTheEars;
    const double x = past ? 101.5 : 80.5, front = past ? -12 : 16;
    const double plate =
        box({side, p[1], p[2]}, {x, (front + 90) / 2, -2.5}, {1.5, (90 - front) / 2, 97.5});
    const double strip = std::max(
        {-head(p), side - (x - 1), 55 - side, std::abs(p[1] - 50) - 2, std::abs(p[2]) - 60});
    return std::min(plate, strip);
}

// The phantom's grid: LPS millimetres from -130 to 130 across and from -100 to 95 up.
struct Phantom {
    Volume volume;
    double step[3];
};
Phantom makePhantom(Side side, const Point& step, Wings kind = Wings::None) {
    Phantom ph;
    Volume& v = ph.volume;
    v.nx = int(260 / step[0]) + 1, v.ny = int(260 / step[1]) + 1, v.nz = int(195 / step[2]) + 1;
    v.origin[0] = -130, v.origin[1] = -130, v.origin[2] = -100;
    for (int a = 0; a < 3; ++a) {
        ph.step[a] = step[a];
        for (int b = 0; b < 3; ++b)
            v.axes[a][b] = a == b ? step[a] : 0;
    }
    v.units = Volume::Units::Hounsfield;
    v.values.resize(size_t(v.nx) * v.ny * v.nz);
    // Each material fills a voxel by how far inside it the voxel's centre lies, over the
    // coarsest step, so the iso-surface falls close to the shapes' boundaries.
    const double width = std::max({step[0], step[1], step[2]});
    auto fill = [&](double distance) { return std::clamp(0.5 - distance / width, 0.0, 1.0); };
    size_t at = 0;
    for (int k = 0; k < v.nz; ++k)
        for (int j = 0; j < v.ny; ++j)
            for (int i = 0; i < v.nx; ++i, ++at) {
                const Point p = {-130 + i * step[0], -130 + j * step[1], -100 + k * step[2]};
                const double h = head(p);
                double value = -1000 + 1040 * fill(body(p));
                // The skull, between 5 and 12 mm under the skin.
                value += (1000 - value) * fill(std::abs(h + 8.5) - 3.5);
                value = std::max(value, -1000 + 1150 * fill(cradle(p, side)));
                value = std::max(value, -1000 + 1000 * fill(pads(p, side)));
                value = std::max(value, -1000 + 1100 * fill(table(p, side)));
                if (kind != Wings::None)
                    value = std::max(value, -1000 + 2000 * fill(wings(p, kind)));
                v.values[at] = float(value);
            }
    return ph;
}

constexpr float kSkinIso = -400;

// The skin surface of the phantom, as headmesh makes it, with the head alone or not.
TriangleMesh skinOf(Phantom ph, bool alone) {
    if (alone) removeFurniture(&ph.volume, kSkinIso, -1000, true);
    closeAtBorder(&ph.volume, kSkinIso, -1000);
    TriangleMesh m = extractIsosurface(ph.volume, kSkinIso);
    keepLargestPiece(&m);
    return m;
}

// The share of the vertices that lie more than 5 mm outside the body.
double shareFarOutside(const TriangleMesh& m) {
    size_t far = 0;
    for (const auto& q : m.points)
        far += body({q[0], q[1], q[2]}) > 5;
    return double(far) / double(m.points.size());
}

// How far `p` is from triangle (a, b, c): the closest point on it, by the region of the
// triangle's plane that `p` falls in (Ericson, Real-Time Collision Detection, 5.1.5).
double distanceToTriangle(const Point& p, const Point& a, const Point& b, const Point& c) {
    auto sub = [](const Point& u, const Point& v) {
        return Point{u[0] - v[0], u[1] - v[1], u[2] - v[2]};
    };
    auto dot = [](const Point& u, const Point& v) {
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    };
    auto at = [](const Point& o, const Point& u, double s, const Point& v, double t) {
        return Point{o[0] + s * u[0] + t * v[0], o[1] + s * u[1] + t * v[1],
                     o[2] + s * u[2] + t * v[2]};
    };
    auto distance = [&](const Point& q) {
        const Point d = sub(p, q);
        return std::sqrt(dot(d, d));
    };
    const Point ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return distance(a);
    const Point bp = sub(p, b);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return distance(b);
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return distance(at(a, ab, d1 / (d1 - d3), ac, 0));
    const Point cp = sub(p, c);
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return distance(c);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return distance(at(a, ab, 0, ac, d2 / (d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        const double t = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return distance(at(b, sub(c, b), t, ab, 0));
    }
    const double denominator = 1 / (va + vb + vc);
    return distance(at(a, ab, vb * denominator, ac, vc * denominator));
}

// The share of the points on the body's surface where `which` is also at most 0.5 mm away
// (all of the skin, or one ear's surface), that lie within 2 mm of the surface `m`. Points on
// the scan's bottom edge, where the neck is cut, are left out.
double shareCovered(const TriangleMesh& m, const std::function<double(const Point&)>& which) {
    constexpr double kNear = 2, kCell = 2;
    auto cellOf = [](double x) { return long(std::floor(x / kCell)) + 1000; };
    auto key = [](long x, long y, long z) { return (x * 4096 + y) * 4096 + z; };
    // Each triangle under every cell its box meets.
    std::unordered_multimap<long, size_t> cells;
    for (size_t t = 0; t < m.triangles.size(); ++t) {
        long lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            double l = 1e9, h = -1e9;
            for (uint32_t corner : m.triangles[t]) {
                l = std::min(l, double(m.points[corner][a]));
                h = std::max(h, double(m.points[corner][a]));
            }
            lo[a] = cellOf(l), hi[a] = cellOf(h);
        }
        for (long x = lo[0]; x <= hi[0]; ++x)
            for (long y = lo[1]; y <= hi[1]; ++y)
                for (long z = lo[2]; z <= hi[2]; ++z)
                    cells.insert({key(x, y, z), t});
    }
    auto point = [&](uint32_t i) { return Point{m.points[i][0], m.points[i][1], m.points[i][2]}; };
    size_t near = 0, all = 0;
    const double h = 0.01;
    for (double z = -95; z < 95; z += 1.5)
        for (double y = -128; y < 128; y += 1.5)
            for (double x = -128; x < 128; x += 1.5) {
                Point p = {x, y, z};
                const double d = body(p);
                if (std::abs(d) > 0.75) continue;
                // Onto the surface along the gradient.
                double g[3], gl = 0;
                for (int a = 0; a < 3; ++a) {
                    Point q = p;
                    q[a] += h;
                    g[a] = (body(q) - d) / h;
                    gl += g[a] * g[a];
                }
                gl = std::sqrt(gl);
                for (int a = 0; a < 3; ++a)
                    p[a] -= d * g[a] / gl;
                // (Where the distance has no slope, as between two shapes, p is no number.)
                if (!(std::abs(body(p)) <= 0.1) || !(std::abs(which(p)) <= 0.5)) continue;
                ++all;
                bool found = false;
                const long cx = cellOf(p[0]), cy = cellOf(p[1]), cz = cellOf(p[2]);
                for (long dx = -1; dx <= 1 && !found; ++dx)
                    for (long dy = -1; dy <= 1 && !found; ++dy)
                        for (long dz = -1; dz <= 1 && !found; ++dz) {
                            auto [from, to] = cells.equal_range(key(cx + dx, cy + dy, cz + dz));
                            for (auto it = from; it != to && !found; ++it) {
                                const auto& t = m.triangles[it->second];
                                found = distanceToTriangle(p, point(t[0]), point(t[1]),
                                                           point(t[2])) <= kNear;
                            }
                        }
                near += found;
            }
    return all == 0 ? 0 : double(near) / double(all);
}

struct Case {
    const char* name;
    Side side;
    Point step;
    Wings wings = Wings::None; // a head holder's dense wings beside the head too
};

class HeadAlone : public testing::TestWithParam<Case> {};

// With the head alone, nearly nothing lies outside the body and nearly all of the skin and of
// each free ear is kept. The same phantom without the step keeps the furniture, which shows
// that the phantom joins it to the head.
TEST_P(HeadAlone, TheFurnitureGoesAndTheSkinEarsAndNoseStay) {
    const Case& c = GetParam();
    const Phantom ph = makePhantom(c.side, c.step, c.wings);
    const TriangleMesh joined = skinOf(ph, false);
    EXPECT_GT(shareFarOutside(joined), 0.05) << "the phantom's furniture is not joined to the head";
    const TriangleMesh alone = skinOf(ph, true);
    EXPECT_LE(shareFarOutside(alone), 0.01);
    EXPECT_GE(shareCovered(alone, [](const Point&) { return 0.0; }), 0.95) << "the skin";
    EXPECT_GE(shareCovered(alone, nose), 0.9) << "the nose";
    // The ear on the furniture's side lies against it: only the free ears count.
    for (int side : {1, -1}) {
        if (c.side == Side::Left && side == 1) continue;
        EXPECT_GE(shareCovered(alone, [side](const Point& p) { return ear(p, side); }), 0.9)
            << (side == 1 ? "the left ear" : "the right ear");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Furniture, HeadAlone,
    testing::Values(Case{"UnderTheBack", Side::Back, {1.5, 1.5, 1.5}},
                    Case{"UnderTheFace", Side::Face, {1.5, 1.5, 1.5}},
                    Case{"BesideTheHead", Side::Left, {1.5, 1.5, 1.5}},
                    Case{"UnderTheBackInThickSlabs", Side::Back, {1.2, 1.2, 5}},
                    Case{"DenseWingsInThickSlabs", Side::Face, {1.0, 1.0, 5}, Wings::BehindTheEars},
                    Case{"DenseWingsPastTheEars", Side::Face, {1.0, 1.0, 5}, Wings::PastTheEars}),
    [](const testing::TestParamInfo<Case>& tested) { return std::string(tested.param.name); });

// The phantom under the back, as a NIfTI of int16 Hounsfield units, through the command.
class HeadAloneCommand : public TempDir {
  protected:
    std::string phantomFile() {
        const Volume& v = makePhantom(Side::Back, {2, 2, 2}).volume;
        NiftiFields f;
        f.nx = int16_t(v.nx), f.ny = int16_t(v.ny), f.nz = int16_t(v.nz);
        f.datatype = 4, f.bitpix = 16;
        f.spacing[0] = f.spacing[1] = f.spacing[2] = 2;
        std::string data = niftiHeader(f);
        for (float value : v.values)
            data += bytesOf(int16_t(std::lround(value)));
        return write("phantom.nii", data);
    }
    Outcome run(const std::string& options) {
        return runCommand(std::string(HEADMESH_BINARY) + " volume " + dir + "/phantom.nii " + dir +
                              "/out.dat " + options,
                          dir);
    }
};

TEST_F(HeadAloneCommand, OnForSkinOffForBoneAndEachOptionTurnsIt) {
    phantomFile();
    struct Row {
        const char* options;
        bool removed; // says so, and the record gives what it took
        bool looked;  // the record says the step ran
    } rows[] = {
        {"--tissue skin", true, true},
        {"--iso -500", true, true},
        {"--tissue skin --keep-table", false, false},
        {"--iso -50", false, false},
        {"", false, false},              // bone
        {"--remove-table", false, true}, // bone: nothing joined to it
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.options);
        const Outcome o = run(std::string(r.options) + " --times");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find("joined to the head") != std::string::npos, r.removed) << o.err;
        EXPECT_EQ(o.err.find("time: head alone") != std::string::npos, r.looked) << o.err;
        const std::string record = slurp(dir + "/out.dat.json");
        EXPECT_EQ(record.find("\"furniture_removed\"") != std::string::npos, r.looked);
    }
    const Outcome both = run("--tissue skin --keep-table --remove-table");
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--keep-table and --remove-table"), std::string::npos) << both.err;
}

} // namespace
