// Each simulated model opened through the video-capture layer as the capture libraries open it.

#include <fstream>
#include <future>

#include "CaptureRig.h"
#include "platform/DeviceRegistry.h"
#include "platform/TessikUsbProtocol.h"
#include "sim/Models.h"

namespace capturetest {
namespace {

namespace proto = platform::usb::tessik;
namespace setup = platform::setup;

// The description of every present registry record, as the capture libraries read it (the buffer
// grown while the registry asks for more).
std::vector<std::string> RegistryDescriptions(std::vector<std::string>* hardwareIds = nullptr) {
    // Returns the descriptions in record order, and fills `hardwareIds` with one id for each
    // description when it is given. If the set cannot be opened, the expectation fails and the
    // result is empty.
    std::vector<std::string> out;
    auto set = setup::SetupDiGetClassDevs(nullptr, nullptr, setup::DIGCF_PRESENT | setup::DIGCF_ALLCLASSES);
    EXPECT_TRUE(set);
    if (!set) return out;
    // No count is asked for first: the walk goes up index by index and ends at the first index for
    // which EnumDeviceInfo does not answer ERROR_SUCCESS.
    for (setup::DWORD i = 0;; ++i) {
        setup::SP_DEVINFO_DATA data;
        if (set->EnumDeviceInfo(i, &data) != setup::ERROR_SUCCESS) break;
        // Records of any other class are skipped for both properties, so descriptions[i] and
        // (*hardwareIds)[i] always come from the same record.
        if (data.ClassGuid != setup::GUID_DEVCLASS_IMAGE) continue;
        for (setup::DWORD property : {setup::SPDRP_DEVICEDESC, setup::SPDRP_HARDWAREID}) {
            // The buffer starts at one byte, so any longer value first comes back as
            // ERROR_INSUFFICIENT_BUFFER with `required` set. The loop then resizes and asks again.
            // For example, a 15-byte description fails once at size 1, the buffer grows to 15, and
            // the second call returns something other than insufficient.
            std::vector<uint8_t> buffer(1);
            setup::DWORD type = 0, required = 0, e;
            while ((e = set->GetDeviceRegistryProperty(data, property, &type, buffer.data(), setup::DWORD(buffer.size()),
                                                       &required)) == setup::ERROR_INSUFFICIENT_BUFFER)
                buffer.resize(required);
            EXPECT_EQ(e, setup::ERROR_SUCCESS);
            // The text is read up to its first zero byte. The vector is zero-filled by
            // construction and by resize, so a value the call never wrote reads as an empty
            // string.
            std::string text(reinterpret_cast<const char*>(buffer.data()));
            if (property == setup::SPDRP_DEVICEDESC) out.push_back(text);
            else if (hardwareIds) hardwareIds->push_back(text);
        }
    }
    return out;
}

// One simulated model as the capture libraries meet it: what the registry and device path must
// show, and which modes it is streamed in.
struct ModelCase {
    const char* model;        // scenario model name
    sim::ModelId id;
    const char* description;  // what the capture library looks for
    std::vector<std::string> pathParts;
    // Compared with whether the first hardware id contains "rev_0000", so false requires that text
    // to be absent.
    bool subTypeZero;         // hardware id holds "rev_0000"
    // Each entry is used as the capability index passed to Graph::Build and as the FrameSizeMode
    // set before Run.
    std::vector<int> modes;
};

// gtest prints a parameter through this, so a failing case is shown by its model name.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.model; }

class EachModel : public ::testing::TestWithParam<ModelCase> {};

// Every mode gets its own sink and graph on the one bus, so counts, lengths and the first frame
// belong to that mode alone.
TEST_P(EachModel, OpensAndStreamsEachModeAsTheCaptureLibrariesDo) {
    const ModelCase& c = GetParam();
    const sim::ModelTraits& traits = sim::Traits(c.id);
    // The scenario is one device named "cam"; a model whose traits mark it a scanner gets period
    // 40, and any other gets period 15, as in "device cam PloverA period 15 pattern".
    Bus bus(std::string("device cam ") + c.model + (traits.scanner ? " period 40" : " period 15") + " pattern\n");

    // Found by description in the device registry, the sub-type from the hardware id.
    std::vector<std::string> ids;
    const auto descriptions = RegistryDescriptions(&ids);
    // The bus holds one device, so there must be exactly one image-class record, and ids[0] is its
    // hardware id.
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_TRUE(platform::ContainsNoCase(descriptions[0], c.description)) << descriptions[0];
    EXPECT_TRUE(platform::ContainsNoCase(ids[0], "vid_0547")) << ids[0];
    EXPECT_EQ(platform::ContainsNoCase(ids[0], "rev_0000"), c.subTypeZero) << ids[0];

    for (int mode : c.modes) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        FrameSink sink;
        std::string path;
        Graph g;
        // A null camera from BindCamera makes Build return E_FAIL, so a path-part mismatch fails
        // here.
        ASSERT_EQ(g.Build(BindCamera(c.pathParts, &path), mode, &sink), S_OK);
        // SetCallback inside Build took exactly one reference; FrameSink counts AddRef and Release
        // in `refs`.
        EXPECT_EQ(sink.refs, 1);
        ASSERT_EQ(g.procAmp->Set(tessik::driver::FrameSizeMode, mode, VideoProcAmp_Flags_Manual), S_OK);
        ASSERT_EQ(g.graph->Run(), S_OK);
        FilterState state;
        // The 10 is the wait passed to GetState; the state must already be Running after Run
        // returns S_OK.
        ASSERT_EQ(g.graph->GetState(10, &state), S_OK);
        EXPECT_EQ(state, FilterState::Running);
        ASSERT_TRUE(sink.WaitFor(3)) << "frames: " << sink.Count();
        ASSERT_EQ(g.graph->Stop(), S_OK);
        ASSERT_EQ(g.graph->GetState(10, &state), S_OK);
        EXPECT_EQ(state, FilterState::Stopped);

        const sim::ModeGeometry& geometry = sim::Mode(traits, mode);
        // One byte per raw pixel, matching the 8-bit grabber type. For example, a 640 by 480 raw
        // mode would give 307,200 bytes per frame.
        const long bytes = long(geometry.rawWidth) * geometry.rawHeight;
        // FrameSink keeps only the first 64 lengths, so at most 64 frames are checked here.
        for (long length : sink.lengths) EXPECT_EQ(length, bytes);
        // Sample times must rise strictly from frame to frame; equal times fail.
        for (size_t i = 1; i < sink.times.size(); ++i) EXPECT_GT(sink.times[i], sink.times[i - 1]);
        // The device text sits where the library reads it.
        const auto text = bus.Device("cam")->DeviceText();
        // `first` is copied before BufferCB flips the first and last bytes, so it holds the frame
        // as delivered.
        ASSERT_EQ(sink.first.size(), size_t(bytes));
        // Three placements are checked. The column layout has text byte 4 at column 0 of row
        // rawHeight - 6; for rawHeight 480 and rawWidth 640 that is index 474 * 640 = 303,360.
        // Model type 4 has text byte 12 at offset 24, and the rest have text byte 4 at offset 16.
        if (traits.layout == sim::RawLayout::ColumnsBottomUp)
            EXPECT_EQ(sink.first[size_t(geometry.rawHeight - 2 - 4) * geometry.rawWidth], text[4]);
        else if (traits.modelType == 4)  // this type's header holds bytes 12..15 of the text
            EXPECT_EQ(sink.first[12 + 12], text[12]);
        else
            EXPECT_EQ(sink.first[12 + 4], text[4]);
    }
}

// PloverE shares PloverA's description and path parts and differs only in its hardware id lacking
// rev_0000. The two Iris sides share a product id and are told apart only by "irisl" or "irisr" in
// the path.
INSTANTIATE_TEST_SUITE_P(
    Models, EachModel,
    ::testing::Values(
        ModelCase{"PloverA", sim::ModelId::PloverA, "Tessik PloverA", {"vid_0547", "pid_2150"}, true, {0, 1, 2}},
        ModelCase{"PloverE", sim::ModelId::PloverE, "Tessik PloverA", {"vid_0547", "pid_2150"}, false, {2}},
        ModelCase{"PloverB", sim::ModelId::PloverB, "Tessik PloverB", {"vid_0547", "pid_2130"}, true, {1}},
        ModelCase{"VireoA", sim::ModelId::VireoA, "Tessik VireoA", {"vid_0547", "pid_2160"}, true, {0, 2}},
        ModelCase{"IrisLeft", sim::ModelId::IrisLeft, "Tessik Iris", {"vid_0547", "pid_2113", "irisl"}, true, {0}},
        ModelCase{"IrisRight", sim::ModelId::IrisRight, "Tessik Iris", {"vid_0547", "pid_2113", "irisr"}, true, {0}}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.model); });

