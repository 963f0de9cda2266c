// headmesh against hostile input and surroundings, run as a user would run it: each hostile
// file ends the command with status 1 and one line that names it, within seconds and a few
// hundred MiB (the command runs under a 1 GiB address-space limit), and leaves no file behind.
// Outputs are never half-written, never follow a planted link and never replace the input.

#include "headmesh/read/contained.h"
#include "headmesh/read/read.h"
#include "headmesh/surface/surface.h"
#include "mesh/mesh.h"
#include "tests/run_command.h"
#include "tests/temp_dir.h"
#include "tests/test_inputs.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

Outcome headmesh(const std::string& args, const std::string& dir) {
    return runHeadmesh(args, dir, true);
}

// A little-endian NIfTI-1 header of float voxels.
std::string niftiHeader(int16_t nx, int16_t ny, int16_t nz, float spacing = 1) {
    return niftiHeader(NiftiFields{.nx = nx, .ny = ny, .nz = nz, .spacing = {spacing, 1, 1}});
}

using Hostile = TempDir;

// The binary tail of a fuzzed PLY file, after its truncated header.
const char kCrashTail[] = "\0\0\0\0\0\0\0\0\0\x80?\0\0\0\0\x03\0\0\0\0\x01\0\0\0\x02\0\0\0";

