/*
 * Shared base of the device drivers: it opens a device (library connection, a listening device
 * channel, then the capabilities file that builds the Arrival document), keeps the device state
 * under stateLock, and runs the client's subscribe, start, force and stop requests under the
 * device lock. Captures of the two devices are kept apart through the owner's captureInterlock: a
 * start reserves its capturing word, waits for the other device to go idle, and the word falls
 * back to 0 once neither a start nor a capture holds it. Preview frames are stored into
 * previewImages and sent on the preview channel; a finished capture opens the result channel and
 * is fetched as a sample record. Derived classes pass their library calls in as functions and a
 * CaptureSide that names the interlock words and log texts.
 */
#include "device/BaseDevice.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "runtime/ConfigFile.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"
#include "runtime/Utilities.h"
#include "xml/XmlMessage.h"

using namespace xercesc;

// Only vdmName is set here; the other capability fields are filled from the device info, the API
// version and the capabilities file read by Open.
CBaseDevice::CBaseDevice(const std::string& vdmName, CBaseNavikVdm* owner_, const std::string& className,
                         const std::string& deviceSocketName, const std::string& previewSocketName,
                         const std::string& resultSocketName, int logModule_)
    : deviceLock(className, logModule_),
      deviceSocket(deviceSocketName, logModule_),
      previewSocket(previewSocketName, CSocketVideo::Preview, logModule_),
      resultSocket(resultSocketName, CSocketVideo::Result, logModule_),
      owner(owner_),
      previewInnerLock(className + " preview_inner", logModule_),
      previewOuterLock(className + " preview_outer", logModule_),
      logModule(logModule_),
      stateLock("", logModule_),
      resultLock("", logModule_) {
    capabilities.vdmName = vdmName;
}

CBaseDevice::~CBaseDevice() {
    // The derived part is gone: no channel may call into it any more.
    deviceSocket.SetDevice(nullptr);
    previewSocket.SetDevice(nullptr);
    resultSocket.SetDevice(nullptr);
    // The calls are qualified because in a destructor the derived overrides are gone; only the
    // base versions can run.
    if (openFlag.load() != 0) CBaseDevice::Close();
    deviceSocket.Close(1);
    CBaseDevice::CloseImageChannels(0);
    ReleaseArrivalDocument();
}

// Read under stateLock so that a value written by SetStateFor is seen whole.
int CBaseDevice::GetState() {
    stateLock.lock();
    int state = deviceState;
    stateLock.unlock();
    return state;
}

std::string CBaseDevice::GetDeviceURI() const {
    return capabilities.deviceURI;
}

