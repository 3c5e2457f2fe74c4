// The exported single-device interface: Zarn_Main_*, Zarn_Capture_* and Zarn_Controls_*. Every
// export traces its entry with its arguments and every return with its result.
#include "zarn/ZarnEssentialsApi.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "zarn/ZarnTraceLogger.h"

#include "LiveImage.h"
#include "ModelFactory.h"
#include "ZarnScannerBase.h"

namespace {

// 1 from a successful take until its result has been acquired (or the take failed).
std::atomic<int> g_nTaking{0};
// Counts the captures: each SetMode and each Abort ends the capture before. A take or an
// acquisition that outlived the Abort's wait (or a new SetMode) belongs to a capture that has
// ended: it leaves the state of the captures after it alone.
std::atomic<int> g_nCapture{0};
// The largest roll working buffer the stitcher was given so far.
int g_nLargestRollBuffer = 0;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// True once a SetMode or an Abort has advanced the capture counter since `capture` was read.
// Callers read g_nCapture before long work and test this afterwards to learn whether their capture
// ended in the meantime.
bool Superseded(int capture) { return g_nCapture.load() != capture; }
// Keeps only the low bits of a pointer as an unsigned int, because that is the type the 0x%x trace
// format takes. Only the logged value is shortened.
unsigned Low(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

// The Exit line of an export: level 2 for success, 0 for an error.
int Exit(const char* name, int result) {
    // Hands `result` back unchanged, so a caller can trace and return in one statement as `return
    // Exit(name, code)`.
    ZarnTrace().Log(result == 0 ? 2 : 0, "Exit  %s()=%d", name, result);
    return result;
}

// The current scanner when it is initialised.
ZarnScannerBase* Initialised() {
    // Returns null both when no scanner exists and while one exists but InitializeSequence has not
    // yet set `initialised`, for example during its calibration. Every export gated on this fails
    // with NOT_INITIALIZED until Initialize completes.
    ZarnScannerBase* s = g_pScanner.load();
    return s != nullptr && s->m_Running.initialised.load() != 0 ? s : nullptr;
}

// Zarn_Capture_SetRollParameters on a given scanner: checks the seven values, stores them in the
// scanner and hands them to the stitcher. The image thread hands a scanner's own values this way
// with its first frame, which comes while Initialize calibrates, before the scanner counts as
// initialised.
int SetRollParametersOf(ZarnScannerBase* s, int maxFrames, int slideDetection, int slidingPixels, float slidingPercent,
                        int p5, int rollBack, int p7) {
    static const char* const kName = "Zarn_Capture_SetRollParameters";
    ZarnTrace().Log(2, "Enter Zarn_Capture_SetRollParameters(%d, %d, %d, %f, %d, %d, %d)", maxFrames, slideDetection,
                    slidingPixels, double(slidingPercent), p5, rollBack, p7);
    if (s == nullptr) return Exit(kName, ZARN_ERR_NOT_INITIALIZED);
    // All four conditions must hold. For example, maxFrames 0, slidingPercent 1.5, rollBack 0 or
    // p7 199 each give BAD_ARGUMENT before anything is stored. slideDetection, slidingPixels and
    // p5 are not checked.
    if (!(maxFrames > 0 && slidingPercent >= 0.0f && slidingPercent <= 1.0f && rollBack < 0 && p7 >= 200))
        return Exit(kName, ZARN_ERR_BAD_ARGUMENT);
    // Stored before the stitcher is told, so GetRollParameters and the image thread's hook read
    // back exactly the accepted values.
    s->m_RollParams = {maxFrames, slideDetection, slidingPixels, slidingPercent, p5, rollBack, p7};
    MM_SetMaxFrameNumber(maxFrames);
    MM_SetSlideDetectionStatus(slideDetection);
    MM_SetSlidingPixelCounter(slidingPixels);
    MM_SetSlidingPercentageThreshold(slidingPercent);
    MM_SetRollBackThreshold(rollBack);
    // The noise level is always 15, whatever the arguments. p5 and p7 are kept in the scanner but
    // not passed to the stitcher here.
    MM_SetNoiseLevelThreshold(15);
    // The stitcher's working buffer only grows. It is reallocated when this scanner's roll image
    // is larger than any seen so far, for example 800000 bytes after 500000, and left alone when
    // it is smaller.
    if (s->m_RollImage.bytes > g_nLargestRollBuffer) {
        g_nLargestRollBuffer = s->m_RollImage.bytes;
        MM_ReAllocateWorkingBuffer(g_nLargestRollBuffer);
    }
    // Set only on the success path, after every stitcher call has been made.
    s->m_bRollParamsSet = 1;
    return Exit(kName, 0);
}

// The type codes that SetStateLEDs and LED groups 0 and 1 accept.
bool IsLedPanelType(int type) { return type == 501 || type == 502; }
// The type codes allowed to read and write LED group 2.
bool IsNewerType(int type) { return type == 503 || type == 601 || type == 602; }

// The pipeline's calls into this layer.
void InstallHooks() {
    // A function-local static initialised by a lambda runs exactly once, even with concurrent
    // callers, so repeated Initialize calls install the hooks a single time.
    static const bool installed = [] {
        ScannerHooks hooks;
        // Replays the scanner's stored roll parameters through the same checks and stitcher calls
        // as the export. Passing the scanner directly avoids the Initialised gate, which would
        // refuse during calibration.
        hooks.applyRollParameters = [](ZarnScannerBase& s) {
            const auto p = s.m_RollParams;
            SetRollParametersOf(&s, p.maxFrames, p.slideDetection, p.slidingPixels, p.slidingPercent, p.p5, p.rollBack,
                                p.p7);
        };
        // The pipeline takes and acquires through the public exports, so automatic captures follow
        // the same g_nTaking and g_nCapture bookkeeping as caller-driven ones.
        hooks.takeResultImage = &Zarn_Capture_TakeResultImage;
        hooks.acquireResultImage = &Zarn_Capture_AcquireResultImage;
        hooks.procLiveImage = [](ZarnScannerBase& s) { I_ProcLiveImage(s); };
        SetScannerHooks(hooks);
        return true;
    }();
    (void)installed;
}

// Destroys the current scanner after a failed Initialize or at DeInitialize.
void DestroyScanner(ZarnScannerBase* s) {
    // The global is cleared before the delete, so a later load sees null rather than the freed
    // pointer.
    g_pScanner = nullptr;
    delete s;
}

// Creates one scanner, opens it, switches it to full video mode and calibrates it. `initialised`
// is set only after every step succeeds; any failing step releases the resources, destroys the
// scanner and leaves g_pScanner null.
int InitializeSequence(int type) {
    ZarnTrace().Log(2, "Enter Zarn_Main_Initialize(%d)", type);
    // Only a scanner that is already initialised blocks a new Initialize. One still being set up
    // passes this check.
    if (Initialised() != nullptr) return Exit("Zarn_Main_Initialize", ZARN_ERR_ALREADY_INITIALIZED);
    // Cleared so that an Abort from an earlier run does not cancel this run's calibration.
    ZarnScannerBase::s_nCancelCalibration = 0;
    InstallHooks();
    // I_NewObjectFromType returns a code and publishes the scanner in g_pScanner. A zero code with
    // a null global is reported as MEM_ALLOC; a nonzero code is passed through as it is.
    const int created = I_NewObjectFromType(type);
    ZarnScannerBase* s = created == 0 ? g_pScanner.load() : nullptr;
    // From here on there is a scanner: every later step works on it and destroys it on failure.
    if (s == nullptr) return Exit("Zarn_Main_Initialize", created != 0 ? created : ZARN_ERR_MEM_ALLOC);
    int result = s->InitializeRes();
    if (result == 0) {
        // Zero-filled, so the trace prints an empty name if GetScannerName writes nothing.
        char name[1024] = {};
        s->GetScannerName(name, sizeof name);
        ZarnTrace().Log(2, "GetScannerName(%s)", name);
        if (s->InitVideoMode(TK_VIDEO_FULL) != 0) {
            ZarnTrace().LogText(0, "InitVideoMode(TK_VIDEO_FULL) failed");
            result = ZARN_ERR_INIT_VIDEO_MODE;
        } else {
            ZarnTrace().LogText(2, "InitVideoMode(TK_VIDEO_FULL) successfully");
        }
    }
    if (result == 0) {
        // m_nVideoMode records full mode so that SetMode can later compare it with the mode it
        // needs. Index 1 of a camera array is the contrast and index 0 the brightness, as in
        // SetMode.
        s->SetVideoProp(kPropFrameSizeMode, 0);
        s->m_nVideoMode = TK_VIDEO_FULL;
        s->SetVideoProp(kPropContrast, s->m_nCameraFull[1]);
        // Only for these type codes: brightness is applied, then a fixed 1000 ms pause comes
        // before all lights are turned off and the keys property is read.
        if (type == 501 || type == 502 || type == 503 || type == 601 || type == 602 || type == 402) {
            s->SetVideoProp(kPropBrightness, s->m_nCameraFull[0]);
            SleepMs(1000);
            s->ShutoffAllLight();
            s->GetVideoNoProc(kPropKeys);
        }
        // Calibration is called with argument 0 here and with 1 in Zarn_Capture_Calibration. An
        // Abort running meanwhile can end it through s_nCancelCalibration.
        result = s->SetCalibration(0);
    }
    if (result == 0) {
        // The result of StopStream is not checked, so initialisation counts as successful whatever
        // the stop returns.
        s->m_Running.initialised = 1;
        s->StopStream();
        return Exit("Zarn_Main_Initialize", 0);
    }
    // Failure order: release the resources, trace the exit, then clear the global and delete.
    // `result` is returned directly because Exit's return value is discarded here.
    s->ReleaseRes();
    Exit("Zarn_Main_Initialize", result);
    DestroyScanner(s);
    return result;
}

int AbortSequence() {
    ZarnTrace().LogText(2, "Enter Zarn_Capture_Abort()");
    ZarnScannerBase* s = Initialised();
    // Also before the scanner counts as initialised: the calibration of Zarn_Main_Initialize ends.
    // Set after the scanner was read: an initialisation this ends releases its scanner only then.
    ZarnScannerBase::s_nCancelCalibration = 1;
    if (s == nullptr) return Exit("Zarn_Capture_Abort", ZARN_ERR_NOT_INITIALIZED);
    // g_nTaking returns to 0 when a take fails or an acquire completes. So this polls at most 50
    // times at 100 ms, about five seconds, for the current take and acquire, then carries on
    // regardless.
    for (int i = 0; i < 50 && g_nTaking.load() == 1; ++i) SleepMs(100);
    // A take that never finished (its acquire failed) must not block the next capture, and one
    // still running must not finish it.
    ++g_nCapture;
    g_nTaking = 0;
    // Setting `finished` makes Start, Take and Acquire answer CAPTURE_FINISHED until a SetMode
    // clears it again.
    s->m_Running.liveDetection = 0;
    s->m_Running.finished = 1;
    s->m_Running.resultTaken = 1;
    s->m_Running.captureStarted = 0;
    s->m_Running.rollingStarted = 0;
    const int result = s->StopStream();
    // The beeper and the lights are switched off only when the stream stopped. The caller receives
    // the stop's code.
    if (result == 0) {
        s->SetBeepValue(0, 0);
        s->ShutoffAllLight();
    }
    return Exit("Zarn_Capture_Abort", result);
}

int DeInitializeSequence() {
    ZarnTrace().LogText(2, "Enter Zarn_Main_DeInitialize()");
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Main_DeInitialize", ZARN_ERR_NOT_INITIALIZED);
    // Abort ends any running capture first. Its code becomes DeInitialize's result; the release
    // steps after it report nothing.
    const int result = AbortSequence();
    // Brightness is zeroed for every type code except 602, followed by a fixed 500 ms pause before
    // the resources are released.
    if (s->GetScannerType() != 602) s->SetVideoProp(kPropBrightness, 0);
    SleepMs(500);
    s->ReleaseRes();
    s->m_Running.initialised = 0;
    DestroyScanner(s);
    // Logged directly instead of through Exit, so this exit line is at level 2 even when the
    // result is an error.
    ZarnTrace().Log(2, "Exit  Zarn_Main_DeInitialize()=%d", result);
    return result;
}

// A callback registration: the function in its slot, the context in the one shared word.
template <class Fn, class Slot>
int Register(const char* name, Fn callback, void* context, Slot slot) {
    // Checks run in order: initialised, then a non-null callback. A null callback cannot clear a
    // slot; it gets BAD_ARGUMENT.
    ZarnTrace().Log(2, "Enter %s(0x%x, 0x%x)", name, Low(reinterpret_cast<const void*>(callback)), Low(context));
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit(name, ZARN_ERR_NOT_INITIALIZED);
    if (callback == nullptr) return Exit(name, ZARN_ERR_BAD_ARGUMENT);
    (s->*slot) = callback;
    // Every registration overwrites the one shared context. After registering two callbacks with
    // different contexts, both receive the later context.
    s->m_pCallbackContext = context;
    return Exit(name, 0);
}

}  // namespace

int I_StateLedByte(int imageType, const uint8_t state[8]) {
    // Bit k of the LED byte comes from state[order[k]]; the left slap and the right thumb run
    // mirrored, two thumbs light the outer pairs only.
    static const int kPlain[8] = {0, 1, 2, 3, 4, 5, 6, 7}, kMirrored[8] = {6, 7, 4, 5, 2, 3, 0, 1};
    int byte = 0;
    // Bits 0 and 1 come from state[2] and state[3], bits 2 to 5 are always set, and bits 6 and 7
    // come from state[0] and state[1]. For example, with state[0] and state[3] set and the rest
    // clear: 0x02 | 0x3C | 0x40 = 0x7E.
    if (imageType == 4) {
        byte = (state[2] ? 1 : 0) | (state[3] ? 2 : 0) | 0x3C | (state[0] ? 0x40 : 0) | (state[1] ? 0x80 : 0);
    } else {
        // With the mirrored order, bit 0 comes from state[6] and bit 6 from state[0]. So a lone
        // state[0] gives 0x40 for types 3 and 23, and 0x01 for the others.
        const int* order = imageType == 3 || imageType == 23 ? kMirrored : kPlain;
        for (int k = 0; k < 8; ++k) byte |= (state[order[k]] ? 1 : 0) << k;
    }
    return byte;
}

extern "C" {

int Zarn_Main_GetAPIVersion(ZarnApiVersion* version) {
    ZarnTrace().Log(2, "Enter Zarn_Main_GetAPIVersion(0x%x)", Low(version));
    if (version == nullptr) return Exit("Zarn_Main_GetAPIVersion", ZARN_ERR_BAD_ARGUMENT);
    // Zeroing the whole struct first, then copying at most size minus one bytes, leaves each
    // string field NUL-terminated even when its source is longer.
    std::memset(version, 0, sizeof *version);
    std::strncpy(version->productName, "Tessik Scanner", sizeof version->productName - 1);
    I_MakeApiVersion(version->libraryVersion);
    // When the stitcher returns null, algorithmVersion stays all zero from the memset.
    if (const char* mosaic = MM_GetStitchDLLVersion())
        std::strncpy(version->algorithmVersion, mosaic, sizeof version->algorithmVersion - 1);
    return Exit("Zarn_Main_GetAPIVersion", 0);
}

int Zarn_Main_Initialize(int scannerType) { return InitializeSequence(scannerType); }

int Zarn_Main_DeInitialize(void) { return DeInitializeSequence(); }

int Zarn_Main_GetDeviceInfo(ZarnDeviceInfo* info) {
    ZarnTrace().Log(2, "Enter Zarn_Main_GetDeviceInfo(0x%x)", Low(info));
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Main_GetDeviceInfo", ZARN_ERR_NOT_INITIALIZED);
    if (info == nullptr) return Exit("Zarn_Main_GetDeviceInfo", ZARN_ERR_BAD_ARGUMENT);
    // Zeroed so that any field FillDeviceInfo leaves unwritten reads as 0. FillDeviceInfo's code
    // is returned as it is.
    std::memset(info, 0, sizeof *info);
    return Exit("Zarn_Main_GetDeviceInfo", s->FillDeviceInfo(info));
}

int Zarn_Main_GetRunningInfo(ZarnRunningInfo* info) {
    ZarnTrace().Log(2, "Enter Zarn_Main_GetRunningInfo(0x%x)", Low(info));
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Main_GetRunningInfo", ZARN_ERR_NOT_INITIALIZED);
    if (info == nullptr) return Exit("Zarn_Main_GetRunningInfo", ZARN_ERR_BAD_ARGUMENT);
    *info = s->RunningInfo();
    return Exit("Zarn_Main_GetRunningInfo", 0);
}

int Zarn_Main_FastStartup(int scannerType) {
    ZarnTrace().Log(2, "Enter Zarn_Main_FastStartup(%d)", scannerType);
    // Runs the full Initialize sequence, so the exit is traced twice: once inside the sequence and
    // once here.
    return Exit("Zarn_Main_FastStartup", InitializeSequence(scannerType));
}

int Zarn_Main_StandBy(void) {
    ZarnTrace().LogText(2, "Enter Zarn_Main_StandBy()");
    // DeInitializeSequence logs its own exit at level 2, and this Exit traces the same code again
    // at the level the result selects.
    return Exit("Zarn_Main_StandBy", DeInitializeSequence());
}

int Zarn_Main_GetConnectedScanner(ZarnConnectedScanners* scanners) {
    ZarnTrace().Log(2, "Enter Zarn_Main_GetConnectedScanner(0x%x)", Low(scanners));
    if (scanners == nullptr) return Exit("Zarn_Main_GetConnectedScanner", ZARN_ERR_BAD_ARGUMENT);
    // Needs no initialised scanner; only the output pointer is checked.
    return Exit("Zarn_Main_GetConnectedScanner", I_GetConnectedScanner(scanners->entries));
}

int Zarn_Capture_SetMode(int imageType, int ppi, int liveDetect, int modeArgument, int* width, int* height,
                         int* xResolution, int* yResolution) {
    static const char* const kName = "Zarn_Capture_SetMode";
    ZarnTrace().Log(2, "Enter Zarn_Capture_SetMode(%d, %d, %d, %d, 0x%x, 0x%x, 0x%x, 0x%x)", imageType, ppi, liveDetect,
                    modeArgument, Low(width), Low(height), Low(xResolution), Low(yResolution));
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit(kName, ZARN_ERR_NOT_INITIALIZED);
    const int type = s->GetScannerType();
    // 1000 ppi is accepted only on type codes 602 and 503. This check comes before the pointer
    // checks, so such a call on another type fails with BAD_ARGUMENT even when all pointers are
    // valid.
    if (ppi == 1000 && type != 602 && type != 503) return Exit(kName, ZARN_ERR_BAD_ARGUMENT);
    if (width == nullptr || height == nullptr || xResolution == nullptr || yResolution == nullptr)
        return Exit(kName, ZARN_ERR_BAD_ARGUMENT);
    // An out-of-range image type gives NOT_SUPPORTED rather than BAD_ARGUMENT.
    if (imageType < 0 || imageType >= ZARN_IMAGE_TYPE_COUNT) return Exit(kName, ZARN_ERR_NOT_SUPPORTED);
    ZarnImageInfo full{};
    // The outputs come from the full-size image info and are written before any state changes. A
    // later failing step still leaves them filled.
    int result = s->GetImageTypeInfo(imageType, &full, 0);
    if (result != 0) return Exit(kName, result);
    *width = full.width;
    *height = full.height;
    *xResolution = int(full.xResolution);
    *yResolution = int(full.yResolution);

    // Roll image types always get roll mode. Other image types get preview mode on type codes 601
    // and 602 and full mode otherwise; for example, a flat type on 503 gets full mode.
    const int mode = IsRollImageType(imageType) ? TK_VIDEO_ROLL : (type == 601 || type == 602) ? TK_VIDEO_PREV
                                                                                               : TK_VIDEO_FULL;
    // modeSet goes to 1 only at the very end, so a failure anywhere below leaves it 0.
    s->m_Running.modeSet = 0;
    s->m_Running.resultTaken = 0;
    s->m_nImageType = imageType;
    s->m_Running.liveDetection = liveDetect;
    s->m_Running.modeArgument = modeArgument;
    // A new capture starts from the preview geometry: the frames of the last result were full size.
    s->m_nFullResult = 0;
    // Advancing the capture makes Superseded true for any earlier take or acquire still running.
    // Resetting g_nTaking lets a new take claim it.
    ++g_nCapture;
    g_nTaking = 0;
    s->MakeImageData(1);
    // The camera changes mode only when the requested mode differs from the recorded one; the
    // frame-size property then follows FrameSizeModeOf.
    if (mode != s->m_nVideoMode.load()) {
        if ((result = s->ChageVideoMode(mode, 0)) != 0) return Exit(kName, result);
        s->m_nVideoMode = mode;
        s->SetVideoProp(kPropFrameSizeMode, ZarnScannerBase::FrameSizeModeOf(mode));
    }
    // The mode's brightness and contrast, and the exposure the calibration found for it.
    const int* values = mode == TK_VIDEO_ROLL ? s->m_nCameraRoll : mode == TK_VIDEO_PREV ? s->m_nCameraPreview
                                                                                          : s->m_nCameraFull;
    // Index 0 is brightness and index 1 contrast. Only preview mode takes its exposure from index
    // 2; roll and full modes use their separate calibrated exposure fields.
    s->SetVideoProp(kPropBrightness, values[0]);
    s->SetVideoProp(kPropContrast, values[1]);
    s->SetVideoProp(kPropExposure, mode == TK_VIDEO_ROLL ? s->m_nRollExposure
                                   : mode == TK_VIDEO_PREV ? values[2]
                                                           : s->m_nFullExposure);
    if (mode == TK_VIDEO_ROLL) {
        // Any previous stitch session is released before a new one is created at `ppi` for both
        // resolutions. Either failure ends SetMode with the stitcher's code.
        result = MM_mmRollStitchRelease();
        ZarnTrace().Log(2, "Call MM_mmRollStitchRelease(), return code = %d", result);
        if (result != 0) return Exit(kName, result);
        result = s->CreateRollSession(ppi);
        ZarnTrace().Log(2, "Call MM_mmRollStitchCreate(w=%d, h=%d, r=%d, r=%d), return code = %d", s->m_RollImage.width,
                        s->m_RollImage.height, ppi, ppi, result);
        if (result != 0) return Exit(kName, result);
    }
    if ((result = s->StartStream()) != 0) return Exit(kName, result);
    if ((result = s->RefreshFrameEnhance()) != 0) return Exit(kName, result);
    // Clearing `finished` here is what re-enables Start, Take and Acquire after an Abort or a
    // delivered result. The finger count and mask are reset too, so SetAutoCapFinMask takes effect
    // only when called after SetMode.
    s->m_Running.captureStatus = 0;
    s->m_nAutoCaptureFlag = 1;
    s->m_Running.modeSet = 1;
    s->m_Running.finished = 0;
    s->m_nFingerCount = 0;
    s->m_nFingerMask = 0;
    return Exit(kName, 0);
}

int Zarn_Capture_Start(int fingerCount, int autoCapture) {
    static const char* const kName = "Zarn_Capture_Start";
    ZarnTrace().Log(2, "Enter Zarn_Capture_Start(%d, %d)", fingerCount, autoCapture);
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit(kName, ZARN_ERR_NOT_INITIALIZED);
    // After an Abort or a delivered result, a SetMode is needed before Start will run again.
    if (s->m_Running.finished.load()) return Exit(kName, ZARN_ERR_CAPTURE_FINISHED);
    // The finger count is checked against the image type chosen by the last SetMode.
    if (!s->CheckFingerCount(s->m_nImageType.load(), fingerCount)) return Exit(kName, ZARN_ERR_BAD_ARGUMENT);
    // A second Start before a take or an Abort gets CAPTURE_STATE.
    if (s->m_Running.captureStarted.load()) return Exit(kName, ZARN_ERR_CAPTURE_STATE);
    s->m_nAutoCaptureFlag = autoCapture;
    s->m_Running.resultTaken = 0;
    s->m_nFingerCount = fingerCount;
    s->m_Running.captureStatus = 0;
    s->m_Running.captureStarted = 1;
    // Stillness is counted within one capture.
    I_ResetLiveImage();
    s->GetVideoNoProc(kPropKeys);
    return Exit(kName, 0);
}

int Zarn_Capture_Abort(void) { return AbortSequence(); }

int Zarn_Capture_TakeResultImage(void) {
    static const char* const kName = "Zarn_Capture_TakeResultImage";
    ZarnTrace().LogText(2, "Enter Zarn_Capture_TakeResultImage()");
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit(kName, ZARN_ERR_NOT_INITIALIZED);
    const bool started = s->m_Running.captureStarted.load() != 0, taken = s->m_Running.resultTaken.load() != 0;
    // In roll mode, a capture that was started and has no result is refused. In other modes, one
    // neither started nor taken is refused. A flat capture already taken passes here but fails at
    // the result step below.
    if (s->m_nVideoMode.load() == TK_VIDEO_ROLL ? (started && !taken) : (!started && !taken))
        return Exit(kName, ZARN_ERR_CAPTURE_STATE);
    if (s->m_Running.finished.load()) return Exit(kName, ZARN_ERR_CAPTURE_FINISHED);
    int expected = 0;
    // The compare-exchange from 0 to 1 admits one take at a time. A concurrent take, or one made
    // while an earlier take still waits for acquisition, gets CAPTURE_STATE.
    if (!g_nTaking.compare_exchange_strong(expected, 1)) return Exit(kName, ZARN_ERR_CAPTURE_STATE);
    const int capture = g_nCapture.load();
    ZarnTrace().LogText(2, "Enter Zarn_Capture_TakeResultImage_1()");
    int result = 0;
    if (!IsRollImageType(s->m_nImageType.load())) {
        // For flat types, a result already taken gives CAPTURE_STATE. Roll types skip this grab
        // and go straight to stopping the stream.
        result = taken ? ZARN_ERR_CAPTURE_STATE : s->GetFullModeResultImage();
        // Aborted meanwhile: the stream and the flags are the next capture's.
        if (Superseded(capture)) return Exit(kName, ZARN_ERR_CAPTURE_FINISHED);
        if (result != 0) {
            g_nTaking = 0;
            return Exit(kName, result);
        }
    }
    ZarnTrace().LogText(2, "Enter Zarn_Capture_TakeResultImage_2()");
    if ((result = s->StopStream()) != 0) {
        g_nTaking = 0;
        return Exit(kName, result);
    }
    ZarnTrace().LogText(2, "Enter Zarn_Capture_TakeResultImage_3()");
    // g_nTaking stays 1 on success; the next acquisition depends on it and clears it.
    s->m_Running.resultTaken = 1;
    s->m_Running.captureStarted = 0;
    return Exit(kName, 0);
}

int Zarn_Capture_AcquireResultImage(void) {
    static const char* const kName = "Zarn_Capture_AcquireResultImage";
    ZarnTrace().LogText(2, "Enter Zarn_Capture_AcquireResultImage()");
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit(kName, ZARN_ERR_NOT_INITIALIZED);
    if (s->m_Running.finished.load()) return Exit(kName, ZARN_ERR_CAPTURE_FINISHED);
    // Acquisition works only after a successful take, which left g_nTaking at 1.
    if (g_nTaking.load() != 1) return Exit(kName, ZARN_ERR_CAPTURE_STATE);
    const int capture = g_nCapture.load();
    const int imageType = s->m_nImageType.load();
    int result = 0;
    // Flat types run the second grab step before producing output; roll types go straight to the
    // rolling output. On any failure up to the callback, g_nTaking stays 1, so an acquire can be
    // tried again until an Abort or a SetMode resets it.
    if (!IsRollImageType(imageType) && (result = s->GetFullModeResultImage_Step2()) != 0) return Exit(kName, result);
    result = IsRollImageType(imageType) ? s->RollingResultOutput() : s->FlatResultOutput();
    if (result != 0) return Exit(kName, result);
    // An aborted capture delivers no result, and a result callback that returns only after the
    // Abort gave up waiting leaves the next capture (its mode, stream and flags) alone.
    if (Superseded(capture)) return Exit(kName, ZARN_ERR_CAPTURE_FINISHED);
    s->ShutoffAllLight();
    // The callback pointer is loaded once, so the test and the call use the same function. It
    // receives the shared context, the scanner's ImageInfo and the image type, with 0 in the other
    // two arguments.
    if (auto callback = s->m_pfnResult.load()) {
        ZarnTrace().LogText(2, "Enter g_pScanner->m_pFunctionResultImage()");
        callback(s->m_pCallbackContext.load(), 0, s->ImageInfo, imageType, 0);
        ZarnTrace().LogText(2, "Exit  g_pScanner->m_pFunctionResultImage()");
    }
    // Checked again because the callback may run long enough for an Abort or a SetMode to start a
    // new capture.
    if (Superseded(capture)) return Exit(kName, ZARN_ERR_CAPTURE_FINISHED);
    s->ProcessingAfterAcquired();
    // g_nTaking is cleared and `finished` set only after the post-processing. `finished` then
    // refuses Start, Take and Acquire until the next SetMode.
    g_nTaking = 0;
    s->m_Running.finished = 1;
    return Exit(kName, 0);
}

int Zarn_Capture_GetContrast(int* contrast) {
    ZarnTrace().Log(2, "Enter Zarn_Capture_GetContrast(0x%x)", Low(contrast));
    if (Initialised() == nullptr) return Exit("Zarn_Capture_GetContrast", ZARN_ERR_NOT_INITIALIZED);
    return Exit("Zarn_Capture_GetContrast", contrast == nullptr ? ZARN_ERR_BAD_ARGUMENT : 0);
}

int Zarn_Capture_SetContrast(int contrast) {
    ZarnTrace().Log(2, "Enter Zarn_Capture_SetContrast(%d)", contrast);
    return Exit("Zarn_Capture_SetContrast", Initialised() == nullptr ? ZARN_ERR_NOT_INITIALIZED : 0);
}

int Zarn_Capture_OptimizeContrast(void) {
    ZarnTrace().LogText(2, "Enter Zarn_Capture_OptimizeContrast()");
    return Exit("Zarn_Capture_OptimizeContrast", Initialised() == nullptr ? ZARN_ERR_NOT_INITIALIZED : 0);
}

int Zarn_Capture_SetCaptureOK(void) {
    ZarnTrace().LogText(2, "Enter Zarn_Capture_SetCaptureOK()");
    return Exit("Zarn_Capture_SetCaptureOK", Initialised() == nullptr ? ZARN_ERR_NOT_INITIALIZED : 0);
}

int Zarn_Capture_SetStartRollingFlag(int rolling) {
    ZarnTrace().Log(2, "Enter Zarn_Capture_SetStartRollingFlag(%d)", rolling);
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Capture_SetStartRollingFlag", ZARN_ERR_NOT_INITIALIZED);
    // Stored as given, without a range check.
    s->m_Running.rollingStarted = rolling;
    return Exit("Zarn_Capture_SetStartRollingFlag", 0);
}

int Zarn_Capture_Calibration(void) {
    ZarnTrace().LogText(2, "Enter Zarn_Capture_Calibration()");
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Capture_Calibration", ZARN_ERR_NOT_INITIALIZED);
    // Cleared so that an Abort issued before this call does not end the calibration it starts.
    ZarnScannerBase::s_nCancelCalibration = 0;
    // A calibration that fails (an Abort ended it, or it found no empty platen) changes nothing of
    // what the last one found: a pass it had finished may have stored an exposure and a background
    // taken just before a hand was laid on the glass, which the checks after it would have refused
    // and a capture would use.
    const ZarnScannerBase::CalibrationFound before = s->Found();
    int result = s->StartStream();
    if (result == 0) result = s->SetCalibration(1);
    if (result != 0) s->PutBack(before);
    // The stream stops also after a failed step; the step's code is the result.
    const int stopped = s->StopStream();
    // If calibration fails with some code, that code is returned even when the stop succeeds. If
    // calibration succeeds, the stop's code is the result.
    return Exit("Zarn_Capture_Calibration", result != 0 ? result : stopped);
}

int Zarn_Capture_GetRollParameters(int* parameters) {
    ZarnTrace().Log(2, "Enter Zarn_Capture_GetRollParameters(0x%x)", Low(parameters));
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Capture_GetRollParameters", ZARN_ERR_NOT_INITIALIZED);
    if (parameters == nullptr) return Exit("Zarn_Capture_GetRollParameters", ZARN_ERR_BAD_ARGUMENT);
    const auto& p = s->m_RollParams;
    // bit_cast copies slidingPercent's float bits unchanged into an int slot, so the caller must
    // reinterpret parameters[3] as a float; 0.5f arrives as 0x3F000000.
    const int values[7] = {p.maxFrames, p.slideDetection, p.slidingPixels, std::bit_cast<int>(p.slidingPercent),
                           p.p5, p.rollBack, p.p7};
    // Writes exactly seven ints into the caller's buffer.
    std::memcpy(parameters, values, sizeof values);
    return Exit("Zarn_Capture_GetRollParameters", 0);
}

int Zarn_Capture_SetRollParameters(int maxFrames, int slideDetection, int slidingPixels, float slidingPercent, int p5,
                                   int rollBack, int p7) {
    // A null scanner from Initialised gives NOT_INITIALIZED inside, after the entry line has been
    // traced.
    return SetRollParametersOf(Initialised(), maxFrames, slideDetection, slidingPixels, slidingPercent, p5, rollBack, p7);
}

int Zarn_Capture_GetImageMask(uint8_t* mask) {
    ZarnTrace().Log(2, "Enter Zarn_Capture_GetImageMask(0x%x)", Low(mask));
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Capture_GetImageMask", ZARN_ERR_NOT_INITIALIZED);
    if (mask == nullptr) return Exit("Zarn_Capture_GetImageMask", ZARN_ERR_BAD_ARGUMENT);
    // Copies the smaller of the two sizes: for example, 300000 output bytes against a 400000-byte
    // roll image copies 300000. The caller's buffer must hold that many bytes.
    const int bytes = std::min(s->m_RollOutput.bytes, s->m_RollImage.bytes);
    std::memcpy(mask, s->m_pImageMask, size_t(bytes));
    return Exit("Zarn_Capture_GetImageMask", 0);
}

int Zarn_Capture_SetAutoCapInfo(int a, int b, double c, int d, int e, int f, int g, int h, int i) {
    ZarnTrace().Log(2, "Enter Zarn_Capture_SetAutoCapInfo(%d, %d, %lf, %d, %d, %d, %d, %d, %d)", a, b, c, d, e, f, g, h,
                    i);
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Capture_SetAutoCapInfo", ZARN_ERR_NOT_INITIALIZED);
    // All nine values are stored unchecked and replace the earlier set as a whole.
    s->m_AutoCapture = {a, b, c, d, e, f, g, h, i};
    return Exit("Zarn_Capture_SetAutoCapInfo", 0);
}

int Zarn_Capture_RegisterCallbackPreviewImage(ZarnCallbackPreviewImage callback, void* context) {
    return Register("Zarn_Capture_RegisterCallbackPreviewImage", callback, context, &ZarnScannerBase::m_pfnPreview);
}

int Zarn_Capture_RegisterCallbackTakingResultImage(ZarnCallbackTakingResultImage callback, void* context) {
    return Register("Zarn_Capture_RegisterCallbackTakingResultImage", callback, context,
                    &ZarnScannerBase::m_pfnTakingResult);
}

int Zarn_Capture_RegisterCallbackResultImage(ZarnCallbackResultImage callback, void* context) {
    return Register("Zarn_Capture_RegisterCallbackResultImage", callback, context, &ZarnScannerBase::m_pfnResult);
}

int Zarn_Capture_RegisterCallbackFootSwitch(ZarnCallbackFootSwitch callback, void* context) {
    const char* name = "Zarn_Capture_RegisterCallbackFootSwitch";
    // On success the foot switch is enabled, and the thread creation's code is returned without an
    // exit trace.
    const int result = Register(name, callback, context, &ZarnScannerBase::m_pfnFootSwitch);
    if (result != 0) return result;
    ZarnScannerBase* s = g_pScanner.load();
    s->m_nFootSwitchEnabled = 1;
    return s->CreateFootSwitchThread();
}

int Zarn_Capture_RegisterCallbackObjectQuality(ZarnCallbackObjectQuality callback, void* context) {
    return Register("Zarn_Capture_RegisterCallbackObjectQuality", callback, context,
                    &ZarnScannerBase::m_pfnObjectQuality);
}

int Zarn_Capture_RegisterCallbackKeypad(ZarnCallbackKeypad callback, void* context) {
    const int result = Register("Zarn_Capture_RegisterCallbackKeypad", callback, context, &ZarnScannerBase::m_pfnKeypad);
    if (result != 0) return result;
    ZarnScannerBase* s = g_pScanner.load();
    s->m_nKeypadEnabled = 1;
    // The keypad uses the same thread creation as the foot switch, and its code is likewise
    // returned untraced.
    return s->CreateFootSwitchThread();
}

int Zarn_Capture_SetAutoCapArea(int enable, int x, int y, int width, int height) {
    static const char* const kName = "Zarn_Capture_SetAutoCapArea";
    ZarnTrace().Log(2, "Enter Zarn_Capture_SetAutoCapArea(%d, %d, %d, %d, %d)", enable, x, y, width, height);
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit(kName, ZARN_ERR_NOT_INITIALIZED);
    if (enable == 0) {
        // Disabling keeps the earlier rectangle stored; only the flag changes.
        s->m_AutoCapArea.enable = 0;
        return Exit(kName, 0);
    }
    // The rectangle needs a non-negative origin and a size of at least 1 by 1. Nothing compares it
    // with the image size.
    if (x < 0 || y < 0 || width < 1 || height < 1) return Exit(kName, ZARN_ERR_BAD_ARGUMENT);
    s->m_AutoCapArea = {enable, x, y, width, height};
    return Exit(kName, 0);
}

int Zarn_Capture_RegisterCallbackDeviceIsConnected(ZarnCallbackDeviceIsConnected callback, void* context) {
    return Register("Zarn_Capture_RegisterCallbackDeviceIsConnected", callback, context,
                    &ZarnScannerBase::m_pfnDeviceConnected);
}

int Zarn_Capture_SetAutoCapFinMask(int mask) {
    ZarnTrace().Log(2, "Enter Zarn_Capture_SetAutoCapFinMask(%d)", mask);
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Capture_SetAutoCapFinMask", ZARN_ERR_NOT_INITIALIZED);
    // Only the four low bits may be set (0 to 15). SetMode resets the mask to 0.
    if (mask < 0 || mask > 15) return Exit("Zarn_Capture_SetAutoCapFinMask", ZARN_ERR_BAD_ARGUMENT);
    s->m_nFingerMask = mask;
    return Exit("Zarn_Capture_SetAutoCapFinMask", 0);
}

int Zarn_Capture_SaveRollingFrame(void) {
    ZarnScannerBase* s = Initialised();
    // Not traced, unlike the other exports.
    return s == nullptr ? ZARN_ERR_NOT_INITIALIZED : s->SaveRollingFrames();
}

int Zarn_Controls_SetStateLEDs(int imageType, const uint8_t state[8]) {
    ZarnTrace().Log(2, "Enter Zarn_Controls_SetStateLEDs(%d, 0x%x)", imageType, Low(state));
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Controls_SetStateLEDs", ZARN_ERR_NOT_INITIALIZED);
    if (!IsLedPanelType(s->GetScannerType())) return ZARN_ERR_NOT_SUPPORTED;
    if (state == nullptr) return Exit("Zarn_Controls_SetStateLEDs", ZARN_ERR_BAD_ARGUMENT);
    // The mapped byte always goes to LED group 1.
    return Exit("Zarn_Controls_SetStateLEDs", s->SetActiveLEDs(1, I_StateLedByte(imageType, state)));
}

int Zarn_Controls_Beeper(int pattern) {
    static const char* const kName = "Zarn_Controls_Beeper";
    ZarnTrace().Log(2, "Enter Zarn_Controls_Beeper(%d)", pattern);
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit(kName, ZARN_ERR_NOT_INITIALIZED);
    if (pattern < 0 || pattern > 7) return Exit(kName, ZARN_ERR_NOT_SUPPORTED);
    const int type = s->GetScannerType();
    // strncmp compares the firmware field byte by byte against the shown text over the field's
    // whole size. Type 601 gets its own pattern only when its firmware sorts after that text.
    const bool ownPattern = type == 602 || type == 503 ||
                            (type == 601 && std::strncmp(s->m_DeviceInfo.firmware, "1112", sizeof s->m_DeviceInfo.firmware) > 0);
    if (ownPattern) {
        // Patterns 0 to 7 are sent as property values 1 to 8.
        s->SetVideoProp(kPropBeeper, pattern + 1);
        return Exit(kName, 0);
    }
    static const int kBeeps[8][2] = {{1, 1500}, {8, 100}, {4, 200}, {1, 100}, {2, 100}, {1, 300}, {2, 200}, {2, 300}};
    // Each row gives SetBeepValue's two arguments; for example, pattern 1 passes 8 and 100.
    return Exit(kName, s->SetBeepValue(kBeeps[pattern][0], kBeeps[pattern][1]));
}

int Zarn_Controls_RegisterFootSwitchInfo(void* window, int message) {
    ZarnTrace().Log(2, "Enter Zarn_Controls_RegisterFootSwitchInfo(0x%x, %d)", Low(window), message);
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Controls_RegisterFootSwitchInfo", ZARN_ERR_NOT_INITIALIZED);
    // The window and message are stored even when the window is null. A null window returns
    // without enabling the foot switch or starting the thread.
    s->m_pMessageWindow = window;
    s->m_nFootSwitchMessage = unsigned(message);
    if (window == nullptr) return Exit("Zarn_Controls_RegisterFootSwitchInfo", 0);
    s->m_nFootSwitchEnabled = 1;
    return Exit("Zarn_Controls_RegisterFootSwitchInfo", s->CreateFootSwitchThread());
}

int Zarn_Controls_SetLEDs(int group, int value) {
    ZarnTrace().Log(2, "Enter Zarn_Controls_SetLEDs(%d, %d)", group, value);
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Controls_SetLEDs", ZARN_ERR_NOT_INITIALIZED);
    const int type = s->GetScannerType();
    int result = 0;
    // Groups 0 and 1 need a panel type, group 2 a type from IsNewerType. Any other group returns 0
    // without touching the scanner.
    if (group == 0 || group == 1)
        result = IsLedPanelType(type) ? s->SetActiveLEDs(group, value) : ZARN_ERR_NOT_SUPPORTED;
    else if (group == 2)
        result = IsNewerType(type) ? s->SetLEDs(value) : ZARN_ERR_NOT_SUPPORTED;
    return Exit("Zarn_Controls_SetLEDs", result);
}

int Zarn_Controls_GetLEDs(int group, int* value) {
    ZarnTrace().Log(2, "Enter Zarn_Controls_GetLEDs(%d, 0x%x)", group, Low(value));
    ZarnScannerBase* s = Initialised();
    if (s == nullptr) return Exit("Zarn_Controls_GetLEDs", ZARN_ERR_NOT_INITIALIZED);
    if (value == nullptr) return Exit("Zarn_Controls_GetLEDs", ZARN_ERR_BAD_ARGUMENT);
    const int type = s->GetScannerType();
    int result = 0;
    if (group == 0 || group == 1) {
        if (IsLedPanelType(type))
            *value = s->m_nLedValue[group];
        else
            result = ZARN_ERR_NOT_SUPPORTED;
    } else if (group == 2) {
        result = IsNewerType(type) ? s->GetLEDs(value) : ZARN_ERR_NOT_SUPPORTED;
    }
    return Exit("Zarn_Controls_GetLEDs", result);
}

int Zarn_LateralCutAdjust(void) { return ZARN_ERR_NOT_SUPPORTED; }

int Zarn_Set_VideoProp(int property, int value) {
    if (property == 100) zarn::SetVideoProp100Flag(value != 0);
    return ZARN_ERR_NOT_SUPPORTED;
}

}  // extern "C"
