// A judge that is not ours: CGAL's self-intersection test on a binary STL, as a CAD or boolean
// tool would meet the file. Corners at one position are joined, as such tools join an STL's;
// a soup that is no manifold mesh after that is oriented by CGAL, which splits its pinches.
//   self_intersections FILE.stl
// Prints "pairs N" (triangles that cross, or touch anywhere but at a shared corner or edge),
// "spots N" (pairs within 3 mm of each other, as one) and "largest_spot_mm D" (the widest
// spot's box diagonal); exit 0 when it could judge, 2 when it could not read the file.

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <vector>

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using SurfaceMesh = CGAL::Surface_mesh<Point>;
namespace PMP = CGAL::Polygon_mesh_processing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: self_intersections FILE.stl\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t count = 0;
    if (bytes.size() < 84) return std::fprintf(stderr, "%s: no binary STL\n", argv[1]), 2;
    std::memcpy(&count, bytes.data() + 80, 4);
    if (bytes.size() < 84 + size_t(count) * 50)
        return std::fprintf(stderr, "%s: fewer triangles than its header says\n", argv[1]), 2;
    std::vector<Point> points;
    std::vector<std::array<size_t, 3>> faces;
    std::map<std::array<float, 3>, size_t> at;
    for (uint32_t t = 0; t < count; ++t) {
        std::array<size_t, 3> face;
        for (int k = 0; k < 3; ++k) {
            std::array<float, 3> p;
            std::memcpy(p.data(), bytes.data() + 84 + size_t(t) * 50 + 12 + 12 * k, 12);
            auto [it, added] = at.try_emplace(p, points.size());
            if (added) points.emplace_back(p[0], p[1], p[2]);
            face[k] = it->second;
        }
        if (face[0] != face[1] && face[1] != face[2] && face[0] != face[2]) faces.push_back(face);
    }
    if (!PMP::is_polygon_soup_a_polygon_mesh(faces)) PMP::orient_polygon_soup(points, faces);
    SurfaceMesh mesh;
    PMP::polygon_soup_to_polygon_mesh(points, faces, mesh);
    std::vector<std::pair<SurfaceMesh::Face_index, SurfaceMesh::Face_index>> pairs;
    PMP::self_intersections(mesh, std::back_inserter(pairs));
    // Spots: the pairs' triangles, joined when their boxes come within 3 mm.
    std::vector<CGAL::Bbox_3> boxes;
    for (const auto& [f, g] : pairs) {
        CGAL::Bbox_3 box;
        for (auto face : {f, g})
            for (auto v : CGAL::vertices_around_face(mesh.halfedge(face), mesh))
                box += mesh.point(v).bbox();
        boxes.push_back(box);
    }
    std::vector<size_t> parent(boxes.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](size_t a) {
        while (parent[a] != a)
            a = parent[a] = parent[parent[a]];
        return a;
    };
    auto near = [](const CGAL::Bbox_3& a, const CGAL::Bbox_3& b) {
        for (int d = 0; d < 3; ++d)
            if (a.min(d) > b.max(d) + 3 || b.min(d) > a.max(d) + 3) return false;
        return true;
    };
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j)
            if (near(boxes[i], boxes[j])) parent[root(i)] = root(j);
    std::map<size_t, CGAL::Bbox_3> spots;
    for (size_t i = 0; i < boxes.size(); ++i)
        spots[root(i)] += boxes[i];
    double largest = 0;
    for (const auto& [r, box] : spots)
        largest = std::max(largest, std::sqrt(std::pow(box.xmax() - box.xmin(), 2) +
                                              std::pow(box.ymax() - box.ymin(), 2) +
                                              std::pow(box.zmax() - box.zmin(), 2)));
    std::printf("pairs %zu\nspots %zu\nlargest_spot_mm %.2f\n", pairs.size(), spots.size(),
                largest);
    return 0;
}
