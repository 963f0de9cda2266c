// Drawing frames of a bumpy torus in a real window (Xvfb with Mesa): onDisplay against a
// replay of the same OpenGL calls from arrays prepared in advance, normals included. The
// difference is the viewer's own cost per frame: walking the face table and computing the
// normals.
//
// draw_bench [benchmark flags]

#include "app/view_state.h"
#include "bench/torus.h"
#include "render/render.h"
#include "text/bitmap_font.h"

#include <GL/freeglut.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

void openWindow() {
    int argc = 1;
    char name[] = "draw_bench";
    char* argv[] = {name, nullptr};
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(kWindowWidth, kWindowHeight);
    glutInitWindowPosition(0, 0);
    viewState.windowId = glutCreateWindow("draw_bench");
    glutReshapeFunc(onReshape);
    glutDisplayFunc([] {});
    viewState.captionFont = createBitmapFont(nullptr, "Arial", 22, FW_DONTCARE, 0);
    initRendering(kWindowWidth, kWindowHeight);
    while (viewState.windowWidth == 0)
        glutMainLoopEvent();
}

// The torus through the viewer's own loader, as the viewer would read it.
void loadTorus(int faces) {
    char path[] = "/tmp/draw_bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    close(fd);
    std::string error;
    if (!writeTorus(makeTorusWithFaces(faces), path, &error)) std::abort();
    MeshStatus status = readMeshFile(path, &sceneMesh);
    unlink(path);
    if (!status.ok) std::abort();
}

// The frame's vertices in the order they are sent, each face's normal beside its first.
struct Prepared {
    std::vector<Point3> normals;   // one per face
    std::vector<Point3> positions; // three per face
};

Prepared prepare() {
    Prepared p;
    const Point3* v = sceneMesh.vertices.data();
    for (int32_t j = 1; j <= sceneMesh.faceCount; ++j) {
        const Face& f = sceneMesh.faces[j];
        Point3 n;
        faceNormal(v[f.v[2]], v[f.v[1]], v[f.v[0]], &n);
        p.normals.push_back(n);
        p.positions.insert(p.positions.end(), {v[f.v[2]], v[f.v[1]], v[f.v[0]]});
    }
    return p;
}

// onDisplay's calls, with the mesh taken from the prepared arrays.
void replayFrame(const Prepared& p) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
    glPushMatrix();
    glTranslatef(0, -40, -350);
    const size_t faces = p.normals.size();
    const Point3* q = p.positions.data();
    if (viewState.wireframe) {
        beginWireframe();
        // The viewer sends a face's corners in file order for lines, the reverse for facets.
        for (size_t j = 0; j < faces; ++j, q += 3) {
            glBegin(GL_LINE_LOOP);
            glVertex3fv(&q[2].x);
            glVertex3fv(&q[1].x);
            glVertex3fv(&q[0].x);
            glEnd();
        }
        endWireframe();
    } else {
        beginFacets();
        glBegin(GL_TRIANGLES);
        for (size_t j = 0; j < faces; ++j, q += 3) {
            glNormal3fv(&p.normals[j].x);
            glVertex3fv(&q[0].x);
            glVertex3fv(&q[1].x);
            glVertex3fv(&q[2].x);
        }
        glEnd();
        endFacets();
    }
    glPopMatrix();
    drawCaptionBar();
    drawCaptionText();
    glutSwapBuffers();
    glFinish();
    viewState.angle = wrapDegrees(viewState.angle + 2);
}

void registerSize(int faces) {
    const std::string size = std::to_string(faces / 1000) + "k";
    for (int wireframe : {0, 1}) {
        const std::string mode = wireframe ? "wireframe" : "facets";
        benchmark::RegisterBenchmark(("onDisplay/" + mode + "/" + size).c_str(),
                                     [=](benchmark::State& state) {
                                         loadTorus(faces);
                                         viewState.wireframe = wireframe;
                                         for (auto _ : state)
                                             onDisplay();
                                         state.counters["faces"] = faces;
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("replay/" + mode + "/" + size).c_str(),
                                     [=](benchmark::State& state) {
                                         loadTorus(faces);
                                         viewState.wireframe = wireframe;
                                         Prepared prepared = prepare();
                                         for (auto _ : state)
                                             replayFrame(prepared);
                                         state.counters["faces"] = faces;
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    openWindow();
    for (int faces : {100000, 1000000})
        registerSize(faces);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
