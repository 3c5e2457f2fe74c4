/*
 * Runs the configuration socket endpoint: XML requests arrive from one controller, are checked and
 * passed to the owning CBaseNavikVdm, and answers and event requests go back on the controller's
 * channel. nControllerChannel holds that channel, or -1 when there is none. Senders read it while
 * holding sendMutex shared; Close and a new connection change it while holding sendMutex
 * exclusively, so no send is part-way through when it changes. controllerConnection counts
 * connections, and an answer tied to an older count is dropped. Calibrations queue to one worker
 * thread that answers each when it ends; calibratorRun marks the current worker, and
 * EndCalibrations retires it.
 */
#include "config/SocketConfig.h"

#include "platform/ThreadName.h"
#include "runtime/Log.h"
#include "runtime/RequestIds.h"
#include "runtime/StringUtils.h"
#include "xml/XmlMessage.h"

using namespace xercesc;

namespace {

// Longest configuration line the reader takes.
constexpr size_t kMaxConfigLine = 255;

// Picks the log module for an event answer from its message id. It relies on each device's ids
// from DeviceInfo to DeviceClient being contiguous in MessageId. Ids outside both ranges log under
// VDM_LOG_MAIN.
int ModuleOfEvent(MessageId id) {
    if (id >= MID_FingerprintConfigDeviceInfo && id <= MID_FingerprintConfigDeviceClient) return VDM_LOG_FINGERPRINT;
    if (id >= MID_IrisConfigDeviceInfo && id <= MID_IrisConfigDeviceClient) return VDM_LOG_IRIS;
    return VDM_LOG_MAIN;
}

// deviceType 0 selects the fingerprint id and 1 the iris id. Any other type, such as 2, yields
// MID_Unknown.
MessageId DeviceEventId(int deviceType, MessageId fingerprint, MessageId iris) {
    return deviceType == 0 ? fingerprint : deviceType == 1 ? iris : MID_Unknown;
}

// Flags C0 controls and DEL; a tab passes only when allowTab is set. Bytes from 0x80 up are read
// as unsigned, so they pass, and multibyte UTF-8 text is accepted.
bool HasControlCharacter(const std::string& text, bool allowTab) {
    for (unsigned char c : text) {
        if (c == 0x7F || (c < 0x20 && !(allowTab && c == '\t'))) return true;
    }
    return false;
}

}  // namespace

CSocketConfig::CSocketConfig(const std::string& name)
    : CXmlSocketController(name, VDM_LOG_MAIN, "CSocketConfig", "<Vdm", CXmlStreamAssembler::KeepLastFailedPiece) {
    // The qualified call runs this class's schema list, not an override.
    CSocketConfig::LoadSchemas();
}

CSocketConfig::~CSocketConfig() {
    // Joins the loop and the calibration worker before members are destroyed, since both use them.
    Close(1);
}

void CSocketConfig::Close(int join) {
    {
        // The sockets close and the loop is told to end (the endpoint stops running) while no
        // sender looks at the controller channel; the loop is waited for after, since a handler it
        // runs may be about to send.
        std::unique_lock guard(sendMutex);
        // Once this is -1, every later SendMessage returns false without sending.
        nControllerChannel.store(-1);
        CXmlSocketController::Close(0);
    }
    // With join 0 the loop is only told to stop: it is not waited for, and queued calibrations
    // stay.
    if (join == 0) return;
    // Must come before EndCalibrations: only the loop thread asks calibrations, so once it has
    // stopped, no new worker can start after the current one is retired.
    StopThread(1);
    // No request is handled any more: the calibration asked last has been asked.
    EndCalibrations();
}

