// The service program end to end: Tessik_VDM runs in a program folder of the test's own (its
// App_Data with ports of the test), with the DM stub and the enrolment client on loopback and the
// scripted fingerprint library loaded in place of the capture library; the real capture library
// runs simulated PloverA and VireoA scanners.
#include "peers/DmStub.h"
#include "peers/EnrolmentClient.h"
#include "peers/ServiceProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "ImageMessageCodec.h"
#include "NetTestSupport.h"
#include "ServiceRoadFixture.h"
#include "platform/Mailslot.h"
#include "platform/ThreadName.h"
#include "sim/EyeRender.h"
#include "sim/Models.h"
#include "sim/Optics.h"
#include "sim/SimDevice.h"
#include "zarn/TraceRecord.h"
#include "zarn/ZarnDib.h"
#include "zarn/ZarnTraceLogger.h"

// The bitmap reader reports through the capture libraries' trace writer.
const ZarnTraceLibrary kZarnTraceLibrary = {TraceSource::ZarnEssentialsApi, ""};

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ServiceRoadTest, ArrivalCapturesAndTermination) {
    StartService("autoResultAfterFrames=40;previewIntervalMs=5");
    ASSERT_TRUE(AwaitDm("Arrival", 1, 20000));
    EXPECT_EQ(dm.Count("Connect"), 1);
    const std::string uri = EventURI("Arrival", 0);
    EXPECT_TRUE(std::regex_match(uri, std::regex("127\\.0\\.0\\.1:[0-9]+"))) << uri;
    for (const auto& event : dm.Events()) {
        if (event.kind == "Arrival") {
            EXPECT_EQ(event.deviceModel, "PloverA");
        }
    }

    // The stand-in shows the same preview every 5 ms and ends a capture after 40 of them (0.2 s),
    // which the client cannot learn a pace from: it asks at the stand-in's rate, so the previews it
    // counts before a force, a stop or a leave come well before the capture ends by itself. A client
    // that the machine starves may count them later than the stand-in's 40th preview: a capture that
    // ended by itself before the client's request went out is taken again (a few times), so that
    // the request meets a capture that runs.
    peers::CaptureOptions fast;
    fast.previewRate = 200;
    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(uri));
    const auto endedByTheClient = [](peers::CEnrolmentClient& by, const peers::CaptureOptions& options) {
        peers::CaptureResult ended;
        for (int tries = 0; tries < 5; ++tries) {
            ended = by.Capture(options);
            const bool endedByItself = options.forceAfterFrames >= 0 ? ended.forceReason.empty() : ended.completed;
            if (!endedByItself) break;
        }
        return ended;
    };
    peers::CaptureResult result = client.Capture(fast);
    EXPECT_EQ(result.startReason, "Success");
    ASSERT_TRUE(result.completed);
    const peers::FirView sample = peers::ReadFirstFirView(result.sample);
    EXPECT_EQ(sample.position, 13);  // right four fingers
    EXPECT_EQ(sample.width, 160);    // the stand-in's result image
    EXPECT_EQ(sample.height, 120);
    EXPECT_EQ(sample.pixels, std::vector<uint8_t>(160 * 120, 0x80));
    EXPECT_GE(result.previews, 1);

    peers::CaptureOptions options = fast;
    options.biometricPosition = "BothThumbs";
    result = client.Capture(options);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(peers::ReadFirstFirView(result.sample).position, 15);  // both thumbs

    options.biometricPosition = "LeftIndex";
    options.forceAfterFrames = 1;
    result = endedByTheClient(client, options);
    EXPECT_EQ(result.forceReason, "Success");
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(peers::ReadFirstFirView(result.sample).position, 7);  // left index finger

    options = fast;
    options.stopAfterFrames = 2;
    result = endedByTheClient(client, options);
    EXPECT_EQ(result.stopReason, "Success");
    EXPECT_FALSE(result.completed);

    // A client that leaves in the middle of a capture: the capture ends, the next client is served.
    options = fast;
    options.disconnectAfterFrames = 2;
    result = endedByTheClient(client, options);
    EXPECT_EQ(result.startReason, "Success");
    EXPECT_FALSE(result.completed);
    peers::CEnrolmentClient next;
    ASSERT_TRUE(next.Connect(uri));
    result = next.Capture(fast);
    EXPECT_TRUE(result.completed);
    next.Close();
    client.Close();

    // SIGTERM: the DM hears the device leave, the program ends by itself.
    EXPECT_EQ(service.Terminate(), 1);
    EXPECT_EQ(DmCountOnceCome("Removal", 1), 1);
    EXPECT_EQ(EventURI("Removal", 0), uri);
    const std::string text = service.ConsoleText();
    EXPECT_NE(text.find("Tessik Biometric Vendor Device Manager console started successfully."), std::string::npos);
    EXPECT_NE(text.find("Terminating VDM ...\nTerminate success."), std::string::npos) << text;
}

// The DM lost and found again; bad input from the DM; the scanner unplugged and plugged in again.
TEST_F(ServiceRoadTest, DmLossBadDmInputAndReplug) {
    StartService("previewIntervalMs=5");
    ASSERT_TRUE(AwaitDm("Arrival", 1, 20000));
    dm.DropConnection();
    // One reconnect for the one loss, and the device is announced again.
    ASSERT_TRUE(AwaitDm("Arrival", 2, 20000));
    EXPECT_EQ(dm.Count("Connect"), 2);
    EXPECT_EQ(dm.Connections(), 2);
    EXPECT_EQ(EventURI("Arrival", 1), EventURI("Arrival", 0));
    const std::string answered = "Received \"DeviceArrival\" response";
    ASSERT_EQ(FingerprintLogLines(answered, 2), 2);

    // Text that is no message, a message that never ends and is larger than any message, and a
    // cut one: dropped; the connection stays and later answers are read.
    dm.SendRaw("\x01\x02 garbage <<>> \xff");
    dm.SendRaw("<DeviceManagerEventResponse requestId=\"BIG\"><Return value=\"" + std::string(2 << 20, 'x'));
    dm.SendRaw("<DeviceManagerEventResponse requestId=\"CUT\"><Return value=\"Succ");
    std::this_thread::sleep_for(300ms);

    // Unplugged: Removal; plugged in again: Arrival at the next detection pass, and its answer read.
    const int pingsBefore = dm.Count("Ping");
    service.SetPlugged(false);
    ASSERT_TRUE(AwaitDm("Removal", 1, 10000));
    EXPECT_EQ(EventURI("Removal", 0), EventURI("Arrival", 0));
    service.SetPlugged(true);
    ASSERT_TRUE(AwaitDm("Arrival", 3, 10000));
    EXPECT_EQ(FingerprintLogLines(answered, 3), 3);
    EXPECT_EQ(dm.Connections(), 2);
    // The pings go on at their own interval, which can be longer than the unplug and replug took.
    EXPECT_TRUE(dm.WaitFor("Ping", pingsBefore + 1, 20000));
    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(EventURI("Arrival", 2)));
    peers::CaptureOptions options;
    options.stopAfterFrames = 1;  // no result scripted: previews are enough
    const peers::CaptureResult result = client.Capture(options);
    EXPECT_EQ(result.startReason, "Success");
    EXPECT_EQ(result.stopReason, "Success");
    client.Close();
    EXPECT_EQ(service.Terminate(), 1);
}

TEST_F(ServiceRoadTest, ControllerCommandsAndBadInputOnEverySocket) {
    // The automatic result comes after about 1 s of previews: the GetFrame that follows the bad
    // input on the preview channel below must find the capture still running (at 50 ms it often
    // came too late under the sanitizers, the capture already complete).
    StartService("autoResultAfterFrames=50;previewIntervalMs=20");
    ASSERT_TRUE(AwaitDm("Arrival", 1, 20000));
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    const std::string fp = "<Device deviceType=\"0\" deviceModel=\"PloverA\">";

    // Stop removes the device and holds it; Start adds it again; Restart does both.
    EXPECT_EQ(peers::ElementAttribute(ControllerCommand(controller, "C1", fp + "<Stop/></Device>"), "Return", "value"),
              "Success");
    ASSERT_TRUE(AwaitDm("Removal", 1, 10000));
    std::this_thread::sleep_for(1500ms);  // a detection pass: the held scanner is not added
    EXPECT_EQ(dm.Count("Arrival"), 1);
    ControllerCommand(controller, "C2", fp + "<Start/></Device>");
    ASSERT_TRUE(AwaitDm("Arrival", 2, 10000));
    ControllerCommand(controller, "C3", fp + "<Restart/></Device>");
    ASSERT_TRUE(AwaitDm("Removal", 2, 10000));
    ASSERT_TRUE(AwaitDm("Arrival", 3, 10000));
    // Only the iris device calibrates.
    EXPECT_EQ(peers::ElementAttribute(ControllerCommand(controller, "C4", fp + "<Calibration/></Device>"), "Return",
                                      "value"),
              "Failure");

    // Input that is not a message, and a message that never ends, on the device and the
    // configuration channels: dropped, and the service goes on serving.
    const std::string uri = EventURI("Arrival", 2);
    std::string ip;
    int port = 0;
    ASSERT_TRUE(peers::SplitUri(uri, ip, port));
    XmlPeer bad;
    ASSERT_TRUE(bad.Connect(port));
    bad.Send("<<<< not xml >>>>");
    bad.Send("<DeviceCommandRequest requestId=\"X\">" + std::string(2 << 20, 'a'));
    bad.Close();
    controller.Close();  // the channel takes one controller at a time
    std::this_thread::sleep_for(200ms);
    XmlPeer badController;
    if (badController.Connect(configPort)) badController.Send("<VdmCommandRequest requestId=\"Z\"><Device>" + std::string(2 << 20, 'b'));
    badController.Close();
    std::this_thread::sleep_for(200ms);

    // The preview channel of a running capture: garbage, a request that claims 2 GB, a cut
    // request; a GetFrame after them is answered.
    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(uri));
    std::string answer;
    ASSERT_EQ(client.Command("<StartCapture biometricPosition=\"RightSlap\"/>", &answer), "Success");
    ASSERT_TRUE(peers::SplitUri(peers::ElementAttribute(answer, "Video", "videoURI"), ip, port));
    std::vector<uint8_t> request;
    ASSERT_TRUE(image_messages::EncodeRequest(0, 1, "GF", request));
    for (const std::string& junk : {std::string("\xde\xad\xbe\xef garbage", 13), std::string("\x30\x84\x7f\xff\xff\xff", 6),
                                    std::string(request.begin(), request.begin() + 5)}) {
        XmlPeer image;
        ASSERT_TRUE(image.Connect(port));
        image.Send(junk);
        image.Close();
    }
    XmlPeer image;  // the channel serves one peer at a time
    ASSERT_TRUE(image.Connect(port));
    image.Send(std::string(1 << 17, '\x30'));  // longer than any request may grow
    image.Close();
    // The channel closes a second peer at once: ask again until the closed peers are gone.
    std::vector<uint8_t> frame;
    for (int i = 0; i < 40 && frame.empty(); ++i) {
        XmlPeer good;
        if (good.Connect(port)) frame = peers::FetchImageRecord(good, 1, "GF" + std::to_string(i), 100);
    }
    EXPECT_EQ(peers::ReadFirstFirView(frame).width, 80);  // the stand-in's preview
    EXPECT_EQ(client.Command("<StopCapture/>"), "Success");

    const peers::CaptureResult result = client.Capture({});
    EXPECT_TRUE(result.completed) << result.startReason;
    EXPECT_EQ(peers::ReadFirstFirView(result.sample).position, 13);
    client.Close();
    XmlPeer again;
    ASSERT_TRUE(again.Connect(configPort));
    EXPECT_FALSE(ControllerCommand(again, "C5", fp + "<Calibration/></Device>").empty());
    EXPECT_EQ(service.Terminate(), 1);
}

