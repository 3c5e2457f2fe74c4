// The fingerprint device over the scripted capture library: its library calls, the position and
// finger tables, the capture road as an enrolment-client double sees it on the device and image
// channels, quality feedback, and the bounded and sized paths (first preview, preview buffer,
// closing state).
#include "device/FpDevice.h"

#include "DeviceChannelTest.h"
#include "FakeVdm.h"
#include "FakeZarn.h"
#include "ImageMessageCodec.h"
#include "LogCapture.h"
#include "ScopedConnectLimit.h"
#include "TestAppData.h"
#include "XmlPeer.h"
#include "device/ZarnApi.h"
#include "peers/EnrolmentClient.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using fakezarn::FakeFpLibrary;

namespace {

// Request codes of the image channels.
constexpr long kGetSample = 0;
constexpr long kGetFrame = 1;

// Sends one BER image request on an image channel and returns the decoded answer (empty data when
// none came within the wait).
image_messages::DecodedResponse FetchImage(int port, long code, const std::string& requestId, int waitMs = 1500) {
    image_messages::DecodedResponse response;
    XmlPeer peer;
    if (!peer.Connect(port)) return response;
    std::vector<uint8_t> request;
    if (!image_messages::EncodeRequest(0, code, requestId, request)) return response;
    peer.Send(std::string(request.begin(), request.end()));
    std::string bytes;
    for (int waited = 0; waited < waitMs; waited += 10) {
        pollfd p{peer.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char chunk[65536];
            ssize_t n = ::recv(peer.fd(), chunk, sizeof chunk, 0);
            if (n <= 0) break;
            bytes.append(chunk, static_cast<size_t>(n));
        }
        size_t consumed = 0;
        if (!bytes.empty() &&
            image_messages::DecodeResponse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), response,
                                           consumed) == image_messages::DecodeStatus::Ok)
            break;
    }
    return response;
}

// The first view of a 19794-4 record: position, width, height and pixels.
struct FirView {
    int position = -1;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};
FirView FirstView(const std::vector<uint8_t>& record) {
    FirView view;
    if (record.size() < 46 || record[0] != 'F' || record[1] != 'I' || record[2] != 'R') return view;
    view.position = record[36];
    view.width = record[41] << 8 | record[42];
    view.height = record[43] << 8 | record[44];
    const size_t count = static_cast<size_t>(view.width) * view.height;
    if (record.size() >= 46 + count) view.pixels.assign(record.begin() + 46, record.begin() + 46 + count);
    return view;
}

class FpDeviceTest : public DeviceChannelTest {
protected:
    void TearDown() override {
        if (device) device->Close();
        FakeFpLibrary::Instance().Reset();
        device.reset();
        InstallZarnFpApi(nullptr);
    }
    void OpenDevice(int modelCode = 502) {
        FakeFpLibrary::Instance().Reset(script);
        FakeFpLibrary::Install();
        device = std::make_unique<CFpDevice>("Tessik Biometric VDM", &vdm, modelCode);
        ASSERT_EQ(device->Open(), 1);
        ConnectClient(*device);
    }
    bool WaitForState(int state) { return WaitForDeviceState(*device, state); }
    // A new scanner device, not opened, on the scripted library reset to `script`.
    FakeFpLibrary& NewDevice() {
        FakeFpLibrary& library = FakeFpLibrary::Instance();
        library.Reset(script);
        device = std::make_unique<CFpDevice>("Tessik Biometric VDM", &vdm, 502);
        return library;
    }

    fakezarn::FpScript script;
    std::unique_ptr<CFpDevice> device;
};

}  // namespace

TEST(FpDevicePositions, CodesAndNames) {
    const struct {
        const char* text;
        int code;
    } table[] = {{"RightSlap", 2},   {"LeftSlap", 3},   {"BothThumbs", 4},  {"RightThumb", 23},
                 {"RightLittle", 27}, {"LeftThumb", 28}, {"LeftLittle", 32}, {"Unknown", 33},
                 {"rightslap", 33},  {"", 33}};
    for (const auto& row : table) {
        EXPECT_EQ(CFpDevice::PositionCode(row.text), row.code) << row.text;
        if (row.code != 33) {
            EXPECT_EQ(CFpDevice::PositionName(row.code), row.text);
        }
    }
    EXPECT_EQ(CFpDevice::PositionName(33), "Unknown");
    EXPECT_EQ(CFpDevice::PositionName(1), "Unknown");
}

