#include "zarn/FrameWaitScale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The variable takes whole numbers from 1 to 100; anything else leaves the libraries' own waits.
TEST(FrameWaitScale, TakesAWholeNumberFromOneToAHundredAndOtherwiseOne) {
    const struct {
        const char* text;  // nullptr: the variable is not set
        int scale;
    } cases[] = {{nullptr, 1}, {"", 1},   {"1", 1},  {"4", 4},   {"100", 100}, {"0", 1},
                 {"101", 1},   {"-3", 1}, {"2.5", 1}, {"4x", 1}, {"x", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text)
            ::setenv("TESSIK_ZARN_FRAME_WAIT_SCALE", c.text, 1);
        else
            ::unsetenv("TESSIK_ZARN_FRAME_WAIT_SCALE");
        EXPECT_EQ(zarn::FrameWaitScaleFromEnvironment(), c.scale);
    }
    ::unsetenv("TESSIK_ZARN_FRAME_WAIT_SCALE");
}

}  // namespace
