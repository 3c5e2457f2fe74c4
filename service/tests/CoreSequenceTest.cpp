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
// plugged in again), both devices found again by one pass while a hand lies on the scanner, the
// operator's Stop with hold of a scanner that a look or an add has, the scanner then unplugged for
// longer than two detection intervals and plugged in again, the hand lifted during a look and the
// operator's Start sent at once, a scanner capture met by the operator's Stop of the scanner and an
// iris capture sent at once, the scanner's cable pulled during an iris capture and the iris unit's
// a moment later, and a look that finds the platen empty after the lift met by the operator's Stop
// with hold as it has opened the scanner and by the Start as it hands the scanner on, and the
// operator's Start during a look met within a moment by an iris capture (whose start, as the iris
// device's, passes through the unit's ready state), Starts of an added device followed by the iris
// unit unplugged and the DM lost, the operator's Stop of the added scanner during an iris
// capture with Starts, a controller connecting and the DM lost meanwhile, and the operator's Stop of
// an added device whose removal is held up before it takes the core object's lock while the DM is
// lost and connected again, an iris calibration that lasts a few seconds met by either device
// unplugged or by the operator's Stop of the scanner, and a DM that answers some of the service's
// Pings with a ConnectResponse, with small random delays where the core's threads meet. After every
// step: the scanner and the iris unit never streamed at once, a held device is not (or not for long) installed, every client request
// was answered within a bound, a look at the platen streams no more soon after the operator's Stop
// with hold, a connecting controller is told what the devices do, the controller kept open across
// steps is told every connect of the scanner as connecting and its end as not connecting, the URI
// of every device that arrives and the unplugging of a device gone for longer than two detection
// intervals, the detection thread asks each library at most once a detection interval, the DM hears
// of each device's arrival once a ConnectResponse and of its removal within seconds of its unplugging, a DM connected
// after the operator's Stop of a device hears no arrival of it while it is open, the open
// controller hears soon that a device stopped or unplugged goes, no add is given up for time on a platen that was empty for its whole connect, an installed scanner has its
// library initialised, and an installed scanner whose last calibration ran on the empty platen
// keeps the empty platen's full-mode exposure; the iris unit found with a hand on the scanner
// arrives well within the scanner's connect limit, and devices plugged in again arrive within a
// bound; a connecting controller is told a scanner whose removal is decided without its URI; every
// ConnectResponse announces (or a Removal follows) each device the DM heard arrive and not go, and
// no device arrives on a DM connection more often than the DM answered on it; a device that goes
// during a lasting iris calibration is told to the DM and the open controller while it runs; the DM lost is connected again within a bound; the scanner stopped during an iris capture is
// told so at once to the open controller and closed only once the capture has ended, soon after it
// (unless its loss was decided before the Stop: then only soon after the capture). A hold ends with the operator's Start, once the library has answered that the device is
// absent, and for certain once the device was unplugged for longer than two detection intervals (by
// the search's own record of when it was). At the end of a sequence, with both devices plugged in
// and the platen empty, the devices not held arrive by themselves, and the held ones after a Start.
// A finding comes with the core's recent log lines; a step, the final arrival or the teardown that
// does not end within a long bound ends the program with the finding and the seed.
//
// TESSIK_SEQUENCE_SEEDS (number of seeds), TESSIK_SEQUENCE_FIRST_SEED and TESSIK_SEQUENCE_STEPS
// (steps per sequence) run a longer search than the fixed one; TESSIK_SEQUENCE_MEET_MS sets the
// longest delay where threads meet (15 ms), TESSIK_SEQUENCE_KEEP_GOING=1 goes on after a finding
// and TESSIK_SEQUENCE_TRACE=1 prints every sequence's steps.
#include "NavikVdm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "runtime/Log.h"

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
// A device unplugged for longer than this of the clock was there to be found absent by a detection
// pass: a pass asks the library once an interval, counted from the end of the last pass, which may
// have waited for the core object's lock (an add) or run while the clock moved on. A pass that is
// due is given kPassGraceMs of real time to run before the device comes back.
constexpr int kAwayMs = 2 * kDetectionIntervalMs;
constexpr int kPassGraceMs = 2000;
// An open controller hears of a change within this (real time).
constexpr int kToldBoundMs = 5000;
// The DM lost is connected again within this (real time: the reconnect's pause of a second of the
// clock, which the ticker moves five times faster, and the connect on loopback).
constexpr int kReconnectBoundMs = 3000;
// A device whose removal waited for the other device's capture is closed within this (real time)
// of the capture's end.
constexpr int kCloseAfterCaptureBoundMs = 3000;
// A device unplugged while it is installed is reported removed to the DM within this (real time)
// of its unplugging: the removal is decided as its library reports the loss, whatever holds the
// core object's lock (an add running out of time under a hand, a calibration).
constexpr int kUnplugRemovalBoundMs = 3000;
// A device unplugged for at least this long (real time) is seen lost by its library's poll.
constexpr int kLostAfterMs = 500;
// Devices plugged in again, not held and free to start, arrive within this of the clock.
constexpr int kArrivalBoundMs = 25000;
// An iris calibration that lasts (real time): a device that goes meanwhile is told while it runs.
constexpr int kLongCalibrationMs = 3000;

int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The core's recent log lines (every module, DBG1 and up), kept from the log's tap for a finding.
class LogRing {
public:
    static constexpr size_t kLines = 60;
    static void Tap(int level, int module, const std::string& text) {
        static const char* const kModules[] = {"main", "fp", "iris"};
        // The channels' own traffic, but for what they send, would crowd the core's decisions out.
        if (text.rfind("CSocket", 0) == 0 && text.find("Send XML detail") == std::string::npos) return;
        std::lock_guard guard(mutex);
        lines.push_back(std::to_string(SteadyNowMs() % 1000000) + " " + LogLevelTag(level) + " " +
                        (module >= 0 && module < 3 ? kModules[module] : "?") + ": " + text);
        if (lines.size() > kLines) lines.pop_front();
    }
    static std::string Recent() {
        std::lock_guard guard(mutex);
        std::string text;
        for (const std::string& line : lines) text += "\n    " + line;
        return text;
    }
    static void Clear() {
        std::lock_guard guard(mutex);
        lines.clear();
    }

private:
    static inline std::mutex mutex;
    static inline std::deque<std::string> lines;
};

