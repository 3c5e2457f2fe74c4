// The two peer programs' cores against the service's own channel and device code: the DM stub
// against the DM channel, the enrolment client against a fingerprint device over the scripted
// capture library.
#include "peers/DmStub.h"
#include "peers/EnrolmentClient.h"
#include "peers/XmlPeer.h"

#include "FakeVdm.h"
#include "FakeZarn.h"
#include "ImageMessageCodec.h"
#include "TestAppData.h"
#include "device/FpDevice.h"
#include "device/ZarnApi.h"
#include "dm/SocketDm.h"
#include "runtime/NetSocket.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using fakezarn::FakeFpLibrary;

TEST(XmlDocumentScan, CompleteDocumentsAndAttributes) {
    const struct {
        const char* text;
        size_t length;
    } table[] = {
        {"<A x=\"1\"><B/></A>", 17},   {"  <A/>tail", 6},         {"<A><B/>", 0},       {"", 0},
        {"<?xml version=\"1.0\"?><A></A>", 28}, {"garbage<A/>", std::string::npos}, {"<", 0},
        {"< A/>", std::string::npos},
    };
    for (const auto& row : table) EXPECT_EQ(peers::CompleteDocumentLength(row.text), row.length) << row.text;

    const std::string document = "<R requestId=\"7\"><Arrivals/><Arrival xdeviceURI=\"no\" deviceURI='1.2.3.4:5'/></R>";
    EXPECT_EQ(peers::ElementAttribute(document, "Arrival", "deviceURI"), "1.2.3.4:5");
    EXPECT_EQ(peers::ElementAttribute(document, "R", "requestId"), "7");
    EXPECT_EQ(peers::ElementAttribute(document, "Removal", "deviceURI"), "");
    EXPECT_TRUE(peers::HasElement(document, "Arrival"));
    EXPECT_FALSE(peers::HasElement(document, "Arriv"));
}