// The three devices are declared scanner, left, right, and the enumeration must return them in
// that order.
TEST(VideoDevices, ListEveryUnitByFriendlyNameAndPathInArrivalOrder) {
    Bus bus("device scanner PloverA period 200 pattern\n"
            "device left IrisLeft period 200 pattern\n"
            "device right IrisRight period 200 pattern\n");
    std::unique_ptr<EnumMoniker> devices;
    ASSERT_EQ(SystemDeviceEnum::CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &devices), S_OK);
    std::vector<std::pair<std::string, std::string>> seen;
    std::shared_ptr<DeviceMoniker> m;
    while (devices->Next(&m) == S_OK) {
        std::string name, path, other;
        EXPECT_EQ(m->Read("FriendlyName", &name), S_OK);
        EXPECT_EQ(m->Read("DevicePath", &path), S_OK);
        // An unknown property name answers E_FAIL rather than an empty string.
        EXPECT_EQ(m->Read("NoSuchProperty", &other), E_FAIL);
        seen.emplace_back(name, path);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "Tessik PloverA");
    EXPECT_TRUE(platform::ContainsNoCase(seen[0].second, "vid_0547&pid_2150"));
    EXPECT_EQ(seen[1].first, "Tessik Iris");
    EXPECT_TRUE(platform::ContainsNoCase(seen[1].second, "irisl"));
    // The left path must not also match "irisr", or a bind on {"irisr"} could pick the left unit.
    EXPECT_FALSE(platform::ContainsNoCase(seen[1].second, "irisr"));
    EXPECT_TRUE(platform::ContainsNoCase(seen[2].second, "irisr"));
    // Reset starts the list again.
    devices->Reset();
    // After Reset, Next succeeds again although the list was exhausted.
    EXPECT_EQ(devices->Next(&m), S_OK);
}

