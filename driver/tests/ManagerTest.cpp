// The device manager and devices whose start fails: such a device is not offered, is named on
// stderr, and is tried again at the next enumeration and at the next change on the bus.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "Rig.h"
#include "sim/SimBus.h"

namespace drvtest {
namespace {

constexpr auto npos = std::string::npos;

// A unit on a bus. These tests wait for no frame: the environment's slowdown (NoFrameClock).
sim::DeviceConfig Unit(sim::ModelId model, const char* location) {
    sim::DeviceConfig c;
    c.model = model;
    c.framePeriodMs = 15 * NoFrameClock();
    c.testPattern = true;
    c.location = location;
    return c;
}

bool At(const std::shared_ptr<Device>& dev, const std::string& location) {
    return dev->Identity().devicePath.find("#" + location + "#") != npos;
}

// What the manager's change handler reports: (location, arrived), waited for as events.
struct Changes {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> seen;

    std::function<void(std::shared_ptr<Device>, bool)> Handler() {
        return [this](std::shared_ptr<Device> dev, bool arrived) {
            const std::string path = dev->Identity().devicePath;
            std::string where;
            for (const char* l : {"t-1", "t-2"})
                if (path.find(std::string("#") + l + "#") != npos) where = l;
            std::lock_guard lock(mutex);
            seen.emplace_back(where, arrived);
            cv.notify_all();
        };
    }
    // The bound only ends a broken run; the events come as soon as the bus thread handles them.
    std::vector<std::pair<std::string, bool>> WaitFor(size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(Stretched(30000)), [&] { return seen.size() >= n; });
        return seen;
    }
};

// A transport over a simulated device that refuses control requests while `refuse` is above 0,
// counting each refusal, and calls `jitter` before every request: tests choose which starts fail
// and shift where starts on different threads meet.
class FlakyTransport : public platform::usb::Transport {
public:
    explicit FlakyTransport(std::shared_ptr<sim::SimDevice> inner) : inner_(std::move(inner)) {}

    std::atomic<int> refuse{0};
    std::atomic<int> refused{0};
    std::function<void()> jitter;

    platform::usb::TransferStatus Submit(const std::shared_ptr<platform::usb::Transfer>& t) override {
        if (jitter) jitter();
        if (t->kind == platform::usb::TransferKind::Control) {
            int left = refuse.load();
            while (left > 0 && !refuse.compare_exchange_weak(left, left - 1)) {
            }
            if (left > 0) {
                ++refused;
                return platform::usb::TransferStatus::Error;
            }
        }
        return inner_->Submit(t);
    }
    void Cancel(const std::shared_ptr<platform::usb::Transfer>& t) override { inner_->Cancel(t); }
    void SetRemovalHandler(std::function<void()> handler) override { inner_->SetRemovalHandler(std::move(handler)); }
    bool IsAttached() const override { return inner_->IsAttached(); }
    std::string Location() const override { return inner_->Location(); }

private:
    std::shared_ptr<sim::SimDevice> inner_;
};

// Holds the first thread that makes a request at that request until the test opens it; other
// threads pass.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id held;
    bool open = false;

