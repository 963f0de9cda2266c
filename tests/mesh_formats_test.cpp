// The files other programs read: STL, PLY, OBJ and 3MF from the real headmesh, read back by a
// reader with none of headmesh's code (tests/mesh_files.py: numpy, zipfile, ElementTree), by
// assimp (`headmesh check`) and by admesh. The phantom (tests/phantom.py) is placed off-centre
// and oblique, so coordinates in any frame but the patient's LPS millimetres show. Each output
// has its record, valid against docs/record.schema.json.

#include "headmesh/surface/surface.h"
#include "mesh/mesh.h"
#include "tests/run_command.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <sstream>

namespace {

using Vec = std::array<double, 3>;

// mesh_files.py's "key value..." lines.
std::map<std::string, std::vector<std::string>> readBack(const std::string& file,
                                                         const std::string& dir) {
    Outcome r = runCommand("/usr/bin/python3 " MESH_FILES_SCRIPT " " + file, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<std::string>> said;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, word;
        words >> key;
        while (words >> word)
            said[key].push_back(word);
    }
    return said;
}

Vec vec(const std::vector<std::string>& words) {
    return words.size() == 3 ? Vec{std::stod(words[0]), std::stod(words[1]), std::stod(words[2])}
                             : Vec{NAN, NAN, NAN};
}

class MeshFormats : public TempDir {
  protected:
    // A command run in the test's folder, where its relative paths lie.
    Outcome here(const std::string& command) {
        return runCommand("cd " + dir + " && " + command, dir);
    }
    Outcome headmesh(const std::string& arguments) { return runHeadmesh(arguments, dir); }
    // The oblique DICOM phantom, written once per test.
    std::string phantom() {
        Outcome r = here("mkdir -p in && /usr/bin/python3 " PHANTOM_SCRIPT " dicom-oblique in");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
};

// The raw surface (--smooth 0 --triangles 0 --all-pieces) in each format holds the --keep-units
// surface's points, as LPS millimetres (the .dat's records are R, P, S): the same box and
// centroid within a hundredth of a millimetre, so far under the 0.05 mm the placement allows.
// RAS turns x and y. Each is closed after its corners are joined by position, faces out, and
// an STL's facet normals agree with its winding.
TEST_F(MeshFormats, EachFormatHoldsTheScansMillimetres) {
    const std::string scan = phantom();
    const std::string raw = " --iso 0 --smooth 0 --triangles 0 --all-pieces";
    Outcome r = headmesh("volume " + scan + " ref.dat --keep-units" + raw);
    ASSERT_EQ(r.status, 0) << r.err;
    Mesh ref;
    ASSERT_TRUE(readMeshFile((dir + "/ref.dat").c_str(), &ref).ok);
    Vec lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300}, centroid{0, 0, 0};
    for (int32_t i = 1; i <= ref.vertexCount; ++i) {
        const Vec p = {-double(ref.vertices[i].x), double(ref.vertices[i].z),
                       double(ref.vertices[i].y)};
        for (int a = 0; a < 3; ++a)
            lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]),
            centroid[a] += p[a] / ref.vertexCount;
    }
    const struct {
        const char *file, *options, *space;
    } cases[] = {
        {"head.stl", "", "LPS"},
        {"head.ply", "", "LPS"},
        {"head.obj", "", "LPS"},
        {"head.3mf", "", "LPS"},
        {"ras.stl", " --space RAS", "RAS"},
        {"head.out", " --format ply", "LPS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        r = headmesh("volume " + scan + " " + c.file + raw + c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(", closed\n"), std::string::npos) << r.out;
        const std::string path = dir + "/" + c.file;
        // The reader goes by the extension; --format's file is a PLY under another name.
        if (std::string(c.file) == "head.out") std::rename(path.c_str(), (path + ".ply").c_str());
        auto said = readBack(std::string(c.file) == "head.out" ? path + ".ply" : path, dir);
        const std::string label = said["label"].size() < 3 ? "" : said["label"][2];
        EXPECT_EQ(label, std::string("SPACE=") + c.space);
        EXPECT_EQ(std::stoul(said["vertices"].at(0)), size_t(ref.vertexCount));
        EXPECT_EQ(std::stoul(said["triangles"].at(0)), size_t(ref.faceCount));
        // RAS is LPS with x and y turned about z.
        const bool ras = std::string(c.space) == "RAS";
        const Vec wantLo = ras ? Vec{-hi[0], -hi[1], lo[2]} : lo;
        const Vec wantHi = ras ? Vec{-lo[0], -lo[1], hi[2]} : hi;
        const Vec wantCentroid = ras ? Vec{-centroid[0], -centroid[1], centroid[2]} : centroid;
        const Vec gotLo = vec(said["lo"]), gotHi = vec(said["hi"]), gotC = vec(said["centroid"]);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(gotLo[a], wantLo[a], 0.01) << "axis " << a;
            EXPECT_NEAR(gotHi[a], wantHi[a], 0.01) << "axis " << a;
            EXPECT_NEAR(gotC[a], wantCentroid[a], 0.01) << "axis " << a;
        }
        EXPECT_EQ(said["closed"].at(0), "1");
        EXPECT_EQ(said["non_manifold_vertices"].at(0), "0");
        EXPECT_GT(std::stod(said["volume"].at(0)), 100000.0); // the ball alone: 113 097 mm^3
        if (said.count("normals_agree")) {
            EXPECT_EQ(said["normals_agree"].at(0), "1");
        }
    }
}

