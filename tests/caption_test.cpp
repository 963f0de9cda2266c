// The caption in whole frames drawn by the renderer in a real window under X: the bar and the
// two lines, pixel for pixel where the projection puts them, in both modes and projections.

#include "scene/scene.h"
#include "render/render.h"
#include "mesh/view_geometry.h"
#include "tests/gl_window.h"
#include "tests/text_pixels.h"
#include "text/bitmap_font.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

struct Rgb {
    int r, g, b;
};

bool near(const uint8_t* p, Rgb c) {
    return std::abs(p[0] - c.r) <= 1 && std::abs(p[1] - c.g) <= 1 && std::abs(p[2] - c.b) <= 1;
}

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kBar{179, 179, 179}; // 0.7 grey
constexpr Rgb kText{0, 128, 255};  // (0, 0.5, 1)
constexpr Rgb kLitBar{255, 255, 255};
constexpr Rgb kLitText{0, 255, 255};

class Caption : public testing::Test {
  protected:
    // A window with no model in it, so that the frame holds only the caption.
    void SetUp() override {
        ASSERT_FALSE(raster->face.file.empty()) << "no font";
        openTestWindow();
        viewState.captionFont = createBitmapFont(nullptr, "Arial", 22, FW_DONTCARE, 0);
        ASSERT_NE(viewState.captionFont, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        destroyBitmapFont(viewState.captionFont);
        viewState.captionFont = nullptr;
    }

    const FontRaster* raster = &arial22();
};

// Pixels of the frame of colour `c`.
PixelSet pixelsOf(const Frame& f, Rgb c) {
    PixelSet found;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (near(f.at(x, y), c)) found.insert({x, y});
    return found;
}

// Counts the pixels that differ from the expected frame: `text` in `textColour` over the bar
// (pixel centres inside [x0, x1) x [y0, y1)) in `barColour`, black elsewhere.
int differences(const Frame& f, const PixelSet& text, Rgb textColour, double x0, double x1,
                double y0, double y1, Rgb barColour) {
    int n = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            bool inBar = x + 0.5 > x0 && x + 0.5 < x1 && y + 0.5 > y0 && y + 0.5 < y1;
            Rgb want = text.count({x, y}) ? textColour : inBar ? barColour : kBlack;
            if (near(f.at(x, y), want)) continue;
            if (++n <= 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(f.at(x, y)[0]) << " "
                              << int(f.at(x, y)[1]) << " " << int(f.at(x, y)[2]) << ", expected "
                              << want.r << " " << want.g << " " << want.b;
        }
    return n;
}

struct OrthoCase {
    int width, height;
};

void PrintTo(const OrthoCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height;
}

class OrthographicCaption : public Caption, public testing::WithParamInterface<OrthoCase> {};

// The orthographic volume is x -160..160, y -120..120 at any window shape: the bar's corners
// and the lines' raster positions map to these pixels, while the glyphs keep their size.
TEST_P(OrthographicCaption, ShowsTheBarAndBothLines) {
    const int w = GetParam().width, h = GetParam().height;
    if (w != 640 || h != 480) resizeTestWindow(w, h);
    using namespace view;
    auto px = [&](double x) { return (x + kOrthoHalfWidth) / (2 * kOrthoHalfWidth) * w; };
    auto py = [&](double y) { return (y + kOrthoHalfHeight) / (2 * kOrthoHalfHeight) * h; };
    onDisplay();
    Frame f = readFrame();
    // A bitmap starts at the whole pixel at or below its raster position.
    const int left = int(std::floor(px(kCaptionTextX)));
    PixelSet text = textPixels(*raster, kCaptionLine1, left, int(std::floor(py(kCaptionLine1Y))));
    PixelSet line2 = textPixels(*raster, kCaptionLine2, left, int(std::floor(py(kCaptionLine2Y))));
    text.insert(line2.begin(), line2.end());
    text = clippedTo(text, w, h);
    EXPECT_EQ(differences(f, text, kText, px(kCaptionLeft), px(kCaptionRight), py(kCaptionBottom),
                          py(kCaptionTop), kBar),
              0);
    EXPECT_EQ(pixelsOf(f, kText), text);
}

INSTANTIATE_TEST_SUITE_P(Caption, OrthographicCaption,
                         testing::Values(OrthoCase{640, 480}, OrthoCase{960, 360},
                                         OrthoCase{480, 600}),
                         [](const testing::TestParamInfo<OrthoCase>& p) {
                             return std::to_string(p.param.width) + "x" +
                                    std::to_string(p.param.height);
                         });

// Each accented letter is drawn with its own glyph where the line's advances put it.
TEST_F(Caption, AccentedLettersKeepTheirAccents) {
    onDisplay();
    const PixelSet drawn = pixelsOf(readFrame(), kText);
    // An oracle, kept apart from the header on purpose: in the 640 x 480 window the lines start
    // 20 pixels from the left, on baselines 40 and 14 pixels from the bottom.
    struct Letter {
        const char* line;
        int baseline;
        const char* before; // the text before the letter
        unsigned char accented, plain;
    } letters[] = {
        {kCaptionLine1, 40, "         Reconstru", 0xE7, 'c'},
        {kCaptionLine1, 40, "         Reconstru\347", 0xE3, 'a'},
        {kCaptionLine1, 40, "         Reconstru\347\343o 3D de cabe", 0xE7, 'c'},
        {kCaptionLine2, 14, "   [F1] Facetas  [F2] Arame  [F3] Rotaciona/P", 0xE1, 'a'},
    };
    for (const Letter& l : letters) {
        SCOPED_TRACE(l.before);
        ASSERT_EQ(std::string(l.line).rfind(l.before, 0), 0u);
        const int x = 20 + textWidth(*raster, l.before);
        PixelSet accented = textPixels(*raster, std::string(1, char(l.accented)), x, l.baseline);
        PixelSet plain = textPixels(*raster, std::string(1, char(l.plain)), x, l.baseline);
        ASSERT_NE(accented, plain);
        int inkOfAccented = 0, inkOnlyInPlain = 0;
        for (auto p : accented)
            inkOfAccented += drawn.count(p);
        for (auto p : plain)
            inkOnlyInPlain += !accented.count(p) && drawn.count(p);
        EXPECT_EQ(inkOfAccented, int(accented.size()));
        EXPECT_EQ(inkOnlyInPlain, 0);
    }
}

// In a 4:3 window the perspective projection shows the bar only; in a 16:9 window it also
// shows line 1, whose left end it then lets in, but never line 2, which lies below the view.
TEST_F(Caption, PerspectiveShowsTheBarAndAtMostLineOne) {
    viewState.orthographic = 0;
    onReshape(640, 480); // the window has this size already: no reshape would come
    onDisplay();
    Frame f = readFrame();
    EXPECT_EQ(pixelsOf(f, kText), PixelSet{}) << pixelsOf(f, kText).size();
    EXPECT_GT(pixelsOf(f, kBar).size(), 640u * 40);

    resizeTestWindow(960, 540);
    onDisplay();
    f = readFrame();
    using namespace view;
    const double t = std::tan(kFieldOfView / 2 * std::numbers::pi / 180), aspect = 960.0 / 540;
    const double x = (1 + kCaptionTextX / (-kCaptionTextDepth * t * aspect)) / 2 * 960;
    const double y = (1 + kCaptionLine1Y / (-kCaptionTextDepth * t)) / 2 * 540;
    EXPECT_EQ(pixelsOf(f, kText),
              textPixels(*raster, kCaptionLine1, int(std::floor(x)), int(std::floor(y))));
    // The bar, at its depth, is centred and covers about three quarters of the width.
    const double halfWidth = kCaptionRight / (-kCaptionDepth * t * aspect) * 480;
    EXPECT_TRUE(near(f.at(int(480 - halfWidth) + 2, 20), kBar));
    EXPECT_TRUE(near(f.at(int(480 - halfWidth) - 2, 20), kBlack));
    EXPECT_TRUE(near(f.at(int(480 + halfWidth) - 2, 20), kBar));
    EXPECT_TRUE(near(f.at(int(480 + halfWidth) + 2, 20), kBlack));
}

// With lighting left on by the wire-frame model, the bar and the text take lit colours: here
// OpenGL's initial light and normal, full on, so white and cyan, at the same places.
TEST_F(Caption, WireframeLightsTheCaption) {
    onDisplay();
    Frame facets = readFrame();
    // A fresh context, so that no facet frame has moved the light or set a specular colour.
    destroyBitmapFont(viewState.captionFont);
    openTestWindow();
    viewState.captionFont = createBitmapFont(nullptr, "Arial", 22, FW_DONTCARE, 0);
    viewState.wireframe = 1;
    onDisplay();
    Frame lit = readFrame();
    EXPECT_EQ(pixelsOf(lit, kLitText), pixelsOf(facets, kText));
    EXPECT_EQ(pixelsOf(lit, kLitBar), pixelsOf(facets, kBar));
}

TEST_F(Caption, NullFontDrawsTheBarAndNoText) {
    destroyBitmapFont(viewState.captionFont);
    viewState.captionFont = nullptr;
    onDisplay();
    Frame f = readFrame();
    EXPECT_EQ(differences(f, {}, kText, 4, 636, 4, 60, kBar), 0);
}

} // namespace
