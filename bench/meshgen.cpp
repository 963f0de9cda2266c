// meshgen FACES OUT: writes a bumpy torus with FACES faces in the viewer's file format.

#include "bench/torus.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: meshgen FACES OUT\n");
        return 2;
    }
    char* end;
    long faces = std::strtol(argv[1], &end, 10);
    if (*end || faces < 2 || faces > 100000000 || faces % 2) {
        std::fprintf(stderr, "meshgen: FACES must be an even number from 2 to 100000000\n");
        return 2;
    }
    std::string error;
    if (!writeTorus(makeTorusWithFaces(int(faces)), argv[2], &error)) {
        std::fprintf(stderr, "meshgen: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
