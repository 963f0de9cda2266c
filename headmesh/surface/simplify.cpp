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

} // namespace

void simplifyMesh(TriangleMesh* mesh, size_t targetTriangles) {
    if (mesh->triangles.size() <= targetTriangles) return;
    std::vector<unsigned int> indices;
    reserveInHugePages(&indices, mesh->triangles.size() * 3);
    for (const auto& t : mesh->triangles)
        for (int32_t v : t)
            indices.push_back(unsigned(v));
    if (mesh->triangles.size() > kSimplifyInPartsAbove) {
        // A large surface in parts on two cores, each keeping its cuts where they are, then
        // all together in one short pass that also simplifies along the cuts. Marching cubes
        // made the triangles slab by slab, so consecutive triangles make a slab of the head.
        // Parts of at most kSimplifyPartTriangles keep meshoptimizer's tables small enough to
        // stay in the caches, and to be reused from part to part.
        const size_t total = mesh->triangles.size();
        const size_t count =
            std::max<size_t>(2, (total + kSimplifyPartTriangles - 1) / kSimplifyPartTriangles);
        std::vector<std::vector<unsigned int>> parts(count);
        for (size_t k = 0; k < count; ++k)
            parts[k].assign(indices.begin() + long(total * k / count * 3),
                            indices.begin() + long(total * (k + 1) / count * 3));
        indices = {};
        // Twice the target, so that the last pass makes enough rounds of collapses to take
        // the cuts' fine triangles, which the parts had to keep, down to the size of the
        // rest: each round collapses at most every other edge along a cut. With a tenth
        // more, a band of slivers stayed along each cut.
        const size_t partsTarget = 2 * targetTriangles;
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t k; (k = next.fetch_add(1)) < count;)
                parts[k] =
                    simplifyIndices(*mesh, parts[k], partsTarget * parts[k].size() / 3 / total,
                                    meshopt_SimplifyLockBorder);
        };
        {
            Worker second(work);
            work();
        }
        for (const auto& part : parts)
            indices.insert(indices.end(), part.begin(), part.end());
    }
    const std::vector<unsigned int> out = simplifyIndices(*mesh, indices, targetTriangles, 0);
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
