// headmesh's picture of the bundled head against the viewer's own frame of it after a half
// turn, in a real window under X: the same projection, fit, light and colours, above the
// caption. The two are drawn by different OpenGL paths (a GLX window, an EGL framebuffer),
// both Mesa's llvmpipe.

#include "scene/scene.h"
#include "render/render.h"
#include "mesh/view_geometry.h"
#include "tests/gl_window.h"
#include "tests/png_file.h"
#include "tests/run_command.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

using PictureFrame = TempDir;

TEST_F(PictureFrame, TheFaceViewIsTheViewersFrameAfterAHalfTurnAboveTheCaption) {
    const Outcome r = runCommand(std::string(HEADMESH_BINARY) + " picture " HEADVIEW_SAMPLE " " +
                                     dir + "/face.png --view face",
                                 dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture picture = readPng(dir + "/face.png");
    ASSERT_EQ(picture.width, kWindowWidth);
    ASSERT_EQ(picture.height, kWindowHeight);

    openTestWindow();
    loadTestMesh(slurp(HEADVIEW_SAMPLE));
    viewState.angle = 180;
    onDisplay();
    const Frame frame = readFrame();
    ASSERT_EQ(frame.width, kWindowWidth);
    Picture window;
    window.width = frame.width, window.height = frame.height;
    window.rgb.resize(frame.rgb.size());
    for (int y = 0; y < frame.height; ++y) // the frame's rows run bottom up
        for (int x = 0; x < frame.width; ++x)
            for (int c = 0; c < 3; ++c)
                window.rgb[(size_t(y) * size_t(frame.width) + size_t(x)) * 3 + size_t(c)] =
                    frame.at(x, frame.height - 1 - y)[c];
    // The rows above the caption bar (its top at kCaptionTop of the orthographic height).
    const int captionRows = int((view::kCaptionTop + view::kOrthoHalfHeight) /
                                (2 * view::kOrthoHalfHeight) * kWindowHeight);
    const int above = kWindowHeight - captionRows - 1;
    const double exact = shareDiffering(picture, window, 0, above, 0);
    const double near = shareDiffering(picture, window, 0, above, 2);
    std::printf("pixels above the caption that differ: %.4f %% at all, %.4f %% by more than 2\n",
                100 * exact, 100 * near);
    EXPECT_LT(near, 0.001);
    // And the picture is no blank: the head covers a good part of it.
    EXPECT_GT(shareDiffering(picture,
                             Picture{picture.width, picture.height,
                                     std::vector<uint8_t>(picture.rgb.size(), 0)},
                             0, above, 0),
              0.1);
}