void CSocketConfig::AskCalibration(int64_t connection, const std::string& requestId, int deviceType) {
    // The lock serializes the queue with RunCalibrations and EndCalibrations. The worker is
    // started lazily, on the first ask after construction or after EndCalibrations.
    std::lock_guard guard(calibrationMutex);
    calibrations.push_back({connection, requestId, deviceType});
    if (!calibrator.joinable())
        calibrator = platform::StartNamedThread("cfg-calibrate", [this, run = calibratorRun] { RunCalibrations(run); });
    calibrationAsked.notify_all();
}

void CSocketConfig::RunCalibrations(uint64_t run) {
    std::unique_lock guard(calibrationMutex);
    for (;;) {
        // Wakes for either work or retirement. Retirement wins, so entries still queued are never
        // answered.
        calibrationAsked.wait(guard, [this, run] { return run != calibratorRun || !calibrations.empty(); });
        if (run != calibratorRun) return;
        const AskedCalibration asked = calibrations.front();
        calibrations.pop_front();
        // The lock is released during the callback so that AskCalibration and EndCalibrations are
        // not held up by a long calibration.
        guard.unlock();
        CBaseNavikVdm* owner = pVdm.load();
        // With no owner the result is -2, which answers UnableToPerformRequest.
        const int result = owner != nullptr ? owner->CalibrateDeviceCallback(asked.deviceType) : -2;
        // Passes the connection recorded at ask time: if another controller has connected since,
        // SendMessage drops the answer.
        AnswerCommand(asked.connection, asked.requestId, result);
        guard.lock();
    }
}

void CSocketConfig::EndCalibrations() {
    std::thread ending;
    {
        std::lock_guard guard(calibrationMutex);
        // Bumping the generation, clearing the queue and taking the thread all happen under one
        // lock. A concurrent AskCalibration therefore either lands in the cleared queue or starts
        // a fresh worker with the new generation.
        ++calibratorRun;
        calibrations.clear();
        ending = std::move(calibrator);
    }
    calibrationAsked.notify_all();
    // Joined outside the lock: the worker needs calibrationMutex to wake and see the new
    // generation.
    if (ending.joinable()) ending.join();
}

void CSocketConfig::NoteController(int channel) {
    // Not once the endpoint has closed: a handler of the closing loop says nothing more.
    std::shared_lock guard(sendMutex);
    // Called for every received chunk, so the channel that last sent data becomes the controller.
    // The connection count is not changed here.
    if (IsRunning()) nControllerChannel.store(channel);
}

bool CSocketConfig::LoadSchemas() {
    // Cleared first, so a repeated call does not list each schema twice.
    schemaList.clear();
    schemaList.push_back(CUtilities::GetAppDataDir() + "/VdmEventResponse.xsd");
    schemaList.push_back(CUtilities::GetAppDataDir() + "/VdmCommandRequest.xsd");
    return true;
}

void CSocketConfig::ProcessNewRemoteConnection(int channel) {
    {
        // A new controller: what the one before it asked is answered to nobody.
        std::unique_lock guard(sendMutex);
        // The channel is taken and the count bumped only while the endpoint runs. Answers still
        // pending with the old count are then dropped in SendMessage.
        if (IsRunning()) {
            nControllerChannel.store(channel);
            ++controllerConnection;
        }
    }
    // Called after the exclusive hold ends, so any send made from it, which holds sendMutex
    // shared, cannot wait on this thread.
    if (CBaseNavikVdm* owner = pVdm.load()) owner->ProcessControllerConnectedCallback();
}

// Only the controller's own channel ends the link: a refused second connection is reported here
// too (with its own channel, or -1), and must not cut off the connected controller.
void CSocketConfig::ProcessSocketCloseEvent(int channel) {
    int expected = channel;
    // Clears the controller only if it is still this channel. For example, with controller 5, a
    // close on refused channel 7 leaves 5 in place.
    nControllerChannel.compare_exchange_strong(expected, -1);
}

void CSocketConfig::ProcessSocketErrorEvent(int channel) {
    int expected = channel;
    // Same rule as a close: only the controller's own channel is cleared.
    nControllerChannel.compare_exchange_strong(expected, -1);
}

