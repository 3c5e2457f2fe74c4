// The scanner base class's routines that need no camera: capability table, scaling, orientation,
// keystone copy-out, the algorithm-call mapping and the SR3 stand-in; and the wait for what must
// come of the tests on simulated scanners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "Detailer.h"
#include "KeystoneReference.h"
#include "TestScanner.h"

using scannertest::TestModel;

namespace {

// Deterministic bytes without structure: a pixel taken from the wrong place shows.
std::vector<uint8_t> Noise(int w, int h, uint32_t seed) {
    std::vector<uint8_t> v(size_t(w) * h);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& p : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p = uint8_t(x >> 24);
    }
    return v;
}

std::vector<uint8_t> Ramp(int w, int h) {
    std::vector<uint8_t> v(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[size_t(y) * w + x] = uint8_t((x * 7 + y * 13) & 0xFF);
    return v;
}

}  // namespace

TEST(ScannerBase, StreamCapabilityTableByScannerType) {
    struct Case {
        int type, index, w, h, match;
    } cases[] = {
        {602, 0, 2912, 4512, 1}, {602, 1, 2144, 1536, 1}, {602, 2, 1456, 1504, 1}, {602, 0, 2944, 1840, 0},
        {503, 0, 3024, 3584, 1}, {503, 1, 1520, 1792, 1}, {503, 2, 1456, 1504, 0}, {503, 0, 2944, 1840, 0},
        {502, 0, 2944, 1840, 1}, {502, 0, 2912, 4512, 1}, {401, 0, 1600, 1200, 1}, {402, 0, 1536, 2144, 1},
        {306, 0, 640, 480, 1},   {502, 1, 1408, 880, 1},  {601, 1, 832, 1552, 1},  {502, 2, 1456, 1504, 1},
        {502, 1, 2944, 1840, 0}, {502, 2, 1472, 920, 0},  {502, 3, 1456, 1504, 0}, {502, 0, 1408, 880, 0},
    };
    TestModel m;
    for (const Case& c : cases) {
        m.m_nScannerType = c.type;
        EXPECT_EQ(m.MatchStreamCaps(c.index, c.w, c.h), c.match) << c.type << " " << c.index << " " << c.w << "x" << c.h;
    }
}

TEST(ScannerBase, ImageTypePredicates) {
    for (int t = -1; t <= 34; ++t) {
        EXPECT_EQ(IsRollImageType(t), t == 0 || t == 5 || t == 6 || (t >= 15 && t <= 22)) << t;
        EXPECT_EQ(IsSingleFlatImageType(t), t == 1 || (t >= 23 && t <= 32)) << t;
        EXPECT_EQ(IsFlatImageType(t), (t >= 1 && t <= 4) || (t >= 23 && t <= 32)) << t;
        EXPECT_EQ(IsHandImageType(t), t >= 7 && t <= 14) << t;
        EXPECT_EQ(IsSlapImageType(t), t == 2 || t == 3) << t;
        EXPECT_EQ(IsThumbsImageType(t), t == 4) << t;
    }
    for (int t : {301, 302, 303, 304, 305, 306, 401, 402, 801}) EXPECT_TRUE(IsSingleFingerScannerType(t)) << t;
    for (int t : {300, 307, 400, 403, 501, 502, 503, 601, 602, 800, 802}) EXPECT_FALSE(IsSingleFingerScannerType(t)) << t;
}

TEST(ScannerBase, PreviewScaleIsNearestNeighbourAndSkipsEmptyOutput) {
    TestModel m;
    const auto src = Ramp(7, 5);
    std::vector<uint8_t> dst(3 * 2, 0xEE);
    m.PreviewScaleImage(7, 5, src.data(), 3, 2, dst.data());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(dst[size_t(y) * 3 + x], src[size_t(y * 5 / 2) * 7 + x * 7 / 3]) << x << "," << y;
    uint8_t one = 0;
    m.PreviewScaleImage(7, 5, src.data(), 1, 1, &one);
    EXPECT_EQ(one, src[0]);
    std::vector<uint8_t> untouched(4, 0xEE);
    m.PreviewScaleImage(7, 5, src.data(), 0, 2, untouched.data());
    m.PreviewScaleImage(7, 5, src.data(), 2, 0, untouched.data());
    EXPECT_EQ(untouched, std::vector<uint8_t>(4, 0xEE));
}

