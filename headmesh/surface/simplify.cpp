// What headmesh does to a triangle mesh between reading it and writing the viewer's file.

#include "headmesh/headmesh.h"
#include "mesh/huge_pages.h"
#include "mesh/mesh.h"
#include "mesh/view_geometry.h"
#include "mesh/worker.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <numeric>
#include <tuple>
#include <sys/stat.h>

namespace {

int findRoot(std::vector<int32_t>& parent, int32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

// meshoptimizer's working tables, in huge pages like ours.
void* allocateInHugePages(size_t bytes) {
    void* block = ::operator new(bytes);
    adviseHugePages(block, bytes);
    return block;
}

void release(void* block) {
    ::operator delete(block);
}

} // namespace

void dropUnusedVertices(TriangleMesh* mesh, VertexOrder order) {
    std::vector<int32_t> index;
    fillInHugePages(&index, mesh->points.size(), -1);
    std::vector<std::array<float, 3>> points;
    reserveInHugePages(&points, mesh->points.size());
    if (order == VertexOrder::FirstUse) {
        for (auto& t : mesh->triangles)
            for (int32_t& v : t) {
                if (index[v] < 0) {
                    index[v] = int32_t(points.size());
                    points.push_back(mesh->points[v]);
                }
                v = index[v];
            }
    } else {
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

void keepLargestPiece(TriangleMesh* mesh) {
    std::vector<int32_t> parent;
    fillInHugePages(&parent, mesh->points.size(), 0);
    std::iota(parent.begin(), parent.end(), 0);
    for (const auto& t : mesh->triangles) {
        int32_t a = findRoot(parent, t[0]);
        for (int k = 1; k < 3; ++k) {
            int32_t b = findRoot(parent, t[k]);
            if (a != b) parent[b] = a;
        }
    }
    std::vector<size_t> size;
    fillInHugePages(&size, mesh->points.size(), size_t(0));
    for (const auto& t : mesh->triangles)
        ++size[findRoot(parent, t[0])];
    if (size.empty()) return;
    const int32_t largest = int32_t(std::max_element(size.begin(), size.end()) - size.begin());
    std::erase_if(mesh->triangles, [&](const std::array<int32_t, 3>& t) {
        return findRoot(parent, t[0]) != largest;
    });
    dropUnusedVertices(mesh, VertexOrder::FirstUse);
}

namespace {

// The triangles around one edge of four or more, sorted by angle about it, and the two ways
// of pairing them so that each pair runs along the edge both ways: each triangle that runs
// from the edge's lower vertex joined to its neighbour before it, or after it.
struct CrowdedEdge {
    std::vector<uint32_t> around; // half-edges
    uint32_t lower = 0;           // the edge's lower vertex
};

// Half-edge h = 3 * triangle + corner runs from that corner to the next.
int32_t fromOf(const TriangleMesh& m, size_t h) {
    return m.triangles[h / 3][h % 3];
}
int32_t toOf(const TriangleMesh& m, size_t h) {
    return m.triangles[h / 3][(h % 3 + 1) % 3];
}

// Pairs the edge's triangles one way (`after` false: each with the one before it) into
// `twin`; false when they do not alternate in direction, which leaves `twin` as it was.
bool pairAround(const TriangleMesh& m, const CrowdedEdge& e, bool after,
                std::vector<int64_t>* twin) {
    const size_t n = e.around.size();
    for (size_t k = 0; k < n; ++k) {
        const bool up = uint32_t(fromOf(m, e.around[k])) == e.lower;
        const bool nextUp = uint32_t(fromOf(m, e.around[(k + 1) % n])) == e.lower;
        if (up == nextUp) return false;
    }
    for (size_t k = 0; k < n; ++k) {
        const uint32_t h = e.around[k];
        if (uint32_t(fromOf(m, h)) != e.lower) continue;
        const uint32_t other = e.around[after ? (k + 1) % n : (k + n - 1) % n];
        (*twin)[h] = other, (*twin)[other] = h;
    }
    return true;
}

// Where the triangles around an edge do not alternate in direction (parts overlap there, or
// the surface folds over itself), still pairs each that runs from the lower vertex with one
// that runs the other way: any such pairing closes the surface. Going round from a place
// where as many of each have been met, the k-th of one way with the k-th of the other
// (`inOrder`), or each with the nearest unpaired one after it, as brackets match. False when
// the two directions are not as many.
bool pairFolded(const TriangleMesh& m, const CrowdedEdge& e, bool inOrder,
                std::vector<int64_t>* twin) {
    const size_t n = e.around.size();
    // Start just after the lowest point of the running count, so that no bracket closes
    // before it opens.
    long balance = 0, lowest = 0;
    size_t start = 0;
    for (size_t k = 0; k < n; ++k) {
        balance += uint32_t(fromOf(m, e.around[k])) == e.lower ? 1 : -1;
        if (balance < lowest) lowest = balance, start = k + 1;
    }
    if (balance != 0) return false;
    std::vector<uint32_t> open;
    size_t next = 0; // in order: the first of `open` not yet paired
    for (size_t k = 0; k < n; ++k) {
        const uint32_t h = e.around[(start + k) % n];
        if (uint32_t(fromOf(m, h)) == e.lower) {
            open.push_back(h);
            continue;
        }
        const uint32_t other = inOrder ? open[next++] : open.back();
        if (!inOrder) open.pop_back();
        (*twin)[h] = other, (*twin)[other] = h;
    }
    return true;
}

// Pairs the triangles around a crowded edge the first way (`first`) or the other.
bool pairCrowded(const TriangleMesh& m, const CrowdedEdge& e, bool first,
                 std::vector<int64_t>* twin) {
    return pairAround(m, e, !first, twin) || pairFolded(m, e, first, twin);
}

// The triangles with each vertex replaced by one copy per fan of corners joined through
// twinned edges; *points gets the copies' positions appended.
std::vector<std::array<int32_t, 3>> splitByFans(const TriangleMesh& m,
                                                const std::vector<int64_t>& twin,
                                                std::vector<std::array<float, 3>>* points) {
    const size_t halves = m.triangles.size() * 3;
    std::vector<uint32_t> parent(halves);
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](uint32_t c) {
        while (parent[c] != c)
            c = parent[c] = parent[parent[c]];
        return c;
    };
    // h starts at its own corner; its twin ends there, at the corner after the twin's.
    for (size_t h = 0; h < halves; ++h)
        if (twin[h] >= 0) {
            const size_t t = size_t(twin[h]);
            parent[find(uint32_t(h))] = find(uint32_t(t / 3 * 3 + (t % 3 + 1) % 3));
        }
    std::vector<std::array<int32_t, 3>> out = m.triangles;
    std::vector<int64_t> copyOf(halves, -1);
    std::vector<uint8_t> taken(points->size(), 0);
    for (size_t c = 0; c < halves; ++c) {
        const uint32_t root = find(uint32_t(c));
        int32_t& v = out[c / 3][c % 3];
        if (copyOf[root] < 0) {
            if (taken[size_t(v)]) {
                copyOf[root] = int64_t(points->size());
                points->push_back((*points)[size_t(v)]);
                taken.push_back(1);
            } else {
                copyOf[root] = v;
                taken[size_t(v)] = 1;
            }
        }
        v = int32_t(copyOf[root]);
    }
    return out;
}

// Whether the edge's triangles, renumbered, still share both corners of the edge.
bool stillCrowded(const std::vector<std::array<int32_t, 3>>& triangles, const CrowdedEdge& e) {
    std::vector<std::pair<int32_t, int32_t>> ends;
    for (uint32_t h : e.around) {
        const auto& t = triangles[h / 3];
        const int32_t a = t[h % 3], b = t[(h % 3 + 1) % 3];
        ends.push_back({std::min(a, b), std::max(a, b)});
    }
    std::sort(ends.begin(), ends.end());
    for (size_t k = 2; k < ends.size(); ++k)
        if (ends[k] == ends[k - 2]) return true;
    return false;
}

// Where parts still share an edge after their vertices were parted (they are one piece at
// both ends of it, as in a pinched handle), splits each pair of triangles beyond the first
// at a new vertex in the middle of the edge, so the pairs no longer share it: two triangles
// more for each, in the same places, wound the same way.
void splitSharedEdges(const TriangleMesh& m, const std::vector<CrowdedEdge>& crowded,
                      const std::vector<int64_t>& twin,
                      std::vector<std::array<int32_t, 3>>* triangles,
                      std::vector<std::array<float, 3>>* points) {
    std::vector<bool> split(triangles->size(), false);
    // Splits the triangle of half-edge h at the new vertex `middle` of its edge.
    auto splitAt = [&](uint32_t h, int32_t middle) {
        auto& t = (*triangles)[h / 3];
        const int32_t a = t[h % 3], b = t[(h % 3 + 1) % 3], c = t[(h % 3 + 2) % 3];
        t = {a, middle, c};
        triangles->push_back({middle, b, c});
    };
    for (const CrowdedEdge& e : crowded) {
        if (!stillCrowded(*triangles, e)) continue;
        std::vector<std::pair<int32_t, int32_t>> seen;
        for (uint32_t h : e.around) {
            if (uint32_t(fromOf(m, h)) != e.lower || twin[h] < 0) continue;
            const uint32_t other = uint32_t(twin[h]);
            const auto& t = (*triangles)[h / 3];
            const int32_t a = t[h % 3], b = t[(h % 3 + 1) % 3];
            const std::pair<int32_t, int32_t> ends{std::min(a, b), std::max(a, b)};
            if (std::find(seen.begin(), seen.end(), ends) == seen.end()) {
                seen.push_back(ends);
                continue;
            }
            // A triangle split before has other corners where its half-edges were.
            if (split[h / 3] || split[other / 3]) continue;
            split[h / 3] = split[other / 3] = true;
            const auto &pa = (*points)[size_t(a)], &pb = (*points)[size_t(b)];
            points->push_back({(pa[0] + pb[0]) / 2, (pa[1] + pb[1]) / 2, (pa[2] + pb[2]) / 2});
            const int32_t middle = int32_t(points->size() - 1);
            splitAt(h, middle);
            splitAt(other, middle);
        }
    }
}

} // namespace

void separateTouchingParts(TriangleMesh* mesh) {
    const TriangleMesh& m = *mesh;
    const size_t halves = m.triangles.size() * 3;
    std::vector<std::pair<uint64_t, uint32_t>> edges;
    edges.reserve(halves);
    for (size_t h = 0; h < halves; ++h) {
        const uint32_t a = uint32_t(fromOf(m, h)), b = uint32_t(toOf(m, h));
        edges.push_back({uint64_t(std::min(a, b)) << 32 | std::max(a, b), uint32_t(h)});
    }
    std::sort(edges.begin(), edges.end());
    std::vector<int64_t> twin(halves, -1);
    std::vector<CrowdedEdge> crowded;
    bool anyCrowded = false;
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j].first == edges[i].first)
            ++j;
        if (j - i == 2) {
            const uint32_t h0 = edges[i].second, h1 = edges[i + 1].second;
            if (fromOf(m, h0) == toOf(m, h1)) twin[h0] = h1, twin[h1] = h0;
        } else if (j - i > 2 && (j - i) % 2 == 0) {
            // Sorted by the angle of each triangle's third corner about the edge.
            CrowdedEdge e;
            e.lower = uint32_t(edges[i].first >> 32);
            const auto& pa = m.points[e.lower];
            const auto& pb = m.points[uint32_t(edges[i].first)];
            double axis[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
            const double length = std::hypot(axis[0], axis[1], axis[2]);
            std::vector<std::pair<double, uint32_t>> around;
            double u1[3] = {0, 0, 0}, u2[3] = {0, 0, 0};
            for (size_t k = i; k < j && length > 0; ++k) {
                const uint32_t h = edges[k].second;
                const auto& pc = m.points[size_t(m.triangles[h / 3][(h % 3 + 2) % 3])];
                double w[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
                const double along =
                    (w[0] * axis[0] + w[1] * axis[1] + w[2] * axis[2]) / (length * length);
                for (int c = 0; c < 3; ++c)
                    w[c] -= along * axis[c];
                if (k == i) {
                    const double wl = std::hypot(w[0], w[1], w[2]);
                    for (int c = 0; c < 3; ++c)
                        u1[c] = wl > 0 ? w[c] / wl : 0;
                    u2[0] = (axis[1] * u1[2] - axis[2] * u1[1]) / length;
                    u2[1] = (axis[2] * u1[0] - axis[0] * u1[2]) / length;
                    u2[2] = (axis[0] * u1[1] - axis[1] * u1[0]) / length;
                }
                around.push_back({std::atan2(w[0] * u2[0] + w[1] * u2[1] + w[2] * u2[2],
                                             w[0] * u1[0] + w[1] * u1[1] + w[2] * u1[2]),
                                  h});
            }
            std::sort(around.begin(), around.end());
            for (const auto& [angle, h] : around)
                e.around.push_back(h);
            // A triangle that runs from the lower vertex has its normal toward larger angles:
            // the solid behind it lies toward smaller ones, bounded by the one before it.
            if (!e.around.empty() && pairCrowded(m, e, true, &twin)) crowded.push_back(e);
            anyCrowded = true;
        }
        i = j;
    }
    if (!anyCrowded) return;
    // Where the solid's own pairing still leaves the parts joined at a corner (their fans run
    // into each other around it), the other pairing parts them; try it, edge by edge, while
    // it helps.
    std::vector<std::array<float, 3>> points = m.points;
    std::vector<std::array<int32_t, 3>> triangles = splitByFans(m, twin, &points);
    for (int round = 0; round < 3; ++round) {
        bool changed = false;
        for (const CrowdedEdge& e : crowded)
            if (stillCrowded(triangles, e)) changed |= pairCrowded(m, e, round % 2 != 0, &twin);
        if (!changed) break;
        std::vector<std::array<float, 3>> again = m.points;
        std::vector<std::array<int32_t, 3>> retried = splitByFans(m, twin, &again);
        size_t before = 0, after = 0;
        for (const CrowdedEdge& e : crowded)
            before += stillCrowded(triangles, e), after += stillCrowded(retried, e);
        if (after >= before) break;
        triangles.swap(retried);
        points.swap(again);
    }
    splitSharedEdges(m, crowded, twin, &triangles, &points);
    mesh->triangles.swap(triangles);
    mesh->points.swap(points);
}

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
    std::vector<unsigned int> out;
    fillInHugePages(&out, part.size(), 0u);
    out.resize(meshopt_simplify(out.data(), part.data(), part.size(), &points[0][0], points.size(),
                                sizeof(points[0]), target * 3, 1.0f, options, nullptr));
    for (unsigned int& v : out)
        v = global[v];
    return out;
}