TEST_F(FpDeviceTest, ConnectCallsTheLibraryInOrderAndSetsTheModality) {
    OpenDevice();
    auto& library = FakeFpLibrary::Instance();
    const std::vector<std::string> expected = {
        "Zarn_Main_DeInitialize()",
        "Zarn_Main_Initialize(502)",
        "Zarn_Capture_RegisterCallbackPreviewImage",
        "Zarn_Capture_RegisterCallbackTakingResultImage",
        "Zarn_Capture_RegisterCallbackResultImage",
        "Zarn_Capture_RegisterCallbackFootSwitch",
        "Zarn_Capture_RegisterCallbackObjectQuality",
        "Zarn_Capture_RegisterCallbackDeviceIsConnected",
        "Zarn_Capture_SetRollParameters(100,1,25000,0.202,36,-400,500)",
        "Zarn_Capture_Calibration()",
    };
    const std::vector<std::string> calls = library.Calls();
    ASSERT_GE(calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(calls[i].rfind(expected[i], 0), 0u) << calls[i];
    EXPECT_EQ(device->GetState(), DEVICE_STATE_READY);
    EXPECT_EQ(device->GetCapabilities().modality, "FingerprintSlap");
    EXPECT_EQ(device->GetCapabilities().deviceModel, "PloverA");
    EXPECT_EQ(device->GetCapabilities().deviceMake, "Tessik Scanner");

    // A failed calibration undoes the initialisation and leaves the device closed.
    device->Close();
    EXPECT_EQ(device->GetState(), DEVICE_STATE_CLOSED);  // not "ready" after closing
    script.calibrationResult = -5;
    FakeFpLibrary::Instance().Reset(script);
    vdm.captureInterlock.fpCapturing = 1;  // a new device object starts not capturing
    auto vireo = std::make_unique<CFpDevice>("Tessik Biometric VDM", &vdm, CFpDevice::kModelVireoA);
    EXPECT_EQ(vdm.captureInterlock.fpCapturing, 0);
    EXPECT_EQ(vireo->GetCapabilities().modality, "Fingerprint");
    EXPECT_EQ(vireo->Open(), 0);
    EXPECT_EQ(vireo->GetState(), DEVICE_STATE_CLOSED);
    EXPECT_EQ(FakeFpLibrary::Instance().Calls().back(), "Zarn_Main_DeInitialize()");
}

TEST_F(FpDeviceTest, StartCaptureCountsTheFingersToCapture) {
    OpenDevice();
    auto& library = FakeFpLibrary::Instance();
    const struct {
        const char* position;
        const char* missing;
        const char* reason;  // empty: accepted
        const char* start;
    } table[] = {
        {"RightSlap", "RightRing,RightLittle", "", "Zarn_Capture_Start(2,1)"},
        {"RightSlap", "RightSlap", "InvalidRequest_ParameterValueInvalid", nullptr},
        {"BothThumbs", "", "", "Zarn_Capture_Start(2,1)"},
        {"BothThumbs", "LeftThumb", "", "Zarn_Capture_Start(1,1)"},
        {"LeftIndex", "", "", "Zarn_Capture_Start(1,1)"},
        {"LeftIndex", "LeftIndex", "InvalidRequest_ParameterValueInvalid", nullptr},
        {"LeftSlap", "Unknown", "InvalidRequest_ParameterValueInvalid", nullptr},
        {"Nose", "", "InvalidRequest_ParameterValueInvalid", nullptr},
    };
    int id = 0;
    for (const auto& row : table) {
        const int starts = library.Count("Zarn_Capture_Start(");
        const std::string answer = Start(row.position, peers::NumberedId('S', ++id), row.missing);
        const std::string want = *row.reason ? row.reason : "Success";
        EXPECT_EQ(AttributeOf(answer, "failureReason"), want) << row.position << " " << row.missing;
        if (row.start != nullptr) {
            EXPECT_EQ(library.Count(row.start), 1) << row.start;
            EXPECT_EQ(device->GetState(), DEVICE_STATE_CAPTURING);
            EXPECT_EQ(AttributeOf(Command("<StopCapture/>", peers::NumberedId('T', id)), "value"), "Success");
        } else {
            EXPECT_EQ(library.Count("Zarn_Capture_Start("), starts);
        }
        EXPECT_EQ(device->GetState(), DEVICE_STATE_READY);
        FakeFpLibrary::Instance().Reset(script);  // a fresh start count per row
        device->Connect();
    }
}

TEST_F(FpDeviceTest, SingleFingerModelRefusesSlapsAndThumbs) {
    OpenDevice(CFpDevice::kModelVireoA);
    for (const char* position : {"BothThumbs", "RightSlap", "LeftSlap"}) {
        EXPECT_EQ(AttributeOf(Start(position, position), "failureReason"), "InvalidRequest_ParameterValueInvalid");
    }
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_SetMode"), 0);
    EXPECT_EQ(AttributeOf(Start("RightThumb", "ONE"), "failureReason"), "Success");
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_SetMode(23,500,1,0)"), 1);
}

TEST_F(FpDeviceTest, SlapCaptureGivesPreviewAndResultRecords) {
    script.autoResultAfterFrames = 6;
    script.previewWidth = 40;
    script.previewHeight = 3;
    script.previewRowOrder = -1;
    OpenDevice();
    ASSERT_TRUE(client.Send("<DeviceCommandRequest requestId=\"SUB\"><Subscribe><Event eventCategory=\"CaptureCompletion\"/>"
                            "</Subscribe></DeviceCommandRequest>"));
    client.Read();
    const std::string answer = Start("RightSlap", "START");
    ASSERT_EQ(AttributeOf(answer, "failureReason"), "Success") << answer;
    const std::string videoURI = AttributeOf(answer, "videoURI");
    const int endsBefore = vdm.captureEnds.load();

    const std::string event = ReadEvent();
    ASSERT_NE(event.find("<CaptureComplete sampleURI=\""), std::string::npos) << event;
    ASSERT_TRUE(WaitForState(DEVICE_STATE_RESULT_READY));
    EXPECT_GE(FakeFpLibrary::Instance().Count("Zarn_Controls_Beeper(3)"), 1);
    // The owner hears of the capture's end once: work that waits for the devices to be free goes on.
    EXPECT_EQ(vdm.captureEnds.load(), endsBefore + 1);

    // Twice the same sample: the fake's result image, position 13 for the right slap.
    const int samplePort = PortOf(AttributeOf(event, "sampleURI"));
    for (const char* id : {"G1", "G2"}) {
        const auto response = FetchImage(samplePort, kGetSample, id);
        EXPECT_EQ(response.requestId, id);
        const FirView view = FirstView(response.data);
        EXPECT_EQ(view.position, 13);
        EXPECT_EQ(view.width, script.resultWidth);
        EXPECT_EQ(view.height, script.resultHeight);
        EXPECT_EQ(view.pixels, std::vector<uint8_t>(static_cast<size_t>(script.resultWidth) * script.resultHeight, 0x80));
    }
    // The result cleared the preview table: GetFrame has nothing to send.
    EXPECT_TRUE(FetchImage(PortOf(videoURI), kGetFrame, "F", 300).data.empty());
    // A stop of the ended capture ends no capture.
    EXPECT_EQ(AttributeOf(Command("<StopCapture/>", "STOP"), "requestId"), "STOP");
    EXPECT_EQ(vdm.captureEnds.load(), endsBefore + 1) << "a state that ends no capture was told as its end";
}

TEST_F(FpDeviceTest, PreviewFramesUpToTheBufferSizeReachGetFrame) {
    const struct {
        int width, height;
        bool kept;
    } table[] = {{40, 3, true}, {800, 800, true}, {801, 800, false}};
    for (const auto& row : table) {
        script.previewWidth = row.width;
        script.previewHeight = row.height;
        script.previewIntervalMs = 5;
        if (device) device->Close();
        device.reset();
        client.Close();
        OpenDevice();
        const std::string answer = Start("RightSlap", "S");
        ASSERT_EQ(AttributeOf(answer, "failureReason"), "Success") << answer;
        std::this_thread::sleep_for(50ms);  // a few frames
        const auto response = FetchImage(PortOf(AttributeOf(answer, "videoURI")), kGetFrame, "F", row.kept ? 1500 : 300);
        const FirView view = FirstView(response.data);
        if (row.kept) {
            ASSERT_GT(response.data.size(), 19u);
            EXPECT_EQ(response.data[19], 1);  // scale units: pixels per inch
            EXPECT_EQ(view.position, 13);
            EXPECT_EQ(view.width, row.width);
            EXPECT_EQ(view.height, row.height);
        } else {
            EXPECT_TRUE(response.data.empty()) << row.width << "x" << row.height;
        }
    }
}

TEST_F(FpDeviceTest, ForceAndStopCapture) {
    OpenDevice();
    // Nothing running yet.
    EXPECT_EQ(AttributeOf(Command("<ForceCapture/>", "F0"), "failureReason"), "UnableToPerformRequest");
    ASSERT_EQ(AttributeOf(Start("RightSlap", "S"), "failureReason"), "Success");
    EXPECT_EQ(AttributeOf(Command("<ForceCapture/>", "F1"), "failureReason"), "Success");
    const std::string event = ReadEvent();
    EXPECT_NE(event.find("<CaptureComplete"), std::string::npos) << event;
    // The event goes out just before the state changes.
    EXPECT_TRUE(WaitForState(DEVICE_STATE_RESULT_READY));
    auto& library = FakeFpLibrary::Instance();
    EXPECT_EQ(library.Count("Zarn_Capture_TakeResultImage()"), 1);
    EXPECT_EQ(library.Count("Zarn_Capture_SetCaptureOK()"), 1);

    // A stop while capturing aborts the library and closes the image channels.
    FakeFpLibrary::Instance().Reset(script);
    device->Connect();
    device->CloseImageChannels(0);
    ASSERT_EQ(AttributeOf(Start("LeftSlap", "S2"), "failureReason"), "Success");
    EXPECT_TRUE(device->GetPreviewSocket().IsRunning());
    EXPECT_EQ(AttributeOf(Command("<StopCapture/>", "T"), "value"), "Success");
    EXPECT_EQ(library.Count("Zarn_Capture_Abort()"), 1);
    EXPECT_EQ(device->GetState(), DEVICE_STATE_READY);
    EXPECT_FALSE(device->GetPreviewSocket().IsRunning());
}

TEST_F(FpDeviceTest, QualityFeedbackAtMostOncePerSecond) {
    script.previewIntervalMs = 5;
    script.quality = {0, 2, 3, 5};
    // Shared with the device: its preview thread may read the clock until the fixture closes it.
    auto now = std::make_shared<std::atomic<int64_t>>(100000);
    OpenDevice();
    device->SetClock([now] { return now->load(); });
    // No subscription: no feedback however much time passes.
    ASSERT_EQ(AttributeOf(Start("RightSlap", "S1", "RightMiddle"), "failureReason"), "Success");
    *now += 5000;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(AttributeOf(Command("<StopCapture/>", "T1"), "value"), "Success");
    EXPECT_TRUE(events.empty());

    Command("<Subscribe><Event eventCategory=\"UserFeedback\"/></Subscribe>", "SUB");
    ASSERT_EQ(AttributeOf(Start("RightSlap", "S2", "RightMiddle"), "failureReason"), "Success");
    // Within the first second after the start: nothing.
    *now += 999;
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events.empty());
    *now += 1;
    const std::string event = ReadEvent();
    EXPECT_XML_EQ(WithoutRequestId(event),
              "<DeviceEventRequest requestId=\"*\"><UserFeedback><Message biometricPosition=\"RightIndex\" action=\"PresentBiometric\"/>"
              "<Message biometricPosition=\"Unknown\" action=\"PressHarder\"/>"
              "<Message biometricPosition=\"RightRing\" action=\"PressLighter\"/>"
              "<Message biometricPosition=\"RightLittle\" action=\"Other\" description=\"Press harder or move the "
              "finger to center.\"/></UserFeedback></DeviceEventRequest>");
    // Many more quality callbacks within the next second send nothing more.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(client.Read(100), "");
}

