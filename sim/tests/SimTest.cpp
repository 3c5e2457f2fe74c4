// Renderers, raw layouts and scenarios of the simulated devices.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <numeric>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/TessikUsbProtocol.h"
#include "sim/EyeRender.h"
#include "sim/Models.h"
#include "sim/Render.h"
#include "sim/SimBus.h"
#include "sim/SimDevice.h"

namespace {

using namespace sim;
using namespace std::string_literals;
namespace usb = platform::usb;

double Mean(const GreyImage& img, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += img.at(x, y);
    return sum / (double(x1 - x0) * (y1 - y0));
}

// The raw frame, copied as the driver copies it and decoded as the capture library decodes it,
// gives back the scene in every model and mode.
TEST(RawLayout, DriverCopyAndLibraryDecodeGiveBackTheScene) {
    for (ModelId id : AllModels()) {
        const ModelTraits& traits = Traits(id);
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(std::string(traits.name) + " mode " + std::to_string(mode));
            const ModeGeometry& g = Mode(traits, mode);
            // A mode with the geometry of an earlier one encodes the same way.
            auto same = [&](int other) {
                const ModeGeometry& o = Mode(traits, other);
                return o.rawWidth == g.rawWidth && o.rawHeight == g.rawHeight && o.sceneWidth == g.sceneWidth &&
                       o.sceneHeight == g.sceneHeight && o.windowX == g.windowX && o.windowY == g.windowY && o.plain == g.plain;
            };
            if ((mode >= 1 && same(0)) || (mode == 2 && same(1))) continue;
            const GreyImage scene = RenderTestPattern(g.sceneWidth, g.sceneHeight, 7);
            const auto text = MakeDeviceText(traits, 42, PackDate(2024, 5, 14), PackDate(2024, 6, 3));
            RawExtras extras;
            extras.deviceText = text.data();
            const std::vector<uint8_t> raw = EncodeRaw(traits, mode, scene, extras);
            ASSERT_EQ(raw.size(), size_t(g.rawWidth) * g.rawHeight);
            if (traits.syncBytes) {
                EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 1, raw.begin() + 5), (std::vector<uint8_t>{0xFF, 0, 0xFF, 0}));
            }
            if (traits.layout == RawLayout::ColumnsBottomUp) {
                for (int col = 0; col < g.rawWidth; col += 97) EXPECT_LE(raw[size_t(col) * g.rawHeight], 7);
            }
            const GreyImage back = LibraryDecode(traits, mode, DriverCopy(traits, mode, raw));
            ASSERT_EQ(back.width, scene.width);
            ASSERT_EQ(back.height, scene.height);
            const std::vector<bool> reserved = ReservedScenePixels(traits, mode);
            size_t bad = 0;
            for (size_t i = 0; i < scene.pixels.size(); ++i)
                if (!reserved[i] && back.pixels[i] != scene.pixels[i]) ++bad;
            EXPECT_EQ(bad, 0u);
        }
    }
}

// Where the library's decode of each model takes a scene pixel from, worked out by hand from the
// models' documented windows, rotations and mirrors: (scene x, y) -> (delivered x, y), or white.
struct SourceCase {
    ModelId model;
    int mode;
    int x, y;
    SceneSource::Kind kind;
    int dx, dy;
};

TEST(RawLayout, SceneCornersComeFromTheModelsWindow) {
    const SourceCase cases[] = {
        // Window rows 56..1000, columns 58..1553, turned top to bottom.
        {ModelId::VireoA, 0, 0, 0, SceneSource::Owned, 58, 1000},
        {ModelId::VireoA, 0, 1495, 944, SceneSource::Owned, 1553, 56},
        // Rows 168..935, columns 388..1247 mirrored left-right, then turned top to bottom.
        {ModelId::LinnetA, 0, 0, 0, SceneSource::Owned, 1247, 935},
        {ModelId::LinnetA, 0, 859, 767, SceneSource::Owned, 388, 168},
        {ModelId::LinnetB, 1, 0, 0, SceneSource::Owned, 1297, 1067},
        {ModelId::LinnetB, 0, 995, 935, SceneSource::Owned, 302, 132},
        // Half a turn, then top to bottom: a left-right mirror of the window.
        {ModelId::TanagerA, 0, 0, 0, SceneSource::Owned, 1161, 346},
        {ModelId::TanagerA, 0, 719, 507, SceneSource::Owned, 442, 853},
        {ModelId::TanagerB, 0, 0, 0, SceneSource::Owned, 1155, 360},
        {ModelId::TanagerB, 0, 711, 479, SceneSource::Owned, 444, 839},
        // 32 header rows; full: 3000 bytes from column 12, transposed, then top to bottom.
        {ModelId::KestrelA, 0, 0, 0, SceneSource::Owned, 3011, 32},
        {ModelId::KestrelA, 0, 3519, 0, SceneSource::Owned, 3011, 3551},
        {ModelId::KestrelA, 0, 0, 2999, SceneSource::Owned, 12, 32},
        {ModelId::KestrelA, 1, 0, 0, SceneSource::Owned, 1507, 32},
        {ModelId::KestrelA, 1, 1759, 1499, SceneSource::Owned, 8, 1791},
        // Output (r, c) = input (h - 1 - c, w - 1 - r); corners unlit; a 25-row band from w - 26.
        {ModelId::PloverC, 0, 0, 0, SceneSource::Owned, 2911, 4511},
        {ModelId::PloverC, 0, 4511, 2911, SceneSource::White, 0, 0},
        {ModelId::PloverC, 0, 2000, 2885, SceneSource::Owned, 26, 2511},
        {ModelId::PloverC, 0, 2000, 2886, SceneSource::White, 0, 0},
        {ModelId::PloverC, 0, 2000, 2910, SceneSource::White, 0, 0},
        {ModelId::PloverC, 0, 2000, 2911, SceneSource::Owned, 0, 2511},
        {ModelId::PloverC, 1, 0, 0, SceneSource::Owned, 831, 1551},
        {ModelId::PloverC, 1, 1000, 614, SceneSource::Owned, 217, 551},
        {ModelId::PloverC, 1, 1335, 614, SceneSource::White, 0, 0},   // raw row 216: unlit whole
        {ModelId::PloverC, 1, 1317, 614, SceneSource::White, 0, 0},   // raw row 234: first 616 bytes unlit
        {ModelId::PloverC, 1, 1317, 200, SceneSource::Owned, 631, 234},
        {ModelId::PloverC, 1, 1316, 614, SceneSource::Owned, 217, 235},
        // Preview: 12 rows down and 10 columns right, the first 13 rows white.
        {ModelId::PloverC, 2, 10, 13, SceneSource::Owned, 1454, 1503},
        {ModelId::PloverC, 2, 500, 12, SceneSource::White, 0, 0},
        {ModelId::PloverC, 2, 9, 400, SceneSource::Shared, 1055, 1494},
        // A quarter turn counter-clockwise: output (x, y) = input (row x, column w - 1 - y).
        {ModelId::PloverD, 0, 4511, 0, SceneSource::Owned, 2911, 4511},
        {ModelId::PloverD, 0, 0, 0, SceneSource::White, 0, 0},
        {ModelId::PloverD, 0, 3000, 2000, SceneSource::Owned, 911, 3000},
        // Preview: 10 columns left, the last 10 white.
        {ModelId::PloverD, 2, 1000, 300, SceneSource::Owned, 1155, 1010},
        {ModelId::PloverD, 2, 1494, 300, SceneSource::White, 0, 0},
        // PloverC's turn, then top to bottom.
        {ModelId::VireoB, 0, 0, 0, SceneSource::Owned, 0, 2143},
        {ModelId::VireoB, 0, 2143, 1535, SceneSource::Owned, 1535, 0},
        {ModelId::IrisLeft, 0, 0, 0, SceneSource::Owned, 639, 479},
        {ModelId::SiskinA, 0, 17, 5, SceneSource::Owned, 17, 474},
        {ModelId::Usb2111, 2, 700, 500, SceneSource::Owned, 700, 500},
        // Kestrel preview, 1456 x 1504 raw: KestrelB turns as PloverC, KestrelC and KestrelD take
        // output (r, c) = input (c, w - 1 - r); then every row moves 10 right, the first 10 white.
        {ModelId::KestrelB, 2, 10, 0, SceneSource::Owned, 1455, 1503},
        {ModelId::KestrelB, 2, 9, 700, SceneSource::White, 0, 0},
        {ModelId::KestrelB, 2, 500, 1430, SceneSource::White, 0, 0},
        {ModelId::KestrelC, 2, 510, 700, SceneSource::Owned, 755, 500},
        {ModelId::KestrelC, 2, 500, 1430, SceneSource::White, 0, 0},
        {ModelId::KestrelD, 2, 500, 1430, SceneSource::Owned, 25, 490},
        {ModelId::KestrelD, 1, 2000, 1000, SceneSource::Owned, 2000, 1000},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(std::string(Traits(c.model).name) + " mode " + std::to_string(c.mode) + " at " + std::to_string(c.x) +
                     "," + std::to_string(c.y));
        const SceneSource s = SourceOf(Traits(c.model), c.mode, c.x, c.y);
        EXPECT_EQ(s.kind, c.kind);
        if (c.kind != SceneSource::White) {
            EXPECT_EQ(std::make_pair(s.x, s.y), std::make_pair(c.dx, c.dy));
        }
    }
}