// Output (x, y) takes source pixel (x * sw / dw, y * sh / dh), in place (the models' decode) as well
// as into another buffer: halving (the PloverA preview) on widths that leave part of a row past
// whole groups of pixels, a quarter (the KestrelA preview) and a factor just above two.
TEST(ScannerBase, PreviewScaleOfWideRowsTakesTheNearestPixelsInPlaceAndOut) {
    TestModel m;
    struct Case {
        int sw, dw;
    } cases[] = {{2, 1}, {30, 15}, {32, 16}, {34, 17}, {74, 37}, {2944, 1472}, {160, 40}, {75, 37}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sw);
        const int sh = 6, dh = 3;
        const auto src = Noise(c.sw, sh, uint32_t(c.dw) + 1000);
        std::vector<uint8_t> expected(size_t(c.dw) * dh);
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < c.dw; ++x)
                expected[size_t(y) * c.dw + x] = src[size_t(y * sh / dh) * c.sw + size_t(x) * c.sw / c.dw];
        auto inPlace = src;
        m.PreviewScaleImage(c.sw, sh, inPlace.data(), c.dw, dh, inPlace.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), inPlace.begin())) << "in place";
        std::vector<uint8_t> out(expected.size() + 1, 0xEE);
        m.PreviewScaleImage(c.sw, sh, src.data(), c.dw, dh, out.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "into another buffer";
        EXPECT_EQ(out.back(), 0xEE);
    }
}

// A PloverA slap preview on a fixed frame, the way the decode and the image thread make it: the
// full frame halved in place, corrected with the flat set, its middle 800 columns and first 750
// rows kept, and turned upside down. Expected bytes come from the plain form of each step.
TEST(ScannerBase, SlapPreviewIsTheHalvedFrameCorrectedCentredAndFlipped) {
    TestModel m;
    ASSERT_EQ(m.ApplyStaticMemory(), 0);
    m.m_hDistortion = MM_TDistortionCorrectInit();
    m.m_nImageType = ZARN_IMAGE_SLAP_RIGHT;
    const int W = 2944, H = 1840, w = 1472, h = 920, ow = 800, oh = 750;
    const auto frame = Noise(W, H, 5);

    std::vector<uint8_t> halved(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) halved[size_t(y) * w + x] = frame[size_t(2 * y) * W + 2 * x];
    int set[6];
    for (int i = 0; i < 6; ++i) set[i] = m.m_FlatSet.values[i];
    EXPECT_EQ(set[0], 351);  // the PloverA set halved, plus one
    const keystonereference::Corrected corrected = keystonereference::Correct(halved, w, h, set);
    ASSERT_GE(corrected.width, ow);
    ASSERT_GE(corrected.height, oh);
    const int x0 = (corrected.width - ow) / 2;
    std::vector<uint8_t> expected(size_t(ow) * oh);
    for (int r = 0; r < oh; ++r)
        for (int c = 0; c < ow; ++c)
            expected[size_t(r) * ow + c] = corrected.pixels[size_t(oh - 1 - r) * corrected.width + x0 + c];

    auto work = frame;
    ASSERT_EQ(m.PreviewScaleImage(W, H, work.data(), w, h, work.data()), 0);
    int pw = 0, ph = 0;
    ASSERT_EQ(m.ProcessFrame(work.data(), w, h, m.m_pFlatOutput, &pw, &ph), 0);
    EXPECT_EQ(pw, ow);
    EXPECT_EQ(ph, oh);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m.m_pPreviewOutput));
    MM_TDistortionCorrectRelease(&m.m_hDistortion);
    m.ReleaseStaticMemory();
}

TEST(ScannerBase, ResizeBilinearSameSizeCopiesAndInterpolatesBetweenNeighbours) {
    TestModel m;
    const auto src = Ramp(9, 6);
    std::vector<uint8_t> same(src.size());
    m.ResizeBilinear(src.data(), 6, 9, same.data(), 6, 9);
    EXPECT_EQ(same, src);
    // Doubling a 2 x 2 image: factors 0.5, neighbours past the edge are the edge.
    const uint8_t small[4] = {0, 100, 200, 40};
    uint8_t big[16];
    m.ResizeBilinear(small, 2, 2, big, 4, 4);
    const uint8_t expected[16] = {0, 50, 100, 100, 100, 85, 70, 70, 200, 120, 40, 40, 200, 120, 40, 40};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(big[i], expected[i]) << i;
    // Output wider than the index tables of the original (9024) is served.
    std::vector<uint8_t> wide(size_t(9100) * 1);
    m.ResizeBilinear(small, 2, 2, wide.data(), 1, 9100);
    EXPECT_EQ(wide.back(), 100);
}

