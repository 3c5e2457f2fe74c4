// Properties mapped onto vendor requests, LEDs, beeper, keys, sensor type and resync behaviour.

#include "Rig.h"
#include "platform/TessikUsbProtocol.h"
#include "sim/Models.h"

namespace drvtest {
namespace {

namespace proto = platform::usb::tessik;
namespace usb = platform::usb;

// One row of the set table: the property addressed, the value written, and the vendor request and
// payload bytes the simulated device must then log for it.
struct SetCase {
    PropertySet set;
    uint32_t id;
    int64_t value;
    uint8_t request;
    std::vector<uint8_t> payload;
};

// Each set in the table must produce one vendor write with endpoint recipient and zero value and
// index. Its payload holds the value's low bytes, least significant first, in the width that
// request takes: 0x1234 for id 17 becomes {0x34, 0x12}, while contrast's 0x1A7 keeps only 0xA7.
TEST(Properties, SetsBecomeEndpointVendorWritesWithTheValuesWidth) {
    const std::vector<SetCase> cases = {
        {PropertySet::VideoProcAmp, 1, 0x1A7, proto::kReqSetContrast, {0xA7}},
        {PropertySet::VideoProcAmp, 0, 77, proto::kReqSetBrightness, {77}},
        {PropertySet::VideoProcAmp, 11, 0xFE, proto::kReqLedGroup1, {0xFE}},
        {PropertySet::VideoProcAmp, 12, 0xF7, proto::kReqLedGroup0, {0xF7}},
        {PropertySet::VideoProcAmp, 13, 1, proto::kReqBeeper, {1}},
        {PropertySet::VideoProcAmp, 14, 9, proto::kReqSet14, {9}},
        {PropertySet::VideoProcAmp, 17, 0x1234, proto::kReqSet17, {0x34, 0x12}},
        {PropertySet::VideoProcAmp, 18, 0x01020304, proto::kReqSet18, {4, 3, 2, 1}},
        {PropertySet::VideoProcAmp, 19, 0xBEEF, proto::kReqSet19, {0xEF, 0xBE}},
        {PropertySet::VideoProcAmp, 21, 0x0102, proto::kReqSet21, {2, 1}},
        {PropertySet::VideoProcAmp, 22, 5, proto::kReqSet22, {5}},
        {PropertySet::VideoProcAmp, LedControl, 0x0151, proto::kReqSetLed, {0x51, 0x01}},
        {PropertySet::VideoProcAmp, SensorType, 0x11C3502, proto::kReqSetSensorType, {0x02, 0x35, 0x1C, 0x01}},
        {PropertySet::CameraControl, kCameraControlExposure, 220, proto::kReqSetExposure, {220}},
    };
    Rig rig(sim::ModelId::IrisLeft, NoFrames{});
    // Sets are made only after initialisation; a set before it fails, as a later test shows.
    ASSERT_EQ(rig.dev->Initialize(), STATUS_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE("property " + std::to_string(c.id));
        // The writes build up on one rig, so the one-write check for each request also needs
        // initialisation and earlier rows to have sent nothing with that request.
        ASSERT_EQ(rig.dev->SetProperty(c.set, c.id, {c.value, kFlagManual, 0}), STATUS_SUCCESS);
        const auto writes = rig.sim->VendorWrites(c.request);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].setup.requestType, usb::kTypeVendor | usb::kRecipientEndpoint);
        EXPECT_EQ(writes[0].setup.value, 0);
        EXPECT_EQ(writes[0].setup.index, 0);
        EXPECT_EQ(writes[0].data, c.payload);
    }
    // Stored only or nothing at all: no request.
    const size_t before = rig.sim->ControlLog().size();
    // Ids 10, 15, 16 and FrameSizeMode succeed yet send nothing. The control log length, taken
    // before all four sets, must not grow.
    for (uint32_t id : {10u, 15u, 16u, FrameSizeMode})
        EXPECT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, id, {1, kFlagManual, 0}), STATUS_SUCCESS);
    EXPECT_EQ(rig.sim->ControlLog().size(), before);
    // An unknown id in a known set gives NOT_FOUND, while a set the device does not handle at all
    // gives NOT_IMPLEMENTED.
    EXPECT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, 99, {1, kFlagManual, 0}), STATUS_NOT_FOUND);
    EXPECT_EQ(rig.dev->SetProperty(PropertySet::Other, 1, {1, kFlagManual, 0}), STATUS_NOT_IMPLEMENTED);
}

