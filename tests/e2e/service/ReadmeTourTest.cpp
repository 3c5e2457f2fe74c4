// The README's first run, as a new user follows it: the scene made by the README's own command
// lines, the service in console mode with the real capture libraries and the configuration it ships
// with, the enrolment client's slap capture, the operator's Stop and Start of the scanner with the
// hand still on the glass (the controller's own dialog), the lift as the README says, and the
// figures the README gives for each step. The README is read when the test runs, so a change of its
// walk-through is tested as it stands.
#include "ServiceRoadFixture.h"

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
    std::string liftCommand;                 // the line that lifts the hand
    double arrivals = 0;                     // both devices announced, after the service's start
    double addGivesUp = 0;                   // the Start's add under the hand gives up, after the Start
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
    {R"(Arrival with its new `deviceURI` some (\d+) to (\d+) s after the lift)", &ReadmeTour::arrivalAfterLiftLow, &ReadmeTour::arrivalAfterLiftHigh},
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
    for (const std::string& line : CodeLines(readme, "### The enrolment client"))
        if (line.find("deviceModel=PloverA") != std::string::npos) tour.enrolCommand = line;
    if (tour.enrolCommand.empty()) tour.missing.push_back("the scanner's command under \"The enrolment client\"");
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
    return tour;
}