// The negative sensors send bright ridges on a dark ground; the decode turns them back.
TEST(RawLayout, NegativeSensorsSendTheInvertedScene) {
    for (ModelId id : {ModelId::SiskinB, ModelId::Finch}) {
        const ModelTraits& t = Traits(id);
        const ModeGeometry& g = Mode(t, 0);
        const GreyImage scene = RenderTestPattern(g.sceneWidth, g.sceneHeight, 3);
        const GreyImage delivered = DriverCopy(t, 0, EncodeRaw(t, 0, scene));
        const SceneSource src = SourceOf(t, 0, 300, 200);
        EXPECT_EQ(delivered.at(src.x, src.y), uint8_t(255 - scene.at(300, 200))) << t.name;
    }
}

TEST(Render, DeterministicPerSeed) {
    FingerScene s;
    s.platen.width = 400;
    s.platen.height = 300;
    s.platen.ppiX = s.platen.ppiY = 125;
    s.layout = FingerLayout::RightSlap;
    EXPECT_EQ(RenderFingers(s, 5).pixels, RenderFingers(s, 5).pixels);
    EXPECT_NE(RenderFingers(s, 5).pixels, RenderFingers(s, 6).pixels);
}

TEST(Render, PlatenBrightensWithExposureAndDarkensInTheCorners) {
    PlatenParams p;
    p.width = 320;
    p.height = 240;
    double last = -1;
    for (double e : {0.0, 10.0, 20.0, 30.0}) {  // below clipping
        p.exposure = e;
        const GreyImage img = RenderPlaten(p, 1);
        const double centre = Mean(img, 140, 100, 180, 140);
        EXPECT_GT(centre, last);
        EXPECT_NEAR(centre, PlatenLevel(p), 3.0);
        EXPECT_LT(Mean(img, 0, 0, 20, 20), centre);
        last = centre;
    }
    p.exposure = 40;
    p.dirty = true;
    const GreyImage dirty = RenderPlaten(p, 1);
    p.dirty = false;
    const GreyImage clean = RenderPlaten(p, 1);
    size_t darker = 0;
    for (size_t i = 0; i < clean.pixels.size(); ++i) darker += clean.pixels[i] > dirty.pixels[i] + 9;
    EXPECT_GT(darker, clean.pixels.size() / 50);
}

// Contacts are dark ridged regions where the layout puts them: four for a slap, two for
// thumbs, one for a single finger, and a roll contact that travels with the phase.
TEST(Render, FingerContactsSitWhereTheLayoutPutsThem) {
    FingerScene s;
    s.platen.width = 736;  // PloverA preview geometry at a quarter of the size
    s.platen.height = 460;
    s.platen.ppiX = 212.5;
    s.platen.ppiY = 150;
    s.platen.noise = 0;
    auto columnsTouched = [&](FingerLayout layout, double phase) {
        s.layout = layout;
        s.rollPhase = phase;
        const GreyImage img = RenderFingers(s, 9);
        const double level = PlatenLevel(s.platen);
        // Count separate runs of columns holding a dark pixel.
        int runs = 0;
        bool in = false;
        std::vector<int> starts;
        for (int x = 0; x < img.width; ++x) {
            bool dark = false;
            for (int y = 0; y < img.height && !dark; ++y) dark = img.at(x, y) < level * 0.5;
            if (dark && !in) ++runs, starts.push_back(x);
            in = dark;
        }
        return std::make_pair(runs, starts.empty() ? -1 : starts[0]);
    };
    EXPECT_EQ(columnsTouched(FingerLayout::None, 0).first, 0);
    EXPECT_EQ(columnsTouched(FingerLayout::RightSlap, 0).first, 4);
    EXPECT_EQ(columnsTouched(FingerLayout::LeftSlap, 0).first, 4);
    EXPECT_EQ(columnsTouched(FingerLayout::TwoThumbs, 0).first, 2);
    EXPECT_EQ(columnsTouched(FingerLayout::SingleFinger, 0).first, 1);
    EXPECT_LT(columnsTouched(FingerLayout::Roll, 0.0).second, columnsTouched(FingerLayout::Roll, 1.0).second);
}

TEST(Scenario, ParsesDevicesAndTimelines) {
    std::string error;
    auto sc = ParseScenario(
        "# two devices\n"
        "period-scale 0.5\n"
        "device a PloverA serial 77 pattern\n"
        "device b IrisRight period 20 sensor 0x1234\n"
        "at 100 a place right-slap\n"
        "frame 3 * dirty on\n"
        "frame 4 b eye off\n"
        "frame 5 a key 0x08\n"
        "frame 6 a set skin wet\n"
        "frame 6 a set lamp 0.25\n"
        "at 0 a set firmware 1104\n"
        "when /tmp/lift-now a lift\n",
        &error);
    ASSERT_TRUE(sc) << error;
    ASSERT_EQ(sc->devices.size(), 2u);
    EXPECT_EQ(sc->devices[0].config.serial, 77u);
    EXPECT_TRUE(sc->devices[0].config.testPattern);
    EXPECT_DOUBLE_EQ(sc->devices[1].config.framePeriodMs, 10.0);
    EXPECT_EQ(sc->devices[1].config.sensorType, 0x1234u);
    EXPECT_NEAR(sc->devices[0].config.framePeriodMs, Traits(ModelId::PloverA).framePeriodMs / 2, 1e-9);
    ASSERT_EQ(sc->devices[0].config.timeline.size(), 7u);
    EXPECT_EQ(sc->devices[0].config.timeline[6].whenFile, "/tmp/lift-now");
    EXPECT_EQ(sc->devices[0].config.timeline[6].action.kind, DeviceAction::Lift);
    EXPECT_FALSE(sc->devices[0].config.timeline[6].byFrame);
    EXPECT_EQ(sc->devices[0].config.timeline[0].whenFile, "");
    EXPECT_EQ(sc->devices[0].config.timeline[3].action.kind, DeviceAction::Set);
    EXPECT_EQ(sc->devices[0].config.timeline[3].action.name, "skin");
    EXPECT_EQ(sc->devices[0].config.timeline[3].action.x, double(SkinType::Wet));
    EXPECT_EQ(sc->devices[0].config.timeline[4].action.x, 0.25);
    EXPECT_EQ(sc->devices[0].config.timeline[5].action.name, "firmware");
    EXPECT_EQ(sc->devices[0].config.timeline[5].action.text, "1104");
    EXPECT_FALSE(sc->devices[0].config.timeline[0].byFrame);
    EXPECT_EQ(sc->devices[0].config.timeline[0].action.layout, FingerLayout::RightSlap);
    EXPECT_EQ(sc->devices[0].config.timeline[2].action.value, 0x08);
    EXPECT_EQ(sc->devices[1].config.timeline.size(), 2u);

    for (const auto& name : BuiltInScenarioNames()) EXPECT_TRUE(BuiltInScenario(name)) << name;
}

