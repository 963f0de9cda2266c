// Triangles that cross, found and mended: the last step on a surface, on its coordinates as
// written (single precision), so that booleans, offsets and CAD, which refuse a surface that
// passes through itself, take it as it is.
//
// Smoothing folds a few thin sheets, and simplification, which guards only against flipping a
// triangle within its vertex's ring, lets a collapse push a sheet through a distant one. Both
// leave spots a few millimetres across. Each is mended where it is: the vertices of the
// crossing triangles and their rings are relaxed toward their neighbours' mean, a ring wider
// every second round, and a spot that meets more after a round is put back as it was. A
// tangle of tiny triangles loses its shortest edges too, where the link condition keeps the
// surface a closed manifold, and a round of such collapses is kept only if less meets after
// it. What smoothing crumpled, relaxing (which is smoothing) may not undo: such a spot is cut
// out and its border capped by a fan, where the cap meets nothing. Two sheets pressed through
// each other (the walls of a sulcus), where a cap of one cuts the other, are moved back along
// their normals, then capped again. What is left is counted.
//
// Crossings are found on a grid of cells about three triangles across, each pair of triangles
// once (in the first cell that both boxes share), with orientation tests in double precision
// whose error is bounded (Shewchuk's static filter); a sign within the bound counts as a touch,
// so a doubtful pair is mended rather than passed.

#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"
#include "base/worker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace {

// Rounds of relaxing before the spots left are capped; each reaches one ring further every
// second round. On a real T1 more rounds mend no more: what four leave, capping must. A tangle
// of tiny triangles that relaxing folds flat rather than apart (a thin sheet, which relaxing
// thins further) loses its shortest edges instead, from round kCollapseFrom on.
constexpr int kRounds = 4;
// A spot reaches at most this many rings beyond its crossing triangles: wider, a round's search
// covers much of a crumpled surface, and relaxing wide folds thin sheets into each other.
constexpr int kMostRings = 3;
constexpr int kCollapseFrom = 3;
// A round of collapses finds every crossing anew, at the cost of the first search: a few.
constexpr int kMostCollapseRounds = 3;
// A spot that no round mended is capped, at most this many rings around its crossings: wider,
// a cap would flatten what is a shape rather than a tangle.
constexpr int kMostCapRings = 4;
// Before it is capped, a spot's crossing corners are moved back along their normals by these
// steps in turn (mm), 1.4 mm at most: smoothing pushes the two walls of a sulcus through each
// other by about that much, and each moved back comes apart from the other. Passes of moving
// back and capping run while they mend anything, at most kLastPasses.
constexpr double kRetreatSteps[] = {0.2, 0.4, 0.8};
constexpr int kLastPasses = 5;
// Passes of relaxing a round, and how far each moves a vertex toward its neighbours' mean.
constexpr int kPassesARound = 3;
constexpr double kRelax = 0.5;
// A triangle whose area is below this (mm2) is as good as none: collinear corners, which the
// tools that refuse crossings refuse too.
constexpr double kLeastArea = 1e-10;

using Point = std::array<float, 3>;

// The sign of the determinant of (a - d, b - d, c - d): positive when d lies below the plane
// of a, b, c seen counter-clockwise. 0 where double precision cannot tell.
int orient(const Point& a, const Point& b, const Point& c, const Point& d) {
    const double adx = double(a[0]) - d[0], ady = double(a[1]) - d[1], adz = double(a[2]) - d[2];
    const double bdx = double(b[0]) - d[0], bdy = double(b[1]) - d[1], bdz = double(b[2]) - d[2];
    const double cdx = double(c[0]) - d[0], cdy = double(c[1]) - d[1], cdz = double(c[2]) - d[2];
    const double bc = bdy * cdz - bdz * cdy, ca = cdy * adz - cdz * ady, ab = ady * bdz - adz * bdy;
    const double det = adx * bc + bdx * ca + cdx * ab;
    const double permanent = (std::abs(bdy * cdz) + std::abs(bdz * cdy)) * std::abs(adx) +
                             (std::abs(cdy * adz) + std::abs(cdz * ady)) * std::abs(bdx) +
                             (std::abs(ady * bdz) + std::abs(adz * bdy)) * std::abs(cdx);
    // (7 + 56 eps) eps: the bound on the error of this very sum of products.
    const double bound = 7.7715611723761027e-16 * permanent;
    return det > bound ? 1 : det < -bound ? -1 : 0;
}

