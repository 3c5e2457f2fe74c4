// Scenarios: their text form, the built-in ones, and the selector that names one. Kept apart from
// the bus, so that a program can read a scenario without the simulated devices.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

#include "sim/SimBus.h"

namespace sim {

namespace {

std::optional<FingerLayout> LayoutByName(const std::string& s) {
    if (s == "left-slap") return FingerLayout::LeftSlap;
    if (s == "right-slap") return FingerLayout::RightSlap;
    if (s == "thumbs") return FingerLayout::TwoThumbs;
    if (s == "single") return FingerLayout::SingleFinger;
    return std::nullopt;
}

// A word of the input as a message shows it: in single quotes, a byte outside printable ASCII as
// \xNN and the backslash as \\, so that what reaches a terminal or a log is the text of the word and
// nothing else; a word longer than kQuotedBytes is cut there, with "..." and its length after it.
// A path is never cut (`whole`): a message names its file whole, however long the path.
constexpr size_t kQuotedBytes = 128;

std::string Quote(const std::string& word, bool whole = false) {
    std::string out = "'";
    const size_t shown = whole ? word.size() : std::min(word.size(), kQuotedBytes);
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c > 0x7E) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(c));
            out += hex;
        } else {
            out += char(c);
        }
    }
    if (shown < word.size()) return out + "...' (" + std::to_string(word.size()) + " bytes)";
    return out + "'";
}

bool ParseNumber(const std::string& s, double& out) {
    try {
        size_t used = 0;
        out = std::stod(s, &used);
        return used == s.size() && out == out;
    } catch (...) {
        return false;
    }
}

// A number from lo to hi.
bool ParseNumber(const std::string& s, double lo, double hi, double& out) {
    return ParseNumber(s, out) && out >= lo && out <= hi;
}

// The largest count a statement takes (a serial number, a frame, milliseconds): four thousand
// million, which a 32-bit count holds.
constexpr double kLargestCount = 4e9;

bool ParseOnOff(const std::string& s, bool& out) {
    if (s == "on") return out = true, true;
    if (s == "off") return out = false, true;
    return false;
}

