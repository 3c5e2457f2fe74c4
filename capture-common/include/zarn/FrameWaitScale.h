#pragma once
// How many times longer than usual the capture libraries wait for a camera's frames before they
// give a stream up: TESSIK_ZARN_FRAME_WAIT_SCALE, a whole number from 1 to 100; anything else is 1.
// A simulated camera draws its frames on the machine's own processors, and a machine busy with
// other work may give it less than its frame period needs: the tests that run the libraries inside
// a service process set this from the frames the machine delivers, as the tests that load the
// libraries themselves set their wait scale directly.

#include <cstdlib>

namespace zarn {

inline int FrameWaitScaleFromEnvironment() {
    const char* text = std::getenv("TESSIK_ZARN_FRAME_WAIT_SCALE");
    if (text == nullptr || *text == '\0') return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 1 && value <= 100 ? int(value) : 1;
}

}  // namespace zarn