TEST_F(Hostile, InputsAreRefusedQuicklyWithOneLine) {
    ASSERT_EQ(mkfifo((dir + "/pipe.nii").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe.obj").c_str(), 0644), 0);
    // A gzip trailer that claims 4 GiB, in a file of a few hundred bytes.
    std::string lying = gzipped(niftiHeader(2000, 2000, 250));
    lying.replace(lying.size() - 4, 4, bytesOf(uint32_t(0xfffffff0)));
    write("lying.nii.gz", lying);
    write("spacing.nii", niftiHeader(2, 2, 2, 3e38f) + std::string(32, '\0'));
    write("nan-spacing.nii",
          niftiHeader(2, 2, 2, std::numeric_limits<float>::quiet_NaN()) + std::string(32, '\0'));
    write("overflow.inr", [] {
        std::string h = "#INRIMAGE-4#{\nXDIM=2097152\nYDIM=2097152\nZDIM=4194304\n"
                        "TYPE=float\nPIXSIZE=32 bits\n";
        h.resize(252, '\n');
        return h + "##}\n";
    }());
    write("overflow.mha", "NDims = 3\nDimSize = 2097152 2097152 1024\nElementType = MET_UCHAR\n"
                          "ElementDataFile = LOCAL\n");
    write("compressed.mha", "NDims = 3\nDimSize = 2048 2048 512\nElementType = MET_DOUBLE\n"
                            "CompressedData = True\nElementDataFile = LOCAL\n" +
                                gzipped(std::string(4096, '\0')));
    write("zero.mhd", "NDims = 3\nDimSize = 512 512 512\nElementType = MET_SHORT\n"
                      "ElementDataFile = zero.raw\n");
    ASSERT_EQ(symlink("/dev/zero", (dir + "/zero.raw").c_str()), 0);
    write("meta-spacing.mha", "NDims = 3\nDimSize = 2 2 2\nElementSpacing = 1 3e38 1\n"
                              "ElementType = MET_UCHAR\nElementDataFile = LOCAL\n12345678");
    write("huge.off", "OFF\n2000000000 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    write("huge.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\n"
                      "property float x\nproperty float y\nproperty float z\nelement face 1\n"
                      "property list uchar int vertex_indices\nend_header\n" +
                          std::string(64, '\0'));
    write("ascii.ply", "ply\nformat ascii 1.0\nelement vertex 2000000000\nproperty float x\n"
                       "property float y\nproperty float z\nend_header\n0 0 0\n");
    // Found by fuzzing: assimp's PLY reader never finishes this header.
    write("hang.ply", std::string("ply\nformat ascii 1.0\nelement vertex 4\nproperty \x02OFF\x02"
                                  "4 4 0\n\x03solfloat x\nproperty float y\nproperty float z\n"
                                  "element face 4\nproperty \xe1\xe1l\xe1ist "));
    // Also found by fuzzing: assimp's PLY reader crashes on this one.
    write("crash.ply",
          std::string("ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                      "property float y\nproperty float z\nele") +
              std::string(kCrashTail, sizeof kCrashTail - 1));
    write("inf.obj", "v 0 0 0\nv 1 0 0\nv 0 1e39 0\nf 1 2 3\n");
    write("nan.obj", "v 0 0 0\nv 1 0 0\nv 0 nan 0\nf 1 2 3\n");
    const std::string output = dir + "/out.dat";
    const struct {
        const char* command;
        const char* input;
        const char* reason;
    } cases[] = {
        {"volume", "pipe.nii", "is not a regular file"},
        {"mesh", "pipe.obj", "is not a regular file"},
        // zlib finds the trailer's length wrong once the header is inflated.
        {"volume", "lying.nii.gz", "the gzip data is corrupt"},
        {"volume", "spacing.nii",
         "spacing along axis i must be between 1e-6 and 1e5 mm, found 3e+38"},
        {"volume", "nan-spacing.nii", "spacing along axis i must be between"},
        {"volume", "overflow.inr", "the image is too large"},
        {"volume", "overflow.mha", "the image is too large"},
        {"volume", "compressed.mha", "the file ends before its 2147483648 voxels"},
        {"volume", "zero.mhd", "zero.raw: is not a regular file"},
        {"volume", "meta-spacing.mha", "spacing along axis j must be between"},
        {"mesh", "huge.off", "claims 2000000000 vertices"},
        {"mesh", "huge.ply", "claims 2000000000 vertex elements"},
        {"mesh", "ascii.ply", "claims 2000000000 vertex elements"},
        {"mesh", "inf.obj",
         "coordinates must be finite numbers, but vertex 3 of mesh 1 is (0, inf, 0)"},
        {"mesh", "nan.obj", "coordinates must be finite numbers"},
        {"mesh", "hang.ply", "cannot read the mesh: the import did not finish in time"},
        {"mesh", "crash.ply", "cannot read the mesh: the importer failed on it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string input = dir + "/" + c.input;
        auto begin = std::chrono::steady_clock::now();
        Outcome r = headmesh(std::string(c.command) + " " + input + " " + output, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("headmesh: " + dir + "/", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(output));
        // Seconds, not minutes: a hang or a memory bomb takes far longer than this. The import's
        // own limit is 10 s, longer in a sanitizer build.
        EXPECT_LT(std::chrono::steady_clock::now() - begin,
                  kContainedTimeScale * std::chrono::seconds(10) + std::chrono::seconds(10));
    }
    // Nothing but the inputs and the captured error remain.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".out.dat"), std::string::npos)
            << entry.path();
}

// A second thread that cannot start leaves its work to the thread that wanted it, with the
// same result. Here every thread's stack would be 1 GiB, more than the address space left.
TEST_F(Hostile, ThreadsThatCannotStartLeaveTheirWorkToTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
#endif
    // 256 x 128 x 128 voxels, enough for marching cubes to want a second thread.
    const int nx = 256, ny = 128, nz = 128;
    std::string voxels;
    voxels.reserve(size_t(nx) * ny * nz * 4);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                voxels += bytesOf(float(40 - std::hypot(x - 128.0, y - 64.0, z - 64.0)));
    std::string input = write("ball.nii", niftiHeader(nx, ny, nz) + voxels);
    auto run = [&](const std::string& limits, const std::string& out) {
        std::string command = "bash -c '" + limits + HEADMESH_BINARY + " volume " + input + " " +
                              dir + "/" + out + " --iso 0 --triangles 0 >/dev/null 2>" + dir +
                              "/err.txt'";
        int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    };
    ASSERT_EQ(run("", "free.dat"), 0) << slurp(dir + "/err.txt");
    ASSERT_EQ(run("ulimit -s 1048576; ulimit -v 1048576; ", "tight.dat"), 0)
        << slurp(dir + "/err.txt");
    EXPECT_EQ(slurp(dir + "/tight.dat"), slurp(dir + "/free.dat"));
}

// Float volumes whose background is NaN or infinite, as masked MR often is.
TEST_F(Hostile, NonFiniteBackgroundsGiveFiniteClosedSurfaces) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float background : {nan, -inf, inf}) {
        SCOPED_TRACE(background);
        Volume v;
        v.nx = v.ny = v.nz = 24;
        v.values.resize(24 * 24 * 24);
        for (int z = 0; z < 24; ++z)
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 24; ++x) {
                    double r = std::hypot(x - 11.6, y - 12.3, z - 11.8);
                    // Inside the mask a smooth field; outside it, the background.
                    v.values[(size_t(z) * 24 + y) * 24 + x] = r < 9 ? float(7 - r) : background;
                }
        for (float iso : {0.0f, -100.0f}) {
            TriangleMesh mesh = extractIsosurface(v, iso);
            ASSERT_FALSE(mesh.triangles.empty());
            for (const auto& p : mesh.points)
                for (float c : p)
                    ASSERT_TRUE(std::isfinite(c));
            EXPECT_TRUE(isClosed(mesh)) << "iso " << iso;
            EXPECT_GT(enclosedVolume(mesh), 0) << "iso " << iso;
        }
    }
}

// A closed tetrahedron as an OBJ file in `dir`.
std::string objFile(const std::string& dir) {
    std::string path = dir + "/t.obj";
    std::ofstream(path) << "v 0 0 0\nv 10 0 0\nv 0 10 0\nv 0 0 10\n"
                           "f 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
    return path;
}

TEST_F(Hostile, OutputsAreNeverClobbered) {
    const std::string input = objFile(dir);
    const std::string original = slurp(input);

    // The input itself, by its name, through a link, or through a hard link.
    ASSERT_EQ(symlink(input.c_str(), (dir + "/link.dat").c_str()), 0);
    ASSERT_EQ(link(input.c_str(), (dir + "/hard.dat").c_str()), 0);
    for (const std::string& output : {input, dir + "/link.dat", dir + "/hard.dat"}) {
        Outcome r = headmesh("mesh " + input + " " + output, dir);
        EXPECT_EQ(r.status, 2) << output;
        EXPECT_NE(r.err.find("is the input itself"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(input), original);
    }

    // A link planted at the output's name is replaced, never followed.
    write("victim.txt", "precious");
    const std::string output = dir + "/out.dat";
    ASSERT_EQ(symlink((dir + "/victim.txt").c_str(), output.c_str()), 0);
    // No link can be planted where the temporary file will be: its name ends in six random
    // characters, and mkostemp opens it with O_CREAT | O_EXCL, which refuses any existing name,
    // a link included, and tries another.
    Outcome r = headmesh("mesh " + input + " " + output, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir + "/victim.txt"), "precious");
    struct stat st;
    ASSERT_EQ(lstat(output.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    Mesh mesh;
    EXPECT_TRUE(readMeshFile(output.c_str(), &mesh).ok);

    // An output that is a FIFO is refused before anything is written to it.
    ASSERT_EQ(mkfifo((dir + "/fifo.dat").c_str(), 0644), 0);
    r = headmesh("mesh " + input + " " + dir + "/fifo.dat", dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
}

// The command started in the background, for signals and races.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A volume large enough that writing its surface takes a while: a 160^3 ball with ripples.
std::string rippledVolume(const std::string& dir) {
    const int n = 160;
    std::string data = niftiHeader(n, n, n);
    data.reserve(data.size() + size_t(n) * n * n * 4);
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                float v = float(70 - std::hypot(x - 80.0, y - 80.0, z - 80.0) +
                                3 * std::sin(x * 0.9) * std::cos(y * 0.8) * std::sin(z * 0.7));
                data += bytesOf(v);
            }
    std::string path = dir + "/ripples.nii";
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The moment of a run at which the test sends its signal.
enum class Moment {
    AfterDelay,     // a given time after the start
    Created,        // as soon as the temporary file exists
    FirstBlock,     // as soon as the first block of text is in it
    ReadBackStarts, // as soon as it is opened again, to be read back
};

struct Interrupted {
    bool bySignal = false; // the run ended by the signal rather than by finishing
    bool ok = true;        // the moment was reached
};

// Starts `args`, sends `signal` at `moment` (or after `delay`), and waits for the run to end.
// The moments of the write are read from inotify's events on the output's folder, so they hold
// however slow the build or the machine is.
Interrupted interrupt(const std::vector<std::string>& args, const std::string& folder,
                      const std::string& temporaryPrefix, int signal, Moment moment,
                      std::chrono::microseconds delay = {}) {
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 ||
        inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY | IN_OPEN) < 0) {
        ADD_FAILURE() << "inotify: " << std::strerror(errno);
        if (watch >= 0) close(watch);
        return {.ok = false};
    }
    pid_t pid = spawn(args);
    EXPECT_GT(pid, 0);
    Interrupted result;
    int status = 0;
    bool ended = false; // before the moment came
    if (moment == Moment::AfterDelay) {
        std::this_thread::sleep_for(delay);
    } else {
        bool reached = false;
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!reached && !ended && std::chrono::steady_clock::now() < end) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                continue;
            }
            ssize_t n = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n && !reached;) {
                auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (e->len == 0 || std::string(e->name).rfind(temporaryPrefix, 0) != 0) continue;
                opens += (e->mask & IN_OPEN) != 0;
                reached = (moment == Moment::Created && (e->mask & IN_CREATE)) ||
                          (moment == Moment::FirstBlock && (e->mask & IN_MODIFY)) ||
                          (moment == Moment::ReadBackStarts && opens == 2);
            }
        }
        result.ok = reached;
    }
    close(watch);
    if (!ended) {
        kill(pid, signal);
        waitpid(pid, &status, 0);
    }
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), signal);
        result.bySignal = true;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    return result;
}