// A README line as the reader's shell runs it, with the files it names under /tmp in `work`
// instead; its exit status.
int RunShellLine(const std::string& line, const fs::path& work) {
    const std::string local = std::regex_replace(line, std::regex("/tmp/"), work.string() + "/");
    return std::system(local.c_str());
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

class ReadmeTourTest : public WorkFolderTest {
protected:
    ReadmeTourTest() : WorkFolderTest("tour") { dmHeartBeat = 20; }  // the DM stub's own default, as the README runs it

    // How many times slower than their period the service gets the scanner's frames, the most seen
    // so far: a step of an exposure search takes two frame periods (the median of the steps the trace
    // shows), and the frames the simulated scanner draws cost what they cost on this machine now.
    double Stretch() {
        const sim::ModelTraits& plover = sim::Traits(sim::ModelId::PloverA);
        const double periodMs = sim::ModeFramePeriodMs(plover, 0, plover.framePeriodMs);
        const double stretch = std::max(1.0, sim::FrameCostMs(sim::ModelId::PloverA, 0) / periodMs);
        stretchSeen = std::max({stretchSeen, stretch, trace ? StepStretch(*trace) : 1.0});
        return stretchSeen;
    }

    // A time the README gives as "about" or "some" `figure` s: not under half of it, and not over
    // half as much again on the frame clock the machine gives.
    void ExpectFigure(const char* what, double measured, double low, double high) {
        const double stretch = Stretch();
        if (high > low)
            std::printf("%s: %.1f s (the README: %g to %g s; frames %.2f times their period)\n", what, measured, low, high,
                        stretch);
        else
            std::printf("%s: %.1f s (the README: %g s; frames %.2f times their period)\n", what, measured, low, stretch);
        EXPECT_GE(measured, 0.5 * low) << what;
        EXPECT_LE(measured, 1.5 * high * stretch) << what << ", frames " << stretch << " times their period";
    }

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

    // Both devices arrive.
    ASSERT_TRUE(dm.WaitFor("Arrival", 2, 240000)) << service.ConsoleText();
    ExpectFigure("Both Arrivals after the start", SecondsSince(started), tour.arrivals, tour.arrivals);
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
        peers::CEnrolmentClient client;
        ASSERT_TRUE(client.Connect(LastPloverUri()));
        const auto captureStarted = std::chrono::steady_clock::now();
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

    // The operator's controller: Connect, then the scanner's Stop and Start.
    ControllerAppData appData{"LOG_LEVEL = NONE\nVdmConnectionIP = 127.0.0.1\nVdmConnectionPort = " +
                              std::to_string(configPort) + "\nVdmConnectionMinPort = " + std::to_string(configPort) +
                              "\nVdmConnectionMaxPort = " + std::to_string(configPort) + "\n"};
    ui::ScriptedPresenter presenter;
    ui::MessageBoxes boxes;
    boxes.SetPresenter(&presenter);
    std::mutex statusMutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> statuses;  // the scanner's
    CNavikVdmControllerDlg dialog(appData.ConfigPath(), boxes);  // goes before what its wake writes into
    dialog.OnInitDialog();
    dialog.SetWake([&] {
        if (dialog.TakeDirty().count(IDC_FP_STATUS) == 0) return;
        std::lock_guard lock(statusMutex);
        const std::string text = dialog.Text(IDC_FP_STATUS);
        if (statuses.empty() || statuses.back().second != text) statuses.emplace_back(std::chrono::steady_clock::now(), text);
    });
    ASSERT_TRUE(dialog.Click(IDC_CONNECT));
    dialog.WaitForConnect();
    ASSERT_TRUE(dialog.IsConnected());
    const std::string firstUri = LastPloverUri();
    ASSERT_TRUE(WaitUntil([&] { return dialog.Enabled(IDC_FP_STOP) && dialog.Text(IDC_FP_URI) == firstUri; }, 20000));
    ASSERT_TRUE(dialog.Click(IDC_FP_STOP));
    ASSERT_TRUE(dm.WaitFor("Removal", 1, 30000));
    EXPECT_EQ(EventURI("Removal", 0), firstUri);
    ASSERT_TRUE(WaitUntil([&] { return dialog.Enabled(IDC_FP_START); }, 20000));
    ASSERT_TRUE(dialog.Click(IDC_FP_START));
    const auto startClicked = std::chrono::steady_clock::now();

    // The add under the hand gives up, and says why in the log.
    const std::string warning = "The scanner did not finish its initialisation and calibration within";
    while (FingerprintLogLines(warning, 0) == 0 && PloverArrivals() == 1 && SecondsSince(startClicked) < hang.count())
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(FingerprintLogLines(warning, 1), 1) << "the add under the hand did not give up: "
                                                  << (PloverArrivals() > 1 ? "the scanner arrived" : "nothing came");
    const auto gaveUp = std::chrono::steady_clock::now();
    ExpectFigure("The add gave up after the Start", Seconds(startClicked, gaveUp), tour.addGivesUp, tour.addGivesUp);
    EXPECT_EQ(PloverArrivals(), 1);

    // Once it has, the hand is lifted as the README says; the scanner arrives with a new Arrival.
    ASSERT_EQ(RunShellLine(tour.liftCommand, work), 0);
    const auto lifted = std::chrono::steady_clock::now();
    while (PloverArrivals() == 1 && std::chrono::steady_clock::now() - lifted < hang) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(PloverArrivals(), 2) << "no Arrival " << hang.count() << " s after the lift";
    ExpectFigure("The scanner's Arrival after the lift", SecondsSince(lifted), tour.arrivalAfterLiftLow,
                 tour.arrivalAfterLiftHigh);
    const std::string newUri = LastPloverUri();
    EXPECT_TRUE(std::regex_match(newUri, std::regex(R"(127\.0\.0\.1:[0-9]+)"))) << newUri;
    EXPECT_TRUE(WaitUntil([&] { return dialog.Text(IDC_FP_URI) == newUri; }, 20000)) << dialog.Text(IDC_FP_URI);
    EXPECT_EQ(FingerprintLogLines(warning, 1), 1) << "an add gave up after the lift";
    {
        std::lock_guard lock(statusMutex);
        std::printf("The controller's scanner status from the Start:");
        for (const auto& [at, text] : statuses)
            if (at >= startClicked) std::printf(" %.1f s \"%s\";", Seconds(startClicked, at), text.c_str());
        std::printf(" (lift at %.1f s)\n", Seconds(startClicked, lifted));
    }
    dialog.OnDestroy();
    EXPECT_EQ(service.Terminate(), 1);
}