// A bad line is refused with its number and the word it is about, which the reason quotes as text: a
// byte outside printable ASCII escaped, a word longer than 128 bytes cut there with its length.
TEST(Scenario, RefusesBadLinesWithTheirNumber) {
    const std::string w128(128, 'w');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"device a Nightjar\n", "line 1: unknown model 'Nightjar'"},
        {"device a PloverA\nat x a lift\n", "line 2: bad time 'x'"},
        {"device a PloverA\nwhen /tmp/f a\n", "line 2: 'when' needs a value, a device and an action"},
        {"device a PloverA\nwhen /tmp/f b lift\n", "line 2: unknown device 'b'"},
        {"device a PloverA\nframe 2 b lift\n", "line 2: unknown device 'b'"},
        {"device a PloverA\nframe 2 a place palm\n", "line 2: unknown finger layout 'palm'"},
        {"device a PloverA\nframe 2 a key 300\n", "line 2: bad key value '300'"},
        {"device a PloverA\nframe 2 a dirty maybe\n", "line 2: expected on or off"},
        {"device a PloverA\nframe 2 a lift now\n", "line 2: 'lift' takes 0 argument(s)"},
        {"device a PloverA\ndevice a VireoA\n", "line 2: device name 'a' used twice"},
        {"device a PloverA\nwobble\n", "line 2: unknown statement 'wobble'"},
        {"period-scale 0\n", "line 1: bad period scale '0'"},
        {"period-scale 101\n", "line 1: bad period scale '101'"},
        {"period-scale\n", "line 1: 'period-scale' takes 1 argument(s)"},
        {"device a PloverA\nframe 2 a set gap wide\n", "line 2: bad value 'wide' for 'gap'"},
        {"device a PloverA\nframe 2 a set lamp 3\n", "line 2: bad value '3' for 'lamp'"},
        {"device a PloverA\nframe 2 a set colour 3\n", "line 2: unknown setting 'colour'"},
        {"device a PloverA\nframe 2 a set lamp\n", "line 2: 'set' takes 2 argument(s)"},
        {"device a PloverA\nat 0 a set firmware 12034\n", "line 2: bad value '12034' for 'firmware'"},
        {"# nothing\n", "line 1: no device"},
        {"", "empty scenario"},
        // A number that is negative, missing, too large or none at all: the word is named.
        {"device a PloverA\nframe -1 a lift\n", "line 2: bad frame '-1'"},
        {"device a PloverA\nframe a place single\n", "line 2: bad frame 'a'"},
        {"device a PloverA\nframe 99999999999999999999 a lift\n", "line 2: bad frame '99999999999999999999'"},
        {"device a PloverA\nframe 4000000001 a lift\n", "line 2: bad frame '4000000001'"},
        {"device a PloverA\nat inf a lift\n", "line 2: bad time 'inf'"},
        {"device a PloverA\nframe 5x a lift\n", "line 2: bad frame '5x'"},
        {"device a PloverA\nat -0.5 a lift\n", "line 2: bad time '-0.5'"},
        {"device a PloverA serial -1\n", "line 1: bad value '-1' for 'serial'"},
        {"device a PloverA period 4000000001\n", "line 1: bad value '4000000001' for 'period'"},
        {"device a PloverA timeout\n", "line 1: 'timeout' takes 1 argument(s)"},
        {"device a PloverA colour red\n", "line 1: bad device option 'colour'"},
        {"device a PloverA\nframe 2 a move 1 101\n", "line 2: bad distance '101'"},
        {"device a PloverA\nframe 2 a move -101 1\n", "line 2: bad distance '-101'"},
        {"device a PloverA\nframe 2 a roll 0\n", "line 2: bad frame count '0'"},
        {"device a PloverA\nframe 2 a roll 10001\n", "line 2: bad frame count '10001'"},
        {"device a PloverA\nframe 2 a set pressure 0.2\n", "line 2: bad value '0.2' for 'pressure'"},
        {"device l IrisLeft\nframe 1 l eye-at 0.5 1.6\n", "line 2: bad eye position '1.6'"},
        {"device l IrisLeft\nframe 1 l eye-at -0.6 0.5\n", "line 2: bad eye position '-0.6'"},
        {"device l IrisLeft\nframe 1 l eye-at 0.5 -0.6\n", "line 2: bad eye position '-0.6'"},
        {"device l IrisLeft\nframe 1 l eye-at 1.6 0.5\n", "line 2: bad eye position '1.6'"},
        {"device l IrisLeft\nframe 1 l distance 49\n", "line 2: bad distance '49'"},
        {"device l IrisLeft\nframe 1 l distance 3001\n", "line 2: bad distance '3001'"},
        {"device l IrisLeft\nframe 1 l head-roll -91\n", "line 2: bad angle '-91'"},
        // Words as text: escaped, cut.
        {"device a PloverA\n" + w128 + "\n", "line 2: unknown statement '" + w128 + "'"},
        {"device a PloverA\n" + w128 + "x\n", "line 2: unknown statement '" + w128 + "...' (129 bytes)"},
        {"device a PloverA\n" + std::string(100000, 'w') + "\n",
         "line 2: unknown statement '" + w128 + "...' (100000 bytes)"},
        {"device a PloverA\nframe 1 a \x01\x1b[2J\x7f\xff\\\n",
         "line 2: unknown action '\\x01\\x1B[2J\\x7F\\xFF\\\\'"},
        {"device a\0b PloverA\nframe 1 a lift\n"s, "line 2: unknown device 'a'"},
        {"device a PloverA\ndevice a\0b VireoA\ndevice a\0b VireoA\n"s, "line 3: device name 'a\\x00b' used twice"},
        // A byte-order mark is passed over only before the text.
        {"device a PloverA\n\xEF\xBB\xBFwobble\n", "line 2: unknown statement '\\xEF\\xBB\\xBFwobble'"},
        {"\xEF\xBB\xBF", "empty scenario"},
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        EXPECT_FALSE(ParseScenario(text, &error)) << text;
        EXPECT_EQ(error, expected) << text;
    }
    // The bounds themselves, and a byte-order mark before the text, are taken.
    for (const std::string text : {"frame 4000000000 a lift\nat 0 a lift\nat 4e9 a lift\n",
                                   "frame 0 a move -100 100\nframe 0 a roll 1\nframe 0 a roll 10000\n",
                                   "period-scale 100\nframe 0 a set pressure 0.3\nframe 0 a set pressure 1.6\n"
                                   "frame 0 a key 255\n"}) {
        std::string error;
        const auto sc = ParseScenario("device a PloverA serial 4000000000 period 0\n" + text, &error);
        ASSERT_TRUE(sc) << text << error;
        EXPECT_EQ(sc->devices[0].config.timeline.size(), 3u) << text;
    }
    std::string error;
    const auto iris = ParseScenario("\xEF\xBB\xBF" "device l IrisLeft\nframe 1 l eye-at -0.5 1.5\n"
                                    "frame 1 l distance 50\nframe 1 l distance 3000\nframe 1 l head-roll -90\n",
                                    &error);
    ASSERT_TRUE(iris) << error;
    EXPECT_EQ(iris->devices[0].name, "l");
    EXPECT_EQ(iris->devices[0].config.timeline.size(), 4u);
}