TEST(ScannerBase, OrientationRoutines) {
    const auto src = Ramp(5, 3);
    auto up = src;
    ImageUpToDown(up.data(), 5, 3);
    auto lr = src;
    ImageLeftToRight(lr.data(), 5, -3);
    auto rot = src;
    ASSERT_EQ(ContraRotate90(rot.data(), 5, 3), 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(up[size_t(y) * 5 + x], src[size_t(2 - y) * 5 + x]);
            EXPECT_EQ(lr[size_t(y) * 5 + x], src[size_t(y) * 5 + 4 - x]);
        }
    // Quarter turn counter-clockwise: 5 rows of 3; output row k, column i = input row i, column 4 - k.
    for (int k = 0; k < 5; ++k)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rot[size_t(k) * 3 + i], src[size_t(i) * 5 + 4 - k]);
}

TEST(ScannerBase, CropLowerCentreTakesTheLowerMiddleQuarter) {
    TestModel m;
    const auto src = Ramp(8, 6);
    std::vector<uint8_t> out(12, 0);
    int w = 0, h = 0;
    m.CropLowerCentre(src.data(), 8, 6, out.data(), &w, &h);
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out[size_t(y) * 4 + x], src[size_t(3 + y) * 8 + 2 + x]);
}

TEST(ScannerBase, KeystoneCopiesTheCorrectedRowsCentredWhenWiderThanTheOutput) {
    TestModel m;
    m.m_hDistortion = MM_TDistortionCorrectInit();
    ASSERT_NE(m.m_hDistortion, nullptr);
    const int w = 1472, h = 920;
    const auto src = Ramp(w, h);
    // The library's own correction with the flat set is the reference.
    auto reference = src;
    LiveScanAlg::DistortionCorrectionRecord rec{};
    rec.Height = h, rec.Width = w;
    rec.A = m.m_FlatSet.values[0], rec.B = m.m_FlatSet.values[1], rec.L = m.m_FlatSet.values[2];
    rec.E = m.m_FlatSet.values[3], rec.G = m.m_FlatSet.values[4], rec.K = m.m_FlatSet.values[5];
    auto* handle = LiveScanAlg::TDistortionCorrectInit();
    ASSERT_EQ(LiveScanAlg::TDistortionCorrectEx(handle, reference.data(), &rec), 0);
    LiveScanAlg::TDistortionCorrectRelease(&handle);
    const int cw = rec.OutputWidth, ch = rec.OutputHeight;
    ASSERT_GT(cw, 100);
    ASSERT_GT(ch, 100);
    // Narrower output: the middle columns of each corrected row.
    {
        auto in = src;
        const int ow = cw - 40, oh = ch - 10;
        std::vector<uint8_t> out(size_t(ow) * oh, 0xEE);
        ASSERT_EQ(m.ImgTrapezoidConvert(in.data(), h, w, out.data(), oh, ow, 0, 0), 0);
        for (int r = 0; r < oh; r += 7)
            for (int x = 0; x < ow; x += 5) ASSERT_EQ(out[size_t(r) * ow + x], reference[size_t(r) * cw + 20 + x]) << r << "," << x;
    }
    // Output as wide as the corrected rows: whole rows.
    {
        auto in = src;
        std::vector<uint8_t> out(size_t(cw) * ch, 0xEE);
        ASSERT_EQ(m.ImgTrapezoidConvert(in.data(), h, w, out.data(), ch, cw, 0, 0), 0);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin()));
    }
    // Kind 1 outside calibration and full results takes the flat set too; while calibrating the
    // full-mode set, which corrects differently.
    {
        auto in = src;
        std::vector<uint8_t> out(size_t(cw) * ch, 0xEE);
        ASSERT_EQ(m.ImgTrapezoidConvert(in.data(), h, w, out.data(), ch, cw, 0, 1), 0);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin()));
        m.m_nCalibrating = 1;
        auto in2 = src;
        std::vector<uint8_t> out2(size_t(cw) * ch, 0xEE);
        m.ImgTrapezoidConvert(in2.data(), h, w, out2.data(), ch, cw, 0, 1);
        EXPECT_NE(out2, out);
        m.m_nCalibrating = 0;
    }
    // An input smaller than the output is refused; an unknown kind leaves the output alone.
    std::vector<uint8_t> out(16, 0xEE);
    auto in = src;
    EXPECT_EQ(m.ImgTrapezoidConvert(in.data(), 3, 3, out.data(), 4, 4, 0, 0), -1);
    EXPECT_EQ(m.ImgTrapezoidConvert(in.data(), h, w, out.data(), 4, 4, 0, 3), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
    MM_TDistortionCorrectRelease(&m.m_hDistortion);
}

