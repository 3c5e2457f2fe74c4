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
#include <future>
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
    EXPECT_GE(library.Count("Zarn_Capture_Abort()"), 1);
    EXPECT_FALSE(library.ModeStreams()) << "the stopped capture's stream still runs";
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
    // The capture that never showed a preview is stopped.
    EXPECT_GE(FakeFpLibrary::Instance().Count("Zarn_Capture_Abort()"), 1);
    EXPECT_FALSE(FakeFpLibrary::Instance().ModeStreams());
}

// A lost scanner is reported once to the core object, at the library's first report of the loss,
// whatever holds the device lock: nothing, another request, or a capture's start that waits for its
// first preview (the start then fails at once, instead of waiting for its bound with the lock).
TEST_F(FpDeviceTest, LostScannerIsReportedOnceWhateverHoldsTheDeviceLock) {
    enum class Holder { Nothing, ARequest, AStart };
    const struct {
        const char* what;
        Holder holder;
    } rows[] = {{"nothing holds the lock", Holder::Nothing},
                {"a request holds the lock", Holder::ARequest},
                {"a start waits for its first preview", Holder::AStart}};
    for (const auto& row : rows) {
        script = fakezarn::FpScript();
        if (row.holder == Holder::AStart) script.previewIntervalMs = 3000;  // long after what is looked at
        OpenDevice();
        FakeFpLibrary& library = FakeFpLibrary::Instance();
        std::future<std::string> started;
        if (row.holder == Holder::ARequest) device->GetDeviceLock().lock();
        if (row.holder == Holder::AStart) {
            started = std::async(std::launch::async, [this] { return Start("RightSlap", "S"); });
            ASSERT_TRUE(library.WaitFor(1, "Zarn_Capture_Start", peers::kComesMs)) << row.what;
        }
        const auto lost = std::chrono::steady_clock::now();
        library.SetConnected(false);
        EXPECT_TRUE(vdm.WaitForCalls(1)) << row.what;
        EXPECT_LT(std::chrono::steady_clock::now() - lost, 1s) << row.what;
        if (row.holder == Holder::ARequest) device->GetDeviceLock().unlock();
        if (row.holder == Holder::AStart) {
            EXPECT_EQ(AttributeOf(started.get(), "failureReason"), "UnableToPerformRequest") << row.what;
            EXPECT_LT(std::chrono::steady_clock::now() - lost, 1s) << row.what << ": the start waited for its bound";
            EXPECT_EQ(library.PreviewsDelivered(), 0) << row.what;
        }
        std::this_thread::sleep_for(250ms);  // further polls report nothing more
        EXPECT_EQ(vdm.Calls(), std::vector<std::string>{"DeviceLost 0 1"}) << row.what;
        EXPECT_EQ(device->IsOpen(), 0) << row.what;
        device->Close();
        device.reset();
        client.Close();
        vdm.ClearCalls();
    }
}

// What the library says of the connection while the device closes is no loss: nothing is reported,
// whatever it says before the close has taken the device lock (here the scanner reads unplugged,
// for three of the library's polls, just as the device channel has closed).
TEST_F(FpDeviceTest, ACloseReportsNoLoss) {
    OpenDevice();
    vdm.meeting = [](const std::string& point) {
        if (point != "scanner-close") return;
        FakeFpLibrary::Instance().SetConnected(false);
        std::this_thread::sleep_for(350ms);
    };
    device->Close();
    vdm.meeting = nullptr;
    EXPECT_EQ(vdm.Calls(), std::vector<std::string>{}) << "the close was reported as a loss";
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
            // The hand's rows run out of a second; the others must end by themselves, however slowly
            // the machine initialises the scanner: their limit is the one bound.
            const int limitMs = row.timedOut ? 1000 : peers::kComesMs;
            limit.Set(limitMs);
            NewDevice();
            if (look) device->MakeOpenALook(limitMs, [] { return CFpDevice::kGoOn; });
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
        FakeFpLibrary& library = FakeFpLibrary::Instance();
        library.Reset(script);
        device = std::make_unique<CFpDevice>("Tessik Biometric VDM", terminates ? &terminating : &vdm, 502);
        std::atomic<bool> ended{false};
        device->MakeOpenALook(CFpDevice::kConnectLimitMs,
                              [&ended] { return ended.load() ? CFpDevice::kEndAtOnce : CFpDevice::kGoOn; });
        // The request comes once the look's calibration climbs under the hand.
        library.OnCalibrationEntered([&ended, terminates] { ended.store(!terminates); });
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(device->Open(), 0) << terminates;
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << terminates;
        library.OnCalibrationEntered(nullptr);
        EXPECT_FALSE(device->ConnectTimedOut()) << terminates;
        // The termination comes before anything is begun: the library is asked to end nothing. The
        // request ends the calibration it meets, and the stream of the mode set that put the
        // exposure back is stopped.
        if (terminates) {
            EXPECT_EQ(library.Count("Zarn_Capture_Abort()"), 0);
            EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 0);
        } else {
            EXPECT_GE(library.Count("Zarn_Capture_Abort()"), 1);
            EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1);
        }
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