// A port handed to a program that binds it later is never handed out again while this process
// lives, in it or in another process, and the kernel never picks it for a bind to port 0 (it lies
// below the ephemeral range).
TEST(FreeLoopbackPort, APortHandedOutIsNoOneElsesWhileThisProcessLives) {
    int ephemeralLow = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    ASSERT_GT(ephemeralLow, 1024 + 12000) << "no room below the ephemeral range on this machine";
    constexpr int kPorts = 40;
    std::set<int> mine;
    for (int i = 0; i < kPorts; ++i) mine.insert(FreeLoopbackPort());
    EXPECT_EQ(mine.size(), size_t(kPorts)) << "a port was handed out twice in one process";
    EXPECT_GE(*mine.begin(), 1024);
    EXPECT_LT(*mine.rbegin(), ephemeralLow);
    // Another process draws as many (through a pipe), while this one holds its own.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        for (int i = 0; i < kPorts; ++i) {
            const int port = FreeLoopbackPort();
            if (::write(fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::set<int> theirs;
    for (int port = 0; ::read(fds[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);) theirs.insert(port);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(theirs.size(), size_t(kPorts));
    for (int port : theirs) EXPECT_EQ(mine.count(port), 0u) << "port " << port << " was handed to both processes";
}

TEST(DmStub, AnswersTheServiceAndRecordsArrivalsAndRemovals) {
    TestAppData appData;
    peers::CDmStub stub;
    ASSERT_TRUE(stub.Start(0, 9));
    FakeVdm vdm;
    CSocketDm dm("DM Socket");
    dm.SetOwner(&vdm);
    ASSERT_TRUE(dm.ConnectTo("127.0.0.1", stub.Port(), 0, 0, 1));

    ASSERT_TRUE(dm.SendConnectDeviceManagerEventRequest("3.0.0", "Tessik Systems, Inc", "3.0.0",
                                                        "Tessik Biometric VDM", "3.0.0"));
    ASSERT_TRUE(vdm.WaitForCalls(1));
    EXPECT_EQ(vdm.Calls()[0], "ConnectResponse apiVersion=3.0.0 vendor=Tessik dmName=DM stub dmVersion=1.0 heartBeat=9 answering 2");

    CXmlMessage arrival("DeviceManagerEventRequest");
    SetXmlAttribute(arrival.Root(), "requestId", "");
    xercesc::DOMElement* element = arrival.Add(arrival.Root(), "Arrival");
    SetXmlAttribute(element, "deviceURI", "127.0.0.1:6001");
    SetXmlAttribute(element, "deviceModel", "PloverA");
    ASSERT_TRUE(dm.SendArrivalDeviceManagerEventRequest(arrival.Document(), 0));
    ASSERT_TRUE(dm.SendRemovalDeviceManagerEventRequest(0, "127.0.0.1:6001"));
    ASSERT_TRUE(stub.WaitFor("Removal", 1, 3000));
    const auto events = stub.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "Connect");
    EXPECT_EQ(events[1].kind, "Arrival");
    EXPECT_EQ(events[1].deviceURI, "127.0.0.1:6001");
    EXPECT_EQ(events[1].deviceModel, "PloverA");
    EXPECT_EQ(events[2].kind, "Removal");
    EXPECT_EQ(events[2].deviceURI, "127.0.0.1:6001");
    dm.Close(1);

    // Input that is no document drops that connection only; the next one is served.
    XmlPeer bad;
    ASSERT_TRUE(bad.Connect(stub.Port()));
    ASSERT_TRUE(bad.Send("this is not XML"));
    EXPECT_TRUE(bad.ClosedByPeer());
    XmlPeer good;
    ASSERT_TRUE(good.Connect(stub.Port()));
    ASSERT_TRUE(good.Send("<DeviceManagerEventRequest requestId=\"P1\"><Ping vdmName=\"x\"/></DeviceManagerEventRequest>"));
    EXPECT_EQ(good.Read(), "<DeviceManagerEventResponse requestId=\"P1\"><Return value=\"Success\" "
                           "failureReason=\"Success\"/></DeviceManagerEventResponse>");
    EXPECT_EQ(stub.Count("Ping"), 1);
}

namespace {

class EnrolmentClientTest : public ::testing::Test {
protected:
    void SetUp() override { script.previewIntervalMs = 5; }
    void TearDown() override {
        client.Close();
        if (device) device->Close();
        FakeFpLibrary::Instance().Reset();
        device.reset();
        InstallZarnFpApi(nullptr);
    }
    void OpenDevice() {
        FakeFpLibrary::Instance().Reset(script);
        FakeFpLibrary::Install();
        device = std::make_unique<CFpDevice>("Tessik Biometric VDM", &vdm, 502);
        ASSERT_EQ(device->Open(), 1);
        ASSERT_TRUE(client.Connect(device->GetDeviceURI()));
    }

    TestAppData appData;
    fakezarn::FpScript script;
    FakeVdm vdm;
    std::unique_ptr<CFpDevice> device;
    peers::CEnrolmentClient client;
};

}  // namespace

TEST_F(EnrolmentClientTest, SlapCaptureDeliversTheLibrarysResult) {
    script.autoResultAfterFrames = 60;
    OpenDevice();
    peers::CaptureOptions options;
    options.timeoutMs = 3000;
    const peers::CaptureResult result = client.Capture(options);
    EXPECT_EQ(result.startReason, "Success");
    EXPECT_TRUE(result.completionArrived);
    ASSERT_TRUE(result.completed);
    const peers::FirView sample = peers::ReadFirstFirView(result.sample);
    EXPECT_EQ(sample.position, 13);
    EXPECT_EQ(sample.width, script.resultWidth);
    EXPECT_EQ(sample.height, script.resultHeight);
    EXPECT_EQ(sample.pixels, std::vector<uint8_t>(static_cast<size_t>(script.resultWidth) * script.resultHeight, 0x80));
    EXPECT_GE(result.previews, 1);
    const peers::FirView preview = peers::ReadFirstFirView(result.lastPreview);
    EXPECT_EQ(preview.width, script.previewWidth);
    EXPECT_EQ(preview.height, script.previewHeight);
    // The acknowledgement lets the device close the result channel.
    for (int i = 0; i < 200 && device->GetState() != DEVICE_STATE_READY; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(device->GetState(), DEVICE_STATE_READY);
}

TEST_F(EnrolmentClientTest, ForceStopAndDisconnect) {
    OpenDevice();
    peers::CaptureOptions force;
    force.forceAfterFrames = 2;
    peers::CaptureResult result = client.Capture(force);
    EXPECT_EQ(result.forceReason, "Success");
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(peers::ReadFirstFirView(result.sample).position, 13);

    peers::CaptureOptions stop;
    stop.biometricPosition = "LeftIndex";
    stop.stopAfterFrames = 2;
    result = client.Capture(stop);
    EXPECT_EQ(result.startReason, "Success");
    EXPECT_EQ(result.stopReason, "Success");
    EXPECT_FALSE(result.completionArrived);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(device->GetState(), DEVICE_STATE_READY);

    // A client that leaves during a capture: the device stops it and serves the next client.
    peers::CaptureOptions leave;
    leave.disconnectAfterFrames = 2;
    result = client.Capture(leave);
    EXPECT_FALSE(result.completed);
    for (int i = 0; i < 200 && device->GetState() != DEVICE_STATE_READY; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(device->GetState(), DEVICE_STATE_READY);
    ASSERT_TRUE(client.Connect(device->GetDeviceURI()));
    peers::CaptureOptions again;
    again.forceAfterFrames = 1;
    EXPECT_TRUE(client.Capture(again).completed);
}

// A force whose answer comes after the client's usual 5 s wait (the library waits for the frame it
// takes) is sent once, and its own answer is the one kept.
TEST_F(EnrolmentClientTest, AForceAnsweredLateIsSentOnce) {
    script.takeResultDelayMs = 6000;
    OpenDevice();
    peers::CaptureOptions force;
    force.forceAfterFrames = 2;
    force.timeoutMs = 30000;
    const peers::CaptureResult result = client.Capture(force);
    EXPECT_EQ(result.forceReason, "Success");
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(FakeFpLibrary::Instance().Count("Zarn_Capture_TakeResultImage"), 1);
}

// The waits of a capture follow the frames the machine delivers: the wait for the completion is
// stretched by the frame stretch asked before the start, and once more, by the stretch then, when
// it runs out; a stretch below 1 counts as 1. A capture that completes late (the force's take waits
// 1.5 s) is taken when the machine's frames are slow from the start or became slow during it, and
// given up when they are not.
TEST_F(EnrolmentClientTest, TheWaitForTheCompletionFollowsTheFrameStretch) {
    script.takeResultDelayMs = 1500;
    OpenDevice();
    const struct {
        std::vector<double> stretches;  // what the stretch function answers, call after call
        bool completes;
        double waitStretch;
        size_t asked;  // calls of the stretch function
    } cases[] = {
        {{}, false, 1, 0},          // no stretch function: the wait as it is
        {{1, 1}, false, 1, 2},      // frames at their pace
        {{0.2, 0.5}, false, 1, 2},  // quicker than their pace: the wait is not shortened
        {{1, 20}, true, 20, 2},     // slower during the capture
        {{20, 1}, true, 20, 1},     // slow from the start
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stretches " << c.stretches.size() << ", completes " << c.completes);
        peers::CaptureOptions force;
        force.forceAfterFrames = 2;
        force.timeoutMs = 400;
        size_t asked = 0;
        if (!c.stretches.empty())
            force.frameStretch = [&] { return c.stretches[std::min(asked++, c.stretches.size() - 1)]; };
        const peers::CaptureResult result = client.Capture(force);
        EXPECT_EQ(result.startReason, "Success");
        EXPECT_EQ(result.completed, c.completes);
        EXPECT_EQ(result.waitStretch, c.waitStretch);
        EXPECT_EQ(asked, c.asked);
        // A capture given up is stopped by leaving; the next one starts on a new channel.
        client.Close();
        for (int i = 0; i < 600 && device->GetState() != DEVICE_STATE_READY; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(device->GetState(), DEVICE_STATE_READY);
        ASSERT_TRUE(client.Connect(device->GetDeviceURI()));
    }
}

// The client asks at the device's preview pace: about one request per preview, yet it sees each
// preview the library delivered. Before it asked every few milliseconds, whatever the pace.
TEST_F(EnrolmentClientTest, PreviewsAreAskedForAtTheDevicesPace) {
    script.previewIntervalMs = 100;
    script.autoResultAfterFrames = 20;
    OpenDevice();
    peers::CaptureOptions options;
    options.timeoutMs = 10000;
    const peers::CaptureResult result = client.Capture(options);
    ASSERT_TRUE(result.completed);
    const int delivered = FakeFpLibrary::Instance().PreviewsDelivered();
    EXPECT_EQ(delivered, 20);
    // The first preview or two go by while the client learns the pace.
    EXPECT_GE(result.distinctPreviews, delivered - 3);
    EXPECT_LE(result.distinctPreviews, delivered);
    EXPECT_LE(result.frameRequests, 3 * delivered);
    EXPECT_LE(result.previews, result.frameRequests);
}

// A rate the user sets spaces the requests evenly, whatever the device delivers.
TEST_F(EnrolmentClientTest, PreviewRateSetByTheUser) {
    script.previewIntervalMs = 20;
    script.autoResultAfterFrames = 75;  // about 1.5 s
    OpenDevice();
    peers::CaptureOptions options;
    options.timeoutMs = 10000;
    options.previewRate = 4;
    const auto start = std::chrono::steady_clock::now();
    const peers::CaptureResult result = client.Capture(options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(result.completed);
    EXPECT_LE(result.frameRequests, 4 * seconds + 2);
    EXPECT_GE(result.frameRequests, 4 * seconds - 3);
    // Each answer is a newer preview of the fast device.
    EXPECT_EQ(result.distinctPreviews, result.previews);
}

// The pacing alone, against a device whose previews come at a fixed period (the answer to a request
// is the latest preview delivered, none before the first): nearly every preview is seen, at two to
// three requests each, for the iris camera's and the scanners' periods alike, also when the device
// slows down or speeds up during the capture.
TEST(PreviewPacer, FollowsTheDevicesPeriod) {
    const struct {
        int64_t firstPeriod, laterPeriod;
    } table[] = {{33, 33}, {100, 100}, {267, 267}, {33, 267}, {267, 100}};
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.firstPeriod) + " then " + std::to_string(row.laterPeriod));
        const int64_t switchAt = 40 * row.firstPeriod, end = switchAt + 40 * row.laterPeriod;
        auto latest = [&](int64_t t) -> int64_t {  // index of the latest preview at t, -1 none
            const int64_t first = 70;
            if (t < first) return -1;
            if (t < switchAt) return (t - first) / row.firstPeriod;
            return (switchAt - first) / row.firstPeriod + 1 + (t - switchAt) / row.laterPeriod;
        };
        peers::PreviewPacer pacer;
        int requests = 0, distinct = 0;
        int64_t seen = -1;
        for (int64_t t = 0; t < end;) {
            const int64_t index = latest(t);
            ++requests;
            const bool answered = index >= 0, fresh = answered && index != seen;
            if (fresh) ++distinct, seen = index;
            t += pacer.Next(t, answered, fresh);
        }
        const int64_t delivered = latest(end - 1) + 1;
        // A few previews go by while the pace is learnt.
        EXPECT_GE(distinct, delivered - 8);
        EXPECT_LE(requests, 3 * delivered + 10);
    }
    // A scene that stands still (an empty platen) gives the same preview every time, so its pace
    // cannot be seen: ten requests a second, not more. Once the pace is known, a scene that
    // stops changing is asked for at least every quarter of a second.
    peers::PreviewPacer still;
    int stillRequests = 0;
    for (int64_t t = 0; t < 10000; t += still.Next(t, true, t == 0)) ++stillRequests;
    EXPECT_LE(stillRequests, 101);
    peers::PreviewPacer stopped;
    int64_t t = 0;
    for (int i = 0; i < 20; ++i, t += 100) stopped.Next(t, true, true);
    int64_t longest = 0;
    for (int64_t at = t; at < t + 10000;) {
        const int64_t wait = stopped.Next(at, true, false);
        longest = std::max(longest, wait);
        at += wait;
    }
    EXPECT_EQ(longest, 250);

    // A rate the user set is kept as it is.
    peers::PreviewPacer fixed(4);
    EXPECT_EQ(fixed.Next(0, false, false), 250);
    EXPECT_EQ(fixed.Next(250, true, true), 250);
    EXPECT_EQ(fixed.Next(500, true, false), 250);
}

// The device goes away in the middle of a capture (its channel closed by the service): the client
// ends the capture at once and says so.
TEST_F(EnrolmentClientTest, DeviceClosedDuringCapture) {
    OpenDevice();
    // Once the client is on the preview channel, which it opens only after the start's answer.
    std::thread unplug([this] {
        for (int i = 0; i < 4000 && device->GetPreviewSocket().GetConnectedChannelCount() == 0; ++i)
            std::this_thread::sleep_for(5ms);
        device->Close();
    });
    peers::CaptureOptions options;
    options.timeoutMs = 60000;
    const peers::CaptureResult result = client.Capture(options);
    unplug.join();
    EXPECT_EQ(result.startReason, "Success");
    EXPECT_TRUE(result.deviceClosed);
    EXPECT_FALSE(result.completed);
}

// A preview answer that comes after the next request went out: a preview fetch takes it, a fetch
// of one request's own answer skips it; the bytes after an answer wait for the next fetch.
TEST(FetchImageRecord, LateAnswersOfEarlierRequests) {
    for (const bool anyAnswer : {true, false}) {
        SCOPED_TRACE(anyAnswer);
        XmlListener listener;
        XmlPeer client;
        ASSERT_TRUE(client.Connect(listener.port()));
        XmlPeer server(listener.Accept());
        const std::vector<uint8_t> early = {1, 2, 3}, own = {4, 5};
        std::vector<uint8_t> answers, second;
        ASSERT_TRUE(image_messages::EncodeResponse("F0", early.data(), early.size(), answers));
        ASSERT_TRUE(image_messages::EncodeResponse("F1", own.data(), own.size(), second));
        answers.insert(answers.end(), second.begin(), second.end());
        // Both answers wait on the connection when the request of F1 goes out.
        ASSERT_TRUE(server.Send(std::string(answers.begin(), answers.end())));
        std::string carry;
        EXPECT_EQ(peers::FetchImageRecord(client, 1, "F1", 1000, &carry, anyAnswer), anyAnswer ? early : own);
        // What was read past the answer is kept for the next fetch.
        EXPECT_EQ(peers::FetchImageRecord(client, 1, "F1", 100, &carry, anyAnswer),
                  anyAnswer ? own : std::vector<uint8_t>{});
    }
}

// Image answers read without asking are taken once whole, in order, whatever form their length
// has: the bytes of one not yet whole (its header included) wait for the next read, and bytes that
// are no answer are dropped.
TEST(TakeImageAnswers, WholeAnswersInOrder) {
    XmlListener listener;
    XmlPeer client;
    ASSERT_TRUE(client.Connect(listener.port()));
    XmlPeer server(listener.Accept());
    std::string carry;
    // What TakeImageAnswers gives once the bytes sent have come (or after a second when none do).
    const auto takeAfter = [&](const std::string& bytes, size_t expected) {
        EXPECT_TRUE(server.Send(bytes));
        std::vector<std::vector<uint8_t>> records;
        for (int polls = 0; polls < 100; ++polls) {
            for (auto& record : peers::TakeImageAnswers(client, carry)) records.push_back(std::move(record));
            if (records.size() >= expected && (expected > 0 || polls >= 10)) break;
            std::this_thread::sleep_for(10ms);
        }
        return records;
    };
    // Contents of up to 127 bytes have their length in the header's second byte; longer ones in
    // one, two or three bytes after it.
    for (const size_t size : {3, 200, 1000, 70000}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> first(size, 1), second(size, 2);
        std::vector<uint8_t> a, b;
        ASSERT_TRUE(image_messages::EncodeResponse("F1", first.data(), first.size(), a));
        ASSERT_TRUE(image_messages::EncodeResponse("F2", second.data(), second.size(), b));
        const std::string bytes = std::string(a.begin(), a.end()) + std::string(b.begin(), b.end());
        // The first answer and the start of the second's header; the rest of the second but its
        // last byte; that byte.
        EXPECT_EQ(takeAfter(bytes.substr(0, a.size() + 2), 1), std::vector<std::vector<uint8_t>>{first});
        EXPECT_EQ(carry.size(), 2u);
        EXPECT_TRUE(takeAfter(bytes.substr(a.size() + 2, b.size() - 3), 0).empty());
        EXPECT_EQ(takeAfter(bytes.substr(bytes.size() - 1), 1), std::vector<std::vector<uint8_t>>{second});
        EXPECT_TRUE(carry.empty());
    }
    EXPECT_TRUE(takeAfter("no answer", 0).empty());
    EXPECT_TRUE(carry.empty());
    // A whole SEQUENCE that holds a BOOLEAN where the answer begins with its message type.
    EXPECT_TRUE(takeAfter(std::string("\x30\x03\x01\x01\xFF", 5), 0).empty());
    EXPECT_TRUE(carry.empty());
}

// The length of an answer, as its DER header tells it once whole: in the header's second byte up to
// 127, else in the one to four bytes that byte counts. Bytes that begin no SEQUENCE, or a length of
// another form, are there for the decoder to judge.
TEST(TakeImageAnswers, AnswerLengthFromTheHeader) {
    const struct {
        std::string bytes;
        size_t length;
    } table[] = {
        {"", 0},
        {"\x30", 0},
        {"\x30\x05", 7},
        {"\x30\x7F", 129},
        {"\x30\x81", 0},
        {"\x30\x81\xC8", 203},
        {"\x30\x82\x01", 0},
        {std::string("\x30\x82\x01\x00", 4), 260},
        {std::string("\x30\x83\x01\x00\x00", 5), 65541},
        {std::string("\x30\x84\x01\x00\x00\x00", 6), 16777222},
        {"\x30\x80xyz", 5},                                    // indefinite length
        {std::string("\x30\x85\x00\x00\x00\x00\x10", 7), 7},  // five length bytes
        {"no", 2},
        {"\x31\x05", 2},  // a SET
    };
    for (const auto& row : table) EXPECT_EQ(peers::ImageAnswerLength(row.bytes), row.length) << row.bytes.size();
}

namespace {

// Sends all of `bytes` on `fd`, as the service's channels send: false when the peer took nothing
// for their send time-out.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kNetDefaultSendTimeoutMs) <= 0) return false;
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string CommandAnswer(const std::string& requestId, const std::string& more = "") {
    return "<DeviceCommandResponse requestId=\"" + requestId +
           "\"><Return value=\"Success\" failureReason=\"Success\"/>" + more + "</DeviceCommandResponse>";
}

}  // namespace

// The service's side of a capture played by the test: the preview requests the client has out when
// it sends its force or stop are answered first, as the service does (it sends a preview and ends
// the capture under one lock), one answer larger than the connection holds. The client reads them
// while it waits for its answer, and the capture ends. A client that left them unread held each
// send until the service's send time-out (10 s) gave it up, and the end of the capture after it.
TEST(EnrolmentClientPreviews, AnswersOutWhenAForceOrStopGoesAreRead) {
    const std::vector<uint8_t> large(8 << 20, 0x5A);
    for (const bool force : {true, false}) {
        SCOPED_TRACE(force ? "force" : "stop");
        XmlListener deviceListener, previewListener, resultListener;
        peers::CEnrolmentClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1:" + std::to_string(deviceListener.port())));
        peers::CaptureOptions options;
        (force ? options.forceAfterFrames : options.stopAfterFrames) = 1;
        options.timeoutMs = 30000;
        auto capture = std::async(std::launch::async, [&] { return client.Capture(options); });

        XmlPeer device(deviceListener.Accept(10000));
        std::string document = device.Read(10000);
        ASSERT_TRUE(peers::HasElement(document, "Subscribe")) << document;
        ASSERT_TRUE(device.Send(CommandAnswer(RequestIdOf(document))));
        document = device.Read(10000);
        ASSERT_TRUE(peers::HasElement(document, "StartCapture")) << document;
        ASSERT_TRUE(device.Send(CommandAnswer(RequestIdOf(document), "<Video videoURI=\"127.0.0.1:" +
                                                                         std::to_string(previewListener.port()) + "\"/>")));
        XmlPeer preview(previewListener.Accept(10000));
        ASSERT_GE(preview.fd(), 0);

        // The first requests are left unanswered (the service has no preview yet, or is slow to
        // send it), the third answered: the client then sends its force or stop.
        image_messages::RequestAssembler assembler;
        std::vector<std::string> ids;
        const auto readRequests = [&](int waitMs) {
            pollfd p{preview.fd(), POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) return;
            uint8_t chunk[4096];
            const ssize_t n = ::recv(preview.fd(), chunk, sizeof chunk, 0);
            if (n <= 0) return;
            for (const auto& request : assembler.Feed(chunk, static_cast<size_t>(n)).requests)
                ids.push_back(request.requestId);
        };
        while (ids.size() < 3) {
            const size_t before = ids.size();
            readRequests(10000);
            ASSERT_GT(ids.size(), before) << "the client stopped asking for previews";
        }
        const std::vector<uint8_t> small = {7, 7, 7};
        std::vector<uint8_t> answer;
        ASSERT_TRUE(image_messages::EncodeResponse(ids[2], small.data(), small.size(), answer));
        ASSERT_TRUE(SendAll(preview.fd(), answer));
        const std::string awaited = force ? "<ForceCapture" : "<StopCapture";
        do {
            document = device.Read(10000);
        } while (!document.empty() && document.find(awaited) == std::string::npos);
        ASSERT_FALSE(document.empty()) << "no " << awaited << " came";
        const std::string commandId = RequestIdOf(document);
        readRequests(100);  // a request sent just before the force or stop

        // Every request still out is answered before the answer of the force or stop, the first of
        // them with 8 MB.
        bool taken = true;
        for (size_t i = 0; i < ids.size() && taken; ++i) {
            if (i == 2) continue;
            const std::vector<uint8_t>& record = i == 0 ? large : small;
            ASSERT_TRUE(image_messages::EncodeResponse(ids[i], record.data(), record.size(), answer));
            taken = SendAll(preview.fd(), answer);
        }
        EXPECT_TRUE(taken) << "a preview answer the client left unread for the service's send time-out";
        if (force) {
            ASSERT_TRUE(device.Send("<DeviceEventRequest requestId=\"E1\"><CaptureComplete sampleURI=\"127.0.0.1:" +
                                    std::to_string(resultListener.port()) + "\"/></DeviceEventRequest>"));
        }
        ASSERT_TRUE(device.Send(CommandAnswer(commandId)));
        if (force) {
            XmlPeer sample(resultListener.Accept(10000));
            ASSERT_GE(sample.fd(), 0);
            image_messages::RequestAssembler sampleRequests;
            std::vector<image_messages::DecodedRequest> asked;
            for (int polls = 0; polls < 100 && asked.empty(); ++polls) {
                pollfd p{sample.fd(), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                uint8_t chunk[256];
                const ssize_t n = ::recv(sample.fd(), chunk, sizeof chunk, 0);
                if (n <= 0) break;
                asked = sampleRequests.Feed(chunk, static_cast<size_t>(n)).requests;
            }
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].requestCode, 0);  // GetSample
            ASSERT_TRUE(image_messages::EncodeResponse(asked[0].requestId, small.data(), small.size(), answer));
            ASSERT_TRUE(SendAll(sample.fd(), answer));
            EXPECT_EQ(RequestIdOf(device.Read(10000)), "E1");  // the acknowledgement
        }
        const peers::CaptureResult result = capture.get();
        EXPECT_GE(result.previews, 1);
        EXPECT_EQ(force ? result.forceReason : result.stopReason, "Success");
        EXPECT_EQ(result.completed, force);
        if (force) {
            EXPECT_EQ(result.sample, small);
        }
    }
}
