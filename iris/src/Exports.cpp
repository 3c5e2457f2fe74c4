// The exported interface of the iris capture library: thin shells over the two camera objects
// (left and right), each tracing its entry with its arguments and its exit with its result.
#include "iris/ZarnIrisApi.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IrisAlgorithm.h"
#include "ZarnIrisBase.h"
#include "platform/DeviceRegistry.h"
#include "platform/DriverDevices.h"
#include "zarn/ZarnTraceLogger.h"
#include "zarn/ZarnVersionText.h"

#ifndef TESSIK_IRIS_BUILD_DATE
// Unless the build defines it, the compiler's date for this file is what ZarnVersionText turns
// into the library version text.
#define TESSIK_IRIS_BUILD_DATE __DATE__
#endif

namespace iriscap {

// Left camera object (side 1), published by CreateCamera and cleared by DropCamera; BufferL reads
// it for every sample, and a null pointer there makes the sample fail.
std::atomic<ZarnIrisBase*> g_pIrisL{nullptr};
std::atomic<ZarnIrisBase*> g_pIrisR{nullptr};
// Last eye mode given to Zarn_IRIS_Capture_SetMode; modes 0, 1 and 3 include the left side, modes
// 2 and 3 the right side.
std::atomic<int> g_nEyeMode{0};
// Detection contexts, index 0 for the left side and 1 for the right, as OnBuffer picks them; they
// are made by InitializeSequence and destroyed through the table that made them.
void* g_DetectorContext[2] = {nullptr, nullptr};

// Side 1 gives the left object, side 2 the right, and any other value null.
ZarnIrisBase* SideObject(int side) { return side == 1 ? g_pIrisL.load() : side == 2 ? g_pIrisR.load() : nullptr; }
// A side 1 object gets the right object; an object of any other side gets the left one.
ZarnIrisBase* OtherSide(const ZarnIrisBase& s) { return SideObject(s.side == 1 ? 2 : 1); }

namespace {

// Table set by InstallAlgorithm; while it is null, Algorithm() falls back to the built-in table.
const IrisAlgorithm* g_installed = nullptr;

// Keeps only the low 32 bits of a pointer, for the %x fields of the trace.
unsigned Low(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

// Returns the result unchanged, so that callers can trace and return in one statement.
int Exit(const char* name, int result) {
    ZarnTrace().Log(2, "Exit  %s() = %d", name, result);
    return result;
}

// Only the end of a successful InitializeSequence sets both flags, so a half-made pair of cameras
// counts as not initialised.
bool Initialised() {
    ZarnIrisBase* l = g_pIrisL.load();
    ZarnIrisBase* r = g_pIrisR.load();
    return l && r && l->running.initialised.load() == 1 && r->running.initialised.load() == 1;
}

// Eye modes outside 0..3 select neither side, so SetMode and Calibration then act on no camera.
bool IncludesLeft(int eyeMode) { return eyeMode == 0 || eyeMode == 1 || eyeMode == 3; }
bool IncludesRight(int eyeMode) { return eyeMode == 2 || eyeMode == 3; }

// Releases a camera object and clears its pointer.
void DropCamera(std::atomic<ZarnIrisBase*>& pointer) {
    // The pointer is cleared only after ReleaseRes has stopped the graph and the thread, and
    // before delete, so a late BufferL or BufferR finds null and returns E_FAIL.
    ZarnIrisBase* s = pointer.load();
    if (s == nullptr) return;
    s->ReleaseRes();
    s->running.initialised = 0;
    pointer = nullptr;
    delete s;
}

// The pointer is published before any set-up step, so when a step fails, InitializeSequence's
// DropCamera still finds and releases the half-made object. The two SetControl results are
// ignored, so a control that can't be set does not fail creation.
int CreateCamera(std::atomic<ZarnIrisBase*>& pointer, int side, int index) {
    ZarnIrisBase* s = new (std::nothrow) ZarnIrisBase(side, index);
    if (s == nullptr) return ZARN_ERR_MEM_ALLOC;
    pointer = s;
    int result = s->StartAutoCaptureThread();
    if (result == 0) result = s->InitStillGraph();
    if (result == 0) result = s->SetupSensor();
    if (result == 0) {
        s->SetControl(kControlExposure, s->exposure);
        s->SetControl(int(kPropModeValue), s->modeValue);
    }
    return result;
}

void DestroyContexts() {
    // Each context that exists is destroyed through the current Algorithm() table and then
    // cleared, so a second call does nothing.
    for (void*& context : g_DetectorContext) {
        if (context) Algorithm().detectionDestroy(context);
        context = nullptr;
    }
}

int InitializeSequence() {
    ZarnTrace().LogText(2, "Enter Zarn_IRIS_Main_Initialize()");
    // A second initialisation is refused while both cameras are marked initialised.
    if (Initialised()) return Exit("Zarn_IRIS_Main_Initialize", ZARN_ERR_ALREADY_INITIALIZED);
    char message[kAlgMessageSize] = {};
    int a = Algorithm().init(message);
    // A failed earlier initialisation may have left its contexts: they are made once.
    for (int i = 0; i < 2 && a == 0; ++i)
        if (g_DetectorContext[i] == nullptr) a = Algorithm().detectionCreate(&g_DetectorContext[i], message);
    // Algorithm codes are mapped through ZarnAlgorithmError. Contexts already made stay in place
    // for the next attempt.
    if (a != 0) return Exit("Zarn_IRIS_Main_Initialize", ZarnAlgorithmError(a));

    int result = CreateCamera(g_pIrisL, 1, 0);
    // The right camera is made only if the left one succeeded; on failure, the cleanup below
    // releases whichever objects exist.
    if (result == 0) result = CreateCamera(g_pIrisR, 2, 1);
    ZarnIrisBase* l = g_pIrisL.load();
    ZarnIrisBase* r = g_pIrisR.load();
    if (result == 0) {
        l->RunGraph();
        r->RunGraph();
        IrisSleep(100);
        l->ReadLedStatus();
        r->ReadLedStatus();
        // The cameras are given 50 polls of 100 ms for their first valid frames. A wait scale
        // below 1 makes the polls shorter, not the time given: a loaded machine may need it all;
        // the frame wait scale lengthens it.
        const int maxPolls = 50 * 100 / ScaledMs(100) * FrameWaitScale();
        int polls = 0;
        // OnBuffer sets firstValidFrame on a sample, and ParseFrameHeader clears it again when the
        // header lacks its marker, so only a valid header ends the wait for that side.
        while (!(l->firstValidFrame.load() == 1 && r->firstValidFrame.load() == 1)) {
            if (++polls > maxPolls) {
                result = ZARN_ERR_NO_FIRST_FRAME;
                break;
            }
            IrisSleep(100);
        }
    }
    if (result == 0) {
        // The red LEDs open at red1 and red2, which the first valid header may have replaced. The
        // graphs are then stopped until a capture or calibration runs them again.
        l->OpenRedLed();
        r->OpenRedLed();
        l->running.initialised = 1;
        r->running.initialised = 1;
        l->StopGraph();
        r->StopGraph();
        ZarnTrace().Log(2, "Exit  Zarn_IRIS_Main_Initialize()=%d", 0);
        return 0;
    }
    if (g_pIrisL.load()) {
        DropCamera(g_pIrisL);
        ZarnTrace().LogText(2, "Exit  Zarn_IRIS_Main_Initialize - g_pIrisL->ReleaseRes()");
    }
    if (g_pIrisR.load()) {
        DropCamera(g_pIrisR);
        ZarnTrace().LogText(2, "Exit  Zarn_IRIS_Main_Initialize - g_pIrisR->ReleaseRes()");
    }
    return Exit("Zarn_IRIS_Main_Initialize", result);
}

// Only armed sides are stopped. If the left graph fails to stop, the loop breaks and the right
// side stays armed, with its graph running.
int AbortSequence() {
    ZarnTrace().LogText(2, "Enter Zarn_IRIS_Capture_Abort()");
    if (!Initialised()) return Exit("Zarn_IRIS_Capture_Abort", ZARN_ERR_NOT_INITIALIZED);
    int result = 0;
    for (ZarnIrisBase* s : {g_pIrisL.load(), g_pIrisR.load()}) {
        if (s->running.armed.load() != 1) continue;
        s->ClearFrameStore();
        s->running.armed = 0;
        s->running.autoCapture = 0;
        s->running.aborted = 1;
        s->running.done = 1;
        s->running.captureRunning = 0;
        result = s->StopGraph();
        if (result != 0) break;
    }
    // The white LEDs go off even when a graph could not be stopped.
    g_pIrisL.load()->CloseWhiteLed();
    g_pIrisR.load()->CloseWhiteLed();
    return Exit("Zarn_IRIS_Capture_Abort", result);
}

// Side 0 or 1 selects the left object, side 2 the right. The context is one field per object, so
// the last registration of any callback on a side sets the context that all of that side's
// callbacks receive.
template <class Fn>
int RegisterSide(const char* name, int side, Fn callback, void* context, std::atomic<Fn> ZarnIrisBase::*slot) {
    ZarnTrace().Log(2, "Enter %s(%d, 0x%x, 0x%x)", name, side, Low(reinterpret_cast<const void*>(callback)),
                    Low(context));
    if (!Initialised()) return Exit(name, ZARN_ERR_NOT_INITIALIZED);
    ZarnIrisBase* s = side == 0 || side == 1 ? g_pIrisL.load() : side == 2 ? g_pIrisR.load() : nullptr;
    if (callback == nullptr || s == nullptr) return Exit(name, ZARN_ERR_BAD_ARGUMENT);
    (s->*slot) = callback;
    s->context = context;
    return Exit(name, 0);
}

}  // namespace

// Returns the installed table, or the built-in one when none is installed.
const IrisAlgorithm& Algorithm() { return g_installed ? *g_installed : BuiltInAlgorithm(); }
// Passing null returns to the built-in table, because Algorithm() falls back when g_installed is
// null.
void InstallAlgorithm(const IrisAlgorithm* table) {
    // Detection contexts belong to the table that made them.
    DestroyContexts();
    g_installed = table;
}

}  // namespace iriscap

using namespace iriscap;

extern "C" {

// Needs no initialisation. The structure is zeroed first, so every field not written stays zero,
// and snprintf cuts each text to its field.
int Zarn_IRIS_Main_GetAPIVersion(ZarnApiVersion* version) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Main_GetAPIVersion(0x%x)", Low(version));
    int result = ZARN_ERR_BAD_ARGUMENT;
    if (version != nullptr) {
        std::memset(version, 0, sizeof *version);
        std::snprintf(version->productName, sizeof version->productName, "%s", "Tessik Iris");
        ZarnVersionText(TESSIK_IRIS_BUILD_DATE, 2010, version->libraryVersion, sizeof version->libraryVersion);
        std::snprintf(version->algorithmVersion, sizeof version->algorithmVersion, "%s", "2.4.0.3");
        result = 0;
    }
    ZarnTrace().Log(2, "Exit  Zarn_IRIS_Main_GetAPIVersion()=%d", result);
    return result;
}

int Zarn_IRIS_Main_Initialize(void) { return InitializeSequence(); }

// Abort runs first, so the graphs stop and the white LEDs go off. DropCamera then closes the red
// LEDs and ends the threads. Contexts go before the algorithm's destroy, because they are
// destroyed through its table. Abort's own result is dropped.
int Zarn_IRIS_Main_DeInitialize(void) {
    ZarnTrace().LogText(2, "Enter Zarn_Main_DeInitialize()");
    if (!Initialised()) return Exit("Zarn_Main_DeInitialize", ZARN_ERR_NOT_INITIALIZED);
    AbortSequence();
    DropCamera(g_pIrisL);
    DropCamera(g_pIrisR);
    DestroyContexts();
    return Exit("Zarn_Main_DeInitialize", Algorithm().destroy());
}

int Zarn_IRIS_Main_GetDeviceInfo(ZarnDeviceInfo* info) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Main_GetDeviceInfo(0x%x), info", Low(info));
    if (!Initialised()) return Exit("Zarn_IRIS_Main_GetDeviceInfo", ZARN_ERR_NOT_INITIALIZED);
    if (info == nullptr) return Exit("Zarn_IRIS_Main_GetDeviceInfo", ZARN_ERR_BAD_ARGUMENT);
    std::memset(info, 0, sizeof *info);
    // Only the left camera's header data feed the device information.
    return Exit("Zarn_IRIS_Main_GetDeviceInfo", g_pIrisL.load()->FillDeviceInfo(info));
}

