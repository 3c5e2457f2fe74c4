/*
 * Runs the two-eye iris camera for the service. It drives the iris capture library through its
 * function table and answers client requests arriving on the device, preview and result channels.
 * Connect registers per-eye preview and result callbacks with this object as their context. A
 * start request records which eyes are wanted in leftFlag and rightFlag, and StartCapture turns
 * those flags into pendingResults. Each result callback stores a copy of its eye's image and
 * decrements pendingResults; the last one completes the capture. GetFrame builds an iris record
 * from the preview images, and GetSample builds one from resultImages.
 */
#include "device/IrisDevice.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ISO19494.h"
#include "device/ZarnApi.h"
#include "runtime/Log.h"
#include "xml/XmlMessage.h"

namespace {

constexpr int kLog = VDM_LOG_IRIS;
constexpr const char* kDeviceSocketName = "Iris Device Socket";

// The two process-wide preview buffers, left and right eye.
std::atomic<unsigned char*> g_previewBuffers[2] = {nullptr, nullptr};

}  // namespace

// kIrisSide.deviceType is 1, which is the value ArrivalId and RemovalId in the socket code map to
// the iris messages.
const CBaseDevice::CaptureSide CIrisDeviceBase::kIrisSide = {
    1,
    &CaptureInterlock::irisCapturing,
    &CaptureInterlock::fpCapturing,
    &CaptureInterlock::fpDeviceStatus,
    "iris",
    "Iris",
    "Zarn_IRIS_Capture_Abort",
    1,
    "Cannot perform Iris capture process because Iris device is not initialized.",
    "Cannot perform Iris start capture process because Fingerprint device is initializing.",
    "Cannot perform Iris start capture process because Fingerprint capture procedure is in progress.",
    "Aborted",
};

CIrisDevice::CIrisDevice(const std::string& vdmName, CBaseNavikVdm* owner_)
    : CIrisDeviceBase(vdmName, owner_, "CIrisDevice", kDeviceSocketName, "Iris Preview Socket", "Iris Result Socket",
                      kLog) {
    // The state is set to closed only after the channels are attached.
    AttachChannels(this);
    capabilities.modality = "TwoIris";
    SetState(DEVICE_STATE_CLOSED);
}

CIrisDevice::~CIrisDevice() {
    // The library is closed first, while the channels still exist; the result pixels are freed
    // last.
    if (openFlag.load() != 0) CIrisDevice::Close();
    DetachAndCloseChannels();
    FreeResultImages();
}

IrisDeviceKind CIrisDevice::Kind() {
    IrisDeviceKind kind;
    // The core object builds iris devices only through this factory and the two buffer hooks.
    kind.create = [](const std::string& vdmName, CBaseNavikVdm* owner) -> std::unique_ptr<CIrisDeviceBase> {
        return std::make_unique<CIrisDevice>(vdmName, owner);
    };
    kind.allocatePreviewBuffers = &CIrisDevice::AllocateIrisPreviewBuffers;
    kind.freePreviewBuffers = &CIrisDevice::FreeIrisPreviewBuffers;
    return kind;
}

// Only empty slots are allocated, so repeated calls keep the existing buffers. A slot that calloc
// leaves null is handled by PreviewImageAvailable, which then drops that eye's frames.
int CIrisDevice::AllocateIrisPreviewBuffers() {
    for (auto& buffer : g_previewBuffers) {
        if (buffer.load() == nullptr) buffer.store(static_cast<unsigned char*>(std::calloc(kPreviewBufferSize, 1)));
    }
    return 1;
}

void CIrisDevice::FreeIrisPreviewBuffers() {
    // exchange clears each slot before its memory is freed, so a concurrent preview loads null and
    // drops the frame. A second call frees nullptr, which does nothing.
    for (auto& buffer : g_previewBuffers) std::free(buffer.exchange(nullptr));
}

// --- positions -----------------------------------------------------------------------------------

int CIrisDevice::ParseEyePosition(const std::string& text) {
    if (text == "LeftIris") return kEyeLeft;
    if (text == "RightIris") return kEyeRight;
    if (text == "BothIris") return kEyeBoth;
    // Any other text, including an empty one, gives kEyeNone.
    return kEyeNone;
}

std::string CIrisDevice::EyePositionName(int code) {
    switch (code) {
    case kEyeLeft: return "LeftIris";
    case kEyeRight: return "RightIris";
    case kEyeBoth: return "BothIris";
    default: return "Unknown";
    }
}

