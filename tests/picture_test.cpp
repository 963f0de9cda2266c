// `headmesh picture`, the real command: every mesh format drawn as the viewer draws the .dat of
// the same surface, its views and sizes, and its refusals, with no display.

#include "tests/png_file.h"
#include "tests/run_command.h"
#include "tests/temp_dir.h"
#include "tests/test_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

using Picture_ = TempDir;

Outcome headmesh(const std::string& args, const std::string& dir) {
    return runHeadmesh(args, dir);
}

// A head that no turn or mirror maps onto itself: a ball of radius 20 mm with a large bump
// toward the patient's left (+x, LPS), a smaller one toward the back (+y) and a small one up
// (+z), in 1 mm voxels, placed by a qform (the scanner's frame, so the mesh files say LPS).
void writeHead(const std::string& path) {
    const int n = 64;
    NiftiFields f{.nx = n, .ny = n, .nz = n};
    std::string header = niftiHeader(f);
    const int16_t qformCode = 1;
    std::memcpy(&header[252], &qformCode, 2);
    std::string voxels;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const double x = i - 31.7, y = j - 32.2, z = k - 31.9;
                const double value =
                    std::max({20 - std::hypot(x, y, z), 9 - std::hypot(x - 20, y, z),
                              6 - std::hypot(x, y - 20, z), 4 - std::hypot(x, y, z - 20)});
                voxels += bytesOf(float(value * 100));
            }
    std::ofstream(path, std::ios::binary) << header << voxels;
}

} // namespace

// Each mesh format, and RAS beside LPS, turned into the viewer's axes by its label and fitted:
// the picture matches that of the .dat the same run makes, in every view, to within a few
// pixels of edge (the mesh formats' surface is mended for crossings; the .dat is not).
TEST_F(Picture_, EveryFormatLooksLikeTheViewersFileOfTheSameHead) {
    writeHead(dir + "/head.nii");
    ASSERT_EQ(headmesh("volume head.nii head.dat --iso 0", dir).status, 0);
    const Outcome reference =
        headmesh("picture head.dat dat.png --view face,left,top --size 320x240", dir);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const Picture expected = readPng(dir + "/dat.png");
    ASSERT_EQ(expected.width, 960);
    ASSERT_EQ(expected.height, 240);
    const struct {
        const char *output, *options;
    } cases[] = {{"head.stl", ""},
                 {"head.ply", ""},
                 {"head.obj", ""},
                 {"head.3mf", ""},
                 {"ras.stl", "--space RAS"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ASSERT_EQ(
            headmesh(std::string("volume head.nii ") + c.output + " --iso 0 " + c.options, dir)
                .status,
            0);
        const Outcome r = headmesh(std::string("picture ") + c.output +
                                       " out.png --view face,left,top --size 320x240",
                                   dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const Picture got = readPng(dir + "/out.png");
        ASSERT_EQ(got.width, expected.width);
        ASSERT_EQ(got.height, expected.height);
        EXPECT_LT(shareDiffering(got, expected, 0, got.height, 24), 0.003);
    }
}

// What it refuses, and with which status: nothing is drawn, and no PNG is left behind.
TEST_F(Picture_, RefusalsSayWhyAndLeaveNoPicture) {
    std::ofstream(dir + "/bad.dat") << "3\n0 0 0\n1 0 0\n";
    // Binary STLs: one that states five triangles and holds none, and one whose corner is NaN.
    std::ofstream(dir + "/short.stl", std::ios::binary) << std::string(80, ' ') << bytesOf(5u);
    std::string record(50, '\0');
    const float nan = std::nanf("");
    std::memcpy(&record[12], &nan, 4);
    std::ofstream(dir + "/nan.stl", std::ios::binary)
        << std::string(80, ' ') << bytesOf(1u) << record;
    writeHead(dir + "/head.nii");
    ASSERT_EQ(headmesh("volume head.nii head.dat --iso 0", dir).status, 0);
    const struct {
        const char *args, *said;
        int status;
    } cases[] = {
        {"picture bad.dat out.png", "bad.dat:", 1},
        {"picture missing.stl out.png", "missing.stl", 1},
        {"picture short.stl out.png", "short.stl: cannot read the mesh", 1},
        {"picture nan.stl out.png", "nan.stl: cannot read the mesh: triangle 1 has a corner", 1},
        {"picture head.dat nowhere/out.png", "cannot write nowhere/out.png", 3},
        {"picture head.dat out.png --view side", "--view takes face, left and top", 2},
        {"picture head.dat out.png --size 0x480", "--size needs WIDTHxHEIGHT", 2},
        {"picture head.dat out.png --view face,left,top,face", "at most three", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = headmesh(c.args, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(dir + "/out.png").good());
    }
    // With no OpenGL that EGL can find (GLVND given no vendor library), 4, naming EGL.
    const Outcome r = runCommand("cd " + dir + " && __EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent " +
                                     HEADMESH_BINARY + " picture head.dat out.png",
                                 dir);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("cannot draw without a display: EGL"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(dir + "/out.png").good());
}
