// view_geometry: where the viewer puts the model and what its projections see, as plain
// numbers with no OpenGL in them.
//
// The renderer draws with these; headmesh fits a mesh into the view and `check` reports on it
// with the same numbers, and the tests project points with them. Change a value here and all
// three follow. It sits in mesh/, which both the viewer and headmesh link, since it is numbers
// only: no OpenGL.

#pragma once

namespace view {

// The orthographic volume: x in [-kOrthoHalfWidth, kOrthoHalfWidth], y likewise, and the
// depth planes. It is the same at any window shape, so the picture stretches with the window.
constexpr double kOrthoHalfWidth = 160.0;
constexpr double kOrthoHalfHeight = 120.0;
constexpr double kOrthoNear = -100.0;
constexpr double kOrthoFar = 1000.0;

// The perspective projection: vertical field of view in degrees, and its depth planes. The
// near plane is the single-precision 0.1 widened to double.
constexpr double kFieldOfView = 45.0;
constexpr double kPerspectiveNear = double(0.1f);
constexpr double kPerspectiveFar = 1000.0;

// The model is moved by kPlacement, turned by the spin angle about the vertical axis, tilted
// by kTiltDegrees about x, then centred on its bounding box's x and z (its height is kept).
constexpr float kPlacement[3] = {0.0f, -40.0f, -350.0f};
constexpr float kTiltDegrees = -20.0f;
constexpr float kSpinPerFrame = 2.0f;

// The facet light, given after the model's transforms: fixed to the model, above it and on
// its -z side, so a face pointing toward -z is the lit one at every angle.
constexpr float kFacetLight[4] = {0.0f, 300.0f, -200.0f, 1.0f};

// The caption's grey bar, in eye coordinates of the orthographic view: it covers the bottom
// of the view up to kCaptionTop, so a model meant to be seen whole stays above it.
constexpr float kCaptionLeft = -158.0f, kCaptionRight = 158.0f;
constexpr float kCaptionBottom = -118.0f, kCaptionTop = -90.0f;
constexpr float kCaptionDepth = -289.0f;

// The caption's two lines of text: their raster positions, in the same eye coordinates, in
// front of the bar. Each line starts at kCaptionTextX.
constexpr int kCaptionTextX = -150;
constexpr int kCaptionLine1Y = -100, kCaptionLine2Y = -113;
constexpr int kCaptionTextDepth = -250;

} // namespace view
