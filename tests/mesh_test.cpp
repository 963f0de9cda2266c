#include "mesh/mesh.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Xyz {
    float x, y, z;
};

MeshStatus parseText(const std::string& text, Mesh* mesh) {
    return parseMesh(text.data(), text.size(), "dataTest.dat", mesh);
}

// Checking a file (checkMeshFile) must accept and refuse exactly what loading it does, with
// the same message: the text goes into an unnamed file and through both.
void expectCheckAgrees(const std::string& text) {
    int fd = memfd_create("dataTest.dat", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Mesh mesh;
    MeshStatus loaded = readMeshFile(path.c_str(), &mesh);
    MeshStatus checked = checkMeshFile(path.c_str());
    close(fd);
    EXPECT_EQ(checked.ok, loaded.ok);
    EXPECT_EQ(checked.message, loaded.message);
}

void expectPoint(const Point3& p, Xyz want) {
    EXPECT_FLOAT_EQ(p.x, want.x);
    EXPECT_FLOAT_EQ(p.y, want.y);
    EXPECT_FLOAT_EQ(p.z, want.z);
}

struct ValidCase {
    const char* name;
    std::string text;
    std::vector<Xyz> vertices; // entry 0 is the centre
    std::vector<Face> faces;   // without the unused entry 0
};

// Test names carry the case name; gtest would print the bytes otherwise.
void PrintTo(const ValidCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidFiles : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidFiles, FillTablesAndCentre) {
    const ValidCase& c = GetParam();
    Mesh mesh;
    MeshStatus status = parseText(c.text, &mesh);
    ASSERT_TRUE(status.ok) << status.message;
    ASSERT_EQ(mesh.vertexCount + 1, int(c.vertices.size()));
    ASSERT_EQ(mesh.vertices.size(), c.vertices.size());
    for (size_t i = 0; i < c.vertices.size(); ++i) {
        SCOPED_TRACE("vertex " + std::to_string(i));
        expectPoint(mesh.vertices[i], c.vertices[i]);
    }
    ASSERT_EQ(mesh.faceCount, int(c.faces.size()));
    ASSERT_EQ(mesh.faces.size(), c.faces.size() + 1);
    for (size_t j = 0; j < c.faces.size(); ++j)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(mesh.faces[j + 1].v[k], c.faces[j].v[k]);
    expectCheckAgrees(c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Loader, ValidFiles,
    testing::Values(
        ValidCase{"EmptyMeshCentresAtOrigin", "0 0", {{0, 0, 0}}, {}},
        ValidCase{"OneVertexSwapsZAndY", "1\n1.5 -2 3\n0\n", {{1.5f, 3, -2}, {1.5f, 3, -2}}, {}},
        ValidCase{
            "FileOrderIsXZY", "2 0 0 0 10 20 30 0", {{5, 15, 10}, {0, 0, 0}, {10, 30, 20}}, {}},
        ValidCase{"OneTriangle",
                  "3\n0 0 0\n1 0 0\n0 0 1\n1\n1 2 3\n",
                  {{0.5f, 0.5f, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                  {{{1, 2, 3}}}},
        // Beyond the finite start values the sentinel stays in the box.
        ValidCase{"SentinelKeepsMinimum",
                  "2 2e5 0 0 4e5 0 0 0",
                  {{2.5e5f, 0, 0}, {2e5f, 0, 0}, {4e5f, 0, 0}},
                  {}},
        ValidCase{"SentinelKeepsMaximum", "1 -3e5 0 0 0", {{-2e5f, 0, 0}, {-3e5f, 0, 0}}, {}},
        ValidCase{"AnyWhitespaceSignsAndExponents",
                  "\t2\r\n+1.5e1\v-.5\f2.\r\n-0 +0 1E-2\r\n1\t\t+2 1 2\r\n",
                  {{7.5f, 1.005f, -0.25f}, {15, 2, -0.5f}, {0, 0.01f, 0}},
                  {{{2, 1, 2}}}},
        ValidCase{"TrailingDataIsNotRead",
                  "1 0 0 0 1 1 1 1 garbage 1,5 nan",
                  {{0, 0, 0}, {0, 0, 0}},
                  {{{1, 1, 1}}}},
        // Too small for single precision reads as zero, as formatted input stores it.
        ValidCase{"UnderflowBecomesZero", "1 1e-50 -1e-400 0 0", {{0, 0, 0}, {0, 0, 0}}, {}},
        ValidCase{"NoFacesAfterVertices",
                  "2 1 2 3 4 5 6 0",
                  {{2.5f, 4.5f, 3.5f}, {1, 3, 2}, {4, 6, 5}},
                  {}}),
    [](const testing::TestParamInfo<ValidCase>& p) { return p.param.name; });

struct RefusedCase {
    const char* name;
    std::string text;
    std::string message;
};

// Test names carry the case name; gtest would print the bytes otherwise.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedFiles : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFiles, NameFileLineExpectedAndFound) {
    const RefusedCase& c = GetParam();
    Mesh mesh;
    mesh.vertexCount = 7;
    MeshStatus status = parseText(c.text, &mesh);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.message, c.message);
    // Nothing partial survives a refusal.
    EXPECT_EQ(mesh.vertexCount, 0);
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_TRUE(mesh.faces.empty());
    expectCheckAgrees(c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Loader, RefusedFiles,
    testing::Values(
        RefusedCase{"Empty", "", "dataTest.dat: the file is empty, expected the vertex count"},
        RefusedCase{
            "OnlyBlanks", " \n\n",
            "dataTest.dat:3: vertex count: expected a whole number, found the end of the file"},
        RefusedCase{"EndsInVertices", "2\n0 0 0\n1 1          ",
                    "dataTest.dat:3: vertex 2: expected a number, found the end of the file"},
        RefusedCase{
            "EndsBeforeFaceCount", "1\n0 0 0\n     ",
            "dataTest.dat:3: face count: expected a whole number, found the end of the file"},
        RefusedCase{"EndsInFaces", "3 0 0 0 1 0 0 0 0 1 2 1 2 3 1 2        ",
                    "dataTest.dat:1: face 2: expected a vertex index, found the end of the file"},
        RefusedCase{"DecimalComma", "2\n0 0 0\n\n1,5 0 0\n0",
                    "dataTest.dat:4: vertex 2: expected a number, found \"1,5\""},
        RefusedCase{"CountNotAWholeNumber", "1.0 0 0 0 0",
                    "dataTest.dat:1: vertex count: expected a whole number, found \"1.0\""},
        RefusedCase{"CountNegative", "-1 0",
                    "dataTest.dat:1: vertex count: expected 0 or more, found \"-1\""},
        RefusedCase{"CountNegativeOverflow", "-99999999999 0",
                    "dataTest.dat:1: vertex count: expected 0 or more, found \"-99999999999\""},
        RefusedCase{
            "CountBeyondInt32", "2147483648 0",
            "dataTest.dat:1: vertex count: expected at most 2147483647, found \"2147483648\""},
        // Two billion vertices in a 20-byte file fail before any allocation.
        RefusedCase{"CountLargerThanFile", "2000000000 1 2 3 4 ",
                    "dataTest.dat:1: vertex count: expected at most 1 (all that the 9 remaining "
                    "bytes can hold), found 2000000000"},
        RefusedCase{"FaceCountLargerThanFile", "0 5 1 1 1 1 1 1",
                    "dataTest.dat:1: face count: expected at most 2 (all that the 12 remaining "
                    "bytes can hold), found 5"},
        RefusedCase{"HexFloat", "1 0x1p3 0 0 0",
                    "dataTest.dat:1: vertex 1: expected a number, found \"0x1p3\""},
        RefusedCase{"NotANumber", "1 0 nan 0 0",
                    "dataTest.dat:1: vertex 1: expected a number, found \"nan\""},
        RefusedCase{"Infinity", "1 0 0 -inf 0",
                    "dataTest.dat:1: vertex 1: expected a number, found \"-inf\""},
        RefusedCase{
            "BeyondSinglePrecision", "1 1e39 0 0 0",
            "dataTest.dat:1: vertex 1: expected a number within single precision, found \"1e39\""},
        RefusedCase{"DoubleSign", "1 +-1 0 0 0",
                    "dataTest.dat:1: vertex 1: expected a number, found \"+-1\""},
        RefusedCase{"IndexZero", "1 0 0 0 1 1 0 1",
                    "dataTest.dat:1: face 1: expected an index in 1..1, found \"0\""},
        RefusedCase{"IndexNegative", "1 0 0 0 1 1 1 -1",
                    "dataTest.dat:1: face 1: expected an index in 1..1, found \"-1\""},
        RefusedCase{"IndexAboveCount", "2 0 0 0 1 1 1\n1\n1 2\n3",
                    "dataTest.dat:4: face 1: expected an index in 1..2, found \"3\""},
        RefusedCase{"IndexOverflow", "1 0 0 0 1 1 1 4294967297",
                    "dataTest.dat:1: face 1: expected an index in 1..1, found \"4294967297\""},
        RefusedCase{"IndexWithoutVertices", "0 1 1 1 1",
                    "dataTest.dat:1: face 1: found index \"1\", but the file has no vertices"},
        RefusedCase{"IndexNotInteger", "1 0 0 0 1 1 1.0 1",
                    "dataTest.dat:1: face 1: expected a vertex index, found \"1.0\""},
        // Bytes that are not printable text are shown escaped, never raw.
        RefusedCase{
            "ControlBytesEscaped", std::string("1 \x1b[2J\xff\"\0 0 0", 14),
            "dataTest.dat:1: vertex 1: expected a number, found \"\\x1b[2J\\xff\\x22\\x00\""},
        RefusedCase{"LongTokenCut", "1 " + std::string(60, '7') + "x 0 0",
                    "dataTest.dat:1: vertex 1: expected a number, found \"" + std::string(40, '7') +
                        "...\""}),
    [](const testing::TestParamInfo<RefusedCase>& p) { return p.param.name; });

using ReadMeshFile = TempDir;

TEST_F(ReadMeshFile, ReadsLikeTheParser) {
    std::string path = write("dataTest.dat", "3\n0 0 0\n1 0 0\n0 0 1\n1\n1 2 3\n");
    Mesh mesh;
    MeshStatus status = readMeshFile(path.c_str(), &mesh);
    ASSERT_TRUE(status.ok) << status.message;
    EXPECT_EQ(mesh.faceCount, 1);
    expectPoint(mesh.vertices[0], {0.5f, 0.5f, 0});
}

// Numbers and line breaks that straddle the reader's chunks must read as in one piece.
TEST_F(ReadMeshFile, LargeFileAcrossChunks) {
    const int n = 200000;
    std::string text = std::to_string(n) + "\n";
    for (int i = 1; i <= n; ++i)
        text += std::to_string(i) + ".25 " + std::to_string(-i) + " 0.5e1\n";
    text += std::to_string(n - 2) + "\n";
    for (int j = 1; j <= n - 2; ++j)
        text +=
            std::to_string(j) + " " + std::to_string(j + 1) + " " + std::to_string(j + 2) + "\n";
    ASSERT_GT(text.size(), size_t(3) << 20);
    std::string path = write("dataTest.dat", text);
    Mesh mesh;
    MeshStatus status = readMeshFile(path.c_str(), &mesh);
    ASSERT_TRUE(status.ok) << status.message;
    ASSERT_EQ(mesh.vertexCount, n);
    for (int i = 1; i <= n; ++i) {
        ASSERT_EQ(mesh.vertices[i].x, float(i) + 0.25f) << i;
        ASSERT_EQ(mesh.vertices[i].z, float(-i)) << i;
        ASSERT_EQ(mesh.vertices[i].y, 5.0f) << i;
    }
    for (int j = 1; j <= n - 2; ++j)
        ASSERT_EQ(mesh.faces[j].v[2], j + 2) << j;

    // A fault near the end still reports its line.
    text.replace(text.size() - 4, 1, "x");
    path = write("bad.dat", text);
    status = readMeshFile(path.c_str(), &mesh);
    EXPECT_FALSE(status.ok);
    EXPECT_NE(status.message.find(":" + std::to_string(2 * n) + ": face "), std::string::npos)
        << status.message;
}

// A file of 8 MiB or more has its second half read on a second thread. Whatever its second half
// holds, the result must be the one-thread result (parseMesh on the same bytes): the same
// tables, or the same message.
TEST_F(ReadMeshFile, SecondHalfOnASecondThreadReadsAsOneThreadWould) {
    // Layouts change from face `from` on, before the file's middle; single faults lie after it.
    const int n = 50000, m = 450000, from = 150000, at = 300000;
    std::vector<std::string> faces(m + 1); // formatted once, for every case
    for (int j = 1; j <= m; ++j)
        faces[j] = std::to_string(j % n + 1) + " " + std::to_string((j + 7) % n + 1) + " " +
                   std::to_string((j + 3) % n + 1);
    auto face = [&](int j) -> const std::string& { return faces[size_t(j)]; };
    struct Case {
        const char* name;
        std::function<std::string(int)> line; // face j's line, with its line break
        int count = m;
        std::string tail = "";
    };
    const Case cases[] = {
        {"Plain", [&](int j) { return face(j) + "\n"; }},
        {"CrLf", [&](int j) { return face(j) + "\r\n"; }},
        {"TwoFacesALine", [&](int j) { return face(j) + (j > from && j % 2 ? " " : "\n"); }},
        {"BlankLinesAndTabs",
         [&](int j) { return j > from ? "\t" + face(j) + "  \n\n" : face(j) + "\n"; }},
        // Every line but the first starts inside a face, so the second thread starts inside
        // one too, and its faces must not be taken.
        {"FacesAcrossLines",
         [&](int j) {
             if (j <= from) return face(j) + "\n";
             std::string f = face(j);
             const size_t second = f.rfind(' ');
             return f.substr(0, second) + "\n" + f.substr(second + 1) + " ";
         }},
        {"NineDigitIndex", [&](int j) { return j == at ? "000000001 2 3\n" : face(j) + "\n"; }},
        {"BadToken", [&](int j) { return j == at ? "1 2 x\n" : face(j) + "\n"; }},
        {"IndexOutOfRange",
         [&](int j) { return j == at ? "1 2 " + std::to_string(n + 1) + "\n" : face(j) + "\n"; }},
        {"EndsEarly", [&](int j) { return face(j) + "\n"; }, m + 5},
        {"TextAfterTheLastFace", [&](int j) { return face(j) + "\n"; }, m, "not read\n1 2 3\n"},
        {"NoLastLineBreak", [&](int j) { return face(j) + (j == m ? "" : "\n"); }},
    };
    std::string vertices = std::to_string(n) + "\n";
    for (int i = 1; i <= n; ++i)
        vertices += std::to_string(i) + ".5 -2.25 " + std::to_string(i % 7) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = vertices + std::to_string(c.count) + "\n";
        text.reserve(size_t(10) << 20);
        for (int j = 1; j <= m; ++j)
            text += c.line(j);
        text += c.tail;
        ASSERT_GE(text.size(), size_t(8) << 20);
        const std::string path = write("dataTest.dat", text);
        Mesh fromFile, fromMemory;
        MeshStatus file = readMeshFile(path.c_str(), &fromFile);
        MeshStatus memory = parseMesh(text.data(), text.size(), path.c_str(), &fromMemory);
        ASSERT_EQ(file.ok, memory.ok) << file.message << " / " << memory.message;
        EXPECT_EQ(file.message, memory.message);
        auto sameBytes = [](const auto& a, const auto& b) {
            return a.size() == b.size() &&
                   (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
        };
        EXPECT_TRUE(sameBytes(fromFile.faces, fromMemory.faces));
        EXPECT_TRUE(sameBytes(fromFile.vertices, fromMemory.vertices));
        // Checking splits the file too, counting the second half's faces without keeping them.
        MeshStatus checked = checkMeshFile(path.c_str());
        EXPECT_EQ(checked.ok, memory.ok);
        EXPECT_EQ(checked.message, memory.message);
    }
}

// Long files are read eight bytes at a time where the numbers are plain; every number must
// still read exactly as from_chars reads it, whichever way it is written.
TEST(LongFiles, EveryCoordinateReadsAsFromChars) {
    std::vector<std::string> tokens = {
        "0",
        "-0",
        "+1.5",
        "1.",
        ".5",
        "-.25",
        "16777217",
        "16777219",
        "-16777217",
        "0.1",
        "3.4028235e38",
        "1e-45",
        "12345678.9",
        "1.23456789",
        "123456789",
        "00000000001.5",
        "99999999.99999999",
        "0.30000001",
        "1e5",
        "2.5E-3",
        "7e+0",
        "1.17549435e-38",
    };
    // Every length of whole and fractional part, with random digits.
    std::srand(7);
    for (int i = 0; i < 30000; ++i) {
        std::string t = std::rand() % 2 ? "-" : "";
        int whole = std::rand() % 10, fraction = std::rand() % 11;
        for (int k = 0; k < whole; ++k)
            t += char('0' + std::rand() % 10);
        if (whole == 0 || std::rand() % 4) {
            t += ".";
            for (int k = 0; k < fraction; ++k)
                t += char('0' + std::rand() % 10);
        }
        if (t == "." || t == "-." || t == "-" || t.empty()) t += "7";
        tokens.push_back(t);
    }
    // The shortest forms that a writer of the format emits, of random floats.
    for (int i = 0; i < 30000; ++i) {
        float f = float(std::rand()) / float(RAND_MAX) * 400.0f - 200.0f;
        char buffer[32];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, f);
        tokens.emplace_back(buffer, r.ptr);
    }
    while (tokens.size() % 3)
        tokens.push_back("1");
    std::string text = std::to_string(tokens.size() / 3) + "\n";
    for (size_t i = 0; i < tokens.size(); ++i)
        text += tokens[i] + (i % 3 == 2 ? "\n" : " ");
    text += "0\n";
    Mesh mesh;
    MeshStatus status = parseText(text, &mesh);
    ASSERT_TRUE(status.ok) << status.message;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Point3& v = mesh.vertices[i / 3 + 1];
        float got = i % 3 == 0 ? v.x : i % 3 == 1 ? v.z : v.y;
        const std::string& t = tokens[i];
        const char* begin = t.data() + (t[0] == '+');
        float want;
        auto r = std::from_chars(begin, t.data() + t.size(), want);
        ASSERT_EQ(r.ec, std::errc()) << t;
        ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << t;
    }
}

struct MidFileFault {
    const char* name;
    bool inFace; // else in a vertex
    const char* token;
    std::string message;
};

void PrintTo(const MidFileFault& c, std::ostream* os) {
    *os << c.name;
}

class LongFileFaults : public testing::TestWithParam<MidFileFault> {};

// A fault in the middle of a long file, where numbers are read eight bytes at a time, gets the
// same message as anywhere else: vertex 500 sits on line 501, face 500 on line 1502.
TEST_P(LongFileFaults, AreReportedLikeAnyOther) {
    const MidFileFault& c = GetParam();
    std::string text = "1000\n";
    for (int i = 1; i <= 1000; ++i)
        text += (!c.inFace && i == 500 ? std::string(c.token) : std::to_string(i) + ".5") +
                " 2.25 -3\n";
    text += "1000\n";
    for (int j = 1; j <= 1000; ++j)
        text += "1 2 " + (c.inFace && j == 500 ? std::string(c.token) : std::to_string(j)) + "\n";
    Mesh mesh;
    MeshStatus status = parseText(text, &mesh);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.message, c.message);
    expectCheckAgrees(text);
}