TEST(VideoDevices, AnEmptyBusGivesNoEnumeratorAndABusThatCannotOpenAFailure) {
    // A manager without a bus lists nothing: the enumerator answers S_FALSE with no object, while
    // the registry still opens.
    platform::DriverDevices::Use(std::make_shared<tessik::driver::DeviceManager>(nullptr));
    std::unique_ptr<EnumMoniker> devices;
    EXPECT_EQ(SystemDeviceEnum::CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &devices), S_FALSE);
    EXPECT_EQ(devices, nullptr);
    // Preset to a non-success value, so the check below shows the call wrote ERROR_SUCCESS.
    setup::DWORD error = 1;
    ASSERT_TRUE(setup::SetupDiGetClassDevs(nullptr, nullptr, setup::DIGCF_PRESENT | setup::DIGCF_ALLCLASSES, &error));
    EXPECT_EQ(error, setup::ERROR_SUCCESS);

    // TESSIK_USB naming a scenario that does not exist: the device list cannot be opened.
    setenv("TESSIK_USB", "sim:no-such-scenario", 1);
    // With no manager installed, the next listing opens the bus TESSIK_USB names, here one that
    // cannot be opened, so both listings fail.
    platform::DriverDevices::Use(nullptr);
    EXPECT_EQ(SystemDeviceEnum::CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &devices), E_FAIL);
    EXPECT_EQ(setup::SetupDiGetClassDevs(nullptr, nullptr, setup::DIGCF_PRESENT | setup::DIGCF_ALLCLASSES, &error), nullptr);
    EXPECT_NE(error, setup::ERROR_SUCCESS);
    // The variable is cleared and the manager dropped so that later tests do not inherit the
    // failing selection.
    unsetenv("TESSIK_USB");
    platform::DriverDevices::Use(nullptr);
}

