// The core object on its manual clock: the heartbeat's loss limit and the request-id clean-up run
// through minutes of the clock's time in no real time; the iris side found, added, calibrated,
// lost and found again over the scripted iris library, with a DM and a controller on loopback; the
// two clocks themselves.
#include "NavikVdm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceChannelTest.h"
#include "FakeZarn.h"
#include "LogCapture.h"
#include "ScopedConnectLimit.h"
#include "TableIrisDevice.h"
#include "TestAppData.h"
#include "VdmClock.h"
#include "XmlPeer.h"
#include "platform/ThreadName.h"
#include "runtime/Log.h"

namespace {

using fakezarn::FakeFpLibrary;
using fakezarn::FakeIrisLibrary;

// Bound of a wait for something that must come (a DM document, a library call, the core's threads
// reaching their waits): long, since it costs time only when the test fails; a loaded machine or
// ThreadSanitizer takes seconds where a quiet machine takes milliseconds.
constexpr int kComesMs = 60000;

struct AddUnderAHand;

// The core object on a manual clock, its DM on a loopback listener and its configuration.
class CoreTest : public ::testing::Test {
protected:
    void Start(const std::string& enabled, int interval = 60) {
        configPort = FreeLoopbackPort();
        // The program folder of an earlier start goes first: its end clears the folder setting.
        appData.reset();
        appData = std::make_unique<TestAppData>(
            "VdmIP = 127.0.0.1\nDmIP = 127.0.0.1\nDmPort = " + std::to_string(dm.port()) +
            "\nVdmListenPort = " + std::to_string(configPort) + "\nDeviceDetectionInterval = " +
            std::to_string(interval) + "\n" + enabled);
        core = std::make_unique<CNavikVdm>();
        core->SetClock(clock);
        core->SetIrisDeviceKind(irisKind);
        core->SetLookLimitMs(lookLimitMs);
        ASSERT_EQ(core->Initialize(), 1);
        ConnectDm();
    }
    // Takes the service's DM connection and its Connect.
    void ConnectDm() {
        const int fd = dm.Accept(kComesMs);
        ASSERT_GE(fd, 0);
        dmPeer = std::make_unique<XmlPeer>(fd);
        dmKept.clear();
        connectDocument = dmPeer->Read(kComesMs);
        ASSERT_NE(connectDocument.find("<Connect "), std::string::npos) << connectDocument;
    }
    void Answer(const std::string& document, const std::string& extra = "") {
        dmPeer->Send("<DeviceManagerEventResponse requestId=\"" + RequestIdOf(document) +
                     "\"><Return value=\"Success\" failureReason=\"Success\"/>" + extra +
                     "</DeviceManagerEventResponse>");
    }
    void ConnectResponse(int heartBeat) {
        dmPeer->Send("<DeviceManagerEventResponse requestId=\"" + RequestIdOf(connectDocument) + "\"><Return value=\"Success\" failureReason=\"Success\"/>"
                     "<ConnectResponse apiVersion=\"3.0.0\" vendor=\"V\" dmName=\"DM\" dmVersion=\"1\" heartBeat=\"" +
                     std::to_string(heartBeat) + "\"/></DeviceManagerEventResponse>");
    }
    // The next DM document holding `element`; empty when none came. Documents of other kinds are
    // kept, in their order, for the calls that ask for them: the service sends its Pings, Arrivals
    // and Removals from different threads, in whatever order they meet.
    // An empty `element` takes the next document of any kind.
    std::string NextDm(const std::string& element, int timeoutMs = kComesMs) {
        const std::string tag = element.empty() ? "<" : "<" + element + " ";
        for (auto it = dmKept.begin(); it != dmKept.end(); ++it) {
            if (it->find(tag) == std::string::npos) continue;
            std::string document = std::move(*it);
            dmKept.erase(it);
            return document;
        }
        for (;;) {
            std::string document = dmPeer->Read(timeoutMs);
            if (document.empty() || document.find(tag) != std::string::npos) return document;
            dmKept.push_back(std::move(document));
        }
    }
    // The DM's next Arrival or Removal within `ms`, the Pings on the way answered; empty when none
    // came.
    std::string NextDeviceDocument(int ms) {
        for (;;) {
            const std::string document = NextDm("", ms);
            if (document.empty()) return document;
            if (document.find("<Ping ") != std::string::npos) {
                Answer(document);
                continue;
            }
            if (document.find("<Arrival ") != std::string::npos || document.find("<Removal ") != std::string::npos)
                return document;
        }
    }
    // Waits until the scanner's exposure has climbed `steps` above the empty platen's (a calibration
    // under a hand); false after 20 s.
    static bool WaitForAClimb(FakeFpLibrary& fp, int steps) {
        for (int i = 0; i < 4000; ++i) {
            if (fp.Exposure() >= fp.CleanExposure() + steps) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The next detection pass: the clock moves past the pending waits (heartbeat, clean-up,
    // detection) and the heartbeat's Ping is answered.
    void NextPass() {
        ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
        clock->Advance(60000);
        Answer(NextDm("Ping"));
    }
    // Both scripted libraries installed afresh, the scanner's with `script`.
    FakeFpLibrary& InstallBothLibraries(const fakezarn::FpScript& script = {}) {
        FakeFpLibrary::Install();
        FakeFpLibrary::Instance().Reset(script);
        FakeIrisLibrary::Install();
        FakeIrisLibrary::Instance().Reset();
        return FakeFpLibrary::Instance();
    }
    // The scripted libraries installed (the scanner's with `script`), with a hand on the scanner's
    // glass: the scanner's calibration runs until the hand is lifted or an abort ends it.
    FakeFpLibrary& InstallHandOnTheGlass(fakezarn::FpScript script = {}) {
        script.handOnPlaten = true;
        return InstallBothLibraries(script);
    }
    // InstallHandOnTheGlass, with a connect limit of half a second (an add runs out of time on the
    // hand at once) and looks that run for `lookMs` unless something ends them.
    FakeFpLibrary& CoverThePlaten(int lookMs, const fakezarn::FpScript& script = {}) {
        connectLimit.emplace(500);
        lookLimitMs = lookMs;
        return InstallHandOnTheGlass(script);
    }
    // Both devices on the scripted libraries (CoverThePlaten first), the iris unit announced, and the
    // scanner's add run out of time under the hand, with a look at its platen begun.
    void StartBothWithALook() {
        Start("Fingerprint = 1\nIris = 1\n");
        ConnectResponse(20);
        ASSERT_EQ(AttributeOf(NextDm("Arrival"), "deviceModel"), "Egret");
        FakeFpLibrary& fp = FakeFpLibrary::Instance();
        fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
        ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 2);  // the add's and the look's
    }
    // The operator's Stop with hold of the added scanner, its DM Removal, and the removal's end (with
    // its report to the controllers) once its URI is gone.
    void StopTheAddedScanner() {
        ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
        ASSERT_FALSE(NextDm("Removal").empty());
        for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(0).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(core->GetDeviceURI(0), "");
    }
    // The scanner's add under a hand (the scripted library's calibration climbs until the hand is
    // lifted; the add's limit is two minutes), begun after the iris unit was added and announced,
    // and told to the open controller as connecting.
    void AddTheScannerUnderAHand(AddUnderAHand& add, const fakezarn::FpScript& script = {});
    // The scanner's add runs (its DeviceStatus is 1 until it has installed its device or given up).
    bool ScannerAdding() {
        core->statusLock.lock();
        const bool running = core->captureInterlock.fpDeviceStatus == 1;
        core->statusLock.unlock();
        return running;
    }
    // The scanner alone on the scripted library, added and announced to the DM.
    void StartScannerAnnounced() {
        FakeFpLibrary::Install();
        FakeFpLibrary::Instance().Reset();
        Start("Fingerprint = 1\nIris = 0\n");
        ConnectResponse(20);
        ASSERT_EQ(AttributeOf(NextDm("Arrival"), "deviceModel"), "PloverA");
    }
    // Both devices on the scripted libraries (the scanner's with `script`), added and announced to
    // the DM; no detection pass for ten minutes after.
    void StartBothAnnounced(const fakezarn::FpScript& script = {}) {
        InstallBothLibraries(script);
        Start("Fingerprint = 1\nIris = 1\n", 600);
        ConnectResponse(20);
        ASSERT_FALSE(NextDm("Arrival").empty());
        ASSERT_FALSE(NextDm("Arrival").empty());
    }
    // The DM answers the service's next Ping with a ConnectResponse, as a DM may answer any of its
    // requests (the clock moves on a heartbeat at a time until a Ping comes).
    void AnswerAPingWithAConnectResponse() {
        std::string ping = NextDm("Ping", 100);
        for (int i = 0; i < 100 && ping.empty(); ++i) {
            clock->Advance(10000);
            ping = NextDm("Ping", 100);
        }
        ASSERT_FALSE(ping.empty()) << "no Ping to answer";
        Answer(ping, "<ConnectResponse apiVersion=\"3.0.0\" vendor=\"V\" dmName=\"DM\" dmVersion=\"1\" heartBeat=\"20\"/>");
    }
    // A worker of the core's pool waits on the clock (within `ms` of real time).
    bool AwaitAPoolWorkersWait(int ms) {
        for (int waited = 0; waited < ms; waited += 40) {
            for (int worker = 1; worker <= 4; ++worker)
                if (clock->AwaitWaitOf("pool-" + std::to_string(worker), 10)) return true;
        }
        return false;
    }
    // The DM connection dropped by the DM: true once the service has connected again (and sent its
    // Connect) with the clock moved on by at most `clockMs`, a second at a time, each once a worker
    // of the pool waits on the clock (the reconnect's pause of a second, when nothing holds it up).
    bool DropAndReconnectDm(int clockMs) {
        dmPeer.reset();
        int fd = -1;
        for (int advanced = 0; fd < 0 && advanced < clockMs && AwaitAPoolWorkersWait(kComesMs); advanced += 1000) {
            clock->Advance(1000);
            fd = dm.Accept(10000);
        }
        if (fd < 0) return false;
        dmPeer = std::make_unique<XmlPeer>(fd);
        dmKept.clear();
        connectDocument = dmPeer->Read(kComesMs);
        return connectDocument.find("<Connect ") != std::string::npos;
    }
    void TearDown() override {
        if (core) core->Terminate();
        core.reset();
        FakeIrisLibrary::Instance().Reset();
        FakeFpLibrary::Instance().Reset();
        appData.reset();
    }

    std::shared_ptr<CManualClock> clock = std::make_shared<CManualClock>(static_cast<int64_t>(std::time(nullptr)));
    IrisDeviceKind irisKind = TableIrisKind();  // set before Start
    XmlListener dm;
    int lookLimitMs = CNavikVdm::kLookLimitMs;
    std::optional<ScopedConnectLimit> connectLimit;
    int configPort = 0;
    std::unique_ptr<TestAppData> appData;
    std::unique_ptr<CNavikVdm> core;
    std::unique_ptr<XmlPeer> dmPeer;
    std::deque<std::string> dmKept;  // documents read from the DM connection that no call asked for yet
    std::string connectDocument;
};

struct LossCase {
    int heartBeat;      // the DM's value
    int intervalS;      // Ping interval: half of it, at least 1 s
    int pingsBeforeLoss;
    int64_t lostAtS;    // first Ping wake-up past the loss limit max(10 x interval, 300)
};

class PingLossTest : public CoreTest, public ::testing::WithParamInterface<LossCase> {};

// A silent DM: Pings every interval of the clock, the loss strictly after the limit, one reconnect
// 1 s after it; the unanswered Pings' ids are dropped by the clean-up at 300 s, not before.
TEST_P(PingLossTest, SilentDmIsLostAfterTheLimitAndReconnected) {
    const LossCase c = GetParam();
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    Start("Fingerprint = 0\nIris = 0\n");
    const int64_t start = clock->NowMs();
    ConnectResponse(c.heartBeat);
    std::string ping = NextDm("Ping");
    ASSERT_FALSE(ping.empty());
    const std::string firstId = RequestIdOf(ping);
    const int channel = core->GetDmSocket().GetChannelId();
    EXPECT_EQ(core->GetDmSocket().FindSentRequestId(channel, firstId), MID_Ping);
    int pings = 1;
    while (clock->NowMs() - start < c.lostAtS * 1000LL) {
        // The heartbeat and the clean-up wait on the clock.
        ASSERT_TRUE(clock->AwaitPendingWaits(2, kComesMs));
        if ((clock->NowMs() - start) / 1000 == 290) {
            EXPECT_EQ(core->GetDmSocket().FindSentRequestId(channel, firstId), MID_Ping);
        }
        clock->Advance(c.intervalS * 1000LL);
        if (clock->NowMs() - start < c.lostAtS * 1000LL) {
            ASSERT_FALSE(NextDm("Ping").empty()) << "at " << (clock->NowMs() - start) / 1000 << " s";
            ++pings;
        }
        if ((clock->NowMs() - start) / 1000 == 300) {
            // The clean-up ran at 300 s: the first Ping's id (sent at 0 s) is gone.
            for (int i = 0; i < kComesMs / 5 && core->GetDmSocket().FindSentRequestId(channel, firstId) == MID_Ping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(core->GetDmSocket().FindSentRequestId(channel, firstId), MID_Unknown);
        }
    }
    EXPECT_EQ(pings, c.pingsBeforeLoss);
    ASSERT_TRUE(dmPeer->ClosedByPeer(5000));
    EXPECT_FALSE(core->IsDmConnected());
    // The reconnect waits 1 s of the clock.
    EXPECT_EQ(dm.Accept(300), -1);
    ASSERT_TRUE(clock->AwaitPendingWaits(2, kComesMs));
    clock->Advance(1000);
    ConnectDm();
    EXPECT_TRUE(core->IsDmConnected());
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, PingLossTest,
                         ::testing::Values(LossCase{20, 10, 31, 310},    // limit 300 s
                                           LossCase{9, 4, 76, 304},      // half of an odd value
                                           // The largest value a DM can send: no overflow.
                                           LossCase{2147483647, 1073741823, 11, 11811160053LL},
                                           LossCase{120, 60, 11, 660},   // limit 600 s
                                           LossCase{1, 1, 301, 301}),   // 0 s asked, 1 s kept
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                             return "HeartBeat" + std::to_string(info.param.heartBeat);
                         });

// A DM that answers keeps the connection however long the clock runs.
TEST_F(CoreTest, AnsweringDmIsKept) {
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    Start("Fingerprint = 0\nIris = 0\n");
    ConnectResponse(20);
    const int channel = core->GetDmSocket().GetChannelId();
    for (int i = 0; i < 40; ++i) {
        const std::string ping = NextDm("Ping");
        ASSERT_FALSE(ping.empty()) << i;
        Answer(ping);
        // A real DM's answer arrives within milliseconds of a 10 s heartbeat. The manual clock
        // moves on as fast as this loop runs, so the clock waits until the service has read the
        // answer (its Ping is no longer awaited); otherwise a service thread that lags a few
        // milliseconds behind would see minutes of the clock pass without an answer.
        for (int polls = 0; polls < kComesMs / 5 && core->GetDmSocket().FindSentRequestId(channel, RequestIdOf(ping)) == MID_Ping;
             ++polls)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(core->GetDmSocket().FindSentRequestId(channel, RequestIdOf(ping)), MID_Unknown) << i;
        ASSERT_TRUE(clock->AwaitPendingWaits(2, kComesMs));
        clock->Advance(10000);
    }
    EXPECT_TRUE(core->IsDmConnected());
}

std::string Attribute(const std::string& document, const std::string& name) {
    const std::string key = name + "=\"";
    const size_t at = document.find(key);
    if (at == std::string::npos) return "<none>";
    return document.substr(at + key.size(), document.find('"', at + key.size()) - at - key.size());
}

// The heartbeat's first line names the interval the Pings actually keep: half the DM's value, at
// least a second.
TEST_F(CoreTest, PingIntervalIsLoggedAsKept) {
    struct {
        int heartBeat;
        int intervalMs;
    } const cases[] = {{0, 1000}, {1, 1000}, {3, 1000}, {9, 4000}};
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    for (const auto& c : cases) {
        LogCapture log;
        Start("Fingerprint = 0\nIris = 0\n");
        ConnectResponse(c.heartBeat);
        ASSERT_FALSE(NextDm("Ping").empty()) << c.heartBeat;
        ASSERT_EQ(core->Terminate(), 1);
        core.reset();
        const std::string text = log.Read("TessikVdm");
        EXPECT_NE(text.find("INFO   : CNavikVdm::CPing::run: Start sending Ping message to Device Manager every: " +
                            std::to_string(c.intervalMs) + " milliseconds."),
                  std::string::npos)
            << c.heartBeat;
        EXPECT_EQ(text.find("every: 0 milliseconds"), std::string::npos) << c.heartBeat;
    }
}

// A DM that closes the connection is lost at once, however long the heartbeat it asked for: the
// heartbeat thread's wait does not hold the loss up. The clock stands still until the reconnect's
// 1 s wait, so nothing here waits for a Ping interval to pass. A device added after the loss is
// announced to the new connection's ConnectResponse, not before it.
class DmCloseTest : public CoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(DmCloseTest, ClosedDmIsLostAtOnceAndReconnected) {
    LogCapture log;
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    FakeIrisLibrary::Instance().Reset();
    FakeIrisLibrary::Instance().SetConnected(false);
    Start("Fingerprint = 0\nIris = 1\n");
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    auto nextDeviceManager = [&controller]() -> std::string {
        for (std::string document = controller.Read(5000); !document.empty(); document = controller.Read(5000)) {
            if (document.find("<DeviceManager ") != std::string::npos) return Attribute(document, "deviceManagerURI");
        }
        return "<no event>";
    };
    const std::string uri = nextDeviceManager();
    ASSERT_EQ(uri, "127.0.0.1:" + std::to_string(dm.port()));
    ConnectResponse(GetParam());
    ASSERT_FALSE(NextDm("Ping").empty());
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));  // heartbeat, clean-up and detection wait on the clock

    dmPeer->Close();
    // A controller that connects while the connect task runs hears of the DM twice: when it
    // connects and from the task.
    std::string lostURI = nextDeviceManager();
    if (lostURI == uri) lostURI = nextDeviceManager();
    EXPECT_EQ(lostURI, "");
    EXPECT_FALSE(core->IsDmConnected());
    // The reconnect waits 1 s of the clock, not the heartbeat's interval.
    EXPECT_EQ(dm.Accept(300), -1);
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));  // clean-up, detection and the reconnect
    clock->Advance(1000);
    ASSERT_NO_FATAL_FAILURE(ConnectDm());
    EXPECT_TRUE(core->IsDmConnected());
    EXPECT_EQ(nextDeviceManager(), uri);

    // The iris unit plugged in and added before the DM answers the new Connect.
    FakeIrisLibrary::Instance().SetConnected(true);
    ASSERT_TRUE(clock->AwaitPendingWaits(2, kComesMs));  // clean-up and detection
    clock->Advance(60000);
    std::string deviceURI;
    for (int polls = 0; polls < kComesMs / 10 && deviceURI.empty(); ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        deviceURI = core->GetDeviceURI(1);
    }
    ASSERT_NE(deviceURI, "");
    EXPECT_EQ(NextDm("Arrival", 300), "") << "Arrival before the ConnectResponse";
    ConnectResponse(GetParam());
    EXPECT_EQ(Attribute(NextDm("Arrival"), "deviceURI"), deviceURI);

    ASSERT_EQ(core->Terminate(), 1);
    const std::string text = log.Read("TessikVdm");
    const std::string lost = "WARNING: CNavikVdm::HandleDmConnectionLost: Connection lost with Device Manager.";
    const size_t first = text.find(lost);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(lost, first + 1), std::string::npos) << "lost more than once";
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, DmCloseTest, ::testing::Values(2147483647, 120),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// How many threads of this process the system shows under `name`.
int ThreadsNamed(const std::string& name) {
    int count = 0;
    for (const platform::ThreadInfo& info : platform::ProcessThreads()) count += info.name == name;
    return count;
}