// Gets return defaults after initialisation, the value last set, or a live read of the device,
// depending on the id.
TEST(Properties, GetsReadTheDevice) {
    Rig rig(sim::ModelId::PloverA, NoFrames{});
    ASSERT_EQ(rig.dev->Initialize(), STATUS_SUCCESS);
    PropertyData d;
    // Defaults after initialisation.
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::CameraControl, kCameraControlExposure, d), STATUS_SUCCESS);
    EXPECT_EQ(d.value, 40);
    EXPECT_EQ(d.flags, kFlagManual);
    EXPECT_EQ(d.capabilities, 3u);

    ASSERT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, 0, {2, kFlagManual, 0}), STATUS_SUCCESS);
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 0, d), STATUS_SUCCESS);
    EXPECT_EQ(d.value, 2);
    EXPECT_EQ(d.flags, kFlagManual);
    EXPECT_EQ(d.capabilities, 3u);

    // Keys and foot switch, read while held.
    for (uint8_t keys : {uint8_t(proto::kKeyFootSwitch), uint8_t(0x08), uint8_t(0)}) {
        // The keys are changed on the simulated device before each get, so id 16 must return the
        // current byte rather than a stored one. The final 0 checks that released keys read back
        // as zero.
        rig.sim->SetKeys(keys);
        ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 16, d), STATUS_SUCCESS);
        EXPECT_EQ(d.value, keys);
    }

    // Id 21 reads two bytes into the exposure shadow.
    ASSERT_EQ(rig.dev->SetProperty(PropertySet::CameraControl, kCameraControlExposure, {90, kFlagManual, 0}), STATUS_SUCCESS);
    // Id 21 answers with the exposure set just before, not with a value of its own.
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 21, d), STATUS_SUCCESS);
    EXPECT_EQ(d.value, 90);

    // A row without a returned value leaves the caller's value alone.
    d.value = 1234;
    // Id 12 returns no value, so the get succeeds and d.value keeps the 1234 written into it.
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 12, d), STATUS_SUCCESS);
    EXPECT_EQ(d.value, 1234);

    PropertyRange range;
    // Brightness runs up to 255 with default 40, SensorType spans the full unsigned 32-bit range,
    // and FrameSizeMode has no range at all.
    ASSERT_EQ(rig.dev->GetPropertyRange(PropertySet::VideoProcAmp, 0, range), STATUS_SUCCESS);
    EXPECT_EQ(range.maximum, 255);
    EXPECT_EQ(range.defaultValue, 40);
    ASSERT_EQ(rig.dev->GetPropertyRange(PropertySet::VideoProcAmp, SensorType, range), STATUS_SUCCESS);
    EXPECT_EQ(range.maximum, 0xFFFFFFFFll);
    EXPECT_EQ(rig.dev->GetPropertyRange(PropertySet::VideoProcAmp, FrameSizeMode, range), STATUS_NOT_FOUND);
}

TEST(Properties, IrisLedsReachTheDeviceAndItsStatusIsStampedIntoFrames) {
    Rig rig(sim::ModelId::IrisLeft, 15, false);
    ASSERT_EQ(rig.dev->Initialize(), STATUS_SUCCESS);
    PropertyData d;
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, SensorType, d), STATUS_SUCCESS);
    EXPECT_EQ(d.value, int64_t(proto::kSensor640x480));
    // LedControl packs the level in the low byte and the LED number in the next: 90 | (1 << 8)
    // sets LED 1 to 90.
    ASSERT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, LedControl, {90 | (1 << 8), kFlagManual, 0}), STATUS_SUCCESS);
    // Setting LED 2 to 70 must leave LED 1 at 90, so both levels appear in the frame below.
    ASSERT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, LedControl, {70 | (2 << 8), kFlagManual, 0}), STATUS_SUCCESS);
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, LedControl, d), STATUS_SUCCESS);

    Collector frames;
    FrameStream stream(rig.dev);
    // The stream starts after both LED sets, so the first frame collected already carries them.
    ASSERT_EQ(stream.Start(0, 0, frames.Callback()), STATUS_SUCCESS);
    ASSERT_TRUE(frames.WaitFor(1));
    stream.Stop();
    const auto& f = frames.frames[0];
    EXPECT_EQ(f[60], 7);
    EXPECT_EQ(f[61], 1);
    EXPECT_EQ(f[62], 70);  // red LED 2
    EXPECT_EQ(f[63], 90);  // red LED 1
}