// Flag 2 marks an eye as declared missing. StartCapture counts only flag 1, so a missing eye is
// left out of the result count. For "BothIris", both flags become 2.
int CIrisDevice::SetMissingBiometric(const std::string& biometricPosition) {
    const int code = ParseEyePosition(biometricPosition);
    if (code == kEyeNone) return 0;
    if (code == kEyeLeft || code == kEyeBoth) leftFlag.store(2);
    if (code == kEyeRight || code == kEyeBoth) rightFlag.store(2);
    return 1;
}

// --- state and channels --------------------------------------------------------------------------

int CIrisDevice::SetState(int state) {
    return SetStateFor(kIrisSide, state);
}

// resultLock guards the map against GetSample while the pixels are freed and the entries erased.
void CIrisDevice::FreeResultImages() {
    resultLock.lock();
    for (auto& [eye, image] : resultImages) std::free(image.image);
    resultImages.clear();
    resultLock.unlock();
}

int CIrisDevice::CloseImageChannels(int stopCapture) {
    // The lambda zeroes pendingResults before the stored results are freed, so a late result
    // cannot complete a capture against emptied state.
    return CloseCaptureChannels(stopCapture, [this] {
        pendingResults.store(0);
        FreeResultImages();
    });
}

int CIrisDevice::Open() {
    return OpenUnderDeviceLock();
}

int CIrisDevice::Close() {
    return CloseUnderDeviceLock([] { IrisApi().Zarn_IRIS_Main_DeInitialize(); }, "iris-close");
}

// --- library calls -------------------------------------------------------------------------------

int CIrisDevice::Connect() {
    const char* op = "CIrisDevice::Connect";
    // An open device is reported as connected without touching the library.
    if (openFlag.load() != 0) return 1;
    const ZarnIrisApi& api = IrisApi();
    // The library is de-initialized before it is initialized, so a library left initialized by an
    // earlier run starts afresh.
    api.Zarn_IRIS_Main_DeInitialize();
    if (LibraryInitialized(op, "Zarn_IRIS_Main_Initialize", api.Zarn_IRIS_Main_Initialize()) == 0) return 0;
    // Library eye 1 is bound to the left-eye handlers and eye 2 to the right-eye handlers,
    // matching kEyeLeft and kEyeRight.
    api.Zarn_IRIS_Capture_RegisterCallbackPreviewImage(1, &OnPreviewImageAvailable_L, this);
    api.Zarn_IRIS_Capture_RegisterCallbackPreviewImage(2, &OnPreviewImageAvailable_R, this);
    api.Zarn_IRIS_Capture_RegisterCallbackResultImage(1, &OnResultImageAvailable_L, this);
    api.Zarn_IRIS_Capture_RegisterCallbackResultImage(2, &OnResultImageAvailable_R, this);
    api.Zarn_IRIS_Capture_RegisterCallbackDeviceIsConnected(&OnDeviceIsConnected, this);
    ReportConnected(op);
    return 1;
}

int CIrisDevice::GetDeviceInfo() {
    ZarnDeviceInfo info{};
    const int rc = IrisApi().Zarn_IRIS_Main_GetDeviceInfo(&info);
    return TakeDeviceInfo("CIrisDevice::GetDeviceInfo", "Zarn_IRIS_Main_GetDeviceInfo", rc, info);
}

int CIrisDevice::GetApiVersion() {
    ZarnApiVersion version{};
    const int rc = IrisApi().Zarn_IRIS_Main_GetAPIVersion(&version);
    return TakeApiVersion("CIrisDevice::GetApiVersion", "Zarn_IRIS_Main_GetAPIVersion", rc, version);
}

int CIrisDevice::CalibrateDevice() {
    const char* op = "CIrisDevice::CalibrateDevice";
    // The irisCalibrating word is what ProcessStartCaptureCallback polls, so a start request waits
    // until calibration has finished.
    if (owner != nullptr) {
        owner->statusLock.lock();
        owner->captureInterlock.irisCalibrating = 1;
        owner->statusLock.unlock();
    }
    TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Calibrating Iris Device ...");
    int result = 0;
    if (IrisApi().Zarn_IRIS_Capture_Calibration(kEyeBoth) == 0) {
        TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Calibrated Iris Device.");
        result = 1;
    } else {
        TSK_LOG(LOGLEVEL_ERROR, kLog, op << ": Zarn_IRIS_Capture_Calibration failed.");
    }
    // The word is cleared and CaptureEnded is called whether calibration succeeded or failed.
    if (owner != nullptr) {
        owner->statusLock.lock();
        owner->captureInterlock.irisCalibrating = 0;
        owner->statusLock.unlock();
        owner->CaptureEnded();
    }
    return result;
}

