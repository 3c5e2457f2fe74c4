#include "NavikVdm.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "device/ZarnApi.h"
#include "runtime/ConfigFile.h"
#include "runtime/ConfigureFailure.h"
#include "runtime/Log.h"
#include "runtime/Utilities.h"
#include "xml/XmlMessage.h"

namespace {

constexpr int kLog = VDM_LOG_MAIN;

// Name of a model code of a modality.
std::string ModelName(int modality, int modelCode) {
    if (modality == 1) return "Egret";
    return modelCode == CNavikVdm::kFpModelVireoA ? "VireoA" : "PloverA";
}

// Decimal value of a text: leading digits with an optional sign; anything else 0.
int DecimalOf(const std::string& text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    long long value = 0;
    bool digits = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        digits = true;
        value = value * 10 + (text[at] - '0');
        if (value > 0x7fffffff) return 0;
    }
    if (!digits || at != text.size()) return 0;
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

// --- tasks ------------------------------------------------------------------------------------------

class CNavikVdm::CConnect : public Runnable {
public:
    CConnect(CNavikVdm* owner, int reconnect) : owner(owner), reconnect(reconnect) {}
    void run() override { owner->ConnectToCentralDmCallbackThread(reconnect); }
    CNavikVdm* owner;
    int reconnect;
};

class CNavikVdm::CStartDevice : public Runnable {
public:
    // `stops` of a Start already released that waits for its scanner to be free: only its add.
    static constexpr int kPending = -1;
    CStartDevice(CNavikVdm* owner, int modality, int stops) : owner(owner), modality(modality), stops(stops) {}
    void run() override {
        // A pending Start's add was taken for this task (TakeStart) when it was posted.
        if (stops == kPending) owner->AddForStart(owner->sides[modality]);
        else owner->StartDeviceCallbackThread(modality, stops);
    }
    CNavikVdm* owner;
    int modality;
    int stops;  // the operator's Stops of the modality before this Start
};

class CNavikVdm::CRemoveDevice : public Runnable {
public:
    // `resumed`: a removal its owner kept (its close waited for the other side's capture, or it was
    // decided while an add or a long hold of objectLock ran) goes on.
    CRemoveDevice(CNavikVdm* owner, int modality, int lost, int lockFlag, bool resumed = false)
        : owner(owner), modality(modality), lost(lost), lockFlag(lockFlag), resumed(resumed) {}
    void run() override {
        const int parked = owner->RemoveDevice(modality, lockFlag, lost != 0, resumed);
        // Only the two modalities' removals are counted.
        if (modality == 0 || modality == 1) owner->RemovalTaskEnded(owner->sides[modality], parked);
        Meet("removal-ended");
    }
    CNavikVdm* owner;
    int modality, lost, lockFlag;
    bool resumed;
};

class CNavikVdm::CAddDevice : public Runnable {
public:
    CAddDevice(CNavikVdm* owner, int modality, int modelCode) : owner(owner), modality(modality), modelCode(modelCode) {}
    void run() override { owner->AddDeviceCallbackThread(modality, modelCode); }
    CNavikVdm* owner;
    int modality, modelCode;
};

class CNavikVdm::CLookAtPlaten : public Runnable {
public:
    CLookAtPlaten(CNavikVdm* owner, int modality, int modelCode, std::unique_ptr<CBaseDevice> kept)
        : owner(owner), modality(modality), modelCode(modelCode), kept(std::move(kept)) {}
    void run() override { owner->LookAtPlaten(owner->sides[modality], modelCode, std::move(kept)); }
    CNavikVdm* owner;
    int modality, modelCode;
    std::unique_ptr<CBaseDevice> kept;  // the last look's device, its scanner still initialised; or none
};

// --- construction -----------------------------------------------------------------------------------

CNavikVdm::CNavikVdm() {
    statusLock.lock();
    captureInterlock = CaptureInterlock();
    statusLock.unlock();
    if (!CUtilities::SelfTest()) throw std::runtime_error("Error: SelfTest failed, check the log file.");
    configFilePath = CUtilities::GetAppDataDir() + "/VdmConfig.cfg";
    lookPool = std::make_unique<QueuedThreadPool>(1, "look");
    lookPool->start();
    taskPool = std::make_unique<QueuedThreadPool>(4);
    taskPool->start();
}

CNavikVdm::~CNavikVdm() {
    if (vdmState.load() != 0) Terminate();
    stopping.store(true);
    WakeWaiters();
    JoinThread(pingThread);
    JoinThread(detectThread);
    JoinThread(cleanThread);
    // Tasks in progress end first (their waits are cut short); a pool task may wait for a look.
    lookPool.reset();
    taskPool.reset();
    dmSocket.Close(1);
    configSocket.Close(1);
}

void CNavikVdm::Post(Runnable* task) {
    taskPool->execute(task);
}

int CNavikVdm::ReadWord(const int& word) {
    statusLock.lock();
    const int value = word;
    statusLock.unlock();
    return value;
}

void CNavikVdm::WriteWord(int& word, int value) {
    statusLock.lock();
    word = value;
    statusLock.unlock();
}

void CNavikVdm::StartThread(Thread& thread) {
    std::lock_guard guard(threadMutex);
    if (thread.getState() == Thread::Running || stopping.load()) return;
    thread.start();  // a thread whose run has ended starts again
}

void CNavikVdm::JoinThread(Thread& thread) {
    std::lock_guard guard(threadMutex);
    if (thread.getState() == Thread::NotRunning || thread.getThreadId() == static_cast<uint32_t>(::gettid())) return;
    thread.join();
}

// Each background thread is joined before its members go: the base's destructor would join it
// only after them.
CNavikVdm::CPing::~CPing() {
    if (getState() != NotRunning) join();
}

CNavikVdm::CDetectDevices::~CDetectDevices() {
    if (getState() != NotRunning) join();
}

CNavikVdm::CCleanRequestIds::~CCleanRequestIds() {
    if (getState() != NotRunning) join();
}

std::string CNavikVdm::GetDeviceURI(int modality) {
    if (modality != 0 && modality != 1) return {};
    objectLock.lock();
    std::string uri = sides[modality].device ? sides[modality].device->GetDeviceURI() : std::string();
    objectLock.unlock();
    return uri;
}

bool CNavikVdm::RemovalDecided(int modality) {
    return (modality == 0 || modality == 1) && sides[modality].owner.RemovalDecided();
}

// --- Initialize and Terminate -------------------------------------------------------------------

int CNavikVdm::Initialize() {
    const char* op = "CNavikVdm::Initialize";
    initializeLock.lock();
    if (vdmState.load() != 0) {
        initializeLock.unlock();
        return 1;
    }
    vdmState.store(1);
    stopping.store(false);
    TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Initializing VDM.");
    dmSocket.SetOwner(this);
    if (irisKind.allocatePreviewBuffers && irisKind.allocatePreviewBuffers() == 0) {
        TSK_LOG(LOGLEVEL_ERROR, VDM_LOG_IRIS, op << ": Failed to initialize Iris algorithm.");
        // Back to "not initialised", so that a later Initialize tries again instead of reporting
        // success for a core object that never started.
        vdmState.store(0);
        initializeLock.unlock();
        return 0;
    }
    try {
        const CConfigFile::ConfigMap* config = CConfigFile::GetInstance();
        dmSettings.dmIP = CConfigFile::GetString(config, "DmIP", "localhost");
        dmSettings.dmPort = CConfigFile::GetInt(config, "DmPort", 4401);
        dmSettings.dmMinPort = CConfigFile::GetInt(config, "DmMinPort", 4401);
        dmSettings.dmMaxPort = CConfigFile::GetInt(config, "DmMaxPort", 4410);
        dmSettings.retryIntervalMs = CConfigFile::GetInt(config, "DmRetryIntervalBetweenPortAttempts", 3) * 1000;
        dmSettings.sleepTimeMs = CConfigFile::GetInt(config, "DmSleepTimeAfterTryingAllPorts", 10) * 1000;
        vdmSettings.listenPort = CConfigFile::GetInt(config, "VdmListenPort", 7901);
        vdmSettings.listenMinPort = CConfigFile::GetInt(config, "VdmListenMinPort", 7901);
        vdmSettings.listenMaxPort = CConfigFile::GetInt(config, "VdmListenMaxPort", 7905);
        // Detection never runs more often than once a second.
        const int interval = CConfigFile::GetInt(config, "DeviceDetectionInterval", 15);
        detectThread.SetInterval(interval < 1 ? kMinIntervalMs : interval * 1000);
        WriteWord(captureInterlock.fpDeviceStatus, 0);
        sides[0].enabled.store(CConfigFile::GetBool(config, "Fingerprint") ? 1 : 0);
        WriteWord(captureInterlock.irisDeviceStatus, 0);
        sides[1].enabled.store(CConfigFile::GetBool(config, "Iris") ? 1 : 0);
    } catch (const CConfigureFailure&) {
        vdmState.store(0);
        TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Failed to initialize VDM.");
        initializeLock.unlock();
        throw;
    }
    dmSocket.SetWaitBetweenPorts(dmSettings.retryIntervalMs);
    dmSocket.SetWaitAfterPass(dmSettings.sleepTimeMs);
    configSocket.SetOwner(this);
    if (!configSocket.Listen("0.0.0.0", vdmSettings.listenPort, 1, 60, vdmSettings.listenMinPort,
                             vdmSettings.listenMaxPort, 0, 1)) {
        TSK_LOG(LOGLEVEL_ERROR, kLog,
                op << ": Config socket failed to listen, Vdm controller cannot be able to connect to VDM.");
    }
    vdmState.store(2);
    Post(new CConnect(this, 0));
    StartThread(detectThread);
    TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Initialized VDM successfully.");
    initializeLock.unlock();
    return 1;
}

int CNavikVdm::Terminate() {
    const char* op = "CNavikVdm::Terminate";
    initializeLock.lock();
    vdmState.store(3);
    TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Terminating VDM.");
    // Every background wait ends now; no reconnect starts from here on.
    stopping.store(true);
    WakeWaiters();
    // Every installed device goes: the DM hears it of each whose removal was not decided (one that
    // was has been told then), whatever its connection; no Arrival follows.
    for (DeviceSide& side : sides) side.owner.TellTerminating();
    dmConnected.store(0);
    dmSocket.Close(1);
    audience.Lost();
    configSocket.Close(1);
    statusLock.lock();
    captureInterlock.irisCapturing = 0;
    captureInterlock.fpCapturing = 0;
    statusLock.unlock();
    for (int modality : {1, 0}) {
        objectLock.lock();
        sides[modality].keptLook.reset();
        _RemoveDevice(modality);
        objectLock.unlock();
    }
    JoinThread(pingThread);
    JoinThread(detectThread);
    JoinThread(cleanThread);
    pingStarted.store(0);
    vdmState.store(0);
    if (irisKind.freePreviewBuffers) irisKind.freePreviewBuffers();
    TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Terminated VDM successfully.");
    initializeLock.unlock();
    return 1;
}

// --- Device Manager ----------------------------------------------------------------------------------

void CNavikVdm::ConnectToCentralDmCallbackThread(int reconnect) {
    const char* op = "CNavikVdm::ConnectToCentralDmCallbackThread";
    if (reconnect != 0 && !Sleep(1000)) return;
    if (stopping.load()) return;
    TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Connecting to Device Manager.");
    if (!dmSocket.ConnectTo(dmSettings.dmIP, dmSettings.dmPort, dmSettings.dmMinPort, dmSettings.dmMaxPort, 0) ||
        stopping.load()) {
        TSK_LOG(LOGLEVEL_ERROR, kLog, op << ": Failed to connect to Device Manager");
        return;
    }
    Meet("dm-connected");
    dmConnected.store(1);
    lastDmMessageTime.store(NowSeconds());
    // The connection's thread runs from within ConnectTo: a DM that closed the connection at once
    // was reported before the flag was set, and the report found nothing to lose. The channel is
    // removed before its close is reported, so the loss is handled here or by the report.
    if (dmSocket.GetConnectedChannelCount() == 0) {
        HandleDmConnectionLost(1);
        return;
    }
    TSK_LOG(LOGLEVEL_DBG1, kLog, op << ": Connected to Device Manager successfully.");
    dmSocket.SendConnectDeviceManagerEventRequest(vdmSettings.apiVersion, vdmSettings.vendor, vdmSettings.protocolVersion,
                                                  vdmSettings.vdmName, vdmSettings.vdmVersion);
    configSocket.SendDeviceManagerVdmEventRequest(dmSocket.GetRemoteSocketURI(dmSocket.GetChannelId()));
}

void CNavikVdm::HandleDmConnectionLost(int joinPing) {
    // One loss, one reconnect: whoever clears the flag first handles it.
    if (dmConnected.exchange(0) == 0) return;
    // The next DM has heard nothing.
    audience.Lost();
    // The heartbeat's wait ends with the connection, so the join does not wait out its interval.
    WakeWaiters();
    if (pingStarted.load() != 0 && joinPing != 0) JoinThread(pingThread);
    pingStarted.store(0);
    TSK_LOG(LOGLEVEL_WARNING, kLog, "CNavikVdm::HandleDmConnectionLost: Connection lost with Device Manager.");
    dmSocket.Close(1);  // on the channel's own thread this does not wait for itself
    configSocket.SendDeviceManagerVdmEventRequest("");
    if (vdmState.load() == 2 && !stopping.load()) Post(new CConnect(this, 1));
}

int CNavikVdm::ProcessDmSocketCloseEventCallback() {
    HandleDmConnectionLost(1);
    return 1;
}

int CNavikVdm::ProcessDmSocketErrorEventCallback() {
    HandleDmConnectionLost(1);
    return 1;
}

int CNavikVdm::ProcessDmConnectResponseCallback(const xercesc::DOMElement* connectResponse, MessageId answered) {
    dmSettings.apiVersion = GetXmlAttribute(connectResponse, "apiVersion");
    dmSettings.vendor = GetXmlAttribute(connectResponse, "vendor");
    dmSettings.dmName = GetXmlAttribute(connectResponse, "dmName");
    dmSettings.dmVersion = GetXmlAttribute(connectResponse, "dmVersion");
    dmSettings.heartBeatSeconds = DecimalOf(GetXmlAttribute(connectResponse, "heartBeat")) / 2;
    if (vdmState.load() != 2) {
        pingStarted.store(1);
        return 1;
    }
    pingStarted.store(1);
    StartThread(pingThread);
    StartThread(cleanThread);
    // A resync (the answer to the Connect or to a Ping) announces the devices installed now, without
    // objectLock (an add may hold it for its whole connect), each by its owner: a device added
    // meanwhile is announced once for this answer, by the answer or by its install, and one whose
    // removal is decided not at all. The answer to an Arrival or a Removal of the service's own is
    // no resync: a DM that puts a ConnectResponse in it would be answered with Arrivals that it
    // answers the same way, without end.
    if (answered != MID_Connect && answered != MID_Ping) return 1;
    if (!audience.Listen(dmConnected)) return 1;
    for (DeviceSide& side : sides) {
        side.owner.Announce();
        ReportInstalled(side);
    }
    return 1;
}

void CNavikVdm::CPing::run() {
    // In 64 bits: the DM's value may be as large as an int holds.
    const int64_t heartBeat = owner->dmSettings.heartBeatSeconds;
    // A Ping at most once a second, whatever the DM asks.
    const int64_t intervalMs = heartBeat * 1000 < kMinIntervalMs ? kMinIntervalMs : heartBeat * 1000;
    TSK_LOG(LOGLEVEL_INFO, kLog,
            "CNavikVdm::CPing::run: Start sending Ping message to Device Manager every: " << intervalMs
                                                                                           << " milliseconds.");
    const int64_t lossLimit = 10 * heartBeat < 300 ? 300 : 10 * heartBeat;
    // The wait between Pings ends early at termination and when the connection is lost.
    const auto ended = [this] { return owner->stopping.load() || owner->dmConnected.load() == 0; };
    while (!ended()) {
        owner->dmSocket.SendPingDeviceManagerEventRequest(owner->vdmSettings.vdmName);
        if (!owner->clock->WaitFor(intervalMs, ended)) return;
        if (owner->NowSeconds() - owner->lastDmMessageTime.load() > lossLimit) {
            owner->HandleDmConnectionLost(0);
            return;
        }
    }
}

void CNavikVdm::CCleanRequestIds::run() {
    while (owner->vdmState.load() == 2 && owner->Sleep(300000)) {
        const int64_t now = owner->NowSeconds();
        owner->dmSocket.CleanRequestIds(now);
        owner->configSocket.CleanRequestIds(now);
        owner->objectLock.lock();
        for (const DeviceSide& side : owner->sides) {
            if (side.device) side.device->GetDeviceSocket().CleanRequestIds(now);
        }
        owner->objectLock.unlock();
    }
}

// --- detection and devices ----------------------------------------------------------------------------

void CNavikVdm::CDetectDevices::run() {
    CNavikVdm* const vdm = owner;
    DeviceSide* const sides = vdm->sides;
    // When this thread last asked each side's library (clock ms; none yet): a pass that a look's
    // yield brought forward asks no library again within the detection interval.
    bool asked[2] = {false, false};
    int64_t askedMs[2] = {0, 0};
    // A kept removal is posted by this thread once it is due (WaitForNextPass).
    while ((sides[0].enabled.load() != 0 || sides[1].enabled.load() != 0 || sides[0].owner.RemovalKept() ||
            sides[1].owner.RemovalKept()) &&
           vdm->vdmState.load() == 2 && !vdm->stopping.load()) {
        vdm->objectLock.lock();
        // The iris side first.
        for (DeviceSide* side : {&sides[1], &sides[0]}) {
            if (side->enabled.load() == 0 || vdm->ReadWord(vdm->StatusWord(side->modality)) != 0) continue;
            const ScannerOwner::State state = side->owner.Get();
            const int m = side->modality;
            const int64_t probedBefore = side->lastProbeMs;
            const int64_t now = vdm->clock->NowMs();
            const bool lookable = state == ScannerOwner::State::Waiting || state == ScannerOwner::State::Yielded;
            if (state == ScannerOwner::State::Idle || (lookable && side->owner.Held())) {
                // A side held by the operator's Stop is asked too, whatever it waited for, without
                // a look: once the library finds the scanner absent, the hold ends and the scanner is
                // added as any other when it is back. It keeps nothing initialised meanwhile.
                if (state != ScannerOwner::State::Idle) side->keptLook.reset();
                if (asked[m] && now - askedMs[m] < detectionIntervalMs.load()) continue;
                vdm->CheckConnectedScanner(*side, state == ScannerOwner::State::Idle ? 1 : 0, 0);
            } else if (lookable) {
                vdm->BeginPlatenLook(*side);
            }
            // The side's last ask is this pass's (or one of the same moment, which counts alike).
            if (side->lastProbeMs != probedBefore || side->lastProbeMs >= now) {
                asked[m] = true;
                askedMs[m] = side->lastProbeMs;
            }
        }
        const bool retry = sides[0].owner.Get() == ScannerOwner::State::Yielded;
        vdm->objectLock.unlock();
        if (!vdm->WaitForNextPass(retry ? std::min(kLookRetryMs, detectionIntervalMs.load()) : detectionIntervalMs.load()))
            return;
    }
}

bool CNavikVdm::WaitForNextPass(int ms) {
    const int64_t deadline = clock->NowMs() + ms;
    for (;;) {
        // Read before the tests: a change after them wakes the wait below.
        const uint64_t seen = wakes.load();
        // The operator's Start whose scanner was busy is carried out as soon as it is free, on a
        // worker (its add asks the library as the Start does).
        for (DeviceSide& side : sides) {
            if (side.owner.TakeStart()) Post(new CStartDevice(this, side.modality, CStartDevice::kPending));
        }
        // A kept removal goes on once nothing holds it back: the add or the calibration that held
        // objectLock has ended, or the other side's capture has (a capture's end wakes this wait) or
        // has run for longer than the bound: the capture is looked at every poll meanwhile.
        const bool deferred = PostDueRemovals();
        const int64_t left = deadline - clock->NowMs();
        if (left <= 0 || stopping.load() || lookYielded.load()) break;
        // The owners' locks are taken outside the clock's: a waker may hold one as it wakes.
        clock->WaitFor(deferred ? std::min<int64_t>(left, kCapturePollMs) : left,
                       [this, seen] { return stopping.load() || lookYielded.load() || wakes.load() != seen; });
    }
    lookYielded.store(false);
    return !stopping.load();
}

bool CNavikVdm::ProbeScanner(const DeviceSide& side, int& modelCode, std::string& name) {
    if (side.modality == 1) {
        int count = 0;
        if (IrisApi().Zarn_IRIS_Main_GetConnectedDevice(&count) != 0 || count <= 0 || count != kIrisCameraCount)
            return false;
        modelCode = 0;
        name = ModelName(1, 0);
        return true;
    }
    ZarnConnectedScanners scanners{};
    if (FpApi().Zarn_Main_GetConnectedScanner(&scanners) != 0) return false;
    if (scanners.entries[ZARN_FAMILY_PLOVER_A] != 0) modelCode = kFpModelPloverA;
    else if (scanners.entries[ZARN_FAMILY_VIREO_A] != 0) modelCode = kFpModelVireoA;
    else return false;
    name = ModelName(0, modelCode);
    return true;
}

void CNavikVdm::TellDeviceInfo(int modality, const std::string& model, const std::string& uri, bool connecting,
                               bool failed) {
    std::lock_guard guard(knownLock);
    TellDeviceInfoLocked(modality, model, uri, connecting, failed);
}

void CNavikVdm::TellConnecting(DeviceSide& side, const std::string& model) {
    std::lock_guard guard(knownLock);
    const std::string& name = model.empty() ? known[side.modality].model : model;
    if (!name.empty()) TellDeviceInfoLocked(side.modality, name, "", side.owner.Connecting(), false);
}

void CNavikVdm::TellDeviceInfoLocked(int modality, const std::string& model, const std::string& uri, bool connecting,
                                     bool failed) {
    KnownDevice& told = known[modality];
    // A client belongs to the device it connected to.
    if (told.uri != uri) told.client.clear();
    told.model = model;
    told.uri = uri;
    told.connecting = connecting;
    told.failed = failed;
    configSocket.SendDeviceVdmInfoEventRequest(modality, model, uri, connecting, failed);
}

void CNavikVdm::TellRemoval(int modality, const std::string& model) {
    std::lock_guard guard(knownLock);
    known[modality] = KnownDevice();
    configSocket.SendDeviceVdmRemovalEventRequest(modality, model);
}

void CNavikVdm::TellClient(int modality, const std::string& model, const std::string& clientURI) {
    std::lock_guard guard(knownLock);
    if (modality == 0 || modality == 1) known[modality].client = clientURI;
    configSocket.SendDeviceVdmClientEventRequest(modality, model, clientURI);
}

void CNavikVdm::TellKnownDevices() {
    std::lock_guard guard(knownLock);
    for (const DeviceSide& side : sides) {
        if (side.enabled.load() == 0) continue;
        const KnownDevice& told = known[side.modality];
        if (told.model.empty()) {
            configSocket.SendDeviceVdmRemovalEventRequest(side.modality, "");
            continue;
        }
        configSocket.SendDeviceVdmInfoEventRequest(side.modality, told.model, told.uri, told.connecting, told.failed);
        if (!told.client.empty()) configSocket.SendDeviceVdmClientEventRequest(side.modality, told.model, told.client);
    }
}

bool CNavikVdm::FreeToStartLocked() {
    // No add once termination has begun: a detection pass that waited for objectLock behind a
    // long add would otherwise start another one that the termination has to wait for.
    return captureInterlock.fpCapturing == 0 && captureInterlock.irisCapturing == 0 &&
           captureInterlock.irisCalibrating == 0 && !stopping.load();
}

// --- who has the scanner ------------------------------------------------------------------------

void CNavikVdm::ScannerOwner::SetStatusLocked(int status) {
    core.WriteWord(core.StatusWord(modality), status);
    // A scanner's add may wait for the iris unit's add to end, and an eye capture for an add that
    // the operator's Stop ended.
    if (status != 1) {
        core.WakeWaiters();
        scannerFreed.notify_all();
    }
}

CNavikVdm::ScannerOwner::State CNavikVdm::ScannerOwner::Get() {
    std::lock_guard guard(mutex);
    return state;
}

bool CNavikVdm::ScannerOwner::Held() {
    std::lock_guard guard(mutex);
    return held;
}

bool CNavikVdm::ScannerOwner::Connecting() {
    std::lock_guard guard(mutex);
    // An add or a look that a decided removal ends connects nothing: it gives up what it opens.
    if (startPending) return true;
    if (RemovalDecidedLocked()) return false;
    return state == State::Adding || (state == State::Looking && !held && endRequested.load() == CFpDevice::kGoOn);
}

bool CNavikVdm::ScannerOwner::MayAddLocked(bool begin) {
    if (state != State::Idle || held || lookTask || RemovalDecidedLocked()) return false;
    core.statusLock.lock();
    const bool free = core.FreeToStartLocked();
    if (free && begin) core.StatusWord(modality) = 1;
    core.statusLock.unlock();
    return free;
}

bool CNavikVdm::ScannerOwner::BeginAdd() {
    std::lock_guard guard(mutex);
    if (!MayAddLocked(true)) return false;
    state = State::Adding;
    startPending = false;
    return true;
}

void CNavikVdm::ScannerOwner::AddFailed(bool timedOut) {
    std::lock_guard guard(mutex);
    state = timedOut ? State::Waiting : State::Idle;
    SetStatusLocked(0);
}

int CNavikVdm::ScannerOwner::AddEnd() {
    std::lock_guard guard(mutex);
    return state == State::Adding && StoppedLocked() ? CFpDevice::kEndAtOnce : CFpDevice::kGoOn;
}

bool CNavikVdm::ScannerOwner::AwaitEndedAdd(int64_t boundMs) {
    std::unique_lock guard(mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (state == State::Adding && StoppedLocked() && !core.stopping.load() &&
           std::chrono::steady_clock::now() < until)
        scannerFreed.wait_for(guard, std::chrono::milliseconds(100));
    return state != State::Adding;
}

bool CNavikVdm::ScannerOwner::GiveUpIfStopped() {
    std::lock_guard guard(mutex);
    if (state != State::Adding || !StoppedLocked()) return false;
    state = State::Idle;
    SetStatusLocked(0);
    return true;
}

bool CNavikVdm::ScannerOwner::Install(const std::string& deviceModel, const std::string& deviceUri,
                                      xercesc::DOMDocument* arrivalDocument) {
    std::lock_guard guard(mutex);
    // A Stop or a loss during the add: the device goes before it was ever told.
    if (StoppedLocked()) {
        state = State::Idle;
        SetStatusLocked(0);
        return false;
    }
    state = State::Added;
    model = deviceModel;
    uri = deviceUri;
    arrival = arrivalDocument;
    SetStatusLocked(2);
    if (!core.stopping.load()) core.audience.Arrive(modality, arrival);
    return true;
}

int CNavikVdm::ScannerOwner::Removed() {
    std::lock_guard guard(mutex);
    if (state == State::Added) state = State::Idle;
    SetStatusLocked(0);
    removalKept = false;
    removalBoundMs = 0;
    model.clear();
    uri.clear();
    arrival = nullptr;
    return TakeParkedAddLocked();
}

CNavikVdm::ScannerOwner::Installed CNavikVdm::ScannerOwner::InstalledDevice() {
    std::lock_guard guard(mutex);
    Installed installed;
    if (state != State::Added) return installed;
    installed.present = true;
    installed.goes = RemovalDecidedLocked();
    installed.connecting = startPending;
    installed.model = model;
    installed.uri = uri;
    return installed;
}

void CNavikVdm::ScannerOwner::Announce() {
    std::lock_guard guard(mutex);
    // The device's Arrival document lives while it is installed and its removal not decided: its
    // close comes only after a decision, or at termination.
    if (state == State::Added && !RemovalDecidedLocked() && !core.stopping.load()) core.audience.Arrive(modality, arrival);
}

void CNavikVdm::ScannerOwner::TellTerminating() {
    std::lock_guard guard(mutex);
    if (state == State::Added && !RemovalDecidedLocked()) core.audience.Gone(modality, uri, true);
}

bool CNavikVdm::ScannerOwner::MayLookLocked() {
    if ((state != State::Waiting && state != State::Yielded) || held || lookTask || RemovalDecidedLocked()) return false;
    // Not during a capture or an iris calibration, and not while the other modality is added.
    core.statusLock.lock();
    const bool free = core.FreeToStartLocked() && core.StatusWord(1 - modality) != 1;
    core.statusLock.unlock();
    return free;
}

bool CNavikVdm::ScannerOwner::MayLook() {
    std::lock_guard guard(mutex);
    return MayLookLocked();
}

bool CNavikVdm::ScannerOwner::BeginLook() {
    // In one hold of the lock with the test: a capture that begins after it finds the look and
    // ends it, and a request to end it can only come after its begin.
    std::lock_guard guard(mutex);
    if (!MayLookLocked()) return false;
    state = State::Looking;
    lookTask = true;
    endRequested.store(CFpDevice::kGoOn);
    return true;
}

void CNavikVdm::ScannerOwner::LookTaskEnded() {
    {
        std::lock_guard guard(mutex);
        lookTask = false;
    }
    core.WakeWaiters();  // the operator's Start may wait for the scanner
}

CNavikVdm::ScannerOwner::State CNavikVdm::ScannerOwner::LookEnded(bool opened, bool ranOut) {
    State after;
    {
        std::lock_guard guard(mutex);
        if (opened && !held && !RemovalDecidedLocked()) {
            // The look is the add: also the one the operator's Start waits for.
            state = State::Adding;
            startPending = false;
            SetStatusLocked(1);
        } else if (startPending) {
            state = State::Idle;
        } else {
            // A look that a request ended, or that ran out of time on a covered platen, is followed by
            // the next as soon as the scanner is free; one that failed for the scanner's own reason
            // waits for the next detection pass.
            const bool lookAgain = endRequested.load() != CFpDevice::kGoOn || ranOut;
            state = lookAgain && !held ? State::Yielded : State::Waiting;
        }
        after = state;
    }
    scannerFreed.notify_all();
    return after;
}

bool CNavikVdm::ScannerOwner::AskLookToEndLocked(int how) {
    if (state != State::Looking) return false;
    TSK_LOG(LOGLEVEL_DBG1, VDM_LOG_FINGERPRINT, "CNavikVdm::EndPlatenLook: Ending the look at the platen.");
    if (how > endRequested.load()) endRequested.store(how);
    return true;
}

void CNavikVdm::ScannerOwner::EndLook(int how) {
    std::unique_lock guard(mutex);
    if (!AskLookToEndLocked(how)) return;
    Meet("end-look");
    // Termination ends the look too; a look task that the ending pool never ran is not waited for.
    while (state == State::Looking && !core.stopping.load()) scannerFreed.wait_for(guard, std::chrono::milliseconds(100));
}

CNavikVdm::ScannerOwner::Decision CNavikVdm::ScannerOwner::Hold(bool hold) {
    std::lock_guard guard(mutex);
    held = hold;
    ++stops;
    const bool pending = startPending;
    startPending = false;  // a Start before this Stop adds nothing
    if (hold) AskLookToEndLocked(CFpDevice::kEndAtOnce);
    // The Stop's removal: a Start after this Stop waits for it.
    Decision decision = DecideLocked();
    decision.tell = decision.tell || pending;
    return decision;
}

CNavikVdm::ScannerOwner::Decision CNavikVdm::ScannerOwner::Lose() {
    std::lock_guard guard(mutex);
    return DecideLocked();
}

CNavikVdm::ScannerOwner::Decision CNavikVdm::ScannerOwner::DecideLocked() {
    Decision decision;
    // The controllers hear at once that an installed device goes, and that an add connects nothing.
    decision.tell = state == State::Added || state == State::Adding;
    // The DM hears it now, whatever the close waits for.
    if (state == State::Added) core.audience.Gone(modality, uri, false);
    if (RemovalDecidedLocked()) {
        // One removal decided already carries this one out: no further task.
        decision.kept = removalKept;
        return decision;
    }
    if (state == State::Adding || longHolds > 0) {
        // Its close would wait for objectLock on a worker: kept until the add or the hold has ended.
        removalKept = true;
        decision.kept = true;
        return decision;
    }
    ++removals;
    decision.post = true;
    return decision;
}

int CNavikVdm::ScannerOwner::Stops() {
    std::lock_guard guard(mutex);
    return stops;
}

bool CNavikVdm::ScannerOwner::ReleaseForStart(int stopsBefore) {
    std::lock_guard guard(mutex);
    if (stops != stopsBefore) return false;
    held = false;
    // Detection adds the scanner from now on; a look that runs ends straight into Idle, so that
    // no look begins in its place before the Start's add.
    if (state == State::Waiting || state == State::Yielded) state = State::Idle;
    // An add that runs is the Start's connect, and an added scanner needs none, unless a removal is
    // decided: the Start's add follows once it is done.
    startPending = state == State::Idle || state == State::Looking || RemovalDecidedLocked();
    // The operator's Start connects the scanner whatever lies on its glass: a look that runs gives
    // the scanner up first, unless it has found the platen empty and is being added: that is the
    // Start's connect. The Start does not wait for it: its add follows once the scanner is free.
    AskLookToEndLocked(CFpDevice::kEndUnlessFoundEmpty);
    return true;
}

bool CNavikVdm::ScannerOwner::StartPending() {
    std::lock_guard guard(mutex);
    return startPending;
}

bool CNavikVdm::ScannerOwner::TakeStart() {
    std::lock_guard guard(mutex);
    if (startTried || !startPending || !MayAddLocked(false)) return false;
    startTried = true;
    return true;
}

void CNavikVdm::ScannerOwner::StartTried() {
    std::lock_guard guard(mutex);
    startTried = false;
}

int CNavikVdm::ScannerOwner::RemovalEnded() {
    std::lock_guard guard(mutex);
    --removals;
    return TakeParkedAddLocked();
}

int CNavikVdm::ScannerOwner::TakeParkedAddLocked() {
    if (RemovalDecidedLocked() || parkedAdd < 0) return -1;
    const int modelCode = parkedAdd;
    parkedAdd = -1;
    return modelCode;
}

bool CNavikVdm::ScannerOwner::RemovalDecided() {
    std::lock_guard guard(mutex);
    return RemovalDecidedLocked();
}

bool CNavikVdm::ScannerOwner::DeferRemoval(int64_t nowMs, int64_t waitMs) {
    std::lock_guard guard(mutex);
    // The bound is the first deferral's: captures that follow each other do not hold the close
    // back for longer.
    if (removalBoundMs == 0) removalBoundMs = nowMs + waitMs;
    if (nowMs >= removalBoundMs) return false;
    removalKept = true;
    return true;
}

bool CNavikVdm::ScannerOwner::RemovalKept() {
    std::lock_guard guard(mutex);
    return removalKept;
}

bool CNavikVdm::ScannerOwner::TakeDueRemoval(bool captureEnded, int64_t nowMs, bool& kept) {
    std::lock_guard guard(mutex);
    // The capture's bound counts once the removal's task has met the capture; until then the task
    // looks at it itself.
    const bool captureHolds = !captureEnded && removalBoundMs != 0 && nowMs < removalBoundMs;
    kept = removalKept && (state == State::Adding || longHolds > 0 || captureHolds);
    if (!removalKept || kept) return false;
    removalKept = false;
    ++removals;
    return true;
}

bool CNavikVdm::ScannerOwner::ParkAdd(int modelCode) {
    std::lock_guard guard(mutex);
    if (removals > 0) {
        parkedAdd = modelCode;
        return true;
    }
    ++longHolds;
    return false;
}

bool CNavikVdm::ScannerOwner::BeginLongHold() {
    std::lock_guard guard(mutex);
    if (removals > 0) return false;
    ++longHolds;
    return true;
}

void CNavikVdm::ScannerOwner::EndLongHold() {
    std::lock_guard guard(mutex);
    --longHolds;
}

// --- the Device Manager's view of the devices ---------------------------------------------------------

bool CNavikVdm::DmAudience::Listen(const std::atomic<int>& connected) {
    std::lock_guard guard(mutex);
    if (connected.load() == 0) return false;
    ++answers;
    return true;
}

void CNavikVdm::DmAudience::Lost() {
    std::lock_guard guard(mutex);
    answers = 0;
    heard[0] = heard[1] = 0;
}

void CNavikVdm::DmAudience::Arrive(int m, xercesc::DOMDocument* arrival) {
    std::lock_guard guard(mutex);
    if (answers == 0 || heard[m] == answers || arrival == nullptr) return;
    heard[m] = answers;
    socket.SendArrivalDeviceManagerEventRequest(arrival, m);
}

void CNavikVdm::DmAudience::Gone(int m, const std::string& uri, bool always) {
    std::lock_guard guard(mutex);
    if (heard[m] == 0 && !always) return;
    heard[m] = 0;
    socket.SendRemovalDeviceManagerEventRequest(m, uri);
}

void CNavikVdm::ScannerOwner::SeenAbsent() {
    std::lock_guard guard(mutex);
    held = false;
    startPending = false;
    if (state == State::Waiting || state == State::Yielded) state = State::Idle;
}

// --- looks at a covered platen ---------------------------------------------------------------------

void CNavikVdm::BeginPlatenLook(DeviceSide& side) {
    // While something keeps the scanner from streaming, nothing is asked of the library: the
    // detection pass after the capture or calibration looks.
    if (!side.owner.MayLook()) return;
    // A look that gave the scanner up is followed by the next as soon as the scanner is free, and
    // a pass may come early; the library is asked whether the scanner is there at most once a
    // detection interval (a look at an unplugged scanner fails in its initialisation).
    const bool probe = clock->NowMs() - side.lastProbeMs >= detectThread.Interval();
    if (probe ? CheckConnectedScanner(side, 0, 0) == 0 : side.reportedModel.empty()) return;
    if (!side.owner.BeginLook()) return;
    Meet("look-begins");
    // A look is the scanner's connect, and becomes the add when it finds the platen empty: every
    // controller is told the scanner connects, as one that connects during the look is.
    TellDeviceInfo(side.modality, side.reportedModel, "", true, false);
    lookPool->execute(new CLookAtPlaten(this, side.modality, side.platenModelCode, std::move(side.keptLook)));
}

void CNavikVdm::LookAtPlaten(DeviceSide& side, int modelCode, std::unique_ptr<CBaseDevice> kept) {
    const char* op = "CNavikVdm::LookAtPlaten";
    const std::string name = ModelName(side.modality, modelCode);
    TSK_LOG(LOGLEVEL_DBG1, side.logModule, op << ": Looking at the platen of the " << name << " scanner.");
    std::unique_ptr<CBaseDevice> device = kept ? std::move(kept) : MakeDevice(side, modelCode);
    auto* const fp = static_cast<CFpDevice*>(device.get());  // only fingerprint devices are looked at
    ScannerOwner& owner = side.owner;
    fp->MakeOpenALook(lookLimitMs.load(), [&owner] { return owner.EndRequested(); });
    const bool opened = device->Open() != 0;
    const bool ranOut = !opened && fp->ConnectTimedOut();
    Meet("look-opened");
    // The scanner streams no more. A look that found the platen empty holds the opened scanner,
    // which is being added from now on as after any add's connect.
    const ScannerOwner::State after = owner.LookEnded(opened, ranOut);
    // Whoever the scanner goes to next (the operator's Start, the look after this one) cannot begin
    // before this task has ended: the controllers hear of it after this.
    if (after != ScannerOwner::State::Adding) TellConnecting(side, name);
    Meet("look-installs");
    objectLock.lock();
    if (!opened) {
        // A look that gave the scanner up to another request keeps it initialised for the next one;
        // any other releases it.
        if (after == ScannerOwner::State::Yielded && fp->SessionKept()) side.keptLook = std::move(device);
        else device.reset();
    } else if (after != ScannerOwner::State::Adding) {
        // The operator stopped the scanner meanwhile: it stays released until a Start.
        CloseBesideOther(side, device);
    } else {
        TSK_LOG(LOGLEVEL_INFO, side.logModule, op << ": The platen of the " << name << " scanner is empty: connecting it.");
        InstallDevice(side, std::move(device), name, op);
    }
    objectLock.unlock();
    owner.LookTaskEnded();
    // A removal decided as the look became the add was kept until its install.
    PostDueRemovals();
    Meet("look-ended");
    // A look that gave the scanner up to another request, or ran out of time, is followed by the
    // next as soon as the scanner is free again; one the operator's Stop ended waits for the Start.
    if (after == ScannerOwner::State::Yielded) {
        lookYielded.store(true);
        WakeWaiters();
    }
}

bool CNavikVdm::AwaitEndedAdd(int modality) {
    // Only the scanner's add ends at once when its side is stopped: its connect's watch asks AddEnd.
    return modality == 0 && sides[0].owner.AwaitEndedAdd(kEndedAddWaitMs);
}

void CNavikVdm::EndPlatenLook() {
    // The iris unit needs the scanner now, and must not stream beside it: the look ends at once and
    // the next one follows once the iris unit is done.
    sides[0].owner.EndLook(CFpDevice::kEndAtOnce);
}

int CNavikVdm::CheckConnectedScanner(DeviceSide& side, int canAdd, int forceReport) {
    const char* op = side.modality == 0 ? "CNavikVdm::CheckConnectedFpScanner" : "CNavikVdm::CheckConnectedIrisScanner";
    if (ReadWord(StatusWord(side.modality)) > 0) {
        if (forceReport == 0) return 0;
        canAdd = 0;
    }
    if (side.owner.Get() == ScannerOwner::State::Looking) {
        // The look has the scanner: the library is not asked again meanwhile, and nothing is added.
        // A look is the scanner's connect: one that may become the add is told as connecting.
        if (forceReport != 0) TellConnecting(side, side.reportedModel);
        return 1;
    }
    TSK_LOG(LOGLEVEL_DBG1, side.logModule, op << ": Finding " << side.word << " device.");
    int modelCode = 0;
    std::string name;
    side.lastProbeMs = clock->NowMs();
    if (!ProbeScanner(side, modelCode, name)) {
        // Seen absent: a held scanner may be added when it comes back, and one plugged in again
        // is added as any other (a scanner a look kept initialised is released).
        side.owner.SeenAbsent();
        side.keptLook.reset();
        if (!side.reportedModel.empty() || forceReport != 0) TellRemoval(side.modality, side.reportedModel);
        side.reportedModel.clear();
        return 0;
    }
    const bool adding = canAdd != 0 && side.owner.BeginAdd();
    if (adding) {
        TSK_LOG(LOGLEVEL_INFO, side.logModule,
                op << ": Found " << (side.modality == 0 ? name : std::string("Iris")) << " Device. Connecting ...");
        // Every controller learns that the scanner connects, also when it has heard of the model
        // before (an add after a failed one, the operator's Start), before the add can tell how it
        // ended; one that connects while the add holds objectLock is told the same.
        TellDeviceInfo(side.modality, name, "", true, false);
        Meet("add-posted");
        Post(new CAddDevice(this, side.modality, modelCode));
    } else if (name != side.reportedModel || forceReport != 0) {
        if (side.device) ReportInstalled(side);
        else TellConnecting(side, name);
    }
    side.reportedModel = name;
    return 1;
}

std::unique_ptr<CBaseDevice> CNavikVdm::MakeDevice(DeviceSide& side, int modelCode) {
    // A loss reported earlier was an earlier device's.
    side.lost.store(false);
    if (side.modality == 0) return std::make_unique<CFpDevice>(vdmSettings.vdmName, this, modelCode);
    if (!irisKind.create) return nullptr;
    return irisKind.create(vdmSettings.vdmName, this);
}

void CNavikVdm::WaitForCaptureEnd(const DeviceSide& side) {
    // A capture whose device is gone has ended: its removal waits for objectLock, held here, so the
    // loss is learnt from the device's own report.
    const auto endedOrStopping = [this, &side] { return stopping.load() || side.lost.load(); };
    for (int polls = 0; ReadWord(CapturingWord(side.modality)) != 0 && !side.lost.load(); ++polls) {
        if (polls == kOtherCapturePolls) {
            TSK_LOG(LOGLEVEL_WARNING, side.logModule,
                    "CNavikVdm::WaitForCaptureEnd: The " << side.word << " capture did not end; going on.");
            return;
        }
        clock->WaitFor(500, endedOrStopping);
        if (stopping.load()) return;
    }
}

void CNavikVdm::CloseBesideOther(DeviceSide& side, std::unique_ptr<CBaseDevice>& device, bool waitForCapture) {
    DeviceSide& other = sides[1 - side.modality];
    if (other.device && waitForCapture) WaitForCaptureEnd(other);
    if (!other.device) {
        device->Close();
    } else if (side.modality == 0) {
        // The device locks in their one order: the scanner's, then the iris device's.
        static_cast<CFpDevice*>(device.get())->CloseBeside(other.device->GetDeviceLock());  // side 0 holds scanners only
    } else {
        other.device->GetDeviceLock().lock();
        device->Close();
        other.device->GetDeviceLock().unlock();
    }
    device.reset();
}

void CNavikVdm::AddDeviceCallbackThread(int modality, int modelCode) {
    if (modality != 0 && modality != 1) return;
    DeviceSide& side = sides[modality];
    if (modality == 0 && modelCode == 0) {
        side.owner.AddFailed(false);
        PostDueRemovals();
        StartThread(detectThread);
        return;
    }
    // The iris unit's add, posted by the same pass, goes first: a scanner with a hand on its glass
    // would otherwise keep it waiting for the whole of its connect limit.
    if (modality == 0) {
        Meet("add-waits-for-iris");
        clock->WaitFor(kIrisAddWaitMs, [this] { return stopping.load() || ReadWord(StatusWord(1)) != 1; });
    }
    // A removal task of the other side posted before this add goes first: the add would hold it on
    // its worker for its whole connect. The add is left with that side's owner, and posted again
    // once the removal is done: no worker waits for it. Otherwise the other side's removals decided
    // from now until the add has ended are kept by their owner, with no task.
    ScannerOwner& other = sides[1 - modality].owner;
    if (other.ParkAdd(modelCode)) {
        Meet("add-parked");
        return;
    }
    OpenAndInstall(side, modelCode);
    other.EndLongHold();
    // The removals the add held back (this side's own, decided during it, and the other side's).
    PostDueRemovals();
}

void CNavikVdm::OpenAndInstall(DeviceSide& side, int modelCode) {
    const char* op = "CNavikVdm::AddDeviceCallbackThread";
    const int modality = side.modality;
    const std::string name = ModelName(modality, modelCode);
    // The iris unit's initialisation streams both cameras: a look at the fingerprint platen gives the
    // scanner up first, before objectLock is taken. No look begins after it: the iris unit's
    // DeviceStatus 1 keeps it.
    if (modality == 1) EndPlatenLook();
    Meet("add-takes-lock");
    objectLock.lock();
    // The operator's Stop (or the device's loss) came after the post (while the add waited for the
    // iris unit's or for objectLock): the add does not begin. After a Stop with hold the device stays
    // released until the Start; after one without (a Restart's) the Start's add follows the removal.
    if (GiveUpStoppedAdd(side, op, "before its add began", "the add is given up")) {
        objectLock.unlock();
        return;
    }
    TSK_LOG(LOGLEVEL_DBG1, side.logModule, op << ": Trying to initialize " << side.article << " " << side.word << " device.");
    // The add initialises the scanner itself: one that the last look kept initialised is released
    // first.
    side.keptLook.reset();
    std::unique_ptr<CBaseDevice> device = MakeDevice(side, modelCode);
    if (modality == 0 && device) {
        // The operator's Stop during the scanner's add ends its connect at once, as it ends a look:
        // the connect's watch asks the owner.
        ScannerOwner& owner = side.owner;
        static_cast<CFpDevice*>(device.get())->SetAddEnded([&owner] { return owner.AddEnd(); });
    }
    const bool opened = device && device->Open() != 0;
    // An add that the operator's Stop (or a Restart's) ended, or that met it as it failed, gives its
    // device up as one that ends does when a removal is decided: no failure.
    if (!opened && GiveUpStoppedAdd(side, op, "during its add", "it is closed")) {
        objectLock.unlock();
        return;
    }
    if (!opened) {
        TSK_LOG(LOGLEVEL_ERROR, side.logModule, op << ": Failed to add " << side.article << " " << side.word << " device");
        // Only fingerprint devices live on side 0.
        const bool timedOut = modality == 0 && device && static_cast<CFpDevice*>(device.get())->ConnectTimedOut();
        device.reset();
        side.owner.AddFailed(timedOut);
        TellDeviceInfo(modality, name, "", false, true);
        if (timedOut) {
            side.platenModelCode = modelCode;
            TSK_LOG(LOGLEVEL_INFO, side.logModule,
                    op << ": Waiting for an empty platen before the " << name << " scanner is connected again.");
            // The first look comes at once: the hand may have been lifted during the add.
            BeginPlatenLook(side);
        }
        objectLock.unlock();
        StartThread(detectThread);
        return;
    }
    InstallDevice(side, std::move(device), name, op);
    objectLock.unlock();
}

bool CNavikVdm::GiveUpStoppedAdd(DeviceSide& side, const char* op, const char* when, const char* unheld) {
    if (!side.owner.GiveUpIfStopped()) return false;
    LogAddGivenUp(side, op, when, unheld);
    CheckConnectedScanner(side, 0, 1);
    return true;
}

void CNavikVdm::LogAddGivenUp(DeviceSide& side, const char* op, const char* when, const char* unheld) {
    if (side.owner.Held()) {
        TSK_LOG(LOGLEVEL_INFO, side.logModule,
                op << ": The " << side.word << " device was stopped " << when << ": it stays released until it is started.");
    } else {
        TSK_LOG(LOGLEVEL_INFO, side.logModule,
                op << ": The " << side.word << " device's removal was decided " << when << ": " << unheld << ".");
    }
}

void CNavikVdm::InstallDevice(DeviceSide& side, std::unique_ptr<CBaseDevice> device, const std::string& name,
                              const char* op) {
    const int modality = side.modality;
    if (vdmState.load() != 2) {
        TSK_LOG(LOGLEVEL_DBG1, side.logModule,
                op << ": System aborted to add " << side.article << " " << side.word
                   << " device with URI: " << device->GetDeviceURI() << " because VDM Terminate request is pending.");
        WriteWord(CapturingWord(modality), 0);
        CloseBesideOther(side, device);
        side.owner.AddFailed(false);
        TellDeviceInfo(modality, name, "", false, true);
        return;
    }
    Meet("install");
    // Its Arrival goes to a DM that listens, unless the device goes.
    if (!side.owner.Install(device->GetModel(), device->GetDeviceURI(), device->GetArrivalDocument())) {
        // The operator's Stop, or the device's loss, came during the add: the device is given up
        // before anyone was told of it, wherever the add was when the removal was decided. After a
        // Stop with hold it stays released until a Start.
        LogAddGivenUp(side, op, "during its add", "it is closed");
        CloseBesideOther(side, device);
        CheckConnectedScanner(side, 0, 1);
        return;
    }
    TSK_LOG(LOGLEVEL_DBG1, side.logModule,
            op << ": Added " << side.article << " " << side.word << " device with URI = " << device->GetDeviceURI());
    side.device = std::move(device);
    ReportInstalled(side);
}

void CNavikVdm::StartDeviceCallbackThread(int modality, int stops) {
    if (modality != 0 && modality != 1) return;
    DeviceSide& side = sides[modality];
    // A Stop that came after this Start has the last word.
    if (!side.owner.ReleaseForStart(stops)) return;
    // From here until its add ends every controller hears that the scanner connects (an add that
    // runs has said so, and an added scanner whose removal is not decided is not touched).
    if (side.owner.StartPending()) TellConnecting(side, "");
    // The add begins now if the scanner is free; otherwise once it is (a removal decided before
    // this Start is done, a look that the Start or an iris capture ended has closed what it opened,
    // and no capture or iris calibration streams): the removal's end and the detection thread see
    // that moment (see RemovalTaskEnded and WaitForNextPass), and no worker waits for it.
    if (side.owner.TakeStart()) AddForStart(side);
}

void CNavikVdm::AddForStart(DeviceSide& side) {
    Meet("start-takes-lock");
    objectLock.lock();
    // As in a detection pass, a present iris unit not yet added goes first: the scanner's add,
    // which may run out of time on a hand, then waits for the iris unit's.
    DeviceSide& iris = sides[1];
    if (side.modality == 0 && iris.enabled.load() != 0 && !iris.device) CheckConnectedScanner(iris, 1, 0);
    CheckConnectedScanner(side, 1, 0);
    objectLock.unlock();
    side.owner.StartTried();
}

int CNavikVdm::RemoveDevice(int modality, int lockFlag, bool lost, bool resumed) {
    if (modality != 0 && modality != 1) return -1;
    const DeviceSide& side = sides[modality];
    if (resumed) {
        TSK_LOG(LOGLEVEL_DBG1, side.logModule,
                "CNavikVdm::ProcessRemoveDeviceEventCallbackThread: Going on with the removal of the " << side.word
                                                                                                     << " device.");
    } else if (lost) {
        TSK_LOG(LOGLEVEL_DBG1, side.logModule,
                "CNavikVdm::ProcessDeviceLostEventCallbackThread: Trying to remove " << side.word
                                                                                    << " device due to connection lost.");
    } else {
        TSK_LOG(LOGLEVEL_DBG1, side.logModule,
                "CNavikVdm::ProcessRemoveDeviceEventCallbackThread: Trying to remove " << side.word << " device.");
    }
    Meet("removal-takes-lock");
    if (lockFlag != 0) objectLock.lock();
    // The capturing word stays until the device is closed (its close clears it, with both device
    // locks held): until then the capture may stream, and the other device's capture, which waits
    // for the word, must not begin beside it. Cleared here too when there was no device.
    if (_RemoveDevice(modality)) WriteWord(CapturingWord(modality), 0);
    // The task's part is over (under objectLock, as the device's removal: a detection pass that
    // follows finds the side free of it).
    const int parked = sides[modality].owner.RemovalEnded();
    if (lockFlag != 0) objectLock.unlock();
    return parked;
}

bool CNavikVdm::_RemoveDevice(int modality) {
    DeviceSide& side = sides[modality];
    // A removal whose close waits for a capture is the device's: another removal leaves it to it.
    if (!side.device) return true;
    if (!stopping.load() && side.owner.RemovalKept()) return false;
    const std::string uri = side.device->GetDeviceURI();
    // The DM and the controllers heard when the removal was decided: only the close is left.
    TSK_LOG(LOGLEVEL_DBG1, side.logModule,
            "CNavikVdm::_RemoveDevice: Trying to remove " << side.article << " " << side.word << " device on URI: " << uri);
    // The device is closed once the other side's capture has ended. Until then the close is kept
    // by the side's owner, and the detection thread posts the removal again when it sees the
    // capture end: no worker and no holder of objectLock waits for it. After the bound a capture
    // that has not ended holds the close back no longer.
    const DeviceSide& other = sides[1 - modality];
    if (!stopping.load() && other.device && CaptureHoldsClose(other)) {
        if (side.owner.DeferRemoval(clock->NowMs(), int64_t{kOtherCapturePolls} * kCapturePollMs)) {
            TSK_LOG(LOGLEVEL_DBG1, side.logModule,
                    "CNavikVdm::_RemoveDevice: The " << side.word << " device on URI: " << uri << " is closed once the "
                                                     << other.word << " capture has ended.");
            Meet("removal-deferred");
            StartThread(detectThread);
            return false;
        }
        TSK_LOG(LOGLEVEL_WARNING, side.logModule, "CNavikVdm::_RemoveDevice: The " << other.word << " capture did not end; going on.");
    }
    CloseBesideOther(side, side.device, false);
    PostParkedAdd(side, side.owner.Removed());
    CheckConnectedScanner(side, 0, 1);
    TSK_LOG(LOGLEVEL_DBG1, side.logModule,
            "CNavikVdm::_RemoveDevice: Removed " << side.article << " " << side.word << " device on URI: " << uri);
    if (vdmState.load() != 3) StartThread(detectThread);
    return true;
}

bool CNavikVdm::CaptureHoldsClose(const DeviceSide& capturing) {
    return ReadWord(CapturingWord(capturing.modality)) != 0 && !capturing.lost.load();
}

bool CNavikVdm::PostDueRemovals() {
    bool deferred = false;
    for (DeviceSide& side : sides) {
        bool stays = false;
        if (side.owner.TakeDueRemoval(!CaptureHoldsClose(sides[1 - side.modality]), clock->NowMs(), stays))
            Post(new CRemoveDevice(this, side.modality, 0, 1, true));
        deferred = deferred || stays;
    }
    return deferred;
}

void CNavikVdm::RemovalTaskEnded(DeviceSide& side, int parked) {
    PostParkedAdd(side, parked);
    WakeWaiters();
    if (stopping.load()) return;
    // A Start that waited for this removal adds its scanner now (the iris unit's first, as in a
    // detection pass).
    for (DeviceSide* started : {&sides[1], &sides[0]}) {
        if (started->owner.TakeStart()) AddForStart(*started);
    }
}

void CNavikVdm::PostParkedAdd(const DeviceSide& removed, int modelCode) {
    if (modelCode < 0) return;
    DeviceSide& adding = sides[1 - removed.modality];
    // At termination the add is given up: nothing is added any more.
    if (stopping.load()) adding.owner.AddFailed(false);
    else Post(new CAddDevice(this, adding.modality, modelCode));
}

void CNavikVdm::ReportInstalled(DeviceSide& side) {
    // Read and told in one hold of knownLock, as a decision's report: the last word a controller
    // hears follows the last change.
    std::lock_guard guard(knownLock);
    const ScannerOwner::Installed installed = side.owner.InstalledDevice();
    if (!installed.present) return;
    // A device whose removal is decided goes: it is told without its URI.
    if (installed.goes) TellDeviceInfoLocked(side.modality, installed.model, "", installed.connecting, false);
    else TellDeviceInfoLocked(side.modality, installed.model, installed.uri, false, false);
}

int CNavikVdm::ProcessDeviceLostEventCallback(int modality, int lockFlag) {
    if (modality != 0 && modality != 1) return 1;
    DeviceSide& side = sides[modality];
    side.lost.store(true);
    WakeWaiters();  // a removal of the other side may wait for this device's capture
    // Decided here, on the library's thread: the DM and the controllers hear it now.
    if (vdmState.load() == 2) CarryOut(side, side.owner.Lose(), 1, lockFlag);
    return 1;
}

void CNavikVdm::CarryOut(DeviceSide& side, const ScannerOwner::Decision& decision, int lost, int lockFlag) {
    if (decision.tell) TellConnecting(side, "");
    if (decision.post) {
        Post(new CRemoveDevice(this, side.modality, lost, lockFlag));
    } else if (decision.kept) {
        Meet("removal-kept");
        // The detection thread posts it once it is due, if the add or the hold that keeps it does
        // not (see PostDueRemovals).
        StartThread(detectThread);
    }
}

bool CNavikVdm::BeginLongHold() {
    for (;;) {
        const uint64_t seen = wakes.load();
        if (sides[0].owner.BeginLongHold()) {
            if (sides[1].owner.BeginLongHold()) return true;
            // A removal of the scanner kept meanwhile is due again.
            sides[0].owner.EndLongHold();
            PostDueRemovals();
        }
        // A removal task posted before the hold goes first; its end wakes this wait.
        if (stopping.load()) return false;
        clock->WaitFor(kCapturePollMs, [this, seen] { return stopping.load() || wakes.load() != seen; });
    }
}

void CNavikVdm::EndLongHold() {
    for (DeviceSide& side : sides) side.owner.EndLongHold();
    PostDueRemovals();
}

// --- controller ---------------------------------------------------------------------------------------

int CNavikVdm::ProcessControllerConnectedCallback() {
    std::map<std::string, std::string> config = CConfigFile::GetAll(CConfigFile::GetInstance());
    config.emplace("VdmName", vdmSettings.vdmName);
    config.emplace("VdmVersion", vdmSettings.vdmVersion);
    configSocket.SendConfigVdmEventRequest(config);
    if (dmConnected.load() != 0)
        configSocket.SendDeviceManagerVdmEventRequest(dmSocket.GetRemoteSocketURI(dmSocket.GetChannelId()));
    int tries = 1;
    for (; !objectLock.trylock(); ++tries) {
        if (tries == kControllerReportTries) {
            // An add holds the lock until its device has opened (half a minute for a scanner with
            // a hand on it): the controller learns at once what is known.
            TellKnownDevices();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (DeviceSide& side : sides) {
        if (side.device) {
            // Without its URI once the operator stopped it or it was lost: it goes, whatever its close
            // waits for.
            ReportInstalled(side);
            if (!side.owner.RemovalDecided() && side.device->GetDeviceSocket().IsClientConnected())
                TellClient(side.modality, side.device->GetModel(), side.device->GetDeviceSocket().GetClientURI());
        } else if (side.enabled.load() != 0) {
            CheckConnectedScanner(side, 0, 1);
        }
    }
    objectLock.unlock();
    return 1;
}

int CNavikVdm::SetVdmConfigCallback(const std::string& key, const std::string& value) {
    if (key == "DmIP") dmSettings.dmIP = value;
    else if (key == "DmPort") dmSettings.dmPort = DecimalOf(value);
    else if (key == "DmMinPort") dmSettings.dmMinPort = DecimalOf(value);
    else if (key == "DmMaxPort") dmSettings.dmMaxPort = DecimalOf(value);
    try {
        CConfigFile::SetValue(CConfigFile::GetInstance(), key, value);
    } catch (const CConfigureFailure& failure) {
        TSK_LOG(LOGLEVEL_WARNING, kLog, "CNavikVdm::SetVdmConfigCallback: " << failure.what());
        return 0;
    }
    return 1;
}

int CNavikVdm::StartDeviceCallback(int modality) {
    if (modality != 0 && modality != 1) return 1;
    Post(new CStartDevice(this, modality, sides[modality].owner.Stops()));
    return 1;
}

int CNavikVdm::StopDeviceCallback(int modality, int hold) {
    if (modality != 0 && modality != 1) return 0;
    // A look at the platen that runs ends too when held (this thread does not wait for it). A Start
    // that waited for its add adds nothing now: the controllers, told that the scanner connects,
    // hear that it does not. The removal is decided here: the DM and the controllers hear at once
    // that an installed device goes (no URI), and the controllers that an add connects nothing,
    // whatever the close waits for.
    DeviceSide& side = sides[modality];
    const ScannerOwner::Decision decision = side.owner.Hold(hold != 0);
    Meet("stop");
    // The capturing word stays until the removal closes the device: the capture streams until
    // then, and nothing may start the other device beside it.
    CarryOut(side, decision, 0, 1);
    return 1;
}

int CNavikVdm::RestartDeviceCallback(int modality) {
    if (StopDeviceCallback(modality, 0) == 0) return 0;
    return StartDeviceCallback(modality);
}

int CNavikVdm::CalibrateDeviceCallback(int modality) {
    if (modality != 1) return -2;
    statusLock.lock();
    const CaptureInterlock words = captureInterlock;
    statusLock.unlock();
    if (words.irisDeviceStatus < 2 || words.fpDeviceStatus == 1) return -2;
    if (words.fpCapturing != 0 || words.irisCapturing != 0) return -3;
    // The calibration holds objectLock for as long as it runs: a removal decided meanwhile is kept by
    // its owner (no task waits for it on a worker), and one posted before goes first.
    if (!BeginLongHold()) return -2;
    objectLock.lock();
    auto* iris = static_cast<CIrisDeviceBase*>(sides[1].device.get());  // only iris devices live there
    // A unit the operator stopped, or lost, goes, whatever its close waits for.
    if (iris == nullptr || sides[1].owner.RemovalDecided()) {
        objectLock.unlock();
        EndLongHold();
        return -2;
    }
    // A look at the fingerprint platen gives the scanner up (objectLock keeps another from
    // beginning): the iris unit does not calibrate beside a streaming scanner.
    EndPlatenLook();
    CBaseDevice* fp = sides[0].device.get();
    int result = -3;
    if (fp != nullptr) fp->GetDeviceLock().lock();
    if (ReadWord(captureInterlock.fpCapturing) == 0) {
        iris->GetDeviceLock().lock();
        if (ReadWord(captureInterlock.irisCapturing) == 0) result = iris->CalibrateDevice() != 0 ? 0 : -4;
        iris->GetDeviceLock().unlock();
    }
    if (fp != nullptr) fp->GetDeviceLock().unlock();
    objectLock.unlock();
    EndLongHold();
    // A look that the calibration took the scanner from follows at once.
    if (sides[0].owner.Get() == ScannerOwner::State::Yielded) {
        lookYielded.store(true);
        WakeWaiters();
    }
    return result;
}

int CNavikVdm::ProcessDeviceClientConnectedCallback(int modality, const std::string& model,
                                                    const std::string& clientURI) {
    TellClient(modality, model, clientURI);
    return 1;
}

int CNavikVdm::ProcessDeviceClientGoneCallback(int modality, const std::string& model) {
    TellClient(modality, model, "");
    return 1;
}
