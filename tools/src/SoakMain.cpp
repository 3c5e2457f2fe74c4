// tessik_soak: runs the service program for a long round and reports the captures done, the
// records that were valid and the service's resident memory along the way.
//
//   tessik_soak PROGRAM APP_DATA STANDIN_LIBRARY [--captures N] [--dm-restarts N] [--unplugs N]
//               [--preview WxH] [--result WxH]
//
// Consecutive captures, Device Manager restarts and scanner unplug/replug cycles, with the DM stub,
// the enrolment client and the scripted capture library (scaled frame periods). The exit status is
// 0 when every capture delivered a valid record, every restart and replug was followed by the
// device's Arrival, and the service ended cleanly on SIGTERM.
//
//   tessik_soak --real PROGRAM APP_DATA FP_LIBRARY IRIS_LIBRARY [--captures N] [--warm-up N] [--compare]
//
// The real capture libraries on a simulated PloverA and the simulated iris camera (frame periods
// halved, the iris library's waits scaled by 0.2): captures alternate between a right slap, forced
// after two previews on the empty platen, and both eyes, captured automatically, each through the
// device, preview and result channels as an enrolment client takes them (300 captures by default).
// Prints the service's resident memory after the warm-up captures (20 by default), at every tenth
// of the round and at the end, and its processor time. With --compare a second service runs beside
// the first with MALLOC_ARENA_MAX at the allocator's own default limit (eight arenas a processor):
// the footprint without the service's arena cap. The exit status is 0 when every capture delivered
// a valid record and every service ended cleanly on SIGTERM.
//
// A capture that gives no valid record is printed with why (the start refused, no CaptureComplete
// in time, no answer to GetSample, or what is wrong with the record) and the time it started. The
// waits of a real-library capture follow the frames the machine delivers: they stretch as a frame
// of the scanner takes longer to draw than its period. What explains a failure is kept in a folder
// of the round (tessik-soak-PID in the temporary directory), which the program names: the failed
// capture's record and, in the real round, the capture libraries' trace of it (the last lines read
// from the lane's trace slot); and, once the service ended, its logs and console output. A lane
// whose service does not announce its devices keeps them too, with the libraries' trace of the
// start. A service that ends during the round is said once, with how it ended and during which
// capture; its round (or lane) ends there, and no figure of the process that is gone is printed.
// At the end the service gets SIGTERM and 30 s to end, then SIGKILL; one that does not end with
// exit status 1 is said on a line of its own, and its round (or lane) keeps its logs and console
// output, and in the real round the libraries' trace of the stop.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/DmStub.h"
#include "peers/EnrolmentClient.h"
#include "peers/ServiceProcess.h"
#include "peers/SoakKeeper.h"
#include "platform/LocalTime.h"
#include "sim/Models.h"
#include "sim/Optics.h"
#include "sim/SimDevice.h"

namespace {

namespace fs = std::filesystem;

int Usage() {
    std::fprintf(stderr,
                 "usage: tessik_soak PROGRAM APP_DATA STANDIN_LIBRARY [--captures N] [--dm-restarts N] "
                 "[--unplugs N] [--preview WxH] [--result WxH]\n"
                 "       tessik_soak --real PROGRAM APP_DATA FP_LIBRARY IRIS_LIBRARY [--captures N] [--warm-up N] "
                 "[--compare]\n");
    return 2;
}

bool ParseSize(const char* text, int& width, int& height) {
    return std::sscanf(text, "%dx%d", &width, &height) == 2 && width > 0 && height > 0 && width * height <= 640000 * 4;
}

std::string LastArrivalURI(peers::CDmStub& dm) {
    std::string uri;
    for (const auto& event : dm.Events()) {
        if (event.kind == "Arrival") uri = event.deviceURI;
    }
    return uri;
}

// Why a capture gave no valid record: `problem` is what is wrong with a record that came (empty
// when the record was valid or none came), `waitMs` the capture's wait for its completion before
// the machine's frames stretched it.
std::string FailureText(const peers::CaptureResult& result, int waitMs, const std::string& problem) {
    std::ostringstream text;
    if (result.startReason != "Success") {
        text << "start answered " << (result.startReason.empty() ? "nothing" : result.startReason);
    } else if (result.deviceClosed) {
        text << "the service closed the device channel";
    } else {
        if (!result.completionArrived) text << "no CaptureComplete within " << int(waitMs * result.waitStretch) / 1000 << " s";
        else if (result.sample.empty()) text << "CaptureComplete, but GetSample was not answered";
        else text << "invalid record: " << problem;
        text << " (" << result.previews << " previews, " << result.distinctPreviews << " distinct)";
    }
    return text.str();
}

// After a failed capture, how long to wait for the service to be seen ended. A service that dies
// closes its channels as it goes: once the capture saw that, it has ended or is about to.
constexpr int kEndedWaitMs = 2000;

// The status of a service program that ended, from the status Wait gave: "N", the exit status, or
// "signal N (SIGNAME)".
std::string EndStatus(const peers::CServiceProcess& service, int status) {
    if (status != -2) return std::to_string(status);
    const int signal = service.EndSignal();
    const char* name = ::sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? " (SIG" + std::string(name) + ")" : "");
}