// The quality callback runs on the library's image thread, which a stop's abort waits for while it
// holds the device lock: with the lock busy the callback drops its feedback instead of waiting, and
// a later frame's quality brings it.
TEST_F(FpDeviceTest, QualityFeedbackNeverWaitsForABusyDeviceLock) {
    script.previewIntervalMs = 5;
    script.quality = {0};
    auto now = std::make_shared<std::atomic<int64_t>>(100000);
    OpenDevice();
    device->SetClock([now] { return now->load(); });
    Command("<Subscribe><Event eventCategory=\"UserFeedback\"/></Subscribe>", "SUB");
    ASSERT_EQ(AttributeOf(Start("RightSlap", "S"), "failureReason"), "Success");
    device->GetDeviceLock().lock();
    *now += 1000;  // feedback is due
    const int before = FakeFpLibrary::Instance().PreviewsDelivered();
    std::this_thread::sleep_for(200ms);
    const int during = FakeFpLibrary::Instance().PreviewsDelivered() - before;
    device->GetDeviceLock().unlock();
    EXPECT_GE(during, 5) << "the library's thread waited for the device lock";
    EXPECT_NE(ReadEvent().find("<UserFeedback>"), std::string::npos);
}

TEST_F(FpDeviceTest, FirstPreviewWaitIsBounded) {
    script.previewIntervalMs = 700;  // the first frame comes long after the bound
    OpenDevice();
    device->SetFirstPreviewTimeoutMs(100);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(AttributeOf(Start("RightSlap", "S"), "failureReason"), "UnableToPerformRequest");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(device->GetState(), DEVICE_STATE_READY);
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_Abort()"), 1);
}

TEST_F(FpDeviceTest, LostScannerIsReportedOnce) {
    OpenDevice();
    FakeFpLibrary::Instance().SetConnected(false);
    ASSERT_TRUE(vdm.WaitForCalls(1));
    std::this_thread::sleep_for(250ms);  // further polls report nothing more
    EXPECT_EQ(vdm.Calls(), std::vector<std::string>{"DeviceLost 0 1"});
    EXPECT_EQ(device->IsOpen(), 0);
}

TEST_F(FpDeviceTest, ClientChannelHandlersLogUnderTheirOwnNames) {
    OpenDevice();
    const std::string log = ClientChannelGoneLog(*device, "Fingerprint");
    EXPECT_NE(log.find("CFpDevice::ProcessSocketDeviceCloseEventCallback: Fp Device Socket: Connection closed from "
                       "client, channel Id = "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CFpDevice::ProcessSocketDeviceErrorEventCallback: Fp Device Socket: Connection lost with "
                       "client, channel Id = "),
              std::string::npos)
        << log;
    const std::vector<std::string> calls = vdm.Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const std::string& call : calls) EXPECT_EQ(call.rfind("ClientGone 0 ", 0), 0u) << call;
}

