#pragma once
// The service's object for one attached fingerprint scanner. It drives the fingerprint capture
// library through its function table and serves the enrolment client's requests from the device,
// preview and result channels: StartCapture with the finger status table, the preview copy that
// GetFrame turns into a finger image record, quality feedback, the automatic or forced result that
// GetSample hands out, StopCapture, and the device-lost report.
//
// Lock order: device lock, then preview_outer, then preview_inner; the state lock is taken alone
// (with the core object's statusLock inside it). The library's callbacks never block on the device
// lock: the preview callback drops the frame and the quality callback its feedback (the next
// frame's quality brings it again); the result callback retries every 10 ms while the capture runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/BaseDevice.h"
#include "device/IDevice.h"

class CFpDevice : public IDevice, public CBaseDevice {
public:
    // Model code of the VireoA, which captures single fingers only; every other model is a slap model.
    static constexpr int kModelVireoA = 401;
    // Size of the preview buffer: one 8-bit frame of at most this many pixels.
    static constexpr size_t kPreviewBufferSize = 640000;
    // Position code of a text the device does not know.
    static constexpr int kPositionUnknown = 33;
    // Time a hand may lie on the glass of a scanner being connected before its add gives up, on a
    // quiet machine. A clean platen takes about ten seconds to initialise and calibrate; with a hand
    // on the glass the calibration's exposure search climbs the whole range, one step every two
    // frames, which takes minutes. A lift by the limit leaves the calibration a clean one's time to
    // finish (the search finds the empty platen again within a few frames of the lift): the add
    // gives up that much later under a hand that stays. Both grow with the scanner's frame clock (a
    // slow frame period, a loaded machine) and with the climbs that earlier calibrations left on
    // the scanner to walk back, so that the add ends only a calibration the platen keeps from
    // succeeding.
    static constexpr int kConnectLimitMs = 20000;
    // Test seam: the limit in force (kConnectLimitMs unless a test sets another). Another limit is
    // the calibration's own, from its start, whatever the frame clock.
    static void SetConnectLimitMs(int ms) { connectLimitMs.store(ms); }
    static int ConnectLimitMs() { return connectLimitMs.load(); }

    CFpDevice(const std::string& vdmName, CBaseNavikVdm* owner, int modelCode);
    ~CFpDevice() override;

    // --- CBaseDevice ---
    int Open() override;
    int Close() override;
    // Closes the scanner while the iris device's lock is held too, taken after the scanner's own:
    // the service takes the two device locks in that one order.
    int CloseBeside(Synchronized& otherDeviceLock);
    int SetState(int state) override;
    int CloseImageChannels(int stopCapture) override;
    int Connect() override;
    int StartCapture(int flag, std::string& failureReason) override;
    int ForceCapture(std::string& failureReason) override;
    int StopCapture(std::string& failureReason) override;
    int GetApiVersion() override;
    int GetDeviceInfo() override;
    int SetMissingBiometric(const std::string& biometricPosition) override;

    // --- IDevice ---
    int ProcessSubscribeCallback(const xercesc::DOMElement* subscribe, const std::string& requestId,
                                 std::string& failureReason, std::map<int, int>& categories) override;
    int ProcessStartCaptureCallback(const xercesc::DOMElement* startCapture, const std::string& requestId,
                                    std::string& failureReason, std::string& videoURI) override;
    int ProcessForceCaptureCallback(const std::string& requestId, std::string& failureReason) override;
    int ProcessStopCaptureCallback(const std::string& requestId, std::string& failureReason) override;
    int ProcessClientConnectedCallback() override;
    int ProcessSocketDeviceCloseEventCallback() override;
    int ProcessSocketDeviceErrorEventCallback() override;
    int ProcessClientGoneCallback() override;
    int ProcessGetFrameCallback(const std::string& requestId) override;
    int ProcessGetSampleImageCallback(const std::string& requestId) override;
    int ProcessSocketPreviewCloseEventCallback() override;
    int ProcessSocketResultCloseEventCallback() override;
    int ProcessSocketPreviewErrorEventCallback() override;
    int ProcessSocketResultErrorEventCallback() override;

    // Position code of a biometric position text (33 for any text the device does not know) and
    // the text of a code ("Unknown" for any other code).
    static int PositionCode(const std::string& text);
    static std::string PositionName(int code);

    // Calls the library's abort whatever the state and sets state 1; reports nothing.
    void StopCaptureIgnoreError() override;