// Whether segment ab meets triangle uvw (touching counts), where they are not in one plane.
bool segmentMeets(const Point& a, const Point& b, const Point& u, const Point& v, const Point& w) {
    const int sa = orient(u, v, w, a), sb = orient(u, v, w, b);
    if ((sa > 0 && sb > 0) || (sa < 0 && sb < 0)) return false;
    if (sa == 0 && sb == 0) return false; // in the plane: left to the planar test
    const int s1 = orient(a, b, u, v), s2 = orient(a, b, v, w), s3 = orient(a, b, w, u);
    return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

// Whether two triangles with corners in one plane overlap beyond the corners they share: an
// edge of one crossing an edge of the other, or a corner of one inside the other, in the
// projection that drops the plane normal's largest axis.
bool planarOverlap(const std::array<Point, 3>& s, const std::array<Point, 3>& t,
                   const std::array<bool, 3>& sharedS, const std::array<bool, 3>& sharedT) {
    double n[3];
    const double ux = double(s[1][0]) - s[0][0], uy = double(s[1][1]) - s[0][1],
                 uz = double(s[1][2]) - s[0][2];
    const double vx = double(s[2][0]) - s[0][0], vy = double(s[2][1]) - s[0][1],
                 vz = double(s[2][2]) - s[0][2];
    n[0] = std::abs(uy * vz - uz * vy), n[1] = std::abs(uz * vx - ux * vz),
    n[2] = std::abs(ux * vy - uy * vx);
    const int drop = n[0] >= n[1] && n[0] >= n[2] ? 0 : n[1] >= n[2] ? 1 : 2;
    const int x = (drop + 1) % 3, y = (drop + 2) % 3;
    auto side = [&](const Point& a, const Point& b, const Point& c) {
        const double d = (double(b[x]) - a[x]) * (double(c[y]) - a[y]) -
                         (double(b[y]) - a[y]) * (double(c[x]) - a[x]);
        return d > 0 ? 1 : d < 0 ? -1 : 0;
    };
    // Proper crossings of edges that share no corner.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int i2 = (i + 1) % 3, j2 = (j + 1) % 3;
            if (sharedS[i] || sharedS[i2] || sharedT[j] || sharedT[j2]) continue;
            if (side(s[i], s[i2], t[j]) * side(s[i], s[i2], t[j2]) < 0 &&
                side(t[j], t[j2], s[i]) * side(t[j], t[j2], s[i2]) < 0)
                return true;
        }
    auto inside = [&](const Point& p, const std::array<Point, 3>& tri) {
        const int a = side(tri[0], tri[1], p), b = side(tri[1], tri[2], p),
                  c = side(tri[2], tri[0], p);
        return (a > 0 && b > 0 && c > 0) || (a < 0 && b < 0 && c < 0);
    };
    for (int i = 0; i < 3; ++i)
        if ((!sharedS[i] && inside(s[i], t)) || (!sharedT[i] && inside(t[i], s))) return true;
    return false;
}