// Lines of the program's log files of one module (`name`.<date>.log in its Log folder).
std::vector<std::string> LogLines(const std::string& dir, const std::string& name) {
    std::vector<std::string> lines;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::path(dir) / "Log", ignored)) {
        if (entry.path().filename().string().rfind(name + ".", 0) != 0) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// True once `text` shows on the program's console, false when it has not within 20 s.
bool ConsoleShows(const peers::CServiceProcess& program, const std::string& text) {
    for (int polls = 0; polls < 400; ++polls) {
        if (program.ConsoleText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The notification socket systemd gives a service (an abstract name of the test's own); each
// datagram is one report.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& tag)
        : name("@tessik-e2e-" + tag + "-" + std::to_string(::getpid())), fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.c_str() + 1, name.size() - 1);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
        const timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket() { ::close(fd); }
    // The next report; empty when none came within 10 s (or at once, when not waiting).
    std::string Receive(bool wait = true) {
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    std::string Variable() const { return "NOTIFY_SOCKET=" + name; }

    const std::string name;
    const int fd;
    bool bound = false;
};

// Service mode as systemd runs it: readiness and stopping reported on the notification socket,
// SIGTERM as the stop control, exit code 0; a VireoA scanner captures single fingers.
TEST_F(ServiceRoadTest, ServiceModeWithVireoA) {
    NotifySocket notify("notify");
    ASSERT_TRUE(notify.bound);
    StartService("connectedFamily=3;autoResultAfterFrames=10;previewIntervalMs=5;resultWidth=64;resultHeight=80",
                 "service", {notify.Variable()});
    EXPECT_EQ(notify.Receive(), "READY=1");
    ASSERT_TRUE(AwaitDm("Arrival", 1, 20000));
    EXPECT_EQ(EventModel("Arrival", 0), "VireoA");
    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(EventURI("Arrival", 0)));
    peers::CaptureOptions options;
    options.biometricPosition = "RightIndex";
    peers::CaptureResult result = client.Capture(options);
    ASSERT_TRUE(result.completed);
    const peers::FirView sample = peers::ReadFirstFirView(result.sample);
    EXPECT_EQ(sample.position, 2);  // right index finger
    EXPECT_EQ(sample.width, 64);
    EXPECT_EQ(sample.height, 80);
    // A single-finger scanner takes no slap.
    EXPECT_NE(client.Capture({}).startReason, "Success");
    client.Close();

    // Nothing but the stop control stops the service.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(notify.Receive(false), "");
    EXPECT_EQ(service.Terminate(), 0);  // the service's main returns
    EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=Stopped");
    EXPECT_EQ(DmCountOnceCome("Removal", 1), 1);
    // Nothing is printed in service mode; every report reached the manager.
    EXPECT_EQ(service.ConsoleText().find("started successfully"), std::string::npos);
    for (const std::string& line : LogLines(service.Dir(), "TessikVdm"))
        EXPECT_EQ(line.find("SetServiceStatus failed"), std::string::npos) << line;
}

// The command word and the log level: no word or an unknown one prints the usage and then runs the
// console; the console words in any case, and "SERVICE" in upper case (the service word without
// service mode), run the console without it. Every typed character other than the line end asks for
// Enter again; Enter terminates the core object and ends the program with exit code 1. LOG_LEVEL
// missing logs from INFO up, an unknown word logs nothing.
TEST_F(ServiceRoadTest, CommandWordsLogLevelsAndTheEnterWait) {
    const std::string usage =
        "\nTessik NAVIK VDM help.\n\n\nUsage: TessikNavikVdm.exe [command]\n\n"
        "  -c (or create)           Create the new service.\n"
        "  -s (or start)            Start the service.\n"
        "  -p (or stop)             Stop the service.\n"
        "  -d (or delete)           Delete the service.\n"
        "  -o (or console)          Run the program in console mode.(default)\n"
        "  service                  Run the program in service mode (as the systemd unit does).\n\n";
    const std::string startLine =
        "VdmMain_InitLog: " + std::string(75, '*') + ". Start new log entry.";
    struct Case {
        const char* word;
        bool usage;
        const char* logLevel;  // "" no LOG_LEVEL line
        int level;             // what is logged: 0 nothing, 3 INFO and above, 4 DBG1 and above
    } cases[] = {
        {"", true, "", 3}, {"-x", true, "debug", 0}, {"CONSOLE", false, "DBG1", 4},
        {"-O", false, "info", 0}, {"SERVICE", false, "INFO", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        peers::ServiceSetup setup = Setup("previewIntervalMs=5", c.word);
        setup.logLevel = c.logLevel;
        peers::CServiceProcess program;
        ASSERT_TRUE(program.Start(setup));
        const std::string started = "Tessik Biometric Vendor Device Manager console started successfully.\n";
        ConsoleShows(program, started);
        ASSERT_TRUE(program.WriteInput("abc\n"));
        EXPECT_EQ(program.Wait(30000), 1);
        const std::string text = program.ConsoleText();
        EXPECT_EQ(text.rfind(usage, 0) == 0, c.usage) << text;
        EXPECT_EQ(Occurrences(text, usage), c.usage ? 1u : 0u);
        EXPECT_NE(text.find(started + "Version Number = 3.0.0 (Windows)\n\nPress Enter to exit\n"), std::string::npos)
            << text;
        EXPECT_EQ(Occurrences(text, "Press Enter to exit\n"), 4u) << text;
        EXPECT_NE(text.find("Terminating VDM ...\nTerminate success.\n"), std::string::npos) << text;

        bool debugLines = false;
        for (const char* module : {"TessikVdm", "Fingerprint", "Iris"}) {
            const std::vector<std::string> lines = LogLines(program.Dir(), module);
            const auto has = [&](const std::string& part) {
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.find(part) != std::string::npos; });
            };
            EXPECT_EQ(has(startLine), c.level >= 3) << module;
            // What the console shows is logged too.
            if (std::string(module) == "TessikVdm") {
                EXPECT_EQ(has("INFO   : " + started.substr(0, started.size() - 1)), c.level >= 3);
                EXPECT_EQ(has("INFO   : Terminate success."), c.level >= 3);
                // The allocator's arena limit in force (none in the sanitizers' builds).
                EXPECT_EQ(has("INFO   : VdmMain_CapMallocArenas: malloc arena limit: "), c.level >= 3);
            }
            debugLines = debugLines || has("DBG1   ");
            if (c.level == 0) {
                EXPECT_TRUE(lines.empty()) << module << ": " << lines.front();
            }
        }
        EXPECT_EQ(debugLines, c.level >= 4);
    }
}

// Without VdmListenPort the configuration channel listens on 7901. With VdmListenPort = 0 it takes
// the first free port of 7901..7905 (the range the program uses when the settings name none), in
// order; the controller reaches the service there, and the channel takes one controller at a
// time. With all five in use the service logs that the controller cannot connect and still serves
// the DM.
TEST_F(ServiceRoadTest, ConfigurationPortWalk) {
    struct Case {
        int setting;            // VdmListenPort; negative: none in the settings
        std::vector<int> held;  // ports in use by others
        int expected;           // the port the service listens on; 0: none
    };
    const Case cases[] = {
        {-1, {}, 7901},
        {0, {7902}, 7901},
        {0, {7901, 7903}, 7902},
        {0, {7901, 7902}, 7903},
        {0, {7901, 7902, 7903, 7904}, 7905},
        {0, {7901, 7902, 7903, 7904, 7905}, 0},
    };
    int arrivals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<std::unique_ptr<nettest::PlainListener>> holders;
        for (int port = 7901; port <= 7906; ++port) {
            auto listener = std::make_unique<nettest::PlainListener>(port, true);
            if (!listener->ok()) GTEST_SKIP() << "port " << port << " is in use on this machine";
            if (std::find(c.held.begin(), c.held.end(), port) != c.held.end()) holders.push_back(std::move(listener));
        }
        configPort = c.setting;
        peers::CServiceProcess program;
        ASSERT_TRUE(program.Start(Setup("previewIntervalMs=5", "console")));
        // The DM hears from the service whatever port the controller gets.
        ASSERT_TRUE(AwaitDm("Arrival", ++arrivals, 20000)) << program.ConsoleText();
        // Only the expected port answers among the ports nobody else holds (7906 lies outside
        // the range).
        for (int port = 7901; port <= 7906; ++port) {
            if (port == c.expected || std::find(c.held.begin(), c.held.end(), port) != c.held.end()) continue;
            XmlPeer idle;
            EXPECT_FALSE(idle.Connect(port)) << port;
        }
        if (c.expected != 0) {
            XmlPeer controller;
            ASSERT_TRUE(controller.Connect(c.expected));
            // A controller that connects hears the settings, among them the walked port 0. The
            // scanner's report may come first: the add that the DM heard of tells every controller
            // connected by then, and this one may have been accepted just before.
            std::string config;
            const auto connected = std::chrono::steady_clock::now();
            while (config.find("<Config ") == std::string::npos && SecondsSince(connected) < 10.0) {
                config = controller.Read(10000);
                EXPECT_EQ(config.rfind("<VdmEventRequest", 0), 0u) << config;
            }
            EXPECT_EQ(config.find("key=\"VdmListenPort\" value=\"0\"") != std::string::npos, c.setting == 0) << config;
            // A second controller is turned away; the first one is still served.
            XmlPeer second;
            ASSERT_TRUE(second.Connect(c.expected));
            EXPECT_TRUE(second.ClosedByPeer(5000));
            const std::string answer = ControllerCommand(
                controller, "W1", "<Device deviceType=\"0\" deviceModel=\"PloverA\"><Calibration/></Device>");
            EXPECT_EQ(peers::ElementAttribute(answer, "Return", "value"), "Failure") << answer;
            controller.Close();
        }
        const std::vector<std::string> lines = LogLines(program.Dir(), "TessikVdm");
        EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                              [](const std::string& line) {
                                  return line.find("ERROR  : CNavikVdm::Initialize: Config socket failed to listen, Vdm "
                                                   "controller cannot be able to connect to VDM.") != std::string::npos;
                              }),
                  c.expected == 0);
        EXPECT_EQ(program.Terminate(), 1);
        EXPECT_EQ(DmCountOnceCome("Removal", arrivals), arrivals);
    }
}

// Start-up failures on the console wait for Enter and end with exit code 1: a missing settings
// file, and a data file missing from App_Data, which fails the self test (its message already
// starts with "Error: ", and the console adds the prefix again). In service mode a failed start is
// reported as stopped, and SIGINT (the shutdown control) stops a running service.
TEST_F(ServiceRoadTest, StartUpFailuresAndTheShutdownControl) {
    const fs::path appData = fs::temp_directory_path() / ("tessik-e2e-appdata-" + std::to_string(::getpid()));
    fs::remove_all(appData);
    fs::copy(TESSIK_VDM_APP_DATA, appData, fs::copy_options::recursive);
    fs::remove(appData / "VdmConfig.cfg");
    peers::ServiceSetup setup = Setup("", "console");
    setup.appData = appData.string();
    setup.writeConfig = false;
    peers::CServiceProcess noSettings;
    ASSERT_TRUE(noSettings.Start(setup));
    fs::copy_file(TESSIK_VDM_APP_DATA "/VdmConfig.cfg", appData / "VdmConfig.cfg");
    fs::remove(appData / "DeviceCapabilities.xsd");
    setup.writeConfig = true;
    peers::CServiceProcess noSchema;
    ASSERT_TRUE(noSchema.Start(setup));
    const std::pair<peers::CServiceProcess*, std::string> cases[] = {
        {&noSettings, "Error: Failed to load " + noSettings.Dir() + "/App_Data/VdmConfig.cfg.\n"},
        {&noSchema, "Error: Error: SelfTest failed, check the log file.\n"},
    };
    for (const auto& [program, message] : cases) {
        const std::string expected = message + "\nPress Enter to exit\n";
        for (int polls = 0; polls < 200 && program->ConsoleText() != expected; ++polls)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(program->ConsoleText(), expected);
        ASSERT_TRUE(program->WriteInput("\n"));
        EXPECT_EQ(program->Wait(30000), 1);
    }
    const std::vector<std::string> lines = LogLines(noSchema.Dir(), "TessikVdm");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("ERROR  : Error: SelfTest failed, check the log file.") != std::string::npos;
    }));
    // In service mode the failed start is reported as stopped at once, nothing is printed, and the
    // program ends by itself.
    NotifySocket notify("failed");
    ASSERT_TRUE(notify.bound);
    setup.word = "service";
    setup.environment = {notify.Variable()};
    peers::CServiceProcess stopped;
    ASSERT_TRUE(stopped.Start(setup));
    EXPECT_EQ(notify.Receive(), "READY=1");
    EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=Stopped");
    EXPECT_EQ(stopped.Wait(30000), 0);
    EXPECT_EQ(stopped.ConsoleText(), "");
    EXPECT_EQ(dm.Connections(), 0);

    fs::copy_file(TESSIK_VDM_APP_DATA "/DeviceCapabilities.xsd", appData / "DeviceCapabilities.xsd");
    peers::CServiceProcess running;
    ASSERT_TRUE(running.Start(setup));
    EXPECT_EQ(notify.Receive(), "READY=1");
    ASSERT_TRUE(AwaitDm("Arrival", 1, 20000));
    EXPECT_EQ(running.Terminate(10000, SIGINT), 0);
    EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=Stopped");
    EXPECT_EQ(DmCountOnceCome("Removal", 1), 1);
    std::error_code ignored;
    fs::remove_all(appData, ignored);
}

// A console sent to the background of a shell (`Tessik_VDM console &`) is not stopped when a line is
// typed at the terminal, which it does not read there: it goes on serving the DM. SIGTERM ends it
// as Ctrl-C does, whether the shell's `kill %1` sends it (SIGTERM, then SIGCONT to the stopped job)
// or `kill -CONT` came first. A console stopped and continued ends on SIGTERM too. Brought to the
// foreground (`fg`), the console reads the terminal again: the line typed before, and Enter ends it.
TEST_F(ServiceRoadTest, SigtermEndsAConsoleInTheBackground) {
    struct Case {
        const char* name;
        bool backgroundJob;
        std::vector<int> signals;
        bool foreground;  // then `fg`
        size_t prompts;   // "Press Enter to exit" lines
    } cases[] = {
        {"kill %1", true, {SIGTERM, SIGCONT}, false, 1},
        {"kill -CONT, then kill", true, {SIGCONT, SIGTERM}, false, 1},
        {"stopped, continued, then kill", false, {SIGSTOP, SIGCONT, SIGTERM}, false, 1},
        {"fg", true, {}, true, 4},
    };
    // The leak check of the sanitizer builds stops the program's threads at its exit; a SIGCONT that
    // comes meanwhile cancels that stop and leaves the check waiting for ever. It is off here.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        "ASAN_OPTIONS=" + std::string(sanitizerOptions != nullptr ? sanitizerOptions : "") + ":detect_leaks=0";
    int arrivals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers::ServiceSetup setup = Setup("previewIntervalMs=5", "console", {noLeakCheck});
        setup.backgroundJob = c.backgroundJob;
        peers::CServiceProcess program;
        ASSERT_TRUE(program.Start(setup));
        ASSERT_TRUE(ConsoleShows(program, "Version Number = 3.0.0 (Windows)\n\nPress Enter to exit\n"))
            << program.ConsoleText();
        // Typed at the terminal: a line the shell in the foreground does not read.
        if (c.backgroundJob) {
            ASSERT_TRUE(program.WriteInput("abc\n"));
        }
        ASSERT_TRUE(AwaitDm("Arrival", ++arrivals, 20000)) << program.ConsoleText();
        std::this_thread::sleep_for(200ms);
        // (A signal after SIGTERM may find the program gone.)
        ASSERT_GT(program.Pid(), 0);
        for (const int signal : c.signals) {
            ::kill(program.Pid(), signal);
            std::this_thread::sleep_for(100ms);
        }
        if (c.foreground) {
            ASSERT_TRUE(program.BringToForeground());
        }
        EXPECT_EQ(program.Wait(10000), 1);
        EXPECT_EQ(DmCountOnceCome("Removal", arrivals), arrivals);
        const std::string text = program.ConsoleText();
        EXPECT_EQ(Occurrences(text, "Press Enter to exit\n"), c.prompts) << text;
        EXPECT_NE(text.find("Press Enter to exit\nTerminating VDM ...\nTerminate success.\n"), std::string::npos)
            << text;
        const std::vector<std::string> lines = LogLines(program.Dir(), "TessikVdm");
        EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                              [](const std::string& line) {
                                  return line.find("INFO   : VdmMain_ConsoleCtrlHandler: Received CTRL_CLOSE_EVENT") !=
                                         std::string::npos;
                              }),
                  !c.signals.empty());
    }
}

// A service-manager command that fails prints why and exits with status 1, so that a script
// (`Tessik_VDM create && Tessik_VDM start`) stops there. Here the service is not registered (or no
// service manager runs).
TEST_F(ServiceRoadTest, FailedServiceCommandsExitWithStatusOne) {
    if (fs::exists("/etc/systemd/system/Tessik_VDM.service")) GTEST_SKIP() << "Tessik_VDM is registered here";
    const std::pair<const char*, const char*> cases[] = {
        {"start", "VdmMain_StartWinsService"}, {"-P", "VdmMain_StopWinsService"}, {"delete", "VdmMain_DeleteWinsService"}};
    for (const auto& [word, function] : cases) {
        SCOPED_TRACE(word);
        peers::CServiceProcess program;
        ASSERT_TRUE(program.Start(Setup("", word)));
        EXPECT_EQ(program.Wait(30000), 1);
        const std::string text = program.ConsoleText();
        EXPECT_TRUE(std::regex_match(
            text, std::regex(std::string("Error: ") + function + ": (OpenSCManager|OpenService) failed, error code = 2\n")))
            << text;
    }
}