TEST(ScannerBase, PropertyAndExposureChecksRefuseWithoutTouchingTheCamera) {
    TestModel m;
    // No graph: nothing to set, nothing stored.
    EXPECT_EQ(m.SetVideoProp(kPropExposure, 50), 0);
    EXPECT_EQ(m.SetVideoProp(kPropBrightness, 3), 0);
    EXPECT_EQ(m.SetVideoProp(5, 3), 0);  // not supported by this model
    EXPECT_EQ(m.SetVideoProp(-1, 3), 0);
    EXPECT_EQ(m.SetVideoProp(kPropertyCount, 3), 0);
    EXPECT_EQ(m.m_nPropValue[kPropExposure], 0);
    EXPECT_EQ(m.m_nPropValue[kPropBrightness], 0);
    // An exposure outside the model's range is refused and the direction stays as it was.
    std::vector<uint8_t> image(16);
    int direction = 7;
    EXPECT_EQ(m.CheckCurrentExposure(image.data(), 0, 256, &direction), -1);
    EXPECT_EQ(m.CheckCurrentExposure(image.data(), 0, -1, &direction), -1);
    EXPECT_EQ(direction, 7);
    m.m_nExposureMin = 10;
    EXPECT_EQ(m.CheckCurrentExposure(image.data(), 0, 9, &direction), -1);
    EXPECT_EQ(direction, 7);
}

