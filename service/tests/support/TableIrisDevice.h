#pragma once
// An iris device for the core object's tests, over the iris function table (the scripted iris
// library), with what the core object relies on: connect, channels, Arrival body, calibration, the
// lost report. It refuses every capture once the capture interlock lets it begin, unless a
// subclass begins one.

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "FakeZarn.h"
#include "device/IDevice.h"
#include "device/IrisDeviceBase.h"
#include "device/ZarnApi.h"

using fakezarn::FakeFpLibrary;
using fakezarn::FakeIrisLibrary;
using fakezarn::StreamRecord;

// An iris device over the iris function table with what the core object relies on: connect,
// channels, Arrival body, calibration, the lost report; it serves no capture.
class TableIrisDevice : public IDevice, public CIrisDeviceBase {
public:
    TableIrisDevice(const std::string& vdmName, CBaseNavikVdm* owner)
        : CIrisDeviceBase(vdmName, owner, "CIrisDevice", "Iris Device Socket", "Iris Preview Socket",
                          "Iris Result Socket", VDM_LOG_IRIS) {
        AttachChannels(this);
        capabilities.modality = "TwoIris";
    }
    ~TableIrisDevice() override {
        if (IsOpen() != 0) Close();
    }
    int Open() override { return OpenUnderDeviceLock(); }
    int Close() override {
        return CloseUnderDeviceLock([] { IrisApi().Zarn_IRIS_Main_DeInitialize(); }, "iris-close");
    }
    // As the iris device's: the capturing word follows the state, and its end is reported.
    int SetState(int state) override { return SetStateFor(kIrisSide, state); }
    // As the iris device's: stops a running capture and sets the ready state.
    int CloseImageChannels(int stopCapture) override { return CloseCaptureChannels(stopCapture, {}); }
    // The scanner streams: it initialises, calibrates or captures, or a capture mode set (a put-back
    // exposure) left its stream running.
    static bool ScannerStreams() {
        return StreamRecord::Instance().Streams(StreamRecord::kScanner) || FakeFpLibrary::Instance().ModeStreams();
    }
    int Connect() override {
        scannerInitialisationsAtConnect.store(FakeFpLibrary::Instance().Count("Zarn_Main_Initialize"));
        const ZarnIrisApi& api = IrisApi();
        api.Zarn_IRIS_Main_DeInitialize();
        if (api.Zarn_IRIS_Main_Initialize() != 0) return 0;
        api.Zarn_IRIS_Capture_RegisterCallbackDeviceIsConnected(&OnConnected, this);
        return GetDeviceInfo() != 0 && GetApiVersion() != 0;
    }
    int CalibrateDevice() override {
        scannerStreamingAtCalibration.store(ScannerStreams() ? 1 : 0);
        owner->statusLock.lock();
        owner->captureInterlock.irisCalibrating = 1;
        owner->statusLock.unlock();
        const int rc = IrisApi().Zarn_IRIS_Capture_Calibration(3);
        owner->statusLock.lock();
        owner->captureInterlock.irisCalibrating = 0;
        owner->statusLock.unlock();
        owner->CaptureEnded();
        return rc == 0 ? 1 : 0;
    }
    int GetApiVersion() override {
        ZarnApiVersion version{};
        if (IrisApi().Zarn_IRIS_Main_GetAPIVersion(&version) != 0) return 0;
        StoreApiVersion(version);
        return 1;
    }
    int GetDeviceInfo() override {
        ZarnDeviceInfo info{};
        if (IrisApi().Zarn_IRIS_Main_GetDeviceInfo(&info) != 0) return 0;
        StoreDeviceInfo(info);
        return 1;
    }
    int StartCapture(int, std::string& reason) override { return Refuse(reason); }
    int ForceCapture(std::string& reason) override { return Refuse(reason); }
    int StopCapture(std::string& reason) override { return Refuse(reason); }
    void StopCaptureIgnoreError() override { SetState(DEVICE_STATE_READY); }
    int SetMissingBiometric(const std::string&) override { return 0; }

