// Smoothing a marching-cubes surface: the slice terraces go, the size and the thin parts stay.
//
// Plain Laplacian passes remove the terraces (a few voxels across) quickly, but shrink
// everything curved: a ball a little, a rod 2 mm across down to a line. Taubin's and
// windowed-sinc filters undo the shrinking of large shapes only. So after every few passes
// each vertex is moved back along its normal by the local mean of how far the vertices around
// it moved along theirs. A terrace's steps move some vertices in and some out, a mean of about
// nothing, and stay smoothed; a rod's or a ridge's vertices all move in, and are put back.

#include "headmesh/surface/surface.h"
#include "base/huge_pages.h"
#include "base/worker.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

using Points = MeshPoints;

// Each pass moves a vertex most of the way to the mean of its neighbours.
constexpr float kStep = 0.8f;
// Passes between two corrections: few enough that a thin part has not yet collapsed.
constexpr int kPassesPerRound = 5;
// The local mean is a low-pass filter on the surface: a Chebyshev polynomial in W, the step
// that averages each vertex with its neighbours. Of degree 6 and passing W's eigenvalues above
// 1 - kPassBand, it spreads a vertex's movement as far as 15 plain averaging steps do (the
// same second moment) in 6 steps, and damps what those damp to 18 % at most.
constexpr int kSpreadSteps = 6;
constexpr double kPassBand = 0.077;
// Below this many vertices one core does it all.
constexpr size_t kSplitAbove = 100000;

// Each vertex's neighbours along edges, in one flat table. On a closed surface each edge runs
// from each of its two vertices in exactly one triangle, so a vertex's neighbours are the
// corners that follow it in its triangles, each met once: no sorting. (At a border a vertex
// misses the neighbour across its incoming border edge, which only weighs it a little less.)
struct Neighbours {
    std::vector<uint32_t> begin; // vertex v's neighbours are list[begin[v]] to list[begin[v + 1]]
    std::vector<int32_t> list;
};

Neighbours neighboursOf(const TriangleMesh& mesh) {
    const size_t n = mesh.points.size();
    Neighbours nb;
    fillInHugePages(&nb.begin, n + 1, 0u);
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k)
            ++nb.begin[size_t(t[k]) + 1];
    std::partial_sum(nb.begin.begin(), nb.begin.end(), nb.begin.begin());
    fillInHugePages(&nb.list, nb.begin[n], 0);
    std::vector<uint32_t> at(nb.begin.begin(), nb.begin.end() - 1);
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k)
            nb.list[at[size_t(t[k])]++] = t[(k + 1) % 3];
    return nb;
}

// job(first, last) over the vertices [0, n), in two halves on two threads when n is large.
template <typename Job> void overVertices(size_t n, const Job& job) {
    if (n <= kSplitAbove) {
        job(size_t(0), n);
        return;
    }
    const size_t half = n / 2;
    Worker second([&] { job(half, n); });
    job(size_t(0), half);
    if (!second.started()) job(half, n);
}

// One Laplacian pass from `in` to `out`.
void averagePass(const Neighbours& nb, const Points& in, Points* out) {
    overVertices(in.size(), [&](size_t first, size_t last) {
        for (size_t v = first; v < last; ++v) {
            const uint32_t b = nb.begin[v], e = nb.begin[v + 1];
            float mean[3] = {0, 0, 0};
            for (uint32_t i = b; i < e; ++i) {
                const auto& p = in[size_t(nb.list[i])];
                mean[0] += p[0], mean[1] += p[1], mean[2] += p[2];
            }
            const float share = b == e ? 0.0f : kStep / float(e - b);
            const float keep = b == e ? 1.0f : 1 - kStep;
            for (int c = 0; c < 3; ++c)
                (*out)[v][c] = keep * in[v][c] + share * mean[c];
        }
    });
}

// Adds each face's area-weighted normal to its corners, for the faces [first, last).
void addFaceNormals(const TriangleMesh& m, size_t first, size_t last, Points* normals) {
    for (size_t i = first; i < last; ++i) {
        const auto& t = m.triangles[i];
        const auto &a = m.points[size_t(t[0])], &b = m.points[size_t(t[1])],
                   &c = m.points[size_t(t[2])];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const float f[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                            u[0] * w[1] - u[1] * w[0]};
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d)
                (*normals)[size_t(t[k])][d] += f[d];
    }
}

// Area-weighted vertex normals of unit length (zero where the faces around cancel out): each
// half of the faces adds into a table of its own, and the two are summed.
void vertexNormals(const TriangleMesh& m, Points* normals, Points* spare) {
    const size_t faces = m.triangles.size(), half = faces / 2;
    std::fill(normals->begin(), normals->end(), std::array<float, 3>{0, 0, 0});
    std::fill(spare->begin(), spare->end(), std::array<float, 3>{0, 0, 0});
    {
        Worker second([&] { addFaceNormals(m, half, faces, spare); });
        addFaceNormals(m, 0, half, normals);
        if (!second.started()) addFaceNormals(m, half, faces, spare);
    }
    overVertices(normals->size(), [&](size_t first, size_t last) {
        for (size_t v = first; v < last; ++v) {
            auto& n = (*normals)[v];
            const auto& o = (*spare)[v];
            n[0] += o[0], n[1] += o[1], n[2] += o[2];
            const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            const float inverse = length > 0 ? 1 / length : 0;
            n[0] *= inverse, n[1] *= inverse, n[2] *= inverse;
        }
    });
}

