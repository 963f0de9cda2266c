// The simplifier's repair: what edge collapses do to a closed surface, undone by renumbering.
// meshoptimizer has no hook to refuse a collapse that brings two parts of the surface together
// or folds a thin part flat, so its output is mended afterwards.

#include "headmesh/surface/surface.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <tuple>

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
MeshTriangles splitByFans(const TriangleMesh& m, const std::vector<int64_t>& twin,
                          MeshPoints* points) {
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
    MeshTriangles out = m.triangles;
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
bool stillCrowded(const MeshTriangles& triangles, const CrowdedEdge& e) {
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
                      const std::vector<int64_t>& twin, MeshTriangles* triangles,
                      MeshPoints* points) {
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

namespace {

// Every half-edge under its undirected edge's key (lower vertex, higher vertex), sorted, so
// that the half-edges of one edge lie together. Counted into a bucket per lower vertex in the
// order of the half-edges, then each bucket (a vertex's few edges) sorted: the order a sort of
// them all gives, in a third of its time.
std::vector<std::pair<uint64_t, uint32_t>> sortedEdges(const TriangleMesh& m) {
    const size_t halves = m.triangles.size() * 3;
    std::vector<uint32_t> first(m.points.size() + 1, 0);
    for (size_t h = 0; h < halves; ++h)
        ++first[size_t(std::min(fromOf(m, h), toOf(m, h))) + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<uint32_t> at(first.begin(), first.end() - 1);
    std::vector<std::pair<uint64_t, uint32_t>> edges(halves);
    for (size_t h = 0; h < halves; ++h) {
        const uint32_t a = uint32_t(fromOf(m, h)), b = uint32_t(toOf(m, h));
        edges[at[std::min(a, b)]++] = {uint64_t(std::min(a, b)) << 32 | std::max(a, b),
                                       uint32_t(h)};
    }
    for (size_t v = 0; v + 1 < first.size(); ++v)
        std::sort(edges.begin() + first[v], edges.begin() + first[v + 1]);
    return edges;
}

// The crowded edge of half-edges edges[i, j), its triangles sorted by the angle of each one's
// third corner about the edge.
CrowdedEdge aroundEdge(const TriangleMesh& m,
                       const std::vector<std::pair<uint64_t, uint32_t>>& edges, size_t i,
                       size_t j) {
    CrowdedEdge e;
    e.lower = uint32_t(edges[i].first >> 32);
    const auto& pa = m.points[e.lower];
    const auto& pb = m.points[uint32_t(edges[i].first)];
    double axis[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    const double length = std::hypot(axis[0], axis[1], axis[2]);
    std::vector<std::pair<double, uint32_t>> around;
    double u1[3] = {0, 0, 0}, u2[3] = {0, 0, 0};
    // An edge of no length (a scan's value exactly at the iso-value puts several corners on
    // one grid point) has no angles about it: its triangles keep their order, all at angle 0,
    // and are paired by direction alone, which still closes the surface.
    if (!(length > 0))
        for (size_t k = i; k < j; ++k)
            around.push_back({0.0, edges[k].second});
    for (size_t k = i; k < j && length > 0; ++k) {
        const uint32_t h = edges[k].second;
        const auto& pc = m.points[size_t(m.triangles[h / 3][(h % 3 + 2) % 3])];
        double w[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
        const double along = (w[0] * axis[0] + w[1] * axis[1] + w[2] * axis[2]) / (length * length);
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
    return e;
}

// Pairs each half-edge with its twin: an edge of two triangles that run along it both ways
// directly, a crowded edge (four, six, ...) as the solid pairs its triangles, collected in
// *crowded. Returns whether there was any crowded edge.
bool pairEdges(const TriangleMesh& m, std::vector<int64_t>* twin,
               std::vector<CrowdedEdge>* crowded) {
    const std::vector<std::pair<uint64_t, uint32_t>> edges = sortedEdges(m);
    bool anyCrowded = false;
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j].first == edges[i].first)
            ++j;
        if (j - i == 2) {
            const uint32_t h0 = edges[i].second, h1 = edges[i + 1].second;
            if (fromOf(m, h0) == toOf(m, h1)) (*twin)[h0] = h1, (*twin)[h1] = h0;
        } else if (j - i > 2 && (j - i) % 2 == 0) {
            CrowdedEdge e = aroundEdge(m, edges, i, j);
            // A triangle that runs from the lower vertex has its normal toward larger angles:
            // the solid behind it lies toward smaller ones, bounded by the one before it.
            if (!e.around.empty() && pairCrowded(m, e, true, twin)) crowded->push_back(e);
            anyCrowded = true;
        }
        i = j;
    }
    return anyCrowded;
}

// Where the solid's own pairing still leaves the parts joined at a corner (their fans run into
// each other around it), the other pairing parts them; tries it, edge by edge, while it helps.
void retryPairings(const TriangleMesh& m, const std::vector<CrowdedEdge>& crowded,
                   std::vector<int64_t>* twin, MeshTriangles* triangles, MeshPoints* points) {
    for (int round = 0; round < 3; ++round) {
        // The pairing that made *triangles: splitSharedEdges reads the two together.
        const std::vector<int64_t> kept = *twin;
        bool changed = false;
        for (const CrowdedEdge& e : crowded)
            if (stillCrowded(*triangles, e)) changed |= pairCrowded(m, e, round % 2 != 0, twin);
        if (!changed) break;
        MeshPoints again = m.points;
        MeshTriangles retried = splitByFans(m, *twin, &again);
        size_t before = 0, after = 0;
        for (const CrowdedEdge& e : crowded)
            before += stillCrowded(*triangles, e), after += stillCrowded(retried, e);
        if (after >= before) {
            *twin = kept;
            break;
        }
        triangles->swap(retried);
        points->swap(again);
    }
}

} // namespace

void separateTouchingParts(TriangleMesh* mesh) {
    const TriangleMesh& m = *mesh;
    std::vector<int64_t> twin(m.triangles.size() * 3, -1);
    std::vector<CrowdedEdge> crowded;
    if (!pairEdges(m, &twin, &crowded)) return;
    MeshPoints points = m.points;
    MeshTriangles triangles = splitByFans(m, twin, &points);
    retryPairings(m, crowded, &twin, &triangles, &points);
    splitSharedEdges(m, crowded, twin, &triangles, &points);
    mesh->triangles.swap(triangles);
    mesh->points.swap(points);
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

void separateCoincidentCorners(TriangleMesh* mesh) {
    std::vector<uint32_t> order(mesh->points.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return mesh->points[a] < mesh->points[b]; });
    // Every vertex at a shared position but the first moves.
    struct Toward {
        double sum[3] = {0, 0, 0};
        int corners = 0;
        int steps = 1;
    };
    std::vector<Toward> toward;
    std::vector<uint32_t> moving(mesh->points.size(), UINT32_MAX);
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && mesh->points[order[j]] == mesh->points[order[i]])
            ++j;
        for (size_t k = i + 1; k < j; ++k) {
            moving[order[k]] = uint32_t(toward.size());
            toward.push_back({});
            // The k-th copy moves k steps: copies whose fans point alike still part.
            toward.back().steps = int(k - i);
        }
        i = j;
    }
    if (toward.empty()) return;
    // Toward the mean of the other corners of its own triangles: into its own fan, away from
    // the parts that touch it there.
    for (const auto& t : mesh->triangles)
        for (int c = 0; c < 3; ++c) {
            const uint32_t m = moving[size_t(t[c])];
            if (m == UINT32_MAX) continue;
            for (int other : {(c + 1) % 3, (c + 2) % 3}) {
                for (int a = 0; a < 3; ++a)
                    toward[m].sum[a] += mesh->points[size_t(t[other])][a];
                ++toward[m].corners;
            }
        }
    for (size_t v = 0; v < mesh->points.size(); ++v) {
        if (moving[v] == UINT32_MAX) continue;
        auto& p = mesh->points[v];
        const Toward& w = toward[moving[v]];
        double d[3];
        for (int a = 0; a < 3; ++a)
            d[a] = w.sum[a] / w.corners - p[a];
        double length = std::hypot(d[0], d[1], d[2]);
        // A fan of no area (its corners all on one grid point) points nowhere: any direction
        // parts the copies, which are one only in position.
        if (!(length > 0)) d[0] = d[1] = d[2] = 1, length = std::sqrt(3.0);
        for (int a = 0; a < 3; ++a)
            p[a] = float(p[a] + w.steps * kCornerSeparation * d[a] / length);
    }
}
