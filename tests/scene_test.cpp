/*
 * Checks angle wrapping against a table of negative, tiny and huge inputs.
 */
#include "scene/scene.h"

#include <gtest/gtest.h>

namespace {

TEST(WrapDegrees, KeepsTheAngleInOneTurn) {
    struct Case {
        float in, out;
    } cases[] = {
        {0, 0},    {359.5f, 359.5f}, {360, 0},    {361, 1},    {-0.5f, 359.5f},
        {-360, 0}, {725, 5},         {-1e-6f, 0}, {1e9f, 280},
    };
    for (const Case& c : cases) {
        float w = wrapDegrees(c.in);
        EXPECT_FLOAT_EQ(w, c.out) << c.in;
        EXPECT_GE(w, 0);
        // In float, -1e-6 + 360 rounds to 360 itself, which this strict bound refuses.
        EXPECT_LT(w, 360);
    }
}

} // namespace