const char* CSocketConfig::FailureReasonOf(int commandResult) {
    switch (commandResult) {
        case -1: return "InvalidRequest_ParameterValueInvalid";
        case -2: return "UnableToPerformRequest";
        case -3: return "InvalidRequest_CaptureAlreadyInProgress";
        case -4: return "Aborted";
        // 0, and any value not listed, maps to Success.
        default: return "Success";
    }
}

bool CSocketConfig::IsWritableConfigPair(const std::string& key, const std::string& value) {
    // Keys must be non-empty and must not hold tabs, other controls, '=' or '#'.
    if (key.empty() || HasControlCharacter(key, false) || key.find_first_of("=#") != std::string::npos) return false;
    // Leading or trailing spaces and a leading quote are refused in keys.
    if (key.front() == ' ' || key.back() == ' ' || key.front() == '"') return false;
    if (HasControlCharacter(value, true) || value.find('#') != std::string::npos) return false;
    // For example, a 10-character key with a 242-character value makes 255 and passes; a
    // 243-character value makes 256 and is refused.
    return key.size() + 3 + value.size() <= kMaxConfigLine;  // written as key " = " value
}

// --- sending -------------------------------------------------------------------------------------

bool CSocketConfig::SendMessage(const char* op, DOMDocument* document, const std::string& requestId,
                                MessageId messageId, bool isResponse, int module, int failureLevel,
                                int64_t onlyConnection) {
    // A channel that closed after the sender looked at it is no failure to report: nothing is said.
    std::shared_lock guard(sendMutex);
    const int channel = nControllerChannel.load();
    // onlyConnection -1 sends to whichever controller is connected. Any other value must equal the
    // current count, so an answer for connection 3 is dropped after a new controller has made it
    // 4.
    if (channel < 0 || (onlyConnection != -1 && onlyConnection != controllerConnection)) return false;
    // SendXml returns 0 on success.
    return SendXml({op, CUtilities::GetCommandName(messageId), module, LOGLEVEL_DBG1, failureLevel, true, ""}, channel,
                   document, requestId, messageId, isResponse) == 0;
}

bool CSocketConfig::StartEvent(const char* op, CXmlMessage& message, int module, std::string& requestId) {
    if (!CheckMessage(message, op, module, LOGLEVEL_WARNING)) return false;
    // Each event gets a fresh request id. It is returned through requestId so the caller can pass
    // it on to SendMessage.
    requestId = GenerateRequestId();
    SetXmlAttribute(message.Root(), "requestId", requestId);
    return true;
}

bool CSocketConfig::SendVdmCommandResponse(const std::string& requestId, const std::string& value,
                                           const std::string& failureReason, MessageId messageId) {
    // -1 allows any connection: used when the answer is not tied to the asking controller.
    return SendResponse(requestId, value, failureReason, messageId, -1);
}

bool CSocketConfig::SendResponse(const std::string& requestId, const std::string& value,
                                 const std::string& failureReason, MessageId messageId, int64_t onlyConnection) {
    const char* op = "CSocketConfig::SendVdmCommandResponse";
    // Early check to skip building the document. SendMessage checks again under the lock.
    if (nControllerChannel.load() < 0) return false;
    CXmlMessage message("VdmCommandResponse");
    if (!CheckMessage(message, op, VDM_LOG_MAIN, LOGLEVEL_WARNING)) return false;
    SetXmlAttribute(message.Root(), "requestId", requestId);
    DOMElement* ret = message.Add(message.Root(), "Return");
    SetXmlAttribute(ret, "value", value);
    SetXmlAttribute(ret, "failureReason", failureReason);
    return SendMessage(op, message.Document(), requestId, messageId, true, VDM_LOG_MAIN, LOGLEVEL_WARNING,
                       onlyConnection);
}

