// 3MF: a ZIP of the core model part, one mesh object in millimetres, its coordinates in its
// vertices, no build transform, labelled in its metadata.
//
// The ZIP is written here, with zlib's deflate: each part is compressed whole in memory, so its
// CRC and both sizes stand in its local header, as 3MF's strict readers
// (lib3mf's) require. A streaming writer (libarchive's) sets general-purpose bit 3 and leaves
// the CRC and sizes to a trailing descriptor, which those readers refuse. Three entries, no
// ZIP64: a part over 4 GiB is refused.

#include "headmesh/write/write.h"

#include <zlib.h>

#include <charconv>
#include <cstdint>
#include <limits>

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

void little16(std::string* out, uint32_t v) {
    out->push_back(char(v & 0xff));
    out->push_back(char(v >> 8 & 0xff));
}
void little32(std::string* out, uint32_t v) {
    little16(out, v & 0xffff);
    little16(out, v >> 16);
}

// One part, deflated, and where its local header begins.
struct ZipEntry {
    std::string name;
    uint32_t crc = 0, packed = 0, size = 0, offset = 0;
};

// The raw deflate stream of `content` (no zlib header, as ZIP stores it).
bool deflated(std::string_view content, std::string* out) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return false;
    out->resize(deflateBound(&z, uLong(content.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = uInt(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = uInt(out->size());
    const int status = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return status == Z_STREAM_END;
}

// The fields that a local header and a central directory entry share, from "version needed".
void sharedFields(std::string* out, const ZipEntry& e) {
    little16(out, 20);     // version needed: deflate
    little16(out, 0);      // flags: sizes and CRC in the header, names in ASCII
    little16(out, 8);      // deflate
    little16(out, 0);      // time 00:00:00
    little16(out, 0x0021); // date 1980-01-01: the same bytes on every run
    little32(out, e.crc);
    little32(out, e.packed);
    little32(out, e.size);
    little16(out, uint32_t(e.name.size()));
    little16(out, 0); // no extra field
}

} // namespace

bool encodeThreeMf(const TriangleMesh& mesh, const MeshLabel& label, std::string* bytes,
                   std::string* error) {
    bytes->clear();
    const std::string model = modelPart(mesh, label);
    const std::pair<const char*, std::string_view> parts[] = {
        {"[Content_Types].xml", kContentTypes},
        {"_rels/.rels", kRelationships},
        {"3D/3dmodel.model", model}};
    constexpr size_t kMost = std::numeric_limits<uint32_t>::max();
    std::vector<ZipEntry> entries;
    std::string packed;
    for (const auto& [name, content] : parts) {
        if (content.size() > kMost)
            return failBecause(error, "the 3MF's model part is over 4 GiB; ask for fewer "
                                      "--triangles");
        if (!deflated(content, &packed)) return failBecause(error, "zlib could not deflate");
        ZipEntry e;
        e.name = name;
        e.crc = uint32_t(
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
        e.size = uint32_t(content.size()), e.packed = uint32_t(packed.size());
        if (bytes->size() + packed.size() + 100 > kMost)
            return failBecause(error, "the 3MF is over 4 GiB; ask for fewer --triangles");
        e.offset = uint32_t(bytes->size());
        little32(bytes, 0x04034b50);
        sharedFields(bytes, e);
        *bytes += e.name;
        *bytes += packed;
        entries.push_back(e);
    }
    const uint32_t directory = uint32_t(bytes->size());
    for (const ZipEntry& e : entries) {
        little32(bytes, 0x02014b50);
        little16(bytes, 0x0314); // made by: Unix, 2.0
        sharedFields(bytes, e);
        little16(bytes, 0);                       // no comment
        little16(bytes, 0);                       // disk 0
        little16(bytes, 0);                       // internal attributes
        little32(bytes, uint32_t(0100644) << 16); // a regular file, rw-r--r--
        little32(bytes, e.offset);
        *bytes += e.name;
    }
    const uint32_t directorySize = uint32_t(bytes->size()) - directory;
    little32(bytes, 0x06054b50);
    little16(bytes, 0);
    little16(bytes, 0);
    little16(bytes, uint32_t(entries.size()));
    little16(bytes, uint32_t(entries.size()));
    little32(bytes, directorySize);
    little32(bytes, directory);
    little16(bytes, 0); // no comment
    return true;
}
