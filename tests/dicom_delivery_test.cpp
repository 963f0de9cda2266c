// DICOM as clinics deliver it, through the real headmesh: uneven and tilted stacks, a missing
// slice, an Enhanced multi-frame CT, a CD as its folder, its DICOMDIR and a ZIP of it, a
// multi-echo series, and hostile deliveries. The inputs are written by pydicom, dcmtk's
// dcmmkdir and Python's zipfile (tests/deliveries.py) from a phantom sampled at each pixel's
// own patient position, so a slice placed anywhere else shows as a surface off the true one.

#include "headmesh/read/read.h"
#include "mesh/mesh.h"
#include "tests/run_command.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Sphere {
    double c[3], r;
};

// Series that are refused for what one of their files holds, and so in every form the same
// files come in: a folder, a DICOMDIR and a ZIP.
constexpr const char* kHostileSeries[] = {
    "pixels-short", "frames-short",          "pixels-jpeg-damaged", "positions-duplicate",
    "geometry-nan", "geometry-zero-spacing", "geometry-absurd",     "geometry-orientation",
    "nested",       "enhanced-nopos",        "enhanced-count"};
constexpr const char* kForms[] = {"folder", "dicomdir", "zip"};

// The writer's commands: every layout, and each hostile series also as a DICOMDIR and a ZIP
// (paths["LAYOUT@FORM"]); then the phantom's spheres, from a layout of its own.
std::vector<std::string> writerCommands(const std::string& root) {
    std::string each = "/usr/bin/python3 " DELIVERIES_SCRIPT " --each " + root;
    for (const char* layout :
         {"slabs",          "missing",       "rescales",       "enhanced",   "enhanced-nopos",
          "enhanced-count", "multiecho",     "mr-phase",       "exam",       "cd",
          "cd-zip",         "six",           "zip-bomb",       "zip-lying",  "zip-entries",
          "zip-sizes",      "zip-truncated", "zip-crc",        "zip-dotdot", "zip-absolute",
          "zip-symlink",    "two-patients",  "enhanced-kinds", "anatomy",    "pepolar",
          "mosaic",         "named-after",   "many-crashers",  "plain-forms"})
        each += std::string(" ") + layout;
    std::string forms = "/usr/bin/python3 " DELIVERIES_SCRIPT " --forms " + root;
    for (const char* layout : kHostileSeries)
        forms += std::string(" ") + layout;
    return {each, forms, "/usr/bin/python3 " DELIVERIES_SCRIPT " six " + root + "/spheres"};
}

