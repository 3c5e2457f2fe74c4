// The configuration channel with a controller double on a loopback port of its own.
#include "config/SocketConfig.h"

#include "FakeVdm.h"
#include "LogCapture.h"
#include "TestAppData.h"
#include "XmlPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Tests drive a CSocketConfig listening on a free loopback port through an XmlPeer that plays the
// controller, with a FakeVdm as owner that records each call it gets as a string and returns
// scripted results. SetUp connects the controller and clears the connection call, so each test
// starts with an empty call list; TearDown closes the channel again. Requests and expected answers
// are built as XML text carrying a requestId, and each test compares what the controller reads
// with EXPECT_XML_EQ and what the owner recorded with an expected list.
const std::string kId = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";

class SocketConfigTest : public ::testing::Test {
protected:
    // The order matters: the owner is set before Listen so the connection reaches vdm, and the
    // connection call is awaited before it is cleared, otherwise it could land late in a test's
    // own call list.
    void SetUp() override {
        config.SetOwner(&vdm);
        ASSERT_TRUE(config.Listen("127.0.0.1", FreeLoopbackPort(), 1, 60, 0, 0, 0, 1));
        ASSERT_TRUE(controller.Connect(config.GetPort()));
        ASSERT_TRUE(vdm.WaitForCalls(1));
        EXPECT_EQ(vdm.Calls()[0], "ControllerConnected");
        vdm.ClearCalls();
    }
    // Some tests already close the channel themselves, so they rely on this second Close(1) doing
    // no harm.
    void TearDown() override { config.Close(1); }

    // The body is pasted in verbatim, so it must already be escaped XML; callers pass a distinct
    // id when a test needs to tell answers apart.
    static std::string Request(const std::string& body, const std::string& id = kId) {
        return "<VdmCommandRequest requestId=\"" + id + "\">" + body + "</VdmCommandRequest>";
    }
    // For example, Answer("Failure", "Aborted", "CAL1") gives a VdmCommandResponse with requestId
    // CAL1 whose Return has value Failure and failureReason Aborted.
    static std::string Answer(const std::string& value, const std::string& reason, const std::string& id = kId) {
        return "<VdmCommandResponse requestId=\"" + id + "\"><Return value=\"" + value + "\" failureReason=\"" +
               reason + "\"/></VdmCommandResponse>";
    }
    static std::string Success(const std::string& id = kId) { return Answer("Success", "Success", id); }

    // Members are built in declaration order and destroyed in reverse, so appData outlives vdm and
    // config, and the controller is torn down first.
    TestAppData appData;
    FakeVdm vdm;
    // This name shows up in the logged prefix that the logging test checks.
    CSocketConfig config{"Config Socket"};
    XmlPeer controller;
};

}  // namespace