INSTANTIATE_TEST_SUITE_P(
    LongFiles, LongFileFaults,
    testing::Values(
        MidFileFault{"DecimalComma", false, "1,5",
                     "dataTest.dat:501: vertex 500: expected a number, found \"1,5\""},
        MidFileFault{"TooLarge", false, "1e39",
                     "dataTest.dat:501: vertex 500: expected a number within single "
                     "precision, found \"1e39\""},
        MidFileFault{"Hexadecimal", false, "0x10",
                     "dataTest.dat:501: vertex 500: expected a number, found \"0x10\""},
        MidFileFault{"TwoSigns", false, "+-1",
                     "dataTest.dat:501: vertex 500: expected a number, found \"+-1\""},
        MidFileFault{"BareExponent", false, "1e",
                     "dataTest.dat:501: vertex 500: expected a number, found \"1e\""},
        MidFileFault{"LonePoint", false, ".",
                     "dataTest.dat:501: vertex 500: expected a number, found \".\""},
        MidFileFault{"IndexZero", true, "0",
                     "dataTest.dat:1502: face 500: expected an index in 1..1000, found \"0\""},
        MidFileFault{"IndexPastEnd", true, "1001",
                     "dataTest.dat:1502: face 500: expected an index in 1..1000, found \"1001\""},
        MidFileFault{"NegativeIndex", true, "-1",
                     "dataTest.dat:1502: face 500: expected an index in 1..1000, found \"-1\""},
        MidFileFault{"FractionalIndex", true, "1.0",
                     "dataTest.dat:1502: face 500: expected a vertex index, found \"1.0\""},
        MidFileFault{"HugeIndex", true, "99999999999",
                     "dataTest.dat:1502: face 500: expected an index in 1..1000, found "
                     "\"99999999999\""}),
    [](const testing::TestParamInfo<MidFileFault>& p) { return p.param.name; });

