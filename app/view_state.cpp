#include "app/view_state.h"

#include <cmath>

ViewState viewState;
Mesh sceneMesh;

// Windows-1252: \347 is c-cedilla, \343 a-tilde, \341 a-acute.
const char kWindowTitle[] = "mrq2718 Computa\347\343o Gr\341fica TOLV - Rota\347\343o de Objetos "
                            "Facetados e Modelos de Arame";

float wrapDegrees(float degrees) {
    if (degrees >= 0.0f && degrees < 360.0f) return degrees;
    float wrapped = std::fmod(degrees, 360.0f);
    if (wrapped < 0.0f) wrapped += 360.0f;
    // A tiny negative angle plus 360 rounds to 360 itself.
    if (wrapped >= 360.0f) wrapped = 0.0f;
    return wrapped;
}
