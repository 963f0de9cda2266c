/*
 * Edits triangle meshes between reading and writing, and measures them. Import flattens an assimp
 * scene into one list of points and triangles and joins equal positions, which the piece filter
 * depends on, since it sees connection only through shared indices. Steps that drop triangles or
 * join points finish with compact(), because they can leave points that nothing uses. The
 * measuring functions leave their input unchanged, and reportMesh() converts the viewer's 1-based
 * mesh with fromViewerMesh() so that isClosed() can test it.
 */
#include "tools/mesh_tools.h"

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <numeric>

namespace {

// Walks the scene depth first. The transform is passed by value and each node multiplies its own
// matrix on the right, so a point goes through the node's matrix first and its ancestors' after. A
// mesh named by two nodes is added twice, once in each place.
void addNode(const aiScene* scene, const aiNode* node, aiMatrix4x4 transform, TriangleMesh* out) {
    transform = transform * node->mTransformation;
    for (unsigned int m = 0; m < node->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
        // Face indices start at 0 in each assimp mesh, so they are shifted by the points already
        // gathered: after 100 points, index 5 becomes 105.
        const int32_t base = int32_t(out->points.size());
        for (unsigned int i = 0; i < mesh->mNumVertices; ++i) {
            aiVector3D p = transform * mesh->mVertices[i];
            out->points.push_back({p.x, p.y, p.z});
        }
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            // Points and lines survive triangulation and are skipped here; their vertices are
            // already in the list and go in importMesh()'s compact().
            if (face.mNumIndices != 3) continue;
            out->triangles.push_back({base + int32_t(face.mIndices[0]),
                                      base + int32_t(face.mIndices[1]),
                                      base + int32_t(face.mIndices[2])});
        }
    }
    for (unsigned int c = 0; c < node->mNumChildren; ++c)
        addNode(scene, node->mChildren[c], transform, out);
}

// Follows parents to the piece's root, a vertex that is its own parent. Each step also points v at
// its grandparent, which shortens later walks: if 3 leads to 2, 2 to 1 and 1 to 0, a call on 3
// leaves 3 pointing at 1 and returns 0. Roots do not change.
int findRoot(std::vector<int32_t>& parent, int32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

// Drops the vertices that no triangle uses and renumbers the rest in order.
void compact(TriangleMesh* mesh) {
    // -1 marks a vertex not met yet. New numbers follow first use by the triangles, so a lone
    // triangle {5, 2, 7} becomes {0, 1, 2}, with the points moved in that order.
    std::vector<int32_t> index(mesh->points.size(), -1);
    std::vector<std::array<float, 3>> points;
    for (auto& t : mesh->triangles)
        for (int32_t& v : t) {
            if (index[v] < 0) {
                index[v] = int32_t(points.size());
                points.push_back(mesh->points[v]);
            }
            v = index[v];
        }
    mesh->points = std::move(points);
}

} // namespace

