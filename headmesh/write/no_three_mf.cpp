// Built without zlib: no 3MF, said when one is asked for.

#include "headmesh/write/write.h"

bool encodeThreeMf(const TriangleMesh&, const MeshLabel&, std::string*, std::string* error) {
    return failBecause(error, "this headmesh was built without zlib, which 3MF needs");
}