TEST_F(SocketConfigTest, CommandsAreAnsweredWithTheirResultWords) {
    // `count` pairs K0=v .. K<count-1>=v, and the calls they make.
    auto pairs = [](size_t count, std::vector<std::string>* calls = nullptr) {
        std::string body;
        for (size_t i = 0; i < count; ++i) {
            body += "<Config key=\"K" + std::to_string(i) + "\" value=\"v\"/>";
            if (calls) calls->push_back("Config K" + std::to_string(i) + "=v");
        }
        return body;
    };
    // 64 pairs is the most one request may carry; the case with 65 checks the refusal just past
    // it.
    std::vector<std::string> mostPairCalls;
    const std::string mostPairs = pairs(64, &mostPairCalls);
    // start and calibrate are what the owner returns from a Start and a Calibrate. By the table,
    // calibrate 0 answers Success, -2 UnableToPerformRequest, -3 CaptureAlreadyInProgress, -4
    // Aborted, and -9 Success again; start 0 answers Failure. An empty config value answers
    // Failure with a Start but Success with a Calibration. Two devices, or an unknown command
    // beside a known one, run nothing yet answer Success.
    struct Case {
        const char* what;
        std::string body;
        int start = 1, calibrate = 0;
        std::string value, reason;
        std::vector<std::string> calls;
    } const cases[] = {
        {"nothing", "", 1, 0, "Success", "Success", {}},
        {"start", "<Device deviceType=\"0\" deviceModel=\"PloverA\"><Start/></Device>", 1, 0, "Success", "Success",
         {"Start 0"}},
        {"start refused", "<Device deviceType=\"1\" deviceModel=\"Egret\"><Start/></Device>", 0, 0, "Failure",
         "UnableToPerformRequest", {"Start 1"}},
        {"stop holds the device", "<Device deviceType=\"0\" deviceModel=\"PloverA\"><Stop/></Device>", 1, 0,
         "Success", "Success", {"Stop 0 1"}},
        {"restart", "<Device deviceType=\"1\" deviceModel=\"Egret\"><Restart/></Device>", 1, 0, "Success", "Success",
         {"Restart 1"}},
        {"calibration", "<Device deviceType=\"1\" deviceModel=\"Egret\"><Calibration/></Device>", 1, 0, "Success",
         "Success", {"Calibrate 1"}},
        {"calibration unable", "<Device deviceType=\"0\" deviceModel=\"x\"><Calibration/></Device>", 1, -2,
         "Failure", "UnableToPerformRequest", {"Calibrate 0"}},
        {"calibration during a capture", "<Device deviceType=\"1\" deviceModel=\"Egret\"><Calibration/></Device>", 1,
         -3, "Failure", "InvalidRequest_CaptureAlreadyInProgress", {"Calibrate 1"}},
        {"calibration failed", "<Device deviceType=\"1\" deviceModel=\"Egret\"><Calibration/></Device>", 1, -4,
         "Failure", "Aborted", {"Calibrate 1"}},
        {"calibration result below -4", "<Device deviceType=\"1\" deviceModel=\"Egret\"><Calibration/></Device>", 1,
         -9, "Success", "Success", {"Calibrate 1"}},
        {"unknown type as a number", "<Device deviceType=\"5\" deviceModel=\"x\"><Start/></Device>", 1, 0,
         "Success", "Success", {"Start 5"}},
        {"type that is not a number", "<Device deviceType=\"abc\" deviceModel=\"x\"><Start/></Device>", 1, 0,
         "Success", "Success", {"Start 0"}},
        {"two devices", "<Device deviceType=\"0\" deviceModel=\"a\"><Start/></Device>"
                        "<Device deviceType=\"1\" deviceModel=\"b\"><Start/></Device>", 1, 0, "Success", "Success",
         {}},
        {"unknown command", "<Device deviceType=\"0\" deviceModel=\"a\"><Jump/><Start/></Device>", 1, 0, "Success",
         "Success", {}},
        {"config pairs, one empty", "<Config key=\"DmIP\" value=\"a\"/><Config key=\"DmPort\" value=\"\"/>"
                                    "<Config key=\"DmMinPort\" value=\"4402\"/>", 1, 0, "Failure",
         "InvalidRequest_ParameterValueInvalid", {"Config DmIP=a", "Config DmMinPort=4402"}},
        {"config values trimmed", "<Config key=\"A\" value=\"   \"/><Config key=\"B\" value=\"&quot;x y&quot;\"/>",
         1, 0, "Success", "Success", {"Config A= ", "Config B=x y"}},
        {"empty value and a start", "<Config key=\"A\" value=\"\"/><Device deviceType=\"0\" deviceModel=\"a\"><Start/>"
                                    "</Device>", 1, 0, "Failure", "InvalidRequest_ParameterValueInvalid",
         {"Start 0"}},
        {"empty value and a calibration", "<Config key=\"A\" value=\"\"/><Device deviceType=\"1\" deviceModel=\"E\">"
                                          "<Calibration/></Device>", 1, 0, "Success", "Success", {"Calibrate 1"}},
        // Pairs that would add or break lines of the configuration file are refused like an empty
        // value; the others are still applied.
        {"config pairs that would break the file",
         "<Config key=\"DmIP\" value=\"1.2.3.4&#10;DmPort = 1\"/><Config key=\"A&#13;B\" value=\"x\"/>"
         "<Config key=\"K=V\" value=\"x\"/><Config key=\"#K\" value=\"x\"/><Config key=\"C\" value=\"x # y\"/>"
         "<Config key=\"D\" value=\"" + std::string(300, 'v') + "\"/><Config key=\"DmMaxPort\" value=\"4420\"/>",
         1, 0, "Failure", "InvalidRequest_ParameterValueInvalid", {"Config DmMaxPort=4420"}},
        // One request takes at most 64 pairs; more are refused whole, the device command still runs.
        {"most pairs", mostPairs, 1, 0, "Success", "Success", mostPairCalls},
        {"too many pairs", pairs(65) + "<Device deviceType=\"0\" deviceModel=\"a\"><Start/></Device>", 1, 0,
         "Failure", "InvalidRequest_ParameterValueInvalid", {"Start 0"}},
    };
    // Each case gets its own id, ID-0, ID-1 and so on, so an answer left over from an earlier case
    // cannot pass for this one.
    int n = 0;
    for (const Case& c : cases) {
        // Cleared per case so each expected list covers only the calls of this request.
        vdm.ClearCalls();
        vdm.startResult = c.start;
        vdm.calibrateResult = c.calibrate;
        const std::string id = "ID-" + std::to_string(n++);
        ASSERT_TRUE(controller.Send(Request(c.body, id)));
        // The case's name is streamed into the failure message so the failing row can be found.
        EXPECT_XML_EQ(controller.Read(), Answer(c.value, c.reason, id)) << c.what;
        EXPECT_EQ(vdm.Calls(), c.calls) << c.what;
    }
}

