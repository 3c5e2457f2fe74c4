// What the soak program keeps of a failure: the capture libraries' trace of a failed capture, read
// from the lane's trace slot into a bounded buffer, and the console output and logs of a lane that
// fails at any point, and what it says of a service that ends during the round, shown with a
// service program that fails on purpose.
#include "peers/SoakKeeper.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zarn/TraceRecord.h"

namespace fs = std::filesystem;

namespace {

std::string FileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A trace record of the fingerprint library at level 2, with a fixed time.
void WriteTrace(const std::string& slot, const std::string& text) {
    TraceRecord record{};
    std::memcpy(record.magic, kTraceMagic, sizeof kTraceMagic);
    std::memcpy(record.time, "2026-05-04 13:07:59.042", sizeof record.time);
    record.source = static_cast<uint8_t>(TraceSource::ZarnEssentialsApi);
    record.level = static_cast<uint8_t>(TraceLevel::Info);
    std::strncpy(record.text, text.c_str(), sizeof record.text);
    ASSERT_TRUE(platform::MailslotWrite(slot, &record, sizeof record)) << text;
}

// A folder of the test's own in the temporary directory, removed at its end.
struct TempFolder {
    fs::path path;
    explicit TempFolder(const std::string& name)
        : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The soak program's output (standard output and error) and exit status, run with the failing
// service program as the service, its temporary directory the folder given.
struct SoakRun {
    std::string output;
    int status = -1;  // the exit status; -1 when it did not exit
};
// `environment`: more "NAME=value" words for the soak program's environment.
SoakRun RunSoak(const fs::path& temp, const std::string& at, const std::string& arguments,
                const std::string& environment = "") {
    fs::create_directories(temp / "App_Data");
    const std::string command = "TMPDIR=" + temp.string() + " FAILING_SERVICE_AT=" + at + " " + environment + " " +
                                TESSIK_SOAK + " " + arguments + " 2>&1";
    SoakRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The folder the round kept its failures in: the one tessik-soak-PID folder in the temporary
// directory; empty when there is not exactly one.
fs::path RoundFolder(const fs::path& temp) {
    std::vector<fs::path> rounds;
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.path().filename().string().rfind("tessik-soak-", 0) == 0 && entry.is_directory())
            rounds.push_back(entry.path());
    return rounds.size() == 1 ? rounds[0] : fs::path();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The cell of a one-lane table row after its title; "(no row)" when the output has none.
std::string Cell(const std::string& output, const std::string& title) {
    for (const std::string& line : Lines(output)) {
        if (line.rfind(title, 0) != 0) continue;
        const size_t from = line.find_first_not_of(' ', title.size());
        return from == std::string::npos ? "" : line.substr(from);
    }
    return "(no row)";
}

}  // namespace

// The lines of a capture are those read after its mark: the lines before it are not the
// capture's, and of a capture longer than the buffer the last lines are kept and the lost ones
// counted. The kept file names whose trace it is and how many lines it holds.
TEST(SoakKeeper, AFailedCaptureKeepsTheLibrariesTraceOfThatCaptureOnly) {
    const struct {
        int during;           // lines written during the capture
        int keptFrom, lost;   // the first of them kept, how many are lost
    } cases[] = {{2, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 1, 1}, {8, 3, 3}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("lines during the capture: " + std::to_string(c.during));
        const std::string slot = "TessikSoakTest-" + std::to_string(::getpid()) + "-" + std::to_string(round++);
        peers::CTraceTail trace(slot, 5);
        ASSERT_TRUE(trace.IsOpen());
        for (int i = 0; i < 3; ++i) WriteTrace(slot, "before " + std::to_string(i));
        // What is not a trace record is no line: a shorter message, a record without the magic.
        TraceRecord stray{};
        std::strncpy(stray.text, "stray", sizeof stray.text);
        ASSERT_TRUE(platform::MailslotWrite(slot, &stray, sizeof stray));
        ASSERT_TRUE(platform::MailslotWrite(slot, "short", 5));
        trace.Settle(10000);
        const uint64_t mark = trace.Count();
        EXPECT_EQ(mark, 3u);
        for (int i = 0; i < c.during; ++i) WriteTrace(slot, "during " + std::to_string(i));
        trace.Settle(10000);
        EXPECT_EQ(trace.Count(), uint64_t(3 + c.during));

        std::vector<std::string> expected;
        for (int i = c.keptFrom; i < c.during; ++i)
            expected.push_back("2026-05-04 13:07:59.042 3 2 during " + std::to_string(i));
        uint64_t lost = 99;
        EXPECT_EQ(trace.Since(mark, &lost), expected);
        EXPECT_EQ(lost, uint64_t(c.lost));
        // A mark past what was read gives nothing.
        EXPECT_TRUE(trace.Since(mark + 100).empty());

        const TempFolder temp("tessik-soak-keeper-test");
        const char* before = std::getenv("TMPDIR");
        const std::string saved = before ? before : "";
        ::setenv("TMPDIR", temp.path.c_str(), 1);
        peers::CFailureKeeper keeper("lane-7");
        if (before) ::setenv("TMPDIR", saved.c_str(), 1);
        else ::unsetenv("TMPDIR");
        EXPECT_EQ(keeper.Dir(), temp.path / ("tessik-soak-" + std::to_string(::getpid())) / "lane-7");
        keeper.KeepRecord(4, {1, 2, 3});
        keeper.KeepTrace("capture-4", "capture 4 (RightSlap)", trace, mark);
        EXPECT_EQ(keeper.Failures(), 1);
        EXPECT_EQ(FileText(keeper.Dir() / "capture-4.rec"), std::string("\x01\x02\x03"));
        std::istringstream kept(FileText(keeper.Dir() / "capture-4.trace.txt"));
        std::string header;
        std::getline(kept, header);
        EXPECT_NE(header.find("trace of capture 4 (RightSlap)"), std::string::npos) << header;
        EXPECT_NE(header.find("; " + std::to_string(expected.size()) + " lines"), std::string::npos) << header;
        EXPECT_EQ(header.find("no longer kept") != std::string::npos, c.lost > 0) << header;
        std::vector<std::string> lines;
        for (std::string line; std::getline(kept, line);) lines.push_back(line);
        EXPECT_EQ(lines, expected);
    }
}

// A lane whose service fails keeps what explains it, whether the service ends before it announced
// its devices or during the first capture: the service's console output and log folder, and the
// libraries' trace of the start or of the failed capture. The round says why it failed and where
// it kept them. Its table shows no figure that was not measured: a service that never announced
// its devices was never measured, and one that ended during a capture was gone by the end; the
// exit status it gave is printed when it ended before the round began.
TEST(SoakRound, ALaneThatFailsKeepsTheServicesConsoleLogsAndTheLibrariesTrace) {
    const struct {
        const char* at;             // FAILING_SERVICE_AT
        const char* said;           // in the round's output
        const char* traceFile;      // the kept trace
        const char* whose;          // what its first line says it is the trace of
        std::vector<std::string> traced;  // its lines' texts, in order
        const char* console;        // in the service's console output and its log
        const char* exitStatus;     // the table's "service exit status after SIGTERM"
    } cases[] = {
        {"start", "[as built] the service did not announce both devices (it ended with exit status 3)",
         "start.trace.txt", "trace of the service's start:", {"Exit  Zarn_Main_Initialize()=-602"},
         "the capture library did not initialise (-602)", "3"},
        {"capture",
         "[as built] the service ended during capture 1 (RightSlap), with exit status 3: the lane ends after 1 of 1 captures\n",
         "capture-1.trace.txt", "trace of capture 1 (RightSlap):",
         {"Enter Zarn_Capture_Start()", "Exit  Zarn_Capture_Start()=0", "RefreshFrame: no frame within 3 s"},
         "the capture started and the library stopped", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const TempFolder temp(std::string("tessik-soak-round-test-") + c.at);
        const SoakRun run = RunSoak(temp.path, c.at, std::string("--real ") + TESSIK_FAILING_SERVICE + " " +
                                                         (temp.path / "App_Data").string() +
                                                         " libZarnEssentialsApi.so libZarnIrisApi.so --captures 1 --warm-up 1");
        const std::string& output = run.output;
        EXPECT_EQ(run.status, 1) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        if (std::string(c.at) == "capture") {
            EXPECT_NE(output.find("[as built] capture 1 (RightSlap), started "), std::string::npos) << output;
            EXPECT_NE(output.find("gave no valid record: the service closed the device channel"), std::string::npos)
                << output;
        }
        for (const char* unmeasured : {"resident KiB at the end", "growth after the warm-up, KiB", "service processor time, s"})
            EXPECT_EQ(Cell(output, unmeasured), "-") << unmeasured << "\n" << output;
        EXPECT_EQ(Cell(output, "service exit status after SIGTERM"), c.exitStatus) << output;

        const fs::path round = RoundFolder(temp.path);
        ASSERT_FALSE(round.empty()) << output;
        const fs::path lane = round / "lane-0";
        EXPECT_NE(output.find(lane.string()), std::string::npos) << output;
        EXPECT_NE(FileText(lane / "console.txt").find(c.console), std::string::npos);
        EXPECT_NE(FileText(lane / "Log" / "FailingService.log").find(c.console), std::string::npos);
        std::istringstream kept(FileText(lane / c.traceFile));
        std::string header;
        ASSERT_TRUE(std::getline(kept, header)) << "no " << c.traceFile;
        EXPECT_NE(header.find(c.whose), std::string::npos) << header;
        std::vector<std::string> texts;
        for (std::string line; std::getline(kept, line);) texts.push_back(line.substr(line.find(" 3 0 ") + 5));
        EXPECT_EQ(texts, c.traced);
    }
}

// A service that ends during the round, here killed (SIGKILL) during capture 2 after it refused
// capture 1 and lived on: the round says once that it ended, how and during which capture, runs no
// more captures on it, prints no figure of the process that is gone (its resident memory at the
// end, growth, processor time, exit status after SIGTERM) and keeps what explains the failure. The
// figures measured while it ran are still printed. Both rounds, the stand-in library's and the real
// libraries'.
TEST(SoakRound, AServiceThatEndsDuringTheRoundIsSaidOnceAndItsLaneEnds) {
    const struct {
        const char* round;
        std::string arguments;   // after the program and App_Data
        const char* refused;     // the first capture's line
        const char* killed;      // the second capture's line
        const char* ended;       // the line that says the service ended
        const char* kept;        // the folder of the round's failures
    } cases[] = {
        {"stand-in", "libZarnFpStandIn.so --captures 5 --dm-restarts 0 --unplugs 0",
         "capture 1, started ", "capture 2, started ",
         "the service ended during capture 2, by signal 9 (SIGKILL): the round ends after 2 of 5 captures", "stand-in"},
        {"real", "libZarnEssentialsApi.so libZarnIrisApi.so --captures 5 --warm-up 1",
         "[as built] capture 1 (RightSlap), started ", "[as built] capture 2 (BothIris), started ",
         "[as built] the service ended during capture 2 (BothIris), by signal 9 (SIGKILL): the lane ends after 2 of 5 captures",
         "lane-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.round);
        const TempFolder temp(std::string("tessik-soak-ended-test-") + c.round);
        const bool real = std::string(c.round) == "real";
        const SoakRun run = RunSoak(temp.path, "killed", std::string(real ? "--real " : "") + TESSIK_FAILING_SERVICE +
                                                             " " + (temp.path / "App_Data").string() + " " + c.arguments);
        const std::string& output = run.output;
        EXPECT_EQ(run.status, 1) << output;

        // The captures' lines: the refused one, the one the service died in, then the line that
        // says so, once, and no capture after it.
        std::vector<std::string> captures;
        int endedLines = 0;
        for (const std::string& line : Lines(output)) {
            if (line.find("gave no valid record") != std::string::npos) captures.push_back(line);
            if (line.find("the service ended") != std::string::npos) ++endedLines;
        }
        ASSERT_GE(captures.size(), 2u) << output;
        EXPECT_EQ(captures.size(), 2u) << output;
        EXPECT_EQ(captures[0].rfind(c.refused, 0), 0u) << captures[0];
        EXPECT_NE(captures[0].find("start answered UnableToPerformRequest"), std::string::npos) << captures[0];
        EXPECT_EQ(captures[1].rfind(c.killed, 0), 0u) << captures[1];
        EXPECT_NE(captures[1].find("the service closed the device channel"), std::string::npos) << captures[1];
        EXPECT_EQ(endedLines, 1) << output;
        EXPECT_NE(output.find(std::string(c.ended) + "\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("start answered nothing"), std::string::npos) << output;

        if (real) {
            EXPECT_EQ(Cell(output, "captures done"), "2") << output;
            EXPECT_EQ(Cell(output, "records valid (slaps + both eyes)"), "0 (0 + 0)") << output;
            // Measured while the service ran.
            EXPECT_GT(std::atol(Cell(output, "resident KiB, both devices arrived").c_str()), 0) << output;
            EXPECT_GT(std::atol(Cell(output, "resident KiB after 1 captures").c_str()), 0) << output;
            EXPECT_NE(output.find("[as built] 1 captures: resident "), std::string::npos) << output;
            EXPECT_TRUE(std::regex_match(Cell(output, "time of the round, s"), std::regex("[0-9]+\\.[0-9]"))) << output;
            // Of the process that is gone: none.
            for (const char* gone : {"resident KiB at the end", "growth after the warm-up, KiB",
                                     "service processor time, s", "service exit status after SIGTERM"})
                EXPECT_EQ(Cell(output, gone), "-") << gone << "\n" << output;
        } else {
            EXPECT_NE(output.find("captures done: 2\nrecords valid: 0\n"), std::string::npos) << output;
            const std::string resident = Cell(output, "resident memory (KiB):");
            EXPECT_NE(resident.find(" at start, "), std::string::npos) << output;
            EXPECT_NE(resident.find(" after the first capture"), std::string::npos) << output;
            EXPECT_GT(std::atol(resident.c_str()), 0) << output;
            EXPECT_EQ(resident.find("at the end"), std::string::npos) << output;
            EXPECT_EQ(resident.find("-1"), std::string::npos) << output;
            EXPECT_EQ(output.find("service exit status"), std::string::npos) << output;
        }

        // What explains it is kept: the service's console and log, and in the real round the
        // libraries' trace of the capture it died in.
        const fs::path round = RoundFolder(temp.path);
        ASSERT_FALSE(round.empty()) << output;
        const fs::path kept = round / c.kept;
        EXPECT_NE(output.find(kept.string()), std::string::npos) << output;
        EXPECT_NE(FileText(kept / "console.txt").find("FailingService: killed during capture 2"), std::string::npos);
        EXPECT_NE(FileText(kept / "Log" / "FailingService.log").find("FailingService: capture 1 refused\n"
                                                                    "FailingService: killed during capture 2"),
                  std::string::npos);
        if (real) {
            EXPECT_NE(FileText(kept / "capture-2.trace.txt").find("RefreshFrame: no frame within 3 s"), std::string::npos);
            EXPECT_TRUE(fs::exists(kept / "capture-1.trace.txt"));
        }
    }
}

// At the end the round stops the service as a console run is stopped: SIGTERM, and SIGKILL once
// the stop wait is over. A service that does not end with exit status 1 then is said on a line of
// its own, with how it ended, which the table also shows as its exit status after SIGTERM; the
// round fails and keeps the service's console and logs as they were after the stop and, in the real
// round, the libraries' trace of the stop (its lines only, none of the capture before it). The
// service delivers every capture, so the stop is all that fails; one that ends with status 1 fails
// nothing and keeps nothing. Both rounds.
TEST(SoakRound, AServiceThatDoesNotEndWithStatus1WhenStoppedIsSaidAndItsStopIsKept) {
    const struct {
        const char* at;            // FAILING_SERVICE_AT
        int waitMs;                // TESSIK_SOAK_STOP_WAIT_MS; 0: the round's own (30 s)
        const char* said;          // the line of the stop, after the lane's name in the real round; empty: none
        const char* status;        // the service's exit status after SIGTERM
        const char* console;       // the service's last line, in its kept console and log
        std::vector<std::string> traced;  // the kept stop trace's texts, in order
    } cases[] = {
        {"nowhere", 0, "", "1", "", {}},
        {"stop-ignored", 1500, "the service did not end within 1.5 s of SIGTERM: killed (SIGKILL)", "killed",
         "FailingService: SIGTERM ignored",
         {"Enter Zarn_Main_Terminate()", "Zarn_Main_Terminate: the capture thread does not end"}},
        {"stop-status", 0, "the service ended with exit status 5 after SIGTERM", "5",
         "FailingService: the capture library did not end (-1)",
         {"Enter Zarn_Main_Terminate()", "Exit  Zarn_Main_Terminate()=-1"}},
        {"stop-signal", 0, "the service ended by signal 11 (SIGSEGV) after SIGTERM", "signal 11 (SIGSEGV)",
         "FailingService: crashed at the stop",
         {"Enter Zarn_Main_Terminate()", "Zarn_Main_Terminate: freeing the frame buffers"}},
    };
    // One case of one round; a failed assertion ends that case only.
    const auto check = [](bool real, const auto& c) {
        const TempFolder temp(std::string("tessik-soak-stop-test-") + c.at);
        const std::string appData = (temp.path / "App_Data").string();
        const SoakRun run = RunSoak(
            temp.path, c.at,
            real ? std::string("--real ") + TESSIK_FAILING_SERVICE + " " + appData +
                       " libZarnEssentialsApi.so libZarnIrisApi.so --captures 1 --warm-up 1"
                 : std::string(TESSIK_FAILING_SERVICE) + " " + appData +
                       " libZarnFpStandIn.so --captures 1 --dm-restarts 0 --unplugs 0 --result 1600x1500",
            c.waitMs > 0 ? "TESSIK_SOAK_STOP_WAIT_MS=" + std::to_string(c.waitMs) : "");
        const std::string& output = run.output;
        const bool clean = *c.said == '\0';
        EXPECT_EQ(run.status, clean ? 0 : 1) << output;
        // The capture was valid: the stop is what failed.
        if (real) EXPECT_EQ(Cell(output, "records valid (slaps + both eyes)"), "1 (1 + 0)") << output;
        else EXPECT_NE(output.find("captures done: 1\nrecords valid: 1\n"), std::string::npos) << output;

        // The line of the stop, once, and the table's cell.
        std::vector<std::string> stopLines;
        for (const std::string& line : Lines(output))
            if (line.find("SIGTERM") != std::string::npos && line.rfind("service exit status after SIGTERM", 0) != 0)
                stopLines.push_back(line);
        std::vector<std::string> said;
        if (!clean) said.push_back(std::string(real ? "[as built] " : "") + c.said);
        EXPECT_EQ(stopLines, said) << output;
        EXPECT_EQ(Cell(output, real ? "service exit status after SIGTERM" : "service exit status after SIGTERM:"),
                  c.status)
            << output;

        const fs::path round = RoundFolder(temp.path);
        if (clean) {
            EXPECT_TRUE(round.empty()) << round;
            return;
        }
        ASSERT_FALSE(round.empty()) << output;
        const fs::path kept = round / (real ? "lane-0" : "stand-in");
        EXPECT_NE(output.find(kept.string()), std::string::npos) << output;
        const std::vector<std::string> console = Lines(FileText(kept / "console.txt"));
        ASSERT_FALSE(console.empty()) << kept;
        EXPECT_EQ(console.back(), c.console);
        const std::vector<std::string> log = Lines(FileText(kept / "Log" / "FailingService.log"));
        ASSERT_FALSE(log.empty()) << kept;
        EXPECT_EQ(log.back(), c.console);
        if (!real) return;  // the stand-in round reads no trace
        std::istringstream trace(FileText(kept / "stop.trace.txt"));
        std::string header;
        ASSERT_TRUE(std::getline(trace, header)) << "no stop.trace.txt";
        EXPECT_NE(header.find("trace of the service's stop:"), std::string::npos) << header;
        EXPECT_NE(header.find("; 2 lines"), std::string::npos) << header;
        std::vector<std::string> texts;
        for (std::string line; std::getline(trace, line);) texts.push_back(line.substr(line.find(" 3 0 ") + 5));
        EXPECT_EQ(texts, c.traced);
    };
    for (const bool real : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(real ? "real" : "stand-in") + " round, " + c.at);
            check(real, c);
        }
    }
}