// Parses "<action> [arguments]" starting at words[i].
std::optional<DeviceAction> ParseAction(const std::vector<std::string>& w, size_t i, std::string& why) {
    if (i >= w.size()) return why = "action missing", std::nullopt;
    const std::string& a = w[i];
    const size_t args = w.size() - i - 1;
    DeviceAction act;
    auto need = [&](size_t n) {
        if (args != n) why = "'" + a + "' takes " + std::to_string(n) + " argument(s)";
        return args == n;
    };
    double num = 0;
    if (a == "empty" || a == "hold" || a == "lift" || a == "unplug" || a == "replug") {
        if (!need(0)) return std::nullopt;
        act.kind = a == "empty"    ? DeviceAction::Empty
                   : a == "hold"   ? DeviceAction::Move  // nothing changes
                   : a == "lift"   ? DeviceAction::Lift
                   : a == "unplug" ? DeviceAction::Unplug
                                   : DeviceAction::Replug;
        return act;
    }
    if (a == "place") {
        if (!need(1)) return std::nullopt;
        auto layout = LayoutByName(w[i + 1]);
        if (!layout) return why = "unknown finger layout " + Quote(w[i + 1]), std::nullopt;
        act.kind = DeviceAction::Place;
        act.layout = *layout;
        return act;
    }
    if (a == "move") {
        if (!need(2)) return std::nullopt;
        if (!ParseNumber(w[i + 1], -100, 100, act.x)) return why = "bad distance " + Quote(w[i + 1]), std::nullopt;
        if (!ParseNumber(w[i + 2], -100, 100, act.y)) return why = "bad distance " + Quote(w[i + 2]), std::nullopt;
        act.kind = DeviceAction::Move;
        return act;
    }
    if (a == "roll" || a == "blink") {
        if (!need(1)) return std::nullopt;
        if (!ParseNumber(w[i + 1], 1, 10000, num)) return why = "bad frame count " + Quote(w[i + 1]), std::nullopt;
        act.kind = a == "roll" ? DeviceAction::Roll : DeviceAction::Blink;
        act.frames = int(num);
        return act;
    }
    if (a == "key") {
        if (!need(1)) return std::nullopt;
        try {
            size_t used = 0;
            const unsigned long v = std::stoul(w[i + 1], &used, 0);
            if (used != w[i + 1].size() || v > 255) throw 0;
            act.value = uint8_t(v);
        } catch (...) {
            return why = "bad key value " + Quote(w[i + 1]), std::nullopt;
        }
        act.kind = DeviceAction::Key;
        return act;
    }
    // The iris camera's eye: position (frame fractions), distance, blink, gaze and head roll.
    if (a == "eye-at") {
        if (!need(2)) return std::nullopt;
        if (!ParseNumber(w[i + 1], -0.5, 1.5, act.x)) return why = "bad eye position " + Quote(w[i + 1]), std::nullopt;
        if (!ParseNumber(w[i + 2], -0.5, 1.5, act.y)) return why = "bad eye position " + Quote(w[i + 2]), std::nullopt;
        act.kind = DeviceAction::EyeAt;
        return act;
    }
    if (a == "distance" || a == "head-roll") {
        if (!need(1)) return std::nullopt;
        const bool distance = a == "distance";
        if (!(distance ? ParseNumber(w[i + 1], 50, 3000, act.x) : ParseNumber(w[i + 1], -90, 90, act.x)))
            return why = (distance ? "bad distance " : "bad angle ") + Quote(w[i + 1]), std::nullopt;
        act.kind = distance ? DeviceAction::Distance : DeviceAction::HeadRoll;
        return act;
    }
    if (a == "look-away") {
        if (!need(1)) return std::nullopt;
        if (!ParseOnOff(w[i + 1], act.on)) return why = "expected on or off", std::nullopt;
        act.kind = DeviceAction::LookAway;
        return act;
    }
    if (a == "dirty" || a == "eye" || a == "pattern" || a == "footswitch") {
        if (!need(1)) return std::nullopt;
        if (!ParseOnOff(w[i + 1], act.on)) return why = "expected on or off", std::nullopt;
        act.kind = a == "dirty" ? DeviceAction::Dirty : a == "eye" ? DeviceAction::Eye : a == "pattern" ? DeviceAction::Pattern
                                                                                                       : DeviceAction::Key;
        if (a == "footswitch") act.value = act.on ? 0x04 : 0x00;
        return act;
    }
    if (a == "set") {
        // Scene knobs: set <name> <value>; a few take words instead of numbers.
        if (!need(2)) return std::nullopt;
        static const std::map<std::string, std::map<std::string, double>> words = {
            {"gap", {{"separate", 0}, {"close", 1}, {"touching", 2}}},
            {"skin", {{"normal", 0}, {"dry", 1}, {"wet", 2}}},
            {"roll-fault", {{"none", 0}, {"back", 1}, {"slide", 2}, {"narrow", 3}}},
            {"tremor", {{"off", 0}, {"on", 1}}},
        };
        static const std::map<std::string, std::pair<double, double>> ranges = {
            {"rotation", {-90, 90}}, {"fingers", {0, 15}}, {"pressure", {0.3, 1.6}}, {"phalanx", {0, 1}},
            {"lamp", {0, 2}},        {"drift", {-1, 1}},   {"landing", {1, 100}},    {"defect-row", {0, 10000}},
            {"defect-column", {0, 10000}}, {"restless", {0, 5}}, {"gain", {0, 32}}, {"card", {0, 4000}},
        };
        act.kind = DeviceAction::Set;
        act.name = w[i + 1];
        if (act.name == "firmware") {
            // One to four printable characters, as the hardware word of the device text holds them.
            const std::string& v = w[i + 2];
            if (v.size() > 4 || std::any_of(v.begin(), v.end(), [](char c) { return c < 0x21 || c > 0x7E; }))
                return why = "bad value " + Quote(v) + " for 'firmware'", std::nullopt;
            act.text = v;
            return act;
        }
        if (auto it = words.find(act.name); it != words.end()) {
            auto v = it->second.find(w[i + 2]);
            if (v == it->second.end())
                return why = "bad value " + Quote(w[i + 2]) + " for " + Quote(act.name), std::nullopt;
            act.x = v->second;
            return act;
        }
        auto r = ranges.find(act.name);
        if (r == ranges.end()) return why = "unknown setting " + Quote(act.name), std::nullopt;
        if (!ParseNumber(w[i + 2], r->second.first, r->second.second, act.x))
            return why = "bad value " + Quote(w[i + 2]) + " for " + Quote(act.name), std::nullopt;
        return act;
    }
    why = "unknown action " + Quote(a);
    return std::nullopt;
}

}  // namespace