// The default output in every format, as other programs check it: assimp (through headmesh
// check, which joins corners by position as slicers do) and admesh for the STL.
TEST_F(MeshFormats, DefaultOutputsAreClosedManifoldAndFacingOut) {
    const std::string scan = phantom();
    for (const char* file : {"head.stl", "head.ply", "head.obj", "head.3mf"}) {
        SCOPED_TRACE(file);
        Outcome r = headmesh("volume " + scan + " " + file + " --iso 0");
        ASSERT_EQ(r.status, 0) << r.err;
        r = headmesh(std::string("check ") + file);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* line :
             {"\nclosed: yes", "\nmanifold: yes", "\nfacing out: yes",
              "\nframe: LPS: the patient's millimetres, x left, y back, z toward the head\n",
              "\nshells: 1 (bodies 1, voids 0)\n", "\nenclosed volume: ", "\nsurface area: "})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_EQ(readBack(dir + "/" + file, dir)["shells"].at(0), "1");
    }
    Outcome r = here("{ command -v admesh >/dev/null || exit 77; } && admesh head.stl");
    if (r.status == 77) GTEST_SKIP() << "admesh is not installed";
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"Number of parts       :     1", "Backwards edges       :     0",
                             "Normals fixed         :     0", "Edges fixed           :     0"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// One name in every format, in one folder: each file keeps a record of its own, which the
// runs for the others leave as it was.
TEST_F(MeshFormats, EachFormatOfOneNameHasItsOwnRecord) {
    const std::string scan = phantom();
    const char* formats[] = {"stl", "ply", "obj", "3mf", "dat"};
    for (const char* format : formats) {
        const Outcome r = headmesh("volume " + scan + " same." + format + " --iso 0");
        ASSERT_EQ(r.status, 0) << format << ": " << r.err;
    }
    for (const char* format : formats) {
        const std::string record = slurp(dir + "/same." + format + ".json");
        EXPECT_NE(record.find("\"format\": \"" + std::string(format) + "\""), std::string::npos)
            << format << "\n"
            << record;
        EXPECT_NE(record.find("\"output\": \"same." + std::string(format) + "\""),
                  std::string::npos)
            << format << "\n"
            << record;
    }
    EXPECT_FALSE(std::ifstream(dir + "/same.json").good());
}

// Every output has its record, valid against the schema, with the mesh's own enclosed volume,
// the series UID and the iso-value; --no-uids leaves the UIDs out, --no-record the record.
TEST_F(MeshFormats, EachOutputHasItsRecord) {
    const std::string scan = phantom();
    Outcome r = headmesh("volume " + scan + " head.stl --iso 0");
    ASSERT_EQ(r.status, 0) << r.err;
    r = here("/usr/bin/python3 " MESH_FILES_SCRIPT " --record head.stl.json " RECORD_SCHEMA);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string record = slurp(dir + "/head.stl.json");
    auto said = readBack(dir + "/head.stl", dir);
    // The record's volume is the file's, in millilitres.
    const size_t at = record.find("\"enclosed_volume_ml\": ");
    ASSERT_NE(at, std::string::npos) << record;
    EXPECT_NEAR(std::stod(record.substr(at + 22)), std::stod(said["volume"].at(0)) / 1000, 0.01);
    for (const char* key :
         {"\"series_instance_uid\": \"", "\"iso_value\": 0,", "\"iso_value_from\": \"option\"",
          "\"frame\": \"LPS\"", "\"closed\": true", "\"manifold\": true", "\"facing_out\": true"})
        EXPECT_NE(record.find(key), std::string::npos) << key << "\n" << record;
    // Paths reduced to their last part: the test's folder appears nowhere.
    EXPECT_EQ(record.find(dir), std::string::npos) << record;
    r = headmesh("volume " + scan + " plain.dat --iso 0 --no-uids");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir + "/plain.dat.json").find("_uid"), std::string::npos);
    r = here("/usr/bin/python3 " MESH_FILES_SCRIPT " --record plain.dat.json " RECORD_SCHEMA);
    EXPECT_EQ(r.status, 0) << r.err;
    r = headmesh("volume " + scan + " none.obj --iso 0 --no-record");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::ifstream(dir + "/none.obj.json").good());
}

// Mistakes about the format are usage errors, seen before any work: nothing is written.
TEST_F(MeshFormats, FormatMistakesAreRefusedFirst) {
    const struct {
        const char *output, *options, *said;
    } cases[] = {
        {"head.xyz", "", "cannot tell the format of \"head.xyz\" from its extension"},
        {"head", "", "\"head\" has no extension and is not a folder: name the file (head.dat"},
        {"head.dat", " --space RAS", "--space is for .stl, .ply, .obj and .3mf"},
        {"head.stl", " --keep-units", "--keep-units is for the viewer's .dat"},
        {"head.stl", " --format gif", "--format needs one of dat, stl, ply, obj, 3mf"},
        {"head.stl", " --space XYZ", "--space needs LPS or RAS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + std::string(c.options));
        // The input does not exist: a usage error comes before that is found.
        Outcome r = headmesh(std::string("volume missing.nii ") + c.output + c.options);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("headmesh: ") + c.said, 0), 0u) << r.err;
        EXPECT_FALSE(std::ifstream(dir + "/" + c.output).good());
    }
}

// headmesh list --json prints JSON and nothing else on standard output.
TEST_F(MeshFormats, ListGivesJson) {
    const std::string scan = phantom();
    Outcome r = headmesh("list " + scan + " --json");
    ASSERT_EQ(r.status, 0) << r.err;
    std::ofstream(dir + "/list.json") << r.out;
    Outcome valid = here("/usr/bin/python3 " MESH_FILES_SCRIPT " --json list.json");
    EXPECT_EQ(valid.status, 0) << valid.err << "\n" << r.out;
    for (const char* key :
         {"\"stacks\": [", "\"chosen\": true", "\"positions\": ", "\"series_instance_uid\": "})
        EXPECT_NE(r.out.find(key), std::string::npos) << key << "\n" << r.out;
}

} // namespace