// Whether triangles f and g of the mesh cross or touch anywhere but at the corners and edges
// they share.
bool trianglesMeet(const TriangleMesh& m, size_t f, size_t g) {
    const auto &tf = m.triangles[f], &tg = m.triangles[g];
    const std::array<Point, 3> s = {m.points[tf[0]], m.points[tf[1]], m.points[tf[2]]};
    const std::array<Point, 3> t = {m.points[tg[0]], m.points[tg[1]], m.points[tg[2]]};
    std::array<bool, 3> sharedS = {false, false, false}, sharedT = {false, false, false};
    int shared = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (tf[i] == tg[j]) sharedS[i] = sharedT[j] = true, ++shared;
    if (shared >= 3) return true; // the same triangle twice
    // Each one's corners against the other's plane: all strictly on one side, no meeting. A
    // shared corner lies in the plane (its determinant is exactly 0), and is not tested.
    int count[3] = {0, 0, 0}; // below, in, above
    for (int i = 0; i < 3; ++i)
        ++count[sharedT[i] ? 1 : orient(s[0], s[1], s[2], t[i]) + 1];
    if (count[1] == 3) return planarOverlap(s, t, sharedS, sharedT);
    if (count[1] == shared && (count[0] == 0 || count[2] == 0)) return false;
    if (shared == 2) return false; // two faces on an edge, not in one plane, only hinge on it
    int count2[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        ++count2[sharedS[i] ? 1 : orient(t[0], t[1], t[2], s[i]) + 1];
    if (count2[1] == shared && (count2[0] == 0 || count2[2] == 0)) return false;
    // Otherwise an edge of one meets the other; with a shared corner, only the edge opposite it
    // can (the others start at that corner, which both hold).
    for (int i = 0; i < 3; ++i) {
        const int i2 = (i + 1) % 3;
        if (!(sharedS[i] || sharedS[i2]) && segmentMeets(s[i], s[i2], t[0], t[1], t[2]))
            return true;
        if (!(sharedT[i] || sharedT[i2]) && segmentMeets(t[i], t[i2], s[0], s[1], s[2]))
            return true;
    }
    return false;
}

struct Box {
    float lo[3], hi[3];
};

// Each triangle's box, and the sum of their sides.
std::vector<Box> boxesOf(const TriangleMesh& m, double* extent) {
    std::vector<Box> boxes(m.triangles.size());
    *extent = 0;
    for (size_t t = 0; t < boxes.size(); ++t) {
        Box& b = boxes[t];
        for (int a = 0; a < 3; ++a) {
            b.lo[a] = std::min({m.points[m.triangles[t][0]][a], m.points[m.triangles[t][1]][a],
                                m.points[m.triangles[t][2]][a]});
            b.hi[a] = std::max({m.points[m.triangles[t][0]][a], m.points[m.triangles[t][1]][a],
                                m.points[m.triangles[t][2]][a]});
            *extent += double(b.hi[a]) - b.lo[a];
        }
    }
    return boxes;
}

// Cells of about three triangles' boxes on a side (the mean box side, three times), keyed by
// their three indices.
struct Cells {
    double size = 1;
    int64_t at(float x) const { return int64_t(std::floor(double(x) / size)); }
    static uint64_t key(int64_t i, int64_t j, int64_t k) {
        return (uint64_t(i & 0x1fffff) << 42) | (uint64_t(j & 0x1fffff) << 21) |
               uint64_t(k & 0x1fffff);
    }
    // Each cell that a box meets: a box that spans many (a long sliver) is in each of them.
    template <typename Use> void eachCell(const Box& b, const Use& use) const {
        for (int64_t i = at(b.lo[0]); i <= at(b.hi[0]); ++i)
            for (int64_t j = at(b.lo[1]); j <= at(b.hi[1]); ++j)
                for (int64_t k = at(b.lo[2]); k <= at(b.hi[2]); ++k)
                    use(key(i, j, k));
    }
};

// (cell, triangle) for every cell of every box, sorted by cell; with `dirty`, only the cells
// that a dirty triangle reaches are worth a look.
std::vector<std::pair<uint64_t, uint32_t>>
cellEntries(const std::vector<Box>& boxes, const Cells& cells, const std::vector<uint8_t>* dirty) {
    std::vector<uint64_t> reached;
    if (dirty) {
        for (size_t t = 0; t < boxes.size(); ++t)
            if ((*dirty)[t]) cells.eachCell(boxes[t], [&](uint64_t c) { reached.push_back(c); });
        std::sort(reached.begin(), reached.end());
        reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    }
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    entries.reserve(dirty ? 64 * reached.size() : 4 * boxes.size());
    for (size_t t = 0; t < boxes.size(); ++t)
        cells.eachCell(boxes[t], [&](uint64_t c) {
            if (!dirty || std::binary_search(reached.begin(), reached.end(), c))
                entries.push_back({c, uint32_t(t)});
        });
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The pairs of triangles whose boxes overlap, each once, and which meet; with `moved`, only
// pairs of which one triangle has a corner marked there. On two threads for a large mesh (the
// cells split between them).
std::vector<std::pair<uint32_t, uint32_t>> findMeetingPairs(const TriangleMesh& m,
                                                            const std::vector<uint8_t>* moved) {
    const size_t n = m.triangles.size();
    double extent = 0;
    const std::vector<Box> boxes = boxesOf(m, &extent);
    Cells grid;
    grid.size = std::max(3 * extent / std::max<double>(1, 3.0 * double(n)), 1e-6);
    std::vector<uint8_t> dirty(n, moved == nullptr);
    if (moved)
        for (size_t t = 0; t < n; ++t)
            for (int32_t v : m.triangles[t])
                dirty[t] |= (*moved)[size_t(v)];
    const auto entries = cellEntries(boxes, grid, moved ? &dirty : nullptr);
    std::vector<size_t> starts;
    for (size_t e = 0; e < entries.size(); ++e)
        if (e == 0 || entries[e].first != entries[e - 1].first) starts.push_back(e);
    starts.push_back(entries.size());
    // Each box's first cell: the first cell two boxes share is the larger of theirs, axis by
    // axis (the floor is monotonic), with no floor taken per pair.
    std::vector<std::array<int64_t, 3>> firstCell(n);
    for (size_t t = 0; t < n; ++t)
        for (int a = 0; a < 3; ++a)
            firstCell[t][a] = grid.at(boxes[t].lo[a]);
    std::vector<std::pair<uint32_t, uint32_t>> found[2];
    auto work = [&](size_t from, size_t to, int half) {
        auto* out = &found[half];
        std::vector<uint32_t> here;
        for (size_t c = from; c < to; ++c) {
            const uint64_t key = entries[starts[c]].first;
            here.clear();
            for (size_t x = starts[c]; x < starts[c + 1]; ++x)
                here.push_back(entries[x].second);
            for (size_t x = 0; x < here.size(); ++x) {
                const uint32_t f = here[x];
                const Box& bf = boxes[f];
                for (size_t y = x + 1; y < here.size(); ++y) {
                    const uint32_t g = here[y];
                    if (!dirty[f] && !dirty[g]) continue;
                    const Box& bg = boxes[g];
                    if (bf.lo[0] > bg.hi[0] || bg.lo[0] > bf.hi[0] || bf.lo[1] > bg.hi[1] ||
                        bg.lo[1] > bf.hi[1] || bf.lo[2] > bg.hi[2] || bg.lo[2] > bf.hi[2])
                        continue;
                    // Only in the first cell that both boxes share.
                    const auto &cf = firstCell[f], &cg = firstCell[g];
                    if (Cells::key(std::max(cf[0], cg[0]), std::max(cf[1], cg[1]),
                                   std::max(cf[2], cg[2])) != key)
                        continue;
                    if (trianglesMeet(m, f, g)) out->push_back({std::min(f, g), std::max(f, g)});
                }
            }
        }
    };
    const size_t cells = starts.size() - 1;
    inTwoHalves(cells, entries.size() >= kTwoThreadsFromPoints ? 2 : SIZE_MAX, work);
    std::vector<std::pair<uint32_t, uint32_t>>& pairs = found[0];
    pairs.insert(pairs.end(), found[1].begin(), found[1].end());
    return pairs;
}

double twiceArea(const TriangleMesh& m, const std::array<int32_t, 3>& t) {
    const Point &a = m.points[t[0]], &b = m.points[t[1]], &c = m.points[t[2]];
    const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    return std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                      u[0] * v[1] - u[1] * v[0]);
}

// Each vertex's neighbours through the triangles' edges, as one flat table.
struct Rings {
    std::vector<uint32_t> begin, next;
};
Rings ringsOf(const TriangleMesh& m) {
    Rings r;
    r.begin.assign(m.points.size() + 1, 0);
    for (const auto& t : m.triangles)
        for (int k = 0; k < 3; ++k)
            r.begin[size_t(t[k]) + 1] += 2;
    std::partial_sum(r.begin.begin(), r.begin.end(), r.begin.begin());
    r.next.resize(r.begin.back());
    std::vector<uint32_t> fill(r.begin.begin(), r.begin.end() - 1);
    for (const auto& t : m.triangles)
        for (int k = 0; k < 3; ++k) {
            r.next[fill[t[k]]++] = uint32_t(t[(k + 1) % 3]);
            r.next[fill[t[k]]++] = uint32_t(t[(k + 2) % 3]);
        }
    return r;
}

// The marked vertices grown by `rings` rings (marked too), as a list.
std::vector<uint32_t> growSpots(const Rings& r, std::vector<uint8_t>* marked, int rings) {
    std::vector<uint32_t> spot;
    for (size_t v = 0; v < marked->size(); ++v)
        if ((*marked)[v]) spot.push_back(uint32_t(v));
    for (int ring = 0; ring < rings; ++ring) {
        const size_t before = spot.size();
        for (size_t s = 0; s < before; ++s)
            for (uint32_t e = r.begin[spot[s]]; e < r.begin[spot[s] + 1]; ++e)
                if (!(*marked)[r.next[e]]) {
                    (*marked)[r.next[e]] = 1;
                    spot.push_back(r.next[e]);
                }
    }
    return spot;
}

// Each spot vertex's spot: the pieces of the marked vertices, joined through the rings.
std::vector<uint32_t> spotsOf(const Rings& r, const std::vector<uint8_t>& marked,
                              const std::vector<uint32_t>& spot) {
    constexpr uint32_t kNone = ~0u;
    std::vector<uint32_t> id(marked.size(), kNone);
    uint32_t next = 0;
    std::vector<uint32_t> todo;
    for (uint32_t seed : spot) {
        if (id[seed] != kNone) continue;
        id[seed] = next;
        todo.push_back(seed);
        while (!todo.empty()) {
            const uint32_t v = todo.back();
            todo.pop_back();
            for (uint32_t e = r.begin[v]; e < r.begin[v + 1]; ++e)
                if (marked[r.next[e]] && id[r.next[e]] == kNone) {
                    id[r.next[e]] = next;
                    todo.push_back(r.next[e]);
                }
        }
        ++next;
    }
    return id;
}

// Relaxes the spot's vertices toward their neighbours' mean.
void relax(TriangleMesh* m, const Rings& r, const std::vector<uint32_t>& spot) {
    std::vector<Point> moved(spot.size());
    for (int pass = 0; pass < kPassesARound; ++pass) {
        for (size_t s = 0; s < spot.size(); ++s) {
            const uint32_t v = spot[s];
            double mean[3] = {0, 0, 0};
            const uint32_t count = r.begin[v + 1] - r.begin[v];
            for (uint32_t e = r.begin[v]; e < r.begin[v + 1]; ++e)
                for (int a = 0; a < 3; ++a)
                    mean[a] += m->points[r.next[e]][a];
            for (int a = 0; a < 3; ++a) {
                const double p = m->points[v][a];
                moved[s][a] = count ? float(p + kRelax * (mean[a] / count - p)) : float(p);
            }
        }
        for (size_t s = 0; s < spot.size(); ++s)
            m->points[spot[s]] = moved[s];
    }
}

// Moves the spot's vertices back along their normals (into the solid) by `step`: two sheets
// that smoothing pushed through each other, each moved back, come apart.
void retreat(TriangleMesh* m, const std::vector<uint32_t>& spot, double step) {
    std::vector<uint8_t> in(m->points.size(), 0);
    for (uint32_t v : spot)
        in[v] = 1;
    std::vector<std::array<double, 3>> normal(m->points.size(), {0, 0, 0});
    for (const auto& t : m->triangles) {
        if (!in[size_t(t[0])] && !in[size_t(t[1])] && !in[size_t(t[2])]) continue;
        const Point &a = m->points[t[0]], &b = m->points[t[1]], &c = m->points[t[2]];
        const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
        const double w[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                             u[0] * w[1] - u[1] * w[0]};
        for (int32_t v : t)
            for (int k = 0; k < 3; ++k)
                normal[size_t(v)][k] += n[k];
    }
    for (uint32_t v : spot) {
        const auto& n = normal[v];
        const double length = std::hypot(n[0], n[1], n[2]);
        if (length == 0) continue;
        for (int k = 0; k < 3; ++k)
            m->points[v][k] = float(m->points[v][k] - step * n[k] / length);
    }
}

// Whether edge ab can be collapsed and the surface stay a closed manifold: a and b share just
// the two neighbours across the edge (the link condition), and neither is left with fewer
// than three triangles.
bool collapsible(const Rings& r, uint32_t a, uint32_t b) {
    if (r.begin[a + 1] - r.begin[a] < 8 || r.begin[b + 1] - r.begin[b] < 8) return false;
    std::vector<uint32_t> na(r.next.begin() + r.begin[a], r.next.begin() + r.begin[a + 1]);
    std::vector<uint32_t> nb(r.next.begin() + r.begin[b], r.next.begin() + r.begin[b + 1]);
    std::sort(na.begin(), na.end()), std::sort(nb.begin(), nb.end());
    na.erase(std::unique(na.begin(), na.end()), na.end());
    nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
    std::vector<uint32_t> both;
    std::set_intersection(na.begin(), na.end(), nb.begin(), nb.end(), std::back_inserter(both));
    return both.size() == 2;
}

// Collapses the shortest edge of each crossing pair's triangles where that keeps the surface
// closed, each vertex once a round, onto the edge's midpoint; marks what moved.
void collapseTangles(TriangleMesh* m, const Rings& r,
                     const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                     std::vector<uint8_t>* marked) {
    std::vector<int32_t> onto(m->points.size(), -1);
    std::vector<uint8_t> used(m->points.size(), 0);
    for (const auto& [f, g] : pairs) {
        // The six edges, shortest first; the first that can go, goes.
        std::array<std::pair<double, std::pair<uint32_t, uint32_t>>, 6> edges;
        for (int e = 0; e < 6; ++e) {
            const auto& t = m->triangles[e < 3 ? f : g];
            const uint32_t u = uint32_t(t[e % 3]), v = uint32_t(t[(e + 1) % 3]);
            const Point &p = m->points[u], &q = m->points[v];
            edges[e] = {std::hypot(double(p[0]) - q[0], double(p[1]) - q[1], double(p[2]) - q[2]),
                        {u, v}};
        }
        std::sort(edges.begin(), edges.end());
        uint32_t a = 0, b = 0;
        bool found = false;
        for (const auto& [length, edge] : edges)
            if (!used[edge.first] && !used[edge.second] &&
                collapsible(r, edge.first, edge.second)) {
                a = edge.first, b = edge.second, found = true;
                break;
            }
        if (!found) continue;
        // The rings of both are spent for this round: their neighbours' links change.
        for (uint32_t v : {a, b})
            for (uint32_t e = r.begin[v]; e < r.begin[v + 1]; ++e)
                used[r.next[e]] = 1;
        used[a] = used[b] = 1;
        for (int c = 0; c < 3; ++c)
            m->points[a][c] = float(0.5 * (double(m->points[a][c]) + m->points[b][c]));
        onto[b] = int32_t(a);
        (*marked)[a] = 1;
    }
    size_t to = 0;
    for (size_t t = 0; t < m->triangles.size(); ++t) {
        auto tri = m->triangles[t];
        for (int32_t& v : tri)
            if (onto[size_t(v)] >= 0) v = onto[size_t(v)];
        if (tri[0] != tri[1] && tri[1] != tri[2] && tri[0] != tri[2]) m->triangles[to++] = tri;
    }
    m->triangles.resize(to);
}

} // namespace

