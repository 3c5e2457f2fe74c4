// A seeded search over orders of events of the core object, on its manual clock with the scripted
// capture libraries: random sequences of a hand placed on and lifted from the scanner, iris
// captures started and stopped, iris calibrations, the operator's Stop (with or without hold),
// Start and Restart of either device, either device unplugged and plugged in again, a controller
// connecting, the DM lost and back, detection passes, detection passes met within the longest
// meeting delay by a request that ends the look such a pass may begin (an iris capture, started and
// stopped, or the operator's Stop with hold of the scanner), the scanner restarted under a hand
// (its add runs out of time and at once begins a look, met by such a request), slow library
// initialisations, two requests sent at once from two threads (an iris calibration and a capture,
// two iris calibrations, the operator's Start and Stop, a capture and a device unplugged and
// plugged in again), and both devices found again by one pass while a hand lies on the scanner,
// with small random delays where the core's threads meet. After every step: the scanner and the
// iris unit never streamed at once, a held device is not (or not for long) installed, every client
// request was answered within a bound, a look at the platen streams no more soon after the
// operator's Stop with hold, a connecting controller is told what the devices do, the detection
// thread asks each library at most once a detection interval, the DM hears of each device's arrival
// once and of its removal, no add is given up for time on a platen that was empty for its whole
// connect, and an installed scanner whose last calibration ran on the empty platen keeps the empty
// platen's full-mode exposure; the iris unit found with a hand on the scanner arrives well within
// the scanner's connect limit. A hold ends with the operator's Start or once the library has
// answered that the device is absent. At the end of a sequence, with both devices plugged in and
// the platen empty, the devices not held arrive by themselves, and the held ones after a Start.
//
// TESSIK_SEQUENCE_SEEDS (number of seeds), TESSIK_SEQUENCE_FIRST_SEED and TESSIK_SEQUENCE_STEPS
// (steps per sequence) run a longer search than the fixed one; TESSIK_SEQUENCE_MEET_MS sets the
// longest delay where threads meet (15 ms), TESSIK_SEQUENCE_KEEP_GOING=1 goes on after a finding
// and TESSIK_SEQUENCE_TRACE=1 prints every sequence's steps.
#include "NavikVdm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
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

using fakezarn::FakeFpLibrary;
using fakezarn::FakeIrisLibrary;
using fakezarn::StreamRecord;

// Bound on the answer to a client's request and on a calibration (real time: a request waits at
// most for a look to give the scanner up, which takes a frame, and for the other device's capture
// checks of a few seconds).
constexpr int kAnswerBoundMs = 15000;
constexpr int kDetectionIntervalMs = 15000;
// The iris unit found with a hand on the scanner begins its connect within this (the scanner's
// connect limit in the search is a second).
constexpr int kIrisConnectBoundMs = 600;
// A request not answered after this has the core object stuck for good.
constexpr int kStuckMs = 6 * kAnswerBoundMs;
// A Removal reaches the DM within this of the device's removal.
constexpr int kDmRemovalBoundMs = 5000;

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

// Real milliseconds since `begun`.
int64_t MsSince(std::chrono::steady_clock::time_point begun) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
}

// The device URI a DM document names.
std::string UriOf(const std::string& document) {
    const std::string key = "deviceURI=\"";
    const size_t at = document.find(key);
    if (at == std::string::npos) return "";
    return document.substr(at + key.size(), document.find('"', at + key.size()) - at - key.size());
}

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
// Arrival and Removal documents with the connection they came on, and takes the service's next
// connection when one is dropped.
class SequenceDm {
public:
    struct Event {
        int connection;  // 1 for the first connection taken
        std::string document;
    };
    SequenceDm() : thread_([this] { Run(); }) {}
    ~SequenceDm() {
        stop_.store(true);
        thread_.join();
    }
    int port() const { return listener_.port(); }
    void Drop() { drop_.store(true); }
    // The connection taken last; 0 before the first.
    int Connection() const { return connection_.load(); }
    // Arrivals and Removals so far, in order.
    std::vector<Event> Events() {
        std::lock_guard guard(mutex_);
        return events_;
    }

private:
    void Run() {
        while (!stop_.load()) {
            const int fd = listener_.Accept(50);
            if (fd < 0) continue;
            const int connection = connection_.fetch_add(1) + 1;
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
                    events_.push_back({connection, document});
                }
            }
            peer.Close();
        }
    }

    XmlListener listener_;
    std::atomic<bool> stop_{false}, drop_{false};
    std::atomic<int> connection_{0};
    std::mutex mutex_;
    std::vector<Event> events_;
    std::thread thread_;
};

