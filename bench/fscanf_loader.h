// The loader as the file format's description reads it, with fscanf: the anchor that the
// viewer's loader is measured against.

#pragma once

#include "mesh/mesh.h"

#include <cstdio>

// As the file format's description reads it: stdio in text mode, one fscanf call and one
// conversion per number, the bounding box kept on the way.
inline bool loadWithFscanf(const char* path, Mesh* mesh) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    *mesh = Mesh{};
    bool ok = std::fscanf(f, "%d", &mesh->vertexCount) == 1 && mesh->vertexCount >= 0;
    if (ok) mesh->vertices.resize(size_t(mesh->vertexCount) + 1);
    float lo[3] = {100000, 100000, 100000}, hi[3] = {-100000, -100000, -100000};
    for (int32_t i = 1; ok && i <= mesh->vertexCount; ++i) {
        Point3& v = mesh->vertices[i];
        float* slots[3] = {&v.x, &v.z, &v.y};
        const int axes[3] = {0, 2, 1};
        for (int k = 0; ok && k < 3; ++k) {
            ok = std::fscanf(f, "%f", slots[k]) == 1;
            if (hi[axes[k]] < *slots[k]) hi[axes[k]] = *slots[k];
            if (lo[axes[k]] > *slots[k]) lo[axes[k]] = *slots[k];
        }
    }
    if (ok) {
        mesh->vertices[0] = {float(lo[0] + (double(hi[0]) - lo[0]) / 2),
                             float(lo[1] + (double(hi[1]) - lo[1]) / 2),
                             float(lo[2] + (double(hi[2]) - lo[2]) / 2)};
        ok = std::fscanf(f, "%d", &mesh->faceCount) == 1 && mesh->faceCount >= 0;
    }
    if (ok) mesh->faces.resize(size_t(mesh->faceCount) + 1);
    for (int32_t j = 1; ok && j <= mesh->faceCount; ++j)
        for (int k = 0; ok && k < 3; ++k)
            ok = std::fscanf(f, "%d", &mesh->faces[j].v[k]) == 1;
    std::fclose(f);
    return ok;
}
