// The device channel with an enrolment-client double and a scripted device behind IDevice.
#include "device/SocketDevice.h"

#include "CallLog.h"
#include "TestAppData.h"
#include "XmlPeer.h"
#include "xml/XmlMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Default requestId for Request and Answer, so a case's command, its expected answer and the
// recorded device call all carry the same id unless a test passes its own.
const std::string kId = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";

// Answers each command as scripted and records what the channel asks.
class ScriptedDevice : public IDevice {
public:
    // Records the id and the number of Event children, so a test can see that the whole Subscribe
    // element reached the device. It then hands back the scripted categories, which the channel
    // turns into the State element of the answer: in the first case, the map {{3,1},{1,1},{0,0}}
    // yields a State element with two flags true and one false, and an empty map yields no State
    // element.
    int ProcessSubscribeCallback(const xercesc::DOMElement* element, const std::string& id, std::string& reason,
                                 std::map<int, int>& categories) override {
        Record("Subscribe " + id + " events=" +
               std::to_string(GetXmlElementsByTagName(element, "Event").size()));
        categories = subscribeCategories;
        reason = failureReason;
        // The scripted result: in every case, 1 is answered as Success and 0 as Failure.
        return result;
    }
    int ProcessStartCaptureCallback(const xercesc::DOMElement* element, const std::string& id, std::string& reason,
                                    std::string& videoURI) override {
        // The position is recorded as sent, so a value such as "Nose" reaches the device; in the
        // table, the refusal of that position comes from the device's reason, not from the
        // channel.
        Record("StartCapture " + id + " " + GetXmlAttribute(element, "biometricPosition"));
        reason = failureReason;
        // The URI is handed back even when the result is 0; the "bad position" case sets one, yet
        // its expected answer has no Video element.
        videoURI = previewURI;
        return result;
    }
    int ProcessForceCaptureCallback(const std::string& id, std::string& reason) override {
        // Force and stop carry no element, only the request id.
        Record("ForceCapture " + id);
        reason = failureReason;
        return result;
    }
    int ProcessStopCaptureCallback(const std::string& id, std::string& reason) override {
        Record("StopCapture " + id);
        reason = failureReason;
        return result;
    }
    // The event callbacks ignore `result` and return Record's 1; the names recorded here are the
    // exact strings the tests compare against.
    int ProcessClientConnectedCallback() override { return Record("ClientConnected"); }
    int ProcessSocketDeviceCloseEventCallback() override { return Record("Close"); }
    int ProcessSocketDeviceErrorEventCallback() override { return Record("Error"); }
    int ProcessClientGoneCallback() override { return Record("ClientGone"); }
    // The preview and result channel callbacks are not recorded, so they cannot add entries to the
    // exact call lists the tests compare.
    int ProcessGetFrameCallback(const std::string&) override { return 0; }
    int ProcessGetSampleImageCallback(const std::string&) override { return 0; }
    int ProcessSocketPreviewCloseEventCallback() override { return 0; }
    int ProcessSocketResultCloseEventCallback() override { return 0; }
    int ProcessSocketPreviewErrorEventCallback() override { return 0; }
    int ProcessSocketResultErrorEventCallback() override { return 0; }

    // Returns the vector by value, so a test compares a snapshot while the channel's thread may
    // keep recording.
    std::vector<std::string> Calls() const { return log_.Calls(); }
    void Clear() { log_.Clear(); }
    // Lets a test wait for callbacks that arrive after the triggering send or close has returned.
    bool WaitFor(size_t count) const { return log_.WaitFor(count); }

    // Defaults to 1, so commands succeed unless a case sets 0. With an empty failureReason and a
    // result of 1, the expected answer still reads failureReason="Success", so the channel fills
    // that word in itself.
    int result = 1;
    std::string failureReason;
    std::string previewURI;
    std::map<int, int> subscribeCategories;

private:
    // Always returns 1, which the event callbacks pass back as their result.
    int Record(const std::string& call) {
        log_.Record(call);
        return 1;
    }
    CallLog log_;
};

class SocketDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The device is attached before Listen so that the ClientConnected callback caused by the
        // client's connect has somewhere to go.
        channel.SetDevice(&device);
        // Port 0 is passed, yet the checks below expect the bound port to lie from 5000 up to
        // 9999, the bounds given later in the same call.
        ASSERT_TRUE(channel.Listen("127.0.0.1", 0, 1, 30, 5000, 10000, 1, 1000));
        ASSERT_GE(channel.GetPort(), 5000);
        ASSERT_LT(channel.GetPort(), 10000);
        ASSERT_TRUE(client.Connect(channel.GetPort()));
        // Waits for the single ClientConnected callback, then clears it so each test starts with
        // an empty call log.
        ASSERT_TRUE(device.WaitFor(1));
        device.Clear();
    }
    void TearDown() override { channel.Close(1); }

    static std::string Request(const std::string& command, const std::string& id = kId) {
        return "<DeviceCommandRequest requestId=\"" + id + "\">" + command + "</DeviceCommandRequest>";
    }
    // Builds the expected response: Return first, then any extra element such as State or Video,
    // in the order the channel is expected to write them.
    static std::string Answer(const std::string& value, const std::string& reason, const std::string& extra = "",
                              const std::string& id = kId) {
        return "<DeviceCommandResponse requestId=\"" + id + "\"><Return value=\"" + value + "\" failureReason=\"" +
               reason + "\"/>" + extra + "</DeviceCommandResponse>";
    }

    // Declared before `channel`, so it is constructed before the channel and destroyed after it.
    TestAppData appData;
    ScriptedDevice device;
    CSocketDevice channel{"Fp Device Socket", 1};
    XmlPeer client;
};

}  // namespace

TEST_F(SocketDeviceTest, CommandsAreAnsweredWithTheDevicesWords) {
    struct Case {
        const char* what;
        std::string command;
        int result;
        std::string reason, previewURI;
        std::map<int, int> categories;
        std::string call, answer;
    } const cases[] = {
        {"subscribe", "<Subscribe><Event eventCategory=\"UserFeedback\"/><Event eventCategory=\"CaptureCompletion\"/>"
                      "<Event eventCategory=\"Detection\"/></Subscribe>", 1, "", "", {{3, 1}, {1, 1}, {0, 0}},
         "Subscribe " + kId + " events=3",
         Answer("Success", "Success", "<State detected=\"false\" userFeedback=\"true\" captureCompletion=\"true\"/>")},
        {"subscribe to nothing", "<Subscribe/>", 1, "", "", {}, "Subscribe " + kId + " events=0",
         Answer("Success", "Success")},
        {"start", "<StartCapture biometricPosition=\"RightSlap\"/>", 1, "", "127.0.0.1:6123", {},
         "StartCapture " + kId + " RightSlap",
         Answer("Success", "Success", "<Video videoURI=\"127.0.0.1:6123\"/>")},
        {"start refused for a bad position", "<StartCapture biometricPosition=\"Nose\"/>", 0,
         "InvalidRequest_ParameterValueInvalid", "127.0.0.1:6123", {}, "StartCapture " + kId + " Nose",
         Answer("Failure", "InvalidRequest_ParameterValueInvalid")},
        {"start while capturing", "<StartCapture biometricPosition=\"LeftSlap\"/>", 0,
         "InvalidRequest_CaptureAlreadyInProgress", "", {}, "StartCapture " + kId + " LeftSlap",
         Answer("Failure", "InvalidRequest_CaptureAlreadyInProgress")},
        {"force", "<ForceCapture/>", 1, "", "", {}, "ForceCapture " + kId, Answer("Success", "Success")},
        {"force refused", "<ForceCapture/>", 0, "UnableToPerformRequest", "", {}, "ForceCapture " + kId,
         Answer("Failure", "UnableToPerformRequest")},
        {"stop", "<StopCapture/>", 1, "", "", {}, "StopCapture " + kId, Answer("Success", "Success")},
        {"stop aborted", "<StopCapture/>", 0, "Aborted", "", {}, "StopCapture " + kId, Answer("Failure", "Aborted")},
    };
    // Each case rewrites the whole script, so one case's reason, URI or categories cannot leak
    // into the next.
    for (const Case& c : cases) {
        device.Clear();
        device.result = c.result;
        device.failureReason = c.reason;
        device.previewURI = c.previewURI;
        device.subscribeCategories = c.categories;
        ASSERT_TRUE(client.Send(Request(c.command)));
        EXPECT_XML_EQ(client.Read(), c.answer) << c.what;
        // Exactly one call is expected per command, which also shows that the channel itself
        // neither retries nor sends extra commands to the device.
        EXPECT_EQ(device.Calls(), std::vector<std::string>{c.call}) << c.what;
    }
}

