#pragma once
// Scripted stand-ins for the two capture libraries, installed through the service's function
// tables. Like the real libraries they deliver previews, quality, automatic results and connection
// polls on threads of their own, deliver manual results on the caller's thread, keep one context
// word per library object (the last registration wins), and never wait for a callback in progress
// when asked to abort; their release waits for the callbacks in progress and none follows it.
// Every call is recorded with its arguments.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CallLog.h"
#include "device/ZarnApi.h"
#include "platform/ThreadName.h"

namespace fakezarn {

// The threads of a scripted library. A thread that has finished is joined when the next one
// starts, so that a long run of captures keeps no finished threads; the rest are taken at reset.
class WorkerList {
public:
    template <typename F>
    void Spawn(F function) {
        Reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({platform::StartNamedThread("fake-zarn",
                                                       [function, done] {
                                                           function();
                                                           done->store(true);
                                                       }),
                            done});
    }
    // Every thread, running or not, for the caller to join.
    std::vector<std::thread> TakeAll() {
        std::vector<std::thread> threads;
        for (Worker& worker : workers_) threads.push_back(std::move(worker.thread));
        workers_.clear();
        return threads;
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void Reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<Worker> workers_;
};

// When the scripted scanner and the scripted iris unit stream: the scanner in its initialisation,
// its calibration and a capture, the iris unit in its initialisation (which starts both cameras),
// its calibration and while a camera is armed. The two must never stream at once; every moment one
// begins while the other streams is counted, with what met.
class StreamRecord {
public:
    static StreamRecord& Instance();
    static constexpr int kScanner = 0;
    static constexpr int kIris = 1;
    void Begin(int device, const char* what);
    void End(int device);
    int Overlaps();
    // Whether `device` streams now.
    bool Streams(int device);
    // The first overlap: what began while what streamed.
    std::string FirstOverlap();
    void Clear();

private:
    std::mutex mutex_;
    int active_[2] = {0, 0};
    std::string activity_[2];
    int overlaps_ = 0;
    std::string first_;
};

// What both scripted libraries keep: the call record, their threads and the words that end them,
// the connection the polls report, and how many polls went out.
class ScriptedLibrary {
public:
    void SetConnected(bool connected) { connected_.store(connected); }
    std::vector<std::string> Calls() const { return calls_.Calls(); }
    // Number of recorded calls whose text starts with `prefix`.
    int Count(const std::string& prefix) const { return calls_.Count(prefix); }
    // Waits up to `timeoutMs` of real time for `count` such calls; false if they did not come.
    bool WaitFor(int count, const std::string& prefix, int timeoutMs) const {
        return calls_.WaitFor(static_cast<size_t>(count), prefix, timeoutMs);
    }
    int ConnectionPolls() const { return polls_.load(); }
    // One ask of the library whether the device is connected: when (by the probe clock), on which
    // thread (its name) and whether the device was there.
    struct Probe {
        int64_t atMs;
        std::string thread;
        bool present;
    };
    // Every ask so far, in order.
    std::vector<Probe> Probes() const;
    // The clock that stamps the asks (a test's manual clock); the steady clock when none is set.
    void SetProbeClock(std::function<int64_t()> now);

protected:
    // Records an ask of whether the device is connected.
    void NoteProbe(bool present);
    // Forgets the asks (the probe clock stays).
    void ClearProbes();
    // Ends the threads of the current generation (not initialised any more) and joins them.
    void EndThreads();
    // The connection poll thread: every 100 ms while initialised and of its generation, `report`
    // calls the registered connection callbacks, and the poll is counted.
    void PollConnection(int generation, const std::function<void()>& report);
    // Every call of a registered callback (preview, quality, result, connection report) is a
    // delivery: one begins only while its generation is current. The release ends the generation
    // (not initialised any more) and waits for the deliveries in progress, as the real libraries'
    // releases stop their streams and threads. EnterDelivery is false once the generation ended.
    bool EnterDelivery(int generation);
    void LeaveDelivery();
    void EndDeliveries();

