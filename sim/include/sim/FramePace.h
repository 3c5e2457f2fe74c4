#pragma once
// The slowdown of the tests that stream simulated devices. A simulated device draws its frames in
// real time, and a loaded or slow machine (or a slow build, the thread sanitizer's) draws them
// slower than their period. Such a test stretches its frame periods, its waits and the time limits
// of what reads the frames by the slowdown in force, which it chooses from the frames the machine
// delivers now (FollowFrameCost), so that it follows this machine's frame clock rather than a fast
// machine's wall time.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace sim {

// TESSIK_SCANNER_TEST_SLOWDOWN (1..100): the least slowdown, for slow builds.
inline double EnvironmentSlowdown() {
    const char* v = std::getenv("TESSIK_SCANNER_TEST_SLOWDOWN");
    const double s = v ? std::atof(v) : 1.0;
    return s >= 1.0 && s <= 100.0 ? s : 1.0;
}

// The slowdown in force: the environment's until a test chooses one from the machine.
inline std::atomic<double>& ChosenSlowdown() {
    static std::atomic<double> slowdown{EnvironmentSlowdown()};
    return slowdown;
}
inline double Slowdown() { return ChosenSlowdown().load(); }

// How many times `frameWaitMs`, the unstretched wait after which the reader of the frames gives
// the stream up or starts it again when no frame came, must be stretched so that frames that take
// `frameCostMs` to draw come within it: the first frame after a start may wait for the frame being
// drawn and one more, so two frames, with half again as margin, are kept within the wait. A whole
// number (some waits scale by an integer).
inline double WaitStretchFor(double frameCostMs, double frameWaitMs) {
    return frameWaitMs > 0 ? std::max(1.0, std::ceil(2 * 1.5 * frameCostMs / frameWaitMs)) : 1.0;
}

// Chooses the slowdown from `frameCostMs`, what one frame takes this machine to draw now
// (FrameCostMs), and `frameWaitMs` (WaitStretchFor), and puts it in force; never below the
// environment's.
inline double FollowFrameCost(double frameCostMs, double frameWaitMs) {
    const double chosen = std::clamp(WaitStretchFor(frameCostMs, frameWaitMs), EnvironmentSlowdown(), 100.0);
    ChosenSlowdown() = chosen;
    return chosen;
}

}  // namespace sim