// The exposure search on a scripted platen: its frames pass the sensor check at and above the empty
// platen's exposure and are too dark below it; while a hand lies on the glass they fail showing
// something on it (too dark and uneven). Each check may judge the frame of the exposure set `lag`
// checks before its own (a frame exposed before the new exposure took effect). Wherever the search
// starts and wherever in it a hand is laid and lifted, in a climb or a walk down, once or again and
// again, the search ends within two of its steps above the empty platen's exposure, and never below
// it; finding it after a lift costs a few checks however long the climb under the hand was. Under a
// hand that stays it fails at the top of the range, and a platen that a hand keeps covering again
// fails the search after a bounded number of checks. A first frame that fails the sensor check for
// another reason than its light ends the search at once, where it began.
TEST(ScannerBase, ExposureSearchFollowsTheEmptyPlatenWhereverAHandComesAndGoes) {
    const int kTooDark = ZarnAlgorithmError(22);
    using Hands = std::vector<std::pair<int, int>>;  // the hand lies on the glass from check `first` to before `second`
    // What a hand costs the search beyond the checks it lies on the glass: its frames are seen up to
    // two checks late, and so is the lift, the search goes back to where the hand met it and takes
    // up to three checks there, one of which the search without the hand would have taken too.
    constexpr size_t kPerHand = 2 + 2 + 2;
    const struct {
        const char* what;
        int start;
        int step;
        bool climbing;  // the search begins by climbing (its frame before showed a hand)
        Hands hands;
        int lag;
        int result;
        int empty = 43;     // the empty platen's exposure
        size_t checks = 0;  // the checks the search takes; 0: not counted
        int otherCode = 0;  // the hand's frames fail with this code and show nothing; 0: a covered frame
    } table[] = {
        {"empty, from its exposure", 43, 1, false, {}, 0, 0, 43, 3},
        {"empty, from its exposure, judged a frame late", 43, 1, false, {}, 1, 0},
        {"empty, from far above, judged two frames late", 90, 1, false, {}, 2, 0},
        {"empty, from below", 20, 1, false, {}, 0, 0, 43, 24},
        {"empty, from below, judged two frames late", 20, 1, false, {}, 2, 0},
        {"empty, from the top of the range", 255, 1, false, {}, 0, 0},
        {"empty, from outside the range: from its bottom", 300, 1, false, {}, 0, 0},
        {"empty, passing down to the bottom of the range", 43, 1, false, {}, 0, 0, 0},
        {"empty, the roll mode's steps, from below", 20, 2, false, {}, 1, 0},
        {"empty, the roll mode's steps, from its exposure, judged a frame late", 43, 2, false, {}, 1, 0, 43, 6},
        {"a hand from the start, lifted after a climb of 30", 43, 1, false, {{0, 31}}, 0, 0},
        {"a hand from the start, lifted after a climb of 30, judged a frame late", 43, 1, false, {{0, 31}}, 1, 0},
        {"a hand from the start, lifted after a climb of 30, judged two frames late", 43, 1, false, {{0, 31}}, 2, 0},
        {"a hand from the start, lifted after a climb of 150", 43, 1, false, {{0, 151}}, 1, 0},
        {"the roll mode's steps, a hand lifted after a climb of 20", 43, 2, false, {{0, 11}}, 1, 0},
        {"a hand laid in the first walk down, lifted after a climb", 43, 1, false, {{1, 20}}, 1, 0},
        {"a hand laid in the climb that ends the walk, lifted after a climb", 43, 1, false, {{3, 20}}, 1, 0},
        {"a hand laid in a climb from below, lifted", 30, 1, false, {{5, 25}}, 1, 0},
        // 30 to 34 too dark, the hand from 35 (climbing to 54), clear at 55, back to 35, too dark
        // there (believed at once), then 36 to 42 too dark and 43 passing.
        {"a hand laid in a climb from below, lifted, each frame judged at once", 30, 1, false, {{5, 25}}, 0, 0, 43, 35},
        {"a hand from the start above the empty platen's exposure, lifted", 60, 1, false, {{0, 10}}, 1, 0},
        {"a hand lifted, laid again in the walk down after it, lifted again", 43, 1, false, {{0, 15}, {19, 31}}, 0, 0},
        // A walk down from far above, a hand laid in it for fewer checks than it had walked down.
        // 60 to 53 passing, the hand at 52 and 53, clear at 54, back to 52 for three checks, then
        // down to 43 passing, 42 too dark and 43.
        {"a hand laid in a walk down for two checks", 60, 1, false, {{8, 10}}, 0, 0, 43, 25},
        {"a hand laid in a walk down for two checks, judged a frame late", 60, 1, false, {{8, 10}}, 1, 0},
        {"a hand laid in a walk down for three checks, judged two frames late", 60, 1, false, {{8, 11}}, 2, 0},
        {"a hand laid in a walk down for one check, judged a frame late", 60, 1, false, {{12, 13}}, 1, 0},
        {"the roll mode's steps, a hand laid in a walk down for two checks", 70, 2, false, {{6, 8}}, 1, 0},
        // A hand lifted from a climb, laid again at the first check after the lift and lifted again
        // before its own climb came as high: each lift is followed as the first.
        {"a hand lifted, laid again at once for two checks", 43, 1, false, {{0, 5}, {6, 8}}, 0, 0},
        {"a hand lifted, laid again at once for two checks, judged a frame late", 43, 1, false, {{0, 5}, {7, 9}}, 1, 0},
        {"a hand lifted, laid again for four checks, judged two frames late", 43, 1, false, {{0, 10}, {12, 16}}, 2, 0},
        {"the roll mode's steps, a hand lifted, laid again for three checks", 43, 2, false, {{0, 6}, {8, 11}}, 1, 0},
        {"a hand laid again and again", 43, 1, false, {{0, 6}, {8, 12}, {14, 15}, {16, 30}, {33, 34}}, 1, 0},
        {"a hand laid as the search went back to where the first met it", 43, 1, false, {{0, 10}, {12, 20}}, 1, 0},
        {"a search that climbs from a frame that showed a hand, the hand lifted", 43, 1, true, {{0, 15}}, 1, 0},
        {"a search that climbs from a frame that showed a hand at the top of the range", 255, 1, true, {{0, 1000}}, 0,
         ZARN_ERR_CALIBRATION},
        {"a hand that stays", 43, 1, false, {{0, 1000}}, 1, ZARN_ERR_CALIBRATION},
        {"a first frame that fails for another reason", 20, 1, false, {{0, 1}}, 0, 0, 43, 1, ZarnAlgorithmError(5)},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        // The exposures a search checks on this row's platen with `hands` on its glass, and its result.
        const auto search = [&row, kTooDark](const Hands& hands, std::vector<int>& set, int& exposure) {
            const ZarnScannerBase::ExposureCheck check = [&](int round, int value, int* direction,
                                                             ZarnScannerBase::ExposureFrame* frame) {
                set.push_back(value);
                if (set.size() > 2000) return -1;  // a search that does not end is ended
                const int judged = std::max(0, int(set.size()) - 1 - row.lag);  // the check whose frame is judged
                const bool hand = std::any_of(hands.begin(), hands.end(),
                                              [judged](const auto& h) { return judged >= h.first && judged < h.second; });
                frame->sensorResult = hand && row.otherCode != 0 ? row.otherCode
                                      : !hand && set[size_t(judged)] >= row.empty ? 0
                                                                                  : kTooDark;
                frame->covered = hand && row.otherCode == 0;
                ZarnScannerBase::DecideDirection(frame->sensorResult, round, direction);
                return 0;
            };
            exposure = row.start;
            return ZarnScannerBase::WalkExposures(check, 0, 255, row.step, &exposure, row.climbing);
        };
        std::vector<int> set;  // the exposure of each check
        int exposure = 0;
        EXPECT_EQ(search(row.hands, set, exposure), row.result);
        ASSERT_LE(set.size(), 2000u) << "the search did not end";
        // It begins at its exposure (the bottom of the range for one outside it), or a step above it
        // when it climbs from a frame that failed there.
        const int from = row.start > 255 ? 0 : row.start;
        if (row.climbing && from == 255) {
            EXPECT_TRUE(set.empty()) << "the search checked above the top of the range";
        } else {
            ASSERT_FALSE(set.empty());
            EXPECT_EQ(set.front(), row.climbing ? from + row.step : from);
        }
        if (row.checks != 0) {
            EXPECT_EQ(set.size(), row.checks);
        }
        if (row.result != 0) {
            EXPECT_EQ(exposure, 255 - (255 - row.start) % row.step);
            continue;
        }
        if (row.otherCode != 0) {
            EXPECT_EQ(exposure, row.start);
            continue;
        }
        // A platen that passes down to the bottom of the range: the walk ends there.
        if (row.empty == 0) {
            EXPECT_EQ(exposure, 0);
        }
        EXPECT_GE(exposure, row.empty);
        EXPECT_LE(exposure, row.empty + 2 * row.step) << "climbed to " << *std::max_element(set.begin(), set.end());
        // However long the hands lay there, they cost the search the checks they lay on its glass and
        // a few more each, beside what it takes on the empty platen.
        if (!row.hands.empty() && !row.climbing) {
            std::vector<int> clean;
            int cleanExposure = 0;
            search({}, clean, cleanExposure);
            size_t allowed = clean.size();
            for (const auto& hand : row.hands) allowed += size_t(hand.second - hand.first) + kPerHand;
            EXPECT_LE(set.size(), allowed) << "the hands cost the search many checks: " << testing::PrintToString(set);
        }
    }
    // A hand that lies on the glass for a few checks and is lifted for a few, again and again for
    // ever: the search fails after a bounded number of checks.
    {
        std::vector<int> set;
        const ZarnScannerBase::ExposureCheck check = [&](int round, int exposure, int* direction,
                                                         ZarnScannerBase::ExposureFrame* frame) {
            set.push_back(exposure);
            if (set.size() > 5000) return -1;
            const bool hand = (set.size() - 1) % 6 < 3;
            frame->sensorResult = !hand && exposure >= 43 ? 0 : kTooDark;
            frame->covered = hand;
            ZarnScannerBase::DecideDirection(frame->sensorResult, round, direction);
            return 0;
        };
        int exposure = 60;
        EXPECT_EQ(ZarnScannerBase::WalkExposures(check, 0, 255, 1, &exposure, false), ZARN_ERR_CALIBRATION);
        EXPECT_EQ(set.size(), 4u * 256u);
    }
}

