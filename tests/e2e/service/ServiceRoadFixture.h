#pragma once
// The service program on loopback for the road tests: a DM stub, Tessik_VDM in a program folder of
// the test's own (ServiceProcess), the capture libraries' trace lines and the service's logs, read
// as the test goes and kept when it fails. The program that includes it defines TESSIK_VDM_PROGRAM,
// TESSIK_VDM_APP_DATA, TESSIK_ZARN_FP_STANDIN and TESSIK_ZARN_FP_LIBRARY_FILE.
#include "peers/DmStub.h"
#include "peers/ServiceProcess.h"
#include "peers/XmlPeer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mailslot.h"
#include "sim/FramePace.h"
#include "sim/Models.h"
#include "sim/Optics.h"
#include "sim/SimDevice.h"
#include "zarn/TraceRecord.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The capture libraries in the service process give a camera's stream up when no frame came for a
// few seconds (the scanner's 3 s, the iris cameras' 5 s). The simulated devices draw their frames
// in that process beside the service's threads, and in a full run beside other tests: a busy
// machine can keep a frame from them for longer, which the libraries would take for a camera that
// stopped, and a test would see an add or a capture fail that the machine only delayed. The
// libraries' frame waits (TESSIK_ZARN_FRAME_WAIT_SCALE) are stretched by the frame cost the
// machine shows now, as the tests that load the libraries themselves stretch them, and at least
// four times, for the moments the machine gives the service's process less than it gives this one.
inline std::string ServiceFrameWaitScale() {
    static const int scale = [] {
        sim::FrameCostMs(sim::ModelId::PloverA, 0);  // the first frame drawn in a process takes longer than any after it
        const double costMs = sim::FrameCostMs(sim::ModelId::PloverA, 0);
        return std::clamp(int(sim::WaitStretchFor(costMs, 3000)), 4, 100);
    }();
    return "TESSIK_ZARN_FRAME_WAIT_SCALE=" + std::to_string(scale);
}

// The capture libraries' trace lines, as the service's libraries write them to the trace slot the
// test names: read on a thread of their own from the start to the end of the collector.
class TraceCollector {
public:
    struct Line {
        TraceSource source;
        std::string text;
        std::chrono::steady_clock::time_point at;  // when the line was read
        // When the library wrote it, by the record's own local time stamp, in ms (only the time
        // between two lines counts: a reader that is held up reads them late, not apart); -1 when
        // the stamp does not read.
        int64_t writtenMs;
    };
    // The ms of a record's "YYYY-MM-DD HH:MM:SS.mmm" stamp, counted as if it were UTC.
    static int64_t StampMs(const char* stamp, size_t length) {
        const std::string text(stamp, strnlen(stamp, length));
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
        if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second, &ms) != 7)
            return -1;
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        return int64_t(timegm(&tm)) * 1000 + ms;
    }
    explicit TraceCollector(const std::string& slot) : reader_(slot) {
        thread_ = std::thread([this] {
            TraceRecord record;
            for (;;) {
                const auto r = reader_.Read(&record, sizeof record, -1);
                if (r.status != platform::MailslotReader::Status::Received) return;
                std::lock_guard lock(mutex_);
                lines_.push_back({static_cast<TraceSource>(record.source),
                                  std::string(record.text, strnlen(record.text, sizeof record.text)),
                                  std::chrono::steady_clock::now(), StampMs(record.time, sizeof record.time)});
            }
        });
    }
    ~TraceCollector() {
        reader_.Shutdown();
        thread_.join();
    }
    TraceCollector(const TraceCollector&) = delete;
    TraceCollector& operator=(const TraceCollector&) = delete;
    bool IsOpen() const { return reader_.IsOpen(); }
    std::vector<Line> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void WriteTo(const fs::path& file) {
        std::ofstream out(file);
        for (const Line& line : Lines()) out << int(line.source) << " " << line.text << "\n";
    }

private:
    platform::MailslotReader reader_;
    std::mutex mutex_;
    std::vector<Line> lines_;
    std::thread thread_;
};

class ServiceRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dm.Start(0, dmHeartBeat));
        configPort = FreeLoopbackPort();
    }
    void TearDown() override {
        dm.Stop();
        KeepLogsOfAFailure();
    }
    // A failed test keeps the service's logs (the service's folder goes with the test): they are
    // copied to TESSIK_E2E_KEEP_LOGS/<test name> when that variable names a folder.
    void KeepLogsOfAFailure() {
        const char* keep = std::getenv("TESSIK_E2E_KEEP_LOGS");
        if (keep == nullptr || *keep == '\0' || !HasFailure() || service.Dir().empty()) return;
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path to = fs::path(keep) / (std::string(info->test_suite_name()) + "." + info->name());
        std::error_code ignored;
        fs::create_directories(to, ignored);
        fs::copy(fs::path(service.Dir()) / "Log", to,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ignored);
        std::ofstream(to / "console.txt") << service.ConsoleText();
        if (trace) trace->WriteTo(to / "trace.txt");
        std::printf("The service's logs are kept in %s\n", to.c_str());
    }
    void StartService(const std::string& script, const std::string& word = "console",
                      const std::vector<std::string>& environment = {},
                      const std::string& fpLibrary = TESSIK_ZARN_FP_STANDIN, const std::string& irisLibrary = "") {
        ASSERT_TRUE(service.Start(Setup(script, word, environment, fpLibrary, irisLibrary)));
    }
    peers::ServiceSetup Setup(const std::string& script, const std::string& word,
                              const std::vector<std::string>& environment = {},
                              const std::string& fpLibrary = TESSIK_ZARN_FP_STANDIN,
                              const std::string& irisLibrary = "") {
        peers::ServiceSetup setup;
        if (!irisLibrary.empty()) {
            setup.irisLibrary = irisLibrary;
            setup.iris = true;
            setup.fingerprint = false;
        }
        setup.program = TESSIK_VDM_PROGRAM;
        setup.appData = TESSIK_VDM_APP_DATA;
        setup.fpLibrary = fpLibrary;
        setup.script = script;
        setup.word = word;
        setup.dmPort = dm.Port();
        setup.configPort = configPort;
        // First, so that a test's own entry is put in after it and wins.
        setup.environment = {ServiceFrameWaitScale()};
        setup.environment.insert(setup.environment.end(), environment.begin(), environment.end());
        return setup;
    }
    // The DM's `index`-th event of `kind` (an empty one when there is none): not the last event,
    // which may be a Ping that came after it.
    peers::DmEvent Event(const std::string& kind, int index) {
        int seen = 0;
        for (const auto& event : dm.Events()) {
            if (event.kind == kind && seen++ == index) return event;
        }
        return {};
    }
    std::string EventURI(const std::string& kind, int index) { return Event(kind, index).deviceURI; }
    // The deviceModel of the DM's `index`-th event of `kind`; empty when there is none.
    std::string EventModel(const std::string& kind, int index) { return Event(kind, index).deviceModel; }
    // How many times slower than their period the machine draws the simulated scanner's frames now:
    // what a PloverA frame takes to draw in this process, which shares the machine with the
    // service's, against its period at the period-scale of most scenes (0.5); 1 at least. The
    // clock of every wait of these tests on the machine's pace.
    static double FrameStretch() {
        const sim::ModelTraits& plover = sim::Traits(sim::ModelId::PloverA);
        const double periodMs = 0.5 * sim::ModeFramePeriodMs(plover, 0, plover.framePeriodMs);
        return std::max(1.0, sim::FrameCostMs(sim::ModelId::PloverA, 0) / periodMs);
    }
    // Waits for the DM's `count`-th event of `kind` that the service's work at the machine's pace
    // brings (its start, an add that initialises and calibrates on the simulated frames, a capture, a
    // detection pass): `waitMs` for frames drawn at their period, stretched by the most FrameStretch
    // measured while the wait runs (again every ten seconds: a measure draws a frame, which costs a
    // busy machine as much as it tells), so that frames that grow slower during the wait are
    // followed too. A check that something comes at once is no such wait: it is bounded on the
    // machine's clock, as a user sees it (dm.WaitFor). False when the event has not come.
    bool AwaitDm(const std::string& kind, int count, int waitMs) {
        constexpr int64_t kMeasureEveryMs = 10000;
        const auto begun = std::chrono::steady_clock::now();
        double stretch = FrameStretch();
        const auto leftMs = [&] {
            const auto until = begun + std::chrono::milliseconds(static_cast<int64_t>(waitMs * stretch));
            const auto left = until - std::chrono::steady_clock::now();
            return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        };
        for (;;) {
            const int sliceMs = static_cast<int>(std::clamp<int64_t>(leftMs(), 0, kMeasureEveryMs));
            if (dm.WaitFor(kind, count, sliceMs)) return true;
            stretch = std::max(stretch, FrameStretch());
            if (leftMs() <= 0) return dm.Count(kind) >= count;
        }
    }
    // How many events of `kind` the DM has, once `least` have come or the wait for them (AwaitDm) is
    // over: for what the service sent before it ended, which the DM stub's thread may record a
    // moment later on a busy machine.
    int DmCountOnceCome(const std::string& kind, int least) {
        AwaitDm(kind, least, 10000);
        return dm.Count(kind);
    }
    static double SecondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Number of lines of the service's fingerprint log holding `text`, once at least `count` are
    // there (the log is written by a thread of its own) or the wait is over.
    int FingerprintLogLines(const std::string& text, int count) { return ModuleLogLines("Fingerprint", text, count); }
    // The same in the log of `module` ("TessikVdm", "Fingerprint", "Iris").
    int ModuleLogLines(const std::string& module, const std::string& text, int count) {
        int lines = 0;
        for (int polls = 0; polls < 100; ++polls) {
            lines = int(ModuleLogLinesWith(module, text).size());
            if (lines >= count) break;
            std::this_thread::sleep_for(50ms);
        }
        return lines;
    }
    // The lines of the log of `module` that hold `text`, as the log has them now.
    std::vector<std::string> ModuleLogLinesWith(const std::string& module, const std::string& text) {
        std::vector<std::string> lines;
        std::error_code missing;  // the service makes its log folder when it starts logging
        for (const auto& entry : fs::directory_iterator(fs::path(service.Dir()) / "Log", missing)) {
            if (entry.path().filename().string().rfind(module + ".", 0) != 0) continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    // Sends a controller command and returns its answer.
    // `waitMs` bounds the wait for the answer (a calibration answers when it has ended).
    std::string ControllerCommand(XmlPeer& controller, const std::string& id, const std::string& body,
                                  int waitMs = 5000) {
        EXPECT_TRUE(controller.Send("<VdmCommandRequest requestId=\"" + id + "\">" + body + "</VdmCommandRequest>"));
        for (;;) {
            const std::string document = controller.Read(waitMs);
            if (document.empty() || RequestIdOf(document) == id) return document;
        }
    }

    // Starts the service over the real capture library on the simulated scanners of `scenario`,
    // written into `work` (the caller's folder), with a trace slot of this process.
    void StartRealLibrary(const fs::path& work, const std::string& scenario,
                          const std::vector<std::string>& environment = {}) {
        const fs::path file = work / "scanner.txt";
        std::ofstream(file) << scenario;
        std::vector<std::string> all = {"TESSIK_USB=" + file.string(),
                                        "TESSIK_TRACE_SLOT=" + TraceSlot("Real")};
        all.insert(all.end(), environment.begin(), environment.end());
        StartService("", "console", all, TESSIK_ZARN_FP_LIBRARY_FILE);
    }

    // The trace slot of a service on the real capture libraries; with TESSIK_E2E_KEEP_LOGS set, its
    // lines are collected and kept with the logs of a failure.
    std::string TraceSlot(const std::string& test) {
        const std::string slot = "TessikE2e" + test + "-" + std::to_string(::getpid());
        const char* keep = std::getenv("TESSIK_E2E_KEEP_LOGS");
        if ((collectTrace || (keep != nullptr && *keep != '\0')) && !trace)
            trace = std::make_unique<TraceCollector>(slot);
        return slot;
    }

    peers::CDmStub dm;
    int dmHeartBeat = 4;  // the heartBeat the stub answers the Connect with: a Ping every 2 s
    int configPort = 0;
    peers::CServiceProcess service;
    bool collectTrace = false;  // set before the service starts: its trace lines are collected
    std::unique_ptr<TraceCollector> trace;
};

// A road test with a folder of its own for its scene files and lift files: made empty before the
// test and removed after it.
class WorkFolderTest : public ServiceRoadTest {
protected:
    explicit WorkFolderTest(const char* name) : name_(name) {}
    void SetUp() override {
        ServiceRoadTest::SetUp();
        work = fs::temp_directory_path() / ("tessik-e2e-" + name_ + "-" + std::to_string(::getpid()));
        fs::remove_all(work);
        fs::create_directories(work);
    }
    void TearDown() override {
        ServiceRoadTest::TearDown();
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }
    fs::path work;

private:
    const std::string name_;
};

// Hands each of the capture library's trace lines, in order, to `take` with whether it came in the
// full mode's calibration pass (or after it), rather than the roll mode's.
template <typename Take>
void ForEachLibraryLine(TraceCollector& trace, Take take) {
    bool full = false;
    for (const TraceCollector::Line& line : trace.Lines()) {
        if (line.source != TraceSource::ZarnEssentialsApi) continue;
        if (line.text.rfind("Enter TK_VIDEO_FULL Mode", 0) == 0) full = true;
        if (line.text.rfind("Enter TK_VIDEO_ROLL Mode", 0) == 0) full = false;
        take(line, full);
    }
}

// The capture library's trace line beginning with `text` that came the `nth` time (1 the first) after
// `from`; one with the default time point when it has not come.
inline TraceCollector::Line LibraryLine(TraceCollector& trace, const std::string& text,
                                        std::chrono::steady_clock::time_point from, int nth = 1) {
    for (const TraceCollector::Line& line : trace.Lines())
        if (line.source == TraceSource::ZarnEssentialsApi && line.at > from && line.text.rfind(text, 0) == 0 &&
            --nth == 0)
            return line;
    return {TraceSource::ZarnEssentialsApi, {}, {}, -1};
}

// When that line came; the default time point when it has not come.
inline std::chrono::steady_clock::time_point LibraryLineAt(TraceCollector& trace, const std::string& text,
                                                    std::chrono::steady_clock::time_point from, int nth = 1) {
    return LibraryLine(trace, text, from, nth).at;
}

// The exposures the capture library's calibrations tried, in order, read off its trace: one a sensor
// check of an exposure search, in the full mode's pass or the roll mode's, and whether the frame at
// that exposure passed it.
struct ExposureCheck {
    std::chrono::steady_clock::time_point at;
    int exposure;
    bool full;
    bool passed;
};
inline std::vector<ExposureCheck> ExposureChecks(TraceCollector& trace) {
    std::vector<ExposureCheck> checks;
    ForEachLibraryLine(trace, [&](const TraceCollector::Line& line, bool full) {
        int result = 0, exposure = 0;
        if (std::sscanf(line.text.c_str(), "Called CheckSensor2(), nRet = %d, nExposure = %d", &result, &exposure) == 2)
            checks.push_back({line.at, exposure, full, result == 0});
    });
    return checks;
}

// The frame clock the scanner delivered in the service from `from` to `to`: the median time of a
// step of the full mode's exposure search (up or down one, both its checks in that time), against
// the two frame periods such a step takes when the frames come at the scanner's own period; 0 when
// no step was seen.
inline double StepClock(TraceCollector& trace, std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to = std::chrono::steady_clock::time_point::max()) {
    const sim::ModelTraits& plover = sim::Traits(sim::ModelId::PloverA);
    const double periodMs = sim::ModeFramePeriodMs(plover, 0, plover.framePeriodMs);
    std::vector<double> stepMs;
    const std::vector<ExposureCheck> checks = ExposureChecks(trace);
    for (size_t i = 1; i < checks.size(); ++i)
        if (checks[i].full && checks[i - 1].full && checks[i - 1].at > from && checks[i].at <= to &&
            std::abs(checks[i].exposure - checks[i - 1].exposure) == 1)
            stepMs.push_back(std::chrono::duration<double, std::milli>(checks[i].at - checks[i - 1].at).count());
    if (stepMs.empty()) return 0;
    std::nth_element(stepMs.begin(), stepMs.begin() + stepMs.size() / 2, stepMs.end());
    return stepMs[stepMs.size() / 2] / (2 * periodMs);
}

// The frame period at the scanner's pace of a PloverA frame of `bytes` raw bytes (its mode known by
// its size); 0 for any other size.
inline double PloverFramePeriodMs(long bytes) {
    const sim::ModelTraits& plover = sim::Traits(sim::ModelId::PloverA);
    for (int mode = 0; mode < 3; ++mode) {
        const sim::ModeGeometry& m = sim::Mode(plover, mode);
        if (long(m.rawWidth) * m.rawHeight == bytes) return sim::ModeFramePeriodMs(plover, mode, plover.framePeriodMs);
    }
    return 0.0;
}

// A line of the capture library's trace that ends a run of the scanner's stream: a start, a stop or
// a change of mode.
inline bool EndsAStreamRun(const std::string& text) {
    return text.rfind("Enter ZarnScannerBase::StartStream", 0) == 0 || text.rfind("Enter ZarnScannerBase::StopStream", 0) == 0 ||
           text.rfind("Enter ZarnScannerBase::ChageVideoMode", 0) == 0;
}

// The raw size of the frame a line of the trace says the stream handed the library; 0 for any other
// line.
inline long HandedFrameBytes(const std::string& text) {
    double sampleTime = 0;
    unsigned buffer = 0;
    long bytes = 0;
    return std::sscanf(text.c_str(), "Enter ZarnScannerBase::MakeBufferCB(%lf, 0x%x, %ld)", &sampleTime, &buffer, &bytes) == 3
               ? bytes
               : 0;
}

// The frames the scanner's stream handed the capture library, read off its trace as they came: when
// each came, the frame period of its mode at the scanner's pace, and whether it is the first of a
// run of the stream (the first after a start, a stop or a change of mode).
struct FrameArrival {
    std::chrono::steady_clock::time_point at;
    double periodMs;
    bool first;
};
inline std::vector<FrameArrival> FrameArrivals(TraceCollector& trace) {
    std::vector<FrameArrival> frames;
    bool first = true;
    ForEachLibraryLine(trace, [&](const TraceCollector::Line& line, bool) {
        if (EndsAStreamRun(line.text)) {
            first = true;
            return;
        }
        const double periodMs = PloverFramePeriodMs(HandedFrameBytes(line.text));
        if (periodMs <= 0) return;
        frames.push_back({line.at, periodMs, first});
        first = false;
    });
    return frames;
}

// The frame clock the capture library met from `from` to `to`: the time from the end of each of its
// frame waits to the end of the next one in the same run of the stream (a wait takes the frame that
// is coming when it asks and the next one, and the frame's work on the library's image thread),
// all of them in that time, stalls too (the initialisation's and the calibrations' passes, their
// checks and the frames they settle on), against the two frame periods of the mode that such a wait
// takes at the scanner's pace; 0 when no two such waits came.
inline double FrameWaitClock(TraceCollector& trace, std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to) {
    double tookMs = 0, periodsMs = 0, periodMs = 0;
    std::chrono::steady_clock::time_point last{};
    bool haveLast = false;
    ForEachLibraryLine(trace, [&](const TraceCollector::Line& line, bool) {
        const std::string& text = line.text;
        if (EndsAStreamRun(text)) {
            haveLast = false;
            return;
        }
        if (const long bytes = HandedFrameBytes(text); bytes > 0) {
            if (const double period = PloverFramePeriodMs(bytes); period > 0) periodMs = period;
            return;
        }
        if (text.rfind("Exit  RefreshFrame()= 0", 0) != 0) return;
        if (haveLast && periodMs > 0 && last >= from && line.at <= to) {
            tookMs += std::chrono::duration<double, std::milli>(line.at - last).count();
            periodsMs += 2 * periodMs;
        }
        last = line.at;
        haveLast = true;
    });
    return periodsMs > 0 ? tookMs / periodsMs : 0;
}

// The same since `from`, 1 when no step was seen.
inline double StepStretch(TraceCollector& trace, std::chrono::steady_clock::time_point from = {}) {
    const double clock = StepClock(trace, from);
    return clock > 0 ? clock : 1.0;
}

// A calibration of the scanner that searched its exposures (Zarn_Capture_Calibration; the
// initialisation's calibration searches none), read off the capture library's trace: when it began
// and ended (the default time point while it runs), whether it succeeded, and the exposure each of
// its passes settled on last, the one the pass stores when it ends (-1: the pass settled on none).
struct SearchedCalibration {
    std::chrono::steady_clock::time_point begun, ended;
    bool succeeded = false;
    int full = -1, roll = -1;
};
inline std::vector<SearchedCalibration> SearchedCalibrations(TraceCollector& trace) {
    std::vector<SearchedCalibration> calibrations;
    bool inside = false;
    ForEachLibraryLine(trace, [&](const TraceCollector::Line& line, bool full) {
        int value = 0;
        if (std::sscanf(line.text.c_str(), "Enter ZarnScannerBase::SetCalibration(%d)", &value) == 1) {
            inside = value != 0;
            if (inside) calibrations.push_back({line.at, {}, false, -1, -1});
        } else if (inside && std::sscanf(line.text.c_str(), "Current Exposure Value is : %d", &value) == 1) {
            (full ? calibrations.back().full : calibrations.back().roll) = value;
        } else if (inside && std::sscanf(line.text.c_str(), "Exit  SetCalibration()=%d", &value) == 1) {
            calibrations.back().ended = line.at;
            calibrations.back().succeeded = value == 0;
            inside = false;
        }
    });
    return calibrations;
}

// The calibration whose exposures the scanner keeps at `at`: the last one that succeeded before it;
// one with no exposures (-1) when none has.
inline SearchedCalibration KeptCalibration(TraceCollector& trace,
                                           std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max()) {
    SearchedCalibration kept;
    for (const SearchedCalibration& calibration : SearchedCalibrations(trace))
        if (calibration.succeeded && calibration.ended <= at) kept = calibration;
    return kept;
}

}  // namespace