int Zarn_IRIS_Capture_SetMode(int eyeMode, int quality, int autoCapture, int extra) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Capture_SetMode(%d, %d, %d, %d)", eyeMode, quality, autoCapture, extra);
    if (!Initialised()) return Exit("Zarn_IRIS_Capture_SetMode", ZARN_ERR_NOT_INITIALIZED);
    // The eye mode is in place before a graph runs, so the first frames see the mode they run in.
    g_nEyeMode = eyeMode;
    ZarnIrisBase* const sides[2] = {IncludesLeft(eyeMode) ? g_pIrisL.load() : nullptr,
                                    IncludesRight(eyeMode) ? g_pIrisR.load() : nullptr};
    // Every side is armed before any graph runs: with both eyes a side's analysis reads the other
    // side's stage (its eye present, its white LED), which must be this capture's, not the last one's.
    for (ZarnIrisBase* s : sides) {
        if (s == nullptr) continue;
        s->ClearFrameStore();
        s->running.armed = 1;
        s->running.modeSet = 1;
        s->running.aborted = 0;
        s->running.done = 0;
        s->running.autoCapture = autoCapture;
        s->running.modeArgument = extra;
        s->running.captureRunning = 1;
        s->quality = quality;
        // ResetCollection is called here with the new quality.
        s->ResetCollection(quality);
    }
    for (ZarnIrisBase* s : sides) {
        if (s == nullptr) continue;
        // If the left graph fails to run, the right graph is not started, and both sides stay
        // armed.
        const int result = s->RunGraph();
        if (result != 0) return Exit("Zarn_IRIS_Capture_SetMode", result);
    }
    // Without auto capture, the white LEDs of both cameras open whatever the eye mode.
    if (autoCapture == 0) {
        g_pIrisL.load()->OpenWhiteLed();
        g_pIrisR.load()->OpenWhiteLed();
    }
    return Exit("Zarn_IRIS_Capture_SetMode", 0);
}