// A frame that fails the sensor check and climbs shows something on the glass when it is dirty or
// shows a finger, or is too dark with more variance than the search's limit: the empty platen's
// frames are even, a hand's are not. A frame that passes, or fails otherwise, shows nothing.
TEST(ScannerBase, AFrameTooDarkAndUnevenShowsSomethingOnTheGlass) {
    const struct {
        int nRet;
        float variance;
        bool covered;
    } table[] = {
        {ZarnAlgorithmError(22), 40.0f, false},   {ZarnAlgorithmError(22), 400.0f, false},
        {ZarnAlgorithmError(22), 401.0f, true},   {ZarnAlgorithmError(22), 2600.0f, true},
        {ZarnAlgorithmError(17), 40.0f, true},    {ZarnAlgorithmError(38), 40.0f, true},
        {0, 2600.0f, false},                      {ZarnAlgorithmError(5), 2600.0f, false},
        {ZarnAlgorithmError(40), 2600.0f, false},
    };
    for (const auto& row : table)
        EXPECT_EQ(ZarnScannerBase::FrameCovered(row.nRet, row.variance, 400.0f), row.covered) << row.nRet << " " << row.variance;
}

// A check's decision on the sensor check of its frame: a passing first frame walks down, a passing
// later one stops a climb and keeps a walk down going; a frame too dark, too bright or saturated
// (codes 22, 17, 38) climbs; any other code decides nothing.
TEST(ScannerBase, ExposureCheckDecidesTheDirectionFromTheSensorCheck) {
    const struct {
        int nRet, round, before, after;
        bool decided;
    } table[] = {
        {0, 0, 0, -1, true},
        {0, 0, 1, -1, true},
        {0, 3, 1, 0, true},
        {0, 3, -1, -1, true},
        {ZarnAlgorithmError(22), 0, 0, 1, true},
        {ZarnAlgorithmError(17), 3, -1, 1, true},
        {ZarnAlgorithmError(38), 2, 1, 1, true},
        {ZarnAlgorithmError(5), 0, 0, 0, false},
        {ZarnAlgorithmError(5), 3, -1, -1, false},
        {ZarnAlgorithmError(18), 3, 1, 1, false},
        {ZarnAlgorithmError(21), 3, -1, -1, false},
    };
    for (const auto& row : table) {
        int direction = row.before;
        EXPECT_EQ(ZarnScannerBase::DecideDirection(row.nRet, row.round, &direction), row.decided) << row.nRet << " " << row.round;
        EXPECT_EQ(direction, row.after) << row.nRet << " " << row.round << " from " << row.before;
    }
}