    std::mutex mutex_;
    CallLog calls_;
    WorkerList threads_;
    std::atomic<int> generation_{0};
    std::atomic<bool> initialised_{false};
    std::atomic<bool> connected_{true};
    std::atomic<int> polls_{0};

private:
    mutable std::mutex probeMutex_;  // guards probes_ and probeClock_
    std::vector<Probe> probes_;
    std::function<int64_t()> probeClock_;
    std::mutex deliveryMutex_;  // guards deliveries_ and the release's end of a generation
    std::condition_variable deliveryEnded_;
    int deliveries_ = 0;  // deliveries in progress
};

struct FpScript {
    int connectedFamily = ZARN_FAMILY_PLOVER_A;  // family flag GetConnectedScanner sets; 0 none
    int initializeResult = 0;
    int initializeDelayMs = 0;  // how long Zarn_Main_Initialize takes
    int takeResultDelayMs = 0;  // how long Zarn_Capture_TakeResultImage takes (it waits for a frame)
    int setModeResult = 0;
    // A capture mode set waits this long for a frame of its mode. An abort meanwhile stops the stream
    // it waits on: the set then waits out the library's frame wait (setModeStalledMs) and fails.
    int setModeFrameMs = 0;
    int setModeStalledMs = 3000;
    int startResult = 0;
    int calibrationResult = 0;
    // Something lies on the platen: a calibration climbs under it until the hand is lifted or an
    // abort ends it (ZARN_ERR_CALIBRATION), as the exposure search of a scanner does.
    bool handOnPlaten = false;
    // The scanner's exposure, in steps of its calibration's search; the scanner keeps it across
    // releases. Its initialisation searches nothing: it stores the exposure the scanner has as the
    // full mode's. A calibration searches a full pass, then a roll pass, a frame a step: a search
    // whose first frame passes walks down while frames pass, and one that fails climbs until a
    // frame passes. A frame fails under a hand and below the empty platen's exposure, and passes
    // at or above it (saturated frames too): a search from a raised exposure on the empty platen
    // walks down to the empty platen's. Under a hand the search climbs; at the lift it goes back to
    // where the hand met it, in the direction it walked there, and judges three frames there (a
    // passing one only at the last): every search ends on the empty platen's exposure, as the
    // scanner library's does, a few frames after the lift. The full pass stores where it stopped as the full
    // mode's exposure and the roll mode's; the roll pass searches two steps at a time on frames four
    // times faster and stores where it stopped as the roll mode's. A pass keeps its exposure after
    // three frames more, the last of which must pass too: under a hand laid on the glass meanwhile a
    // search climbs from there.
    // An abort ends the calibration at its next frame, leaving the exposure where it stood; so does
    // the scanner's unplugging (ZARN_ERR_CAMERA_STEP). A calibration that fails stores nothing: the
    // exposures of both modes are put back to what the one before it found. Setting a capture mode
    // sets the mode's stored exposure (a rolled type the roll mode's).
    int cleanExposure = 43;  // where the scanner starts and where a calibration on the empty platen ends
    int topExposure = 255;   // the top of the range: a climb stops there
    int calibrationFrameMs = 5;
    // A climb from the clean exposure reaches the top of the range after this long (the frame is
    // this over the steps of the range) and fails there by itself (ZARN_ERR_CALIBRATION); 0: frames
    // of calibrationFrameMs, and a climb that stays at the top without failing.
    int climbToTopMs = 0;
    int previewIntervalMs = 10;
    int previewWidth = 80;
    int previewHeight = 60;
    int previewRowOrder = 1;  // negative: bottom-up rows
    // Previews before an automatic result is delivered on the capture thread; negative: never.
    int autoResultAfterFrames = -1;
    int resultStatus = 0;
    int resultWidth = 160;
    int resultHeight = 120;
    int qualityState = 0;
    std::vector<int> quality;  // qualities reported with every preview; empty: no quality callbacks
    std::string model = "PloverA";
    std::string serial = "PA-000123";
    uint32_t hardwareWord = 0x00323156u;  // "V12" followed by a NUL
    std::string productName = "Tessik Scanner";
    std::string libraryVersion = "2.16.120.1";
};

class FakeFpLibrary : public ScriptedLibrary {
public:
    static FakeFpLibrary& Instance();
    // Installs the fake's table into the service.
    static void Install();

    // Ends the library's threads (joining them) and starts over with a new script.
    void Reset(const FpScript& script = FpScript());