// Waits (up to kComesMs) until the system shows `count` threads named `name`.
bool AwaitThreadsNamed(const std::string& name, int count) {
    for (int polls = 0; polls < kComesMs / 10; ++polls) {
        if (ThreadsNamed(name) == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The heartbeat, detection and clean-up run as threads of the runtime under their own names:
// each is started with the runtime's log lines, shown by the system, and ended and joined at
// termination; the pool's workers and the two channels' loops are named as well.
TEST_F(CoreTest, BackgroundThreadsAreNamedRuntimeThreads) {
    LogCapture log;
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    Start("Fingerprint = 1\nIris = 0\n");
    EXPECT_TRUE(AwaitThreadsNamed("CDetectDevices", 1));
    EXPECT_EQ(ThreadsNamed("CPing"), 0);  // not before the DM's ConnectResponse
    ConnectResponse(20);
    EXPECT_TRUE(AwaitThreadsNamed("CPing", 1));
    EXPECT_TRUE(AwaitThreadsNamed("CCleanRequestId", 1));  // the system keeps 15 bytes
    // A thread takes its creator's name until it names itself: a thread just started from a pool
    // worker shows that worker's name for a moment, so each count is awaited.
    for (const char* name : {"pool-1", "pool-2", "pool-3", "pool-4", "pool-dispatch", "sk-DM", "sk-Config"}) {
        const bool found = AwaitThreadsNamed(name, 1);
        std::string listed;
        for (const platform::ThreadInfo& info : platform::ProcessThreads()) listed += info.name + ", ";
        EXPECT_TRUE(found) << name << " in " << listed;
    }
    ASSERT_EQ(core->Terminate(), 1);
    for (const char* name : {"CPing", "CDetectDevices", "CCleanRequestId"}) EXPECT_EQ(ThreadsNamed(name), 0) << name;
    const std::string text = log.Read("TessikVdm");
    for (const std::string name : {"CPing", "CDetectDevices", "CCleanRequestIds"}) {
        EXPECT_NE(text.find("DBG2   : thread_starter: " + name + ": started, tid:"), std::string::npos) << name;
        EXPECT_NE(text.find("DBG2   : thread_starter: " + name + ": ended, tid:"), std::string::npos) << name;
        EXPECT_NE(text.find("DBG2   : Thread::join: " + name + ": joined thread successfully"), std::string::npos)
            << name;
    }
}

// With neither modality enabled the detection thread ends at once, without a detection pass.
TEST_F(CoreTest, DetectionThreadEndsWithoutModalities) {
    LogCapture log;
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    Start("Fingerprint = 0\nIris = 0\n");
    ASSERT_EQ(core->Terminate(), 1);
    const std::string text = log.Read("TessikVdm");
    EXPECT_NE(text.find("thread_starter: CDetectDevices: ended, tid:"), std::string::npos) << text;
    EXPECT_EQ(text.find("CheckConnected"), std::string::npos) << text;
}

// The iris unit: found with two cameras, added, announced, calibrated; unplugged: removed and
// reported gone; plugged in again: found at the next detection pass.
TEST_F(CoreTest, IrisUnitIsAddedCalibratedLostAndFoundAgain) {
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    FakeIrisLibrary::Instance().Reset();
    Start("Fingerprint = 0\nIris = 1\n");
    ConnectResponse(20);
    const std::string arrival = NextDm("Arrival");
    ASSERT_FALSE(arrival.empty());
    EXPECT_EQ(Attribute(arrival, "deviceModel"), "Egret");
    EXPECT_NE(arrival.find("\"TwoIris\""), std::string::npos) << arrival;
    const std::string uri = core->GetDeviceURI(1);
    EXPECT_EQ(Attribute(arrival, "deviceURI"), uri);
    EXPECT_EQ(FakeIrisLibrary::Instance().Count("Zarn_IRIS_Main_Initialize"), 1);

    // Calibration: of the iris unit only, never during a capture, -4 when the library fails.
    EXPECT_EQ(core->CalibrateDeviceCallback(0), -2);
    EXPECT_EQ(core->CalibrateDeviceCallback(1), 0);
    EXPECT_EQ(FakeIrisLibrary::Instance().Count("Zarn_IRIS_Capture_Calibration(3)"), 1);
    core->statusLock.lock();
    core->captureInterlock.fpCapturing = 1;
    core->statusLock.unlock();
    EXPECT_EQ(core->CalibrateDeviceCallback(1), -3);
    core->statusLock.lock();
    core->captureInterlock.fpCapturing = 0;
    core->statusLock.unlock();
    FakeIrisLibrary::Instance().SetCalibrationResult(ZARN_ERR_IRIS_CALIBRATION);
    EXPECT_EQ(core->CalibrateDeviceCallback(1), -4);

    // A controller that connects learns of the unit.
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    std::string info;
    for (int i = 0; i < 5 && info.find("deviceType=\"1\"") == std::string::npos; ++i) info = controller.Read(kComesMs);
    EXPECT_EQ(Attribute(info, "deviceURI"), uri) << info;

    // Unplugged: DM Removal with the unit's URI, the controller hears it gone.
    FakeIrisLibrary::Instance().SetConnected(false);
    const std::string removal = NextDm("Removal");
    EXPECT_EQ(Attribute(removal, "deviceURI"), uri) << removal;
    std::string gone;
    for (int i = 0; i < 5 && gone.find("<Removal") == std::string::npos; ++i) gone = controller.Read(kComesMs);
    EXPECT_NE(gone.find("deviceType=\"1\""), std::string::npos) << gone;
    EXPECT_EQ(core->GetDeviceURI(1), "");

    // Plugged in again: the next detection pass adds it.
    FakeIrisLibrary::Instance().SetConnected(true);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    const std::string again = NextDm("Arrival");
    ASSERT_FALSE(again.empty());
    EXPECT_NE(Attribute(again, "deviceURI"), "<none>");

    // The controller's Stop: only modalities 0 and 1; the unit, still plugged in, is reported
    // again without a URI.
    while (!controller.Read(300).empty()) {
    }
    EXPECT_EQ(core->StopDeviceCallback(2, 0), 0);
    EXPECT_EQ(core->StopDeviceCallback(1, 0), 1);
    EXPECT_EQ(Attribute(NextDm("Removal"), "deviceURI"), Attribute(again, "deviceURI"));
    std::string report;
    for (int i = 0; i < 8 && report.find("deviceURI=\"\"") == std::string::npos; ++i) report = controller.Read(kComesMs);
    EXPECT_NE(report.find("<DeviceInfo "), std::string::npos) << report;
    EXPECT_NE(report.find("deviceType=\"1\""), std::string::npos) << report;
}

// Real milliseconds since `from`.
long long ElapsedMs(std::chrono::steady_clock::time_point from) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The next controller documents within `ms`, as one text.
std::string ControllerDocuments(XmlPeer& controller, int ms) {
    std::string all;
    for (std::string document = controller.Read(ms); !document.empty(); document = controller.Read(ms)) all += document;
    return all;
}

// Reads what a controller is told when it connects, up to its report of both modalities (a load
// may space the documents out), and whatever follows within 300 ms.
std::string ConnectReport(XmlPeer& controller) {
    std::string all;
    for (int i = 0; i < 100 && (all.find("deviceType=\"0\"") == std::string::npos ||
                                all.find("deviceType=\"1\"") == std::string::npos);
         ++i)
        all += controller.Read(100);
    return all + ControllerDocuments(controller, 300);
}

// A hand on the scanner's glass: its add runs out of time, after the iris unit's add posted by the
// same pass. A controller that connects during the add is told both devices at once; afterwards
// the scanner is not added again while the hand lies there, only looked at: at once, then at every
// pass after a look that ran out of time. A controller that connects during a look hears of the
// scanner without the library being asked. A look that finds the platen empty is the add.
TEST_F(CoreTest, HandOnTheScannerIsWaitedForWithoutBlockingTheIrisUnit) {
    FakeFpLibrary& fp = InstallHandOnTheGlass();
    ScopedConnectLimit limit(6000);
    lookLimitMs = 3000;
    TableIrisDevice::scannerInitialisationsAtConnect.store(-1);
    Start("Fingerprint = 1\nIris = 1\n");
    ConnectResponse(20);
    for (int i = 0; i < kComesMs / 5 && fp.Count("Zarn_Capture_Calibration()") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 1);

    // The add holds the core object: the controller learns what is known, before the add ends.
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    std::string told;
    for (int i = 0; i < 20 && Occurrences(told, "<DeviceInfo ") < 2; ++i) told += controller.Read(100);
    EXPECT_EQ(fp.Count("Zarn_Capture_Abort()"), 0) << "the add ended first";
    EXPECT_NE(told.find("deviceModel=\"PloverA\" deviceType=\"0\"><DeviceInfo deviceURI=\"\" isDeviceConnecting=\"true\" "
                        "isStartDeviceFailed=\"false\""),
              std::string::npos) << told;
    // The iris unit was added first: the scanner's add waited for it.
    EXPECT_EQ(TableIrisDevice::scannerInitialisationsAtConnect.load(), 0);
    EXPECT_NE(told.find("deviceModel=\"Egret\" deviceType=\"1\"><DeviceInfo deviceURI=\"127."), std::string::npos) << told;
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "Egret");

    // Out of time: no add again before the platen is empty. A look at the platen follows at once:
    // the scanner's connect, which runs out of time as the add did, without an add.
    std::string failed;
    for (int i = 0; i < 50 && failed.find("isStartDeviceFailed=\"true\"") == std::string::npos; ++i)
        failed += controller.Read(200);
    ASSERT_NE(failed.find("isStartDeviceFailed=\"true\""), std::string::npos) << failed;
    fp.WaitFor(2, "Zarn_Main_Initialize(502)", kComesMs);
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), 2);
    // A controller connecting during the look hears of the scanner without the library being
    // asked while the look has it: connecting, since a look that finds the platen empty is the add.
    controller.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int probes = fp.Count("Zarn_Main_GetConnectedScanner");
    XmlPeer second;
    ASSERT_TRUE(second.Connect(configPort));
    const std::string report = ControllerDocuments(second, 300);
    EXPECT_NE(report.find("deviceModel=\"PloverA\" deviceType=\"0\"><DeviceInfo deviceURI=\"\" isDeviceConnecting=\"true\" "
                          "isStartDeviceFailed=\"false\""),
              std::string::npos)
        << report;
    EXPECT_EQ(fp.Count("Zarn_Main_GetConnectedScanner"), probes);
    // The look runs out of time; the next pass looks again.
    ASSERT_TRUE(fp.WaitFor(2, "Zarn_Capture_Abort()", kComesMs));
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));  // heartbeat, clean-up, detection
    EXPECT_EQ(core->GetDeviceURI(0), "");
    EXPECT_EQ(NextDm("Arrival", 300), "");
    clock->Advance(60000);
    Answer(NextDm("Ping"));
    fp.WaitFor(3, "Zarn_Main_Initialize(502)", kComesMs);
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), 3);

    // The hand lifted during the look: the look finds the platen empty and is the add, with no
    // second initialisation of the scanner.
    fp.SetHandOnPlaten(false);
    const std::string fpArrival = NextDm("Arrival");
    ASSERT_FALSE(fpArrival.empty());
    EXPECT_EQ(Attribute(fpArrival, "deviceModel"), "PloverA");
    EXPECT_EQ(Attribute(fpArrival, "deviceURI"), core->GetDeviceURI(0));
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), 3);
    EXPECT_EQ(fp.Count("Zarn_Capture_RegisterCallbackPreviewImage"), 3);
    std::string added;
    for (int i = 0; i < 20 && added.find("deviceType=\"0\"><DeviceInfo deviceURI=\"127.") == std::string::npos; ++i)
        added += second.Read(100);
    EXPECT_NE(added.find("deviceType=\"0\"><DeviceInfo deviceURI=\"" + core->GetDeviceURI(0) +
                         "\" isDeviceConnecting=\"false\" isStartDeviceFailed=\"false\""),
              std::string::npos) << added;
}

// A look at the covered platen gives the scanner up at once to whatever needs it, so that the
// scanner never streams beside the iris unit: an iris calibration and an iris capture end the look
// (the library's abort; the scanner stays initialised, streaming nothing) and run as beside an idle
// scanner, and the next pass looks again; an operator's Start ends it and adds the scanner at once. A controller that connects
// during that add is told the scanner is connecting.
TEST_F(CoreTest, LookGivesTheScannerUpAtOnce) {
    FakeFpLibrary& fp = CoverThePlaten(60000);  // looks that would run for a minute
    Start("Fingerprint = 1\nIris = 1\n");
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    TableIrisDevice::scannerStreamingAtStart.store(-1);
    TableIrisDevice::scannerStreamingAtCalibration.store(-1);
    fakezarn::StreamRecord::Instance().Clear();
    XmlPeer client;
    ASSERT_TRUE(client.Connect(PortOf(core->GetDeviceURI(1))));
    // The n-th look has begun its calibration (the add's was the first).
    auto awaitLook = [&fp](int looks) {
        fp.WaitFor(looks + 1, "Zarn_Capture_Calibration()", kComesMs);
        ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), looks + 1);
        ASSERT_TRUE(fp.Initialised());
    };
    // A look that gave the scanner up is followed by passes a second apart, not an interval.
    auto nextPass = [this] {
        ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));  // heartbeat, clean-up, detection
        clock->Advance(CNavikVdm::kLookRetryMs);
    };
    // The add ran out of time; the first look follows at once. The iris calibration does not wait
    // for the look's minute, and the scanner streams nothing while the iris unit calibrates (nor the
    // exposure the look put back).
    ASSERT_NO_FATAL_FAILURE(awaitLook(1));
    const auto calibrationAsked = std::chrono::steady_clock::now();
    EXPECT_EQ(core->CalibrateDeviceCallback(1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - calibrationAsked, std::chrono::seconds(30));
    EXPECT_EQ(TableIrisDevice::scannerStreamingAtCalibration.load(), 0);
    EXPECT_EQ(fakezarn::StreamRecord::Instance().Overlaps(), 0) << fakezarn::StreamRecord::Instance().FirstOverlap();

    // An iris capture during the look of the next pass.
    ASSERT_NO_FATAL_FAILURE(nextPass());
    ASSERT_NO_FATAL_FAILURE(awaitLook(2));
    client.Send("<DeviceCommandRequest requestId=\"S1\"><StartCapture biometricPosition=\"BothIris\"/></DeviceCommandRequest>");
    const std::string answer = client.Read(kComesMs);
    EXPECT_EQ(Attribute(answer, "failureReason"), "UnableToPerformRequest") << answer;
    EXPECT_EQ(TableIrisDevice::scannerStreamingAtStart.load(), 0);
    EXPECT_EQ(fakezarn::StreamRecord::Instance().Overlaps(), 0) << fakezarn::StreamRecord::Instance().FirstOverlap();

    // The operator's Start during a look: the add begins at once, without a detection pass.
    ASSERT_NO_FATAL_FAILURE(nextPass());
    ASSERT_NO_FATAL_FAILURE(awaitLook(3));
    connectLimit->Set(3000);
    const int initialised = fp.Count("Zarn_Main_Initialize(502)");
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    for (int i = 0; i < kComesMs / 5 && fp.Count("Zarn_Main_Initialize(502)") == initialised; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), initialised + 1);
    // The add holds the core object: a controller connecting now is told what is under way.
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    const std::string connecting = "deviceModel=\"PloverA\" deviceType=\"0\"><DeviceInfo deviceURI=\"\" "
                                   "isDeviceConnecting=\"true\" isStartDeviceFailed=\"false\"";
    std::string report;
    for (int i = 0; i < kComesMs / 100 && report.find(connecting) == std::string::npos; ++i) report += controller.Read(100);
    EXPECT_NE(report.find(connecting), std::string::npos) << report;
}

// A look that gave the scanner up to a capture is followed by the next once the capture has ended:
// while the capture runs the passes a second apart ask the library nothing, and the look that
// follows asks it at most once a detection interval.
TEST_F(CoreTest, LookGivenUpAsksTheLibraryNothingWhileTheCaptureRuns) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    Start("Fingerprint = 1\nIris = 1\n", 15);
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
    ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 2);  // the add's and the look's
    // An iris capture begins: it sets its word, then ends the look.
    core->statusLock.lock();
    core->captureInterlock.irisCapturing = 1;
    core->statusLock.unlock();
    static_cast<CBaseNavikVdm&>(*core).EndPlatenLook();
    // The look has ended, and the scanner it kept streams nothing (not the exposure it put back).
    EXPECT_FALSE(fp.Calibrating());
    EXPECT_FALSE(fp.ModeStreams());
    const int probes = fp.Count("Zarn_Main_GetConnectedScanner");
    for (int second = 0; second < 30; ++second) {
        ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));  // heartbeat, clean-up, detection
        clock->Advance(1000);
        if (second % 10 == 9) Answer(NextDm("Ping"));
    }
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    EXPECT_EQ(fp.Count("Zarn_Main_GetConnectedScanner"), probes) << "asked during the capture";
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), 2) << "looked during the capture";
    // The capture ends: the next pass looks, asking the library once.
    core->statusLock.lock();
    core->captureInterlock.irisCapturing = 0;
    core->statusLock.unlock();
    clock->Advance(1000);
    fp.WaitFor(3, "Zarn_Capture_Calibration()", kComesMs);
    EXPECT_EQ(fp.Count("Zarn_Capture_Calibration()"), 3);
    EXPECT_LE(fp.Count("Zarn_Main_GetConnectedScanner"), probes + 1);
}

// Runs an event of the test on a thread of the core object the `nth` time it meets `point` (and,
// with several steps, each step's event at its own point), so that a test can put the events into
// the window it wants to show.
class ScopedMeeting {
public:
    struct Step {
        const char* point;
        int nth;
        std::function<void()> action;
    };
    ScopedMeeting(const char* point, int nth, std::function<void()> action)
        : ScopedMeeting(std::vector<Step>{{point, nth, std::move(action)}}) {}
    explicit ScopedMeeting(std::vector<Step> all) {
        if (all.size() > kMaxSteps) std::abort();
        steps = std::move(all);
        for (size_t i = 0; i < steps.size(); ++i) counts[i].store(steps[i].nth);
        left.store(static_cast<int>(steps.size()));
        CNavikVdm::SetMeetingHook(&Meet);
    }
    ~ScopedMeeting() { CNavikVdm::SetMeetingHook(nullptr); }
    ScopedMeeting(const ScopedMeeting&) = delete;
    ScopedMeeting& operator=(const ScopedMeeting&) = delete;
    // True once every action has run; waits up to `ms` for them.
    static bool Done(int ms) {
        for (int i = 0; i < ms / 5 && left.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return left.load() == 0;
    }
    // Counts the removals met, whatever the action waits for: a removal task about to take
    // objectLock, or a removal its owner keeps (no task yet) while an add runs; of them the ones
    // kept; and the removal tasks that have ended.
    static inline std::atomic<int> removals{0};
    static inline std::atomic<int> kept{0};
    static inline std::atomic<int> removalsEnded{0};

private:
    static void Meet(const char* point) {
        if (std::string(point) == "removal-kept") kept.fetch_add(1);
        if (std::string(point) == "removal-takes-lock" || std::string(point) == "removal-kept") removals.fetch_add(1);
        if (std::string(point) == "removal-ended") removalsEnded.fetch_add(1);
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].point != std::string(point) || counts[i].fetch_sub(1) != 1) continue;
            steps[i].action();
            left.fetch_sub(1);
        }
    }
    static constexpr size_t kMaxSteps = 4;
    static inline std::vector<Step> steps;  // written only while no hook is set
    static inline std::atomic<int> counts[kMaxSteps];
    static inline std::atomic<int> left{0};
};