// A selector names a built-in scenario or a scenario file; what cannot be loaded says why, and a
// file's reason names the file with the line and the word, or says what the file is.
TEST(Scenario, LoadsBySelectorAndNamesTheFileOfAMistake) {
    const std::string prefix = ::testing::TempDir() + "sim-load-" + std::to_string(::getpid()) + "-";
    const std::string scene = "device s1 PloverA\nframe 0 s1 empty\nframe 40 s1 place right-slap\n";
    const std::string largest = "device a PloverA\n#" + std::string((1 << 20) - 19, '-') + "\n";
    ASSERT_EQ(largest.size(), size_t(1) << 20);
    struct Case {
        std::string file;  // "absent.txt" is not written, "folder" is made a directory
        std::string text;
        std::string expected;  // the error; empty: loaded
    };
    const std::vector<Case> cases = {
        {"lfit.txt", scene + "when /tmp/lift s1 lfit\ndevice left IrisLeft\n",
         "scenario file '" + prefix + "lfit.txt', line 4: unknown action 'lfit'"},
        {"none.txt", "# nothing\n", "scenario file '" + prefix + "none.txt', line 1: no device"},
        {"absent.txt", "", "cannot read scenario file '" + prefix + "absent.txt': No such file or directory"},
        {"largest.txt", largest, ""},
        {"larger.txt", largest + "\n", "scenario file '" + prefix + "larger.txt' too large"},
        {"good.txt", scene + "when /tmp/lift s1 lift\n", ""},
        {"marked.txt", "\xEF\xBB\xBF" + scene, ""},
        {"empty.txt", "", "scenario file '" + prefix + "empty.txt' is empty"},
        {"folder", "", "scenario file '" + prefix + "folder' is a directory"},
    };
    for (const Case& c : cases) {
        const std::string path = prefix + c.file;
        std::remove(path.c_str());
        if (c.file == "folder") ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        else if (c.file != "absent.txt") std::ofstream(path) << c.text;
        std::string error = "untouched";
        const auto sc = LoadScenario(path, &error);
        std::string opened = "untouched";
        const auto bus = OpenSimBus(path, &opened);
        if (c.expected.empty()) {
            ASSERT_TRUE(sc) << c.file << ": " << error;
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(sc->name, path);
            EXPECT_EQ(sc->devices[0].name, c.file == "largest.txt" ? "a" : "s1");
            ASSERT_TRUE(bus) << c.file << ": " << opened;
            EXPECT_TRUE(bus->Find(sc->devices[0].name)) << c.file;
        } else {
            EXPECT_FALSE(sc) << c.file;
            EXPECT_EQ(error, c.expected);
            EXPECT_FALSE(bus) << c.file;
            EXPECT_EQ(opened, c.expected);
        }
        std::remove(path.c_str());
    }
    std::string error;
    EXPECT_FALSE(LoadScenario("sim:nonsense", &error));
    EXPECT_EQ(error, "no built-in scenario 'nonsense'");
    EXPECT_FALSE(LoadScenario("sim:\x1b]0;x\a", &error));
    EXPECT_EQ(error, "no built-in scenario '\\x1B]0;x\\x07'");
    EXPECT_FALSE(LoadScenario("/no where~/\n" + std::string(200, 'd'), &error));
    EXPECT_EQ(error, "cannot read scenario file '/no where~/\\x0A" + std::string(200, 'd') + "': No such file or directory");
    error = "untouched";
    const auto iris = LoadScenario("sim:iris", &error);
    ASSERT_TRUE(iris);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(iris->name, "iris");
    EXPECT_EQ(iris->devices.size(), 2u);
}

// A path that cannot be read says the system's reason; a message names its file by the whole path,
// however long, and cuts only the words of the file's text that it quotes.
TEST(Scenario, APathThatCannotBeReadSaysWhy) {
    const std::string prefix = ::testing::TempDir() + "sim-why-" + std::to_string(::getpid()) + "-";
    const std::string plain = prefix + "plain.txt";
    std::ofstream(plain) << "device s1 PloverA\n";
    const std::string loop = prefix + "loop";
    std::remove(loop.c_str());
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    // A file name of 200 bytes and more, in a folder of such a name.
    const std::string longFolder = prefix + std::string(200, 'f');
    ::mkdir(longFolder.c_str(), 0700);
    const std::string longPath = longFolder + "/" + std::string(200, 'n') + "\x01.txt";
    const std::string w128(128, 'w');
    std::ofstream(longPath) << "device s1 PloverA\n" << w128 << "wobble\n";
    const std::string longQuoted = longFolder + "/" + std::string(200, 'n') + "\\x01.txt";
    struct Case {
        std::string path;
        std::string expected;
    };
    std::vector<Case> cases = {
        {plain + "/scene.txt", "cannot read scenario file '" + plain + "/scene.txt': Not a directory"},
        {loop, "cannot read scenario file '" + loop + "': Too many levels of symbolic links"},
        {prefix + "absent/scene.txt", "cannot read scenario file '" + prefix + "absent/scene.txt': No such file or directory"},
        {longPath + "/x", "cannot read scenario file '" + longQuoted + "/x': Not a directory"},
        {longPath, "scenario file '" + longQuoted + "', line 2: unknown statement '" + w128 + "...' (134 bytes)"},
        // A regular file whose reading fails: this program's memory, from address 0, which is no
        // one's.
        {"/proc/self/mem", "cannot read scenario file '/proc/self/mem': Input/output error"},
        // A path that only holds the word of a built-in scenario.
        {"xsim:iris", "cannot read scenario file 'xsim:iris': No such file or directory"},
    };
    // A folder that may not be searched, and a file that may not be read (root may do both).
    const std::string locked = prefix + "locked", sealed = prefix + "sealed.txt";
    ::mkdir(locked.c_str(), 0700);
    std::ofstream(locked + "/scene.txt") << "device s1 PloverA\n";
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    std::ofstream(sealed) << "device s1 PloverA\n";
    ASSERT_EQ(::chmod(sealed.c_str(), 0), 0);
    if (::geteuid() != 0) {
        cases.push_back({locked + "/scene.txt", "cannot read scenario file '" + locked + "/scene.txt': Permission denied"});
        cases.push_back({sealed, "cannot read scenario file '" + sealed + "': Permission denied"});
    }
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(LoadScenario(c.path, &error)) << c.path;
        EXPECT_EQ(error, c.expected);
        // As the one reader of a program tries it again and again.
        ScenarioReader reader(c.path);
        for (int tries = 0; tries < 2; ++tries) {
            error.clear();
            EXPECT_FALSE(reader.Load(&error));
            EXPECT_EQ(error, c.expected);
        }
    }
    ::chmod(locked.c_str(), 0700);
    std::remove((locked + "/scene.txt").c_str());
    ::rmdir(locked.c_str());
    std::remove(sealed.c_str());
    std::remove(longPath.c_str());
    ::rmdir(longFolder.c_str());
    std::remove(loop.c_str());
    std::remove(plain.c_str());
}

// Bytes this process has read so far, as the system counts them.
long long BytesRead() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        long long value = -1;
        io >> value;
        if (key == "rchar:") return value;
    }
    return -1;
}

// A pipe, as a shell's process substitution hands one on: its read end by its /dev/fd name.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    std::string Name() const { return "/dev/fd/" + std::to_string(read); }
    void CloseRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void CloseWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    bool Write(const std::string& text) const {
        return ::write(write, text.data(), text.size()) == ssize_t(text.size());
    }
};