int Zarn_IRIS_Capture_Start(void) {
    ZarnTrace().LogText(2, "Enter Zarn_IRIS_Capture_Start()");
    return Exit("Zarn_IRIS_Capture_Start", Initialised() ? 0 : ZARN_ERR_NOT_INITIALIZED);
}

int Zarn_IRIS_Capture_Abort(void) { return AbortSequence(); }

// Left runs first, and the right side is skipped once the left has failed. The returned result is
// that of the last side run. A graph is stopped after its calibration even when the calibration
// fails, but not when RunGraph itself failed.
int Zarn_IRIS_Capture_Calibration(int eyeMode) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Capture_Calibration(%d)", eyeMode);
    // Without the cameras there is nothing to calibrate.
    if (!Initialised()) return Exit("Zarn_IRIS_Capture_Calibration", ZARN_ERR_NOT_INITIALIZED);
    int result = 0;
    bool leftFailed = false;
    if (IncludesLeft(eyeMode)) {
        ZarnIrisBase* l = g_pIrisL.load();
        result = l->RunGraph();
        if (result == 0) {
            result = l->SetCalibration();
            l->StopGraph();
        }
        leftFailed = result != 0;
    }
    if (IncludesRight(eyeMode) && !leftFailed) {
        ZarnIrisBase* r = g_pIrisR.load();
        result = r->RunGraph();
        if (result == 0) {
            result = r->SetCalibration();
            r->StopGraph();
        }
    }
    return Exit("Zarn_IRIS_Capture_Calibration", result);
}

