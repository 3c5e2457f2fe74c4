// A service program that fails as a broken one does, for the soak program's tests. It says why on
// its console and in its log folder, and its "capture library" traces its last steps to the trace
// slot (TESSIK_TRACE_SLOT). FAILING_SERVICE_AT chooses when:
//   start    at once, before it announces a device: exit status 3;
//   capture  after it announced the devices its settings ask for (the scanner, a PloverA, and with
//            `Iris = TRUE` the iris camera, an Egret) to the DM they name, answered the first
//            StartCapture Success and traced the capture's start: it closes the device channel and
//            ends with exit status 3;
//   killed   as `capture`, but it refuses the first StartCapture (UnableToPerformRequest) and goes
//            on; at the second it answers Success, traces the capture's start and is killed
//            (SIGKILL), as a service killed from outside during a capture.
// Until then it answers every request on any channel of either device Success.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/DmStub.h"
#include "peers/XmlPeer.h"
#include "platform/Mailslot.h"
#include "zarn/TraceRecord.h"

namespace fs = std::filesystem;

namespace {

fs::path home;  // the folder of the program copy, with its App_Data

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    fs::create_directories(home / "Log");
    std::ofstream(home / "Log" / "FailingService.log", std::ios::app) << line << "\n";
}

void Trace(const char* text) {
    TraceRecord record{};
    std::memcpy(record.magic, kTraceMagic, sizeof kTraceMagic);
    std::memset(record.time, '0', sizeof record.time);
    record.source = static_cast<uint8_t>(TraceSource::ZarnEssentialsApi);
    record.level = static_cast<uint8_t>(TraceLevel::Error);
    std::strncpy(record.text, text, sizeof record.text);
    platform::MailslotWrite(platform::TraceSlotName(), &record, sizeof record);
}

// The value of a "NAME = value" line of the settings; empty when there is none.
std::string Setting(const std::string& name) {
    std::ifstream config(home / "App_Data" / "VdmConfig.cfg");
    for (std::string line; std::getline(config, line);)
        if (line.rfind(name + " = ", 0) == 0) return line.substr(name.size() + 3);
    return {};
}

bool Announce(XmlPeer& dm, int id, const std::string& model, int port) {
    return dm.Send("<DeviceManagerEventRequest requestId=\"" + std::to_string(id) + "\"><Arrival deviceURI=\"127.0.0.1:" +
                   std::to_string(port) + "\" deviceModel=\"" + model + "\"/></DeviceManagerEventRequest>") &&
           !dm.Read(10000).empty();
}

void Answer(XmlPeer& channel, const std::string& request, const char* reason) {
    channel.Send("<DeviceCommandResponse requestId=\"" + RequestIdOf(request) + "\"><Return value=\"" +
                 (std::strcmp(reason, "Success") == 0 ? "Success" : "Failure") + "\" failureReason=\"" + reason +
                 "\"/></DeviceCommandResponse>");
}

}  // namespace

int main(int, char** argv) {
    home = fs::absolute(argv[0]).parent_path();
    const std::string at = std::getenv("FAILING_SERVICE_AT") ? std::getenv("FAILING_SERVICE_AT") : "start";
    if (at != "capture" && at != "killed") {
        Trace("Exit  Zarn_Main_Initialize()=-602");
        Say("FailingService: the capture library did not initialise (-602)");
        return 3;
    }
    XmlListener scanner, camera;
    XmlPeer dm;
    if (!dm.Connect(std::atoi(Setting("DmPort").c_str())) || !Announce(dm, 1, "PloverA", scanner.port()) ||
        (Setting("Iris") == "TRUE" && !Announce(dm, 2, "Egret", camera.port()))) {
        Say("FailingService: the DM did not take the arrivals");
        return 4;
    }
    // The device channels, as the clients open them.
    std::vector<std::unique_ptr<XmlPeer>> channels;
    int starts = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        for (XmlListener* listener : {&scanner, &camera}) {
            const int fd = listener->Accept(0);
            if (fd >= 0) channels.push_back(std::make_unique<XmlPeer>(fd));
        }
        for (const auto& channel : channels) {
            const std::string request = channel->Read(5);
            if (request.empty()) continue;
            if (!peers::HasElement(request, "StartCapture")) {
                Answer(*channel, request, "Success");
                continue;
            }
            ++starts;
            if (at == "killed" && starts == 1) {
                Say("FailingService: capture 1 refused");
                Answer(*channel, request, "UnableToPerformRequest");
                continue;
            }
            Answer(*channel, request, "Success");
            Trace("Enter Zarn_Capture_Start()");
            Trace("Exit  Zarn_Capture_Start()=0");
            Trace("RefreshFrame: no frame within 3 s");
            if (at == "capture") {
                Say("FailingService: the capture started and the library stopped");
                return 3;
            }
            Say("FailingService: killed during capture " + std::to_string(starts));
            ::raise(SIGKILL);
        }
        std::erase_if(channels, [](const auto& channel) { return channel->Ended(); });
    }
    Say("FailingService: no StartCapture came");
    return 4;
}