// Copies at most `size` bytes and stops at the first NUL or the first byte outside printable ASCII
// (0x20..0x7E); a null field gives an empty string. Example: the bytes 'A','B',0x01,'C' give "AB".
std::string CBaseDevice::DeviceText(const char* field, size_t size) {
    std::string text;
    for (size_t i = 0; field != nullptr && i < size && field[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        if (c < 0x20 || c > 0x7E) break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// Any exception from the configuration reader gives an empty string instead of leaving this
// method.
std::string CBaseDevice::ReadVdmIP() {
    try {
        return CConfigFile::GetString(CConfigFile::GetInstance(), "VdmIP", "");
    } catch (...) {
        return {};
    }
}

void CBaseDevice::StoreDeviceInfo(const ZarnDeviceInfo& info) {
    capabilities.deviceModel = DeviceText(info.model, sizeof info.model);
    capabilities.serialNumber = DeviceText(info.serialNumber, sizeof info.serialNumber);
    // The firmware field holds a binary word on most models: only its printable start is text.
    capabilities.firmwareRev = DeviceText(info.firmware, sizeof info.firmware);
}

void CBaseDevice::StoreApiVersion(const ZarnApiVersion& version) {
    capabilities.deviceMake = DeviceText(version.productName, sizeof version.productName);
    capabilities.hardwareRev = DeviceText(version.libraryVersion, sizeof version.libraryVersion);
}

void CBaseDevice::ReleaseArrivalDocument() {
    // Nulled after the release so that a second call, from Close and then the destructor, does
    // nothing.
    if (arrivalDocument != nullptr) arrivalDocument->release();
    arrivalDocument = nullptr;
}

int CBaseDevice::Open() {
    // Already open: success at once, with no second connection or listener.
    if (openFlag.load() != 0) return 1;
    if (Connect() == 0) return 0;
    // The listener comes before ReadConfigFiles, which puts the device channel's URI into the
    // capabilities and the Arrival element.
    const std::string vdmIP = ReadVdmIP();
    if (!deviceSocket.Listen(vdmIP, 0, 1, 30, kMinPort, kMaxPort, 1, 1000)) return 0;
    if (ReadConfigFiles() == 0) {
        // Not announced: no client may reach a device that is not open.
        deviceSocket.Close(1);
        return 0;
    }
    // Set only once every step has succeeded, so DeviceConnection reports a loss only for a device
    // that was fully opened.
    openFlag.store(1);
    return 1;
}

int CBaseDevice::Close() {
    // The device channel closes before the flag clears; Close always returns 1.
    deviceSocket.Close(1);
    openFlag.store(0);
    CloseImageChannels(0);
    ReleaseArrivalDocument();
    return 1;
}

// The base version ignores its argument. Resetting firstPreview makes the next capture's
// WaitForFirstPreview wait for a new frame instead of an old one.
int CBaseDevice::CloseImageChannels(int) {
    previewSocket.Close(1);
    resultSocket.Close(1);
    biometricCount.store(0);
    firstPreview.store(0);
    return 1;
}

int CBaseDevice::OpenResultChannel() {
    // 1 when the result channel listens, else 0.
    return resultSocket.Listen(ReadVdmIP(), 0, 0, 30, kMinPort, kMaxPort, 1, 1) ? 1 : 0;
}

// Reads DeviceCapabilities.xml (checked against its schema): the root's last element child is the
// model list, the chosen Device's first element child is the capability, whose first child holds
// the video formats and last child the sample formats. On success the Arrival event is left in
// arrivalDocument and 1 is returned; each failure returns 0 after releasing the file.
int CBaseDevice::ReadConfigFiles() {
    const char* op = "CBaseDevice::ReadConfigFiles";
    const std::string appData = CUtilities::GetAppDataDir();
    DOMDocument* capabilityFile =
        CUtilities::ReadXMLConfigFile({appData + "/DeviceCapabilities.xsd"}, appData + "/DeviceCapabilities.xml");
    if (capabilityFile == nullptr) {
        TSK_LOG(LOGLEVEL_ERROR, logModule, op << ": ReadXMLConfigFile() failed.");
        return 0;
    }
    const DOMElement* root = capabilityFile->getDocumentElement();
    const DOMElement* modelList = root != nullptr ? root->getLastElementChild() : nullptr;

    CXmlMessage arrival("DeviceManagerEventRequest");
    if (!arrival.IsValid()) {
        TSK_LOG(LOGLEVEL_ERROR, logModule, op << ": pArrivalDOMImpl is NULL.");
        capabilityFile->release();
        return 0;
    }
    // The old document and format lists go before the rebuild; chosenSampleFormat points into
    // sampleFormats, so it is cleared before that list is.
    ReleaseArrivalDocument();
    chosenSampleFormat = nullptr;
    capabilities.videoFormats.clear();
    capabilities.sampleFormats.clear();
    capabilities.deviceURI = deviceSocket.GetUri();
    SetXmlAttribute(arrival.Root(), "requestId", "");
    DOMElement* arrivalElement = arrival.Document()->createElement(CToXmlCh("Arrival"));
    SetXmlAttribute(arrivalElement, "vdmName", capabilities.vdmName);
    SetXmlAttribute(arrivalElement, "deviceURI", capabilities.deviceURI);
    SetXmlAttribute(arrivalElement, "modality", capabilities.modality);
    SetXmlAttribute(arrivalElement, "deviceMake", capabilities.deviceMake);
    SetXmlAttribute(arrivalElement, "deviceModel", capabilities.deviceModel);
    SetXmlAttribute(arrivalElement, "hardwareRev", capabilities.hardwareRev);
    SetXmlAttribute(arrivalElement, "firmwareRev", capabilities.firmwareRev);
    SetXmlAttribute(arrivalElement, "serialNumber", capabilities.serialNumber);

    // The later entry of a model wins: walk from the last.
    const DOMElement* entry = nullptr;
    std::vector<DOMElement*> devices = GetXmlElementsByTagName(modelList, "Device");
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        if (GetXmlAttribute(*it, "deviceModel") == capabilities.deviceModel) {
            entry = *it;
            break;
        }
    }
    // No matching model, or a matching entry with no child element, takes this branch.
    const DOMElement* capability = entry != nullptr ? entry->getFirstElementChild() : nullptr;
    if (capability == nullptr) {
        capabilityFile->release();
        // The incomplete body stays until the next build or Close.
        arrivalDocument = arrival.Detach();
        TSK_LOG(LOGLEVEL_ERROR, logModule,
                op << ": No configuration was not found for model " << capabilities.deviceModel
                   << "in \"/DeviceCapabilities.xsd\".");
        return 0;
    }
    // A deep copy: the capability is moved into the Arrival document before the file is released.
    arrivalElement->appendChild(arrival.Document()->importNode(capability, true));

    // Attribute names paired with the capability fields they set, so one loop reads all six flags;
    // each field's value before the call is passed along with the text.
    struct {
        const char* name;
        int* field;
    } const flags[] = {{"detection", &capabilities.detection},
                       {"video", &capabilities.video},
                       {"autoCapture", &capabilities.autoCapture},
                       {"disableAutoCapture", &capabilities.disableAutoCapture},
                       {"userFeedback", &capabilities.userFeedback},
                       {"graphicalFeedback", &capabilities.graphicalFeedback}};
    for (const auto& flag : flags) {
        *flag.field = CDeviceArrival::ConvertStringToBOOL(GetXmlAttribute(capability, flag.name), *flag.field,
                                                          logModule);
    }

    // If the capability has only one element child, this and the sample-format element below are
    // the same element.
    const DOMElement* videoFormats = capability->getFirstElementChild();
    if (videoFormats == nullptr) {
        TSK_LOG(LOGLEVEL_ERROR, logModule, op << ": pVideoFormatsElement is NULL.");
        capabilityFile->release();
        return 0;
    }
    // Each VideoFormat gives one CVideoFormat, with one CFrameType per FrameType child; "size" is
    // split into width and height by ConvertSize.
    for (const DOMElement* element : GetXmlElementsByTagName(videoFormats, "VideoFormat")) {
        auto format = std::make_unique<CVideoFormat>();
        format->videoFormatId = GetXmlAttribute(element, "videoFormatId");
        format->modality = GetXmlAttribute(element, "modality");
        for (const DOMElement* frame : GetXmlElementsByTagName(element, "FrameType")) {
            CFrameType type;
            type.biometricPosition = GetXmlAttribute(frame, "biometricPosition");
            CDeviceArrival::ConvertSize(GetXmlAttribute(frame, "size"), type.width, type.height);
            type.pixelFormat = CDeviceArrival::ConvertPixelFormat(GetXmlAttribute(frame, "pixelFormat"));
            type.pixelResolution = CDeviceArrival::ConvertPixelResolution(GetXmlAttribute(frame, "pixelResolution"));
            format->frameTypes.push_back(type);
        }
        capabilities.videoFormats.push_back(std::move(format));
    }

    const DOMElement* sampleFormats = capability->getLastElementChild();
    if (sampleFormats == nullptr) {
        TSK_LOG(LOGLEVEL_ERROR, logModule, op << ": pSampleFormatsElement is NULL.");
        capabilityFile->release();
        return 0;
    }
    for (const DOMElement* element : GetXmlElementsByTagName(sampleFormats, "SampleFormat")) {
        auto format = std::make_unique<CSampleFormat>();
        format->formatId = GetXmlAttribute(element, "formatId");
        format->format = GetXmlAttribute(element, "format");
        format->views = ParseDecimal(GetXmlAttribute(element, "views"));
        CDeviceArrival::ConvertSize(GetXmlAttribute(element, "size"), format->width, format->height);
        format->pixelResolution = CDeviceArrival::ConvertPixelResolution(GetXmlAttribute(element, "pixelResolution"));
        capabilities.sampleFormats.push_back(std::move(format));
    }

    capabilityFile->release();
    // The Arrival element joins the root only here, once every format has been read.
    arrival.Root()->appendChild(arrivalElement);
    // The document now outlives `arrival` and belongs to arrivalDocument until
    // ReleaseArrivalDocument.
    arrivalDocument = arrival.Detach();
    return 1;
}

// --- shared request handling ---------------------------------------------------------------------

int CBaseDevice::_ProcessClientConnectedCallback(int deviceType) {
    // A new client starts with no event subscription; it gets events only after its own Subscribe.
    subscribedDetection.store(0);
    subscribedUserFeedback.store(0);
    subscribedGraphicalFeedback.store(0);
    // The current client's channel: after a takeover by a client of the same address it is no
    // longer the first one.
    const std::string clientURI = deviceSocket.GetClientURI();
    if (owner != nullptr) owner->ProcessDeviceClientConnectedCallback(deviceType, capabilities.deviceModel, clientURI);
    return 1;
}

// Each Event records its category in `categories` with the device's capability value, and turns
// the subscription on only when that capability is 1; CaptureCompletion is always recorded as 1
// and unknown categories are skipped. A category given twice writes the same key. Example: with
// detection 0, "Detection" records 0 and subscribedDetection stays 0. Always returns 1.
int CBaseDevice::_ProcessSubscribeCallback(const DOMElement* subscribe, std::map<int, int>& categories) {
    for (const DOMElement* event : GetXmlElementsByTagName(subscribe, "Event")) {
        const std::string category = GetXmlAttribute(event, "eventCategory");
        if (category == "Detection") {
            if (capabilities.detection == 1) subscribedDetection.store(1);
            categories[CATEGORY_DETECTION] = capabilities.detection;
        } else if (category == "UserFeedback") {
            if (capabilities.userFeedback == 1) subscribedUserFeedback.store(1);
            categories[CATEGORY_USER_FEEDBACK] = capabilities.userFeedback;
        } else if (category == "GraphicalFeedback") {
            if (capabilities.graphicalFeedback == 1) subscribedGraphicalFeedback.store(1);
            categories[CATEGORY_GRAPHICAL_FEEDBACK] = capabilities.graphicalFeedback;
        } else if (category == "CaptureCompletion") {
            categories[CATEGORY_CAPTURE_COMPLETION] = 1;
        }
    }
    return 1;
}

int CBaseDevice::_ProcessStartCaptureCallback(std::string& videoURI, const DOMElement* startCapture,
                                              std::string& failureReason) {
    const char* op = "CBaseDevice::_ProcessStartCaptureCallback";
    // Only the exact text "false" forbids a manual capture; a missing attribute or any other text
    // allows it.
    allowManualCapture.store(GetXmlAttribute(startCapture, "allowManualCapture") == "false" ? 0 : 1);

    const DOMElement* missingList = startCapture != nullptr ? startCapture->getFirstElementChild() : nullptr;
    if (missingList != nullptr) {
        std::vector<DOMElement*> missing = GetXmlElementsByTagName(missingList, "MissingBiometric");
        // Positions are applied from the last MissingBiometric to the first; the first refused one
        // ends the request.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            const std::string position = GetXmlAttribute(*it, "biometricPosition");
            if (SetMissingBiometric(position) == 0) {
                TSK_LOG(LOGLEVEL_WARNING, logModule,
                        op << ": Invalid missing biometric position:" << position << "for biometric position:"
                           << GetXmlAttribute(startCapture, "biometricPosition"));
                failureReason = "InvalidRequest_ParameterValueInvalid";
                return 0;
            }
        }
    }

    const std::string sampleFormatId = GetXmlAttribute(startCapture, "sampleFormatId");
    chosenSampleFormat = nullptr;
    // An unknown or missing sampleFormatId falls back to the first sample format of the file; only
    // an empty list fails the start.
    for (const auto& format : capabilities.sampleFormats) {
        if (format->formatId == sampleFormatId) {
            chosenSampleFormat = format.get();
            break;
        }
    }
    if (chosenSampleFormat == nullptr) {
        if (capabilities.sampleFormats.empty()) {
            TSK_LOG(LOGLEVEL_WARNING, logModule,
                    op << ": At least on SampleFormat element must be present in DeviceCapabilities.xml");
            failureReason = "InternalError_Unknown";
            return 0;
        }
        chosenSampleFormat = capabilities.sampleFormats.front().get();
    }
    // Seconds since the epoch, taken before the device capture begins.
    captureStartTime.store(static_cast<int64_t>(std::time(nullptr)));

    // The device capture begins before the preview channel listens; videoURI is set only when both
    // succeed.
    if (StartCapture(1, failureReason) == 0) return 0;

    if (!previewSocket.Listen(ReadVdmIP(), 0, 0, 30, kMinPort, kMaxPort, 1, 1)) {
        failureReason = "InternalError_Unknown";
        return 0;
    }
    videoURI = previewSocket.GetUri();
    return 1;
}

int CBaseDevice::_ProcessForceCaptureCallback(std::string& failureReason) {
    // The derived ForceCapture runs only if the last StartCapture allowed manual capture.
    if (allowManualCapture.load() != 0) return ForceCapture(failureReason);
    failureReason = "UnableToPerformRequest";
    TSK_LOG(LOGLEVEL_WARNING, logModule,
            "CBaseDevice::_ProcessForceCaptureCallback: Manual capture is not allow because allowManualCapture "
            "attribute is set to false in StartCapture DeviceCommandRequest.");
    return 0;
}

int CBaseDevice::OpenUnderDeviceLock() {
    // A busy device lock makes the open fail at once rather than wait.
    if (!deviceLock.trylock()) return 0;
    const int result = CBaseDevice::Open();
    if (result != 0) SetState(DEVICE_STATE_READY);
    deviceLock.unlock();
    // Close runs after the lock is released and is not qualified, so a derived override undoes the
    // partial open.
    if (result == 0) Close();
    return result;
}

int CBaseDevice::CloseUnderDeviceLock(const std::function<void()>& deinitialize, const char* meetingPoint,
                                      Synchronized* alsoHeld) {
    // Closed from here on: no loss is reported any more, and a capture's start waiting for its
    // first preview (with the device lock) gives up.
    openFlag.store(0);
    // The device channel closes before the meeting and before the lock is taken.
    deviceSocket.Close(1);
    if (owner != nullptr) owner->Meeting(meetingPoint);
    deviceLock.lock();
    // Lock order: the device lock, then `alsoHeld`; they are released in reverse order below.
    if (alsoHeld != nullptr) alsoHeld->lock();
    CloseImageChannels(0);
    ReleaseArrivalDocument();
    // Runs with both locks held, after the channels and the Arrival document are gone and before
    // the state reads CLOSED.
    deinitialize();
    SetState(DEVICE_STATE_CLOSED);
    if (alsoHeld != nullptr) alsoHeld->unlock();
    deviceLock.unlock();
    return 1;
}

void CBaseDevice::ClearPreviewTable() {
    // Outer then inner, the order SendPreviewRecord takes them, so the table is never cleared
    // while a preview record is built or sent.
    previewOuterLock.lock();
    previewInnerLock.lock();
    previewImages.clear();
    previewInnerLock.unlock();
    previewOuterLock.unlock();
}

int CBaseDevice::WaitForFirstPreview(const char* op, std::string& failureReason) {
    using Clock = std::chrono::steady_clock;
    // The bound is read once. Example: a 3000 ms bound gives about 200 polls of 15 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(firstPreviewTimeoutMs.load());
    while (firstPreview.load() == 0) {
        // A device lost (or being closed) meanwhile shows no preview any more: the start fails now,
        // and its removal's close does not wait for the bound.
        const bool gone = openFlag.load() == 0;
        if (gone || Clock::now() >= deadline) {
            if (gone) TSK_LOG(LOGLEVEL_WARNING, logModule, op << ": The device went before its first preview image.");
            else TSK_LOG(LOGLEVEL_ERROR, logModule, op << ": No preview image arrived after the capture started.");
            // A start that fails here stops the device capture it began.
            StopCaptureIgnoreError();
            failureReason = "UnableToPerformRequest";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return 1;
}

int CBaseDevice::DeviceChannelGone(const char* op, const char* socketName, const char* what, int deviceType) {
    deviceLock.lock();
    TSK_LOG(LOGLEVEL_INFO, logModule,
            op << ": " << socketName << what << deviceSocket.GetRemoteSocketIdLog(deviceSocket.GetClientChannel(), 1));
    CloseImageChannels(1);
    // Copied under the lock; the owner call below gets this copy.
    const std::string model = capabilities.deviceModel;
    deviceLock.unlock();
    // The core object is called without the device lock held.
    if (owner != nullptr) owner->ProcessDeviceClientGoneCallback(deviceType, model);
    return 1;
}

// --- steps both device kinds share -----------------------------------------------------------------

void CBaseDevice::SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// True only for a set image with positive sides whose pixel count is within `limit`; the product
// is taken in 64 bits so that large sides cannot overflow. Example: 1000 x 800 = 800000 fits a
// limit of 1048576.
bool CBaseDevice::Fits(const ZarnImageInfo& image, size_t limit) {
    return image.image != nullptr && image.width > 0 && image.height > 0 &&
           static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) <= limit;
}

// One byte per pixel, `width` bytes per row; `target` must hold width x height bytes. A negative
// rowOrder reverses the rows: with height 3, target rows 0, 1, 2 take source rows 2, 1, 0.
void CBaseDevice::CopyUpright(unsigned char* target, const ZarnImageInfo& image) {
    const size_t w = static_cast<size_t>(image.width);
    if (image.rowOrder < 0) {
        for (int row = 0; row < image.height; ++row)
            std::memcpy(target + row * w, image.image + (image.height - 1 - row) * w, w);
    } else {
        std::memcpy(target, image.image, w * image.height);
    }
}

void CBaseDevice::AttachChannels(IDevice* device) {
    // The same handler serves all three channels; nullptr detaches them.
    deviceSocket.SetDevice(device);
    previewSocket.SetDevice(device);
    resultSocket.SetDevice(device);
}

void CBaseDevice::DetachAndCloseChannels() {
    // Detached before the closes, so nothing the closing channels report reaches the device.
    AttachChannels(nullptr);
    deviceSocket.Close(1);
    previewSocket.Close(1);
    resultSocket.Close(1);
}

int CBaseDevice::SetStateFor(const CaptureSide& side, int state) {
    stateLock.lock();
    deviceState = state;
    // The state and the interlock word change under one stateLock hold; CaptureEnded runs after it
    // is released.
    const bool ended = PublishCapturingLocked(side);
    stateLock.unlock();
    if (ended) owner->CaptureEnded();
    return 1;
}

// The caller holds stateLock; lock order is stateLock, then the owner's statusLock. The word is 1
// while the device captures or a start is reserved. Returns true only on a fall from non-zero to
// 0. Example: word 1, state READY, starting false: the word becomes 0 and true is returned. With
// no owner nothing is published.
bool CBaseDevice::PublishCapturingLocked(const CaptureSide& side) {
    if (owner == nullptr) return false;
    owner->statusLock.lock();
    int& capturing = owner->captureInterlock.*side.capturing;
    const int now = deviceState == DEVICE_STATE_CAPTURING || starting ? 1 : 0;
    const bool ended = capturing != 0 && now == 0;
    capturing = now;
    owner->statusLock.unlock();
    return ended;
}

// Marks a start under way and sets this side's capturing word before it looks at the other side's
// status, both under the locks, so a start of the other side from now on sees this one. True when
// the other side's status word is 1.
bool CBaseDevice::ReserveCapture(const CaptureSide& side) {
    stateLock.lock();
    starting = true;
    owner->statusLock.lock();
    owner->captureInterlock.*side.capturing = 1;
    const bool otherAdding = owner->captureInterlock.*side.otherStatus == 1;
    owner->statusLock.unlock();
    stateLock.unlock();
    return otherAdding;
}

void CBaseDevice::EndReservation(const CaptureSide& side) {
    stateLock.lock();
    starting = false;
    // If the start has put the device in CAPTURING the word stays 1; otherwise it falls to 0 and
    // CaptureEnded runs.
    const bool ended = PublishCapturingLocked(side);
    stateLock.unlock();
    if (ended) owner->CaptureEnded();
}

// One word of the owner's interlock, chosen by the pointer to member, read under statusLock.
int CBaseDevice::ReadInterlock(int CaptureInterlock::*word) {
    owner->statusLock.lock();
    const int value = owner->captureInterlock.*word;
    owner->statusLock.unlock();
    return value;
}

int CBaseDevice::CloseCaptureChannels(int stopCapture, const std::function<void()>& dropResults) {
    // The base channel close; the device capture is stopped only when `stopCapture` is non-zero,
    // and an empty `dropResults` is skipped.
    CBaseDevice::CloseImageChannels(stopCapture);
    if (stopCapture != 0) StopCaptureIgnoreError();
    if (dropResults) dropResults();
    ClearPreviewTable();
    SetState(DEVICE_STATE_READY);
    return 1;
}

void CBaseDevice::LogFailure(int level, const char* op, const char* function, int code) const {
    TSK_LOG(level, logModule, op << ": " << function << " failed, returned code: " << code);
}

// 1 when `code` is 0, else the failure is logged and 0 returned.
int CBaseDevice::LibraryInitialized(const char* op, const char* function, int code) const {
    if (code != 0) {
        LogFailure(LOGLEVEL_ERROR, op, function, code);
        return 0;
    }
    TSK_LOG(LOGLEVEL_DBG1, logModule, op << ": " << function << " success");
    return 1;
}

void CBaseDevice::ReportConnected(const char* op) {
    // Both queries run before the log line, which reads the model and serial number from the
    // capabilities.
    GetDeviceInfo();
    GetApiVersion();
    TSK_LOG(LOGLEVEL_INFO, logModule,
            op << ": Successfully connected to " << capabilities.deviceModel << " " << capabilities.serialNumber
               << " device");
}

int CBaseDevice::TakeDeviceInfo(const char* op, const char* function, int code, const ZarnDeviceInfo& info) {
    // A failed query stores nothing: the earlier capability texts stay.
    if (code != 0) {
        LogFailure(LOGLEVEL_WARNING, op, function, code);
        return 0;
    }
    StoreDeviceInfo(info);
    TSK_LOG(LOGLEVEL_DBG1, logModule,
            op << ": DeviceModel=" << capabilities.deviceModel << " FirmwareRev=" << capabilities.firmwareRev
               << " SerialNumber=" << capabilities.serialNumber);
    return 1;
}

int CBaseDevice::TakeApiVersion(const char* op, const char* function, int code, const ZarnApiVersion& version) {
    if (code != 0) {
        LogFailure(LOGLEVEL_WARNING, op, function, code);
        return 0;
    }
    StoreApiVersion(version);
    TSK_LOG(LOGLEVEL_DBG1, logModule,
            op << ": DeviceMake=" << capabilities.deviceMake << " HardwareRev=" << capabilities.hardwareRev);
    return 1;
}

int CBaseDevice::CaptureStarted(const char* op, const CaptureSide& side, int code, std::string& failureReason) {
    if (code != 0) {
        LogFailure(LOGLEVEL_ERROR, op, "Zarn_Capture_Start", code);
        failureReason = "UnableToPerformRequest";
        return 0;
    }
    // The first frame shows the device really streams; a dead camera must not hold the channel.
    if (WaitForFirstPreview(op, failureReason) == 0) return 0;
    TSK_LOG(LOGLEVEL_INFO, logModule, op << ": " << side.title << " capture is started successfully.");
    return 1;
}

int CBaseDevice::ForceCaptureWith(const char* op, const CaptureSide& side, const std::function<int()>& take,
                                  const std::function<int()>& acquire, std::string& failureReason) {
    // Only a capture in CAPTURING state can be forced; `take` then `acquire` run, and either
    // failure gives UnableToPerformRequest.
    TSK_LOG(LOGLEVEL_INFO, logModule, op << ": Trying to force " << side.name << " capture.");
    if (GetState() != DEVICE_STATE_CAPTURING) {
        TSK_LOG(LOGLEVEL_WARNING, logModule, op << ": Capture has not started yet.");
        failureReason = "UnableToPerformRequest";
        return 0;
    }
    int rc = take();
    if (rc != 0) {
        LogFailure(LOGLEVEL_ERROR, op, "Zarn_Capture_TakeResultImage", rc);
        failureReason = "UnableToPerformRequest";
        return 0;
    }
    rc = acquire();
    if (rc != 0) {
        LogFailure(LOGLEVEL_ERROR, op, "Zarn_Capture_AcquireResultImage", rc);
        failureReason = "UnableToPerformRequest";
        return 0;
    }
    TSK_LOG(LOGLEVEL_INFO, logModule, op << ": " << side.title << " capture success.");
    return 1;
}

int CBaseDevice::StopCaptureWith(const char* op, const CaptureSide& side, const std::function<int()>& abort,
                                 std::string& failureReason) {
    TSK_LOG(LOGLEVEL_INFO, logModule, op << ": Trying to stop " << side.name << " capture.");
    int result = 1;
    // While capturing, the state becomes READY whatever `abort` returns, and the image channels
    // close. When idle, they close only if the side's closeWhenIdle is set, and the result is 1
    // either way.
    if (GetState() == DEVICE_STATE_CAPTURING) {
        const int rc = abort();
        SetState(DEVICE_STATE_READY);
        if (rc == 0) {
            TSK_LOG(LOGLEVEL_INFO, logModule, op << ": " << side.title << " capture stopped.");
        } else {
            LogFailure(LOGLEVEL_ERROR, op, side.abortCall, rc);
            failureReason = "UnableToPerformRequest";
            result = 0;
        }
    } else if (side.closeWhenIdle == 0) {
        return result;
    }
    CloseImageChannels(0);
    return result;
}

void CBaseDevice::StopCaptureQuietly(const char* op, const CaptureSide& side, const std::function<int()>& abort) {
    // `abort` runs even when no capture was on; its result decides only the log line, and the
    // state always becomes READY.
    const int wasCapturing = GetState() == DEVICE_STATE_CAPTURING;
    const int rc = abort();
    if (wasCapturing && rc == 0) TSK_LOG(LOGLEVEL_DBG1, logModule, op << ": " << side.title << " capture stopped.");
    SetState(DEVICE_STATE_READY);
}

int CBaseDevice::StartCaptureUnderDeviceLock(const char* op, const CaptureSide& side,
                                             const std::function<int(std::string&)>& begin,
                                             std::string& failureReason) {
    deviceLock.lock();
    // One poll count for both waits below: 100 polls at most in all. Example: if the result wait
    // takes 40 polls (1.2 s), only 60 polls of 70 ms (4.2 s) remain for the other device.
    int polls = 0;
    int state = GetState();
    // A result the client still fetches: give it up to 3 s to close the result channel.
    while (state == DEVICE_STATE_RESULT_READY && polls < 100) {
        SleepMs(30);
        ++polls;
        state = GetState();
    }
    if (state == DEVICE_STATE_CLOSED) {
        TSK_LOG(LOGLEVEL_WARNING, logModule, op << ": " << side.notInitialized);
        failureReason = "Aborted";
        deviceLock.unlock();
        return 0;
    }
    // An add of the other device that the operator's Stop has ended is waited for: it gives the
    // scanner up at once, as a look does.
    const bool otherAdding = ReserveCapture(side) && !owner->AwaitEndedAdd(1 - side.deviceType);
    int result = 0;
    if (otherAdding) {
        TSK_LOG(LOGLEVEL_WARNING, logModule, op << ": " << side.otherInitializing);
        failureReason = "Aborted";
    } else {
        // A look at the fingerprint platen gives the scanner up (the capturing word, set above,
        // keeps another from beginning): the two devices never stream together.
        owner->EndPlatenLook();
        bool busy = ReadInterlock(side.otherCapturing) != 0;
        while (busy && polls < 100) {
            SleepMs(70);
            ++polls;
            busy = ReadInterlock(side.otherCapturing) != 0;
        }
        if (busy) {
            TSK_LOG(LOGLEVEL_WARNING, logModule, op << ": " << side.otherBusy);
            failureReason = side.otherBusyReason;
        } else {
            // `begin` runs with the device lock and the reservation held.
            result = begin(failureReason);
        }
    }
    // The capture runs from here on (its state keeps the word), or the start failed and ends here.
    EndReservation(side);
    // A failed start leaves the device READY, after the reservation ended.
    if (result == 0) SetState(DEVICE_STATE_READY);
    deviceLock.unlock();
    return result;
}

int CBaseDevice::SubscribeUnderDeviceLock(const DOMElement* subscribe, std::map<int, int>& categories) {
    // Under the device lock so that a subscribe does not interleave with a start, stop or close.
    deviceLock.lock();
    const int result = _ProcessSubscribeCallback(subscribe, categories);
    deviceLock.unlock();
    return result;
}

int CBaseDevice::StopCaptureUnderDeviceLock(std::string& failureReason) {
    deviceLock.lock();
    const int result = StopCapture(failureReason);
    deviceLock.unlock();
    return result;
}

int CBaseDevice::ClientGone() {
    deviceLock.lock();
    // A capture under way is stopped before the image channels close.
    if (GetState() == DEVICE_STATE_CAPTURING) StopCaptureIgnoreError();
    CloseImageChannels(0);
    deviceLock.unlock();
    return 1;
}

// The client has the result once it closes the result channel: the device is ready again.
int CBaseDevice::ResultChannelClosed() {
    SetState(DEVICE_STATE_READY);
    return 1;
}

int CBaseDevice::SendPreviewRecord(const std::string& requestId,
                                   const std::function<bool(unsigned char**, unsigned int*)>& build) {
    previewOuterLock.lock();
    previewInnerLock.lock();
    unsigned char* record = nullptr;
    unsigned int length = 0;
    const bool built = build(&record, &length);
    previewInnerLock.unlock();
    if (built) previewSocket.SendImage(record, length, requestId, MID_GetFrame);
    previewOuterLock.unlock();
    std::free(record);
    return built ? 1 : 0;
}

int CBaseDevice::SendSampleRecord(const char* op, const CaptureSide& side, const std::string& requestId,
                                  const std::function<bool()>& present,
                                  const std::function<bool(unsigned char**, unsigned int*)>& build) {
    // `present` and `build` run under resultLock; the send runs after it is released.
    resultLock.lock();
    if (!present()) {
        resultLock.unlock();
        TSK_LOG(LOGLEVEL_WARNING, logModule,
                op << ": Received the get sample image request, but the result image is not exist.");
        return 0;
    }
    unsigned char* record = nullptr;
    unsigned int length = 0;
    const bool built = build(&record, &length);
    resultLock.unlock();
    if (!built) {
        TSK_LOG(LOGLEVEL_ERROR, logModule, op << ": Failed to build " << side.name << " ISO image.");
        return 0;
    }
    resultSocket.SendImage(record, length, requestId, MID_GetSample);
    std::free(record);
    return 1;
}

void CBaseDevice::StorePreview(const char* op, int key, const ZarnImageInfo& image, unsigned char* buffer,
                               size_t size) {
    TSK_LOG(LOGLEVEL_DBG3, logModule, op << ": Try lock.");
    // A frame that arrives while the device lock is held elsewhere (a start, stop or close) is
    // dropped instead of waited for.
    if (!deviceLock.trylock()) return;
    previewInnerLock.lock();
    // Stored by key: a newer frame of the same key replaces the older one, and the entry points
    // into `buffer`, which must outlive it.
    ZarnImageInfo& stored = previewImages[key];
    stored = image;
    std::memset(buffer, 0, size);
    stored.image = buffer;
    // `size` must be at least width x height, the bytes CopyUpright writes.
    CopyUpright(buffer, image);
    // The rows are now top-down, so the stored frame is marked as upright.
    if (image.rowOrder < 0) stored.rowOrder = 1;
    previewInnerLock.unlock();
    deviceLock.unlock();
}

// Tries the device lock every 10 ms and gives up once the state leaves CAPTURING; the state is
// checked again after the lock is won, as it may have changed during the wait. On true the caller
// holds the device lock, which CompleteCapture releases.
bool CBaseDevice::LockWhileCapturing() {
    while (!deviceLock.trylock()) {
        if (GetState() != DEVICE_STATE_CAPTURING) return false;
        SleepMs(10);
    }
    if (GetState() != DEVICE_STATE_CAPTURING) {
        deviceLock.unlock();
        return false;
    }
    return true;
}

// The caller holds the device lock. The client is told of the result channel only when it listens;
// the state becomes RESULT_READY either way, which a later start waits on until
// ResultChannelClosed sets READY.
void CBaseDevice::CompleteCapture() {
    if (OpenResultChannel() != 0) {
        ClearPreviewTable();
        deviceSocket.SendCaptureCompleteDeviceEventRequest(resultSocket.GetUri());
    }
    SetState(DEVICE_STATE_RESULT_READY);
    deviceLock.unlock();
}

void CBaseDevice::DeviceConnection(int connected, const CaptureSide& side, const char* lostText) {
    // The open flag's exchange is the one owner of "reported once": the first report of the
    // library that finds the device open reports the loss, whatever holds the device lock (a
    // calibration or a capture's start may hold it for seconds); a close clears the flag before it
    // releases the library, so that nothing it makes the library say is taken for a loss.
    if (connected != 0 || openFlag.exchange(0) == 0) return;
    // Only Open sets the flag again, so further reports of this device do nothing until it is
    // reopened.
    TSK_LOG(LOGLEVEL_WARNING, logModule, lostText << deviceSocket.GetUri());
    // The core object decides the device's removal at once; only its close waits for the lock.
    if (owner != nullptr) owner->ProcessDeviceLostEventCallback(side.deviceType, 1);
}
