// The formats other programs read: which one a name asks for, and the encodings of binary STL,
// binary little-endian PLY and Wavefront OBJ, each labelled with the program and its frame.

#include "headmesh/write/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Turns a mesh into the bytes of a file format, and maps names and path endings to those formats.
// One table serves the lookups in both directions, so a path's extension and a format given by
// name are matched alike. encodeMesh picks the encoder, which fills the caller's string in memory;
// nothing here touches the disk. The binary encoders write their fields through one raw-byte
// helper, and the encoders here carry the same label text.
struct Named {
    const char* name;
    MeshFormat format;
};
constexpr Named kFormats[] = {{"dat", MeshFormat::Viewer},
                              {"stl", MeshFormat::Stl},
                              {"ply", MeshFormat::Ply},
                              {"obj", MeshFormat::Obj},
                              {"3mf", MeshFormat::ThreeMf}};

// The type of the argument fixes how many bytes go out, so callers cast to the exact width of the
// field: uint16_t(0) adds two bytes, where a plain 0 would add four.
template <typename T> void put(std::string* out, T value) {
    static_assert(std::endian::native == std::endian::little, "the formats are little-endian");
    out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The shortest text that reads back as the same float, as OBJ's numbers are written.
void putNumber(std::string* out, float x) {
    char text[32];
    // to_chars writes no terminating zero, so the text ends at the returned pointer. It also
    // ignores the locale, so the decimal mark is always a point.
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    out->append(text, end);
}

// Appends, where the PLY and OBJ encoders assign, so the string must come in empty for the header
// to sit at byte 0.
void encodeStl(const TriangleMesh& mesh, const MeshLabel& label, std::string* out) {
    // 80 bytes that readers take for a binary file: never "solid" first, which marks text STL.
    std::string header = labelText(label);
    // Pads a short label with spaces and cuts a long one: the triangle count must start at byte
    // 80.
    header.resize(80, ' ');
    // 84 is the header and the 4-byte count; 50 is twelve floats (normal and three corners) and a
    // 2-byte field.
    out->reserve(84 + 50 * mesh.triangles.size());
    out->append(header);
    put(out, uint32_t(mesh.triangles.size()));
    for (const auto& t : mesh.triangles) {
        const auto &a = mesh.points[size_t(t[0])], &b = mesh.points[size_t(t[1])],
                   &c = mesh.points[size_t(t[2])];
        const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
        const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
        double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                       u[0] * v[1] - u[1] * v[0]};
        // The facet normal agrees with the winding: counter-clockwise seen from outside.
        const double length = std::hypot(n[0], n[1], n[2]);
        // A triangle without area has length 0 and gets a zero normal, not the NaN of a division
        // by zero. With corners (0,0,0), (2,0,0), (0,3,0), n is (0,0,6) and becomes (0,0,1).
        for (double& x : n)
            x = length > 0 ? x / length : 0;
        for (double x : n)
            put(out, float(x));
        for (const auto* p : {&a, &b, &c})
            for (float x : *p)
                put(out, x);
        put(out, uint16_t(0));
    }
}

void encodePly(const TriangleMesh& mesh, const MeshLabel& label, std::string* out) {
    *out = "ply\nformat binary_little_endian 1.0\ncomment " + labelText(label) +
           "\nelement vertex " + std::to_string(mesh.points.size()) +
           "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
           std::to_string(mesh.triangles.size()) +
           "\nproperty list uchar int vertex_indices\nend_header\n";
    // A vertex takes three 4-byte floats, a face one count byte and three 4-byte indices.
    out->reserve(out->size() + 12 * mesh.points.size() + 13 * mesh.triangles.size());
    for (const auto& p : mesh.points)
        for (float x : p)
            put(out, x);
    for (const auto& t : mesh.triangles) {
        put(out, uint8_t(3));
        for (int32_t v : t)
            put(out, v);
    }
}

void encodeObj(const TriangleMesh& mesh, const MeshLabel& label, std::string* out) {
    *out = "# " + labelText(label) + "\n";
    // An estimate, as the numbers vary in length; the string still grows if it falls short.
    out->reserve(out->size() + 36 * mesh.points.size() + 24 * mesh.triangles.size());
    for (const auto& p : mesh.points) {
        out->append("v ");
        putNumber(out, p[0]);
        out->push_back(' ');
        putNumber(out, p[1]);
        out->push_back(' ');
        putNumber(out, p[2]);
        out->push_back('\n');
    }
    char text[16];
    for (const auto& t : mesh.triangles) {
        out->push_back('f');
        for (int32_t v : t) {
            out->push_back(' ');
            // OBJ counts vertices from 1, so index 0 is written as 1.
            out->append(text, std::to_chars(text, text + sizeof text, v + 1).ptr);
        }
        out->push_back('\n');
    }
}

} // namespace

bool formatNamed(std::string_view name, MeshFormat* format) {
    for (const Named& f : kFormats) {
        // Equal lengths keep the comparison below inside f.name, and keep "st" from matching
        // "stl".
        if (name.size() != std::strlen(f.name)) continue;
        // Only the given name is lowered, so the table's names must be lower case.
        if (std::equal(name.begin(), name.end(), f.name, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            *format = f.format;
            return true;
        }
    }
    return false;
}

const char* formatName(MeshFormat format) {
    for (const Named& f : kFormats)
        if (f.format == format) return f.name;
    return "";
}

bool formatOfPath(std::string_view path, MeshFormat* format) {
    // The folders are cut off first, so the dot in "run.1/head" is not taken for an extension.
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A leading dot starts a hidden file's name, not an extension: ".stl" has no format, "a.b.STL"
    // is STL.
    return dot != std::string_view::npos && dot > 0 && formatNamed(name.substr(dot + 1), format);
}

std::string spaceName(Space space) {
    return space == Space::Lps ? "LPS" : space == Space::Ras ? "RAS" : "MODEL";
}

// The PLY and OBJ encoders put this in a one-line comment, so the program's name must hold no line
// break.
std::string labelText(const MeshLabel& label) {
    // A model's units are whatever its program used; a scan's are millimetres.
    return label.program + " SPACE=" + spaceName(label.space) +
           (label.space == Space::Model ? " UNITS=input" : " UNITS=mm");
}

bool encodeMesh(const TriangleMesh& mesh, MeshFormat format, const MeshLabel& label,
                std::string* bytes, std::string* error) {
    switch (format) {
    case MeshFormat::Stl:
        encodeStl(mesh, label, bytes);
        return true;
    case MeshFormat::Ply:
        encodePly(mesh, label, bytes);
        return true;
    case MeshFormat::Obj:
        encodeObj(mesh, label, bytes);
        return true;
    case MeshFormat::ThreeMf:
        return encodeThreeMf(mesh, label, bytes, error);
    case MeshFormat::Viewer:
        break;
    }
    return failBecause(error, "the viewer's file is written by writeOutput");
}