std::optional<Scenario> ParseScenario(const std::string& text, std::string* error) {
    Scenario sc;
    double periodScale = 1.0;
    // A UTF-8 byte-order mark, which some editors put before the text, is no word of the first line.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::istringstream in(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) -> std::optional<Scenario> {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return std::nullopt;
    };
    auto findDevice = [&](const std::string& name) -> Scenario::Device* {
        for (auto& d : sc.devices)
            if (d.name == name) return &d;
        return nullptr;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        std::vector<std::string> w;
        for (std::string word; ls >> word;) w.push_back(word);
        if (w.empty()) continue;
        if (w.size() > 16) return fail("line too long");
        if (w[0] == "period-scale") {
            if (w.size() != 2) return fail("'period-scale' takes 1 argument(s)");
            if (!ParseNumber(w[1], periodScale) || periodScale <= 0 || periodScale > 100)
                return fail("bad period scale " + Quote(w[1]));
        } else if (w[0] == "device") {
            if (w.size() < 3) return fail("device needs a name and a model");
            if (findDevice(w[1]) || w[1] == "*") return fail("device name " + Quote(w[1]) + " used twice");
            auto model = ModelByName(w[2]);
            if (!model) return fail("unknown model " + Quote(w[2]));
            if (sc.devices.size() >= 16) return fail("too many devices");
            Scenario::Device d{w[1], {}};
            d.config.model = *model;
            for (size_t i = 3; i < w.size(); ++i) {
                double v = 0;
                if (w[i] == "pattern") {
                    d.config.testPattern = true;
                } else if (w[i] == "serial" || w[i] == "period" || w[i] == "timeout" || w[i] == "sensor" ||
                           w[i] == "subject") {
                    if (i + 1 == w.size()) return fail("'" + w[i] + "' takes 1 argument(s)");
                    if (!ParseNumber(w[i + 1], 0, kLargestCount, v))
                        return fail("bad value " + Quote(w[i + 1]) + " for '" + w[i] + "'");
                    if (w[i] == "serial") d.config.serial = uint32_t(v);
                    if (w[i] == "sensor") d.config.sensorType = uint32_t(v);
                    if (w[i] == "subject") d.config.subject = uint32_t(v);
                    if (w[i] == "period") d.config.framePeriodMs = std::max(1.0, v);
                    if (w[i] == "timeout") d.config.frameTimeoutMs = uint16_t(std::min(v, 65535.0));
                    ++i;
                } else {
                    return fail("bad device option " + Quote(w[i]));
                }
            }
            d.config.seed = uint32_t(sc.devices.size() + 1);
            sc.devices.push_back(d);
        } else if (w[0] == "at" || w[0] == "frame" || w[0] == "when") {
            if (w.size() < 4) return fail("'" + w[0] + "' needs a value, a device and an action");
            double at = 0;
            if (w[0] != "when" && !ParseNumber(w[1], 0, kLargestCount, at))
                return fail(std::string(w[0] == "at" ? "bad time " : "bad frame ") + Quote(w[1]));
            std::string why;
            auto act = ParseAction(w, 3, why);
            if (!act) return fail(why);
            std::vector<Scenario::Device*> targets;
            if (w[2] == "*") {
                for (auto& d : sc.devices) targets.push_back(&d);
            } else if (auto* d = findDevice(w[2])) {
                targets.push_back(d);
            } else {
                return fail("unknown device " + Quote(w[2]));
            }
            for (auto* d : targets) {
                if (d->config.timeline.size() >= 10000) return fail("too many events");
                d->config.timeline.push_back({w[0] == "frame", at, *act, w[0] == "when" ? w[1] : std::string()});
            }
        } else {
            return fail("unknown statement " + Quote(w[0]));
        }
    }
    if (lineNo == 0) {
        if (error) *error = "empty scenario";
        return std::nullopt;
    }
    if (sc.devices.empty()) return fail("no device");
    for (auto& d : sc.devices) {
        const double period = d.config.framePeriodMs > 0 ? d.config.framePeriodMs : Traits(d.config.model).framePeriodMs;
        d.config.framePeriodMs = std::max(1.0, period * periodScale);
    }
    return sc;
}