    int PreviewsDelivered() const { return previews_.load(); }
    void SetHandOnPlaten(bool on) {
        handOnPlaten_.store(on);
        if (on) handSinceInitialize_.store(true);
    }
    // How long the next initialisations take.
    void SetInitializeDelayMs(int ms);
    // Runs `action` on the caller's thread when a calibration has been entered, before it forgets
    // an abort asked before it (the moment an abort is lost); empty: nothing. Reset clears it.
    void OnCalibrationEntered(std::function<void()> action);
    // Runs `action` on the calibration's thread, no lock of the library held, when a search that
    // climbed under the hand has gone back to where the hand met it (a lift met the climb), with the
    // exposure the climb reached; empty: nothing. Reset clears it.
    void OnGoBackAfterALift(std::function<void(int climbed)> action);
    // Called on the calibrating thread when a pass's search has stopped, before the frames the pass
    // keeps its background from (`fullPass`: the full pass, else the roll pass).
    void OnSearchEnded(std::function<void(bool fullPass)> action);
    // The scanner is initialised (between Zarn_Main_Initialize and its release): it may stream.
    bool Initialised() const { return initialised_.load(); }
    // A calibration runs (the scanner's exposure search).
    bool Calibrating() const { return calibrating_.load() != 0; }
    // The stream a capture mode set started still runs: as in the real library, setting a mode
    // starts the stream, and an abort, a result taken, a calibration's end and the release stop it.
    bool ModeStreams() const { return modeStreams_.load(); }
    // The scanner's exposure now, the full-mode exposure its library stored last, and the empty
    // platen's exposure of the script.
    int Exposure();
    int FullModeExposure();
    int RollModeExposure();
    int CleanExposure();
    // No hand lay on the platen at any moment of the last calibration that ended.
    bool LastCalibrationOnEmptyPlaten() const { return lastCalibrationOnEmpty_.load(); }
    // No hand lay on the platen at any moment since the last initialisation began.
    bool PlatenEmptySinceInitialize() const { return !handSinceInitialize_.load(); }
    // Called at every abort (on the caller's thread, no lock of the library held), with whether a
    // calibration ran then; a test's look at what the abort ended.
    void SetAbortObserver(std::function<void(bool calibrating)> observer);
    // Runs `action` on the caller's thread as a capture mode set begins; empty: nothing.
    void OnSetMode(std::function<void()> action);
    // Capture mode sets that an abort stalled (see FpScript::setModeFrameMs).
    int StalledSetModes() const { return stalledSetModes_.load(); }
    // Thread id of the last delivered result.
    std::thread::id LastResultThread();
    // One initialisation of the scanner, from its call to the release that followed it or to its
    // own failure, in steady-clock ms; endedMs is -1 while the scanner stays initialised.
    struct Session {
        int64_t begunMs;
        int64_t endedMs;
    };
    // Every initialisation since the last reset, in order.
    std::vector<Session> Sessions();

    // Library functions (the table points at these through small wrappers).
    int GetAPIVersion(ZarnApiVersion* out);
    int Initialize(int modelCode);
    int DeInitialize();
    int GetDeviceInfo(ZarnDeviceInfo* out);
    int GetRunningInfo(ZarnRunningInfo* out);
    int GetConnectedScanner(ZarnConnectedScanners* out);
    int SetMode(int imageType, int ppi, int liveDetect, int modeArg, int* width, int* height, int* xres, int* yres);
    int Start(int fingerCount, int autoCapture);
    int Abort();
    int TakeResultImage();
    int SetCaptureOK();
    int Calibration();
    int Beeper(int pattern);
    int SetRollParameters(int a, int b, int c, float d, int e, int f, int g);
    int AcquireResultImage();
    int SetAutoCapInfo(int a, int b, double c, int d, int e, int f, int g, int h, int i);
    int RegisterPreview(ZarnCallbackPreviewImage callback, void* context);
    int RegisterTaking(ZarnCallbackTakingResultImage callback, void* context);
    int RegisterResult(ZarnCallbackResultImage callback, void* context);
    int RegisterFootSwitch(ZarnCallbackFootSwitch callback, void* context);
    int RegisterQuality(ZarnCallbackObjectQuality callback, void* context);
    int RegisterConnected(ZarnCallbackDeviceIsConnected callback, void* context);

private:
    FakeFpLibrary() = default;
    void JoinThreads();
    // The capture has ended (recorded in StreamRecord when it ran).
    void EndCapture();
    // Forgets every registered callback and its context (the caller holds mutex_).
    void DropRegistrations();
    void CaptureLoop(int generation);
    void ConnectionLoop(int generation);
    // Delivers the result, unless `generation` ended.
    void DeliverResult(int generation);
    ZarnImageInfo ResultImage();