// Coordinates are written as the shortest text that reads back to them, and one that
// repeats (a grid line's, shared by many vertices) has its text copied from the last time:
// the copy must be the same text, whatever came between, on both writing threads.
TEST_F(ReadMeshFile, WrittenCoordinatesAreEachTheirShortestText) {
    std::mt19937 random(5);
    std::uniform_int_distribution<uint32_t> anyBits;
    std::uniform_int_distribution<int> grid(0, 40);
    std::vector<float> xyz;
    const size_t points = 150000; // several blocks of lines, so both threads write
    for (size_t i = 0; i < points; ++i)
        for (int k = 0; k < 3; ++k) {
            float f;
            if (i % 3 == 0) {
                // Any finite float: many share a slot of the copies, few share their bits.
                do {
                    const uint32_t bits = anyBits(random);
                    std::memcpy(&f, &bits, sizeof f);
                } while (!std::isfinite(f));
            } else {
                // A few values, repeated, as a grid's lines are; -0 and 0 apart.
                const int g = grid(random);
                f = g == 40 ? -0.0f : float(g) * 0.3712f - 5;
            }
            xyz.push_back(f);
        }
    const int32_t corners[3] = {0, 1, 2};
    const std::string path = dir + "/written.dat";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    MeshStatus written = writeMesh(fd, path.c_str(), xyz.data(), points, corners, 1);
    ::close(fd);
    ASSERT_TRUE(written.ok) << written.message;
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    ASSERT_EQ(line, std::to_string(points));
    for (size_t i = 0; i < points; ++i) {
        ASSERT_TRUE(std::getline(in, line));
        std::string want;
        for (int k : {0, 2, 1}) { // x z y
            char text[32];
            want += std::string(text, std::to_chars(text, text + 32, xyz[3 * i + k]).ptr);
            want += k == 1 ? "" : " ";
        }
        ASSERT_EQ(line, want) << "vertex " << i + 1;
    }
}

