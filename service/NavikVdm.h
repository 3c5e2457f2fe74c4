#pragma once
// The service's core object: the DM and configuration channels, the fingerprint and iris devices,
// the pool of four workers that connects to the Device Manager and adds and removes devices, the
// worker that looks at a covered scanner's platen, and the three background threads (heartbeat, device detection, request-id clean-up). Both
// modalities run the same detection, add and remove code over their own side record; only the
// probe of the capture library and the device object differ. Every wait that Terminate must cut
// short waits on one stop flag through the core object's clock, which tests can replace.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BaseNavikVdm.h"
#include "VdmClock.h"
#include "config/SocketConfig.h"
#include "device/FpDevice.h"
#include "device/IrisDeviceBase.h"
#include "dm/SocketDm.h"
#include "runtime/Thread.h"
#include "runtime/ThreadPool.h"

struct DmSettings {
    std::string dmIP = "localhost";
    int dmPort = 4401;
    int dmMinPort = 4401;
    int dmMaxPort = 4410;
    int retryIntervalMs = 3000;
    int sleepTimeMs = 10000;
    std::string apiVersion, vendor, dmName, dmVersion;
    int heartBeatSeconds = 0;  // half of the DM's heartBeat
};

struct VdmSettings {
    int listenPort = 7901;
    int listenMinPort = 7901;
    int listenMaxPort = 7905;
    std::string protocolVersion = "3.0.0";
    std::string apiVersion = "3.0.0";
    std::string vendor = "Tessik Systems, Inc";
    std::string vdmName = "Tessik Biometric VDM";
    std::string vdmVersion = "3.0.0";
};

class CNavikVdm : public CBaseNavikVdm {
public:
    static constexpr int kFpModelPloverA = 502;
    static constexpr int kFpModelVireoA = 401;
    // Number of cameras an iris unit has; a unit with fewer connected is absent.
    static constexpr int kIrisCameraCount = 2;
    // Shortest heartbeat and detection interval: a DM or a file asking for less gets this.
    static constexpr int kMinIntervalMs = 1000;
    // Longest time a capture of the other modality holds a removal's close back: 120 polls of
    // 500 ms. The close is deferred meanwhile (no worker waits for it); the detection thread's wait
    // looks at the capture every poll.
    static constexpr int kOtherCapturePolls = 120;
    static constexpr int kCapturePollMs = 500;
    // Longest wait of a controller's connect report for objectLock: 50 tries 10 ms apart. A
    // detection pass holds the lock for a moment; an add holds it for as long as its device takes
    // to open, and the controller is told the devices it knows instead.
    static constexpr int kControllerReportTries = 50;
    // Longest look at a covered platen. A look is the scanner's connect, whose calibration walks the
    // exposure up one step every two frames while something lies on the glass and ends, a few
    // seconds later, when the glass is cleared meanwhile; a calibration that has not ended after a
    // round of four of the scanner's clocks is ended, and the look puts the exposure back and
    // calibrates again. A look that runs out of time puts the exposure back too, releases the
    // scanner and is followed by the next one at once.
    static constexpr int kLookLimitMs = 300000;
    // Detection interval while a look waits for the scanner to be free again.
    static constexpr int kLookRetryMs = 1000;
    // Longest wait of a scanner's add for the iris unit's add that the same detection pass posted.
    static constexpr int kIrisAddWaitMs = 60000;

    // Runs the self test of the data files; throws std::runtime_error when it fails.
    CNavikVdm();
    ~CNavikVdm() override;

    int Initialize();
    int Terminate();

    // --- CBaseNavikVdm ---
    int ProcessDmSocketCloseEventCallback() override;
    int ProcessDmSocketErrorEventCallback() override;
    int ProcessDmConnectResponseCallback(const xercesc::DOMElement* connectResponse) override;
    int ProcessDeviceLostEventCallback(int modality, int lockFlag) override;
    int ProcessControllerConnectedCallback() override;
    int SetVdmConfigCallback(const std::string& key, const std::string& value) override;
    int StartDeviceCallback(int modality) override;
    int StopDeviceCallback(int modality, int hold) override;
    int RestartDeviceCallback(int modality) override;
    int CalibrateDeviceCallback(int modality) override;
    int ProcessDeviceClientConnectedCallback(int modality, const std::string& model,
                                             const std::string& clientURI) override;
    int ProcessDeviceClientGoneCallback(int modality, const std::string& model) override;
    int64_t NowSeconds() override { return clock->NowSeconds(); }
    bool IsTerminating() const override { return stopping.load(); }
    void Meeting(const char* point) override { Meet(point); }
    void CaptureEnded() override { WakeWaiters(); }