    int ProcessSubscribeCallback(const xercesc::DOMElement*, const std::string&, std::string& reason,
                                 std::map<int, int>&) override { return Refuse(reason); }
    // Through the capture interlock of every device and the iris device's own start steps (what a
    // last capture left is closed, which sets the ready state, then the capturing state is set);
    // the capture itself is refused once it may begin, unless a subclass begins it. Notes whether
    // the scripted scanner streamed at that moment.
    int ProcessStartCaptureCallback(const xercesc::DOMElement*, const std::string&, std::string& reason,
                                    std::string&) override {
        return StartCaptureUnderDeviceLock("TableIrisDevice::ProcessStartCaptureCallback", kIrisSide,
                                           [this](std::string& refusal) {
                                               CloseImageChannels(1);
                                               owner->Meeting("iris-start-closed");
                                               SetState(DEVICE_STATE_CAPTURING);
                                               scannerStreamingAtStart.store(ScannerStreams() ? 1 : 0);
                                               return BeginCapture(refusal);
                                           },
                                           reason);
    }
    // -1 before a start or a calibration came that far; else 1 when the scanner streamed then.
    static inline std::atomic<int> scannerStreamingAtStart{-1};
    static inline std::atomic<int> scannerStreamingAtCalibration{-1};
    // The scripted scanner's initialisations when the unit last connected.
    static inline std::atomic<int> scannerInitialisationsAtConnect{-1};
    int ProcessForceCaptureCallback(const std::string&, std::string& reason) override { return Refuse(reason); }
    int ProcessStopCaptureCallback(const std::string&, std::string& reason) override { return Refuse(reason); }
    int ProcessClientConnectedCallback() override { return _ProcessClientConnectedCallback(1); }
    int ProcessSocketDeviceCloseEventCallback() override { return 1; }
    int ProcessSocketDeviceErrorEventCallback() override { return 1; }
    int ProcessClientGoneCallback() override { return 1; }
    int ProcessGetFrameCallback(const std::string&) override { return 0; }
    int ProcessGetSampleImageCallback(const std::string&) override { return 0; }
    int ProcessSocketPreviewCloseEventCallback() override { return 1; }
    int ProcessSocketResultCloseEventCallback() override { return 1; }
    int ProcessSocketPreviewErrorEventCallback() override { return 1; }
    int ProcessSocketResultErrorEventCallback() override { return 1; }

protected:
    // The capture itself, once the interlock lets it begin: refused here.
    virtual int BeginCapture(std::string& reason) { return Refuse(reason); }
    static int Refuse(std::string& reason) {
        reason = "UnableToPerformRequest";
        return 0;
    }
    // As the iris device's: the loss is reported once, whatever holds the device lock.
    static void OnConnected(void* context, int connected) {
        static_cast<TableIrisDevice*>(context)->DeviceConnection(
            connected, kIrisSide, "TableIrisDevice::OnConnected: Detected an iris device connection lost on URI: ");
    }
};

// An iris device that begins the captures it is asked for (both cameras armed) and stops them.
class StreamingIrisDevice : public TableIrisDevice {
public:
    using TableIrisDevice::TableIrisDevice;
    int ProcessStopCaptureCallback(const std::string&, std::string&) override {
        deviceLock.lock();
        StopCaptureIgnoreError();
        deviceLock.unlock();
        return 1;
    }
    void StopCaptureIgnoreError() override {
        IrisApi().Zarn_IRIS_Capture_Abort();
        SetState(DEVICE_STATE_READY);
    }

protected:
    int BeginCapture(std::string& reason) override {
        const ZarnIrisApi& api = IrisApi();
        if (api.Zarn_IRIS_Capture_SetMode(3, 1, 0, 0) != 0 || api.Zarn_IRIS_Capture_Start() != 0) {
            api.Zarn_IRIS_Capture_Abort();
            return Refuse(reason);
        }
        return 1;
    }
};

inline IrisDeviceKind TableIrisKind() {
    IrisDeviceKind kind;
    kind.create = [](const std::string& vdmName, CBaseNavikVdm* owner) {
        return std::make_unique<TableIrisDevice>(vdmName, owner);
    };
    return kind;
}

inline IrisDeviceKind StreamingIrisKind() {
    IrisDeviceKind kind;
    kind.create = [](const std::string& vdmName, CBaseNavikVdm* owner) {
        return std::make_unique<StreamingIrisDevice>(vdmName, owner);
    };
    return kind;
}