// An old output is in place, and runs of one job are interrupted by SIGINT, SIGTERM and SIGHUP at
// moments spread over a timed run of the same job (so they scale with this build and this
// machine's load), and at the moments of its write. After each, the output is the old file or
// the whole new one, its record whole, and no temporary file is left.
TEST_F(Hostile, InterruptedRunsLeaveTheOldOutputOrAWholeNewOne) {
    const std::string input = rippledVolume(dir);
    const std::string output = dir + "/out.dat";
    const std::string old = "3\n0 0 0\n1 0 0\n0 1 0\n1\n1 2 3\n";
    const std::vector<std::string> args = {
        HEADMESH_BINARY, "volume", input, output, "--iso", "0", "--all-pieces", "--triangles", "0"};

    write("out.dat", old);
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - begin);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string fresh = slurp(output);
    Mesh mesh;
    ASSERT_TRUE(readMeshFile(output.c_str(), &mesh).ok);
    ASSERT_NE(fresh, old);

    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    auto check = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const std::string now = slurp(output);
        EXPECT_TRUE(now == old || now == fresh) << now.size() << " bytes";
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "ripples.nii" || name == "out.dat" || name == "out.dat.json")
                << name;
        }
        // The record, placed just before the mesh, is a whole one: the first run's or a newer.
        const std::string record = slurp(dir + "/out.dat.json");
        EXPECT_TRUE(record.starts_with("{\n") && record.ends_with("\n}\n")) << record;
        write("out.dat", old);
    };
    // Thirteen moments from the start to the end of the timed run, the signals in turn.
    for (int i = 0; i <= 12; ++i) {
        int signal = signals[i % 3];
        interrupt(args, dir, ".out.dat.", signal, Moment::AfterDelay, whole * i / 12);
        check("signal " + std::to_string(signal) + " at " + std::to_string(i) + "/12 of the run");
    }
    // Each signal at each moment of the write; some of these must find the run still going.
    int duringWrite = 0;
    for (Moment moment : {Moment::Created, Moment::FirstBlock, Moment::ReadBackStarts})
        for (int signal : signals) {
            Interrupted r = interrupt(args, dir, ".out.dat.", signal, moment);
            EXPECT_TRUE(r.ok) << "the run never reached moment " << int(moment);
            duringWrite += r.bySignal;
            check("signal " + std::to_string(signal) + " at moment " + std::to_string(int(moment)));
        }
    EXPECT_GT(duringWrite, 0) << "no signal came while the output was being written";
}