namespace {

const std::map<std::string, std::string>& BuiltIns() {
    static const std::map<std::string, std::string> scenarios = [] {
        // One capture round of a ten-print scanner: empty platen for the calibration, a right
        // slap, a left slap, two thumbs, a roll and a dirty platen, with the foot switch pressed.
        auto tenPrint = [](const std::string& model) {
            return "device " + model + " " + model +
                   "\n"
                   "frame 0 * empty\n"
                   "frame 0 * set tremor on\n"
                   "frame 3 * place right-slap\n"
                   "frame 6 * move 1.5 -1\n"
                   "frame 8 * lift\n"
                   "frame 9 * set rotation -12\n"
                   "frame 9 * set gap close\n"
                   "frame 9 * set phalanx 0.8\n"
                   "frame 9 * place left-slap\n"
                   "frame 12 * lift\n"
                   "frame 12 * set rotation 0\n"
                   "frame 12 * set gap separate\n"
                   "frame 12 * set phalanx 0\n"
                   "frame 13 * set skin dry\n"
                   "frame 13 * place thumbs\n"
                   "frame 16 * footswitch on\n"
                   "frame 17 * footswitch off\n"
                   "frame 17 * lift\n"
                   "frame 17 * set skin normal\n"
                   "frame 18 * roll 8\n"
                   "frame 27 * lift\n"
                   "frame 28 * dirty on\n"
                   "frame 31 * empty\n";
        };
        std::map<std::string, std::string> m;
        m["plovera"] = tenPrint("PloverA");
        m["plovere"] = tenPrint("PloverE");
        m["ploverb"] = tenPrint("PloverB");
        m["vireoa"] =
            "device VireoA VireoA\n"
            "frame 0 * empty\n"
            "frame 0 * set tremor on\n"
            "frame 3 * set skin wet\n"
            "frame 3 * place single\n"
            "frame 8 * lift\n"
            "frame 10 * place thumbs\n"
            "frame 14 * lift\n";
        m["ploverc"] = tenPrint("PloverC");
        m["ploverd"] = tenPrint("PloverD");
        m["kestrela"] = tenPrint("KestrelA");
        m["vireob"] =
            "device VireoB VireoB\n"
            "frame 0 * empty\n"
            "frame 3 * place single\n"
            "frame 8 * lift\n"
            "frame 10 * place thumbs\n"
            "frame 14 * lift\n";
        // The single-finger scanners and the unnamed 1600 x 1200 units: a finger comes and goes.
        auto single = [](std::initializer_list<const char*> models) {
            std::string text;
            for (const char* model : models) text += std::string("device ") + model + " " + model + "\n";
            return text +
                   "frame 0 * empty\n"
                   "frame 3 * place single\n"
                   "frame 6 * move 1 -1\n"
                   "frame 9 * lift\n";
        };
        m["single"] = single({"Finch", "LinnetA", "LinnetB", "SiskinA", "SiskinB", "TanagerA", "TanagerB"});
        m["unnamed"] = single({"Usb2110", "Usb2111", "Usb2112"});
        m["iris"] =
            "device left IrisLeft serial 30001\n"
            "device right IrisRight serial 30002\n"
            "frame 0 * eye off\n"
            "frame 3 * eye on\n"
            "frame 3 * eye-at 0.42 0.55\n"
            "frame 3 * distance 340\n"
            "frame 6 * eye-at 0.5 0.5\n"
            "frame 6 * distance 300\n"
            "frame 12 * blink 6\n"
            "frame 21 * look-away on\n"
            "frame 24 * look-away off\n"
            "frame 27 * head-roll 8\n"
            "frame 33 * head-roll 0\n";
        m["all"] = tenPrint("PloverA") +
                   "device VireoA VireoA\n"
                   "device left IrisLeft serial 30001\n"
                   "device right IrisRight serial 30002\n";
        return m;
    }();
    return scenarios;
}

}  // namespace

