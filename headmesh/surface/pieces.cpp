// Connected pieces of a mesh (through corners) and its shells (through edges), and the
// vertices its triangles use.

#include "headmesh/surface/surface.h"
#include "base/huge_pages.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// Climbs to the entry that is its own parent, halving the path on the way: every entry it stops at
// is pointed at its grandparent. With 3 -> 2 -> 1 -> 0, a call on 3 sets parent[3] to 1, steps to
// 1, then to 0. So a lookup also writes to `parent`, and two threads cannot share one.
int findRoot(std::vector<int32_t>& parent, int32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

// Each vertex's piece: parent[] after joining the corners of every triangle; findRoot names
// the piece.
std::vector<int32_t> joinPieces(const TriangleMesh& mesh) {
    std::vector<int32_t> parent;
    fillInHugePages(&parent, mesh.points.size(), 0);
    std::iota(parent.begin(), parent.end(), 0);
    for (const auto& t : mesh.triangles) {
        int32_t a = findRoot(parent, t[0]);
        for (int k = 1; k < 3; ++k) {
            int32_t b = findRoot(parent, t[k]);
            // b's root goes under a, so `a` is still a root for the third corner and needs no
            // second lookup. A vertex that no triangle uses stays a piece of its own.
            if (a != b) parent[b] = a;
        }
    }
    return parent;
}

// Joins the triangles `t` and `u` of one shell.
void joinTriangles(std::vector<int32_t>& parent, int32_t t, int32_t u) {
    const int32_t x = findRoot(parent, t), y = findRoot(parent, u);
    // The higher root always goes under the lower one, so parents never exceed their children, no
    // cycle can form, and a shell's root is its lowest triangle.
    if (x != y) parent[std::max(x, y)] = std::min(x, y);
}

// joinShells by sorting every edge: for a mesh whose corners hold so many triangles that
// looking through them would take longer (a hostile fan, a book of pages on one edge).
std::vector<int32_t> joinShellsBySort(const TriangleMesh& mesh) {
    const size_t n = mesh.triangles.size();
    std::vector<std::pair<uint64_t, uint32_t>> edges;
    edges.reserve(3 * n);
    for (size_t t = 0; t < n; ++t)
        for (int k = 0; k < 3; ++k) {
            const uint64_t a = uint32_t(mesh.triangles[t][k]);
            const uint64_t b = uint32_t(mesh.triangles[t][(k + 1) % 3]);
            // The lower vertex goes in the high 32 bits, so both directions of an edge give one
            // key: 3 to 7 and 7 to 3 are both 3 << 32 | 7.
            edges.push_back({std::min(a, b) << 32 | std::max(a, b), uint32_t(t)});
        }
    std::sort(edges.begin(), edges.end());
    std::vector<int32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    // Equal edges now sit in a run, and joining each entry to the one before it joins the whole
    // run, so an edge with a thousand triangles costs 999 joins rather than one for every pair.
    for (size_t e = 1; e < edges.size(); ++e)
        if (edges[e].first == edges[e - 1].first)
            joinTriangles(parent, int32_t(edges[e - 1].second), int32_t(edges[e].second));
    return parent;
}

// Each triangle's shell: parent[] after joining the triangles that share an edge, found among
// the triangles of the edge's corner that has fewer (sorting every edge took three times as
// long), while that looks at no more than kMostLookedAt triangles a triangle on average. An
// edge whose two ends are one vertex is shared by the triangles that repeat that vertex.
constexpr size_t kMostLookedAt = 64;
std::vector<int32_t> joinShells(const TriangleMesh& mesh) {
    const size_t n = mesh.triangles.size();
    // After the running sum, the triangles at vertex v fill around[first[v]] up to around[first[v
    // + 1]]. A triangle that repeats a vertex is listed there once for each corner, so 3 * n
    // entries are exactly enough.
    std::vector<uint32_t> first(mesh.points.size() + 1, 0), around(3 * n);
    for (const auto& t : mesh.triangles)
        for (int32_t v : t)
            ++first[size_t(v) + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    auto count = [&](int32_t v) { return first[size_t(v) + 1] - first[size_t(v)]; };
    // Counts the steps the joining loop below would take, before taking them. Where six triangles
    // meet at every vertex, a triangle costs 3 * 6 = 18, well under the limit.
    size_t work = 0;
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k)
            work += std::min(count(t[k]), count(t[(k + 1) % 3]));
    if (work > kMostLookedAt * n) return joinShellsBySort(mesh);
    // A copy to advance while placing, since `first` must still mark where each vertex's list
    // begins in the loops below.
    std::vector<uint32_t> at(first.begin(), first.end() - 1);
    for (size_t t = 0; t < n; ++t)
        for (int32_t v : mesh.triangles[t])
            around[at[size_t(v)]++] = uint32_t(t);
    std::vector<int32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    for (size_t t = 0; t < n; ++t)
        for (int k = 0; k < 3; ++k) {
            int32_t a = mesh.triangles[t][k], b = mesh.triangles[t][(k + 1) % 3];
            // Walks the list of the end with fewer triangles and tests them for the other end. The
            // swap must match the minimum summed into `work`, or that bound would not hold.
            if (count(b) < count(a)) std::swap(a, b);
            for (uint32_t i = first[size_t(a)]; i < first[size_t(a) + 1]; ++i) {
                const uint32_t u = around[i];
                const auto& o = mesh.triangles[u];
                const int has = (o[0] == b) + (o[1] == b) + (o[2] == b);
                // With u > t each pair is joined from its lower triangle only, and t skips itself.
                // When a == b, every triangle in the list holds the vertex once already, so only a
                // second occurrence shows the repeated edge.
                if (u > t && has >= (a == b ? 2 : 1)) joinTriangles(parent, int32_t(t), int32_t(u));
            }
        }
    return parent;
}

} // namespace

