#include "device/FpDevice.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "ISO19494.h"
#include "device/ZarnApi.h"
#include "platform/ThreadName.h"
#include "runtime/Log.h"
#include "xml/XmlMessage.h"

namespace {

constexpr int kLog = VDM_LOG_FINGERPRINT;
constexpr const char* kDeviceSocketName = "Fp Device Socket";

// Position texts and codes the device knows; single fingers are 22 + finger number.
struct PositionEntry {
    const char* text;
    int code;
};
constexpr PositionEntry kPositions[] = {
    {"RightSlap", 2},    {"LeftSlap", 3},    {"BothThumbs", 4},  {"RightThumb", 23}, {"RightIndex", 24},
    {"RightMiddle", 25}, {"RightRing", 26},  {"RightLittle", 27}, {"LeftThumb", 28},  {"LeftIndex", 29},
    {"LeftMiddle", 30},  {"LeftRing", 31},   {"LeftLittle", 32},
};

// Finger names in the order of the finger status table.
constexpr const char* kFingerNames[10] = {"RightThumb", "RightIndex", "RightMiddle", "RightRing", "RightLittle",
                                          "LeftThumb",  "LeftIndex",  "LeftMiddle",  "LeftRing",  "LeftLittle"};

// The scanner's frame clock, as the service sees it, is the time its initialisation took: the
// library's initialisation runs a fixed number of frames and searches no exposure, so a hand on the
// glass does not lengthen it, while a slow frame period or a loaded machine does. A calibration on
// the empty platen takes up to this many of these clocks (some two as a rule). A lift costs the
// calibration's exposure search a few checks however long it climbed under the hand, so a
// calibration whose hand is lifted ends within this time of the lift too.
constexpr int64_t kCleanCalibrationClocks = 3;
// The scanner's initialisation waits a second for its lamp by itself: a shorter one is a stand-in's,
// whose clock is taken as this.
constexpr int64_t kMinClockMs = 1000;
// An add's initialisation cannot be held up by a hand: its limit only ends one that stops
// answering.
constexpr int64_t kInitialiseLimitMs = 120000;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The scanner keeps the exposure its last calibration search reached, also across a release. A
// calibration on a covered platen climbs one step every two frames for as long as it runs; one that
// ends without success leaves the exposure raised unless the connect puts it back (see
// RestoreExposure), and the next calibration on the empty platen then walks it back one step every
// two frames, about as long as the climb took. The backlog is the climbing time that stayed, in
// clocks of the connect that climbed, so that a later connect on another clock scales it with its
// own. A calibration that succeeds ends on the empty platen's exposure and clears it. At most the
// whole exposure range can be walked back.
// Invariant: 0 <= clocks_ <= kMaxClocks; read and changed only under mutex_.
class ExposureBacklog {
public:
    static constexpr double kMaxClocks = 40;  // the whole range: about 250 steps at 7 a clock
    void Climbed(int64_t ms, int64_t clockMs) {
        std::lock_guard lock(mutex_);
        clocks_ = std::min(kMaxClocks, clocks_ + double(ms) / double(std::max<int64_t>(clockMs, 1)));
    }
    void Cleared() {
        std::lock_guard lock(mutex_);
        clocks_ = 0;
    }
    // Time to walk the backlog back on a clock of clockMs.
    int64_t WalkBackMs(int64_t clockMs) {
        std::lock_guard lock(mutex_);
        return int64_t(clocks_ * double(clockMs));
    }

private:
    std::mutex mutex_;
    double clocks_ = 0;
};

// One scanner at a time is served: its backlog lives as long as the process.
ExposureBacklog& Backlog() {
    static ExposureBacklog backlog;
    return backlog;
}

}  // namespace

