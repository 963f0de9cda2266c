// What a mesh measures: its area, the volume it encloses, and whether it is closed.

#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"
#include "base/huge_pages.h"
#include "base/worker.h"
#include "mesh/mesh.h"

#include <algorithm>
#include <numeric>
#include <tuple>

double surfaceArea(const TriangleMesh& mesh) {
    double area = 0;
    for (const auto& t : mesh.triangles) {
        const auto &a = mesh.points[t[0]], &b = mesh.points[t[1]], &c = mesh.points[t[2]];
        double u[3], w[3];
        for (int i = 0; i < 3; ++i)
            u[i] = double(b[i]) - a[i], w[i] = double(c[i]) - a[i];
        area += 0.5 * std::sqrt(std::pow(u[1] * w[2] - u[2] * w[1], 2) +
                                std::pow(u[2] * w[0] - u[0] * w[2], 2) +
                                std::pow(u[0] * w[1] - u[1] * w[0], 2));
    }
    return area;
}

double enclosedVolume(const TriangleMesh& mesh) {
    double volume = 0;
    for (const auto& t : mesh.triangles) {
        const auto &a = mesh.points[t[0]], &b = mesh.points[t[1]], &c = mesh.points[t[2]];
        volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                   double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                   double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                  6.0;
    }
    return volume;
}

namespace {

// Whether, for every vertex, each directed edge out of it appears once and its reverse once:
// one flat table of each vertex's outgoing edges, for a mesh in any order.
bool closedInAnyOrder(const TriangleMesh& mesh) {
    // Counted into end[v + 1] and summed, end[v] is where v's edges begin; placing each edge
    // moves it on, so that it ends where v's edges end, and v's begin where v - 1's end.
    const size_t n = mesh.points.size();
    std::vector<uint32_t> end;
    fillInHugePages(&end, n + 1, 0u);
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k)
            ++end[size_t(t[k]) + 1];
    std::partial_sum(end.begin(), end.end(), end.begin());
    const std::unique_ptr<int32_t[]> to = unfilledInHugePages<int32_t>(end[n]);
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k)
            to[end[size_t(t[k])]++] = t[(k + 1) % 3];
    auto begin = [&](size_t v) { return v == 0 ? 0u : end[v - 1]; };
    // No directed edge twice, and each edge to a higher vertex has its reverse. That covers the
    // edges down too: every corner gives its vertex one edge in and one out, so the edges
    // without a reverse would form cycles, and a cycle has an edge up. The vertices are looked
    // at in two halves on two threads.
    bool closed[2] = {true, true};
    inTwoHalves(n, kTwoThreadsFromPoints, [&](size_t first, size_t last, int h) {
        for (size_t v = first; v < last; ++v)
            for (uint32_t e = begin(v); e < end[v]; ++e) {
                const int32_t b = to[e];
                for (uint32_t f = e + 1; f < end[v]; ++f)
                    if (to[f] == b) return void(closed[h] = false);
                if (size_t(b) < v) continue;
                bool reverse = false;
                for (uint32_t f = begin(size_t(b)); f < end[size_t(b)] && !reverse; ++f)
                    reverse = size_t(to[f]) == v;
                if (!reverse) return void(closed[h] = false);
            }
    });
    return closed[0] && closed[1];
}

// A mesh whose vertices are numbered as its triangles reach them, as marching cubes makes
// them, is looked at a window of vertices at a time: the triangles that hold a window's
// vertices lie close together, and its tables fit the cores' caches, where one table for the
// whole mesh would be as large as the mesh and new to the process.
constexpr int kWindowBits = 17;
// From this many points; and only while the windows' triangles, together, are at most this
// many times the mesh's (a mesh in another order holds a window's vertices everywhere).
constexpr size_t kWindowedFrom = size_t(2) << kWindowBits;
constexpr size_t kMostTrianglesLookedAt = 3;