    std::function<void()> Hook() {
        return [this] {
            std::unique_lock lock(mutex);
            if (open || (held != std::thread::id{} && held != std::this_thread::get_id())) return;
            held = std::this_thread::get_id();
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        };
    }
    void WaitHeld() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return held != std::thread::id{}; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// Device descriptors the device answered: one for every initialisation that reached it.
size_t Initialisations(const sim::SimDevice& device) {
    size_t n = 0;
    for (const auto& r : device.ControlLog())
        n += r.setup.request == platform::usb::kRequestGetDescriptor &&
             r.setup.value >> 8 == platform::usb::kDescriptorDevice;
    return n;
}

// A bus whose arrivals and removals the test announces itself, on the thread it chooses.
class HandBus : public platform::usb::Bus {
public:
    explicit HandBus(std::vector<std::shared_ptr<platform::usb::Transport>> present) : present_(std::move(present)) {}
    std::vector<std::shared_ptr<platform::usb::Transport>> Devices() override { return present_; }
    void SetChangeHandler(std::function<void(std::shared_ptr<platform::usb::Transport>, bool)> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void Change(const std::shared_ptr<platform::usb::Transport>& usb, bool arrived) {
        std::function<void(std::shared_ptr<platform::usb::Transport>, bool)> h;
        {
            std::lock_guard lock(mutex_);
            h = handler_;
        }
        if (h) h(usb, arrived);
    }

private:
    const std::vector<std::shared_ptr<platform::usb::Transport>> present_;
    std::mutex mutex_;
    std::function<void(std::shared_ptr<platform::usb::Transport>, bool)> handler_;
};

TEST(DeviceManager, DeviceWhoseStartFailedIsOfferedAtTheNextEnumeration) {
    auto bus = std::make_shared<sim::SimBus>();
    auto plover = bus->Add(Unit(sim::ModelId::PloverA, "t-1"));
    plover->StallControl(1);  // the first request of its start is never answered

    ::testing::internal::CaptureStderr();
    DeviceManager manager(bus, FastTiming());
    const std::string failed = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(plover->UnansweredControl().size(), 1u);
    EXPECT_NE(failed.find("t-1"), npos) << failed;
    EXPECT_NE(failed.find("did not start (status 0xC00000B5)"), npos) << failed;

    ::testing::internal::CaptureStderr();
    const auto devices = manager.Devices();
    const std::string started = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(At(devices[0], "t-1"));
    EXPECT_EQ(devices[0]->Identity().description, "Tessik PloverA");
    EXPECT_EQ(devices[0]->Model().fullWidth, 2944);
    EXPECT_NE(started.find("t-1 started after 1 failed start"), npos) << started;

    // Offered once: later enumerations list the same device, and its leaving takes it away.
    EXPECT_EQ(manager.Devices(), devices);
    plover->Unplug();
    ASSERT_TRUE(WaitUntil([&] { return manager.Devices().empty(); }));
    EXPECT_TRUE(devices[0]->IsGone());
}

// The bus thread tries a device that failed again whenever anything on the bus changes, and the
// change handler hears of it as an arrival.
TEST(DeviceManager, DeviceWhoseStartFailedIsOfferedAtTheNextChangeOnTheBus) {
    // What the change handler writes into outlives the bus, whose thread calls it.
    Changes changes;
    std::atomic<int> depth{0}, deepest{0};
    auto bus = std::make_shared<sim::SimBus>();
    auto plover = bus->Add(Unit(sim::ModelId::PloverA, "t-1"));
    auto vireo = bus->Add(Unit(sim::ModelId::VireoA, "t-2"));
    plover->StallControl(1);
    ::testing::internal::CaptureStderr();
    DeviceManager manager(bus, FastTiming());
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(plover->UnansweredControl().size(), 1u);
    // Only the device that failed is named.
    EXPECT_NE(said.find("t-1 did not start"), npos) << said;
    EXPECT_EQ(said.find("t-2"), npos) << said;

    // The handler may enumerate; its calls still come one at a time.
    manager.SetChangeHandler([&, record = changes.Handler()](std::shared_ptr<Device> dev, bool arrived) {
        deepest = std::max(deepest.load(), ++depth);
        manager.Devices();
        record(dev, arrived);
        --depth;
    });
    vireo->Unplug();
    EXPECT_EQ(changes.WaitFor(2),
              (std::vector<std::pair<std::string, bool>>{{"t-2", false}, {"t-1", true}}));
    vireo->Replug();
    EXPECT_EQ(changes.WaitFor(3).back(), (std::pair<std::string, bool>{"t-2", true}));
    const auto devices = manager.Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(At(devices[0], "t-1"));
    EXPECT_TRUE(At(devices[1], "t-2"));
    EXPECT_EQ(deepest, 1);
}

// A device that keeps failing is tried at every enumeration and named once. Once it has left
// nothing tries it. When it comes back it is a new arrival: its failure is named again, the change
// that brought it does not try it twice over, and the next enumeration starts it.
TEST(DeviceManager, DeviceThatKeepsFailingIsTriedAtEveryEnumerationUntilItLeaves) {
    Changes changes;
    auto plover = std::make_shared<FlakyTransport>(sim::SimDevice::Create(Unit(sim::ModelId::PloverA, "t-1")));
    auto bus = std::make_shared<HandBus>(std::vector<std::shared_ptr<platform::usb::Transport>>{plover});
    plover->refuse = 3;
    ::testing::internal::CaptureStderr();
    DeviceManager manager(bus, FastTiming());
    manager.SetChangeHandler(changes.Handler());
    EXPECT_TRUE(manager.Devices().empty());
    EXPECT_TRUE(manager.Devices().empty());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(plover->refused, 3);
    const size_t first = said.find("did not start (status 0xC000009C)");
    ASSERT_NE(first, npos) << said;
    EXPECT_EQ(said.find("did not start", first + 1), npos) << said;

    plover->refuse = 1;
    bus->Change(plover, false);
    EXPECT_TRUE(manager.Devices().empty());
    EXPECT_EQ(plover->refused, 3);

    ::testing::internal::CaptureStderr();
    bus->Change(plover, true);
    EXPECT_EQ(plover->refused, 4);
    EXPECT_TRUE(changes.WaitFor(0).empty());
    const auto devices = manager.Devices();
    const std::string again = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(At(devices[0], "t-1"));
    EXPECT_NE(again.find("did not start"), npos) << again;
    EXPECT_NE(again.find("started after 1 failed start"), npos) << again;
    EXPECT_EQ(changes.WaitFor(1), (std::vector<std::pair<std::string, bool>>{{"t-1", true}}));

    // A second notice of its arrival changes nothing.
    bus->Change(plover, true);
    EXPECT_EQ(manager.Devices(), devices);
    EXPECT_EQ(changes.WaitFor(1).size(), 1u);
}

// A transport that leaves, or leaves and comes back, while its start is under way: that start's
// device is never offered, the transport never has two starts at once, and one that came back is
// started anew, since what the first start read belongs to the device before the replug.
TEST(DeviceManager, TransportThatLeavesDuringItsStart) {
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "leaves and comes back" : "leaves");
        // The handler's record and the transport's gate outlive the manager and the transport.
        Changes changes;
        Gate gate;
        auto inner = sim::SimDevice::Create(Unit(sim::ModelId::PloverA, "t-1"));
        auto usb = std::make_shared<FlakyTransport>(inner);
        auto bus = std::make_shared<HandBus>(std::vector<std::shared_ptr<platform::usb::Transport>>{});
        DeviceManager manager(bus, FastTiming());
        manager.SetChangeHandler(changes.Handler());
        usb->jitter = gate.Hook();
        std::thread arrival([&] { bus->Change(usb, true); });
        gate.WaitHeld();
        bus->Change(usb, false);
        if (back) bus->Change(usb, true);
        EXPECT_TRUE(manager.Devices().empty());
        gate.Open();
        arrival.join();
        const auto devices = manager.Devices();
        if (back) {
            ASSERT_EQ(devices.size(), 1u);
            EXPECT_EQ(Initialisations(*inner), 2u);
            EXPECT_EQ(changes.WaitFor(1), (std::vector<std::pair<std::string, bool>>{{"t-1", true}}));
        } else {
            EXPECT_TRUE(devices.empty());
            EXPECT_EQ(Initialisations(*inner), 1u);
            EXPECT_TRUE(changes.WaitFor(0).empty());
        }
    }
}