// The real capture library on simulated scanners. The service calibrates with an empty platen, the
// client asks for a capture, the hand lands on the platen 40 frames into the capture's stream (after
// the empty-platen frames the library checks first; the streams of the calibration and of a stopped
// or forced capture end before that frame) and the automatic capture hands back a 19794-4 record. With debug level 1 the library writes every result image it delivers to its debug
// folder as a bitmap, rows top first: the record's pixels must be that image, row for row.
struct RealLibraryCase {
    const char* name;
    const char* scenario;  // the scanner and the hand, which lands (or the scanner is unplugged) when
                           // the test makes the file {event}
    const char* model;
    const char* position;  // biometricPosition asked for
    int recordPosition;    // finger position code of the record's view
    int width, height;     // the library's result image of that position
    const char* before;    // "stop" or "force": a capture ended so before the hand lands; "unplug":
                           // one ended by unplugging the scanner, then one forced after the replug.
                           // The event comes once the capture after it has started.
};

class RealLibraryRoadTest : public WorkFolderTest, public ::testing::WithParamInterface<RealLibraryCase> {
protected:
    RealLibraryRoadTest() : WorkFolderTest("real") {}
    void SetUp() override {
        WorkFolderTest::SetUp();
        fs::create_directories(work / "debug");
        std::string scenario = GetParam().scenario;
        const std::string placeholder = "{event}";
        scenario.replace(scenario.find(placeholder), placeholder.size(), (work / "event").string());
        // A scanner unplugged in a stream comes back within 2 s: a replug every 2 s (none does
        // anything while the scanner is plugged in).
        if (std::string(GetParam().before) == "unplug")
            for (int ms = 2000; ms <= 240000; ms += 2000) scenario += "at " + std::to_string(ms) + " s1 replug\n";
        StartRealLibrary(work, scenario, {"TESSIK_DEBUG_LEVEL=1", "TESSIK_DEBUG_DIR=" + (work / "debug").string()});
    }

    // The one result bitmap the library wrote since the last call, removed once read; width 0
    // when there is not exactly one.
    peers::FirView TakeLibraryResult() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(work / "debug")) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 9 && name.compare(name.size() - 9, 9, "_Flat.bmp") == 0) found.push_back(entry.path());
        }
        peers::FirView image;
        ZarnDib dib;
        if (found.size() == 1 && dib.Load(found[0].c_str()) == 0) {
            image.width = dib.GetWidth();
            image.height = dib.GetHeight();
            for (int y = 0; y < image.height; ++y) {
                const uint8_t* row = dib.GetPixelAddress(0, y);
                image.pixels.insert(image.pixels.end(), row, row + image.width);
            }
        }
        for (const fs::path& path : found) fs::remove(path);
        return image;
    }

    // The record's first view is the library's result image of the case's position.
    void ExpectLibraryResult(const std::vector<uint8_t>& record) {
        const RealLibraryCase& c = GetParam();
        const peers::FirView view = peers::ReadFirstFirView(record);
        EXPECT_EQ(view.position, c.recordPosition);
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
        // General header: scan and image resolutions (x, y) at bytes 20 to 27, big-endian.
        ASSERT_GE(record.size(), 28u);
        for (size_t at = 20; at < 28; at += 2) EXPECT_EQ(record[at] << 8 | record[at + 1], 500) << at;
        const peers::FirView library = TakeLibraryResult();
        ASSERT_EQ(library.width, c.width);
        ASSERT_EQ(library.height, c.height);
        EXPECT_TRUE(view.pixels == library.pixels) << "the record's image is not the library's result";
    }

};

TEST_P(RealLibraryRoadTest, CaptureDeliversTheLibrarysResult) {
    const RealLibraryCase& c = GetParam();
    ASSERT_TRUE(AwaitDm("Arrival", 1, 60000)) << service.ConsoleText();
    const peers::DmEvent arrival = Event("Arrival", 0);
    EXPECT_EQ(arrival.deviceModel, c.model);
    // The ten-print scanner's serial comes from its device text (the simulated device's 1001); the
    // single-finger scanner's device record carries no serial.
    EXPECT_EQ(arrival.serialNumber, std::string(c.model) == "PloverA" ? "1001" : "");

    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(EventURI("Arrival", 0)));
    peers::CaptureOptions options;
    options.biometricPosition = c.position;
    options.startWaitMs = 30000;  // the library sets the mode and checks the platen first
    options.timeoutMs = 90000;
    options.frameStretch = &FrameStretch;
    // The hand lands, or the scanner is unplugged, in the capture that has just started.
    const auto event = [this] { std::ofstream(work / "event") << "now\n"; };
    options.started = event;
    peers::CaptureResult result;
    // A capture stopped or forced on the empty platen before the hand lands.
    if (std::string(c.before) == "stop") {
        options.started = nullptr;
        options.stopAfterFrames = 2;
        result = client.Capture(options);
        EXPECT_EQ(result.startReason, "Success");
        EXPECT_EQ(result.stopReason, "Success");
        EXPECT_FALSE(result.completed);
        options.stopAfterFrames = -1;
        options.started = event;
    } else if (std::string(c.before) == "force") {
        options.started = nullptr;
        options.forceAfterFrames = 2;
        result = client.Capture(options);
        EXPECT_EQ(result.forceReason, "Success");
        ASSERT_TRUE(result.completed);
        ExpectLibraryResult(result.sample);
        options.forceAfterFrames = -1;
        options.started = event;
    } else if (std::string(c.before) == "unplug") {
        // Unplugged in the middle of the capture: the DM hears the device leave, the client's
        // channel closes; plugged in again, the scanner arrives anew and captures.
        result = client.Capture(options);
        EXPECT_EQ(result.startReason, "Success");
        EXPECT_TRUE(result.deviceClosed);
        EXPECT_FALSE(result.completed);
        ASSERT_TRUE(AwaitDm("Removal", 1, 30000)) << service.ConsoleText();
        EXPECT_EQ(EventURI("Removal", 0), EventURI("Arrival", 0));
        ASSERT_TRUE(AwaitDm("Arrival", 2, 60000)) << service.ConsoleText();
        EXPECT_EQ(EventModel("Arrival", 1), c.model);
        client.Close();
        ASSERT_TRUE(client.Connect(EventURI("Arrival", 1)));
        // The scanner works again: a capture forced on the empty platen (no hand lands).
        options.forceAfterFrames = 2;
        options.started = nullptr;
    }
    result = client.Capture(options);
    EXPECT_EQ(result.startReason, "Success");
    ASSERT_TRUE(result.completed) << service.ConsoleText();
    EXPECT_GE(result.previews, 1);
    ExpectLibraryResult(result.sample);
    if (options.forceAfterFrames >= 0) {
        EXPECT_EQ(result.forceReason, "Success");
    } else {
        // The hand is in the image: a good share of ridge (dark) pixels, and light background too.
        const peers::FirView view = peers::ReadFirstFirView(result.sample);
        const auto dark = std::count_if(view.pixels.begin(), view.pixels.end(), [](uint8_t p) { return p < 128; });
        EXPECT_GT(dark, static_cast<long>(view.pixels.size() / 50));
        EXPECT_LT(dark, static_cast<long>(view.pixels.size() / 2));
    }
    if (std::string(c.model) == "VireoA") {
        // A single-finger scanner takes no slap and no thumbs.
        for (const char* position : {"RightSlap", "LeftSlap", "BothThumbs"}) {
            options.biometricPosition = position;
            EXPECT_EQ(client.Capture(options).startReason, "InvalidRequest_ParameterValueInvalid") << position;
        }
    }
    client.Close();
    EXPECT_EQ(service.Terminate(), 1);
    const int removals = std::string(c.before) == "unplug" ? 2 : 1;
    EXPECT_EQ(DmCountOnceCome("Removal", removals), removals);
    EXPECT_EQ(EventURI("Removal", dm.Count("Removal") - 1), EventURI("Arrival", dm.Count("Arrival") - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Scanners, RealLibraryRoadTest,
    ::testing::Values(
        RealLibraryCase{"PloverARightSlap",
                        "period-scale 0.5\ndevice s1 PloverA\nframe 0 * empty\nwhen {event} * place right-slap\n", "PloverA",
                        "RightSlap", 13, 1600, 1500, "stop"},
        RealLibraryCase{"PloverAThumbs",
                        "period-scale 0.5\ndevice s1 PloverA\nframe 0 * empty\nwhen {event} * place thumbs\n", "PloverA",
                        "BothThumbs", 15, 1600, 1500, "force"},
        // Unplugged in the first capture's stream; after the replug a capture forced on the empty
        // platen.
        RealLibraryCase{"PloverAUnplugged",
                        "period-scale 0.5\ndevice s1 PloverA\nframe 0 * empty\nwhen {event} s1 unplug\n", "PloverA",
                        "RightSlap", 13, 1600, 1500, "unplug"},
        RealLibraryCase{"VireoASingleFinger",
                        "period-scale 0.25\ndevice s1 VireoA\nframe 0 * empty\nwhen {event} * place single\n",
                        "VireoA", "RightIndex", 2, 800, 750, ""}),
    [](const ::testing::TestParamInfo<RealLibraryCase>& info) { return std::string(info.param.name); });

// The real iris capture library on the simulated two-eye camera: the DM sees the camera arrive, the
// client captures both eyes automatically and receives a 19794-6 record with the two eyes, and the
// camera's removal is announced when the service ends.
TEST_F(ServiceRoadTest, RealIrisLibraryCapturesBothEyes) {
    const fs::path work = fs::temp_directory_path() / ("tessik-e2e-iris-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path scenario = work / "iris.txt";
    std::ofstream(scenario) << "period-scale 0.5\ndevice left IrisLeft serial 1001\ndevice right IrisRight serial 1002\n";
    StartService("", "console",
                 {"TESSIK_USB=" + scenario.string(), "TESSIK_TRACE_SLOT=TessikE2eIris-" + std::to_string(::getpid()),
                  "TESSIK_IRIS_WAIT_SCALE=0.2"},
                 TESSIK_ZARN_FP_STANDIN, TESSIK_ZARN_IRIS_LIBRARY_FILE);
    ASSERT_TRUE(AwaitDm("Arrival", 1, 30000)) << service.ConsoleText();
    EXPECT_EQ(EventModel("Arrival", 0), "Egret");

    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(EventURI("Arrival", 0)));
    peers::CaptureOptions options;
    options.biometricPosition = "BothIris";
    options.startWaitMs = 20000;
    options.timeoutMs = 40000;
    options.frameStretch = &FrameStretch;
    const peers::CaptureResult result = client.Capture(options);
    EXPECT_EQ(result.startReason, "Success");
    ASSERT_TRUE(result.completed) << service.ConsoleText();
    const peers::IirView view = peers::ReadIirRecord(result.sample);
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.width, 640);
    EXPECT_EQ(view.height, 480);
    ASSERT_EQ(view.images.size(), 2u);
    for (const peers::IirImage& image : view.images) {
        ASSERT_EQ(image.pixels.size(), 640u * 480u);
        // Subtype 1 is the right eye, 2 the left one; each shows its eye: dark inside the true
        // pupil, lighter in the iris ring below it.
        EXPECT_TRUE(image.subtype == 1 || image.subtype == 2);
        sim::EyeSceneParams scene;
        scene.rightEye = image.subtype == 1;
        const sim::EyeTruth truth = sim::RenderEyeFrame(scene).truth;
        const sim::PupilAndRing m = sim::MeanPupilAndRing(image.pixels.data(), 640, 480, truth.pupil, truth.iris);
        ASSERT_GT(m.pupilCount, 0);
        ASSERT_GT(m.ringCount, 0);
        EXPECT_LT(m.pupil + 25, m.ring) << "subtype " << image.subtype;
    }
    EXPECT_NE(view.images[0].subtype, view.images[1].subtype);
    client.Close();
    EXPECT_EQ(service.Terminate(), 1);
    EXPECT_EQ(DmCountOnceCome("Removal", 1), 1);
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

// The exposures of the scanner's full mode that the capture library's calibrations found (and
// stored), in order, read off its trace; those read after `from` only, when given.
std::vector<int> FullModeExposures(TraceCollector& trace, std::chrono::steady_clock::time_point from = {}) {
    std::vector<int> exposures;
    ForEachLibraryLine(trace, [&](const TraceCollector::Line& line, bool full) {
        int exposure = 0;
        if (full && line.at > from && std::sscanf(line.text.c_str(), "Current Exposure Value is : %d", &exposure) == 1)
            exposures.push_back(exposure);
    });
    return exposures;
}

// How many times the controller's documents that come within half a second of each other say the
// scanner failed to start.
int FailedStartReports(XmlPeer& controller) {
    int failed = 0;
    for (std::string document; !(document = controller.Read(500)).empty();) {
        if (document.find("<DeviceInfo") != std::string::npos &&
            peers::ElementAttribute(document, "Device", "deviceType") == "0" &&
            peers::ElementAttribute(document, "DeviceInfo", "isStartDeviceFailed") == "true")
            ++failed;
    }
    return failed;
}

// Ordinary client behaviour on the real capture library with a simulated PloverA whose platen
// stays empty: a capture that ends in a forced result shows the scanner still works.
class RealLibraryClientTest : public WorkFolderTest {
protected:
    RealLibraryClientTest() : WorkFolderTest("client") {}
    static constexpr const char* kPloverA = "period-scale 0.5\ndevice s1 PloverA\nframe 0 * empty\n";
    // A right slap forced on the empty platen: the library's 1600 x 1500 result in the record. The
    // client's waits (the start's, the completion's, the sample's) follow the machine's frames.
    void ExpectForcedSlap(peers::CEnrolmentClient& client) {
        peers::CaptureOptions options;
        options.forceAfterFrames = 2;
        options.startWaitMs = 30000;
        options.timeoutMs = 40000;
        options.frameStretch = &FrameStretch;
        const peers::CaptureResult result = client.Capture(options);
        EXPECT_EQ(result.startReason, "Success");
        // Not the answer of the ForceCapture: under load the forced result may take longer than
        // the client waits for it, and its next ForceCapture then finds the capture complete.
        ASSERT_TRUE(result.completed) << service.ConsoleText();
        const peers::FirView view = peers::ReadFirstFirView(result.sample);
        EXPECT_EQ(view.position, 13);
        EXPECT_EQ(view.width, 1600);
        EXPECT_EQ(view.height, 1500);
    }
    // A capture of both eyes, the client's waits following the machine's frames.
    static peers::CaptureOptions BothEyes() {
        peers::CaptureOptions options;
        options.biometricPosition = "BothIris";
        options.startWaitMs = 20000;
        options.timeoutMs = 20000;
        options.frameStretch = &FrameStretch;
        return options;
    }
    // The scanner's Arrivals at the DM so far.
    int ScannerArrivals() {
        int arrivals = 0;
        for (const peers::DmEvent& event : dm.Events()) arrivals += event.kind == "Arrival" && event.deviceModel == "PloverA";
        return arrivals;
    }
    // A Restart on the empty platen, a clean add: its calibration (the one that succeeded after the
    // Restart was asked), when it was asked and when the scanner's Arrival came.
    struct CleanAdd {
        SearchedCalibration calibration;
        std::chrono::steady_clock::time_point asked, arrived;
    };
    // The steps of the PloverA's exposure search in its full and roll modes. A calibration keeps each
    // mode's exposure within two of its steps of the empty platen's: a check may judge a frame exposed
    // a step or two before its own exposure took effect.
    static constexpr int kFullStep = 1, kRollStep = 2;
    // A Restart on the empty platen finds again the exposures the scanner kept in its full and roll
    // modes (those of the last calibration that succeeded before it), within two steps of each.
    CleanAdd ExpectARestartFindsTheExposures(XmlPeer& controller, const char* kind) {
        CleanAdd clean;
        const SearchedCalibration kept = KeptCalibration(*trace);
        EXPECT_TRUE(kept.succeeded) << "no calibration succeeded before the Restart";
        const int before = ScannerArrivals();
        const auto asked = std::chrono::steady_clock::now();
        ControllerCommand(controller, "R1", "<Device deviceType=\"0\" deviceModel=\"PloverA\"><Restart/></Device>");
        while (ScannerArrivals() == before && SecondsSince(asked) < 120 * FrameStretch())
            std::this_thread::sleep_for(50ms);
        clean.arrived = std::chrono::steady_clock::now();
        EXPECT_GT(ScannerArrivals(), before) << "no Arrival after the Restart\n" << service.ConsoleText();
        clean.calibration = KeptCalibration(*trace);
        clean.asked = asked;
        EXPECT_GT(clean.calibration.begun, asked) << "the Restart did not calibrate";
        std::printf("Exposures kept after the %s: full mode %d, roll mode %d; after a clean Restart: %d, %d\n", kind,
                    kept.full, kept.roll, clean.calibration.full, clean.calibration.roll);
        EXPECT_LE(std::abs(kept.full - clean.calibration.full), 2 * kFullStep) << "the full mode kept a climb";
        EXPECT_LE(std::abs(kept.roll - clean.calibration.roll), 2 * kRollStep) << "the roll mode kept a climb";
        return clean;
    }
};

// UserFeedback subscribed, then each capture stopped as soon as its start is answered: the
// library's image thread may be in the quality callback when the stop aborts the capture. No stop
// leaves the scanner unable to start: every start is answered Success within a few seconds, and a
// capture after them delivers its record. A start waits for frames of the new stream, which the
// simulated scanner draws in real time: on a machine that draws them slower than their period the
// few seconds stretch as its frames do, and so do the test's waits.
TEST_F(RealLibraryClientTest, CapturesStoppedAtOnceAfterAFeedbackSubscription) {
    FrameStretch();  // the first frame drawn in a process takes longer than any after it
    StartRealLibrary(work, kPloverA);
    ASSERT_TRUE(AwaitDm("Arrival", 1, 60000)) << service.ConsoleText();
    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(EventURI("Arrival", 0)));
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(client.Command("<Subscribe><Event eventCategory=\"UserFeedback\"/></Subscribe>"), "Success");
        const double stretchBefore = FrameStretch();
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(client.Command("<StartCapture biometricPosition=\"RightSlap\" allowManualCapture=\"false\"/>",
                                 nullptr, static_cast<int>(40000 * stretchBefore)),
                  "Success")
            << "round " << round;
        const double took = SecondsSince(start);
        const double stretch = std::max(stretchBefore, FrameStretch());
        EXPECT_LT(took, 6.0 * stretch) << "round " << round << ", frames drawn " << stretch << " times slower than their period";
        start = std::chrono::steady_clock::now();
        ASSERT_EQ(client.Command("<StopCapture/>", nullptr, 10000), "Success") << "round " << round;
        // An abort that waits for the quality callback gives up after 3 s.
        EXPECT_LT(SecondsSince(start), 2.5) << "round " << round;
    }
    ExpectForcedSlap(client);
    client.Close();
    EXPECT_EQ(service.Terminate(static_cast<int>(10000 * FrameStretch())), 1);
}