// An add or a look whose calibration climbed under a hand that was then lifted: the calibration's
// search goes back to where the hand met it and the scanner is taken after that one calibration,
// with the empty platen's exposure, a few frames after the lift however long the climb. The hand may
// lie on the glass until the add has run its limit (20 s, the stand-in's initialisation counting as
// a second): a lift just before it still lets the add finish. The lift comes once the climb has
// reached a given height (the scripted scanner's frames, not the wall clock), or at the limit.
TEST_F(FpDeviceTest, AnAddOrALookThatMetALiftCalibratesOnceToTheEmptyPlatensExposure) {
    FakeFpLibrary::Install();
    script.calibrationFrameMs = 20;
    const struct {
        const char* what;
        bool look;
        int climb;                       // the hand is lifted once the search has climbed this far; 0: the platen is empty
        std::chrono::milliseconds lift;  // or this long into the calibration
    } table[] = {
        {"clean add", false, 0, 0ms},
        {"add lifted after a climb of 20", false, 20, 0ms},
        {"add lifted after a climb of 150", false, 150, 0ms},
        {"add lifted just before its limit", false, 0, 18900ms},
        {"look lifted after a climb of 20", true, 20, 0ms},
        {"look lifted after a climb of 150", true, 150, 0ms},
    };
    for (const auto& row : table) {
        LogCapture log;
        const bool hand = row.climb > 0 || row.lift > 0ms;
        script.handOnPlaten = hand;
        FakeFpLibrary& library = NewDevice();
        if (row.look) device->MakeOpenALook(CFpDevice::kConnectLimitMs, [] { return CFpDevice::kGoOn; });
        std::atomic<int> climbed{0};
        library.OnGoBackAfterALift([&climbed](int exposure) { climbed.store(exposure); });
        // The calibration runs on this thread (the open's), and so does the hook.
        std::atomic<bool> opened{false};
        std::thread lift;
        library.OnCalibrationEntered([&] {
            if (!hand || lift.joinable()) return;
            lift = std::thread([&, entered = std::chrono::steady_clock::now()] {
                while (!opened.load() && (row.climb == 0 || library.Exposure() < library.CleanExposure() + row.climb) &&
                       (row.lift == 0ms || std::chrono::steady_clock::now() < entered + row.lift))
                    std::this_thread::sleep_for(1ms);
                library.SetHandOnPlaten(false);
            });
        });
        EXPECT_EQ(device->Open(), 1) << row.what;
        opened.store(true);
        if (lift.joinable()) lift.join();
        library.OnCalibrationEntered(nullptr);
        library.OnGoBackAfterALift(nullptr);
        EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1) << row.what;
        if (row.climb > 0) {
            EXPECT_GE(climbed.load(), library.CleanExposure() + row.climb) << row.what << ": the climb met by the lift was short";
        }
        EXPECT_EQ(library.FullModeExposure(), library.CleanExposure()) << row.what;
        EXPECT_EQ(library.RollModeExposure(), library.CleanExposure()) << row.what;
        EXPECT_EQ(log.Read("Fingerprint").find("ERROR"), std::string::npos) << row.what;
        EXPECT_EQ(log.Read("Fingerprint").find("WARNING"), std::string::npos) << row.what;
        device.reset();
    }
}