// Collapsing the edges of a thin part can fold it flat into triangles on the same corners,
// facing each other. A pair of them, one wound each way, encloses nothing, and dropping both
// takes one use of each edge in each direction, so a closed surface stays closed. Triangles on
// the same corners beyond such pairs are kept. Triangles with a repeated corner are dropped.
void dropFacingPairs(TriangleMesh* mesh) {
    struct Face {
        std::array<int32_t, 3> corners; // sorted
        bool reversed;                  // wound the other way from the sorted order
        uint32_t index;
    };
    std::vector<Face> faces;
    std::vector<bool> drop(mesh->triangles.size(), false);
    for (size_t i = 0; i < mesh->triangles.size(); ++i) {
        const auto& t = mesh->triangles[i];
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) {
            drop[i] = true;
            continue;
        }
        // Rotated so that the least corner comes first, the winding shows in the other two.
        const int first = int(std::min_element(t.begin(), t.end()) - t.begin());
        const int32_t b = t[(first + 1) % 3], c = t[(first + 2) % 3];
        faces.push_back({{t[first], std::min(b, c), std::max(b, c)}, b > c, uint32_t(i)});
    }
    std::sort(faces.begin(), faces.end(), [](const Face& x, const Face& y) {
        return std::tie(x.corners, x.reversed) < std::tie(y.corners, y.reversed);
    });
    for (size_t begin = 0, end = 0; begin < faces.size(); begin = end) {
        size_t reversed = 0;
        for (end = begin; end < faces.size() && faces[end].corners == faces[begin].corners; ++end)
            reversed += faces[end].reversed;
        // The group is sorted with its forward faces first: pair the last forward ones with
        // the first reversed ones.
        const size_t forward = end - begin - reversed, pairs = std::min(forward, reversed);
        for (size_t k = 0; k < pairs; ++k) {
            drop[faces[begin + forward - 1 - k].index] = true;
            drop[faces[begin + forward + k].index] = true;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < mesh->triangles.size(); ++i)
        if (!drop[i]) mesh->triangles[kept++] = mesh->triangles[i];
    mesh->triangles.resize(kept);
}

} // namespace