// Ends the program with `what` (and the core's recent log lines) when it is not disarmed within
// `ms` of real time: a wait for ever in the core object, which no teardown can end.
class StuckWatch {
public:
    StuckWatch(int ms, std::string what)
        : thread_([this, ms, what = std::move(what)] {
              std::unique_lock lock(mutex_);
              if (ended_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) return;
              std::printf("%s: not over within %d ms: the core object is stuck\n  recent log:%s\n", what.c_str(), ms,
                          LogRing::Recent().c_str());
              std::fflush(stdout);
              std::_Exit(1);
          }) {}
    ~StuckWatch() {
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    StuckWatch(const StuckWatch&) = delete;
    StuckWatch& operator=(const StuckWatch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// A controller kept open across steps: a thread of its own reads what it is told, with when it
// came (steady-clock ms).
class OpenController {
public:
    struct Told {
        int64_t atMs;
        std::string document;
    };
    ~OpenController() { Close(); }
    // Connects and begins reading. The service serves one controller at a time and may refuse a
    // new one until it has seen the last one go: a refused connection is tried again. False when
    // none stayed.
    bool Connect(int port) {
        Close();
        for (int attempt = 0; attempt < 40; ++attempt) {
            auto peer = std::make_unique<XmlPeer>();
            const int64_t at = SteadyNowMs();
            if (peer->Connect(port)) {
                std::string first = peer->Read(400);
                if (!first.empty()) {
                    connectedAtMs_ = at;
                    told_.push_back({SteadyNowMs(), std::move(first)});
                    peer_ = std::move(peer);
                    reading_.store(true);
                    reader_ = std::thread([this] { Read(); });
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Close() {
        reading_.store(false);
        if (reader_.joinable()) reader_.join();
        peer_.reset();
        std::lock_guard guard(mutex_);
        told_.clear();
    }
    bool IsOpen() const { return peer_ != nullptr; }
    int64_t ConnectedAtMs() const { return connectedAtMs_; }
    std::vector<Told> Documents() {
        std::lock_guard guard(mutex_);
        return told_;
    }
    // Waits (at most `ms`) until nothing new came for `quietMs`.
    void AwaitQuiet(int quietMs, int ms) {
        const int64_t end = SteadyNowMs() + ms;
        size_t count = Documents().size();
        int64_t since = SteadyNowMs();
        while (SteadyNowMs() < end && SteadyNowMs() - since < quietMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const size_t now = Documents().size();
            if (now != count) {
                count = now;
                since = SteadyNowMs();
            }
        }
    }

private:
    void Read() {
        while (reading_.load() && !peer_->Ended()) {
            std::string document = peer_->Read(50);
            if (document.empty()) continue;
            std::lock_guard guard(mutex_);
            told_.push_back({SteadyNowMs(), std::move(document)});
        }
    }
    std::unique_ptr<XmlPeer> peer_;
    int64_t connectedAtMs_ = 0;
    std::atomic<bool> reading_{false};
    std::mutex mutex_;
    std::vector<Told> told_;
    std::thread reader_;
};

// What a controller document tells of the device of `modality`: 'c' connecting, 'n' not connecting
// (no URI), 'u' its URI, 'r' a Removal; 0 for anything else.
char ToldKind(const std::string& document, int modality) {
    if (document.find("deviceType=\"" + std::to_string(modality) + "\"") == std::string::npos) return 0;
    if (document.find("<Removal") != std::string::npos) return 'r';
    if (document.find("<DeviceInfo ") == std::string::npos) return 0;
    if (document.find("isDeviceConnecting=\"true\"") != std::string::npos) return 'c';
    return document.find("deviceURI=\"\"") != std::string::npos ? 'n' : 'u';
}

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

// What a scene does where the core's threads meet (on the thread that meets the point), before
// the random delay; none when empty.
std::mutex sceneMutex;
std::shared_ptr<const std::function<void(const std::string&)>> sceneAction;
void SetSceneAction(std::function<void(const std::string&)> action) {
    std::lock_guard guard(sceneMutex);
    sceneAction = action ? std::make_shared<const std::function<void(const std::string&)>>(std::move(action)) : nullptr;
}

// Random delays where the core's threads meet; the seed of the sequence seeds them.
std::atomic<uint32_t> meetingSeed{0};
std::atomic<int> meetingMaxMs{0};
void MeetWithDelay(const char* point) {
    std::shared_ptr<const std::function<void(const std::string&)>> action;
    {
        std::lock_guard guard(sceneMutex);
        action = sceneAction;
    }
    if (action) (*action)(point);
    thread_local std::mt19937 random(meetingSeed.load() ^
                                     static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    const int maxMs = meetingMaxMs.load();
    if (maxMs <= 0 || random() % 2 == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % (maxMs + 1)));
}

// Releases of a modality's scripted library so far: a device closed, or a connect begun (every
// connect begins with a release), so a device installed before a count stays open while the count
// does not change.
int LibraryReleases(int modality) {
    return modality == 0 ? FakeFpLibrary::Instance().Count("Zarn_Main_DeInitialize")
                         : FakeIrisLibrary::Instance().Count("Zarn_IRIS_Main_DeInitialize");
}

// A DM on a loopback listener, on a thread of its own: it answers Connect and Ping (some Pings, at
// random, with a ConnectResponse, as a DM may answer any request), keeps the Arrival and Removal
// documents and its ConnectResponses with the connection they came on, in the order it read and
// sent them, and takes the service's next connection when one is dropped.
class SequenceDm {
public:
    // The document of an Event that is a ConnectResponse the DM sent.
    static constexpr const char* kAnswered = "ConnectResponse";
    struct Event {
        int connection;  // 1 for the first connection taken
        std::string document;
        int64_t atMs;  // when it came (steady-clock ms)
        int releases[2];  // each library's releases by then (LibraryReleases)
    };
    explicit SequenceDm(uint32_t seed) : random_(seed), thread_([this] { Run(); }) {}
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
                const bool ping = document.find("<Ping ") != std::string::npos;
                if (document.find("<Connect ") != std::string::npos || (ping && random_() % 3 == 0)) {
                    {
                        // Recorded before it is sent: what the service says after it comes after it.
                        std::lock_guard guard(mutex_);
                        events_.push_back({connection, kAnswered, SteadyNowMs(), {LibraryReleases(0), LibraryReleases(1)}});
                    }
                    peer.Send("<DeviceManagerEventResponse requestId=\"" + id +
                              "\"><Return value=\"Success\" failureReason=\"Success\"/><ConnectResponse apiVersion=\"3.0.0\" "
                              "vendor=\"V\" dmName=\"DM\" dmVersion=\"1\" heartBeat=\"20\"/></DeviceManagerEventResponse>");
                    continue;
                }
                peer.Send("<DeviceManagerEventResponse requestId=\"" + id +
                          "\"><Return value=\"Success\" failureReason=\"Success\"/></DeviceManagerEventResponse>");
                if (document.find("<Ping ") == std::string::npos) {
                    std::lock_guard guard(mutex_);
                    events_.push_back({connection, document, SteadyNowMs(), {LibraryReleases(0), LibraryReleases(1)}});
                }
            }
            peer.Close();
        }
    }

    std::mt19937 random_;  // used by the DM's thread only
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
                       // "probe-rate", "dm-pairs", "add-given-up", "exposure-kept", "library-released",
                       // "iris-late", "no-arrival", "arrival-late", "removal-late", "reconnect-late",
                       // "close-order", "dm-told", "dm-answered", "long-hold"
    std::string what;
    std::string log;  // the core's recent log lines when it was found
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
        // An abort that ends the calibration of an add (DeviceStatus 1: nothing but the add's limit,
        // the operator's Stop or the termination ends one) on a platen that was empty since the add's
        // connect began, with no Stop of the scanner sent since.
        FakeFpLibrary::Instance().SetAbortObserver([this](bool calibrating) {
            if (!calibrating || ending_.load() || !FakeFpLibrary::Instance().PlatenEmptySinceInitialize() ||
                FpStatus() != 1)
                return;
            const std::vector<FakeFpLibrary::Session> sessions = FakeFpLibrary::Instance().Sessions();
            if (!sessions.empty() && scannerStopSentMs_.load() >= sessions.back().begunMs) return;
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
        core_->SetIrisDeviceKind(StreamingIrisKind());
        // A look runs for at most a minute of real time (its limit runs on the steady clock): a
        // request that it does not give the scanner up to is answered well past the bound.
        core_->SetLookLimitMs(60000);
    }
    ~Sequence() {
        ending_.store(true);
        ticking_.store(false);
        if (ticker_.joinable()) ticker_.join();
        openController_.Close();
        fpClient_.Close();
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
            finding = {"setup", "Initialize failed", ""};
            return false;
        }
        if (!ConnectController()) {
            finding = {"setup", "no controller could connect", ""};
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
            bool checked = false;
            std::string what;
            {
                StuckWatch watch(kStuckMs, "seed " + std::to_string(seed_) + ": stuck in step " + std::to_string(step) +
                                               "\n  steps before it: " + trace);
                what = Step();
                checked = Check(finding);
            }
            trace += std::to_string(step) + ":" + what + "(" + std::to_string(MsSince(begun)) + ") ";
            if (!checked) {
                finding.log = LogRing::Recent();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 30));
        }
        const auto begun = std::chrono::steady_clock::now();
        bool passed = false;
        {
            StuckWatch watch(3 * kStuckMs, "seed " + std::to_string(seed_) + ": stuck in the final arrival\n  steps: " + trace);
            passed = Check(finding) && FinalArrival(finding);
        }
        trace += "end(" + std::to_string(MsSince(begun)) + ")";
        if (!passed) finding.log = LogRing::Recent();
        return passed;
    }

private:
    std::string Step() {
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
        const int modality = static_cast<int>(random_() % 2);
        switch (random_() % 35) {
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
                if (random_() % 2 == 0) return StartThenStop(modality);
                NoteStopSent(modality);
                core_->RestartDeviceCallback(modality);
                hold_[modality] = Hold::No;
                return "restart" + std::to_string(modality);
            case 17:
                // A hold binds until the library answers that the device is absent, or until it was
                // unplugged for longer than two detection intervals (see Plug).
                Unplug(modality);
                return "unplug" + std::to_string(modality);
            case 18: case 19:
                Plug(modality);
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
            case 29:
                return ScannerCaptureStoppedBeside();
            case 30: case 31:
                // Longer scenes, a few seconds each.
                switch (random_() % 7) {
                    case 0: return HeldAndAway();
                    case 1: return LiftAndStart();
                    case 2: return StopMeetsCalibrationStart();
                    case 3: return LookFoundEmptyMetByStopAndStart();
                    case 4: return StartDuringALookMetByIrisCapture();
                    case 5: return GoneDuringALongCalibration();
                    default: return CablesPulledDuringIrisCapture();
                }
            case 32:
                return StartsOfAnAddedDevice(modality);
            case 33:
                return StopDuringAnIrisCapture();
            case 34:
                return StopMetByDmReconnect(modality);
            default:
                std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 200));
                return "wait";
        }
    }

    // The iris unit's calibration, answered within the bound (one not answered at all has the
    // core object stuck: the step's watch ends the program).
    void Calibrate() {
        const auto begun = std::chrono::steady_clock::now();
        core_->CalibrateDeviceCallback(1);
        Late("calibration", begun);
    }

    // The operator's Stop. One with hold of the scanner ends the look at its platen that runs: the
    // look streams no more within the answer bound (it would run on for as long as the hand stays
    // on the glass, up to its limit).
    std::string Stop(int modality, int hold) {
        const size_t asked = SettledAsks(modality);
        SendStop(modality, hold);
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

    // The operator's Stop as a controller sends it: at once, whatever holds the core object's lock.
    // What binds the device from then on is for the caller to note (NoteHold), once the library's
    // asks can be settled.
    void SendStop(int modality, int hold) {
        NoteStopSent(modality);
        core_->StopDeviceCallback(modality, hold);
    }

    // The operator's Start, then, once it has been sent, a Stop with hold: the Stop has the last
    // word, whether the Start's add has begun (a Start of an installed device waits for its removal)
    // or not.
    std::string StartThenStop(int modality) {
        core_->StartDeviceCallback(modality);
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % (meetingMaxMs.load() + 1)));
        return "start" + std::to_string(modality) + "+" + Stop(modality, 1);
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
        holdSinceMs_[modality] = clock_->NowMs();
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
        AtOnce([this] { Calibrate(); }, [this, &captured] { captured = CaptureAndStop(); });
        return "calibrate|" + captured;
    }

    // The operator's Start and Stop of one device sent at once: which comes last is not known, so a
    // hold binds or not until the next Start, Stop or absence.
    std::string StartAndStop(int modality, int hold) {
        const size_t asked = SettledAsks(modality);
        NoteStopSent(modality);
        AtOnce([this, modality] { core_->StartDeviceCallback(modality); },
               [this, modality, hold] { core_->StopDeviceCallback(modality, hold); });
        NoteHold(modality, hold != 0 ? Hold::Unknown : Hold::No, asked);
        return "start" + std::to_string(modality) + "|stop" + std::to_string(modality) + (hold != 0 ? "h" : "");
    }