bool CSocketConfig::AnswerCommand(int64_t connection, const std::string& requestId, int commandResult) {
    const char* reason = FailureReasonOf(commandResult);
    // The value is chosen from the reason text. For example, -3 gives value Failure and reason
    // InvalidRequest_CaptureAlreadyInProgress, while 0 gives Success twice.
    return SendResponse(requestId, std::string(reason) == "Success" ? "Success" : "Failure", reason, MID_VdmCommand,
                        connection);
}

bool CSocketConfig::SendConfigVdmEventRequest(const std::map<std::string, std::string>& config) {
    const char* op = "CSocketConfig::SendConfigVdmEventRequest";
    if (nControllerChannel.load() < 0) return false;
    CXmlMessage message("VdmEventRequest");
    std::string requestId;
    if (!StartEvent(op, message, VDM_LOG_MAIN, requestId)) return false;
    // One Config element per entry, in the map's sorted key order. An empty map sends a request
    // with no Config elements.
    for (const auto& [key, value] : config) {
        DOMElement* element = message.Add(message.Root(), "Config");
        SetXmlAttribute(element, "key", key);
        SetXmlAttribute(element, "value", value);
    }
    return SendMessage(op, message.Document(), requestId, MID_Config, false, VDM_LOG_MAIN, LOGLEVEL_WARNING);
}

bool CSocketConfig::SendDeviceEvent(const char* op, int deviceType, const std::string& deviceModel,
                                    const char* childName, MessageId messageId,
                                    const std::map<std::string, std::string>& attributes,
                                    const char* const* attributeOrder, size_t attributeCount) {
    if (nControllerChannel.load() < 0) return false;
    const int module = VdmLogModuleOf(deviceType);
    CXmlMessage message("VdmEventRequest");
    std::string requestId;
    if (!StartEvent(op, message, module, requestId)) return false;
    DOMElement* device = message.Add(message.Root(), "Device");
    SetXmlAttribute(device, "deviceType", std::to_string(deviceType));
    SetXmlAttribute(device, "deviceModel", deviceModel);
    DOMElement* child = message.Add(device, childName);
    for (size_t i = 0; i < attributeCount; ++i) {
        // Attributes follow attributeOrder, not map order. Every name in attributeOrder must be a
        // key of attributes, or at() throws std::out_of_range.
        SetXmlAttribute(child, attributeOrder[i], attributes.at(attributeOrder[i]));
    }
    // Device event failures are logged at error level, unlike the warning level of the other
    // senders.
    return SendMessage(op, message.Document(), requestId, messageId, false, module, LOGLEVEL_ERROR);
}

bool CSocketConfig::SendDeviceVdmInfoEventRequest(int deviceType, const std::string& deviceModel,
                                                  const std::string& deviceURI, bool isDeviceConnecting,
                                                  bool isStartDeviceFailed) {
    // Fixes the attribute order in the XML. The flags are written as "true" or "false".
    static const char* const kOrder[] = {"deviceURI", "isDeviceConnecting", "isStartDeviceFailed"};
    return SendDeviceEvent("CSocketConfig::SendDeviceVdmInfoEventRequest", deviceType, deviceModel, "DeviceInfo",
                           DeviceEventId(deviceType, MID_FingerprintConfigDeviceInfo, MID_IrisConfigDeviceInfo),
                           {{"deviceURI", deviceURI},
                            {"isDeviceConnecting", isDeviceConnecting ? "true" : "false"},
                            {"isStartDeviceFailed", isStartDeviceFailed ? "true" : "false"}},
                           kOrder, 3);
}

bool CSocketConfig::SendDeviceVdmRemovalEventRequest(int deviceType, const std::string& deviceModel) {
    // An empty Removal child: with a count of 0 the attribute loop never runs, so the null order
    // is never read.
    return SendDeviceEvent("CSocketConfig::SendDeviceVdmRemovalEventRequest", deviceType, deviceModel, "Removal",
                           DeviceEventId(deviceType, MID_FingerprintConfigDeviceRemoval, MID_IrisConfigDeviceRemoval),
                           {}, nullptr, 0);
}

