// A seeded search over orders of events of the core object, on its manual clock with the scripted
// capture libraries: random sequences of a hand placed on and lifted from the scanner, iris
// captures started and stopped, iris calibrations, the operator's Stop (with or without hold),
// Start and Restart of either device, either device unplugged and plugged in again, a controller
// connecting, the DM lost and back, detection passes, detection passes met within the longest
// meeting delay by a request that ends the look such a pass may begin (an iris capture, started and
// stopped, or the operator's Stop with hold of the scanner), the scanner restarted under a hand
// (its add runs out of time and at once begins a look, met by such a request), and slow library
// initialisations, with small random delays where the core's threads meet. After every step: the
// scanner and the iris unit never streamed at once, a held device is not (or not for long)
// installed, every client request was answered within a bound, a look at the platen streams no
// more soon after the operator's Stop with hold, and a connecting controller is told what the
// devices do. At the end of a sequence, with both devices plugged in, not held, and the platen
// empty, both arrive.
//
// TESSIK_SEQUENCE_SEEDS (number of seeds), TESSIK_SEQUENCE_FIRST_SEED and TESSIK_SEQUENCE_STEPS
// (steps per sequence) run a longer search than the fixed one; TESSIK_SEQUENCE_MEET_MS sets the
// longest delay where threads meet (15 ms), TESSIK_SEQUENCE_KEEP_GOING=1 goes on after a finding
// and TESSIK_SEQUENCE_TRACE=1 prints every sequence's steps.
#include "NavikVdm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceChannelTest.h"
#include "FakeZarn.h"
#include "ScopedConnectLimit.h"
#include "TableIrisDevice.h"
#include "TestAppData.h"
#include "VdmClock.h"
#include "XmlPeer.h"

namespace {

using fakezarn::StreamRecord;

// Bound on the answer to a client's request and on a calibration (real time: a request waits at
// most for a look to give the scanner up, which takes a frame, and for the other device's capture
// checks of a few seconds).
constexpr int kAnswerBoundMs = 15000;
constexpr int kDetectionIntervalMs = 15000;

// The iris device of the search: it begins the captures it is asked for (both cameras armed) and
// stops them.
class StreamingIrisDevice : public TableIrisDevice {
public:
    using TableIrisDevice::TableIrisDevice;
    int ProcessStopCaptureCallback(const std::string&, std::string&) override {
        deviceLock.lock();
        StopCaptureIgnoreError();
        deviceLock.unlock();
        return 1;
    }
    void StopCaptureIgnoreError() override {
        IrisApi().Zarn_IRIS_Capture_Abort();
        SetState(DEVICE_STATE_READY);
    }

protected:
    int BeginCapture(std::string& reason) override {
        const ZarnIrisApi& api = IrisApi();
        if (api.Zarn_IRIS_Capture_SetMode(3, 1, 0, 0) != 0 || api.Zarn_IRIS_Capture_Start() != 0) {
            api.Zarn_IRIS_Capture_Abort();
            return Refuse(reason);
        }
        SetState(DEVICE_STATE_CAPTURING);
        return 1;
    }
};

// Random delays where the core's threads meet; the seed of the sequence seeds them.
std::atomic<uint32_t> meetingSeed{0};
std::atomic<int> meetingMaxMs{0};
void MeetWithDelay(const char*) {
    thread_local std::mt19937 random(meetingSeed.load() ^
                                     static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    const int maxMs = meetingMaxMs.load();
    if (maxMs <= 0 || random() % 2 == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % (maxMs + 1)));
}

// A DM on a loopback listener, on a thread of its own: it answers Connect and Ping, keeps the
// Arrival and Removal documents, and takes the service's next connection when one is dropped.
class SequenceDm {
public:
    SequenceDm() : thread_([this] { Run(); }) {}
    ~SequenceDm() {
        stop_.store(true);
        thread_.join();
    }
    int port() const { return listener_.port(); }
    void Drop() { drop_.store(true); }
    // Arrivals and Removals so far, in order.
    std::vector<std::string> Events() {
        std::lock_guard guard(mutex_);
        return events_;
    }

private:
    void Run() {
        while (!stop_.load()) {
            const int fd = listener_.Accept(50);
            if (fd < 0) continue;
            XmlPeer peer(fd);
            while (!stop_.load() && !drop_.exchange(false) && !peer.Ended()) {
                const std::string document = peer.Read(20);
                if (document.empty()) continue;
                const std::string id = RequestIdOf(document);
                if (document.find("<Connect ") != std::string::npos) {
                    peer.Send("<DeviceManagerEventResponse requestId=\"" + id +
                              "\"><Return value=\"Success\" failureReason=\"Success\"/><ConnectResponse apiVersion=\"3.0.0\" "
                              "vendor=\"V\" dmName=\"DM\" dmVersion=\"1\" heartBeat=\"20\"/></DeviceManagerEventResponse>");
                    continue;
                }
                peer.Send("<DeviceManagerEventResponse requestId=\"" + id +
                          "\"><Return value=\"Success\" failureReason=\"Success\"/></DeviceManagerEventResponse>");
                if (document.find("<Ping ") == std::string::npos) {
                    std::lock_guard guard(mutex_);
                    events_.push_back(document);
                }
            }
            peer.Close();
        }
    }

