#include "FakeZarn.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

namespace fakezarn {

namespace {

// The roll mode's frames come this many times faster than the full mode's.
constexpr int kRollFrameDivisor = 4;

// Zero-fills the whole field, then copies at most size - 1 bytes, so the text always ends in a NUL
// and longer text is cut: with size 4, "abcdef" becomes "abc".
void CopyText(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Builds the call text "name(a,b,...)" streamed through an ostringstream, so Format("F", 1, 2)
// gives "F(1,2)" and a call with no arguments gives "F()"; floats and doubles print in the
// stream's default format.
template <typename... A>
std::string Format(const char* name, A... args) {
    std::ostringstream text;
    text << name << "(";
    const char* separator = "";
    ((text << separator << args, separator = ","), ...);
    text << ")";
    return text.str();
}

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Milliseconds on the monotonic clock; only the difference between two stamps means anything, as
// in a session's start and end.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

StreamRecord& StreamRecord::Instance() {
    // Function-local static: one record shared by both fakes, built on first use, so the two
    // libraries can see each other's activity.
    static StreamRecord record;
    return record;
}

// The counters are indexed by device and 1 - device names the other one, so device must be 0 or 1.
// If the other device streams, an overlap is counted and, for the first only, its text is kept,
// for example "scanner calibration began while the iris unit capture streamed". Begins nest: two
// Begins need two Ends.
void StreamRecord::Begin(int device, const char* what) {
    std::lock_guard guard(mutex_);
    if (active_[1 - device] > 0) {
        if (overlaps_ == 0) {
            first_ = std::string(device == kScanner ? "scanner " : "iris unit ") + what + " began while the " +
                     (device == kScanner ? "iris unit " : "scanner ") + activity_[1 - device] + " streamed";
        }
        ++overlaps_;
    }
    ++active_[device];
    // Only the latest activity's name is kept, for the overlap text of the other device.
    activity_[device] = what;
}

void StreamRecord::End(int device) {
    std::lock_guard guard(mutex_);
    // Floored at zero, so an End without a Begin, or one after Clear, leaves the count at 0
    // instead of going negative.
    if (active_[device] > 0) --active_[device];
}

bool StreamRecord::Streams(int device) {
    std::lock_guard guard(mutex_);
    return active_[device] > 0;
}

int StreamRecord::Overlaps() {
    std::lock_guard guard(mutex_);
    return overlaps_;
}

std::string StreamRecord::FirstOverlap() {
    std::lock_guard guard(mutex_);
    return first_;
}

// Leaves the activity names as they are; they are rewritten by the next Begin before any overlap
// could quote them.
void StreamRecord::Clear() {
    std::lock_guard guard(mutex_);
    active_[0] = active_[1] = 0;
    overlaps_ = 0;
    first_.clear();
}

// The generation moves first so every loop comparing its captured generation stops at its next
// check, and initialised_ goes false so PollConnection stops too. The threads are taken under
// mutex_ but joined outside it, because the loops take mutex_ themselves and would block a join
// made while holding it.
void ScriptedLibrary::EndThreads() {
    generation_.fetch_add(1);
    initialised_.store(false);
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(mutex_);
        threads = threads_.TakeAll();
    }
    for (auto& thread : threads) thread.join();
}

// Checked under deliveryMutex_, the same lock EndDeliveries moves the generation under, so once
// that has happened no new callback can begin. On false the caller must skip both the callback and
// LeaveDelivery.
bool ScriptedLibrary::EnterDelivery(int generation) {
    std::lock_guard lock(deliveryMutex_);
    if (generation_.load() != generation) return false;
    ++deliveries_;
    return true;
}

void ScriptedLibrary::LeaveDelivery() {
    std::lock_guard lock(deliveryMutex_);
    // The last delivery to leave wakes EndDeliveries.
    if (--deliveries_ == 0) deliveryEnded_.notify_all();
}

// Clears initialised_ and moves the generation under deliveryMutex_, then blocks until every
// callback already entered has returned; threads are not joined here.
void ScriptedLibrary::EndDeliveries() {
    std::unique_lock lock(deliveryMutex_);
    initialised_.store(false);
    generation_.fetch_add(1);
    deliveryEnded_.wait(lock, [this] { return deliveries_ == 0; });
}

std::vector<ScriptedLibrary::Probe> ScriptedLibrary::Probes() const {
    std::lock_guard guard(probeMutex_);
    return probes_;
}

// A test may supply its own clock for probe times; an empty function falls back to the steady
// clock.
void ScriptedLibrary::SetProbeClock(std::function<int64_t()> now) {
    std::lock_guard guard(probeMutex_);
    probeClock_ = std::move(now);
}

// Records each presence check with its time, the calling thread's name and whether a device was
// found. Called with mutex_ held, so the lock order is mutex_ then probeMutex_.
void ScriptedLibrary::NoteProbe(bool present) {
    std::lock_guard guard(probeMutex_);
    const int64_t atMs = probeClock_ ? probeClock_()
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count();
    probes_.push_back({atMs, platform::CurrentThreadName(), present});
}

void ScriptedLibrary::ClearProbes() {
    std::lock_guard guard(probeMutex_);
    probes_.clear();
}

// Reports every 100 ms while the library stays initialised in this generation, checking again
// after each sleep so a release during it gives no further report; with 350 ms initialised that is
// three reports, each counted in polls_.
void ScriptedLibrary::PollConnection(int generation, const std::function<void()>& report) {
    while (initialised_.load() && generation_.load() == generation) {
        Sleep(100);
        if (!initialised_.load() || generation_.load() != generation) break;
        report();
        polls_.fetch_add(1);
    }
}

// --- fingerprint ---------------------------------------------------------------------------------

FakeFpLibrary& FakeFpLibrary::Instance() {
    static FakeFpLibrary library;
    return library;
}

void FakeFpLibrary::Install() {
    // Captureless lambdas convert to plain function pointers, so each can sit in the C table and
    // forward to the singleton. The table is static because the library keeps its address, and its
    // entries must follow the struct's member order.
    static const ZarnFpApi table = {
        [](ZarnApiVersion* o) { return Instance().GetAPIVersion(o); },
        [](int m) { return Instance().Initialize(m); },
        []() { return Instance().DeInitialize(); },
        [](ZarnDeviceInfo* o) { return Instance().GetDeviceInfo(o); },
        [](ZarnRunningInfo* o) { return Instance().GetRunningInfo(o); },
        [](ZarnConnectedScanners* o) { return Instance().GetConnectedScanner(o); },
        [](int a, int b, int c, int d, int* w, int* h, int* x, int* y) {
            return Instance().SetMode(a, b, c, d, w, h, x, y);
        },
        [](int a, int b) { return Instance().Start(a, b); },
        []() { return Instance().Abort(); },
        []() { return Instance().TakeResultImage(); },
        []() { return Instance().SetCaptureOK(); },
        []() { return Instance().Calibration(); },
        [](int p) { return Instance().Beeper(p); },
        [](int a, int b, int c, float d, int e, int f, int g) {
            return Instance().SetRollParameters(a, b, c, d, e, f, g);
        },
        []() { return Instance().AcquireResultImage(); },
        [](int a, int b, double c, int d, int e, int f, int g, int h, int i) {
            return Instance().SetAutoCapInfo(a, b, c, d, e, f, g, h, i);
        },
        [](ZarnCallbackPreviewImage f, void* c) { return Instance().RegisterPreview(f, c); },
        [](ZarnCallbackTakingResultImage f, void* c) { return Instance().RegisterTaking(f, c); },
        [](ZarnCallbackResultImage f, void* c) { return Instance().RegisterResult(f, c); },
        [](ZarnCallbackFootSwitch f, void* c) { return Instance().RegisterFootSwitch(f, c); },
        [](ZarnCallbackObjectQuality f, void* c) { return Instance().RegisterQuality(f, c); },
        [](ZarnCallbackDeviceIsConnected f, void* c) { return Instance().RegisterConnected(f, c); },
    };
    InstallZarnFpApi(&table);
}

std::vector<FakeFpLibrary::Session> FakeFpLibrary::Sessions() {
    // A copy, so the test can read it while the library keeps adding sessions.
    std::lock_guard guard(sessionMutex_);
    return sessions_;
}

void FakeFpLibrary::EndSession() {
    std::lock_guard guard(sessionMutex_);
    // Stamps the end only of the last session, and only while it is still open at -1; a second
    // call, such as a refused Initialize followed by DeInitialize, keeps the first stamp.
    if (!sessions_.empty() && sessions_.back().endedMs < 0) sessions_.back().endedMs = SteadyMs();
}

std::thread::id FakeFpLibrary::LastResultThread() {
    // The thread that last ran DeliverResult: the caller's for AcquireResultImage, the capture
    // thread for an automatic result.
    std::lock_guard guard(mutex_);
    return lastResultThread_;
}

void FakeFpLibrary::EndCapture() {
    // The exchange lets only the first caller after a Start end the scanner's capture in the
    // stream record; Abort, AcquireResultImage, the capture loop and DeInitialize may all call it.
    if (capturing_.exchange(false)) StreamRecord::Instance().End(StreamRecord::kScanner);
}

// Run outside mutex_ each time a calibration begins, before it forgets an earlier abort.
void FakeFpLibrary::OnCalibrationEntered(std::function<void()> action) {
    std::lock_guard guard(mutex_);
    calibrationEntered_ = std::move(action);
}

// Run outside mutex_ at each frame after a pass's search stopped, with whether it was the full
// pass.
void FakeFpLibrary::OnSearchEnded(std::function<void(bool fullPass)> action) {
    std::lock_guard guard(mutex_);
    searchEnded_ = std::move(action);
}

// Run outside mutex_ after a lift sent the search back to its mark, with the exposure the climb
// had reached.
void FakeFpLibrary::OnGoBackAfterALift(std::function<void(int climbed)> action) {
    std::lock_guard guard(mutex_);
    goBack_ = std::move(action);
}

// Changes only that field of the current script; the next Reset replaces it.
void FakeFpLibrary::SetInitializeDelayMs(int ms) {
    std::lock_guard guard(mutex_);
    script_.initializeDelayMs = ms;
}

// Ends the capture's stream record first, then stops and joins every spawned thread.
void FakeFpLibrary::JoinThreads() {
    EndCapture();
    EndThreads();
}

// Takes no lock: its callers, DeInitialize and Reset, hold mutex_. The shared context goes with
// the callbacks.
void FakeFpLibrary::DropRegistrations() {
    preview_ = nullptr;
    taking_ = nullptr;
    result_ = nullptr;
    footSwitch_ = nullptr;
    quality_ = nullptr;
    connectedCallback_ = nullptr;
    context_ = nullptr;
}

void FakeFpLibrary::Reset(const FpScript& script) {
    // Joined before mutex_ is taken, because the threads lock it while they end. EndThreads also
    // leaves initialised_ false, so the next Initialize starts fresh.
    JoinThreads();
    std::lock_guard guard(mutex_);
    script_ = script;
    calibrationEntered_ = nullptr;
    goBack_ = nullptr;
    searchEnded_ = nullptr;
    setModeBegun_ = nullptr;
    stalledSetModes_.store(0);
    modeStreams_.store(false);
    handOnPlaten_.store(script.handOnPlaten);
    handSinceInitialize_.store(script.handOnPlaten);
    lastCalibrationOnEmpty_.store(true);
    // The roll mode's exposure is not set here; Initialize copies exposure_ into it.
    exposure_ = fullModeExposure_ = script.cleanExposure;
    abortObserver_ = nullptr;
    ClearProbes();
    calls_.Clear();
    DropRegistrations();
    connected_.store(true);
    previews_.store(0);
    polls_.store(0);
    running_ = ZarnFingerprintRunningInfo{};
    resultPixels_.clear();
    lastResultThread_ = std::thread::id();
    // Taken while mutex_ is held, the same order Initialize's refusal path uses through
    // EndSession.
    std::lock_guard sessions(sessionMutex_);
    sessions_.clear();
}

// Answers from the script and needs no initialisation.
int FakeFpLibrary::GetAPIVersion(ZarnApiVersion* out) {
    calls_.Record("Zarn_Main_GetAPIVersion()");
    if (out == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    std::lock_guard guard(mutex_);
    std::memset(out, 0, sizeof *out);
    CopyText(out->productName, sizeof out->productName, script_.productName);
    CopyText(out->libraryVersion, sizeof out->libraryVersion, script_.libraryVersion);
    return ZARN_OK;
}

// Every attempt opens a session, refused ones too; those are closed at once through EndSession.
// The initialisation counts as scanner streaming for the scripted delay, which passes outside
// mutex_ so other calls and the test go on meanwhile.
int FakeFpLibrary::Initialize(int modelCode) {
    calls_.Record(Format("Zarn_Main_Initialize", modelCode));
    {
        std::lock_guard guard(sessionMutex_);
        sessions_.push_back({SteadyMs(), -1});
    }
    calibrationCancelled_.store(false);
    handSinceInitialize_.store(handOnPlaten_.load());
    StreamRecord::Instance().Begin(StreamRecord::kScanner, "initialisation");
    int delayMs = 0;
    {
        std::lock_guard guard(mutex_);
        delayMs = script_.initializeDelayMs;
    }
    Sleep(delayMs);
    StreamRecord::Instance().End(StreamRecord::kScanner);
    std::lock_guard guard(mutex_);
    // Refusals in order: an unplugged scanner, a scripted result, then an earlier initialisation.
    // The exchange is reached only when both earlier checks pass, so a refused attempt never marks
    // the library initialised.
    const int refusal = !connected_.load()                ? ZARN_ERR_NO_SCANNER
                        : script_.initializeResult != 0   ? script_.initializeResult
                        : initialised_.exchange(true)     ? ZARN_ERR_ALREADY_INITIALIZED
                                                          : ZARN_OK;
    if (refusal != ZARN_OK) {
        EndSession();
        return refusal;
    }
    running_ = ZarnFingerprintRunningInfo{};
    running_.initialised = 1;
    // No search: the exposure the scanner has is the full mode's and the roll mode's.
    fullModeExposure_ = rollModeExposure_ = exposure_;
    // Spawned under mutex_, so EndThreads, which takes the threads under the same lock, sees this
    // one.
    const int generation = generation_.load();
    threads_.Spawn([this, generation] { ConnectionLoop(generation); });
    return ZARN_OK;
}

// Always answers success, initialised or not. Threads are not joined here; they see the new
// generation and leave by themselves, and Reset joins them.
int FakeFpLibrary::DeInitialize() {
    calls_.Record("Zarn_Main_DeInitialize()");
    // The deliveries in progress end first and none begins after, as the real library's release
    // stops the stream and ends the connection thread: the device may go right after the release.
    EndDeliveries();
    EndCapture();
    EndSession();
    modeStreams_.store(false);
    std::lock_guard guard(mutex_);
    running_.initialised = 0;
    // The registrations go with the scanner, as in the real library.
    DropRegistrations();
    return ZARN_OK;
}

int FakeFpLibrary::GetDeviceInfo(ZarnDeviceInfo* out) {
    calls_.Record("Zarn_Main_GetDeviceInfo()");
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    std::lock_guard guard(mutex_);
    std::memset(out, 0, sizeof *out);
    CopyText(out->model, sizeof out->model, script_.model);
    CopyText(out->serialNumber, sizeof out->serialNumber, script_.serial);
    out->hardwareWord = script_.hardwareWord;
    return ZARN_OK;
}

int FakeFpLibrary::GetRunningInfo(ZarnRunningInfo* out) {
    // Not recorded in the call log, unlike most entries.
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    std::lock_guard guard(mutex_);
    out->fingerprint = running_;
    return ZARN_OK;
}

// Works before initialisation and notes a probe whether or not a scanner is found. Only families 1
// to 12 count as present; with family 3, entries[0] and entries[3] are set.
int FakeFpLibrary::GetConnectedScanner(ZarnConnectedScanners* out) {
    calls_.Record("Zarn_Main_GetConnectedScanner()");
    if (out == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    std::lock_guard guard(mutex_);
    std::memset(out, 0, sizeof *out);
    const bool present = script_.connectedFamily > 0 && script_.connectedFamily <= 12 && connected_.load();
    NoteProbe(present);
    if (!present) return ZARN_ERR_NO_SCANNER;
    out->entries[0] = 1;
    out->entries[script_.connectedFamily] = 1;
    return ZARN_OK;
}

void FakeFpLibrary::OnSetMode(std::function<void()> action) {
    std::lock_guard guard(mutex_);
    setModeBegun_ = std::move(action);
}

int FakeFpLibrary::SetMode(int imageType, int ppi, int liveDetect, int modeArg, int* width, int* height, int* xres,
                           int* yres) {
    // Checks in order: initialised, all four outputs given, image type in range, then the scripted
    // result after the optional frame wait.
    calls_.Record(Format("Zarn_Capture_SetMode", imageType, ppi, liveDetect, modeArg));
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    if (width == nullptr || height == nullptr || xres == nullptr || yres == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    if (imageType >= ZARN_IMAGE_TYPE_COUNT) return ZARN_ERR_NOT_SUPPORTED;
    std::function<void()> begun;
    FpScript script;
    {
        std::lock_guard guard(mutex_);
        begun = setModeBegun_;
        script = script_;
    }
    // Taken before the hook runs, so an Abort the hook itself causes also counts as one during the
    // frame.
    const int abortsBefore = aborts_.load();
    if (begun) begun();
    // With setModeFrameMs at 50 and an Abort 20 ms in, the count has moved when the wait ends: the
    // call stalls for setModeStalledMs, counts the stall and fails without setting the mode.
    if (script.setModeFrameMs > 0) {
        // The frame of the new mode; an abort meanwhile stops the stream it would come on.
        Sleep(script.setModeFrameMs);
        if (aborts_.load() != abortsBefore) {
            stalledSetModes_.fetch_add(1);
            Sleep(script.setModeStalledMs);
            return ZARN_ERR_CAMERA_STEP;
        }
    }
    std::lock_guard guard(mutex_);
    // Read from the live script rather than the copy, so a script change during the frame wait
    // counts.
    if (script_.setModeResult != 0) return script_.setModeResult;
    imageType_ = imageType;
    *width = script_.resultWidth;
    *height = script_.resultHeight;
    *xres = *yres = ppi;
    running_.modeSet = 1;
    running_.finished = 0;
    running_.resultTaken = 0;
    // A rolled image type streams at the roll mode's exposure, every other at the full mode's.
    exposure_ = ZarnIsRolledImageType(imageType) ? rollModeExposure_ : fullModeExposure_;
    modeStreams_.store(true);
    return ZARN_OK;
}

// The exchange refuses a second Start until EndCapture clears capturing_. The result buffer is
// filled with one grey value, sized from the script, before the capture thread starts sending
// previews.
int FakeFpLibrary::Start(int fingerCount, int autoCapture) {
    calls_.Record(Format("Zarn_Capture_Start", fingerCount, autoCapture));
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    std::lock_guard guard(mutex_);
    if (script_.startResult != 0) return script_.startResult;
    if (capturing_.exchange(true)) return ZARN_ERR_CAPTURE_STATE;
    StreamRecord::Instance().Begin(StreamRecord::kScanner, "capture");
    running_.captureStarted = 1;
    resultPixels_.assign(static_cast<size_t>(script_.resultWidth) * script_.resultHeight, 0x80);
    const int generation = generation_.load();
    threads_.Spawn([this, generation] { CaptureLoop(generation); });
    return ZARN_OK;
}

int FakeFpLibrary::Abort() {
    calls_.Record("Zarn_Capture_Abort()");
    // Counted before anything else, so a SetMode waiting for its frame sees the abort.
    aborts_.fetch_add(1);
    std::function<void(bool)> observer;
    {
        std::lock_guard guard(mutex_);
        observer = abortObserver_;
    }
    // The observer runs outside mutex_ and is told whether a calibration is running.
    if (observer) observer(Calibrating());
    // Also before the scanner counts as initialised, as the library's abort does.
    calibrationCancelled_.store(true);
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    EndCapture();  // the capture thread ends by itself; nobody waits for it here
    modeStreams_.store(false);
    // Marks the capture finished and its result taken, so a later TakeResultImage or
    // AcquireResultImage is refused.
    std::lock_guard guard(mutex_);
    running_.captureStarted = 0;
    running_.finished = 1;
    running_.resultTaken = 1;
    return ZARN_OK;
}

// The scripted delay passes outside mutex_. It fails once the capture has finished, by abort or
// delivered result, or when none was started; otherwise it marks the result taken, which
// AcquireResultImage requires.
int FakeFpLibrary::TakeResultImage() {
    calls_.Record("Zarn_Capture_TakeResultImage()");
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    int delayMs = 0;
    {
        std::lock_guard guard(mutex_);
        delayMs = script_.takeResultDelayMs;
    }
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::lock_guard guard(mutex_);
    if (running_.finished != 0 || running_.captureStarted == 0) return ZARN_ERR_CAPTURE_FINISHED;
    running_.resultTaken = 1;
    modeStreams_.store(false);
    return ZARN_OK;
}

int FakeFpLibrary::SetCaptureOK() {
    calls_.Record("Zarn_Capture_SetCaptureOK()");
    return ZARN_OK;
}

// Simulates the exposure search: a full pass, then a roll pass starting where the full one
// stopped. Each pass walks down while frames pass and climbs while they fail, stopping at the
// first passing frame of a climb, then judges three settle frames. A hand on the platen makes the
// search climb and remember where it met the hand; a lift sends it back there. An abort or
// unplugged scanner ends it with the earlier exposures restored.
int FakeFpLibrary::Calibration() {
    calls_.Record("Zarn_Capture_Calibration()");
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    std::function<void()> entered;
    {
        std::lock_guard guard(mutex_);
        entered = calibrationEntered_;
    }
    if (entered) entered();
    // As the library does: a calibration forgets an abort asked before it began.
    calibrationCancelled_.store(false);
    StreamRecord::Instance().Begin(StreamRecord::kScanner, "calibration");
    calibrating_.fetch_add(1);
    FpScript script;
    {
        std::lock_guard guard(mutex_);
        script = script_;
    }
    // A nonzero climbToTopMs makes the search fail at the top and spreads that time over the steps
    // from clean to top: clean 10, top 30, 400 ms gives 20 steps of 20 ms each.
    const bool failsAtTop = script.climbToTopMs > 0;
    const int steps = std::max(1, script.topExposure - script.cleanExposure);
    const int frameMs = failsAtTop ? std::max(1, script.climbToTopMs / steps) : script.calibrationFrameMs;
    // Frames the library takes at the exposure a pass's search found before it keeps it, and those
    // it judges at the exposure its search went back to after a lift.
    constexpr int kSettleFrames = 3;
    constexpr int kGoBackFrames = 3;
    // Kept when an abort ends the loop; only a roll pass that completes replaces it with the
    // scripted result.
    int result = ZARN_ERR_CALIBRATION;
    // As the library does: a calibration that fails (an abort ended it, or it found no empty
    // platen) puts back the exposures that the one before it found.
    int keptFull = 0, keptRoll = 0;
    {
        std::lock_guard guard(mutex_);
        keptFull = fullModeExposure_;
        keptRoll = rollModeExposure_;
    }
    bool handMet = handOnPlaten_.load();
    bool fullPass = true;  // the full pass, then the roll pass
    int direction = 0;     // of the pass's search: 0 before its first frame, -1 down, +1 up
    bool searching = true;
    bool passed = false;   // the last frame checked passed
    bool covered = false;  // the last frame showed the hand
    int mark = 0, markDirection = 0;  // where the hand met the search, and the direction it had there
    int settle = 0;        // frames still to judge at the mark; a passing one is believed at the last
    int wentBackFrom = 0;  // the search has just gone back to the mark from a climb the lift met here
    bool ended = false;    // the pass's search has just stopped
    // The frames come on the scanner's own clock from the calibration's start, not a frame after
    // the work on the one before; a frame the thread was late for comes at once, and the clock goes
    // on from there (frames it missed are dropped, as a camera's are).
    auto nextFrame = std::chrono::steady_clock::now();
    // With clean 10 and exposure 12: 12 passes so the search walks down, 11 and 10 pass, 9 fails
    // so it climbs, 10 passes and the full pass stops at 10. The roll pass starts at 10, steps
    // down by two to 8, fails, climbs back to 10 and stops.
    for (int settling = 0;;) {
        // The hooks run at the top of the next iteration, after the previous iteration's lock is
        // released, so they may call into the library.
        if (ended) {
            ended = false;
            std::function<void(bool)> searched;
            {
                std::lock_guard guard(mutex_);
                searched = searchEnded_;
            }
            if (searched) searched(fullPass);
        }
        if (wentBackFrom != 0) {
            std::function<void(int)> goingBack;
            {
                std::lock_guard guard(mutex_);
                goingBack = goBack_;
            }
            if (goingBack) goingBack(wentBackFrom);
            wentBackFrom = 0;
        }
        // The roll mode's frames are smaller and come faster.
        const auto period = std::chrono::milliseconds(fullPass ? frameMs : std::max(1, frameMs / kRollFrameDivisor));
        // If the work took longer than a period, the next frame is now rather than a burst of
        // catch-up frames: period 40 ms after 100 ms of work gives one frame at once.
        nextFrame = std::max(nextFrame + period, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(nextFrame);
        // Checked after each frame wait; breaking here keeps the failure result and restores the
        // earlier exposures.
        if (calibrationCancelled_.load()) break;
        // A scanner unplugged gives no frame: the calibration fails at once.
        if (!connected_.load()) {
            result = ZARN_ERR_CAMERA_STEP;
            break;
        }
        // Held to the end of the iteration, the continue paths included, so exposure changes and
        // reads stay consistent with the accessors.
        std::lock_guard guard(mutex_);
        const bool hand = handOnPlaten_.load();
        handMet = handMet || hand;
        if (!searching) {
            // The first two settle frames are skipped; the third decides.
            if (++settling < kSettleFrames) continue;
            if (hand) {
                // The frame to keep as the background shows the hand: a search climbs from there,
                // and goes back there once the hand is lifted.
                searching = true;
                direction = 1;
                covered = true;
                mark = exposure_;
                markDirection = 0;
                continue;
            }
            if (!fullPass) {
                // The roll pass stores where its search stopped as the roll mode's exposure.
                rollModeExposure_ = exposure_;
                result = script.calibrationResult;
                break;
            }
            // The full pass stores the exposure its search stopped at, as the full mode's and the
            // roll mode's; the roll pass searches from there.
            fullModeExposure_ = rollModeExposure_ = exposure_;
            fullPass = false;
            direction = 0;
            searching = true;
            continue;
        }
        // The search moves only once it has a direction and is not judging frames at the mark; in
        // the roll pass, exposure 11 going down steps to 9.
        if (direction != 0 && settle == 0) {
            // The roll pass's search goes two steps at a time.
            const int next = exposure_ + direction * (fullPass ? 1 : 2);
            // At either bound the exposure stays where it is: a passing frame there ends the
            // search, otherwise a search that fails at the top gives up.
            if (next > script.topExposure || next < 1) {
                // The search ends at the bound of the range, successfully when the frames there
                // pass. A script without a top check stays there, looking at frames.
                if (passed) {
                    searching = false;
                    settling = 0;
                    ended = true;
                    continue;
                }
                if (failsAtTop) break;
            } else {
                exposure_ = next;
            }
        }
        // A frame passes on the empty platen at or above its exposure (saturated frames too).
        passed = !hand && exposure_ >= script.cleanExposure;
        // Only the first covered frame outside a go-back sets the mark, so a hand held for several
        // frames still goes back to where it first met the search.
        if (hand) {
            // The hand's frames climb; the search remembers where the first of them met it.
            if (!covered && settle == 0) {
                mark = exposure_;
                markDirection = direction;
            }
            covered = true;
            settle = 0;
            direction = 1;
            continue;
        }
        if (covered) {
            // The lift: back to where the hand met the search, judged again there.
            covered = false;
            // The hook gets the exposure the climb had reached before the jump back.
            wentBackFrom = exposure_;
            exposure_ = mark;
            direction = markDirection;
            settle = kGoBackFrames;
            continue;
        }
        // With three go-back frames and passing frames, settle goes 3, 2, 1 and the last one falls
        // through to the direction rules; a failing frame ends the wait at once and the search
        // climbs.
        if (settle > 0) {
            // At the mark a frame too dark is believed at once, a passing one at the last frame.
            if (passed && settle > 1) {
                --settle;
                continue;
            }
            settle = 0;
        }
        if (direction == 0) {
            // The first frame: a passing one walks down, a failing one climbs.
            direction = passed ? -1 : 1;
        } else if (passed && direction == 1) {
            // A climb stops at its first passing frame.
            searching = false;
            settling = 0;
            ended = true;
        } else if (!passed) {
            direction = 1;
        }
    }
    // Any nonzero result, a scripted failure as well as an abort or unplug, puts back the
    // exposures held before the calibration began.
    if (result != 0) {
        std::lock_guard guard(mutex_);
        fullModeExposure_ = keptFull;
        rollModeExposure_ = keptRoll;
    }
    // True only when no frame showed a hand and the platen is empty at the end.
    lastCalibrationOnEmpty_.store(!handMet && !handOnPlaten_.load());
    calibrating_.fetch_sub(1);
    // Calibration frames use the scanner's stream, so afterwards no mode streams until the next
    // SetMode.
    modeStreams_.store(false);
    StreamRecord::Instance().End(StreamRecord::kScanner);
    return result;
}

int FakeFpLibrary::Exposure() {
    std::lock_guard guard(mutex_);
    return exposure_;
}

int FakeFpLibrary::FullModeExposure() {
    std::lock_guard guard(mutex_);
    return fullModeExposure_;
}

int FakeFpLibrary::RollModeExposure() {
    std::lock_guard guard(mutex_);
    return rollModeExposure_;
}

int FakeFpLibrary::CleanExposure() {
    std::lock_guard guard(mutex_);
    return script_.cleanExposure;
}

void FakeFpLibrary::SetAbortObserver(std::function<void(bool calibrating)> observer) {
    std::lock_guard guard(mutex_);
    abortObserver_ = std::move(observer);
}

int FakeFpLibrary::Beeper(int pattern) {
    calls_.Record(Format("Zarn_Controls_Beeper", pattern));
    // Patterns 0 to 7 are accepted, initialised or not.
    return pattern >= 0 && pattern <= 7 ? ZARN_OK : ZARN_ERR_NOT_SUPPORTED;
}

int FakeFpLibrary::SetRollParameters(int a, int b, int c, float d, int e, int f, int g) {
    calls_.Record(Format("Zarn_Capture_SetRollParameters", a, b, c, d, e, f, g));
    return initialised_.load() ? ZARN_OK : ZARN_ERR_NOT_INITIALIZED;
}

int FakeFpLibrary::SetAutoCapInfo(int a, int b, double c, int d, int e, int f, int g, int h, int i) {
    calls_.Record(Format("Zarn_Capture_SetAutoCapInfo", a, b, c, d, e, f, g, h, i));
    return initialised_.load() ? ZARN_OK : ZARN_ERR_NOT_INITIALIZED;
}

int FakeFpLibrary::AcquireResultImage() {
    calls_.Record("Zarn_Capture_AcquireResultImage()");
    // The generation is read before the check, so a release between them moves it and
    // DeliverResult refuses the callback.
    const int generation = generation_.load();  // before the check: a release after it ends the delivery
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    {
        std::lock_guard guard(mutex_);
        // Requires TakeResultImage to have marked the result taken and no abort or delivery to
        // have finished the capture.
        if (running_.resultTaken == 0 || running_.finished != 0) return ZARN_ERR_CAPTURE_STATE;
    }
    EndCapture();
    DeliverResult(generation);  // on the caller's thread, before returning
    return ZARN_OK;
}

// Records the registration as "fn" or "null" and refuses null. All registrations share one
// context_, so the last registration's context is the one every callback gets.
#define FAKE_REGISTER(member, name)                            \
    calls_.Record(Format(name, callback != nullptr ? "fn" : "null")); \
    if (callback == nullptr) return ZARN_ERR_BAD_ARGUMENT;     \
    std::lock_guard guard(mutex_);                             \
    member = callback;                                         \
    context_ = context;                                        \
    return ZARN_OK;

int FakeFpLibrary::RegisterPreview(ZarnCallbackPreviewImage callback, void* context) {
    FAKE_REGISTER(preview_, "Zarn_Capture_RegisterCallbackPreviewImage")
}
int FakeFpLibrary::RegisterTaking(ZarnCallbackTakingResultImage callback, void* context) {
    FAKE_REGISTER(taking_, "Zarn_Capture_RegisterCallbackTakingResultImage")
}
int FakeFpLibrary::RegisterResult(ZarnCallbackResultImage callback, void* context) {
    FAKE_REGISTER(result_, "Zarn_Capture_RegisterCallbackResultImage")
}
int FakeFpLibrary::RegisterFootSwitch(ZarnCallbackFootSwitch callback, void* context) {
    FAKE_REGISTER(footSwitch_, "Zarn_Capture_RegisterCallbackFootSwitch")
}
int FakeFpLibrary::RegisterQuality(ZarnCallbackObjectQuality callback, void* context) {
    FAKE_REGISTER(quality_, "Zarn_Capture_RegisterCallbackObjectQuality")
}
int FakeFpLibrary::RegisterConnected(ZarnCallbackDeviceIsConnected callback, void* context) {
    FAKE_REGISTER(connectedCallback_, "Zarn_Capture_RegisterCallbackDeviceIsConnected")
}

// Called with mutex_ held. The image points into resultPixels_, which Start refills and Reset
// clears; its size comes from the script.
ZarnImageInfo FakeFpLibrary::ResultImage() {
    ZarnImageInfo image{};
    image.image = resultPixels_.data();
    image.width = script_.resultWidth;
    image.height = script_.resultHeight;
    image.xResolution = image.yResolution = 500.0;
    image.typeValue = 3.0;
    image.rowOrder = -1;
    image.bitsPerPixel = 8;
    image.isResult = 1;
    return image;
}

// The capture is marked finished and the thread noted before the callback check, so even with no
// callback, or a stale generation, the state says the result was delivered. The callback runs
// outside mutex_ with the scripted status and the last mode's image type.
void FakeFpLibrary::DeliverResult(int generation) {
    ZarnCallbackResultImage callback;
    void* context;
    ZarnImageInfo image;
    int status, type;
    {
        std::lock_guard guard(mutex_);
        callback = result_;
        context = context_;
        image = ResultImage();
        status = script_.resultStatus;
        type = imageType_;
        running_.finished = 1;
        running_.captureStarted = 0;
        lastResultThread_ = std::this_thread::get_id();
    }
    if (callback == nullptr || !EnterDelivery(generation)) return;
    callback(context, status, image, type, 0);
    LeaveDelivery();
}

// Each iteration copies the callbacks and script under mutex_, sleeps a preview interval outside
// it, then checks again whether the capture or generation ended meanwhile.
void FakeFpLibrary::CaptureLoop(int generation) {
    int frames = 0;
    std::vector<uint8_t> pixels;
    while (capturing_.load() && generation_.load() == generation) {
        ZarnCallbackPreviewImage preview;
        ZarnCallbackObjectQuality quality;
        void* context;
        FpScript script;
        {
            std::lock_guard guard(mutex_);
            preview = preview_;
            quality = quality_;
            context = context_;
            script = script_;
        }
        Sleep(script.previewIntervalMs);
        if (!capturing_.load() || generation_.load() != generation) break;
        // Every pixel of a frame holds frames & 0xFF, so consecutive previews differ; frame 256
        // looks like frame 0 again.
        pixels.assign(static_cast<size_t>(script.previewWidth) * script.previewHeight,
                      static_cast<uint8_t>(frames & 0xFF));
        ZarnImageInfo image{};
        image.image = pixels.data();
        image.width = script.previewWidth;
        image.height = script.previewHeight;
        image.xResolution = image.yResolution = 500.0;
        image.typeValue = 3.0;
        image.rowOrder = script.previewRowOrder;
        image.bitsPerPixel = 8;
        // Entered even without a preview callback, and the frame is counted in previews_ either
        // way.
        if (!EnterDelivery(generation)) break;
        if (preview != nullptr) preview(context, image);
        previews_.fetch_add(1);
        if (quality != nullptr && !script.quality.empty()) {
            std::vector<int> values = script.quality;
            // The library's buffer always has four entries, padded with zeros, while the count
            // passed is the script's own length.
            values.resize(4, 0);
            quality(context, script.qualityState, values.data(), static_cast<int>(script.quality.size()));
        }
        LeaveDelivery();
        ++frames;
        // With autoResultAfterFrames 3 the result follows the third preview; 0 gives it after the
        // first, a negative value never.
        if (script.autoResultAfterFrames >= 0 && frames >= script.autoResultAfterFrames) {
            {
                std::lock_guard guard(mutex_);
                running_.resultTaken = 1;
            }
            EndCapture();
            DeliverResult(generation);
            break;
        }
    }
}

void FakeFpLibrary::ConnectionLoop(int generation) {
    // The callback and context are read anew at each poll, so a registration made after Initialize
    // still gets reports.
    PollConnection(generation, [this, generation] {
        ZarnCallbackDeviceIsConnected callback;
        void* context;
        {
            std::lock_guard guard(mutex_);
            callback = connectedCallback_;
            context = context_;
        }
        if (callback == nullptr || !EnterDelivery(generation)) return;
        callback(context, connected_.load() ? 1 : 0);
        LeaveDelivery();
    });
}

// --- iris ----------------------------------------------------------------------------------------

FakeIrisLibrary& FakeIrisLibrary::Instance() {
    static FakeIrisLibrary library;
    return library;
}

// As for the fingerprint table: captureless lambdas become function pointers, the static table
// outlives the call, and entries follow the struct's member order.
void FakeIrisLibrary::Install() {
    static const ZarnIrisApi table = {
        [](ZarnApiVersion* o) { return Instance().GetAPIVersion(o); },
        []() { return Instance().Initialize(); },
        []() { return Instance().DeInitialize(); },
        [](ZarnDeviceInfo* o) { return Instance().GetDeviceInfo(o); },
        [](int* c) { return Instance().GetConnectedDevice(c); },
        [](int s, ZarnRunningInfo* o) { return Instance().GetRunningInfo(s, o); },
        [](int e, int q, int a, int x) { return Instance().SetMode(e, q, a, x); },
        []() { return Instance().Start(); },
        []() { return Instance().Abort(); },
        [](int e) { return Instance().Calibration(e); },
        [](int p) { return Instance().Beeper(p); },
        [](int e) { return Instance().TakeResultImage(e); },
        []() { return Instance().AcquireResultImage(); },
        [](int s, ZarnCallbackPreviewImage f, void* c) { return Instance().RegisterPreview(s, f, c); },
        [](int s, ZarnIrisCallbackResultImage f, void* c) { return Instance().RegisterResult(s, f, c); },
        [](ZarnCallbackDeviceIsConnected f, void* c) { return Instance().RegisterConnected(f, c); },
    };
    InstallZarnIrisApi(&table);
}

void FakeIrisLibrary::JoinThreads() {
    // Disarming both cameras makes their loops leave at the next check; streaming_ is left for
    // Reset to settle.
    armed_[0].store(false);
    armed_[1].store(false);
    EndThreads();
}

void FakeIrisLibrary::Reset(const IrisScript& script) {
    JoinThreads();
    std::lock_guard guard(mutex_);
    script_ = script;
    calls_.Clear();
    cameras_[0] = Camera();
    cameras_[1] = Camera();
    connected_.store(true);
    delivering_.store(false);
    // JoinThreads cleared armed_ without NoteArmedLocked, so a stream still counted is ended here.
    if (streaming_) StreamRecord::Instance().End(StreamRecord::kIris);
    streaming_ = false;
    previews_[0].store(0);
    previews_[1].store(0);
    polls_.store(0);
    ClearProbes();
}

void FakeIrisLibrary::SetCalibrationResult(int result) {
    std::lock_guard guard(mutex_);
    script_.calibrationResult = result;
}

void FakeIrisLibrary::SetCalibrationMs(int ms) {
    std::lock_guard guard(mutex_);
    script_.calibrationMs = ms;
}

// Fixed texts rather than the script; needs no initialisation.
int FakeIrisLibrary::GetAPIVersion(ZarnApiVersion* out) {
    calls_.Record("Zarn_IRIS_Main_GetAPIVersion()");
    if (out == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    CopyText(out->productName, sizeof out->productName, "Tessik Iris");
    CopyText(out->libraryVersion, sizeof out->libraryVersion, "1.16.120.1");
    CopyText(out->algorithmVersion, sizeof out->algorithmVersion, "2.4.0.3");
    return ZARN_OK;
}

void FakeIrisLibrary::SetInitializeDelayMs(int ms) {
    std::lock_guard guard(mutex_);
    script_.initializeDelayMs = ms;
}

// Caller holds mutex_. streaming_ follows whether either camera is armed, and the stream record
// hears only changes: arming left then right is one Begin, disarming left nothing, disarming right
// the End.
void FakeIrisLibrary::NoteArmedLocked() {
    const bool armed = armed_[0].load() || armed_[1].load();
    if (armed == streaming_) return;
    streaming_ = armed;
    if (armed) StreamRecord::Instance().Begin(StreamRecord::kIris, "capture");
    else StreamRecord::Instance().End(StreamRecord::kIris);
}

// Refusals in the same order as the scanner's: unplugged, scripted result, already initialised.
// The initialisation delay counts as iris streaming and passes outside mutex_.
int FakeIrisLibrary::Initialize() {
    calls_.Record("Zarn_IRIS_Main_Initialize()");
    StreamRecord::Instance().Begin(StreamRecord::kIris, "initialisation");
    int delayMs = 0;
    {
        std::lock_guard guard(mutex_);
        delayMs = script_.initializeDelayMs;
    }
    Sleep(delayMs);
    StreamRecord::Instance().End(StreamRecord::kIris);
    std::lock_guard guard(mutex_);
    if (!connected_.load()) return ZARN_ERR_NO_CAMERA;
    if (script_.initializeResult != 0) return script_.initializeResult;
    if (initialised_.exchange(true)) return ZARN_ERR_ALREADY_INITIALIZED;
    // Both cameras start with the first member of their running info set and the rest zero.
    for (Camera& camera : cameras_) camera.running = ZarnIrisRunningInfo{1, 0, 0, 0, 0, 0, 0, 0, 0};
    const int generation = generation_.load();
    threads_.Spawn([this, generation] { ConnectionLoop(generation); });
    return ZARN_OK;
}

// Always answers success; disarming both ends the iris stream record while the loops leave by
// themselves.
int FakeIrisLibrary::DeInitialize() {
    calls_.Record("Zarn_IRIS_Main_DeInitialize()");
    // The deliveries in progress end first and none begins after, as the real library's release
    // ends its camera and connection threads: the device may go right after the release.
    EndDeliveries();
    std::lock_guard guard(mutex_);
    armed_[0].store(false);
    armed_[1].store(false);
    NoteArmedLocked();
    return ZARN_OK;
}

int FakeIrisLibrary::GetDeviceInfo(ZarnDeviceInfo* out) {
    calls_.Record("Zarn_IRIS_Main_GetDeviceInfo()");
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    if (out == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    std::lock_guard guard(mutex_);
    std::memset(out, 0, sizeof *out);
    CopyText(out->model, sizeof out->model, script_.model);
    CopyText(out->serialNumber, sizeof out->serialNumber, script_.serial);
    CopyText(out->firmware, sizeof out->firmware, "E1");
    return ZARN_OK;
}

int FakeIrisLibrary::GetConnectedDevice(int* count) {
    calls_.Record("Zarn_IRIS_Main_GetConnectedDevice()");
    if (count == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    std::lock_guard guard(mutex_);
    *count = connected_.load() ? script_.connectedCount : 0;
    NoteProbe(*count > 0);
    return *count > 0 ? ZARN_OK : ZARN_ERR_NO_CAMERA;
}

int FakeIrisLibrary::GetRunningInfo(int side, ZarnRunningInfo* out) {
    // Sides 1 and 2 map to cameras 0 and 1; not recorded in the call log.
    if (out == nullptr || (side != 1 && side != 2)) return ZARN_ERR_BAD_ARGUMENT;
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    std::lock_guard guard(mutex_);
    out->iris = cameras_[side - 1].running;
    return ZARN_OK;
}

int FakeIrisLibrary::SetMode(int eyeMode, int quality, int autoCapture, int extra) {
    calls_.Record(Format("Zarn_IRIS_Capture_SetMode", eyeMode, quality, autoCapture, extra));
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    std::lock_guard guard(mutex_);
    if (script_.setModeResult != 0) return script_.setModeResult;
    // Eye modes 0 and 1 select camera 0, 2 selects camera 1, 3 selects both; any other value
    // selects none yet still succeeds.
    const bool select[2] = {eyeMode == 0 || eyeMode == 1 || eyeMode == 3, eyeMode == 2 || eyeMode == 3};
    const int generation = generation_.load();
    for (int i = 0; i < 2; ++i) {
        if (!select[i]) continue;
        ZarnIrisRunningInfo& running = cameras_[i].running;
        running.armed = running.captureRunning = 1;
        running.aborted = running.done = 0;
        running.autoCapture = autoCapture;
        running.modeArgument = extra;
        running.modeSet = 1;
        // Each camera's result pixels get their own value, 0x40 or 0x41, so the two results can be
        // told apart.
        cameras_[i].pixels.assign(static_cast<size_t>(script_.width) * script_.height, static_cast<uint8_t>(0x40 + i));
        // A camera already armed keeps its loop; a repeated SetMode only resets its state.
        if (!armed_[i].exchange(true)) threads_.Spawn([this, i, generation] { CameraLoop(i, generation); });
    }
    NoteArmedLocked();
    return ZARN_OK;
}

// Capture begins at SetMode, so Start and AcquireResultImage only record the call.
int FakeIrisLibrary::Start() {
    calls_.Record("Zarn_IRIS_Capture_Start()");
    return initialised_.load() ? ZARN_OK : ZARN_ERR_NOT_INITIALIZED;
}

int FakeIrisLibrary::AcquireResultImage() {
    calls_.Record("Zarn_IRIS_Capture_AcquireResultImage()");
    return initialised_.load() ? ZARN_OK : ZARN_ERR_NOT_INITIALIZED;
}

int FakeIrisLibrary::Abort() {
    calls_.Record("Zarn_IRIS_Capture_Abort()");
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    std::lock_guard guard(mutex_);
    // Both cameras are disarmed whatever was selected; their loops leave at their next check and
    // are not joined.
    for (int i = 0; i < 2; ++i) {
        armed_[i].store(false);
        ZarnIrisRunningInfo& running = cameras_[i].running;
        running.armed = running.captureRunning = running.autoCapture = 0;
        running.aborted = running.done = 1;
    }
    NoteArmedLocked();
    return ZARN_OK;
}

// Counts as iris activity beside any armed capture, so the iris count can rise to two; the
// scripted duration passes outside mutex_ and an abort does not shorten it.
int FakeIrisLibrary::Calibration(int eyeMode) {
    calls_.Record(Format("Zarn_IRIS_Capture_Calibration", eyeMode));
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    StreamRecord::Instance().Begin(StreamRecord::kIris, "calibration");
    int result = 0;
    int ms = 0;
    {
        std::lock_guard guard(mutex_);
        result = script_.calibrationResult;
        ms = script_.calibrationMs;
    }
    Sleep(ms);  // the cameras stream meanwhile
    StreamRecord::Instance().End(StreamRecord::kIris);
    return result;
}

int FakeIrisLibrary::Beeper(int pattern) {
    calls_.Record(Format("Zarn_IRIS_Controls_Beeper", pattern));
    // Once initialised, every pattern is refused as unsupported.
    return initialised_.load() ? ZARN_ERR_NOT_SUPPORTED : ZARN_ERR_NOT_INITIALIZED;
}

int FakeIrisLibrary::TakeResultImage(int eyeMode) {
    calls_.Record(Format("Zarn_IRIS_Capture_TakeResultImage", eyeMode));
    const int generation = generation_.load();  // before the check: a release after it ends the delivery
    if (!initialised_.load()) return ZARN_ERR_NOT_INITIALIZED;
    // Refuses a second TakeResultImage while one is delivering. Results go on the caller's thread,
    // left camera then right for eye mode 3, armed or not.
    if (delivering_.exchange(true)) return ZARN_ERR_CAPTURE_STATE;
    if (eyeMode == 0 || eyeMode == 1 || eyeMode == 3) DeliverResult(0, generation);
    if (eyeMode == 2 || eyeMode == 3) DeliverResult(1, generation);
    delivering_.store(false);
    return ZARN_OK;
}

// Sides 0 and 1 go to camera 0, side 2 to camera 1. The camera's context is shared with its
// connected callback, so the last registration on that camera sets it for both.
template <typename Callback>
int FakeIrisLibrary::RegisterCamera(const char* function, int side, Callback Camera::*slot, Callback callback,
                                    void* context) {
    calls_.Record(Format(function, side));
    if (callback == nullptr || side < 0 || side > 2) return ZARN_ERR_BAD_ARGUMENT;
    std::lock_guard guard(mutex_);
    Camera& camera = cameras_[side == 2 ? 1 : 0];
    camera.*slot = callback;
    camera.context = context;
    return ZARN_OK;
}

int FakeIrisLibrary::RegisterPreview(int side, ZarnCallbackPreviewImage callback, void* context) {
    return RegisterCamera("Zarn_IRIS_Capture_RegisterCallbackPreviewImage", side, &Camera::preview, callback, context);
}

int FakeIrisLibrary::RegisterResult(int side, ZarnIrisCallbackResultImage callback, void* context) {
    return RegisterCamera("Zarn_IRIS_Capture_RegisterCallbackResultImage", side, &Camera::result, callback, context);
}

int FakeIrisLibrary::RegisterConnected(ZarnCallbackDeviceIsConnected callback, void* context) {
    calls_.Record("Zarn_IRIS_Capture_RegisterCallbackDeviceIsConnected()");
    if (callback == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    std::lock_guard guard(mutex_);
    // Both cameras get the callback, so each poll reports twice, once per camera.
    for (Camera& camera : cameras_) {
        camera.connected = callback;
        camera.context = context;
    }
    return ZARN_OK;
}

// Disarms the camera and updates the stream record before the callback, which runs outside mutex_.
// Pixels are null when SetMode never filled them, and fields not set stay zero from the
// value-initialisation.
void FakeIrisLibrary::DeliverResult(int index, int generation) {
    ZarnIrisCallbackResultImage callback;
    void* context;
    ZarnImageInfo image{};
    {
        std::lock_guard guard(mutex_);
        Camera& camera = cameras_[index];
        callback = camera.result;
        context = camera.context;
        image.image = camera.pixels.empty() ? nullptr : camera.pixels.data();
        image.width = script_.width;
        image.height = script_.height;
        image.typeValue = 30.0;
        image.rowOrder = 1;
        image.bitsPerPixel = 8;
        image.isResult = 1;
        camera.running.armed = camera.running.captureRunning = 0;
        camera.running.done = 1;
        armed_[index].store(false);
        NoteArmedLocked();
    }
    if (callback == nullptr || !EnterDelivery(generation)) return;
    callback(context, 0, image);
    LeaveDelivery();
}

// The loop copies the camera's callback, context, script and auto-capture flag under mutex_ each
// frame, so changes apply from the next frame.
void FakeIrisLibrary::CameraLoop(int index, int generation) {
    int frames = 0;
    std::vector<uint8_t> pixels;
    while (armed_[index].load() && generation_.load() == generation) {
        ZarnCallbackPreviewImage preview;
        void* context;
        IrisScript script;
        int autoCapture;
        {
            std::lock_guard guard(mutex_);
            preview = cameras_[index].preview;
            context = cameras_[index].context;
            script = script_;
            autoCapture = cameras_[index].running.autoCapture;
        }
        Sleep(script.previewIntervalMs);
        if (!armed_[index].load() || generation_.load() != generation) break;
        ++frames;
        if (frames == 1) continue;  // the first frame of a camera is never shown
        pixels.assign(static_cast<size_t>(script.width) * script.height, static_cast<uint8_t>(frames & 0xFF));
        ZarnImageInfo image{};
        image.image = pixels.data();
        image.width = script.width;
        image.height = script.height;
        image.typeValue = 30.0;
        image.rowOrder = 1;
        image.bitsPerPixel = 8;
        // A camera without a preview callback enters no delivery, but its frame is still counted
        // in previews_.
        if (preview != nullptr) {
            if (!EnterDelivery(generation)) break;
            preview(context, image);
            LeaveDelivery();
        }
        previews_[index].fetch_add(1);
        // With autoResultAfterFrames 2, frame 1 is hidden, frames 2 and 3 are shown, and the
        // result follows frame 3; auto-capture off never delivers.
        if (autoCapture != 0 && script.autoResultAfterFrames >= 0 && frames > script.autoResultAfterFrames) {
            DeliverResult(index, generation);
            break;
        }
    }
}

void FakeIrisLibrary::ConnectionLoop(int generation) {
    PollConnection(generation, [this, generation] {
        for (int i = 0; i < 2; ++i) {
            ZarnCallbackDeviceIsConnected callback;
            void* context;
            {
                std::lock_guard guard(mutex_);
                callback = cameras_[i].connected;
                context = cameras_[i].context;
            }
            if (callback == nullptr) continue;
            // A stale generation stops the whole report, so the second camera is not told either.
            if (!EnterDelivery(generation)) return;
            callback(context, connected_.load() ? 1 : 0);
            LeaveDelivery();
        }
    });
}

}  // namespace fakezarn
