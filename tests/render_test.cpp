// Frames drawn by the real renderer in a real window under X, read back and checked at the
// pixels that prove each rule of the scene.

#include "scene/scene.h"
#include "render/render.h"
#include "mesh/view_geometry.h"
#include "tests/gl_window.h"

#include <GL/freeglut.h>
#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

class Render : public testing::Test {
  protected:
    void SetUp() override { openTestWindow(); }
};

struct Xyz {
    double x, y, z;
};

// Two anchors that span the bounding box, whose centre is (10, 30, 20), and a small
// octahedron about `at`, whose outline from any side is symmetric about `at`. The file
// lists x, z, y.
std::string markerMesh(Xyz at) {
    const double r = 3;
    const Xyz v[] = {{-50, -30, -20},        {70, 90, 60},           {at.x + r, at.y, at.z},
                     {at.x - r, at.y, at.z}, {at.x, at.y + r, at.z}, {at.x, at.y - r, at.z},
                     {at.x, at.y, at.z + r}, {at.x, at.y, at.z - r}};
    std::string text = "8\n";
    for (const Xyz& p : v)
        text += std::to_string(p.x) + " " + std::to_string(p.z) + " " + std::to_string(p.y) + "\n";
    return text + "8\n3 5 7\n5 4 7\n4 6 7\n6 3 7\n5 3 8\n4 5 8\n6 4 8\n3 6 8\n";
}

// Where the viewer's rules put a scene point in a window of the given size, in pixels from
// the bottom-left corner: centre on x and z, tilt -20 degrees about x, spin `angle` about y,
// move by (0, -40, -350), then project.
struct Pixel {
    double x, y;
};

Pixel project(Xyz p, Xyz centre, double angle, bool orthographic, int width, int height) {
    const double rad = std::numbers::pi / 180;
    double x = p.x - centre.x, y = p.y, z = p.z - centre.z;
    double t = view::kTiltDegrees * rad;
    double y1 = y * std::cos(t) - z * std::sin(t), z1 = y * std::sin(t) + z * std::cos(t);
    double a = angle * rad;
    double x2 = x * std::cos(a) + z1 * std::sin(a), z2 = -x * std::sin(a) + z1 * std::cos(a);
    double ex = x2 + view::kPlacement[0], ey = y1 + view::kPlacement[1],
           ez = z2 + view::kPlacement[2];
    double nx, ny;
    if (orthographic) {
        nx = ex / view::kOrthoHalfWidth;
        ny = ey / view::kOrthoHalfHeight;
    } else {
        double f = 1 / std::tan(view::kFieldOfView / 2 * rad);
        nx = f / (double(width) / height) * ex / -ez;
        ny = f * ey / -ez;
    }
    return {(nx + 1) / 2 * width, (ny + 1) / 2 * height};
}

bool lit(const uint8_t* p) {
    return p[0] || p[1] || p[2];
}

// The caption covers the bottom eighth of the view in either projection; the model's pixels
// are looked for above it.
int aboveCaption(const Frame& f) {
    return f.height / 8 + 2;
}

// Calls `check` on every pixel above the caption that is not black; returns how many there
// were.
template <typename Check> int forEachLitPixel(const Frame& f, Check check) {
    int n = 0;
    for (int y = aboveCaption(f); y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (lit(f.at(x, y))) {
                check(f.at(x, y));
                ++n;
            }
    return n;
}

// The centre of all pixels above the caption that are not black, in the same pixel
// coordinates as project().
Pixel litCentroid(const Frame& f, int* count) {
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = aboveCaption(f); y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (lit(f.at(x, y))) {
                sx += x + 0.5;
                sy += y + 0.5;
                ++n;
            }
    *count = n;
    return n ? Pixel{sx / n, sy / n} : Pixel{-1, -1};
}

struct PlacementCase {
    const char* name;
    bool orthographic;
    int width, height;
    float angle;
};

// Test names carry the case name; gtest would print the bytes otherwise.
void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << c.name;
}

class Placement : public Render, public testing::WithParamInterface<PlacementCase> {};

// The marker lands where the rules say: this fails if the file's y and z were swapped, if the
// model were centred vertically, without the tilt or the lowering, with an integer aspect
// ratio, or if the orthographic volume followed the window's shape.
TEST_P(Placement, MarkerLandsWhereTheRulesPutIt) {
    const PlacementCase& c = GetParam();
    const Xyz at{40, 10, 50};
    loadTestMesh(markerMesh(at));
    viewState.orthographic = c.orthographic;
    resizeTestWindow(c.width, c.height);
    viewState.angle = c.angle;
    onDisplay();
    Frame f = readFrame();
    int count;
    Pixel seen = litCentroid(f, &count);
    ASSERT_GT(count, 10);
    Pixel want = project(at, {10, 30, 20}, c.angle, c.orthographic, c.width, c.height);
    EXPECT_NEAR(seen.x, want.x, 0.75);
    EXPECT_NEAR(seen.y, want.y, 0.75);
}

