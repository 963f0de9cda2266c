/*
 * Turns the shared mesh into one frame and keeps the OpenGL state around it. drawScene() clears,
 * saves the matrix and calls drawModel(), which picks a mode, brackets the vertices with that
 * mode's begin and end calls, then advances the shared angle. initRendering() and onReshape()
 * leave the model-view matrix selected, and the drawing functions rely on that. Transforms pile up
 * on the current matrix until drawScene() restores it.
 */
#include "render/render.h"

#include "scene/scene.h"
#include "mesh/view_geometry.h"

#include <GL/gl.h>
#include <GL/glu.h>

namespace {

constexpr GLfloat kWhite[] = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr GLfloat kFacetAmbient[] = {0.2f, 0.2f, 0.4f, 1.0f};
// OpenGL applies the last call to a vertex first: centring, tilt, turn, then pitch. Centring must
// act first so that the model spins in place.
void placeModel() {
    // Slot 0 of the vertices serves as the centre; an empty mesh uses the origin.
    const Point3& centre = sceneMesh.vertices.empty() ? Point3{0, 0, 0} : sceneMesh.vertices[0];
    if (viewState.pitch != 0.0f) glRotatef(viewState.pitch, 1.0f, 0.0f, 0.0f);
    glRotatef(viewState.angle, 0.0f, 1.0f, 0.0f);
    glRotatef(view::kTiltDegrees, 1.0f, 0.0f, 0.0f);
    // Centred on x and z only: the model keeps its height.
    glTranslatef(-centre.x, 0.0f, -centre.z);
}

void drawWireframe() {
    beginWireframe();
    const Point3* v = sceneMesh.vertices.data();
    // Faces count from 1: with a faceCount of 2, faces[1] and faces[2] are drawn and slot 0 is
    // skipped.
    for (int32_t j = 1; j <= sceneMesh.faceCount; ++j) {
        const Face& f = sceneMesh.faces[j];
        glBegin(GL_LINE_LOOP);
        for (int k = 0; k < 3; ++k)
            glVertex3f(v[f.v[k]].x, v[f.v[k]].y, v[f.v[k]].z);
        glEnd();
    }
    endWireframe();
}

// One normal per triangle gives flat facets even under GL_SMOOTH. The corners go to faceNormal()
// and to OpenGL in the same reversed order; keep the two in step.
void drawFacets() {
    beginFacets();
    const Point3* v = sceneMesh.vertices.data();
    glBegin(GL_TRIANGLES);
    for (int32_t j = 1; j <= sceneMesh.faceCount; ++j) {
        const Face& f = sceneMesh.faces[j];
        const Point3& v1 = v[f.v[0]];
        const Point3& v2 = v[f.v[1]];
        const Point3& v3 = v[f.v[2]];
        Point3 n;
        faceNormal(v3, v2, v1, &n);
        glNormal3f(n.x, n.y, n.z);
        glVertex3f(v3.x, v3.y, v3.z);
        glVertex3f(v2.x, v2.y, v2.z);
        glVertex3f(v1.x, v1.y, v1.z);
    }
    glEnd();
    endFacets();
}

} // namespace

void beginWireframe() {
    // Light position, specular colour, shininess and normal stay as the last facet frame
    // left them.
    glEnable(GL_LIGHTING);
    glLightfv(GL_LIGHT0, GL_AMBIENT, kWhite);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, kWhite);
    glEnable(GL_LIGHT0);
    placeModel();
    glEnable(GL_COLOR_MATERIAL);
    glColor3f(0.75f, 0.0f, 0.0f);
}

void endWireframe() {
    glDisable(GL_COLOR_MATERIAL);
    // Lighting stays on: the caption of a wire-frame frame is drawn lit.
}

void beginFacets() {
    placeModel();
    glEnable(GL_LIGHTING);
    glLightfv(GL_LIGHT0, GL_AMBIENT, kFacetAmbient);
    glLightfv(GL_LIGHT0, GL_SPECULAR, kWhite);
    // OpenGL transforms a light position by the matrix current at this call, so after placeModel()
    // the light turns with the mesh; set earlier, it would stay still while the mesh spins.
    glLightfv(GL_LIGHT0, GL_POSITION, view::kFacetLight);
    glEnable(GL_LIGHT0);
    glEnable(GL_COLOR_MATERIAL);
    glColor3f(0.75f, 0.3f, 0.3f);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, kWhite);
    glMateriali(GL_FRONT_AND_BACK, GL_SHININESS, 50);
}

// Unlike endWireframe(), this turns lighting off, so a caption drawn next keeps its plain colours.
void endFacets() {
    glDisable(GL_LIGHT0);
    glDisable(GL_LIGHTING);
    glDisable(GL_COLOR_MATERIAL);
}

double aspectRatio(int width, int height) {
    return height == 0 ? 1.0 : double(width) / double(height);
}

void initRendering(int width, int height) {
    glClearDepth(1.0);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_TEST);
    glShadeModel(GL_SMOOTH);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // In orthographic mode the first reshape, which always precedes the first frame, sets it.
    if (!viewState.orthographic)
        gluPerspective(view::kFieldOfView, aspectRatio(width, height), view::kPerspectiveNear,
                       view::kPerspectiveFar);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glMatrixMode(GL_MODELVIEW);
}

void onReshape(int width, int height) {
    viewState.windowWidth = width;
    viewState.windowHeight = height;
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The orthographic volume is the same at any window shape, so the picture stretches.
    if (viewState.orthographic)
        glOrtho(-view::kOrthoHalfWidth, view::kOrthoHalfWidth, -view::kOrthoHalfHeight,
                view::kOrthoHalfHeight, view::kOrthoNear, view::kOrthoFar);
    else
        gluPerspective(view::kFieldOfView, aspectRatio(width, height), view::kPerspectiveNear,
                       view::kPerspectiveFar);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void drawModel() {
    glTranslatef(view::kPlacement[0], view::kPlacement[1], view::kPlacement[2]);
    if (viewState.wireframe)
        drawWireframe();
    else
        drawFacets();
    // Advanced after drawing, so this frame shows the old angle; with a 2-degree step, 358 becomes
    // 360 and wraps to 0.
    viewState.angle = wrapDegrees(viewState.angle + view::kSpinPerFrame);
}

void drawScene() {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Back faces are lit with reversed normals, so winding never darkens a triangle.
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
    glPushMatrix();
    drawModel();
    glPopMatrix();
}
