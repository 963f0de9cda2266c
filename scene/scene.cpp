#include "scene/scene.h"

#include <cmath>

ViewState viewState;
Mesh sceneMesh;

float wrapDegrees(float degrees) {
    if (degrees >= 0.0f && degrees < 360.0f) return degrees;
    float wrapped = std::fmod(degrees, 360.0f);
    if (wrapped < 0.0f) wrapped += 360.0f;
    // A tiny negative angle plus 360 rounds to 360 itself.
    if (wrapped >= 360.0f) wrapped = 0.0f;
    return wrapped;
}