// Only a connect that runs out of time (something on the glass) counts as timed out; one that
// fails at once does not. A look at the platen is the same connect: it leaves the device open when
// the calibration ends in success, and runs out of time on a covered platen without a warning.
TEST_F(FpDeviceTest, TimedOutConnectAndTheLookAtThePlaten) {
    FakeFpLibrary::Install();
    ScopedConnectLimit limit(1000);
    const struct {
        const char* what;
        bool handOnPlaten;
        int initializeResult;
        int calibrationResult;
        int opened;
        bool timedOut;
    } table[] = {
        {"empty platen", false, ZARN_OK, ZARN_OK, 1, false},
        {"hand on the glass", true, ZARN_OK, ZARN_OK, 0, true},
        {"calibration fails at once", false, ZARN_OK, ZARN_ERR_CAMERA_STEP, 0, false},
        {"initialisation fails", false, ZARN_ERR_NO_SCANNER, ZARN_OK, 0, false},
    };
    for (const auto& row : table) {
        for (const bool look : {false, true}) {
            const std::string what = std::string(row.what) + (look ? ", look" : ", connect");
            LogCapture log;
            script.handOnPlaten = row.handOnPlaten;
            script.initializeResult = row.initializeResult;
            script.calibrationResult = row.calibrationResult;
            NewDevice();
            if (look) device->MakeOpenALook(1000, [] { return CFpDevice::kGoOn; });
            EXPECT_EQ(device->Open(), row.opened) << what;
            EXPECT_EQ(device->ConnectTimedOut(), row.timedOut) << what;
            // A scanner that initialised and was not taken is released.
            if (row.initializeResult == ZARN_OK && row.opened == 0) {
                EXPECT_EQ(FakeFpLibrary::Instance().Calls().back(), "Zarn_Main_DeInitialize()") << what;
            }
            const bool warned =
                log.Read("Fingerprint").find(" s: something on its glass") != std::string::npos;
            EXPECT_EQ(warned, row.timedOut && !look) << what;
            // A calibration the limit ended is not an error of the scanner: the warning says why.
            if (row.timedOut) {
                EXPECT_EQ(log.Read("Fingerprint").find("ERROR  : CFpDevice::Connect: Zarn_Capture_Calibration"),
                          std::string::npos)
                    << what;
            }
            device.reset();
        }
    }

    // Termination, and a request that needs the scanner, end a look at a covered platen long
    // before the limit, as not empty and not timed out.
    class TerminatingVdm : public FakeVdm {
    public:
        bool IsTerminating() const override { return true; }
    } terminating;
    limit.Set(CFpDevice::kConnectLimitMs);
    script = fakezarn::FpScript();
    script.handOnPlaten = true;
    for (const bool terminates : {true, false}) {
        FakeFpLibrary::Instance().Reset(script);
        device = std::make_unique<CFpDevice>("Tessik Biometric VDM", terminates ? &terminating : &vdm, 502);
        std::atomic<bool> ended{false};
        device->MakeOpenALook(CFpDevice::kConnectLimitMs,
                              [&ended] { return ended.load() ? CFpDevice::kEndAtOnce : CFpDevice::kGoOn; });
        std::thread other([&ended, terminates] {
            std::this_thread::sleep_for(200ms);
            if (!terminates) ended.store(true);
        });
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(device->Open(), 0) << terminates;
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << terminates;
        other.join();
        EXPECT_FALSE(device->ConnectTimedOut()) << terminates;
        // The termination comes before anything is begun; the request ends the calibration it meets,
        // and the stream of the mode set that put the exposure back is stopped.
        EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_Abort()"), terminates ? 0 : 2) << terminates;
        // A look another request ended puts the exposure back and keeps the scanner initialised for
        // the look that follows, streaming nothing; the termination releases it.
        EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_SetMode"), terminates ? 0 : 1) << terminates;
        EXPECT_EQ(device->SessionKept(), !terminates) << terminates;
        EXPECT_FALSE(FakeFpLibrary::Instance().ModeStreams()) << terminates;
        EXPECT_EQ(FakeFpLibrary::Instance().Initialised(), !terminates) << terminates;
        // A kept scanner is released with the device that kept it.
        device.reset();
        EXPECT_EQ(FakeFpLibrary::Instance().Calls().back(), "Zarn_Main_DeInitialize()") << terminates;
        EXPECT_FALSE(FakeFpLibrary::Instance().Initialised()) << terminates;
    }
}

// A calibration that ran long either climbed under a hand that was then lifted (its search stopped
// at the first passing exposure after the climb) or walked back a raised exposure; a look's
// calibration began under a hand. The scanner is calibrated once more before it is taken, so that
// it keeps the exposure of the empty platen. A clean add calibrates once.
TEST_F(FpDeviceTest, CalibratesOnceMoreAfterAClimb) {
    FakeFpLibrary::Install();
    const struct {
        const char* what;
        bool look;
        std::chrono::milliseconds lift;  // the hand is lifted after this; 0: the platen is empty
        int calibrations;
    } table[] = {
        {"clean add", false, 0ms, 1},
        {"look lifted at once", true, 200ms, 2},
        // Longer than three clocks of the stand-in's initialisation (taken as a second).
        {"add lifted after 5 s", false, 5000ms, 2},
    };
    for (const auto& row : table) {
        LogCapture log;
        script.handOnPlaten = row.lift > 0ms;
        NewDevice();
        if (row.look) device->MakeOpenALook(CFpDevice::kConnectLimitMs, [] { return CFpDevice::kGoOn; });
        std::thread lift([&row] {
            std::this_thread::sleep_for(row.lift);
            FakeFpLibrary::Instance().SetHandOnPlaten(false);
        });
        EXPECT_EQ(device->Open(), 1) << row.what;
        lift.join();
        EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_Calibration()"), row.calibrations) << row.what;
        EXPECT_EQ(log.Read("Fingerprint").find("ERROR"), std::string::npos) << row.what;
        device.reset();
    }
}