// The tables a smoothing works in, made once.
struct Work {
    Neighbours nb;
    Points before; // where the vertices were when the round began
    Points other;  // the second table of a pass, and of the normals
    Points normals;
    std::vector<float> along, spare, older; // movement along the normal, and the spread's
};

// Replaces `values` with their local mean: y = T(aW + b) x / T(a + b) for the Chebyshev
// polynomial T of degree kSpreadSteps, which maps W's stop band [-1, 1 - kPassBand] onto
// [-1, 1] and keeps a constant as it is. Each step is one averaging and the three-term
// recurrence, with every term divided by T's value at 1 to keep the numbers near 1.
void spreadLocally(const Neighbours& nb, std::vector<float>* values, std::vector<float>* next,
                   std::vector<float>* older) {
    const double low = -1, high = 1 - kPassBand;
    const double a = 2 / (high - low), b = -(high + low) / (high - low), top = a + b;
    double before = 1, now = top; // T's values at 1 of the last two degrees
    std::vector<float>&y = *values, &z = *next, &x = *older;
    for (int degree = 1; degree <= kSpreadSteps; ++degree) {
        const double after = degree == 1 ? top : 2 * top * now - before;
        // The next term is g (a W y + b y) - back x, with x the term before y.
        const double g = degree == 1 ? 1 / top : 2 * now / after;
        const float grow = float(g * a), shift = float(g * b);
        const float back = float(degree == 1 ? 0 : before / after);
        overVertices(y.size(), [&](size_t first, size_t last) {
            for (size_t v = first; v < last; ++v) {
                const uint32_t begin = nb.begin[v], end = nb.begin[v + 1];
                float sum = y[v];
                for (uint32_t i = begin; i < end; ++i)
                    sum += y[size_t(nb.list[i])];
                const float mean = sum / float(end - begin + 1);
                z[v] = grow * mean + shift * y[v] - (degree == 1 ? 0.0f : back * x[v]);
            }
        });
        if (degree > 1) before = now, now = after;
        x.swap(y);
        y.swap(z);
    }
}

// Moves each vertex back along its normal by the local mean of how far the vertices moved
// along theirs since the round began.
void restoreLocalVolume(const TriangleMesh& mesh, Work* w, Points* points) {
    vertexNormals(mesh, &w->normals, &w->other);
    const size_t n = points->size();
    overVertices(n, [&](size_t first, size_t last) {
        for (size_t v = first; v < last; ++v) {
            const auto &p = (*points)[v], &q = w->before[v], &u = w->normals[v];
            w->along[v] = (p[0] - q[0]) * u[0] + (p[1] - q[1]) * u[1] + (p[2] - q[2]) * u[2];
        }
    });
    spreadLocally(w->nb, &w->along, &w->spare, &w->older);
    overVertices(n, [&](size_t first, size_t last) {
        for (size_t v = first; v < last; ++v)
            for (int c = 0; c < 3; ++c)
                (*points)[v][c] -= w->along[v] * w->normals[v][c];
    });
}

} // namespace

void smoothSurface(TriangleMesh* mesh, int passes, const Progress& progress) {
    // The neighbour table counts in 32 bits: more triangles than that could not be loaded.
    if (passes <= 0 || mesh->triangles.empty() || mesh->triangles.size() > UINT32_MAX / 3) return;
    const size_t n = mesh->points.size();
    Work w;
    w.nb = neighboursOf(*mesh);
    fillInHugePages(&w.before, n, {0.0f, 0.0f, 0.0f});
    fillInHugePages(&w.other, n, {0.0f, 0.0f, 0.0f});
    fillInHugePages(&w.normals, n, {0.0f, 0.0f, 0.0f});
    fillInHugePages(&w.along, n, 0.0f);
    fillInHugePages(&w.spare, n, 0.0f);
    fillInHugePages(&w.older, n, 0.0f);
    for (int done = 0; done < passes;) {
        std::copy(mesh->points.begin(), mesh->points.end(), w.before.begin());
        for (int k = 0; k < kPassesPerRound && done < passes; ++k, ++done) {
            averagePass(w.nb, mesh->points, &w.other);
            mesh->points.swap(w.other);
        }
        restoreLocalVolume(*mesh, &w, &mesh->points);
        if (progress) progress(double(done) / passes);
    }
}

int smoothingPassesOnGrid(int passes, const ExtractionSteps& steps) {
    // Measured on a real head CT of 0.48 x 0.48 x 0.37 mm voxels, marched on every second
    // voxel and simplified to 200 000 triangles: 3 passes came nearest the surface smoothed
    // with 25 on every voxel (0.044 mm mean; 25 passes, 0.19 mm; 6, 0.074 mm). A pass's reach
    // grows with the edges' length, and its pull with their number around a vertex.
    const int cell = steps[0] * steps[1] * steps[2];
    if (passes <= 0 || cell <= 1) return passes;
    return std::max(1, (passes + cell / 2) / cell);
}