// The scanner keeps the exposure a failed calibration climbed to under a hand, also across its
// release. Setting the roll capture mode puts back the exposure the calibration before it found:
// every calibration that ends without success is followed by it before the release (not while the
// service terminates). Under a hand a look's calibration climbs to the top of the exposure range,
// where it fails by itself however soon, and the look calibrates again from the exposure put back;
// a calibration that fails for another reason is the scanner's own failure and ends the look. A
// calibration that meets the lift finds the platen empty without a restore, and the scanner is
// taken. The lift comes a set time into a given calibration.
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
        {"look under a hand lifted in its first calibration", true, true, 0, ZARN_OK, 1, 500ms, 1, 1, 0},
        {"look under a hand to the top of the range, lifted later", true, true, 3300, ZARN_OK, 2, 500ms, 1, 2, 1},
        {"look under a hand to the top twice, lifted later", true, true, 3300, ZARN_OK, 3, 500ms, 1, 3, 2},
        {"look under a hand to the top soon, twice, lifted later", true, true, 300, ZARN_OK, 3, 100ms, 1, 3, 2},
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
    std::atomic<int> askedInTheInitialisation{0};
    FakeFpLibrary::Instance().SetAbortObserver([&askedInTheInitialisation](bool) {
        if (!FakeFpLibrary::Instance().Initialised()) askedInTheInitialisation.fetch_add(1);
    });
    EXPECT_EQ(device->Open(), 0);
    FakeFpLibrary::Instance().SetAbortObserver(nullptr);
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_Calibration()"), 0);
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_SetMode"), 0);
    EXPECT_EQ(askedInTheInitialisation.load(), 1);
    // The initialised scanner is kept for the next look, streaming nothing.
    EXPECT_TRUE(device->SessionKept());
    EXPECT_FALSE(FakeFpLibrary::Instance().ModeStreams());
    device.reset();
}

// A look whose hand is lifted as its calibration begins, and laid on the glass again as one of its
// passes keeps its background (the frame it keeps fails as the search's do, and the search climbs
// from there), then lifted again, soon or after long: the search goes back to where the hand met it,
// and that calibration takes the scanner. The scanner is never taken with the hand on the glass,
// and keeps the empty platen's exposure in both modes.
TEST_F(FpDeviceTest, AHandLaidAgainDuringALooksCalibrationIsNotTakenWithTheScanner) {
    FakeFpLibrary::Install();
    script.calibrationFrameMs = 20;
    const struct {
        const char* what;
        bool fullPass;                   // laid as the full pass keeps its background, else the roll pass
        std::chrono::milliseconds stays;  // then lifted after this
    } table[] = {
        {"as the full pass keeps its background, lifted soon", true, 500ms},
        {"as the roll pass keeps its background, lifted soon", false, 500ms},
        {"as the full pass keeps its background, lifted after long", true, 3000ms},
        {"as the roll pass keeps its background, lifted after long", false, 3000ms},
    };
    for (const auto& row : table) {
        script.handOnPlaten = true;
        FakeFpLibrary& library = NewDevice();
        std::atomic<int64_t> laidAt{0}, liftedAt{0};  // steady clock, ns
        library.OnCalibrationEntered([&] {
            if (library.Count("Zarn_Capture_Calibration()") == 1) library.SetHandOnPlaten(false);
        });
        library.OnSearchEnded([&](bool fullPass) {
            if (fullPass != row.fullPass || laidAt.load() != 0) return;
            library.SetHandOnPlaten(true);
            laidAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
        });
        device->MakeOpenALook(60000, [] { return CFpDevice::kGoOn; });
        std::atomic<bool> opened{false};
        std::thread lift([&] {
            while (laidAt.load() == 0 && !opened.load()) std::this_thread::sleep_for(5ms);
            if (opened.load()) return;
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(laidAt.load())) +
                                          row.stays);
            liftedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
            library.SetHandOnPlaten(false);
        });
        EXPECT_EQ(device->Open(), 1) << row.what;
        const int64_t openedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        opened.store(true);
        lift.join();
        library.OnCalibrationEntered(nullptr);
        library.OnSearchEnded(nullptr);
        ASSERT_NE(laidAt.load(), 0) << row.what << ": the hand was not laid again";
        EXPECT_GT(openedAt, liftedAt.load()) << row.what << ": the scanner was taken with the hand on the glass";
        EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1) << row.what;
        EXPECT_EQ(library.Count("Zarn_Capture_SetMode"), 0) << row.what;
        EXPECT_EQ(library.FullModeExposure(), library.CleanExposure()) << row.what;
        EXPECT_EQ(library.RollModeExposure(), library.CleanExposure()) << row.what;
        device.reset();
    }
}