// A client that comes back from the same address while its capture runs (one that crashed, say):
// the takeover closes the old channel and ends the old capture as the old client's own close
// does, so the new client captures at once.
TEST_F(RealLibraryClientTest, TakeoverDuringACaptureEndsTheOldCapture) {
    StartRealLibrary(work, kPloverA);
    ASSERT_TRUE(AwaitDm("Arrival", 1, 60000)) << service.ConsoleText();
    const std::string uri = EventURI("Arrival", 0);
    std::string ip;
    int port = 0;
    ASSERT_TRUE(peers::SplitUri(uri, ip, port));
    XmlPeer old;
    ASSERT_TRUE(old.Connect(port));
    ASSERT_TRUE(old.Send("<DeviceCommandRequest requestId=\"OLD\"><StartCapture biometricPosition=\"RightSlap\"/>"
                         "</DeviceCommandRequest>"));
    ASSERT_EQ(peers::ElementAttribute(old.Read(static_cast<int>(30000 * FrameStretch())), "Return", "failureReason"),
              "Success");

    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(uri));
    EXPECT_TRUE(old.ClosedByPeer(5000));
    ExpectForcedSlap(client);
    client.Close();
    EXPECT_EQ(service.Terminate(), 1);
}

// A hand on the glass when the operator stops and starts the scanner: the Start's add calibrates
// under the hand, whose search climbs and never finds the empty platen, so the add gives up with a
// warning that says why, and a look at the platen follows. The operator's Start during the look ends
// it and begins the add at once; a termination during that add is prompt. The hand lies on the
// glass from the start (the first add too gives up; a test need not wait for more than 8 s), so
// every add and look of the test calibrates under it, however the machine runs.
TEST_F(RealLibraryClientTest, HandOnTheGlassWhenTheScannerIsStartedAgain) {
    StartRealLibrary(work, "period-scale 0.5\ndevice s1 PloverA\nframe 0 * place right-slap\n",
                     {"TESSIK_FP_CONNECT_LIMIT_MS=8000"});
    const std::string adding = "CNavikVdm::AddDeviceCallbackThread: Trying to initialize a fingerprint device.";
    const std::string failed = "CNavikVdm::AddDeviceCallbackThread: Failed to add a fingerprint device";
    const std::string warning = "did not finish its initialisation and calibration within";
    const std::string looking = "CNavikVdm::LookAtPlaten: Looking at the platen of the PloverA scanner.";
    // Waits until the `count`-th add has ended; the scanner may not be connected meanwhile.
    const auto addEnded = [&](int count) {
        for (const auto asked = std::chrono::steady_clock::now(); SecondsSince(asked) < 240 * FrameStretch();) {
            if (FingerprintLogLines(failed, 0) >= count) return true;
            if (FingerprintLogLines("CFpDevice::Connect: Successfully connected", 0) > 0) return false;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    };
    ASSERT_TRUE(addEnded(1)) << service.ConsoleText();
    EXPECT_EQ(FingerprintLogLines(warning, 1), 1);
    ASSERT_EQ(FingerprintLogLines(looking, 1), 1);

    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    const std::string fp = "<Device deviceType=\"0\" deviceModel=\"PloverA\">";
    ControllerCommand(controller, "C1", fp + "<Stop/></Device>");
    ControllerCommand(controller, "C2", fp + "<Start/></Device>");
    ASSERT_TRUE(addEnded(2)) << service.ConsoleText();
    EXPECT_EQ(FingerprintLogLines(warning, 2), 2);
    EXPECT_EQ(FingerprintLogLines(adding, 2), 2);
    EXPECT_EQ(dm.Count("Arrival"), 0);
    // A look at the platen follows at once, instead of another add.
    ASSERT_EQ(FingerprintLogLines(looking, 2), 2);
    std::this_thread::sleep_for(1s);
    const auto started = std::chrono::steady_clock::now();
    ControllerCommand(controller, "C3", fp + "<Start/></Device>");
    EXPECT_EQ(FingerprintLogLines(adding, 3), 3);
    std::printf("The operator's Start began the add %.1f s after it was sent\n", SecondsSince(started));
    EXPECT_LT(SecondsSince(started), 10.0);
    EXPECT_GE(FingerprintLogLines("CNavikVdm::EndPlatenLook: Ending the look at the platen.", 2), 2);
    // The termination cuts the add short at its next frame instead of waiting out its limit.
    const auto stop = std::chrono::steady_clock::now();
    EXPECT_EQ(service.Terminate(), 1);
    std::printf("The service ended %.1f s after the termination was asked\n", SecondsSince(stop));
    EXPECT_EQ(FingerprintLogLines("CFpDevice::Connect: The scanner's initialisation was cut short: the service "
                                  "terminates.",
                                  1),
              1);
}

// A first add on an empty platen whose frames come six times slower than in the other tests (a
// slow scanner, or a machine too busy to take its frames at their pace): its initialisation and
// calibration take longer than the 20 s a hand may lie on the glass of an add, but every check of
// its calibration passes. The add is not cut short and blames no hand: the scanner arrives
// from the add itself, with no warning and no look at the platen.
TEST_F(RealLibraryClientTest, CleanAddOnASlowFrameClockIsNotCutShort) {
    const auto start = std::chrono::steady_clock::now();
    StartRealLibrary(work, "period-scale 3\ndevice s1 PloverA\nframe 0 * empty\n");
    ASSERT_TRUE(AwaitDm("Arrival", 1, 240000)) << service.ConsoleText();
    std::printf("The scanner arrived %.1f s after the start\n", SecondsSince(start));
    EXPECT_EQ(FingerprintLogLines("something on its glass", 0), 0);
    EXPECT_EQ(FingerprintLogLines("CNavikVdm::LookAtPlaten", 0), 0);
    EXPECT_EQ(FingerprintLogLines("Trying to initialize a fingerprint device.", 0), 1);
    EXPECT_EQ(service.Terminate(), 1);
}

// A hand on the glass from the start (the add given 8 s, as a test need not wait for more), lifted
// while the scanner calibrates under it: the scanner arrives and captures. When the add gave up
// before the lift, the look that followed it finds the platen empty and is the add. Whichever
// calibration the lift met, its exposure search had climbed under the hand and goes back, at the
// first clear frame, to the exposure the hand met: the scanner keeps the exposures of the empty
// platen, the ones a Restart on the empty platen finds again. The add that gave up leaves no climb
// behind.
TEST_F(RealLibraryClientTest, ScannerArrivesOnceTheHandIsLifted) {
    constexpr int kLiftMs = 30000;
    const auto start = std::chrono::steady_clock::now();
    collectTrace = true;
    StartRealLibrary(work,
                     "period-scale 0.5\ndevice s1 PloverA\nframe 0 * place right-slap\nat " + std::to_string(kLiftMs) +
                         " s1 lift\n",
                     {"TESSIK_FP_CONNECT_LIMIT_MS=8000"});
    ASSERT_TRUE(trace && trace->IsOpen());
    const std::string warning = "did not finish its initialisation and calibration within";
    int warnings = 0;
    while (warnings == 0 && dm.Count("Arrival") == 0 && SecondsSince(start) < 240 * FrameStretch()) {
        std::this_thread::sleep_for(200ms);
        warnings = FingerprintLogLines(warning, 0);
    }
    // The scene's clock starts after `start`: a warning seen before kLiftMs came before the lift.
    const bool lookAdds = warnings == 1 && SecondsSince(start) < kLiftMs / 1000.0;
    ASSERT_TRUE(dm.WaitFor("Arrival", 1, int(120000 * FrameStretch()))) << service.ConsoleText();
    std::printf("The scanner arrived %.1f s after the hand was lifted, %s\n", SecondsSince(start) - kLiftMs / 1000.0,
                lookAdds ? "connected by a look" : "by the add the lift met");
    if (lookAdds) {
        EXPECT_EQ(FingerprintLogLines("CNavikVdm::LookAtPlaten: The platen of the PloverA scanner is empty: connecting it.",
                                      1),
                  1);
        EXPECT_EQ(FingerprintLogLines("Trying to initialize a fingerprint device.", 1), 1);
    }
    const std::vector<int> lifted = FullModeExposures(*trace);
    ASSERT_FALSE(lifted.empty());
    if (lookAdds) {
        // The add that gave up put back the exposure its initialisation had found, and the scanner
        // kept it across the release: the look's initialisation finds it again, not the climb.
        ASSERT_GE(lifted.size(), 2u);
        EXPECT_EQ(lifted[1], lifted[0]);
    }
    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(EventURI("Arrival", 0)));
    ExpectForcedSlap(client);
    client.Close();

    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ExpectARestartFindsTheExposures(controller, "lift");
    EXPECT_EQ(service.Terminate(), 1);
}