// Watches the library's initialisation and calibration of a scanner being connected: once they
// have run past the deadline, at once when the service terminates, and when `ended` asks for it (a
// look at the platen that another request needs the scanner for, an add the operator stopped), it
// asks the library to end them (Zarn_Capture_Abort ends the initialisation or a calibration at its
// next frame wait); a calibration not yet begun is then not begun. A calibration that an Abort
// ends leaves what the calibration before it found (the library puts back any exposure and
// background its passes stored), so that ending one costs no walk back.
//
// A request ends a look at once (the operator's Stop, an iris capture or calibration, the operator's
// Start), but once a calibration of the connect has succeeded (it found the platen empty: the look
// is the add) neither the operator's Start nor the limit cuts the connect short any more: the
// scanner is taken.
//
// The library is asked only while it is inside a call an Abort ends: the initialisation, or a
// calibration call. Between calls (a restore of the exposure, which streams a frame, the release)
// a request is only noted: the connect sees it before its next call and does not begin it. The
// library clears the request when a calibration begins, so a request that meets the first
// instructions of Zarn_Capture_Calibration is lost, and the calibration would climb on under a
// hand until the top of the exposure range: the request is therefore repeated while a calibration
// call runs. The initialisation is asked once only: an Abort that met the release of a scanner
// whose initialisation it had just ended would read a scanner being destroyed.
//
// Invariant (under `callMutex_`): `call_` names the library call the connect is inside (set before
// the call, cleared when it has returned); the watch calls Zarn_Capture_Abort only with `call_` set,
// so no request reaches the library outside the calls it ends. `calibrated_` tells whether a
// calibration call of the connect succeeded; it changes only as a call returns, so the watch never
// judges a request against a calibration whose result the connect has not yet seen.
class CFpDevice::ConnectWatchdog {
public:
    enum class Call { None, Initialise, Calibrate };
    ConnectWatchdog(CBaseNavikVdm* owner, int64_t limitMs, std::function<int()> ended)
        : owner_(owner),
          ended_(std::move(ended)),
          deadline_(SteadyMs() + limitMs),
          thread_(platform::StartNamedThread("fp-connect", [this] { Watch(); })) {}
    ~ConnectWatchdog() { Finish(); }
    ConnectWatchdog(const ConnectWatchdog&) = delete;
    ConnectWatchdog& operator=(const ConnectWatchdog&) = delete;
    // Moves the deadline to `limitMs` from now (a step with a limit of its own begins).
    void Restart(int64_t limitMs) { deadline_.store(SteadyMs() + limitMs); }
    // Ends the watch once the calls have returned.
    void Finish() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool TimedOut() const { return timedOut_.load(); }
    bool Terminated() const { return terminated_.load(); }
    bool Ended() const { return endedEarly_.load(); }
    // The watch asked the library to end the calls, for whichever reason.
    bool CutShort() const { return TimedOut() || Terminated() || Ended(); }
    // Whether the connect is to be cut short now (the termination, a request, the deadline), as the
    // watch decides at each of its looks; the connect asks between two calls, so that a request that
    // came during a call is not left to the watch's next look.
    bool Judge() {
        std::lock_guard lock(callMutex_);
        return JudgeLocked();
    }
    // The connect enters a library call.
    void InCall(Call call) {
        std::lock_guard lock(callMutex_);
        call_ = call;
    }
    // The call has returned with `rc`: a calibration that succeeded found the platen empty.
    void CallReturned(int rc) {
        std::lock_guard lock(callMutex_);
        if (call_ == Call::Calibrate && rc == 0) calibrated_ = true;
        call_ = Call::None;
    }

private:
    // Time before a request to end a calibration call that goes on is repeated; it doubles with
    // every repeat up to the longest (a calibration ends at its next frame wait, which takes a
    // frame on a quiet machine and longer on a slow clock).
    static constexpr int64_t kFirstRepeatMs = 250;
    static constexpr int64_t kLongestRepeatMs = 2000;

    bool JudgeLocked() {
        if (CutShort()) return true;
        const int request = ended_ ? ended_() : kGoOn;
        if (owner_ != nullptr && owner_->IsTerminating()) terminated_.store(true);
        else if (request == kEndAtOnce || (request == kEndUnlessFoundEmpty && !calibrated_)) endedEarly_.store(true);
        else if (SteadyMs() >= deadline_.load() && !calibrated_) timedOut_.store(true);
        return CutShort();
    }