// Renumbers the triangles through `index`, which maps an old vertex to its new number, or to -1
// while it is unused. Every corner must be a valid index into the points, as nothing here checks
// it.
void dropUnusedVertices(TriangleMesh* mesh, VertexOrder order) {
    std::vector<int32_t> index;
    fillInHugePages(&index, mesh->points.size(), -1);
    MeshPoints points;
    reserveInHugePages(&points, mesh->points.size());
    if (order == VertexOrder::FirstUse) {
        for (auto& t : mesh->triangles)
            for (int32_t& v : t) {
                if (index[v] < 0) {
                    // Triangles (5, 2, 9) and (2, 5, 7) become (0, 1, 2) and (1, 0, 3), with the
                    // points in the order 5, 2, 9, 7.
                    index[v] = int32_t(points.size());
                    points.push_back(mesh->points[v]);
                }
                v = index[v];
            }
    } else {
        // Here 0 only marks a vertex as used. The next loop replaces each mark with the new
        // number, reading an entry before it writes it, so the real number 0 is not mistaken for a
        // mark. Used vertices 2, 5 and 9 become 0, 1 and 2, in their old order.
        for (const auto& t : mesh->triangles)
            for (int32_t v : t)
                index[v] = 0;
        for (size_t i = 0; i < mesh->points.size(); ++i)
            if (index[i] == 0) {
                index[i] = int32_t(points.size());
                points.push_back(mesh->points[i]);
            }
        for (auto& t : mesh->triangles)
            for (int32_t& v : t)
                v = index[v];
    }
    mesh->points = std::move(points);
}

// The largest piece is the one with the most triangles, whatever its area or volume; on a tie the
// lowest root wins, as max_element returns the first.
void keepLargestPiece(TriangleMesh* mesh) {
    std::vector<int32_t> parent = joinPieces(*mesh);
    std::vector<size_t> size;
    fillInHugePages(&size, mesh->points.size(), size_t(0));
    for (const auto& t : mesh->triangles)
        ++size[findRoot(parent, t[0])];
    // Without points max_element would return end(), which names no piece.
    if (size.empty()) return;
    const int32_t largest = int32_t(std::max_element(size.begin(), size.end()) - size.begin());
    std::erase_if(mesh->triangles, [&](const std::array<int32_t, 3>& t) {
        return findRoot(parent, t[0]) != largest;
    });
    // Comes last because `parent` is indexed by the old vertex numbers.
    dropUnusedVertices(mesh, VertexOrder::FirstUse);
}