TEST(ScannerBase, DeviceTextIsReadWhereEachScannerTypeEmbedsIt) {
    TestModel m;
    const int w = 40, h = 30;
    std::vector<uint8_t> frame(size_t(w) * h);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t('A' + i % 26);
    struct Case {
        int type;
        std::function<uint8_t(int)> at;
    } cases[] = {
        {602, [&](int i) { return frame[size_t(6 + i)]; }},
        {501, [&](int i) { return frame[size_t(h - 2 - i) * w]; }},
        {502, [&](int i) { return frame[size_t(h - 2 - i) * w]; }},
        {401, [&](int i) { return frame[size_t(12 + i)]; }},
        {601, [&](int i) { return frame[size_t(12 + i)]; }},
    };
    for (const Case& c : cases) {
        m.m_nScannerType = c.type;
        m.GetDeviceInfo(frame.data(), w, h);
        for (int i = 0; i < 24; ++i) ASSERT_EQ(uint8_t(m.m_szDeviceText[i]), c.at(i)) << c.type << " byte " << i;
        EXPECT_EQ(m.m_szDeviceText[24], 0);
    }
}

TEST(AlgorithmCalls, NonZeroStatusBecomesMinus800MinusCode) {
    // A missing image is status 4 of CheckSensor2; a good call is 0.
    float mean = 0, var = 0, sat = 0;
    EXPECT_EQ(MM_CheckSensor2(10, 10, nullptr, &mean, &var, &sat), -804);
    EXPECT_EQ(MM_IsNewBackgroundClean(0, 10, nullptr, nullptr), -802);
    std::vector<uint8_t> image(64 * 64, 200);
    EXPECT_EQ(MM_PhotoShopCalibrateForeground(64, 64, image.data(), 70) <= 0, true);
    // Setters map the previous value like a status: the roll-back threshold stored before.
    MM_SetRollBackThreshold(0);
    EXPECT_EQ(MM_SetRollBackThreshold(7), 0);
    EXPECT_EQ(MM_SetRollBackThreshold(0), -807);
}