// Samples, ten times a second, how many streams the camera driver runs in the service (a stream
// has its worker thread while it runs): the simulated PloverA streams one, the iris unit two.
class StreamSampler {
public:
    explicit StreamSampler(pid_t pid) : thread_([this, pid] { Run(pid); }) {}
    ~StreamSampler() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    int Most() const { return most_.load(); }

private:
    void Run(pid_t pid) {
        while (!stop_.load()) {
            int streams = 0;
            for (const platform::ThreadInfo& info : platform::ProcessThreads(pid)) streams += info.name == "drv-worker";
            if (streams > most_.load()) most_.store(streams);
            std::this_thread::sleep_for(100ms);
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> most_{0};
    std::thread thread_;
};

// A hand on the glass from the start, lifted by a file during the look that follows the add that
// gave up under it (the service's own connect limit: the adds that follow on the empty platen, the
// operator's Start's and the Restart's, are given the time a clean calibration takes on the frame
// clock the machine gives). A look calibrates until a calibration finds the platen empty: under the
// hand its exposure search climbs one step every two frames up to the top of the exposure range,
// where the calibration fails, and the look puts the exposure back and calibrates again. At the
// first clear frame after a lift the search goes back to the exposure the hand met, takes a few
// checks there and goes on as on the empty platen. Lifted at any moment of the look, however far
// the search had climbed, the scanner keeps the empty platen's exposures in both modes, those a
// clean add (a Restart on the empty platen) finds, and arrives within about a clean calibration's
// time of the lift.
class CoveredLookTest : public RealLibraryClientTest {
protected:
    using Clock = std::chrono::steady_clock;
    // The service with the hand on the scanner from the start, the lift file's line and `moreScene`
    // (lines of the scene, `when` files in the work folder), and with the two-eye iris camera and its
    // library when `withIris` is set; the scanner's frame period is `scale` times its own. Returns
    // once the look's first calibration has begun, read off the trace (the calibration that follows
    // the initialisation after the add's calibration), having waited for the add to give up on the
    // frame clock the machine gives.
    void BeginLook(bool withIris, const std::string& moreScene = "", double scale = 1.0) {
        collectTrace = true;
        periodScale = scale;
        const std::string scene = "period-scale " + std::to_string(scale) + "\ndevice s1 PloverA\n" +
                                  "frame 0 * place right-slap\nwhen " + (work / "lift").string() + " s1 lift\n" +
                                  moreScene;
        if (withIris) {
            const fs::path file = work / "scanner.txt";
            std::ofstream(file) << scene << "device left IrisLeft serial 1001\ndevice right IrisRight serial 1002\n";
            peers::ServiceSetup setup = Setup("", "console",
                                              {"TESSIK_USB=" + file.string(), "TESSIK_TRACE_SLOT=" + TraceSlot("Real"),
                                               "TESSIK_IRIS_WAIT_SCALE=0.2"},
                                              TESSIK_ZARN_FP_LIBRARY_FILE, TESSIK_ZARN_IRIS_LIBRARY_FILE);
            setup.fingerprint = true;
            ASSERT_TRUE(service.Start(setup));
        } else {
            StartRealLibrary(work, scene);
        }
        ASSERT_TRUE(trace && trace->IsOpen());
        // The add gives up 20 s and a clean calibration's time after it began (some 30 s at the
        // scanner's period on a quiet machine); the look initialises the scanner, then calibrates.
        Clock::time_point initialising{};
        const bool begun = WaitOnTheFrames(
            [&] {
                const Clock::time_point add = LibraryLineAt(*trace, "Enter Zarn_Capture_Calibration()", {});
                if (add != Clock::time_point{})
                    initialising = LibraryLineAt(*trace, "Enter Zarn_Main_Initialize", add);
                if (initialising != Clock::time_point{})
                    calibrating = LibraryLineAt(*trace, "Enter Zarn_Capture_Calibration()", initialising);
                return calibrating != Clock::time_point{} || ScannerArrivals() > 0;
            },
            120);
        ASSERT_TRUE(begun && ScannerArrivals() == 0) << "the look did not calibrate\n" << service.ConsoleText();
        ASSERT_EQ(FingerprintLogLines("CNavikVdm::LookAtPlaten: Looking at the platen of the PloverA scanner.", 1), 1);
        clock = calibrating - initialising;
    }
    // Waits until `done` holds, polling it every 20 ms, and gives up once `quietSeconds` have passed
    // as many times over as the scanner's frames come slower than at its own period (the scene's
    // period-scale, and the machine, as the frames the library waited for during the wait show).
    // Whether `done` held.
    bool WaitOnTheFrames(const std::function<bool()>& done, double quietSeconds) {
        const auto begun = Clock::now();
        auto judged = begun;
        double stretch = periodScale * FrameStretch();
        for (;;) {
            if (done()) return true;
            const auto now = Clock::now();
            if (now - judged > 2s) {
                judged = now;
                stretch = std::max({stretch, periodScale * FrameStretch(), FrameWaitClock(*trace, begun, now)});
            }
            if (SecondsSince(begun) > quietSeconds * std::max(1.0, stretch)) return done();
            std::this_thread::sleep_for(20ms);
        }
    }
    // The exposures that the checks of the full pass tried after `after`, in order.
    std::vector<int> FullChecksAfter(Clock::time_point after) {
        std::vector<int> tried;
        for (const ExposureCheck& check : ExposureChecks(*trace))
            if (check.full && check.at > after) tried.push_back(check.exposure);
        return tried;
    }
    // Whether the full pass's search has climbed `steps` since `after`: a check after it tried an
    // exposure `steps` above the first it tried.
    bool Climbed(Clock::time_point after, int steps) {
        const std::vector<int> tried = FullChecksAfter(after);
        return !tried.empty() && *std::max_element(tried.begin(), tried.end()) >= tried.front() + steps;
    }
    // When the first of the full pass's checks after `after` that passed (or failed) came; the
    // default time point when none has.
    Clock::time_point FullCheckAfter(Clock::time_point after, bool passed) {
        for (const ExposureCheck& check : ExposureChecks(*trace))
            if (check.full && check.at > after && check.passed == passed) return check.at;
        return {};
    }
    // Writes `file` in the work folder (its `when` line in the scene acts) and returns when.
    Clock::time_point Touch(const std::string& file) {
        std::ofstream(work / file) << "now\n";
        return Clock::now();
    }
    // The figures of the Restart on the empty platen at the end, for the time an add after a lift may
    // take: the Arrival came `since` a lift (or a request after it) at `arrived`, and a lift costs the
    // calibration's search kChecksALiftCosts checks beside a clean calibration's time (from its
    // calibration to its Arrival, or from the Restart when the add after the lift ended what ran and
    // initialised the scanner as well), both on the frame clock the machine gave from `since` to
    // `arrived`.
    void ExpectWithinACleanCalibration(Clock::time_point since, Clock::time_point arrived, const CleanAdd& clean,
                                       bool initialises, const char* what) {
        const double after = std::chrono::duration<double>(arrived - since).count();
        const double cleanTook =
            std::chrono::duration<double>(clean.arrived - (initialises ? clean.asked : clean.calibration.begun))
                .count();
        const double stretchAfter = FrameWaitClock(*trace, since, arrived);
        const double stretchClean = FrameWaitClock(*trace, clean.calibration.begun, clean.arrived);
        const double slower = stretchAfter > 0 && stretchClean > 0 ? std::max(1.0, stretchAfter / stretchClean) : 1.0;
        const sim::ModelTraits& plover = sim::Traits(sim::ModelId::PloverA);
        const double checkS = 2 * sim::ModeFramePeriodMs(plover, 0, plover.framePeriodMs) / 1000 *
                              std::max({1.0, periodScale, stretchAfter});
        const double bound = cleanTook * slower + kChecksALiftCosts * checkS;
        std::printf("The scanner arrived %.1f s after the %s; a clean %s took %.1f s (bound %.1f s: checks of %.2f s, "
                    "frames %.2f times their period after the %s, %.2f in the clean one)\n",
                    after, what, initialises ? "add" : "calibration", cleanTook, bound, checkS, stretchAfter, what,
                    stretchClean);
        EXPECT_LT(after, bound) << "the add after the " << what << " took longer than a clean one and a few checks";
    }
    // How far the search has climbed under the hand when a lift comes: beyond the two steps a
    // calibration may keep above the empty platen's exposure.
    static constexpr int kClimb = 6;
    // Checks after a lift that a clean calibration does not take: the clear frame judged up to two
    // checks late, the way back to the exposure the hand met, and the checks taken there before a
    // frame that passes is believed.
    static constexpr int kChecksALiftCosts = 6;
    double periodScale = 1.0;  // the scene's
    Clock::time_point calibrating;
    Clock::duration clock{};  // the time the look's initialisation took
};

// The operator's Start as soon as the search has gone back after a lift (the climbing full pass's
// first frame passed on the empty platen, and the search goes back to the exposure the hand met):
// the look has not found the platen empty yet, and the Start ends it there. The calibration it ends
// leaves what the calibration before it found, and the restore sets that: the add that follows
// begins at the exposure found before the climb. It is neither cut short nor blames a hand, the
// controller is not told the Start failed, the scanner arrives within a clean add's time of the
// Start and keeps the empty platen's exposures, within two steps of those a Restart on the empty
// platen finds.
TEST_F(CoveredLookTest, StartAsTheSearchGoesBackAfterALift) {
    ASSERT_NO_FATAL_FAILURE(BeginLook(false));
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    ASSERT_TRUE(WaitOnTheFrames([&] { return Climbed(calibrating, kClimb) || ScannerArrivals() > 0; }, 4 * kClimb));
    const auto lifted = Touch("lift");
    const auto goneBack = [&] { return FullCheckAfter(lifted, true) != Clock::time_point{}; };
    ASSERT_TRUE(WaitOnTheFrames([&] { return goneBack() || ScannerArrivals() > 0; }, 10)) << "no frame passed";
    const auto pressedAt = Clock::now();
    ControllerCommand(controller, "S1", "<Device deviceType=\"0\" deviceModel=\"PloverA\"><Start/></Device>");
    ASSERT_TRUE(WaitOnTheFrames([&] { return ScannerArrivals() > 0; }, 60)) << service.ConsoleText();
    const auto arrivedAt = Clock::now();
    // Whether the first calibration to end after the Start ended without success (the Start ended
    // the look), or had found the platen empty (the Start came after it).
    bool endedByTheStart = false;
    for (const SearchedCalibration& calibration : SearchedCalibrations(*trace))
        if (calibration.begun < pressedAt && calibration.ended > pressedAt) endedByTheStart = !calibration.succeeded;
    std::printf("The Start %.2f s after the lift %s; the scanner arrived %.1f s after the lift\n",
                std::chrono::duration<double>(pressedAt - lifted).count(),
                endedByTheStart ? "ended the look" : "came after the look found the platen empty",
                std::chrono::duration<double>(arrivedAt - lifted).count());
    if (endedByTheStart) {
        // The add began at the exposure found before the climb (the look's first), not the climb's.
        const std::vector<int> tried = FullChecksAfter(KeptCalibration(*trace, arrivedAt).begun);
        ASSERT_FALSE(tried.empty());
        EXPECT_LE(std::abs(tried.front() - FullChecksAfter(calibrating).front()), 1);
    }
    EXPECT_EQ(FingerprintLogLines("did not finish its initialisation and calibration within", 1), 1)
        << "a limit warning after the lift";
    EXPECT_EQ(FailedStartReports(controller), 0) << "the controller was told the Start failed";
    const CleanAdd clean = ExpectARestartFindsTheExposures(controller, "Start");
    ExpectWithinACleanCalibration(pressedAt, arrivedAt, clean, endedByTheStart, "Start");
    EXPECT_EQ(service.Terminate(), 1);
}

// A hand on the glass within one calibration, lifted within it and laid again, at moments read off
// the capture library's trace, at the scanner's own frame period and at frames stretched four times
// (the scene's period-scale). The calibration is the add's own (the add under the service's shipped
// limit) or a look's, after the add under the hand from the start gave up. The hand lies on the glass
// from the start and is lifted 8 s into the add's calibration (on a machine that draws the frames
// slower, once the search has climbed as far as it does by then on a quiet one, but within the 20 s
// a hand may lie on the glass of an add), or once its search has climbed kClimb steps under it
// (kLongClimb when it is laid again as the search goes back; in the add, within its 20 s at the
// latest, however far the search has climbed by then). Then, in some rows, it is laid again:
// as the search goes back after the lift (at its first frame that passes), until the search has
// seen it, fewer checks than the search had climbed where it could climb; or on the background of the full
// pass that found the empty platen after the lift (the search climbs from there), lifted again after
// a climb of kClimb steps. An add finishes (no warning, no look); the scanner keeps the empty
// platen's exposures in both modes, within two steps of a clean add's (a Restart on the empty
// platen), and arrives within a clean calibration's time and a few checks of the last lift.
struct HandWithinACalibration {
    enum class Again { No, AsTheSearchGoesBack, OnTheBackground };
    const char* name;
    bool look;              // a look's calibration; else the add's own
    double periodScale;     // the scene's frame period, in the scanner's own
    int liftSecondsIn;      // the lift this many seconds into the calibration; 0: once the search climbed kClimb
    Again again;            // the hand laid again after the lift
};

class HandWithinACalibrationTest : public CoveredLookTest,
                                   public ::testing::WithParamInterface<HandWithinACalibration> {
protected:
    // The last moment a hand may be lifted in the add, from the add's start: before the add has run
    // its 20 s, the time a hand may lie on the glass. A machine that takes the add's initialisation
    // and its calibration's first check (the first moment the hand may be lifted) past it has broken
    // the premise of the add's rows before the test could lift: the test then says so and what it
    // measured, and judges what does not rest on it.
    static constexpr auto kLastLiftInTheAdd = 19s;
    // How far the search climbs in the first 8 s of the add's calibration at the scanner's period on
    // a quiet machine.
    static constexpr int kEightSecondsClimb = 14;
    // The climb before a lift after which the hand is laid again as the search goes back: long beside
    // the two checks the hand then lies there.
    static constexpr int kLongClimb = 10;
};

TEST_P(HandWithinACalibrationTest, TheScannerKeepsTheEmptyPlatensExposures) {
    const HandWithinACalibration& row = GetParam();
    using Again = HandWithinACalibration::Again;
    const std::string again = "when " + (work / "lay").string() + " s1 place right-slap\nwhen " +
                              (work / "lift-again").string() + " s1 lift\n";
    Clock::time_point initialising{};
    if (row.look) {
        ASSERT_NO_FATAL_FAILURE(BeginLook(false, again, row.periodScale));
    } else {
        collectTrace = true;
        periodScale = row.periodScale;
        StartRealLibrary(work, "period-scale " + std::to_string(row.periodScale) +
                                   "\ndevice s1 PloverA\nframe 0 * place right-slap\nwhen " + (work / "lift").string() +
                                   " s1 lift\n" + again);
        ASSERT_TRUE(trace && trace->IsOpen());
        ASSERT_TRUE(WaitOnTheFrames(
            [&] { return (calibrating = LibraryLineAt(*trace, "Enter Zarn_Capture_Calibration()", {})) != Clock::time_point{}; },
            60))
            << "the add did not calibrate\n" << service.ConsoleText();
        initialising = LibraryLineAt(*trace, "Enter Zarn_Main_Initialize", {});
        clock = calibrating - initialising;
    }
    // The first lift: the search has climbed under the hand (the first check at least has seen it).
    ASSERT_TRUE(WaitOnTheFrames([&] { return FullCheckAfter(calibrating, false) != Clock::time_point{}; }, 10))
        << "the calibration's search checked nothing";
    const bool premiseBroken = !row.look && FullCheckAfter(calibrating, false) > initialising + kLastLiftInTheAdd;
    if (premiseBroken)
        std::printf("PREMISE BROKEN by the machine: the add's initialisation took %.1f s and its calibration's first "
                    "check came %.1f s into the add, past the last moment a hand may be lifted in its 20 s (%.0f s): "
                    "what the add does with a hand that stayed longer is said below, not judged\n",
                    std::chrono::duration<double>(clock).count(),
                    std::chrono::duration<double>(FullCheckAfter(calibrating, false) - initialising).count(),
                    std::chrono::duration<double>(kLastLiftInTheAdd).count());
    if (row.liftSecondsIn > 0) {
        // On a machine that draws the frames slower, the lift waits for the climb a quiet one has made
        // by then, up to the last moment a hand may be lifted in the add.
        const auto earliest = calibrating + std::chrono::seconds(row.liftSecondsIn);
        const auto latest = std::max(earliest, initialising + kLastLiftInTheAdd);
        std::this_thread::sleep_until(earliest);
        while (Clock::now() < latest && !Climbed(calibrating, kEightSecondsClimb)) std::this_thread::sleep_for(20ms);
    } else {
        // In the add, at the last moment a hand may be lifted in it at the latest.
        const int climb = row.again == Again::AsTheSearchGoesBack ? kLongClimb : kClimb;
        const auto latest = row.look ? Clock::time_point::max() : initialising + kLastLiftInTheAdd;
        ASSERT_TRUE(WaitOnTheFrames(
            [&] { return Climbed(calibrating, climb) || Clock::now() >= latest || ScannerArrivals() > 0; }, 4 * climb));
    }
    Clock::time_point lifted = Touch("lift");
    std::vector<int> tried = FullChecksAfter(calibrating);
    std::printf("Lifted %.1f s into the %s's calibration (clocks of %.2f s), the search climbed from %d to %d\n",
                std::chrono::duration<double>(lifted - calibrating).count(), row.look ? "look" : "add",
                std::chrono::duration<double>(clock).count(), tried.front(), *std::max_element(tried.begin(), tried.end()));
    if (row.again == Again::AsTheSearchGoesBack) {
        // Laid again as soon as a frame has passed after the lift, lifted again as soon as the search
        // has seen it (a check failed): a search that took the pass for the end of the climb and
        // walked down from there climbs under the hand laid again and passes again below the first
        // climb's top. Laid at once, not some checks later: on a machine that draws the frames slowly
        // the add's 20 s may cut the climb short, and the search then ends a few checks after the
        // pass, whatever the test's own pace.
        ASSERT_TRUE(WaitOnTheFrames([&] { return FullCheckAfter(lifted, true) != Clock::time_point{}; }, 10))
            << "no frame passed after the lift";
        const auto laid = Touch("lay");
        ASSERT_TRUE(WaitOnTheFrames([&] { return FullCheckAfter(laid, false) != Clock::time_point{}; }, 10))
            << "the search did not see the hand laid again";
        const auto firstLift = lifted;
        lifted = Touch("lift-again");
        std::printf("Laid again %.1f s after the lift, lifted again %.1f s later\n",
                    std::chrono::duration<double>(laid - firstLift).count(),
                    std::chrono::duration<double>(lifted - laid).count());
    } else if (row.again == Again::OnTheBackground) {
        // Laid again once the full pass has settled on an exposure after the lift: the frame it keeps
        // as its background shows the hand, and the search climbs from there.
        ASSERT_TRUE(WaitOnTheFrames([&] { return !FullModeExposures(*trace, lifted).empty() || ScannerArrivals() > 0; }, 20))
            << "the full pass settled on no exposure after the lift";
        const auto laid = Touch("lay");
        ASSERT_TRUE(WaitOnTheFrames([&] { return Climbed(laid, kClimb) || ScannerArrivals() > 0; }, 4 * kClimb));
        lifted = Touch("lift-again");
        tried = FullChecksAfter(laid);
        ASSERT_FALSE(tried.empty()) << "the full pass checked nothing after the hand was laid again";
        std::printf("Laid again on the background at %d, lifted after a climb to %d\n", tried.front(),
                    *std::max_element(tried.begin(), tried.end()));
        ASSERT_GE(*std::max_element(tried.begin(), tried.end()), tried.front() + kClimb)
            << "the search did not climb under the hand laid on the background";
    }
    const std::vector<SearchedCalibration> calibrations = SearchedCalibrations(*trace);
    ASSERT_FALSE(calibrations.empty());
    ASSERT_TRUE(calibrations.back().ended == Clock::time_point{} || calibrations.back().ended > lifted)
        << "the calibration ended before the lift";
    ASSERT_TRUE(WaitOnTheFrames([&] { return ScannerArrivals() > 0; }, 60)) << service.ConsoleText();
    const auto arrivedAt = Clock::now();
    std::printf("The scanner arrived %.1f s after the last lift, %.1f s after its %s began\n",
                std::chrono::duration<double>(arrivedAt - lifted).count(),
                std::chrono::duration<double>(arrivedAt - (row.look ? calibrating : initialising)).count(),
                row.look ? "look's calibration" : "add");
    const int warnings = FingerprintLogLines("did not finish its initialisation and calibration within", 0);
    // Whether the add gave the scanner up, and its arrival came from a look.
    bool gaveUp = false;
    if (row.look) {
        EXPECT_EQ(warnings, 1) << "a limit warning after the lift";
    } else {
        const int failedAdds = FingerprintLogLines("Failed to add a fingerprint device", 0);
        const int looks = FingerprintLogLines("CNavikVdm::LookAtPlaten", 0);
        gaveUp = warnings + failedAdds + looks > 0;
        if (premiseBroken) {
            std::printf("PREMISE BROKEN: with the hand lifted %.1f s into the add, the add %s (%d limit warnings, %d "
                        "failed adds, %d look lines)\n",
                        std::chrono::duration<double>(lifted - initialising).count(),
                        gaveUp ? "gave up and a look added the scanner" : "finished all the same", warnings, failedAdds,
                        looks);
        } else {
            EXPECT_EQ(warnings, 0);
            EXPECT_EQ(failedAdds, 0);
            EXPECT_EQ(looks, 0) << "the add that met the lift gave up";
        }
    }
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    const CleanAdd clean = ExpectARestartFindsTheExposures(controller, "hand within the calibration");
    // An add that gave up under a hand it was not given the time for ends its calibration at its limit,
    // which the time from the lift to the arrival does not bound.
    if (premiseBroken && gaveUp)
        std::printf("PREMISE BROKEN: the arrival %.1f s after the last lift, after the add's limit, is not judged\n",
                    std::chrono::duration<double>(arrivedAt - lifted).count());
    else
        ExpectWithinACleanCalibration(lifted, arrivedAt, clean, false, "last lift");
    EXPECT_EQ(service.Terminate(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Calibrations, HandWithinACalibrationTest,
    ::testing::Values(
        HandWithinACalibration{"TheAddsLiftedAfterEightSecondsAtTheScannersPeriod", false, 1.0, 8,
                               HandWithinACalibration::Again::No},
        HandWithinACalibration{"TheAddsLiftedAfterEightSecondsOnFramesStretchedFourTimes", false, 4.0, 8,
                               HandWithinACalibration::Again::No},
        HandWithinACalibration{"TheAddsLaidAgainAsTheSearchGoesBack", false, 1.0, 0,
                               HandWithinACalibration::Again::AsTheSearchGoesBack},
        HandWithinACalibration{"ALooksLaidAgainAsTheSearchGoesBack", true, 1.0, 0,
                               HandWithinACalibration::Again::AsTheSearchGoesBack},
        HandWithinACalibration{"ALooksLaidAgainOnItsBackground", true, 1.0, 0,
                               HandWithinACalibration::Again::OnTheBackground}),
    [](const ::testing::TestParamInfo<HandWithinACalibration>& info) { return info.param.name; });

// A lift during the look, at moments of its calibration read off the trace: early in the search's
// climb or far up it, in the look the add's give-up began or in one that followed a look the eyes
// ended; and what follows it: the eyes taken
// with the hand still on the glass, the eyes taken 5 s after the lift, the operator's Start. An iris
// capture ends the look at once, with the hand on the glass as after the lift: its start is answered
// within 3 s (on the frame clock the machine gives), its record holds both eyes, and the scanner
// never streams beside the iris unit; the next look begins once the eyes are taken. After the lift
// the look's calibration finds the platen empty and is the scanner's add, within about a clean
// calibration's time of the lift; a capture of the eyes or a Start that meets the look first is
// followed by an add within a clean add's time. No limit is met after the lift, the controller is
// not told a Start failed, and the scanner keeps the empty platen's exposures, within two steps of a
// clean add's (a Restart on the empty platen).
struct LiftDuringALook {
    const char* name;
    int climb;           // the lift once the look's search has climbed this many steps
    int eyesOnTheHand;   // an iris capture this many seconds into the look's calibration, the lift in the next look; 0: none
    bool eyesAfter;      // an iris capture 5 s after the lift
    bool start;          // the operator's Start 3 s after that capture, or 5 s after the lift
};

class LiftDuringALookTest : public CoveredLookTest, public ::testing::WithParamInterface<LiftDuringALook> {
protected:
    // An iris capture's start ends a look at its next frame and puts the exposure back: it is
    // answered within this many seconds (on the frame clock the machine gives), never after a
    // calibration of the scanner.
    static constexpr double kEyesAnsweredS = 3.0;
    // Both eyes taken by a capture on the iris camera: whether it started, when its start was answered
    // (seconds after it was asked), whether its record holds both eyes, and when it ended.
    struct Eyes {
        bool started = false, bothEyes = false;
        double answered = 0;
        Clock::time_point answeredAt, ended;
    };
    Eyes TakeTheEyes(const std::string& irisURI) {
        peers::CEnrolmentClient eyes;
        EXPECT_TRUE(eyes.Connect(irisURI));
        peers::CaptureOptions options;
        options.biometricPosition = "BothIris";
        options.startWaitMs = 60000;  // as the README's enrolment client command waits
        options.timeoutMs = 60000;
        const auto asked = Clock::now();
        Clock::time_point answered{};
        options.started = [&] { answered = Clock::now(); };
        const peers::CaptureResult result = eyes.Capture(options);
        eyes.Close();
        Eyes taken;
        taken.ended = Clock::now();
        taken.started = result.startReason == "Success";
        taken.answered = taken.started ? std::chrono::duration<double>(answered - asked).count() : -1;
        taken.answeredAt = answered;
        const peers::IirView view = peers::ReadIirRecord(result.sample);
        taken.bothEyes = result.completed && view.valid && view.images.size() == 2;
        return taken;
    }
    // The eyes taken, their start answered at once (on the frame clock the machine gives since
    // `since`) and with the scanner never streaming beside the iris unit.
    Eyes ExpectTheEyes(const std::string& irisURI, Clock::time_point since, const char* when) {
        StreamSampler streams(service.Pid());
        const Eyes eyes = TakeTheEyes(irisURI);
        streams.Stop();
        const double stretch = std::max({1.0, StepStretch(*trace, calibrating), FrameWaitClock(*trace, since, Clock::now())});
        std::printf("The eyes asked %s: the start answered in %.2f s (bound %.0f s on frames %.2f times their period)\n",
                    when, eyes.answered, kEyesAnsweredS, stretch);
        EXPECT_TRUE(eyes.started) << when;
        EXPECT_LT(eyes.answered, kEyesAnsweredS * stretch) << when;
        EXPECT_TRUE(eyes.bothEyes) << when;
        EXPECT_LE(streams.Most(), 2) << "the scanner streamed beside the iris unit";
        return eyes;
    }
};

TEST_P(LiftDuringALookTest, TheScannerArrivesWithTheEmptyPlatensExposures) {
    const LiftDuringALook& row = GetParam();
    const bool withIris = row.eyesOnTheHand > 0 || row.eyesAfter;
    ASSERT_NO_FATAL_FAILURE(BeginLook(withIris));
    std::string irisURI;
    if (withIris) {
        ASSERT_EQ(EventModel("Arrival", 0), "Egret");
        irisURI = EventURI("Arrival", 0);
    }
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    // The scanner's Arrival, timed as it comes.
    std::atomic<bool> watching{true};
    std::future<Clock::time_point> arrival = std::async(std::launch::async, [&] {
        while (watching.load() && ScannerArrivals() == 0) std::this_thread::sleep_for(50ms);
        return Clock::now();
    });
    // The watch ends also when the test ends early: the future's end waits for it.
    struct EndTheWatch {
        std::atomic<bool>& watching;
        ~EndTheWatch() { watching.store(false); }
    } endTheWatch{watching};

    Clock::time_point looking = calibrating;  // the look's calibration the lift comes in began
    if (row.eyesOnTheHand > 0) {
        std::this_thread::sleep_until(calibrating + std::chrono::seconds(row.eyesOnTheHand));
        const Eyes onTheHand = ExpectTheEyes(irisURI, calibrating, "with the hand on the scanner");
        EXPECT_GE(FingerprintLogLines("CNavikVdm::EndPlatenLook: Ending the look at the platen.", 1), 1);
        // The next look calibrates the scanner the one the eyes ended kept initialised. Its
        // calibration is the first after the eyes' start was answered (the look the eyes ended had
        // ended by then); on a loaded machine it may begin before this program has seen the capture
        // end.
        ASSERT_TRUE(onTheHand.started);
        ASSERT_TRUE(WaitOnTheFrames(
            [&] {
                return (looking = LibraryLineAt(*trace, "Enter Zarn_Capture_Calibration()", onTheHand.answeredAt)) !=
                       Clock::time_point{};
            },
            30))
            << "no look calibrated after the eyes";
    }
    ASSERT_TRUE(WaitOnTheFrames([&] { return Climbed(looking, row.climb) || ScannerArrivals() > 0; }, 2 * row.climb));
    const auto lifted = Touch("lift");
    const std::vector<int> tried = FullChecksAfter(looking);
    ASSERT_FALSE(tried.empty());
    std::printf("Lifted %.1f s into the look's calibration (clocks of %.2f s), climbed from %d to %d\n",
                std::chrono::duration<double>(lifted - looking).count(), std::chrono::duration<double>(clock).count(),
                tried.front(), *std::max_element(tried.begin(), tried.end()));
    Clock::time_point eyesEnded{}, started{};
    const auto startTheScanner = [&] {
        started = Clock::now();
        ControllerCommand(controller, "S1", "<Device deviceType=\"0\" deviceModel=\"PloverA\"><Start/></Device>");
    };
    if (row.eyesAfter) {
        std::this_thread::sleep_until(lifted + 5s);
        eyesEnded = ExpectTheEyes(irisURI, lifted, "5 s after the lift").ended;
        if (row.start) {
            std::this_thread::sleep_for(3s);
            startTheScanner();
        }
    } else if (row.start) {
        std::this_thread::sleep_until(lifted + 5s);
        startTheScanner();
    }
    const bool arrived = WaitOnTheFrames([&] { return arrival.wait_for(0s) == std::future_status::ready; }, 90);
    watching.store(false);
    const auto arrivedAt = arrival.get();
    ASSERT_TRUE(arrived && ScannerArrivals() == 1) << service.ConsoleText();
    std::printf("The scanner arrived %.1f s after the lift\n", std::chrono::duration<double>(arrivedAt - lifted).count());
    EXPECT_EQ(FingerprintLogLines("did not finish its initialisation and calibration within", 1), 1)
        << "a limit warning after the lift";
    EXPECT_EQ(FailedStartReports(controller), 0) << "the controller was told the Start failed";
    const CleanAdd clean = ExpectARestartFindsTheExposures(controller, "lift");
    // Timed from the last that came before the Arrival of the lift, the eyes taken after it and the
    // Start: the eyes end the look, and the next one calibrates the scanner kept initialised; the
    // Start's add initialises it again.
    if (started != Clock::time_point{} && started < arrivedAt) {
        ExpectWithinACleanCalibration(started, arrivedAt, clean, true, "Start");
    } else if (eyesEnded != Clock::time_point{} && eyesEnded < arrivedAt) {
        ExpectWithinACleanCalibration(eyesEnded, arrivedAt, clean, true, "eyes");
    } else {
        ExpectWithinACleanCalibration(lifted, arrivedAt, clean, false, "lift");
    }
    EXPECT_EQ(service.Terminate(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Lifts, LiftDuringALookTest,
    ::testing::Values(LiftDuringALook{"EarlyInTheClimbThenTheEyesThenAStart", 8, 0, true, true},
                      LiftDuringALook{"FarUpTheClimb", 60, 0, false, false},
                      LiftDuringALook{"TheEyesOnTheHandThenALiftThenTheEyes", 8, 10, true, false}),
    [](const ::testing::TestParamInfo<LiftDuringALook>& info) { return info.param.name; });

// A DM that asked for a long heartbeat and then closes the connection: the service notices the
// close at once, whatever the heartbeat, logs the loss once, tells the controller the DM is gone
// and connects again a second later; the scanner is announced on the new connection. The scanner's
// first add calibrates on the simulated frames, and the wait for it follows the frames the machine
// draws; what comes at once after the close is bounded on the machine's clock.
class DmLossRoadTest : public RealLibraryClientTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        RealLibraryClientTest::SetUp();
        ASSERT_TRUE(dm.Start(0, GetParam()));
    }
    // The DM URI of the controller's next DeviceManager event; "<none>" when none comes in time.
    static std::string NextDeviceManagerURI(XmlPeer& controller) {
        for (;;) {
            const std::string document = controller.Read(5000);
            if (document.empty()) return "<none>";
            if (peers::HasElement(document, "DeviceManager"))
                return peers::ElementAttribute(document, "DeviceManager", "deviceManagerURI");
        }
    }
};

TEST_P(DmLossRoadTest, ClosedDmIsReconnectedAtOnce) {
    StartRealLibrary(work, kPloverA);
    ASSERT_TRUE(AwaitDm("Arrival", 1, 60000)) << service.ConsoleText();
    ASSERT_TRUE(AwaitDm("Ping", 1, 5000));  // the heartbeat thread waits for its next Ping
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    const std::string uri = NextDeviceManagerURI(controller);
    ASSERT_EQ(uri, "127.0.0.1:" + std::to_string(dm.Port()));

    dm.DropConnection();
    const auto dropped = std::chrono::steady_clock::now();
    // The reconnect waits 1 s after the loss.
    ASSERT_TRUE(dm.WaitFor("Connect", 2, 3000)) << "no new Connect " << SecondsSince(dropped) << " s after the close";
    EXPECT_GE(SecondsSince(dropped), 0.9);
    EXPECT_EQ(dm.Connections(), 2);
    // A controller that connects while the connect task runs hears of the DM twice: when it
    // connects and from the task.
    std::string lostURI = NextDeviceManagerURI(controller);
    if (lostURI == uri) lostURI = NextDeviceManagerURI(controller);
    EXPECT_EQ(lostURI, "");
    EXPECT_EQ(NextDeviceManagerURI(controller), uri);
    ASSERT_TRUE(dm.WaitFor("Arrival", 2, 10000)) << service.ConsoleText();
    EXPECT_EQ(EventURI("Arrival", 1), EventURI("Arrival", 0));
    const std::string lost = "WARNING: CNavikVdm::HandleDmConnectionLost: Connection lost with Device Manager.";
    EXPECT_EQ(ModuleLogLines("TessikVdm", lost, 1), 1);
    EXPECT_EQ(service.Terminate(), 1);
    EXPECT_EQ(ModuleLogLines("TessikVdm", lost, 1), 1);
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, DmLossRoadTest,
                         ::testing::Values(2147483647,  // the largest value a DM can send
                                           120),        // a Ping every 60 s
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "HeartBeat" + std::to_string(info.param);
                         });

// A hand left on the PloverA from the start, beside the iris camera (the add given 8 s, as a test
// need not wait for more). The iris unit is added first; the scanner's add runs out of time, and a
// controller that connects meanwhile sees both devices at once. After it the service looks at the
// platen without keeping the iris camera from its work: an iris calibration from the controller
// and iris captures every 2 s end the look that runs and are done at once, none refused, and the
// scanner never streams beside the iris unit. The hand is lifted once at least three captures were
// tried and one of them ended a look, however long the machine took to get there; the scanner
// arrives then.
TEST_F(RealLibraryClientTest, HandOnTheScannerLeavesTheIrisCameraUsable) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path file = work / "devices.txt";
    const fs::path lift = work / "lift";
    fs::remove(lift);
    std::ofstream(file) << "period-scale 0.5\ndevice s1 PloverA\nframe 0 s1 place right-slap\nwhen " << lift.string()
                        << " s1 lift\ndevice left IrisLeft serial 1001\ndevice right IrisRight serial 1002\n";
    peers::ServiceSetup setup = Setup("", "console",
                                      {"TESSIK_USB=" + file.string(),
                                       "TESSIK_TRACE_SLOT=" + TraceSlot("Hand"),
                                       "TESSIK_IRIS_WAIT_SCALE=0.2", "TESSIK_FP_CONNECT_LIMIT_MS=8000"},
                                      TESSIK_ZARN_FP_LIBRARY_FILE, TESSIK_ZARN_IRIS_LIBRARY_FILE);
    setup.fingerprint = true;
    ASSERT_TRUE(service.Start(setup));

    // The scanner's add has begun (it holds the core object until it ends): a controller connects.
    bool adding = false;
    for (int polls = 0; polls < 600 && !adding; ++polls) {
        std::this_thread::sleep_for(50ms);
        for (const std::string& line : LogLines(service.Dir(), "Fingerprint"))
            adding = adding || line.find("Trying to initialize a fingerprint device.") != std::string::npos;
    }
    ASSERT_TRUE(adding) << service.ConsoleText();
    // The iris unit's add, posted by the same detection pass, came first.
    EXPECT_EQ(ModuleLogLines("Iris", "CNavikVdm::AddDeviceCallbackThread: Added an iris device", 1), 1);
    {
        XmlPeer controller;
        ASSERT_TRUE(controller.Connect(configPort));
        const auto connected = std::chrono::steady_clock::now();
        std::string fpModel, irisModel, fpConnecting;
        while ((fpModel.empty() || irisModel.empty()) && SecondsSince(connected) < 3.0) {
            const std::string document = controller.Read(200);
            if (document.find("<DeviceInfo") == std::string::npos) continue;
            const std::string model = peers::ElementAttribute(document, "Device", "deviceModel");
            if (peers::ElementAttribute(document, "Device", "deviceType") == "0") {
                fpModel = model;
                fpConnecting = peers::ElementAttribute(document, "DeviceInfo", "isDeviceConnecting");
            } else {
                irisModel = model;
            }
        }
        EXPECT_EQ(fpModel, "PloverA");
        EXPECT_EQ(fpConnecting, "true");
        EXPECT_EQ(irisModel, "Egret");
    }
    ASSERT_TRUE(dm.WaitFor("Arrival", 1, int(60000 * FrameStretch()))) << service.ConsoleText();
    ASSERT_EQ(EventModel("Arrival", 0), "Egret");
    const std::string irisURI = EventURI("Arrival", 0);

    // The add has run out of time and given up (the scanner released).
    const std::string waiting = "Waiting for an empty platen before the PloverA scanner is connected again.";
    int waits = 0;
    while (waits == 0 && SecondsSince(start) < 150 * FrameStretch()) {
        std::this_thread::sleep_for(500ms);
        waits = FingerprintLogLines(waiting, 0);
    }
    ASSERT_EQ(waits, 1) << service.ConsoleText();
    EXPECT_EQ(FingerprintLogLines("did not finish its initialisation and calibration within", 1), 1);
    StreamSampler streams(service.Pid());

    // An iris calibration while the scanner waits for an empty platen.
    {
        XmlPeer controller;
        ASSERT_TRUE(controller.Connect(configPort));
        const auto asked = std::chrono::steady_clock::now();
        const std::string answer =
            ControllerCommand(controller, "CAL", "<Device deviceType=\"1\" deviceModel=\"Egret\"><Calibration/></Device>",
                              120000);
        EXPECT_EQ(peers::ElementAttribute(answer, "Return", "value"), "Success") << answer;
        std::printf("The iris calibration was answered after %.1f s\n", SecondsSince(asked));
    }

    // Iris captures every 2 s, at least three and until one has ended a look. None is refused: a
    // look that runs gives the scanner up. A capture may run out of the client's time on a starved
    // machine; those are counted apart.
    peers::CEnrolmentClient client;
    ASSERT_TRUE(client.Connect(irisURI));
    const peers::CaptureOptions options = BothEyes();
    int attempts = 0, records = 0, timedOut = 0;
    std::string refusals;
    const std::string lookEnded = "CNavikVdm::EndPlatenLook: Ending the look at the platen.";
    const auto capturing = std::chrono::steady_clock::now();
    std::printf("Iris captures from %.1f s after the start\n", SecondsSince(start));
    while ((attempts < 3 || FingerprintLogLines(lookEnded, 0) == 0) && SecondsSince(capturing) < 120) {
        const auto round = std::chrono::steady_clock::now();
        const peers::CaptureResult result = client.Capture(options);
        ++attempts;
        if (result.startReason != "Success") refusals += result.startReason + "; ";
        else if (result.completed && peers::ReadIirRecord(result.sample).images.size() == 2) ++records;
        else ++timedOut;
        std::this_thread::sleep_until(round + 2s);
    }
    client.Close();
    std::printf("Iris captures with a hand on the scanner: %d records, %d timed out, of %d attempts\n", records,
                timedOut, attempts);
    EXPECT_GE(attempts, 3);
    EXPECT_EQ(refusals, "");
    EXPECT_GE(records, 1);
    EXPECT_GE(FingerprintLogLines(lookEnded, 1), 1);

    // The hand lifted: the scanner arrives and captures.
    std::ofstream(lift) << "lift\n";
    const auto lifted = std::chrono::steady_clock::now();
    ASSERT_TRUE(dm.WaitFor("Arrival", 2, int(90000 * FrameStretch()))) << service.ConsoleText();
    std::printf("The scanner arrived %.1f s after the hand was lifted\n", SecondsSince(lifted));
    streams.Stop();
    EXPECT_LE(streams.Most(), 2) << "the scanner streamed beside the iris unit";
    EXPECT_EQ(EventModel("Arrival", 1), "PloverA");
    EXPECT_EQ(FingerprintLogLines(waiting, 1), 1);
    peers::CEnrolmentClient scanner;
    ASSERT_TRUE(scanner.Connect(EventURI("Arrival", 1)));
    ExpectForcedSlap(scanner);
    scanner.Close();
    EXPECT_EQ(service.Terminate(), 1);
}

// A hand on the PloverA from the start, beside the iris camera, with the scanner's add given a
// minute: the operator's Stop while the add calibrates under the hand, and later, after a Start, a
// Restart while the Start's add calibrates. Each ends the add at once; putting the exposure back and
// releasing the library take a moment more, and the eyes asked as soon as the Stop or the Restart is
// answered wait for that instead of being answered "Aborted": served at the first request, with a
// record of both eyes. The scanner never streams beside the iris unit, no add blames the hand or
// fails, and the Restart's add follows the eyes.
TEST_F(RealLibraryClientTest, EyesAskedAsAStopEndsTheAddAreServed) {
    const fs::path file = work / "devices.txt";
    std::ofstream(file) << "period-scale 0.5\ndevice s1 PloverA\nframe 0 s1 place right-slap\n"
                           "device left IrisLeft serial 1001\ndevice right IrisRight serial 1002\n";
    collectTrace = true;
    peers::ServiceSetup setup = Setup("", "console",
                                      {"TESSIK_USB=" + file.string(), "TESSIK_TRACE_SLOT=" + TraceSlot("EndedAdd"),
                                       "TESSIK_IRIS_WAIT_SCALE=0.2", "TESSIK_FP_CONNECT_LIMIT_MS=60000"},
                                      TESSIK_ZARN_FP_LIBRARY_FILE, TESSIK_ZARN_IRIS_LIBRARY_FILE);
    setup.fingerprint = true;
    ASSERT_TRUE(service.Start(setup));
    ASSERT_TRUE(trace && trace->IsOpen());
    ASSERT_TRUE(AwaitDm("Arrival", 1, 60000)) << service.ConsoleText();
    ASSERT_EQ(EventModel("Arrival", 0), "Egret");
    const std::string irisURI = EventURI("Arrival", 0);
    XmlPeer controller;
    ASSERT_TRUE(controller.Connect(configPort));
    StreamSampler streams(service.Pid());
    const std::string fp = "<Device deviceType=\"0\" deviceModel=\"PloverA\">";
    const std::string ended = "CFpDevice::Connect: The add was ended: the scanner was stopped.";

    struct {
        const char* command;
        const char* before;  // the command that begins the add first, if any
    } const rounds[] = {{"Stop", nullptr}, {"Restart", "Start"}};
    auto from = std::chrono::steady_clock::time_point{};
    int round = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.command);
        ++round;
        if (r.before != nullptr) {
            from = std::chrono::steady_clock::now();
            ControllerCommand(controller, std::string("B") + r.command, fp + "<" + r.before + "/></Device>");
        }
        // The add calibrates under the hand: its search climbs, and the add would run its minute.
        std::chrono::steady_clock::time_point calibrating{};
        for (const auto asked = std::chrono::steady_clock::now();
             (calibrating = LibraryLineAt(*trace, "Enter Zarn_Capture_Calibration()", from)) == std::chrono::steady_clock::time_point{} &&
             SecondsSince(asked) < 120 * FrameStretch();)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(calibrating, std::chrono::steady_clock::time_point{}) << "the add did not calibrate\n" << service.ConsoleText();
        const std::string answer = ControllerCommand(controller, r.command, fp + "<" + r.command + "/></Device>");
        EXPECT_EQ(peers::ElementAttribute(answer, "Return", "value"), "Success") << answer;
        // Asked at once, as a client that reads the operator's screen would.
        const auto asked = std::chrono::steady_clock::now();
        peers::CEnrolmentClient client;
        ASSERT_TRUE(client.Connect(irisURI));
        const peers::CaptureResult result = client.Capture(BothEyes());
        client.Close();
        std::printf("%s: the eyes' start was answered %s, the capture ended %.1f s after the %s's answer\n", r.command,
                    result.startReason.c_str(), SecondsSince(asked), r.command);
        EXPECT_EQ(result.startReason, "Success") << "the eyes asked after the " << r.command << " were not served";
        EXPECT_TRUE(result.completed) << "the eyes were not captured";
        if (result.completed) {
            EXPECT_EQ(peers::ReadIirRecord(result.sample).images.size(), 2u);
        }
        EXPECT_EQ(FingerprintLogLines(ended, round), round) << "the " << r.command << " did not end the add";
        from = std::chrono::steady_clock::now();
    }
    // The Restart's add follows the eyes (and calibrates under the hand again).
    const std::string adding = "CNavikVdm::AddDeviceCallbackThread: Trying to initialize a fingerprint device.";
    for (const auto eyesTaken = std::chrono::steady_clock::now();
         ModuleLogLinesWith("Fingerprint", adding).size() < 3 && SecondsSince(eyesTaken) * 1000 < peers::kComesMs;)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ModuleLogLinesWith("Fingerprint", adding).size(), 3u) << "the Restart's add did not follow the eyes";
    streams.Stop();
    EXPECT_LE(streams.Most(), 2) << "the scanner streamed beside the iris unit";
    EXPECT_EQ(FingerprintLogLines("did not finish its initialisation and calibration within", 0), 0);
    EXPECT_EQ(FingerprintLogLines("Failed to add a fingerprint device", 0), 0);
    EXPECT_EQ(ScannerArrivals(), 0);
    EXPECT_EQ(service.Terminate(), 1);
}