void dropPiecesOfNoArea(TriangleMesh* mesh) {
    std::vector<int32_t> parent = joinPieces(*mesh);
    // A piece keeps its place if any of its triangles has an area.
    std::vector<bool> hasArea(mesh->points.size(), false);
    for (const auto& t : mesh->triangles) {
        const auto &p = mesh->points[size_t(t[0])], &q = mesh->points[size_t(t[1])],
                   &r = mesh->points[size_t(t[2])];
        const double u[3] = {double(q[0]) - p[0], double(q[1]) - p[1], double(q[2]) - p[2]};
        const double v[3] = {double(r[0]) - p[0], double(r[1]) - p[1], double(r[2]) - p[2]};
        // Half the length of this cross product is the triangle's area. It is compared with exact
        // zero, without a tolerance, so a thin sliver still keeps its piece.
        if (u[1] * v[2] - u[2] * v[1] != 0 || u[2] * v[0] - u[0] * v[2] != 0 ||
            u[0] * v[1] - u[1] * v[0] != 0)
            hasArea[size_t(findRoot(parent, t[0]))] = true;
    }
    const size_t before = mesh->triangles.size();
    std::erase_if(mesh->triangles, [&](const std::array<int32_t, 3>& t) {
        return !hasArea[size_t(findRoot(parent, t[0]))];
    });
    // When nothing was dropped the mesh is left as it was, unused vertices and numbering included.
    if (mesh->triangles.size() != before) dropUnusedVertices(mesh, VertexOrder::FirstUse);
}

std::vector<double> shellVolumes(const TriangleMesh& mesh, std::vector<uint32_t>* shellOf) {
    const size_t n = mesh.triangles.size();
    std::vector<int32_t> parent = joinShells(mesh);
    std::vector<uint32_t> own(n);
    std::vector<double> volumes;
    std::vector<int32_t> number(n, -1);
    for (size_t t = 0; t < n; ++t) {
        const int32_t r = findRoot(parent, int32_t(t));
        // Shells are numbered in the order their first triangles appear.
        if (number[r] < 0) {
            number[r] = int32_t(volumes.size());
            volumes.push_back(0);
        }
        own[t] = uint32_t(number[r]);
        const auto& tri = mesh.triangles[t];
        const auto &a = mesh.points[tri[0]], &b = mesh.points[tri[1]], &c = mesh.points[tri[2]];
        // The signed volume of the tetrahedron from the origin to the triangle: corners (1,0,0),
        // (0,1,0), (0,0,1) give 1/6. Over a closed shell the sum is the enclosed volume wherever
        // the origin lies, negative when the shell is wound the other way.
        volumes[own[t]] += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                            double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                            double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                           6.0;
    }
    if (shellOf) *shellOf = std::move(own);
    return volumes;
}

// Keeps the shell of greatest absolute volume and, if leastKept is positive, those that reach it.
// With volumes -5, 120, 8, 0.5 and leastKept 6, it keeps 120 and 8 and returns -5, 0.5.
std::vector<double> keepCleanShells(TriangleMesh* mesh, double leastKept,
                                    std::vector<double>* keptVolumes) {
    std::vector<uint32_t> shellOf;
    const std::vector<double> volumes = shellVolumes(*mesh, &shellOf);
    // Set in full first, so that it is right at both early returns, where no shell is dropped.
    if (keptVolumes) *keptVolumes = volumes;
    if (volumes.size() < 2) return {};
    size_t main = 0;
    for (size_t s = 1; s < volumes.size(); ++s)
        if (std::abs(volumes[s]) > std::abs(volumes[main])) main = s;
    std::vector<uint8_t> kept(volumes.size());
    std::vector<double> dropped;
    for (size_t s = 0; s < volumes.size(); ++s) {
        kept[s] = s == main || (leastKept > 0 && std::abs(volumes[s]) >= leastKept);
        if (!kept[s]) dropped.push_back(volumes[s]);
    }
    if (dropped.empty()) return {};
    if (keptVolumes) {
        keptVolumes->clear();
        for (size_t s = 0; s < volumes.size(); ++s)
            if (kept[s]) keptVolumes->push_back(volumes[s]);
    }
    // Compacts in place: `to` never passes t, so no triangle is overwritten before it is read, and
    // the order holds.
    size_t to = 0;
    for (size_t t = 0; t < mesh->triangles.size(); ++t)
        if (kept[shellOf[t]]) mesh->triangles[to++] = mesh->triangles[t];
    mesh->triangles.resize(to);
    dropUnusedVertices(mesh, VertexOrder::FirstUse);
    std::sort(dropped.begin(), dropped.end(),
              [](double a, double b) { return std::abs(a) > std::abs(b); });
    return dropped;
}