    XmlListener listener_;
    std::atomic<bool> stop_{false}, drop_{false};
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::thread thread_;
};

// What a sequence found wrong: the kind of fault and what happened.
struct Finding {
    std::string kind;  // "streams-together", "held-added", "late-answer", "controller-told", "look-runs-on",
                       // "no-arrival"
    std::string what;
};

// One sequence over a fresh core object.
class Sequence {
public:
    explicit Sequence(uint32_t seed) : random_(seed) {
        FakeFpLibrary::Install();
        FakeIrisLibrary::Install();
        FakeIrisLibrary::Instance().Reset();
        FakeFpLibrary::Instance().Reset();
        StreamRecord::Instance().Clear();
        configPort_ = FreeLoopbackPort();
        appData_ = std::make_unique<TestAppData>(
            "VdmIP = 127.0.0.1\nDmIP = 127.0.0.1\nDmPort = " + std::to_string(dm_.port()) + "\nVdmListenPort = " +
            std::to_string(configPort_) + "\nDeviceDetectionInterval = " + std::to_string(kDetectionIntervalMs / 1000) +
            "\nFingerprint = 1\nIris = 1\n");
        core_ = std::make_unique<CNavikVdm>();
        core_->SetClock(clock_);
        IrisDeviceKind kind;
        kind.create = [](const std::string& vdmName, CBaseNavikVdm* owner) {
            return std::make_unique<StreamingIrisDevice>(vdmName, owner);
        };
        core_->SetIrisDeviceKind(kind);
        // A look runs for at most a minute of real time (its limit runs on the steady clock): a
        // request that it does not give the scanner up to is answered well past the bound.
        core_->SetLookLimitMs(60000);
    }
    ~Sequence() {
        ticking_.store(false);
        if (ticker_.joinable()) ticker_.join();
        client_.Close();
        core_->Terminate();
        core_.reset();
        FakeIrisLibrary::Instance().Reset();
        FakeFpLibrary::Instance().Reset();
    }

