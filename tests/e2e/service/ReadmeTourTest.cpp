// The README's first run, as a new user follows it: the scene made by the README's own command
// lines, the service in console mode with the real capture libraries and the configuration it ships
// with, the enrolment client's slap capture and capture of both eyes, the operator's Stop and Start
// of the scanner with the hand still on the glass (the controller's own dialog), the eyes asked
// during the Start's add and once it has given up, the lift as the README says, the figures the
// README gives for each step and what the controller shows from the Start to the scanner's return. The README is read when the test runs, so a change of its walk-through is tested as it
// stands.
//
// The figures are the README's seconds on a machine whose frames come at the scanner's period. Most
// of each is frame waits of the capture library, so each is checked on the frame clock the machine
// gave all through it: every frame wait of the library in that time (the initialisations', the
// calibrations' searches and the frames they settle on), the stalls between them too, read off its
// trace, not a few steps at one end of it. A service that needs more of the scanner's frames than
// the README says is found on a slow machine as on a quick one. Where the frames come too slowly
// for a figure in seconds to say anything, the test says so instead of checking it.
#include "ServiceRoadFixture.h"

#include "peers/DmStub.h"
#include "peers/EnrolmentClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControllerTestSupport.h"
#include "NavikVdmControllerDlg.h"
#include "sim/Models.h"
#include "sim/Optics.h"
#include "sim/SimDevice.h"
#include "ui/MessageBoxes.h"

namespace {

std::string ReadText(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The README's walk-through: its command lines and the figures it gives, in seconds.
struct ReadmeTour {
    std::vector<std::string> sceneCommands;  // the lines before the service's command, run as they stand
    std::string serviceCommand;              // continuation lines joined
    std::string enrolCommand;                // the scanner's enrolment client command
    std::string irisCommand;                 // the iris camera's
    std::string liftCommand;                 // the line that lifts the hand
    std::string stubTranscript;              // the file `tee` keeps the DM stub's lines in
    double arrivals = 0;                     // both devices announced, after the service's start
    double addGivesUp = 0;                   // the Start's add under the hand gives up, after the Start
    double addLimit = 0;                     // how long a hand may lie on the glass of an add, from the Start
    int cleanClocks = 0;                     // the clean calibration's time after it, in the scanner's clocks
    double arrivalAfterLiftLow = 0, arrivalAfterLiftHigh = 0;  // the new Arrival, after the lift
    std::vector<std::string> missing;        // what was not found, each said
};

// The figures the test checks, each with the README's words that carry it (blanks and line breaks
// in the README count as one blank). A rewording of one of these sentences is made here too.
struct Figure {
    const char* pattern;
    double ReadmeTour::*first;
    double ReadmeTour::*second;  // the upper end of a range; null for one figure
};
const Figure kFigures[] = {
    {R"(here about (\d+) s after the start)", &ReadmeTour::arrivals, nullptr},
    {R"(The add under the hand gives up some (\d+) s after the Start)", &ReadmeTour::addGivesUp, nullptr},
    {R"(until the add has run its limit \((\d+) s from the Start\))", &ReadmeTour::addLimit, nullptr},
    {R"(Arrival with its new `deviceURI` some (\d+) to (\d+) s after the lift, however long after the WARNING)",
     &ReadmeTour::arrivalAfterLiftLow, &ReadmeTour::arrivalAfterLiftHigh},
};

// The command lines of the first code block under `heading`, continuation lines joined.
std::vector<std::string> CodeLines(const std::string& readme, const std::string& heading) {
    std::vector<std::string> lines;
    const size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) return lines;
    std::istringstream in(readme.substr(at + heading.size() + 2));
    bool inBlock = false;
    std::string joined;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) break;  // the next heading
        const bool code = line.rfind("    ", 0) == 0;
        if (!code && inBlock) break;
        if (!code) continue;
        inBlock = true;
        size_t first = line.find_first_not_of(' ');
        joined += line.substr(first == std::string::npos ? line.size() : first);
        if (!joined.empty() && joined.back() == '\\') {
            joined.back() = ' ';
            continue;
        }
        lines.push_back(joined);
        joined.clear();
    }
    return lines;
}