int Zarn_IRIS_Controls_Beeper(int pattern) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Controls_Beeper(%d)", pattern);
    // The beeper is never supported; the call only tells whether the library is initialised.
    return Exit("Zarn_IRIS_Controls_Beeper", Initialised() ? ZARN_ERR_NOT_SUPPORTED : ZARN_ERR_NOT_INITIALIZED);
}

int Zarn_IRIS_Capture_TakeResultImage(int eyeMode) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Capture_TakeResultImage(%d)", eyeMode);
    if (!Initialised()) return Exit("Zarn_IRIS_Capture_TakeResultImage", ZARN_ERR_NOT_INITIALIZED);
    return Exit("Zarn_IRIS_Capture_TakeResultImage", I_TakeResultImage(eyeMode, 0));
}

int Zarn_IRIS_Capture_AcquireResultImage(void) {
    ZarnTrace().LogText(2, "Enter Zarn_IRIS_Capture_AcquireResultImage()");
    return Exit("Zarn_IRIS_Capture_AcquireResultImage", Initialised() ? 0 : ZARN_ERR_NOT_INITIALIZED);
}

// Needs no initialisation. It counts present devices whose description contains either product
// name, in any case. Success needs the enumeration to end with ERROR_NO_MORE_ITEMS and at least
// one match; otherwise *count is left untouched.
int Zarn_IRIS_Main_GetConnectedDevice(int* count) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Main_GetConnectedDevice(0x%x)", Low(count));
    int result = ZARN_ERR_BAD_ARGUMENT;
    if (count != nullptr) {
        using namespace platform::setup;
        DWORD error = ERROR_SUCCESS;
        HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, &error);
        int found = 0;
        if (set) {
            for (DWORD i = 0;; ++i) {
                SP_DEVINFO_DATA data;
                error = set->EnumDeviceInfo(i, &data);
                if (error != ERROR_SUCCESS) break;
#ifdef TESSIK_IRIS_IMAGING_CLASS_ONLY
                if (!(data.ClassGuid == GUID_DEVCLASS_IMAGE)) continue;
#endif
                std::vector<uint8_t> text(64);
                DWORD type = 0, required = 0, status;
                // Worked number: with 64 bytes and 150 required, the buffer grows to max(150, 128)
                // = 150; with 70 required, it grows to 128.
                while ((status = set->GetDeviceRegistryProperty(data, SPDRP_DEVICEDESC, &type, text.data(),
                                                                DWORD(text.size()), &required)) ==
                       ERROR_INSUFFICIENT_BUFFER)
                    text.resize(std::max<size_t>(required, text.size() * 2));
                if (status != ERROR_SUCCESS) continue;
                // strnlen stops at the buffer's end when the property text has no terminator.
                const std::string description(reinterpret_cast<const char*>(text.data()),
                                              strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
                if (platform::ContainsNoCase(description, "Tessik Iris") ||
                    platform::ContainsNoCase(description, "Tessik Egret"))
                    ++found;
            }
        }
        if (!set || error != ERROR_NO_MORE_ITEMS || found == 0) {
            result = ZARN_ERR_NO_CAMERA;
        } else {
            *count = found;
            result = 0;
        }
    }
    ZarnTrace().Log(2, "Exit  Zarn_IRIS_Main_GetConnectedDevice()=%d", result);
    return result;
}