INSTANTIATE_TEST_SUITE_P(
    Render, Placement,
    testing::Values(PlacementCase{"OrthographicStart", true, 640, 480, 0},
                    PlacementCase{"OrthographicTurned", true, 640, 480, 88},
                    PlacementCase{"OrthographicStretched", true, 800, 300, 30},
                    PlacementCase{"PerspectiveFourByThree", false, 800, 600, 0},
                    PlacementCase{"PerspectiveWide", false, 960, 400, 300}),
    [](const testing::TestParamInfo<PlacementCase>& p) { return p.param.name; });

TEST_F(Render, EachFrameTurnsTwoDegrees) {
    const Xyz at{40, 10, 50};
    loadTestMesh(markerMesh(at));
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(viewState.angle, 2.0f * frame);
        onDisplay();
        int count;
        Pixel seen = litCentroid(readFrame(), &count);
        Pixel want = project(at, {10, 30, 20}, 2.0 * frame, true, 640, 480);
        EXPECT_NEAR(seen.x, want.x, 0.75);
        EXPECT_NEAR(seen.y, want.y, 0.75);
    }
    EXPECT_EQ(viewState.angle, 6.0f);
    // The angle stays in [0, 360).
    viewState.angle = 359.0f;
    onDisplay();
    EXPECT_EQ(viewState.angle, 1.0f);
}

// Frames in each mode and projection, across reshapes, raise no OpenGL error.
TEST_F(Render, NoErrorInAnyModeOrProjection) {
    loadTestMesh(markerMesh({40, 10, 50}));
    for (int orthographic : {0, 1})
        for (int wireframe : {0, 1, 0}) {
            SCOPED_TRACE(testing::Message()
                         << "orthographic " << orthographic << ", wireframe " << wireframe);
            viewState.orthographic = orthographic;
            viewState.wireframe = wireframe;
            resizeTestWindow(300 + 100 * wireframe, 200 + 50 * orthographic);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "after the reshape";
            for (int frame = 0; frame < 3; ++frame)
                onDisplay();
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "after the frames";
        }
}

TEST_F(Render, ProjectionFollowsEveryReshape) {
    GLdouble m[16];
    viewState.orthographic = 0;
    resizeTestWindow(800, 600);
    glGetDoublev(GL_PROJECTION_MATRIX, m);
    EXPECT_NEAR(m[5] / m[0], 800.0 / 600.0, 1e-6);
    // A zero height uses the aspect ratio 1 rather than dividing by zero.
    onReshape(320, 0);
    glGetDoublev(GL_PROJECTION_MATRIX, m);
    EXPECT_TRUE(std::isfinite(m[0]));
    EXPECT_DOUBLE_EQ(m[0], m[5]);
    viewState.orthographic = 1;
    onReshape(800, 300);
    glGetDoublev(GL_PROJECTION_MATRIX, m);
    EXPECT_FLOAT_EQ(m[0], 1.0f / 160);
    EXPECT_FLOAT_EQ(m[5], 1.0f / 120);
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 800);
    EXPECT_EQ(viewport[3], 300);
    EXPECT_EQ(viewState.windowWidth, 800);
    EXPECT_EQ(viewState.windowHeight, 300);
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    EXPECT_EQ(m[12], 0);
    EXPECT_EQ(m[0], 1);
}

// Before any facet frame, the lines are lit with OpenGL's initial light and no specular
// colour: pure red. After a facet frame they carry its specular white, equal in green and blue.
TEST_F(Render, WireframeIsRedAndKeepsTheFacetFramesLighting) {
    loadTestMesh(markerMesh({40, 10, 50}));
    viewState.wireframe = 1;
    onDisplay();
    int red = forEachLitPixel(readFrame(), [](const uint8_t* p) {
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(p[2], 0);
        EXPECT_GE(p[0], 229);
    });
    EXPECT_GT(red, 10);
    // Lighting and light 0 stay on after a wire-frame model.
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    EXPECT_TRUE(glIsEnabled(GL_LIGHT0));
    EXPECT_FALSE(glIsEnabled(GL_COLOR_MATERIAL));

    viewState.wireframe = 0;
    onDisplay();
    EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
    EXPECT_FALSE(glIsEnabled(GL_LIGHT0));
    GLfloat shininess;
    glGetMaterialfv(GL_FRONT, GL_SHININESS, &shininess);
    EXPECT_EQ(shininess, 50);
    viewState.wireframe = 1;
    onDisplay();
    glGetMaterialfv(GL_BACK, GL_SHININESS, &shininess);
    EXPECT_EQ(shininess, 50);
    int lines = forEachLitPixel(readFrame(), [](const uint8_t* p) {
        EXPECT_EQ(p[1], p[2]);
        EXPECT_GT(p[0], p[1]);
    });
    EXPECT_GT(lines, 10);
}