// The scanner keeps the exposure a failed calibration climbed to under a hand, also across its
// release. Setting the roll capture mode puts back the exposure the calibration before it found:
// every calibration that ends without success is followed by it before the release (not while the
// service terminates). Under a hand a look's calibration climbs until its round (four of the
// stand-in's clocks of a second) ends it, or to the top of the exposure range, where it fails by
// itself however soon, and the look calibrates again from the exposure put back; a calibration that
// fails for another reason is the scanner's own failure and ends the look. A look whose round meets
// the lift finds the platen empty without a restore, and the scanner is then calibrated once more.
// The lift comes a set time into a given calibration (on the steady clock, as the round's end).
TEST_F(FpDeviceTest, AFailedCalibrationPutsTheExposureBack) {
    FakeFpLibrary::Install();
    ScopedConnectLimit limit(1000);
    const std::string restore = "Zarn_Capture_SetMode(0,500,0,0)";
    const struct {
        const char* what;
        bool look;
        bool hand;
        int climbToTopMs;                // the calibration under the hand fails by itself after this
        int calibrationResult;           // of a calibration on the empty platen
        int liftIn;                      // the hand is lifted in this calibration (1: the first); 0: never
        std::chrono::milliseconds into;  // this long after it began
        int opened;
        int calibrations;
        int restores;
    } table[] = {
        {"add that ran out of time", false, true, 0, ZARN_OK, 0, 0ms, 0, 1, 1},
        {"look that ran out of time", true, true, 0, ZARN_OK, 0, 0ms, 0, 1, 1},
        {"look under a hand lifted in its first round", true, true, 0, ZARN_OK, 1, 2000ms, 1, 2, 0},
        {"look under a hand lifted in its second round", true, true, 0, ZARN_OK, 2, 500ms, 1, 3, 1},
        {"look under a hand to the top of the range, lifted later", true, true, 3300, ZARN_OK, 2, 500ms, 1, 3, 1},
        {"look under a hand to the top twice, lifted later", true, true, 3300, ZARN_OK, 3, 500ms, 1, 4, 2},
        {"look under a hand to the top soon, twice, lifted later", true, true, 300, ZARN_OK, 3, 100ms, 1, 4, 2},
        {"look whose calibration fails for the scanner", true, false, 0, ZARN_ERR_CAMERA_STEP, 0, 0ms, 0, 1, 1},
    };
    for (const auto& row : table) {
        script.handOnPlaten = row.hand;
        script.climbToTopMs = row.climbToTopMs;
        script.calibrationResult = row.calibrationResult;
        FakeFpLibrary& library = NewDevice();
        if (row.look) device->MakeOpenALook(row.opened == 1 ? 60000 : 1000, [] { return CFpDevice::kGoOn; });
        std::atomic<int> entered{0};
        std::atomic<int64_t> liftAt{0};  // steady clock, ns; 0 until the calibration began
        library.OnCalibrationEntered([&] {
            if (entered.fetch_add(1) + 1 == row.liftIn)
                liftAt.store((std::chrono::steady_clock::now() + row.into).time_since_epoch().count());
        });
        std::atomic<bool> opened{false};
        std::thread lift([&] {
            while (liftAt.load() == 0 && !opened.load()) std::this_thread::sleep_for(5ms);
            if (opened.load()) return;
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(liftAt.load())));
            library.SetHandOnPlaten(false);
        });
        EXPECT_EQ(device->Open(), row.opened) << row.what;
        opened.store(true);
        lift.join();
        library.OnCalibrationEntered(nullptr);
        EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), row.calibrations) << row.what;
        EXPECT_EQ(library.Count("Zarn_Capture_SetMode"), row.restores) << row.what;
        EXPECT_EQ(library.Count(restore), row.restores) << row.what;
        // The exposure is put back right after the failed calibration (and the abort that ended it),
        // before the release.
        std::vector<std::string> calls = library.Calls();
        std::erase(calls, "Zarn_Capture_Abort()");
        for (auto at = std::find(calls.begin(), calls.end(), restore); at != calls.end();
             at = std::find(at + 1, calls.end(), restore)) {
            ASSERT_NE(at, calls.begin()) << row.what;
            EXPECT_EQ(*(at - 1), "Zarn_Capture_Calibration()") << row.what;
        }
        if (row.opened == 0) {
            EXPECT_EQ(calls.back(), "Zarn_Main_DeInitialize()") << row.what;
            EXPECT_EQ(library.Exposure(), library.CleanExposure()) << row.what;
        } else {
            EXPECT_EQ(library.FullModeExposure(), library.CleanExposure()) << row.what;
        }
        device.reset();
    }

    // A look ended while the scanner initialised calibrates nothing and puts nothing back. The
    // library is asked once to end the initialisation, however long it goes on: a request that met
    // the release of a scanner whose initialisation failed would read a scanner being destroyed.
    script = fakezarn::FpScript();
    script.handOnPlaten = true;
    script.initializeDelayMs = 1500;
    NewDevice();
    const auto begun = std::chrono::steady_clock::now();
    device->MakeOpenALook(60000, [begun] {
        return std::chrono::steady_clock::now() - begun >= 200ms ? CFpDevice::kEndAtOnce : CFpDevice::kGoOn;
    });
    EXPECT_EQ(device->Open(), 0);
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_Calibration()"), 0);
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_SetMode"), 0);
    // Once to end the initialisation, once as the initialised scanner is kept for the next look.
    EXPECT_TRUE(device->SessionKept());
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_Abort()"), 2);
    device.reset();
}

