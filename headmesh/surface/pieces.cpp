// Connected pieces of a mesh, and the vertices its triangles use.

#include "headmesh/surface/surface.h"
#include "base/huge_pages.h"

#include <algorithm>
#include <numeric>

namespace {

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
            if (a != b) parent[b] = a;
        }
    }
    return parent;
}

} // namespace

void dropUnusedVertices(TriangleMesh* mesh, VertexOrder order) {
    std::vector<int32_t> index;
    fillInHugePages(&index, mesh->points.size(), -1);
    MeshPoints points;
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
    std::vector<int32_t> parent = joinPieces(*mesh);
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

void dropPiecesOfNoArea(TriangleMesh* mesh) {
    std::vector<int32_t> parent = joinPieces(*mesh);
    // A piece keeps its place if any of its triangles has an area.
    std::vector<bool> hasArea(mesh->points.size(), false);
    for (const auto& t : mesh->triangles) {
        const auto &p = mesh->points[size_t(t[0])], &q = mesh->points[size_t(t[1])],
                   &r = mesh->points[size_t(t[2])];
        const double u[3] = {double(q[0]) - p[0], double(q[1]) - p[1], double(q[2]) - p[2]};
        const double v[3] = {double(r[0]) - p[0], double(r[1]) - p[1], double(r[2]) - p[2]};
        if (u[1] * v[2] - u[2] * v[1] != 0 || u[2] * v[0] - u[0] * v[2] != 0 ||
            u[0] * v[1] - u[1] * v[0] != 0)
            hasArea[size_t(findRoot(parent, t[0]))] = true;
    }
    const size_t before = mesh->triangles.size();
    std::erase_if(mesh->triangles, [&](const std::array<int32_t, 3>& t) {
        return !hasArea[size_t(findRoot(parent, t[0]))];
    });
    if (mesh->triangles.size() != before) dropUnusedVertices(mesh, VertexOrder::FirstUse);
}
