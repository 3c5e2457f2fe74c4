// The devices on a bus, and the choice of bus at run time.

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "driver/BusFailure.h"
#include "driver/TessikDriver.h"
#include "sim/SimBus.h"

namespace tessik::driver {

namespace {

// The record of what the driver said about the selected bus: the last reason said, and the
// listener that hears each reason too. The driver is one library in the process, so every capture
// library that opens the bus shares it. It lives as long as the process, for a thread that opens
// the bus as the program ends. Guarded by `mutex`.
struct Said {
    std::mutex mutex;
    std::string why;
    void (*listener)(const char*) = nullptr;
};

Said& TheSaid() {
    static Said* const said = new Said;
    return *said;
}

// Says on stderr (and to the listener) why the selected bus cannot be opened, unless that reason
// was the last one said: the device registry opens the bus at each enumeration until it opens,
// and a mistake in a scene file is said once, not at every detection pass.
void SayBusFailure(const std::string& why) {
    Said& said = TheSaid();
    std::lock_guard lock(said.mutex);
    if (why == said.why) return;
    said.why = why;
    std::fprintf(stderr, "Tessik driver: the USB bus TESSIK_USB selects cannot be opened: %s\n", why.c_str());
    if (said.listener != nullptr) said.listener(why.c_str());
}

// The scenario a selector names, read through the one reader of the process: every capture library
// that opens the bus, and every later try, reads the scene through it, so that a pipe's text, which
// can be read only once, serves them all (see sim::ScenarioReader). One selector at a time: another
// one (a program that changes TESSIK_USB) gets a reader of its own. Reading waits only on a pipe
// that a writer holds, for its scene, and for sim::kScenarioPipeWait at most over all tries, so a
// detection pass that opens the bus is held up by what the selector names for that moment at most,
// and not at all by a FIFO that nobody writes to, a device or a file. It lives as long as the process,
// as the record above. Guarded by `mutex`: a caller that comes during a wait waits with it.
std::optional<sim::Scenario> LoadScene(const std::string& selector, std::string* error) {
    struct Scene {
        std::mutex mutex;
        std::unique_ptr<sim::ScenarioReader> reader;
    };
    static Scene* const scene = new Scene;
    std::lock_guard lock(scene->mutex);
    if (!scene->reader || scene->reader->Selector() != selector)
        scene->reader = std::make_unique<sim::ScenarioReader>(selector);
    return scene->reader->Load(error);
}

// A bus without devices, for a system without a USB backend.
class EmptyBus : public platform::usb::Bus {
public:
    std::vector<std::shared_ptr<platform::usb::Transport>> Devices() override { return {}; }
    void SetChangeHandler(std::function<void(std::shared_ptr<platform::usb::Transport>, bool)>) override {}
};

}  // namespace

struct DeviceManager::State {
    Device::Timing timing;

    // Every transport the bus reported and that has not left sits in exactly one of `devices`
    // (started) and `unstarted` (its start failed, or a start is under way: `trying`). Only the
    // caller that set `trying` starts the device, so a transport never has two devices at once;
    // a transport that leaves during its start stays in `unstarted` marked `left` until that
    // start ends, and one that comes back during it is marked `again`, so that the start throws
    // its device away and, unless it left, begins anew. `order` holds the values of `devices` in
    // arrival order. `events` holds the arrivals and removals in the order they happened here,
    // for the change handler; one caller at a time (`delivering`) hands them out. All of it is
    // guarded by `mutex`.
    struct Unstarted {
        std::shared_ptr<platform::usb::Transport> usb;
        bool trying = false;
        bool left = false;
        bool again = false;
        int failures = 0;
    };
    std::mutex mutex;
    std::map<platform::usb::Transport*, std::shared_ptr<Device>> devices;
    std::map<platform::usb::Transport*, Unstarted> unstarted;
    std::vector<std::shared_ptr<Device>> order;
    std::function<void(std::shared_ptr<Device>, bool)> handler;
    std::deque<std::pair<std::shared_ptr<Device>, bool>> events;
    bool delivering = false;

    // Starts the device on `usb` unless it runs already or another caller is starting it.
    void Arrive(const std::shared_ptr<platform::usb::Transport>& usb) {
        {
            std::lock_guard lock(mutex);
            if (devices.count(usb.get())) return;
            Unstarted& u = unstarted.try_emplace(usb.get(), Unstarted{usb}).first->second;
            if (u.trying) {
                u.left = false;
                u.again = true;
                return;
            }
            u.trying = true;
        }
        Run(usb);
    }

    // Tries again every device whose start failed, but `except`.
    void RetryFailed(const platform::usb::Transport* except = nullptr) {
        std::vector<std::shared_ptr<platform::usb::Transport>> claimed;
        {
            std::lock_guard lock(mutex);
            for (auto& [key, u] : unstarted)
                if (key != except && !u.trying) {
                    u.trying = true;
                    claimed.push_back(u.usb);
                }
        }
        for (auto& usb : claimed) Run(usb);
    }