std::optional<Scenario> BuiltInScenario(const std::string& name) {
    auto it = BuiltIns().find(name);
    if (it == BuiltIns().end()) return std::nullopt;
    std::string error;
    auto sc = ParseScenario(it->second, &error);
    if (sc) sc->name = name;
    return sc;
}

std::vector<std::string> BuiltInScenarioNames() {
    std::vector<std::string> names;
    for (auto& [n, text] : BuiltIns()) names.push_back(n);
    return names;
}

namespace {

// What a file that is neither a regular file nor a pipe is, as a reason says it.
std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Why a file cannot be read, with the system's reason for `err`: a file that is not there, one
// behind a directory that may not be searched, a path through a file, and so on.
std::string CannotRead(const std::string& file, int err) {
    return "cannot read " + file + ": " + std::generic_category().message(err);
}

// What reading a file gave: all it holds (its end), all it has for now (a pipe that a writer holds
// open), more than the limit, or an error (`errno` tells which).
enum class Reading { Ended, ForNow, TooLarge, Failed };

// Appends what `fd` gives now, without waiting, until its end, until it has nothing more for now,
// or until `text` holds kScenarioFileLimit + 1 bytes.
Reading ReadAvailable(int fd, std::string& text) {
    constexpr size_t kChunk = 64 << 10;
    while (text.size() <= kScenarioFileLimit) {
        const size_t had = text.size();
        text.resize(had + std::min(kChunk, kScenarioFileLimit + 1 - had));
        const ssize_t n = ::read(fd, text.data() + had, text.size() - had);
        text.resize(had + size_t(std::max<ssize_t>(n, 0)));
        if (n > 0) continue;
        if (n == 0) return Reading::Ended;
        if (errno == EAGAIN) return Reading::ForNow;
        if (errno != EINTR) return Reading::Failed;
    }
    return Reading::TooLarge;
}

}  // namespace

ScenarioReader::ScenarioReader(std::string selector) : selector_(std::move(selector)) {}

ScenarioReader::~ScenarioReader() {
    if (pipe_ >= 0) ::close(pipe_);
}

std::optional<Scenario> ScenarioReader::Load(std::string* error) {
    const auto fail = [&](const std::string& why) -> std::optional<Scenario> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (selector_.rfind("sim:", 0) == 0) {
        auto sc = BuiltInScenario(selector_.substr(4));
        if (!sc) return fail("no built-in scenario " + Quote(selector_.substr(4)));
        return sc;
    }
    const std::string file = "scenario file " + Quote(selector_, true);
    std::string why;
    if (!kept_ && !Read(file, why)) return fail(why);
    if (text_.size() > kScenarioFileLimit) return fail(file + " too large");
    if (text_.empty()) return fail(file + " is empty");
    auto sc = ParseScenario(text_, &why);
    if (!sc) return fail(file + ", " + why);
    // A scene that loads is read once: every later open of the bus takes the same text. One with a
    // mistake is read again at the next try, so that a file put right meanwhile is found.
    kept_ = true;
    sc->name = selector_;
    return sc;
}