    // The clock of the background work (test seam); set before Initialize.
    void SetClock(std::shared_ptr<IVdmClock> replacement) { clock = std::move(replacement); }
    // Limit of a look at a covered platen (test seam); kLookLimitMs unless set.
    void SetLookLimitMs(int ms) { lookLimitMs.store(ms); }
    // Test seam: called where the core's threads meet (a look begins or ends, an add or a removal
    // is about to take objectLock, the operator's commands); a test may hold the calling thread
    // there for a moment to try other orders of events. None in the service.
    using MeetingHook = void (*)(const char* point);
    static void SetMeetingHook(MeetingHook hook) { meetingHook.store(hook); }
    // How the iris device is made; set before Initialize.
    void SetIrisDeviceKind(IrisDeviceKind kind) { irisKind = std::move(kind); }

    int GetVdmState() const { return vdmState.load(); }
    bool IsDmConnected() const { return dmConnected.load() != 0; }
    int GetConfigPort() const { return configSocket.GetPort(); }
    // Device channel URI of a modality's device; empty when there is none.
    std::string GetDeviceURI(int modality);
    const DmSettings& GetDmSettings() const { return dmSettings; }
    CSocketDm& GetDmSocket() { return dmSocket; }

private:
    class CConnect;
    class CStartDevice;
    class CRemoveDevice;
    class CAddDevice;
    class CLookAtPlaten;

    // The three background threads of the core object. Each runs its loop on its own thread,
    // ends when the loop's condition no longer holds (or termination cuts its wait short) and
    // can then be started again; the owner starts one only when it is not running.
    class CPing : public Thread {
    public:
        explicit CPing(CNavikVdm* owner) : Thread("CPing", VDM_LOG_MAIN), owner(owner) {}
        ~CPing() override;
        // Pings the DM every heartbeat while it is connected; declares it lost after the limit.
        void run() override;

    private:
        CNavikVdm* const owner;
    };
    class CDetectDevices : public Thread {
    public:
        explicit CDetectDevices(CNavikVdm* owner) : Thread("CDetectDevices", VDM_LOG_MAIN), owner(owner) {}
        ~CDetectDevices() override;
        // A detection pass every interval while a modality is enabled and the service runs.
        void run() override;
        void SetInterval(int ms) { detectionIntervalMs.store(ms); }
        int Interval() const { return detectionIntervalMs.load(); }

    private:
        CNavikVdm* const owner;
        // 15000 until Initialize reads DeviceDetectionInterval.
        std::atomic<int> detectionIntervalMs{15000};
    };
    class CCleanRequestIds : public Thread {
    public:
        explicit CCleanRequestIds(CNavikVdm* owner) : Thread("CCleanRequestIds", VDM_LOG_MAIN), owner(owner) {}
        ~CCleanRequestIds() override;
        // Drops request ids older than 180 s every 300 s while the service runs.
        void run() override;

    private:
        CNavikVdm* const owner;
    };