    // An iris capture while a device is unplugged and plugged in again.
    std::string CaptureAndReplug(int modality) {
        const int awayMs = static_cast<int>(random_() % 300);
        std::string captured;
        AtOnce([this, &captured] { captured = CaptureAndStop(); },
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
            Unplug(modality);
        }
        // Both removed, seen absent, and no connect of the scanner left.
        const bool gone = PumpUntil(
            [&] {
                return core_->GetDeviceURI(0).empty() && core_->GetDeviceURI(1).empty() && FpStatus() == 0 &&
                       !fp.Initialised() && AbsentSince(0, marks[0]) && AbsentSince(1, marks[1]);
            },
            20000);
        FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
        const int initialisations = iris.Count("Zarn_IRIS_Main_Initialize");
        for (int modality : {0, 1}) Plug(modality);
        if (!gone) return "found-under-hand(not gone)";
        // The pass that saw them gone may still run: the clock moves on once the detection thread
        // waits again, or its next wait would begin after the advance and last a whole interval.
        if (!clock_->AwaitWaitOf("CDetectDevices", kAnswerBoundMs)) {
            Note(irisLate_, "the detection pass that saw the scanner and the iris unit gone did not end within " +
                                std::to_string(kAnswerBoundMs) + " ms (" + InterlockWords() + ")");
            return "found-under-hand(pass runs on)";
        }
        // The iris unit's connect begins at once (its initialisation is asked of the library; the
        // core object's lock, which the scanner's add then holds, is not waited for here).
        const auto plugged = std::chrono::steady_clock::now();
        clock_->Advance(kDetectionIntervalMs);
        const bool began = iris.WaitFor(initialisations + 1, "Zarn_IRIS_Main_Initialize", kIrisConnectBoundMs + 2000);
        const int64_t ms = MsSince(plugged);
        if (!began)
            Note(irisLate_, "the iris unit, not held (seen absent since any hold), was not connected within " +
                                std::to_string(ms) + " ms of the pass due after its return (" +
                                InterlockWords() + ")");
        else if (ms > kIrisConnectBoundMs)
            Note(irisLate_, "the iris unit found with a hand on the scanner began its connect after " +
                                std::to_string(ms) + " ms (bound " + std::to_string(kIrisConnectBoundMs) + " ms)");
        return "found-under-hand=" + std::to_string(ms);
    }

    // The scanner restarted under a hand, so that its add runs out of time and a look at the platen
    // follows; true once that look streams the scanner (false when none came). `restarted` runs as
    // soon as the Restart has been sent: a look that ran before it is no look of this scene.
    bool LookUnderHand(const std::function<void()>& restarted = nullptr) {
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        // A capture keeps a look from beginning.
        if (captureOn_[1].load()) IrisCapture(false);
        fp.SetHandOnPlaten(true);
        NoteStopSent(0);
        core_->RestartDeviceCallback(0);
        if (restarted) restarted();
        NoteHold(0, Hold::No, SettledAsks(0));
        WaitRealMs([this] { return FpStatus() == 1; }, 1500);
        WaitRealMs([this] { return FpStatus() != 1; }, 3000);
        WaitRealMs([this] { return Looks(); }, 2000);
        return Looks();
    }
    // A look at the platen streams the scanner (a calibration that no add runs).
    bool Looks() { return FakeFpLibrary::Instance().Calibrating() && FpStatus() != 1; }

    // The world a scene with both devices installed begins from: the hand lifted, both plugged in,
    // no capture, the held ones started; true once both are installed.
    bool BothInstalled() {
        FakeFpLibrary::Instance().SetHandOnPlaten(false);
        if (captureOn_[1].load()) IrisCapture(false);
        for (int modality : {0, 1}) {
            Plug(modality);
            if (hold_[modality] == Hold::No) continue;
            const size_t asked = SettledAsks(modality);
            core_->StartDeviceCallback(modality);
            NoteHold(modality, Hold::No, asked);
        }
        // Installed, and neither going: a device lost by a step before (its library saw it gone
        // before it was plugged in again) is closed and added again first.
        return PumpUntil(
            [this] {
                return !core_->GetDeviceURI(0).empty() && !core_->GetDeviceURI(1).empty() &&
                       !core_->RemovalDecided(0) && !core_->RemovalDecided(1);
            },
            3000);
    }

    // The operator's Stop with hold of a scanner that a look at its covered platen has (or whose add
    // is running out of time under the hand), the scanner then unplugged for longer than two detection
    // intervals and plugged in again, the hand lifted before or after: the hold has ended with the
    // absence, and the scanner arrives without a Start.
    std::string HeldAndAway() {
        if (!plugged_[0]) return "held-away(unplugged)";
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        std::string what = "held-away:";
        if (random_() % 3 == 0) {
            // During the add, while its calibration climbs under the hand.
            if (captureOn_[1].load()) IrisCapture(false);
            fp.SetHandOnPlaten(true);
            NoteStopSent(0);
            core_->RestartDeviceCallback(0);
            NoteHold(0, Hold::No, SettledAsks(0));
            WaitRealMs([&fp, this] { return FpStatus() == 1 && fp.Calibrating(); }, 2000);
            what += "add+";
        } else {
            what += LookUnderHand() ? "look+" : "(no look)+";
        }
        what += Stop(0, 1);
        Unplug(0);
        const bool liftedAway = random_() % 2 == 0;
        if (liftedAway) fp.SetHandOnPlaten(false);
        // The detection passes of a little more than an interval run meanwhile.
        const int64_t unplugged = clock_->NowMs();
        PumpUntil([&] { return clock_->NowMs() - unplugged > kAwayMs + 1000; }, 10000, 1000);
        Plug(0);
        fp.SetHandOnPlaten(false);
        if (hold_[0] != Hold::No || hold_[1] == Hold::Yes) return what + "+away(held)";
        // Not held any more, plugged in on an empty platen with nothing streaming: the next pass adds
        // the scanner without a Start.
        const int64_t back = clock_->NowMs();
        const bool arrived = PumpUntil([&] { return !core_->GetDeviceURI(0).empty() || clock_->NowMs() - back > 3 * kDetectionIntervalMs; },
                                       20000, 500);
        if (!arrived || core_->GetDeviceURI(0).empty())
            Note(arrivalLate_, "the scanner, stopped with hold, unplugged for longer than two detection intervals and "
                               "plugged in again on an empty platen, was not added without a Start within " +
                                   std::to_string(clock_->NowMs() - back) + " ms of the clock (" + InterlockWords() +
                                   LastProbes(0) + ")");
        return what + "+away" + (liftedAway ? "+lift" : "") + "+back";
    }

    // The operator's Stop with hold sent just as a look's calibration begins, before the library
    // forgets an abort asked before the calibration (it does, as the real one): the look ends all
    // the same, and streams no more soon after. Only a calibration entered after the scene's Restart
    // is met: the Stop without hold of a Restart sent after the Stop with hold would release the
    // scanner again, and the look that follows may run on.
    std::string StopMeetsCalibrationStart() {
        if (hold_[0] != Hold::No || !plugged_[0]) return "stop-meets-calibration(held or unplugged)";
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        auto restarted = std::make_shared<std::atomic<bool>>(false);
        auto met = std::make_shared<std::atomic<bool>>(false);
        fp.OnCalibrationEntered([this, restarted, met, &fp] {
            // A look's calibration (no add runs), once.
            if (!restarted->load() || FpStatus() == 1 || met->exchange(true)) return;
            const int aborts = fp.Count("Zarn_Capture_Abort()");
            scannerStopSentMs_.store(SteadyNowMs());
            core_->StopDeviceCallback(0, 1);
            fp.WaitFor(aborts + 1, "Zarn_Capture_Abort()", 1000);
        });
        const bool looked = LookUnderHand([restarted] { restarted->store(true); });
        WaitRealMs([&met] { return met->load(); }, 2000);
        fp.OnCalibrationEntered(nullptr);
        if (!met->load()) return std::string("stop-meets-calibration(") + (looked ? "no meeting)" : "no look)");
        NoteHold(0, Hold::Yes, SettledAsks(0));
        WaitRealMs([this] { return !Looks(); }, kAnswerBoundMs);
        if (Looks())
            Note(lookRunsOn_, "a look asked to end by the operator's Stop with hold as its calibration began still "
                              "streamed the scanner " + std::to_string(kAnswerBoundMs) + " ms after");
        return "look+stop0h-meets-calibration";
    }

