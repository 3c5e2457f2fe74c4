/*
 * Holds the simulated devices of one scenario and tells the host when one comes or goes. Add
 * creates each device under the bus mutex, gives it a location when it has none, and hooks its
 * attach notices so that they reach the change handler on the bus's own notifier, holding the
 * device only weakly. Devices lists the attached devices only; SimDevices lists every device.
 * CreateBus builds a bus from a parsed scenario and names each device; OpenSimBus loads the
 * selector first.
 */
#include "sim/SimBus.h"

#include "Notifier.h"

namespace sim {

SimBus::SimBus() : notifier_(std::make_unique<Notifier>()) {}

// Attach handlers are cleared first, so no device posts a new notice while the notifier goes; the
// devices themselves are destroyed after the lock is released, when the local vector ends.
SimBus::~SimBus() {
    {
        std::lock_guard lock(mutex_);
        for (auto& e : devices_) e.device->SetAttachHandler(nullptr);
    }
    notifier_.reset();
    std::vector<Entry> devices;
    {
        std::lock_guard lock(mutex_);
        devices.swap(devices_);
    }
}

std::shared_ptr<SimDevice> SimBus::Add(DeviceConfig config) {
    std::shared_ptr<SimDevice> device;
    {
        std::lock_guard lock(mutex_);
        if (config.location.empty()) {
            // Iris units carry their eye in the location, which the device path shows.
            config.location = "1-" + std::to_string(devices_.size() + 1);
            if (config.model == ModelId::IrisLeft) config.location += "-irisl";
            if (config.model == ModelId::IrisRight) config.location += "-irisr";
        }
        device = SimDevice::Create(config);
        devices_.push_back({"", device});
    }
    std::weak_ptr<SimDevice> weak = device;
    // The device's own notice thread never holds the device, so the device is never destroyed
    // on it.
    device->SetAttachHandler([this, weak](bool attached) {
        std::function<void(std::shared_ptr<platform::usb::Transport>, bool)> h;
        {
            std::lock_guard lock(mutex_);
            h = handler_;
        }
        // The handler is read under the lock but called on the notifier; a device destroyed before
        // the post runs gets no notice, because the weak pointer no longer locks.
        if (h)
            notifier_->Post([h, weak, attached] {
                if (auto d = weak.lock()) h(d, attached);
            });
    });
    return device;
}

std::vector<std::shared_ptr<platform::usb::Transport>> SimBus::Devices() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<platform::usb::Transport>> out;
    for (auto& e : devices_)
        if (e.device->IsAttached()) out.push_back(e.device);
    return out;
}

void SimBus::SetChangeHandler(std::function<void(std::shared_ptr<platform::usb::Transport>, bool)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<std::shared_ptr<SimDevice>> SimBus::SimDevices() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<SimDevice>> out;
    for (auto& e : devices_) out.push_back(e.device);
    return out;
}

std::shared_ptr<SimDevice> SimBus::Find(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Entries get their name only through SetName and start with an empty one, so the first entry
    // not yet named matches an empty name.
    for (auto& e : devices_)
        if (e.name == name) return e.device;
    return nullptr;
}

void SimBus::SetName(const std::shared_ptr<SimDevice>& device, const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto& e : devices_)
        if (e.device == device) e.name = name;
}

std::shared_ptr<SimBus> CreateBus(const Scenario& scenario) {
    auto bus = std::make_shared<SimBus>();
    // Each device is named right after Add; until then its entry has an empty name.
    for (const auto& d : scenario.devices) bus->SetName(bus->Add(d.config), d.name);
    return bus;
}

std::shared_ptr<SimBus> OpenSimBus(const std::string& selector, std::string* error) {
    auto sc = LoadScenario(selector, error);
    if (!sc) return nullptr;
    return CreateBus(*sc);
}

}  // namespace sim