    // Runs `steps` random steps and the final arrival; the first fault found, if any.
    bool Run(int steps, Finding& finding, std::string& trace) {
        if (core_->Initialize() != 1) {
            finding = {"setup", "Initialize failed"};
            return false;
        }
        // The clock moves on by itself as well, five times faster than real time: waits of the
        // core that no step ends (a removal waiting for a capture, a Start waiting for a removal)
        // run out as they would in service, while a step waits for the core.
        ticker_ = std::thread([this] {
            while (ticking_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                clock_->Advance(100);
            }
        });
        for (int step = 0; step < steps; ++step) {
            const std::string what = Step();
            trace += std::to_string(step) + ":" + what + " ";
            if (!Check(finding)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 30));
        }
        trace += "end";
        return Check(finding) && FinalArrival(finding);
    }

private:
    std::string Step() {
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
        const int modality = static_cast<int>(random_() % 2);
        switch (random_() % 25) {
            case 0: case 1:
                clock_->Advance(kDetectionIntervalMs);
                return "pass";
            case 2:
                return RestartUnderHand();
            case 3: case 4: case 5:
                clock_->Advance(1000);
                return "tick";
            case 6: case 7:
                fp.SetHandOnPlaten(true);
                return "hand";
            case 8:
                fp.SetHandOnPlaten(false);
                return "lift";
            case 9:
                return IrisCapture(true);
            case 10:
                return IrisCapture(false);
            case 11: case 12:
                return PassMetByRequest();
            case 13: {
                const auto begun = std::chrono::steady_clock::now();
                core_->CalibrateDeviceCallback(1);
                Late("calibration", begun);
                return "calibrate";
            }
            case 14:
                return Stop(modality, static_cast<int>(random_() % 2));
            case 15:
                core_->StartDeviceCallback(modality);
                held_[modality] = false;
                return "start" + std::to_string(modality);
            case 16:
                core_->RestartDeviceCallback(modality);
                held_[modality] = false;
                return "restart" + std::to_string(modality);
            case 17:
                // A device seen absent may be added once it is back: the hold no longer binds.
                (modality == 0 ? static_cast<fakezarn::ScriptedLibrary&>(fp) : iris).SetConnected(false);
                held_[modality] = false;
                plugged_[modality] = false;
                return "unplug" + std::to_string(modality);
            case 18: case 19:
                (modality == 0 ? static_cast<fakezarn::ScriptedLibrary&>(fp) : iris).SetConnected(true);
                plugged_[modality] = true;
                return "plug" + std::to_string(modality);
            case 20: case 21:
                return ControllerConnects();
            case 22:
                dm_.Drop();
                return "dm-lost";
            case 23: {
                const int ms = static_cast<int>(random_() % 400);
                if (modality == 0) fp.SetInitializeDelayMs(ms);
                else iris.SetInitializeDelayMs(ms);
                return "slow" + std::to_string(modality) + "=" + std::to_string(ms);
            }
            default:
                std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 200));
                return "wait";
        }
    }

    // The operator's Stop. One with hold of the scanner ends the look at its platen that runs: the
    // look streams no more within the answer bound (it would run on for as long as the hand stays
    // on the glass, up to its limit).
    std::string Stop(int modality, int hold) {
        core_->StopDeviceCallback(modality, hold);
        // The last Stop decides: one without hold releases a held device. An unplugged device
        // that detection finds absent is released as well, so a hold binds only while the device
        // stays plugged in.
        held_[modality] = hold != 0 && plugged_[modality];
        everHeld_[modality] = everHeld_[modality] || hold != 0;
        if (modality == 0 && hold != 0) {
            // Only the ticker moves the clock meanwhile, as while a request waits for the core. An
            // add that connects the scanner (DeviceStatus 1) runs to its own limit; its device is
            // closed after.
            const auto looks = [this] { return FakeFpLibrary::Instance().Calibrating() && FpStatus() != 1; };
            // A look that has just begun calibrates once its library has initialised.
            WaitRealMs(looks, 500);
            WaitRealMs([&] { return !looks(); }, kAnswerBoundMs);
            if (looks())
                lookRunsOn_ = "a look still streamed the scanner " + std::to_string(kAnswerBoundMs) +
                              " ms after the Stop with hold";
        }
        return "stop" + std::to_string(modality) + (hold != 0 ? "h" : "");
    }

    // The scanner restarted under a hand: its add runs out of time and at once begins a look at the
    // platen, met by a request that ends it.
    std::string RestartUnderHand() {
        FakeFpLibrary::Instance().SetHandOnPlaten(true);
        core_->RestartDeviceCallback(0);
        held_[0] = false;
        const auto adding = [this] { return FpStatus() == 1; };
        WaitRealMs(adding, 1500);
        WaitRealMs([&] { return !adding(); }, 3000);
        return "hand+restart0+" + MetByRequest();
    }

    // Waits (in real time, at most `ms`) for `done` while only the ticker moves the clock.
    static void WaitRealMs(const std::function<bool()>& done, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // A detection pass, which begins a look when the scanner waits for its platen to be cleared,
    // met by a request that ends the look.
    std::string PassMetByRequest() {
        clock_->Advance(kDetectionIntervalMs);
        return "pass+" + MetByRequest();
    }

    // Within the longest meeting delay, a request that ends a look that runs: an iris capture
    // (stopped once answered) or the operator's Stop with hold of the scanner.
    std::string MetByRequest() {
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % (meetingMaxMs.load() + 1)));
        if (random_() % 2 == 0) return Stop(0, 1);
        const std::string started = IrisCapture(true);
        if (started != "capture") return started;
        return "capture+" + IrisCapture(false);
    }

    // An enrolment client on the iris device channel starts or stops a capture.
    std::string IrisCapture(bool start) {
        const std::string uri = core_->GetDeviceURI(1);
        if (uri.empty()) return start ? "capture(no unit)" : "stop-capture(no unit)";
        if (uri != clientUri_ || client_.Ended()) {
            client_.Close();
            if (!client_.Connect(PortOf(uri))) return "no-client";
            clientUri_ = uri;
        }
        const std::string id = "R" + std::to_string(++requests_);
        client_.Send(start ? "<DeviceCommandRequest requestId=\"" + id +
                                 "\"><StartCapture biometricPosition=\"BothIris\"/></DeviceCommandRequest>"
                           : "<DeviceCommandRequest requestId=\"" + id + "\"><StopCapture/></DeviceCommandRequest>");
        const auto begun = std::chrono::steady_clock::now();
        for (;;) {
            const std::string answer = client_.Read(kAnswerBoundMs);
            // A device removed meanwhile closes its channel: no answer is owed.
            if (answer.empty() && client_.Ended()) break;
            if (answer.empty() || RequestIdOf(answer) == id) {
                if (answer.empty() && core_->GetDeviceURI(1) == uri) late_ = std::string(start ? "StartCapture" : "StopCapture") + " not answered";
                Late(start ? "StartCapture" : "StopCapture", begun);
                break;
            }
        }
        return start ? "capture" : "stop-capture";
    }

    void Late(const char* what, std::chrono::steady_clock::time_point begun) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
        if (ms > kAnswerBoundMs) late_ = std::string(what) + " answered after " + std::to_string(ms) + " ms";
    }

    int FpStatus() {
        core_->statusLock.lock();
        const int status = core_->captureInterlock.fpDeviceStatus;
        core_->statusLock.unlock();
        return status;
    }

    // How the scanner is being connected: 2 by an add, 1 by a look at its platen, 0 not.
    int Connecting(const std::string& uri) {
        if (!uri.empty()) return 0;
        if (FpStatus() == 1) return 2;
        return FakeFpLibrary::Instance().Calibrating() ? 1 : 0;
    }

    // Scanner connects begun so far (every add and every look initialises the library once).
    static int ScannerConnects() { return FakeFpLibrary::Instance().Count("Zarn_Main_Initialize"); }

    // A controller connects: what it is told of the scanner must match what the scanner does
    // before and after: an added scanner is told with its URI, and a scanner being added is told
    // connecting. A look at the platen is the scanner's connect only if it becomes the add: a look
    // that another request ends is not, and a controller may be told either while the end request
    // is on its way. So "not connecting" during a look is wrong once the scanner arrives from that
    // same look, with no connect begun after it (see Check).
    std::string ControllerConnects() {
        const std::string uriBefore = core_->GetDeviceURI(0);
        const int connectingBefore = Connecting(uriBefore);
        const int connectsBefore = ScannerConnects();
        XmlPeer controller;
        if (!controller.Connect(configPort_)) return "controller(no connect)";
        std::string told;
        for (std::string document = controller.Read(400); !document.empty(); document = controller.Read(200))
            if (document.find("deviceType=\"0\"") != std::string::npos) told = document;
        const std::string uriAfter = core_->GetDeviceURI(0);
        const int connectingAfter = Connecting(uriAfter);
        if (told.find("<DeviceInfo ") != std::string::npos && !held_[0]) {
            if (!uriBefore.empty() && uriBefore == uriAfter &&
                (told.find("deviceURI=\"" + uriBefore + "\"") == std::string::npos ||
                 told.find("isDeviceConnecting=\"false\"") == std::string::npos))
                wrongTold_ = "the added scanner was told as " + told;
            // The same kind of connect throughout: a look that a Start ends is no add's connect.
            if (connectingBefore != 0 && connectingAfter == connectingBefore &&
                told.find("isDeviceConnecting=\"true\"") == std::string::npos) {
                if (connectingBefore == 2) wrongTold_ = "the scanner being added was told as " + told;
                else if (ScannerConnects() == connectsBefore) toldDuringLook_ = {connectsBefore, told};
            }
        }
        return "controller";
    }

    // Moves the clock on while waiting (in real time, at most `ms`) for `done`.
    bool PumpUntil(const std::function<bool()>& done, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            clock_->Advance(500);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool Check(Finding& finding) {
        if (StreamRecord::Instance().Overlaps() != 0) {
            finding = {"streams-together", StreamRecord::Instance().FirstOverlap()};
            return false;
        }
        if (!late_.empty()) {
            finding = {"late-answer", late_};
            return false;
        }
        if (toldDuringLook_.first != 0) {
            // The look a controller was told "not connecting" during: it became the add if the
            // scanner is there and no connect began since.
            if (ScannerConnects() != toldDuringLook_.first) toldDuringLook_ = {0, ""};
            else if (!core_->GetDeviceURI(0).empty())
                wrongTold_ = "the look that became the add was told as " + toldDuringLook_.second;
        }
        if (!wrongTold_.empty()) {
            finding = {"controller-told", wrongTold_};
            return false;
        }
        if (!lookRunsOn_.empty()) {
            finding = {"look-runs-on", lookRunsOn_};
            return false;
        }
        for (int modality : {0, 1}) {
            // A removal under way may still have to take the device out: it waits for the other
            // device's capture, and for a pool worker (a Start of a present device holds one for
            // a minute of the clock, a 100 ms wait at a time). A held device that stays is an add
            // that overtook the Stop.
            if (held_[modality] && !core_->GetDeviceURI(modality).empty() &&
                !PumpUntil([&] { return core_->GetDeviceURI(modality).empty(); }, 40000)) {
                finding = {"held-added", "device " + std::to_string(modality) + " added while held"};
                return false;
            }
        }
        return true;
    }

    // Both plugged in, the platen empty, no capture, nothing held: both devices arrive.
    bool FinalArrival(Finding& finding) {
        FakeFpLibrary::Instance().SetHandOnPlaten(false);
        FakeFpLibrary::Instance().SetConnected(true);
        FakeIrisLibrary::Instance().SetConnected(true);
        if (!clientUri_.empty()) IrisCapture(false);
        for (int modality : {0, 1}) {
            if (everHeld_[modality]) core_->StartDeviceCallback(modality);
            held_[modality] = false;
        }
        const bool arrived = PumpUntil([this] { return !core_->GetDeviceURI(0).empty() && !core_->GetDeviceURI(1).empty(); },
                                       30000);
        if (!Check(finding)) return false;
        if (!arrived) {
            finding = {"no-arrival", "scanner " + core_->GetDeviceURI(0) + ", iris unit " + core_->GetDeviceURI(1)};
            return false;
        }
        return true;
    }

    std::mt19937 random_;
    std::shared_ptr<CManualClock> clock_ = std::make_shared<CManualClock>(static_cast<int64_t>(std::time(nullptr)));
    SequenceDm dm_;
    int configPort_ = 0;
    std::unique_ptr<TestAppData> appData_;
    std::unique_ptr<CNavikVdm> core_;
    XmlPeer client_;
    std::string clientUri_;
    int requests_ = 0;
    bool held_[2] = {false, false};      // stopped with hold, since neither started nor unplugged
    bool everHeld_[2] = {false, false};
    bool plugged_[2] = {true, true};
    std::string late_, wrongTold_, lookRunsOn_;
    // Connects begun when a controller was told "not connecting" during a look, and what it was
    // told; {0, ""} when no such look runs.
    std::pair<int, std::string> toldDuringLook_{0, ""};
    std::atomic<bool> ticking_{true};
    std::thread ticker_;
};