// Vertex numbers are written digit pair by digit pair, their length found from their bits:
// every length, and each side of every power of ten, must come out as std::to_chars has it.
TEST_F(ReadMeshFile, WrittenVertexNumbersAreTheirDecimalDigits) {
    std::vector<int32_t> corners;
    for (int64_t power = 1; power <= 1000000000; power *= 10)
        for (int64_t number : {power - 1, power, power + 1, 2 * power - 1, 9 * power + 7})
            if (number >= 1 && number <= INT32_MAX) corners.push_back(int32_t(number - 1));
    corners.push_back(INT32_MAX - 1);
    while (corners.size() % 3 != 0)
        corners.push_back(0);
    const float xyz[3] = {0, 0, 0};
    const std::string path = dir + "/numbers.dat";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const size_t faces = corners.size() / 3;
    MeshStatus written = writeMesh(fd, path.c_str(), xyz, 1, corners.data(), faces);
    ::close(fd);
    ASSERT_TRUE(written.ok) << written.message;
    std::ifstream in(path);
    std::string line;
    for (int skip = 0; skip < 3; ++skip) // the counts and the one vertex
        ASSERT_TRUE(std::getline(in, line));
    for (size_t j = 0; j < faces; ++j) {
        ASSERT_TRUE(std::getline(in, line));
        const int32_t* c = &corners[3 * j];
        // Written in reverse, numbered from 1.
        EXPECT_EQ(line, std::to_string(int64_t(c[2]) + 1) + " " +
                            std::to_string(int64_t(c[1]) + 1) + " " +
                            std::to_string(int64_t(c[0]) + 1));
    }
}