// The operator's Stop with hold of the scanner, sent from a meeting while no device is installed and
// no add runs (a look has the scanner): returns once its removal task has run and found no device.
void StopWithHoldAndItsRemoval(CNavikVdm& core) {
    const int ended = ScopedMeeting::removalsEnded.load();
    core.StopDeviceCallback(0, 1);
    for (int i = 0; i < kComesMs / 5 && ScopedMeeting::removalsEnded.load() == ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The operator's Stop with hold of the scanner, sent from a meeting during its add (a look that
// became the add included): its owner keeps the removal until the add has ended, and no task runs
// meanwhile.
void StopWithHoldKeptByTheAdd(CNavikVdm& core) {
    const int kept = ScopedMeeting::kept.load();
    core.StopDeviceCallback(0, 1);
    EXPECT_GT(ScopedMeeting::kept.load(), kept) << "the Stop's removal was not kept during the add";
}

// The windows where an event of the operator or of the iris unit meets a look or an add:
// a Stop with hold that comes as a look begins ends that look at once; a Stop with hold that
// comes while the scanner's add waits for the iris unit's add keeps the scanner out; an iris
// unit found again during a look ends the look before its initialisation streams.
TEST_F(CoreTest, StopAsALookBeginsEndsTheLook) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    ScopedMeeting meeting({{"look-begins", 1, [this] { core->StopDeviceCallback(0, 1); }},
                           {"look-ended", 1, [] {}}});
    Start("Fingerprint = 1\nIris = 0\n");
    ConnectResponse(20);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs)) << "the Stop did not end the look";
    // The add's watch ended its calibration; the look ended before it calibrated (its
    // initialisation was not begun, or was ended at once) and released the scanner.
    EXPECT_EQ(fp.Count("Zarn_Capture_Calibration()"), 1) << "the look calibrated after the Stop";
    EXPECT_FALSE(fp.Initialised());
}

// Starts of the scanner that come as a look begins wait for the look to give the scanner up, and
// hold every pool worker meanwhile: the look still runs and ends, and a Start connects the scanner.
TEST_F(CoreTest, StartsThatHoldEveryPoolWorkerAsALookBeginsLetTheLookEnd) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    ScopedMeeting meeting("look-begins", 1, [this] {
        for (int i = 0; i < 4; ++i) core->StartDeviceCallback(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // each waits for the look
    });
    Start("Fingerprint = 1\nIris = 0\n");
    ConnectResponse(20);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    // Initialisations: the first add's, then the Start's add once the look has ended (the look
    // may have opened the scanner before it saw the end).
    fp.WaitFor(2, "Zarn_Main_Initialize", kComesMs);
    EXPECT_GE(fp.Count("Zarn_Main_Initialize"), 2) << "the look never ran: the Starts keep waiting for it";
}

// An iris calibration ends a look; while that look closes what it opened (it waits for
// objectLock), a detection pass comes and then a second calibration, which holds objectLock while
// it ends any look that runs. No look may begin before the last one's task has ended: queued
// behind it on the look worker it would never run, and the calibration would wait for it for ever.
TEST_F(CoreTest, ALookBeginsOnlyOnceTheLastLooksTaskHasEnded) {
    CoverThePlaten(60000);
    // The first calibration's future exists before the calibration starts: the look it ends meets
    // the action on the look worker, which may come before the test thread goes on.
    std::packaged_task<int()> firstCalibration([this] { return core->CalibrateDeviceCallback(1); });
    const std::shared_future<int> first = firstCalibration.get_future().share();
    std::future<int> second;
    ScopedMeeting meeting("look-installs", 1, [&, first] {
        first.wait_for(std::chrono::seconds(20));
        ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
        clock->Advance(2000);  // the detection pass after a look that gave the scanner up
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        second = std::async(std::launch::async, [this] { return core->CalibrateDeviceCallback(1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    ASSERT_NO_FATAL_FAILURE(StartBothWithALook());
    std::jthread firstThread(std::move(firstCalibration));
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    ASSERT_TRUE(second.valid());
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the calibration waits for a look that cannot run";
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
}

// A request to end a look that meets the first instructions of the library's calibration, which
// forget an abort asked before them, as the library's calibration does: the look still ends within
// moments, and the iris calibration that asked for the scanner does not wait for the look's climb
// to reach the top of the exposure range.
TEST_F(CoreTest, ALooksEndThatMeetsTheCalibrationsFirstStepIsNotLost) {
    connectLimit.emplace(500);
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    FakeIrisLibrary::Instance().Reset();
    fakezarn::FpScript script;
    script.handOnPlaten = true;
    script.climbToTopMs = 60000;
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    fp.Reset(script);
    // Shared with the library's thread, which may outlive a failed assertion of the test.
    struct Meeting {
        std::atomic<int> entries{0};
        std::promise<std::future<int>> asked;
    };
    auto meeting = std::make_shared<Meeting>();
    TableIrisDevice::scannerStreamingAtCalibration.store(-1);
    fp.OnCalibrationEntered([meeting, this, &fp] {
        // The add's calibration runs out of time on the hand; the second calibration is the look's.
        if (meeting->entries.fetch_add(1) != 1) return;
        const int aborts = fp.Count("Zarn_Capture_Abort()");
        CNavikVdm* const target = core.get();
        meeting->asked.set_value(std::async(std::launch::async, [target] { return target->CalibrateDeviceCallback(1); }));
        // The look's watch asks the library to end the calibration before the calibration goes on.
        fp.WaitFor(aborts + 1, "Zarn_Capture_Abort()", kComesMs);
    });
    Start("Fingerprint = 1\nIris = 1\n");
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    std::future<std::future<int>> asked = meeting->asked.get_future();
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no look calibrated";
    std::future<int> calibration = asked.get();
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(calibration.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the look went on climbing: the iris calibration waits for it";
    EXPECT_EQ(calibration.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    // The look's calibration had ended when the iris unit calibrated (the next look may have begun
    // since, and calibrate again by now).
    EXPECT_EQ(TableIrisDevice::scannerStreamingAtCalibration.load(), 0) << "the iris unit calibrated beside the look";
    fp.OnCalibrationEntered(nullptr);
}

// What a controller is told of the scanner's connect, in the order of the changes: "connecting",
// "failed", or "idle" (neither), skipping reports that repeat the state before (a controller's
// connect report may come late, beside the events); "<none>" when nothing new came within `ms`.
class ScannerStates {
public:
    explicit ScannerStates(XmlPeer& controller) : controller(controller) {}
    std::string Next(int ms) {
        for (std::string document = controller.Read(ms); !document.empty(); document = controller.Read(ms)) {
            if (document.find("deviceType=\"0\"><DeviceInfo ") == std::string::npos) continue;
            const std::string state = Attribute(document, "isDeviceConnecting") == "true" ? "connecting"
                                      : Attribute(document, "isStartDeviceFailed") == "true" ? "failed"
                                                                                            : "idle";
            if (state == last) continue;
            last = state;
            return state;
        }
        return "<none>";
    }

private:
    XmlPeer& controller;
    std::string last;
};

// What a test of the scanner's add under a hand holds: the open controller and what it is told of
// the scanner, the iris unit's URI, and the hand lifted on every way out (an add that runs ends).
struct AddUnderAHand {
    ~AddUnderAHand() { FakeFpLibrary::Instance().SetHandOnPlaten(false); }
    XmlPeer controller;
    ScannerStates scanner{controller};
    std::string irisURI;
};

void CoreTest::AddTheScannerUnderAHand(AddUnderAHand& add, const fakezarn::FpScript& script) {
    FakeFpLibrary& fp = InstallHandOnTheGlass(script);
    connectLimit.emplace(120000);
    fp.SetConnected(false);
    Start("Fingerprint = 1\nIris = 1\n");
    ASSERT_TRUE(add.controller.Connect(configPort));
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    add.irisURI = core->GetDeviceURI(1);
    fp.SetConnected(true);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_TRUE(fp.WaitFor(1, "Zarn_Capture_Calibration()", kComesMs)) << "the scanner's add did not calibrate";
    ASSERT_TRUE(ScannerAdding());
    for (std::string state = add.scanner.Next(30000); state != "connecting"; state = add.scanner.Next(30000))
        ASSERT_NE(state, "<none>") << "the controller was not told the scanner connects";
}

// A controller that is open while the scanner's add runs out of time on a hand is told every look
// at the covered platen as the scanner connecting, and a look's end without the add as the scanner
// connecting no more, as a controller that connects meanwhile would be; an operator's Start that
// ends a look is told as the connect of its add, from the Start until that add ends, with no idle
// moment between the look's end and the add.
TEST_F(CoreTest, OpenControllerIsToldOfEveryLookAndItsEnd) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    Start("Fingerprint = 1\nIris = 1\n");
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ScannerStates states(controller);
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    std::string state;
    for (int i = 0; i < 10 && state != "failed"; ++i) state = states.Next(kComesMs);
    ASSERT_EQ(state, "failed");
    // The look that follows at once.
    EXPECT_EQ(states.Next(kComesMs), "connecting");
    fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
    ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 2);  // the add's and the look's
    ASSERT_EQ(core->CalibrateDeviceCallback(1), 0);
    EXPECT_EQ(states.Next(kComesMs), "idle");
    // The next look, a second later.
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    clock->Advance(CNavikVdm::kLookRetryMs);
    EXPECT_EQ(states.Next(kComesMs), "connecting");
    fp.WaitFor(3, "Zarn_Capture_Calibration()", kComesMs);
    ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 3);
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    EXPECT_EQ(states.Next(kComesMs), "failed");
}

TEST_F(CoreTest, StopWhileTheScannersAddWaitsForTheIrisAddKeepsTheScannerOut) {
    InstallBothLibraries();
    ScopedMeeting::removals.store(0);
    // The scanner's add waits for the iris unit's add before it takes objectLock.
    ScopedMeeting meeting("add-waits-for-iris", 1, [this] { StopWithHoldKeptByTheAdd(*core); });
    Start("Fingerprint = 1\nIris = 1\n");
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    // The scanner's add ends without a device, and without opening the held scanner.
    EXPECT_EQ(NextDm("Arrival", 1000), "");
    EXPECT_EQ(core->GetDeviceURI(0), "");
    EXPECT_FALSE(FakeFpLibrary::Instance().Initialised());
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Main_Initialize"), 0);
}

// A Restart of the scanner while its add waits for the iris unit's add (posted by the same pass): the
// add the Restart's Stop ends does not begin (no initialisation of the scanner for a device that
// would be given up at once); the Restart's Start adds the scanner once, and the DM hears one
// Arrival of it.
TEST_F(CoreTest, RestartWhileTheScannersAddWaitsForTheIrisAddConnectsTheScannerOnce) {
    InstallBothLibraries();
    ScopedMeeting meeting("add-waits-for-iris", 1, [this] { core->RestartDeviceCallback(0); });
    Start("Fingerprint = 1\nIris = 1\n");
    ConnectResponse(20);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    std::string scanner;
    while (scanner.empty()) {
        const std::string document = NextDeviceDocument(kComesMs);
        if (document.empty()) break;
        EXPECT_EQ(document.find("<Removal "), std::string::npos) << document;
        if (Attribute(document, "deviceModel") == "PloverA") scanner = Attribute(document, "deviceURI");
    }
    EXPECT_EQ(scanner, core->GetDeviceURI(0)) << "the scanner did not arrive";
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Main_Initialize"), 1)
        << "the add the Restart ended initialised the scanner too";
    EXPECT_EQ(NextDeviceDocument(1000), "");
}

TEST_F(CoreTest, IrisUnitFoundAgainDuringALookEndsTheLookFirst) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
    fakezarn::StreamRecord::Instance().Clear();
    ASSERT_NO_FATAL_FAILURE(StartBothWithALook());
    iris.SetConnected(false);
    ASSERT_FALSE(NextDm("Removal").empty());
    for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(1).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    iris.SetConnected(true);
    ASSERT_TRUE(fp.Calibrating());  // the look still streams the scanner
    ASSERT_NO_FATAL_FAILURE(NextPass());
    EXPECT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    EXPECT_EQ(fakezarn::StreamRecord::Instance().Overlaps(), 0) << fakezarn::StreamRecord::Instance().FirstOverlap();
}

// A scanner unplugged while detection waits for its empty platen, and plugged in again, is added
// as any other: its add (not a look) runs out of time on the covered platen and says so.
TEST_F(CoreTest, ScannerPluggedInAgainIsAddedAsAnyOther) {
    FakeFpLibrary& fp = CoverThePlaten(500);
    Start("Fingerprint = 1\nIris = 0\n");
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ConnectResponse(20);
    // The add and the look after it ran out of time.
    ASSERT_TRUE(fp.WaitFor(2, "Zarn_Capture_Abort()", kComesMs));
    fp.SetConnected(false);
    // A pass that meets the look's end leaves the scanner to the look: the next finds it absent.
    std::string gone;
    for (int pass = 0; pass < 3 && gone.find("<Removal") == std::string::npos; ++pass) {
        ASSERT_NO_FATAL_FAILURE(NextPass());
        ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
        for (int i = 0; i < 10 && gone.find("<Removal") == std::string::npos; ++i) gone += controller.Read(200);
    }
    ASSERT_NE(gone.find("<Removal"), std::string::npos) << gone;
    ControllerDocuments(controller, 300);
    fp.SetConnected(true);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    std::string failed;
    for (int i = 0; i < 50 && failed.find("isStartDeviceFailed=\"true\"") == std::string::npos; ++i)
        failed += controller.Read(200);
    EXPECT_NE(failed.find("isStartDeviceFailed=\"true\""), std::string::npos) << failed;
}

// The operator's Start that comes just after the lift, while the look's calibration walks the climb
// down: the look is ended at once, and that costs no walk back (the calibration ended early leaves
// the exposure found before the climb). The Start's add connects the scanner, on the empty platen's
// exposure.
TEST_F(CoreTest, StartJustAfterTheLiftEndsTheLookWithNothingToWalkBack) {
    fakezarn::FpScript script;
    script.calibrationFrameMs = 50;  // the walk down after the lift takes as long as the climb: some hundreds of ms
    FakeFpLibrary& fp = CoverThePlaten(60000, script);
    Start("Fingerprint = 1\nIris = 0\n");
    ConnectResponse(20);
    fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
    ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 2);  // the add's and the look's
    ASSERT_TRUE(WaitForAClimb(fp, 10)) << "the look did not climb under the hand";
    const int initialised = fp.Count("Zarn_Main_Initialize");
    connectLimit.emplace(CFpDevice::kConnectLimitMs);  // the Start's add on the empty platen
    std::atomic<int> climbed{0};
    fp.OnGoBackAfterALift([&](int exposure) {
        if (climbed.load() != 0) return;
        climbed.store(exposure);
        const int aborts = fp.Count("Zarn_Capture_Abort()");
        core->StartDeviceCallback(0);
        // The look's watch sees the Start: it asks the library to end the calibration.
        fp.WaitFor(aborts + 1, "Zarn_Capture_Abort()", kComesMs);
    });
    fp.SetHandOnPlaten(false);
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "PloverA");
    fp.OnGoBackAfterALift(nullptr);
    EXPECT_GE(climbed.load(), fp.CleanExposure() + 10) << "the walk down did not begin from the climb";
    // The look was ended in its walk (it did not finish and become the add): the Start's add
    // initialised the scanner again.
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised + 1);
    EXPECT_EQ(fp.FullModeExposure(), fp.CleanExposure());
    EXPECT_LE(std::abs(fp.Exposure() - fp.CleanExposure()), 1);
}

// The operator's Stop during a look ends it, and the scanner stays released, lifted hand or not,
// until the operator's Start adds it.
TEST_F(CoreTest, OperatorsStopEndsALookUntilTheStart) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    Start("Fingerprint = 1\nIris = 0\n");
    ConnectResponse(20);
    fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
    ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 2);  // the add's and the look's
    ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    for (int i = 0; i < kComesMs / 5 && fp.Initialised(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fp.Initialised());
    // Nothing streams: not the look, nor the exposure it put back.
    EXPECT_FALSE(fp.Calibrating());
    EXPECT_FALSE(fp.ModeStreams());
    fp.SetHandOnPlaten(false);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_NO_FATAL_FAILURE(NextPass());
    }
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), 2);
    EXPECT_EQ(core->GetDeviceURI(0), "");
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    EXPECT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "PloverA");
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), 3);
}

// The operator's Start of a scanner that is there, with no removal decided, leaves it as it is; a
// Stop with hold sent after that Start has the last word: its removal takes the scanner out, and it
// stays out through the detection passes after it, until the next Start.
TEST_F(CoreTest, StopWithHoldAfterAWaitingStartKeepsTheScannerOut) {
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    ASSERT_NO_FATAL_FAILURE(StartScannerAnnounced());
    const int initialised = fp.Count("Zarn_Main_Initialize");
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    ASSERT_FALSE(NextDm("Removal").empty());
    for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(0).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(core->GetDeviceURI(0), "");
    // Two detection passes follow.
    for (int pass = 0; pass < 2; ++pass) ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    EXPECT_EQ(NextDm("Arrival", 1000), "");
    EXPECT_EQ(core->GetDeviceURI(0), "");
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised);
    // Stopped, not lost: the next Start adds it.
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "PloverA");
}

// A scanner plugged in during a capture of the other modality is not started before the capture
// has ended: the detection pass that finds it leaves it, the first pass after the capture adds it.
TEST_F(CoreTest, ScannerFoundDuringTheOtherCaptureIsAddedOnlyAfterIt) {
    InstallBothLibraries();
    FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
    iris.SetConnected(false);
    Start("Fingerprint = 1\nIris = 1\n");
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "PloverA");
    // A pass that finds nothing changed tells the controller nothing.
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ConnectReport(controller);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    const std::string told = ControllerDocuments(controller, 300);
    EXPECT_EQ(told.find("deviceType="), std::string::npos) << told;

    auto setFpCapturing = [this](int value) {
        core->statusLock.lock();
        core->captureInterlock.fpCapturing = value;
        core->statusLock.unlock();
    };
    setFpCapturing(1);
    iris.SetConnected(true);
    const int probes = iris.Count("Zarn_IRIS_Main_GetConnectedDevice");
    clock->Advance(60000);
    Answer(NextDm("Ping"));
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));  // the pass is over
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // an add it posted has begun
    EXPECT_GT(iris.Count("Zarn_IRIS_Main_GetConnectedDevice"), probes);
    EXPECT_EQ(iris.Count("Zarn_IRIS_Main_Initialize"), 0);
    EXPECT_EQ(core->GetDeviceURI(1), "");

    setFpCapturing(0);
    clock->Advance(60000);
    Answer(NextDm("Ping"));
    EXPECT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
}

