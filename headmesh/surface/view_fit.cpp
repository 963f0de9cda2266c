// The viewer's axes and view: a mesh turned into them and fitted to the view, and the report
// of how a loaded mesh sits in it.

#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"
#include "mesh/mesh.h"
#include "mesh/view_geometry.h"
#include "base/worker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// The viewer's tilt, as a rotation about x: a point (y, z) goes to
// (y cos - z sin, y sin + z cos).
const double kTilt = double(view::kTiltDegrees) * std::numbers::pi / 180.0;
const double kCos = std::cos(kTilt), kSin = std::sin(kTilt);

} // namespace

void patientToViewer(TriangleMesh* mesh) {
    for (auto& p : mesh->points)
        p = {-p[0], p[2], p[1]};
}

void viewerToSpace(TriangleMesh* mesh, Space space) {
    // (R, S, P) back to (L, P, S) is the same swap and sign; RAS turns x and y about z, a
    // rotation too.
    patientToViewer(mesh);
    if (space == Space::Ras)
        for (auto& p : mesh->points)
            p = {-p[0], -p[1], p[2]};
}

namespace {

// The centre of the points' bounding box across (x) and in depth (z), where the viewer centres
// a mesh. Each pass here goes in two halves on two threads; a minimum or maximum is the same
// in any order.
std::pair<double, double> boxCentre(const MeshPoints& points) {
    const size_t n = points.size();
    float lo[2][3], hi[2][3];
    inTwoHalves(n, kTwoThreadsFromPoints, [&](size_t first, size_t last, int h) {
        // In locals: stores to the shared tables could alias the points.
        float l[3], u[3];
        for (int a = 0; a < 3; ++a)
            l[a] = u[a] = points[first][a];
        for (size_t i = first; i < last; ++i)
            for (int a = 0; a < 3; ++a)
                l[a] = std::min(l[a], points[i][a]), u[a] = std::max(u[a], points[i][a]);
        for (int a = 0; a < 3; ++a)
            lo[h][a] = l[a], hi[h][a] = u[a];
    });
    const int halves = n >= kTwoThreadsFromPoints ? 2 : 1;
    for (int h = 1; h < halves; ++h)
        for (int a = 0; a < 3; ++a)
            lo[0][a] = std::min(lo[0][a], lo[h][a]), hi[0][a] = std::max(hi[0][a], hi[h][a]);
    return {(double(lo[0][0]) + hi[0][0]) / 2, (double(lo[0][2]) + hi[0][2]) / 2};
}

// The least and greatest A = y cos - (z - cz) sin: a point's height on screen at any spin,
// before the scale and the lift.
std::pair<double, double> heightRange(const MeshPoints& points, double cz) {
    double minA[2] = {kUnbounded, kUnbounded}, maxA[2] = {-kUnbounded, -kUnbounded};
    inTwoHalves(points.size(), kTwoThreadsFromPoints, [&](size_t first, size_t last, int h) {
        double l = minA[h], u = maxA[h];
        for (size_t i = first; i < last; ++i) {
            const auto& p = points[i];
            double a = p[1] * kCos - (p[2] - cz) * kSin;
            l = std::min(l, a), u = std::max(u, a);
        }
        minA[h] = l, maxA[h] = u;
    });
    return {std::min(minA[0], minA[1]), std::max(maxA[0], maxA[1])};
}

// The largest scale, up to `scale`, at which every point stays within `halfWidth` of the spin
// axis at every angle. With the heights centred, lift = L0 - s * M, and the depth after the
// tilt is s * E + K; the distance from the spin axis, hypot(s * X, s * E + K), bounds the
// point's x on screen. Each point then allows any scale up to the larger root of
// s^2 (X^2 + E^2) + 2 s E K + K^2 - H^2 = 0.
double widestScale(const MeshPoints& points, double cx, double cz, double m, double k,
                   double halfWidth, double scale) {
    double most[2] = {scale, scale};
    inTwoHalves(points.size(), kTwoThreadsFromPoints, [&](size_t first, size_t last, int h) {
        double least = most[h];
        for (size_t i = first; i < last; ++i) {
            const auto& p = points[i];
            const double x = p[0] - cx;
            const double e = p[1] * kSin + (p[2] - cz) * kCos - m * kSin;
            const double q = x * x + e * e;
            if (q == 0) continue;
            const double root =
                (-e * k + std::sqrt(e * e * k * k - q * (k * k - halfWidth * halfWidth))) / q;
            least = std::min(least, root);
        }
        most[h] = least;
    });
    return std::min(most[0], most[1]);
}

} // namespace

