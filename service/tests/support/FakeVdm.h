#pragma once
// A core object double: records what the channels and devices call and answers as scripted.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "CallLog.h"

#include "BaseNavikVdm.h"
#include "xml/XmlMessage.h"

class FakeVdm : public CBaseNavikVdm {
public:
    int ProcessDmSocketCloseEventCallback() override { return Record("DmClose"); }
    int ProcessDmSocketErrorEventCallback() override { return Record("DmError"); }
    int ProcessDmConnectResponseCallback(const xercesc::DOMElement* element, MessageId answered) override {
        std::string text = "ConnectResponse";
        for (const char* name : {"apiVersion", "vendor", "dmName", "dmVersion", "heartBeat"}) {
            text += std::string(" ") + name + "=" + GetXmlAttribute(element, name);
        }
        return Record(text + " answering " + std::to_string(answered));
    }
    int ProcessDeviceLostEventCallback(int modality, int lockFlag) override {
        return Record("DeviceLost " + std::to_string(modality) + " " + std::to_string(lockFlag));
    }
    int ProcessControllerConnectedCallback() override { return Record("ControllerConnected"); }
    int SetVdmConfigCallback(const std::string& key, const std::string& value) override {
        return Record("Config " + key + "=" + value);
    }
    int StartDeviceCallback(int modality) override {
        Record("Start " + std::to_string(modality));
        return startResult;
    }
    int StopDeviceCallback(int modality, int hold) override {
        Record("Stop " + std::to_string(modality) + " " + std::to_string(hold));
        return stopResult;
    }
    int RestartDeviceCallback(int modality) override {
        Record("Restart " + std::to_string(modality));
        return restartResult;
    }
    int CalibrateDeviceCallback(int modality) override {
        Record("Calibrate " + std::to_string(modality));
        return calibrate ? calibrate(modality) : calibrateResult;
    }
    int ProcessDeviceClientConnectedCallback(int modality, const std::string& model,
                                             const std::string& clientURI) override {
        return Record("ClientConnected " + std::to_string(modality) + " " + model + " " + clientURI);
    }
    int ProcessDeviceClientGoneCallback(int modality, const std::string& model) override {
        return Record("ClientGone " + std::to_string(modality) + " " + model);
    }

    // Counted apart from the calls: a device reports every end of its capture.
    void CaptureEnded() override { captureEnds.fetch_add(1); }
    // Counted apart from the calls too: the other device's add, which a capture's start met, has
    // ended when `addEnded` says so.
    bool AwaitEndedAdd(int modality) override {
        endedAddAsked.store(modality);
        return addEnded.load();
    }
    // A device's meeting points run `meeting` (set while no device calls in), not recorded.
    void Meeting(const char* point) override {
        if (meeting) meeting(point);
    }

    std::vector<std::string> Calls() const { return log_.Calls(); }
    void ClearCalls() { log_.Clear(); }
    // Waits until `count` calls have been recorded in all.
    bool WaitForCalls(size_t count, int timeoutMs = peers::kComesMs) const { return log_.WaitFor(count, "", timeoutMs); }

    int startResult = 1;
    int stopResult = 1;
    int restartResult = 1;
    int calibrateResult = 0;
    std::atomic<int> captureEnds{0};
    std::atomic<bool> addEnded{false};
    std::atomic<int> endedAddAsked{-1};  // the modality AwaitEndedAdd was last asked about
    std::function<void(const std::string&)> meeting;
    // How the calibration answers; calibrateResult when empty.
    std::function<int(int modality)> calibrate;

private:
    int Record(const std::string& call) {
        log_.Record(call);
        return 1;
    }

    CallLog log_;
};