// A write that fails, here at a file-size limit standing in for a full disk, whether in the
// first block of text or in a later one written by either thread, ends the run with one line
// and leaves the old output as it was and no temporary file.
TEST_F(Hostile, WritesThatFailLeaveTheOldOutputAndSaySo) {
    const std::string input = rippledVolume(dir);
    const std::string output = write("out.dat", "3\n0 0 0\n1 0 0\n0 1 0\n1\n1 2 3\n");
    for (int kib : {1, 64, 2048, 6144}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        // With SIGXFSZ ignored, the write past the limit fails with EFBIG.
        std::string command = "bash -c 'trap \"\" XFSZ; ulimit -f " + std::to_string(kib) +
                              "; exec " + HEADMESH_BINARY + " volume " + input + " " + output +
                              " --iso 0 --all-pieces --triangles 0' >/dev/null 2>" + dir +
                              "/err.txt";
        int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 3);
        // After the note on the volume, one line.
        const std::string err = slurp(dir + "/err.txt");
        EXPECT_EQ(err.substr(err.find('\n') + 1),
                  "headmesh: " + output + ": cannot write: File too large\n");
        EXPECT_EQ(slurp(output), "3\n0 0 0\n1 0 0\n0 1 0\n1\n1 2 3\n");
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "ripples.nii" || name == "out.dat" || name == "err.txt") << name;
        }
    }
}

TEST_F(Hostile, TwoRunsOnOneOutputLeaveOneWholeFile) {
    const std::string input = rippledVolume(dir);
    const std::string output = dir + "/out.dat";
    // Different iso-values, so the two results differ.
    std::string results[2];
    for (int i = 0; i < 2; ++i) {
        const std::string single = dir + "/single" + std::to_string(i) + ".dat";
        pid_t pid = spawn(
            {HEADMESH_BINARY, "volume", input, single, "--iso", i ? "1" : "0", "--triangles", "0"});
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        results[i] = slurp(single);
    }
    ASSERT_NE(results[0], results[1]);
    for (int round = 0; round < 3; ++round) {
        pid_t a =
            spawn({HEADMESH_BINARY, "volume", input, output, "--iso", "0", "--triangles", "0"});
        pid_t b =
            spawn({HEADMESH_BINARY, "volume", input, output, "--iso", "1", "--triangles", "0"});
        int sa = 0, sb = 0;
        waitpid(a, &sa, 0);
        waitpid(b, &sb, 0);
        EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
        EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
        std::string got = slurp(output);
        EXPECT_TRUE(got == results[0] || got == results[1]) << "round " << round;
    }
}

} // namespace