// What a sequence found wrong: the kind of fault and what happened.
struct Finding {
    std::string kind;  // "streams-together", "held-added", "late-answer", "controller-told", "look-runs-on",
                       // "probe-rate", "dm-pairs", "add-given-up", "exposure-kept", "iris-late", "no-arrival"
    std::string what;
};

// Whether the operator's Stop with hold binds a device: not since a Start, a Stop without hold or
// the library's answer that the device is absent; unknown after a Start and a Stop with hold sent
// at once, until one of those.
enum class Hold { No, Yes, Unknown };

// The scripted library of a modality.
fakezarn::ScriptedLibrary& Library(int modality) {
    if (modality == 0) return FakeFpLibrary::Instance();
    return FakeIrisLibrary::Instance();
}

// One sequence over a fresh core object.
class Sequence {
public:
    explicit Sequence(uint32_t seed) : seed_(seed), random_(seed) {
        FakeFpLibrary::Install();
        FakeIrisLibrary::Install();
        FakeIrisLibrary::Instance().Reset();
        FakeFpLibrary::Instance().Reset();
        StreamRecord::Instance().Clear();
        for (int modality : {0, 1}) Library(modality).SetProbeClock([clock = clock_] { return clock->NowMs(); });
        // An abort that ends the calibration of an add (DeviceStatus 1: nothing but the add's limit
        // or the termination ends one) on a platen that was empty since the add's connect began.
        FakeFpLibrary::Instance().SetAbortObserver([this](bool calibrating) {
            if (!calibrating || ending_.load() || !FakeFpLibrary::Instance().PlatenEmptySinceInitialize() ||
                FpStatus() != 1)
                return;
            Note(givenUp_, "an add on a platen empty since its connect began was given up (its calibration was "
                           "aborted at exposure " + std::to_string(FakeFpLibrary::Instance().Exposure()) + ")");
        });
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
        ending_.store(true);
        ticking_.store(false);
        if (ticker_.joinable()) ticker_.join();
        client_.Close();
        core_->Terminate();
        core_.reset();
        FakeIrisLibrary::Instance().Reset();
        FakeFpLibrary::Instance().Reset();
        for (int modality : {0, 1}) Library(modality).SetProbeClock(nullptr);
    }

    // Runs `steps` random steps and the final arrival; the first fault found, if any.
    bool Run(int steps, Finding& finding, std::string& trace) {
        trace_ = &trace;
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
            const auto begun = std::chrono::steady_clock::now();
            const std::string what = Step();
            trace += std::to_string(step) + ":" + what + "(" + std::to_string(MsSince(begun)) + ") ";
            if (!Check(finding)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 30));
        }
        const auto begun = std::chrono::steady_clock::now();
        const bool passed = Check(finding) && FinalArrival(finding);
        trace += "end(" + std::to_string(MsSince(begun)) + ")";
        return passed;
    }