// TESSIK_USB naming a scene file with a mistake: the registry and the video-capture layer list no
// device, and however often they try, the reason, with the file, the line and the word, is said on
// stderr once and reaches a caller that asks for it. Once the file is mended the next listing opens
// the bus.
TEST(VideoDevices, AScenarioFileWithAMistakeIsSaidOnceHoweverOftenTheDevicesAreListed) {
    static int run = 0;  // a file of its own each run: a repeated run meets a reason not said yet
    const std::string path = ::testing::TempDir() + "capture_mistake_" + std::to_string(::getpid()) + "_" +
                             std::to_string(run++) + ".txt";
    std::ofstream(path) << "device s1 PloverA\nframe 0 s1 empty\nframe 40 s1 place right-slap\n"
                           "when /tmp/lift s1 lfit\n";
    const std::string why = "scenario file '" + path + "', line 4: unknown action 'lfit'";
    setenv("TESSIK_USB", path.c_str(), 1);
    platform::DriverDevices::Use(nullptr);

    ::testing::internal::CaptureStderr();
    // Each pass fails both listings and asks for the reason, yet stderr must hold the message only
    // once across all of them.
    for (int pass = 0; pass < 3; ++pass) {
        std::unique_ptr<EnumMoniker> devices;
        EXPECT_EQ(SystemDeviceEnum::CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &devices), E_FAIL);
        // Preset to success so that EXPECT_NE shows the failure was written by the call.
        setup::DWORD error = setup::ERROR_SUCCESS;
        EXPECT_EQ(setup::SetupDiGetClassDevs(nullptr, nullptr, setup::DIGCF_PRESENT | setup::DIGCF_ALLCLASSES, &error),
                  nullptr);
        EXPECT_NE(error, setup::ERROR_SUCCESS);
        std::string reason;
        // Present gives no devices and fills `reason` with the same text on every pass, not only
        // the first.
        EXPECT_TRUE(platform::DriverDevices::Present(&reason).empty());
        EXPECT_EQ(reason, why);
    }
    // Exactly one line, with the prefix and a trailing newline; a second copy would fail the
    // comparison.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Tessik driver: the USB bus TESSIK_USB selects cannot be opened: " + why + "\n");

    // The file is rewritten as a valid two-line scenario; the listing that follows must reopen the
    // bus instead of repeating the earlier failure.
    std::ofstream(path, std::ios::trunc) << "device s1 PloverA\nframe 0 s1 empty\n";
    EXPECT_EQ(RegistryDescriptions(), std::vector<std::string>{"Tessik PloverA"});
    unsetenv("TESSIK_USB");
    platform::DriverDevices::Use(nullptr);
    std::remove(path.c_str());
}

// One property write: which interface takes it, the property and value, and the vendor request and
// payload the device must receive.
struct PropertyCase {
    bool cameraControl;
    long property;
    long value;
    uint8_t request;
    std::vector<uint8_t> data;
};

