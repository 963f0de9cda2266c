// Real scans in every layout land where the patient is. A phantom with two bumps, one toward
// the patient's anterior-left-superior and one toward the right-posterior, is written through
// real writers (pydicom, nibabel, gdcmconv; tests/phantom.py) in each layout, and converted by
// the real headmesh, unsmoothed, so that each vertex is where marching cubes put it. In the
// --keep-units output each record holds (R, P, S) = (-x, y, z) of LPS, so each bump's tip must come
// back there within a voxel, and the surface must enclose a positive volume: its normals face out,
// so it is no mirror image.

#include "headmesh/read/read.h"
#include "headmesh/surface/surface.h"
#include "mesh/mesh.h"
#include "tests/run_command.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using Vec = std::array<double, 3>;

struct Phantom {
    std::string path;
    Vec centre, tip, tip2;
};

// Debian's own python3, which has pydicom and nibabel, whatever comes first on PATH.
Phantom writePhantom(const std::string& layout, const std::string& dir) {
    std::string folder = dir + "/in";
    mkdir(folder.c_str(), 0755);
    Outcome r = runCommand("/usr/bin/python3 " PHANTOM_SCRIPT " " + layout + " " + folder, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    Phantom p;
    in >> p.path;
    for (Vec* v : {&p.centre, &p.tip, &p.tip2})
        in >> (*v)[0] >> (*v)[1] >> (*v)[2];
    return p;
}

// The output's vertices in LPS: the file's records are (R, P, S), read as x, z, y.
std::vector<Vec> lpsVertices(const Mesh& mesh) {
    std::vector<Vec> out;
    for (int32_t i = 1; i <= mesh.vertexCount; ++i) {
        const Point3& p = mesh.vertices[i];
        out.push_back({-double(p.x), double(p.z), double(p.y)});
    }
    return out;
}

// The vertex farthest along the direction from the centre to `tip`.
Vec farthestToward(const std::vector<Vec>& points, const Vec& centre, const Vec& tip) {
    Vec d = {tip[0] - centre[0], tip[1] - centre[1], tip[2] - centre[2]};
    double best = -1e300;
    Vec at{};
    for (const Vec& p : points) {
        double s =
            (p[0] - centre[0]) * d[0] + (p[1] - centre[1]) * d[1] + (p[2] - centre[2]) * d[2];
        if (s > best) best = s, at = p;
    }
    return at;
}

double distance(const Vec& a, const Vec& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

class Orientation : public TempDir, public testing::WithParamInterface<const char*> {};

TEST_P(Orientation, BumpsLandOnThePatientAndNormalsFaceOut) {
    Phantom p = writePhantom(GetParam(), dir);
    std::string output = dir + "/dataTest.dat";
    Outcome r = runCommand(std::string(HEADMESH_BINARY) + " volume " + p.path + " " + output +
                               " --iso 0 --smooth 0 --triangles 0 --keep-units",
                           dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Mesh mesh;
    MeshStatus status = readMeshFile(output.c_str(), &mesh);
    ASSERT_TRUE(status.ok) << status.message;
    std::vector<Vec> points = lpsVertices(mesh);
    // Within a voxel: the largest spacing of the layouts is 2.5 mm.
    const double voxel = 2.5;
    Vec tip = farthestToward(points, p.centre, p.tip);
    EXPECT_LT(distance(tip, p.tip), voxel) << "tip at " << tip[0] << " " << tip[1] << " " << tip[2];
    Vec tip2 = farthestToward(points, p.centre, p.tip2);
    EXPECT_LT(distance(tip2, p.tip2), voxel)
        << "second tip at " << tip2[0] << " " << tip2[1] << " " << tip2[2];
    TriangleMesh back = fromViewerMesh(mesh);
    EXPECT_TRUE(isClosed(back));
    // The ball alone holds 4/3 pi 30^3 = 113 097 mm^3.
    EXPECT_GT(enclosedVolume(back), 100000.0);
}

INSTANTIATE_TEST_SUITE_P(Headmesh, Orientation,
                         testing::Values("dicom-axial", "dicom-coronal", "dicom-sagittal",
                                         "dicom-oblique", "dicom-tilted-tag", "dicom-tilted-no-tag",
                                         "dicom-compressed-rle", "dicom-compressed-jpegls",
                                         "dicom-compressed-j2k", "dicom-compressed-jpeg",
                                         "nifti-sform", "nifti-qform", "nifti-both",
                                         "nifti-neither", "nifti-flipped-rows", "nifti-two-members",
                                         "metaimage-flipped", "metaimage-oblique", "inria", "study",
                                         "dicom-bad-gap", "dicom-bad-uneven"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

using Study = TempDir;

// The default output is the --keep-units surface, scaled by one positive factor and moved.
TEST_F(Study, FittedOutputIsTheSameSurfaceScaledAndMoved) {
    Phantom p = writePhantom("dicom-oblique", dir);
    std::string kept = dir + "/kept.dat", fitted = dir + "/fitted.dat";
    const std::string command = std::string(HEADMESH_BINARY) + " volume " + p.path + " ";
    ASSERT_EQ(
        runCommand(command + kept + " --iso 0 --smooth 0 --triangles 0 --keep-units", dir).status,
        0);
    ASSERT_EQ(runCommand(command + fitted + " --iso 0 --smooth 0 --triangles 0", dir).status, 0);
    Mesh a, b;
    ASSERT_TRUE(readMeshFile(kept.c_str(), &a).ok);
    ASSERT_TRUE(readMeshFile(fitted.c_str(), &b).ok);
    ASSERT_EQ(a.vertexCount, b.vertexCount);
    ASSERT_GT(a.vertexCount, 2);
    auto at = [](const Mesh& m, int i) {
        return Vec{m.vertices[i].x, m.vertices[i].y, m.vertices[i].z};
    };
    const double scale = distance(at(b, 1), at(b, 2)) / distance(at(a, 1), at(a, 2));
    Vec shift;
    for (int c = 0; c < 3; ++c)
        shift[c] = at(b, 1)[c] - scale * at(a, 1)[c];
    double worst = 0;
    for (int i = 1; i <= a.vertexCount; ++i)
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::fabs(at(b, i)[c] - (scale * at(a, i)[c] + shift[c])));
    EXPECT_GT(scale, 0);
    EXPECT_LT(worst, 1e-3);
    for (int j = 1; j <= a.faceCount; ++j)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(a.faces[j].v[k], b.faces[j].v[k]);
}

TEST_F(Study, ChoosesTheLargestSeriesAndSaysWhich) {
    Phantom p = writePhantom("study", dir);
    // A FIFO among the files must neither block the scan nor be read.
    ASSERT_EQ(mkfifo((p.path + "/pipe").c_str(), 0644), 0);
    const std::string command = std::string(HEADMESH_BINARY) + " volume " + p.path + " " + dir +
                                "/out.dat --iso 0 --triangles 0";
    Outcome r = runCommand(command, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("using no date, series 3 \"Head 2.5 phantom\" CT: 36 slices of 44 x 40, "
                         "2 x 2.2 mm, steps of 2.5 mm"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("also found no date, series 4 \"Head 5.0 phantom\" CT: 18 slices"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 localizer image"), std::string::npos) << r.err;

    r = runCommand(command + " --series 4", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("using no date, series 4 \"Head 5.0 phantom\" CT: 18 slices"), 0u)
        << r.err;

    r = runCommand(command + " --series 9", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no series \"9\"; the stacks are:\n  1  no date, series 3"),
              std::string::npos)
        << r.err;
}

TEST_F(Study, FaultySeriesAreRefusedWithTheTrueReason) {
    const struct {
        const char* layout;
        const char* reason;
    } cases[] = {
        {"dicom-bad-spacing", "mixed pixel spacing: IM0301000.dcm has 2.2 x 2 mm, IM0300983.dcm "
                              "has 1.5 x 1.5 mm"},
        {"dicom-bad-duplicate", "two images at one position: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        std::filesystem::remove_all(dir + "/in");
        Phantom p = writePhantom(c.layout, dir);
        Outcome r = runCommand(std::string(HEADMESH_BINARY) + " volume " + p.path + " " + dir +
                                   "/out.dat --iso 0",
                               dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // One line, and nothing from GDCM.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/out.dat"));
    }
}

// A 4-D NIfTI (three volumes, the later two shifted copies of the first, written by nibabel):
// its first volume by default, with a note, or the volume asked for; each is what the same
// volume gives as a 3-D image of its own, byte for byte. A volume it does not hold is refused
// with the count.
TEST_F(Study, A4DNiftiGivesTheVolumeAskedFor) {
    Phantom p = writePhantom("nifti-4d", dir);
    const std::string in = dir + "/in/";
    const struct {
        const char *options, *alone;
    } cases[] = {{"", "v1"}, {" --volume 1", "v1"}, {" --volume 2", "v2"}, {" --volume 3", "v3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Outcome r =
            runHeadmesh("volume " + p.path + " " + dir + "/four.dat --iso 0" + c.options, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(": volume " + std::string(c.alone + 1) + " of 3 of a 4-D image"),
                  std::string::npos)
            << r.err;
        r = runHeadmesh("volume " + in + c.alone + ".nii.gz " + dir + "/alone.dat --iso 0", dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir + "/four.dat"), slurp(dir + "/alone.dat"));
    }
    Outcome r = runHeadmesh("volume " + p.path + " " + dir + "/four.dat --iso 0 --volume 4", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "headmesh: " + p.path +
                         ": volume 4 was asked for, and the image holds 3 "
                         "volumes\n");
    // A format of one volume refuses another, as a 3-D NIfTI does.
    for (const char* layout : {"metaimage-oblique", "inria", "nifti-sform"}) {
        SCOPED_TRACE(layout);
        std::filesystem::remove_all(dir + "/in");
        const Phantom one = writePhantom(layout, dir);
        r = runHeadmesh("volume " + one.path + " " + dir + "/one.dat --iso 0 --volume 2", dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "headmesh: " + one.path +
                             ": volume 2 was asked for, and the image holds 1 volume\n");
    }
}

} // namespace