// A look that a request (an iris capture) ends keeps the scanner initialised, and the next look of
// the same device calibrates it without initialising it again: whether the request ended a
// calibration that climbed under the hand or one that went back after the lift, the next look
// takes the scanner after one calibration, with the empty platen's exposure. The request is seen by
// the look's watch when it asks the library to end the calibration.
TEST_F(FpDeviceTest, ALookARequestEndedGoesOnFromWhereItWas) {
    FakeFpLibrary::Install();
    script.calibrationFrameMs = 20;
    enum class When { UnderTheHand, AsTheSearchWentBack };
    const struct {
        const char* what;
        When when;
    } table[] = {
        {"ended in a calibration under the hand", When::UnderTheHand},
        {"ended as the search went back after the lift", When::AsTheSearchWentBack},
    };
    for (const auto& row : table) {
        script.handOnPlaten = true;
        FakeFpLibrary& library = NewDevice();
        std::atomic<int> request{CFpDevice::kGoOn};
        // Asks the look to end, and waits until its watch has asked the library (at most long).
        const auto ask = [&] {
            const int aborts = library.Count("Zarn_Capture_Abort()");
            request.store(CFpDevice::kEndAtOnce);
            library.WaitFor(aborts + 1, "Zarn_Capture_Abort()", 60000);
        };
        std::atomic<bool> asked{false};
        std::thread lift;
        if (row.when == When::UnderTheHand) {
            library.OnCalibrationEntered([&] {
                if (!asked.exchange(true)) ask();
            });
        } else {
            library.OnGoBackAfterALift([&](int) {
                if (!asked.exchange(true)) ask();
            });
            // Lifted once the calibration has climbed 20 steps.
            lift = std::thread([&library, &asked] {
                while (!asked.load() && library.Exposure() < library.CleanExposure() + 20)
                    std::this_thread::sleep_for(5ms);
                library.SetHandOnPlaten(false);
            });
        }
        device->MakeOpenALook(60000, [&request] { return request.load(); });
        EXPECT_EQ(device->Open(), 0) << row.what;
        asked.store(true);
        if (lift.joinable()) lift.join();
        library.OnCalibrationEntered(nullptr);
        library.OnGoBackAfterALift(nullptr);
        ASSERT_TRUE(asked.load()) << row.what;
        ASSERT_TRUE(device->SessionKept()) << row.what;
        EXPECT_TRUE(library.Initialised()) << row.what;
        EXPECT_FALSE(library.ModeStreams()) << row.what << ": the kept scanner streams";
        EXPECT_EQ(library.Exposure(), library.CleanExposure()) << row.what << ": the exposure was not put back";
        const int initialisations = library.Count("Zarn_Main_Initialize");
        const int calibrations = library.Count("Zarn_Capture_Calibration()");
        library.SetHandOnPlaten(false);
        request.store(CFpDevice::kGoOn);
        EXPECT_EQ(device->Open(), 1) << row.what;
        EXPECT_EQ(library.Count("Zarn_Main_Initialize"), initialisations) << row.what;
        EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), calibrations + 1) << row.what;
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
    // restore sets the roll mode's exposure, the one the initialisation found. The next add is given
    // no more time.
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