    // Who has a side's scanner, in one place: every add, look, release, hold and install of the
    // side goes through this object, under its one lock.
    //
    // Invariant (under `mutex`):
    //  - `state` names who has the scanner. Nobody: Idle (detection adds it), Waiting (a connect
    //    ran out of time with something on the glass: detection looks at the platen instead of
    //    adding, at the next pass) or Yielded (the last look gave the scanner up to another request
    //    or ran out of time: detection looks again as soon as the scanner is free). An add: Adding, from the post of the add task, or
    //    from the moment a look opened the scanner on an empty platen, until the device is
    //    installed or given up; the side's DeviceStatus word is 1 exactly then. A look: Looking,
    //    while its connect streams the scanner (DeviceStatus stays 0: a look is no add for the
    //    capture interlock). The installed device: Added (DeviceStatus 2).
    //  - `held` is the operator's Stop with hold: while it is set no add or look begins and no
    //    device is installed; only the Start and detection finding the scanner absent clear it.
    //  - `endRequested` (how a request asked the look to end) is set only while Looking and cleared
    //    only when a look begins, in the same hold of the lock that sets Looking: no request to end
    //    a look is lost, and it only ever grows stronger.
    //  - `lookTask` is set from a look's begin until its task has ended, the install or close of
    //    what it opened included; no look and no add begins while it is set. A look is then never
    //    queued on the look worker behind the last one's install, which waits for objectLock: a
    //    request that holds objectLock and waits for the look to end would wait for ever. And an
    //    add never opens the scanner beside a look that still holds it: the look's close would
    //    release the session the add installed.
    //  - `startPending` is the operator's Start waiting for its add: set by the Start, cleared once
    //    the side's add has begun (BeginAdd, or a look that opened the scanner), by a later Stop
    //    and when detection finds the scanner absent. While it is set the side is told as
    //    connecting, the state is Idle or Looking (the Start leaves the side Idle, and a look that
    //    ends goes to Idle) or a removal is decided, no look begins, and the add follows as soon as
    //    the scanner is free and the removal done (TakeStart): nothing waits for that moment, the
    //    detection thread and the removal's end see it. `startTried`: a worker tries that add now
    //    (at most one a side, so that Starts never hold more than one worker on objectLock).
    //  - A removal is decided from its post (the operator's Stop counts its own in Hold, a lost
    //    device in RemovalPosted) until it is done: `removals` counts the removal tasks posted and
    //    not ended; `removalDeferred` is a removal whose close waits for the other side's capture to
    //    end, with no task (the detection thread posts it again when the capture has ended or at
    //    `removalBoundMs`, set at the device's first deferral: TakeDueRemoval). `removalBegun`: the
    //    DM was told the installed device goes (once a device). Removed clears the last three.
    //    While a removal is decided no add begins (MayAddLocked), a Start's add stays pending, the
    //    controllers are told the device without its URI, and `parkedAdd` (the model code of the
    //    other side's add, which lets this removal go first; -1 none) waits for it to be done.
    // Lock order: objectLock, a device's lock, knownLock, this lock, statusLock. The lock is never
    // held while another is awaited, except statusLock inside it for the DeviceStatus word and the
    // capture words that decide whether the scanner may stream.
    class ScannerOwner {
    public:
        enum class State { Idle, Waiting, Yielded, Adding, Looking, Added };
        ScannerOwner(CNavikVdm& core, int modality) : core(core), modality(modality) {}

        State Get();
        bool Held();
        // What a controller is told of the side without a device: it connects (an add runs, the
        // operator's Start waits for its add, or a look streams the scanner and may become the add:
        // nobody asked it to end).
        bool Connecting();
        // Detection's or the Start's add from Idle, unless held, a look's task runs or something
        // keeps the scanner from streaming (see MayAddLocked); DeviceStatus 1.
        bool BeginAdd();
        // The add gave up without a device: Waiting after a connect that ran out of time, else
        // Idle; DeviceStatus 0.
        void AddFailed(bool timedOut);
        // An add about to begin is given up when the side is held: Idle, DeviceStatus 0, true;
        // false, changing nothing, otherwise.
        bool GiveUpIfHeld();
        // The last step of an add: Added and DeviceStatus 2, unless the side is held (then Idle,
        // DeviceStatus 0, and the caller closes the device).
        bool Install();
        // The device was removed: Idle, DeviceStatus 0, its removal's deferral and DM notice gone.
        // The model code of the other side's add parked here when no removal is decided any more
        // (-1: none).
        int Removed();
        // A look may begin now: Waiting or Yielded, not held, the scanner free to stream, and the
        // last look's task has ended.
        bool MayLook();
        // Waiting or Yielded to Looking when MayLook holds.
        bool BeginLook();
        // The look's task has ended (after LookEnded and the install or close that follows it).
        void LookTaskEnded();
        // The look's connect returned (the scanner streams no more): Adding with DeviceStatus 1
        // when it opened the scanner and the side is not held; otherwise Idle when the operator's
        // Start waits, Yielded when a request ended it or it `ranOut` of time on a covered platen
        // and the side is not held, Waiting else (the scanner's own failure). Wakes EndLook.
        State LookEnded(bool opened, bool ranOut);
        // Ends a look if one runs and returns once it has stopped streaming the scanner (or the
        // service terminates); `how` is one of CFpDevice's requests to end a look (the stronger
        // of two requests holds).
        void EndLook(int how);
        // For the look's connect: how a request asked the look to end (CFpDevice::kGoOn: none).
        int EndRequested() const { return endRequested.load(); }
        // The operator's Stop: held = hold, its removal decided (counted as posted); a look that runs
        // is asked to end at once (not waited for) when held. True when the controllers are to hear
        // of it: it cleared the add of a Start that was pending, or the installed device goes.
        bool Hold(bool hold);
        // The operator's Start: not held, a look that runs is asked to end (unless it has found the
        // platen empty and becomes the add; not waited for), detection adds again, and the Start's add is pending
        // unless an add runs or the device is added; false, changing nothing, when a Stop came after
        // the Start (`stopsBefore` Stops before it).
        bool ReleaseForStart(int stopsBefore);
        // The Start's add is pending.
        bool StartPending();
        // The Start's add is pending, may begin now and no worker tries it: the caller tries it
        // (AddForStart), and StartTried follows.
        bool TakeStart();
        void StartTried();
        // The operator's Stops so far.
        int Stops();
        // Detection found the scanner absent: not held, and added as any other when it is back.
        void SeenAbsent();

