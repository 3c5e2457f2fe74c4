// A service program that fails as a broken one does, for the soak program's tests. It says why on
// its console and in its log folder, its "capture library" traces its last steps to the trace
// slot (TESSIK_TRACE_SLOT), and it ends with exit status 3. FAILING_SERVICE_AT chooses when:
//   start    at once, before it announces a device;
//   capture  after it announced the scanner (PloverA) and the iris camera (Egret) to the DM its
//            settings name, answered the scanner's StartCapture Success and traced the capture's
//            start: it closes the device channel and ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

int DmPort() {
    std::ifstream config(home / "App_Data" / "VdmConfig.cfg");
    for (std::string line; std::getline(config, line);)
        if (line.rfind("DmPort = ", 0) == 0) return std::atoi(line.c_str() + 9);
    return 0;
}

bool Announce(XmlPeer& dm, int id, const std::string& model, int port) {
    return dm.Send("<DeviceManagerEventRequest requestId=\"" + std::to_string(id) + "\"><Arrival deviceURI=\"127.0.0.1:" +
                   std::to_string(port) + "\" deviceModel=\"" + model + "\"/></DeviceManagerEventRequest>") &&
           !dm.Read(10000).empty();
}

}  // namespace

int main(int, char** argv) {
    home = fs::absolute(argv[0]).parent_path();
    const char* at = std::getenv("FAILING_SERVICE_AT");
    if (at == nullptr || std::strcmp(at, "capture") != 0) {
        Trace("Exit  Zarn_Main_Initialize()=-602");
        Say("FailingService: the capture library did not initialise (-602)");
        return 3;
    }
    XmlListener scanner, camera;
    XmlPeer dm;
    if (!dm.Connect(DmPort()) || !Announce(dm, 1, "PloverA", scanner.port()) || !Announce(dm, 2, "Egret", camera.port())) {
        Say("FailingService: the DM did not take the arrivals");
        return 4;
    }
    XmlPeer client(scanner.Accept(30000));
    for (std::string request; !(request = client.Read(30000)).empty();) {
        client.Send("<DeviceCommandResponse requestId=\"" + RequestIdOf(request) +
                    "\"><Return value=\"Success\" failureReason=\"Success\"/></DeviceCommandResponse>");
        if (peers::HasElement(request, "StartCapture")) {
            Trace("Enter Zarn_Capture_Start()");
            Trace("Exit  Zarn_Capture_Start()=0");
            Trace("RefreshFrame: no frame within 3 s");
            Say("FailingService: the capture started and the library stopped");
            return 3;
        }
    }
    Say("FailingService: no StartCapture came");
    return 4;
}