int CIrisDevice::SetCaptureMode(int eye, int autoCapture) {
    const int rc = IrisApi().Zarn_IRIS_Capture_SetMode(eye, 1, autoCapture, 0);
    // A non-zero return code from the library counts as failure.
    if (rc != 0) {
        LogFailure(LOGLEVEL_ERROR, "CIrisDevice::SetCaptureMode", "Zarn_IRIS_Capture_SetMode", rc);
        return 0;
    }
    return 1;
}

int CIrisDevice::StartCapture(int autoCapture, std::string& failureReason) {
    const char* op = "CIrisDevice::StartCapture";
    const int position = eyePosition.load();
    TSK_LOG(LOGLEVEL_INFO, kLog, op << ": Trying to start iris capture, eye position:" << EyePositionName(position));
    // Only flag 1 counts. For example, position Both with the right eye declared missing gives
    // left=1, right=0, count=1, and the mode is then set for kEyeLeft alone.
    const int left = leftFlag.load() == 1 ? 1 : 0, right = rightFlag.load() == 1 ? 1 : 0;
    const int count = position == kEyeLeft ? left : position == kEyeRight ? right : position == kEyeBoth ? left + right : 0;
    biometricCount.store(count);
    if (count == 0) {
        TSK_LOG(LOGLEVEL_WARNING, kLog, op << ": No Biometrics need to be capture because finger count is 0");
        failureReason = "InvalidRequest_ParameterValueInvalid";
        return 0;
    }
    // pendingResults is set before the library starts, so the first result callback finds the full
    // count already in place.
    pendingResults.store(count);
    // With count 1, the single remaining eye is picked. left==1 means left; otherwise right must
    // be the flagged eye.
    const int eye = count == 2 ? kEyeBoth : left == 1 ? kEyeLeft : kEyeRight;
    if (SetCaptureMode(eye, autoCapture) == 0) {
        failureReason = "InvalidRequest_ParameterValueInvalid";
        return 0;
    }
    return CaptureStarted(op, kIrisSide, IrisApi().Zarn_IRIS_Capture_Start(), failureReason);
}

int CIrisDevice::ForceCapture(std::string& failureReason) {
    const ZarnIrisApi& api = IrisApi();
    return ForceCaptureWith(
        "CIrisDevice::ForceCapture", kIrisSide, [&] { return api.Zarn_IRIS_Capture_TakeResultImage(eyePosition.load()); },
        [&api] { return api.Zarn_IRIS_Capture_AcquireResultImage(); }, failureReason);
}

int CIrisDevice::StopCapture(std::string& failureReason) {
    return StopCaptureWith("CIrisDevice::StopCapture", kIrisSide, [] { return IrisApi().Zarn_IRIS_Capture_Abort(); },
                           failureReason);
}

void CIrisDevice::StopCaptureIgnoreError() {
    StopCaptureQuietly("CIrisDevice::StopCaptureIgnoreError", kIrisSide,
                       [] { return IrisApi().Zarn_IRIS_Capture_Abort(); });
}

// --- requests from the channels ----------------------------------------------------------------

int CIrisDevice::ProcessSubscribeCallback(const xercesc::DOMElement* subscribe, const std::string&, std::string&,
                                          std::map<int, int>& categories) {
    return SubscribeUnderDeviceLock(subscribe, categories);
}

int CIrisDevice::ProcessStartCaptureCallback(const xercesc::DOMElement* startCapture, const std::string&,
                                             std::string& failureReason, std::string& videoURI) {
    const char* op = "CIrisDevice::ProcessStartCaptureCallback";
    return StartCaptureUnderDeviceLock(op, kIrisSide, [&](std::string& reason) {
        while (ReadInterlock(&CaptureInterlock::irisCalibrating) != 0) SleepMs(10);
        CloseImageChannels(1);
        SetState(DEVICE_STATE_CAPTURING);
        // Both flags are reset so flags from an earlier request cannot carry over. Each eye named
        // by the position is then set to 1.
        leftFlag.store(0);
        rightFlag.store(0);
        const std::string position = GetXmlAttribute(startCapture, "biometricPosition");
        const int code = ParseEyePosition(position);
        eyePosition.store(code);
        if (code == kEyeLeft || code == kEyeBoth) leftFlag.store(1);
        if (code == kEyeRight || code == kEyeBoth) rightFlag.store(1);
        if (code == kEyeNone) {
            TSK_LOG(LOGLEVEL_WARNING, kLog, op << ": Invalid biometric position:" << position);
            reason = "InvalidRequest_ParameterValueInvalid";
            return 0;
        }
        return _ProcessStartCaptureCallback(videoURI, startCapture, reason);
    }, failureReason);
}