// A request whose id is already on the channel's received list is refused, and once answered the
// id may be used again.
TEST_F(SocketConfigTest, RequestIdStillRecordedIsRefused) {
    // A request with this id is still being handled on the channel.
    ASSERT_TRUE(config.AddReceivedRequestId(config.GetControllerChannel(), kId, MID_VdmCommand));
    ASSERT_TRUE(controller.Send(Request("<Device deviceType=\"0\" deviceModel=\"a\"><Start/></Device>")));
    EXPECT_XML_EQ(controller.Read(), Answer("Failure", "InvalidRequest_ParameterValueInvalid"));
    // The refused request must reach no device: the call list stays empty.
    EXPECT_TRUE(vdm.Calls().empty());
    // Answered, the id is free again.
    ASSERT_TRUE(controller.Send(Request("<Device deviceType=\"0\" deviceModel=\"a\"><Start/></Device>")));
    EXPECT_XML_EQ(controller.Read(), Success());
    EXPECT_EQ(vdm.Calls(), (std::vector<std::string>{"Start 0"}));
}

// A calibration, which may last some 20 s, holds the channel no longer: the controller's other
// requests (a Stop, a configuration pair) are answered meanwhile, and two calibrations asked run
// one after the other, in order, each answered with its own result when it ends. A calibration
// whose controller has gone is answered to nobody, and the closing channel waits for the one that
// runs.
TEST_F(SocketConfigTest, CalibrationsHoldTheChannelNoLonger) {
    // The mutex and condition variable guard begun, running and released, which the calibrate
    // double and the test thread both change.
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, begun = 0, released = 0;
    // Each calibration takes the next ordinal and blocks until released reaches it. The first
    // returns -4, which answers Aborted, and later ones return 0; after 60 s without a release it
    // returns -2, so a stuck test fails instead of hanging.
    vdm.calibrate = [&](int) {
        std::unique_lock lock(mutex);
        const int mine = ++begun;
        ++running;
        changed.notify_all();
        const bool freed = changed.wait_for(lock, 60s, [&] { return released >= mine; });
        --running;
        changed.notify_all();
        return freed ? (mine == 1 ? -4 : 0) : -2;
    };
    // Waits up to 60 s under the mutex for the condition and returns false on timeout, so the
    // ASSERTs below fail instead of blocking.
    const auto await = [&](const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, done);
    };
    // Lets exactly one more calibration, the one whose ordinal equals the new count, return.
    const auto release = [&] {
        std::lock_guard lock(mutex);
        ++released;
        changed.notify_all();
    };
    const std::string calibration = "<Device deviceType=\"1\" deviceModel=\"Egret\"><Calibration/></Device>";
    ASSERT_TRUE(controller.Send(Request(calibration, "CAL1")));
    // Waiting for CAL1 to start ensures the Stop and Config requests below arrive while it is
    // still blocked.
    ASSERT_TRUE(await([&] { return begun == 1; }));
    ASSERT_TRUE(controller.Send(Request(calibration, "CAL2")));
    ASSERT_TRUE(controller.Send(Request("<Device deviceType=\"0\" deviceModel=\"PloverA\"><Stop/></Device>", "STOP")));
    // Answered while CAL1 is still blocked, which shows the channel reads on during a calibration.
    EXPECT_XML_EQ(controller.Read(), Success("STOP"));
    ASSERT_TRUE(controller.Send(Request("<Config key=\"A\" value=\"1\"/>", "CFG")));
    EXPECT_XML_EQ(controller.Read(), Success("CFG"));
    {
        // Still one begun: CAL2 is waiting behind CAL1, not running beside it.
        std::lock_guard lock(mutex);
        EXPECT_EQ(begun, 1) << "the second calibration began beside the first";
    }
    release();
    // CAL1 is the first calibration, so the double returns -4 and it is answered Aborted.
    EXPECT_XML_EQ(controller.Read(), Answer("Failure", "Aborted", "CAL1"));
    ASSERT_TRUE(await([&] { return begun == 2; }));
    // CAL2 has begun but is held, so nothing may be answered in 300 ms.
    EXPECT_XML_EQ(controller.Read(300), "");
    release();
    EXPECT_XML_EQ(controller.Read(), Success("CAL2"));
    // The Stop and the Config are recorded between the two calibrations, in the order they were
    // handled.
    EXPECT_EQ(vdm.Calls(), (std::vector<std::string>{"Calibrate 1", "Stop 0 1", "Config A=1", "Calibrate 1"}));

    // The controller leaves during a calibration: a new one is not answered what it did not ask.
    ASSERT_TRUE(controller.Send(Request(calibration, "CAL3")));
    ASSERT_TRUE(await([&] { return begun == 3; }));
    controller.Close();
    XmlPeer next;
    ASSERT_TRUE(next.Connect(config.GetPort()));
    // Six calls: the four above, the Calibrate for CAL3 and the connection of the new controller;
    // waiting for it ensures the new peer is the channel's controller before CAL3 ends.
    ASSERT_TRUE(vdm.WaitForCalls(6));  // the new controller's connection too
    release();
    // Waiting for CAL3 to end means any answer it sent would already be readable by the new peer.
    ASSERT_TRUE(await([&] { return running == 0; }));
    EXPECT_XML_EQ(next.Read(500), "");

    // The channel closes once the calibration that runs has ended.
    ASSERT_TRUE(next.Send(Request(calibration, "CAL4")));
    ASSERT_TRUE(await([&] { return begun == 4; }));
    // The release comes 300 ms later, while Close below is already waiting on the running
    // calibration.
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        release();
    });
    config.Close(1);
    {
        std::lock_guard lock(mutex);
        // running is zero right after Close returns, which shows Close waited for CAL4 to end.
        EXPECT_EQ(running, 0) << "the channel closed with a calibration running";
    }
    later.join();
}