// Each undirected edge keyed by its lower vertex u, as (its higher vertex w) * 2 + (1 when it
// runs from u to w). Closed and consistently wound, u's keys come in pairs 2w, 2w + 1, each w
// once: one triangle along the edge each way, and no other.
struct EdgeWindow {
    std::vector<uint32_t> end;
    std::vector<uint32_t> keys;

    // Whether the edges keyed by the vertices [first, first + count) pair up, from the
    // triangles [from, to), which hold every corner at those vertices.
    bool pairs(const TriangleMesh& mesh, uint32_t first, uint32_t count, size_t from, size_t to) {
        end.assign(size_t(count) + 1, 0);
        auto forEachEdge = [&](const auto& take) {
            for (size_t j = from; j < to; ++j) {
                const auto& t = mesh.triangles[j];
                for (int k = 0; k < 3; ++k) {
                    const uint32_t a = uint32_t(t[k]), b = uint32_t(t[(k + 1) % 3]);
                    const uint32_t u = std::min(a, b) - first;
                    if (u < count) take(u, std::max(a, b) << 1 | uint32_t(a < b));
                }
            }
        };
        forEachEdge([&](uint32_t u, uint32_t) { ++end[u + 1]; });
        std::partial_sum(end.begin(), end.end(), end.begin());
        keys.resize(end[count]);
        forEachEdge([&](uint32_t u, uint32_t key) { keys[end[u]++] = key; });
        // end[u] is now where u's keys end, and end[u - 1] where they begin.
        for (uint32_t u = 0, b = 0; u < count; b = end[u++]) {
            uint32_t* k = keys.data() + b;
            const uint32_t n = end[u] - b;
            if (n % 2 != 0) return false;
            // A vertex has a few edges: sorted in place by insertion.
            for (uint32_t i = 1; i < n; ++i)
                for (uint32_t j = i; j > 0 && k[j - 1] > k[j]; --j)
                    std::swap(k[j - 1], k[j]);
            // Sorted, an edge met twice the same way shows as a pair that is not 2w, 2w + 1.
            for (uint32_t i = 0; i < n; i += 2)
                if (k[i] % 2 != 0 || k[i + 1] != k[i] + 1) return false;
        }
        return true;
    }
};

} // namespace

bool isClosed(const TriangleMesh& mesh) {
    if (mesh.triangles.empty()) return false;
    const size_t n = mesh.points.size();
    // The triangles that hold each window's vertices: from its first to its last.
    const size_t windows = (n + (size_t(1) << kWindowBits) - 1) >> kWindowBits;
    std::vector<size_t> from(windows, SIZE_MAX), to(windows, 0);
    for (size_t j = 0; j < mesh.triangles.size(); ++j) {
        const auto& t = mesh.triangles[j];
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
        for (const int32_t v : t) {
            if (uint32_t(v) >= n) return false;
            const size_t w = uint32_t(v) >> kWindowBits;
            if (from[w] == SIZE_MAX) from[w] = j;
            to[w] = j + 1;
        }
    }
    if (n < kWindowedFrom) return closedInAnyOrder(mesh);
    size_t lookedAt = 0;
    for (size_t w = 0; w < windows; ++w)
        lookedAt += to[w] - std::min(from[w], to[w]);
    if (lookedAt > kMostTrianglesLookedAt * mesh.triangles.size()) return closedInAnyOrder(mesh);
    bool closed[2] = {true, true};
    inTwoHalves(windows, 2, [&](size_t first, size_t last, int h) {
        EdgeWindow window;
        for (size_t w = first; w < last && closed[h]; ++w) {
            const uint32_t begin = uint32_t(w << kWindowBits);
            const uint32_t count = uint32_t(std::min(n - begin, size_t(1) << kWindowBits));
            closed[h] = from[w] >= to[w] || window.pairs(mesh, begin, count, from[w], to[w]);
        }
    });
    return closed[0] && closed[1];
}