// Every thread of the service is named: with the real capture libraries on a simulated PloverA and
// the simulated iris camera, the DM connected, the system shows each thread the service, its
// runtime, the capture libraries, the driver and the simulated devices started under a name of its
// own, and none under the program's name, which only the main thread carries.
TEST_F(ServiceRoadTest, EveryThreadOfTheServiceIsNamed) {
    const fs::path work = fs::temp_directory_path() / ("tessik-e2e-names-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path scenario = work / "devices.txt";
    std::ofstream(scenario) << "device s1 PloverA\nframe 0 * empty\n"
                               "device left IrisLeft serial 1001\ndevice right IrisRight serial 1002\n";
    peers::ServiceSetup setup = Setup("", "console",
                                      {"TESSIK_USB=" + scenario.string(),
                                       "TESSIK_TRACE_SLOT=TessikE2eNames-" + std::to_string(::getpid()),
                                       "TESSIK_IRIS_WAIT_SCALE=0.2"},
                                      TESSIK_ZARN_FP_LIBRARY_FILE, TESSIK_ZARN_IRIS_LIBRARY_FILE);
    setup.fingerprint = true;
    ASSERT_TRUE(service.Start(setup));
    ASSERT_TRUE(AwaitDm("Arrival", 2, 60000)) << service.ConsoleText();
    // The heartbeat and clean-up threads start with the DM's ConnectResponse, before the Arrivals.
    const std::vector<platform::ThreadInfo> threads = platform::ProcessThreads(service.Pid());
    ASSERT_FALSE(threads.empty());
    std::multiset<std::string> names;
    std::string program;
    for (const platform::ThreadInfo& info : threads) {
        if (info.tid == service.Pid()) program = info.name;
        else names.insert(info.name);
    }
    std::string listed;
    for (const std::string& name : names) listed += name + ", ";
    EXPECT_EQ(program, "Tessik_VDM");
    EXPECT_EQ(names.count(program), 0u) << listed;
    EXPECT_EQ(names.count(""), 0u) << listed;
    for (const char* name : {"CPing", "CDetectDevices", "CCleanRequestId", "pool-1", "pool-2", "pool-3", "pool-4",
                             "pool-dispatch", "look-1", "look-dispatch", "sk-DM", "sk-Config", "sk-FpDevice", "sk-IrisDevice", "log-writer",
                             "fp-imgproc", "fp-autocapture", "fp-footswitch", "iris-autocap-L", "iris-autocap-R"})
        EXPECT_EQ(names.count(name), 1u) << name << " in " << listed;
    // The simulated devices: at least three of their own each (each capture library sees the
    // simulated bus with its three devices).
    for (const char* name : {"sim-usb", "sim-frames", "sim-notify"})
        EXPECT_GE(names.count(name), 3u) << name << " in " << listed;
    EXPECT_EQ(service.Terminate(), 1);
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

// A scene file with a mistake: the README's scene with `lfit` for `lift` in its fourth line. The
// service starts all the same and finds no device; the file, the line and the word are said once
// in its log and once on its standard error, however many detection passes of the two capture
// libraries try the bus. A scene file that is not there is said alike; an empty TESSIK_USB selects
// no bus, which is no mistake.
class SceneMistakeRoadTest : public WorkFolderTest {
protected:
    SceneMistakeRoadTest() : WorkFolderTest("scene") {}
    // A console run of the service on the real capture libraries, on the bus `selector` selects.
    peers::ServiceSetup SceneSetup(const std::string& selector) {
        peers::ServiceSetup setup =
            Setup("", "console", {"TESSIK_USB=" + selector, "TESSIK_TRACE_SLOT=" + TraceSlot("Scene")},
                  TESSIK_ZARN_FP_LIBRARY_FILE, TESSIK_ZARN_IRIS_LIBRARY_FILE);
        setup.fingerprint = true;
        return setup;
    }
    // The detection passes the service's log of a module shows so far: each one (one a second) asks
    // the module's library for its devices, which tries the bus again.
    static long Passes(const peers::CServiceProcess& program, const std::string& module) {
        const std::vector<std::string> lines = LogLines(program.Dir(), module);
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find(": Finding ") != std::string::npos; });
    }
    // Why the bus cannot be opened (`why`; empty: nothing) was said once on the service's standard
    // error (`said`) and once in its log.
    static void ExpectSaidOnce(const peers::CServiceProcess& program, const std::string& said, const std::string& why) {
        const std::string driverLine = "Tessik driver: the USB bus TESSIK_USB selects cannot be opened: ";
        const std::string serviceLine =
            "ERROR  : VdmMain_CheckUsbBus: The USB bus TESSIK_USB selects cannot be opened (no device is found "
            "until it can): ";
        std::vector<std::string> logged;
        for (const char* module : {"TessikVdm", "Fingerprint", "Iris"})
            for (const std::string& line : LogLines(program.Dir(), module))
                if (line.find("TESSIK_USB") != std::string::npos || line.find("scenario") != std::string::npos)
                    logged.push_back(line);
        if (why.empty()) {
            EXPECT_EQ(Occurrences(said, driverLine), 0u) << said;
            EXPECT_TRUE(logged.empty()) << logged.front();
            return;
        }
        EXPECT_EQ(Occurrences(said, why), 1u) << said;
        EXPECT_EQ(Occurrences(said, driverLine + why + "\n"), 1u) << said;
        EXPECT_EQ(logged.size(), 1u);
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [&](const std::string& line) { return line.find(serviceLine + why) != std::string::npos; }),
                  1)
            << (logged.empty() ? "" : logged[0]);
    }
};