// Reads the file into `text_`: true once it holds the whole text (or more than the limit), false
// with the reason while it does not.
bool ScenarioReader::Read(const std::string& file, std::string& why) {
    const auto cannot = [&](int err) { return why = CannotRead(file, err), false; };
    if (pipe_ >= 0) return ReadPipe(file, why);
    text_.clear();
    // What the path names is known before it is opened: opening a device may do something of its
    // own, and a directory or a device that never ends is no scene.
    struct stat st {};
    if (::stat(selector_.c_str(), &st) != 0) return cannot(errno);
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return why = file + " is " + KindOf(st.st_mode), false;
    // Not blocking: opening a FIFO waits for a writer otherwise, and reading a pipe for its text.
    // Opening it lets a writer that waits in its own open go on.
    const int fd = ::open(selector_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return cannot(errno);
    // And what was opened, should the path have been replaced meanwhile.
    if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))) {
        why = file + " is " + KindOf(st.st_mode);
        ::close(fd);
        return false;
    }
    if (S_ISFIFO(st.st_mode)) {
        pipe_ = fd;
        return ReadPipe(file, why);
    }
    const Reading got = ReadAvailable(fd, text_);
    const int err = errno;
    ::close(fd);
    if (got != Reading::Ended && got != Reading::TooLarge) return cannot(err);
    return true;
}

// Reads the open pipe on into `text_` until its writer has closed it (only then is its text whole)
// or it gave more than the limit: true then, and the text is kept. A read tells whether a writer
// holds the pipe: with nothing in it, it gives the end when none does (none ever came, or the last
// one has gone) and "nothing for now" while one does, a writer waiting in its open included. So a
// pipe that no writer holds is never waited on. While one does, its writer is waited for until
// `waitEnds` (kScenarioPipeWait after the first read that found it): poll() wakes the reader when
// the writer writes or goes. Whether poll() also says that a FIFO that has had no writer yet is
// hung up differs between kernels; it is asked only after a read found a writer, and the read
// after it decides, so either way is the same here. Past `waitEnds` the pipe is read without
// waiting, as far as its writer has written.
bool ScenarioReader::ReadPipe(const std::string& file, std::string& why) {
    for (;;) {
        const Reading got = ReadAvailable(pipe_, text_);
        if (got == Reading::Failed) {
            why = CannotRead(file, errno);
            ::close(pipe_);
            pipe_ = -1;
            return false;
        }
        if ((got == Reading::Ended && !text_.empty()) || got == Reading::TooLarge) {
            ::close(pipe_);
            pipe_ = -1;
            kept_ = true;
            return true;
        }
        // The end with nothing read: no writer holds the pipe. It stays open, for a writer that
        // comes later (its open then does not wait).
        if (got == Reading::Ended) break;
        const auto now = std::chrono::steady_clock::now();
        if (!waitEnds_) waitEnds_ = now + kScenarioPipeWait;
        if (now >= *waitEnds_) break;
        pollfd ready{pipe_, POLLIN, 0};
        ::poll(&ready, 1, int(std::chrono::ceil<std::chrono::milliseconds>(*waitEnds_ - now).count()));
    }
    why = file + (text_.empty() ? " is a pipe and nothing has been written to it" : " is a pipe whose writer has not closed it");
    return false;
}

std::optional<Scenario> LoadScenario(const std::string& selector, std::string* error) {
    return ScenarioReader(selector).Load(error);
}

}  // namespace sim