TEST(VideoProperties, SetsReachTheDeviceAsItsVendorRequests) {
    Bus bus("device cam PloverA period 200 pattern\n");
    FrameSink sink;
    Graph g;
    ASSERT_EQ(g.Build(BindCamera({"pid_2150"}), 0, &sink), S_OK);
    // For each case, the latest write of that request must carry the payload, which here is always
    // the single byte of the value.
    const PropertyCase cases[] = {
        {false, VideoProcAmp_Brightness, 55, proto::kReqSetBrightness, {55}},
        {false, VideoProcAmp_Contrast, 66, proto::kReqSetContrast, {66}},
        {false, 11, 0xF0, proto::kReqLedGroup1, {0xF0}},
        {false, 12, 0xFE, proto::kReqLedGroup0, {0xFE}},
        {false, 13, 1, proto::kReqBeeper, {1}},
        {true, CameraControl_Exposure, 77, proto::kReqSetExposure, {77}},
    };
    auto sim = bus.Device("cam");
    for (const auto& c : cases) {
        SCOPED_TRACE("property " + std::to_string(c.property));
        const HRESULT hr = c.cameraControl ? g.cameraControl->Set(c.property, c.value, CameraControl_Flags_Manual)
                                           : g.procAmp->Set(c.property, c.value, VideoProcAmp_Flags_Manual);
        ASSERT_EQ(hr, S_OK);
        // Only the last write of the request is compared, so earlier writes of the same request do
        // not affect the result.
        const auto writes = sim->VendorWrites(c.request);
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().data, c.data);
    }

    // Gets read the device: the exposure just set, the brightness, the keys and foot switch.
    auto reads = [&](uint8_t request) {
        size_t n = 0;
        for (const auto& r : sim->ControlLog())
            if ((r.setup.requestType & platform::usb::kDirIn) && r.setup.request == request) ++n;
        return n;
    };
    long value = -1, flags = -1;
    ASSERT_EQ(g.cameraControl->Get(CameraControl_Exposure, &value, &flags), S_OK);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(flags, CameraControl_Flags_Manual);
    ASSERT_EQ(g.procAmp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, 55);
    // The key state is set on the simulated device, then property 16 must report it.
    sim->SetKeys(proto::kKeyFootSwitch);
    ASSERT_EQ(g.procAmp->Get(16, &value, &flags), S_OK);
    EXPECT_EQ(value, proto::kKeyFootSwitch);
    EXPECT_EQ(reads(proto::kReqGetExposure), 1u);
    EXPECT_EQ(reads(proto::kReqGetBrightness), 1u);
    EXPECT_EQ(reads(proto::kReqGetKeys), 1u);

    // Ranges.
    long lo, hi, step, def, caps;
    ASSERT_EQ(g.cameraControl->GetRange(CameraControl_Exposure, &lo, &hi, &step, &def, &caps), S_OK);
    // Exposure and brightness ranges are 0 to 255 in steps of 1 with default 40.
    EXPECT_EQ(std::vector<long>({lo, hi, step, def}), std::vector<long>({0, 255, 1, 40}));
    EXPECT_TRUE(caps & CameraControl_Flags_Manual);
    ASSERT_EQ(g.procAmp->GetRange(VideoProcAmp_Brightness, &lo, &hi, &step, &def, &caps), S_OK);
    EXPECT_EQ(std::vector<long>({lo, hi, step, def}), std::vector<long>({0, 255, 1, 40}));

    // Refusals: an unknown property, flags that are neither auto nor manual.
    EXPECT_EQ(g.procAmp->Get(99, &value, &flags), E_PROP_ID_UNSUPPORTED);
    // Flags of 0 are neither auto nor manual, so the set is refused.
    EXPECT_EQ(g.procAmp->Set(VideoProcAmp_Brightness, 1, 0), E_INVALIDARG);
    // A null value pointer gives E_POINTER even for a supported property.
    EXPECT_EQ(g.procAmp->Get(VideoProcAmp_Brightness, nullptr, &flags), E_POINTER);
}