TEST_F(ReadMeshFile, RefusesWhatIsNotARegularReadableFile) {
    std::string fifo = dir + "/fifo.dat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string unreadable = write("unreadable.dat", "0 0");
    chmod(unreadable.c_str(), 0);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {dir + "/missing.dat", dir + "/missing.dat: cannot open: No such file or directory"},
        {dir, dir + ": cannot read: is a directory"},
        {fifo, fifo + ": cannot read: not a regular file"},
        {unreadable, unreadable + ": cannot open: Permission denied"},
    };
    for (const Case& c : cases) {
        // Root reads any file whatever its mode.
        if (c.path == unreadable && geteuid() == 0) continue;
        Mesh mesh;
        MeshStatus status = readMeshFile(c.path.c_str(), &mesh);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.message, c.message);
    }
}

TEST(FaceNormal, RightHandUnitNormal) {
    struct Case {
        Point3 p1, p2, p3;
        Xyz want;
    } cases[] = {
        {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 1}},
        // Drawing order V3, V2, V1 of the one-triangle file.
        {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, -1}},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 0}},
        {{0, 0, 0}, {0, 3, 0}, {0, 3, 4}, {1, 0, 0}},
        // Tiny but not zero: still scaled to unit length.
        {{0, 0, 0}, {1e-3f, 0, 0}, {1e-3f, 1e-3f, 0}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        Point3 n{9, 9, 9};
        Point3 r = faceNormal(c.p1, c.p2, c.p3, &n);
        expectPoint(n, c.want);
        expectPoint(r, c.want);
    }
}

TEST(NormalizeVector, UnitLengthAndZeroStaysZero) {
    Point3 v{3, 0, 4};
    normalizeVector(&v);
    expectPoint(v, {0.6f, 0, 0.8f});
    Point3 zero{0, 0, 0};
    expectPoint(normalizeVector(&zero), {0, 0, 0});
}

} // namespace