void simplifyMesh(TriangleMesh* mesh, size_t targetTriangles) {
    if (mesh->triangles.size() <= targetTriangles) return;
    meshopt_setAllocator(allocateInHugePages, release);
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

bool isClosed(const TriangleMesh& mesh) {
    if (mesh.triangles.empty()) return false;
    // Each vertex's outgoing edges, in one flat table: a linear pass instead of a map. Counted
    // into end[v + 1] and summed, end[v] is where v's edges begin; placing each edge moves it
    // on, so that it ends where v's edges end, and v's begin where v - 1's end.
    const size_t n = mesh.points.size();
    std::vector<uint32_t> end;
    fillInHugePages(&end, n + 1, 0u);
    for (const auto& t : mesh.triangles) {
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
        for (int k = 0; k < 3; ++k)
            ++end[size_t(t[k]) + 1];
    }
    std::partial_sum(end.begin(), end.end(), end.begin());
    std::vector<int32_t> to;
    fillInHugePages(&to, end[n], 0);
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k)
            to[end[size_t(t[k])]++] = t[(k + 1) % 3];
    auto begin = [&](size_t v) { return v == 0 ? 0u : end[v - 1]; };
    // No directed edge twice, and each edge to a higher vertex has its reverse. That covers the
    // edges down too: every corner gives its vertex one edge in and one out, so the edges
    // without a reverse would form cycles, and a cycle has an edge up.
    for (size_t v = 0; v < n; ++v)
        for (uint32_t e = begin(v); e < end[v]; ++e) {
            const int32_t b = to[e];
            for (uint32_t f = e + 1; f < end[v]; ++f)
                if (to[f] == b) return false;
            if (size_t(b) < v) continue;
            bool reverse = false;
            for (uint32_t f = begin(size_t(b)); f < end[size_t(b)] && !reverse; ++f)
                reverse = size_t(to[f]) == v;
            if (!reverse) return false;
        }
    return true;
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

void fitToView(TriangleMesh* mesh) {
    if (mesh->points.empty()) return;
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
        lo[a] = hi[a] = mesh->points[0][a];
    for (const auto& p : mesh->points)
        for (int a = 0; a < 3; ++a)
            lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    // The viewer centres x and z on the bounding box, so the fitted mesh is centred there too.
    const double cx = (double(lo[0]) + hi[0]) / 2, cz = (double(lo[2]) + hi[2]) / 2;
    const double margin = 4.0;
    const double bottom = view::kCaptionTop + margin, top = view::kOrthoHalfHeight - margin;
    const double halfWidth = view::kOrthoHalfWidth - margin;
    const double placeY = view::kPlacement[1];
    // A point p becomes s * (p - c) + (0, lift, 0). Its height on screen does not depend on
    // the spin: s * A + lift * cos + placeY, with A = y cos - (z - cz) sin.
    double minA = 1e300, maxA = -1e300;
    for (const auto& p : mesh->points) {
        double a = p[1] * kCos - (p[2] - cz) * kSin;
        minA = std::min(minA, a), maxA = std::max(maxA, a);
    }
    double scale = maxA > minA ? (top - bottom) / (maxA - minA) : 1e300;
    // With the heights centred between bottom and top, lift = L0 - s * M, and the depth after
    // the tilt is s * E + K; the distance from the spin axis, hypot(s * X, s * E + K), bounds
    // the point's x on screen at every angle. Each point then allows any scale up to the
    // larger root of s^2 (X^2 + E^2) + 2 s E K + K^2 - H^2 = 0.
    const double l0 = ((top + bottom) / 2 - placeY) / kCos, m = (maxA + minA) / (2 * kCos);
    const double k = l0 * kSin;
    for (const auto& p : mesh->points) {
        const double x = p[0] - cx;
        const double e = p[1] * kSin + (p[2] - cz) * kCos - m * kSin;
        const double q = x * x + e * e;
        if (q == 0) continue;
        const double root =
            (-e * k + std::sqrt(e * e * k * k - q * (k * k - halfWidth * halfWidth))) / q;
        scale = std::min(scale, root);
    }
    if (!(scale < 1e300)) scale = 1; // a single point
    const double lift = l0 - scale * m;
    for (auto& p : mesh->points)
        p = {float(scale * (p[0] - cx)), float(scale * p[1] + lift), float(scale * (p[2] - cz))};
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
    double radius = 0, top = -1e300, bottom = 1e300;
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

bool sameFile(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
