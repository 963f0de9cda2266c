// headmesh: turns a CT volume into the viewer's mesh file.
//
//   headmesh VOLUME.inr ISO OUTPUT.dat
//
// Extracts the isosurface at ISO, stands the head upright and fits it into the viewer's view.

#include "tools/isosurface.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: headmesh VOLUME.inr ISO OUTPUT.dat\n"
                     "Extracts the surface where the volume crosses ISO, stands it upright\n"
                     "(volume z up, face toward +y) and fits it into the viewer's view.\n");
        return argc == 2 ? 0 : 2;
    }
    float iso;
    const char* isoText = argv[2];
    auto r = std::from_chars(isoText, isoText + std::strlen(isoText), iso);
    if (r.ec != std::errc() || *r.ptr != '\0' || !std::isfinite(iso)) {
        std::fprintf(stderr, "headmesh: ISO must be a number, found \"%s\"\n", isoText);
        return 2;
    }
    Volume volume;
    std::string error;
    if (!readInrImage(argv[1], &volume, &error)) {
        std::fprintf(stderr, "headmesh: %s\n", error.c_str());
        return 1;
    }
    TriangleMesh mesh = extractIsosurface(volume, iso);
    fitHeadToView(&mesh);
    if (!writeMeshFile(mesh, argv[3], &error)) {
        std::fprintf(stderr, "headmesh: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %zu vertices, %zu triangles\n", argv[3], mesh.points.size(),
                mesh.triangles.size());
    return 0;
}