// A look on the empty platen finds it empty and calibrates once more from there; a hand laid on the
// glass again during that repeat, early in it or as one of its passes keeps its background, and
// lifted only after the repeat's round, is never taken with the scanner: the repeat climbs under it
// (the frame a pass keeps as its background fails as the search's do) until its round ends, the
// exposures and backgrounds found before it are put back, and the look calibrates again. Once the
// hand is lifted again the look takes the scanner with the empty platen's exposure for both modes.
TEST_F(FpDeviceTest, AHandLaidBackDuringTheRepeatIsNotTakenWithTheScanner) {
    FakeFpLibrary::Install();
    // An add on the empty platen first: no climb left to walk back lengthens the rounds.
    NewDevice();
    ASSERT_EQ(device->Open(), 1);
    script.calibrationFrameMs = 20;
    enum class When { EarlyInTheRepeat, AsTheFullPassKeepsItsBackground, AsTheRollPassKeepsItsBackground };
    const struct {
        const char* what;
        When when;
    } table[] = {
        {"early in the repeat", When::EarlyInTheRepeat},
        {"as the full pass keeps its background", When::AsTheFullPassKeepsItsBackground},
        {"as the roll pass keeps its background", When::AsTheRollPassKeepsItsBackground},
    };
    // Longer than the repeat's round: four of the stand-in's clocks of a second.
    constexpr auto kHandStays = 6000ms;
    for (const auto& row : table) {
        script.handOnPlaten = false;
        FakeFpLibrary& library = NewDevice();
        std::atomic<int> calibration{0};
        std::atomic<int64_t> laidAt{0};  // steady clock, ns
        const auto layTheHand = [&] {
            if (laidAt.load() != 0) return;
            library.SetHandOnPlaten(true);
            laidAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
        };
        library.OnCalibrationEntered([&] {
            if (calibration.fetch_add(1) + 1 == 2 && row.when == When::EarlyInTheRepeat) layTheHand();
        });
        library.OnSearchEnded([&](bool fullPass) {
            if (calibration.load() != 2) return;
            if (fullPass == (row.when == When::AsTheFullPassKeepsItsBackground) && row.when != When::EarlyInTheRepeat)
                layTheHand();
        });
        device->MakeOpenALook(60000, [] { return CFpDevice::kGoOn; });
        std::atomic<bool> opened{false};
        std::atomic<int64_t> liftedAt{0};
        std::thread lift([&] {
            while (laidAt.load() == 0 && !opened.load()) std::this_thread::sleep_for(5ms);
            if (opened.load()) return;
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(laidAt.load())) +
                                          kHandStays);
            library.SetHandOnPlaten(false);
            liftedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
        });
        EXPECT_EQ(device->Open(), 1) << row.what;
        const int64_t openedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        opened.store(true);
        lift.join();
        library.OnCalibrationEntered(nullptr);
        library.OnSearchEnded(nullptr);
        ASSERT_NE(laidAt.load(), 0) << row.what << ": the hand was not laid during the repeat";
        EXPECT_GT(openedAt, liftedAt.load()) << row.what << ": the scanner was taken with the hand on the glass";
        EXPECT_GE(library.Count("Zarn_Capture_SetMode"), 1) << row.what << ": no round was ended and put back";
        EXPECT_EQ(library.FullModeExposure(), library.CleanExposure()) << row.what;
        EXPECT_LE(std::abs(library.RollModeExposure() - library.CleanExposure()), 1) << row.what;
        device.reset();
    }
}

// A look that a request (an iris capture) ends keeps the scanner initialised, and the next look of
// the same device goes on from where it was, without initialising it again: when the request ended
// the calibration that repeated one that had found the platen empty, the next look takes the scanner
// after one calibration (it repeats that one); when it ended a round that had found nothing yet,
// after two.
TEST_F(FpDeviceTest, ALookARequestEndedGoesOnFromWhereItWas) {
    FakeFpLibrary::Install();
    script.calibrationFrameMs = 20;
    const struct {
        const char* what;
        bool handOnPlaten;  // the first look calibrates under a hand, which is lifted as the next begins
        int endedIn;        // the request comes as this calibration of the first look begins
        int calibrationsAfter;
    } table[] = {
        {"ended in the repeat", false, 2, 1},
        {"ended in a round under the hand", true, 1, 2},
    };
    for (const auto& row : table) {
        script.handOnPlaten = row.handOnPlaten;
        FakeFpLibrary& library = NewDevice();
        std::atomic<int> request{CFpDevice::kGoOn};
        std::atomic<int> entered{0};
        library.OnCalibrationEntered([&] {
            if (entered.fetch_add(1) + 1 == row.endedIn) {
                request.store(CFpDevice::kEndAtOnce);
                std::this_thread::sleep_for(100ms);  // the watch sees the request as the call begins
            }
        });
        device->MakeOpenALook(60000, [&request] { return request.load(); });
        EXPECT_EQ(device->Open(), 0) << row.what;
        library.OnCalibrationEntered(nullptr);
        ASSERT_TRUE(device->SessionKept()) << row.what;
        EXPECT_TRUE(library.Initialised()) << row.what;
        EXPECT_FALSE(library.ModeStreams()) << row.what << ": the kept scanner streams";
        const int initialisations = library.Count("Zarn_Main_Initialize");
        const int calibrations = library.Count("Zarn_Capture_Calibration()");
        library.SetHandOnPlaten(false);
        request.store(CFpDevice::kGoOn);
        EXPECT_EQ(device->Open(), 1) << row.what;
        EXPECT_EQ(library.Count("Zarn_Main_Initialize"), initialisations) << row.what;
        EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), calibrations + row.calibrationsAfter) << row.what;
        EXPECT_EQ(library.FullModeExposure(), library.CleanExposure()) << row.what;
        device.reset();
    }
}

// A failed initialisation is an error of the scanner for an add, and a matter of course for a look
// (the look that another request ends, or whose platen is covered, fails as a rule).
TEST_F(FpDeviceTest, AFailedInitialisationIsAnErrorOnlyForAnAdd) {
    FakeFpLibrary::Install();
    script.initializeResult = ZARN_ERR_CALIBRATION;
    for (const bool look : {false, true}) {
        LogCapture log;
        NewDevice();
        if (look) device->MakeOpenALook(CFpDevice::kConnectLimitMs, [] { return CFpDevice::kGoOn; });
        EXPECT_EQ(device->Open(), 0) << look;
        const std::string text = log.Read("Fingerprint");
        const std::string line = "CFpDevice::Connect: Zarn_Main_Initialize failed, returned code: -627";
        EXPECT_NE(text.find(line), std::string::npos) << look;
        EXPECT_EQ(text.find("ERROR  : " + line) != std::string::npos, !look) << text;
        device.reset();
    }
}