int CIrisDevice::ProcessForceCaptureCallback(const std::string&, std::string& failureReason) {
    return _ProcessForceCaptureCallback(failureReason);
}

int CIrisDevice::ProcessStopCaptureCallback(const std::string&, std::string& failureReason) {
    return StopCaptureUnderDeviceLock(failureReason);
}

int CIrisDevice::ProcessClientConnectedCallback() {
    return _ProcessClientConnectedCallback(kIrisSide.deviceType);
}

int CIrisDevice::ProcessSocketDeviceCloseEventCallback() {
    return DeviceChannelGone("CIrisDevice::ProcessSocketDeviceCloseEventCallback", kDeviceSocketName,
                             ": Connection closed from client, ", kIrisSide.deviceType);
}

int CIrisDevice::ProcessSocketDeviceErrorEventCallback() {
    return DeviceChannelGone("CIrisDevice::ProcessSocketDeviceErrorEventCallback", kDeviceSocketName,
                             ": Connection lost with client, ", kIrisSide.deviceType);
}

int CIrisDevice::ProcessClientGoneCallback() {
    return ClientGone();
}

bool CIrisDevice::BuildIrisIsoRecord(const std::map<int, ZarnImageInfo>& images, unsigned char** record,
                                     unsigned int* length) {
    std::vector<IsoImageItem> items;
    for (const auto& [eye, image] : images) items.push_back({eye, image});
    // The map is iterated in key order, so the left eye (1) always comes before the right eye (2)
    // in the record.
    return CISO19494_6::GenerateIsoIir(items, record, length, capabilities.serialNumber.c_str(), 0, 80, 2);
}

int CIrisDevice::ProcessGetFrameCallback(const std::string& requestId) {
    return SendPreviewRecord(requestId, [this](unsigned char** record, unsigned int* length) {
        // With one eye expected, any preview is enough. With two, both keys must be present. For
        // example, biometricCount=2 with only a left preview sends no frame.
        const bool ready = !previewImages.empty() &&
                           (biometricCount.load() <= 1 ||
                            (previewImages.count(kEyeLeft) != 0 && previewImages.count(kEyeRight) != 0));
        return ready && BuildIrisIsoRecord(previewImages, record, length);
    });
}

int CIrisDevice::ProcessGetSampleImageCallback(const std::string& requestId) {
    return SendSampleRecord(
        "CIrisDevice::ProcessGetSampleImageCallback", kIrisSide, requestId, [this] { return !resultImages.empty(); },
        [this](unsigned char** record, unsigned int* length) { return BuildIrisIsoRecord(resultImages, record, length); });
}

int CIrisDevice::ProcessSocketPreviewCloseEventCallback() {
    // Losing the preview channel needs no cleanup here.
    return 1;
}

int CIrisDevice::ProcessSocketPreviewErrorEventCallback() {
    return 1;
}

int CIrisDevice::ProcessSocketResultCloseEventCallback() {
    return ResultChannelClosed();
}

int CIrisDevice::ProcessSocketResultErrorEventCallback() {
    // A result channel error is handled exactly like a close.
    return ProcessSocketResultCloseEventCallback();
}

// --- library callbacks ---------------------------------------------------------------------------

void CIrisDevice::OnPreviewImageAvailable_L(void* context, ZarnImageInfo image) {
    // The context is the object registered in Connect; a null context is ignored.
    if (context != nullptr) static_cast<CIrisDevice*>(context)->PreviewImageAvailable(kEyeLeft, image);
}

void CIrisDevice::OnPreviewImageAvailable_R(void* context, ZarnImageInfo image) {
    if (context != nullptr) static_cast<CIrisDevice*>(context)->PreviewImageAvailable(kEyeRight, image);
}