    // Starts the device of a transport this caller marked `trying`.
    void Run(const std::shared_ptr<platform::usb::Transport>& usb) {
        for (;;) {
            auto dev = Device::Create(usb, timing);
            const NTSTATUS status = dev ? dev->Initialize() : STATUS_INSUFFICIENT_RESOURCES;
            std::unique_lock lock(mutex);
            auto it = unstarted.find(usb.get());
            if (it == unstarted.end()) return;  // the manager is closing
            Unstarted& u = it->second;
            if (u.left) {
                unstarted.erase(it);
                lock.unlock();
                return;  // the device goes with its transport
            }
            if (u.again) {
                u.again = false;
                lock.unlock();
                dev.reset();  // before the next device takes the transport
                continue;
            }
            u.trying = false;
            if (!NT_SUCCESS(status)) {
                // The next enumeration and the next change on the bus try it again; the first
                // failure is said, the tries after it only once one succeeds.
                if (u.failures == 0)
                    std::fprintf(stderr, "Tessik driver: the USB device at %s did not start (status 0x%08X); it is tried again\n",
                                 usb->Location().c_str(), unsigned(status));
                ++u.failures;
                lock.unlock();
                return;
            }
            if (u.failures > 0)
                std::fprintf(stderr, "Tessik driver: the USB device at %s started after %d failed starts\n",
                             usb->Location().c_str(), u.failures);
            unstarted.erase(it);
            devices[usb.get()] = dev;
            order.push_back(dev);
            if (handler) events.emplace_back(dev, true);
            return;
        }
    }

    void Leave(platform::usb::Transport* usb) {
        std::lock_guard lock(mutex);
        if (auto u = unstarted.find(usb); u != unstarted.end()) {
            if (u->second.trying)
                u->second.left = true, u->second.again = false;
            else
                unstarted.erase(u);
        }
        auto it = devices.find(usb);
        if (it == devices.end()) return;
        auto dev = it->second;
        devices.erase(it);
        std::erase(order, dev);
        if (handler) events.emplace_back(dev, false);
    }

    // Hands the recorded arrivals and removals to the change handler, in order, outside the
    // lock. A caller that finds another one (or itself, from inside the handler) handing them out
    // leaves its own to it.
    void Deliver() {
        std::unique_lock lock(mutex);
        if (delivering) return;
        delivering = true;
        while (!events.empty()) {
            auto [dev, arrived] = std::move(events.front());
            events.pop_front();
            auto h = handler;
            lock.unlock();
            if (h) h(dev, arrived);
            lock.lock();
        }
        delivering = false;
    }
};

DeviceManager::DeviceManager(std::shared_ptr<platform::usb::Bus> bus, Device::Timing timing)
    : bus_(bus ? std::move(bus) : std::make_shared<EmptyBus>()), state_(std::make_shared<State>()) {
    state_->timing = timing;
    std::weak_ptr<State> weak = state_;
    bus_->SetChangeHandler([weak](std::shared_ptr<platform::usb::Transport> usb, bool arrived) {
        auto st = weak.lock();
        if (!st) return;
        if (arrived)
            st->Arrive(usb);
        else
            st->Leave(usb.get());
        // The others whose start failed; the one that has just arrived was tried now.
        st->RetryFailed(usb.get());
        st->Deliver();
    });
    for (auto& usb : bus_->Devices()) state_->Arrive(usb);
}

DeviceManager::~DeviceManager() {
    bus_->SetChangeHandler(nullptr);
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(state_->mutex);
        devices.swap(state_->order);
        state_->devices.clear();
        state_->unstarted.clear();
        state_->events.clear();
    }
    for (auto& d : devices) d->Uninitialize();
}

std::vector<std::shared_ptr<Device>> DeviceManager::Devices() {
    state_->RetryFailed();
    state_->Deliver();
    std::lock_guard lock(state_->mutex);
    return state_->order;
}

void DeviceManager::SetChangeHandler(std::function<void(std::shared_ptr<Device>, bool)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::shared_ptr<platform::usb::Bus> DeviceManager::OpenBus(const std::string& selector, std::string* error) {
    if (selector.empty()) return std::make_shared<EmptyBus>();
    auto scene = LoadScene(selector, error);
    if (!scene) return nullptr;
    return sim::CreateBus(*scene);
}

std::shared_ptr<DeviceManager> DeviceManager::FromEnvironment(std::string* error, Device::Timing timing) {
    std::string why;
    const char* env = std::getenv("TESSIK_USB");
    auto bus = OpenBus(env ? env : "", &why);
    if (!bus) {
        SayBusFailure(why);
        if (error) *error = why;
        return nullptr;
    }
    return std::make_shared<DeviceManager>(bus, timing);
}

}  // namespace tessik::driver

extern "C" void TessikDriver_SetBusFailureListener(void (*listener)(const char* reason)) {
    tessik::driver::Said& said = tessik::driver::TheSaid();
    std::lock_guard lock(said.mutex);
    said.listener = listener;
    if (listener != nullptr && !said.why.empty()) listener(said.why.c_str());
}