// A look that runs out of time on a covered platen is followed by the next one at once, not at the
// next detection pass (a minute on the test's clock, which does not move here): a hand lifted a
// second after the look ran out is found by the next look, and the scanner is added.
TEST_F(CoreTest, ALookThatRanOutIsFollowedAtOnce) {
    FakeFpLibrary& fp = CoverThePlaten(2000);
    Start("Fingerprint = 1\nIris = 0\n");
    ConnectResponse(20);
    // The add ran out of time, then the first look; the second look began without a pass.
    ASSERT_TRUE(fp.WaitFor(3, "Zarn_Main_Initialize(502)", kComesMs)) << "no look followed the one that ran out";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fp.SetHandOnPlaten(false);
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "PloverA");
    EXPECT_EQ(fp.FullModeExposure(), fp.CleanExposure());
}

// A look at a covered platen streams the scanner as an add does: the iris capture's start ends it,
// no look begins while the iris unit captures, and the next one begins at the first pass after the
// capture.
TEST_F(CoreTest, PlatenIsNotLookedAtDuringAnIrisCapture) {
    FakeFpLibrary& fp = InstallHandOnTheGlass();
    ScopedConnectLimit limit(1000);
    lookLimitMs = 60000;
    Start("Fingerprint = 1\nIris = 1\n");
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    // The add ran out of time; the look that followed it calibrates under the hand.
    ASSERT_TRUE(fp.WaitFor(1, "Zarn_Capture_Abort()", kComesMs));
    ASSERT_TRUE(fp.WaitFor(2, "Zarn_Main_Initialize(502)", kComesMs));
    auto setIrisCapturing = [this](int value) {
        core->statusLock.lock();
        core->captureInterlock.irisCapturing = value;
        core->statusLock.unlock();
    };
    // As an iris capture's start does: its capturing word, then the look is ended.
    setIrisCapturing(1);
    static_cast<CBaseNavikVdm&>(*core).EndPlatenLook();
    EXPECT_FALSE(fp.Calibrating());
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ConnectReport(controller);
    // Two passes: at each a look falls due, but the iris unit captures. Neither tells the
    // controller anything new.
    setIrisCapturing(1);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_NO_FATAL_FAILURE(NextPass());
    }
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), 2);
    const std::string told = ControllerDocuments(controller, 300);
    EXPECT_EQ(told.find("deviceType=\"0\""), std::string::npos) << told;

    // The look calibrates again once the capture has ended, on the scanner the ended look kept
    // initialised.
    const int calibrations = fp.Count("Zarn_Capture_Calibration()");
    setIrisCapturing(0);
    core->CaptureEnded();
    clock->Advance(60000);
    Answer(NextDm("Ping"));
    EXPECT_TRUE(fp.WaitFor(calibrations + 1, "Zarn_Capture_Calibration()", kComesMs));
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize(502)"), 2);
}

// A scanner whose connect fails at once, not for lack of time, is tried again at the next pass:
// only a connect that ran out of time makes detection wait for an empty platen.
TEST_F(CoreTest, ScannerFailingAtOnceIsTriedAgainAtTheNextPass) {
    LogCapture log;
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    fakezarn::FpScript script;
    script.calibrationResult = ZARN_ERR_CAMERA_STEP;
    script.connectedFamily = 0;  // plugged in once the controller listens
    FakeFpLibrary::Instance().Reset(script);
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    Start("Fingerprint = 1\nIris = 0\n");
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ConnectResponse(20);
    ControllerDocuments(controller, 300);
    script.connectedFamily = ZARN_FAMILY_PLOVER_A;
    FakeFpLibrary::Instance().Reset(script);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    std::string failed;
    for (int i = 0; i < 50 && failed.find("isStartDeviceFailed=\"true\"") == std::string::npos; ++i)
        failed += controller.Read(200);
    ASSERT_NE(failed.find("isStartDeviceFailed=\"true\""), std::string::npos) << failed;
    EXPECT_EQ(fp.Count("Zarn_Capture_Calibration()"), 1);
    EXPECT_EQ(core->GetDeviceURI(0), "");
    ASSERT_NO_FATAL_FAILURE(NextPass());
    fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
    EXPECT_EQ(fp.Count("Zarn_Capture_Calibration()"), 2);
    // An add, not a look.
    const std::string text = log.Read("Fingerprint");
    EXPECT_EQ(Occurrences(text, "CNavikVdm::AddDeviceCallbackThread: Trying to initialize a fingerprint device."), 2u)
        << text;
    EXPECT_EQ(text.find("Looking at the platen"), std::string::npos) << text;
}

// A controller that connects while a removal waits for the capture of the other modality to end
// is told at once of the device that stays and of the client on it, and of the device that goes
// without its URI.
class KnownClientTest : public CoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(KnownClientTest, ControllerConnectingDuringARemovalHearsOfTheClientOnTheOtherDevice) {
    const int modality = GetParam();  // the device with a client; the other one is removed
    const std::string type = "deviceType=\"" + std::to_string(modality) + "\">";
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    const std::string uri = core->GetDeviceURI(modality);
    ASSERT_NE(uri, "");

    // An enrolment client on the device, announced to the controller of the moment.
    XmlPeer first;
    ASSERT_TRUE(first.Connect(configPort));
    ControllerDocuments(first, 300);
    XmlPeer client;
    ASSERT_TRUE(client.Connect(PortOf(uri)));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::string clientEvent = type + "<Client clientURI=\"127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\"";
    std::string announced;
    for (int i = 0; i < 30 && announced.find(clientEvent) == std::string::npos; ++i) announced += first.Read(100);
    ASSERT_NE(announced.find(clientEvent), std::string::npos) << announced;
    first.Close();

    // The other device's removal waits for this modality's capture.
    const std::string otherType = "deviceType=\"" + std::to_string(1 - modality) + "\">";
    const std::string otherURI = core->GetDeviceURI(1 - modality);
    core->statusLock.lock();
    (modality == 0 ? core->captureInterlock.fpCapturing : core->captureInterlock.irisCapturing) = 1;
    core->statusLock.unlock();
    ScopedMeeting deferred("removal-deferred", 1, [] {});
    ASSERT_EQ(core->StopDeviceCallback(1 - modality, 1), 1);
    ASSERT_FALSE(NextDm("Removal").empty());
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs)) << "the removal did not wait for the capture";
    XmlPeer second;
    ASSERT_TRUE(second.Connect(configPort));
    const std::string report = ControllerDocuments(second, 1500);
    EXPECT_NE(report.find(type + "<DeviceInfo deviceURI=\"" + uri + "\""), std::string::npos) << report;
    EXPECT_NE(report.find(clientEvent), std::string::npos) << report;
    EXPECT_NE(report.find(otherType + "<DeviceInfo deviceURI=\"\""), std::string::npos) << report;
    EXPECT_EQ(report.find(otherURI), std::string::npos) << "the stopped device was told as running: " << report;
    EXPECT_EQ(core->GetDeviceURI(1 - modality), otherURI) << "closed during the capture";

    // The capture ends, and with it the removal.
    core->statusLock.lock();
    core->captureInterlock.fpCapturing = core->captureInterlock.irisCapturing = 0;
    core->statusLock.unlock();
    clock->Advance(500);
    for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(1 - modality).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(core->GetDeviceURI(1 - modality), "");
}

INSTANTIATE_TEST_SUITE_P(Modalities, KnownClientTest, ::testing::Values(0, 1));

// One camera of two is no iris unit; without an iris device object a found unit is reported as
// failed to start.
TEST_F(CoreTest, IrisUnitNeedsBothCamerasAndADeviceObject) {
    FakeFpLibrary::Install();
    FakeIrisLibrary::Install();
    fakezarn::IrisScript one;
    one.connectedCount = 1;
    FakeIrisLibrary::Instance().Reset(one);
    Start("Fingerprint = 0\nIris = 1\n", 1);
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    std::string report;
    for (int i = 0; i < 5 && report.find("<Removal") == std::string::npos; ++i) report = controller.Read(kComesMs);
    EXPECT_NE(report.find("deviceType=\"1\""), std::string::npos) << report;
    EXPECT_EQ(FakeIrisLibrary::Instance().Count("Zarn_IRIS_Main_Initialize"), 0);
    EXPECT_GE(FakeIrisLibrary::Instance().Count("Zarn_IRIS_Main_GetConnectedDevice"), 1);

    // Both cameras, but no iris device object in the program.
    core->Terminate();
    FakeIrisLibrary::Instance().Reset();
    core = std::make_unique<CNavikVdm>();
    core->SetClock(clock);
    ASSERT_EQ(core->Initialize(), 1);
    ConnectDm();
    XmlPeer second;
    ASSERT_TRUE(second.Connect(configPort));
    // The first detection pass runs beside the connection: its report may come before the
    // controller's Config or after it.
    std::vector<std::string> documents;
    auto document = [&](const char* text) -> std::string {
        for (int i = 0; i < 8; ++i) {
            for (const std::string& d : documents)
                if (d.find(text) != std::string::npos) return d;
            documents.push_back(second.Read(kComesMs));
        }
        return {};
    };
    ASSERT_NE(document("<Config "), "");
    ASSERT_TRUE(clock->AwaitPendingWaits(1, kComesMs));  // detection; the next pass tries again
    clock->Advance(1000);
    const std::string failed = document("isStartDeviceFailed=\"true\"");
    EXPECT_NE(failed.find("deviceType=\"1\""), std::string::npos) << failed;
    EXPECT_EQ(core->GetDeviceURI(1), "");
}

}  // namespace

namespace {

// A fingerprint removal closes the scanner only once the iris capture has ended (looked at every
// 500 ms of the clock); a capture that never ends holds it back for 120 polls of 500 ms at most,
// and the removal goes on with a warning.
TEST_F(CoreTest, RemovalWaitsForTheOtherCaptureAndNoLonger) {
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    ASSERT_NE(core->GetDeviceURI(0), "");
    ASSERT_NE(core->GetDeviceURI(1), "");
    auto setIrisCapturing = [this](int value) {
        core->statusLock.lock();
        core->captureInterlock.irisCapturing = value;
        core->statusLock.unlock();
    };
    for (const bool captureEnds : {true, false}) {
        const std::string uri = core->GetDeviceURI(0);
        const int closes = FakeFpLibrary::Instance().Count("Zarn_Main_DeInitialize");
        setIrisCapturing(1);
        std::optional<ScopedMeeting> deferred;
        deferred.emplace("removal-deferred", 1, [] {});
        ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
        // The DM hears of the removal first; the device is closed once the iris capture ended.
        EXPECT_EQ(Attribute(NextDm("Removal"), "deviceURI"), uri);
        ASSERT_TRUE(ScopedMeeting::Done(kComesMs)) << "the removal did not wait for the capture";
        deferred.reset();
        const int64_t start = clock->NowMs();
        for (int poll = 1; poll < CNavikVdm::kOtherCapturePolls; ++poll) {
            // Heartbeat, clean-up and detection, which looks at the capture every poll.
            ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs)) << poll;
            clock->Advance(500);
            if (clock->NowMs() - start >= 10000 && captureEnds) break;
        }
        ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a close would begin now
        EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Main_DeInitialize"), closes) << "closed during the capture";
        EXPECT_EQ(core->GetDeviceURI(0), uri);
        if (captureEnds) setIrisCapturing(0);
        clock->Advance(500);
        for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(0).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(core->GetDeviceURI(0), "");
        EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Main_DeInitialize"), closes + 1);
        // Back for the next round: started again (the hold is cleared by the start).
        setIrisCapturing(0);
        core->StartDeviceCallback(0);
        std::string arrival;
        while (arrival.empty()) {
            const std::string document = NextDm("");
            if (document.empty()) break;
            if (document.find("<Ping ") != std::string::npos) Answer(document);
            if (document.find("<Arrival ") != std::string::npos) arrival = document;
        }
        ASSERT_FALSE(arrival.empty());
    }
    // Said once: for the capture that did not end.
    const std::string text = log.Read("Fingerprint");
    EXPECT_EQ(Occurrences(text, "The iris capture did not end; going on."), 1u) << text;
}

// A scanner being closed by the operator's Stop while it captures: an iris capture asked right
// after the scanner's device channel closed, before the close has taken the device locks, must
// not begin while the scanner still streams.
TEST_F(CoreTest, IrisCaptureAskedDuringTheStoppedScannersCloseDoesNotBeginBesideIt) {
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    TableIrisDevice::scannerStreamingAtStart.store(-1);
    XmlPeer scannerClient;
    ASSERT_TRUE(scannerClient.Connect(PortOf(core->GetDeviceURI(0))));
    scannerClient.Send("<DeviceCommandRequest requestId=\"S0\"><StartCapture biometricPosition=\"RightSlap\"/></DeviceCommandRequest>");
    const std::string started = scannerClient.Read(kComesMs);
    ASSERT_EQ(Attribute(started, "failureReason"), "Success") << started;
    XmlPeer irisClient;
    ASSERT_TRUE(irisClient.Connect(PortOf(core->GetDeviceURI(1))));
    std::future<std::string> irisAnswer;
    ScopedMeeting meeting("scanner-close", 1, [&] {
        irisAnswer = std::async(std::launch::async, [&irisClient] {
            irisClient.Send("<DeviceCommandRequest requestId=\"S1\"><StartCapture biometricPosition=\"BothIris\"/></DeviceCommandRequest>");
            return irisClient.Read(kComesMs);
        });
        // The request reaches the iris device before the close goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    ASSERT_EQ(irisAnswer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the iris capture was not answered";
    EXPECT_FALSE(irisAnswer.get().empty());
    EXPECT_NE(TableIrisDevice::scannerStreamingAtStart.load(), 1) << "the iris capture began while the scanner streamed";
    for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(0).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(core->GetDeviceURI(0), "");
    EXPECT_FALSE(FakeFpLibrary::Instance().Initialised());
}

// The scanner unplugged during an iris capture, then the iris unit: the scanner's removal, which
// waits for the iris capture with objectLock held, ends when the iris unit is reported lost (its
// capture has ended with its cameras), so that both are reported gone to the DM at once, without
// any time of the clock passing; both are added again by the next pass once they are back.
TEST_F(CoreTest, ScannerThenIrisUnitUnpluggedDuringAnIrisCaptureAreBothReportedGone) {
    FakeFpLibrary::Install();
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    fp.Reset();
    FakeIrisLibrary::Install();
    FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
    iris.Reset();
    Start("Fingerprint = 1\nIris = 1\n", 15);
    ConnectResponse(20);
    ASSERT_FALSE(NextDm("Arrival").empty());
    ASSERT_FALSE(NextDm("Arrival").empty());
    const std::string scannerURI = core->GetDeviceURI(0), irisURI = core->GetDeviceURI(1);
    core->statusLock.lock();
    core->captureInterlock.irisCapturing = 1;  // an iris capture runs
    core->statusLock.unlock();
    fp.SetConnected(false);
    EXPECT_EQ(Attribute(NextDm("Removal"), "deviceURI"), scannerURI);
    // The scanner's removal now waits for the iris capture, with objectLock held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    iris.SetConnected(false);
    // (Asserted: the scanner's removal would otherwise hold objectLock for a minute of the clock.)
    ASSERT_EQ(Attribute(NextDm("Removal", kComesMs), "deviceURI"), irisURI) << "the iris unit's removal waited";
    for (int i = 0; i < kComesMs / 5 && !(core->GetDeviceURI(0).empty() && core->GetDeviceURI(1).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(core->GetDeviceURI(0), "");
    EXPECT_EQ(core->GetDeviceURI(1), "");
    // Back: the next pass adds both.
    fp.SetConnected(true);
    iris.SetConnected(true);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    std::string arrivals = NextDm("Arrival", kComesMs);
    arrivals += NextDm("Arrival", kComesMs);
    EXPECT_NE(arrivals.find("deviceModel=\"Egret\""), std::string::npos) << arrivals;
    EXPECT_NE(arrivals.find("deviceModel=\"PloverA\""), std::string::npos) << arrivals;

    // Added again, each is a new device whatever loss its side reported before: the iris unit's
    // removal during a capture of the scanner waits for that capture.
    const std::string irisAgain = core->GetDeviceURI(1);
    ASSERT_NE(irisAgain, "");
    const auto setScannerCapturing = [this](int value) {
        core->statusLock.lock();
        core->captureInterlock.fpCapturing = value;
        core->statusLock.unlock();
    };
    setScannerCapturing(1);
    const int irisCloses = iris.Count("Zarn_IRIS_Main_DeInitialize");
    ScopedMeeting deferred("removal-deferred", 1, [] {});
    ASSERT_EQ(core->StopDeviceCallback(1, 1), 1);
    EXPECT_EQ(Attribute(NextDm("Removal"), "deviceURI"), irisAgain);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs)) << "the removal does not wait for the scanner's capture";
    // Heartbeat, clean-up and detection, which looks at the capture every poll.
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    EXPECT_EQ(iris.Count("Zarn_IRIS_Main_DeInitialize"), irisCloses) << "closed during the scanner's capture";
    setScannerCapturing(0);
    clock->Advance(500);
    iris.WaitFor(irisCloses + 1, "Zarn_IRIS_Main_DeInitialize", kComesMs);
    EXPECT_EQ(iris.Count("Zarn_IRIS_Main_DeInitialize"), irisCloses + 1);
}

// A removal of one device that is posted (by the operator's Stop, or the device lost) and not yet
// run when an add of the other device is posted (here by the operator's Start; the scanner's with a
// hand on the glass) goes first: the DM hears the device is gone before the add holds objectLock for
// its whole connect, and the add follows.
struct RemovalBeforeAddCase {
    const char* name;
    int removed;  // the modality removed; the other one is added
    bool lost;
};

class RemovalBeforeAddTest : public CoreTest, public ::testing::WithParamInterface<RemovalBeforeAddCase> {};

TEST_P(RemovalBeforeAddTest, GoesFirst) {
    const RemovalBeforeAddCase& param = GetParam();
    const int added = 1 - param.removed;
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    fakezarn::ScriptedLibrary& library =
        added == 0 ? static_cast<fakezarn::ScriptedLibrary&>(FakeFpLibrary::Instance()) : FakeIrisLibrary::Instance();
    const char* const initialize = added == 0 ? "Zarn_Main_Initialize" : "Zarn_IRIS_Main_Initialize";
    const std::string removedURI = core->GetDeviceURI(param.removed);
    connectLimit.emplace(2000);
    ASSERT_EQ(core->StopDeviceCallback(added, 1), 1);
    ASSERT_FALSE(NextDm("Removal").empty());
    for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(added).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (added == 0) FakeFpLibrary::Instance().SetHandOnPlaten(true);
    const int initialisations = library.Count(initialize);
    ScopedMeeting::removals.store(0);
    // The removal is held up before it takes objectLock while the operator starts the other device.
    // When that device's add is about to take objectLock, the removal has run (or holds the lock:
    // the device is then gone once the add can read it).
    std::atomic<bool> goneAtTheAdd{false};
    ScopedMeeting meeting({{"removal-takes-lock", 1,
                            [this, added] {
                                core->StartDeviceCallback(added);
                                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                            }},
                           {"add-takes-lock", 1,
                            [this, &goneAtTheAdd, &param] { goneAtTheAdd.store(core->GetDeviceURI(param.removed).empty()); }}});
    if (param.lost) {
        (param.removed == 0 ? static_cast<fakezarn::ScriptedLibrary&>(FakeFpLibrary::Instance()) : FakeIrisLibrary::Instance())
            .SetConnected(false);
    } else {
        ASSERT_EQ(core->StopDeviceCallback(param.removed, 0), 1);
    }
    EXPECT_EQ(Attribute(NextDm("Removal", kComesMs), "deviceURI"), removedURI);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    EXPECT_TRUE(goneAtTheAdd.load()) << "the add went before the other device's removal";
    library.WaitFor(initialisations + 1, initialize, kComesMs);
    EXPECT_EQ(library.Count(initialize), initialisations + 1) << "the operator's Start was lost";
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovalBeforeAddTest,
                         ::testing::Values(RemovalBeforeAddCase{"IrisStoppedBeforeTheScannersAdd", 1, false},
                                           RemovalBeforeAddCase{"IrisLostBeforeTheScannersAdd", 1, true},
                                           RemovalBeforeAddCase{"ScannerStoppedBeforeTheIrisAdd", 0, false}),
                         [](const ::testing::TestParamInfo<RemovalBeforeAddCase>& info) { return info.param.name; });

// The operator's Start of a stopped scanner that comes when the iris unit is back but not yet added:
// the iris unit is added first, as by a detection pass, and does not wait for the scanner's add,
// which runs out of time on a hand.
TEST_F(CoreTest, ScannersStartLetsTheIrisUnitThatIsBackGoFirst) {
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
    connectLimit.emplace(2000);
    ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    ASSERT_FALSE(NextDm("Removal").empty());
    iris.SetConnected(false);
    ASSERT_FALSE(NextDm("Removal").empty());
    for (int i = 0; i < kComesMs / 5 && !(core->GetDeviceURI(0).empty() && core->GetDeviceURI(1).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(core->GetDeviceURI(1), "");
    fp.SetHandOnPlaten(true);
    iris.SetConnected(true);
    const int scannerInitialisations = fp.Count("Zarn_Main_Initialize");
    TableIrisDevice::scannerInitialisationsAtConnect.store(-1);
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "Egret") << "the iris unit waited for a pass";
    EXPECT_EQ(TableIrisDevice::scannerInitialisationsAtConnect.load(), scannerInitialisations)
        << "the iris unit waited for the scanner's add";
}

// The operator's Stop with hold that comes while the scanner waits for an empty platen (during a
// look, or during the add that runs out of time on the hand) keeps it out while it stays plugged
// in. Unplugged for longer than a detection interval, it is reported gone to an open controller
// and, once it is back, added by itself without a Start.
class HeldWhileWaitingTest : public CoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldWhileWaitingTest, HeldScannerUnpluggedWhileItWaitsIsAddedWhenItIsBack) {
    const bool duringAdd = GetParam();
    FakeFpLibrary& fp = CoverThePlaten(60000);
    std::atomic<int> calibrations{0};
    if (duringAdd) {
        // The add's calibration, which runs out of time on the hand.
        fp.OnCalibrationEntered([this, &calibrations] {
            if (calibrations.fetch_add(1) == 0) core->StopDeviceCallback(0, 1);
        });
    }
    Start("Fingerprint = 1\nIris = 0\n", 15);
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ConnectResponse(20);
    if (!duringAdd) {
        fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
        ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 2);  // the add's and the look's
        ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    }
    // The scanner let go: the add's initialisation (and the look's) released. Every connect begins
    // with a release too, so the sessions tell, not the first release.
    const size_t sessions = duringAdd ? 1 : 2;
    const auto letGo = [&fp, sessions] {
        const std::vector<FakeFpLibrary::Session> all = fp.Sessions();
        return all.size() >= sessions && all.back().endedMs != -1 && !fp.Calibrating();
    };
    for (int i = 0; i < kComesMs / 5 && !letGo(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(letGo());
    ASSERT_FALSE(fp.Initialised());
    const int initialised = fp.Count("Zarn_Main_Initialize");
    EXPECT_EQ(initialised, static_cast<int>(sessions));
    // Plugged in, with the hand lifted: held.
    fp.SetHandOnPlaten(false);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    EXPECT_EQ(NextDm("Arrival", 500), "");
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised) << "the held scanner was connected";
    ControllerDocuments(controller, 300);
    // Unplugged for a minute of the clock.
    fp.SetConnected(false);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    std::string told;
    for (int i = 0; i < 20 && told.find("<Removal") == std::string::npos; ++i) told += controller.Read(250);
    EXPECT_NE(told.find("<Removal"), std::string::npos) << "the controller was not told the scanner went: " << told;
    // Back: added without a Start.
    fp.SetConnected(true);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "PloverA") << "the scanner stayed held";
    fp.OnCalibrationEntered(nullptr);
}

INSTANTIATE_TEST_SUITE_P(StopDuringTheLookOrTheAdd, HeldWhileWaitingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "DuringTheAdd" : "DuringALook"; });