size_t countCrossings(const TriangleMesh& mesh) {
    return findMeetingPairs(mesh, nullptr).size();
}

namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Flat triangles, their corners marked.
size_t markFlat(const TriangleMesh& m, std::vector<uint8_t>* marked) {
    size_t flat = 0;
    for (const auto& t : m.triangles)
        if (twiceArea(m, t) < 2 * kLeastArea) {
            ++flat;
            for (int32_t v : t)
                (*marked)[size_t(v)] = 1;
        }
    return flat;
}

// One round on the spots around `pairs` (all that meet, each with a corner marked): relaxed,
// and each spot that meets more after it put back as it was. Returns what meets after.
template <typename Move>
Pairs moveRound(TriangleMesh* m, const Rings& r, const Pairs& pairs, std::vector<uint8_t> marked,
                int rings, const Move& move) {
    for (const auto& [f, g] : pairs)
        for (uint32_t t : {f, g})
            for (int32_t v : m->triangles[t])
                marked[size_t(v)] = 1;
    const std::vector<uint32_t> spot = growSpots(r, &marked, rings);
    const std::vector<uint32_t> id = spotsOf(r, marked, spot);
    uint32_t spots = 0;
    for (uint32_t v : spot)
        spots = std::max(spots, id[v] + 1);
    // A pair is counted against the spot of its first corner in one.
    auto spotOf = [&](const std::pair<uint32_t, uint32_t>& p) {
        for (uint32_t t : {p.first, p.second})
            for (int32_t v : m->triangles[t])
                if (marked[size_t(v)]) return id[size_t(v)];
        return spots;
    };
    std::vector<long> change(spots + 1, 0);
    for (const auto& p : pairs)
        --change[spotOf(p)];
    std::vector<Point> saved(spot.size());
    for (size_t s = 0; s < spot.size(); ++s)
        saved[s] = m->points[spot[s]];
    move(m, spot);
    for (const auto& p : findMeetingPairs(*m, &marked))
        ++change[spotOf(p)];
    for (size_t s = 0; s < spot.size(); ++s)
        if (change[id[spot[s]]] > 0) m->points[spot[s]] = saved[s];
    return findMeetingPairs(*m, &marked);
}

