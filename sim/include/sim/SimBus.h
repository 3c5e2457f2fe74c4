#pragma once
// The simulated USB bus and the scenarios that populate and drive it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/UsbTransport.h"
#include "sim/SimDevice.h"

namespace sim {

class Notifier;

class SimBus : public platform::usb::Bus {
public:
    SimBus();
    ~SimBus() override;

    // Plugs a new device in; its location is "1-<n>" unless the config names one.
    std::shared_ptr<SimDevice> Add(DeviceConfig config);

    std::vector<std::shared_ptr<platform::usb::Transport>> Devices() override;
    void SetChangeHandler(std::function<void(std::shared_ptr<platform::usb::Transport>, bool)> handler) override;

    std::vector<std::shared_ptr<SimDevice>> SimDevices();
    std::shared_ptr<SimDevice> Find(const std::string& name);  // by scenario device name

    void SetName(const std::shared_ptr<SimDevice>& device, const std::string& name);

private:
    struct Entry {
        std::string name;
        std::shared_ptr<SimDevice> device;
    };
    std::mutex mutex_;
    std::vector<Entry> devices_;
    std::function<void(std::shared_ptr<platform::usb::Transport>, bool)> handler_;
    std::unique_ptr<Notifier> notifier_;
};

// A scenario: the devices on the bus and what happens to them.
//
// Text form, one statement a line of at most 16 words, '#' starts a comment:
//   period-scale <factor>
//       scales the frame period of every device of the scenario, wherever the line stands
//       (0 < factor <= 100; tests use small values)
//   device <name> <model> [serial <n>] [period <ms>] [timeout <ms>] [sensor <type>] [subject <n>] [pattern]
//       a device on the bus (16 at most; the name is neither "*" nor one used before): the model by
//       its name in the model table, in any case (not KestrelB to KestrelD, the FireWire scanners);
//       its serial number (default 1001); its frame period (default the model's, at least 1 ms);
//       the frame time-out its device report gives (up to 65535 ms; 0, the default, leaves the
//       driver's); an iris camera's sensor type (0x11C3502 unless set; any other value is the
//       752 x 480 sensor); whose eyes an iris camera sees (default 1); a coordinate-encoded test
//       pattern in place of the scene
//   frame <n> <name|*> <action> [arguments]
//       once a stream of the device has sent n frames (each stream counts from 0)
//   at <ms> <name|*> <action> [arguments]
//       once <ms> have passed since the device was made (when the program opened the bus)
//   when <file> <name|*> <action> [arguments]
//       once the file exists (a test or a person drives the scene from outside by making it)
// Each of the last three acts once, on the device named or on every device declared above the
// line (*); "at" and "when" act whether or not the device streams, "frame" only while it does.
// Actions: empty (nothing on the platen, which is clean), place <left-slap|right-slap|thumbs|single>
// (the hand comes down at the platen's centre), hold (nothing changes), lift, move <dx-mm> <dy-mm>
// (|d| <= 100), roll <frames> (1..10000), dirty <on|off>, key <value> (the keys and foot switch
// byte, 0..255, 0 releases), footswitch <on|off> (key 4 or 0), pattern <on|off>, unplug, replug,
// set <knob> <value>; for an iris camera: eye <on|off>, eye-at <x> <y> (the eye's centre in
// fractions of the frame, -0.5..1.5), distance <mm> (50..3000), blink <frames> (1..10000),
// look-away <on|off>, head-roll <degrees> (-90..90).
// Knobs: rotation <degrees -90..90, clockwise>, gap <separate|close|touching>, fingers <mask 0..15,
// bit k the k-th finger from the left>, pressure <0.3..1.6>, skin <normal|dry|wet>, phalanx <0..1>
// (how firmly the second phalanges touch), lamp <0..2> (1 new, 0 failed), drift <-1..1> (the
// lamp's relative change per minute), roll-fault <none|back|slide|narrow>, landing <frames 1..100>
// (a hand coming down; 3 unless set), tremor <on|off> (a held hand shakes a little), restless
// <step mm 0..5> (a held hand wanders), defect-row <row> and defect-column <column> (0..10000: a
// sensor line that reads darker, one more each time), gain <factor 0..32> (iris camera: the
// sensor's analogue gain, signal and noise), card <albedo 0..4000> (iris camera: a uniform grey
// card of that albedo, lit by the LEDs, in place of the eye; 0 removes it), firmware <text> (1 to 4
// printable characters: the firmware text in bytes 12..15 of the device text, "1203" unless set;
// the driver reads the text when it starts the device, so set it with "at 0").
struct Scenario {
    std::string name;
    struct Device {
        std::string name;
        DeviceConfig config;
    };
    std::vector<Device> devices;
};

// Parses scenario text (a UTF-8 byte-order mark before it is passed over); on failure returns
// nothing and sets `error` to "line <n>: <reason>", or to "empty scenario" for text without a line.
// A reason quotes the word it is about: a byte outside printable ASCII (and the backslash) as \xNN
// (\\), a word longer than 128 bytes cut there, with "..." and its length in bytes after it.
std::optional<Scenario> ParseScenario(const std::string& text, std::string* error);

// Built-in scenarios by name: "plovera", "plovere", "ploverb", "ploverc", "ploverd", "kestrela",
// "vireoa", "vireob", "single" (Finch, Linnet, Siskin, Tanager), "unnamed" (the 1600 x 1200 units
// 0x2110 to 0x2112), "iris", "all".
std::optional<Scenario> BuiltInScenario(const std::string& name);
std::vector<std::string> BuiltInScenarioNames();

// A bus holding the scenario's devices, their timelines running.
std::shared_ptr<SimBus> CreateBus(const Scenario& scenario);

// The most a scenario file may hold. A file is never read further than this and one byte (which
// tells a file that holds more).
constexpr size_t kScenarioFileLimit = size_t(1) << 20;

// The longest a pipe whose writer is there is waited on, all reads of it together: time for a
// writer that opened it before the reader (a shell's `printf ... > fifo &`) or a process
// substitution's producer to start, write its scene and close, but not long enough to hold up a
// look for devices for more than a moment when the writer never ends.
constexpr std::chrono::milliseconds kScenarioPipeWait{2000};

// The scenario a selector names: "sim:<name>" a built-in one, anything else a scenario file path.
// On failure returns nothing and sets `error` to the reason, which names the file of a file, its
// path whole ("scenario file '<path>', line <n>: <reason>"; "scenario file '<path>' is empty",
// "... too large", "... is a directory", "... is a character device"; "cannot read scenario file
// '<path>': <the system's reason>" when it cannot be found, opened or read, e.g. "No such file or
// directory", "Permission denied"). Only a regular file or a pipe (a FIFO, or the /dev/fd/N of a
// shell's process substitution) is read. A pipe is read until its writer has closed it, waiting
// only while a writer holds it and for kScenarioPipeWait at most; one that no writer holds is read
// without waiting (see ScenarioReader).
std::optional<Scenario> LoadScenario(const std::string& selector, std::string* error);

// The scenario a selector names, for a program that tries it again and again until it loads (each
// look for devices). Load reads as LoadScenario does: a regular file anew at each call, so that a
// file mended meanwhile is found; but a pipe, whose text can be read only once, is kept open from
// one call to the next and read as far as its writer has written. While a writer holds the pipe,
// Load waits for it to write and close, but for kScenarioPipeWait at most over all calls together,
// counted from the first call that found a writer there; later calls do not wait. A pipe that no
// writer holds (a FIFO nobody has opened to write, or whose writer has gone) is never waited on.
// Once the writer has closed it (or it gave more than the limit) what it gave is kept, and this
// and every later call give the scenario (or the reason) of that text. Until then Load says that
// nothing has been written to the pipe, or that its writer has not closed it. One caller at a time.
class ScenarioReader {
public:
    explicit ScenarioReader(std::string selector);
    ~ScenarioReader();
    ScenarioReader(const ScenarioReader&) = delete;
    ScenarioReader& operator=(const ScenarioReader&) = delete;

    const std::string& Selector() const { return selector_; }
    std::optional<Scenario> Load(std::string* error);

private:
    bool Read(const std::string& file, std::string& why);
    bool ReadPipe(const std::string& file, std::string& why);

    const std::string selector_;
    // The file's text as read (kScenarioFileLimit + 1 bytes at most). A pipe: `pipe` is open while
    // its writer has not closed it. `kept`: the text is not read again, once a pipe has given all it
    // gives (then `pipe` is -1) or once the text loaded as a scene. `waitEnds`: when the wait for a
    // pipe's writer ends, set by the first read that found a writer and never moved after.
    std::string text_;
    int pipe_ = -1;
    bool kept_ = false;
    std::optional<std::chrono::steady_clock::time_point> waitEnds_;
};

// A bus holding the scenario a selector names (see LoadScenario); null with `error` set when there
// is none.
std::shared_ptr<SimBus> OpenSimBus(const std::string& selector, std::string* error);

}  // namespace sim