// Deeply nested text costs the parser time with the square of its depth: it is refused as
// invalid before it is parsed, and the next request is answered (the read waits as long as any
// read of what must come: a loaded machine or ThreadSanitizer may take seconds over the refusal,
// while a parse of the nesting would hold the channel up for minutes).
TEST_F(SocketConfigTest, DeeplyNestedDocumentIsRefusedWithoutHoldingUpTheChannel) {
    // 20000 opening tags then 20000 closing ones: well formed, only deep.
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    for (int i = 0; i < 20000; ++i) deep += "</a>";
    ASSERT_TRUE(controller.Send(Request(deep, "DEEP")));
    ASSERT_TRUE(controller.Send(Request("<Config key=\"A\" value=\"1\"/>", "AFTER")));
    EXPECT_XML_EQ(controller.Read(), Success("AFTER"));
    // The deep document ran nothing; only the later pair was applied.
    EXPECT_EQ(vdm.Calls(), (std::vector<std::string>{"Config A=1"}));
}

TEST_F(SocketConfigTest, DocumentsSplitMergedAndMalformed) {
    // Split over two reads: answered once, after the second.
    const std::string request = Request("<Config key=\"A\" value=\"1\"/>", "S1");
    // The first 30 characters cut the document in the middle, so nothing can be answered yet.
    ASSERT_TRUE(controller.Send(request.substr(0, 30)));
    EXPECT_XML_EQ(controller.Read(300), "");
    ASSERT_TRUE(controller.Send(request.substr(30)));
    EXPECT_XML_EQ(controller.Read(), Success("S1"));

    // Two in one read: both answered, in order.
    ASSERT_TRUE(controller.Send(Request("", "M1") + Request("", "M2")));
    EXPECT_XML_EQ(controller.Read(), Success("M1"));
    EXPECT_XML_EQ(controller.Read(), Success("M2"));

    // Malformed or schema-breaking documents are never answered; a new document after blanks
    // pushes the pending one out.
    ASSERT_TRUE(controller.Send(Request("<Config key=\"DmIP\"/>", "BAD1")));
    EXPECT_XML_EQ(controller.Read(300), "");
    ASSERT_TRUE(controller.Send("<VdmSomething requestId=\"BAD2\"><"));
    EXPECT_XML_EQ(controller.Read(300), "");
    // A response sent to the service is not a request and gets no answer.
    ASSERT_TRUE(controller.Send("<VdmCommandResponse requestId=\"BAD3\"><Return value=\"Success\" "
                                "failureReason=\"Success\"/></VdmCommandResponse>"));
    EXPECT_XML_EQ(controller.Read(300), "");
    // Built with an explicit length so the leading zero byte is sent instead of ending the string.
    ASSERT_TRUE(controller.Send(std::string("\0\x01\x02\xfe", 4)));
    ASSERT_TRUE(controller.Send(" " + Request("", "GOOD")));
    EXPECT_XML_EQ(controller.Read(), Success("GOOD"));

    // An over-long document that never ends is dropped and the channel goes on.
    ASSERT_TRUE(controller.Send("<VdmCommandRequest requestId=\"LONG\"><Config key=\"A\" value=\""));
    const std::string block(16 * 1024, 'q');
    // The loop sends 16 KiB blocks until the count reaches kDefaultMaxPending plus one block, so
    // the unfinished document surely grows past the assembler's limit.
    for (size_t sent = 0; sent < CXmlStreamAssembler::kDefaultMaxPending + block.size(); sent += block.size()) {
        ASSERT_TRUE(controller.Send(block));
    }
    ASSERT_TRUE(controller.Send(Request("", "AFTER")));
    EXPECT_XML_EQ(controller.Read(), Success("AFTER"));
    // Only S1's pair was ever applied; the over-long document's pair never ran.
    EXPECT_TRUE(vdm.Calls().size() == 1u && vdm.Calls()[0] == "Config A=1");
}

