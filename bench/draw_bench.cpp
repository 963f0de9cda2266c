// Drawing frames of a bumpy torus in a real window (Xvfb with Mesa): onDisplay against a
// replay of the same OpenGL calls from arrays prepared in advance, normals included. The
// difference is the viewer's own cost per frame: walking the face table, gathering each face's
// corners from the vertex table and computing the normals.
//
// The two are timed in pairs, one frame of each at the same angle, in alternating order, so
// that a slow spell of the machine falls on both alike; each repetition reports the mean of
// each and the own cost as their ratio.
//
// draw_bench [benchmark flags]

#include "scene/scene.h"
#include "bench/torus.h"
#include "render/render.h"
#include "mesh/view_geometry.h"
#include "text/bitmap_font.h"

#include <GL/freeglut.h>
#include <benchmark/benchmark.h>

#include <chrono>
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
    glTranslatef(view::kPlacement[0], view::kPlacement[1], view::kPlacement[2]);
    const size_t faces = p.normals.size();
    const Point3* q = p.positions.data();
    if (viewState.wireframe) {
        beginWireframe();
        // The viewer sends a face's corners in file order for lines, the reverse for facets.
        for (size_t j = 0; j < faces; ++j, q += 3) {
            glBegin(GL_LINE_LOOP);
            glVertex3f(q[2].x, q[2].y, q[2].z);
            glVertex3f(q[1].x, q[1].y, q[1].z);
            glVertex3f(q[0].x, q[0].y, q[0].z);
            glEnd();
        }
        endWireframe();
    } else {
        beginFacets();
        glBegin(GL_TRIANGLES);
        for (size_t j = 0; j < faces; ++j, q += 3) {
            const Point3& n = p.normals[j];
            glNormal3f(n.x, n.y, n.z);
            glVertex3f(q[0].x, q[0].y, q[0].z);
            glVertex3f(q[1].x, q[1].y, q[1].z);
            glVertex3f(q[2].x, q[2].y, q[2].z);
        }
        glEnd();
        endFacets();
    }
    glPopMatrix();
    drawCaptionBar();
    drawCaptionText();
    glutSwapBuffers();
    glFinish();
    viewState.angle = wrapDegrees(viewState.angle + view::kSpinPerFrame);
}

template <typename Draw> double secondsFor(Draw draw) {
    const auto start = std::chrono::steady_clock::now();
    draw();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void registerSize(int faces) {
    const std::string size = std::to_string(faces / 1000) + "k";
    for (int wireframe : {0, 1}) {
        const std::string mode = wireframe ? "wireframe" : "facets";
        benchmark::RegisterBenchmark(
            ("frame/" + mode + "/" + size).c_str(),
            [=](benchmark::State& state) {
                loadTorus(faces);
                viewState.wireframe = wireframe;
                const Prepared prepared = prepare();
                double own = 0, floor = 0;
                bool replayFirst = false;
                for (auto _ : state) {
                    const float angle = viewState.angle;
                    auto viewer = [&] {
                        viewState.angle = angle;
                        own += secondsFor(onDisplay);
                    };
                    auto replay = [&] {
                        viewState.angle = angle;
                        floor += secondsFor([&] { replayFrame(prepared); });
                    };
                    if (replayFirst)
                        replay(), viewer();
                    else
                        viewer(), replay();
                    replayFirst = !replayFirst;
                }
                using benchmark::Counter;
                state.counters["onDisplay_ms"] = Counter(own * 1e3, Counter::kAvgIterations);
                state.counters["replay_ms"] = Counter(floor * 1e3, Counter::kAvgIterations);
                state.counters["own_cost_pct"] = 100 * (own / floor - 1);
                state.counters["faces"] = faces;
            })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0)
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