TEST(VideoProperties, IrisLedSensorAndExposureReachTheCamera) {
    Bus bus("device left IrisLeft period 200 pattern\n");
    FrameSink sink;
    Graph g;
    ASSERT_EQ(g.Build(BindCamera({"pid_2113", "irisl"}), 0, &sink), S_OK);
    auto sim = bus.Device("left");
    long value = 0, flags = 0;
    ASSERT_EQ(g.procAmp->Get(tessik::driver::SensorType, &value, &flags), S_OK);
    EXPECT_EQ(value, long(proto::kSensor640x480));
    // The LED value packs two bytes: the low byte first, then bits 8 to 15. So 81 | 1 << 8 = 337
    // is written as {81, 1}, and 6 | 3 << 8 = 774 as {6, 3}.
    ASSERT_EQ(g.procAmp->Set(tessik::driver::LedControl, 81 | 1 << 8, VideoProcAmp_Flags_Manual), S_OK);
    ASSERT_EQ(g.procAmp->Set(tessik::driver::LedControl, 6 | 3 << 8, VideoProcAmp_Flags_Manual), S_OK);
    const auto leds = sim->VendorWrites(proto::kReqSetLed);
    ASSERT_EQ(leds.size(), 2u);
    EXPECT_EQ(leds[0].data, std::vector<uint8_t>({81, 1}));
    EXPECT_EQ(leds[1].data, std::vector<uint8_t>({6, 3}));
    // Only the return code is checked; the value read back is not compared.
    EXPECT_EQ(g.procAmp->Get(tessik::driver::LedControl, &value, &flags), S_OK);
    ASSERT_EQ(g.procAmp->Set(VideoProcAmp_Contrast, 23, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(g.procAmp->Get(VideoProcAmp_Contrast, &value, &flags), S_OK);
    ASSERT_EQ(g.cameraControl->Set(CameraControl_Exposure, 220, CameraControl_Flags_Manual), S_OK);
    // An exposure of 220 goes out as the single byte 220.
    EXPECT_EQ(sim->VendorWrites(proto::kReqSetExposure).back().data, std::vector<uint8_t>({220}));
}

TEST(VideoStream, FrameSizeModeTakesEffectWhenTheStreamNextStarts) {
    Bus bus("device cam PloverA period 30 pattern\n");
    const sim::ModelTraits& traits = sim::Traits(sim::ModelId::PloverA);
    auto bytes = [&](int mode) { return long(sim::Mode(traits, mode).rawWidth) * sim::Mode(traits, mode).rawHeight; };
    FrameSink sink;
    Graph g;
    ASSERT_EQ(g.Build(BindCamera({"pid_2150"}), 2, &sink), S_OK);
    // Mode 2 matches capability 2 chosen in Build, so the first run streams mode 2 frames.
    ASSERT_EQ(g.procAmp->Set(tessik::driver::FrameSizeMode, 2, VideoProcAmp_Flags_Manual), S_OK);
    ASSERT_EQ(g.graph->Run(), S_OK);
    ASSERT_TRUE(sink.WaitFor(1));
    // Changed while running: stored, the frames keep their size.
    ASSERT_EQ(g.procAmp->Set(tessik::driver::FrameSizeMode, 1, VideoProcAmp_Flags_Manual), S_OK);
    long value = 0, flags = 0;
    ASSERT_EQ(g.procAmp->Get(tessik::driver::FrameSizeMode, &value, &flags), S_OK);
    EXPECT_EQ(value, 1);
    const size_t before = sink.Count();
    // Two more frames after the change give frames that must still have the old size.
    ASSERT_TRUE(sink.WaitFor(before + 2));
    // The format cannot change while the camera runs.
    MediaType type;
    VideoStreamConfigCaps caps;
    // Capability 1 is fetched now and applied after Stop.
    ASSERT_EQ(g.config->GetStreamCaps(1, &type, &caps), S_OK);
    EXPECT_EQ(g.config->SetFormat(type), VFW_E_NOT_STOPPED);
    ASSERT_EQ(g.graph->Stop(), S_OK);
    {
        // The lengths and count are reset so that the next WaitFor(2) counts only frames from the
        // restarted stream; `first` and `times` are kept.
        std::lock_guard lock(sink.mutex);
        for (long length : sink.lengths) EXPECT_EQ(length, bytes(2));
        sink.lengths.clear();
        sink.count = 0;
    }
    // The next start applies it; a new camera object for the device sees the same mode.
    ASSERT_EQ(g.config->SetFormat(type), S_OK);
    ASSERT_EQ(g.graph->Run(), S_OK);
    ASSERT_TRUE(sink.WaitFor(2));
    ASSERT_EQ(g.graph->Stop(), S_OK);
    // Read without the lock after Stop, which by the test below lets no callback follow.
    for (long length : sink.lengths) EXPECT_EQ(length, bytes(1));
    // A fresh filter object from a new bind reports mode 1, so the mode is held for the device,
    // not the filter.
    auto again = BindCamera({"pid_2150"});
    ASSERT_TRUE(again);
    std::shared_ptr<VideoProcAmp> amp;
    ASSERT_EQ(again->QueryInterface(&amp), S_OK);
    ASSERT_EQ(amp->Get(tessik::driver::FrameSizeMode, &value, &flags), S_OK);
    EXPECT_EQ(value, 1);
}

TEST(VideoStream, StopWaitsForTheCallbackInProgressAndNoneFollows) {
    Bus bus("device left IrisLeft period 10 pattern\n");
    FrameSink sink;
    Graph g;
    ASSERT_EQ(g.Build(BindCamera({"irisl"}), 0, &sink), S_OK);
    {
        std::lock_guard lock(sink.mutex);
        // With `hold` set, BufferCB waits inside the lock for up to holdMs (3000 ms) until `hold`
        // is cleared.
        sink.hold = true;
    }
    ASSERT_EQ(g.graph->Run(), S_OK);
    ASSERT_TRUE(sink.WaitInCallback());
    // Stop runs on another thread because it is expected to block while the callback is held.
    auto stopped = std::async(std::launch::async, [&] { return g.graph->Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout)
        << "Stop returned while a frame callback was still running";
    {
        std::lock_guard lock(sink.mutex);
        sink.hold = false;
    }
    // The held callback waits on `cv` with a predicate, so it needs this notify to see `hold`
    // cleared.
    sink.cv.notify_all();
    ASSERT_EQ(stopped.get(), S_OK);
    size_t count;
    {
        std::lock_guard lock(sink.mutex);
        EXPECT_FALSE(sink.inCallback);
        // Every callback that started has returned by the time Stop gives S_OK.
        EXPECT_EQ(sink.returned, sink.count);
        count = sink.count;
    }
    // 100 ms at a 10 ms period would bring several frames if the stream had not ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.Count(), count);
}

TEST(VideoStream, StopFromInsideTheCallbackEndsTheStream) {
    Bus bus("device left IrisLeft period 10 pattern\n");
    FrameSink sink;
    Graph g;
    ASSERT_EQ(g.Build(BindCamera({"irisl"}), 0, &sink), S_OK);
    // The function runs after each frame, outside the sink's lock and on the delivering thread, so
    // Stop is called from within the stream's own callback.
    sink.OnFrame([&] { g.graph->Stop(); });
    ASSERT_EQ(g.graph->Run(), S_OK);
    ASSERT_TRUE(sink.WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One more frame may already be under way when Stop is called, hence up to 2.
    EXPECT_LE(sink.Count(), 2u);
    // The camera can run again.
    sink.OnFrame(nullptr);
    const size_t before = sink.Count();
    ASSERT_EQ(g.graph->Run(), S_OK);
    EXPECT_TRUE(sink.WaitFor(before + 2));
    EXPECT_EQ(g.graph->Stop(), S_OK);
}

TEST(VideoStream, UnplugMakesPropertyCallsFailAndDropsTheDevice) {
    // The scenario unplugs the device at frame 3.
    Bus bus("device cam PloverA period 30 pattern\n"
            "frame 3 cam unplug\n");
    FrameSink sink;
    Graph g;
    std::unique_ptr<EnumMoniker> devices;
    ASSERT_EQ(SystemDeviceEnum::CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &devices), S_OK);
    std::shared_ptr<DeviceMoniker> moniker;
    // A moniker taken while the device is present, used at the end as a stale entry.
    ASSERT_EQ(devices->Next(&moniker), S_OK);
    ASSERT_EQ(g.Build(BindCamera({"pid_2150"}), 0, &sink), S_OK);
    ASSERT_EQ(g.procAmp->Set(tessik::driver::FrameSizeMode, 2, VideoProcAmp_Flags_Manual), S_OK);
    long value = 0, flags = 0;
    ASSERT_EQ(g.cameraControl->Get(CameraControl_Exposure, &value, &flags), S_OK);
    ASSERT_EQ(g.graph->Run(), S_OK);

    // The connection test of the capture libraries: a camera-control get, every 100 ms.
    EXPECT_TRUE(WaitUntil([&] { return FAILED(g.cameraControl->Get(CameraControl_Exposure, &value, &flags)); }, 8000));
    EXPECT_EQ(g.cameraControl->Get(CameraControl_Exposure, &value, &flags), HRESULT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(g.procAmp->Get(VideoProcAmp_Contrast, &value, &flags), HRESULT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(g.procAmp->Set(VideoProcAmp_Contrast, 1, VideoProcAmp_Flags_Manual), HRESULT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(g.graph->Stop(), S_OK);
    // Frames stop once the device is unplugged at frame 3, so no more than 3 arrive.
    EXPECT_LE(sink.Count(), 3u);

    // Gone from the device list and the registry; binding a stale entry fails.
    EXPECT_TRUE(WaitUntil([&] {
        std::unique_ptr<EnumMoniker> e;
        return SystemDeviceEnum::CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e) == S_FALSE;
    }));
    EXPECT_TRUE(RegistryDescriptions().empty());
    std::shared_ptr<CaptureFilter> stale;
    // Binding the stale entry fails and leaves the output null.
    EXPECT_EQ(moniker->BindToObject(&stale), HRESULT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(stale, nullptr);
    EXPECT_EQ(g.graph->Run(), HRESULT_DEVICE_NOT_CONNECTED);
}

TEST(VideoGraph, ConnectionsAreChecked) {
    Bus bus("device cam VireoA period 200 pattern\n");
    auto camera = BindCamera({"pid_2160"});
    ASSERT_TRUE(camera);
    auto graph = std::make_shared<FilterGraph>();
    auto grabber = std::make_shared<SampleGrabber>();
    auto renderer = std::make_shared<NullRenderer>();
    CaptureGraphBuilder builder;
    ASSERT_EQ(builder.SetFiltergraph(graph), S_OK);
    ASSERT_EQ(graph->AddFilter(camera, "Cap"), S_OK);
    // AddFilter gives the filter the name it was added under.
    EXPECT_EQ(camera->Name(), "Cap");
    // The grabber is not in the graph yet.
    EXPECT_EQ(builder.RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera.get(), grabber.get(), nullptr),
              VFW_E_NOT_IN_GRAPH);
    ASSERT_EQ(graph->AddFilter(grabber, "Grabber"), S_OK);
    ASSERT_EQ(graph->AddFilter(renderer, "NULL renderer"), S_OK);
    // No interleaved stream; a grabber that wants another subtype does not connect.
    EXPECT_TRUE(FAILED(builder.RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, camera.get(),
                                            grabber.get(), renderer.get())));
    MediaType wanted;
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = FORMAT_VideoInfo;
    ASSERT_EQ(grabber->SetMediaType(wanted), S_OK);
    // The grabber's wanted subtype is not one the camera offers, so the connection is refused and
    // the grabber stays unconnected.
    EXPECT_EQ(builder.RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera.get(), grabber.get(), renderer.get()),
              VFW_E_CANNOT_CONNECT);
    MediaType connected;
    EXPECT_EQ(grabber->GetConnectedMediaType(&connected), VFW_E_NOT_CONNECTED);
    // An unconnected camera does not stream.
    FrameSink sink;
    ASSERT_EQ(grabber->SetCallback(&sink, 1), S_OK);
    // Run succeeds on the unconnected graph, but no frame reaches the sink in 300 ms.
    EXPECT_EQ(graph->Run(), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_EQ(graph->Stop(), S_OK);
    // Formats: only the capabilities' sizes at 8 bits a pixel.
    std::shared_ptr<StreamConfig> config;
    ASSERT_EQ(builder.FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera.get(), &config), S_OK);
    MediaType type;
    VideoStreamConfigCaps caps;
    // An index past the capabilities answers S_FALSE rather than a failure code; Graph::Build
    // turns that answer into E_FAIL.
    EXPECT_EQ(config->GetStreamCaps(3, &type, &caps), S_FALSE);
    ASSERT_EQ(config->GetStreamCaps(0, &type, &caps), S_OK);
    // A width of 123 matches no capability size, so the format is refused.
    type.format->bmiHeader.biWidth = 123;
    EXPECT_EQ(config->SetFormat(type), VFW_E_INVALIDMEDIATYPE);
    // Callback objects are taken and let go of.
    EXPECT_EQ(sink.refs, 1);
    // Clearing the callback releases the one reference SetCallback took.
    EXPECT_EQ(grabber->SetCallback(nullptr, 1), S_OK);
    EXPECT_EQ(sink.refs, 0);
    // A callback mode of 2 is refused, while 1, the mode Build uses, is accepted.
    EXPECT_EQ(grabber->SetCallback(&sink, 2), E_INVALIDARG);
}

}  // namespace
}  // namespace capturetest
