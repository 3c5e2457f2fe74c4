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
    // exposure up one step every two frames while something lies on the glass and ends a few
    // seconds after the glass is cleared; one that climbed to the top of the exposure range fails,
    // and the look puts the exposure back and calibrates again. A look that runs out of time puts
    // the exposure back too, releases the scanner and is followed by the next one at once.
    static constexpr int kLookLimitMs = 300000;
    // Detection interval while a look waits for the scanner to be free again.
    static constexpr int kLookRetryMs = 1000;
    // Longest wait of a scanner's add for the iris unit's add that the same detection pass posted.
    static constexpr int kIrisAddWaitMs = 60000;
    // Longest wait of an eye capture for the scanner's add that the operator's Stop ended: its
    // connect ends at the library's next frame wait, then the exposure is put back (a frame) and the
    // library released, which a starved machine may stretch to seconds.
    static constexpr int kEndedAddWaitMs = 20000;

    // Runs the self test of the data files; throws std::runtime_error when it fails.
    CNavikVdm();
    ~CNavikVdm() override;

    int Initialize();
    int Terminate();

    // --- CBaseNavikVdm ---
    int ProcessDmSocketCloseEventCallback() override;
    int ProcessDmSocketErrorEventCallback() override;
    int ProcessDmConnectResponseCallback(const xercesc::DOMElement* connectResponse, MessageId answered) override;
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
    bool AwaitEndedAdd(int modality) override;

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
    // Whether the removal of a modality's device is decided (the operator's Stop, or its loss) and
    // not yet done: a device still installed goes, whatever its close waits for.
    bool RemovalDecided(int modality);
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

    // What the Device Manager of the moment has heard of each side's device, in one place: every
    // Arrival and Removal of a device goes through this object, under its one lock.
    //
    // Invariant (under `mutex`):
    //  - `answers` counts the resyncs that came on the DM connection of the moment (ConnectResponses
    //    in answer to the Connect or to a Ping, counted only while it is connected); 0 when it is lost
    //    or the service terminates. Arrivals go out only once one came: every resync announces what
    //    is installed then, and what is installed after it is announced by its install.
    //  - `heard[m]` is the answer under which the DM connected now last heard the Arrival of
    //    modality m's installed device; 0 when it has not heard it, or heard its Removal since.
    //    Each answer announces each device at most once: an install after the answer came and the
    //    answer's own announcement are one announcement. A Removal goes only to a DM that heard the
    //    Arrival (or to every DM at termination).
    // What may be told is the caller's: an Arrival only of an installed device whose removal is not
    // decided, a Removal when its removal is decided; the caller holds the side's owner's lock
    // (ScannerOwner), which decides both, around the call. A DM that connects after a removal was
    // decided hears nothing of that device.
    class DmAudience {
    public:
        explicit DmAudience(CSocketDm& socket) : socket(socket) {}
        // A resync: one more answer to announce the installed devices to, unless the DM's connection
        // is gone already (`connected` read here, after the loss that clears it).
        bool Listen(const std::atomic<int>& connected);
        // The DM connection was lost (or closed at termination): the next DM has heard nothing.
        void Lost();
        // The Arrival of modality m's installed device, unless no answer came or the last answer
        // announced it already.
        void Arrive(int m, xercesc::DOMDocument* arrival);
        // The Removal of modality m's device on `uri` when the DM heard it arrive, or `always`.
        void Gone(int m, const std::string& uri, bool always);

    private:
        CSocketDm& socket;
        std::mutex mutex;
        uint64_t answers = 0;
        uint64_t heard[2] = {0, 0};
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
    //  - A removal is decided from the operator's Stop (with or without hold) or the device's loss
    //    (Hold, Lose) until it is done. It is `removals` (removal tasks posted and not ended) or
    //    `removalKept`: a removal with no task, kept while something holds its close back, and posted
    //    once nothing does (TakeDueRemoval): this side's own add (Adding), a hold of objectLock that
    //    lasts (`longHolds`: the other side's add past its park, the iris calibration), or the other
    //    side's capture (the task found it and kept the removal, until the capture ends or
    //    `removalBoundMs`, set at the device's first such deferral). A side with a removal task
    //    posted takes no long hold (BeginLongHold, ParkAdd), so that no task waits on a worker for
    //    one; further decisions while one is decided add nothing. Removed clears the kept removal.
    //    While a removal is decided (or the side is held) no add or look begins (MayAddLocked,
    //    MayLookLocked), a scanner's add that runs is ended at once (its connect's watch asks
    //    AddEnd), an add that ends gives its device up instead of installing it, a Start's add
    //    stays pending, the side connects no more unless a Start waits (Connecting), and
    //    `parkedAdd` (the model code of the other side's add, which lets a posted removal task go
    //    first; -1 none) waits for it to be done.
    //  - The installed device (Added): `model`, `uri` and `arrival` (its Arrival document, the
    //    device's own, which lives while the device is installed and its removal not decided) are
    //    what the DM and the controllers are told of it without objectLock. The DM hears its Arrival
    //    (install, a ConnectResponse) only while its removal is not decided and the service does not
    //    terminate, and its Removal when the removal is decided (Hold, Lose) or at termination
    //    (TellTerminating), each in the same hold of this lock as the test (see DmAudience).
    // Lock order: objectLock, a device's lock (and the lock of a scanner's connect watch, which
    // asks AddEnd), knownLock, this lock, the DM audience's lock, the DM channel's, statusLock. The
    // lock is never held while another is awaited, except these: statusLock for the DeviceStatus
    // word and the capture words that decide whether the scanner may stream, and the DM audience's
    // (and its channel's) for the DM's messages about the side's device.
    class ScannerOwner {
    public:
        enum class State { Idle, Waiting, Yielded, Adding, Looking, Added };
        ScannerOwner(CNavikVdm& core, int modality) : core(core), modality(modality) {}

        State Get();
        bool Held();
        // What a controller is told of the side without a device: it connects (the operator's Start
        // waits for its add, or, with no removal decided, an add runs or a look streams the scanner
        // and may become the add: nobody asked it to end).
        bool Connecting();
        // Detection's or the Start's add from Idle, unless held, a look's task runs or something
        // keeps the scanner from streaming (see MayAddLocked); DeviceStatus 1.
        bool BeginAdd();
        // The add gave up without a device: Waiting after a connect that ran out of time, else
        // Idle; DeviceStatus 0.
        void AddFailed(bool timedOut);
        // An add about to begin is given up when the side is held or a removal of it is decided:
        // Idle, DeviceStatus 0, true; false, changing nothing, otherwise.
        bool GiveUpIfStopped();
        // The last step of an add: Added and DeviceStatus 2, the device's `model`, `uri` and
        // `arrival` kept, and its Arrival sent to a DM that listens; unless the side is held or a
        // removal of it is decided (then Idle, DeviceStatus 0, and the caller closes the device).
        bool Install(const std::string& model, const std::string& uri, xercesc::DOMDocument* arrival);
        // The device was removed: Idle, DeviceStatus 0, its kept removal and what was kept of it
        // gone. The model code of the other side's add parked here when no removal is decided any
        // more (-1: none).
        int Removed();
        // What the DM and the controllers are told of the installed device.
        struct Installed {
            bool present = false;     // a device is installed
            bool goes = false;        // its removal is decided
            bool connecting = false;  // the side connects meanwhile (a Start waits for its add)
            std::string model, uri;
        };
        Installed InstalledDevice();
        // A resync: the DM hears the Arrival of the installed device again, unless its
        // removal is decided, this answer announced it already (its install came after the answer),
        // or the service terminates.
        void Announce();
        // Termination: the DM hears the Removal of the installed device unless its removal was
        // decided (and told then), whatever its connection.
        void TellTerminating();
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
        // For the add's connect: CFpDevice::kEndAtOnce once the side is held or a removal of it is
        // decided while it adds (the operator's Stop, or a Restart's), which gives the device up;
        // kGoOn otherwise.
        int AddEnd();
        // An add that AddEnd ends: waits, at most `boundMs`, until it has given its device up (the
        // side is Idle and its DeviceStatus 0). True once the side adds no more; false at once for an
        // add that goes on, and when the bound passes or the service terminates first.
        bool AwaitEndedAdd(int64_t boundMs);
        // What a decided removal asks of the caller: `post` its task, or nothing (`kept`: the owner
        // keeps it until it is due, or one is decided already); `tell` the controllers the side's
        // new state (an installed device goes, an add runs to no end, or a Start's add was taken
        // back).
        struct Decision {
            bool post = false;
            bool kept = false;
            bool tell = false;
        };
        // The operator's Stop: held = hold, and its removal decided; a look that runs is asked to
        // end at once (not waited for) when held. The DM hears the Removal of an installed device
        // it heard arrive.
        Decision Hold(bool hold);
        // The device reported itself lost: its removal decided, as by a Stop without hold.
        Decision Lose();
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
        // A removal task has ended (its device closed, deferred, or none found). The model code of
        // the other side's add parked here when no removal is decided any more (-1: none).
        int RemovalEnded();
        // A removal is decided and not done.
        bool RemovalDecided();
        // The device's close waits for the other side's capture (its task ends, the removal kept):
        // true, unless the bound set at the device's first deferral (`nowMs` + `waitMs`) has passed.
        bool DeferRemoval(int64_t nowMs, int64_t waitMs);
        bool RemovalKept();
        // A kept removal is posted once nothing holds it back (`captureEnded`: the other side's
        // capture, if any, has ended or its bound has passed): true once (counted as posted).
        // `kept`: a removal stays kept.
        bool TakeDueRemoval(bool captureEnded, int64_t nowMs, bool& kept);
        // The other side's add, about to hold objectLock for its connect: true when a removal task
        // of this side is posted, which goes first (the add is parked here, and posted again by the
        // caller of RemovalEnded or Removed once the removal is done); otherwise the add is counted
        // as a long hold (EndLongHold at its end) and false.
        bool ParkAdd(int modelCode);
        // A hold of objectLock that lasts begins (the iris calibration): false, changing nothing,
        // while a removal task of this side is posted (it goes first); else counted.
        bool BeginLongHold();
        void EndLongHold();

    private:
        // An add may begin: Idle, not held, no look's task, no removal decided, and nothing keeps
        // the scanner from streaming; with `begin` the side's DeviceStatus is set to 1 in the same
        // hold of statusLock.
        bool MayAddLocked(bool begin);
        bool RemovalDecidedLocked() const { return removals > 0 || removalKept; }
        // The side's device must go: the side is held or a removal of it is decided.
        bool StoppedLocked() const { return held || RemovalDecidedLocked(); }
        // The removal decided now (see Hold): posted, kept, or already decided.
        Decision DecideLocked();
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
        std::condition_variable scannerFreed;  // a look stopped streaming the scanner, or an add ended
        State state = State::Idle;
        bool held = false;
        int stops = 0;  // the operator's Stops: a Start overtaken by a later Stop changes nothing
        std::atomic<int> endRequested{CFpDevice::kGoOn};  // written under mutex, read by the look's watch
        bool startPending = false;  // the operator's Start waits for its add
        bool lookTask = false;      // a look's task has not ended yet
        bool startTried = false;    // a worker tries the pending Start's add
        int removals = 0;           // removal tasks posted and not ended
        bool removalKept = false;   // a decided removal with no task
        int longHolds = 0;          // holds of objectLock that last, begun and not ended
        int64_t removalBoundMs = 0;  // 0: no deferral of the device for a capture yet
        int parkedAdd = -1;
        // The installed device (Added), for the DM and the controllers.
        std::string model, uri;
        xercesc::DOMDocument* arrival = nullptr;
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
    // The add's connect, with objectLock: the device opened and installed, or given up.
    void OpenAndInstall(DeviceSide& side, int modelCode);
    // Logs an add given up `when` for a Stop with hold (the device stays released until the Start)
    // or another decided removal (`unheld` says what follows).
    void LogAddGivenUp(DeviceSide& side, const char* op, const char* when, const char* unheld);
    // An add held by the operator's Stop or with a removal decided is given up (the side Idle, the
    // controllers told what is connected, the log says why); false, changing nothing, otherwise.
    bool GiveUpStoppedAdd(DeviceSide& side, const char* op, const char* when, const char* unheld);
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
    // Carries out a decided removal of a side (Hold, Lose): tells the controllers the side's new
    // state and posts the removal's task (`lost`: the device's loss), unless its owner keeps it.
    void CarryOut(DeviceSide& side, const ScannerOwner::Decision& decision, int lost, int lockFlag);
    // A hold of objectLock that lasts (the iris calibration) begins: removals decided meanwhile are
    // kept by their owners, and removal tasks posted before it go first (it waits for them). False
    // at termination.
    bool BeginLongHold();
    void EndLongHold();
    // Posts the kept removals that nothing holds back any more (an add or a long hold has ended, a
    // capture has ended or run for longer than the bound); true while one stays kept.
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
    // decided (the device goes); nothing without one.
    void ReportInstalled(DeviceSide& side);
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
    std::atomic<int> pingStarted{0};  // a ConnectResponse came: the heartbeat runs
    DmAudience audience{dmSocket};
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