// How a service program ended: "with exit status N" or "by signal N (SIGNAME)".
std::string HowItEnded(const peers::CServiceProcess& service, int status) {
    return (status != -2 ? "with exit status " : "by ") + EndStatus(service, status);
}

// How long a service has to end after SIGTERM before it is killed: 30 s, or the milliseconds in
// TESSIK_SOAK_STOP_WAIT_MS (the tests' service that ignores SIGTERM is killed sooner).
int StopWaitMs() {
    const char* text = std::getenv("TESSIK_SOAK_STOP_WAIT_MS");
    const int ms = text != nullptr ? std::atoi(text) : 0;
    return ms > 0 ? ms : 30000;
}

// How long a killed service is given to be gone: it ends at once, but a loaded machine takes a
// while to free a large process.
constexpr int kKillWaitMs = 10000;

// How the service ended when the round stopped it.
struct Stopped {
    bool clean = false;        // with exit status 1, as a console run ends on SIGTERM
    std::string status = "-";  // as the table shows it: the exit status, "signal N (SIGNAME)", or
                               // "killed"; "-" when it was not stopped (it had ended, or never ran)
    std::string said;          // a stop that was not clean, for a line of its own
};

// Stops the running service: SIGTERM, and SIGKILL when it has not ended within the stop wait. A
// stop that is not clean is a failure of the round: `keeper` keeps the libraries' trace since the
// SIGTERM as stop.trace.txt when there is a `trace`, and the service's logs once the caller asks.
Stopped StopService(peers::CServiceProcess& service, peers::CFailureKeeper& keeper, peers::CTraceTail* trace) {
    // The lines written before the stop are read first: none of the last capture's is the stop's.
    if (trace != nullptr) trace->Settle(1000);
    const uint64_t mark = trace != nullptr ? trace->Count() : 0;
    const int waitMs = StopWaitMs();
    Stopped stopped;
    const int status = service.Terminate(waitMs);
    if (status == -1) {
        service.Terminate(kKillWaitMs, SIGKILL);
        std::ostringstream said;
        said << "the service did not end within " << waitMs / 1000.0 << " s of SIGTERM: killed (SIGKILL)";
        stopped.status = "killed";
        stopped.said = said.str();
    } else {
        stopped.clean = status == 1;
        stopped.status = EndStatus(service, status);
        if (!stopped.clean) stopped.said = "the service ended " + HowItEnded(service, status) + " after SIGTERM";
    }
    if (!stopped.clean) {
        keeper.Failed();
        if (trace != nullptr) keeper.KeepTrace("stop", "the service's stop", *trace, mark);
    }
    return stopped;
}

// Wall-clock time as the service's log lines print it.
std::string ClockText() {
    const platform::LocalTime now = platform::GetLocalTime();
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%03d", now.hour, now.minute, now.second, now.millisecond);
    return text;
}

