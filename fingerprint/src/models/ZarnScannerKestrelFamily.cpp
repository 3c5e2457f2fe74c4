// The FireWire ten-print scanners KestrelB, KestrelC and KestrelD (type 602): decode of the three
// video modes, calibration, and the full-resolution result from four tagged full frames.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zarn/ZarnTraceLogger.h"

#include "Detailer.h"
#include "RowBands.h"
#include "ModelFactory.h"
#include "models/ModelCommon.h"
#include "models/ZarnScannerKestrel.h"

// Decodes the raw frames of a family of ten-print scanners in three video modes (full, preview,
// roll), calibrates each mode, and builds the high-resolution flat result from four tagged full
// frames. FilterStream handles every incoming frame: it repairs defect lines, whitens corners,
// rotates, and while a collection is open (m_nCollectState 1) copies each new full-mode part into
// its quarter buffer, setting its bit in m_nPartsMask until all four bits are set and the state
// becomes 2. CollectParts polls that shared state from the capture side and combines parts as they
// arrive; GetFullModeResultImage, then GetFullModeResultImage_Step2, then FlatResultOutput make up
// the result path. KestrelD instead interleaves the four parts into a grid twice the frame size
// each way, sharpens its rows and transposes it. Calibration runs the full, preview and roll
// passes in that order, each storing a background and an exposure.
ZARN_MODEL_CREATOR(ZarnScannerKestrelB)
ZARN_MODEL_CREATOR(ZarnScannerKestrelC)
ZARN_MODEL_CREATOR(ZarnScannerKestrelD)