bool CSocketConfig::SendDeviceVdmClientEventRequest(int deviceType, const std::string& deviceModel,
                                                    const std::string& clientURI) {
    static const char* const kOrder[] = {"clientURI"};
    return SendDeviceEvent("CSocketConfig::SendDeviceVdmClientEventRequest", deviceType, deviceModel, "Client",
                           DeviceEventId(deviceType, MID_FingerprintConfigDeviceClient, MID_IrisConfigDeviceClient),
                           {{"clientURI", clientURI}}, kOrder, 1);
}

bool CSocketConfig::SendDeviceManagerVdmEventRequest(const std::string& deviceManagerURI) {
    const char* op = "CSocketConfig::SendDeviceManagerVdmEventRequest";
    if (nControllerChannel.load() < 0) return false;
    CXmlMessage message("VdmEventRequest");
    std::string requestId;
    if (!StartEvent(op, message, VDM_LOG_MAIN, requestId)) return false;
    // Unlike device events, this carries no Device element, only one DeviceManager child.
    SetXmlAttribute(message.Add(message.Root(), "DeviceManager"), "deviceManagerURI", deviceManagerURI);
    return SendMessage(op, message.Document(), requestId, MID_ConfigDeviceManager, false, VDM_LOG_MAIN,
                       LOGLEVEL_WARNING);
}

// --- receiving -----------------------------------------------------------------------------------

void CSocketConfig::ProcessReceivedDataNormal(int channel, char* data, int length) {
    // Noted before parsing, so handlers run by ReceiveXml already see this channel as the
    // controller.
    NoteController(channel);
    ReceiveXml(data, length);
}

bool CSocketConfig::HandleDocument(const std::string& rootTag, const DOMElement* root) {
    if (rootTag == "VdmCommandRequest") {
        ParseVdmCommandRequest(root);
    } else if (rootTag == "VdmEventResponse") {
        ParseVdmEventResponse(root);
    } else {
        // Any other root tag is reported back as unhandled.
        return false;
    }
    return true;
}