// Only a regular file or a pipe is read, and never further than the limit and one byte: a device
// or a directory is refused by what it is and not read at all; a larger file or pipe is read no
// further; a pipe that no writer holds is read without waiting. A pipe's text can be read once.
TEST(Scenario, ReadsOnlyAFileOrAPipeAndNeverPastTheLimit) {
    // Reading more than the limit and one byte, and the odd count of the system's own reads.
    const long long most = (1 << 20) + 1 + (64 << 10);
    const std::string prefix = ::testing::TempDir() + "sim-kinds-" + std::to_string(::getpid()) + "-";
    std::string error;
    long long before = BytesRead();
    EXPECT_FALSE(LoadScenario("/dev/zero", &error));
    EXPECT_EQ(error, "scenario file '/dev/zero' is a character device");
    EXPECT_LT(BytesRead() - before, 64 << 10);

    // A file of 8 MiB (of zero bytes, a hole).
    const std::string large = prefix + "large.txt";
    {
        const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, 8 << 20), 0);
        ::close(fd);
    }
    before = BytesRead();
    EXPECT_FALSE(LoadScenario(large, &error));
    EXPECT_EQ(error, "scenario file '" + large + "' too large");
    EXPECT_LE(BytesRead() - before, most);
    std::remove(large.c_str());

    // A FIFO that nothing writes to: said at once, without the wait for a writer.
    const std::string fifo = prefix + "fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(LoadScenario(fifo, &error));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kScenarioPipeWait);
    EXPECT_EQ(error, "scenario file '" + fifo + "' is a pipe and nothing has been written to it");
    std::remove(fifo.c_str());

    // A pipe fed more than the limit and one byte: read to the limit and one byte and no further
    // (the rest stays in the pipe), then refused.
    const auto readWhileWritten = [](ScenarioReader& reader, std::atomic<bool>& written, std::string& error) {
        for (int tries = 0; tries < 60000 && !written; ++tries) {
            reader.Load(&error);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    {
        Pipe fed;
        const size_t rest = 1000;
        std::atomic<bool> written{false};
        std::thread writer([&] {
            EXPECT_TRUE(fed.Write(std::string(kScenarioFileLimit + 1 + rest, '#')));
            written = true;
        });
        ScenarioReader reader(fed.Name());
        readWhileWritten(reader, written, error);
        writer.join();
        fed.CloseWrite();
        EXPECT_FALSE(reader.Load(&error));
        EXPECT_EQ(error, "scenario file '" + fed.Name() + "' too large");
        ASSERT_EQ(::fcntl(fed.read, F_SETFL, O_NONBLOCK), 0);
        size_t left = 0;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fed.read, buffer, sizeof buffer)) > 0;) left += size_t(n);
        EXPECT_EQ(left, rest);
    }
    // A pipe that gives the limit exactly is whole only once its writer has closed it.
    {
        Pipe fed;
        std::atomic<bool> written{false};
        const std::string largest = "device a PloverA\n#" + std::string(kScenarioFileLimit - 19, '-') + "\n";
        std::thread writer([&] {
            EXPECT_TRUE(fed.Write(largest));
            written = true;
        });
        ScenarioReader reader(fed.Name());
        readWhileWritten(reader, written, error);
        writer.join();
        EXPECT_FALSE(reader.Load(&error));
        EXPECT_EQ(error, "scenario file '" + fed.Name() + "' is a pipe whose writer has not closed it");
        fed.CloseWrite();
        const auto sc = reader.Load(&error);
        ASSERT_TRUE(sc) << error;
        EXPECT_EQ(sc->devices[0].name, "a");
    }

    // A good scene given by a pipe whose writer has closed it; a pipe gives its text once.
    Pipe given;
    ASSERT_TRUE(given.Write("device s1 PloverA\ndevice left IrisLeft\n"));
    given.CloseWrite();
    const auto sc = LoadScenario(given.Name(), &error);
    ASSERT_TRUE(sc) << error;
    ASSERT_EQ(sc->devices.size(), 2u);
    EXPECT_EQ(sc->devices[1].name, "left");
    EXPECT_EQ(sc->name, given.Name());
    EXPECT_FALSE(LoadScenario(given.Name(), &error));
    EXPECT_EQ(error, "scenario file '" + given.Name() + "' is a pipe and nothing has been written to it");
}

// A reader tried again and again reads a pipe as far as its writer has written, and once the writer
// has closed it, keeps what it gave: the scene, or the reason it cannot be loaded, at every try.
// A scene file is read once it loads: later tries take the text it gave, whatever the file holds
// then. A file with a mistake is read again at each try, so that one put right is found.
TEST(Scenario, AReaderReadsAFileOnceItLoads) {
    const std::string path = ::testing::TempDir() + "sim-reader-" + std::to_string(::getpid()) + "-file.txt";
    const std::string file = "scenario file '" + path + "'";
    std::ofstream(path, std::ios::trunc) << "device s1 PloverA\nwobble\n";
    ScenarioReader reader(path);
    std::string error;
    EXPECT_FALSE(reader.Load(&error));
    EXPECT_EQ(error, file + ", line 2: unknown statement 'wobble'");
    std::ofstream(path, std::ios::trunc) << "device s1 PloverA\n";
    auto sc = reader.Load(&error);
    ASSERT_TRUE(sc) << error;
    ASSERT_EQ(sc->devices.size(), 1u);
    std::ofstream(path, std::ios::trunc) << "device s1 PloverA\ndevice v VireoA\nwobble\n";
    sc = reader.Load(&error);
    ASSERT_TRUE(sc) << error;
    EXPECT_EQ(sc->devices.size(), 1u) << "the file was read again";
    std::remove(path.c_str());
}

TEST(Scenario, AReaderKeepsWhatAPipeGave) {
    const std::string fifo = ::testing::TempDir() + "sim-reader-" + std::to_string(::getpid()) + "-fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = "scenario file '" + fifo + "'";
    const std::string scene = "device s1 PloverA\nframe 0 s1 empty\n";
    ScenarioReader reader(fifo);
    std::string error;
    for (int tries = 0; tries < 2; ++tries) {
        EXPECT_FALSE(reader.Load(&error));
        EXPECT_EQ(error, file + " is a pipe and nothing has been written to it");
    }
    // The reader holds the FIFO open: a writer's open does not wait.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_FALSE(reader.Load(&error));
    EXPECT_EQ(error, file + " is a pipe and nothing has been written to it");
    ASSERT_EQ(::write(writer, scene.data(), 10), 10);
    EXPECT_FALSE(reader.Load(&error));
    EXPECT_EQ(error, file + " is a pipe whose writer has not closed it");
    ASSERT_EQ(::write(writer, scene.data() + 10, scene.size() - 10), ssize_t(scene.size() - 10));
    EXPECT_FALSE(reader.Load(&error));
    EXPECT_EQ(error, file + " is a pipe whose writer has not closed it");
    ::close(writer);
    for (int tries = 0; tries < 3; ++tries) {
        error = "untouched";
        const auto sc = reader.Load(&error);
        ASSERT_TRUE(sc) << error;
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(sc->name, fifo);
        ASSERT_EQ(sc->devices.size(), 1u);
        EXPECT_EQ(sc->devices[0].name, "s1");
        EXPECT_EQ(sc->devices[0].config.timeline.size(), 1u);
    }
    std::remove(fifo.c_str());

    // A pipe whose scene has a mistake gives its reason at every try.
    Pipe given;
    ASSERT_TRUE(given.Write("device s1 PloverA\nwobble\n"));
    given.CloseWrite();
    ScenarioReader mistaken(given.Name());
    for (int tries = 0; tries < 3; ++tries) {
        EXPECT_FALSE(mistaken.Load(&error));
        EXPECT_EQ(error, "scenario file '" + mistaken.Selector() + "', line 2: unknown statement 'wobble'");
    }
}