namespace {
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// The low bits of a pointer's address, used only in the trace text of FillUpBigImage.
unsigned Low(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

// Full-mode parts carry tags 129 to 132 in the tag byte; part index = tag - 129.
constexpr int kFirstPartTag = 129;
// Offset of the tag byte within the raw full frame.
constexpr int kTagByte = 5;
// Bits 0 to 3 set: all four parts collected.
constexpr int kAllParts = 15;
// Cell (row, column) of part n within a 2 x 2 block of the interleaved grid.
constexpr int kGridOffset[4][2] = {{1, 0}, {0, 0}, {0, 1}, {1, 1}};
}  // namespace

// Each raw frame geometry is paired with an image geometry whose width and height (and the last
// two values) are swapped, because FilterStream rotates full and preview frames; e.g. the 2912 x
// 4512 full frame becomes a 4512 x 2912 image.
ZarnScannerKestrelFamily::ZarnScannerKestrelFamily(Variant variant, const char* name, const char* className)
    : variant_(variant), className_(className) {
    using zarnmodel::SetGeometry;
    m_nScannerType = 602;
    SetScannerName(name);
    SetUsbPidText(name);
    SetGeometry(m_FullFrame, 2912, 4512, 600, 850);
    SetGeometry(m_FullImage, 4512, 2912, 850, 600);
    SetGeometry(m_FlatResult, 2552, 2500, 500, 500);
    SetGeometry(m_RollFrame, 2144, 1536, 1200, 1200);
    // FilterStream returns before rotating roll frames, so the roll image keeps the frame's
    // geometry.
    m_RollImage = m_RollFrame;
    SetGeometry(m_RollOutput, 1600, 1500, 1000, 1000);
    SetGeometry(m_PreviewFrame, 1456, 1504, 300, 280);
    SetGeometry(m_PreviewImage, 1504, 1456, 280, 300);
    SetGeometry(m_PreviewResult, 1276, 1250, 250, 250);
    // Index 0 is sent as brightness and index 1 as contrast in CalibrationPassF, and index 2 as
    // the preview pass's exposure; the full-mode calibration overwrites indices 0 and 2 with the
    // exposure it found.
    m_nCameraFull[0] = 80, m_nCameraFull[1] = 0, m_nCameraFull[2] = 40;
    m_nCameraRoll[0] = 170, m_nCameraRoll[1] = 0, m_nCameraRoll[2] = 40;
    m_nCameraPreview[0] = 80, m_nCameraPreview[1] = 0, m_nCameraPreview[2] = 40;
    m_FullSet = {{1664, 1618, 1160, 2450, 1008, 1008}};
    m_RollSet = {{1496, 1350, 930, 0, 750, 800}};
    m_FlatSet = {{287, 279, 314, 161, 251, 249}};
    SetTenPrintExposureDefaults(*this, 255.0f);
    // The seventh value (255) is the variance limit that SetCalibration passes to
    // MM_SetVarThreshold.
    m_RollParams = {100, 1, 25000, 0.115f, 34, -200, 255};
    m_nCropFlag = 1, m_nStretchPercent = 100;
    m_nResultTransform = 0, m_nRollOutTransform = 1, m_nFlatPreviewTransform = 0, m_nRollPreviewTransform = 2;
}

// Frees the per-mode defect-line lists and any image MM_SR3 stitched.
ZarnScannerKestrelFamily::~ZarnScannerKestrelFamily() {
    DestroyDefectLines(m_pDefectLines);
    SR3Release(&m_pStitched);
}

// ---- masks and orientation ---------------------------------------------------------------------

void ZarnScannerKestrelFamily::MaskFullCorners(uint8_t* image) const {
    const int w = m_FullFrame.width, h = m_FullFrame.height;
    // Whitens a top-left and a bottom-right triangle of the raw frame: top row r gets w - 11r
    // bytes (row 0 all 2912, row 100 1812 bytes); bottom row h-256+r gets 11r bytes, from 0 at row
    // h-256 to 2794 at row h-2.
    for (int r = 0; r < 255; ++r) {
        std::memset(image + size_t(r) * w, 255, size_t(std::max(0, w - 11 * r)));
        std::memset(image + size_t(h - 256 + r) * w, 255, size_t(std::min(w, 11 * r)));
    }
}

void ZarnScannerKestrelFamily::MaskPreviewCorners(uint8_t* image) const {
    const int w = m_PreviewFrame.width, h = m_PreviewFrame.height;
    // Same shape for preview frames: top row r gets 971 - 10r bytes (971 down to 61 at row 91);
    // bottom row h-93+r gets 10r bytes, from 0 up to 910 at row h-2.
    for (int r = 0; r < 92; ++r) {
        std::memset(image + size_t(r) * w, 255, size_t(std::max(0, 971 - 10 * r)));
        std::memset(image + size_t(h - 93 + r) * w, 255, size_t(std::min(w, 10 * r)));
    }
}

void ZarnScannerKestrelFamily::MaskRollCorners(uint8_t* image) const {
    const int w = m_RollFrame.width;
    // Rows 0 to 216 are whitened over 832 bytes, then rows 216 to 234 over 832 - 12r bytes, from
    // 832 down to 616.
    for (int r = 0; r < 217; ++r) std::memset(image + size_t(r) * w, 255, 832);
    for (int r = 0; r < 19; ++r) std::memset(image + size_t(216 + r) * w, 255, size_t(832 - 12 * r));
}

int ZarnScannerKestrelFamily::RotateImage(uint8_t* image, int W, int H) {
    const size_t n = size_t(W) * size_t(H);
    // The output overlaps the input, so a full copy is read from; if it cannot be allocated the
    // image is left untouched.
    uint8_t* temp = new (std::nothrow) uint8_t[n];
    if (temp == nullptr) return ZARN_ERR_MEM_ALLOC;
    std::memcpy(temp, image, n);
    // Output row r, column c (H wide, W high): KestrelB takes input row H-1-c, column W-1-r;
    // KestrelC and KestrelD input row c, column W-1-r. In tiles, for the cache.
    const bool b = variant_ == Variant::B;
    constexpr int kTile = 64;
    // Walks 64 x 64 tiles of the output (W rows, H columns). Example with W = 2912, H = 4512:
    // output row 0, column 0 takes input row 0, column 2911 on KestrelC and KestrelD, and input
    // row 4511, column 2911 on KestrelB.
    for (int r0 = 0; r0 < W; r0 += kTile)
        for (int c0 = 0; c0 < H; c0 += kTile) {
            const int r1 = std::min(W, r0 + kTile), c1 = std::min(H, c0 + kTile);
            for (int r = r0; r < r1; ++r) {
                uint8_t* out = image + size_t(r) * H;
                // Points at input column W-1-r; stepping by W walks down that column.
                const uint8_t* column = temp + (W - 1 - r);
                if (b) {
                    for (int c = c0; c < c1; ++c) out[c] = column[size_t(H - 1 - c) * W];
                } else {
                    for (int c = c0; c < c1; ++c) out[c] = column[size_t(c) * W];
                }
            }
        }
    delete[] temp;
    return 0;
}

// ---- frame decode --------------------------------------------------------------------------------

int ZarnScannerKestrelFamily::FilterStream(uint8_t* buffer, long* length) {
    const int mode = m_nVideoMode.load();
    // Roll frames pass through untouched, except that KestrelC rejects them since it has no roll
    // mode.
    if (mode == TK_VIDEO_ROLL) return variant_ == Variant::C ? ZARN_ERR_BAD_ARGUMENT : 0;
    if (mode != TK_VIDEO_FULL && mode != TK_VIDEO_PREV) return ZARN_ERR_BAD_ARGUMENT;
    const bool full = mode == TK_VIDEO_FULL;
    const FrameGeometry& g = full ? m_FullFrame : m_PreviewFrame;
    // A frame shorter than its mode's geometry is rejected before any byte is changed.
    if (buffer == nullptr || length == nullptr || *length < long(g.bytes)) {
        ZarnTrace().Log(4, "%s::FilterStream() short frame %ld of %d bytes", className_, length ? *length : 0L, g.bytes);
        return ZARN_ERR_BAD_ARGUMENT;
    }
    int part = -1;
    if (full) {
        // The tag is read before masking, since MaskFullCorners whitens all of row 0 and with it
        // byte 5.
        int tag = buffer[kTagByte];
        if (variant_ != Variant::B) {
            // KestrelC and KestrelD count 129/130 and 131/132 the other way round.
            if (tag < kFirstPartTag || tag > kFirstPartTag + 3) {
                ZarnTrace().Log(4, "%s::FilterStream() part number %d out of range", className_, tag);
                return ZARN_ERR_BAD_ARGUMENT;
            }
            // XOR 1 swaps neighbouring tags: 130 becomes 129 + (1 ^ 1) = 129, and 131 becomes 132.
            tag = kFirstPartTag + ((tag - kFirstPartTag) ^ 1);
        }
        m_nLastTag = tag;
        // On KestrelB a tag outside 129 to 132 leaves part at -1: the frame is still decoded but
        // never collected.
        if (tag >= kFirstPartTag && tag <= kFirstPartTag + 3) part = tag - kFirstPartTag;
    }
    // One defect-line list per mode (0 full, 1 preview), scanned from the first frame of that mode
    // and reused to amend every later frame.
    void*& list = m_pDefectLines[full ? 0 : 1];
    if (list == nullptr) MM_ScanDefectedLines1(buffer, g.height, g.width, &list);
    MM_AmendDefectedLines1(buffer, g.height, g.width, list);
    if (full)
        MaskFullCorners(buffer);
    else
        MaskPreviewCorners(buffer);
    // KestrelD full frames stay unrotated; their orientation is set when FlatResultOutput
    // transposes the grid.
    if (!(full && variant_ == Variant::D)) {
        const int r = RotateImage(buffer, g.width, g.height);
        if (r != 0) return r;
        // Rotated: g.height wide, g.width high.
        if (variant_ != Variant::D) std::memset(buffer + size_t(g.width - 26) * g.height, 255, size_t(25) * g.height);
        // Each preview row moves 10 pixels right, the first 10 become white and the last 10 are
        // dropped.
        if (!full) {
            for (int r2 = 0; r2 < g.width; ++r2) {
                uint8_t* row = buffer + size_t(r2) * g.height;
                std::memmove(row + 10, row, size_t(g.height - 10));
                std::memset(row, 255, 10);
            }
        }
    }
    // Parts are stored only while CollectParts holds the state at 1; the copy is the whole decoded
    // frame.
    if (full && part >= 0 && m_nCollectState.load() == 1) {
        const int mask = m_nPartsMask.load();
        if ((mask & (1 << part)) == 0) {
            uint8_t* quarter = m_pQuad[part];
            if (quarter != nullptr) {
                std::memcpy(quarter, buffer, size_t(g.bytes));
                // Masking whitened the tag byte, so KestrelB and KestrelC write the normalized tag
                // back into the copy.
                if (variant_ != Variant::D) quarter[kTagByte] = uint8_t(kFirstPartTag + part);
                const int now = mask | (1 << part);
                // m_nLastPart is what CollectParts picks up to combine the newest part.
                m_nLastPart = part;
                // On the fourth distinct part the mask and last part are cleared and state 2 tells
                // CollectParts the set is complete; that last part is then left for
                // GetFullModeResultImage_Step2 to combine.
                if (now == kAllParts) {
                    m_nPartsMask = 0;
                    m_nCollectState = 2;
                    m_nLastPart = -1;
                } else {
                    m_nPartsMask = now;
                }
            }
        } else {
            // A part already held keeps its first copy; the repeat is only logged.
            ZarnTrace().Log(4, "%s::FilterStream() part %d repeated", className_, part);
        }
    }
    return 0;
}

// ---- geometry, device record, LEDs ---------------------------------------------------------------

int ZarnScannerKestrelFamily::GetImageTypeInfo(int type, ZarnImageInfo* info, int half) {
    if (info == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    auto fill = [&](int w, int h, int ppi, double value) {
        info->width = w, info->height = h, info->xResolution = info->yResolution = ppi, info->typeValue = value;
        return 0;
    };
    // Roll output is 1600 x 1500 at 1000 ppi; KestrelC reports no roll type.
    if (IsRollImageType(type))
        return variant_ == Variant::C ? ZARN_ERR_NOT_SUPPORTED : fill(m_RollOutput.width, m_RollOutput.height, 1000, 10.0);
    // A single flat is 2552 x 2500 at 1000 ppi, or with half set the preview result halved, 638 x
    // 625 at 125 ppi.
    if (IsSingleFlatImageType(type))
        return half ? fill(m_PreviewResult.width / 2, m_PreviewResult.height / 2, 125, 3.0)
                    : fill(m_FlatResult.width, m_FlatResult.height, 1000, 3.0);
    // Slaps, thumbs and hands are twice the flat result each way, 5104 x 5000 at 1000 ppi, or with
    // half set 1276 x 1250 at 250 ppi.
    if (IsSlapImageType(type) || IsThumbsImageType(type) || IsHandImageType(type))
        return half ? fill(m_PreviewResult.width, m_PreviewResult.height, 250, 3.0)
                    : fill(2 * m_FlatResult.width, 2 * m_FlatResult.height, 1000, 3.0);
    return ZARN_ERR_NOT_SUPPORTED;
}

int ZarnScannerKestrelFamily::FillDeviceInfo(ZarnDeviceInfo* info) {
    if (info == nullptr) return ZARN_ERR_BAD_ARGUMENT;
    static constexpr int kFallback[3] = {2009, 8, 30};
    FillTenPrintDeviceInfo(m_szDeviceText, info, "KestrelB", 22, kFallback);
    // Bytes 14 and 12 of the device text as unpadded hex, e.g. 0x1 and 0x2A give "12a".
    std::snprintf(info->firmware, sizeof info->firmware, "%x%x", unsigned(uint8_t(m_szDeviceText[14])),
                  unsigned(uint8_t(m_szDeviceText[12])));
    return 0;
}

int ZarnScannerKestrelFamily::BlinkLEDs() { return BlinkTenPrintLEDs(*this, m_nBlinkPhase); }
int ZarnScannerKestrelFamily::SetLEDs(int mask) { return SetTenPrintLEDs(*this, mask); }
int ZarnScannerKestrelFamily::GetLEDs(int* mask) {
    // No LED state is read back: the mask is always 0 and the call always succeeds.
    if (mask) *mask = 0;
    return 0;
}

int ZarnScannerKestrelFamily::SetAutoCaptureDefaults() {
    m_AutoCapture = {250, 230, 1.0, 11, 3, 10, 10, 15, 3000};
    return 0;
}

// ---- results ---------------------------------------------------------------------------------------

int ZarnScannerKestrelFamily::ProcessingAfterAcquired() {
    ZarnTrace().Log(4, "Enter %s::ProcessingAfterAcquired()", className_);
    int result = 0;
    // After a flat, slap or similar capture the scanner goes back to preview mode and the stream
    // stops; roll captures keep the mode. A failed mode change skips the stop and is returned.
    if (!IsRollImageType(m_nImageType.load())) {
        result = ChageVideoMode(TK_VIDEO_PREV, 0);
        if (result == 0) {
            SetVideoProp(kPropFrameSizeMode, 2);
            m_nVideoMode = TK_VIDEO_PREV;
            result = StopStream();
        }
    }
    ZarnTrace().Log(4, "Exit  %s::ProcessingAfterAcquired()=%d", className_, result);
    return result;
}

int ZarnScannerKestrelFamily::CombinePart(int index) {
    // m_nStitchCount is the sequence number passed to MM_SR3 and advances even when the call
    // fails.
    const int r = MM_SR3(m_nStitchCount, m_FullImage.height, m_FullImage.width, m_pQuad[index], &m_pStitched);
    ++m_nStitchCount;
    return r;
}

// Waits for the four parts, combining each as it arrives (when `combine`). 0 once all four are
// there, -602 after `rounds` rounds of at most 100 ms (times the tests' wait scale), or the first
// combining failure.
int ZarnScannerKestrelFamily::CollectParts(int rounds, bool combine) {
    // Counters are cleared before the state turns to 1, so FilterStream never files a part against
    // the previous collection's mask.
    m_nPartsMask = 0;
    m_nLastPart = -1;
    m_nCollectedMask = 0;
    m_nStitchCount = 0;
    m_nCollectState = 1;
    // A wait scale of 0 or below counts as 1; e.g. 30 rounds at scale 2 allow 60 rounds, up to
    // about 6 s of sleeping.
    const int allowed = rounds * std::max(1, s_nWaitScale.load());
    for (int round = 0; round < allowed; ++round) {
        if (m_nCollectState.load() == 2) return 0;
        const int last = m_nLastPart.load();
        // Only the newest part is seen; a part combined here is marked in m_nCollectedMask so
        // Step2 skips it. A combining round does not sleep.
        if (combine && last >= 0 && last <= 3 && (m_nCollectedMask.load() & (1 << last)) == 0) {
            m_nCollectedMask |= 1 << last;
            const int r = CombinePart(last);
            if (r != 0) return r;
            continue;
        }
        SleepMs(100);
    }
    // Checked once more in case the set completed during the last sleep.
    return m_nCollectState.load() == 2 ? 0 : ZARN_ERR_CAMERA_STEP;
}

int ZarnScannerKestrelFamily::CaptureParts() {
    int result = ChageVideoMode(TK_VIDEO_FULL, 0);
    if (result == 0) {
        SetVideoProp(kPropFrameSizeMode, 0);
        m_nFullResult = 1;
        m_nFullModeCapture = 1;
        m_nVideoMode = TK_VIDEO_FULL;
        // A stream that does not start brings no parts: that ends the capture at once.
        result = StartStream();
        // The flag marking a full result in progress is cleared again when the stream fails to
        // start.
        if (result != 0) m_nFullResult = 0;
    }
    if (result == 0) {
        result = CollectParts(kResultRounds, true);
        // Nothing more goes into the quarters once the collection ended, however it ended.
        m_nCollectState = 0;
        // The stream is stopped only after a complete collection.
        if (result == 0) result = StopStream();
    }
    if (result != 0) m_nFullModeCapture = 0;
    return result;
}

int ZarnScannerKestrelFamily::GetFullModeResultImage() {
    const int level = variant_ == Variant::C ? 2 : 3;
    ZarnTrace().Log(level, "Enter %s::GetFullModeResultImage()", className_);
    // Counters and the stitched image are reset so MM_SR3 starts a new image from sequence 0.
    m_nCollectedMask = 0;
    m_nStitchCount = 0;
    SR3Release(&m_pStitched);
    const int result = CaptureParts();
    // On failure KestrelC logs at level 0 and the others at level 5.
    ZarnTrace().Log(result == 0 ? level : (variant_ == Variant::C ? 0 : 5), "Exit  %s::GetFullModeResultImage()=%d",
                    className_, result);
    return result;
}

int ZarnScannerKestrelFamily::GetFullModeResultImage_Step2() {
    int result = 0;
    // Combines every part not already combined during collection, including the one that completed
    // the set.
    for (int index = 0; index < 4; ++index) {
        if (m_nCollectedMask.load() & (1 << index)) continue;
        m_nCollectedMask |= 1 << index;
        const int r = CombinePart(index);
        // KestrelC ORs the codes of all parts; the others keep only the last combined part's code.
        result = variant_ == Variant::C ? (result | r) : r;
    }
    // The stitched image is copied only if it fits four full frames, the size of the quad block.
    const size_t capacity = 4 * size_t(m_FullFrame.bytes);
    if (m_pStitched != nullptr && m_pStitched->pixels != nullptr &&
        size_t(m_pStitched->width) * size_t(m_pStitched->height) <= capacity)
        std::memcpy(m_pQuadBlock, m_pStitched->pixels, size_t(m_pStitched->width) * size_t(m_pStitched->height));
    else if (result == 0)
        result = ZARN_ERR_CAMERA_STEP;  // nothing was combined
    MakeImageData(0);
    m_nFullModeCapture = 0;
    if (variant_ != Variant::C)
        ZarnTrace().Log(result != 0 ? 5 : 3, "Exit  %s::GetFullModeResultImage_Step2()=%d", className_, result);
    return result;
}

// Stretch, keystone correction to 5104 x 5000, the single-finger window, flip: shared by the
// family; `work` holds the assembled 9024 x 5824 image, `target` receives the result.
static int FinishFlatResult(ZarnScannerKestrelFamily& s, uint8_t* work, uint8_t* target, const char* className) {
    const int W = 2 * s.m_FullImage.width, H = 2 * s.m_FullImage.height;
    // W and H are 9024 and 5824; the stretch runs on the work copy.
    MM_PhotoShopCalibrateForeground(H, W, work, s.m_nStretchPercent);
    // Keystone correction from H x W into 5000 rows of 5104 in target.
    const int result = s.ImgTrapezoidConvert(work, H, W, target, 2 * s.m_FlatResult.height, 2 * s.m_FlatResult.width, 0, 1);
    if (s.m_nCropFlag == 1 && IsSingleFlatImageType(s.m_nImageType.load())) {
        int w = 0, h = 0;
        // The single-finger window is cropped into work, then copied back over the start of target
        // with its own w x h.
        s.CropLowerCentre(target, 2 * s.m_FlatResult.width, 2 * s.m_FlatResult.height, work, &w, &h);
        std::memcpy(target, work, size_t(w) * size_t(h));
    }
    if (result == 0) {
        s.MakeImageData(0);
        s.ImageInfo.image = target;
        ZarnTrace().SaveDebugBitmap(1, 0, "Flat", target, s.ImageInfo.width, s.ImageInfo.height);
    }
    // The image is turned bottom row first; a failed transform leaves ImageInfo on the preview
    // buffer, which is only turned when the geometry fits it.
    const size_t capacity = s.ImageInfo.image == target ? 4 * size_t(s.m_FullFrame.bytes) : size_t(s.m_FullImage.bytes);
    if (s.ImageInfo.image != nullptr && size_t(s.ImageInfo.width) * size_t(s.ImageInfo.height) <= capacity)
        ImageUpToDown(s.ImageInfo.image, s.ImageInfo.width, s.ImageInfo.height);
    ZarnTrace().Log(3, "Exit  %s::FlatResultOutput()=%d", className, result);
    return result;
}

int ZarnScannerKestrelFamily::FlatResultOutput() {
    ZarnTrace().Log(3, "Enter %s::FlatResultOutput()", className_);
    uint8_t* work = nullptr;
    // Four full images, the 9024 x 5824 assembled image; the copy lets target be the quad block
    // itself.
    const long bytes = 4L * m_FullImage.bytes;
    if (ResultWorkImage(&work, bytes, "pWorkImage") != 0) return ZARN_ERR_MEM_ALLOC;
    std::memcpy(work, m_pQuadBlock, size_t(bytes));
    return FinishFlatResult(*this, work, m_pQuadBlock, className_);
}

int ZarnScannerKestrelFamily::RollingResultOutput() {
    // KestrelC has no roll mode and uses the base class output.
    if (variant_ == Variant::C) return ZarnScannerBase::RollingResultOutput();
    ZarnTrace().Log(3, "Enter %s::RollingResultOutput()", className_);
    const int w = m_RollImage.width, h = m_RollImage.height;
    // The 2144 x 1536 roll image is flipped and stretched in place, then resized to 1600 x 1500.
    ImageUpToDown(m_pLastRoll, w, h);
    MM_PhotoShopCalibrateForeground(h, w, m_pLastRoll, m_nStretchPercent);
    const int result = ResizeBilinear(m_pLastRoll, h, w, m_pFlatOutput, m_RollOutput.height, m_RollOutput.width);
    if (result == 0 && MakeImageData(0) == 0) {
        std::memcpy(ImageInfo.image, m_pFlatOutput, size_t(m_RollOutput.bytes));
        ZarnTrace().SaveDebugBitmap(1, 0, "Roll", ImageInfo.image, m_RollOutput.width, -m_RollOutput.height);
    }
    ZarnTrace().Log(3, "Exit  %s::RollingResultOutput()=%d", className_, result);
    return result;
}

// ---- calibration ---------------------------------------------------------------------------------

// One pass in the current video mode: exposure, then the standard background of the mode.
int ZarnScannerKestrelFamily::CalibrationPassF(int pass, int mode) {
    const FrameGeometry* g = &m_FullImage;
    // The defaults are the full pass's; the preview pass keeps threshold 0 and type 2 but takes
    // its own step and geometry.
    int step = m_nExposureStep[0], threshold = m_nMeanThreshold[0], type = 2;
    if (pass == TK_VIDEO_FULL) {
        SetVideoProp(kPropBrightness, m_nCameraFull[0]);
        SetVideoProp(kPropContrast, m_nCameraFull[1]);
        GetVideoNoProc(kPropExposure);
        ZarnTrace().LogText(3, "Enter TK_VIDEO_FULL Mode");
    } else if (pass == TK_VIDEO_ROLL) {
        SetVideoProp(kPropBrightness, m_nCameraRoll[0]);
        SetVideoProp(kPropContrast, m_nCameraRoll[1]);
        GetVideoNoProc(kPropExposure);
        // The exposure just read back is written again for the roll mode.
        SetVideoProp(kPropExposure, m_nPropValue[kPropExposure]);
        g = &m_RollImage, step = m_nExposureStep[1], threshold = m_nMeanThreshold[1], type = 0;
        ZarnTrace().LogText(3, "Enter TK_VIDEO_ROLL Mode");
    } else {
        SetVideoProp(kPropBrightness, m_nCameraFull[0]);
        SetVideoProp(kPropContrast, m_nCameraFull[1]);
        SetVideoProp(kPropExposure, m_nCameraFull[2]);
        GetVideoNoProc(kPropExposure);
        g = &m_PreviewImage, step = m_nPreviewStep;
        ZarnTrace().LogText(3, "Enter TK_VIDEO_PREV Mode");
    }
    m_nImageType = type;
    int result = RefreshFrameEnhance();
    if (result != 0) return result;
    MM_SetMeanThreshold(float(threshold));
    MakeImageData(0);
    int exposure = m_nPropValue[kPropExposure];
    // With mode 0 no exposure search runs and the current exposure is kept.
    if (mode != 0 && SearchExposure(m_pCalibImage, step, &exposure) != 0) return ZARN_ERR_CALIBRATION;
    ZarnTrace().Log(3, "Current Exposure Value is : %d", exposure);
    // Three more frames are refreshed before the last raw frame is copied as this mode's
    // background.
    for (int i = 0; i < 3; ++i)
        if ((result = RefreshFrameEnhance()) != 0) return result;
    const size_t bytes = size_t(g->width) * size_t(g->height);
    std::memcpy(m_pCalibImage, m_pSavedRaw, bytes);
    if (pass == TK_VIDEO_FULL) {
        // The found exposure goes into both the brightness and exposure slots of the full
        // settings.
        m_nCameraFull[0] = m_nCameraFull[2] = exposure;
        m_nFullExposure = exposure;
        // The full background is a collected part, as the result is built from them.
        result = CollectParts(kCalibrationRounds, false);
        m_nCollectState = 0;
        if (result != 0) return result;
        // Part 1, tag 130 after normalization, is the one kept as the full background.
        std::memcpy(m_pFullBackground, m_pQuad[1], size_t(m_FullImage.bytes));
        ZarnTrace().SaveDebugBitmap(1, 0, "InitStandardFullBackground", m_pFullBackground, m_FullImage.width,
                                    m_FullImage.height);
        // Each pass ends by entering the next pass's mode: full leads to preview, preview to roll,
        // and the roll pass changes nothing.
        return EnterVideoMode(TK_VIDEO_PREV, 2);
    }
    if (pass == TK_VIDEO_PREV) {
        m_nCameraPreview[0] = m_nCameraPreview[2] = m_nCameraFull[0];
        std::memcpy(m_pPreviewBackground, m_pCalibImage, bytes);
        std::memcpy(m_pPreviewBackgroundHeld, m_pPreviewBackground, bytes);
        ZarnTrace().SaveDebugBitmap(1, 0, "InitStandardPreBackground", m_pPreviewBackground, g->width, g->height);
        if (variant_ != Variant::C) return EnterVideoMode(TK_VIDEO_ROLL, 0);
        // KestrelC has no roll mode: it passes through the full mode back to the preview.
        if ((result = ChageVideoMode(TK_VIDEO_FULL, 0)) != 0) return result;
        SetVideoProp(kPropFrameSizeMode, 0);
        return EnterVideoMode(TK_VIDEO_PREV, 2);
    }
    m_nCameraRoll[2] = m_nRollExposure = exposure;
    std::memcpy(m_pRollBackground, m_pCalibImage, bytes);
    ZarnTrace().SaveDebugBitmap(1, 0, "InitStandardRollBackground", m_pRollBackground, g->width, g->height);
    return 0;
}

int ZarnScannerKestrelFamily::SetCalibration(int mode) {
    const bool quiet = variant_ != Variant::B;  // KestrelC and KestrelD log at levels 2 and 0
    ZarnTrace().Log(quiet ? 2 : 3, "Enter %s::SetCalibration(%d)", className_, mode);
    m_nCalibrating = 1;
    // The sensor check's variance limit is the seventh roll parameter: the model's own, or the one
    // set last.
    MM_SetVarThreshold(float(m_RollParams.p7));
    MM_SetSaturetionThreshold(1.0f);
    // Passes run in order and stop at the first failure; a failure to enter full mode or start the
    // stream runs none.
    int result = EnterVideoMode(TK_VIDEO_FULL, 2);
    if (result == 0) result = StartStream();
    const int passes[3] = {TK_VIDEO_FULL, TK_VIDEO_PREV, TK_VIDEO_ROLL};
    const int count = variant_ == Variant::C ? 2 : 3;
    for (int i = 0; i < count && result == 0; ++i) result = CalibrationPassF(passes[i], mode);
    m_nFrameRequest = 0;
    // Called with the result whether or not the passes succeeded.
    EndCalibration(result);
    ZarnTrace().Log(result == 0 ? (quiet ? 2 : 3) : (quiet ? 0 : 5), "Exit  %s::SetCalibration()=%d", className_, result);
    return result;
}

// ---- KestrelD: the interleaved grid --------------------------------------------------------------

int ZarnScannerKestrelD::FillUpBigImage(int index, uint8_t* part, uint8_t* big) {
    ZarnTrace().Log(4, "Enter ZarnScannerKestrelD::FillUpBigImage(SerNum = %d, SubImg = 0x%x, BigImg = 0x%x)", index,
                    Low(part), Low(big));
    // A bad index or a null buffer returns -1 before anything is changed.
    if (index < 0 || index > 3 || part == nullptr || big == nullptr) {
        ZarnTrace().Log(4, "Exit  ZarnScannerKestrelD::FillUpBigImage()=%d", -1);
        return -1;
    }
    const int W = m_FullFrame.width, H = m_FullFrame.height;
    // The correction's own phase advances inside the call; the counter of the capture advances
    // once per placement.
    int phase = m_nBackgroundCounter;
    MM_CalibrateBackgroundKestrelB(&phase, 2, H, W, m_pFullBackground, part);
    // From the second placement on, the part is compared with the previous part's buffer; palm
    // movement is reported but the part is still placed.
    if (m_nBackgroundCounter != 0 && m_pPreviousPart != nullptr) {
        int used = 0, moving = 0;
        MM_IsPalmMoving1(1, H, W, m_pPreviousPart, part, 0.115f, &used, &moving);
        if (moving == 1) {
            PostScannerMessage(ZARN_ERR_CAPTURE_PALMMOVING, 1);
            m_Running.captureStatus = ZARN_ERR_CAPTURE_PALMMOVING;
            ZarnTrace().LogText(4, "ZarnScannerKestrelD::FillUpBigImage(ZARN_ERR_CAPTURE_PALMMOVING)");
        }
    }
    m_pPreviousPart = part;
    // Part row y goes to grid row 2y + dy, every second column from dx; e.g. index 1 fills even
    // rows and even columns, index 0 odd rows and even columns, index 3 odd rows and odd columns.
    const int dy = kGridOffset[index][0], dx = kGridOffset[index][1];
    // Grid rows are twice the frame width, 5824 bytes.
    const size_t bigW = 2 * size_t(W);
    // Each part row lands on its own grid row: the rows are independent.
    zarn::ForRowBands(H, 256, "KestrelGrid", [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            uint8_t* row = big + (2 * size_t(y) + dy) * bigW + dx;
            const uint8_t* src = part + size_t(y) * W;
            for (int x = 0; x < W; ++x) row[2 * size_t(x)] = src[x];
        }
    });
    // The counter cycles 0, 1, 2, 3, 0 across placements.
    m_nBackgroundCounter = m_nBackgroundCounter >= 3 ? 0 : m_nBackgroundCounter + 1;
    ZarnTrace().Log(4, "Exit  ZarnScannerKestrelD::FillUpBigImage()=%d", 0);
    return 0;
}

int ZarnScannerKestrelD::CombinePart(int index) {
    // Counts the placement before the call, so it advances even when FillUpBigImage returns -1.
    ++m_nStitchCount;
    return FillUpBigImage(index, m_pQuad[index], m_pQuadSecond);
}

int ZarnScannerKestrelD::GetFullModeResultImage() {
    ZarnTrace().Log(2, "Enter ZarnScannerKestrelD::GetFullModeResultImage()");
    m_nCollectedMask = 0;
    m_nStitchCount = 0;
    // A new capture: its first part is checked against nothing.
    m_nBackgroundCounter = 0;
    m_pPreviousPart = nullptr;
    // The stream is stopped and given 100 ms before full-mode capture starts; a failed stop ends
    // the capture.
    int result = StopStream();
    if (result == 0) {
        SleepMs(100);
        result = CaptureParts();
    } else {
        m_nFullModeCapture = 0;
    }
    ZarnTrace().Log(result == 0 ? 2 : 0, "Exit  ZarnScannerKestrelD::GetFullModeResultImage()=%d", result);
    return result;
}

int ZarnScannerKestrelD::GetFullModeResultImage_Step2() {
    ZarnTrace().Log(4, "Enter ZarnScannerKestrelD::GetFullModeResultImage_Step2()");
    for (int index = 0; index < 4; ++index) {
        if (m_nCollectedMask.load() & (1 << index)) continue;
        m_nCollectedMask |= 1 << index;
        // Placement results are ignored; this step always returns 0.
        CombinePart(index);
    }
    ZarnTrace().LogText(4, "****: etHighresolutionRow - 1");
    // Eight sharpening passes over the rows of the 5824-wide, 9024-high grid.
    SmoothImageRows(m_pQuadSecond, 2 * m_FullFrame.width, 2 * m_FullFrame.height, 8);
    ZarnTrace().LogText(4, "****: etHighresolutionRow - 2");
    MakeImageData(0);
    m_nFullModeCapture = 0;
    ZarnTrace().Log(4, "Exit  ZarnScannerKestrelD::GetFullModeResultImage_Step2()=%d", 0);
    return 0;
}

int ZarnScannerKestrelD::FlatResultOutput() {
    ZarnTrace().Log(3, "Enter ZarnScannerKestrelD::FlatResultOutput()");
    uint8_t* work = nullptr;
    const int W = 2 * m_FullFrame.width, H = 2 * m_FullFrame.height;  // the grid: 5824 x 9024
    if (ResultWorkImage(&work, long(W) * H, "pWorkImage") != 0) {
        ZarnTrace().Log(3, "Exit  ZarnScannerKestrelD::FlatResultOutput()=%d", ZARN_ERR_MEM_ALLOC);
        return ZARN_ERR_MEM_ALLOC;
    }
    ZarnTrace().LogText(4, "****: etTranspose - 1");
    // Transposed into work as 9024 wide by 5824 high, then flipped top to bottom before the shared
    // finish writes back into m_pQuadSecond.
    TransposeImage(m_pQuadSecond, work, W, H);
    ZarnTrace().LogText(4, "****: etTranspose - 2");
    ImageUpToDown(work, H, W);
    return FinishFlatResult(*this, work, m_pQuadSecond, "ZarnScannerKestrelD");
}

// ---- row sharpening and transpose ------------------------------------------------------------------

namespace {
// Eight 16-bit lanes with unsigned saturating addition and subtraction: SSE2 where the compiler
// has it, plain lanes elsewhere. Both give the same numbers.
#if defined(__SSE2__)
struct Lanes {
    __m128i v;
    static Lanes Load(const uint16_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
    void Store(uint16_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static Lanes Splat(uint16_t x) { return {_mm_set1_epi16(short(x))}; }
    friend Lanes operator+(Lanes a, Lanes b) { return {_mm_adds_epu16(a.v, b.v)}; }
    friend Lanes operator-(Lanes a, Lanes b) { return {_mm_subs_epu16(a.v, b.v)}; }
    // Logical right shift by 4 in each lane.
    Lanes Shr4() const { return {_mm_srli_epi16(v, 4)}; }
};
#else
struct Lanes {
    uint16_t v[8];
    static Lanes Load(const uint16_t* p) {
        Lanes l;
        std::memcpy(l.v, p, sizeof l.v);
        return l;
    }
    void Store(uint16_t* p) const { std::memcpy(p, v, sizeof v); }
    static Lanes Splat(uint16_t x) {
        Lanes l;
        for (auto& e : l.v) e = x;
        return l;
    }
    friend Lanes operator+(Lanes a, Lanes b) {
        // Capped at 65535, as _mm_adds_epu16 does.
        for (int i = 0; i < 8; ++i) a.v[i] = uint16_t(std::min(65535, a.v[i] + b.v[i]));
        return a;
    }
    friend Lanes operator-(Lanes a, Lanes b) {
        // Floored at 0, as _mm_subs_epu16 does.
        for (int i = 0; i < 8; ++i) a.v[i] = uint16_t(a.v[i] > b.v[i] ? a.v[i] - b.v[i] : 0);
        return a;
    }
    Lanes Shr4() const {
        Lanes l = *this;
        for (auto& e : l.v) e = uint16_t(e >> 4);
        return l;
    }
};
#endif
constexpr int kLanes = 8;
}  // namespace

namespace {
// SmoothImageRows over the rows [firstRow, endRow).
void SmoothRowBand(uint8_t* image, int width, int firstRow, int endRow, int passes) {
    // The row with two mirrored samples on each side, padded to whole lane groups; b and the
    // next pass's row beside it.
    constexpr int kPad = kLanes;
    // Whole groups of 8: width 5824 gives 728 groups with no padding, width 10 gives 2 groups,
    // span 16.
    const int groups = (width + kLanes - 1) / kLanes;
    const size_t span = size_t(groups) * kLanes;
    // Three rows of span + 16 samples each; a and the others start 8 in, so reads at i-2 and i+2
    // stay inside the buffer.
    std::vector<uint16_t> buffer(3 * (span + 2 * kPad), 0);
    uint16_t* a = buffer.data() + kPad;
    uint16_t* next = a + span + 2 * kPad;
    uint16_t* b = next + span + 2 * kPad;
    // Mirrors two samples about the first pixel and two about the last one.
    auto mirror = [width](uint16_t* r) {
        r[-1] = r[1], r[-2] = r[2];
        r[width] = r[width - 2], r[width + 1] = r[width - 3];
    };
    for (int y = firstRow; y < endRow; ++y) {
        uint8_t* pixels = image + size_t(y) * size_t(width);
        // Pixels are held times four in 16-bit lanes to keep fraction bits through the passes.
        for (int i = 0; i < width; ++i) a[i] = uint16_t(4 * pixels[i]);
        mirror(a);
        // Reference: b = 4 (a[i-1] + 2 a[i] + a[i+1]).
        for (size_t i = 0; i < span; i += kLanes) {
            const Lanes s = Lanes::Load(a + i - 1) + Lanes::Load(a + i) + Lanes::Load(a + i) + Lanes::Load(a + i + 1);
            const Lanes s2 = s + s;
            (s2 + s2).Store(b + i);
        }
        const Lanes eight = Lanes::Splat(8);
        for (int p = 0; p < passes; ++p) {
            for (size_t i = 0; i < span; i += kLanes) {
                const Lanes m2 = Lanes::Load(a + i - 2), m1 = Lanes::Load(a + i - 1), c = Lanes::Load(a + i),
                            p1 = Lanes::Load(a + i + 1), p2 = Lanes::Load(a + i + 2);
                // [1 4 6 4 1] as four successive two-sample sums.
                const Lanes s1a = m2 + m1, s1b = m1 + c, s1c = c + p1, s1d = p1 + p2;
                const Lanes s2a = s1a + s1b, s2b = s1b + s1c, s2c = s1c + s1d;
                const Lanes g = (s2a + s2b) + (s2b + s2c);
                // Each pass writes next = (16c + b - g + 8) >> 4, where b is the fixed initial
                // blur and g the current [1 4 6 4 1] blur. A flat row of value v gives a = 4v, b =
                // 64v, g = 64v, so next stays 4v.
                const Lanes c2 = c + c, c4 = c2 + c2, c8 = c4 + c4, c16 = c8 + c8;
                (((c16 + Lanes::Load(b + i)) - g) + eight).Shr4().Store(next + i);
            }
            // The next pass reads the new row, whose edge samples must be mirrored again.
            std::swap(a, next);
            mirror(a);
        }
        // Back to 8 bits with rounding: (4v + 2) >> 2 = v, capped at 255. With 0 passes the row
        // comes back unchanged.
        for (int i = 0; i < width; ++i) pixels[i] = uint8_t(std::min((a[i] + 2) >> 2, 255));
    }
}
}  // namespace

int SmoothImageRows(uint8_t* image, int width, int height, int passes) {
    // Returns 0 without touching the image on a null image, width under 4, no rows or negative
    // passes; 1 once every row is done.
    if (image == nullptr || width < 4 || height < 1 || passes < 0) return 0;
    // Each row is sharpened on its own: the rows are spread over the row threads.
    zarn::ForRowBands(height, 256, "KestrelSharpen",
                      [&](int first, int end) { SmoothRowBand(image, width, first, end, passes); });
    return 1;
}

// Destination row i is source column i, so the destination is h wide and w high.
int TransposeImage(const uint8_t* source, uint8_t* destination, int w, int h) {
    if (source == nullptr || destination == nullptr || w < 1 || h < 1) return 0;
    // In tiles, so that both images are walked through the cache a few lines at a time; the
    // destination rows (source columns) are spread over the row threads in whole tiles.
    constexpr int kTile = 64;
    // Bands are cut in whole 64-column tiles so no two threads write the same destination rows.
    const int tiles = (w + kTile - 1) / kTile;
    zarn::ForRowBands(tiles, 8, "KestrelTurn", [&](int firstTile, int endTile) {
        for (int i0 = firstTile * kTile; i0 < std::min(w, endTile * kTile); i0 += kTile)
            for (int j0 = 0; j0 < h; j0 += kTile) {
                const int i1 = std::min(w, i0 + kTile), j1 = std::min(h, j0 + kTile);
                for (int i = i0; i < i1; ++i) {
                    uint8_t* out = destination + size_t(i) * size_t(h);
                    for (int j = j0; j < j1; ++j) out[j] = source[size_t(j) * size_t(w) + i];
                }
            }
    });
    return 0;
}