bool importMesh(const char* path, TriangleMesh* mesh, std::string* error) {
    const aiScene* scene = aiImportFile(
        path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
    if (!scene || !scene->mRootNode) {
        *error = std::string(path) + ": cannot read the mesh: " + aiGetErrorString();
        return false;
    }
    TriangleMesh out;
    addNode(scene, scene->mRootNode, aiMatrix4x4(), &out);
    aiReleaseImport(scene);
    if (out.triangles.empty()) {
        *error = std::string(path) + ": the file holds no triangles";
        return false;
    }
    // Files that list each triangle's corners separately (STL) share no vertex yet.
    std::map<std::array<float, 3>, int32_t> seen;
    // Maps each imported vertex to the first one at the same coordinates. Only equal floats join,
    // so points a rounding error apart stay separate.
    std::vector<int32_t> joined(out.points.size());
    TriangleMesh unique;
    for (size_t i = 0; i < out.points.size(); ++i) {
        auto [it, added] = seen.emplace(out.points[i], int32_t(unique.points.size()));
        if (added) unique.points.push_back(out.points[i]);
        joined[i] = it->second;
    }
    for (auto t : out.triangles) {
        for (int32_t& v : t)
            v = joined[v];
        unique.triangles.push_back(t);
    }
    compact(&unique);
    *mesh = std::move(unique);
    return true;
}

void keepLargestPiece(TriangleMesh* mesh) {
    std::vector<int32_t> parent(mesh->points.size());
    std::iota(parent.begin(), parent.end(), 0);
    // The other root is hung below a, so a stays a root for the whole triangle and need not be
    // looked up again.
    for (const auto& t : mesh->triangles) {
        int32_t a = findRoot(parent, t[0]);
        for (int k = 1; k < 3; ++k) {
            int32_t b = findRoot(parent, t[k]);
            if (a != b) parent[b] = a;
        }
    }
    // Triangles are counted at their piece's root; other entries stay 0. On a tie max_element
    // takes the lowest root index.
    std::vector<size_t> size(mesh->points.size(), 0);
    for (const auto& t : mesh->triangles)
        ++size[findRoot(parent, t[0])];
    if (size.empty()) return;
    const int32_t largest = int32_t(std::max_element(size.begin(), size.end()) - size.begin());
    std::erase_if(mesh->triangles, [&](const std::array<int32_t, 3>& t) {
        return findRoot(parent, t[0]) != largest;
    });
    compact(mesh);
}

void simplifyMesh(TriangleMesh* mesh, size_t targetTriangles) {
    if (mesh->triangles.size() <= targetTriangles) return;
    std::vector<unsigned int> indices;
    indices.reserve(mesh->triangles.size() * 3);
    for (const auto& t : mesh->triangles)
        for (int32_t v : t)
            indices.push_back(unsigned(v));
    std::vector<unsigned int> out(indices.size());
    // No error bound: the triangle count is what the viewer's frame time depends on.
    size_t n =
        meshopt_simplify(out.data(), indices.data(), indices.size(), &mesh->points[0][0],
                         mesh->points.size(), sizeof(mesh->points[0]), targetTriangles * 3, 1.0f);
    // meshopt_simplify() returns a number of indices, not of triangles, and may stop above the
    // target.
    mesh->triangles.resize(n / 3);
    for (size_t i = 0; i < n / 3; ++i)
        mesh->triangles[i] = {int32_t(out[3 * i]), int32_t(out[3 * i + 1]),
                              int32_t(out[3 * i + 2])};
    // Collapsing the edges of a thin part can fold it flat into two triangles on the same
    // corners, facing each other. They enclose nothing, and dropping both keeps the surface
    // closed.
    std::map<std::array<int32_t, 3>, int> corners;
    // Sorting makes the key independent of winding and starting corner: {9, 4, 7} and {7, 4, 9}
    // both give {4, 7, 9}.
    auto key = [](std::array<int32_t, 3> t) {
        std::sort(t.begin(), t.end());
        return t;
    };
    for (const auto& t : mesh->triangles)
        ++corners[key(t)];
    // The counts are complete before the first erase, so every copy of a repeated triangle goes
    // rather than all but one.
    std::erase_if(mesh->triangles, [&](const std::array<int32_t, 3>& t) {
        return t[0] == t[1] || t[1] == t[2] || t[0] == t[2] || corners[key(t)] > 1;
    });
    compact(mesh);
}

double surfaceArea(const TriangleMesh& mesh) {
    double area = 0;
    for (const auto& t : mesh.triangles) {
        const auto &a = mesh.points[t[0]], &b = mesh.points[t[1]], &c = mesh.points[t[2]];
        double u[3], w[3];
        for (int i = 0; i < 3; ++i)
            u[i] = double(b[i]) - a[i], w[i] = double(c[i]) - a[i];
        // Half the length of the cross product of two sides: legs of 3 and 4 at a right angle give
        // 12 / 2 = 6.
        area += 0.5 * std::sqrt(std::pow(u[1] * w[2] - u[2] * w[1], 2) +
                                std::pow(u[2] * w[0] - u[0] * w[2], 2) +
                                std::pow(u[0] * w[1] - u[1] * w[0], 2));
    }
    return area;
}

// Sums the signed volume of the tetrahedron between the origin and each triangle. For (1,0,0),
// (0,1,0), (0,0,1) that is 1/6, and swapping two corners makes it -1/6. On a closed surface the
// parts outside cancel, so the origin may lie anywhere.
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
    // Counts directed edges: a to b must occur once, and b to a once. A second a to b means that
    // two triangles disagree in winding or that more than two meet there.
    std::map<std::pair<int32_t, int32_t>, int> edges;
    for (const auto& t : mesh.triangles) {
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
        for (int k = 0; k < 3; ++k)
            ++edges[{t[k], t[(k + 1) % 3]}];
    }
    // The find() comes before operator[], which would otherwise insert a missing edge while the
    // map is being walked.
    for (const auto& [edge, count] : edges)
        if (count != 1 || edges.find({edge.second, edge.first}) == edges.end() ||
            edges[{edge.second, edge.first}] != 1)
            return false;
    return true;
}

TriangleMesh fromViewerMesh(const Mesh& mesh) {
    TriangleMesh out;
    for (int32_t i = 1; i <= mesh.vertexCount; ++i)
        out.points.push_back({mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z});
    // The file lists each face in the reverse of the TriangleMesh order (writeMeshFile).
    for (int32_t j = 1; j <= mesh.faceCount; ++j)
        out.triangles.push_back(
            {mesh.faces[j].v[2] - 1, mesh.faces[j].v[1] - 1, mesh.faces[j].v[0] - 1});
    return out;
}

MeshReport reportMesh(const Mesh& mesh) {
    MeshReport r;
    r.vertices = size_t(mesh.vertexCount);
    r.triangles = size_t(mesh.faceCount);
    // The bounds start at a real vertex, as starting from 0 would stretch the box to the origin.
    // An empty mesh keeps the zeros.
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
    r.closed = isClosed(fromViewerMesh(mesh));
    // The viewer moves the centre's x and z to the axis, tilts by -20 degrees about x, turns
    // about y and lowers by 40. A point's height on screen is then the same at every angle,
    // and its distance from the axis after the tilt bounds its x.
    const double tilt = 20.0 * std::numbers::pi / 180.0;
    double radius = 0, top = -1e30, bottom = 1e30;
    for (int32_t i = 1; i <= mesh.vertexCount; ++i) {
        double x = double(mesh.vertices[i].x) - r.centre[0];
        double y = mesh.vertices[i].y;
        double z = double(mesh.vertices[i].z) - r.centre[2];
        double height = y * std::cos(tilt) + z * std::sin(tilt) - 40.0;
        double depth = -y * std::sin(tilt) + z * std::cos(tilt);
        radius = std::max(radius, std::hypot(x, depth));
        top = std::max(top, height);
        bottom = std::min(bottom, height);
    }
    // Without the count test an empty mesh would pass, as radius stays 0, top -1e30 and bottom
    // 1e30. A lowest point at -100 fits the view but fails the caption limit of -90.
    r.fitsView = mesh.vertexCount > 0 && radius <= 160 && top <= 120 && bottom >= -120;
    r.aboveCaption = r.fitsView && bottom >= -90;
    return r;
}