// Every layout, written once for the whole suite. CTest runs each test in a process of its
// own, so the layouts are kept in the build folder, under a lock, and written again only when
// the writer (deliveries.py, or phantom.py, which it samples) has changed.
class Deliveries : public TempDir {
  public:
    static void SetUpTestSuite() {
        root = DELIVERIES_CACHE;
        fs::create_directories(root);
        const int lock = open((root + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        const std::string key = std::to_string(
            std::hash<std::string>{}(slurp(DELIVERIES_SCRIPT) + slurp(PHANTOM_SCRIPT)));
        if (slurp(root + "/key.txt") != key) {
            for (const auto& e : fs::directory_iterator(root))
                if (e.path().filename() != ".lock") fs::remove_all(e.path());
            std::string said;
            for (const std::string& command : writerCommands(root)) {
                Outcome r = runCommand(command, root);
                ASSERT_EQ(r.status, 0) << r.err;
                said += r.out + "--\n";
            }
            std::ofstream(root + "/said.txt") << said;
            std::ofstream(root + "/key.txt") << key;
        }
        close(lock); // its lock with it
        // Each command's output ends with "--": "LAYOUT PATH" pairs from the first two, the
        // spheres' path and their "cx cy cz r" lines from the last.
        std::vector<std::string> said;
        std::istringstream whole(slurp(root + "/said.txt"));
        for (std::string block, line; std::getline(whole, line);) {
            if (line != "--") {
                block += line + "\n";
                continue;
            }
            said.push_back(block);
            block.clear();
        }
        ASSERT_EQ(said.size(), 3u);
        for (int i = 0; i < 2; ++i) {
            std::istringstream pairs(said[i]);
            std::string layout, path;
            while (pairs >> layout >> path)
                paths[layout] = path;
        }
        std::istringstream lines(said[2]);
        std::string path;
        std::getline(lines, path);
        Sphere s;
        while (lines >> s.c[0] >> s.c[1] >> s.c[2] >> s.r)
            spheres.push_back(s);
        ASSERT_EQ(spheres.size(), 3u);
    }

  protected:
    // headmesh with `arguments`, run in the test's own folder.
    Outcome headmesh(const std::string& arguments) { return runHeadmesh(arguments, dir); }

    static std::string root;
    static std::map<std::string, std::string> paths;
    static std::vector<Sphere> spheres;
};
std::string Deliveries::root;
std::map<std::string, std::string> Deliveries::paths;
std::vector<Sphere> Deliveries::spheres;

// How far a point lies from the phantom's surface: the union of the spheres.
double offSurface(const std::vector<Sphere>& spheres, const double p[3]) {
    double inside = -1e300;
    for (const Sphere& s : spheres)
        inside = std::max(inside, s.r - std::hypot(p[0] - s.c[0], p[1] - s.c[1], p[2] - s.c[2]));
    return std::fabs(inside);
}

TEST_F(Deliveries, LandWhereTheirSlicePositionsPutThem) {
    const char* const kTilt = "gantry tilt 15\u00b0, slices placed as acquired";
    const struct {
        const char *name, *layout, *inside, *note;
        bool tilted;
    } cases[] = {
        {"TiltedTwoSlabs", "slabs", "",
         "slice steps vary from 1.101 to 6.761 mm; each slice is placed at its own position", true},
        {"MissingSlice", "missing", "",
         "a slice seems to be missing between IM0010 at (-26.3812, -67.5188, 18) and IM0011 at "
         "(-26.3812, -67.5188, 24)",
         false},
        {"EnhancedCT", "enhanced", "",
         "using 20240312, series 5 \"Enhanced head\" CT, stack 1: "
         "26 slices",
         true},
        {"MixedRescales", "rescales", "", "using 20240312, series 3 \"Head\" CT: 26 slices", false},
        {"CdFolder", "cd", "", "using 20240312, series 2 \"Head 3.0\" CT: 26 slices", false},
        {"CdDicomdir", "cd", "/DICOMDIR", "using 20240312, series 2 \"Head 3.0\" CT: 26 slices",
         false},
        {"CdZip", "cd-zip", "", "using 20240312, series 2 \"Head 3.0\" CT: 26 slices", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir + "/" + c.name + ".dat";
        Outcome r = headmesh("volume " + paths[c.layout] + c.inside + " " + output +
                             " --iso 0 --smooth 0 --triangles 0 --keep-units");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kTilt) != std::string::npos, c.tilted) << r.err;
        Mesh mesh;
        ASSERT_TRUE(readMeshFile(output.c_str(), &mesh).ok);
        // The loaded mesh is in the viewer's axes (R, S, P): LPS is (-R, P, S).
        std::vector<double> off;
        for (int32_t i = 1; i <= mesh.vertexCount; ++i) {
            const Point3& q = mesh.vertices[i];
            const double p[3] = {-double(q.x), double(q.z), double(q.y)};
            off.push_back(offSurface(spheres, p));
        }
        ASSERT_GT(off.size(), 500u);
        std::sort(off.begin(), off.end());
        double mean = 0;
        for (double d : off)
            mean += d / double(off.size());
        // Unsmoothed, so that each vertex is where marching cubes put it from the slices'
        // positions. Linear interpolation across 7 mm slices cuts the small bumps' curve by up to
        // h^2 / 8r = 0.9 mm; a slab placed a step off moves the surface by millimetres.
        EXPECT_LT(mean, 0.15);
        EXPECT_LT(off[off.size() * 95 / 100], 0.5);
    }
}

TEST_F(Deliveries, FolderDicomdirAndZipGiveTheSameBytes) {
    std::string outputs[3];
    const std::string inputs[3] = {paths["cd"], paths["cd"] + "/DICOMDIR", paths["cd-zip"]};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(inputs[i]);
        ASSERT_EQ(headmesh("volume " + inputs[i] + " " + dir + "/out.dat --iso 0").status, 0);
        outputs[i] = slurp(dir + "/out.dat");
    }
    EXPECT_FALSE(outputs[0].empty());
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
}