// A look whose calibration climbed under a hand, met by a request as the search goes back after the
// lift: the climb has passed on the empty platen and the search goes back to where the hand met it.
// Every request ends the look at once (the operator's Start too: the look has not found the platen
// empty yet), and the scanner keeps the exposure the initialisation found, with nothing to walk
// back: a calibration ended early leaves what the one before it found, and the restore sets it.
// Under a hand that stays, the operator's Start ends the look at once however long its calibration
// has climbed: within a few of its frames (a step each), not at the top of the range. The moments
// are the scripted scanner's frames, not the wall clock: the lift once the climb is under way, the
// request seen when the look's watch asks the library to end the calibration; the Start under a
// hand that stays comes once the climb is long, or two seconds into a calibration whose frames come
// too slowly for it.
TEST_F(FpDeviceTest, ARequestAsTheSearchGoesBackAfterALiftEndsTheLookWithNothingToWalkBack) {
    FakeFpLibrary::Install();
    script.calibrationFrameMs = 20;
    constexpr int kClimb = 10;  // the climb a lift meets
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
        std::atomic<int> climbed{0};  // the exposure the climb passed at
        library.OnGoBackAfterALift([&](int exposure) {
            climbed.store(exposure);
            const int aborts = library.Count("Zarn_Capture_Abort()");
            request.store(row.how);
            library.WaitFor(aborts + 1, "Zarn_Capture_Abort()", 60000);  // the watch has seen the request
        });
        device->MakeOpenALook(60000, [&request] { return request.load(); });
        std::atomic<bool> opened{false};
        std::thread lift([&] {
            while (!opened.load() && library.Exposure() < library.CleanExposure() + kClimb) std::this_thread::sleep_for(5ms);
            library.SetHandOnPlaten(false);
        });
        EXPECT_EQ(device->Open(), 0) << row.what;
        opened.store(true);
        lift.join();
        library.OnGoBackAfterALift(nullptr);
        EXPECT_GE(climbed.load(), library.CleanExposure() + kClimb) << row.what << ": the climb met by the lift was too short";
        EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1) << row.what;
        EXPECT_EQ(library.FullModeExposure(), library.CleanExposure()) << row.what;
        EXPECT_EQ(library.Exposure(), library.CleanExposure()) << row.what;
        device.reset();
    }

    // Under a hand that stays: the operator's Start 30 or 90 steps into the climb (or two seconds
    // into the calibration, when its frames come too slowly for that climb) ends the look at once,
    // and the exposure is put back.
    for (const int steps : {90, 30}) {
        script.handOnPlaten = true;
        FakeFpLibrary& library = NewDevice();
        std::atomic<int> askedAt{0};  // the exposure the calibration had reached when the Start came
        std::atomic<int64_t> calibrating{0};  // when the calibration began (steady clock, ms)
        const auto steadyMs = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
        library.OnCalibrationEntered([&] { calibrating.store(steadyMs()); });
        device->MakeOpenALook(60000, [&] {
            const int exposure = library.Exposure();
            const bool twoSeconds = calibrating.load() != 0 && steadyMs() - calibrating.load() >= 2000;
            if (askedAt.load() == 0 && exposure < library.CleanExposure() + steps && !twoSeconds) return CFpDevice::kGoOn;
            if (askedAt.load() == 0) askedAt.store(exposure);
            return CFpDevice::kEndUnlessFoundEmpty;
        });
        std::atomic<int> endedAt{0};  // the exposure the calibration stopped at (before the restore)
        library.OnSetMode([&] { endedAt.store(library.Exposure()); });
        EXPECT_EQ(device->Open(), 0);
        library.OnSetMode(nullptr);
        library.OnCalibrationEntered(nullptr);
        EXPECT_GT(askedAt.load(), library.CleanExposure()) << "the Start came before the climb";
        // The watch looks every 20 ms and the calibration ends at its next frame: a few frames of 20 ms
        // (the scripted scanner drops the frames its thread was late for), not the climb to the top.
        EXPECT_LE(endedAt.load() - askedAt.load(), 10) << "the look waited after " << steps << " steps of climb";
        EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1);
        EXPECT_EQ(library.Exposure(), library.CleanExposure());  // put back
        device.reset();
    }
}