    int GetModelCode() const { return modelCode; }
    // True when the last Connect ran out of time in the scanner's initialisation or calibration.
    bool ConnectTimedOut() const { return connectTimedOut.load(); }
    // What a look's `ended` answers, from the weakest request to the strongest: go on; end the look
    // unless its calibration has just found the platen empty (the operator's Start, for which such
    // a look is the connect it asks for: it is not thrown away as it takes the scanner); end it at
    // once (the operator's Stop, and the iris unit, which must not stream beside the scanner).
    // Ending a look costs no walk back: a calibration ended early leaves the exposures and
    // backgrounds found before it.
    static constexpr int kGoOn = 0;
    static constexpr int kEndUnlessFoundEmpty = 1;
    static constexpr int kEndAtOnce = 2;
    // Makes the next Open a look at the platen of a scanner whose connect ran out of time (a hand
    // left on the glass). The library offers no other test of the platen than the scanner's own
    // initialisation and calibration: the calibration ends within seconds on an empty platen and
    // not while something lies on it. A look is that connect, calibrating until a calibration
    // succeeds, ended early when `ended` asks for it (another request needs the scanner) and with a
    // limit of its own; one that runs out of time is no warning. A look that succeeds leaves the
    // device open, as an add would.
    void MakeOpenALook(int limitMs, std::function<int()> ended) {
        lookLimitMs = limitMs;
        lookEnded = std::move(ended);
    }
    // Makes the next Open's connect, when it is no look, end at once as a look's does when `ended`
    // answers kEndAtOnce (the operator's Stop of the scanner during its add): the add gives its
    // device up instead of running to its limit. Empty: the add runs to its limit.
    void SetAddEnded(std::function<int()> ended) { addEnded = std::move(ended); }
    // A look that a request ended keeps the scanner initialised (its open failed all the same): the
    // next Open of this device as a look calibrates it without initialising it again. The owner
    // keeps such a device for the next look, or releases the scanner (ReleaseKeptSession, or the
    // destructor) before anything else initialises it.
    bool SessionKept() const { return sessionKept; }
    void ReleaseKeptSession();
    int GetPositionCode() const { return positionCode.load(); }
    // Finger status (0 not requested, 1 to be captured, 2 missing) of finger 0..9, in the order
    // RightThumb .. RightLittle, LeftThumb .. LeftLittle.
    int GetFingerStatus(int finger) const { return fingerStatus[finger].load(); }
    int GetBiometricCount() const { return biometricCount.load(); }

    // Test seam: the millisecond clock of the feedback interval.
    void SetClock(std::function<int64_t()> clock) { nowMs = std::move(clock); }

private:
    // Watches a connect's library calls and asks the library to end them (FpDevice.cpp).
    class ConnectWatchdog;
    // Initialisation, callbacks and roll parameters of the scanner; 0 when a step failed (or the
    // watch had cut the connect short), with `initialised` telling whether the scanner needs
    // releasing.
    int InitialiseLibrary(const char* op, bool& initialised, ConnectWatchdog& watch);
    // One calibration; 0 when it failed or the watch had cut the connect short before it. `code`,
    // when given, receives the library's code (0 when the calibration was not begun).
    int Calibrate(const char* op, ConnectWatchdog& watch, int* code = nullptr);
    // Puts the scanner's exposure back to the one its initialisation found; false when the library
    // refused.
    bool RestoreExposure(const char* op);
    // Library callbacks; the context is the device.
    static void OnPreviewImageAvailable(void* context, ZarnImageInfo image);
    static void OnTakingResultImage(void* context);
    static void OnResultImageAvailable(void* context, int status, ZarnImageInfo image, int imageType, int reserved);
    static void OnFootSwitch(void* context);
    static void OnObjectQuality(void* context, int state, int* quality, int count);
    static void OnDeviceIsConnected(void* context, int connected);

    void PreviewImageAvailable(const ZarnImageInfo& image);
    void ObjectQuality(int state, const int* quality, int count);
    void ResultImageAvailable(int status, const ZarnImageInfo& image);
    void DeviceIsConnected(int connected);

    // Status 1 for the fingers of a position; 0 for a position the device cannot capture.
    int SetBiometricStatus(int code);
    int SetCaptureMode();
    void ClearFingerStatus();
    // Finger indexes (into the status table) of a position code, in finger order.
    static std::vector<int> FingersOf(int code);

    static const CaptureSide kSide;
    static std::atomic<int> connectLimitMs;
    const int modelCode;
    std::atomic<int> positionCode{kPositionUnknown};
    std::atomic<int> fingerStatus[10];
    std::vector<unsigned char> previewBuffer;            // written under preview_inner
    ZarnImageInfo resultImage{};                          // under resultLock
    std::atomic<int64_t> lastFeedbackMs{0};
    std::atomic<bool> connectTimedOut{false};
    std::function<int()> lookEnded;   // set for a look: its connect ends early as this asks
    std::function<int()> addEnded;    // for an add's connect, the same
    int lookLimitMs = 0;               // and runs out of time after this
    // The scanner stays initialised after a look a request ended, and the clock its initialisation
    // measured. Used by whoever holds the device, one at a time (the look's task, then its owner).
    bool sessionKept = false;
    int64_t keptClockMs = 0;
    // Releases the scanner at a close, unless a look keeps it initialised.
    void Release();
    std::function<int64_t()> nowMs;
};
