// What the soak program keeps of a failure: the capture libraries' trace of a failed capture, read
// from the lane's trace slot into a bounded buffer, and the console output and logs of a lane that
// fails at any point, shown with a service program that fails on purpose.
#include "peers/SoakKeeper.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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
// it kept them.
TEST(SoakRound, ALaneThatFailsKeepsTheServicesConsoleLogsAndTheLibrariesTrace) {
    const struct {
        const char* at;             // FAILING_SERVICE_AT
        const char* said;           // in the round's output
        const char* traceFile;      // the kept trace
        const char* whose;          // what its first line says it is the trace of
        std::vector<std::string> traced;  // its lines' texts, in order
        const char* console;        // in the service's console output and its log
    } cases[] = {
        {"start", "[as built] the service did not announce both devices (it ended with exit status 3)",
         "start.trace.txt", "trace of the service's start:", {"Exit  Zarn_Main_Initialize()=-602"}, "the capture library did not initialise (-602)"},
        {"capture", "capture 1 (RightSlap), started ", "capture-1.trace.txt", "trace of capture 1 (RightSlap):",
         {"Enter Zarn_Capture_Start()", "Exit  Zarn_Capture_Start()=0", "RefreshFrame: no frame within 3 s"},
         "the capture started and the library stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const TempFolder temp(std::string("tessik-soak-round-test-") + c.at);
        fs::create_directories(temp.path / "App_Data");
        const std::string command = "TMPDIR=" + temp.path.string() + " FAILING_SERVICE_AT=" + c.at + " " + TESSIK_SOAK +
                                    " --real " + TESSIK_FAILING_SERVICE + " " + (temp.path / "App_Data").string() +
                                    " libZarnEssentialsApi.so libZarnIrisApi.so --captures 1 --warm-up 1 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
        const int status = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 1) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        if (std::string(c.at) == "capture") {
            EXPECT_NE(output.find("gave no valid record: the service closed the device channel"), std::string::npos)
                << output;
        }

        std::vector<fs::path> rounds;
        for (const auto& entry : fs::directory_iterator(temp.path))
            if (entry.path().filename().string().rfind("tessik-soak-", 0) == 0 && entry.is_directory())
                rounds.push_back(entry.path());
        ASSERT_EQ(rounds.size(), 1u) << output;
        const fs::path lane = rounds[0] / "lane-0";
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