// The real clock: a wait lasts its time unless the stop flag is set, before it or while it runs.
TEST(VdmClockTest, SystemClockWaitsUntilStopped) {
    CSystemClock clock;
    EXPECT_LE(std::abs(clock.NowSeconds() - static_cast<int64_t>(std::time(nullptr))), 1);
    std::atomic<bool> stop{false};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(clock.WaitFor(30, stop));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(30));
    stop = true;
    EXPECT_FALSE(clock.WaitFor(60000, stop));
    stop = false;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        clock.WakeAll();
    });
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.WaitFor(60000, stop));
    EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(30));
    stopper.join();
}

// The manual clock: a wait ends when the clock has been moved past its end, or when stopped; a
// negative wait is no wait.
TEST(VdmClockTest, ManualClockMovesOnlyWhenAdvanced) {
    CManualClock clock(100);
    EXPECT_EQ(clock.NowSeconds(), 100);
    EXPECT_EQ(clock.NowMs(), 100000);
    std::atomic<bool> stop{false};
    EXPECT_TRUE(clock.WaitFor(-5, stop));
    EXPECT_FALSE(clock.AwaitPendingWaits(1, 20));
    std::atomic<int> ended{0};
    std::thread waiter([&] { ended = clock.WaitFor(1500, stop) ? 1 : 2; });
    ASSERT_TRUE(clock.AwaitPendingWaits(1, kComesMs));
    clock.Advance(1499);
    EXPECT_EQ(clock.NowMs(), 101499);
    EXPECT_TRUE(clock.AwaitPendingWaits(1, 20));
    EXPECT_EQ(ended.load(), 0);
    clock.Advance(1);
    waiter.join();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(clock.NowSeconds(), 101);

    std::thread stopped([&] { ended = clock.WaitFor(1000, stop) ? 1 : 2; });
    ASSERT_TRUE(clock.AwaitPendingWaits(1, kComesMs));
    stop = true;
    clock.WakeAll();
    stopped.join();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(clock.NowMs(), 101500);
}

// The manual clock tells which thread waits on it: a thread still at work before its wait is not
// taken for waiting, another thread's wait is not its own, and a wait that ended (by its stop beside
// a wait of another thread with the same end, or by time before a wait that began later) counts no
// more, while the others still do.
TEST(VdmClockTest, ManualClockKnowsWhichThreadWaits) {
    CManualClock clock(100);
    std::atomic<bool> go{false}, stopFirst{false}, stopOther{false}, stopLast{false};
    std::thread other = platform::StartNamedThread("clock-other", [&] { clock.WaitFor(2000, stopOther); });
    ASSERT_TRUE(clock.AwaitPendingWaits(1, kComesMs));
    std::thread first = platform::StartNamedThread("clock-first", [&] {
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock.WaitFor(2000, stopFirst);
    });
    EXPECT_TRUE(clock.AwaitWaitOf("clock-other", 20));
    EXPECT_FALSE(clock.AwaitWaitOf("clock-first", 50)) << "at work, not waiting";
    go = true;
    ASSERT_TRUE(clock.AwaitWaitOf("clock-first", 5000));
    // Both waits end at the same time: the stopped one goes, not the other.
    stopFirst = true;
    clock.WakeAll();
    first.join();
    EXPECT_FALSE(clock.AwaitWaitOf("clock-first", 50));
    EXPECT_TRUE(clock.AwaitWaitOf("clock-other", 20));
    // A wait that began later and lasts longer stays when the earlier one's time is up.
    std::thread last = platform::StartNamedThread("clock-last", [&] { clock.WaitFor(5000, stopLast); });
    ASSERT_TRUE(clock.AwaitWaitOf("clock-last", 5000));
    clock.Advance(1999);
    EXPECT_TRUE(clock.AwaitWaitOf("clock-other", 20));
    clock.Advance(1);
    other.join();
    EXPECT_FALSE(clock.AwaitWaitOf("clock-other", 50)) << "its time is up";
    EXPECT_TRUE(clock.AwaitWaitOf("clock-last", 20));
    stopLast = true;
    clock.WakeAll();
    last.join();
    EXPECT_FALSE(clock.AwaitWaitOf("clock-last", 50));
}

// --- the hold's release by absence, and the library's asks per detection interval ---------------

// The detection thread's asks of a library, in clock ms, and the shortest gap between two of them
// (a large number when there are fewer than two).
int64_t ShortestDetectionGapMs(const fakezarn::ScriptedLibrary& library) {
    int64_t last = -1, shortest = std::numeric_limits<int64_t>::max();
    for (const fakezarn::ScriptedLibrary::Probe& probe : library.Probes()) {
        if (probe.thread != "CDetectDevices") continue;
        if (last >= 0) shortest = std::min(shortest, probe.atMs - last);
        last = probe.atMs;
    }
    return shortest;
}

// The operator's Stop with hold keeps the scanner out while it stays plugged in, also when it is
// unplugged and plugged in again between two passes; once a pass has found it absent, it is added
// again when it is back, without a Start.
TEST_F(CoreTest, HeldScannerSeenAbsentIsAddedWhenItIsBack) {
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    ASSERT_NO_FATAL_FAILURE(StartScannerAnnounced());
    const size_t asked = fp.Probes().size();
    ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    ASSERT_FALSE(NextDm("Removal").empty());
    // The removal tells the controller of the scanner, which is still there.
    for (int i = 0; i < kComesMs / 5 && fp.Probes().size() == asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fp.Probes().size(), asked + 1);
    const int initialised = fp.Count("Zarn_Main_Initialize");
    const auto absentAnswers = [&fp] {
        int absent = 0;
        for (const auto& probe : fp.Probes()) absent += probe.present ? 0 : 1;
        return absent;
    };

    // Unplugged and plugged in again between two passes: never seen absent, still held.
    fp.SetConnected(false);
    fp.SetConnected(true);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    EXPECT_EQ(absentAnswers(), 0);
    EXPECT_GT(fp.Probes().size(), asked + 1) << "no pass asked the library";
    EXPECT_EQ(NextDm("Arrival", 1000), "");
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised);

    // A pass finds it absent; plugged in again, the next pass adds it.
    fp.SetConnected(false);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    EXPECT_EQ(absentAnswers(), 1);
    fp.SetConnected(true);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    EXPECT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "PloverA");
    EXPECT_NE(core->GetDeviceURI(0), "");
}

// A look that gives the scanner up to another request is followed by the next at once, and every
// second while the scanner is busy; the detection thread still asks each library at most once a
// detection interval.
TEST_F(CoreTest, LooksThatGiveTheScannerUpAskTheLibraryOnceAnInterval) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    fp.SetProbeClock([clock = clock] { return clock->NowMs(); });
    FakeIrisLibrary::Instance().SetProbeClock([clock = clock] { return clock->NowMs(); });
    Start("Fingerprint = 1\nIris = 1\n", 15);
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    // The add's calibration, then the first look's.
    fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
    ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), 2);
    // Five iris calibrations, each ending a look; the next look follows without a pass of the
    // interval, and one comes with a retry pass a second of the clock later.
    for (int look = 2; look < 7; ++look) {
        EXPECT_EQ(core->CalibrateDeviceCallback(1), 0) << look;
        if (look % 2 == 0) {
            ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));  // heartbeat, clean-up, detection
            clock->Advance(CNavikVdm::kLookRetryMs);
        }
        fp.WaitFor(look + 1, "Zarn_Capture_Calibration()", kComesMs);
        ASSERT_EQ(fp.Count("Zarn_Capture_Calibration()"), look + 1) << "no look after the calibration";
    }
    EXPECT_GE(ShortestDetectionGapMs(fp), 15000);
    EXPECT_GE(ShortestDetectionGapMs(FakeIrisLibrary::Instance()), 15000);
    fp.SetProbeClock(nullptr);
    FakeIrisLibrary::Instance().SetProbeClock(nullptr);
}

// A DM that closes the connection as soon as it has taken it, before the service has marked it
// connected: the close is a loss all the same, and the service connects again a second later.
TEST_F(CoreTest, DmThatClosesAtOnceIsConnectedAgain) {
    configPort = FreeLoopbackPort();
    appData = std::make_unique<TestAppData>("VdmIP = 127.0.0.1\nDmIP = 127.0.0.1\nDmPort = " +
                                            std::to_string(dm.port()) + "\nVdmListenPort = " +
                                            std::to_string(configPort) + "\nFingerprint = 0\nIris = 0\n");
    ScopedMeeting meeting("dm-connected", 1, [this] {
        const int fd = dm.Accept(5000);
        if (fd >= 0) ::close(fd);
        // The connection's thread reads the close before the service goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    core = std::make_unique<CNavikVdm>();
    core->SetClock(clock);
    ASSERT_EQ(core->Initialize(), 1);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    // The reconnect waits a second of the clock.
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = dm.Accept(50);
        if (fd < 0) clock->Advance(1000);
    }
    ASSERT_GE(fd, 0) << "no connection after the first was closed";
    dmPeer = std::make_unique<XmlPeer>(fd);
    EXPECT_NE(dmPeer->Read(kComesMs).find("<Connect "), std::string::npos);
}

// A look that finds the platen empty is met, before it installs the scanner, by the operator's Stop
// with hold, whose removal finds no device yet: the scanner stays out.
TEST_F(CoreTest, StopAsALookBecomesTheAddKeepsTheScannerOut) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    ScopedMeeting::removals.store(0);
    ScopedMeeting meeting("look-installs", 1, [this] { StopWithHoldKeptByTheAdd(*core); });
    Start("Fingerprint = 1\nIris = 0\n");
    ConnectResponse(20);
    fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
    ASSERT_GE(fp.Count("Zarn_Capture_Calibration()"), 2);  // the add's and the look's
    fp.SetHandOnPlaten(false);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    EXPECT_EQ(NextDm("Arrival", 2000), "");
    EXPECT_EQ(core->GetDeviceURI(0), "");
    // The scanner the Stop kept out is free again for the operator's Start.
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "PloverA");
}

// A slap capture on the scanner at `uri`, as an enrolment client takes it: the StartCapture answer
// says "Success" and the capture completes (the scripted library delivers its result after a few
// previews: on a starved machine its completion may come before the answer).
void ExpectAScannerCaptureCompletes(const std::string& uri) {
    XmlPeer client;
    ASSERT_TRUE(client.Connect(PortOf(uri)));
    client.Send("<DeviceCommandRequest requestId=\"SUB\"><Subscribe><Event eventCategory=\"CaptureCompletion\"/>"
                "</Subscribe></DeviceCommandRequest>");
    ASSERT_FALSE(client.Read(kComesMs).empty());
    client.Send("<DeviceCommandRequest requestId=\"S0\"><StartCapture biometricPosition=\"RightSlap\"/></DeviceCommandRequest>");
    std::string answer, complete;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kComesMs);
         (answer.empty() || complete.empty()) && std::chrono::steady_clock::now() < end;) {
        const std::string document = client.Read(500);
        if (document.find("<DeviceCommandResponse") != std::string::npos) answer = document;
        if (document.find("<CaptureComplete ") != std::string::npos) complete = document;
    }
    EXPECT_EQ(Attribute(answer, "failureReason"), "Success") << answer;
    EXPECT_FALSE(complete.empty()) << "the capture did not complete";
}

// A look that finds the platen empty is met by the operator's Stop with hold as it has opened the
// scanner, and by the Start and a detection pass as it goes on to close what it opened (the Stop
// held it). No add begins beside the look's task: neither the Start's nor the pass's, which finds
// the scanner released by the Start; the Start's add waits for the task, and opens the scanner only
// once the look has closed it. The scanner announced keeps its library's session (a close after its
// open would release it), and a capture on it completes.
TEST_F(CoreTest, StopAndStartAsALookOpensTheScannerLeaveItsSessionToTheStartsAdd) {
    fakezarn::FpScript script;
    script.autoResultAfterFrames = 3;
    FakeFpLibrary& fp = CoverThePlaten(60000, script);
    ScopedMeeting::removals.store(0);
    ScopedMeeting meeting({{"look-opened", 1, [this] { StopWithHoldAndItsRemoval(*core); }},
                           {"look-installs", 1,
                            [this] {
                                core->StartDeviceCallback(0);
                                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                // A detection pass, run to its end.
                                ASSERT_TRUE(clock->AwaitWaitOf("CDetectDevices", 5000));
                                clock->Advance(60000);
                                ASSERT_TRUE(clock->AwaitWaitOf("CDetectDevices", 5000));
                                // Time for an add to take objectLock before the look's task.
                                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                            }},
                           {"look-ended", 1, [] {}}});
    Start("Fingerprint = 1\nIris = 0\n");
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ConnectResponse(20);
    fp.WaitFor(2, "Zarn_Capture_Calibration()", kComesMs);
    ASSERT_GE(fp.Count("Zarn_Capture_Calibration()"), 2);  // the add's and the look's
    fp.SetHandOnPlaten(false);
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    ASSERT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "PloverA");
    // The look's task has closed what it opened: nothing releases the scanner after this.
    EXPECT_TRUE(fp.Initialised()) << "the announced scanner's session was released";
    const std::vector<FakeFpLibrary::Session> sessions = fp.Sessions();
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.back().endedMs, -1) << "the announced scanner's session was released";
    ASSERT_NO_FATAL_FAILURE(ExpectAScannerCaptureCompletes(core->GetDeviceURI(0)));
    // The controller heard of the Start's add as a connect that ended with the device.
    const std::string told = ControllerDocuments(controller, 1000);
    EXPECT_NE(told.find("deviceURI=\"" + core->GetDeviceURI(0) + "\""), std::string::npos) << told;
}