int Zarn_IRIS_Main_GetRunningInfo(int side, ZarnRunningInfo* info) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Main_GetRunningInfo(%d, 0x%x)", side, Low(info));
    if (!Initialised()) return Exit("Zarn_IRIS_Main_GetRunningInfo", ZARN_ERR_NOT_INITIALIZED);
    // A null info returns without an exit trace. Unlike RegisterSide, only sides 1 and 2 are
    // accepted here.
    if (info == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    ZarnIrisBase* s = side == 1 || side == 2 ? SideObject(side) : nullptr;
    if (s == nullptr) return Exit("Zarn_IRIS_Main_GetRunningInfo", ZARN_ERR_BAD_ARGUMENT);
    s->running.CopyTo(info);
    return Exit("Zarn_IRIS_Main_GetRunningInfo", 0);
}

int Zarn_IRIS_Capture_RegisterCallbackPreviewImage(int side, ZarnCallbackPreviewImage callback, void* context) {
    return RegisterSide("Zarn_IRIS_Capture_RegisterCallbackPreviewImage", side, callback, context,
                        &ZarnIrisBase::previewCallback);
}

int Zarn_IRIS_Capture_RegisterCallbackResultImage(int side, ZarnIrisCallbackResultImage callback, void* context) {
    return RegisterSide("Zarn_IRIS_Capture_RegisterCallbackResultImage", side, callback, context,
                        &ZarnIrisBase::resultCallback);
}