// The scanner keeps the exposure a calibration climbed to under a hand when the library refuses to
// put it back, and the next calibration on the empty platen walks it back one step a frame: an
// add's limit grows by the climbs that earlier calibrations left, and a calibration that succeeds
// clears them.
TEST_F(FpDeviceTest, AnAddsLimitGrowsWithTheClimbsLeftToWalkBack) {
    FakeFpLibrary::Install();
    ScopedConnectLimit limit(1000);
    script.setModeResult = ZARN_ERR_NOT_SUPPORTED;
    const auto addOnce = [this](bool hand) {
        script.handOnPlaten = hand;
        NewDevice();
        const auto before = std::chrono::steady_clock::now();
        const int opened = device->Open();
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(opened, hand ? 0 : 1);
        EXPECT_EQ(device->ConnectTimedOut(), hand);
        device.reset();
        return took;
    };
    addOnce(false);  // whatever earlier tests left is cleared
    const auto first = addOnce(true);
    const auto second = addOnce(true);
    // The first covered add climbed for its whole limit (1 s): the second one is given that again.
    EXPECT_GT(second - first, 600ms);
    addOnce(false);
    const auto third = addOnce(true);
    EXPECT_LT(third, second);

    // A look that a request ends after its calibration climbed leaves no climb to walk back: its
    // restore sets the roll mode's exposure, the one the initialisation found unless a lift met the
    // climb and the roll pass walked it down. The next add is given no more time.
    script.setModeResult = ZARN_OK;
    const auto lookEndedAfter = [this](std::chrono::milliseconds climb) {
        script.handOnPlaten = true;
        NewDevice();
        const auto begun = std::chrono::steady_clock::now();
        device->MakeOpenALook(60000, [begun, climb] {
            return std::chrono::steady_clock::now() - begun >= climb ? CFpDevice::kEndAtOnce : CFpDevice::kGoOn;
        });
        EXPECT_EQ(device->Open(), 0);
        EXPECT_FALSE(device->ConnectTimedOut());
        EXPECT_EQ(FakeFpLibrary::Instance().Exposure(), FakeFpLibrary::Instance().CleanExposure());
        device.reset();
    };
    addOnce(false);
    const auto afterNoClimb = addOnce(true);
    addOnce(false);
    lookEndedAfter(2000ms);
    const auto afterClimb = addOnce(true);
    EXPECT_LT(afterClimb - afterNoClimb, 600ms) << "a look ended under the hand left a walk back";
}

// A request to end a look that comes after the lift, as the look's calibration is repeated from
// the empty platen's exposure: one to end the look unless it has found the platen empty (the
// operator's Start) lets the look finish, and the look opens the scanner; one to end it at once
// (the operator's Stop, an iris request) does. Either way the scanner keeps the empty platen's
// exposure. The repeat is a round, waited for until its end at most (the hand came back), not for
// the look's minute; under a hand, the request ends the look at once.
TEST_F(FpDeviceTest, AnEndAfterTheLiftKeepsTheEmptyPlatensExposure) {
    FakeFpLibrary::Install();
    // Frames slow enough for the repeated calibration to take a while.
    script.calibrationFrameMs = 250;
    const struct {
        const char* what;
        int how;
        bool lifted;
        bool handBack;  // the hand is laid on the glass again as the calibration is repeated
        int opened;
    } table[] = {
        {"at once, in the repeated calibration", CFpDevice::kEndAtOnce, true, false, 0},
        {"unless found empty, in the repeated calibration", CFpDevice::kEndUnlessFoundEmpty, true, false, 1},
        {"unless found empty, in a repeat under the hand again", CFpDevice::kEndUnlessFoundEmpty, true, true, 0},
        {"unless found empty, under the hand", CFpDevice::kEndUnlessFoundEmpty, false, false, 0},
    };
    for (const auto& row : table) {
        script.handOnPlaten = true;
        FakeFpLibrary& library = NewDevice();
        std::atomic<int> request{CFpDevice::kGoOn};
        std::atomic<int> entered{0};
        std::atomic<int64_t> askedAt{0};  // steady clock, ns
        // The first calibration climbs for a second under the hand; the lift ends its climb. The
        // request comes as the calibration is repeated, or a second and a half into the climb.
        library.OnCalibrationEntered([&] {
            if (entered.fetch_add(1) != 1 || !row.lifted) return;
            request.store(row.how);
            if (row.handBack) library.SetHandOnPlaten(true);
        });
        device->MakeOpenALook(60000, [&request] { return request.load(); });
        std::thread lift([&] {
            std::this_thread::sleep_for(1000ms);
            if (row.lifted) library.SetHandOnPlaten(false);
            std::this_thread::sleep_for(500ms);
            if (row.lifted) return;
            askedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
            request.store(row.how);
        });
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(device->Open(), row.opened) << row.what;
        const auto took = std::chrono::steady_clock::now() - before;
        lift.join();
        library.OnCalibrationEntered(nullptr);
        if (row.lifted) {
            EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 2) << row.what;
        }
        // The roll pass's search, two steps at a time, ends within a step of the empty platen's.
        if (!row.handBack) {
            EXPECT_LE(std::abs(library.Exposure() - library.CleanExposure()), 1) << row.what;
        } else {
            // Four of the stand-in's clocks of a second into the repeat; never the look's minute.
            EXPECT_LT(took, 15s) << row.what;
        }
        if (!row.lifted) {
            // A frame or two after the request, not the climb to the top of the range (some 50 s).
            const auto afterRequest = std::chrono::steady_clock::now() -
                                      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(askedAt.load()));
            EXPECT_LT(afterRequest, 5s) << row.what;
            EXPECT_EQ(library.Exposure(), library.CleanExposure()) << row.what;  // put back
        }
        device.reset();
    }
}

// A look whose calibration climbed under a hand, met by a request as the walk down after the lift
// begins: the full pass has stored the climbed exposure for both capture modes, and the roll pass
// walks it down. Every request ends the look at once, and the scanner keeps the exposure the
// initialisation found, with nothing to walk back: a calibration ended early leaves what the one
// before it found, and the restore sets it. Under a hand that stays, the operator's Start ends the
// look at once however long its calibration has climbed.
TEST_F(FpDeviceTest, ARequestInTheWalkDownAfterAClimbEndsTheLookWithNothingToWalkBack) {
    FakeFpLibrary::Install();
    script.calibrationFrameMs = 20;  // the range's 212 steps above the clean exposure in some 4.2 s
    const struct {
        const char* what;
        int how;
    } table[] = {
        {"the operator's Start", CFpDevice::kEndUnlessFoundEmpty},
        {"the operator's Stop or an iris request", CFpDevice::kEndAtOnce},
    };
    for (const auto& row : table) {
        script.handOnPlaten = true;
        FakeFpLibrary& library = NewDevice();
        std::atomic<int> request{CFpDevice::kGoOn};
        int climbed = 0;  // the exposure the full pass stored
        library.OnRollPassBegun([&] {
            climbed = library.FullModeExposure();
            request.store(row.how);
            std::this_thread::sleep_for(100ms);  // the watch sees the request before the walk goes on
        });
        device->MakeOpenALook(60000, [&request] { return request.load(); });
        std::thread lift([&] {
            std::this_thread::sleep_for(2000ms);
            library.SetHandOnPlaten(false);
        });
        EXPECT_EQ(device->Open(), 0) << row.what;
        lift.join();
        library.OnRollPassBegun(nullptr);
        EXPECT_GT(climbed, library.CleanExposure() + 50) << row.what << ": the climb met by the lift was too short";
        EXPECT_EQ(library.FullModeExposure(), library.CleanExposure()) << row.what;
        EXPECT_EQ(library.Exposure(), library.CleanExposure()) << row.what;
        device.reset();
    }

    // Under a hand that stays: the operator's Start 1.5 s or 3.5 s into the climb ends the look at once.
    for (const auto after : {3500ms, 1500ms}) {
        script.handOnPlaten = true;
        NewDevice();
        const auto begun = std::chrono::steady_clock::now();
        std::atomic<int64_t> askedMs{0};
        device->MakeOpenALook(60000, [&] {
            if (std::chrono::steady_clock::now() - begun < after) return CFpDevice::kGoOn;
            if (askedMs.load() == 0)
                askedMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count());
            return CFpDevice::kEndUnlessFoundEmpty;
        });
        EXPECT_EQ(device->Open(), 0);
        const int64_t endedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count() -
            askedMs.load();
        EXPECT_LT(endedMs, 900) << "the look waited after " << after.count() << " ms of climb";
        EXPECT_EQ(FakeFpLibrary::Instance().Exposure(), FakeFpLibrary::Instance().CleanExposure());  // put back
        device.reset();
    }
}