// The operator's Stop as the look's calibration call begins: the watch asks the library to end it
// before the library listens, and the library forgets that Abort (its calibration clears what was
// asked before it). The watch asks again a few frames later: the calibration under the hand ends
// then, not at the top of the exposure range (some 200 of its frames, each a step of climb).
TEST_F(FpDeviceTest, AnAbortTheCalibrationMissedIsAskedAgain) {
    FakeFpLibrary::Install();
    script.calibrationFrameMs = 50;
    script.handOnPlaten = true;
    FakeFpLibrary& library = NewDevice();
    std::atomic<int> request{CFpDevice::kGoOn};
    library.OnCalibrationEntered([&] {
        if (request.load() != CFpDevice::kGoOn) return;
        const int aborts = library.Count("Zarn_Capture_Abort()");
        request.store(CFpDevice::kEndAtOnce);
        library.WaitFor(aborts + 1, "Zarn_Capture_Abort()", 60000);
    });
    std::atomic<int> endedAt{0};  // the exposure the calibration stopped at (before the restore)
    library.OnSetMode([&] { endedAt.store(library.Exposure()); });
    device->MakeOpenALook(60000, [&request] { return request.load(); });
    EXPECT_EQ(device->Open(), 0);
    library.OnCalibrationEntered(nullptr);
    library.OnSetMode(nullptr);
    EXPECT_NE(request.load(), CFpDevice::kGoOn) << "the Stop did not meet the calibration's start";
    EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1);
    EXPECT_LE(endedAt.load() - library.CleanExposure(), 20) << "the look's calibration ran on after the Stop";
    EXPECT_EQ(library.Exposure(), library.CleanExposure());  // put back
}

// A request that meets the restore of the exposure between two calibrations (a capture mode set,
// which waits for a frame of its mode) is not sent to the library: an Abort there would stop the
// stream the mode set waits on and hold the restore for the library's whole frame wait. The look
// notes the request, lets the restore finish and ends before its next calibration; the library is
// asked to end nothing but its calls, and the stream of the mode set once the restore has set it
// (the scanner is kept for the next look).
TEST_F(FpDeviceTest, ARequestDuringTheRestoreBetweenTwoCalibrationsStallsNothing) {
    FakeFpLibrary::Install();
    script.handOnPlaten = true;
    script.climbToTopMs = 300;  // the calibration under the hand fails at the top of the range by itself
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
    // The first calibration failed under the hand, and its restore met the request.
    EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1);
    EXPECT_EQ(library.Count("Zarn_Capture_SetMode"), 1);
    EXPECT_EQ(library.StalledSetModes(), 0) << "the request stopped the stream the restore waited on";
    EXPECT_EQ(abortsOutsideACall.load(), 0);
    EXPECT_EQ(library.Exposure(), library.CleanExposure());  // the restore set it
    device.reset();
}

// A request asks the library to end the calibration once: the call returns at its next frame, and
// the watch asks again only after the repeat's time, not at each of its looks meanwhile.
TEST_F(FpDeviceTest, ARequestAsksTheLibraryOnce) {
    FakeFpLibrary::Install();
    // Frames that the request meets early in one (they come every 190 ms from the calibration's
    // start): the call goes on for most of a frame after the ask.
    script.calibrationFrameMs = 190;
    script.handOnPlaten = true;
    FakeFpLibrary& library = NewDevice();
    std::atomic<int> request{CFpDevice::kGoOn};
    device->MakeOpenALook(60000, [&] { return request.load(); });
    std::atomic<int> asks{-1};  // the Aborts asked before the restore that follows the ended calibration
    library.OnSetMode([&] { asks.store(library.Count("Zarn_Capture_Abort()")); });
    std::atomic<bool> opened{false};
    std::thread look([&] {
        device->Open();
        opened.store(true);
    });
    // The request comes once the calibration has climbed a few steps under the hand.
    while (!opened.load() && library.Exposure() < library.CleanExposure() + 3) std::this_thread::sleep_for(1ms);
    request.store(CFpDevice::kEndAtOnce);
    look.join();
    library.OnSetMode(nullptr);
    EXPECT_EQ(library.Count("Zarn_Capture_Calibration()"), 1);
    // One ask, and a second one on a machine that kept the frame past the repeat's time.
    EXPECT_GE(asks.load(), 1) << "the calibration ended before the request";
    EXPECT_LE(asks.load(), 2) << "the request asked the library at every look of the watch";
    device.reset();
}