// A program whose standard input is closed gets descriptor 0 for the pipe it opens next: the reader
// reads it as any other, keeps it open from one try to the next, and closes it when it is done.
TEST(Scenario, APipeOnDescriptorZeroIsReadAsAnyOther) {
    const std::string fifo = ::testing::TempDir() + "sim-zero-" + std::to_string(::getpid()) + "-fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string scene = "device s1 PloverA\n";
    const int input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);  // the standard input, put back at the end
    ASSERT_GE(input, 0);
    ::close(0);
    struct stat st {};
    std::string error;
    bool loaded = false;
    {
        ScenarioReader reader(fifo);
        EXPECT_FALSE(reader.Load(&error));
        EXPECT_EQ(error, "scenario file '" + fifo + "' is a pipe and nothing has been written to it");
        EXPECT_TRUE(::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO is not on descriptor 0";
        // The reader holds the FIFO open: the writer's open does not wait.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GT(writer, 0);
        EXPECT_EQ(::write(writer, scene.data(), scene.size()), ssize_t(scene.size()));
        ::close(writer);
        loaded = bool(reader.Load(&error));
        EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "the pipe stays open once read";
    }
    bool closed = ::fcntl(0, F_GETFD) == -1;
    // A reader that goes while it holds the pipe closes it.
    {
        ScenarioReader idle(fifo);
        idle.Load(nullptr);
        EXPECT_TRUE(::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO is not on descriptor 0";
    }
    closed = closed && ::fcntl(0, F_GETFD) == -1;
    ::dup2(input, 0);
    ::close(input);
    std::remove(fifo.c_str());
    EXPECT_TRUE(loaded) << error;
    EXPECT_TRUE(closed) << "descriptor 0 is left open";
}

// Whether thread `task` of this process waits in an open(), as a writer's open of a FIFO waits for
// a reader (the system shows a thread's call only while it waits in it).
bool WaitsInOpen(pid_t task) {
    std::ifstream call("/proc/self/task/" + std::to_string(task) + "/syscall");
    long number = -1;
    if (!(call >> number)) return false;
#ifdef SYS_open
    if (number == SYS_open) return true;
#endif
    return number == SYS_openat;
}

// A pipe that a writer holds is read until the writer has closed it, waiting for that, as a
// program started with its writer needs: a FIFO whose writer opened it first (`printf ... > fifo
// &`, which waits in its open until a reader comes and only then writes), one whose writer comes
// after a try found none, a process substitution whose producer takes a while, a scene written in
// parts. The wait is bounded: a writer that holds the pipe and does not close it is waited on for
// kScenarioPipeWait, all tries together; later tries read it without waiting, and its scene comes
// once it has closed it.
TEST(Scenario, APipeThatAWriterHoldsIsReadToItsEnd) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const std::string scene = "device s1 PloverA\nframe 0 s1 empty\ndevice left IrisLeft\n";
    const std::string head = scene.substr(0, 20);
    const std::string nothing = " is a pipe and nothing has been written to it";
    enum class Writer {
        WaitsInOpen,  // a FIFO whose writer waits in its open before the reader opens it
        ComesLater,   // a FIFO that the reader tries (and holds open) longer than the wait before
                      // its writer opens it
        HoldsAPipe,   // a pipe, by its /dev/fd name, whose writer holds it from the start
    };
    struct Write {
        std::chrono::milliseconds after;  // the writer's pause before it
        std::string text;
    };
    struct Case {
        const char* what;
        Writer writer;
        std::vector<Write> writes;
        bool closes;           // then the writer closes it; else it holds it until the reader has
                               // said why it has no scene, and then writes the rest and closes it
        std::string expected;  // why the reader has no scene, after the path; empty: the scene
    };
    const std::vector<Case> cases = {
        {"a FIFO whose writer waits in its open", Writer::WaitsInOpen, {{0ms, scene}}, true, ""},
        {"a FIFO whose writer waits in its open and then takes a while", Writer::WaitsInOpen, {{500ms, scene}}, true, ""},
        {"a FIFO whose writer comes after a try and takes a while", Writer::ComesLater, {{500ms, scene}}, true, ""},
        {"a producer that takes a while", Writer::HoldsAPipe, {{500ms, scene}}, true, ""},
        {"a scene written in two parts", Writer::HoldsAPipe, {{0ms, head}, {500ms, scene.substr(head.size())}}, true, ""},
        {"a FIFO whose writer writes nothing", Writer::WaitsInOpen, {}, false, nothing},
        {"a writer that does not close", Writer::HoldsAPipe, {{0ms, head}}, false, " is a pipe whose writer has not closed it"},
    };
    const std::string fifo = ::testing::TempDir() + "sim-held-" + std::to_string(::getpid()) + "-fifo";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe pipe;
        std::remove(fifo.c_str());
        if (c.writer != Writer::HoldsAPipe) {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        }
        const std::string name = c.writer == Writer::HoldsAPipe ? pipe.Name() : fifo;
        ScenarioReader reader(name);
        std::string error;
        if (c.writer == Writer::ComesLater) {
            // No writer: said at once. The wait is counted from the try that finds a writer.
            const auto tried = Clock::now();
            EXPECT_FALSE(reader.Load(&error));
            EXPECT_LT(Clock::now() - tried, kScenarioPipeWait);
            EXPECT_EQ(error, "scenario file '" + name + "'" + nothing);
            while (Clock::now() - tried <= kScenarioPipeWait) std::this_thread::sleep_for(10ms);
        }
        std::atomic<pid_t> task{0};
        std::atomic<bool> opened{false};
        std::mutex mutex;
        std::condition_variable cv;
        bool answered = false;
        std::thread writer([&] {
            int fd = pipe.write;
            if (c.writer != Writer::HoldsAPipe) {
                task = ::gettid();
                fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_GE(fd, 0);
                opened = true;
            }
            size_t written = 0;
            for (const Write& w : c.writes) {
                std::this_thread::sleep_for(w.after);
                EXPECT_EQ(::write(fd, w.text.data(), w.text.size()), ssize_t(w.text.size()));
                written += w.text.size();
            }
            if (!c.closes) {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return answered; });
                EXPECT_EQ(::write(fd, scene.data() + written, scene.size() - written), ssize_t(scene.size() - written));
            }
            if (c.writer != Writer::HoldsAPipe) ::close(fd);
            else pipe.CloseWrite();
        });
        const auto start = Clock::now();
        if (c.writer == Writer::WaitsInOpen) {
            while (!(task != 0 && WaitsInOpen(task)) && Clock::now() - start < 60s) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(task != 0 && WaitsInOpen(task)) << "the writer is not waiting in its open";
        } else if (c.writer == Writer::ComesLater) {
            while (!opened && Clock::now() - start < 60s) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(opened) << "the writer's open waits, though the reader holds the FIFO open";
        }
        const auto asked = Clock::now();
        auto sc = reader.Load(&error);
        const auto waited = Clock::now() - asked;
        if (c.expected.empty()) {
            EXPECT_TRUE(sc) << error;
        } else {
            EXPECT_FALSE(sc);
            EXPECT_EQ(error, "scenario file '" + name + "'" + c.expected);
            EXPECT_GE(waited, kScenarioPipeWait);
            EXPECT_LT(waited, 10 * kScenarioPipeWait);
            // The wait is spent: a later try says the same without waiting.
            const auto again = Clock::now();
            EXPECT_FALSE(reader.Load(&error));
            EXPECT_LT(Clock::now() - again, kScenarioPipeWait);
            EXPECT_EQ(error, "scenario file '" + name + "'" + c.expected);
        }
        {
            std::lock_guard lock(mutex);
            answered = true;
        }
        cv.notify_all();
        writer.join();
        // The writer has closed the pipe: its scene comes, and is kept for every later try.
        for (int tries = 0; tries < 2; ++tries) {
            sc = reader.Load(&error);
            ASSERT_TRUE(sc) << error;
            ASSERT_EQ(sc->devices.size(), 2u);
            EXPECT_EQ(sc->devices[1].name, "left");
        }
    }
    std::remove(fifo.c_str());
}