void CSocketConfig::ParseVdmCommandRequest(const DOMElement* root) {
    const char* op = "CSocketConfig::ParseVdmCommandRequest";
    const std::string requestId = GetXmlAttribute(root, "requestId");
    const int channel = nControllerChannel.load();
    // The controller that asks (only this thread counts them).
    const int64_t connection = controllerConnection;
    std::string remote;
    const ReceivedId recorded = RecordReceivedRequestId(channel, requestId, MID_VdmCommand, &remote);
    // When the endpoint has closed, the request is dropped without an answer.
    if (recorded == ReceivedId::Closed) return;
    if (recorded == ReceivedId::Repeated) {
        TSK_LOG(LOGLEVEL_ERROR, VDM_LOG_MAIN, op << GetLogPrefix() << " The received requestId is already exist.");
        // A repeated id is refused at once: no pair is applied and no device command is run.
        SendVdmCommandResponse(requestId, "Failure", "InvalidRequest_ParameterValueInvalid", MID_Unknown);
        return;
    }

    CBaseNavikVdm* owner = pVdm.load();
    // 0 stands for Success until a step fails.
    int commandResult = 0;
    std::vector<DOMElement*> configs = GetXmlElementsByTagName(root, "Config");
    if (!configs.empty()) {
        TSK_LOG(LOGLEVEL_DBG1, VDM_LOG_MAIN,
                op << GetLogPrefix() << " Received \"Config\" request with requestId: " << requestId << " from "
                   << remote);
    }
    // Every pair rewrites the configuration file: a request asking for more pairs than the
    // service has settings is refused whole, as an invalid value.
    if (configs.size() > kMaxConfigPairs) {
        TSK_LOG(LOGLEVEL_WARNING, VDM_LOG_MAIN,
                op << GetLogPrefix() << " Refused " << configs.size() << " configuration pairs in one request, at most "
                   << kMaxConfigPairs << " are taken.");
        // Only the pairs are skipped; a Device command in the same request still runs.
        configs.clear();
        commandResult = -1;
    }
    for (const DOMElement* config : configs) {
        const std::string key = GetXmlAttribute(config, "key");
        std::string value = GetXmlAttribute(config, "value");
        // Only the value is trimmed. A key with edge spaces is refused by IsWritableConfigPair
        // below.
        Trim(value);
        if (value.empty()) {
            // An empty value fails the request, but the remaining pairs are still applied.
            commandResult = -1;
            continue;
        }
        // A pair that would add or break lines of the configuration file is refused like an empty
        // value; the other pairs are still applied.
        if (!IsWritableConfigPair(key, value)) {
            TSK_LOG(LOGLEVEL_WARNING, VDM_LOG_MAIN,
                    op << GetLogPrefix() << " Refused configuration key or value that cannot be stored, key length: "
                       << key.size() << ", value length: " << value.size() << ".");
            commandResult = -1;
            continue;
        }
        if (owner != nullptr) owner->SetVdmConfigCallback(key, value);
    }

    std::vector<DOMElement*> devices = GetXmlElementsByTagName(root, "Device");
    // Only a request with exactly one Device element runs a command. With zero or several, the
    // answer carries the configuration result alone.
    if (devices.size() == 1) {
        const DOMElement* device = devices.front();
        const int deviceType = ParseDecimal(GetXmlAttribute(device, "deviceType"));
        const std::string deviceModel = GetXmlAttribute(device, "deviceModel");
        const std::string command = GetXmlTagName(device->getFirstElementChild());
        static const struct {
            const char* command;
            const char* name;
        } kCommands[] = {{"Start", "StartDevice"}, {"Stop", "StopDevice"}, {"Restart", "RestartDevice"},
                         {"Calibration", "CalibrateDevice"}};
        for (const auto& known : kCommands) {
            // An unknown command tag matches nothing, so nothing is logged and the result is left
            // unchanged.
            if (command != known.command) continue;
            TSK_LOG(LOGLEVEL_DBG1, VdmLogModuleOf(deviceType),
                    op << GetLogPrefix() << " Received \"" << known.name << "\" request for " << deviceModel
                       << " with requestId: " << requestId << " from " << remote);
            if (owner == nullptr) {
                commandResult = -2;
            } else if (command == "Start") {
                // These callbacks return 0 on failure. -2 overrides an earlier -1 from a
                // configuration pair, so a bad pair together with a failed Start answers
                // UnableToPerformRequest.
                if (owner->StartDeviceCallback(deviceType) == 0) commandResult = -2;
            } else if (command == "Stop") {
                if (owner->StopDeviceCallback(deviceType, 1) == 0) commandResult = -2;
            } else if (command == "Restart") {
                if (owner->RestartDeviceCallback(deviceType) == 0) commandResult = -2;
            } else {
                // Its result alone is the answer, sent when the calibration ends.
                AskCalibration(connection, requestId, deviceType);
                return;
            }
            break;
        }
    }

    // Answers configuration-only requests and finished device commands, limited to the connection
    // captured above.
    AnswerCommand(connection, requestId, commandResult);
}

void CSocketConfig::ParseVdmEventResponse(const DOMElement* root) {
    // Every event answer is logged at DBG1, under the module that ModuleOfEvent picks for its id.
    const AnswerLog log{"CSocketConfig::ParseVdmEventResponse", ModuleOfEvent,
                        [](MessageId) { return LOGLEVEL_DBG1; }};
    MessageId kind = MID_Unknown;
    bool recorded = false;
    // The answer is read against the current controller channel. The kind and whether it was
    // recorded come back through the last two arguments.
    ReadAnswer(log, nControllerChannel.load(), root, kind, recorded);
}
