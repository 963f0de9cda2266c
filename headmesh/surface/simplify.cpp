// Simplification with meshoptimizer, in parts on two threads for a large surface.

#include "headmesh/surface/surface.h"
#include "base/huge_pages.h"
#include "base/worker.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <atomic>

namespace {

// meshoptimizer's simplification of the triangles `indices` holds to about `target`, with no
// error bound: the triangle count is what the viewer's frame time depends on. It works on a
// copy of only the vertices those triangles use, since its tables grow with the vertex count.
std::vector<unsigned int> simplifyIndices(const TriangleMesh& mesh,
                                          const std::vector<unsigned int>& indices, size_t target,
                                          unsigned int options) {
    if (indices.size() <= target * 3) return indices;
    std::vector<int32_t> local;
    fillInHugePages(&local, mesh.points.size(), -1);
    std::vector<unsigned int> global, part;
    std::vector<std::array<float, 3>> points;
    reserveInHugePages(&part, indices.size());
    for (unsigned int v : indices) {
        if (local[v] < 0) {
            local[v] = int32_t(global.size());
            global.push_back(v);
            points.push_back(mesh.points[v]);
        }
        part.push_back(unsigned(local[v]));
    }
    local = {};
    // Corners at one position (where a scan's value is exactly the iso-value, several edges
    // of the grid end at one grid point) are one vertex to meshoptimizer, which may then hand
    // back either of them for it: one vertex each, so that every edge keeps its two triangles.
    // A triangle that this leaves with a repeated corner had no area, and goes.
    std::vector<unsigned int> weld(points.size());
    const size_t unique = meshopt_generateVertexRemap(
        weld.data(), part.data(), part.size(), &points[0][0], points.size(), sizeof(points[0]));
    if (unique < points.size()) {
        std::vector<std::array<float, 3>> welded(unique);
        std::vector<unsigned int> weldedGlobal(unique);
        for (size_t v = 0; v < points.size(); ++v)
            welded[weld[v]] = points[v], weldedGlobal[weld[v]] = global[v];
        size_t kept = 0;
        for (size_t t = 0; t < part.size(); t += 3) {
            const unsigned a = weld[part[t]], b = weld[part[t + 1]], c = weld[part[t + 2]];
            if (a == b || b == c || a == c) continue;
            part[kept++] = a, part[kept++] = b, part[kept++] = c;
        }
        part.resize(kept);
        points.swap(welded);
        global.swap(weldedGlobal);
    }
    std::vector<unsigned int> out;
    fillInHugePages(&out, part.size(), 0u);
    out.resize(meshopt_simplify(out.data(), part.data(), part.size(), &points[0][0], points.size(),
                                sizeof(points[0]), target * 3, 1.0f, options, nullptr));
    for (unsigned int& v : out)
        v = global[v];
    return out;
}

// The runs of consecutive triangles of `indices` that begin at `starts` (in triangles; the
// first at 0), each simplified to its share of `target` with its cuts kept where they are, on
// two threads. Marching cubes made the triangles slab by slab, so a run is a slab of the head.
std::vector<std::vector<unsigned int>> simplifyRuns(const TriangleMesh& mesh,
                                                    std::vector<unsigned int>&& indices,
                                                    std::vector<size_t> starts, size_t target) {
    const size_t total = indices.size() / 3, count = starts.size();
    starts.push_back(total);
    std::vector<std::vector<unsigned int>> runs(count);
    for (size_t k = 0; k < count; ++k)
        runs[k].assign(indices.begin() + long(starts[k] * 3),
                       indices.begin() + long(starts[k + 1] * 3));
    indices = {};
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < count;)
            runs[k] = simplifyIndices(mesh, runs[k], target * (runs[k].size() / 3) / total,
                                      meshopt_SimplifyLockBorder);
    };
    Worker second(work);
    work();
    second.join();
    return runs;
}

// A large surface in an odd number of parts, each to twice its share of the target, then in
// two halves cut across the middle part, each to its share: every cut of the first round lies
// inside a half, where the second round simplifies along it, and the one cut of the second
// round runs through triangles already at twice the target's density. Twice, because each
// round of collapses takes at most every other edge along a cut: with a tenth more, a band of
// slivers stayed along each cut. Parts of at most kSimplifyPartTriangles keep meshoptimizer's
// tables small enough to stay in the caches, and to be reused from part to part; no pass goes
// over the whole surface on one thread.
std::vector<unsigned int> simplifyInParts(const TriangleMesh& mesh,
                                          std::vector<unsigned int>&& indices, size_t target) {
    const size_t total = indices.size() / 3;
    const size_t count =
        std::max<size_t>(3, (total + kSimplifyPartTriangles - 1) / kSimplifyPartTriangles) | 1;
    std::vector<size_t> starts;
    for (size_t k = 0; k < count; ++k)
        starts.push_back(total * k / count);
    const std::vector<std::vector<unsigned int>> parts =
        simplifyRuns(mesh, std::move(indices), starts, 2 * target);
    indices.clear();
    size_t middle = 0;
    for (size_t k = 0; k < count; ++k) {
        if (k == count / 2) middle = (indices.size() + parts[k].size() / 2) / 3;
        indices.insert(indices.end(), parts[k].begin(), parts[k].end());
    }
    std::vector<std::vector<unsigned int>> halves =
        simplifyRuns(mesh, std::move(indices), {0, middle}, target);
    halves[0].insert(halves[0].end(), halves[1].begin(), halves[1].end());
    return std::move(halves[0]);
}

} // namespace

void simplifyMesh(TriangleMesh* mesh, size_t targetTriangles) {
    if (mesh->triangles.size() <= targetTriangles) return;
    std::vector<unsigned int> indices;
    reserveInHugePages(&indices, mesh->triangles.size() * 3);
    for (const auto& t : mesh->triangles)
        for (int32_t v : t)
            indices.push_back(unsigned(v));
    const std::vector<unsigned int> out =
        mesh->triangles.size() > kSimplifyInPartsAbove
            ? simplifyInParts(*mesh, std::move(indices), targetTriangles)
            : simplifyIndices(*mesh, indices, targetTriangles, 0);
    const size_t n = out.size();
    mesh->triangles.resize(n / 3);
    for (size_t i = 0; i < n / 3; ++i)
        mesh->triangles[i] = {int32_t(out[3 * i]), int32_t(out[3 * i + 1]),
                              int32_t(out[3 * i + 2])};
    // The repair's tables follow the vertex count: count only the vertices left.
    dropUnusedVertices(mesh, VertexOrder::FirstUse);
    dropFacingPairs(mesh);
    // A second time for the few edges that the first left shared: a triangle split at one of
    // its edges is left alone at its others until its new corners are numbered. Only a split
    // adds triangles.
    const size_t unsplit = mesh->triangles.size();
    separateTouchingParts(mesh);
    if (mesh->triangles.size() != unsplit) separateTouchingParts(mesh);
    dropUnusedVertices(mesh, VertexOrder::FirstUse);
}
