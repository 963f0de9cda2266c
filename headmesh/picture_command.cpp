// The `picture` command: a mesh file drawn as the viewer draws it, into a PNG, with no display.
// The mesh is read as `check` reads it, turned into the viewer's axes by its frame label and
// fitted as a .dat is; the drawing is the picture module's (write.h).

#include "headmesh/command.h"

#include "headmesh/read/read.h"
#include "mesh/mesh.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

Status refuse(FILE* messages, Status status, const std::string& error) {
    std::fprintf(messages, "headmesh: %s\n", error.c_str());
    return status;
}

// A mesh of another program in the viewer's axes: LPS and RAS by their label, anything else
// taken as the viewer's own axes.
void toViewerAxes(const char* path, TriangleMesh* mesh) {
    const std::string space = meshFileSpace(path);
    if (space == "RAS")
        for (auto& p : mesh->points)
            p[0] = -p[0], p[1] = -p[1];
    if (space == "LPS" || space == "RAS") patientToViewer(mesh);
}

// The fitted mesh as the viewer reads it: written in the viewer's format and read back, so
// that the picture shows what the viewer would of the same file.
bool asViewerMesh(const TriangleMesh& solid, const char* path, Mesh* mesh, std::string* error) {
    const int fd = memfd_create("headmesh-picture", MFD_CLOEXEC);
    if (fd < 0) return failBecause(error, std::string("cannot hold the mesh: ") + strerror(errno));
    MeshStatus status = writeMesh(fd, path, &solid.points[0][0], solid.points.size(),
                                  &solid.triangles[0][0], solid.triangles.size());
    std::string text;
    if (status.ok) {
        text.resize(size_t(lseek(fd, 0, SEEK_END)));
        status.ok = pread(fd, text.data(), text.size(), 0) == ssize_t(text.size());
        status.message = std::string(path) + ": cannot read back its viewer's form";
    }
    close(fd);
    if (status.ok) status = parseMesh(text.data(), text.size(), path, mesh);
    return status.ok || failBecause(error, status.message);
}

// The mesh that the picture shows; false with the refusal in *error, in check's words.
bool readForPicture(const char* path, Mesh* mesh, FILE* messages, std::string* error) {
    MeshFormat format = MeshFormat::Viewer;
    if (!formatOfPath(path, &format) || format == MeshFormat::Viewer) {
        const MeshStatus status = readMeshFile(path, mesh);
        if (!status.ok) std::fprintf(messages, "%s\n", status.message.c_str());
        return status.ok;
    }
    TriangleMesh solid;
    // A binary STL directly; any other file (or an STL that is not exactly binary) by assimp.
    const bool read = (format == MeshFormat::Stl && readBinaryStl(path, &solid, error)) ||
                      (error->empty() && importMesh(path, &solid, error));
    if (!read) {
        std::fprintf(messages, "headmesh: %s\n", error->c_str());
        return false;
    }
    dropUnusedVertices(&solid, VertexOrder::Original);
    if (solid.triangles.empty()) {
        std::fprintf(messages, "headmesh: %s: no triangles to draw\n", path);
        return false;
    }
    toViewerAxes(path, &solid);
    fitToView(&solid);
    if (asViewerMesh(solid, path, mesh, error)) return true;
    std::fprintf(messages, "headmesh: %s\n", error->c_str());
    return false;
}

} // namespace

Status drawMeshPicture(const PictureOptions& options, FILE* messages) {
    Mesh mesh;
    std::string error;
    if (!readForPicture(options.mesh.c_str(), &mesh, messages, &error)) return Status::Refused;
    // The PNG is opened before anything is drawn: a path that cannot take it costs nothing.
    FILE* out = std::fopen(options.png.c_str(), "wb");
    if (!out)
        return refuse(messages, Status::CannotWrite,
                      "cannot write " + options.png + ": " + strerror(errno));
    PictureRequest request;
    request.mesh = &mesh;
    request.out = out;
    request.width = options.width, request.height = options.height;
    request.viewCount = int(options.views.size());
    for (size_t k = 0; k < options.views.size(); ++k)
        request.views[k] = options.views[k];
    const int drawn = drawPicture(request, &error);
    const bool closed = std::fclose(out) == 0;
    if (drawn == 0 && closed) return Status::Done;
    unlink(options.png.c_str());
    if (drawn == kPictureNoContext)
        return refuse(messages, Status::Internal, "cannot draw without a display: " + error);
    return refuse(messages, Status::CannotWrite,
                  "cannot write " + options.png + ": " + (error.empty() ? "closing it" : error));
}