TEST_F(Deliveries, ListShowsTheStacksAndSeriesChoosesAmongThem) {
    Outcome r = headmesh("list " + paths["cd-zip"]);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {": 3 stacks; * marks the one that headmesh volume reads\n",
          "\n  1  20231105, series 2 \"Chest\" CT: 8 slices of 44 x 40, 2 x 2.2 mm, steps of 3 mm",
          "\n* 2  20240312, series 2 \"Head 3.0\" CT: 26 slices",
          "\n  3  20240312, series 3 \"Head 3.0 soft\" CT: 26 slices of 44 x 40, 3 x 3.3 mm",
          "\n  also 1 localizer image\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path().filename() == "out.txt" || e.path().filename() == "err.txt")
            << "list wrote " << e.path();

    // A Series Number in two studies names neither; the refusal lists both with their UIDs.
    r = headmesh("volume " + paths["cd"] + " " + dir + "/out.dat --series 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--series 2 names 2 series in different studies; pass the UID of one: "
                         "20231105 \"Chest\" UID "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; 20240312 \"Head 3.0\" UID "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const size_t at = r.err.find("\"Chest\" UID ") + 12;
    const std::string chest = r.err.substr(at, r.err.find(';', at) - at);

    r = headmesh("volume " + paths["cd"] + " " + dir + "/out.dat --iso 0 --series " + chest);
    EXPECT_EQ(r.status, 0) << chest << "\n" << r.err;
    EXPECT_EQ(r.err.find("using 20231105, series 2 \"Chest\""), 0u) << r.err;
    r = headmesh("volume " + paths["cd"] + " " + dir + "/out.dat --iso 0 --stack 3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("using 20240312, series 3 \"Head 3.0 soft\""), 0u) << r.err;
    r = headmesh("volume " + paths["cd"] + " " + dir + "/out.dat --stack 4");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no stack 4: it holds 3"), std::string::npos) << r.err;
    // A series that is not there: the stacks one a line, numbered as list numbers them.
    r = headmesh("volume " + paths["cd"] + " " + dir + "/out.dat --series 7");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no series \"7\"; the stacks are:\n  1  20231105, series 2 \"Chest\""),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n  3  20240312, series 3 \"Head 3.0 soft\""), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
}

// A whole MR exam: its anatomical series is read by default, though its 4-D series hold more
// images; each 4-D series is read by default as its first volume, and lists its volumes. Each
// output is byte for byte the output of what was read, given alone.
TEST_F(Deliveries, AWholeExamGivesItsAnatomicalSeriesAndA4DSeriesItsFirstVolume) {
    const std::string exam = paths["exam"];
    const struct {
        const char *name, *input, *alone, *used;
    } cases[] = {
        {"Exam", "", "/T1", "using 20240312, series 2 \"T1 3D\" MR: 26 slices"},
        {"Fmri", "/fMRI", "-alone/fMRI-1",
         "using 20240312, series 5 \"fMRI\" MR, volume 1 of 5: 8 slices"},
        {"Diffusion", "/DWI", "-alone/DWI-1",
         "using 20240312, series 7 \"DWI\" MR, volume 1 of 4: 8 slices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = headmesh("volume " + exam + c.input + " " + dir + "/whole.dat");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind(c.used, 0), 0u) << r.err;
        r = headmesh("volume " + exam + c.alone + " " + dir + "/alone.dat");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir + "/whole.dat"), slurp(dir + "/alone.dat"));
    }
    Outcome r = headmesh("list " + exam);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"\n* 1  20240312, series 2 \"T1 3D\" MR: 26 slices",
                             "\n  4  20240312, series 5 \"fMRI\" MR, volume 3 of 5: 8 slices",
                             "\n  10  20240312, series 7 \"DWI\" MR, volume 4 of 4: 8 slices"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // Any volume by its number in the list, or by its number in its series.
    r = headmesh("volume " + exam + " " + dir + "/third.dat --stack 4");
    EXPECT_EQ(r.status, 0) << r.err;
    r = headmesh("volume " + exam + "/fMRI " + dir + "/volume3.dat --volume 3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("using 20240312, series 5 \"fMRI\" MR, volume 3 of 5: 8 slices", 0), 0u)
        << r.err;
    EXPECT_EQ(slurp(dir + "/third.dat"), slurp(dir + "/volume3.dat"));
    r = headmesh("volume " + exam + "/fMRI " + dir + "/volume9.dat --volume 9");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("volume 9 was asked for, and series 5 \"fMRI\" holds 5 volumes"),
              std::string::npos)
        << r.err;
}