EdgeCounts countEdges(const TriangleMesh& mesh) {
    // Each triangle's edges as (low, high) with the direction they run in, sorted so that the
    // triangles of one edge sit together.
    std::vector<std::pair<uint64_t, bool>> edges;
    edges.reserve(mesh.triangles.size() * 3);
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = uint32_t(t[k]), b = uint32_t(t[(k + 1) % 3]);
            if (a == b) continue;
            edges.push_back({uint64_t(std::min(a, b)) << 32 | std::max(a, b), a < b});
        }
    std::sort(edges.begin(), edges.end());
    EdgeCounts counts;
    for (size_t i = 0; i < edges.size();) {
        size_t j = i, up = 0;
        for (; j < edges.size() && edges[j].first == edges[i].first; ++j)
            up += edges[j].second;
        const size_t n = j - i;
        counts.border += n == 1;
        counts.crowded += n >= 3;
        counts.misWound += n == 2 && up != 1;
        i = j;
    }
    return counts;
}

TriangleMesh fromViewerMesh(const Mesh& mesh) {
    TriangleMesh out;
    for (int32_t i = 1; i <= mesh.vertexCount; ++i)
        out.points.push_back({mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z});
    // The file lists each face in the reverse of the TriangleMesh order (writeMesh).
    for (int32_t j = 1; j <= mesh.faceCount; ++j)
        out.triangles.push_back(
            {mesh.faces[j].v[2] - 1, mesh.faces[j].v[1] - 1, mesh.faces[j].v[0] - 1});
    return out;
}

size_t sharedPositions(const TriangleMesh& mesh) {
    MeshPoints sorted = mesh.points;
    std::sort(sorted.begin(), sorted.end());
    size_t shared = 0;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[i])
            ++j;
        shared += j - i > 1 ? j - i : 0;
        i = j;
    }
    return shared;
}

size_t nonManifoldVertices(const TriangleMesh& mesh) {
    // Each vertex's corners, listed per vertex. Around a vertex of a closed manifold, the
    // corners form one ring: a corner's edge out to `a` is the next corner's edge in from `a`.
    // A vertex whose ring, walked from one corner, misses some of its corners is where parts
    // meet (or the surface is open there).
    const size_t n = mesh.points.size(), halves = mesh.triangles.size() * 3;
    auto at = [&](size_t c, int step) {
        return uint32_t(mesh.triangles[c / 3][(c % 3 + step) % 3]);
    };
    std::vector<uint32_t> first, corners;
    fillInHugePages(&first, n + 1, 0u);
    fillInHugePages(&corners, halves, 0u);
    for (size_t c = 0; c < halves; ++c)
        ++first[at(c, 0) + 1];
    for (size_t v = 0; v < n; ++v)
        first[v + 1] += first[v];
    // Placing each corner moves first[v] on to where v + 1's corners begin; first[v + 1] is
    // then where v's begin.
    for (size_t c = 0; c < halves; ++c)
        corners[first[at(c, 0)]++] = uint32_t(c);
    for (size_t v = n; v > 0; --v)
        first[v] = first[v - 1];
    first[0] = 0;
    size_t count = 0;
    std::vector<bool> many; // for a vertex of more than 64 corners
    for (size_t v = 0; v < n; ++v) {
        const uint32_t begin = first[v], end = first[v + 1];
        if (begin == end) continue;
        const bool few = end - begin <= 64;
        uint64_t walked = 0;
        if (!few) many.assign(end - begin, false);
        auto done = [&](uint32_t k) {
            return few ? (walked >> (k - begin) & 1) != 0 : many[k - begin];
        };
        size_t seen = 0;
        for (uint32_t k = begin; k != end && !done(k);) {
            if (few)
                walked |= uint64_t(1) << (k - begin);
            else
                many[k - begin] = true;
            ++seen;
            const uint32_t out = at(corners[k], 1);
            uint32_t nextCorner = end;
            for (uint32_t j = begin; j < end; ++j)
                if (!done(j) && at(corners[j], 2) == out) {
                    nextCorner = j;
                    break;
                }
            k = nextCorner;
        }
        count += seen < end - begin;
    }
    return count;
}