// A second, independent drawing of the same rules: vertex arrays instead of immediate mode,
// with the state set here from the rules themselves. The frames must agree pixel for pixel.
void drawReference(float angle, bool wireframe) {
    const Mesh& m = sceneMesh;
    const Point3 c = m.vertices[0];
    std::vector<GLfloat> positions, normals;
    Point3 last{0, 0, 1};
    for (int j = 1; j <= m.faceCount; ++j) {
        const Point3 &v1 = m.vertices[m.faces[j].v[0]], &v2 = m.vertices[m.faces[j].v[1]],
                     &v3 = m.vertices[m.faces[j].v[2]];
        faceNormal(v3, v2, v1, &last);
        const Point3* order[3] = {&v3, &v2, &v1};
        if (wireframe) std::swap(order[0], order[2]);
        for (const Point3* p : order) {
            positions.insert(positions.end(), {p->x, p->y, p->z});
            normals.insert(normals.end(), {last.x, last.y, last.z});
        }
    }
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
    glPushMatrix();
    glTranslatef(0, -40, -350);
    const GLfloat white[] = {1, 1, 1, 1};
    if (wireframe) {
        glEnable(GL_LIGHTING);
        glLightfv(GL_LIGHT0, GL_AMBIENT, white);
        glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
        glEnable(GL_LIGHT0);
    }
    glRotatef(angle, 0, 1, 0);
    glRotatef(-20, 1, 0, 0);
    glTranslatef(-c.x, 0, -c.z);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, positions.data());
    if (wireframe) {
        glEnable(GL_COLOR_MATERIAL);
        glColor3f(0.75f, 0, 0);
        // Every line vertex is lit with the facet frame's last normal.
        glNormal3f(last.x, last.y, last.z);
        for (int j = 0; j < m.faceCount; ++j)
            glDrawArrays(GL_LINE_LOOP, 3 * j, 3);
        glDisable(GL_COLOR_MATERIAL);
    } else {
        const GLfloat ambient[] = {0.2f, 0.2f, 0.4f, 1}, position[] = {0, 300, -200, 1};
        glEnable(GL_LIGHTING);
        glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
        glLightfv(GL_LIGHT0, GL_SPECULAR, white);
        glLightfv(GL_LIGHT0, GL_POSITION, position);
        glEnable(GL_LIGHT0);
        glEnable(GL_COLOR_MATERIAL);
        glColor3f(0.75f, 0.3f, 0.3f);
        glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, white);
        glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 50);
        glEnableClientState(GL_NORMAL_ARRAY);
        glNormalPointer(GL_FLOAT, 0, normals.data());
        glDrawArrays(GL_TRIANGLES, 0, m.faceCount * 3);
        glDisableClientState(GL_NORMAL_ARRAY);
        glNormal3f(last.x, last.y, last.z);
        glDisable(GL_LIGHT0);
        glDisable(GL_LIGHTING);
        glDisable(GL_COLOR_MATERIAL);
    }
    glDisableClientState(GL_VERTEX_ARRAY);
    glPopMatrix();
    // The caption has tests of its own; here it only has to be there in both frames.
    drawCaptionBar();
    drawCaptionText();
}

// A closed, faceted little solid: an octahedron with one corner pulled out.
const char kSolid[] = "6\n"
                      "60 0 0\n-60 0 0\n0 60 0\n0 -60 0\n0 0 90\n0 0 -40\n"
                      "8\n"
                      "1 3 5\n3 2 5\n2 4 5\n4 1 5\n3 1 6\n2 3 6\n4 2 6\n1 4 6\n";

int differingPixels(const Frame& a, const Frame& b) {
    int n = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        n += a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
    return n;
}

struct MatchCase {
    const char* name;
    int width, height;
};

// Test names carry the case name; gtest would print the bytes otherwise.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class MatchesReference : public Render, public testing::WithParamInterface<MatchCase> {};

TEST_P(MatchesReference, FacetsThenWireframe) {
    const MatchCase& c = GetParam();
    loadTestMesh(kSolid);
    resizeTestWindow(c.width, c.height);
    for (float angle : {0.0f, 37.0f, 200.0f}) {
        SCOPED_TRACE("angle " + std::to_string(angle));
        for (int wireframe : {0, 1}) {
            viewState.wireframe = wireframe;
            viewState.angle = angle;
            onDisplay();
            Frame real = readFrame();
            drawReference(angle, wireframe);
            Frame reference = readFrame(false);
            glutSwapBuffers();
            EXPECT_EQ(differingPixels(real, reference), 0) << (wireframe ? "wire-frame" : "facets");
            int count;
            litCentroid(real, &count);
            EXPECT_GT(count, wireframe ? 200 : 5000);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Render, MatchesReference,
                         testing::Values(MatchCase{"AtStart", 640, 480},
                                         MatchCase{"AfterResize", 500, 520}),
                         [](const testing::TestParamInfo<MatchCase>& p) { return p.param.name; });

TEST(AspectRatio, ZeroHeightCountsAsSquare) {
    EXPECT_DOUBLE_EQ(aspectRatio(800, 600), 800.0 / 600.0);
    EXPECT_DOUBLE_EQ(aspectRatio(640, 0), 1.0);
}

} // namespace