        // --- removals of the side's device (see the invariant) ---
        // A lost device's removal was posted.
        void RemovalPosted();
        // A removal task has ended (its device closed, deferred, or none found). The model code of
        // the other side's add parked here when no removal is decided any more (-1: none).
        int RemovalEnded();
        // A removal is decided and not done.
        bool RemovalDecided();
        // The DM is told the installed device goes: true the first time for the device.
        bool BeginRemoval();
        bool RemovalBegun();
        // The device's close waits for the other side's capture (its task ends): true, unless the
        // bound set at the device's first deferral (`nowMs` + `waitMs`) has passed.
        bool DeferRemoval(int64_t nowMs, int64_t waitMs);
        bool RemovalDeferred();
        // A deferred removal is posted again when the capture has ended or its bound has passed:
        // true once (counted as posted). `deferred`: a removal stays deferred.
        bool TakeDueRemoval(bool captureEnded, int64_t nowMs, bool& deferred);
        // The other side's add lets this side's removal go first: true when one is decided (the add
        // is posted again by the caller of RemovalEnded or Removed once it is done).
        bool ParkAdd(int modelCode);

    private:
        // An add may begin: Idle, not held, no look's task, no removal decided, and nothing keeps
        // the scanner from streaming; with `begin` the side's DeviceStatus is set to 1 in the same
        // hold of statusLock.
        bool MayAddLocked(bool begin);
        bool RemovalDecidedLocked() const { return removals > 0 || removalDeferred; }
        // The parked add, once no removal is decided (-1: none, or not yet).
        int TakeParkedAddLocked();
        bool MayLookLocked();
        // Asks a look that runs to end as `how` says (the stronger of two requests holds); false
        // when no look runs.
        bool AskLookToEndLocked(int how);
        // Writes the side's DeviceStatus word; `mutex` held.
        void SetStatusLocked(int status);
        CNavikVdm& core;
        const int modality;
        std::mutex mutex;
        std::condition_variable lookStopped;
        State state = State::Idle;
        bool held = false;
        int stops = 0;  // the operator's Stops: a Start overtaken by a later Stop changes nothing
        std::atomic<int> endRequested{CFpDevice::kGoOn};  // written under mutex, read by the look's watch
        bool startPending = false;  // the operator's Start waits for its add
        bool lookTask = false;      // a look's task has not ended yet
        bool startTried = false;    // a worker tries the pending Start's add
        int removals = 0;           // removal tasks posted and not ended
        bool removalDeferred = false;
        bool removalBegun = false;
        int64_t removalBoundMs = 0;  // 0: no deferral of the device yet
        int parkedAdd = -1;
    };
    // What the core keeps per modality (0 fingerprint, 1 iris).
    struct DeviceSide {
        DeviceSide(CNavikVdm& core, int modality, int logModule, const char* word, const char* article)
            : modality(modality), logModule(logModule), word(word), article(article), owner(core, modality) {}
        const int modality;
        const int logModule;
        const char* const word;     // "fingerprint", "iris"
        const char* const article;  // "a", "an"
        std::atomic<int> enabled{1};
        std::string reportedModel;             // under objectLock
        std::unique_ptr<CBaseDevice> device;   // under objectLock
        ScannerOwner owner;
        int platenModelCode = 0;  // the scanner waited for; under objectLock
        // The device of the last look, which a request ended (state Yielded), with the scanner still
        // initialised: the next look calibrates it at once. Under objectLock; set only by a look's
        // task as it ends, handed to the next look as it is posted, and released (the scanner with
        // it) before an add of the side, when the side is held or found absent, and at termination,
        // so that nothing else initialises the scanner beside it.
        std::unique_ptr<CBaseDevice> keptLook;
        int64_t lastProbeMs = 0;  // clock time of the last ask of the library; under objectLock
        // The side's device reported itself lost (its library's thread sets it, without objectLock):
        // a capture of that device has ended, whatever its capturing word still says, so the other
        // side's removal does not wait for it. Cleared when a new device object is made.
        std::atomic<bool> lost{false};
    };
    // What the controller was last told about a modality: a controller that connects while an add
    // holds objectLock is told this at once. Under knownLock.
    struct KnownDevice {
        std::string model;  // empty: nothing, or a Removal
        std::string uri;
        bool connecting = false;
        bool failed = false;
        std::string client;
    };