    // A look that finds the platen empty after the lift, met as it has opened the scanner by the
    // operator's Stop with hold and as it hands the opened scanner on by the operator's Start: the
    // Start has the last word, and the scanner is added. The look opens the scanner outside the core
    // object's lock and closes it after it has told its end; the Start's add, let go on as soon as it
    // has initialised the scanner (or after a random moment), may open the scanner before that close.
    // Whatever the order, the installed scanner's library stays initialised (see Check).
    std::string LookFoundEmptyMetByStopAndStart() {
        if (hold_[0] != Hold::No || !plugged_[0]) return "look-found-empty(held or unplugged)";
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        // 0: no look met yet; 1: the Stop sent as a look opened the scanner; 2: the Start sent as the
        // look hands it on; 3: the look goes on; -1: a look ended without opening the scanner; -2:
        // the scene ended before a look was met.
        auto stage = std::make_shared<std::atomic<int>>(0);
        auto restarted = std::make_shared<std::atomic<bool>>(false);
        // The scanner's releases before the Start.
        auto releases = std::make_shared<std::atomic<int>>(0);
        const int goOnMs = static_cast<int>(random_() % 400);
        SetSceneAction([this, stage, restarted, releases, goOnMs, &fp](const std::string& point) {
            if (!restarted->load()) return;
            if (point == "look-opened") {
                // The look opened the scanner (its library stays initialised) only on an empty platen.
                const bool opened = fp.Initialised();
                int expected = 0;
                if (!stage->compare_exchange_strong(expected, opened ? 1 : -1) || !opened) return;
                scannerStopSentMs_.store(SteadyNowMs());
                core_->StopDeviceCallback(0, 1);
            } else if (point == "look-installs") {
                int expected = 1;
                if (!stage->compare_exchange_strong(expected, 2)) return;
                const int initialisations = fp.Count("Zarn_Main_Initialize");
                releases->store(fp.Count("Zarn_Main_DeInitialize"));
                core_->StartDeviceCallback(0);
                fp.WaitFor(initialisations + 1, "Zarn_Main_Initialize", goOnMs);
                stage->store(3);
            }
        });
        const bool looked = LookUnderHand([restarted] { restarted->store(true); });
        if (!looked) {
            SetSceneAction(nullptr);
            return "look-found-empty(no look)";
        }
        const size_t asked = SettledAsks(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 500));
        fp.SetHandOnPlaten(false);
        const auto over = [&stage] { return stage->load() == 3 || stage->load() < 0; };
        WaitRealMs(over, kAnswerBoundMs);
        int expected = 0;
        stage->compare_exchange_strong(expected, -2);
        WaitRealMs(over, kAnswerBoundMs);
        SetSceneAction(nullptr);
        if (stage->load() == -1) return "look-found-empty(the look did not open the scanner)";
        if (stage->load() == -2) return "look-found-empty(no look met)";
        if (stage->load() != 3) {
            // The look was held between the Stop and the Start for longer than the bound.
            NoteHold(0, Hold::Unknown, asked);
            return "look-found-empty(stop0h, start0 not sent)";
        }
        NoteHold(0, Hold::No, asked);
        // Added, and then the look's release and the add's own one at the beginning of its connect
        // both came, in whichever order (the look closes what it opened as soon as it has the
        // core object's lock).
        WaitRealMs([this] { return !core_->GetDeviceURI(0).empty(); }, kAnswerBoundMs);
        WaitRealMs([&] { return fp.Count("Zarn_Main_DeInitialize") >= releases->load() + 2; }, 2000);
        return "look+lift+stop0h@opened+start0@installs";
    }

    // The operator's Start during a look at the covered platen, and an iris capture asked within a
    // random moment of it, while the look ends or as the Start's add would begin; the capture runs
    // for a moment and is stopped. The capture's start passes through the unit's ready state: the
    // Start's add must not begin then (see the streams check).
    std::string StartDuringALookMetByIrisCapture() {
        if (!BothInstalled()) return "start+capture(no devices)";
        if (!LookUnderHand()) return "start+capture(no look)";
        // The capture's start is held between the unit's ready and capturing states for a moment.
        const int holdMs = static_cast<int>(random_() % 200);
        SetSceneAction([holdMs](const std::string& point) {
            if (point == "iris-start-closed") std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        });
        const size_t asked = SettledAsks(0);
        core_->StartDeviceCallback(0);
        NoteHold(0, Hold::No, asked);
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 300));
        std::string what = "look+start0+" + IrisCapture(true);
        SetSceneAction(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 500));
        return what + "+" + IrisCapture(false);
    }

    // The hand lifted at a random moment of a look's round, and the operator's Start sent at once:
    // the look, ended by the Start, may leave the exposure its round climbed before the lift, which
    // the Start's add must be given the time to walk back (its add is not given up for time on the
    // platen empty since the lift: see the abort observer).
    std::string LiftAndStart() {
        if (hold_[0] != Hold::No || !plugged_[0]) return "lift+start(held or unplugged)";
        if (!LookUnderHand()) return "lift+start(no look)";
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 2000));
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        fp.SetHandOnPlaten(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 200));
        const size_t asked = SettledAsks(0);
        core_->StartDeviceCallback(0);
        NoteHold(0, Hold::No, asked);
        WaitRealMs([&] { return !core_->GetDeviceURI(0).empty() || (FpStatus() == 0 && !fp.Initialised()); }, 10000);
        return "look+lift+start0";
    }

    // A scanner capture, met by the operator's Stop of the scanner and an iris capture sent at once:
    // the iris capture does not stream until the scanner is released.
    std::string ScannerCaptureStoppedBeside() {
        if (!BothInstalled()) return "scanner-capture(no devices)";
        const std::string uri = core_->GetDeviceURI(0);
        fpClient_.Close();
        if (!fpClient_.Connect(PortOf(uri))) return "scanner-capture(no client)";
        NoteCapture(0, true);
        fpClient_.Send("<DeviceCommandRequest requestId=\"F" + std::to_string(++requests_) +
                       "\"><StartCapture biometricPosition=\"RightSlap\"/></DeviceCommandRequest>");
        const std::string answer = fpClient_.Read(kAnswerBoundMs);
        if (answer.find("value=\"Success\"") == std::string::npos) {
            fpClient_.Close();
            NoteCapture(0, false);
            return "scanner-capture(refused)";
        }
        const int hold = static_cast<int>(random_() % 2);
        std::string captured;
        AtOnce([this, hold] { Stop(0, hold); },
               [this, &captured] {
                   MeetWithDelay("iris capture beside the stop");
                   captured = CaptureAndStop();
               });
        // The scanner's removal ends its capture.
        WaitRealMs([this] { return core_->GetDeviceURI(0).empty(); }, kAnswerBoundMs);
        fpClient_.Close();
        NoteCapture(0, false);
        return "scanner-capture+stop0" + std::string(hold != 0 ? "h" : "") + "|" + captured;
    }

    // The scanner's cable pulled during an iris capture, the iris unit's a moment later, both
    // plugged in again: the DM hears of both removals within seconds of the unplugging (see
    // CheckUnplugRemovals), and both devices arrive within a bound of their return.
    std::string CablesPulledDuringIrisCapture() {
        if (!BothInstalled()) return "cables(no devices)";
        if (IrisCapture(true) != "capture" || !captureOn_[1].load()) return "cables(no capture)";
        Unplug(0);
        const int gapMs = 200 + static_cast<int>(random_() % 600);
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        Unplug(1);
        // Only the ticker moves the clock meanwhile, as in service. The cables stay out long enough
        // for both libraries to see the devices gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLostAfterMs));
        Finding late;
        WaitRealMs([&] { return (TakeDmEvents(late), CheckUnplugRemovals(late), unplugged_.empty()); },
                   kUnplugRemovalBoundMs + 1000);
        if (!CheckUnplugRemovals(late)) Note(removalLate_, late.what);
        for (int modality : {0, 1}) Plug(modality);
        const int64_t back = clock_->NowMs();
        const auto both = [this] { return !core_->GetDeviceURI(0).empty() && !core_->GetDeviceURI(1).empty(); };
        PumpUntil([&] { return both() || clock_->NowMs() - back > kArrivalBoundMs; }, 20000, 250);
        if (!both())
            Note(arrivalLate_, "the scanner and the iris unit, plugged in again after their cables were pulled during an "
                               "iris capture, were not both added within " + std::to_string(clock_->NowMs() - back) +
                                   " ms of the clock: scanner " + core_->GetDeviceURI(0) + ", iris unit " +
                                   core_->GetDeviceURI(1) + " (" + InterlockWords() + ")");
        return "cables0+" + std::to_string(gapMs) + "+1+back";
    }

    // An iris calibration that lasts (the unit's own may take some 20 s; here a few seconds), which
    // holds the core object's lock and both device locks, met by either device unplugged or by the
    // operator's Stop of the scanner: the DM (when it heard the device arrive) and the open
    // controller hear that the device goes while the calibration still runs.
    std::string GoneDuringALongCalibration() {
        if (!BothInstalled()) return "long-calibration(no devices)";
        const int modality = static_cast<int>(random_() % 2);
        const bool stop = modality == 0 && random_() % 3 == 0;
        const std::string uri = core_->GetDeviceURI(modality);
        // Settled before the calibration holds the core object's lock, which settling waits for.
        const size_t asked = SettledAsks(0);
        int hold = -1;  // the Stop's, once sent
        FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
        iris.SetCalibrationMs(kLongCalibrationMs);
        const int calibrations = iris.Count("Zarn_IRIS_Capture_Calibration");
        std::atomic<bool> calibrated{false};
        std::thread calibration([this, &calibrated] {
            Calibrate();
            calibrated.store(true);
        });
        const auto calibrating = [&] { return iris.Count("Zarn_IRIS_Capture_Calibration") > calibrations; };
        WaitRealMs([&] { return calibrating() || calibrated.load(); }, kAnswerBoundMs);
        std::string what = "long-calibration+";
        if (calibrating() && !calibrated.load()) {
            const bool dmHeard = AnnouncedUri(modality) == uri;
            const size_t dmEvents = dm_.Events().size();
            const int64_t atMs = SteadyNowMs();
            if (stop) {
                // Sent during the calibration, as a controller sends it over its channel.
                hold = static_cast<int>(random_() % 2);
                SendStop(0, hold);
                what += "stop0" + std::string(hold != 0 ? "h" : "");
            } else {
                Unplug(modality);
                what += "unplug" + std::to_string(modality);
            }
            const auto dmTold = [&] {
                const std::vector<SequenceDm::Event> events = dm_.Events();
                for (size_t i = dmEvents; i < events.size(); ++i)
                    if (events[i].document.find("<Removal ") != std::string::npos && UriOf(events[i].document) == uri)
                        return true;
                return false;
            };
            const bool controllerOpen = openController_.IsOpen();
            const auto controllerTold = [&] { return ToldSince(modality, 'n', atMs) || ToldSince(modality, 'r', atMs); };
            const auto told = [&] { return (!dmHeard || dmTold()) && (!controllerOpen || controllerTold()); };
            WaitRealMs([&] { return told() || calibrated.load(); }, kAnswerBoundMs);
            if (!told() || calibrated.load())
                Note(longHold_, std::string(modality == 0 ? "the scanner" : "the iris unit") + " on " + uri +
                                    (stop ? ", stopped" : ", unplugged") + " during an iris calibration, was " +
                                    (told() ? "told" : "not told") + " to the " +
                                    (dmHeard && !dmTold() ? "DM" : "open controller") + " before the calibration ended (" +
                                    std::to_string(SteadyNowMs() - atMs) + " ms after; " + InterlockWords() + ")");
        } else {
            what += "(calibration refused)";
        }
        calibration.join();
        if (hold >= 0) NoteHold(0, hold != 0 ? Hold::Yes : Hold::No, asked);
        iris.SetCalibrationMs(20);
        return what;
    }

    // The operator's Stop or Restart of a device is about to be sent: the device the DM heard
    // arrive goes (see NoteDecision), and an add of the scanner that runs ends.
    void NoteStopSent(int modality) {
        if (modality == 0) scannerStopSentMs_.store(SteadyNowMs());
        NoteDecision(modality, false);
    }

    // The URI of the device of a modality that the DM connected now heard arrive and not go; empty
    // when none.
    std::string AnnouncedUri(int modality) {
        Finding ignored;
        TakeDmEvents(ignored);
        std::string uri;
        for (const auto& [key, announced] : announced_)
            if (announced && key.first == dm_.Connection() && modalityOf_[key.second] == modality) uri = key.second;
        return uri;
    }

    // The removal of the device of a modality that the DM heard arrive is about to be decided (the
    // operator's Stop or Restart, or the device unplugged): the open controller must hear soon that
    // it goes (see CheckDecisionsTold), and after a Stop a DM that connects from now on must hear
    // nothing of it while it is open (see TakeDmEvents; an unplugged device decides its removal only
    // once its library has seen it gone, which a quick return forestalls). Nothing is asked of the
    // core object.
    void NoteDecision(int modality, bool unplugged) {
        const std::string uri = AnnouncedUri(modality);
        if (uri.empty()) return;
        // A removal decided before (the DM's Removal of it may not have been read yet) was owed then.
        bool known = false;
        for (const Decided& decided : decided_) known = known || decided.uri == uri;
        if (!unplugged) decided_.push_back({modality, uri, dm_.Connection(), LibraryReleases(modality)});
        if (!known && openController_.IsOpen())
            owedTold_.push_back({modality, uri, SteadyNowMs(), controllerGeneration_, unplugged});
    }
    // The DM drops its connection: the service connects again within the bound.
    std::string DmLostAndBack() {
        const int connection = dm_.Connection();
        const auto dropped = std::chrono::steady_clock::now();
        dm_.Drop();
        WaitRealMs([&] { return dm_.Connection() > connection; }, kReconnectBoundMs + 2000);
        const int64_t ms = MsSince(dropped);
        if (dm_.Connection() == connection || ms > kReconnectBoundMs)
            Note(reconnectLate_, "the DM, lost, was connected again " +
                                     (dm_.Connection() == connection ? std::string("not within ") : std::string("after ")) +
                                     std::to_string(ms) + " ms (bound " + std::to_string(kReconnectBoundMs) + " ms; " +
                                     InterlockWords() + ")");
        return "dm-lost+back";
    }

    // Starts of an added device, one to four (a configuration client or a script may send them):
    // they leave it as it is and hold no worker of the core's pool. The iris unit may be unplugged
    // then (its Removal reaches the DM within the bound: see CheckUnplugRemovals), and the DM is lost
    // and connected again within its bound.
    std::string StartsOfAnAddedDevice(int modality) {
        if (!BothInstalled()) return "starts(no devices)";
        const int starts = 1 + static_cast<int>(random_() % 4);
        const size_t asked = SettledAsks(modality);
        for (int i = 0; i < starts; ++i) core_->StartDeviceCallback(modality);
        NoteHold(modality, Hold::No, asked);
        std::string what = std::to_string(starts) + "*start" + std::to_string(modality) + "(added)";
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % (meetingMaxMs.load() + 1)));
        if (random_() % 2 == 0) {
            Unplug(1);
            Finding late;
            WaitRealMs([&] { return (TakeDmEvents(late), CheckUnplugRemovals(late), unplugged_.empty()); },
                       kUnplugRemovalBoundMs + 1000);
            if (!CheckUnplugRemovals(late)) Note(removalLate_, late.what);
            what += "+unplug1";
        }
        return what + "+" + DmLostAndBack();
    }

    // The operator's Stop of the added scanner (with hold or without) during an iris capture, then
    // Starts of the scanner, none to four, a controller connecting and the DM lost meanwhile: the
    // open controller hears at once that the scanner does not run, and so does the one that connects
    // (see ControllerConnects); the scanner is closed only once the capture has ended, and soon
    // after; after a Start it arrives again.
    std::string StopDuringAnIrisCapture() {
        if (!BothInstalled()) return "stop-during-capture(no devices)";
        if (IrisCapture(true) != "capture" || !captureOn_[1].load()) return "stop-during-capture(no capture)";
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        const std::string uri = core_->GetDeviceURI(0);
        const size_t session = fp.Sessions().size() - 1;  // the installed scanner's
        const int hold = static_cast<int>(random_() % 2);
        const int64_t stoppedMs = SteadyNowMs();
        // The scanner's loss may have been decided already (its library saw it gone since it was
        // installed): then it was told before the Stop, and its removal, if it met no capture, may
        // have closed it before the capture began. A loss decided from here on is decided during the
        // capture, and told after `stoppedMs`, as the Stop is.
        const bool lostBefore = core_->RemovalDecided(0);
        std::string what = "capture+" + Stop(0, hold) + (lostBefore ? "(lost before)" : "");
        if (openController_.IsOpen() && !lostBefore) {
            const auto told = [&] { return ToldSince(0, 'n', stoppedMs) || ToldSince(0, 'r', stoppedMs); };
            WaitRealMs(told, kToldBoundMs);
            if (!told())
                Note(wrongTold_, "the open controller was not told within " + std::to_string(kToldBoundMs) +
                                     " ms that the scanner on " + uri + ", stopped during an iris capture, does not run");
        }
        const int starts = static_cast<int>(random_() % 5);
        if (starts > 0) {
            const size_t asked = SettledAsks(0);
            for (int i = 0; i < starts; ++i) core_->StartDeviceCallback(0);
            NoteHold(0, Hold::No, asked);
            what += "+" + std::to_string(starts) + "*start0";
        }
        if (random_() % 2 == 0) what += "+" + ControllerConnects();
        if (random_() % 2 == 0) what += "+" + DmLostAndBack();
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 300));
        const auto ended = [&] {
            const std::vector<FakeFpLibrary::Session> sessions = fp.Sessions();
            return session < sessions.size() && sessions[session].endedMs != -1;
        };
        if (ended() && !lostBefore)
            Note(closeOrder_, "the scanner on " + uri + ", stopped during an iris capture, was closed before the capture ended");
        const int64_t captureStopMs = SteadyNowMs();
        what += "+" + IrisCapture(false);
        WaitRealMs(ended, kCloseAfterCaptureBoundMs);
        if (!ended())
            Note(closeOrder_, "the scanner on " + uri + ", stopped during an iris capture, was not closed within " +
                                  std::to_string(kCloseAfterCaptureBoundMs) + " ms of the capture's end (" +
                                  InterlockWords() + ")");
        else if (fp.Sessions()[session].endedMs < captureStopMs && !lostBefore)
            Note(closeOrder_, "the scanner on " + uri + ", stopped during an iris capture, was closed before the capture ended");
        if (starts > 0) {
            const auto back = [this, &uri] { const std::string now = core_->GetDeviceURI(0); return !now.empty() && now != uri; };
            if (!PumpUntil(back, 10000, 250))
                Note(arrivalLate_, "the scanner stopped during an iris capture and started meanwhile did not arrive again ("
                                   + InterlockWords() + ")");
        }
        return what;
    }

    // The operator's Stop of an installed device (with hold or without), its removal held up before
    // it takes the core object's lock while the DM is lost and connected again: the DM connected
    // after the Stop hears nothing of the device that goes (see TakeDmEvents), and its answer
    // announces the device that stays.
    std::string StopMetByDmReconnect(int modality) {
        if (!BothInstalled()) return "stop-before-dm(no devices)";
        const std::string stays = core_->GetDeviceURI(1 - modality);
        const int hold = static_cast<int>(random_() % 2);
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto met = std::make_shared<std::atomic<bool>>(false);
        SetSceneAction([released, met](const std::string& point) {
            if (point != "removal-takes-lock" || met->exchange(true)) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
            while (!released->load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // In this order (the operands of a sum are evaluated in no set order).
        std::string what = Stop(modality, hold);
        what += "+" + DmLostAndBack();
        // The new DM's answer has been handled once it has announced the device that stays (the
        // other side's announcement, if any, comes right beside it).
        const int connection = dm_.Connection();
        const auto staysAnnounced = [&] {
            for (const SequenceDm::Event& event : dm_.Events())
                if (event.connection == connection && event.document.find("<Arrival ") != std::string::npos &&
                    UriOf(event.document) == stays)
                    return true;
            return false;
        };
        WaitRealMs(staysAnnounced, kAnswerBoundMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released->store(true);
        SetSceneAction(nullptr);
        return what + (met->load() ? "+removal-held" : "+removal-not-met");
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
        NoteStopSent(0);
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
    // A client that is connected sends on its channel without asking the core object anything
    // (the core's lock may be held meanwhile by a removal waiting for this very capture to end).
    std::string IrisCapture(bool start) {
        std::string uri = clientUri_;
        if (client_.fd() < 0 || client_.Ended()) {
            uri = core_->GetDeviceURI(1);
            if (uri.empty()) return start ? "capture(no unit)" : "stop-capture(no unit)";
            client_.Close();
            NoteCapture(1, false);
            if (!client_.Connect(PortOf(uri))) return "no-client";
            clientUri_ = uri;
        }
        const std::string id = "R" + std::to_string(++requests_);
        client_.Send(start ? "<DeviceCommandRequest requestId=\"" + id +
                                 "\"><StartCapture biometricPosition=\"BothIris\"/></DeviceCommandRequest>"
                           : "<DeviceCommandRequest requestId=\"" + id + "\"><StopCapture/></DeviceCommandRequest>");
        // A capture may stream from the moment it is asked for.
        if (start) NoteCapture(1, true);
        const auto begun = std::chrono::steady_clock::now();
        for (;;) {
            const std::string answer = client_.Read(kAnswerBoundMs);
            // A device removed meanwhile closes its channel: no answer is owed.
            if (answer.empty() && client_.Ended()) {
                NoteCapture(1, false);
                break;
            }
            if (answer.empty() || RequestIdOf(answer) == id) {
                if (answer.empty() && core_->GetDeviceURI(1) == uri)
                    Note(late_, std::string(start ? "StartCapture" : "StopCapture") + " not answered");
                Late(start ? "StartCapture" : "StopCapture", begun);
                if (!start || answer.find("value=\"Success\"") == std::string::npos) NoteCapture(1, false);
                break;
            }
        }
        return start ? "capture" : "stop-capture";
    }

    // An iris capture started, then stopped once answered (in that order: the operands of a sum are
    // evaluated in no set order).
    std::string CaptureAndStop() {
        const std::string started = IrisCapture(true);
        return started + "+" + IrisCapture(false);
    }

    // An enrolment client's capture of a modality may stream (`on`) or has ended: when one last
    // streamed is kept, so that a wait of the core object for it is not taken for a fault.
    void NoteCapture(int modality, bool on) {
        if (captureOn_[modality].exchange(on) || on) captureLastMs_[modality].store(SteadyNowMs());
    }
    // A capture of the other modality than `modality` streamed since `sinceMs` (steady-clock ms).
    bool OtherCapturedSince(int modality, int64_t sinceMs) const {
        return captureOn_[1 - modality].load() || captureLastMs_[1 - modality].load() >= sinceMs;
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
    // before and after: an added scanner is told with its URI (one whose removal is decided, by a
    // Stop or its loss, goes, and is told without it), and a scanner being added is told connecting.
    // A look at the platen is the scanner's connect only if it becomes the add: a look
    // that another request ends is not, and a controller may be told either while the end request
    // is on its way. So "not connecting" during a look is wrong once the scanner arrives from that
    // same look, with no connect begun after it (see Check).
    std::string ControllerConnects() {
        const std::string uriBefore = core_->GetDeviceURI(0);
        const bool goesBefore = core_->RemovalDecided(0);
        const int connectingBefore = Connecting(uriBefore);
        const int connectsBefore = ScannerConnects();
        // The controller open so far goes first: the service serves one at a time. The new one is
        // kept open across the steps that follow.
        if (!ConnectController()) return "controller(no connect)";
        std::string told;
        for (const OpenController::Told& document : openController_.Documents())
            if (document.document.find("deviceType=\"0\"") != std::string::npos) told = document.document;
        const bool goesAfter = core_->RemovalDecided(0);
        const std::string uriAfter = core_->GetDeviceURI(0);
        const int connectingAfter = Connecting(uriAfter);
        // The same device throughout (its removal, if decided, not yet done), going or staying
        // throughout.
        const bool stable = !uriBefore.empty() && uriBefore == uriAfter;
        if (stable && goesBefore && goesAfter && told.find("deviceURI=\"" + uriBefore + "\"") != std::string::npos)
            Note(wrongTold_, "the scanner going on " + uriBefore + " was told as running: " + told);
        if (told.find("<DeviceInfo ") != std::string::npos && hold_[0] == Hold::No) {
            if (stable && !goesBefore && !goesAfter && plugged_[0] &&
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

    // Moves the clock on by `advanceMs` every 20 ms of real time while waiting (in real time, at
    // most `ms`) for `done`.
    bool PumpUntil(const std::function<bool()>& done, int ms, int advanceMs = 500) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            clock_->Advance(advanceMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // A controller connects in place of the one open so far (which leaves), tells what it is told
    // once its connect report has come, and stays open.
    bool ConnectController() {
        ++controllerGeneration_;
        if (!openController_.Connect(configPort_)) return false;
        openController_.AwaitQuiet(200, 3000);
        // Its report tells the connects under way as they stand (a look asked to end as not
        // connecting): the connects it must hear of begin after it.
        controllerSinceMs_ = SteadyNowMs() + 1000;
        toldChecked_ = 0;
        const std::vector<FakeFpLibrary::Session> sessions = FakeFpLibrary::Instance().Sessions();
        sessionsChecked_ = sessions.size();
        arrivalsChecked_ = dm_.Events().size();
        return true;
    }

    // The search unplugs a device: when, by the clock and in real time, what the library had been
    // asked by then, whether the open controller had last been told it was there, and the DM's
    // Removal it is owed when it is announced on the DM's connection. Nothing is asked of the core
    // object: a cable is pulled whatever the core does.
    void Unplug(int modality) {
        if (!plugged_[modality]) return;
        const std::string uri = AnnouncedUri(modality);
        NoteDecision(modality, true);
        Library(modality).SetConnected(false);
        plugged_[modality] = false;
        Away& away = away_[modality];
        away.clockMs = clock_->NowMs();
        away.realMs = SteadyNowMs();
        away.probes = Library(modality).Probes().size();
        away.toldThere = LastToldKind(modality) != 'r';
        away.toldConnecting = LastToldKind(modality) == 'c';
        if (!uri.empty())
            unplugged_.push_back({modality, uri, dm_.Connection(), away.realMs});
    }

    // The search plugs a device in again. One that was away for longer than two detection intervals of
    // the clock was there to be found absent by a detection pass (unless the other device's capture
    // kept the core object waiting meanwhile, or a connect of the device itself ran: a pass does not
    // ask the library while a look or an add has the device, and the passes of a step that moves
    // the clock on may all come while one runs in real time): a hold on it has ended, and an open
    // controller that knew it there has been told of its removal. A pass that is due is given a
    // moment of real time first.
    void Plug(int modality) {
        if (!plugged_[modality]) {
            const Away& away = away_[modality];
            const int64_t awayMs = clock_->NowMs() - away.clockMs;
            const bool connected = away.toldConnecting || ToldSince(modality, 'c', away.realMs);
            if (awayMs > kAwayMs && !OtherCapturedSince(modality, away.realMs) && !connected) {
                const bool held = hold_[modality] != Hold::No &&
                                  clock_->NowMs() - std::max(away.clockMs, holdSinceMs_[modality]) > kAwayMs;
                const size_t mark = std::max(away.probes, absentMark_[modality]);
                const bool tell = away.toldThere && openController_.IsOpen();
                const auto told = [&] { return ToldSince(modality, 'r', away.realMs); };
                WaitRealMs([&] { return (!held || AbsentSince(modality, mark)) && (!tell || told()); }, kPassGraceMs);
                if (held) hold_[modality] = Hold::No;
                if (tell && !told())
                    Note(wrongTold_, std::string(modality == 0 ? "the scanner" : "the iris unit") + ", unplugged for " +
                                         std::to_string(awayMs) + " ms of the clock (two detection intervals are " +
                                         std::to_string(kAwayMs) + " ms), was not told removed to the open "
                                         "controller (" + InterlockWords() + LastProbes(modality) + ")");
            }
        }
        Library(modality).SetConnected(true);
        plugged_[modality] = true;
        plugBackMs_[modality] = SteadyNowMs();
    }

    // The last thing the open controller was told of a modality's device ('c', 'n', 'u', 'r'; 0
    // for nothing).
    char LastToldKind(int modality) {
        char last = 0;
        for (const OpenController::Told& told : openController_.Documents())
            if (const char kind = ToldKind(told.document, modality)) last = kind;
        return last;
    }
    // The open controller was told `kind` of a modality's device at or after `sinceMs`.
    bool ToldSince(int modality, char kind, int64_t sinceMs) {
        for (const OpenController::Told& told : openController_.Documents())
            if (told.atMs >= sinceMs && ToldKind(told.document, modality) == kind) return true;
        return false;
    }

    // The controller kept open is told every connect of the scanner (an initialisation of its
    // library, by an add or by a look at the platen) as connecting, and after the connect has
    // ended (the scanner released, or its initialisation failed) that the scanner connects no
    // more (not connecting, removed, or its URI); it is told the URI of every device the DM hears
    // arrive.
    bool CheckOpenController(Finding& finding) {
        if (!openController_.IsOpen()) return true;
        const std::vector<OpenController::Told> documents = openController_.Documents();
        std::vector<std::pair<int64_t, char>> scanner;  // what it was told of the scanner, and when
        for (const OpenController::Told& told : documents)
            if (const char kind = ToldKind(told.document, 0)) scanner.push_back({told.atMs, kind});
        const auto toldText = [&scanner](size_t from) {
            std::string text;
            for (size_t i = from >= 6 ? from - 6 : 0; i < scanner.size(); ++i)
                text += std::string(" ") + scanner[i].second + "@" + std::to_string(scanner[i].first % 1000000);
            return text.empty() ? std::string(" nothing") : text;
        };
        const std::vector<FakeFpLibrary::Session> sessions = FakeFpLibrary::Instance().Sessions();
        const int64_t now = SteadyNowMs();
        for (; sessionsChecked_ < sessions.size(); ++sessionsChecked_) {
            const FakeFpLibrary::Session& session = sessions[sessionsChecked_];
            if (session.begunMs < controllerSinceMs_) continue;
            const auto connecting = [&](size_t end) {
                for (size_t i = toldChecked_; i < end && i < scanner.size(); ++i)
                    if (scanner[i].second == 'c') return true;
                return false;
            };
            const std::string which = "the scanner's connect initialised at " + std::to_string(session.begunMs % 1000000);
            if (session.endedMs < 0 || now - session.endedMs < kToldBoundMs) {
                if (now - session.begunMs >= kToldBoundMs && !connecting(scanner.size())) {
                    finding = {"controller-told", which + " was not told to the open controller as connecting; told since:" +
                                                      toldText(toldChecked_), ""};
                    return false;
                }
                break;
            }
            // Its end is told after it: the first report after the release that is not "connecting".
            // A connect that the next one began before that report runs on into it (the operator's
            // Start met the look, and its add connects the scanner at once): the controller, told
            // that the scanner connects throughout, is right, and the next connect's own report is
            // left to it.
            size_t end = toldChecked_;
            while (end < scanner.size() && (scanner[end].second == 'c' || scanner[end].first < session.endedMs)) ++end;
            const int64_t endToldMs = end < scanner.size() ? scanner[end].first : now;
            const bool runsOn =
                sessionsChecked_ + 1 < sessions.size() && sessions[sessionsChecked_ + 1].begunMs <= endToldMs;
            if (end == scanner.size() && !runsOn) {
                finding = {"controller-told", which + " and released at " + std::to_string(session.endedMs % 1000000) +
                                                  " was not followed by a report that it connects no more; told:" +
                                                  toldText(toldChecked_), ""};
                return false;
            }
            if (!connecting(end)) {
                finding = {"controller-told", which + " and released at " + std::to_string(session.endedMs % 1000000) +
                                                  " was not told to the open controller as connecting; told:" +
                                                  toldText(end), ""};
                return false;
            }
            if (!runsOn) {
                toldChecked_ = end + 1;
                continue;
            }
            // Past this connect's own report.
            while (scanner[toldChecked_].second != 'c') ++toldChecked_;
            ++toldChecked_;
        }
        const std::vector<SequenceDm::Event> events = dm_.Events();
        for (; arrivalsChecked_ < events.size(); ++arrivalsChecked_) {
            const SequenceDm::Event& event = events[arrivalsChecked_];
            if (event.document.find("<Arrival ") == std::string::npos || event.atMs < controllerSinceMs_) continue;
            if (now - event.atMs < kToldBoundMs) break;
            const std::string uri = UriOf(event.document);
            bool told = false;
            for (const OpenController::Told& document : documents)
                told = told || (document.document.find("<DeviceInfo ") != std::string::npos &&
                                document.document.find("deviceURI=\"" + uri + "\"") != std::string::npos);
            if (!told) {
                finding = {"controller-told", "the open controller was not told the URI " + uri +
                                                  " of the device the DM heard arrive " + std::to_string(now - event.atMs) +
                                                  " ms ago", ""};
                return false;
            }
        }
        return true;
    }

    // A device unplugged while installed and announced is reported removed to the DM soon after
    // (unless it came back before its library could see it gone, or the DM connection went).
    bool CheckUnplugRemovals(Finding& finding) {
        const int64_t now = SteadyNowMs();
        for (auto it = unplugged_.begin(); it != unplugged_.end();) {
            const int64_t backMs = plugBackMs_[it->modality];
            const bool cameBackSoon = backMs >= it->atMs && backMs - it->atMs < kLostAfterMs;
            if (cameBackSoon || !announced_[{it->connection, it->uri}] || dm_.Connection() != it->connection) {
                it = unplugged_.erase(it);
                continue;
            }
            if (now - it->atMs > kUnplugRemovalBoundMs) {
                finding = {"removal-late", std::string(it->modality == 0 ? "the scanner" : "the iris unit") + " on " +
                                               it->uri + " was unplugged " + std::to_string(now - it->atMs) +
                                               " ms ago and not reported removed to the DM (" + InterlockWords() + ")", ""};
                return false;
            }
            ++it;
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
                                                 std::to_string(kDetectionIntervalMs) + " ms)" + RecentProbes(probes, probesSeen_[modality]), ""};
                    return false;
                }
                lastDetectionProbeMs_[modality] = probe.atMs;
            }
        }
        return true;
    }

    // The library's last asks, for a finding.
    static std::string LastProbes(int modality) {
        const std::vector<fakezarn::ScriptedLibrary::Probe> probes = Library(modality).Probes();
        return probes.empty() ? "; no asks" : RecentProbes(probes, probes.size() - 1);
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

    // Per DM connection and device URI: one Arrival for each ConnectResponse at most; every
    // ConnectResponse announces (or a Removal follows) each device the DM heard arrive and not go,
    // soon after it; and a device removed while the connection that heard of its arrival stays up
    // is announced removed on it.
    bool CheckDmPairs(Finding& finding, bool final) {
        if (!TakeDmEvents(finding)) return false;
        const int64_t nowMs = SteadyNowMs();
        for (auto it = owedAnnouncements_.begin(); it != owedAnnouncements_.end();) {
            if (it->key.first != dm_.Connection()) {
                it = owedAnnouncements_.erase(it);
                continue;
            }
            if (nowMs - it->answeredMs > kToldBoundMs) {
                finding = {"dm-answered", "the DM's ConnectResponse " + std::to_string(nowMs - it->answeredMs) +
                                              " ms ago did not announce the device on " + it->key.second +
                                              " that it had heard arrive (" + InterlockWords() + ")",
                           ""};
                return false;
            }
            ++it;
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
                finding = {"dm-pairs", "the device on " + it->uri + " was removed without a Removal to the DM", ""};
                return false;
            }
            ++it;
        }
        return true;
    }

    bool Check(Finding& finding) {
        if (StreamRecord::Instance().Overlaps() != 0) {
            finding = {"streams-together", StreamRecord::Instance().FirstOverlap() + " (" + InterlockWords() + ")", ""};
            return false;
        }
        if (!Noted(late_).empty()) {
            finding = {"late-answer", Noted(late_), ""};
            return false;
        }
        // A capture whose device went has ended with it, and the client connects to the next one.
        if (client_.fd() >= 0 && core_->GetDeviceURI(1) != clientUri_) {
            client_.Close();
            clientUri_.clear();
            NoteCapture(1, false);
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
                                                             {"iris-late", Noted(irisLate_)},
                                                             {"removal-late", Noted(removalLate_)},
                                                             {"arrival-late", Noted(arrivalLate_)},
                                                             {"reconnect-late", Noted(reconnectLate_)},
                                                             {"close-order", Noted(closeOrder_)},
                                                             {"long-hold", Noted(longHold_)}};
        for (const auto& [kind, what] : noted) {
            if (what.empty()) continue;
            finding = {kind, what, ""};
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
                finding = {"held-added", "device " + std::to_string(modality) + " added while held", ""};
                return false;
            }
        }
        // An installed scanner has its library initialised: nothing released the session it uses
        // (read around its URI with no initialisation between: the same device throughout).
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        const size_t sessions = fp.Sessions().size();
        const std::string installed = core_->GetDeviceURI(0);
        if (!installed.empty() && !fp.Initialised() && core_->GetDeviceURI(0) == installed &&
            fp.Sessions().size() == sessions) {
            finding = {"library-released",
                       "the scanner installed on " + installed + " has its library released (not initialised): no "
                           "capture on it can stream, and its unplugging is not reported (" + InterlockWords() + ")",
                       ""};
            return false;
        }
        // An installed scanner whose last calibration ran on the empty platen keeps the exposure
        // of the empty platen as its full mode's (read twice around: the same device throughout).
        const std::string uri = core_->GetDeviceURI(0);
        if (!uri.empty()) {
            const int fullMode = fp.FullModeExposure();
            const bool onEmpty = fp.LastCalibrationOnEmptyPlaten() && !fp.Calibrating();
            if (onEmpty && fullMode != fp.CleanExposure() && core_->GetDeviceURI(0) == uri) {
                finding = {"exposure-kept", "the scanner was installed with the full-mode exposure " +
                                                std::to_string(fullMode) + " (the empty platen's is " +
                                                std::to_string(fp.CleanExposure()) + ")", ""};
                return false;
            }
        }
        return CheckDmPairs(finding, false) && CheckUnplugRemovals(finding) && CheckOpenController(finding) &&
               CheckDecisionsTold(finding);
    }

    // The open controller hears soon that a device whose removal was decided goes (it is told the
    // device without its URI, connecting, gone, or another device), unless a controller connected in
    // its place meanwhile (its connect report is looked at by ControllerConnects) or an unplugged
    // device came back before its library could see it gone. A decided removal is forgotten once
    // its device has been released (see TakeDmEvents).
    bool CheckDecisionsTold(Finding& finding) {
        const int64_t now = SteadyNowMs();
        for (auto it = owedTold_.begin(); it != owedTold_.end();) {
            const int64_t backMs = plugBackMs_[it->modality];
            const bool cameBackSoon = it->unplugged && backMs >= it->atMs && backMs - it->atMs < kLostAfterMs;
            if (it->generation != controllerGeneration_ || !openController_.IsOpen() || cameBackSoon ||
                ToldGoneSince(it->modality, it->uri, it->atMs)) {
                it = owedTold_.erase(it);
                continue;
            }
            const int64_t boundMs = kToldBoundMs + (it->unplugged ? kLostAfterMs : 0);
            if (now - it->atMs > boundMs) {
                finding = {"controller-told", std::string(it->modality == 0 ? "the scanner" : "the iris unit") + " on " +
                                                  it->uri + (it->unplugged ? ", unplugged " : ", stopped ") +
                                                  std::to_string(now - it->atMs) +
                                                  " ms ago, is still told running to the open controller (" +
                                                  InterlockWords() + ")",
                           ""};
                return false;
            }
            ++it;
        }
        for (auto it = decided_.begin(); it != decided_.end();) {
            if (LibraryReleases(it->modality) != it->releases) it = decided_.erase(it);
            else ++it;
        }
        return true;
    }

    // The open controller was told at or after `sinceMs` that the device of a modality on `uri` does
    // not run: without its URI (connecting or not), removed, or another device's URI.
    bool ToldGoneSince(int modality, const std::string& uri, int64_t sinceMs) {
        for (const OpenController::Told& told : openController_.Documents()) {
            if (told.atMs < sinceMs) continue;
            const char kind = ToldKind(told.document, modality);
            if (kind == 'n' || kind == 'r' || kind == 'c') return true;
            if (kind == 'u' && told.document.find("deviceURI=\"" + uri + "\"") == std::string::npos) return true;
        }
        return false;
    }

    // Both plugged in, the platen empty, no capture: the devices not held arrive by themselves,
    // the held ones after a Start, and the DM hears of both.
    bool FinalArrival(Finding& finding) {
        FakeFpLibrary::Instance().SetHandOnPlaten(false);
        for (int modality : {0, 1}) Plug(modality);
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
                                         ", iris unit " + std::to_string(static_cast<int>(hold_[1])) + "): " + uris(), ""};
            return false;
        }
        for (int modality : {0, 1}) {
            if (hold_[modality] != Hold::No) core_->StartDeviceCallback(modality);
            hold_[modality] = Hold::No;
        }
        const bool all = PumpUntil([&] { return arrived(true); }, 30000);
        if (!Check(finding)) return false;
        if (!all) {
            finding = {"no-arrival", uris(), ""};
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
            finding = {"dm-pairs", "no Arrival on the DM's connection for " + uris(), ""};
            return false;
        }
        PumpUntil([this] { return removed_.empty() || (CheckDmPairsQuiet(), removed_.empty()); }, kDmRemovalBoundMs);
        return CheckDmPairs(finding, true);
    }

    // Takes the DM's new Arrivals, Removals and ConnectResponses in: which device URI is announced
    // on which connection, and of which modality (the iris unit's model is "Egret"); what every
    // ConnectResponse owes (an Arrival, or a Removal, of each device the DM heard arrive and not
    // go). Each ConnectResponse announces each device at most once: a device arrives on a connection
    // (one device: from its Arrival to its Removal) no more often than the DM answered on it.
    bool TakeDmEvents(Finding& finding) {
        const std::vector<SequenceDm::Event> events = dm_.Events();
        for (; dmEventsSeen_ < events.size(); ++dmEventsSeen_) {
            const SequenceDm::Event& event = events[dmEventsSeen_];
            if (event.document == SequenceDm::kAnswered) {
                ++answers_[event.connection];
                for (const auto& [key, announced] : announced_)
                    if (announced && key.first == event.connection) owedAnnouncements_.push_back({key, event.atMs});
                continue;
            }
            const std::string uri = UriOf(event.document);
            const bool arrival = event.document.find("<Arrival ") != std::string::npos;
            if (!arrival && event.document.find("<Removal ") == std::string::npos) continue;
            const auto key = std::make_pair(event.connection, uri);
            // A Removal ends the device on the URI: an Arrival after it is of a device added since (a
            // new device may be given the URI of one that went, the other modality's too).
            if (!arrival) arrivals_[key] = 0;
            if (arrival && ++arrivals_[key] > answers_[event.connection]) {
                finding = {"dm-pairs", "Arrival " + std::to_string(arrivals_[key]) + " of " + uri + " after " +
                                           std::to_string(answers_[event.connection]) +
                                           " ConnectResponses on its connection: " + event.document,
                           ""};
                return false;
            }
            // An Arrival or a Removal of the device is what the answers before it owe.
            for (auto it = owedAnnouncements_.begin(); it != owedAnnouncements_.end();) {
                if (it->key == key && it->answeredMs <= event.atMs) it = owedAnnouncements_.erase(it);
                else ++it;
            }
            // A DM that connected after the removal of a device was decided hears nothing of it:
            // not while the device is still open (its library not released since the decision).
            for (const Decided& decided : decided_) {
                if (!arrival || decided.uri != uri || event.connection <= decided.connection ||
                    event.releases[decided.modality] != decided.releases)
                    continue;
                finding = {"dm-told", "the DM connected (connection " + std::to_string(event.connection) +
                                          ") after the removal of the device on " + uri + " was decided (connection " +
                                          std::to_string(decided.connection) + ") heard its arrival: " + event.document,
                           ""};
                return false;
            }
            announced_[key] = arrival;
            if (arrival) modalityOf_[uri] = event.document.find("deviceModel=\"Egret\"") != std::string::npos ? 1 : 0;
        }
        return true;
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
    SequenceDm dm_{seed_};
    int configPort_ = 0;
    std::unique_ptr<TestAppData> appData_;
    std::unique_ptr<CNavikVdm> core_;
    XmlPeer client_;
    std::string clientUri_;
    XmlPeer fpClient_;  // an enrolment client on the scanner's device channel
    OpenController openController_;
    // The open controller's connect report was read by then (steady-clock ms); the scanner's
    // connects, the open controller's reports of the scanner and the DM's documents looked at.
    int64_t controllerSinceMs_ = 0;
    size_t sessionsChecked_ = 0, toldChecked_ = 0, arrivalsChecked_ = 0;
    // An enrolment client's capture of each modality may stream, and when one last did.
    std::atomic<bool> captureOn_[2] = {false, false};
    std::atomic<int64_t> captureLastMs_[2] = {0, 0};
    // When each device was last unplugged (clock and steady ms), the library's asks by then and
    // whether the open controller had last been told it was there, and that it connects; when it
    // was last plugged in.
    struct Away {
        int64_t clockMs = 0;
        int64_t realMs = 0;
        size_t probes = 0;
        bool toldThere = false;
        bool toldConnecting = false;
    };
    Away away_[2];
    int64_t plugBackMs_[2] = {0, 0};
    // Installed devices unplugged whose Removal the DM is owed.
    struct Unplugged {
        int modality;
        std::string uri;
        int connection;
        int64_t atMs;
    };
    std::vector<Unplugged> unplugged_;
    int requests_ = 0;
    Hold hold_[2] = {Hold::No, Hold::No};
    size_t absentMark_[2] = {0, 0};  // the library's asks before the last Stop took effect
    int64_t holdSinceMs_[2] = {0, 0};  // the clock when the last Stop or Start took effect
    bool plugged_[2] = {true, true};
    // Findings noted on other threads (the abort observer, a second request thread).
    std::mutex notesMutex_;
    std::string late_, wrongTold_, lookRunsOn_, givenUp_, irisLate_, removalLate_, arrivalLate_, reconnectLate_,
        closeOrder_, longHold_;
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
    // ConnectResponses per DM connection; Arrivals per connection and device URI since its last
    // Removal; the announcements the ConnectResponses owe (each device heard arrive and not go, from
    // the answer's moment).
    std::map<int, int> answers_;
    std::map<std::pair<int, std::string>, int> arrivals_;
    struct OwedAnnouncement {
        std::pair<int, std::string> key;
        int64_t answeredMs;
    };
    std::vector<OwedAnnouncement> owedAnnouncements_;
    std::map<std::string, int> modalityOf_;  // the modality of every device URI announced
    std::string lastUri_[2];
    std::vector<Removed> removed_;
    // Removals decided of devices the DM heard arrive: the device's URI, the DM connection and the
    // library's releases at the decision (see NoteDecision, TakeDmEvents).
    struct Decided {
        int modality;
        std::string uri;
        int connection;
        int releases;
    };
    std::vector<Decided> decided_;
    // What the open controller is owed after a decided removal (see CheckDecisionsTold); the open
    // controller's generation changes with every connect.
    struct OwedTold {
        int modality;
        std::string uri;
        int64_t atMs;  // steady-clock ms of the decision
        int generation;
        bool unplugged;
    };
    std::vector<OwedTold> owedTold_;
    int controllerGeneration_ = 0;
    std::atomic<bool> ending_{false};
    // When the operator's Stop (or a Restart) of the scanner was last sent (steady-clock ms; -1
    // none): it ends an add that runs.
    std::atomic<int64_t> scannerStopSentMs_{-1};
    std::atomic<bool> ticking_{true};
    std::thread ticker_;
};

int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

TEST(CoreSequenceSearch, RandomOrdersOfEventsKeepTheInvariants) {
    ScopedConnectLimit limit(1000);  // an add with a hand on the glass runs out of time in a second
    const int seeds = EnvInt("TESSIK_SEQUENCE_SEEDS", 5);
    const int first = EnvInt("TESSIK_SEQUENCE_FIRST_SEED", 1);
    const int steps = EnvInt("TESSIK_SEQUENCE_STEPS", 30);
    const bool keepGoing = EnvInt("TESSIK_SEQUENCE_KEEP_GOING", 0) != 0;
    meetingMaxMs.store(EnvInt("TESSIK_SEQUENCE_MEET_MS", 15));
    CNavikVdm::SetMeetingHook(&MeetWithDelay);
    // The core's log lines of the detail level of its decisions go to the ring a finding shows.
    const int savedLevel = currentLevel.load();
    currentLevel.store(LOGLEVEL_DBG1);
    SetLogTap(&LogRing::Tap);
    int failed = 0;
    for (int seed = first; seed < first + seeds; ++seed) {
        meetingSeed.store(static_cast<uint32_t>(seed));
        LogRing::Clear();
        Finding finding;
        std::string trace;
        bool passed = false;
        {
            auto sequence = std::make_unique<Sequence>(static_cast<uint32_t>(seed));
            passed = sequence->Run(steps, finding, trace);
            // A teardown that waits for ever (a look whose calibration never ends) ends the program
            // with the seed.
            StuckWatch watch(kStuckMs, "seed " + std::to_string(seed) + ": stuck in the teardown" +
                                           (passed ? std::string() : " after " + finding.kind + ": " + finding.what) +
                                           "\n  steps: " + trace);
            sequence.reset();
        }
        std::printf("seed %d: %s%s\n", seed, passed ? "clean" : finding.kind.c_str(),
                    std::getenv("TESSIK_SEQUENCE_TRACE") != nullptr ? ("  " + trace).c_str() : "");
        std::fflush(stdout);
        if (!passed) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << ": " << finding.kind << ": " << finding.what << "\n  steps: " << trace
                          << "\n  recent log:" << finding.log;
            if (!keepGoing) break;
        }
    }
    SetLogTap(nullptr);
    currentLevel.store(savedLevel);
    CNavikVdm::SetMeetingHook(nullptr);
    std::printf("sequence search: %d seeds of %d steps from seed %d, %d failed\n", seeds, steps, first, failed);
}

}  // namespace