private:
    std::string Step() {
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
        const int modality = static_cast<int>(random_() % 2);
        switch (random_() % 30) {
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
            case 13:
                Calibrate();
                return "calibrate";
            case 14:
                return Stop(modality, static_cast<int>(random_() % 2));
            case 15:
                core_->StartDeviceCallback(modality);
                hold_[modality] = Hold::No;
                return "start" + std::to_string(modality);
            case 16:
                core_->RestartDeviceCallback(modality);
                hold_[modality] = Hold::No;
                return "restart" + std::to_string(modality);
            case 17:
                // A hold binds until the library answers that the device is absent (see Check).
                Library(modality).SetConnected(false);
                plugged_[modality] = false;
                return "unplug" + std::to_string(modality);
            case 18: case 19:
                Library(modality).SetConnected(true);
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
            case 24:
                return CalibrationAndCapture();
            case 25:
                return StartAndStop(modality, static_cast<int>(random_() % 2));
            case 26:
                return CaptureAndReplug(modality);
            case 27:
                return BothFoundUnderHand();
            case 28:
                // Two controllers ask for an iris calibration at once, the second within the
                // longest meeting delay.
                AtOnce([this] { Calibrate(); },
                       [this] {
                           MeetWithDelay("second calibration");
                           Calibrate();
                       });
                return "calibrate|calibrate";
            default:
                std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 200));
                return "wait";
        }
    }

    // The iris unit's calibration, answered within the bound. One that is not answered long after
    // it has the core object stuck (a wait for ever), which no teardown can end: the finding is
    // told at once and the program ends.
    void Calibrate() {
        const auto begun = std::chrono::steady_clock::now();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::thread call([this, answered] {
            core_->CalibrateDeviceCallback(1);
            answered->store(true);
        });
        WaitRealMs([&answered] { return answered->load(); }, kStuckMs);
        if (!answered->load()) {
            std::printf("seed %u: late-answer: an iris calibration was not answered within %d ms: the core object "
                        "is stuck\n  steps: %s\n",
                        seed_, kStuckMs, trace_ != nullptr ? trace_->c_str() : "");
            std::fflush(stdout);
            std::_Exit(1);
        }
        call.join();
        Late("calibration", begun);
    }

    // The operator's Stop. One with hold of the scanner ends the look at its platen that runs: the
    // look streams no more within the answer bound (it would run on for as long as the hand stays
    // on the glass, up to its limit).
    std::string Stop(int modality, int hold) {
        const size_t asked = SettledAsks(modality);
        core_->StopDeviceCallback(modality, hold);
        // The last Stop decides: one without hold releases a held device.
        NoteHold(modality, hold != 0 ? Hold::Yes : Hold::No, asked);
        if (modality == 0 && hold != 0) {
            // Only the ticker moves the clock meanwhile, as while a request waits for the core. An
            // add that connects the scanner (DeviceStatus 1) runs to its own limit; its device is
            // closed after.
            const auto looks = [this] { return FakeFpLibrary::Instance().Calibrating() && FpStatus() != 1; };
            // A look that has just begun calibrates once its library has initialised.
            WaitRealMs(looks, 500);
            WaitRealMs([&] { return !looks(); }, kAnswerBoundMs);
            if (looks())
                Note(lookRunsOn_, "a look still streamed the scanner " + std::to_string(kAnswerBoundMs) +
                                      " ms after the Stop with hold");
        }
        return "stop" + std::to_string(modality) + (hold != 0 ? "h" : "");
    }

    // The library's asks of a modality so far, once an ask under way has been taken in: the core
    // object asks under its lock and takes the answer in under the same hold of it.
    size_t SettledAsks(int modality) {
        core_->GetDeviceURI(modality);
        return Library(modality).Probes().size();
    }

    // What binds a device from now on, after a Stop or Start sent when the library had been asked
    // `before` times. Only the library's answers that come after are taken as the device seen
    // absent; an answer of absence that came meanwhile may have been taken in before or after the
    // Stop, and leaves a hold unknown.
    void NoteHold(int modality, Hold hold, size_t before) {
        const size_t after = SettledAsks(modality);
        if (hold != Hold::No && AbsentBetween(modality, before, after)) hold = Hold::Unknown;
        absentMark_[modality] = after;
        hold_[modality] = hold;
    }

    // Runs `other` on a thread of its own while this thread runs `first`: two requests at once.
    static void AtOnce(const std::function<void()>& first, const std::function<void()>& other) {
        std::thread thread(other);
        first();
        thread.join();
    }

    // An iris calibration and an iris capture sent at once.
    std::string CalibrationAndCapture() {
        std::string captured;
        AtOnce([this] { Calibrate(); }, [this, &captured] { captured = IrisCapture(true) + "+" + IrisCapture(false); });
        return "calibrate|" + captured;
    }

    // The operator's Start and Stop of one device sent at once: which comes last is not known, so a
    // hold binds or not until the next Start, Stop or absence.
    std::string StartAndStop(int modality, int hold) {
        const size_t asked = SettledAsks(modality);
        AtOnce([this, modality] { core_->StartDeviceCallback(modality); },
               [this, modality, hold] { core_->StopDeviceCallback(modality, hold); });
        NoteHold(modality, hold != 0 ? Hold::Unknown : Hold::No, asked);
        return "start" + std::to_string(modality) + "|stop" + std::to_string(modality) + (hold != 0 ? "h" : "");
    }

    // An iris capture while a device is unplugged and plugged in again.
    std::string CaptureAndReplug(int modality) {
        const int awayMs = static_cast<int>(random_() % 300);
        std::string captured;
        AtOnce([this, &captured] { captured = IrisCapture(true) + "+" + IrisCapture(false); },
               [modality, awayMs] {
                   Library(modality).SetConnected(false);
                   std::this_thread::sleep_for(std::chrono::milliseconds(awayMs));
                   Library(modality).SetConnected(true);
               });
        plugged_[modality] = true;
        return captured + "|replug" + std::to_string(modality) + "=" + std::to_string(awayMs);
    }

    // Both devices found again by one detection pass while a hand lies on the scanner: the iris
    // unit's add goes first and the unit arrives in about the time of its initialisation, well
    // within the scanner's connect limit that the scanner's add runs into.
    std::string BothFoundUnderHand() {
        if (hold_[0] != Hold::No || hold_[1] != Hold::No) return "found-under-hand(held)";
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        fp.SetHandOnPlaten(true);
        size_t marks[2];
        for (int modality : {0, 1}) {
            marks[modality] = Library(modality).Probes().size();
            Library(modality).SetConnected(false);
            plugged_[modality] = false;
        }
        // Both removed, seen absent, and no connect of the scanner left.
        const bool gone = PumpUntil(
            [&] {
                return core_->GetDeviceURI(0).empty() && core_->GetDeviceURI(1).empty() && FpStatus() == 0 &&
                       !fp.Initialised() && AbsentSince(0, marks[0]) && AbsentSince(1, marks[1]);
            },
            20000);
        for (int modality : {0, 1}) {
            Library(modality).SetConnected(true);
            plugged_[modality] = true;
        }
        if (!gone) return "found-under-hand(not gone)";
        // The iris unit's connect begins at once (its initialisation is asked of the library; the
        // core object's lock, which the scanner's add then holds, is not waited for here).
        FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
        const int initialisations = iris.Count("Zarn_IRIS_Main_Initialize");
        const auto plugged = std::chrono::steady_clock::now();
        clock_->Advance(kDetectionIntervalMs);
        const bool began = iris.WaitFor(initialisations + 1, "Zarn_IRIS_Main_Initialize", kIrisConnectBoundMs + 2000);
        const int64_t ms = MsSince(plugged);
        if (!began)
            Note(irisLate_, "the iris unit, not held (seen absent since any hold), was not connected within " +
                                std::to_string(ms) + " ms of its return (" + InterlockWords() + ")");
        else if (ms > kIrisConnectBoundMs)
            Note(irisLate_, "the iris unit found with a hand on the scanner began its connect after " +
                                std::to_string(ms) + " ms (bound " + std::to_string(kIrisConnectBoundMs) + " ms)");
        return "found-under-hand=" + std::to_string(ms);
    }

    // The library of a modality answered, in its asks from the `from`-th to before the `to`-th (or
    // after the `mark`-th), that the device is absent.
    static bool AbsentBetween(int modality, size_t from, size_t to) {
        const std::vector<fakezarn::ScriptedLibrary::Probe> probes = Library(modality).Probes();
        for (size_t i = from; i < to && i < probes.size(); ++i)
            if (!probes[i].present) return true;
        return false;
    }
    static bool AbsentSince(int modality, size_t mark) { return AbsentBetween(modality, mark, SIZE_MAX); }

    // The scanner restarted under a hand: its add runs out of time and at once begins a look at the
    // platen, met by a request that ends it.
    std::string RestartUnderHand() {
        FakeFpLibrary::Instance().SetHandOnPlaten(true);
        core_->RestartDeviceCallback(0);
        hold_[0] = Hold::No;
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
                if (answer.empty() && core_->GetDeviceURI(1) == uri)
                    Note(late_, std::string(start ? "StartCapture" : "StopCapture") + " not answered");
                Late(start ? "StartCapture" : "StopCapture", begun);
                break;
            }
        }
        return start ? "capture" : "stop-capture";
    }

    void Late(const char* what, std::chrono::steady_clock::time_point begun) {
        const int64_t ms = MsSince(begun);
        if (ms > kAnswerBoundMs) Note(late_, std::string(what) + " answered after " + std::to_string(ms) + " ms");
    }

    // Keeps the first text of a kind of finding (from any thread).
    void Note(std::string& slot, const std::string& text) {
        std::lock_guard guard(notesMutex_);
        if (slot.empty()) slot = text;
    }
    std::string Noted(const std::string& slot) {
        std::lock_guard guard(notesMutex_);
        return slot;
    }

    int Status(int modality) {
        core_->statusLock.lock();
        const int status = modality == 0 ? core_->captureInterlock.fpDeviceStatus : core_->captureInterlock.irisDeviceStatus;
        core_->statusLock.unlock();
        return status;
    }
    int FpStatus() { return Status(0); }
    // The capture interlock's words, for a finding.
    std::string InterlockWords() {
        core_->statusLock.lock();
        const CaptureInterlock words = core_->captureInterlock;
        core_->statusLock.unlock();
        return "DeviceStatus " + std::to_string(words.fpDeviceStatus) + "/" + std::to_string(words.irisDeviceStatus) +
               ", capturing " + std::to_string(words.fpCapturing) + "/" + std::to_string(words.irisCapturing) +
               ", iris calibrating " + std::to_string(words.irisCalibrating);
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
        if (told.find("<DeviceInfo ") != std::string::npos && hold_[0] == Hold::No) {
            if (!uriBefore.empty() && uriBefore == uriAfter &&
                (told.find("deviceURI=\"" + uriBefore + "\"") == std::string::npos ||
                 told.find("isDeviceConnecting=\"false\"") == std::string::npos))
                Note(wrongTold_, "the added scanner was told as " + told);
            // The same kind of connect throughout: a look that a Start ends is no add's connect.
            if (connectingBefore != 0 && connectingAfter == connectingBefore &&
                told.find("isDeviceConnecting=\"true\"") == std::string::npos) {
                if (connectingBefore == 2) Note(wrongTold_, "the scanner being added was told as " + told);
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

    // The detection thread asked each library at most once a detection interval.
    bool CheckProbeRate(Finding& finding) {
        for (int modality : {0, 1}) {
            const std::vector<fakezarn::ScriptedLibrary::Probe> probes = Library(modality).Probes();
            for (; probesSeen_[modality] < probes.size(); ++probesSeen_[modality]) {
                const fakezarn::ScriptedLibrary::Probe& probe = probes[probesSeen_[modality]];
                if (probe.thread != "CDetectDevices") continue;
                if (lastDetectionProbeMs_[modality] >= 0 &&
                    probe.atMs - lastDetectionProbeMs_[modality] < kDetectionIntervalMs) {
                    finding = {"probe-rate", std::string(modality == 0 ? "scanner" : "iris") + " library asked by detection " +
                                                 std::to_string(probe.atMs - lastDetectionProbeMs_[modality]) +
                                                 " ms of the clock after its last ask (interval " +
                                                 std::to_string(kDetectionIntervalMs) + " ms)" + RecentProbes(probes, probesSeen_[modality])};
                    return false;
                }
                lastDetectionProbeMs_[modality] = probe.atMs;
            }
        }
        return true;
    }

    // The library's last asks up to the `last`-th, for a finding.
    static std::string RecentProbes(const std::vector<fakezarn::ScriptedLibrary::Probe>& probes, size_t last) {
        std::string text = "; asks before it:";
        for (size_t i = last >= 5 ? last - 5 : 0; i <= last && i < probes.size(); ++i)
            text += " " + probes[i].thread + "@" + std::to_string(probes[i].atMs % 1000000) + (probes[i].present ? "" : "(absent)");
        return text;
    }

    // A hold ends once the library has answered that the device is absent.
    void ReleaseHoldsSeenAbsent() {
        for (int modality : {0, 1})
            if (hold_[modality] != Hold::No && AbsentSince(modality, absentMark_[modality])) hold_[modality] = Hold::No;
    }

    // Per DM connection and device URI: one Arrival until its Removal; and a device removed while
    // the connection that heard of its arrival stays up is announced removed on it.
    bool CheckDmPairs(Finding& finding, bool final) {
        const std::vector<SequenceDm::Event> events = dm_.Events();
        for (; dmEventsSeen_ < events.size(); ++dmEventsSeen_) {
            const SequenceDm::Event& event = events[dmEventsSeen_];
            const std::string uri = UriOf(event.document);
            const bool arrival = event.document.find("<Arrival ") != std::string::npos;
            if (!arrival && event.document.find("<Removal ") == std::string::npos) continue;
            const auto key = std::make_pair(event.connection, uri);
            if (arrival && announced_[key]) {
                finding = {"dm-pairs", "a second Arrival of " + uri + " without its Removal: " + event.document};
                return false;
            }
            announced_[key] = arrival;
        }
        for (int modality : {0, 1}) {
            const std::string uri = core_->GetDeviceURI(modality);
            if (!lastUri_[modality].empty() && uri != lastUri_[modality])
                removed_.push_back({lastUri_[modality], dm_.Connection(), std::chrono::steady_clock::now()});
            lastUri_[modality] = uri;
        }
        for (auto it = removed_.begin(); it != removed_.end();) {
            const auto key = std::make_pair(it->connection, it->uri);
            // Told, never announced on that connection, or the connection is gone (and the Removal
            // with it).
            if (!announced_[key] || dm_.Connection() != it->connection) {
                it = removed_.erase(it);
                continue;
            }
            if (final || std::chrono::steady_clock::now() - it->when > std::chrono::milliseconds(kDmRemovalBoundMs)) {
                finding = {"dm-pairs", "the device on " + it->uri + " was removed without a Removal to the DM"};
                return false;
            }
            ++it;
        }
        return true;
    }

    bool Check(Finding& finding) {
        if (StreamRecord::Instance().Overlaps() != 0) {
            finding = {"streams-together", StreamRecord::Instance().FirstOverlap()};
            return false;
        }
        if (!Noted(late_).empty()) {
            finding = {"late-answer", Noted(late_)};
            return false;
        }
        if (toldDuringLook_.first != 0) {
            // The look a controller was told "not connecting" during: it became the add if the
            // scanner is there and no connect began since.
            if (ScannerConnects() != toldDuringLook_.first) toldDuringLook_ = {0, ""};
            else if (!core_->GetDeviceURI(0).empty())
                Note(wrongTold_, "the look that became the add was told as " + toldDuringLook_.second);
        }
        const std::pair<std::string, std::string> noted[] = {{"controller-told", Noted(wrongTold_)},
                                                             {"look-runs-on", Noted(lookRunsOn_)},
                                                             {"add-given-up", Noted(givenUp_)},
                                                             {"iris-late", Noted(irisLate_)}};
        for (const auto& [kind, what] : noted) {
            if (what.empty()) continue;
            finding = {kind, what};
            return false;
        }
        if (!CheckProbeRate(finding)) return false;
        ReleaseHoldsSeenAbsent();
        for (int modality : {0, 1}) {
            // A removal under way may still have to take the device out: it waits for the other
            // device's capture, and for a pool worker (a Start of a present device holds one for
            // a minute of the clock, a 100 ms wait at a time). A held device that stays is an add
            // that overtook the Stop.
            if (hold_[modality] == Hold::Yes && !core_->GetDeviceURI(modality).empty() &&
                !PumpUntil([&] { return core_->GetDeviceURI(modality).empty(); }, 40000)) {
                finding = {"held-added", "device " + std::to_string(modality) + " added while held"};
                return false;
            }
        }
        // An installed scanner whose last calibration ran on the empty platen keeps the exposure
        // of the empty platen as its full mode's (read twice around: the same device throughout).
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        const std::string uri = core_->GetDeviceURI(0);
        if (!uri.empty()) {
            const int fullMode = fp.FullModeExposure();
            const bool onEmpty = fp.LastCalibrationOnEmptyPlaten() && !fp.Calibrating();
            if (onEmpty && fullMode != fp.CleanExposure() && core_->GetDeviceURI(0) == uri) {
                finding = {"exposure-kept", "the scanner was installed with the full-mode exposure " +
                                                std::to_string(fullMode) + " (the empty platen's is " +
                                                std::to_string(fp.CleanExposure()) + ")"};
                return false;
            }
        }
        return CheckDmPairs(finding, false);
    }

    // Both plugged in, the platen empty, no capture: the devices not held arrive by themselves,
    // the held ones after a Start, and the DM hears of both.
    bool FinalArrival(Finding& finding) {
        FakeFpLibrary::Instance().SetHandOnPlaten(false);
        for (int modality : {0, 1}) {
            Library(modality).SetConnected(true);
            plugged_[modality] = true;
        }
        if (!clientUri_.empty()) IrisCapture(false);
        const auto arrived = [this](bool all) {
            for (int modality : {0, 1})
                if ((all || hold_[modality] == Hold::No) && core_->GetDeviceURI(modality).empty()) return false;
            return true;
        };
        const auto uris = [this] { return "scanner " + core_->GetDeviceURI(0) + ", iris unit " + core_->GetDeviceURI(1); };
        if (!PumpUntil([&] { return arrived(false); }, 30000)) {
            if (!Check(finding)) return false;
            finding = {"no-arrival", "without a Start (holds: scanner " + std::to_string(static_cast<int>(hold_[0])) +
                                         ", iris unit " + std::to_string(static_cast<int>(hold_[1])) + "): " + uris()};
            return false;
        }
        for (int modality : {0, 1}) {
            if (hold_[modality] != Hold::No) core_->StartDeviceCallback(modality);
            hold_[modality] = Hold::No;
        }
        const bool all = PumpUntil([&] { return arrived(true); }, 30000);
        if (!Check(finding)) return false;
        if (!all) {
            finding = {"no-arrival", uris()};
            return false;
        }
        // The DM hears of both on the connection it has (reconnected, if a step dropped it).
        const auto announced = [this] {
            const std::vector<SequenceDm::Event> events = dm_.Events();
            for (int modality : {0, 1}) {
                const std::string uri = core_->GetDeviceURI(modality);
                bool found = false;
                for (const SequenceDm::Event& event : events)
                    found = found || (event.connection == dm_.Connection() &&
                                      event.document.find("<Arrival ") != std::string::npos &&
                                      UriOf(event.document) == uri);
                if (!found) return false;
            }
            return true;
        };
        if (!PumpUntil(announced, 10000)) {
            finding = {"dm-pairs", "no Arrival on the DM's connection for " + uris()};
            return false;
        }
        PumpUntil([this] { return removed_.empty() || (CheckDmPairsQuiet(), removed_.empty()); }, kDmRemovalBoundMs);
        return CheckDmPairs(finding, true);
    }

    // CheckDmPairs without a finding: takes the DM's new documents in.
    void CheckDmPairsQuiet() {
        Finding ignored;
        CheckDmPairs(ignored, false);
    }

    const uint32_t seed_;
    std::string* trace_ = nullptr;  // the steps so far
    std::mt19937 random_;
    std::shared_ptr<CManualClock> clock_ = std::make_shared<CManualClock>(static_cast<int64_t>(std::time(nullptr)));
    SequenceDm dm_;
    int configPort_ = 0;
    std::unique_ptr<TestAppData> appData_;
    std::unique_ptr<CNavikVdm> core_;
    XmlPeer client_;
    std::string clientUri_;
    int requests_ = 0;
    Hold hold_[2] = {Hold::No, Hold::No};
    size_t absentMark_[2] = {0, 0};  // the library's asks before the last Stop took effect
    bool plugged_[2] = {true, true};
    // Findings noted on other threads (the abort observer, a second request thread).
    std::mutex notesMutex_;
    std::string late_, wrongTold_, lookRunsOn_, givenUp_, irisLate_;
    // Connects begun when a controller was told "not connecting" during a look, and what it was
    // told; {0, ""} when no such look runs.
    std::pair<int, std::string> toldDuringLook_{0, ""};
    // The library asks looked at, and the clock time of the detection thread's last ask.
    size_t probesSeen_[2] = {0, 0};
    int64_t lastDetectionProbeMs_[2] = {-1, -1};
    // The DM's documents looked at; whether a device URI is announced on a connection; the devices
    // seen gone whose Removal is awaited.
    struct Removed {
        std::string uri;
        int connection;
        std::chrono::steady_clock::time_point when;
    };
    size_t dmEventsSeen_ = 0;
    std::map<std::pair<int, std::string>, bool> announced_;
    std::string lastUri_[2];
    std::vector<Removed> removed_;
    std::atomic<bool> ending_{false};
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