    void ConnectToCentralDmCallbackThread(int reconnect);
    void HandleDmConnectionLost(int joinPing);
    int CheckConnectedFpScanner(int canAdd, int forceReport) { return CheckConnectedScanner(sides[0], canAdd, forceReport); }
    int CheckConnectedIrisScanner(int canAdd, int forceReport) { return CheckConnectedScanner(sides[1], canAdd, forceReport); }
    int CheckConnectedScanner(DeviceSide& side, int canAdd, int forceReport);
    // Asks the modality's capture library for a connected scanner: its model code and name.
    bool ProbeScanner(const DeviceSide& side, int& modelCode, std::string& name);
    std::unique_ptr<CBaseDevice> MakeDevice(DeviceSide& side, int modelCode);
    void AddDeviceCallbackThread(int modality, int modelCode);
    // `stops`: the modality's Stops counted when the Start came.
    void StartDeviceCallbackThread(int modality, int stops);
    // The add of the operator's Start that the caller took (TakeStart: pending, and the scanner free
    // for it now); ends with StartTried.
    void AddForStart(DeviceSide& side);
    // A removal task: `resumed` when one deferred until the other side's capture ended goes on. The
    // task is counted as ended on return; the model code of the other side's add that it let go
    // first (-1: none).
    int RemoveDevice(int modality, int lockFlag, bool lost, bool resumed = false);
    // False when the device's close is deferred until the other side's capture has ended (never at
    // termination).
    bool _RemoveDevice(int modality);
    // Posts the removal of a lost device (counted by its side's owner).
    void PostRemoval(int modality, int lost, int lockFlag);
    // Posts the removals whose close waited for a capture that has ended (or for longer than the
    // bound); true while one stays deferred.
    bool PostDueRemovals();
    // After a removal task of `side`: the other side's add that let it go first (`parked`), and the
    // Starts that waited for it.
    void RemovalTaskEnded(DeviceSide& side, int parked);
    // A side's capture holds the other side's close back: it runs (its word is set) and its device
    // was not reported lost.
    bool CaptureHoldsClose(const DeviceSide& capturing);
    // Waits (500 ms polls, bounded) until the modality's capture has ended, or its device was
    // reported lost; called with objectLock.
    void WaitForCaptureEnd(const DeviceSide& side);
    // Closes a side's device while holding the other side's device lock; objectLock held. The two
    // device locks are always taken in one order, the scanner's before the iris device's, here as
    // in the iris calibration. With `waitForCapture` the other side's capture is waited for first.
    void CloseBesideOther(DeviceSide& side, std::unique_ptr<CBaseDevice>& device, bool waitForCapture = true);
    // The add of the other side than `removed`, parked until its removal was done (`modelCode`, -1:
    // none): posted, or given up at termination.
    void PostParkedAdd(const DeviceSide& removed, int modelCode);
    // What the controllers are told of an installed device: its URI, or none once its removal is
    // decided (the device goes).
    void ReportInstalled(DeviceSide& side);
    void ReportDevice(const DeviceSide& side);
    // Detection pass of a side waiting for an empty platen (objectLock held): unless something
    // keeps the scanner from streaming, reports the scanner as a pass does (the library is asked at
    // most once a detection interval) and begins a look on the look worker.
    void BeginPlatenLook(DeviceSide& side);
    // Runs a look begun by BeginPlatenLook (on the look worker; objectLock not held): the scanner's
    // connect, which adds it when the platen is empty; on `kept`, the last look's device, when it
    // kept the scanner initialised.
    void LookAtPlaten(DeviceSide& side, int modelCode, std::unique_ptr<CBaseDevice> kept);
    void EndPlatenLook() override;
    // The last step of an add or of a look that opened the scanner (objectLock held): an opened
    // device becomes the side's device and is announced, or is closed again when termination is
    // pending or the operator's Stop holds the side.
    void InstallDevice(DeviceSide& side, std::unique_ptr<CBaseDevice> device, const std::string& name, const char* op);
    // Nothing keeps a scanner from starting: no capture or iris calibration, no termination.
    // Called with statusLock held.
    bool FreeToStartLocked();
    // Device events to the controller, remembered for a controller that connects later.
    void TellDeviceInfo(int modality, const std::string& model, const std::string& uri, bool connecting, bool failed);
    // Tells every controller that a side without a device connects or not, as its owner says at the
    // moment of the telling: the last word a controller hears follows the last change.
    void TellConnecting(DeviceSide& side, const std::string& model);
    // TellDeviceInfo with knownLock held.
    void TellDeviceInfoLocked(int modality, const std::string& model, const std::string& uri, bool connecting, bool failed);
    void TellRemoval(int modality, const std::string& model);
    void TellClient(int modality, const std::string& model, const std::string& clientURI);
    // Tells the controller what it was last told about each enabled modality.
    void TellKnownDevices();

