// load_once viewer|fscanf FILE: loads FILE once in this fresh process, with the viewer's
// loader or with fscanf, and exits. Timed from outside by fresh_load.py, so that the cost of a
// fresh process's first touch of its memory counts, as it does when the viewer starts.

#include "bench/fscanf_loader.h"
#include "mesh/mesh.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: load_once viewer|fscanf FILE\n");
        return 2;
    }
    Mesh mesh;
    bool ok = std::strcmp(argv[1], "fscanf") == 0 ? loadWithFscanf(argv[2], &mesh)
                                                  : readMeshFile(argv[2], &mesh).ok;
    // Keeps the tables alive to the end, as the viewer does.
    std::printf("%d %d\n", mesh.vertexCount, mesh.faceCount);
    return ok ? 0 : 1;
}