    void Watch() {
        bool askedCut = false;  // the connect was cut short, and the library asked to end its calls
        int64_t askedMs = 0;    // when the library was last asked
        int64_t repeatMs = kFirstRepeatMs;
        while (!done_.load()) {
            {
                std::lock_guard lock(callMutex_);
                const bool cut = JudgeLocked();
                const bool calibrating = call_ == Call::Calibrate;
                // A new cut asks at once; a calibration call that goes on is asked again.
                const bool fresh = cut && !askedCut;
                const bool again = calibrating && cut && SteadyMs() - askedMs >= repeatMs;
                if (call_ != Call::None && (fresh || again) && (calibrating || !askedCut)) {
                    FpApi().Zarn_Capture_Abort();
                    repeatMs = fresh ? kFirstRepeatMs : std::min(2 * repeatMs, kLongestRepeatMs);
                    askedCut = true;
                    askedMs = SteadyMs();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    CBaseNavikVdm* const owner_;
    const std::function<int()> ended_;
    std::atomic<int64_t> deadline_;
    std::atomic<bool> done_{false}, timedOut_{false}, terminated_{false}, endedEarly_{false};
    std::mutex callMutex_;
    Call call_ = Call::None;   // under callMutex_
    bool calibrated_ = false;  // under callMutex_: a calibration call of the connect succeeded
    std::thread thread_;       // last: it starts once the rest is made
};

namespace {

// The connect limit in force at start: TESSIK_FP_CONNECT_LIMIT_MS (1000 to kConnectLimitMs) lets
// the service's own tests run a covered scanner's add in less time; anything else is ignored.
int InitialConnectLimitMs() {
    const char* text = std::getenv("TESSIK_FP_CONNECT_LIMIT_MS");
    if (text == nullptr || *text == '\0') return CFpDevice::kConnectLimitMs;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 1000 && value <= CFpDevice::kConnectLimitMs ? static_cast<int>(value)
                                                                              : CFpDevice::kConnectLimitMs;
}

}  // namespace

std::atomic<int> CFpDevice::connectLimitMs{InitialConnectLimitMs()};

const CBaseDevice::CaptureSide CFpDevice::kSide = {
    0,
    &CaptureInterlock::fpCapturing,
    &CaptureInterlock::irisCapturing,
    &CaptureInterlock::irisDeviceStatus,
    "fingerprint",
    "Fingerprint",
    "Zarn_Capture_Abort",
    0,
    "Cannot perform Fingerprint capture process because fingerprint device is not initialized.",
    "Cannot perform Fingerprint start capture process because Iris device is initializing.",
    "Cannot perform Fingerprint start capture process because Iris capture procedure is in progress.",
    "InvalidRequest_CaptureAlreadyInProgress",
};

CFpDevice::CFpDevice(const std::string& vdmName, CBaseNavikVdm* owner_, int modelCode_)
    : CBaseDevice(vdmName, owner_, "CFpDevice", kDeviceSocketName, "Fp Preview Socket", "Fp Result Socket", kLog),
      modelCode(modelCode_),
      previewBuffer(kPreviewBufferSize, 0),
      nowMs(&SteadyMs) {
    AttachChannels(this);
    ClearFingerStatus();
    capabilities.modality = modelCode == kModelVireoA ? "Fingerprint" : "FingerprintSlap";
    SetState(DEVICE_STATE_CLOSED);
}

CFpDevice::~CFpDevice() {
    if (openFlag.load() != 0) CFpDevice::Close();
    // The library's callbacks name this object: a scanner it keeps initialised is released first.
    ReleaseKeptSession();
    // No channel may call into this object while the base part goes.
    DetachAndCloseChannels();
}

// --- positions and fingers ---------------------------------------------------------------------

int CFpDevice::PositionCode(const std::string& text) {
    for (const auto& entry : kPositions) {
        if (text == entry.text) return entry.code;
    }
    return kPositionUnknown;
}

std::string CFpDevice::PositionName(int code) {
    for (const auto& entry : kPositions) {
        if (code == entry.code) return entry.text;
    }
    return "Unknown";
}

std::vector<int> CFpDevice::FingersOf(int code) {
    switch (code) {
    case ZARN_IMAGE_SLAP_RIGHT: return {1, 2, 3, 4};
    case ZARN_IMAGE_SLAP_LEFT: return {6, 7, 8, 9};
    case ZARN_IMAGE_TWO_THUMBS: return {0, 5};
    default:
        if (code >= ZARN_IMAGE_FLAT_FINGER_FIRST && code < ZARN_IMAGE_FLAT_FINGER_FIRST + 10)
            return {code - ZARN_IMAGE_FLAT_FINGER_FIRST};
        return {};
    }
}

void CFpDevice::ClearFingerStatus() {
    for (auto& status : fingerStatus) status.store(0);
}

int CFpDevice::SetBiometricStatus(int code) {
    if (modelCode == kModelVireoA &&
        (code == ZARN_IMAGE_SLAP_RIGHT || code == ZARN_IMAGE_SLAP_LEFT || code == ZARN_IMAGE_TWO_THUMBS)) {
        TSK_LOG(LOGLEVEL_WARNING, kLog,
                "CFpDevice::SetBiometricStatus: STR_VireoA does not support " << PositionName(code)
                                                                               << " biometric position.");
        return 0;
    }
    const std::vector<int> fingers = FingersOf(code);
    if (fingers.empty()) return 0;
    for (int finger : fingers) fingerStatus[finger].store(1);
    return 1;
}

int CFpDevice::SetMissingBiometric(const std::string& biometricPosition) {
    const std::vector<int> fingers = FingersOf(PositionCode(biometricPosition));
    if (fingers.empty()) return 0;
    for (int finger : fingers) fingerStatus[finger].store(2);
    return 1;
}

// --- state and channels --------------------------------------------------------------------------

int CFpDevice::SetState(int state) {
    return SetStateFor(kSide, state);
}

int CFpDevice::CloseImageChannels(int stopCapture) {
    return CloseCaptureChannels(stopCapture, {});
}

int CFpDevice::Open() {
    return OpenUnderDeviceLock();
}

int CFpDevice::Close() {
    return CloseUnderDeviceLock([this] { Release(); }, "scanner-close");
}

int CFpDevice::CloseBeside(Synchronized& otherDeviceLock) {
    return CloseUnderDeviceLock([this] { Release(); }, "scanner-close", &otherDeviceLock);
}

void CFpDevice::Release() {
    // A look that kept the scanner initialised keeps it across the close of its failed open.
    if (!sessionKept) FpApi().Zarn_Main_DeInitialize();
}

void CFpDevice::ReleaseKeptSession() {
    if (!sessionKept) return;
    sessionKept = false;
    FpApi().Zarn_Main_DeInitialize();
}

// --- library calls -------------------------------------------------------------------------------

int CFpDevice::Connect() {
    const char* op = "CFpDevice::Connect";
    const bool look = static_cast<bool>(lookEnded);
    const int limitMs = look ? lookLimitMs : connectLimitMs.load();
    // A look that follows one a request ended calibrates the scanner that one kept initialised.
    const bool resumed = look && sessionKept;
    sessionKept = false;
    if (!resumed) FpApi().Zarn_Main_DeInitialize();
    // A look's limit covers the whole look; an add's covers its calibration (below).
    const int64_t begun = SteadyMs();
    ConnectWatchdog watchdog(owner, look ? limitMs : kInitialiseLimitMs, look ? lookEnded : addEnded);
    bool initialised = resumed;
    int result = resumed ? 1 : InitialiseLibrary(op, initialised, watchdog);
    if (result != 0) {
        const int64_t clockMs = resumed ? keptClockMs : std::max<int64_t>(SteadyMs() - begun, kMinClockMs);
        keptClockMs = clockMs;
        // The walk back of a climb the scanner may have kept, as known before it calibrates.
        const int64_t walkBackMs = Backlog().WalkBackMs(clockMs);
        int code = 0;
        bool restoreFailed = false;
        int64_t calibrating = SteadyMs();
        if (!look) {
            // The hand may lie on the glass until the add has run its limit, and a lift by then
            // leaves the calibration a clean one's time to finish. A limit other than the shipped
            // one is a test's, which lays a hand on the scanner and wants the add to give up soon,
            // however the machine runs: it is the calibration's whole time.
            const bool shipped = limitMs == kConnectLimitMs;
            watchdog.Restart(
                (shipped ? std::max<int64_t>(limitMs - clockMs, 0) + kCleanCalibrationClocks * clockMs : limitMs) +
                walkBackMs);
            result = Calibrate(op, watchdog, &code);
        } else {
            // A look calibrates until a calibration finds the platen empty: that one is the add, and
            // its search followed the empty platen whenever a hand came and went. Under a hand that
            // stays the search climbs to the top of the exposure range and fails; the exposure is
            // put back and the look calibrates again, until its limit.
            for (;;) {
                calibrating = SteadyMs();
                result = Calibrate(op, watchdog, &code);
                if (result != 0) break;
                // The look ends when a request, the termination or its limit cuts it short, and when
                // a calibration fails otherwise than for want of an empty platen (the scanner's own
                // failure).
                if (watchdog.Judge() || code != ZARN_ERR_CALIBRATION) break;
                TSK_LOG(LOGLEVEL_DBG1, kLog,
                        op << ": The calibration found no empty platen: calibrating again from the exposure put back.");
                if (!RestoreExposure(op)) {
                    restoreFailed = true;
                    break;
                }
            }
        }
        if (result != 0) {
            Backlog().Cleared();
        } else if (code != 0) {
            // The calibration that failed left its search's exposure on the scanner: it is put back
            // (not while the service terminates). A climb that stays is left to walk back.
            const bool putBack = !restoreFailed && !watchdog.Terminated() && RestoreExposure(op);
            if (!putBack) Backlog().Climbed(SteadyMs() - calibrating, clockMs);
        }
    }
    // The release waits for the watchdog: an Abort must not meet the release of the scanner.
    watchdog.Finish();
    // Cut short just as the calls were ending: the scanner is not taken all the same.
    if (result != 0 && watchdog.CutShort()) result = 0;
    // A look that a request ended (the iris unit, which captures meanwhile) keeps the scanner
    // initialised, with its exposure put back: the look that follows once the scanner is free
    // again calibrates at once, without the initialisation's clock.
    if (result == 0 && initialised) {
        if (look && watchdog.Ended()) {
            // The calibration the request ended changed nothing: the next look calibrates the
            // scanner as it is.
            sessionKept = true;
            // Setting a capture mode (the exposure put back) starts the scanner's stream: a kept
            // scanner streams nothing while the iris unit captures.
            FpApi().Zarn_Capture_Abort();
        } else {
            FpApi().Zarn_Main_DeInitialize();
        }
    }
    connectTimedOut.store(!watchdog.Terminated() && !watchdog.Ended() && watchdog.TimedOut());
    const int64_t elapsedS = (SteadyMs() - begun) / 1000;
    if (watchdog.Terminated()) {
        TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": The scanner's initialisation was cut short: the service terminates.");
    } else if (watchdog.Ended()) {
        TSK_LOG(LOGLEVEL_DBG1, kLog,
                op << (look ? ": The look at the platen was ended: the scanner is needed elsewhere."
                            : ": The add was ended: the scanner was stopped."));
    } else if (watchdog.TimedOut() && look) {
        TSK_LOG(LOGLEVEL_DBG1, kLog,
                op << ": The calibration did not end within " << limitMs / 1000 << " s: the platen is not empty yet.");
    } else if (watchdog.TimedOut()) {
        TSK_LOG(LOGLEVEL_WARNING, kLog,
                op << ": The scanner did not finish its initialisation and calibration within " << elapsedS
                   << " s: something on its glass (a hand?) keeps the calibration from finding the empty platen. "
                      "The scanner is tried again once a look at its platen finds it empty.");
    }
    if (result != 0) ReportConnected(op);
    return result;
}

int CFpDevice::InitialiseLibrary(const char* op, bool& initialised, ConnectWatchdog& watch) {
    const ZarnFpApi& api = FpApi();
    watch.InCall(ConnectWatchdog::Call::Initialise);
    const int rc = watch.Judge() ? ZARN_ERR_CALIBRATION : api.Zarn_Main_Initialize(modelCode);
    watch.CallReturned(rc);
    if (rc != 0) {
        // A look fails as a matter of course, and a watch that cut the initialisation short says
        // why itself: neither is an error of the scanner.
        LogFailure(lookEnded || watch.CutShort() ? LOGLEVEL_DBG1 : LOGLEVEL_ERROR, op, "Zarn_Main_Initialize", rc);
        return 0;
    }
    TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Zarn_Main_Initialize success");
    initialised = true;
    api.Zarn_Capture_RegisterCallbackPreviewImage(&OnPreviewImageAvailable, this);
    api.Zarn_Capture_RegisterCallbackTakingResultImage(&OnTakingResultImage, this);
    api.Zarn_Capture_RegisterCallbackResultImage(&OnResultImageAvailable, this);
    api.Zarn_Capture_RegisterCallbackFootSwitch(&OnFootSwitch, this);
    api.Zarn_Capture_RegisterCallbackObjectQuality(&OnObjectQuality, this);
    api.Zarn_Capture_RegisterCallbackDeviceIsConnected(&OnDeviceIsConnected, this);
    const int roll = api.Zarn_Capture_SetRollParameters(100, 1, 25000, 0.202f, 36, -400, 500);
    if (roll != 0) {
        LogFailure(LOGLEVEL_ERROR, op, "Zarn_Capture_SetRollParameters", roll);
        return 0;
    }
    return 1;
}

int CFpDevice::Calibrate(const char* op, ConnectWatchdog& watch, int* code) {
    if (code != nullptr) *code = 0;
    // In the call from before the test: a request of the watch that comes after the test is
    // repeated until the call has returned.
    watch.InCall(ConnectWatchdog::Call::Calibrate);
    if (watch.Judge()) {
        watch.CallReturned(ZARN_ERR_CALIBRATION);
        return 0;
    }
    const int rc = FpApi().Zarn_Capture_Calibration();
    watch.CallReturned(rc);
    if (code != nullptr) *code = rc;
    if (rc != 0) {
        // A look expects a covered platen to fail its calibration, and a watch that cut it short
        // says why itself.
        LogFailure(lookEnded || watch.CutShort() ? LOGLEVEL_DBG1 : LOGLEVEL_ERROR, op, "Zarn_Capture_Calibration", rc);
        return 0;
    }
    return 1;
}

// A calibration that fails leaves the exposures and backgrounds the one before it found, but the
// scanner itself keeps the exposure its search last set, also across its release. Setting a capture
// mode sets the exposure stored for that mode: the restore sets the roll mode's (the full mode's on
// a model that has no roll mode), the empty platen's as the last calibration that succeeded found
// it.
bool CFpDevice::RestoreExposure(const char* op) {
    int width = 0, height = 0, xres = 0, yres = 0;
    int rc = FpApi().Zarn_Capture_SetMode(ZARN_IMAGE_ROLLED, 500, 0, 0, &width, &height, &xres, &yres);
    if (rc == ZARN_ERR_NOT_SUPPORTED)
        rc = FpApi().Zarn_Capture_SetMode(ZARN_IMAGE_FLAT_FINGER_FIRST, 500, 0, 0, &width, &height, &xres, &yres);
    if (rc != 0) {
        LogFailure(LOGLEVEL_DBG1, op, "Zarn_Capture_SetMode", rc);
        return false;
    }
    return true;
}

int CFpDevice::GetDeviceInfo() {
    ZarnDeviceInfo info{};
    const int rc = FpApi().Zarn_Main_GetDeviceInfo(&info);
    return TakeDeviceInfo("CFpDevice::GetDeviceInfo", "Zarn_Main_GetDeviceInfo", rc, info);
}

int CFpDevice::GetApiVersion() {
    ZarnApiVersion version{};
    const int rc = FpApi().Zarn_Main_GetAPIVersion(&version);
    return TakeApiVersion("CFpDevice::GetApiVersion", "Zarn_Main_GetAPIVersion", rc, version);
}

int CFpDevice::SetCaptureMode() {
    const int ppi = chosenSampleFormat != nullptr && chosenSampleFormat->pixelResolution == 1000 ? 1000 : 500;
    int width = 0, height = 0, xres = 0, yres = 0;
    const int rc = FpApi().Zarn_Capture_SetMode(positionCode.load(), ppi, 1, 0, &width, &height, &xres, &yres);
    if (rc != 0) {
        LogFailure(LOGLEVEL_ERROR, "CFpDevice::SetCaptureMode", "Zarn_Capture_SetMode", rc);
        return 0;
    }
    return 1;
}

int CFpDevice::StartCapture(int, std::string& failureReason) {
    const char* op = "CFpDevice::StartCapture";
    const int code = positionCode.load();
    int count = 0;
    for (int finger : FingersOf(code)) count += fingerStatus[finger].load() == 1 ? 1 : 0;
    TSK_LOG(LOGLEVEL_INFO, kLog,
            op << ": Trying to start fingerprint capture, finger position:" << PositionName(code)
               << ", finger count:" << count);
    if (count == 0) {
        TSK_LOG(LOGLEVEL_WARNING, kLog, op << ": No Biometrics need to be capture because finger count is 0");
        failureReason = "InvalidRequest_ParameterValueInvalid";
        return 0;
    }
    biometricCount.store(count);
    if (SetCaptureMode() == 0) {
        failureReason = "InvalidRequest_ParameterValueInvalid";
        return 0;
    }
    const ZarnFpApi& api = FpApi();
    api.Zarn_Capture_SetAutoCapInfo(250, 230, 1.0, 12, 2, 10, 10, 15, 3000);
    return CaptureStarted(op, kSide, api.Zarn_Capture_Start(count, 1), failureReason);
}

int CFpDevice::ForceCapture(std::string& failureReason) {
    const ZarnFpApi& api = FpApi();
    if (ForceCaptureWith(
            "CFpDevice::ForceCapture", kSide, [&api] { return api.Zarn_Capture_TakeResultImage(); },
            [&api] { return api.Zarn_Capture_AcquireResultImage(); }, failureReason) == 0)
        return 0;
    api.Zarn_Capture_SetCaptureOK();
    return 1;
}

int CFpDevice::StopCapture(std::string& failureReason) {
    return StopCaptureWith("CFpDevice::StopCapture", kSide, [] { return FpApi().Zarn_Capture_Abort(); },
                           failureReason);
}

void CFpDevice::StopCaptureIgnoreError() {
    StopCaptureQuietly("CFpDevice::StopCaptureIgnoreError", kSide, [] { return FpApi().Zarn_Capture_Abort(); });
}

// --- requests from the channels ----------------------------------------------------------------

int CFpDevice::ProcessSubscribeCallback(const xercesc::DOMElement* subscribe, const std::string&, std::string&,
                                        std::map<int, int>& categories) {
    return SubscribeUnderDeviceLock(subscribe, categories);
}

int CFpDevice::ProcessStartCaptureCallback(const xercesc::DOMElement* startCapture, const std::string&,
                                           std::string& failureReason, std::string& videoURI) {
    const char* op = "CFpDevice::ProcessStartCaptureCallback";
    return StartCaptureUnderDeviceLock(op, kSide, [&](std::string& reason) {
        CloseImageChannels(0);
        SetState(DEVICE_STATE_CAPTURING);
        ClearFingerStatus();
        const std::string position = GetXmlAttribute(startCapture, "biometricPosition");
        positionCode.store(PositionCode(position));
        if (SetBiometricStatus(positionCode.load()) == 0) {
            TSK_LOG(LOGLEVEL_WARNING, kLog, op << ": Invalid biometric position:" << position);
            reason = "InvalidRequest_ParameterValueInvalid";
            return 0;
        }
        lastFeedbackMs.store(nowMs());
        return _ProcessStartCaptureCallback(videoURI, startCapture, reason);
    }, failureReason);
}

int CFpDevice::ProcessForceCaptureCallback(const std::string&, std::string& failureReason) {
    return _ProcessForceCaptureCallback(failureReason);
}

int CFpDevice::ProcessStopCaptureCallback(const std::string&, std::string& failureReason) {
    return StopCaptureUnderDeviceLock(failureReason);
}

int CFpDevice::ProcessClientConnectedCallback() {
    return _ProcessClientConnectedCallback(kSide.deviceType);
}

int CFpDevice::ProcessSocketDeviceCloseEventCallback() {
    return DeviceChannelGone("CFpDevice::ProcessSocketDeviceCloseEventCallback", kDeviceSocketName,
                             ": Connection closed from client, ", kSide.deviceType);
}

int CFpDevice::ProcessSocketDeviceErrorEventCallback() {
    return DeviceChannelGone("CFpDevice::ProcessSocketDeviceErrorEventCallback", kDeviceSocketName,
                             ": Connection lost with client, ", kSide.deviceType);
}

int CFpDevice::ProcessClientGoneCallback() {
    return ClientGone();
}

int CFpDevice::ProcessGetFrameCallback(const std::string& requestId) {
    return SendPreviewRecord(requestId, [this](unsigned char** record, unsigned int* length) {
        if (previewImages.empty()) return false;
        std::vector<IsoImageItem> items;
        for (const auto& [code, image] : previewImages) items.push_back({code, image});
        return CISO19494_4::GenerateIsoFir(items, record, length, 0, 0, 0, 1, 500, 500, 500, 500);
    });
}

int CFpDevice::ProcessGetSampleImageCallback(const std::string& requestId) {
    return SendSampleRecord(
        "CFpDevice::ProcessGetSampleImageCallback", kSide, requestId, [this] { return resultImage.image != nullptr; },
        [this](unsigned char** record, unsigned int* length) {
            const ZarnImageInfo& image = resultImage;
            const int pixelCount = image.width > 0 && image.height > 0 ? image.width * image.height : 0;
            std::vector<unsigned char> upright;
            const unsigned char* pixels = image.image;
            if (image.rowOrder < 0 && pixelCount > 0) {
                upright.resize(static_cast<size_t>(pixelCount));
                CopyUpright(upright.data(), image);
                pixels = upright.data();
            }
            return CISO19494_4::GenerateIsoFir(CISO19494_4::PositionFromImageType(positionCode.load()), image.width,
                                               image.height, pixels, pixelCount, record, length);
        });
}

int CFpDevice::ProcessSocketPreviewCloseEventCallback() {
    return 1;
}

int CFpDevice::ProcessSocketPreviewErrorEventCallback() {
    return ProcessSocketPreviewCloseEventCallback();
}

int CFpDevice::ProcessSocketResultCloseEventCallback() {
    return ResultChannelClosed();
}

int CFpDevice::ProcessSocketResultErrorEventCallback() {
    return ProcessSocketResultCloseEventCallback();
}

// --- library callbacks ---------------------------------------------------------------------------

void CFpDevice::OnPreviewImageAvailable(void* context, ZarnImageInfo image) {
    if (context != nullptr) static_cast<CFpDevice*>(context)->PreviewImageAvailable(image);
}

void CFpDevice::OnTakingResultImage(void*) {
    FpApi().Zarn_Controls_Beeper(3);
}

void CFpDevice::OnResultImageAvailable(void* context, int status, ZarnImageInfo image, int, int) {
    if (context != nullptr) static_cast<CFpDevice*>(context)->ResultImageAvailable(status, image);
}

void CFpDevice::OnFootSwitch(void*) {
    FpApi().Zarn_Controls_Beeper(2);
}

void CFpDevice::OnObjectQuality(void* context, int state, int* quality, int count) {
    if (context != nullptr) static_cast<CFpDevice*>(context)->ObjectQuality(state, quality, count);
}

void CFpDevice::OnDeviceIsConnected(void* context, int connected) {
    if (context != nullptr) static_cast<CFpDevice*>(context)->DeviceIsConnected(connected);
}

void CFpDevice::PreviewImageAvailable(const ZarnImageInfo& image) {
    const char* op = "CFpDevice::OnPreviewImageAvailable";
    firstPreview.store(1);
    ZarnRunningInfo running{};
    if (FpApi().Zarn_Main_GetRunningInfo(&running) == 0 && running.fingerprint.resultTaken != 0 &&
        running.fingerprint.finished == 0) {
        FpApi().Zarn_Controls_Beeper(running.fingerprint.captureStatus == 0 ? 3 : 6);
        return;
    }
    // Only frames that fit the preview buffer are kept; the previous frame stays otherwise.
    if (!Fits(image, kPreviewBufferSize)) {
        TSK_LOG(LOGLEVEL_DBG1, kLog,
                op << ": Preview image " << image.width << "x" << image.height << " dropped: it does not fit.");
        return;
    }
    StorePreview(op, positionCode.load(), image, previewBuffer.data(), previewBuffer.size());
}

void CFpDevice::ObjectQuality(int state, const int* quality, int count) {
    if (subscribedUserFeedback.load() == 0) return;
    if (nowMs() - lastFeedbackMs.load() < 1000) return;
    // The quality callback runs on the library's image thread, which a stop's abort waits for while
    // it holds the device lock: waiting here for that lock would stall the abort and leave the
    // image thread stuck into the next capture. A busy lock drops this feedback instead.
    if (openFlag.load() == 0 || !deviceLock.trylock()) return;
    std::vector<UserFeedbackItem> items;
    if (state == 1) {
        items.push_back({"", 7, "Too many fingers detected."});
    } else if (state == 2) {
        items.push_back({"", 7, "Too few fingers detected."});
    } else if (quality != nullptr) {
        const std::vector<int> fingers = FingersOf(positionCode.load());
        for (int i = 0; i < count; ++i) {
            UserFeedbackItem item;
            switch (quality[i]) {
            case 0: item.action = 0; break;
            case 2: item.action = 5; break;
            case 3: item.action = 6; break;
            case 5:
                item.action = 7;
                item.description = "Press harder or move the finger to center.";
                break;
            default: continue;
            }
            const bool known = i < static_cast<int>(fingers.size()) && fingerStatus[fingers[i]].load() == 1;
            item.biometricPosition = known ? kFingerNames[fingers[i]] : "Unknown";
            items.push_back(item);
        }
    }
    if (!items.empty()) {
        lastFeedbackMs.store(nowMs());
        deviceSocket.SendUserFeedbackDeviceEventRequest(items);
    }
    deviceLock.unlock();
}

void CFpDevice::ResultImageAvailable(int status, const ZarnImageInfo& image) {
    if (GetState() != DEVICE_STATE_CAPTURING) return;
    FpApi().Zarn_Controls_Beeper(status >= 0 ? 3 : 1);
    resultLock.lock();
    resultImage = image;
    resultLock.unlock();
    if (LockWhileCapturing()) CompleteCapture();
}

void CFpDevice::DeviceIsConnected(int connected) {
    DeviceConnection(connected, kSide,
                     "CFpDevice::OnDeviceIsConnected: Detected a fingerprint device connection lost on URI: ");
}