    // CaptureInterlock words of a modality, read and written under statusLock.
    int& StatusWord(int modality) { return modality == 0 ? captureInterlock.fpDeviceStatus : captureInterlock.irisDeviceStatus; }
    int& CapturingWord(int modality) { return modality == 0 ? captureInterlock.fpCapturing : captureInterlock.irisCapturing; }
    int ReadWord(const int& word);
    void WriteWord(int& word, int value);

    // Starts a background thread unless it runs or termination has begun.
    void StartThread(Thread& thread);
    // Waits for a background thread to end (not when called on that thread).
    void JoinThread(Thread& thread);
    // The wait between two detection passes (`ms`); a look that gives the scanner up ends it at
    // once. Meanwhile the add of an operator's Start that waited for its scanner is posted as soon
    // as the scanner is free. False at termination.
    bool WaitForNextPass(int ms);
    // Sleeps `ms` by the clock; false when termination cut the wait short.
    bool Sleep(int64_t ms) { return clock->WaitFor(ms, stopping); }
    void Post(Runnable* task);
    static void Meet(const char* point) {
        if (MeetingHook hook = meetingHook.load()) hook(point);
    }
    static inline std::atomic<MeetingHook> meetingHook{nullptr};

    Synchronized objectLock{"CNavikVdm", VDM_LOG_MAIN};
    CSocketDm dmSocket{"DM Socket"};
    CSocketConfig configSocket{"Config Socket"};
    std::string configFilePath;
    DeviceSide sides[2] = {{*this, 0, VDM_LOG_FINGERPRINT, "fingerprint", "a"}, {*this, 1, VDM_LOG_IRIS, "iris", "an"}};
    std::mutex knownLock;  // taken after objectLock, before a side owner's lock and a channel's lock
    KnownDevice known[2];
    IrisDeviceKind irisKind;
    DmSettings dmSettings;
    VdmSettings vdmSettings;
    std::atomic<int> dmConnected{0};
    std::atomic<int> pingStarted{0};
    std::atomic<int> vdmState{0};
    Synchronized initializeLock{"Initialize Lock", VDM_LOG_MAIN};

    std::shared_ptr<IVdmClock> clock = std::make_shared<CSystemClock>();
    // Every wake of the clock's waits, counted: a wait whose condition needs a lock that a waker
    // holds as it wakes (the scanner owner's) waits for the count to change instead, and tests its
    // condition outside the clock's lock.
    std::atomic<uint64_t> wakes{0};
    void WakeWaiters() {
        wakes.fetch_add(1);
        clock->WakeAll();
    }
    CPing pingThread{this};
    CDetectDevices detectThread{this};
    CCleanRequestIds cleanThread{this};
    std::mutex threadMutex;  // guards starting and joining the three threads
    std::atomic<bool> stopping{false};
    std::atomic<int> lookLimitMs{kLookLimitMs};
    std::atomic<bool> lookYielded{false};  // ends the detection thread's wait
    // Looks run on a worker of their own: the Starts, Stops and captures that wait for a look to
    // end hold pool workers meanwhile, and a look queued behind them on the pool would never run.
    std::unique_ptr<QueuedThreadPool> lookPool;
    std::unique_ptr<QueuedThreadPool> taskPool;  // last: its workers end first
};