// A writer that writes the scene in pieces, with pauses between them, on a schedule drawn from the
// run's seed, the reader trying from the start: whatever the schedule, within the wait, the first
// try reads the scene whole.
TEST(Scenario, APipeWrittenInPiecesAtRandomIsReadWhole) {
    const std::string scene = "device s1 PloverA\nframe 0 s1 empty\ndevice left IrisLeft\n";
    const int seed = ::testing::UnitTest::GetInstance()->random_seed();
    std::mt19937 random(seed);
    for (int round = 0; round < 8; ++round) {
        // Up to four pieces, each after a pause of up to 100 ms: a fifth of the wait in all.
        std::vector<size_t> cuts = {0, scene.size()};
        for (int n = std::uniform_int_distribution<int>(0, 3)(random); n > 0; --n)
            cuts.push_back(std::uniform_int_distribution<size_t>(1, scene.size() - 1)(random));
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
        for (size_t i = 0; i + 1 < cuts.size(); ++i)
            pieces.emplace_back(std::uniform_int_distribution<int>(0, 100)(random), scene.substr(cuts[i], cuts[i + 1] - cuts[i]));
        Pipe pipe;
        std::thread writer([&] {
            for (const auto& [pause, piece] : pieces) {
                std::this_thread::sleep_for(pause);
                EXPECT_EQ(::write(pipe.write, piece.data(), piece.size()), ssize_t(piece.size()));
            }
            pipe.CloseWrite();
        });
        ScenarioReader reader(pipe.Name());
        std::string error;
        const auto sc = reader.Load(&error);
        writer.join();
        ASSERT_TRUE(sc) << "seed " << seed << ", round " << round << ", " << pieces.size() << " pieces: " << error;
        ASSERT_EQ(sc->devices.size(), 2u);
    }
}

// Reads bulk data from a device as the driver would, for checking what the device sends.
struct BulkReader {
    explicit BulkReader(std::shared_ptr<SimDevice> d) : dev(std::move(d)) {}
    std::shared_ptr<SimDevice> dev;
    std::vector<uint8_t> buffer;
    std::shared_ptr<usb::Transfer> t = std::make_shared<usb::Transfer>();
    bool ReadFrame(size_t bytes) {
        buffer.assign(bytes, 0);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        t->kind = usb::TransferKind::BulkIn;
        t->buffer = buffer.data();
        t->length = uint32_t(bytes);
        t->completion = [&](usb::Transfer&) {
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        };
        if (dev->Submit(t) != usb::TransferStatus::Success) return false;
        std::unique_lock lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return t->status == usb::TransferStatus::Success;
        lock.unlock();
        dev->Cancel(t);
        lock.lock();
        cv.wait(lock, [&] { return done; });
        return false;
    }
    void Command(uint8_t request, std::vector<uint8_t> data = {}) {
        auto c = std::make_shared<usb::Transfer>();
        c->setup = {usb::kTypeVendor, request, 0, 0, uint16_t(data.size())};
        c->buffer = data.data();
        c->length = uint32_t(data.size());
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        c->completion = [&](usb::Transfer&) {
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        };
        ASSERT_EQ(dev->Submit(c), usb::TransferStatus::Success);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
};

TEST(SimDevice, TimelineKeyedToFramesChangesTheScene) {
    DeviceConfig c;
    c.model = ModelId::VireoA;
    c.framePeriodMs = 5;
    c.timeline.push_back({true, 2, {DeviceAction::Place, FingerLayout::SingleFinger}});
    auto dev = SimDevice::Create(c);
    BulkReader r(dev);
    r.Command(platform::usb::tessik::kReqStartCapture);
    const size_t bytes = 1600 * 1200;
    std::vector<double> means;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(r.ReadFrame(bytes));
        GreyImage d(1600, 1200);
        d.pixels = r.buffer;
        const GreyImage s = LibraryDecode(dev->traits(), 0, d);
        means.push_back(Mean(s, 600, 350, 900, 600));
    }
    EXPECT_NEAR(means[0], means[1], 2.0);
    EXPECT_LT(means[3], means[0] - 20);  // the finger is down from the third frame on
}

