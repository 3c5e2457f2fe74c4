#pragma once
// The service's TCP listener for its controller: VdmCommandRequest commands (configuration keys,
// start, stop, restart and calibration of a device) answered with VdmCommandResponse, and
// VdmEventRequest events about the configuration, the devices, their clients and the Device
// Manager, acknowledged by VdmEventResponse. Everything received is handled on the socket thread,
// but for a device calibration, which may take some 20 s: it runs on a thread of its own, one at a
// time in the order asked, and is answered when it ends, so that the channel serves the
// controller's other requests (a Stop) meanwhile.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <xercesc/dom/DOMDocument.hpp>

#include "BaseNavikVdm.h"
#include "xml/XmlSocketController.h"

class CSocketConfig : public CXmlSocketController {
public:
    explicit CSocketConfig(const std::string& name);
    ~CSocketConfig() override;

    bool LoadSchemas() override;
    // Closes the channel: from then on nothing more is said to a controller (a sender returns
    // false and logs nothing), also by a sender that was about to send as the channel closed. With
    // `join`, waits for the socket thread and for a calibration that runs (calibrations asked and
    // not begun are dropped).
    void Close(int join) override;
    void ProcessNewRemoteConnection(int channel) override;
    void ProcessSocketCloseEvent(int channel) override;
    void ProcessSocketErrorEvent(int channel) override;
    void ProcessReceivedDataNormal(int channel, char* data, int length) override;

    // Each returns true when the message was handed to the socket; false with no controller.
    bool SendVdmCommandResponse(const std::string& requestId, const std::string& value,
                                const std::string& failureReason, MessageId messageId);
    bool SendConfigVdmEventRequest(const std::map<std::string, std::string>& config);
    bool SendDeviceVdmInfoEventRequest(int deviceType, const std::string& deviceModel, const std::string& deviceURI,
                                       bool isDeviceConnecting, bool isStartDeviceFailed);
    bool SendDeviceVdmRemovalEventRequest(int deviceType, const std::string& deviceModel);
    bool SendDeviceVdmClientEventRequest(int deviceType, const std::string& deviceModel, const std::string& clientURI);
    bool SendDeviceManagerVdmEventRequest(const std::string& deviceManagerURI);

    void SetOwner(CBaseNavikVdm* owner) { pVdm.store(owner); }
    int GetControllerChannel() const { return nControllerChannel.load(); }

    // Most configuration pairs one command may carry; more are refused as an invalid value.
    static constexpr size_t kMaxConfigPairs = 64;

    // Reply words of a command result: -1..-4 a failure word, anything else "Success".
    static const char* FailureReasonOf(int commandResult);
    // Whether a configuration pair may be written to the configuration file: a key or value that
    // would break the file's lines (line ends, control characters, '=' or '#' in a key, '#' in a
    // value, a line longer than the reader takes) is refused. The value is the trimmed one.
    static bool IsWritableConfigPair(const std::string& key, const std::string& value);

private:
    bool HandleDocument(const std::string& rootTag, const xercesc::DOMElement* root) override;
    void ParseVdmCommandRequest(const xercesc::DOMElement* root);
    void ParseVdmEventResponse(const xercesc::DOMElement* root);
    // Starts an event with a new requestId; false (logged) with no DOM implementation.
    bool StartEvent(const char* op, CXmlMessage& message, int module, std::string& requestId);
    // The controller is on `channel` (a connection, or what it sent), unless the endpoint has closed.
    void NoteController(int channel);
    // Sends on the controller channel; with `onlyConnection` (not -1), only while the controller
    // connected then is still the one connected.
    bool SendMessage(const char* op, xercesc::DOMDocument* document, const std::string& requestId,
                     MessageId messageId, bool isResponse, int module, int failureLevel,
                     int64_t onlyConnection = -1);
    // SendVdmCommandResponse to the controller of `onlyConnection` only (-1: the one of the moment).
    bool SendResponse(const std::string& requestId, const std::string& value, const std::string& failureReason,
                      MessageId messageId, int64_t onlyConnection);
    // The command's answer, from its CommandResult, to the controller that asked (`connection`);
    // nothing when that controller has gone.
    bool AnswerCommand(int64_t connection, const std::string& requestId, int commandResult);
    // A calibration asked: run and answered by the calibration thread (started when none runs).
    void AskCalibration(int64_t connection, const std::string& requestId, int deviceType);
    void RunCalibrations(uint64_t run);
    // Ends the calibration thread once its calibration, if any, has ended.
    void EndCalibrations();
    // Builds and sends an event with one Device element holding one child; false with no
    // controller.
    bool SendDeviceEvent(const char* op, int deviceType, const std::string& deviceModel, const char* childName,
                         MessageId messageId, const std::map<std::string, std::string>& attributes,
                         const char* const* attributeOrder, size_t attributeCount);

    std::atomic<int> nControllerChannel{-1};
    // Controllers connected so far, counted as each connects; written with sendMutex held
    // exclusively (with the channel it connected on), so that a sender holding it shared that finds
    // the count it expects sends to that controller.
    int64_t controllerConnection = 0;
    std::atomic<CBaseNavikVdm*> pVdm{nullptr};
    // Held shared by a sender from its look at the controller channel to the end of its send, and
    // exclusively by Close while it forgets the controller: no send begins on a closing channel.
    std::shared_mutex sendMutex;

    // Calibrations asked and not begun, in order, and the thread that runs them.
    // Invariant (under calibrationMutex): a thread runs (`calibrator` joinable) from the first
    // calibration asked until EndCalibrations, which begins the next `calibratorRun`; it takes each
    // asked calibration off the front, runs it without the lock and answers it, and ends once the
    // run it began in is over (after the calibration it runs), whatever is asked after.
    struct AskedCalibration {
        int64_t connection;
        std::string requestId;
        int deviceType;
    };
    std::mutex calibrationMutex;
    std::condition_variable calibrationAsked;
    std::deque<AskedCalibration> calibrations;
    uint64_t calibratorRun = 0;
    std::thread calibrator;
};