TEST_F(SocketDeviceTest, RequestsTheChannelRefusesItself) {
    // No command: refused without asking the device.
    ASSERT_TRUE(client.Send("<DeviceCommandRequest requestId=\"E1\"/>"));
    // The id E1 is echoed in the refusal even though the request has no command child.
    EXPECT_XML_EQ(client.Read(), Answer("Failure", "InvalidRequest_XMLError", "", "E1"));
    // An unknown command gets no answer.
    ASSERT_TRUE(client.Send(Request("<Dance/>", "E2")));
    // The short read returning nothing shows that an unknown command is dropped without any
    // Failure answer.
    EXPECT_XML_EQ(client.Read(300), "");
    // An id still recorded on the channel: refused; once answered, accepted again.
    ASSERT_TRUE(channel.AddReceivedRequestId(channel.GetClientChannel(), kId, MID_StopCapture));
    ASSERT_TRUE(client.Send(Request("<StopCapture/>")));
    EXPECT_XML_EQ(client.Read(), Answer("Failure", "InvalidRequest_ParameterValueInvalid"));
    // The refusal is made by the channel alone; the device never hears of the duplicate.
    EXPECT_TRUE(device.Calls().empty());
    // The same request then succeeds, so the refused attempt left no record of the id behind.
    ASSERT_TRUE(client.Send(Request("<StopCapture/>")));
    EXPECT_XML_EQ(client.Read(), Answer("Success", "Success"));
    EXPECT_EQ(device.Calls(), std::vector<std::string>{"StopCapture " + kId});
}

TEST_F(SocketDeviceTest, DocumentsSplitMergedAndMalformed) {
    // Two documents in a single write are split apart and answered in their order.
    ASSERT_TRUE(client.Send(Request("<StopCapture/>", "M1") + Request("<ForceCapture/>", "M2")));
    EXPECT_XML_EQ(client.Read(), Answer("Success", "Success", "", "M1"));
    EXPECT_XML_EQ(client.Read(), Answer("Success", "Success", "", "M2"));

    const std::string request = Request("<StopCapture/>", "S1");
    // The first 25 characters are "<DeviceCommandRequest req", which cuts inside the root's start
    // tag; nothing is answered until the rest arrives.
    ASSERT_TRUE(client.Send(request.substr(0, 25)));
    EXPECT_XML_EQ(client.Read(300), "");
    ASSERT_TRUE(client.Send(request.substr(25)));
    EXPECT_XML_EQ(client.Read(), Answer("Success", "Success", "", "S1"));

    // A complete document that breaks the schema waits until the next document pushes it out.
    ASSERT_TRUE(client.Send(Request("<StartCapture colour=\"red\"/>", "BAD")));
    EXPECT_XML_EQ(client.Read(300), "");
    // The length 7 is given explicitly because the bytes include a NUL, which would end a C string
    // early.
    ASSERT_TRUE(client.Send(std::string("\x00\xff<<>>&", 7)));
    // An event request sent by the client is not a command, so it draws no answer and no device
    // call.
    ASSERT_TRUE(client.Send("<DeviceEventRequest requestId=\"X\"><CaptureComplete sampleURI=\"a\"/></DeviceEventRequest>"));
    EXPECT_XML_EQ(client.Read(300), "");
    // Leading blanks before the next document do not stop it from being read; the expected list at
    // the end shows no call for BAD or X.
    ASSERT_TRUE(client.Send("  " + Request("<StopCapture/>", "GOOD")));
    EXPECT_XML_EQ(client.Read(), Answer("Success", "Success", "", "GOOD"));

    // A document type declaration is refused.
    ASSERT_TRUE(client.Send("<!DOCTYPE DeviceCommandRequest [<!ENTITY e \"x\">]>" +
                            Request("<StartCapture biometricPosition=\"&e;\"/>", "DTD")));
    // The refused document produces no answer, and the final call list holds no entry for DTD.
    EXPECT_XML_EQ(client.Read(300), "");

    // A text that never completes is capped; the channel goes on.
    ASSERT_TRUE(client.Send("<DeviceCommandRequest requestId=\"LONG\"><StartCapture biometricPosition=\""));
    // The loop keeps sending 64 KiB blocks while the total is below the cap plus one block, so the
    // unfinished text always goes past kDefaultMaxPending.
    const std::string block(64 * 1024, 'p');
    for (size_t sent = 0; sent < CXmlStreamAssembler::kDefaultMaxPending + block.size(); sent += block.size()) {
        ASSERT_TRUE(client.Send(block));
    }
    // An answer to AFTER shows that the oversized text was dropped and the stream picked up again
    // at the next document.
    ASSERT_TRUE(client.Send(Request("<StopCapture/>", "AFTER")));
    EXPECT_XML_EQ(client.Read(), Answer("Success", "Success", "", "AFTER"));
    // Only the well-formed commands reach the device, in the order they were sent.
    std::vector<std::string> expected = {"StopCapture M1", "ForceCapture M2", "StopCapture S1", "StopCapture GOOD",
                                         "StopCapture AFTER"};
    EXPECT_EQ(device.Calls(), expected);
}

