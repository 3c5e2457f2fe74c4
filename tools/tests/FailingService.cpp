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
//            (SIGKILL), as a service killed from outside during a capture;
//   nowhere  it announces its devices as `capture` does, delivers each capture (it traces its
//            start, sends the CaptureComplete event at once and, as the sample, a right slap of
//            1600 x 1500 pixels of 0x80: a valid record of either soak round, the stand-in one with
//            `--result 1600x1500`) and, at SIGTERM, traces its stop and ends with exit status 1, as a
//            console run does;
//   stop-ignored, stop-status, stop-signal
//            as `nowhere` until SIGTERM, which it traces, then it ignores it and goes on serving, or
//            ends with exit status 5, or by signal 11 (SIGSEGV).
// Until then it answers every request on any channel of either device Success.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ImageMessageCodec.h"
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

// The right slap every capture delivers outside the failing modes: an ISO/IEC 19794-4 record of one
// 1600 x 1500 view at position 13, 8 bits a pixel, uncompressed.
std::vector<uint8_t> SlapRecord() {
    constexpr uint32_t width = 1600, height = 1500, view = 14 + width * height, length = 32 + view;
    std::vector<uint8_t> record(length, 0x80);
    std::fill(record.begin(), record.begin() + 46, 0);
    std::memcpy(record.data(), "FIR\0" "010", 8);
    for (int i = 0; i < 4; ++i) record[10 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));  // 6 bytes
    for (int i = 0; i < 4; ++i) record[32 + i] = static_cast<uint8_t>(view >> (24 - 8 * i));
    record[22] = 1;   // fingers
    record[29] = 8;   // bits a pixel
    record[36] = 13;  // right slap
    record[37] = 1;   // views of it
    record[38] = 1;   // this view's number
    record[41] = width >> 8, record[42] = width & 0xff;
    record[43] = height >> 8, record[44] = height & 0xff;
    return record;
}

// Answers the GetSample request of the client that connects to `samples`; false when none came in
// time or the answer could not be sent whole.
bool ServeSample(XmlListener& samples) {
    const int fd = samples.Accept(5000);
    if (fd < 0) return false;
    XmlPeer peer(fd);
    std::string bytes;
    for (int waited = 0; waited < 5000; waited += 10) {
        const image_messages::DecodeResult request =
            image_messages::DecodeRequest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (request.status == image_messages::DecodeStatus::Ok) {
            static const std::vector<uint8_t> record = SlapRecord();
            std::vector<uint8_t> answer;
            if (!image_messages::EncodeResponse(request.request.requestId, record.data(), record.size(), answer))
                return false;
            for (size_t sent = 0; sent < answer.size();) {
                const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                sent += static_cast<size_t>(n);
            }
            return true;
        }
        if (request.status == image_messages::DecodeStatus::Failed && !bytes.empty()) return false;
        char chunk[256];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return false;
}

volatile sig_atomic_t terminateAsked = 0;

void AskTerminate(int) {
    terminateAsked = 1;
}

}  // namespace

int main(int, char** argv) {
    home = fs::absolute(argv[0]).parent_path();
    const std::string at = std::getenv("FAILING_SERVICE_AT") ? std::getenv("FAILING_SERVICE_AT") : "start";
    // Delivers its captures, and fails at the stop if at all.
    const bool delivers = at == "nowhere" || at == "stop-ignored" || at == "stop-status" || at == "stop-signal";
    if (at != "capture" && at != "killed" && !delivers) {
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
    if (delivers) {
        struct sigaction terminate {};
        terminate.sa_handler = AskTerminate;
        ::sigaction(SIGTERM, &terminate, nullptr);
    }
    XmlListener samples;
    // The device channels, as the clients open them.
    std::vector<std::unique_ptr<XmlPeer>> channels;
    int starts = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (terminateAsked != 0) {
            terminateAsked = 0;
            Trace("Enter Zarn_Main_Terminate()");
            if (at == "stop-ignored") {
                Trace("Zarn_Main_Terminate: the capture thread does not end");
                Say("FailingService: SIGTERM ignored");
            } else if (at == "stop-signal") {
                Trace("Zarn_Main_Terminate: freeing the frame buffers");
                Say("FailingService: crashed at the stop");
                const rlimit noCore{0, 0};
                ::setrlimit(RLIMIT_CORE, &noCore);
                ::signal(SIGSEGV, SIG_DFL);
                ::raise(SIGSEGV);
            } else {
                const bool clean = at == "nowhere";
                Trace(clean ? "Exit  Zarn_Main_Terminate()=0" : "Exit  Zarn_Main_Terminate()=-1");
                Say(clean ? "FailingService: stopped" : "FailingService: the capture library did not end (-1)");
                return clean ? 1 : 5;
            }
        }
        for (XmlListener* listener : {&scanner, &camera}) {
            const int fd = listener->Accept(0);
            if (fd >= 0) channels.push_back(std::make_unique<XmlPeer>(fd));
        }
        for (const auto& channel : channels) {
            const std::string request = channel->Read(5);
            if (request.empty() || request.rfind("<DeviceEventResponse", 0) == 0) continue;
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
            if (delivers) {
                Trace("Exit  Zarn_Capture_Start()=0");
                channel->Send("<DeviceEventRequest requestId=\"E" + std::to_string(starts) +
                              "\"><CaptureComplete sampleURI=\"127.0.0.1:" + std::to_string(samples.port()) +
                              "\"/></DeviceEventRequest>");
                if (!ServeSample(samples))
                    Say("FailingService: the sample of capture " + std::to_string(starts) + " was not fetched");
                continue;
            }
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
