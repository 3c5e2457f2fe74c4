// LED calibration: steps the level of a camera's two red LEDs together until the mean brightness
// of its live image lies in the target band.
#include <algorithm>
#include <vector>

#include "ZarnIrisBase.h"
#include "zarn/ZarnTraceLogger.h"

namespace iriscap {

namespace {

// Frames stored after an LED setting before the one a step is measured on: the camera's own frame
// memory holds two, one more is on its way through the transfer and one may be half taken when the
// LEDs change; the next shows the new level. A count, because no frame says when it was taken: the
// LED levels in a frame's header are the driver's copy of its last LED status read, written into
// each frame as the driver hands it out, so a frame taken before the change and handed out after a
// read carries the new levels, and without a read no frame ever shows them.
constexpr int kSettleFrames = 5;

}  // namespace

int ZarnIrisBase::BrightnessStep(int low, int high, const uint8_t* image, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    int64_t sum = 0;
    for (int y = 0; y < height; y += 4)
        for (int x = 0; x < width; x += 4) sum += image[size_t(y) * width + x];
    const int64_t mean = sum * 16 / (int64_t(width) * height);
    if (low <= mean && mean <= high) return 0;
    const bool bright = mean > high;
    const int64_t d = bright ? (mean - (low + high) / 2 + 9) / 10 : ((low + high) / 2 - mean + 9) / 10;
    const int step = d > 20 ? 10 : d >= 10 ? 5 : d >= 5 ? 3 : 1;
    return bright ? -step : step;
}

void ZarnIrisBase::CalibrationBand(const char* serial, int* low, int* high) {
    if (serial[0] == '1' || serial[0] == '3') {
        *low = 220, *high = 230;
    } else {
        *low = 160, *high = 170;
    }
}

int ZarnIrisBase::SetCalibration() {
    ZarnTrace().LogText(3, "Enter ZarnIrisBase::SetCalibration()");
    int level = red1.load();
    auto exit = [&](int result) {
        ZarnTrace().Log(3, "Exit  SetCalibration(%d)=%d", level, result);
        return result;
    };
    std::vector<uint8_t> scratch;
    try {
        scratch.assign(size_t(std::max(frameSize, 0)), 0);
    } catch (const std::bad_alloc&) {
        return exit(ZARN_ERR_MEM_ALLOC);
    }
    int result = RunGraph();
    if (result != 0) return exit(result);
    ZarnDeviceInfo info{};
    if ((result = FillDeviceInfo(&info)) != 0) return exit(result);
    int low = 0, high = 0;
    CalibrationBand(info.serialNumber, &low, &high);
    // A step is measured on a frame the camera took after the LEDs were set: the frames already
    // on their way (the camera's frame memory and the transfer) show the old level, and on a slow
    // machine the frame in the store may be older still. So each measure waits, beside the pause,
    // for kSettleFrames new frames; a camera that delivers none ends the calibration.
    bool stalled = false;
    auto measure = [&](uint64_t after) {
        IrisSleep(100);
        if (!WaitForFramesAfter(after, kSettleFrames)) {
            stalled = true;
            return 0;
        }
        {
            std::lock_guard lock(frameMutex);
            std::copy(frame.begin(), frame.end(), scratch.begin());
        }
        return BrightnessStep(low, high, scratch.data(), width, height);
    };
    int previous = measure(FramesStored());
    int current = stalled ? 0 : measure(FramesStored());
    int changes = 0, adjustments = 0;
    bool failed = false;
    while (current != 0) {
        if ((current > 0 && previous < 0) || (current < 0 && previous > 0)) {
            if (++changes == 7) break;  // oscillating around the band: keep the level
        }
        previous = current;
        level += current;
        if (level < 0 || level > 255 || ++adjustments > 256) {
            failed = true;
            break;
        }
        const uint64_t before = FramesStored();
        SetLed(level | 0x100);
        SetLed(level | 0x200);
        current = measure(before);
    }
    if (failed || stalled) {
        SetLed(red1.load() | 0x100);
        SetLed(red2.load() | 0x200);
        return exit(ZARN_ERR_IRIS_CALIBRATION);
    }
    return exit(0);
}

}  // namespace iriscap