int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

TEST(CoreSequenceSearch, RandomOrdersOfEventsKeepTheInvariants) {
    ScopedConnectLimit limit(1000);  // an add with a hand on the glass runs out of time in a second
    const int seeds = EnvInt("TESSIK_SEQUENCE_SEEDS", 6);
    const int first = EnvInt("TESSIK_SEQUENCE_FIRST_SEED", 1);
    const int steps = EnvInt("TESSIK_SEQUENCE_STEPS", 30);
    const bool keepGoing = EnvInt("TESSIK_SEQUENCE_KEEP_GOING", 0) != 0;
    meetingMaxMs.store(EnvInt("TESSIK_SEQUENCE_MEET_MS", 15));
    CNavikVdm::SetMeetingHook(&MeetWithDelay);
    int failed = 0;
    for (int seed = first; seed < first + seeds; ++seed) {
        meetingSeed.store(static_cast<uint32_t>(seed));
        Finding finding;
        std::string trace;
        bool passed = false;
        {
            Sequence sequence(static_cast<uint32_t>(seed));
            passed = sequence.Run(steps, finding, trace);
        }
        std::printf("seed %d: %s%s\n", seed, passed ? "clean" : finding.kind.c_str(),
                    std::getenv("TESSIK_SEQUENCE_TRACE") != nullptr ? ("  " + trace).c_str() : "");
        std::fflush(stdout);
        if (!passed) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << ": " << finding.kind << ": " << finding.what << "\n  steps: " << trace;
            if (!keepGoing) break;
        }
    }
    CNavikVdm::SetMeetingHook(nullptr);
    std::printf("sequence search: %d seeds of %d steps from seed %d, %d failed\n", seeds, steps, first, failed);
}

}  // namespace