// An MR exam whose largest series is a scout: the default reads its 3-D T1, and `list` says in a
// word why each other series was passed over, as the JSON does; an exam of maps alone gives the
// field map's magnitude, and says that nothing better was there. --series still reads anything.
TEST_F(Deliveries, AnatomyComesBeforeScoutsMapsAndCaptures) {
    const std::string exam = paths["anatomy"];
    Outcome r = headmesh("volume " + exam + " " + dir + "/head.dat");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("using 20240312, series 2 \"sag mprage\" MR: 20 slices", 0), 0u) << r.err;
    r = headmesh("list " + exam);
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        const char *series, *said;
    } cases[] = {
        {"1 \"AAHead_Scout\"", "[passed over: localizer]"},
        {"3 \"ax t2\"", ""},
        {"4 \"gre_field_mapping\" MR:", "[passed over: field map's magnitude]"},
        {"5 \"gre_field_mapping\" MR, phase", "[passed over: phase]"},
        {"6 \"dwi\"", "[passed over: computed map]"},
        {"7 \"pcasl\"", "[passed over: perfusion map]"},
        {"8 \"report\"", "[passed over: secondary capture]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.series);
        const size_t at = r.out.find(std::string("series ") + c.series);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        if (*c.said)
            EXPECT_NE(line.find(c.said), std::string::npos) << line;
        else
            EXPECT_EQ(line.find('['), std::string::npos) << line;
    }
    r = headmesh("list " + exam + " --json");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* said : {"\"passed_over\": \"localizer\"", "\"passed_over\": \"computed map\"",
                             "\"passed_over\": \"secondary capture\""})
        EXPECT_NE(r.out.find(said), std::string::npos) << said;
    r = headmesh("volume " + exam + "/maps " + dir + "/maps.dat");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("using 20240312, series 4 \"gre_field_mapping\" MR: 6 slices", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("[field map's magnitude: the exam holds no anatomical series]"),
              std::string::npos)
        << r.err;
    r = headmesh("volume " + exam + " " + dir + "/scout.dat --series 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("using 20240312, series 1 \"AAHead_Scout\"", 0), 0u) << r.err;
}

// A GE reverse-polarity EPI whose user data says its odd volumes are stored with their rows
// reversed: volume 1 is turned back, and gives volume 2's surface byte for byte. The same bytes
// said to be stored as they are give the mirror image, as they should.
TEST_F(Deliveries, GeReversePolarityVolumesAreTurnedBack) {
    const std::string series = paths["pepolar"];
    const struct {
        const char* sub;
        bool same;
    } cases[] = {{"/odd", true}, {"/none", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub);
        Outcome r = headmesh("volume " + series + c.sub + " " + dir + "/one.dat --volume 1");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("rows reversed") != std::string::npos, c.same) << r.err;
        r = headmesh("volume " + series + c.sub + " " + dir + "/two.dat --volume 2");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("rows reversed"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(dir + "/one.dat") == slurp(dir + "/two.dat"), c.same);
    }
}

