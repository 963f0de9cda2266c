// Smoothing on the shapes a CT makes terraces of: a ball and a thin rod sampled in voxels of
// 0.5 x 0.5 x 3 mm, each voxel holding the share of it that lies inside (partial volume), as
// a scanner's slices do. The smoothed surface must face the true way, keep the ball's volume
// and radius, and keep the rod that the slices barely hold.

#include "headmesh/surface/surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

namespace {

const double kVoxel[3] = {0.5, 0.5, 3};
// A thin-slice CT's voxels, which the default output marches on every second one.
const double kFineVoxel[3] = {0.45, 0.45, 0.4};

// nx x ny x nz voxels of kVoxel, each the share of it for which `inside` holds (4 x 4 x 12
// samples where the surface may pass, `distance` telling how far a point is from it).
Volume partialVolume(int nx, int ny, int nz, const std::function<double(const double*)>& distance,
                     const double* voxel = kVoxel) {
    Volume v;
    v.nx = nx, v.ny = ny, v.nz = nz;
    for (int a = 0; a < 3; ++a)
        v.axes[a][a] = voxel[a];
    v.values.resize(size_t(nx) * ny * nz);
    const double reach = std::hypot(voxel[0], voxel[1], voxel[2]) / 2;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                const double centre[3] = {i * voxel[0], j * voxel[1], k * voxel[2]};
                const double d = distance(centre);
                float share = d > reach ? 1.0f : 0.0f;
                if (std::fabs(d) <= reach) {
                    int in = 0;
                    const int s[3] = {4, 4, 12};
                    for (int a = 0; a < s[0]; ++a)
                        for (int b = 0; b < s[1]; ++b)
                            for (int c = 0; c < s[2]; ++c) {
                                const double p[3] = {
                                    centre[0] + ((a + 0.5) / s[0] - 0.5) * voxel[0],
                                    centre[1] + ((b + 0.5) / s[1] - 0.5) * voxel[1],
                                    centre[2] + ((c + 0.5) / s[2] - 0.5) * voxel[2]};
                                in += distance(p) > 0;
                            }
                    share = float(in) / float(s[0] * s[1] * s[2]);
                }
                v.values[(size_t(k) * ny + j) * nx + i] = share;
            }
    return v;
}

struct BallFigures {
    double normalsRms, radialRms, volume;
};

// Area-weighted rms angle between each face's normal and the true radial direction, in
// degrees; rms of |p - c| - R over the vertices; enclosed volume.
BallFigures ballFigures(const TriangleMesh& m, const double* c, double radius) {
    double weighted = 0, area = 0;
    for (const auto& t : m.triangles) {
        const auto &a = m.points[t[0]], &b = m.points[t[1]], &d = m.points[t[2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                             u[0] * w[1] - u[1] * w[0]};
        const double twice = std::hypot(n[0], n[1], n[2]);
        if (twice == 0) continue;
        double r[3];
        for (int k = 0; k < 3; ++k)
            r[k] = (a[k] + b[k] + d[k]) / 3 - c[k];
        const double cosine =
            (n[0] * r[0] + n[1] * r[1] + n[2] * r[2]) / (twice * std::hypot(r[0], r[1], r[2]));
        const double angle = std::acos(std::clamp(cosine, -1.0, 1.0)) * 180 / std::numbers::pi;
        weighted += twice / 2 * angle * angle;
        area += twice / 2;
    }
    double radial = 0;
    for (const auto& p : m.points) {
        const double e = std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]) - radius;
        radial += e * e;
    }
    return {std::sqrt(weighted / area), std::sqrt(radial / double(m.points.size())),
            enclosedVolume(m)};
}

// VTK's windowed-sinc smoothing (40 iterations, pass band 0.01, normalised coordinates) on
// the same ball, as bench/smoothing.py measures it: its normals are off by 2.33 degrees.
constexpr double kWindowedSincNormals = 2.33;