TEST(Properties, DuringResyncMostRequestsUseTheShadow) {
    Rig rig(sim::ModelId::VireoA, 10);
    ASSERT_EQ(rig.dev->Initialize(), STATUS_SUCCESS);
    // The injected sync loss puts the stream into resync, and property calls are made only after
    // Diagnostics reports it.
    rig.sim->InjectSyncLoss(1000000);
    Collector frames;
    FrameStream stream(rig.dev);
    ASSERT_EQ(stream.Start(0, 0, frames.Callback()), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return rig.dev->Diagnostics().resync; }));

    const size_t brightnessWrites = rig.sim->VendorWrites(proto::kReqSetBrightness).size();
    // In resync a brightness set sends no write, yet the get below answers 123 from the shadow.
    ASSERT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, 0, {123, kFlagManual, 0}), STATUS_SUCCESS);
    EXPECT_EQ(rig.sim->VendorWrites(proto::kReqSetBrightness).size(), brightnessWrites);
    // Every control request logged from here on must be a start-capture issued by the stream
    // itself.
    size_t reads = rig.sim->ControlLog().size();
    PropertyData d;
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 0, d), STATUS_SUCCESS);
    EXPECT_EQ(d.value, 123);
    ASSERT_EQ(rig.dev->SetProperty(PropertySet::CameraControl, kCameraControlExposure, {33, kFlagManual, 0}), STATUS_SUCCESS);
    // Exposure stays in the shadow too. Since no exposure write was ever logged on this rig, the
    // list is empty rather than unchanged.
    EXPECT_TRUE(rig.sim->VendorWrites(proto::kReqSetExposure).empty());
    // Only the stream's own restarts may have talked to the device meanwhile.
    for (size_t i = reads; i < rig.sim->ControlLog().size(); ++i) {
        const uint8_t r = rig.sim->ControlLog()[i].setup.request;
        EXPECT_TRUE(r == proto::kReqStartCapture) << int(r);
    }

    // LedControl and SensorType still go out.
    ASSERT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, LedControl, {0x0305, kFlagManual, 0}), STATUS_SUCCESS);
    // LedControl and SensorType bypass the shadow even in resync, each giving exactly one write.
    EXPECT_EQ(rig.sim->VendorWrites(proto::kReqSetLed).size(), 1u);
    ASSERT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, SensorType, {7, kFlagManual, 0}), STATUS_SUCCESS);
    EXPECT_EQ(rig.sim->VendorWrites(proto::kReqSetSensorType).size(), 1u);
    // Empty reads show the stream kept polling during resync, so zero frames means out-of-step
    // frames were held back, not that the stream stopped.
    EXPECT_TRUE(WaitUntil([&] { return stream.GetStats().emptyReads > 0; }));
    EXPECT_EQ(frames.Count(), 0u);  // frames out of step are never handed out
    stream.Stop();
}