// Under a hand that stays, a look calibrates in rounds of four of the scanner's clocks (the
// stand-in's clock is a second): a round that has not found the platen empty is ended, the exposure
// put back, and the look calibrates again, so that the exposure never climbs higher than a round
// takes it. A lift during a round is found by that round, or by the next one when the round's end
// meets the walk down: the look opens the scanner on the empty platen's exposure.
TEST_F(FpDeviceTest, ALookCalibratesInRoundsUnderAHand) {
    FakeFpLibrary::Install();
    // An add on the empty platen first: no climb left to walk back lengthens the rounds.
    NewDevice();
    ASSERT_EQ(device->Open(), 1);
    script.calibrationFrameMs = 50;  // 20 steps a second: a round of 4 s climbs some 80
    script.handOnPlaten = true;
    FakeFpLibrary& library = NewDevice();
    device->MakeOpenALook(60000, [] { return CFpDevice::kGoOn; });
    std::atomic<bool> watching{true};
    std::atomic<int> highest{0};
    std::thread watch([&] {
        while (watching.load()) {
            highest.store(std::max(highest.load(), library.Exposure()));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread lift([&] {
        std::this_thread::sleep_for(11000ms);
        library.SetHandOnPlaten(false);
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(device->Open(), 1);
    const auto took = std::chrono::steady_clock::now() - before;
    lift.join();
    watching.store(false);
    watch.join();
    // The initialisation's clock (a second), then rounds of four: two ended before the lift at 11 s,
    // a third that finds the platen empty, and the repeat.
    EXPECT_GE(library.Count("Zarn_Capture_Calibration()"), 4);
    EXPECT_GE(library.Count("Zarn_Capture_SetMode"), 2) << "no round was ended and the exposure put back";
    // A round's climb: four clocks and the first frames, never the whole range.
    EXPECT_LT(highest.load(), library.CleanExposure() + 110);
    EXPECT_GT(highest.load(), library.CleanExposure() + 50);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(library.FullModeExposure(), library.CleanExposure());
    device.reset();
}

// A request that meets the restore of the exposure between two rounds (a capture mode set, which
// waits for a frame of its mode) is not sent to the library: an Abort there would stop the stream
// the mode set waits on and hold the restore for the library's whole frame wait. The look notes the
// request, lets the restore finish and ends before its next round; the library is asked to end
// nothing but its calls, and the stream of the mode set once the restore has set it (the scanner is
// kept for the next look).
TEST_F(FpDeviceTest, ARequestDuringTheRestoreBetweenRoundsStallsNothing) {
    FakeFpLibrary::Install();
    // An add on the empty platen first: no climb left to walk back lengthens the rounds.
    NewDevice();
    ASSERT_EQ(device->Open(), 1);
    script.handOnPlaten = true;
    script.setModeFrameMs = 300;
    FakeFpLibrary& library = NewDevice();
    std::atomic<int> request{CFpDevice::kGoOn};
    library.OnSetMode([&request] { request.store(CFpDevice::kEndAtOnce); });
    std::atomic<int> abortsOutsideACall{0};
    library.SetAbortObserver([&](bool calibrating) {
        if (!calibrating && !library.ModeStreams()) abortsOutsideACall.fetch_add(1);
    });
    device->MakeOpenALook(60000, [&request] { return request.load(); });
    EXPECT_EQ(device->Open(), 0);
    EXPECT_FALSE(library.ModeStreams());
    library.OnSetMode(nullptr);
    library.SetAbortObserver(nullptr);
    // The first round ended under the hand, and its restore met the request.
    EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1);
    EXPECT_EQ(library.Count("Zarn_Capture_SetMode"), 1);
    EXPECT_EQ(library.StalledSetModes(), 0) << "the request stopped the stream the restore waited on";
    EXPECT_EQ(abortsOutsideACall.load(), 0);
    EXPECT_EQ(library.Exposure(), library.CleanExposure());  // the restore set it
    device.reset();
}

// A round's end asks the library to end the calibration once: the call returns at its next frame,
// and the watch asks again only after the repeat's time, not at each of its looks meanwhile.
TEST_F(FpDeviceTest, ARoundsEndAsksTheLibraryOnce) {
    FakeFpLibrary::Install();
    // An add on the empty platen first: no climb left to walk back lengthens the rounds.
    NewDevice();
    ASSERT_EQ(device->Open(), 1);
    // Frames that the round's end (four of the scanner's clocks, four seconds here) meets early in
    // one (they come every 190 ms from the calibration's start: the 21st at 3.99 s): the call goes
    // on for most of a frame after the ask.
    script.calibrationFrameMs = 190;
    script.handOnPlaten = true;
    FakeFpLibrary& library = NewDevice();
    std::atomic<int> request{CFpDevice::kGoOn};
    device->MakeOpenALook(60000, [&] { return request.load(); });
    std::thread look([&] { device->Open(); });
    // The first round ended and the exposure was put back.
    const bool ended = library.WaitFor(1, "Zarn_Capture_SetMode", 30000);
    const int aborts = library.Count("Zarn_Capture_Abort()");
    request.store(CFpDevice::kEndAtOnce);
    look.join();
    ASSERT_TRUE(ended) << "no round ended";
    // One ask, and a second one on a machine that kept the frame past the repeat's time.
    EXPECT_GE(aborts, 1);
    EXPECT_LE(aborts, 2) << "the round's end asked the library at every look of the watch";
    device.reset();
}