void fitToView(TriangleMesh* mesh) {
    if (mesh->points.empty()) return;
    const auto& points = mesh->points;
    // The viewer centres x and z on the bounding box, so the fitted mesh is centred there too.
    // Plain names, not a structured binding: the last pass's lambda reads them.
    const std::pair<double, double> centre = boxCentre(points);
    const double cx = centre.first, cz = centre.second;
    const double margin = 4.0;
    const double bottom = view::kCaptionTop + margin, top = view::kOrthoHalfHeight - margin;
    const double halfWidth = view::kOrthoHalfWidth - margin;
    const double placeY = view::kPlacement[1];
    // A point p becomes s * (p - c) + (0, lift, 0). Its height on screen does not depend on
    // the spin: s * A + lift * cos + placeY.
    const std::pair<double, double> heights = heightRange(points, cz);
    const double minA = heights.first, maxA = heights.second;
    double scale = maxA > minA ? (top - bottom) / (maxA - minA) : kUnbounded;
    const double l0 = ((top + bottom) / 2 - placeY) / kCos, m = (maxA + minA) / (2 * kCos);
    const double k = l0 * kSin;
    scale = widestScale(points, cx, cz, m, k, halfWidth, scale);
    if (!(scale < kUnbounded)) scale = 1; // a single point
    const double lift = l0 - scale * m;
    inTwoHalves(points.size(), kTwoThreadsFromPoints, [&](size_t first, size_t last, int) {
        for (size_t i = first; i < last; ++i) {
            auto& p = mesh->points[i];
            p = {float(scale * (p[0] - cx)), float(scale * p[1] + lift),
                 float(scale * (p[2] - cz))};
        }
    });
}

MeshReport reportMesh(const Mesh& mesh) {
    MeshReport r;
    r.vertices = size_t(mesh.vertexCount);
    r.triangles = size_t(mesh.faceCount);
    if (mesh.vertexCount > 0) {
        r.lo[0] = r.hi[0] = mesh.vertices[1].x;
        r.lo[1] = r.hi[1] = mesh.vertices[1].y;
        r.lo[2] = r.hi[2] = mesh.vertices[1].z;
    }
    for (int32_t i = 1; i <= mesh.vertexCount; ++i) {
        const float p[3] = {mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z};
        for (int a = 0; a < 3; ++a)
            r.lo[a] = std::min(r.lo[a], p[a]), r.hi[a] = std::max(r.hi[a], p[a]);
    }
    // The viewer turns the model about the vertical axis through this centre.
    r.centre[0] = mesh.vertices[0].x, r.centre[1] = mesh.vertices[0].y,
    r.centre[2] = mesh.vertices[0].z;
    for (int32_t j = 1; j <= mesh.faceCount; ++j) {
        const int32_t* v = mesh.faces[j].v;
        r.degenerate += v[0] == v[1] || v[1] == v[2] || v[0] == v[2];
    }
    const TriangleMesh triangles = fromViewerMesh(mesh);
    r.closed = isClosed(triangles);
    r.edges = countEdges(triangles);
    // After centring and the tilt, a point's height on screen is the same at every angle, and
    // its distance from the axis bounds its x.
    double radius = 0, top = -kUnbounded, bottom = kUnbounded;
    for (int32_t i = 1; i <= mesh.vertexCount; ++i) {
        double x = double(mesh.vertices[i].x) - r.centre[0];
        double y = mesh.vertices[i].y;
        double z = double(mesh.vertices[i].z) - r.centre[2];
        double height = y * kCos - z * kSin + view::kPlacement[1];
        double depth = y * kSin + z * kCos;
        radius = std::max(radius, std::hypot(x, depth));
        top = std::max(top, height);
        bottom = std::min(bottom, height);
    }
    r.fitsView = mesh.vertexCount > 0 && radius <= view::kOrthoHalfWidth &&
                 top <= view::kOrthoHalfHeight && bottom >= -view::kOrthoHalfHeight;
    r.aboveCaption = r.fitsView && bottom >= view::kCaptionTop;
    return r;
}

MeshReport reportTriangles(const TriangleMesh& mesh) {
    MeshReport r;
    r.vertices = mesh.points.size();
    r.triangles = mesh.triangles.size();
    if (!mesh.points.empty())
        for (int a = 0; a < 3; ++a)
            r.lo[a] = r.hi[a] = mesh.points[0][a];
    for (const auto& p : mesh.points)
        for (int a = 0; a < 3; ++a)
            r.lo[a] = std::min(r.lo[a], p[a]), r.hi[a] = std::max(r.hi[a], p[a]);
    for (int a = 0; a < 3; ++a)
        r.centre[a] = (r.lo[a] + r.hi[a]) / 2;
    for (const auto& t : mesh.triangles)
        r.degenerate += t[0] == t[1] || t[1] == t[2] || t[0] == t[2];
    r.closed = isClosed(mesh);
    r.edges = countEdges(mesh);
    return r;
}