TEST(Smoothing, BallFacesTheTrueWayAndKeepsItsSize) {
    const double centre[3] = {50.13, 50.21, 51.3}, radius = 40;
    const Volume v = partialVolume(200, 200, 35, [&](const double* p) {
        return radius - std::hypot(p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]);
    });
    const TriangleMesh plain = extractIsosurface(v, 0.5f);
    TriangleMesh smooth = plain;
    smoothSurface(&smooth, kDefaultSmoothing);
    const BallFigures before = ballFigures(plain, centre, radius);
    const BallFigures after = ballFigures(smooth, centre, radius);
    const double truth = 4.0 / 3.0 * std::numbers::pi * radius * radius * radius;
    std::printf("ball: normals %.2f -> %.2f deg, radial %.3f -> %.3f mm, volume %.4f -> %.4f\n",
                before.normalsRms, after.normalsRms, before.radialRms, after.radialRms,
                before.volume / truth, after.volume / truth);
    EXPECT_GT(before.normalsRms, 8); // the terraces are there to take away
    EXPECT_LE(after.normalsRms, kWindowedSincNormals);
    EXPECT_LE(after.radialRms, before.radialRms);
    EXPECT_NEAR(after.volume / truth, 1, 0.01);
}

TEST(Smoothing, ThinRodSurvives) {
    // 2 mm across, lying along x in the slice plane, near a slice's middle: the slices hold
    // about 40 % of it, and a smoothing that only fights shrinking at large scales (Taubin's,
    // windowed-sinc) collapses it to a line.
    const double y0 = 25.13, z0 = 15.2, r = 1;
    const Volume v = partialVolume(100, 100, 12, [&](const double* p) {
        const double across = r - std::hypot(p[1] - y0, p[2] - z0);
        return std::min({across, p[0] - 5.0, 45.0 - p[0]});
    });
    const TriangleMesh plain = extractIsosurface(v, 0.5f);
    TriangleMesh smooth = plain;
    smoothSurface(&smooth, kDefaultSmoothing);
    const double kept = enclosedVolume(smooth) / enclosedVolume(plain);
    std::printf("rod: %.1f %% of marching cubes' volume kept\n", 100 * kept);
    EXPECT_GE(kept, 0.9);
    EXPECT_LE(kept, 1.02);
}

// The default output of a thin-slice scan: marched on every second voxel, smoothed with the
// passes for that grid, simplified. The ball stays as round and as large as when every voxel is
// marched, smoothed with every pass and simplified alike. A rod 2 mm across, two grid steps,
// loses a tenth of its volume to the coarser grid's chords (0.900 before smoothing), and the
// smoothing takes no more than a little of the rest.
TEST(Smoothing, CoarserGridKeepsTheShape) {
    const double centre[3] = {20.13, 20.21, 20.3}, radius = 15;
    const Volume ball = partialVolume(
        90, 90, 102,
        [&](const double* p) {
            return radius - std::hypot(p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]);
        },
        kFineVoxel);
    constexpr size_t kTarget = 2000;
    TriangleMesh every = extractIsosurface(ball, 0.5f);
    smoothSurface(&every, kDefaultSmoothing);
    simplifyMesh(&every, kTarget);
    const ExtractionSteps steps = chooseExtractionSteps(ball, 0.5f, kTarget * kFinerByAtLeast);
    ASSERT_EQ(steps, (ExtractionSteps{2, 2, 2}));
    TriangleMesh coarse = extractIsosurface(ball, 0.5f, {}, steps);
    smoothSurface(&coarse, smoothingPassesOnGrid(kDefaultSmoothing, steps));
    simplifyMesh(&coarse, kTarget);
    ASSERT_TRUE(isClosed(coarse));
    const BallFigures fine = ballFigures(every, centre, radius);
    const BallFigures made = ballFigures(coarse, centre, radius);
    std::printf("ball: radial %.3f mm (every voxel %.3f), volume %.4f of every voxel's\n",
                made.radialRms, fine.radialRms, made.volume / fine.volume);
    EXPECT_LE(made.radialRms, fine.radialRms + 0.02);
    EXPECT_NEAR(made.volume / fine.volume, 1, 0.002);

    const double y0 = 10.13, z0 = 10.2, r = 1;
    const Volume rod = partialVolume(
        100, 45, 50,
        [&](const double* p) {
            const double across = r - std::hypot(p[1] - y0, p[2] - z0);
            return std::min({across, p[0] - 5.0, 40.0 - p[0]});
        },
        kFineVoxel);
    const TriangleMesh plain = extractIsosurface(rod, 0.5f);
    const ExtractionSteps all = {2, 2, 2};
    TriangleMesh thin = extractIsosurface(rod, 0.5f, {}, all);
    smoothSurface(&thin, smoothingPassesOnGrid(kDefaultSmoothing, all));
    const double kept = enclosedVolume(thin) / enclosedVolume(plain);
    std::printf("rod on every second voxel: %.1f %% of marching cubes' volume\n", 100 * kept);
    EXPECT_GE(kept, 0.87);
    EXPECT_LE(kept, 1.0);
}

} // namespace