// An iris request (here the iris calibration) that meets a look in the walk down after a lift, or as
// that walk has ended on the empty platen's exposure and the calibration is about to keep it: the
// look is ended at once (the iris unit never waits for the scanner's calibration), with nothing to
// walk back (a calibration ended early leaves the exposure found before it). The iris calibration is
// served, the next look begins once it is done, finds the platen empty and is the add, and the
// scanner keeps the empty platen's exposure.
class IrisRequestAfterTheLiftTest : public CoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IrisRequestAfterTheLiftTest, EndsTheLookAtOnce) {
    const bool asTheWalkEnds = GetParam();
    fakezarn::FpScript script;
    // A climb of a second or two, with the scripted library's clock taken as a second; the walk down
    // takes some 0.3 s.
    script.calibrationFrameMs = 20;
    FakeFpLibrary& fp = CoverThePlaten(60000, script);
    ASSERT_NO_FATAL_FAILURE(StartBothWithALook());
    ASSERT_TRUE(WaitForAClimb(fp, 10)) << "the look did not climb under the hand";
    const int initialised = fp.Count("Zarn_Main_Initialize");
    const int calibrations = fp.Count("Zarn_Capture_Calibration()");
    // The iris calibration is asked as the walk down begins, or as the full pass's search has ended
    // after it; the look's watch sees the request before the hook returns.
    std::promise<std::future<int>> asked;
    std::atomic<bool> once{false};
    const auto ask = [&] {
        if (once.exchange(true)) return;
        const int aborts = fp.Count("Zarn_Capture_Abort()");
        CNavikVdm* const target = core.get();
        asked.set_value(std::async(std::launch::async, [target] { return target->CalibrateDeviceCallback(1); }));
        // The look's watch sees the request: it asks the library to end the calibration.
        fp.WaitFor(aborts + 1, "Zarn_Capture_Abort()", kComesMs);
    };
    std::atomic<bool> walking{false};
    fp.OnGoBackAfterALift([&](int) {
        walking.store(true);
        if (!asTheWalkEnds) ask();
    });
    fp.OnSearchEnded([&](bool fullPass) {
        if (asTheWalkEnds && fullPass && walking.load()) ask();
    });
    fp.SetHandOnPlaten(false);
    std::future<std::future<int>> future = asked.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the look did not walk down";
    std::future<int> calibration = future.get();
    ASSERT_EQ(calibration.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the iris calibration waits";
    EXPECT_EQ(calibration.get(), 0);
    fp.OnGoBackAfterALift(nullptr);
    fp.OnSearchEnded(nullptr);
    // The next look, a detection interval of the look retry later, calibrates the scanner the ended
    // look kept initialised: it finds the platen empty and is the add.
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    clock->Advance(CNavikVdm::kLookRetryMs);
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "PloverA");
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised);
    // The request ended the calibration it met (the one that climbed under the hand), and the look
    // with it: it did not wait for that calibration to end and become the add. The look that
    // follows calibrates once.
    EXPECT_EQ(fp.Count("Zarn_Capture_Calibration()"), calibrations + 1);
    EXPECT_EQ(fp.FullModeExposure(), fp.CleanExposure());
    EXPECT_LE(std::abs(fp.Exposure() - fp.CleanExposure()), 1);
}

INSTANTIATE_TEST_SUITE_P(WalkOrItsEnd, IrisRequestAfterTheLiftTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "AsTheWalkEnds" : "InTheWalkDown"; });

// An iris capture that ends a look at a covered platen, then the operator's Start: the Start's add
// is not lost. It waits for the capture and begins once the scanner is free; a controller that connects meanwhile is told the scanner
// connects, and the add's end (here its limit under the hand) is told as a failed start.
TEST_F(CoreTest, StartDuringIrisCapturesKeepsItsAddUntilTheScannerIsFree) {
    FakeFpLibrary& fp = CoverThePlaten(60000);
    ASSERT_NO_FATAL_FAILURE(StartBothWithALook());
    const int initialised = fp.Count("Zarn_Main_Initialize");
    // An iris capture (the capturing word, as the device's capture sets it, and the end of the
    // look it asks for).
    const auto irisCapture = [this](int capturing) {
        core->statusLock.lock();
        core->captureInterlock.irisCapturing = capturing;
        core->statusLock.unlock();
        CBaseNavikVdm& base = *core;
        if (capturing != 0) base.EndPlatenLook();
        else base.CaptureEnded();
    };
    irisCapture(1);
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised) << "an add began beside the iris capture";
    // A controller that connects during the capture hears that the scanner connects.
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ScannerStates states(controller);
    EXPECT_EQ(states.Next(kComesMs), "connecting");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised) << "an add began beside the iris capture";
    // The capture ends: the Start's add begins at once, without a detection pass.
    irisCapture(0);
    fp.WaitFor(initialised + 1, "Zarn_Main_Initialize", kComesMs);
    ASSERT_EQ(fp.Count("Zarn_Main_Initialize"), initialised + 1) << "the Start's add never came";
    // The add runs out of time under the hand.
    EXPECT_EQ(states.Next(kComesMs), "failed");
}

// An iris capture as an enrolment client takes it on the unit at `uri`: the StartCapture answer.
std::string StartAnIrisCapture(XmlPeer& client, const std::string& uri) {
    if (!client.Connect(PortOf(uri))) return "no connection";
    client.Send("<DeviceCommandRequest requestId=\"E0\"><StartCapture biometricPosition=\"BothIris\"/></DeviceCommandRequest>");
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kComesMs);
         std::chrono::steady_clock::now() < end;) {
        const std::string document = client.Read(500);
        if (document.find("<DeviceCommandResponse") != std::string::npos) return Attribute(document, "failureReason");
    }
    return "no answer";
}

// The iris unit's StartCapture that meets a look at the covered platen and the operator's Start of
// the scanner, which waits for the look's end: the capture's own start closes what a last capture
// left (the unit's ready state) before it sets the capturing state, and the Start's add does not
// begin in between (here the start is held there for a while), nor while the capture streams. The
// Start's add follows the capture's end.
TEST_F(CoreTest, AnIrisCapturesOwnStartKeepsTheStartsAddOut) {
    irisKind = StreamingIrisKind();
    FakeFpLibrary& fp = CoverThePlaten(60000);
    fakezarn::StreamRecord::Instance().Clear();
    ASSERT_NO_FATAL_FAILURE(StartBothWithALook());
    const int initialised = fp.Count("Zarn_Main_Initialize");
    ScopedMeeting meeting("iris-start-closed", 1, [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    XmlPeer eyes;
    EXPECT_EQ(StartAnIrisCapture(eyes, core->GetDeviceURI(1)), "Success");
    ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fakezarn::StreamRecord::Instance().Overlaps(), 0) << fakezarn::StreamRecord::Instance().FirstOverlap();
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised) << "the scanner's add began during the iris capture";
    eyes.Send("<DeviceCommandRequest requestId=\"E1\"><StopCapture/></DeviceCommandRequest>");
    EXPECT_FALSE(eyes.Read(kComesMs).empty());
    fp.WaitFor(initialised + 1, "Zarn_Main_Initialize", kComesMs);
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised + 1) << "the Start's add did not follow the capture";
    EXPECT_EQ(fakezarn::StreamRecord::Instance().Overlaps(), 0) << fakezarn::StreamRecord::Instance().FirstOverlap();
}

// Both devices added, the scanner stopped, and an iris capture running: Starts of the scanner from
// several clients wait for the capture's end without holding a worker of the core's pool. The iris
// unit unplugged during its capture is reported gone at once, and the Starts' add follows once the
// scanner is free: one add, announced once.
TEST_F(CoreTest, StartsWaitingForAnIrisCaptureLeaveItsUnitsRemovalToThePool) {
    irisKind = StreamingIrisKind();
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
    const std::string irisURI = core->GetDeviceURI(1);
    ASSERT_NO_FATAL_FAILURE(StopTheAddedScanner());
    const int initialised = fp.Count("Zarn_Main_Initialize");
    XmlPeer eyes;
    ASSERT_EQ(StartAnIrisCapture(eyes, irisURI), "Success");
    for (int i = 0; i < 4; ++i) ASSERT_EQ(core->StartDeviceCallback(0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised) << "an add began during the iris capture";
    const auto unplugged = std::chrono::steady_clock::now();
    iris.SetConnected(false);
    // The removal does not wait for the Starts: the DM hears it before the Starts' add's Arrival.
    EXPECT_EQ(Attribute(NextDm("Removal", kComesMs), "deviceURI"), irisURI);
    std::printf("The iris unit's Removal came %lld ms after its unplugging\n", ElapsedMs(unplugged));
    for (const std::string& before : dmKept)
        EXPECT_EQ(before.find("<Arrival "), std::string::npos) << "the iris unit's removal waited for the Starts' add";
    EXPECT_EQ(Attribute(NextDm("Arrival", kComesMs), "deviceModel"), "PloverA") << "the Starts' add did not follow";
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised + 1);
    EXPECT_EQ(NextDm("Arrival", 500), "") << "the scanner was announced twice";
}

// The operator's Start of a stopped scanner waits for an iris capture; a Stop with hold before the
// capture ends takes the Start back: an open controller, told at the Start that the scanner
// connects, is told at the Stop that it does not, and the scanner is not added when the capture
// ends.
TEST_F(CoreTest, StopBeforeAWaitingStartsAddTellsTheControllerAndKeepsTheScannerOut) {
    irisKind = StreamingIrisKind();
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ScannerStates states(controller);
    ASSERT_EQ(states.Next(kComesMs), "idle");  // the report to the controller that connected: the scanner added
    ASSERT_NO_FATAL_FAILURE(StopTheAddedScanner());
    const int initialised = fp.Count("Zarn_Main_Initialize");
    XmlPeer eyes;
    ASSERT_EQ(StartAnIrisCapture(eyes, core->GetDeviceURI(1)), "Success");
    ASSERT_EQ(core->StartDeviceCallback(0), 1);
    EXPECT_EQ(states.Next(kComesMs), "connecting");
    ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    EXPECT_EQ(states.Next(kComesMs), "idle") << "the controller was not told the Stop took the Start back";
    eyes.Send("<DeviceCommandRequest requestId=\"E1\"><StopCapture/></DeviceCommandRequest>");
    EXPECT_FALSE(eyes.Read(kComesMs).empty());
    EXPECT_EQ(NextDm("Arrival", 1000), "") << "the stopped scanner was added";
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised);
}

// The next thing a controller is told of the scanner within `ms`: its DeviceInfo or Removal (empty
// when nothing came).
std::string NextScannerReport(XmlPeer& controller, int ms) {
    for (std::string document = controller.Read(ms); !document.empty(); document = controller.Read(ms)) {
        if (document.find("deviceType=\"0\"><DeviceInfo ") != std::string::npos ||
            document.find("deviceType=\"0\"><Removal") != std::string::npos)
            return document;
    }
    return "";
}

// Starts of a scanner that is added, with no removal decided (a configuration client or a script may
// send them), leave it as it is and hold no worker of the core's pool: the iris unit unplugged then
// is reported gone to the DM at once, and the DM, lost then, is connected again after the
// reconnect's pause of a second of the clock. The controllers go on hearing the scanner running
// with its URI: none is told it connects.
TEST_F(CoreTest, StartsOfAnAddedScannerHoldNoWorker) {
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    const std::string scannerURI = core->GetDeviceURI(0), irisURI = core->GetDeviceURI(1);
    const int initialised = fp.Count("Zarn_Main_Initialize");
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ASSERT_NE(NextScannerReport(controller, 30000).find("deviceURI=\"" + scannerURI + "\""), std::string::npos);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(core->StartDeviceCallback(0), 1);
    const auto unplugged = std::chrono::steady_clock::now();
    FakeIrisLibrary::Instance().SetConnected(false);
    EXPECT_EQ(Attribute(NextDm("Removal", kComesMs), "deviceURI"), irisURI);
    std::printf("The iris unit's Removal came %lld ms after its unplugging\n", ElapsedMs(unplugged));
    EXPECT_TRUE(DropAndReconnectDm(2000)) << "the DM was not connected again within 2 s of the clock";
    EXPECT_EQ(core->GetDeviceURI(0), scannerURI);
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised) << "a Start connected the added scanner again";
    // The Starts' tasks were taken from the pool before the reconnect's, which has ended: what they
    // told the open controller came before its report of the DM connected again.
    const std::string dmURI = "deviceManagerURI=\"127.0.0.1:" + std::to_string(dm.port()) + "\"";
    std::string told;
    for (int i = 0; i < 300 && told.find(dmURI) == std::string::npos; ++i) told += controller.Read(100);
    ASSERT_NE(told.find(dmURI), std::string::npos) << told;
    EXPECT_EQ(told.find("deviceType=\"0\">"), std::string::npos) << "the open controller was told the added scanner changed: " << told;
    controller.Close();
    XmlPeer second;
    ASSERT_TRUE(second.Connect(configPort));
    const std::string report = ConnectReport(second);
    EXPECT_NE(report.find("deviceType=\"0\"><DeviceInfo deviceURI=\"" + scannerURI + "\" isDeviceConnecting=\"false\""),
              std::string::npos)
        << report;
}

// The operator's Stop of the added scanner during an iris capture. The controllers hear at once that
// the scanner does not run, also one that connects during the capture; the DM, told of the removal,
// and lost and connected again meanwhile, is not told of the scanner's arrival again. Starts sent
// meanwhile hold no worker of the core's pool (the DM's reconnect is not delayed), the scanner is
// closed only once the capture has ended, and the Starts' add follows the close, once.
TEST_F(CoreTest, StopOfTheAddedScannerDuringAnIrisCaptureIsToldAtOnceAndClosesAfterIt) {
    irisKind = StreamingIrisKind();
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    const std::string scannerURI = core->GetDeviceURI(0);
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ASSERT_NE(NextScannerReport(controller, 5000).find("deviceURI=\"" + scannerURI + "\""), std::string::npos);
    XmlPeer eyes;
    ASSERT_EQ(StartAnIrisCapture(eyes, core->GetDeviceURI(1)), "Success");
    const int initialised = fp.Count("Zarn_Main_Initialize");
    const size_t sessions = fp.Sessions().size();

    ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    const std::string told = NextScannerReport(controller, 1000);
    EXPECT_NE(told.find("<DeviceInfo deviceURI=\"\""), std::string::npos) << "not told at the Stop: " << told;
    EXPECT_EQ(Attribute(NextDm("Removal"), "deviceURI"), scannerURI);
    controller.Close();
    XmlPeer second;
    ASSERT_TRUE(second.Connect(configPort));
    const std::string report = ConnectReport(second);
    EXPECT_NE(report.find("deviceType=\"0\"><DeviceInfo deviceURI=\"\""), std::string::npos) << report;
    EXPECT_EQ(report.find(scannerURI), std::string::npos) << "told that the stopped scanner runs: " << report;

    for (int i = 0; i < 4; ++i) ASSERT_EQ(core->StartDeviceCallback(0), 1);
    ASSERT_TRUE(DropAndReconnectDm(2000)) << "the DM was not connected again within 2 s of the clock";
    ConnectResponse(20);
    EXPECT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    EXPECT_EQ(NextDm("Arrival", 500), "") << "the DM was told the stopped scanner arrives";
    EXPECT_EQ(core->GetDeviceURI(0), scannerURI);
    EXPECT_EQ(fp.Sessions().size(), sessions);
    EXPECT_EQ(fp.Sessions().back().endedMs, -1) << "the scanner was closed during the iris capture";

    // The capture ends after this moment (steady-clock ms, as the library's sessions).
    const int64_t stopSentMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    eyes.Send("<DeviceCommandRequest requestId=\"E1\"><StopCapture/></DeviceCommandRequest>");
    ASSERT_FALSE(eyes.Read(kComesMs).empty());
    // The close follows the capture's end (with no time of the clock passing), and the Starts' add
    // the close.
    const std::string arrival = NextDm("Arrival", kComesMs);
    EXPECT_EQ(Attribute(arrival, "deviceModel"), "PloverA") << "the Starts' add did not follow";
    EXPECT_NE(Attribute(arrival, "deviceURI"), scannerURI);
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised + 1);
    const std::vector<FakeFpLibrary::Session> after = fp.Sessions();
    ASSERT_GT(after.size(), sessions);
    EXPECT_GE(after[sessions - 1].endedMs, stopSentMs) << "closed before the iris capture ended";
    EXPECT_EQ(NextDm("Arrival", 500), "") << "the scanner was announced twice";
}

// A Restart of an added device, and a Start sent as the removal of a Stop of the scanner (with hold
// or without) begins, the removal held up a moment: the device is added again as soon as the removal
// is done, with no time of the clock passing; the DM hears of the removal before the new arrival,
// and the scanner's new session begins after the last one ended.
struct StartAfterStopCase {
    const char* name;
    int modality;
    bool restart;
    int hold;  // of the Stop, when no Restart
};

class StartAfterStopTest : public CoreTest, public ::testing::WithParamInterface<StartAfterStopCase> {};

TEST_P(StartAfterStopTest, AddsTheScannerAgainOnceTheRemovalIsDone) {
    const StartAfterStopCase& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    fakezarn::ScriptedLibrary& library =
        param.modality == 0 ? static_cast<fakezarn::ScriptedLibrary&>(fp) : FakeIrisLibrary::Instance();
    const char* const initialize = param.modality == 0 ? "Zarn_Main_Initialize" : "Zarn_IRIS_Main_Initialize";
    const std::string uri = core->GetDeviceURI(param.modality);
    const int initialised = library.Count(initialize);
    const size_t sessions = fp.Sessions().size();
    {
        // The removal is held up a moment before it takes objectLock: the Start's task runs meanwhile.
        ScopedMeeting meeting("removal-takes-lock", 1, [this, &param] {
            if (!param.restart) core->StartDeviceCallback(param.modality);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        if (param.restart) ASSERT_EQ(core->RestartDeviceCallback(param.modality), 1);
        else ASSERT_EQ(core->StopDeviceCallback(param.modality, param.hold), 1);
        ASSERT_TRUE(ScopedMeeting::Done(kComesMs));
    }
    bool removed = false;
    std::string arrival;
    while (arrival.empty()) {
        const std::string document = NextDm("", kComesMs);
        if (document.empty()) break;
        if (document.find("<Ping ") != std::string::npos) Answer(document);
        if (document.find("<Removal ") != std::string::npos) removed = Attribute(document, "deviceURI") == uri;
        if (document.find("<Arrival ") != std::string::npos) arrival = document;
    }
    ASSERT_EQ(Attribute(arrival, "deviceModel"), param.modality == 0 ? "PloverA" : "Egret") << "not added again";
    EXPECT_TRUE(removed) << "no Removal of " << uri << " before the arrival";
    EXPECT_NE(Attribute(arrival, "deviceURI"), uri);
    EXPECT_EQ(library.Count(initialize), initialised + 1);
    if (param.modality != 0) return;
    const std::vector<FakeFpLibrary::Session> after = fp.Sessions();
    ASSERT_EQ(after.size(), sessions + 1);
    EXPECT_NE(after[sessions - 1].endedMs, -1);
    EXPECT_LE(after[sessions - 1].endedMs, after[sessions].begunMs) << "added again before the removal's close";
}

INSTANTIATE_TEST_SUITE_P(Cases, StartAfterStopTest,
                         ::testing::Values(StartAfterStopCase{"Restart", 0, true, 0},
                                           StartAfterStopCase{"StartDuringTheStopsRemoval", 0, false, 0},
                                           StartAfterStopCase{"StartDuringTheHeldStopsRemoval", 0, false, 1},
                                           StartAfterStopCase{"IrisRestart", 1, true, 0}),
                         [](const ::testing::TestParamInfo<StartAfterStopCase>& info) { return info.param.name; });

// The scanner stopped with hold and still plugged in: a detection pass asks its library and tells
// an open controller nothing new. No add begins, not even one given up at once, which would tell the
// controller that the held scanner connects, and then that it does not.
TEST_F(CoreTest, PassOverAHeldScannerTellsTheControllerNothing) {
    ASSERT_NO_FATAL_FAILURE(StartScannerAnnounced());
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ScannerStates states(controller);
    ASSERT_EQ(states.Next(kComesMs), "idle");  // the connect report: added
    ASSERT_NO_FATAL_FAILURE(StopTheAddedScanner());
    const int initialised = fp.Count("Zarn_Main_Initialize");
    const size_t asked = fp.Probes().size();
    ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_TRUE(clock->AwaitPendingWaits(3, kComesMs));
    ASSERT_GT(fp.Probes().size(), asked) << "the pass did not ask the library";
    EXPECT_EQ(states.Next(1000), "<none>") << "the pass told the held scanner as connecting";
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), initialised);
    EXPECT_EQ(core->GetDeviceURI(0), "");
}