// Enumerations on two threads meet the bus thread's removals and arrivals, with starts that fail
// at random and requests that wait a random moment, drawn from a seed (TESSIK_MANAGER_SEEDS sets
// how many seeds run). Whatever the order: after a removal nothing is offered, the handler hears
// of a device's arrival once and of its removal only after that, and when the bus ends with the
// transport present, one device is offered and it is the one the handler last heard arrive.
TEST(DeviceManager, EnumerationsMeetArrivalsAndRemovalsInAnyOrder) {
    const char* env = std::getenv("TESSIK_MANAGER_SEEDS");
    const int seeds = env ? std::max(1, std::atoi(env)) : 8;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mutex rngMutex;
        std::mt19937 rng(seed);
        auto draw = [&](int below) {
            std::lock_guard lock(rngMutex);
            return std::uniform_int_distribution<int>(0, below - 1)(rng);
        };
        auto usb = std::make_shared<FlakyTransport>(sim::SimDevice::Create(Unit(sim::ModelId::PloverA, "t-1")));
        usb->jitter = [&] { std::this_thread::sleep_for(std::chrono::microseconds(draw(400))); };
        auto bus = std::make_shared<HandBus>(std::vector<std::shared_ptr<platform::usb::Transport>>{usb});
        usb->refuse = draw(2);
        ::testing::internal::CaptureStderr();
        DeviceManager manager(bus, FastTiming());

        // Taken before the handler is set: the device started now, if it started, never arrives
        // for the handler and leaves at the first step.
        const auto initial = manager.Devices();
        // Each event names its device by a weak pointer: a freed device's address may be given to
        // the next one, but its control block stays while a weak pointer holds it, so two devices
        // never share a key (std::owner_less) and no device is kept alive by the test.
        std::mutex eventsMutex;
        std::vector<std::pair<std::weak_ptr<Device>, bool>> events;
        manager.SetChangeHandler([&](std::shared_ptr<Device> dev, bool arrived) {
            std::lock_guard lock(eventsMutex);
            events.emplace_back(dev, arrived);
        });
        std::atomic<bool> done{false};
        auto enumerate = [&] {
            while (!done) {
                manager.Devices();
                std::this_thread::sleep_for(std::chrono::microseconds(draw(3000)));
            }
        };
        std::thread a(enumerate), b(enumerate);
        for (int step = 0; step < 12; ++step) {
            bus->Change(usb, false);
            EXPECT_TRUE(manager.Devices().empty()) << "step " << step;
            std::this_thread::sleep_for(std::chrono::microseconds(draw(2000)));
            EXPECT_TRUE(manager.Devices().empty()) << "step " << step;
            usb->refuse = draw(3) == 0 ? 1 : 0;
            bus->Change(usb, true);
            std::this_thread::sleep_for(std::chrono::microseconds(draw(4000)));
        }
        done = true;
        a.join();
        b.join();
        usb->refuse = 0;
        const auto devices = manager.Devices();
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(devices.size(), 1u);

        std::lock_guard lock(eventsMutex);
        using Key = std::weak_ptr<Device>;
        const auto same = [](const Key& a, const Key& b) { return !a.owner_before(b) && !b.owner_before(a); };
        std::map<Key, std::vector<bool>, std::owner_less<>> perDevice;
        for (auto& [dev, arrived] : events) perDevice[dev].push_back(arrived);
        int present = 0;
        for (auto& [dev, seen] : perDevice) {
            if (!initial.empty() && same(dev, initial[0])) {
                EXPECT_EQ(seen, std::vector<bool>{false});
                continue;
            }
            const bool stays = seen == std::vector<bool>{true};
            EXPECT_TRUE(stays || seen == (std::vector<bool>{true, false}));
            if (stays) {
                EXPECT_TRUE(same(dev, devices[0]));
                ++present;
            }
        }
        EXPECT_EQ(present, 1);
    }
}

}  // namespace
}  // namespace drvtest