ReadmeTour ReadTour(const std::string& readme) {
    ReadmeTour tour;
    const std::vector<std::string> console = CodeLines(readme, "### The service in console mode");
    for (const std::string& line : console) {
        if (line.find("Tessik_VDM") != std::string::npos) {
            tour.serviceCommand = line;
            break;
        }
        tour.sceneCommands.push_back(line);
    }
    if (tour.serviceCommand.empty()) tour.missing.push_back("the service's command under \"The service in console mode\"");
    for (const std::string& line : CodeLines(readme, "### The Device Manager stub")) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(\| *tee( -i)? +(\S+))"))) tour.stubTranscript = m[2].str();
    }
    if (tour.stubTranscript.empty()) tour.missing.push_back("the DM stub's `tee` file under \"The Device Manager stub\"");
    for (const std::string& line : CodeLines(readme, "### The enrolment client")) {
        if (line.find("deviceModel=PloverA") != std::string::npos) tour.enrolCommand = line;
        if (line.find("deviceModel=Egret") != std::string::npos) tour.irisCommand = line;
    }
    if (tour.enrolCommand.empty()) tour.missing.push_back("the scanner's command under \"The enrolment client\"");
    if (tour.irisCommand.empty()) tour.missing.push_back("the iris camera's command under \"The enrolment client\"");
    std::istringstream in(readme);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("    touch ", 0) == 0) tour.liftCommand = line.substr(4);
    if (tour.liftCommand.empty()) tour.missing.push_back("the lift's `touch` line");

    const std::string prose = std::regex_replace(readme, std::regex(R"(\s+)"), " ");
    for (const Figure& figure : kFigures) {
        std::smatch m;
        if (!std::regex_search(prose, m, std::regex(figure.pattern))) {
            tour.missing.push_back(std::string("the words \"") + figure.pattern + "\"");
            continue;
        }
        tour.*figure.first = std::stod(m[1].str());
        if (figure.second != nullptr) tour.*figure.second = std::stod(m[2].str());
    }
    // The clocks are a number in words.
    const std::string clocksWords = R"(a clean calibration's time later \((\w+) of the scanner's clocks, the time its initialisation took)";
    std::smatch clocks;
    const char* const numbers[] = {"one", "two", "three", "four", "five", "six"};
    if (std::regex_search(prose, clocks, std::regex(clocksWords)))
        for (int n = 0; n < 6; ++n)
            if (clocks[1].str() == numbers[n]) tour.cleanClocks = n + 1;
    if (tour.cleanClocks == 0) tour.missing.push_back(std::string("the words \"") + clocksWords + "\"");
    return tour;
}

// A README line as the reader's shell runs it, with the files it names under /tmp in `work`
// instead; its exit status.
int RunShellLine(const std::string& line, const fs::path& work) {
    const std::string local = std::regex_replace(line, std::regex("/tmp/"), work.string() + "/");
    return std::system(local.c_str());
}