// The spots that capping replaces: the triangles whose three corners are marked, each with
// the piece of marked vertices it lies in (kNoSpot outside).
constexpr uint32_t kNoSpot = ~0u;
std::vector<uint32_t> spotOfTriangles(const TriangleMesh& m, const Rings& r,
                                      const std::vector<uint8_t>& marked,
                                      const std::vector<uint32_t>& spot) {
    const std::vector<uint32_t> id = spotsOf(r, marked, spot);
    std::vector<uint32_t> of(m.triangles.size(), kNoSpot);
    for (size_t t = 0; t < of.size(); ++t) {
        const auto& tri = m.triangles[t];
        if (marked[size_t(tri[0])] && marked[size_t(tri[1])] && marked[size_t(tri[2])])
            of[t] = id[size_t(tri[0])];
    }
    return of;
}

// The loops that bound a spot's triangles, each in the triangles' own direction; none where
// a corner starts two of its border edges (the spot is pinched there) or the spot has no
// border (it is a whole shell).
std::vector<std::vector<uint32_t>> bordersOf(const TriangleMesh& m,
                                             const std::vector<uint32_t>& triangles,
                                             std::vector<uint32_t>* pinched) {
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (uint32_t t : triangles)
        for (int k = 0; k < 3; ++k)
            edges.push_back({uint32_t(m.triangles[t][k]), uint32_t(m.triangles[t][(k + 1) % 3])});
    std::sort(edges.begin(), edges.end());
    std::vector<std::pair<uint32_t, uint32_t>> border;
    for (const auto& [a, b] : edges)
        if (!std::binary_search(edges.begin(), edges.end(), std::make_pair(b, a)))
            border.push_back({a, b});
    for (size_t e = 1; e < border.size(); ++e)
        if (border[e].first == border[e - 1].first) pinched->push_back(border[e].first);
    if (!pinched->empty()) return {};
    std::vector<std::vector<uint32_t>> loops;
    std::vector<uint8_t> walked(border.size(), 0);
    for (size_t start = 0; start < border.size(); ++start) {
        if (walked[start]) continue;
        std::vector<uint32_t> loop;
        for (size_t e = start; !walked[e];) {
            walked[e] = 1;
            loop.push_back(border[e].first);
            const auto next = std::lower_bound(border.begin(), border.end(),
                                               std::make_pair(border[e].second, 0u));
            if (next == border.end() || next->first != border[e].second) return {};
            e = size_t(next - border.begin());
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

// The mesh with the chosen spots' triangles replaced by caps: a fan from each border loop's
// centre. The surface stays closed. `capOf` gets each new triangle's spot.
TriangleMesh capped(const TriangleMesh& m, const std::vector<uint32_t>& spotOf,
                    const std::vector<std::vector<std::vector<uint32_t>>>& loops,
                    const std::vector<uint8_t>& chosen, std::vector<uint32_t>* capOf) {
    TriangleMesh out;
    out.points = m.points;
    capOf->clear();
    for (size_t t = 0; t < m.triangles.size(); ++t)
        if (spotOf[t] == kNoSpot || !chosen[spotOf[t]]) {
            out.triangles.push_back(m.triangles[t]);
            capOf->push_back(kNoSpot);
        }
    for (size_t s = 0; s < loops.size(); ++s) {
        if (!chosen[s]) continue;
        for (const auto& loop : loops[s]) {
            double mean[3] = {0, 0, 0};
            for (uint32_t v : loop)
                for (int a = 0; a < 3; ++a)
                    mean[a] += m.points[v][a];
            const int32_t centre = int32_t(out.points.size());
            out.points.push_back({float(mean[0] / double(loop.size())),
                                  float(mean[1] / double(loop.size())),
                                  float(mean[2] / double(loop.size()))});
            for (size_t i = 0; i < loop.size(); ++i) {
                out.triangles.push_back(
                    {int32_t(loop[i]), int32_t(loop[(i + 1) % loop.size()]), centre});
                capOf->push_back(uint32_t(s));
            }
        }
    }
    return out;
}

// The last resort for what relaxing and collapsing left: each spot (the crossing and flat
// triangles, grown by `rings` rings) is cut out and its border capped by a fan, where the
// cap meets nothing. A tangle smoothing crumpled is a millimetre or two across; its cap lies
// as near to it. Returns how many spots were capped.
size_t capSpots(TriangleMesh* m, const Pairs& pairs, int rings) {
    const Rings r = ringsOf(*m);
    std::vector<uint8_t> marked(m->points.size(), 0);
    markFlat(*m, &marked);
    for (const auto& [f, g] : pairs)
        for (uint32_t t : {f, g})
            for (int32_t v : m->triangles[t])
                marked[size_t(v)] = 1;
    std::vector<uint32_t> spot = growSpots(r, &marked, rings);
    std::vector<uint32_t> spotOf;
    std::vector<std::vector<uint32_t>> members;
    std::vector<std::vector<std::vector<uint32_t>>> loops;
    std::vector<uint8_t> chosen;
    // A spot pinched at a corner (its triangles there not one fan) takes that corner's ring
    // too, a few times over.
    for (int widen = 0; widen < kMostCapRings; ++widen) {
        spotOf = spotOfTriangles(*m, r, marked, spot);
        members.clear();
        for (size_t t = 0; t < spotOf.size(); ++t)
            if (spotOf[t] != kNoSpot) {
                if (members.size() <= spotOf[t]) members.resize(spotOf[t] + 1);
                members[spotOf[t]].push_back(uint32_t(t));
            }
        loops.assign(members.size(), {});
        chosen.assign(members.size(), 0);
        std::vector<uint32_t> pinched;
        for (size_t s = 0; s < members.size(); ++s) {
            if (!members[s].empty()) loops[s] = bordersOf(*m, members[s], &pinched);
            chosen[s] = !loops[s].empty();
        }
        if (pinched.empty()) break;
        for (uint32_t v : pinched)
            for (uint32_t e = r.begin[v]; e < r.begin[v + 1]; ++e)
                if (!marked[r.next[e]]) marked[r.next[e]] = 1, spot.push_back(r.next[e]);
    }
    // Capped where it can be; a cap that meets anything (another sheet, or itself, where the
    // loop is crumpled) is left out, and the others tried again without it, until every cap
    // kept meets nothing: a spot left as it was may cross a neighbour's cap.
    std::vector<uint32_t> capOf;
    for (;;) {
        TriangleMesh trial = capped(*m, spotOf, loops, chosen, &capOf);
        std::vector<uint8_t> moved(trial.points.size(), 0);
        for (size_t t = 0; t < trial.triangles.size(); ++t)
            if (capOf[t] != kNoSpot)
                for (int32_t v : trial.triangles[t])
                    moved[size_t(v)] = 1;
        bool left = false;
        for (const auto& [f, g] : findMeetingPairs(trial, &moved))
            for (uint32_t t : {f, g})
                if (capOf[t] != kNoSpot) left = true, chosen[capOf[t]] = 0;
        if (left) continue;
        const size_t count = size_t(std::count(chosen.begin(), chosen.end(), 1));
        if (count > 0) *m = std::move(trial);
        return count;
    }
}

// One last pass on what the rounds left: each spot's crossing corners moved back along their
// normals a little further each time (each kept only where less meets after it; not in the
// first pass, where a tangle is capped as it is), then the spots capped, one to four rings
// wide. Returns whether anything was capped; *pairs and *flat are what meets after.
bool retreatAndCap(TriangleMesh* m, bool retreating, Pairs* pairs, size_t* flat, size_t* capped) {
    for (double step : kRetreatSteps) {
        if (pairs->empty() || !retreating) break;
        const Rings r = ringsOf(*m);
        *pairs = moveRound(m, r, *pairs, std::vector<uint8_t>(m->points.size(), 0), 0,
                           [&](TriangleMesh* mesh, const std::vector<uint32_t>& spot) {
                               retreat(mesh, spot, step);
                           });
    }
    std::vector<uint8_t> marked(m->points.size(), 0);
    *flat = markFlat(*m, &marked);
    bool any = false;
    for (int wide = 1; wide <= kMostCapRings && !(pairs->empty() && *flat == 0); ++wide) {
        const size_t caps = capSpots(m, *pairs, wide);
        if (caps == 0) continue;
        *capped += caps, any = true;
        *pairs = findMeetingPairs(*m, nullptr);
        marked.assign(m->points.size(), 0);
        *flat = markFlat(*m, &marked);
    }
    return any;
}

} // namespace

CrossingsMended mendCrossings(TriangleMesh* mesh) {
    CrossingsMended result;
    if (mesh->triangles.empty()) return result;
    Rings rings = ringsOf(*mesh);
    std::vector<uint8_t> marked(mesh->points.size(), 0);
    Pairs pairs = findMeetingPairs(*mesh, nullptr);
    size_t flat = markFlat(*mesh, &marked);
    result.found = pairs.size(), result.flat = flat;
    bool collapsed = false;
    int round = 0, collapseAt = kCollapseFrom, collapseTries = 0, idle = 0;
    size_t fewest = pairs.size() + flat;
    // Until nothing meets, the rounds run out, or three in a row mend nothing more.
    for (; round < kRounds && !(pairs.empty() && flat == 0) && idle < 3; ++round) {
        const size_t meeting = pairs.size() + flat;
        idle = meeting < fewest ? 0 : idle + (round > 0);
        fewest = std::min(fewest, meeting);
        // A round of collapses is kept only when less meets after it, and tried again three
        // rounds after one that was not. (Collapses renumber the triangles: what meets is
        // found anew.)
        TriangleMesh before;
        if (round >= collapseAt && !pairs.empty() && collapseTries < kMostCollapseRounds) {
            ++collapseTries;
            before = *mesh;
            collapseTangles(mesh, rings, pairs, &marked);
            rings = ringsOf(*mesh);
            marked.resize(mesh->points.size(), 0);
            pairs = findMeetingPairs(*mesh, nullptr);
        }
        Pairs after = moveRound(
            mesh, rings, pairs, marked, std::min(1 + round / 2, kMostRings),
            [&](TriangleMesh* m, const std::vector<uint32_t>& spot) { relax(m, rings, spot); });
        marked.assign(mesh->points.size(), 0);
        const size_t flatAfter = markFlat(*mesh, &marked);
        if (!before.triangles.empty() && after.size() + flatAfter >= meeting) {
            *mesh = std::move(before);
            rings = ringsOf(*mesh);
            marked.assign(mesh->points.size(), 0);
            pairs = findMeetingPairs(*mesh, nullptr);
            flat = markFlat(*mesh, &marked);
            collapseAt = round + 3;
            continue;
        }
        collapsed |= !before.triangles.empty();
        pairs = std::move(after), flat = flatAfter;
    }
    // What is left is moved back and capped, until a pass mends nothing more.
    for (int pass = 0; pass < kLastPasses && !(pairs.empty() && flat == 0); ++pass) {
        const size_t before = pairs.size() + flat;
        collapsed |= retreatAndCap(mesh, pass > 0, &pairs, &flat, &result.capped);
        if (pass > 0 && pairs.size() + flat >= before) break;
    }
    result.left = pairs.size() + flat;
    result.rounds = round;
    if (collapsed) dropUnusedVertices(mesh, VertexOrder::FirstUse);
    return result;
}