TEST_F(SocketDeviceTest, EventsAndTheirAcknowledgements) {
    // The requestId is generated by the service, so WithoutRequestId masks it as "*" for the
    // comparison, and its form is checked on its own.
    ASSERT_TRUE(channel.SendCaptureCompleteDeviceEventRequest("127.0.0.1:7123"));
    std::string complete = client.Read();
    EXPECT_XML_EQ(WithoutRequestId(complete),
              "<DeviceEventRequest requestId=\"*\"><CaptureComplete sampleURI=\"127.0.0.1:7123\"/></DeviceEventRequest>");
    EXPECT_TRUE(IsServiceRequestId(RequestIdOf(complete)));

    // An empty feedback list is refused and nothing is written; the next read returns the feedback
    // event sent below.
    EXPECT_FALSE(channel.SendUserFeedbackDeviceEventRequest({}));
    // Each entry is a position, a number and a description. In the expected text, an empty
    // position leaves out biometricPosition and an empty description leaves out description. The
    // numbers 5, 0 and 7 produce the actions PressHarder, PresentBiometric and Other, while 8
    // produces no action attribute.
    ASSERT_TRUE(channel.SendUserFeedbackDeviceEventRequest(
        {{"RightIndex", 5, ""}, {"", 0, ""}, {"Unknown", 8, "Too many fingers detected."}, {"", 7, "Other"}}));
    std::string feedback = client.Read();
    EXPECT_XML_EQ(WithoutRequestId(feedback),
              "<DeviceEventRequest requestId=\"*\"><UserFeedback><Message biometricPosition=\"RightIndex\" "
              "action=\"PressHarder\"/><Message action=\"PresentBiometric\"/><Message biometricPosition=\"Unknown\" "
              "description=\"Too many fingers detected.\"/><Message action=\"Other\" description=\"Other\"/>"
              "</UserFeedback></DeviceEventRequest>");

    // Acknowledging the feedback does not end the client's capture; acknowledging CaptureComplete
    // does, even with a failure.
    ASSERT_TRUE(client.Send("<DeviceEventResponse requestId=\"" + RequestIdOf(feedback) + "\"/>"));
    // The acknowledgement carries Failure, yet it still ends the capture.
    ASSERT_TRUE(client.Send("<DeviceEventResponse requestId=\"" + RequestIdOf(complete) +
                            "\"><Return value=\"Failure\" failureReason=\"InternalError_Unknown\"/>"
                            "</DeviceEventResponse>"));
    // Only one call arrives, so the feedback acknowledgement sent first triggered nothing on the
    // device.
    ASSERT_TRUE(device.WaitFor(1));
    EXPECT_EQ(device.Calls(), std::vector<std::string>{"ClientGone"});
    // Once acknowledged, the event's id no longer appears among the sent ids.
    EXPECT_EQ(channel.FindSentRequestId(channel.GetClientChannel(), RequestIdOf(complete)), MID_Unknown);
}

TEST_F(SocketDeviceTest, OneClientAtATime) {
    // Another address is turned away while the first client keeps working.
    XmlPeer other;
    ASSERT_TRUE(other.Connect(channel.GetPort(), "127.0.0.1", "127.0.0.2"));
    EXPECT_TRUE(other.ClosedByPeer());
    ASSERT_TRUE(client.Send(Request("<StopCapture/>", "A")));
    EXPECT_XML_EQ(client.Read(), Answer("Success", "Success", "", "A"));
    EXPECT_EQ(device.Calls(), std::vector<std::string>{"StopCapture A"});

    // The same address takes over at once; the old connection is closed, and the device hears of
    // it as of the old client's own close (which ends its capture) before the new client comes.
    device.Clear();
    XmlPeer same;
    ASSERT_TRUE(same.Connect(channel.GetPort()));
    // Two calls are expected: Close for the old connection first, then ClientConnected for the new
    // one.
    ASSERT_TRUE(device.WaitFor(2));
    EXPECT_EQ(device.Calls(), (std::vector<std::string>{"Close", "ClientConnected"}));
    EXPECT_TRUE(client.ClosedByPeer());
    // The client URI is the new peer's local address and port; getsockname reads that port in
    // network byte order, so ntohs converts it before the comparison.
    std::string uri = channel.GetClientURI();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(same.fd(), reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(uri, "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    ASSERT_TRUE(same.Send(Request("<StopCapture/>", "B")));
    EXPECT_XML_EQ(same.Read(), Answer("Success", "Success", "", "B"));

    // The current client leaving tells the device.
    device.Clear();
    // Closing the current client yields a single Close callback and leaves the channel with no
    // client.
    same.Close();
    ASSERT_TRUE(device.WaitFor(1));
    EXPECT_EQ(device.Calls(), std::vector<std::string>{"Close"});
    EXPECT_FALSE(channel.IsClientConnected());
}