TEST_F(SceneMistakeRoadTest, IsSaidOnceInTheLogAndOnTheStandardError) {
    const fs::path scene = work / "scene.txt";
    std::ofstream(scene) << "device s1 PloverA\nframe 0 s1 empty\nframe 40 s1 place right-slap\nwhen "
                         << (work / "lift").string() << " s1 lfit\ndevice left IrisLeft\ndevice right IrisRight\n";
    const fs::path absent = work / "absent.txt";
    struct Case {
        std::string selector;
        std::string why;  // empty: nothing is said
    };
    const Case cases[] = {
        {scene.string(), "scenario file '" + scene.string() + "', line 4: unknown action 'lfit'"},
        {absent.string(), "cannot read scenario file '" + absent.string() + "': No such file or directory"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("TESSIK_USB=" + c.selector);
        peers::ServiceSetup setup = SceneSetup(c.selector);
        peers::CServiceProcess program;
        // The service's standard error is this program's, captured while the service runs (no
        // ASSERT until the capture ends) and passed on after it. A reason said at each try of the
        // bus would be there three times after three passes.
        ::testing::internal::CaptureStderr();
        const bool started = program.Start(setup);
        const auto start = std::chrono::steady_clock::now();
        while (started && (Passes(program, "Fingerprint") < 3 || Passes(program, "Iris") < 3) && SecondsSince(start) < 120)
            std::this_thread::sleep_for(100ms);
        const long fingerprintPasses = Passes(program, "Fingerprint"), irisPasses = Passes(program, "Iris");
        const int status = started ? program.Terminate() : -1;
        const std::string said = ::testing::internal::GetCapturedStderr();
        std::fputs(said.c_str(), stderr);
        ASSERT_TRUE(started);
        EXPECT_EQ(status, 1);
        EXPECT_GE(fingerprintPasses, 3);
        EXPECT_GE(irisPasses, 3);
        ExpectSaidOnce(program, said, c.why);
    }
    EXPECT_EQ(dm.Count("Arrival"), 0);
}

// TESSIK_USB naming what the service must never wait on: a FIFO that nothing writes to, a device
// without end (/dev/zero), and a good scene given by a pipe, as a shell's process substitution
// (`TESSIK_USB=<(printf ...)`) hands one on, or by a FIFO whose writer is there before the service
// starts (as `printf ... > fifo &` leaves it) and writes a while after the service opened it. The
// service starts as ever: its console says so, it connects to the DM, a controller that connects
// hears its settings, and Enter or SIGTERM ends it. Why the bus cannot be opened is said once on
// its standard error and once in its log, however many detection passes of the two capture
// libraries try the bus; a pipe's scene is read once, nothing is said, and both libraries serve
// its devices.
TEST_F(SceneMistakeRoadTest, AFifoADeviceOrAPipeNeverHoldsTheServiceBack) {
    const fs::path fifo = work / "scene.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int substitution[2];
    ASSERT_EQ(::pipe2(substitution, O_CLOEXEC), 0);
    const std::string scene = "device s1 PloverA\nframe 0 * empty\n"
                              "device left IrisLeft serial 1001\ndevice right IrisRight serial 1002\n";
    ASSERT_EQ(::write(substitution[1], scene.data(), scene.size()), ssize_t(scene.size()));
    ::close(substitution[1]);
    const fs::path fed = work / "fed.fifo";
    ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
    struct Case {
        std::string selector;
        int inherited;    // the descriptor the service inherits; -1: none
        std::string why;  // empty: the scene's devices are served
        bool enter;       // ended by Enter, else by SIGTERM
        bool fed;         // the FIFO `fed`, with its writer
    };
    const Case cases[] = {
        {fifo.string(), -1, "scenario file '" + fifo.string() + "' is a pipe and nothing has been written to it", true, false},
        {"/dev/zero", -1, "scenario file '/dev/zero' is a character device", false, false},
        {"/dev/fd/" + std::to_string(substitution[0]), substitution[0], "", false, false},
        {fed.string(), -1, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("TESSIK_USB=" + c.selector);
        peers::ServiceSetup setup = SceneSetup(c.selector);
        setup.inheritedFd = c.inherited;
        peers::CServiceProcess program;
        const auto passes = [&program](const std::string& module) { return Passes(program, module); };
        // The writer of `fed` opens it before the service starts (opening it for a moment to read
        // as well, so that its open does not wait), and writes the scene half a second after the
        // service has opened it, then closes it.
        int writer = -1;
        if (c.fed) {
            const int reader = ::open(fed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer = ::open(fed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (reader >= 0) ::close(reader);
        }
        // The service's standard error is this program's, captured while the service runs (no
        // ASSERT until the capture ends) and passed on after it.
        const int connects = dm.Count("Connect");
        const int arrivals = dm.Count("Arrival");
        ::testing::internal::CaptureStderr();
        const bool started = program.Start(setup);
        std::thread feeding;
        bool fedOpened = false;
        std::atomic<bool> ended{false};
        if (c.fed && writer >= 0 && started) {
            feeding = std::thread([&fed, &scene, &fedOpened, &ended, writer, pid = program.Pid()] {
                // A write after the service has gone fails, and does not end this program.
                sigset_t pipeSignal;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
                struct stat fifoStat {};
                ::stat(fed.c_str(), &fifoStat);
                // Whether the service holds the FIFO open for reading. Only a reader counts: until
                // the service's program has replaced the forked child, the child holds this
                // program's writer, and a write before any reader holds the FIFO fails.
                const std::string process = "/proc/" + std::to_string(pid);
                const auto opened = [&] {
                    std::error_code ignored;
                    for (const auto& entry : fs::directory_iterator(process + "/fd", ignored)) {
                        struct stat st {};
                        if (::stat(entry.path().c_str(), &st) != 0 || st.st_ino != fifoStat.st_ino ||
                            st.st_dev != fifoStat.st_dev)
                            continue;
                        std::ifstream info(process + "/fdinfo/" + entry.path().filename().string());
                        for (std::string field; info >> field;) {
                            if (field != "flags:") continue;
                            std::string octal;
                            info >> octal;
                            if ((std::stoi(octal, nullptr, 8) & O_ACCMODE) == O_RDONLY) return true;
                            break;
                        }
                    }
                    return false;
                };
                const auto start = std::chrono::steady_clock::now();
                while (!(fedOpened = opened()) && !ended && SecondsSince(start) < 120) std::this_thread::sleep_for(10ms);
                if (fedOpened) {
                    std::this_thread::sleep_for(500ms);
                    EXPECT_EQ(::write(writer, scene.data(), scene.size()), ssize_t(scene.size()));
                }
                ::close(writer);
            });
        } else if (writer >= 0) {
            ::close(writer);
        }
        // A service that did not start is not waited on further.
        const bool console = started && ConsoleShows(program, "console started successfully.");
        const bool connected = console && AwaitDm("Connect", connects + 1, 30000);
        // A controller that connects hears the settings (after the reports of any device added).
        std::string config;
        XmlPeer controller;
        if (console && controller.Connect(configPort)) {
            const auto connectedAt = std::chrono::steady_clock::now();
            while (config.find("<Config ") == std::string::npos && SecondsSince(connectedAt) < 30)
                config = controller.Read(10000);
        }
        controller.Close();
        bool served = false;
        const auto start = std::chrono::steady_clock::now();
        if (console && c.why.empty()) {
            served = AwaitDm("Arrival", arrivals + 2, 60000);
        } else {
            while (console && (passes("Fingerprint") < 3 || passes("Iris") < 3) && SecondsSince(start) < 120)
                std::this_thread::sleep_for(100ms);
        }
        const long fingerprintPasses = passes("Fingerprint"), irisPasses = passes("Iris");
        int status = -1;
        if (started && c.enter) status = program.WriteInput("\n") ? program.Wait() : -1;
        else if (started) status = program.Terminate();
        ended = true;
        if (feeding.joinable()) feeding.join();
        const std::string said = ::testing::internal::GetCapturedStderr();
        std::fputs(said.c_str(), stderr);
        ASSERT_TRUE(started);
        EXPECT_EQ(fedOpened, c.fed) << "whether the service opened the FIFO its writer waits on";
        EXPECT_TRUE(console) << program.ConsoleText();
        EXPECT_TRUE(connected);
        EXPECT_NE(config.find("<Config "), std::string::npos) << config;
        EXPECT_EQ(status, 1) << program.ConsoleText();

        // (No ASSERT: the cases after a failed one are tried all the same.)
        ExpectSaidOnce(program, said, c.why);
        if (c.why.empty()) {
            EXPECT_TRUE(served);
            EXPECT_EQ(std::set<std::string>({EventModel("Arrival", arrivals), EventModel("Arrival", arrivals + 1)}),
                      std::set<std::string>({"PloverA", "Egret"}));
            continue;
        }
        EXPECT_EQ(dm.Count("Arrival"), arrivals);
        EXPECT_GE(fingerprintPasses, 3);
        EXPECT_GE(irisPasses, 3);
    }
    ::close(substitution[0]);
}