int StandInRound(int argc, char** argv) {
    if (argc < 4) return Usage();
    int captures = 500, dmRestarts = 50, unplugs = 50;
    int previewWidth = 200, previewHeight = 150, resultWidth = 400, resultHeight = 300;
    for (int i = 4; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--captures") == 0 && hasValue) captures = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--dm-restarts") == 0 && hasValue) dmRestarts = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--unplugs") == 0 && hasValue) unplugs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--preview") == 0 && hasValue) {
            if (!ParseSize(argv[++i], previewWidth, previewHeight)) return Usage();
        } else if (std::strcmp(argv[i], "--result") == 0 && hasValue) {
            if (!ParseSize(argv[++i], resultWidth, resultHeight)) return Usage();
        } else {
            return Usage();
        }
    }
    if (captures < 1 || dmRestarts < 0 || unplugs < 0) return Usage();

    peers::CDmStub dm;
    if (!dm.Start(0, 4)) {
        std::fprintf(stderr, "tessik_soak: the DM stub cannot listen\n");
        return 1;
    }
    const int dmPort = dm.Port();
    peers::ServiceSetup setup;
    setup.program = argv[1];
    setup.appData = argv[2];
    setup.fpLibrary = argv[3];
    setup.script = "autoResultAfterFrames=3;previewIntervalMs=2;previewWidth=" + std::to_string(previewWidth) +
                   ";previewHeight=" + std::to_string(previewHeight) + ";resultWidth=" + std::to_string(resultWidth) +
                   ";resultHeight=" + std::to_string(resultHeight);
    setup.dmPort = dmPort;
    setup.configPort = FreeLoopbackPort();
    setup.logLevel = std::getenv("TESSIK_SOAK_LOG") ? std::getenv("TESSIK_SOAK_LOG") : "WARNING";
    peers::CServiceProcess service;
    if (!service.Start(setup) || !dm.WaitFor("Arrival", 1, 30000)) {
        std::fprintf(stderr, "tessik_soak: the service did not announce its scanner\n");
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    const long residentAtStart = service.ResidentKiB();
    long residentAfterFirst = -1;
    int done = 0, valid = 0, restartsDone = 0, unplugsDone = 0, failures = 0;
    peers::CEnrolmentClient client;
    bool connected = client.Connect(LastArrivalURI(dm));
    const std::vector<uint8_t> expected(static_cast<size_t>(resultWidth) * resultHeight, 0x80);
    peers::CFailureKeeper keeper("stand-in");
    int ended = -1;  // the status Wait gave once the service ended during the round
    for (int i = 0; i < captures; ++i) {
        if (!connected) connected = client.Connect(LastArrivalURI(dm));
        const std::string startedAt = ClockText();
        const peers::CaptureOptions options;
        const peers::CaptureResult result = client.Capture(options);
        ++done;
        const peers::FirView view = peers::ReadFirstFirView(result.sample);
        if (result.completed && view.position == 13 && view.width == resultWidth && view.height == resultHeight &&
            view.pixels == expected) {
            ++valid;
        } else {
            keeper.KeepRecord(i + 1, result.sample);
            std::ostringstream problem;
            problem << "first view position " << view.position << ", " << view.width << " x " << view.height;
            std::printf("capture %d, started %s, gave no valid record: %s\n", i + 1, startedAt.c_str(),
                        FailureText(result, options.timeoutMs, problem.str()).c_str());
            // A service that is gone answers no more captures.
            ended = service.Wait(kEndedWaitMs);
            if (ended != -1) {
                std::printf("the service ended during capture %d, %s: the round ends after %d of %d captures\n", i + 1,
                            HowItEnded(service, ended).c_str(), i + 1, captures);
                break;
            }
        }
        if (i == 0) residentAfterFirst = service.ResidentKiB();
        // Spread the restarts and the unplugs over the round.
        if (dmRestarts > 0 && restartsDone < dmRestarts && (i + 1) * dmRestarts / captures > restartsDone) {
            const int arrivals = dm.Count("Arrival");
            dm.Stop();
            // The port may stay taken for a moment while the old connection closes.
            bool listening = false;
            for (int tries = 0; tries < 100 && !(listening = dm.Start(dmPort, 4)); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (listening && dm.WaitFor("Arrival", arrivals + 1, 30000)) {
                ++restartsDone;
            } else {
                std::fprintf(stderr, "tessik_soak: no Arrival after DM restart %d (%s)\n", restartsDone + 1,
                             listening ? "listening" : "cannot listen again");
                ++failures;
            }
        }
        if (unplugs > 0 && unplugsDone < unplugs && (i + 1) * unplugs / captures > unplugsDone) {
            const int arrivals = dm.Count("Arrival");
            const int removals = dm.Count("Removal");
            client.Close();
            service.SetPlugged(false);
            const bool removed = dm.WaitFor("Removal", removals + 1, 30000);
            service.SetPlugged(true);
            if (removed && dm.WaitFor("Arrival", arrivals + 1, 30000)) {
                ++unplugsDone;
            } else {
                std::fprintf(stderr, "tessik_soak: no %s in unplug cycle %d\n", removed ? "Arrival" : "Removal",
                             unplugsDone + 1);
                ++failures;
            }
            connected = false;
        }
    }
    client.Close();
    // Of a service that ended during the round there is no memory at the end and no exit status
    // after SIGTERM: the line that said it ended said how.
    const bool running = ended == -1;
    const long residentAtEnd = running ? service.ResidentKiB() : -1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Stopped stopped = running ? StopService(service, keeper, nullptr) : Stopped();
    if (!stopped.said.empty()) std::printf("%s\n", stopped.said.c_str());
    if (keeper.KeepServiceLogs(service))
        std::printf("what explains the failures (the failed captures' records, the service's logs): %s\n",
                    keeper.Dir().c_str());
    std::printf("captures done: %d\nrecords valid: %d\nDM restarts: %d of %d\nunplug/replug cycles: %d of %d\n"
                "resident memory (KiB): %ld at start",
                done, valid, restartsDone, dmRestarts, unplugsDone, unplugs, residentAtStart);
    if (residentAfterFirst >= 0) std::printf(", %ld after the first capture", residentAfterFirst);
    if (running) std::printf(", %ld at the end", residentAtEnd);
    std::printf("\ntime: %.1f s\n", seconds);
    if (running) std::printf("service exit status after SIGTERM: %s\n", stopped.status.c_str());
    dm.Stop();
    return valid == captures && failures == 0 && stopped.clean ? 0 : 1;
}

// One service of the real-library round and what it showed.
struct RealLane {
    std::string name;                      // column title
    std::vector<std::string> environment;  // more for the service's environment
    int done = 0;
    int valid = 0;
    int slaps = 0;
    int irises = 0;
    long residentAtStart = -1;  // KiB, once both devices arrived
    long residentAfterWarmUp = -1;
    long residentAtEnd = -1;
    double cpuSeconds = -1;  // the service's processor time up to the end of the round; negative: not measured
    double seconds = 0;
    std::string exitStatus = "-";  // after SIGTERM, as Stopped::status; or how it ended before it announced its devices
    bool stoppedCleanly = false;
    std::string failure;  // why the round could not run
    int endedDuring = 0;  // the capture during which the service ended by itself; 0: it did not
};

struct RealSetup {
    std::string program, appData, fpLibrary, irisLibrary;
    int captures = 300;
    int warmUp = 20;
};

std::mutex printMutex;

// The URI of the last Arrival of a device model.
std::string ArrivalURI(peers::CDmStub& dm, const std::string& model) {
    std::string uri;
    for (const auto& event : dm.Events()) {
        if (event.kind == "Arrival" && event.deviceModel == model) uri = event.deviceURI;
    }
    return uri;
}

// A right slap of the PloverA: the library's 1600 x 1500 result as the record's first view. Empty
// when it is one, else what the record holds.
std::string SlapProblem(const std::vector<uint8_t>& record) {
    const peers::FirView view = peers::ReadFirstFirView(record);
    if (view.position == 13 && view.width == 1600 && view.height == 1500) return "";
    std::ostringstream text;
    text << record.size() << " bytes, first view position " << view.position << ", " << view.width << " x "
         << view.height;
    return text.str();
}

// Both eyes of the camera: a complete iris record of two 640 x 480 images, one right eye
// (subtype 1) and one left eye (subtype 2). Empty when it is one, else what the record holds.
std::string IrisesProblem(const std::vector<uint8_t>& record) {
    const peers::IirView view = peers::ReadIirRecord(record);
    bool good = view.valid && view.width == 640 && view.height == 480 && view.images.size() == 2;
    int subtypes = 0;
    for (const peers::IirImage& image : view.images) {
        good = good && image.pixels.size() == 640u * 480u && (image.subtype == 1 || image.subtype == 2);
        subtypes |= image.subtype;
    }
    if (good && subtypes == 3) return "";
    std::ostringstream text;
    text << record.size() << " bytes, " << (view.valid ? "" : "not a whole iris record, ") << view.width << " x "
         << view.height << ", images (subtype:bytes)";
    if (view.images.empty()) text << " none";
    for (const peers::IirImage& image : view.images) text << " " << image.subtype << ":" << image.pixels.size();
    return text.str();
}

// The real round's simulated devices run at this share of their frame period.
constexpr double kPeriodScale = 0.5;

// How many times slower than its period in the round this machine draws a frame of the scanner
// now: the waits of a capture follow the frames the machine delivers.
double FrameStretch() {
    const sim::ModelTraits& plover = sim::Traits(sim::ModelId::PloverA);
    const double periodMs = kPeriodScale * sim::ModeFramePeriodMs(plover, 0, plover.framePeriodMs);
    return sim::FrameCostMs(sim::ModelId::PloverA, 0) / periodMs;
}

// The last lines of the libraries' trace a lane keeps, for the capture that fails.
constexpr size_t kTraceLines = 5000;

void RunRealLane(const RealSetup& real, int index, RealLane& lane) {
    peers::CDmStub dm;
    if (!dm.Start(0)) {
        lane.failure = "the DM stub cannot listen";
        return;
    }
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(index);
    // The libraries' trace records go to a slot of the lane's own, not to a trace viewer running;
    // the lane reads them from before the service starts, and keeps those of what fails.
    const std::string slot = "TessikSoak-" + tag;
    peers::CTraceTail trace(slot, kTraceLines);
    peers::CFailureKeeper keeper("lane-" + std::to_string(index));
    const fs::path scenario = fs::temp_directory_path() / ("tessik-soak-" + tag + ".txt");
    std::ofstream(scenario, std::ios::trunc) << "period-scale " << kPeriodScale << "\n"
                                                "device s1 PloverA\n"
                                                "frame 0 s1 empty\n"
                                                "device left IrisLeft serial 1001\n"
                                                "device right IrisRight serial 1002\n";
    peers::ServiceSetup setup;
    setup.program = real.program;
    setup.appData = real.appData;
    setup.fpLibrary = real.fpLibrary;
    setup.irisLibrary = real.irisLibrary;
    setup.iris = true;
    setup.dmPort = dm.Port();
    setup.configPort = FreeLoopbackPort();
    setup.logLevel = std::getenv("TESSIK_SOAK_LOG") ? std::getenv("TESSIK_SOAK_LOG") : "INFO";
    setup.environment = {"TESSIK_USB=" + scenario.string(), "TESSIK_TRACE_SLOT=" + slot,
                         "TESSIK_IRIS_WAIT_SCALE=0.2"};
    setup.environment.insert(setup.environment.end(), lane.environment.begin(), lane.environment.end());
    peers::CServiceProcess service;
    const auto keepServiceLogs = [&] {
        if (!keeper.KeepServiceLogs(service)) return;
        std::lock_guard guard(printMutex);
        std::printf("[%s] what explains the failures (records, the libraries' trace, the service's logs): %s\n",
                    lane.name.c_str(), keeper.Dir().c_str());
    };
    const auto stop = [&] {
        const Stopped stopped = StopService(service, keeper, &trace);
        lane.exitStatus = stopped.status;
        lane.stoppedCleanly = stopped.clean;
        if (stopped.said.empty()) return;
        std::lock_guard guard(printMutex);
        std::printf("[%s] %s\n", lane.name.c_str(), stopped.said.c_str());
        std::fflush(stdout);
    };
    const bool started = service.Start(setup);
    // The scanner arrives after its calibration; the camera after its own. A service that ends
    // meanwhile ends the wait.
    bool announced = false;
    int ended = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (started && !announced && ended == -1 && std::chrono::steady_clock::now() < until) {
        announced = dm.WaitFor("Arrival", 2, 250);
        if (!announced) ended = service.Wait(10);
    }
    if (!announced) {
        lane.failure = "the service did not announce both devices";
        if (ended != -1) lane.failure += " (it ended " + HowItEnded(service, ended) + ")";
        keeper.Failed();
        keeper.KeepTrace("start", "the service's start", trace, 0);
        if (ended != -1) lane.exitStatus = EndStatus(service, ended);
        else if (service.Running()) stop();
        keepServiceLogs();
        dm.Stop();
        std::error_code ignored;
        fs::remove(scenario, ignored);
        return;
    }
    const auto begin = std::chrono::steady_clock::now();
    lane.residentAtStart = service.ResidentKiB();
    peers::CEnrolmentClient scanner, camera;
    bool scannerConnected = scanner.Connect(ArrivalURI(dm, "PloverA"));
    bool cameraConnected = camera.Connect(ArrivalURI(dm, "Egret"));
    const int every = std::max(1, real.captures / 10);
    for (int i = 0; i < real.captures; ++i) {
        const bool slap = i % 2 == 0;
        peers::CEnrolmentClient& client = slap ? scanner : camera;
        bool& connected = slap ? scannerConnected : cameraConnected;
        if (!connected) connected = client.Connect(ArrivalURI(dm, slap ? "PloverA" : "Egret"));
        peers::CaptureOptions options;
        options.timeoutMs = 40000;
        options.frameStretch = FrameStretch;
        if (slap) {
            options.forceAfterFrames = 2;
            options.startWaitMs = 30000;  // the library sets the mode and checks the platen first
        } else {
            options.biometricPosition = "BothIris";
            options.startWaitMs = 20000;
        }
        const std::string startedAt = ClockText();
        const uint64_t traceMark = trace.Count();
        const peers::CaptureResult result = client.Capture(options);
        ++lane.done;
        const std::string problem = slap ? SlapProblem(result.sample) : IrisesProblem(result.sample);
        if (result.completed && problem.empty()) {
            ++lane.valid;
            ++(slap ? lane.slaps : lane.irises);
        } else {
            // A channel in an unknown state: the next capture of the device starts on a new one.
            client.Close();
            connected = false;
            keeper.KeepRecord(i + 1, result.sample);
            keeper.KeepTrace("capture-" + std::to_string(i + 1),
                             "capture " + std::to_string(i + 1) + (slap ? " (RightSlap)" : " (BothIris)"), trace, traceMark);
            {
                std::lock_guard guard(printMutex);
                std::printf("[%s] capture %d (%s), started %s, gave no valid record: %s\n", lane.name.c_str(), i + 1,
                            slap ? "RightSlap" : "BothIris", startedAt.c_str(),
                            FailureText(result, options.timeoutMs, problem).c_str());
                std::fflush(stdout);
            }
            // A service that is gone answers no more captures: the lane ends.
            const int ended = service.Wait(kEndedWaitMs);
            if (ended != -1) {
                lane.endedDuring = i + 1;
                std::lock_guard guard(printMutex);
                std::printf("[%s] the service ended during capture %d (%s), %s: the lane ends after %d of %d captures\n",
                            lane.name.c_str(), i + 1, slap ? "RightSlap" : "BothIris", HowItEnded(service, ended).c_str(),
                            i + 1, real.captures);
                std::fflush(stdout);
                break;
            }
        }
        const long resident = service.ResidentKiB();
        if (i + 1 == real.warmUp) lane.residentAfterWarmUp = resident;
        if ((i + 1) % every == 0 || i + 1 == real.warmUp) {
            std::lock_guard guard(printMutex);
            std::printf("[%s] %d captures: resident %ld KiB\n", lane.name.c_str(), i + 1, resident);
            std::fflush(stdout);
        }
    }
    scanner.Close();
    camera.Close();
    lane.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (lane.endedDuring == 0) {
        lane.residentAtEnd = service.ResidentKiB();
        lane.cpuSeconds = service.CpuSeconds();
        stop();
    }
    keepServiceLogs();
    dm.Stop();
    std::error_code ignored;
    fs::remove(scenario, ignored);
}

int RealRound(int argc, char** argv) {
    if (argc < 6) return Usage();
    RealSetup real;
    real.program = argv[2];
    real.appData = argv[3];
    real.fpLibrary = argv[4];
    real.irisLibrary = argv[5];
    bool compare = false;
    for (int i = 6; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--captures") == 0 && hasValue) real.captures = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--warm-up") == 0 && hasValue) real.warmUp = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--compare") == 0) compare = true;
        else return Usage();
    }
    if (real.captures < 1 || real.warmUp < 1 || real.warmUp > real.captures) return Usage();

    std::vector<RealLane> lanes(1);
    lanes[0].name = "as built";
    if (compare) {
        // glibc's own limit when none is set: eight arenas for each processor online.
        const std::string limit = std::to_string(8 * ::sysconf(_SC_NPROCESSORS_ONLN));
        lanes.emplace_back();
        lanes[1].name = "MALLOC_ARENA_MAX=" + limit;
        lanes[1].environment = {lanes[1].name};
    }
    std::vector<std::thread> threads;
    for (size_t i = 1; i < lanes.size(); ++i) threads.emplace_back(RunRealLane, std::cref(real), int(i), std::ref(lanes[i]));
    RunRealLane(real, 0, lanes[0]);
    for (std::thread& thread : threads) thread.join();

    bool good = true;
    auto row = [&](const char* title, auto value) {
        std::printf("%-34s", title);
        for (const RealLane& lane : lanes) std::printf("  %22s", value(lane).c_str());
        std::printf("\n");
    };
    auto number = [](long value) { return std::to_string(value); };
    // A figure not measured is shown as "-": the service was gone, or never announced its devices.
    auto kib = [](long value) { return value < 0 ? std::string("-") : std::to_string(value); };
    std::printf("\n");
    row("service", [](const RealLane& lane) { return lane.name; });
    for (const RealLane& lane : lanes) {
        if (!lane.failure.empty()) std::printf("[%s] %s\n", lane.name.c_str(), lane.failure.c_str());
        good = good && lane.failure.empty() && lane.valid == real.captures && lane.stoppedCleanly;
    }
    row("captures done", [&](const RealLane& lane) { return number(lane.done); });
    row("records valid (slaps + both eyes)", [&](const RealLane& lane) {
        return number(lane.valid) + " (" + number(lane.slaps) + " + " + number(lane.irises) + ")";
    });
    row("resident KiB, both devices arrived", [&](const RealLane& lane) { return kib(lane.residentAtStart); });
    const std::string afterWarmUp = "resident KiB after " + std::to_string(real.warmUp) + " captures";
    row(afterWarmUp.c_str(), [&](const RealLane& lane) { return kib(lane.residentAfterWarmUp); });
    row("resident KiB at the end", [&](const RealLane& lane) { return kib(lane.residentAtEnd); });
    row("growth after the warm-up, KiB", [&](const RealLane& lane) {
        if (lane.residentAtEnd < 0 || lane.residentAfterWarmUp < 0) return std::string("-");
        return number(lane.residentAtEnd - lane.residentAfterWarmUp);
    });
    char text[64];
    row("service processor time, s", [&](const RealLane& lane) {
        if (lane.cpuSeconds < 0) return std::string("-");
        std::snprintf(text, sizeof text, "%.1f", lane.cpuSeconds);
        return std::string(text);
    });
    row("time of the round, s", [&](const RealLane& lane) {
        std::snprintf(text, sizeof text, "%.1f", lane.seconds);
        return std::string(text);
    });
    row("service exit status after SIGTERM", [&](const RealLane& lane) { return lane.exitStatus; });
    return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--real") == 0) return RealRound(argc, argv);
    return StandInRound(argc, argv);
}
