// A judge that is not ours: the 3MF Consortium's lib3mf reading a file in its strict mode, as
// the reference for what a 3MF must be.
//   three_mf_strict FILE.3mf
// Prints "vertices N" and "triangles N" of its mesh objects, and each warning; exit 0 when the
// strict read takes the file, 1 with lib3mf's error when it refuses it.

#include <Model/COM/NMR_DLLInterfaces.h>

#include <cstdio>

using namespace NMR;

namespace {

int refuse(PLib3MFBase* from, const char* what) {
    DWORD code = 0;
    LPCSTR message = nullptr;
    lib3mf_getlasterror(from, &code, &message);
    std::printf("refused: %s: %s (%u)\n", what, message ? message : "no message", unsigned(code));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: three_mf_strict FILE.3mf\n");
        return 2;
    }
    PLib3MFModel* model = nullptr;
    if (lib3mf_createmodel(&model) != LIB3MF_OK) return std::printf("no lib3mf model\n"), 2;
    PLib3MFModelReader* reader = nullptr;
    if (lib3mf_model_queryreader(model, "3mf", &reader) != LIB3MF_OK)
        return refuse(model, "query reader");
    lib3mf_reader_setstrictmodeactive(reader, true);
    if (lib3mf_reader_readfromfileutf8(reader, argv[1]) != LIB3MF_OK) return refuse(reader, "read");
    DWORD warnings = 0;
    lib3mf_reader_getwarningcount(reader, &warnings);
    for (DWORD w = 0; w < warnings; ++w) {
        DWORD code = 0;
        char text[512];
        ULONG needed = 0;
        lib3mf_reader_getwarningutf8(reader, w, &code, text, sizeof text, &needed);
        std::printf("warning: %s (%u)\n", text, unsigned(code));
    }
    PLib3MFModelResourceIterator* objects = nullptr;
    if (lib3mf_model_getmeshobjects(model, &objects) != LIB3MF_OK)
        return refuse(model, "mesh objects");
    unsigned long vertices = 0, triangles = 0;
    BOOL more = false;
    while (lib3mf_resourceiterator_movenext(objects, &more) == LIB3MF_OK && more) {
        PLib3MFModelResource* object = nullptr;
        lib3mf_resourceiterator_getcurrent(objects, &object);
        DWORD v = 0, t = 0;
        lib3mf_meshobject_getvertexcount(object, &v);
        lib3mf_meshobject_gettrianglecount(object, &t);
        vertices += v, triangles += t;
        lib3mf_release(object);
    }
    std::printf("vertices %lu\ntriangles %lu\n", vertices, triangles);
    lib3mf_release(objects);
    lib3mf_release(reader);
    lib3mf_release(model);
    return 0;
}