    FpScript script_;
    // Registered callbacks and the one context word they share (the last registration wins).
    ZarnCallbackPreviewImage preview_ = nullptr;
    ZarnCallbackTakingResultImage taking_ = nullptr;
    ZarnCallbackResultImage result_ = nullptr;
    ZarnCallbackFootSwitch footSwitch_ = nullptr;
    ZarnCallbackObjectQuality quality_ = nullptr;
    ZarnCallbackDeviceIsConnected connectedCallback_ = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> capturing_{false};
    std::atomic<bool> modeStreams_{false};  // see ModeStreams
    std::atomic<bool> handOnPlaten_{false};
    std::atomic<bool> handSinceInitialize_{false};
    std::atomic<bool> lastCalibrationOnEmpty_{true};
    std::atomic<bool> calibrationCancelled_{false};
    int exposure_ = 0;          // under mutex_
    int fullModeExposure_ = 0;  // under mutex_
    int rollModeExposure_ = 0;  // under mutex_
    std::function<void(bool)> abortObserver_;  // under mutex_
    std::atomic<int> calibrating_{0};
    std::atomic<int> previews_{0};
    int imageType_ = 0;
    ZarnFingerprintRunningInfo running_{};
    std::vector<uint8_t> resultPixels_;
    std::thread::id lastResultThread_;
    std::function<void()> calibrationEntered_;  // under mutex_
    std::function<void(int)> goBack_;           // under mutex_
    std::function<void(bool)> searchEnded_;     // under mutex_
    std::function<void()> setModeBegun_;        // under mutex_
    std::atomic<int> aborts_{0};
    std::atomic<int> stalledSetModes_{0};
    std::mutex sessionMutex_;
    std::vector<Session> sessions_;  // under sessionMutex_
    // Ends the last session if it lasts.
    void EndSession();
};

struct IrisScript {
    int connectedCount = 2;
    int initializeResult = 0;
    int initializeDelayMs = 0;  // how long Zarn_IRIS_Main_Initialize takes (both cameras stream)
    int setModeResult = 0;
    int calibrationResult = 0;
    int calibrationMs = 20;  // how long a calibration streams both cameras
    int previewIntervalMs = 10;
    int width = 64;
    int height = 48;
    // Frames of an armed camera before its automatic result; negative: never.
    int autoResultAfterFrames = -1;
    std::string model = "Egret";
    std::string serial = "0042";
};

class FakeIrisLibrary : public ScriptedLibrary {
public:
    static FakeIrisLibrary& Instance();
    static void Install();

    void Reset(const IrisScript& script = IrisScript());
    // What the next calibrations answer, and how long they take.
    void SetCalibrationResult(int result);
    void SetCalibrationMs(int ms);
    // How long the next initialisations take.
    void SetInitializeDelayMs(int ms);
    int PreviewsDelivered(int side) const { return previews_[side == 2 ? 1 : 0].load(); }

    int GetAPIVersion(ZarnApiVersion* out);
    int Initialize();
    int DeInitialize();
    int GetDeviceInfo(ZarnDeviceInfo* out);
    int GetConnectedDevice(int* count);
    int GetRunningInfo(int side, ZarnRunningInfo* out);
    int SetMode(int eyeMode, int quality, int autoCapture, int extra);
    int Start();
    int Abort();
    int Calibration(int eyeMode);
    int Beeper(int pattern);
    int TakeResultImage(int eyeMode);
    int AcquireResultImage();
    int RegisterPreview(int side, ZarnCallbackPreviewImage callback, void* context);
    int RegisterResult(int side, ZarnIrisCallbackResultImage callback, void* context);
    int RegisterConnected(ZarnCallbackDeviceIsConnected callback, void* context);

private:
    struct Camera {
        ZarnCallbackPreviewImage preview = nullptr;
        ZarnIrisCallbackResultImage result = nullptr;
        ZarnCallbackDeviceIsConnected connected = nullptr;
        void* context = nullptr;
        ZarnIrisRunningInfo running{};
        std::vector<uint8_t> pixels;
    };
    FakeIrisLibrary() = default;
    // Records a callback registration of one camera (side 2 the right one, 0 and 1 the left) and
    // keeps the callback in `slot` with the context word.
    template <typename Callback>
    int RegisterCamera(const char* function, int side, Callback Camera::*slot, Callback callback, void* context);
    void JoinThreads();
    void CameraLoop(int index, int generation);
    void ConnectionLoop(int generation);
    // Delivers the result of one camera on the calling thread, unless `generation` ended.
    void DeliverResult(int index, int generation);
    // Records the armed cameras' stream beginning or ending; the caller holds mutex_.
    void NoteArmedLocked();

    IrisScript script_;
    Camera cameras_[2];
    std::atomic<bool> armed_[2]{false, false};
    std::atomic<bool> delivering_{false};
    bool streaming_ = false;  // a camera is armed (recorded in StreamRecord); under mutex_
    std::atomic<int> previews_[2]{0, 0};
};

}  // namespace fakezarn