int Zarn_IRIS_Capture_RegisterCallbackDeviceIsConnected(ZarnCallbackDeviceIsConnected callback, void* context) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_Capture_RegisterCallbackDeviceIsConnected(0x%x, 0x%x)",
                    Low(reinterpret_cast<const void*>(callback)), Low(context));
    const char* name = "Zarn_IRIS_Capture_RegisterCallbackDeviceIsConnected";
    if (!Initialised()) return Exit(name, ZARN_ERR_NOT_INITIALIZED);
    if (callback == nullptr) return Exit(name, ZARN_ERR_BAD_ARGUMENT);
    // One callback and one context are set on both objects, which replaces any context set by
    // RegisterSide.
    for (ZarnIrisBase* s : {g_pIrisL.load(), g_pIrisR.load()}) {
        s->connectedCallback = callback;
        s->context = context;
    }
    return Exit(name, 0);
}

int Zarn_IRIS_Capture_SetAutoCapParams(int a, int b, int c, int d, int e, int f, int g) {
    ZarnTrace().Log(2, "Enter Zarn_Capture_SetAutoCapInfo(%d, %d, %d, %d, %d, %d, %d)", a, b, c, d, e, f, g);
    if (!Initialised()) return Exit("Zarn_IRIS_Capture_SetAutoCapParams", ZARN_ERR_NOT_INITIALIZED);
    const int values[7] = {a, b, c, d, e, f, g};
    // The same seven values go to both sides without any range check.
    for (ZarnIrisBase* s : {g_pIrisL.load(), g_pIrisR.load()})
        for (int i = 0; i < 7; ++i) s->params[i] = values[i];
    return Exit("Zarn_IRIS_Capture_SetAutoCapParams", 0);
}

int Zarn_IRIS_GetImageAddr(int side, uint8_t* frames, uint8_t* quality, uint16_t* geometry) {
    ZarnTrace().Log(2, "Enter Zarn_IRIS_GetImageAddr(%d, 0x%x, 0x%x, 0x%x)", side, Low(frames), Low(quality),
                    Low(geometry));
    // Without the cameras or the caller's buffers there is nothing to copy.
    if (!Initialised()) return Exit("Zarn_IRIS_GetImageAddr", ZARN_ERR_NOT_INITIALIZED);
    if (frames == nullptr || quality == nullptr || geometry == nullptr)
        return Exit("Zarn_IRIS_GetImageAddr", ZARN_ERR_BAD_ARGUMENT);
    // Side 1 selects the left object; any other value selects the right.
    ZarnIrisBase* s = side == 1 ? g_pIrisL.load() : g_pIrisR.load();
    // Output byte k takes quality byte kOrder[k]: bytes 1 to 5 in order, then 8, 7 and 6, so
    // quality byte 0 is never copied.
    static const int kOrder[8] = {1, 2, 3, 4, 5, 8, 7, 6};
    // The caller's buffers must hold kRankedForAnalysis records: frameSize bytes of image, 8
    // quality bytes and 4 geometry words for each.
    std::lock_guard lock(s->frameMutex);
    for (int i = 0; i < kRankedForAnalysis; ++i) {
        const RankedRecord& rec = s->ranked[i];
        std::memcpy(frames + size_t(i) * s->frameSize, s->slots[rec.slot], size_t(s->frameSize));
        for (int k = 0; k < 8; ++k) quality[i * 8 + k] = rec.quality.bytes[kOrder[k]];
        // Each location value is cut to 16 bits.
        geometry[i * 4 + 0] = uint16_t(rec.location.pupilX);
        geometry[i * 4 + 1] = uint16_t(rec.location.pupilY);
        geometry[i * 4 + 2] = uint16_t(rec.location.pupilRadius);
        geometry[i * 4 + 3] = uint16_t(rec.location.irisRadius);
    }
    return Exit("Zarn_IRIS_GetImageAddr", 0);
}

}  // extern "C"