// Siemens mosaic series, foot to head and head to foot: one stack of two volumes each, whose
// first volume gives byte for byte the surface of the same slices as a classic series.
TEST_F(Deliveries, MosaicSlicesLandWhereTheirClassicTwinsDo) {
    const std::string series = paths["mosaic"];
    for (const char* order : {"/ascending", "/descending"}) {
        SCOPED_TRACE(order);
        const std::string raw = " --iso 0 --keep-units --smooth 0 --triangles 0";
        Outcome r = headmesh("volume " + series + order + " " + dir + "/mosaic.dat" + raw);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("\"ep2d_bold\" MR, volume 1 of 2: 8 slices of 44 x 40"),
                  std::string::npos)
            << r.err;
        r = headmesh("volume " + series + order + "-slices " + dir + "/slices.dat" + raw);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir + "/mosaic.dat"), slurp(dir + "/slices.dat"));
        r = headmesh("volume " + series + order + " " + dir + "/second.dat --volume 2" + raw);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// A delivery that holds two patients' series says so, and which one it used; nothing that
// headmesh prints or writes names either patient, gives their ID or their birth date.
TEST_F(Deliveries, TwoPatientsAreSaidAndNeitherIsNamed) {
    const std::string output = dir + "/out.dat";
    std::string everything;
    Outcome r = headmesh("volume " + paths["two-patients"] + " " + output + " --iso 0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nseries of 2 patients; using series 3, UID "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(", of the first in the order of headmesh list\n"), std::string::npos)
        << r.err;
    everything += r.out + r.err + slurp(output) + slurp(dir + "/out.dat.json");
    EXPECT_NE(slurp(dir + "/out.dat.json").find("\"series_number\": \"3\""), std::string::npos);
    r = headmesh("list " + paths["two-patients"]);
    everything += r.out + r.err;
    r = headmesh("volume " + paths["two-patients"] + " " + output + " --series 99");
    EXPECT_EQ(r.status, 1);
    everything += r.out + r.err;
    for (const char* who :
         {"Doe", "Jane", "PID-4711-JD", "19450612", "Roe", "Richard", "PID-0815-RR", "19730228"})
        EXPECT_EQ(everything.find(who), std::string::npos) << who << " in\n" << everything;
}

// A folder of more files than one parser process takes (two parse it at once): every slice
// is found, and the files that crash the parser are skipped and named in the folder's order,
// as one process names them.
TEST_F(Deliveries, ManyFilesAreParsedWholeBesideFilesThatCrashTheParser) {
    const Outcome r = headmesh("list " + paths["many-crashers"]);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("series 3 \"Head\" CT: 80 slices of 44 x 40"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skipped 4 files that the DICOM parser failed on: bad/IM0000 (crashed "
                         "the parser), bad/IM0001 (crashed the parser), bad/IM0002 (crashed the "
                         "parser), bad/IM0003 (crashed the parser)"),
              std::string::npos)
        << r.out;
}

// The pixels of uncompressed files are read from the files themselves, and GDCM's decoder reads
// the same slices compressed as RLE: each form gives the same surface, to the byte. 12 bits
// stored under an overlay (unsigned and signed), 16-bit signed, 8-bit, Implicit VR, and padding
// after the pixels, near and beyond the search for them (where the decoder reads them). A
// series of such files is left in them, held open, where the process may hold them all.
TEST_F(Deliveries, PixelsReadFromTheFilesAreThePixelsTheDecoderGives) {
    for (const char* form : {"explicit", "implicit", "signed", "stored12", "stored12-signed",
                             "eight-bits", "padded", "padded-far"}) {
        SCOPED_TRACE(form);
        std::string surfaces[2];
        for (int rle = 0; rle < 2; ++rle) {
            const std::string output = dir + "/" + form + (rle ? "-rle.dat" : "-plain.dat");
            const Outcome r = headmesh("volume " + paths["plain-forms"] + "/" + form +
                                       (rle ? "/rle " : "/plain ") + output + " --iso 0");
            ASSERT_EQ(r.status, 0) << r.err;
            surfaces[rle] = slurp(output);
        }
        EXPECT_GT(surfaces[0].size(), 1000u);
        EXPECT_TRUE(surfaces[0] == surfaces[1]);
    }
    // Where the process may not hold a file a slice open, the slices are read into memory.
    const std::string output = dir + "/few-files.dat";
    const Outcome r =
        runCommand("ulimit -n 16 && " HEADMESH_BINARY " volume " + paths["plain-forms"] +
                       "/explicit/plain " + output + " --iso 0",
                   dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(output) == slurp(dir + "/explicit-rle.dat"));
}