// An action keyed to a file fires once the file exists, however long that takes, and only then.
TEST(SimDevice, ActionKeyedToAFileFiresOnceTheFileExists) {
    const std::string file = ::testing::TempDir() + "sim-when-" + std::to_string(::getpid());
    std::remove(file.c_str());
    DeviceConfig c;
    c.model = ModelId::PloverC;
    c.timeline.push_back({false, 0, {DeviceAction::Set, FingerLayout::None, 0, 0, 0, true, 0, "firmware", "11"}, file});
    auto dev = SimDevice::Create(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dev->DeviceText()[13], '2');  // the model's own firmware text, 1203
    std::ofstream(file) << "now\n";
    std::array<uint8_t, 24> text{};
    for (int i = 0; i < 2500 && (text = dev->DeviceText())[13] != '1'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(text[13], '1');
    std::remove(file.c_str());
}

// The firmware knob rewrites the four firmware bytes of the device text and nothing else.
TEST(SimDevice, FirmwareKnobRewritesTheHardwareWord) {
    DeviceConfig c;
    c.model = ModelId::PloverC;
    c.serial = 4242;
    c.timeline.push_back({false, 0, {DeviceAction::Set, FingerLayout::None, 0, 0, 0, true, 0, "firmware", "11"}});
    auto dev = SimDevice::Create(c);
    const auto before = MakeDeviceText(Traits(ModelId::PloverC), 4242, PackDate(2024, 5, 14), PackDate(2024, 6, 3));
    ASSERT_EQ(std::string(before.begin() + 12, before.begin() + 16), "1203");
    std::array<uint8_t, 24> text{};
    for (int i = 0; i < 500 && (text = dev->DeviceText())[13] != '1'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto expected = before;
    expected[12] = '1', expected[13] = '1', expected[14] = 0, expected[15] = 0;
    EXPECT_EQ(text, expected);
}

// The exposure register and the lamp knob reach the rendered sensor; the mode's frame period
// paces the stream.
TEST(SimDevice, ExposureRegisterAndLampReachTheSensor) {
    DeviceConfig c;
    c.model = ModelId::VireoA;
    c.framePeriodMs = 5;
    c.timeline.push_back({true, 6, {DeviceAction::Set, FingerLayout::None, 0, 0, 0, true, 0, "lamp"}});
    c.timeline.back().action.x = 0.5;
    auto dev = SimDevice::Create(c);
    BulkReader r(dev);
    auto centre = [&] {
        EXPECT_TRUE(r.ReadFrame(1600 * 1200));
        GreyImage d(1600, 1200);
        d.pixels = r.buffer;
        const GreyImage s = LibraryDecode(dev->traits(), 0, d);
        return Mean(s, 650, 400, 850, 550);
    };
    // Exposure 20 from the start: one byte written with the vendor request.
    auto set = std::make_shared<usb::Transfer>();
    uint8_t value = 20;
    set->setup = {usb::kTypeVendor, platform::usb::tessik::kReqSetExposure, 0, 0, 1};
    set->buffer = &value;
    set->length = 1;
    std::atomic<bool> done{false};
    set->completion = [&](usb::Transfer&) { done = true; };
    ASSERT_EQ(dev->Submit(set), usb::TransferStatus::Success);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.Command(platform::usb::tessik::kReqStartCapture);
    PlatenParams p;
    p.base = dev->traits().platenBase;
    p.gain = dev->traits().platenGain;
    p.exposure = 20;
    EXPECT_NEAR(centre(), SensorLevel(p, 1.0), 3);
    for (int i = 0; i < 8; ++i) centre();  // past frame 6 and the frames already rendered
    p.lamp = 0.5;
    EXPECT_NEAR(centre(), SensorLevel(p, 1.0), 3);
}

// The iris unit streams the renderer's eye for its subject and script, with the LED levels it
// was set to: each frame matches the noiseless render of the scene it was in, in script order.
TEST(SimDevice, IrisUnitStreamsTheScriptedEye) {
    DeviceConfig c;
    c.model = ModelId::IrisLeft;
    c.framePeriodMs = 5;
    c.subject = 3;
    DeviceAction at{DeviceAction::EyeAt};
    at.x = 0.4, at.y = 0.55;
    DeviceAction roll{DeviceAction::HeadRoll};
    roll.x = 6;
    DeviceAction off{DeviceAction::Eye};
    off.on = false;
    c.timeline = {{true, 0, at}, {true, 3, roll}, {true, 6, off}};
    auto dev = SimDevice::Create(c);
    BulkReader r(dev);
    r.Command(platform::usb::tessik::kReqSetLed, {120, 1, 0, 0});
    r.Command(platform::usb::tessik::kReqSetLed, {120, 2, 0, 0});
    r.Command(platform::usb::tessik::kReqStartCapture);
    EyeSceneParams scene;
    scene.subjectSeed = 3;
    scene.exposure = 40;  // the power-on exposure register
    scene.red1 = scene.red2 = 120;
    scene.noise = 0;
    scene.centreX = 0.4, scene.centreY = 0.55;
    std::vector<GreyImage> states;
    states.push_back(RenderEyeFrame(scene).image);
    scene.headRollDeg = 6;
    states.push_back(RenderEyeFrame(scene).image);
    scene.eyePresent = false;
    states.push_back(RenderEyeFrame(scene).image);
    const ModelTraits& traits = dev->traits();
    std::vector<int> seen;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(r.ReadFrame(640 * 480));
        GreyImage d(640, 480);
        d.pixels = r.buffer;
        const GreyImage upright = LibraryDecode(traits, 0, d);
        int best = -1;
        for (size_t k = 0; k < states.size(); ++k) {
            double diff = 0;
            int n = 0;
            for (int y = 0; y < 480; y += 3)
                for (int x = 0; x < 640; x += 3)
                    if (!IsReservedScenePixel(traits, 0, x, y)) diff += std::abs(upright.at(x, y) - states[k].at(x, y)), ++n;
            if (diff / n < 3.5) best = int(k);  // sensor noise of sigma 2.5 alone
        }
        ASSERT_GE(best, 0) << "frame " << i << " matches no scripted scene";
        if (seen.empty() || seen.back() != best) seen.push_back(best);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(Scenario, IrisActionsParseAndRefuseBadValues) {
    std::string error;
    auto sc = ParseScenario(
        "device l IrisLeft subject 9\n"
        "frame 1 l eye-at 0.3 0.6\n"
        "frame 2 l distance 320\n"
        "frame 3 l blink 5\n"
        "frame 4 l look-away on\n"
        "frame 5 l head-roll -7.5\n",
        &error);
    ASSERT_TRUE(sc) << error;
    const auto& tl = sc->devices[0].config.timeline;
    ASSERT_EQ(tl.size(), 5u);
    EXPECT_EQ(sc->devices[0].config.subject, 9u);
    EXPECT_EQ(tl[0].action.kind, DeviceAction::EyeAt);
    EXPECT_DOUBLE_EQ(tl[0].action.y, 0.6);
    EXPECT_EQ(tl[1].action.kind, DeviceAction::Distance);
    EXPECT_DOUBLE_EQ(tl[1].action.x, 320);
    EXPECT_EQ(tl[2].action.frames, 5);
    EXPECT_TRUE(tl[3].action.on);
    EXPECT_DOUBLE_EQ(tl[4].action.x, -7.5);
    for (const char* bad : {"frame 1 l eye-at 2 0.5", "frame 1 l distance 10", "frame 1 l head-roll 91",
                            "frame 1 l blink 0", "frame 1 l look-away maybe", "frame 1 l eye-at 0.5"}) {
        EXPECT_FALSE(ParseScenario(std::string("device l IrisLeft\n") + bad + "\n", &error)) << bad;
    }
}

// The arrivals (true) and removals (false) the bus reports, in order.
class BusChanges {
public:
    explicit BusChanges(SimBus& bus) {
        bus.SetChangeHandler([this](std::shared_ptr<usb::Transport>, bool arrived) {
            std::lock_guard lock(mutex_);
            changes_.push_back(arrived);
            changed_.notify_all();
        });
    }
    // The changes once `count` have come, or when `within` has passed.
    std::vector<bool> WaitFor(size_t count, std::chrono::seconds within) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return changes_.size() >= count; });
        return changes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> changes_;
};

// A frame read that fails once the device goes (an unplug ends it), begun on a thread of its own:
// returns once the read is pending, however late that thread starts.
std::thread PendingFrameRead(BulkReader& r) {
    std::thread reader([&r] { EXPECT_FALSE(r.ReadFrame(640 * 480)); });
    for (int i = 0; i < 5000 && !r.t->pending; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(r.t->pending);
    return reader;
}

TEST(SimDevice, UnplugEndsPendingTransfersAndNotifies) {
    auto bus = std::make_shared<SimBus>();
    BusChanges changes(*bus);
    DeviceConfig c;
    c.model = ModelId::IrisLeft;
    auto dev = bus->Add(c);
    EXPECT_NE(dev->Location().find("irisl"), std::string::npos);
    std::atomic<bool> removed{false};
    dev->SetRemovalHandler([&] { removed = true; });
    BulkReader r(dev);
    std::thread reader = PendingFrameRead(r);
    dev->Unplug();
    reader.join();
    EXPECT_EQ(r.t->status, usb::TransferStatus::NoDevice);
    changes.WaitFor(1, std::chrono::seconds(5));
    EXPECT_TRUE(removed);
    EXPECT_TRUE(bus->Devices().empty());
    EXPECT_EQ(dev->Submit(std::make_shared<usb::Transfer>()), usb::TransferStatus::NoDevice);
    dev->Replug();
    EXPECT_EQ(changes.WaitFor(2, std::chrono::seconds(5)), (std::vector<bool>{false, true}));
    EXPECT_EQ(bus->Devices().size(), 1u);
}

// A scanner unplugged and plugged in again at once (a user's quick replug, or the device thread
// late on a busy machine): the host still hears of the unplug, before the device's return. The two
// actions come in one pass of the timeline, so the device thread sees the device plugged in again
// before it could tell the unplug: the transfer pending at the unplug ends with NoDevice, the
// removal handler of the host's device is called, and the bus reports the device gone and back.
TEST(SimDevice, AReplugAtOnceAfterAnUnplugStillTellsTheUnplug) {
    const std::string file =
        (std::filesystem::temp_directory_path() / ("tessik-sim-replug-" + std::to_string(getpid()))).string();
    std::filesystem::remove(file);
    std::string error;
    auto sc = ParseScenario("device s1 IrisLeft\nwhen " + file + " s1 unplug\nwhen " + file + " s1 replug\n", &error);
    ASSERT_TRUE(sc) << error;
    auto bus = std::make_shared<SimBus>();
    BusChanges changes(*bus);
    auto dev = bus->Add(sc->devices[0].config);
    std::atomic<bool> removed{false};
    dev->SetRemovalHandler([&] { removed = true; });
    BulkReader r(dev);
    std::thread reader = PendingFrameRead(r);
    std::ofstream(file) << "now\n";
    reader.join();
    std::filesystem::remove(file);
    EXPECT_EQ(r.t->status, usb::TransferStatus::NoDevice);
    EXPECT_EQ(changes.WaitFor(2, std::chrono::seconds(20)), (std::vector<bool>{false, true}));
    EXPECT_TRUE(removed);
    EXPECT_TRUE(dev->IsAttached());
    EXPECT_EQ(bus->Devices().size(), 1u);
}

}  // namespace