void CIrisDevice::OnResultImageAvailable_L(void* context, int status, ZarnImageInfo image) {
    if (context != nullptr) static_cast<CIrisDevice*>(context)->ResultImageAvailable(kEyeLeft, status, image);
}

void CIrisDevice::OnResultImageAvailable_R(void* context, int status, ZarnImageInfo image) {
    if (context != nullptr) static_cast<CIrisDevice*>(context)->ResultImageAvailable(kEyeRight, status, image);
}

void CIrisDevice::OnDeviceIsConnected(void* context, int connected) {
    if (context != nullptr) static_cast<CIrisDevice*>(context)->DeviceIsConnected(connected);
}

void CIrisDevice::PreviewImageAvailable(int eye, const ZarnImageInfo& image) {
    const char* op = eye == kEyeLeft ? "CIrisDevice::OnPreviewImageAvailable_L" : "CIrisDevice::OnPreviewImageAvailable_R";
    // firstPreview is set before any check, so even dropped frames mark that a preview has
    // arrived.
    firstPreview.store(1);
    ZarnRunningInfo running{};
    // Once the library reports this eye done and not aborted, further previews are ignored. If the
    // query itself fails, the frame goes on to be stored.
    if (IrisApi().Zarn_IRIS_Main_GetRunningInfo(eye, &running) == 0 && running.iris.done != 0 &&
        running.iris.aborted == 0)
        return;
    unsigned char* buffer = g_previewBuffers[eye == kEyeLeft ? 0 : 1].load();
    // Only frames that fit the preview buffer are kept; the previous frame stays otherwise.
    if (buffer == nullptr || !Fits(image, kPreviewBufferSize)) {
        TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Preview image " << image.width << "x" << image.height << " dropped.");
        return;
    }
    StorePreview(op, eye, image, buffer, kPreviewBufferSize);
}

void CIrisDevice::ResultImageAvailable(int eye, int status, const ZarnImageInfo& image) {
    const char* op = "CIrisDevice::OnResultImageAvailable";
    // Results are dropped before any work while no capture is running.
    if (GetState() != DEVICE_STATE_CAPTURING) {
        TSK_LOG(LOGLEVEL_INFO, kLog, op << ": Result image of " << EyePositionName(eye) << " dropped: no capture runs.");
        return;
    }
    // The beeper code depends on the sign of the status: 3 for a non-negative status, 1 for a
    // negative one.
    IrisApi().Zarn_IRIS_Controls_Beeper(status >= 0 ? 3 : 1);
    // The library's pixels are valid during this call only: copy them first, store the copy under
    // the device lock once the capture is known to be still running.
    if (!Fits(image, SIZE_MAX)) {
        TSK_LOG(LOGLEVEL_ERROR, kLog, op << ": Result image " << image.width << "x" << image.height << " refused.");
        return;
    }
    ZarnImageInfo stored = image;
    stored.image = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(image.width) * image.height));
    if (stored.image == nullptr) {
        TSK_LOG(LOGLEVEL_ERROR, kLog, op << ": No memory for the result image of " << EyePositionName(eye) << ".");
        return;
    }
    CopyUpright(stored.image, image);
    // CopyUpright writes the rows upright, so a negative row order is replaced with 1.
    if (image.rowOrder < 0) stored.rowOrder = 1;

    // On success LockWhileCapturing leaves the device lock held. It is released in the branch
    // below, or the path goes on into CompleteCapture with the lock still held.
    if (!LockWhileCapturing()) {
        TSK_LOG(LOGLEVEL_INFO, kLog,
                op << ": Result image of " << EyePositionName(eye) << " dropped: the capture ended meanwhile.");
        std::free(stored.image);
        return;
    }
    resultLock.lock();
    auto found = resultImages.find(eye);
    // A repeated result for the same eye replaces the earlier one, and the old pixels are freed
    // first.
    if (found != resultImages.end()) std::free(found->second.image);
    resultImages[eye] = stored;
    resultLock.unlock();
    // fetch_sub returns the value from before the decrement. With two eyes, the first result sees
    // 2-1=1 and returns; the second sees 1-1=0 and completes the capture.
    if (pendingResults.fetch_sub(1) - 1 > 0) {
        deviceLock.unlock();
        return;
    }
    CompleteCapture();
}

void CIrisDevice::DeviceIsConnected(int connected) {
    DeviceConnection(connected, kIrisSide,
                     "CIrisDevice::OnDeviceIsConnected: Detected an iris device connection lost on URI: ");
}
