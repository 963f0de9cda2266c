// 3MF: a ZIP (written by libarchive) of the core model part, one mesh object in millimetres,
// its coordinates in its vertices, no build transform, labelled in its metadata.

#include "headmesh/write/write.h"

#include <archive.h>
#include <archive_entry.h>

#include <charconv>
#include <memory>

namespace {

constexpr const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"model\" "
    "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>\n";
constexpr const char* kRelationships =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>\n";

// The label is our own text, but escaped all the same.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string modelPart(const TriangleMesh& mesh, const MeshLabel& label) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<model unit=\"millimeter\" xml:lang=\"en-US\" "
                      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"
                      " <metadata name=\"Application\">" +
                      escaped(label.program) + "</metadata>\n <metadata name=\"Description\">" +
                      escaped(labelText(label)) +
                      "</metadata>\n <resources>\n  <object id=\"1\" type=\"model\">\n   <mesh>\n"
                      "    <vertices>\n";
    out.reserve(out.size() + 60 * mesh.points.size() + 50 * mesh.triangles.size());
    char text[32];
    auto number = [&](auto x) { out.append(text, std::to_chars(text, text + sizeof text, x).ptr); };
    for (const auto& p : mesh.points) {
        out += "     <vertex x=\"";
        number(p[0]);
        out += "\" y=\"";
        number(p[1]);
        out += "\" z=\"";
        number(p[2]);
        out += "\"/>\n";
    }
    out += "    </vertices>\n    <triangles>\n";
    for (const auto& t : mesh.triangles) {
        out += "     <triangle v1=\"";
        number(t[0]);
        out += "\" v2=\"";
        number(t[1]);
        out += "\" v3=\"";
        number(t[2]);
        out += "\"/>\n";
    }
    out += "    </triangles>\n   </mesh>\n  </object>\n </resources>\n"
           " <build>\n  <item objectid=\"1\"/>\n </build>\n</model>\n";
    return out;
}

la_ssize_t append(struct archive*, void* into, const void* data, size_t size) {
    static_cast<std::string*>(into)->append(static_cast<const char*>(data), size);
    return la_ssize_t(size);
}

} // namespace

bool encodeThreeMf(const TriangleMesh& mesh, const MeshLabel& label, std::string* bytes,
                   std::string* error) {
    std::unique_ptr<struct archive, decltype(&archive_write_free)> zip(archive_write_new(),
                                                                       archive_write_free);
    bytes->clear();
    if (!zip || archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(zip.get(), 1) != ARCHIVE_OK ||
        archive_write_open(zip.get(), bytes, nullptr, append, nullptr) != ARCHIVE_OK) {
        return failBecause(error, "libarchive cannot make a ZIP");
    }
    const std::string model = modelPart(mesh, label);
    const std::pair<const char*, std::string_view> parts[] = {
        {"[Content_Types].xml", kContentTypes},
        {"_rels/.rels", kRelationships},
        {"3D/3dmodel.model", model}};
    for (const auto& [name, content] : parts) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), name);
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), la_int64_t(content.size()));
        if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK ||
            archive_write_data(zip.get(), content.data(), content.size()) !=
                la_ssize_t(content.size())) {
            return failBecause(error,
                               std::string("libarchive: ") + archive_error_string(zip.get()));
        }
    }
    if (archive_write_close(zip.get()) != ARCHIVE_OK) {
        return failBecause(error, std::string("libarchive: ") + archive_error_string(zip.get()));
    }
    return true;
}