// A set stores the value and succeeds whatever the device answers: a lost request is tried
// three times and then left; only a device that is gone or never started fails the set.
TEST(Properties, SetSucceedsAndKeepsItsValueWhenTheRequestTimesOut) {
    Rig rig(sim::ModelId::PloverA, NoFrames{}, LosingTiming);
    PropertyData d;
    // Before Initialize the set fails with DEVICE_DATA_ERROR, the same status a gone device gives
    // below.
    EXPECT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, 12, {1, kFlagManual, 0}), STATUS_DEVICE_DATA_ERROR);
    ASSERT_EQ(rig.dev->Initialize(), STATUS_SUCCESS);
    // One lost request: the second attempt gets through.
    rig.sim->StallControl(1);
    // One stalled attempt: the retry is answered, so one write is logged and one request stays
    // unanswered.
    EXPECT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, 12, {0xFE, kFlagManual, 0}), STATUS_SUCCESS);
    EXPECT_EQ(rig.sim->VendorWrites(proto::kReqLedGroup0).size(), 1u);
    EXPECT_EQ(rig.sim->UnansweredControl().size(), 1u);
    // Three lost requests: still a success, with the value stored.
    struct Case {
        PropertySet set;
        uint32_t id;
        int64_t value;
        uint8_t request;
        std::vector<uint8_t> payload;
    } const cases[] = {
        {PropertySet::VideoProcAmp, 12, 0xFD, proto::kReqLedGroup0, {0xFD}},
        {PropertySet::VideoProcAmp, 0, 99, proto::kReqSetBrightness, {99}},
        {PropertySet::VideoProcAmp, 22, 7, proto::kReqSet22, {7}},
        {PropertySet::CameraControl, kCameraControlExposure, 123, proto::kReqSetExposure, {123}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("property " + std::to_string(c.id));
        const size_t answered = rig.sim->VendorWrites(c.request).size();
        const size_t lostBefore = rig.sim->UnansweredControl().size();
        // With three stalls every attempt is lost, yet the set succeeds and no write of that
        // request is answered.
        rig.sim->StallControl(3);
        EXPECT_EQ(rig.dev->SetProperty(c.set, c.id, {c.value, kFlagManual, 0}), STATUS_SUCCESS);
        EXPECT_EQ(rig.sim->VendorWrites(c.request).size(), answered);
        const auto lost = rig.sim->UnansweredControl();
        ASSERT_EQ(lost.size(), lostBefore + 3);  // three attempts, each with the value
        // Each lost attempt repeats the same request and payload, so retries resend the value
        // rather than something else.
        for (size_t i = lostBefore; i < lost.size(); ++i) {
            EXPECT_EQ(lost[i].setup.request, c.request);
            EXPECT_EQ(lost[i].data, c.payload);
        }
    }
    // Brightness keeps the flags of its last set (automatic at initialisation).
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 0, d), STATUS_SUCCESS);
    // The table's brightness set left manual flags, while the capabilities still offer both auto
    // and manual.
    EXPECT_EQ(d.flags, kFlagManual);
    EXPECT_EQ(d.capabilities, kFlagAuto | kFlagManual);
    rig.sim->StallControl(1);
    // The 123 returned comes from a set none of whose three attempts reached the device.
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::CameraControl, kCameraControlExposure, d), STATUS_SUCCESS);
    EXPECT_EQ(d.value, 123);  // the read is lost: the stored value answers
    // Gone: the set fails without a request.
    const size_t before = rig.sim->ControlLog().size() + rig.sim->UnansweredControl().size();
    rig.sim->Unplug();
    // Waiting for Diagnostics to report gone makes the set take the gone path rather than racing
    // the removal.
    ASSERT_TRUE(WaitUntil([&] { return rig.dev->Diagnostics().gone; }));
    EXPECT_EQ(rig.dev->SetProperty(PropertySet::VideoProcAmp, 12, {1, kFlagManual, 0}), STATUS_DEVICE_DATA_ERROR);
    // The answered and unanswered counts together stay the same, so the gone set made no attempt
    // at all.
    EXPECT_EQ(rig.sim->ControlLog().size() + rig.sim->UnansweredControl().size(), before);
}

TEST(Properties, ReadIsTriedOnceAndTheGetAnswersFromTheShadow) {
    Rig rig(sim::ModelId::PloverA, NoFrames{}, LosingTiming);
    ASSERT_EQ(rig.dev->Initialize(), STATUS_SUCCESS);
    // A read is tried once; the get answers from the shadow.
    rig.sim->SetKeys(4);
    PropertyData d;
    // This read reaches the device and leaves 4 in the shadow.
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 16, d), STATUS_SUCCESS);
    rig.sim->SetKeys(0);
    // One stall uses up the only read attempt. If reads were retried, the next get would reach the
    // device and return 0 instead of the shadow's 4.
    rig.sim->StallControl(1);
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 16, d), STATUS_SUCCESS);
    EXPECT_EQ(d.value, 4);
    ASSERT_EQ(rig.dev->GetProperty(PropertySet::VideoProcAmp, 16, d), STATUS_SUCCESS);
    // With no stall left, the get reaches the device and reads the released keys.
    EXPECT_EQ(d.value, 0);
}

}  // namespace
}  // namespace drvtest
