// The real headview binary in hostile surroundings: no display, a display that does not
// answer, and machines with other fonts or none at all.

#include "tests/headview_process.h"

namespace {

struct NoDisplayCase {
    const char* name;
    std::string env; // "DISPLAY" alone unsets it
    std::string message;
};

void PrintTo(const NoDisplayCase& c, std::ostream* os) {
    *os << c.name;
}

class NoDisplay : public HeadviewBinary, public testing::WithParamInterface<NoDisplayCase> {
  protected:
    // The test's own display is not needed, and with DISPLAY unset there is none to open.
    void SetUp() override {
        char pattern[] = "/tmp/headview-run-XXXXXX";
        viewer.dir = mkdtemp(pattern);
    }
};

// A clear line, status 1 and no signal, before anything is read or drawn.
TEST_P(NoDisplay, SaysSoAndExitsWithStatusOne) {
    const NoDisplayCase& c = GetParam();
    std::filesystem::copy_file(HEADVIEW_SAMPLE, viewer.dir + "/dataTest.dat");
    start({.env = {c.env}});
    ASSERT_TRUE(waitForExit(kPatience)) << "still running";
    ASSERT_TRUE(WIFEXITED(viewer.status)) << "ended by signal " << WTERMSIG(viewer.status);
    EXPECT_EQ(WEXITSTATUS(viewer.status), 1);
    EXPECT_EQ(readFile(viewer.dir + "/stderr.txt"), c.message + "\n");
    EXPECT_EQ(output(1s), "");
}

INSTANTIATE_TEST_SUITE_P(
    HeadviewBinary, NoDisplay,
    testing::Values(
        NoDisplayCase{"Unset", "DISPLAY",
                      "headview: no X display: DISPLAY is not set; run it in an X session or "
                      "under Xvfb"},
        NoDisplayCase{"Empty", "DISPLAY=",
                      "headview: no X display: DISPLAY is not set; run it in an X session or "
                      "under Xvfb"},
        NoDisplayCase{"NoServer", "DISPLAY=:97",
                      "freeglut (" HEADVIEW_BINARY "): failed to open display ':97'"},
        NoDisplayCase{"NotADisplayName", "DISPLAY=nonsense",
                      "freeglut (" HEADVIEW_BINARY "): failed to open display 'nonsense'"}),
    [](const testing::TestParamInfo<NoDisplayCase>& p) { return p.param.name; });

// The viewer with fontconfig limited to the font folders given (none: no fonts at all).
class Fonts : public HeadviewBinary {
  protected:
    Look lookWith(const std::vector<std::string>& folders) {
        std::string config = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
        for (const std::string& f : folders)
            config += "  <dir>" + f + "</dir>\n";
        config += "  <cachedir>" + viewer.dir + "/cache</cachedir>\n</fontconfig>\n";
        std::ofstream(viewer.dir + "/fonts.conf") << config;
        std::filesystem::copy_file(HEADVIEW_SAMPLE, viewer.dir + "/dataTest.dat");
        start({.env = {"FONTCONFIG_FILE=" + viewer.dir + "/fonts.conf", "FONTCONFIG_PATH"}});
        Window w = waitForWindow();
        EXPECT_NE(w, 0u) << readFile(viewer.dir + "/stderr.txt");
        Look look;
        for (auto end = std::chrono::steady_clock::now() + kPatience;
             look.facets < 1000 && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(10ms);
            look = lookOf(shot(w));
        }
        EXPECT_FALSE(waitForExit(300ms)) << "the viewer ended";
        EXPECT_EQ(readFile(viewer.dir + "/stderr.txt"), "");
        return look;
    }
};

TEST_F(Fonts, NoFontsAtAllGiveTheBarWithoutText) {
    Look look = lookWith({});
    EXPECT_GT(look.facets, 1000);
    EXPECT_GT(look.bar, 20000);
    EXPECT_EQ(look.text, 0);
}

// As a font mapper does, fontconfig puts its best other face in Arial's place.
TEST_F(Fonts, WithoutAnArialLikeFaceAnotherFaceDrawsTheText) {
    const char* dejavu = "/usr/share/fonts/truetype/dejavu";
    if (!std::filesystem::exists(std::string(dejavu) + "/DejaVuSans.ttf"))
        GTEST_SKIP() << "no DejaVu fonts on this machine";
    Look look = lookWith({dejavu});
    EXPECT_GT(look.facets, 1000);
    EXPECT_GT(look.bar, 20000);
    EXPECT_GT(look.text, 500);
}

} // namespace