TEST_F(SocketConfigTest, EventsCarryTheirExactWords) {
    // The expected text below lists DmPort before VdmName, the reverse of the order given here.
    ASSERT_TRUE(config.SendConfigVdmEventRequest({{"VdmName", "Tessik Biometric VDM"}, {"DmPort", "4401"}}));
    std::string text = controller.Read();
    EXPECT_XML_EQ(WithoutRequestId(text),
              "<VdmEventRequest requestId=\"*\"><Config key=\"DmPort\" value=\"4401\"/>"
              "<Config key=\"VdmName\" value=\"Tessik Biometric VDM\"/></VdmEventRequest>");
    // The event carries an id made by the service, and it stays on the channel's sent list as
    // MID_Config until acknowledged.
    EXPECT_TRUE(IsServiceRequestId(RequestIdOf(text)));
    EXPECT_EQ(config.FindSentRequestId(config.GetControllerChannel(), RequestIdOf(text)), MID_Config);

    // All sends run while the array is built, in order, before any read, so the loop reads the
    // events back in the same order. By the table, device type 0 is recorded as a fingerprint
    // kind, 1 as an iris kind and 3 as MID_Unknown.
    struct {
        bool sent;
        std::string expected;
        MessageId kind;
    } const events[] = {
        {config.SendDeviceVdmInfoEventRequest(0, "PloverA", "127.0.0.1:5123", false, false),
         "<VdmEventRequest requestId=\"*\"><Device deviceType=\"0\" deviceModel=\"PloverA\"><DeviceInfo "
         "deviceURI=\"127.0.0.1:5123\" isDeviceConnecting=\"false\" isStartDeviceFailed=\"false\"/></Device>"
         "</VdmEventRequest>",
         MID_FingerprintConfigDeviceInfo},
        {config.SendDeviceVdmInfoEventRequest(1, "Egret", "", true, true),
         "<VdmEventRequest requestId=\"*\"><Device deviceType=\"1\" deviceModel=\"Egret\"><DeviceInfo deviceURI=\"\" "
         "isDeviceConnecting=\"true\" isStartDeviceFailed=\"true\"/></Device></VdmEventRequest>",
         MID_IrisConfigDeviceInfo},
        {config.SendDeviceVdmRemovalEventRequest(1, "Egret"),
         "<VdmEventRequest requestId=\"*\"><Device deviceType=\"1\" deviceModel=\"Egret\"><Removal/></Device>"
         "</VdmEventRequest>",
         MID_IrisConfigDeviceRemoval},
        {config.SendDeviceVdmClientEventRequest(0, "VireoA", "127.0.0.1:40000"),
         "<VdmEventRequest requestId=\"*\"><Device deviceType=\"0\" deviceModel=\"VireoA\"><Client "
         "clientURI=\"127.0.0.1:40000\"/></Device></VdmEventRequest>",
         MID_FingerprintConfigDeviceClient},
        {config.SendDeviceVdmClientEventRequest(3, "X", ""),
         "<VdmEventRequest requestId=\"*\"><Device deviceType=\"3\" deviceModel=\"X\"><Client clientURI=\"\"/>"
         "</Device></VdmEventRequest>",
         MID_Unknown},
        {config.SendDeviceManagerVdmEventRequest("127.0.0.1:4401"),
         "<VdmEventRequest requestId=\"*\"><DeviceManager deviceManagerURI=\"127.0.0.1:4401\"/></VdmEventRequest>",
         MID_ConfigDeviceManager},
    };
    std::vector<std::string> ids;
    for (const auto& event : events) {
        EXPECT_TRUE(event.sent);
        text = controller.Read();
        EXPECT_XML_EQ(WithoutRequestId(text), event.expected);
        EXPECT_EQ(config.FindSentRequestId(config.GetControllerChannel(), RequestIdOf(text)), event.kind);
        ids.push_back(RequestIdOf(text));
    }

    // The controller's acknowledgements close the records, a failure included.
    ASSERT_TRUE(controller.Send("<VdmEventResponse requestId=\"" + ids[0] + "\"><Return value=\"Success\" "
                                "failureReason=\"Success\"/></VdmEventResponse><VdmEventResponse requestId=\"" +
                                ids[1] + "\"><Return value=\"Failure\" failureReason=\"Aborted\"/></VdmEventResponse>"));
    // Polls up to 1.5 s (300 × 5 ms) for the second record to go; the first comes earlier in the
    // same send, so it is checked only afterwards.
    for (int i = 0; i < 300 && config.FindSentRequestId(config.GetControllerChannel(), ids[1]) != MID_Unknown; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(config.FindSentRequestId(config.GetControllerChannel(), ids[0]), MID_Unknown);
    EXPECT_EQ(config.FindSentRequestId(config.GetControllerChannel(), ids[1]), MID_Unknown);
    // The removal event was never acknowledged, so its record stays.
    EXPECT_EQ(config.FindSentRequestId(config.GetControllerChannel(), ids[2]), MID_IrisConfigDeviceRemoval);
}

TEST_F(SocketConfigTest, RefusedSecondConnectionLeavesTheControllerConnected) {
    XmlPeer second;
    ASSERT_TRUE(second.Connect(config.GetPort()));
    // The service closes the second connection at once.
    EXPECT_TRUE(second.ClosedByPeer());
    // Gives the service time to handle the refused peer before checking that the first controller
    // still gets events.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(config.SendDeviceManagerVdmEventRequest(""));
    EXPECT_XML_EQ(WithoutRequestId(controller.Read()),
              "<VdmEventRequest requestId=\"*\"><DeviceManager deviceManagerURI=\"\"/></VdmEventRequest>");

    // The controller leaving ends event delivery: nothing is sent or recorded.
    controller.Close();
    // Polls up to 1.5 s for the channel to notice the controller left and report -1.
    for (int i = 0; i < 300 && config.GetControllerChannel() >= 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(config.GetControllerChannel(), -1);
    // With no controller, event senders and command replies both return false.
    EXPECT_FALSE(config.SendDeviceVdmRemovalEventRequest(0, "PloverA"));
    EXPECT_FALSE(config.SendVdmCommandResponse(kId, "Success", "Success", MID_VdmCommand));
}

TEST_F(SocketConfigTest, DeviceCommandsAreLoggedInTheirDevicesModule) {
    LogCapture logs;
    ASSERT_TRUE(controller.Send(Request("<Device deviceType=\"1\" deviceModel=\"Egret\"><Restart/></Device>", "L1")));
    EXPECT_XML_EQ(controller.Read(), Success("L1"));
    ASSERT_TRUE(controller.Send(Request("<Device deviceType=\"5\" deviceModel=\"X\"><Stop/></Device>", "L2")));
    EXPECT_XML_EQ(controller.Read(), Success("L2"));

    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(controller.fd(), reinterpret_cast<sockaddr*>(&local), &length);
    const std::string prefix = "CSocketConfig::ParseVdmCommandRequest: Config Socket(127.0.0.1:" +
                               std::to_string(config.GetPort()) + ") ";
    const std::string from = " from channel Id = 0(127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ")";
    // Device type 1 is logged in the Iris module; device type 5 is logged in the main module,
    // which must not also hold the Egret restart.
    const std::string iris = logs.Read("Iris");
    EXPECT_NE(iris.find(prefix + "Received \"RestartDevice\" request for Egret with requestId: L1" + from),
              std::string::npos)
        << iris;
    const std::string main = logs.Read("TessikVdm");
    EXPECT_NE(main.find(prefix + "Received \"StopDevice\" request for X with requestId: L2" + from), std::string::npos)
        << main;
    EXPECT_EQ(main.find("RestartDevice"), std::string::npos);
}

// Once the channel is closed (the service terminating) nothing more is said to the controller:
// every sender returns false and logs no failure, also a sender on another thread that is about to
// send as the channel closes, and also a reply to a command the closing loop still handles.
TEST_F(SocketConfigTest, NothingIsSaidOnceTheChannelIsClosed) {
    LogCapture logs;
    // The sender keeps sending events every millisecond so one is likely in flight when Close
    // runs.
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        while (sending.load()) {
            if (config.SendDeviceVdmInfoEventRequest(0, "PloverA", "127.0.0.1:5000", false, false)) sent.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
    });
    // The controller reads what it is told (a full socket would make a send fail for its own reason).
    std::atomic<bool> reading{true};
    // Reads with a 20 ms wait until told to stop or the connection ends.
    std::thread reader([&] {
        while (reading.load() && !controller.Ended()) controller.Read(20);
    });
    // Waits up to 30 s (6000 × 5 ms) for five events to arrive, proof that sending worked before
    // the close.
    for (int i = 0; i < 6000 && sent.load() < 5; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(sent.load(), 5);
    // Sent just before Close so the closing loop may still be handling this command when the
    // channel shuts.
    ASSERT_TRUE(controller.Send(Request("<Config key=\"A\" value=\"1\"/>", "LAST")));
    config.Close(1);
    // The sender stops only after Close, so it races the close itself.
    sending.store(false);
    sender.join();
    EXPECT_FALSE(config.SendDeviceVdmInfoEventRequest(1, "Egret", "", false, false));
    EXPECT_FALSE(config.SendDeviceVdmRemovalEventRequest(0, "PloverA"));
    EXPECT_FALSE(config.SendDeviceVdmClientEventRequest(0, "PloverA", ""));
    EXPECT_FALSE(config.SendDeviceManagerVdmEventRequest(""));
    EXPECT_FALSE(config.SendConfigVdmEventRequest({{"A", "1"}}));
    EXPECT_FALSE(config.SendVdmCommandResponse(kId, "Success", "Success", MID_VdmCommand));
    reading.store(false);
    reader.join();
    controller.Close();
    // Collects all three log modules, since the events come from fingerprint and iris device types
    // as well as the main module.
    const std::string text = logs.Read("TessikVdm") + logs.Read("Fingerprint") + logs.Read("Iris");
    EXPECT_EQ(text.find("Failed to send"), std::string::npos) << text;
}
