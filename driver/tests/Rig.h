#pragma once
// A simulated device under the driver, with short frame periods and time-outs. The periods, the
// driver's time-outs and the tests' waits are stretched by the slowdown in force
// (sim/FramePace.h), which a rig whose test waits for frames chooses from what such a frame takes
// this machine to draw now: the test follows the frame clock the machine delivers, not a fast
// machine's.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/TessikDriver.h"
#include "sim/FramePace.h"
#include "sim/Models.h"
#include "sim/SimDevice.h"

namespace drvtest {

using namespace tessik::driver;

// The driver's frame time-out in these tests, before the slowdown: a stream whose device sends no
// whole frame for this long has its pipe reset.
constexpr double kFrameTimeoutMs = 2000;

// `ms` stretched by the slowdown in force.
inline int64_t Stretched(double ms) { return std::llround(ms * sim::Slowdown()); }

// Chooses the slowdown from what a frame of `model` in `frameSizeMode` (the test pattern, or the
// scene) takes to draw now, against the unstretched frame time-out of the driver that reads it.
inline double FollowFrameCost(sim::ModelId model, int frameSizeMode = 0, double frameTimeoutMs = kFrameTimeoutMs,
                              bool testPattern = true) {
    return sim::FollowFrameCost(sim::FrameCostMs(model, frameSizeMode, testPattern), frameTimeoutMs);
}

// A test that waits for no frame has no frame clock to follow: the environment's slowdown.
inline double NoFrameClock() { return sim::ChosenSlowdown() = sim::EnvironmentSlowdown(); }

// A control request that only a request the test loses on purpose outlasts, also on a loaded
// machine (its answer waits for the device's thread to be scheduled); a shorter removal wait and
// frame time-out than the driver's own.
inline Device::Timing FastTiming() {
    Device::Timing t;
    t.controlTimeoutMs = uint32_t(Stretched(2000));
    t.removalWaitMs = uint32_t(Stretched(1000));
    t.defaultFrameTimeoutMs = uint32_t(Stretched(kFrameTimeoutMs));
    return t;
}

// For a test that loses control requests on purpose: each costs it the driver's own limit.
inline Device::Timing LosingTiming() {
    Device::Timing t = FastTiming();
    t.controlTimeoutMs = uint32_t(Stretched(500));
    return t;
}

// The rig of a test that waits for no frame (NoFrameClock).
struct NoFrames {};

struct Rig {
    std::shared_ptr<sim::SimDevice> sim;
    std::shared_ptr<Device> dev;

    // `frameSizeMode`: the mode whose frames the test waits for.
    explicit Rig(sim::ModelId model, double periodMs = 15, bool pattern = true, int frameSizeMode = 0) {
        Make(Config(model, periodMs, pattern), frameSizeMode);
    }
    explicit Rig(const sim::DeviceConfig& c, int frameSizeMode = 0) { Make(c, frameSizeMode); }
    Rig(sim::ModelId model, NoFrames, Device::Timing (*timing)() = FastTiming) {
        Make(Config(model, 15, true), -1, timing);
    }
    Rig(const sim::DeviceConfig& c, NoFrames) { Make(c, -1); }

    static sim::DeviceConfig Config(sim::ModelId model, double periodMs, bool pattern) {
        sim::DeviceConfig c;
        c.model = model;
        c.framePeriodMs = periodMs;
        c.testPattern = pattern;
        c.location = "t-1";
        return c;
    }
    // The period (0: the model's own stays) and the frame time-out the device reports (0: the
    // driver's) are stretched with everything else.
    void Make(sim::DeviceConfig c, int frameSizeMode, Device::Timing (*timing)() = FastTiming) {
        const double slowdown =
            frameSizeMode < 0 ? NoFrameClock()
                              : FollowFrameCost(c.model, frameSizeMode, c.frameTimeoutMs ? c.frameTimeoutMs : kFrameTimeoutMs,
                                                c.testPattern);
        c.framePeriodMs *= slowdown;
        c.frameTimeoutMs = uint16_t(std::min(65535.0, c.frameTimeoutMs * slowdown));
        sim = sim::SimDevice::Create(c);
        dev = Device::Create(sim, timing());
    }
    ~Rig() {
        dev.reset();
        sim.reset();
    }
};

// Collects frames a FrameStream delivers. Declared before the stream that fills it, so that the
// stream has stopped (its destructor) before the collector goes, also when an assertion ends the
// test early.
struct Collector {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::pair<int, int>> sizes;
    size_t keep = 4;
    size_t count = 0;

    FrameStream::FrameCallback Callback() {
        return [this](const Frame& f) {
            std::lock_guard lock(mutex);
            ++count;
            if (frames.size() < keep) {
                frames.emplace_back(f.data, f.data + f.length);
                sizes.emplace_back(f.width, f.height);
            }
            cv.notify_all();
        };
    }
    bool WaitFor(size_t n, int ms = 8000) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(Stretched(ms)), [&] { return count >= n; });
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// Decodes a delivered frame as the capture library would and checks every scene pixel against
// the test pattern. Returns the frame number the pattern was rendered for, or -1 with the count
// and place of the wrong pixels in `why`.
inline int PatternFrame(const sim::ModelTraits& traits, int mode, const uint8_t* data, size_t length, int w, int h,
                        std::string* why = nullptr) {
    const sim::ModeGeometry& g = sim::Mode(traits, mode);
    if (w != g.rawWidth || h != g.rawHeight || length != size_t(w) * h) {
        if (why) *why = "delivered size " + std::to_string(w) + "x" + std::to_string(h);
        return -1;
    }
    sim::GreyImage d(w, h);
    d.pixels.assign(data, data + length);
    const sim::GreyImage s = sim::LibraryDecode(traits, mode, d);
    const int cx = s.width / 2, cy = s.height / 2;
    const uint32_t n = sim::TestPatternFrame(s.at(cx, cy), cx, cy);
    // The reserved pixels of the last model and mode asked for.
    static std::pair<sim::ModelId, int> key{sim::ModelId::PloverA, -1};
    static std::vector<bool> reserved;
    if (key != std::make_pair(traits.id, mode)) {
        reserved = sim::ReservedScenePixels(traits, mode);
        key = {traits.id, mode};
    }
    size_t bad = 0;
    int fx = -1, fy = -1;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            if (!reserved[size_t(y) * s.width + x] && s.at(x, y) != sim::TestPatternValue(x, y, n) && bad++ == 0)
                fx = x, fy = y;
    if (bad && why) *why = std::to_string(bad) + " wrong pixels, the first at " + std::to_string(fx) + "," + std::to_string(fy);
    return bad ? -1 : int(n);
}

template <class Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Stretched(ms));
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace drvtest