// --- the DM and the controllers told when a removal is decided ----------------------------------------

// A DM that connects after the operator's Stop of an installed device (with hold, or without as a
// Restart's), while the removal has not run yet (held up here before it takes objectLock), hears
// nothing of that device: its answer to the Connect announces the device that stays, not the one
// that goes; a controller told of the devices by that answer hears the stopped one without its URI.
struct StopBeforeTheDmCase {
    const char* name;
    int modality;  // the device stopped
    int hold;
};

class DmConnectingAfterAStopTest : public CoreTest, public ::testing::WithParamInterface<StopBeforeTheDmCase> {};

TEST_P(DmConnectingAfterAStopTest, HearsNothingOfTheDeviceThatGoes) {
    const StopBeforeTheDmCase& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    const std::string goes = core->GetDeviceURI(param.modality), stays = core->GetDeviceURI(1 - param.modality);
    ASSERT_NE(goes, "");
    ASSERT_NE(stays, "");
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ConnectReport(controller);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    ScopedMeeting::removals.store(0);
    ScopedMeeting meeting("removal-takes-lock", 1, [released] { released.wait_for(std::chrono::seconds(60)); });
    ASSERT_EQ(core->StopDeviceCallback(param.modality, param.hold), 1);
    for (int i = 0; i < kComesMs / 5 && ScopedMeeting::removals.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ScopedMeeting::removals.load(), 1) << "the Stop's removal did not come";
    // What the Stop told the controller has been sent by now.
    ControllerDocuments(controller, 300);

    ASSERT_TRUE(DropAndReconnectDm(2000)) << "the DM was not connected again within 2 s of the clock";
    ConnectResponse(20);
    // The answer has been handled once the controller has heard of the stopped device from it.
    const std::string stopped = "deviceType=\"" + std::to_string(param.modality) + "\"><DeviceInfo ";
    std::string told;
    for (int i = 0; i < 300 && told.find(stopped) == std::string::npos; ++i) told += controller.Read(100);
    release.set_value();
    ASSERT_NE(told.find(stopped), std::string::npos) << "the answer to the Connect was not handled: " << told;
    EXPECT_EQ(told.find(goes), std::string::npos) << "the controller was told the stopped device runs: " << told;
    ASSERT_TRUE(ScopedMeeting::Done(30000));
    for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(param.modality).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(core->GetDeviceURI(param.modality), "") << "the removal did not end";
    // Everything the new DM was sent of the devices is there now (the stopped device is closed).
    bool staysArrived = false;
    for (std::string document = NextDeviceDocument(1000); !document.empty(); document = NextDeviceDocument(1000)) {
        EXPECT_NE(Attribute(document, "deviceURI"), goes)
            << "the DM connected after the Stop heard of the device that goes: " << document;
        staysArrived = staysArrived || (document.find("<Arrival ") != std::string::npos && Attribute(document, "deviceURI") == stays);
    }
    EXPECT_TRUE(staysArrived) << "the device that stays was not announced";
}

INSTANTIATE_TEST_SUITE_P(Cases, DmConnectingAfterAStopTest,
                         ::testing::Values(StopBeforeTheDmCase{"ScannerStoppedWithHold", 0, 1},
                                           StopBeforeTheDmCase{"ScannerStoppedWithoutHold", 0, 0},
                                           StopBeforeTheDmCase{"IrisUnitStoppedWithHold", 1, 1}),
                         [](const ::testing::TestParamInfo<StopBeforeTheDmCase>& info) { return info.param.name; });

// The operator's Stop sent as an add installs its device (without hold, alone or with a Start as a
// Restart sends them): the device goes before anyone was told of it. The DM never hears of it,
// neither its Arrival nor then its Removal; it hears one Arrival, of the device that stays, once
// the Start's add, or a detection pass, has added the device again.
struct StopAsTheAddInstallsCase {
    const char* name;
    int modality;
    bool start;  // a Start follows the Stop
};

class StopAsTheAddInstallsTest : public CoreTest, public ::testing::WithParamInterface<StopAsTheAddInstallsCase> {};

