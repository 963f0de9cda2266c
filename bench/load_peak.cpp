// load_peak FILE: loads FILE with the viewer's loader in this fresh process and prints its
// peak resident memory beside the size of the two tables, in KiB.

#include "mesh/mesh.h"

#include <cstdio>

#include <sys/resource.h>

namespace {

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: load_peak FILE\n");
        return 2;
    }
    const long before = peakKiB();
    Mesh mesh;
    MeshStatus status = readMeshFile(argv[1], &mesh);
    if (!status.ok) {
        std::fprintf(stderr, "%s\n", status.message.c_str());
        return 1;
    }
    const long tables =
        long((mesh.vertices.size() * sizeof(Point3) + mesh.faces.size() * sizeof(Face)) / 1024);
    std::printf("{\"before_kib\": %ld, \"peak_kib\": %ld, \"tables_kib\": %ld}\n", before,
                peakKiB(), tables);
    return 0;
}