TEST(AlgorithmCalls, VideoProperty100FlagSelectsBackgroundMode3) {
    // Mode 3 and mode 0 differ on the same input: the flag must change what the library computes.
    std::vector<uint8_t> back(64 * 64, 250), a(64 * 64), b(64 * 64);
    for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = uint8_t(100 + (i * 37) % 120);
    auto backA = back, backB = back, backC = back;
    auto c = a;
    zarn::SetVideoProp100Flag(false);
    MM_CalibrateBackgroundSimple(0, 64, 64, backA.data(), a.data());
    zarn::SetVideoProp100Flag(true);
    MM_CalibrateBackgroundSimple(0, 64, 64, backB.data(), b.data());
    zarn::SetVideoProp100Flag(false);
    LiveScanAlg::CalibrateBackgroundSimple(3, 64, 64, backC.data(), c.data());
    EXPECT_EQ(b, c);
    EXPECT_EQ(backB, backC);
}

TEST(Detailer, InterleavesTheFourTaggedViews) {
    const int w = 6, h = 4;
    std::vector<std::vector<uint8_t>> views(4, std::vector<uint8_t>(size_t(w) * h));
    for (int v = 0; v < 4; ++v) {
        for (size_t i = 0; i < views[v].size(); ++i) views[v][i] = uint8_t(v * 50 + i);
        views[v][5] = uint8_t(129 + v);
    }
    BSRT* state = nullptr;
    // The second view first: its copy fills every cell until the others arrive.
    ASSERT_EQ(SR3(1, h, w, views[1].data(), &state), 0);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->width, 2 * w);
    EXPECT_EQ(state->height, 2 * h);
    EXPECT_EQ(state->pixels[size_t(1) * state->width + 0], views[1][0]);
    for (int v : {0, 2, 3}) ASSERT_EQ(SR3(0, h, w, views[v].data(), &state), 0);
    const int dy[4] = {1, 0, 0, 1}, dx[4] = {0, 0, 1, 1};
    for (int v = 0; v < 4; ++v)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(state->pixels[size_t(2 * y + dy[v]) * state->width + 2 * x + dx[v]], views[v][size_t(y) * w + x]);
    auto bad = views[0];
    bad[5] = 128;
    EXPECT_EQ(SR3(0, h, w, bad.data(), &state), 3);
    EXPECT_EQ(SR3(0, h, w, views[0].data(), nullptr), 1);
    // Through the algorithm-call layer a refusal is mapped.
    EXPECT_EQ(MM_SR3(1, h, w, bad.data(), &state), -803);
    SR3Release(&state);
    EXPECT_EQ(state, nullptr);
}

// A wait for what must come (WaitWhileMoving) ends without it only once the progress it watches
// has stood still for the stall time: progress that moves every tenth of that time keeps the wait
// going for one and a half times as long, until what it waits for holds; progress that stands
// still ends it, no sooner than the stall time.
TEST(WaitWhileMoving, EndsOnlyWhenProgressStandsStillForTheStallTime) {
    constexpr int kStallMs = 1000, kMoves = 15;
    const auto stall = std::chrono::milliseconds(int64_t(kStallMs * scannertest::Slowdown()));
    std::atomic<int> moves{0};
    std::thread mover([&] {
        for (int i = 0; i < kMoves; ++i) {
            std::this_thread::sleep_for(stall / 10);
            ++moves;
        }
    });
    const auto begun = std::chrono::steady_clock::now();
    const bool came = scannertest::WaitWhileMoving([&] { return moves.load() >= kMoves; }, [&] { return moves.load(); }, kStallMs);
    const auto moving = std::chrono::steady_clock::now() - begun;
    mover.join();
    EXPECT_TRUE(came);
    EXPECT_GT(moving, stall) << "the progress ended before the stall time";

    const auto still = std::chrono::steady_clock::now();
    EXPECT_FALSE(scannertest::WaitWhileMoving([] { return false; }, [&] { return moves.load(); }, kStallMs));
    EXPECT_GE(std::chrono::steady_clock::now() - still, stall);
    // What has come ends the wait whatever the progress.
    EXPECT_TRUE(scannertest::WaitWhileMoving([] { return true; }, [] { return 0; }, kStallMs));
}