// A slice whose file was cut short inside its pixels (GDCM reads it, with zeros for what is
// missing) is refused, naming it, and nothing is written: a hole in the scan is no surface.
TEST_F(Deliveries, ASliceCutShortInsideItsPixelsIsRefused) {
    const std::string output = dir + "/cut.dat";
    const Outcome r =
        headmesh("volume " + paths["plain-forms"] + "/cut-short " + output + " --iso 0");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("IM0006: the file ends 100 bytes before its 3520 bytes of pixels do"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(output));
}

// A delivery in folders named after the patient (four spellings of the name), its files after
// the ID and the birth date: the records and list --json say "anonymous" for each such path
// part, and hold neither the name, the ID nor the birth date; standard error says so. What the
// user typed is still echoed where only the terminal sees it.
TEST_F(Deliveries, PathsThatNameThePatientAreWrittenAnonymous) {
    const char* folders[] = {"ZEBEDEE^QUINTUS", "zebedee quintus", "Zebedee_Quintus",
                             "QUINTUS ZEBEDEE"};
    std::string written;
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const std::string input = paths["named-after"] + "/" + folder;
        const std::string output = dir + "/" + folder + ".stl";
        Outcome r = headmesh("volume '" + input + "' '" + output + "' --iso 0");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("written as \"anonymous\""), std::string::npos) << r.err;
        const std::string record = slurp(output + ".json");
        EXPECT_NE(record.find("\"input\": \"anonymous\""), std::string::npos) << record;
        EXPECT_NE(record.find("\"output\": \"anonymous\""), std::string::npos) << record;
        written += record;
        r = headmesh("list '" + input + "' --json");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("/anonymous\""), std::string::npos) << r.out;
        written += r.out;
        r = headmesh("list '" + input + "'");
        EXPECT_NE(r.out.find(folder), std::string::npos) << r.out;
    }
    // Every part is kept where it names no one.
    EXPECT_NE(written.find("named-after"), std::string::npos) << written;
    for (const char* who : {"ZEBEDEE", "QUINTUS", "ZQ-1941-77", "ZQ", "19410317", "1941-03-17"}) {
        std::string upper = written;
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(upper.find(who), std::string::npos) << who << " in\n" << written;
    }
}

// Enhanced MR files whose frames at each position differ only in kind: each kind is a stack,
// named in the list, and the one a head is read from (magnitude, control, the first echo) is
// read by default, whatever order the frames are stored in. The output is byte for byte that
// of the file that holds only those frames.
TEST_F(Deliveries, EnhancedFramesOfEachKindAreStacks) {
    const struct {
        const char *name, *used, *other;
    } cases[] = {
        {"frame-type", "stack 1, magnitude: 26 slices", "stack 1, phase: 26 slices"},
        {"complex", "stack 1, magnitude: 26 slices", "stack 1, phase: 26 slices"},
        {"private", "stack 1, control: 26 slices", "stack 1, label: 26 slices"},
        // Echo numbers, as a classic series's Echo Numbers give them, not echo times.
        {"echoes", "echo 1, stack 1: 26 slices", "echo 2, stack 1: 26 slices"},
        // As the file states them: a B0 map of no echo time is not echo 1 of two.
        {"philips-b0", "echo 1, stack 1, magnitude: 26 slices", "echo 1, stack 1, real: 26 slices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string both = paths["enhanced-kinds"] + "/" + c.name;
        Outcome r = headmesh("list " + both);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string series = "20240312, series 8 \"Field map\" MR, ";
        EXPECT_NE(r.out.find("\n* 1  " + series + c.used), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n  2  " + series + c.other), std::string::npos) << r.out;
        r = headmesh("volume " + both + " " + dir + "/both.dat");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind("using " + series + c.used, 0), 0u) << r.err;
        EXPECT_NE(r.out.find(", closed\n"), std::string::npos) << r.out;
        r = headmesh("volume " + paths["enhanced-kinds"] + "-alone/" + c.name + " " + dir +
                     "/alone.dat");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir + "/both.dat"), slurp(dir + "/alone.dat"));
    }
}