TEST_P(StopAsTheAddInstallsTest, TheDmHearsOnlyOfTheDeviceThatStays) {
    const StopAsTheAddInstallsCase& param = GetParam();
    InstallBothLibraries();
    ScopedMeeting meeting("install", 1, [this, &param] {
        core->StopDeviceCallback(param.modality, 0);
        if (param.start) core->StartDeviceCallback(param.modality);
    });
    Start(param.modality == 0 ? "Fingerprint = 1\nIris = 0\n" : "Fingerprint = 0\nIris = 1\n");
    ConnectResponse(20);
    ASSERT_TRUE(ScopedMeeting::Done(30000)) << "no add installed its device";
    // Without a Start, the first detection pass after the Stop's removal is done adds the device
    // again (one that comes before adds nothing).
    if (!param.start) {
        for (int i = 0; i < kComesMs / 5 && core->RemovalDecided(param.modality); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(core->RemovalDecided(param.modality)) << "the Stop's removal did not end";
        ASSERT_NO_FATAL_FAILURE(NextPass());
    }
    const std::string first = NextDeviceDocument(30000);
    ASSERT_NE(first.find("<Arrival "), std::string::npos) << "the DM heard first: " << first;
    std::string installed;
    for (int i = 0; i < kComesMs / 5 && installed.empty(); ++i) {
        installed = core->GetDeviceURI(param.modality);
        if (installed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Attribute(first, "deviceURI"), installed) << "the DM heard the arrival of a device that went";
    // Nothing more: the installed device is the one announced (a Removal of the device that went,
    // sent by its removal, would have come before its second add's Arrival).
    EXPECT_EQ(NextDeviceDocument(1000), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAsTheAddInstallsTest,
                         ::testing::Values(StopAsTheAddInstallsCase{"ScannerStopped", 0, false},
                                           StopAsTheAddInstallsCase{"ScannerRestarted", 0, true},
                                           StopAsTheAddInstallsCase{"IrisUnitRestarted", 1, true}),
                         [](const ::testing::TestParamInfo<StopAsTheAddInstallsCase>& info) { return info.param.name; });

// The scanner's add runs under a hand (holding objectLock for its whole connect); meanwhile the iris
// unit is unplugged, and the DM and the controllers hear at once that it is gone, all while the add
// still runs; no worker of the core's pool waits for the add, so the DM, lost then, is connected
// again after the reconnect's pause of a second of the clock, and hears nothing of the iris unit
// that goes. Then the operator's Stop of the scanner is sent four times: the controllers hear at
// once that the scanner connects no more, the add ends (as a look would) with the Stops' removal
// kept by the scanner's owner until then (no removal task waits for the add's lock on a worker),
// and the iris unit is closed after it.
TEST_F(CoreTest, StopsAndALossDuringTheScannersAddAreToldAtOnceAndHoldNoWorker) {
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    FakeIrisLibrary& iris = FakeIrisLibrary::Instance();
    AddUnderAHand add;
    ASSERT_NO_FATAL_FAILURE(AddTheScannerUnderAHand(add));
    // (From here the test reads no device URI from the core object while the add holds objectLock.)
    XmlPeer& controller = add.controller;
    const std::string& irisURI = add.irisURI;
    const auto adding = [this] { return ScannerAdding(); };

    // The lost iris unit's removal is kept by its owner until the add ends, and so are the Stops'
    // (met on the Stop's own thread): no removal task is posted to wait for the add's lock on a
    // worker, then or later while the add runs (the clock moves on below, and the detection thread
    // looks at kept removals).
    std::atomic<bool> taskDuringTheAdd{false};
    ScopedMeeting task("removal-takes-lock", 1, [&taskDuringTheAdd, &adding] { taskDuringTheAdd.store(adding()); });
    const auto unplugged = std::chrono::steady_clock::now();
    iris.SetConnected(false);
    EXPECT_EQ(Attribute(NextDm("Removal", kComesMs), "deviceURI"), irisURI);
    const long long removalMs = ElapsedMs(unplugged);
    EXPECT_TRUE(adding()) << "the DM heard of the lost iris unit only after the scanner's add";
    std::string told;
    for (int i = 0; i < 300 && told.find("deviceType=\"1\"><DeviceInfo deviceURI=\"\"") == std::string::npos; ++i)
        told += controller.Read(100);
    EXPECT_NE(told.find("deviceType=\"1\"><DeviceInfo deviceURI=\"\""), std::string::npos)
        << "the controller was not told the iris unit is gone: " << told;
    EXPECT_TRUE(adding()) << "the controller heard of the lost iris unit only after the scanner's add";
    std::printf("The iris unit's Removal came %lld ms after its unplugging, the controller's report %lld ms\n", removalMs,
                ElapsedMs(unplugged));

    EXPECT_TRUE(DropAndReconnectDm(2000)) << "the DM was not connected again within 2 s of the clock";
    ConnectResponse(20);
    EXPECT_TRUE(adding()) << "reconnected only after the scanner's add";

    const int kept = ScopedMeeting::kept.load();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    EXPECT_GT(ScopedMeeting::kept.load(), kept) << "the Stop's removal was posted: its task waits for the add";
    EXPECT_EQ(add.scanner.Next(30000), "idle") << "the controller was not told the stopped add connects no more";

    // The Stops end the add, which gives the held scanner up, and the iris unit is closed.
    for (int i = 0; i < kComesMs / 5 && (fp.Initialised() || !core->GetDeviceURI(1).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fp.Initialised()) << "the held scanner was kept";
    EXPECT_EQ(core->GetDeviceURI(0), "");
    EXPECT_EQ(core->GetDeviceURI(1), "") << "the lost iris unit was not closed after the add";
    EXPECT_TRUE(ScopedMeeting::Done(0)) << "no removal task closed the iris unit";
    EXPECT_FALSE(taskDuringTheAdd.load()) << "a removal task waited for the add's lock";
    // The reconnected DM heard nothing of either: one went, the other never arrived.
    EXPECT_EQ(NextDeviceDocument(1000), "");
}

// The scanner unplugged during an iris capture: its removal is decided at once, and every
// controller hears it (the scanner without its URI) while the capture still runs, as the DM does; a
// controller that connects meanwhile is told the same. Only the close waits for the capture's end,
// after which the controllers hear the scanner gone.
TEST_F(CoreTest, ScannerLostDuringAnIrisCaptureIsToldToEveryControllerAtOnce) {
    irisKind = StreamingIrisKind();
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    const std::string scannerURI = core->GetDeviceURI(0);
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ASSERT_NE(NextScannerReport(controller, 30000).find("deviceURI=\"" + scannerURI + "\""), std::string::npos);
    XmlPeer eyes;
    ASSERT_EQ(StartAnIrisCapture(eyes, core->GetDeviceURI(1)), "Success");
    const size_t session = fp.Sessions().size() - 1;
    const auto closed = [&fp, session] { return fp.Sessions()[session].endedMs != -1; };

    const auto unplugged = std::chrono::steady_clock::now();
    fp.SetConnected(false);
    EXPECT_EQ(Attribute(NextDm("Removal", kComesMs), "deviceURI"), scannerURI);
    const long long removalMs = ElapsedMs(unplugged);
    const std::string told = NextScannerReport(controller, 30000);
    const long long toldMs = ElapsedMs(unplugged);
    EXPECT_NE(told, "") << "the open controller was not told before the capture ended";
    EXPECT_EQ(told.find(scannerURI), std::string::npos) << "told the lost scanner runs: " << told;
    EXPECT_FALSE(closed()) << "closed during the iris capture";
    std::printf("The lost scanner's Removal came %lld ms after its unplugging, the controller's report %lld ms\n",
                removalMs, toldMs);
    controller.Close();
    XmlPeer second;
    ASSERT_TRUE(second.Connect(configPort));
    const std::string report = ConnectReport(second);
    EXPECT_NE(report.find("deviceType=\"0\"><DeviceInfo deviceURI=\"\""), std::string::npos) << report;
    EXPECT_EQ(report.find(scannerURI), std::string::npos) << "told the lost scanner runs: " << report;

    // The capture ends: the scanner is closed after it, and is told gone.
    eyes.Send("<DeviceCommandRequest requestId=\"E1\"><StopCapture/></DeviceCommandRequest>");
    ASSERT_FALSE(eyes.Read(30000).empty());
    for (int i = 0; i < kComesMs / 5 && !closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(closed()) << "the lost scanner was not closed after the capture";
    EXPECT_NE(NextScannerReport(second, 30000).find("<Removal"), std::string::npos) << "not told gone";
}

// An iris device whose calibration lasts until the test lets it end (as the iris unit's may last
// some 20 s), the calibrating word set meanwhile.
class HeldCalibrationIris : public TableIrisDevice {
public:
    using TableIrisDevice::TableIrisDevice;
    int CalibrateDevice() override {
        owner->statusLock.lock();
        owner->captureInterlock.irisCalibrating = 1;
        owner->statusLock.unlock();
        calibrating.store(true);
        for (int i = 0; i < kComesMs / 5 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        calibrating.store(false);
        return TableIrisDevice::CalibrateDevice();
    }
    static inline std::atomic<bool> calibrating{false};
    static inline std::atomic<bool> release{false};
};

// The operator's Stops of the scanner, sent four times while an iris calibration holds the core
// object's lock: the DM and the controllers hear at once that the scanner goes, no worker of the
// core's pool waits for the calibration (the DM, lost then, is connected again after the
// reconnect's pause of a second of the clock), and the scanner is closed once the calibration has
// ended.
TEST_F(CoreTest, StopsDuringAnIrisCalibrationAreToldAtOnceAndHoldNoWorker) {
    HeldCalibrationIris::release.store(false);
    irisKind.create = [](const std::string& vdmName, CBaseNavikVdm* owner) {
        return std::make_unique<HeldCalibrationIris>(vdmName, owner);
    };
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    const std::string scannerURI = core->GetDeviceURI(0);
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ASSERT_NE(NextScannerReport(controller, kComesMs).find("deviceURI=\"" + scannerURI + "\""), std::string::npos);
    // Let go on every way out.
    struct Release {
        ~Release() { HeldCalibrationIris::release.store(true); }
    } release;
    std::future<int> calibration = std::async(std::launch::async, [this] { return core->CalibrateDeviceCallback(1); });
    for (int i = 0; i < kComesMs / 5 && !HeldCalibrationIris::calibrating.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(HeldCalibrationIris::calibrating.load()) << "the calibration did not begin";

    // The Stops' removal is kept by the scanner's owner (met on the Stop's own thread): no removal
    // task is posted to wait for the calibration's lock on a worker, then or later while the
    // calibration runs (the clock moves on below, and the detection thread looks at kept removals).
    std::atomic<bool> taskDuringTheCalibration{false};
    ScopedMeeting task("removal-takes-lock", 1, [&taskDuringTheCalibration] {
        taskDuringTheCalibration.store(HeldCalibrationIris::calibrating.load());
    });
    const int kept = ScopedMeeting::kept.load();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    EXPECT_GT(ScopedMeeting::kept.load(), kept) << "the Stop's removal was posted: its task waits for the calibration";
    EXPECT_EQ(Attribute(NextDm("Removal"), "deviceURI"), scannerURI);
    const std::string told = NextScannerReport(controller, kComesMs);
    EXPECT_NE(told.find("<DeviceInfo deviceURI=\"\""), std::string::npos) << told;
    EXPECT_TRUE(DropAndReconnectDm(2000)) << "the DM was not connected again within 2 s of the clock";
    EXPECT_TRUE(HeldCalibrationIris::calibrating.load()) << "told only after the calibration";

    HeldCalibrationIris::release.store(true);
    ASSERT_EQ(calibration.wait_for(std::chrono::milliseconds(kComesMs)), std::future_status::ready);
    EXPECT_EQ(calibration.get(), 0);
    for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(0).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(core->GetDeviceURI(0), "") << "the stopped scanner was not closed after the calibration";
    EXPECT_TRUE(ScopedMeeting::Done(0)) << "no removal task closed the scanner";
    EXPECT_FALSE(taskDuringTheCalibration.load()) << "a removal task waited for the calibration's lock";
}

// Bound on what a user sees "at once" (the machine's clock): a decision told, an answer announced.
constexpr long long kAtOnceMs = 1000;

// Holds the first thread that meets `point` there until Release (or the end of the scope, or a
// minute); Met tells whether one came.
class HeldAtMeeting {
public:
    // Holds the `nth` thread that meets `point`.
    explicit HeldAtMeeting(const char* point, int nth = 1)
        : meeting(point, nth, [shared = shared] {
              shared->met.store(true);
              shared->released.wait_for(std::chrono::seconds(60));
          }) {}
    ~HeldAtMeeting() { Release(); }
    void Release() {
        if (!shared->releasedOnce.exchange(true)) shared->release.set_value();
    }
    // Waits for a thread to meet the point.
    bool AwaitMet() const {
        for (int i = 0; i < kComesMs / 5 && !shared->met.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return shared->met.load();
    }

private:
    // Kept by the held thread too: it may still look at it as the scope ends.
    struct Shared {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> releasedOnce{false};
        std::atomic<bool> met{false};
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    ScopedMeeting meeting;  // last: it holds threads until the rest is made
};

// Every ConnectResponse on one DM connection announces each installed device whose removal is not
// decided, whatever request it answers (here the service's Pings, twice): both devices again, or
// only the one that stays while the other's removal, decided by the operator's Stop, waits to take
// the core object's lock.
struct AnswerCase {
    const char* name;
    int stopped;  // the device stopped before the answers; -1 none
};

class EveryAnswerTest : public CoreTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EveryAnswerTest, AnnouncesEachDeviceThatStays) {
    const AnswerCase& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced());
    const std::string uris[2] = {core->GetDeviceURI(0), core->GetDeviceURI(1)};
    HeldAtMeeting removal("removal-takes-lock");
    if (param.stopped >= 0) {
        ASSERT_EQ(core->StopDeviceCallback(param.stopped, 1), 1);
        ASSERT_EQ(Attribute(NextDm("Removal"), "deviceURI"), uris[param.stopped]);
    }
    std::vector<std::string> stay;
    for (int modality : {0, 1})
        if (modality != param.stopped) stay.push_back(uris[modality]);
    for (int answer = 1; answer <= 2; ++answer) {
        ASSERT_NO_FATAL_FAILURE(AnswerAPingWithAConnectResponse());
        std::vector<std::string> announced;
        for (std::string document = NextDeviceDocument(kComesMs); !document.empty();
             document = NextDeviceDocument(announced.size() < stay.size() ? kComesMs : 500)) {
            ASSERT_NE(document.find("<Arrival "), std::string::npos) << "answer " << answer << ": " << document;
            announced.push_back(Attribute(document, "deviceURI"));
        }
        std::sort(announced.begin(), announced.end());
        std::vector<std::string> expected = stay;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(announced, expected) << "answer " << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EveryAnswerTest,
                         ::testing::Values(AnswerCase{"NothingStopped", -1}, AnswerCase{"ScannerStopped", 0},
                                           AnswerCase{"IrisUnitStopped", 1}),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// A DM that puts a ConnectResponse in its answers beyond the Connect's (as a simple DM's canned
// answer or a proxy may): in every answer, or only in its answers to Arrivals. Each device is heard
// once per resync (the answer to the Connect and every Ping answered with a ConnectResponse) and
// nothing more, however long the DM goes on answering: an answer to an Arrival or a Removal
// announces nothing again, where it would be answered the same way without end.
struct CannedAnswerCase {
    const char* name;
    bool everyAnswer;  // the Pings' and Removals' answers carry one too; else only the Arrivals'
};

class CannedAnswerTest : public CoreTest, public ::testing::WithParamInterface<CannedAnswerCase> {};

TEST_P(CannedAnswerTest, EachDeviceIsHeardOncePerResync) {
    const CannedAnswerCase& param = GetParam();
    const std::string canned = "<ConnectResponse apiVersion=\"3.0.0\" vendor=\"V\" dmName=\"DM\" dmVersion=\"1\" "
                               "heartBeat=\"20\"/>";
    InstallBothLibraries();
    Start("Fingerprint = 1\nIris = 1\n", 600);
    // Both devices installed before the first answer: each resync announces both.
    for (int i = 0; i < kComesMs / 5 && (core->GetDeviceURI(0).empty() || core->GetDeviceURI(1).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(core->GetDeviceURI(0).empty() || core->GetDeviceURI(1).empty()) << "the devices were not added";
    ConnectResponse(20);
    int resyncs = 1;
    std::map<std::string, int> heard;
    // Ten seconds of the DM's answering; the clock moves on a heartbeat twice (a Ping each time).
    const auto begun = std::chrono::steady_clock::now();
    int pingsAsked = 0;
    while (ElapsedMs(begun) < 10000) {
        if (pingsAsked < 2 && ElapsedMs(begun) >= 3000 * (pingsAsked + 1)) {
            clock->Advance(10000);
            ++pingsAsked;
        }
        const std::string document = NextDm("", 100);
        if (document.empty()) continue;
        if (document.find("<Arrival ") != std::string::npos) {
            ++heard[Attribute(document, "deviceURI")];
            Answer(document, canned);
        } else if (document.find("<Ping ") != std::string::npos) {
            Answer(document, param.everyAnswer ? canned : "");
            resyncs += param.everyAnswer ? 1 : 0;
        } else {
            Answer(document, param.everyAnswer ? canned : "");
        }
    }
    if (param.everyAnswer) {
        EXPECT_GE(resyncs, 2) << "no Ping came to answer";
    }
    const std::map<std::string, int> expected = {{core->GetDeviceURI(0), resyncs}, {core->GetDeviceURI(1), resyncs}};
    EXPECT_EQ(heard, expected) << "each device is heard once per resync (" << resyncs << ")";
}

INSTANTIATE_TEST_SUITE_P(Dms, CannedAnswerTest,
                         ::testing::Values(CannedAnswerCase{"InEveryAnswer", true},
                                           CannedAnswerCase{"InTheAnswersToArrivals", false}),
                         [](const ::testing::TestParamInfo<CannedAnswerCase>& info) { return info.param.name; });

// A ConnectResponse that comes while the scanner's add holds the core object's lock (here held as
// it installs its device) announces the installed iris unit at once; the scanner is announced once,
// by its install.
TEST_F(CoreTest, AnAnswerDuringAnAddIsAnnouncedAtOnce) {
    FakeFpLibrary& fp = InstallBothLibraries();
    fp.SetConnected(false);
    Start("Fingerprint = 1\nIris = 1\n");
    ConnectResponse(20);
    ASSERT_EQ(Attribute(NextDm("Arrival"), "deviceModel"), "Egret");
    const std::string irisURI = core->GetDeviceURI(1);
    HeldAtMeeting install("install");
    fp.SetConnected(true);
    ASSERT_NO_FATAL_FAILURE(NextPass());
    ASSERT_TRUE(install.AwaitMet()) << "the scanner's add did not come to its install";

    const auto answered = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(AnswerAPingWithAConnectResponse());
    const std::string document = NextDeviceDocument(5000);
    const long long ms = ElapsedMs(answered);
    EXPECT_EQ(Attribute(document, "deviceURI"), irisURI) << document;
    EXPECT_LE(ms, kAtOnceMs) << "the answer was announced " << ms << " ms after it came";
    std::printf("The answer during the add was announced %lld ms after it came\n", ms);
    install.Release();
    const std::string scanner = NextDeviceDocument(kComesMs);
    EXPECT_EQ(Attribute(scanner, "deviceModel"), "PloverA") << scanner;
    EXPECT_EQ(NextDeviceDocument(1000), "");
}

// A controller's command on the configuration channel, with its requestId.
void SendCommand(XmlPeer& controller, const std::string& id, int deviceType, const char* command) {
    controller.Send("<VdmCommandRequest requestId=\"" + id + "\"><Device deviceType=\"" + std::to_string(deviceType) +
                    "\" deviceModel=\"" + (deviceType == 0 ? "PloverA" : "Egret") + "\"><" + command +
                    "/></Device></VdmCommandRequest>");
}

// What a controller reads within `ms`: the answer to `id` (empty when none came) and, in `told`,
// every document before it.
std::string ReadAnswer(XmlPeer& controller, const std::string& id, int ms, std::string& told) {
    const auto begun = std::chrono::steady_clock::now();
    while (ElapsedMs(begun) < ms) {
        const std::string document = controller.Read(100);
        if (document.find("<VdmCommandResponse") != std::string::npos && RequestIdOf(document) == id) return document;
        told += document;
    }
    return "";
}

// A loss or the operator's Stop while a device lock is held for a long time: the scanner unplugged
// during the iris unit's calibration (which holds the scanner's device lock too), the iris unit
// unplugged during its own calibration, the scanner unplugged during its capture's start before its
// first preview (the start holds its device lock while the library waits for frames), and the
// operator's Stop of the scanner sent over the configuration channel during the iris calibration,
// which a controller asked for on the same channel. The DM and the open controller hear it within a
// second of the machine's clock, while what holds the lock still runs; a DM that connects meanwhile
// hears no Arrival of the device that goes, and a controller that connects meanwhile is not told
// its URI. Only the close waits. The calibration is answered when it ends, as before.
struct LongHoldCase {
    const char* name;
    bool calibration;  // an iris calibration asked over the configuration channel holds the locks
    int goes;          // the device that is lost or stopped
    bool stop;         // the operator's Stop over the configuration channel, not an unplugging
};

class LongHoldTest : public CoreTest, public ::testing::WithParamInterface<LongHoldCase> {};

TEST_P(LongHoldTest, ALossOrAStopIsToldAtOnce) {
    const LongHoldCase& param = GetParam();
    HeldCalibrationIris::release.store(false);
    HeldCalibrationIris::calibrating.store(false);
    irisKind.create = [](const std::string& vdmName, CBaseNavikVdm* owner) {
        return std::make_unique<HeldCalibrationIris>(vdmName, owner);
    };
    fakezarn::FpScript script;
    // A capture's first preview comes long after what the test looks at.
    if (!param.calibration) script.previewIntervalMs = 3000;
    ASSERT_NO_FATAL_FAILURE(StartBothAnnounced(script));
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    const std::string uris[2] = {core->GetDeviceURI(0), core->GetDeviceURI(1)};
    const std::string gone = uris[param.goes], stays = uris[1 - param.goes];
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ConnectReport(controller);
    struct Release {
        ~Release() { HeldCalibrationIris::release.store(true); }
    } releaseOnExit;

    // What holds the lock.
    XmlPeer client;
    const auto holds = [&] {
        return param.calibration ? HeldCalibrationIris::calibrating.load()
                                 : fp.Count("Zarn_Capture_Start") == 1 && fp.PreviewsDelivered() == 0;
    };
    if (param.calibration) {
        SendCommand(controller, "CAL", 1, "Calibration");
    } else {
        ASSERT_TRUE(client.Connect(PortOf(uris[0])));
        client.Send("<DeviceCommandRequest requestId=\"S0\"><StartCapture biometricPosition=\"RightSlap\"/>"
                    "</DeviceCommandRequest>");
        fp.WaitFor(1, "Zarn_Capture_Start", kComesMs);
    }
    for (int i = 0; i < kComesMs / 5 && !holds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holds()) << "nothing holds the device locks";

    const auto event = std::chrono::steady_clock::now();
    std::string told;
    if (param.stop) {
        SendCommand(controller, "STOP", param.goes, "Stop");
        const std::string answer = ReadAnswer(controller, "STOP", kComesMs, told);
        EXPECT_EQ(Attribute(answer, "failureReason"), "Success") << answer;
        EXPECT_LE(ElapsedMs(event), kAtOnceMs) << "the Stop was answered late";
    } else {
        if (param.goes == 0) fp.SetConnected(false);
        else FakeIrisLibrary::Instance().SetConnected(false);
    }
    EXPECT_EQ(Attribute(NextDm("Removal", kComesMs), "deviceURI"), gone);
    const long long removalMs = ElapsedMs(event);
    const std::string goesTold = "deviceType=\"" + std::to_string(param.goes) + "\"><DeviceInfo deviceURI=\"\"";
    for (int i = 0; i < kComesMs / 100 && told.find(goesTold) == std::string::npos; ++i) told += controller.Read(100);
    const long long toldMs = ElapsedMs(event);
    EXPECT_NE(told.find(goesTold), std::string::npos) << "the open controller was not told: " << told;
    EXPECT_LE(removalMs, kAtOnceMs) << "the DM heard the Removal late";
    EXPECT_LE(toldMs, kAtOnceMs) << "the open controller was told late";
    if (param.calibration) {
        EXPECT_TRUE(holds()) << "told only once the calibration had ended";
    }
    std::printf("%s: the DM's Removal came %lld ms after it, the controller's report %lld ms\n", param.name, removalMs,
                toldMs);

    // A DM that connects meanwhile hears of the device that stays only.
    ASSERT_TRUE(DropAndReconnectDm(2000)) << "the DM was not connected again within 2 s of the clock";
    ConnectResponse(20);
    const std::string arrival = NextDeviceDocument(kComesMs);
    EXPECT_EQ(Attribute(arrival, "deviceURI"), stays) << arrival;
    EXPECT_EQ(NextDeviceDocument(500), "") << "the DM connected meanwhile heard of the device that goes";
    if (!param.calibration) {
        // A controller that connects meanwhile is not told the URI of the device that goes.
        controller.Close();
        XmlPeer second;
        ASSERT_TRUE(second.Connect(configPort));
        const std::string report = ConnectReport(second);
        EXPECT_EQ(report.find(gone), std::string::npos) << "told the device that goes runs: " << report;
    }

    // Only the close waited: once the calibration ends, it is answered as it always was.
    HeldCalibrationIris::release.store(true);
    if (param.calibration) {
        std::string before;
        const std::string answer = ReadAnswer(controller, "CAL", kComesMs, before);
        EXPECT_EQ(Attribute(answer, "failureReason"), "Success") << answer;
    }
    for (int i = 0; i < kComesMs / 5 && !core->GetDeviceURI(param.goes).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(core->GetDeviceURI(param.goes), "") << "the device that goes was not closed";
    EXPECT_EQ(core->GetDeviceURI(1 - param.goes), stays);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongHoldTest,
    ::testing::Values(LongHoldCase{"ScannerUnpluggedDuringTheIrisCalibration", true, 0, false},
                      LongHoldCase{"IrisUnitUnpluggedDuringItsCalibration", true, 1, false},
                      LongHoldCase{"ScannerUnpluggedBeforeItsCapturesFirstPreview", false, 0, false},
                      LongHoldCase{"ScannerStoppedOverTheChannelDuringTheIrisCalibration", true, 0, true}),
    [](const ::testing::TestParamInfo<LongHoldCase>& info) { return info.param.name; });

// The operator's Stop with hold, or a Restart's Stop, during the scanner's add under a hand (the
// calibration cannot find the empty platen; the add's limit is two minutes here): the add's
// calibration ends within a second, as a look's would, and the add gives its device up without a
// warning or a failure report. Eyes asked while the add goes on are answered "Aborted" at once.
// Putting the exposure back streams a frame (here a second, longer than the library's does on a
// busy machine) before the scanner is released: the eyes asked as soon as the Stop is answered wait
// for that instead of being answered "Aborted", and never stream beside the scanner. After a
// Restart the Start's add follows the eyes, and the scanner arrives once the hand is lifted.
struct StopDuringTheAddCase {
    const char* name;
    bool restart;
};

class StopDuringTheAddTest : public CoreTest, public ::testing::WithParamInterface<StopDuringTheAddCase> {};

TEST_P(StopDuringTheAddTest, EndsTheAddAtOnceAndServesTheEyes) {
    const StopDuringTheAddCase& param = GetParam();
    LogCapture log;
    irisKind = StreamingIrisKind();
    fakezarn::FpScript script;
    script.setModeFrameMs = 1000;
    FakeFpLibrary& fp = FakeFpLibrary::Instance();
    AddUnderAHand add;
    ASSERT_NO_FATAL_FAILURE(AddTheScannerUnderAHand(add, script));
    // While the add goes on, the eyes are answered "Aborted" at once: only an add the Stop ended is
    // waited for.
    {
        XmlPeer early;
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(StartAnIrisCapture(early, add.irisURI), "Aborted") << "the eyes were served beside the add";
        EXPECT_LE(ElapsedMs(asked), kAtOnceMs) << "the eyes waited for an add that goes on";
    }
    fakezarn::StreamRecord::Instance().Clear();

    const auto stopped = std::chrono::steady_clock::now();
    // When the add's calibration ends, watched from the Stop on.
    std::atomic<long long> calibrationEndedMs{-1};
    std::thread watch([&] {
        for (int i = 0; i < kComesMs / 2 && fp.Calibrating(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        calibrationEndedMs.store(ElapsedMs(stopped));
    });
    if (param.restart) EXPECT_EQ(core->RestartDeviceCallback(0), 1);
    else EXPECT_EQ(core->StopDeviceCallback(0, 1), 1);
    // The Stop is answered: the eyes are asked at once.
    XmlPeer eyes;
    EXPECT_EQ(StartAnIrisCapture(eyes, add.irisURI), "Success") << "the eyes were not served after the Stop";
    const long long servedMs = ElapsedMs(stopped);
    watch.join();
    EXPECT_LE(calibrationEndedMs.load(), kAtOnceMs) << "the add's calibration ran on after the Stop";
    EXPECT_EQ(fp.Count("Zarn_Capture_Calibration()"), 1) << "the add calibrated again after the Stop";
    const std::vector<FakeFpLibrary::Session> sessions = fp.Sessions();
    ASSERT_FALSE(sessions.empty());
    EXPECT_NE(sessions.front().endedMs, -1) << "the eyes were served before the add released the scanner";
    EXPECT_EQ(fakezarn::StreamRecord::Instance().Overlaps(), 0) << fakezarn::StreamRecord::Instance().FirstOverlap();
    std::printf("%s: the add's calibration ended %lld ms after the Stop, the eyes were served %lld ms after it\n",
                param.name, calibrationEndedMs.load(), servedMs);
    eyes.Send("<DeviceCommandRequest requestId=\"E1\"><StopCapture/></DeviceCommandRequest>");
    EXPECT_FALSE(eyes.Read(kComesMs).empty());
    if (!param.restart) {
        // Told that the scanner does not connect, never that it failed.
        EXPECT_EQ(add.scanner.Next(2000), "idle");
        EXPECT_EQ(add.scanner.Next(1000), "<none>");
        EXPECT_EQ(core->GetDeviceURI(0), "");
    } else {
        // The Start's add begins anew once the eyes are done, and adds the scanner once the hand is
        // lifted.
        EXPECT_TRUE(fp.WaitFor(2, "Zarn_Main_Initialize", kComesMs)) << "the Start's add did not follow";
        fp.SetHandOnPlaten(false);
        EXPECT_EQ(Attribute(NextDeviceDocument(kComesMs), "deviceModel"), "PloverA");
        EXPECT_EQ(NextDeviceDocument(1000), "");
    }
    EXPECT_EQ(fakezarn::StreamRecord::Instance().Overlaps(), 0) << fakezarn::StreamRecord::Instance().FirstOverlap();
    const std::string text = log.Read("Fingerprint");
    EXPECT_EQ(text.find("something on its glass"), std::string::npos) << "the ended add warned of a hand";
    EXPECT_EQ(text.find("Failed to add a fingerprint device"), std::string::npos) << "the ended add was a failure";
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDuringTheAddTest,
                         ::testing::Values(StopDuringTheAddCase{"StoppedWithHold", false},
                                           StopDuringTheAddCase{"Restarted", true}),
                         [](const ::testing::TestParamInfo<StopDuringTheAddCase>& info) { return info.param.name; });

// The operator's Stop with hold while the scanner's add waits outside any library call: for the
// iris unit's add that the same detection pass posted (held here before it takes the core object's
// lock), or for the core object's lock itself (held here as it is about to take it). The open
// controller is told at once that the scanner connects no more, not only once the add goes on; the
// add then gives up before it began, and the scanner is never initialised.
struct WaitingAddCase {
    const char* name;
    int nth;  // the add held at the nth meeting of "add-takes-lock": 1 the iris unit's, 2 the scanner's
};

class StopWhileTheAddWaitsTest : public CoreTest, public ::testing::WithParamInterface<WaitingAddCase> {};

TEST_P(StopWhileTheAddWaitsTest, IsToldAtOnce) {
    FakeFpLibrary& fp = InstallBothLibraries();
    HeldAtMeeting held("add-takes-lock", GetParam().nth);
    Start("Fingerprint = 1\nIris = 1\n");
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ScannerStates scanner(controller);
    ConnectResponse(20);
    ASSERT_TRUE(held.AwaitMet());
    for (std::string state = scanner.Next(kComesMs); state != "connecting"; state = scanner.Next(kComesMs))
        ASSERT_NE(state, "<none>") << "the controller was not told the scanner connects";
    ASSERT_TRUE(ScannerAdding());

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(core->StopDeviceCallback(0, 1), 1);
    EXPECT_EQ(scanner.Next(int(kAtOnceMs)), "idle") << "the Stop was not told while the add waited";
    EXPECT_LE(ElapsedMs(stopped), kAtOnceMs);
    held.Release();
    for (int i = 0; i < kComesMs / 5 && ScannerAdding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(ScannerAdding());
    EXPECT_EQ(fp.Count("Zarn_Main_Initialize"), 0) << "the stopped add initialised the scanner";
    EXPECT_EQ(scanner.Next(1000), "<none>");
    EXPECT_EQ(core->GetDeviceURI(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWhileTheAddWaitsTest,
                         ::testing::Values(WaitingAddCase{"ForTheIrisUnitsAdd", 1}, WaitingAddCase{"ForTheCoreLock", 2}),
                         [](const ::testing::TestParamInfo<WaitingAddCase>& info) { return info.param.name; });

}  // namespace