// What the shell makes of the README's `--device "..."` argument (a command substitution that
// reads the DM stub's lines), run with the files it names under /tmp in `work` instead; empty when
// the command has no such argument.
std::string DeviceArgument(const std::string& command, const fs::path& work) {
    std::smatch m;
    if (!std::regex_search(command, m, std::regex(R"re(--device +"([^"]*)")re"))) return {};
    const std::string local = std::regex_replace(m[1].str(), std::regex("/tmp/"), work.string() + "/");
    FILE* shell = ::popen(("printf '%s' \"" + local + "\"").c_str(), "r");
    if (shell == nullptr) return {};
    std::string out;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) out.append(buffer, n);
    ::pclose(shell);
    return out;
}

// The value of `--option VALUE` in a command line; empty when absent.
std::string OptionValue(const std::string& command, const std::string& option) {
    std::smatch m;
    return std::regex_search(command, m, std::regex(option + R"( +([^ ]+))")) ? m[1].str() : std::string();
}

// The value given to `NAME=` in a command line; empty when absent.
std::string Assignment(const std::string& command, const std::string& name) {
    std::smatch m;
    return std::regex_search(command, m, std::regex("(^| )" + name + "=([^ ]+)")) ? m[2].str() : std::string();
}

// Seconds from `from` to `to`.
double Seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

using Clock = std::chrono::steady_clock;

// What the controller's dialog shows of the scanner once it has taken in one of the service's
// reports (or the operator's click): the dialog as the operator sees it between two reports.
struct ScannerShown {
    Clock::time_point at;
    std::string after;  // the report, or the click
    std::string status, uri;
    bool start = false, stop = false, restart = false;  // enabled
};

// The controller's own dialog, which keeps what it shows of the scanner after each report of the
// service about the scanner.
class RecordingControllerDlg : public CNavikVdmControllerDlg {
public:
    using CNavikVdmControllerDlg::CNavikVdmControllerDlg;
    ~RecordingControllerDlg() override { OnDestroy(); }  // no report comes in while this part goes

    bool OnDeviceInfo(int deviceType, const std::string& deviceModel, const std::string& deviceURI,
                      bool isDeviceConnecting, bool isStartDeviceFailed) override {
        const bool taken = CNavikVdmControllerDlg::OnDeviceInfo(deviceType, deviceModel, deviceURI, isDeviceConnecting,
                                                                isStartDeviceFailed);
        if (deviceType == 0)
            Record(std::string("DeviceInfo") + (deviceURI.empty() ? "" : " with a URI") +
                   (isDeviceConnecting ? " connecting" : "") + (isStartDeviceFailed ? " failed" : ""));
        return taken;
    }
    bool OnDeviceRemoval(int deviceType, const std::string& deviceModel) override {
        const bool taken = CNavikVdmControllerDlg::OnDeviceRemoval(deviceType, deviceModel);
        if (deviceType == 0) Record("Removal");
        return taken;
    }
    void Record(const std::string& after) {
        ScannerShown shown{Clock::now(), after, Text(IDC_FP_STATUS), Text(IDC_FP_URI),
                           Enabled(IDC_FP_START), Enabled(IDC_FP_STOP), Enabled(IDC_FP_RESTART)};
        std::lock_guard lock(mutex_);
        shown_.push_back(std::move(shown));
    }
    std::vector<ScannerShown> ShownSince(Clock::time_point from) {
        std::lock_guard lock(mutex_);
        std::vector<ScannerShown> since;
        for (const ScannerShown& shown : shown_)
            if (shown.at >= from) since.push_back(shown);
        return since;
    }

private:
    std::mutex mutex_;
    std::vector<ScannerShown> shown_;
};

std::string Describe(const ScannerShown& shown, Clock::time_point from) {
    char at[32];
    std::snprintf(at, sizeof at, "%.1f s", Seconds(from, shown.at));
    std::string enabled = std::string(shown.start ? " Start" : "") + (shown.stop ? " Stop" : "") +
                          (shown.restart ? " Restart" : "");
    return std::string(at) + " after " + shown.after + ": \"" + shown.status + "\"" +
           (shown.uri.empty() ? "" : ", URI " + shown.uri) +
           (enabled.empty() ? ", Start, Stop and Restart greyed" : "," + enabled + " enabled");
}

// The README: from the Start until the scanner arrives the controller shows "Starting ..." with
// Start, Stop and Restart greyed, except "Failed to start" for the moment between the add's giving
// up and the first look (at most between two reports: the next report is the look's), and, between
// two looks (an eye capture ended one), an empty status with Start enabled; then the URI with Stop
// and Restart enabled. `shown` runs from the Start's click to the URI shown.
void ExpectStartShownAsWritten(const std::vector<ScannerShown>& shown, const std::string& uri, Clock::time_point from) {
    ASSERT_FALSE(shown.empty());
    int failedShown = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        const ScannerShown& now = shown[i];
        const std::string what = Describe(now, from);
        if (!now.uri.empty()) {
            EXPECT_EQ(now.uri, uri) << what;
            EXPECT_EQ(now.status, "") << what;
            EXPECT_TRUE(now.stop && now.restart && !now.start) << what;
            continue;
        }
        EXPECT_TRUE(i == 0 || shown[i - 1].uri.empty()) << what << ": the URI went again";
        EXPECT_FALSE(now.stop || now.restart) << what;
        if (now.status == "Failed to start") {
            ++failedShown;
            EXPECT_TRUE(i + 1 < shown.size() && shown[i + 1].status == "Starting ...")
                << what << ": the next report did not show \"Starting ...\"";
        } else if (now.status.empty() && failedShown > 0) {
            EXPECT_TRUE(now.start) << what << ": between two looks Start is enabled";
        } else {
            EXPECT_EQ(now.status, "Starting ...") << what;
            EXPECT_FALSE(now.start) << what;
        }
    }
    EXPECT_LE(failedShown, 1) << "\"Failed to start\" was shown after " << failedShown << " reports";
    EXPECT_EQ(shown.back().uri, uri) << "the controller did not show the scanner's URI";
}

class ReadmeTourTest : public WorkFolderTest {
protected:
    ReadmeTourTest() : WorkFolderTest("tour") { dmHeartBeat = 20; }  // the DM stub's own default, as the README runs it

    // How many times slower than their period the service gets the scanner's frames, the most seen
    // so far: a step of an exposure search takes two frame periods (the median of the steps the trace
    // shows), and the frames the simulated scanner draws cost what they cost on this machine now. The
    // enrolment client waits for the capture on that clock.
    double Stretch() {
        const double stretch = std::max(1.0, sim::FrameCostMs(sim::ModelId::PloverA, 0) / FullPeriodMs());
        stretchSeen = std::max({stretchSeen, stretch, trace ? StepStretch(*trace) : 1.0});
        return stretchSeen;
    }

    static double FullPeriodMs() {
        const sim::ModelTraits& plover = sim::Traits(sim::ModelId::PloverA);
        return sim::ModeFramePeriodMs(plover, 0, plover.framePeriodMs);
    }

    // A time the README gives as "about" or "some" `low` s, or `low` to `high` s, measured from
    // `from` to `to`: not under half of it, and on the frame clock of that whole time (the seconds at
    // the scanner's period: all the library's frame waits in that time, FrameWaitClock) not over a
    // quarter more. What comes before `framesFrom` (the service's own start and the iris unit's add,
    // which the scanner's add waits for) is not the scanner's frames: it is taken on the clock the
    // machine gives its work (Stretch, the cost of drawing a frame), not on the frame clock. A
    // machine that gives the frames several times slower than their period spends its time
    // elsewhere than the service does on the README's machine: there the figure says nothing, and
    // the test says so.
    void ExpectFigure(const char* what, Clock::time_point from, Clock::time_point to, double low, double high,
                      Clock::time_point framesFrom = {}) {
        const double measured = Seconds(from, to);
        const Clock::time_point frames = std::max(from, framesFrom);
        const double before = Seconds(from, frames) / Stretch();
        const double clock = FrameWaitClock(*trace, frames, to);
        const std::string readme = high > low ? std::to_string(int(low)) + " to " + std::to_string(int(high)) + " s"
                                              : std::to_string(int(low)) + " s";
        EXPECT_GE(measured, 0.5 * low) << what;
        if (clock <= 0) {
            ADD_FAILURE() << what << ": no frames of the scanner in that time, no frame clock";
            return;
        }
        const double atPeriod = before + Seconds(frames, to) / std::max(1.0, clock);
        if (clock > kFiguresSayNothing) {
            std::printf("%s: %.1f s with the frames %.2f times their period, %.1f s on their clock (the README: %s): "
                        "frames that slow say nothing of the README's seconds, not checked\n",
                        what, measured, clock, atPeriod, readme.c_str());
            return;
        }
        std::printf("%s: %.1f s with the frames %.2f times their period, %.1f s on their clock (the README: %s)\n",
                    what, measured, clock, atPeriod, readme.c_str());
        EXPECT_LE(atPeriod, 1.25 * high) << what << ": " << measured << " s with the frames " << clock
                                         << " times their period";
    }
    // The frames come this many times slower than their period, or slower: a figure in seconds is
    // not checked.
    static constexpr double kFiguresSayNothing = 3.0;
    // What the operator takes for at once: a Stop told later than this is told late, however busy
    // the machine (telling it waits for no frame).
    static constexpr int kAtOnceMs = 1500;

    int PloverArrivals() {
        int count = 0;
        for (const peers::DmEvent& event : dm.Events()) count += event.kind == "Arrival" && event.deviceModel == "PloverA";
        return count;
    }
    std::string LastPloverUri() {
        std::string uri;
        for (const peers::DmEvent& event : dm.Events())
            if (event.kind == "Arrival" && event.deviceModel == "PloverA") uri = event.deviceURI;
        return uri;
    }

    double stretchSeen = 1;
};

}  // namespace

TEST_F(ReadmeTourTest, FirstRunOfACoveredScannerEndsAsWritten) {
    const ReadmeTour tour = ReadTour(ReadText(fs::path(TESSIK_SOURCE_DIR) / "README.md"));
    for (const std::string& what : tour.missing) ADD_FAILURE() << "The README no longer has " << what;
    ASSERT_TRUE(tour.missing.empty());
    const std::chrono::seconds hang(300);  // far beyond any figure: only a tour that hangs meets it

    // A lift left from an earlier run lies there already: the README's lines clear it.
    std::smatch touched;
    ASSERT_TRUE(std::regex_match(tour.liftCommand, touched, std::regex(R"(touch (/tmp/\S+))"))) << tour.liftCommand;
    const fs::path liftFile = work / fs::path(touched[1].str()).filename();
    std::ofstream(liftFile) << "from an earlier run\n";
    for (const std::string& line : tour.sceneCommands) ASSERT_EQ(RunShellLine(line, work), 0) << line;

    // The scene lifts the hand once the file the lift makes exists.
    const std::string sceneFile = Assignment(tour.serviceCommand, "TESSIK_USB");
    ASSERT_EQ(sceneFile.rfind("/tmp/", 0), 0u) << tour.serviceCommand;
    const fs::path scene = work / fs::path(sceneFile).filename();
    const std::string sceneText = ReadText(scene);
    std::printf("The README's scene:\n%s", sceneText.c_str());
    std::fflush(stdout);  // the service's process starts with a copy of what is not written yet
    EXPECT_NE(sceneText.find("\nwhen " + liftFile.string() + " s1 lift\n"), std::string::npos)
        << "no line of the scene lifts the hand when `" << tour.liftCommand << "` has run";

    // The service in console mode with the real capture libraries, its configuration as shipped
    // (the Device Manager's and the controller's ports are the test's own).
    EXPECT_EQ(fs::path(Assignment(tour.serviceCommand, "TESSIK_ZARN_FP_LIBRARY")).filename(),
              fs::path(TESSIK_ZARN_FP_LIBRARY_FILE).filename());
    EXPECT_EQ(fs::path(Assignment(tour.serviceCommand, "TESSIK_ZARN_IRIS_LIBRARY")).filename(),
              fs::path(TESSIK_ZARN_IRIS_LIBRARY_FILE).filename());
    const std::string word = tour.serviceCommand.substr(tour.serviceCommand.find_last_of(' ') + 1);
    EXPECT_EQ(word, "console");
    fs::copy(TESSIK_VDM_APP_DATA, work / "App_Data", fs::copy_options::recursive);
    const std::string shipped = ReadText(fs::path(TESSIK_VDM_APP_DATA) / "VdmConfig.cfg");
    std::ofstream(work / "App_Data" / "VdmConfig.cfg", std::ios::trunc)
        << "DmPort = " << dm.Port() << "\nVdmListenPort = " << configPort << "\n" << shipped;  // the first wins
    collectTrace = true;
    peers::ServiceSetup setup = Setup("", word, {"TESSIK_USB=" + scene.string(), "TESSIK_TRACE_SLOT=" + TraceSlot("Tour")},
                                      TESSIK_ZARN_FP_LIBRARY_FILE, TESSIK_ZARN_IRIS_LIBRARY_FILE);
    setup.fingerprint = setup.iris = true;
    setup.appData = (work / "App_Data").string();
    setup.writeConfig = false;
    sim::FrameCostMs(sim::ModelId::PloverA, 0);  // the first frame drawn in a process takes longer than any after it
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.Start(setup));
    ASSERT_TRUE(trace && trace->IsOpen());

    // Both devices arrive. The machine's pace is taken as they come, not once after them: a load
    // that comes and goes is met where it was.
    while (dm.Count("Arrival") < 2 && SecondsSince(started) < 240) {
        Stretch();
        dm.WaitFor("Arrival", 2, 3000);
    }
    ASSERT_GE(dm.Count("Arrival"), 2) << service.ConsoleText();
    ExpectFigure("Both Arrivals after the start", started, Clock::now(), tour.arrivals, tour.arrivals,
                 LibraryLineAt(*trace, "Enter Zarn_Main_Initialize", started));
    EXPECT_EQ(PloverArrivals(), 1);
    EXPECT_TRUE(EventModel("Arrival", 0) == "Egret" || EventModel("Arrival", 1) == "Egret");  // the iris camera

    // The enrolment client's slap capture takes the hand that lands in it, and the hand stays.
    const std::string position = OptionValue(tour.enrolCommand, "--position");
    peers::CaptureOptions options;
    options.biometricPosition = position;
    options.timeoutMs = std::stoi(OptionValue(tour.enrolCommand, "--timeout"));
    options.startWaitMs = std::max(options.startWaitMs, options.timeoutMs);  // as the program waits
    options.frameStretch = [&] { return Stretch(); };  // the reader's machine gives the frames at their pace
    EXPECT_EQ(position, "RightSlap");
    EXPECT_EQ(OptionValue(tour.enrolCommand, "--force"), "");
    {
        // The device is the one the README's command reads off the DM stub's lines, as the stub
        // prints them, from the file its `tee` keeps.
        std::ofstream transcript(work / fs::path(tour.stubTranscript).filename());
        for (const peers::DmEvent& event : dm.Events())
            if (event.kind == "Arrival" || event.kind == "Removal") transcript << peers::PrintedLine(event) << "\n";
        transcript.close();
        const std::string device = DeviceArgument(tour.enrolCommand, work);
        EXPECT_EQ(device, LastPloverUri()) << "the README's enrolment client command names another device: "
                                           << tour.enrolCommand;
        peers::CEnrolmentClient client;
        ASSERT_TRUE(client.Connect(device));
        const auto captureStarted = Clock::now();
        const peers::CaptureResult result = client.Capture(options);
        const double took = SecondsSince(captureStarted);
        EXPECT_EQ(result.startReason, "Success");
        ASSERT_TRUE(result.completed) << service.ConsoleText();
        const peers::FirView view = peers::ReadFirstFirView(result.sample);
        EXPECT_EQ(view.position, 13);  // the right hand's four fingers
        EXPECT_EQ(view.width, 1600);
        EXPECT_EQ(view.height, 1500);
        std::printf("The slap was captured %.1f s after the capture's start\n", took);
        client.Close();
    }
    // Then both eyes, with the README's second command.
    EXPECT_EQ(OptionValue(tour.irisCommand, "--position"), "BothIris");
    const std::string irisDevice = DeviceArgument(tour.irisCommand, work);
    EXPECT_TRUE(irisDevice == EventURI("Arrival", 0) || irisDevice == EventURI("Arrival", 1)) << tour.irisCommand;
    peers::CaptureOptions eyes;
    eyes.biometricPosition = "BothIris";
    eyes.timeoutMs = std::stoi(OptionValue(tour.irisCommand, "--timeout"));
    eyes.startWaitMs = std::max(eyes.startWaitMs, eyes.timeoutMs);
    const auto captureEyes = [&] {
        peers::CEnrolmentClient client;
        if (!client.Connect(irisDevice)) return peers::CaptureResult{};
        peers::CaptureResult result = client.Capture(eyes);
        client.Close();
        return result;
    };
    {
        const peers::CaptureResult result = captureEyes();
        EXPECT_EQ(result.startReason, "Success");
        EXPECT_TRUE(result.completed) << "the eyes were not captured";
    }

    // The operator's controller: Connect, then the scanner's Stop and Start.
    ControllerAppData appData{"LOG_LEVEL = NONE\nVdmConnectionIP = 127.0.0.1\nVdmConnectionPort = " +
                              std::to_string(configPort) + "\nVdmConnectionMinPort = " + std::to_string(configPort) +
                              "\nVdmConnectionMaxPort = " + std::to_string(configPort) + "\n"};
    ui::ScriptedPresenter presenter;
    ui::MessageBoxes boxes;
    boxes.SetPresenter(&presenter);
    RecordingControllerDlg dialog(appData.ConfigPath(), boxes);
    dialog.OnInitDialog();
    ASSERT_TRUE(dialog.Click(IDC_CONNECT));
    dialog.WaitForConnect();
    ASSERT_TRUE(dialog.IsConnected());
    const std::string firstUri = LastPloverUri();
    ASSERT_TRUE(WaitUntil([&] { return dialog.Enabled(IDC_FP_STOP) && dialog.Text(IDC_FP_URI) == firstUri; }, 20000));
    // The Stop is told at once, as the operator sees it: the Device Manager hears the Removal and the
    // controller no longer shows the URI within a moment of the click, on the machine's clock.
    const auto stopClicked = Clock::now();
    ASSERT_TRUE(dialog.Click(IDC_FP_STOP));
    EXPECT_TRUE(WaitUntil([&] { return dm.Count("Removal") >= 1 && dialog.Text(IDC_FP_URI).empty(); }, kAtOnceMs))
        << "the Stop was not told at once: " << dm.Count("Removal") << " Removal, the controller's URI \""
        << dialog.Text(IDC_FP_URI) << "\"";
    std::printf("The Stop was told %.2f s after the click\n", Seconds(stopClicked, Clock::now()));
    ASSERT_TRUE(dm.WaitFor("Removal", 1, 30000));
    EXPECT_EQ(EventURI("Removal", 0), firstUri);
    ASSERT_TRUE(WaitUntil([&] { return dialog.Enabled(IDC_FP_START); }, 20000));
    const auto startClicked = Clock::now();
    ASSERT_TRUE(dialog.Click(IDC_FP_START));
    dialog.Record("the Start's click");

    // The eyes asked while the scanner's add calibrates under the hand: answered "Aborted".
    Clock::time_point addCalibrating{};
    while ((addCalibrating = LibraryLineAt(*trace, "Enter Zarn_Capture_Calibration()", startClicked)) == Clock::time_point{} &&
           PloverArrivals() == 1 && Clock::now() - startClicked < hang)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(addCalibrating, Clock::time_point{}) << "the Start's add did not calibrate";
    {
        const peers::CaptureResult result = captureEyes();
        EXPECT_EQ(result.startReason, "Aborted") << "an eye capture during the scanner's add";
        EXPECT_FALSE(result.completed);
    }

    // The add under the hand gives up, and says why in the log.
    const std::string warning = "The scanner did not finish its initialisation and calibration within";
    while (FingerprintLogLines(warning, 0) == 0 && PloverArrivals() == 1 && SecondsSince(startClicked) < hang.count())
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(FingerprintLogLines(warning, 1), 1) << "the add under the hand did not give up: "
                                                  << (PloverArrivals() > 1 ? "the scanner arrived" : "nothing came");
    const auto gaveUp = Clock::now();
    ExpectFigure("The add gave up after the Start", startClicked, gaveUp, tour.addGivesUp, tour.addGivesUp);
    // Not before the add's own rule, on the machine's clock: the hand may lie on the glass until the
    // add's limit after the Start, and the calibration is then left a clean one's time, the clocks
    // the README names, each the time the add's initialisation took (by the library's own stamps of
    // its trace lines, which see the initialisation alone: the service's own clock of it is no
    // shorter).
    const TraceCollector::Line initialising = LibraryLine(*trace, "Enter Zarn_Main_Initialize", startClicked);
    const TraceCollector::Line initialised = LibraryLine(*trace, "Exit  Zarn_Main_Initialize()=0", initialising.at);
    ASSERT_NE(initialised.at, Clock::time_point{}) << "the Start's add did not initialise the scanner";
    ASSERT_TRUE(initialising.writtenMs >= 0 && initialised.writtenMs >= initialising.writtenMs);
    const double scannerClock = (initialised.writtenMs - initialising.writtenMs) / 1000.0;
    const double earliest = tour.addLimit + tour.cleanClocks * scannerClock;
    std::printf("The add gave up %.1f s after the Start; by its rule not before %.0f s and %d clocks of %.2f s: %.1f s\n",
                Seconds(startClicked, gaveUp), tour.addLimit, tour.cleanClocks, scannerClock, earliest);
    EXPECT_GE(Seconds(startClicked, gaveUp), earliest) << "the add gave up before its limit and a clean calibration's time";
    EXPECT_EQ(PloverArrivals(), 1);
    // The README has the reader follow the log through `grep WARNING`: that line must show it.
    const std::vector<std::string> warned = ModuleLogLinesWith("Fingerprint", "WARNING");
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(),
                            [&](const std::string& line) { return line.find(warning) != std::string::npos; }))
        << "`grep WARNING` does not show why the add gave up";

    // Once it has, the eyes are captured when asked again: the look at the platen that followed
    // the add gives the scanner up to them, and the next look follows them.
    {
        const peers::CaptureResult result = captureEyes();
        EXPECT_EQ(result.startReason, "Success") << "an eye capture once the add had given up";
        EXPECT_TRUE(result.completed) << "the eyes were not captured once the add had given up";
    }
    const auto eyesTaken = Clock::now();

    // The hand is lifted as the README says, by a reader who sees the WARNING and then types the
    // line, however long after it: here once the look's calibration has climbed the exposure kClimb
    // steps under the hand (some 6 s of the scanner's frames; the figure holds however long it
    // climbed). The lift stops the climb, and the search goes back to where the hand met it: part of
    // the README's figure, and measured below.
    constexpr int kClimb = 10;
    Clock::time_point lookCalibrating{};
    while ((lookCalibrating = LibraryLineAt(*trace, "Enter Zarn_Capture_Calibration()", eyesTaken)) == Clock::time_point{} &&
           PloverArrivals() == 1 && Clock::now() - eyesTaken < hang)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(lookCalibrating, Clock::time_point{}) << "no look calibrated after the eyes";
    const auto lookChecks = [&] {
        std::vector<ExposureCheck> full;
        for (const ExposureCheck& check : ExposureChecks(*trace))
            if (check.full && check.at > lookCalibrating) full.push_back(check);
        return full;
    };
    const auto lookClimbed = [&] {
        const std::vector<ExposureCheck> full = lookChecks();
        return full.empty() ? 0 : full.back().exposure - full.front().exposure;
    };
    while (lookClimbed() < kClimb && PloverArrivals() == 1 && Clock::now() - lookCalibrating < hang)
        std::this_thread::sleep_for(50ms);
    const int climbed = lookClimbed();
    ASSERT_GE(climbed, kClimb) << "the look did not climb " << kClimb << " steps under the hand";
    const int met = lookChecks().front().exposure;  // where the hand met the look's search: its first check
    ASSERT_EQ(RunShellLine(tour.liftCommand, work), 0);
    const auto lifted = Clock::now();

    // The scanner arrives with a new Arrival.
    while (PloverArrivals() == 1 && Clock::now() - lifted < hang) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(PloverArrivals(), 2) << "no Arrival " << hang.count() << " s after the lift";
    const auto arrived = Clock::now();
    ExpectFigure("The scanner's Arrival after the lift", lifted, arrived, tour.arrivalAfterLiftLow,
                 tour.arrivalAfterLiftHigh);
    const std::string newUri = LastPloverUri();
    EXPECT_TRUE(std::regex_match(newUri, std::regex(R"(127\.0\.0\.1:[0-9]+)"))) << newUri;
    EXPECT_TRUE(WaitUntil([&] { return dialog.Text(IDC_FP_URI) == newUri; }, 20000)) << dialog.Text(IDC_FP_URI);
    EXPECT_EQ(FingerprintLogLines(warning, 1), 1) << "an add gave up after the lift";

    // On the library's trace: the full pass's search that the lift met went back to where the hand
    // met it and found the empty platen a few checks later (the README), not one step a check back
    // down the climb; and the scanner keeps the exposures the clean add at the start found (within
    // two of each mode's steps: a check may judge a frame taken just before its exposure took
    // effect).
    int clearAt = 0, backTo = 0;
    Clock::time_point wentBack{};
    ForEachLibraryLine(*trace, [&](const TraceCollector::Line& line, bool full) {
        if (full && line.at > lookCalibrating && wentBack == Clock::time_point{} &&
            std::sscanf(line.text.c_str(), "Exposure search: the platen is clear again at %d: back to %d", &clearAt,
                        &backTo) == 2)
            wentBack = line.at;
    });
    ASSERT_NE(wentBack, Clock::time_point{}) << "the look's search did not go back after the lift";
    EXPECT_GE(clearAt, met + kClimb) << "the lift met no climb";
    EXPECT_EQ(backTo, met) << "the search went back elsewhere than where the hand met it";
    Clock::time_point fullEnded{};
    ForEachLibraryLine(*trace, [&](const TraceCollector::Line& line, bool full) {
        int exposure = 0;
        if (full && line.at > wentBack && fullEnded == Clock::time_point{} &&
            std::sscanf(line.text.c_str(), "Current Exposure Value is : %d", &exposure) == 1)
            fullEnded = line.at;
    });
    ASSERT_NE(fullEnded, Clock::time_point{}) << "the full pass did not end after the search went back";
    int checksBack = 0;
    for (const ExposureCheck& check : lookChecks()) checksBack += check.at > wentBack && check.at < fullEnded;
    std::printf("The look climbed %d steps from %d; at the lift its search went back from %d to %d and ended the "
                "full pass %d checks later\n",
                climbed, met, clearAt, backTo, checksBack);
    // Three checks where it went back, then a step down that fails and one up, each perhaps judged a
    // frame late.
    EXPECT_LE(checksBack, 8) << "the search took many checks to find the empty platen again";
    const std::vector<SearchedCalibration> calibrations = SearchedCalibrations(*trace);
    ASSERT_FALSE(calibrations.empty());
    const SearchedCalibration clean = calibrations.front();  // the add at the start, on the empty platen
    const SearchedCalibration kept = KeptCalibration(*trace);
    ASSERT_TRUE(clean.succeeded);
    EXPECT_GT(kept.begun, lifted - hang) << "no calibration succeeded after the lift";
    EXPECT_LE(std::abs(kept.full - clean.full), 2) << "the full mode kept " << kept.full << ", the clean add " << clean.full;
    EXPECT_LE(std::abs(kept.roll - clean.roll), 4) << "the roll mode kept " << kept.roll << ", the clean add " << clean.roll;

    // What the controller showed from the Start to the URI.
    const std::vector<ScannerShown> shown = dialog.ShownSince(startClicked);
    std::printf("The controller's scanner from the Start (the lift %.1f s after it):\n", Seconds(startClicked, lifted));
    for (const ScannerShown& one : shown) std::printf("  %s\n", Describe(one, startClicked).c_str());
    ExpectStartShownAsWritten(shown, newUri, startClicked);
    dialog.OnDestroy();
    EXPECT_EQ(service.Terminate(), 1);
}