TEST_F(Deliveries, EachEchoIsAStack) {
    Outcome r = headmesh("list " + paths["multiecho"]);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("* 1  20240312, series 3 \"Dual echo\" MR, echo 1: 26 slices"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  2  20240312, series 3 \"Dual echo\" MR, echo 2: 26 slices"),
              std::string::npos)
        << r.out;
}

// Without --iso, a DICOM CT is in Hounsfield units by its modality and rescale, whatever its
// lowest value (this phantom's is -521, above the -900 that marks other scans as CT), and gets
// bone; an MR gets its histogram's threshold, whatever its lowest value.
TEST_F(Deliveries, IsoValueFollowsTheModality) {
    const struct {
        const char *layout, *said;
        int status;
    } cases[] = {
        {"multiecho", "iso -106 from the histogram (values -521 to 286)", 0},
        // Far below -900, and still not Hounsfield units: the modality says MR.
        {"mr-phase", "iso -850 from the histogram (values -4165 to 2289)", 0},
        {"cd", "iso 300, bone in Hounsfield units", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        Outcome r = headmesh("volume " + paths[c.layout] + " " + dir + "/out.dat");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

// The files of a delivery's form, by name within it, sorted: a ZIP's entries are named as the
// folder's files it was made from, and the DICOMDIR's index is left out.
std::vector<std::string> filesOf(const std::string& form, const std::string& path) {
    const fs::path top = form == "folder"     ? fs::path(path)
                         : form == "dicomdir" ? fs::path(path).parent_path()
                                              : fs::path(path).parent_path() / "folder";
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file() && e.path().filename() != "DICOMDIR")
            names.push_back(fs::relative(e.path(), top).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A refusal with the input and the files named alike in every form: "INPUT", "FILE1", ...
std::string sameNaming(std::string message, const std::string& input,
                       const std::vector<std::string>& files) {
    auto replace = [&](const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += to.size())
            message.replace(at, from.size(), to);
    };
    replace(input, "INPUT");
    for (size_t i = 0; i < files.size(); ++i)
        replace(files[i], "FILE" + std::to_string(i + 1));
    return message;
}

// Each exits 1 with one line naming the reason, and leaves nothing in the output's folder. A
// series is refused alike as a folder, as a DICOMDIR and as a ZIP: a damaged image found in
// one form must not become a hole in another.
TEST_F(Deliveries, HostileDeliveriesAreRefusedInOneLine) {
    const struct {
        const char *layout, *reason;
    } cases[] = {
        {"enhanced-nopos", "FILE1: frame 1 has no Plane Position and Orientation"},
        {"enhanced-count",
         "Number of Frames is 24, and the Per-frame Functional Groups describe 26"},
        {"zip-bomb", "the ZIP's entry \"DICOM/ZEROS\" claims 104857600 bytes"},
        {"zip-lying", "the ZIP's entry \"DICOM/ZEROS\" inflates beyond the 1000 bytes it states"},
        {"zip-entries", "the ZIP is damaged: its directory states 11 entries and holds 6"},
        {"zip-sizes", "the ZIP is damaged"},
        {"zip-truncated", "not a readable ZIP"},
        {"zip-crc", "the ZIP's entry \"DICOM/IM0000\" is damaged: ZIP bad CRC"},
        {"zip-dotdot", "the ZIP's entry \"../IM0000\" names a place outside the archive"},
        {"zip-absolute", "the ZIP's entry \"/tmp/IM0000\" names a place outside the archive"},
        {"zip-symlink", "the ZIP's entry \"DICOM/link\" is a link"},
        {"pixels-short", "FILE4: 4000 x 4000 x 1 pixels need 32000000 bytes, and the file "
                         "holds 3520"},
        {"frames-short", "FILE4: 44 x 40 x 100000 pixels need"},
        {"pixels-jpeg-damaged", "INPUT: FILE4: GDCM cannot decode the pixels"},
        {"positions-duplicate", "two images at one position: FILE3 at"},
        {"geometry-nan", "FILE4: Image Position (Patient) \"nan\\0\\0\" is not three finite"},
        {"geometry-zero-spacing", "FILE4: Pixel Spacing 0\\0 mm is zero or absurd"},
        {"geometry-absurd", "FILE4: Image Position (Patient) (1e+12, 0, 0) is absurd"},
        {"geometry-orientation", "FILE4: Image Orientation (Patient) is not two perpendicular"},
        {"nested", "4 that the parser failed on: FILE1 (crashed the parser)"},
    };
    fs::create_directory(dir + "/out");
    for (const auto& c : cases) {
        const bool series =
            std::find_if(std::begin(kHostileSeries), std::end(kHostileSeries), [&](const char* s) {
                return s == std::string(c.layout);
            }) != std::end(kHostileSeries);
        std::string first;
        for (const char* form : kForms) {
            if (!series && form != std::string("folder")) continue;
            SCOPED_TRACE(std::string(c.layout) + (series ? std::string(" as ") + form : ""));
            const std::string input = paths[series ? std::string(c.layout) + "@" + form : c.layout];
            Outcome r = headmesh("volume " + input + " " + dir + "/out/out.dat");
            const std::string said =
                series ? sameNaming(r.err, input, filesOf(form, input)) : r.err;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(fs::directory_iterator(dir + "/out"), fs::directory_iterator());
            if (first.empty()) first = said;
            EXPECT_EQ(said, first);
        }
    }
}

// Damaged copies of a clean series: bytes of the headers changed at random, as a bad disc or
// download does. GDCM aborts, overflows or allocates without bound on some of them; headmesh
// must end with a surface or a refusal, never a signal, and say which files it skipped.
TEST_F(Deliveries, MutatedSeriesNeverEndWithASignal) {
    std::vector<fs::path> clean;
    for (const auto& e : fs::directory_iterator(paths["six"]))
        clean.push_back(e.path());
    std::sort(clean.begin(), clean.end());
    ASSERT_EQ(clean.size(), 6u);
    int refused = 0, skipped = 0;
    // The sanitizer build, where each run costs several times as much, takes the first 15.
#if defined(__SANITIZE_ADDRESS__)
    constexpr unsigned kCopies = 15;
#else
    constexpr unsigned kCopies = 40;
#endif
    for (unsigned seed = 1; seed <= kCopies; ++seed) {
        SCOPED_TRACE(seed);
        const std::string folder = dir + "/m" + std::to_string(seed);
        fs::create_directory(folder);
        for (const fs::path& f : clean)
            fs::copy_file(f, folder + "/" + f.filename().string());
        std::mt19937 random(seed);
        for (unsigned n = 1 + random() % 6; n > 0; --n) {
            const std::string f = folder + "/" + clean[random() % 6].filename().string();
            std::string bytes = slurp(f);
            bytes[128 + random() % std::min<size_t>(bytes.size() - 128, 1072)] = char(random());
            write(f.substr(dir.size() + 1), bytes);
        }
        Outcome r = headmesh("volume " + folder + " " + folder + ".dat --iso 0");
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        EXPECT_EQ(r.err.find("Assert"), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(folder + ".dat"), r.status == 0);
        refused += r.status == 1;
        skipped += r.err.find("the DICOM parser failed on") != std::string::npos ||
                   r.err.find("the parser failed on") != std::string::npos;
    }
    // The damage must have reached the parser: some runs skip or refuse.
    EXPECT_GT(refused + skipped, 1);
}

// Only what the delivery holds is read: a link out of the folder is not followed, and a
// DICOMDIR that is a FIFO is refused without blocking.
TEST_F(Deliveries, NothingOutsideTheDeliveryIsRead) {
    fs::create_directory(dir + "/cd");
    for (const auto& e : fs::directory_iterator(paths["six"]))
        fs::create_symlink(e.path(), dir + "/cd/" + e.path().filename().string());
    Outcome r = headmesh("volume " + dir + "/cd " + dir + "/out.dat");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the folder holds no files"), std::string::npos) << r.err;

    ASSERT_EQ(mkfifo((dir + "/cd/DICOMDIR").c_str(), 0644), 0);
    r = headmesh("volume " + dir + "/cd/DICOMDIR " + dir + "/out.dat");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
}

} // namespace
