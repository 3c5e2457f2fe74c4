/*
 * Exercises the image-message codec and its stream assembler with GoogleTest. Requests are encoded
 * with EncodeRequest and read back through DecodeRequest, whose DecodeResult carries a status, the
 * decoded request and the count of bytes consumed. Responses go through EncodeResponse and
 * DecodeResponse, which reports through out-parameters. DecodeStatus separates broken input
 * (Failed) from input that is only short (NeedMore). RequestAssembler relies on that split to
 * buffer partial reads across Feed calls, emit whole requests in order, drop the rest of a chunk
 * after garbage and bound what it holds.
 */
#include "ImageMessageCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace image_messages;

namespace {
// Narrows each int to one octet, so the byte tables below can mix hex literals and character
// literals; a value above 255 would wrap rather than fail.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}
}  // namespace

TEST(ImageMessageCodec, ResponseHasTheDocumentedDerLayout) {
    const uint8_t record[] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::vector<uint8_t> der;
    ASSERT_TRUE(EncodeResponse("AB", record, sizeof record, der));
    // The whole encoding is compared octet for octet, so any change in member order, tag or length
    // form breaks this test even if the decoder would still accept the result.
    EXPECT_EQ(der, Bytes({0x30, 0x1A, 0x02, 0x01, 0x01, 0x04, 0x02, 0x41, 0x42, 0x30, 0x06, 0x02, 0x01, 0x01,
                          0x02, 0x01, 0x00, 0x30, 0x09, 0x04, 0x01, 0x20, 0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(ImageMessageCodec, LargeRecordUsesLongFormLengthsAndDecodesBack) {
    // The record is large enough that the outer length no longer fits in one or two octets,
    // forcing the long form with three length octets.
    std::vector<uint8_t> record(1'600'046);
    // The index times 7, truncated to a byte, gives non-uniform content, so a shifted or truncated
    // copy of the data fails the final comparison.
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    std::string id(36, 'F');
    std::vector<uint8_t> der;
    ASSERT_TRUE(EncodeResponse(id, record.data(), record.size(), der));
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1], 0x83);  // three length bytes follow
    size_t declared = (size_t{der[2]} << 16) | (size_t{der[3]} << 8) | der[4];
    // The total is the declared content length plus 5: the tag octet, the 0x83 length-of-length
    // octet and the three length octets.
    EXPECT_EQ(declared + 5, der.size());

    DecodedResponse response;
    size_t consumed = 0;
    ASSERT_EQ(DecodeResponse(der.data(), der.size(), response, consumed), DecodeStatus::Ok);
    EXPECT_EQ(consumed, der.size());
    EXPECT_EQ(response.messageType, 1);
    EXPECT_EQ(response.requestId, id);
    EXPECT_EQ(response.returnValue, 1);
    EXPECT_EQ(response.failureReason, 0);
    ASSERT_TRUE(response.hasSample);
    // EncodeResponse takes no format argument, so this is the one-octet format value the encoder
    // supplies on its own.
    EXPECT_EQ(response.format, std::string("\x20"));
    EXPECT_EQ(response.data, record);
}

TEST(ImageMessageCodec, RequestIdOctetsSurviveUnchanged) {
    // Covers an empty id, an id with an embedded NUL (built with an explicit length of 3, so it is
    // not cut at the NUL) and a 36-character id. Equality after the round trip shows the octets
    // are carried by length rather than as C strings.
    const std::string ids[] = {"", std::string("A\0B", 3), "0123456789ABCDEF0123456789ABCDEF0123"};
    for (const std::string& id : ids) {
        std::vector<uint8_t> ber;
        ASSERT_TRUE(EncodeRequest(0, 1, id, ber));
        DecodeResult r = DecodeRequest(ber.data(), ber.size());
        ASSERT_EQ(r.status, DecodeStatus::Ok);
        EXPECT_EQ(r.request.requestId, id);
        EXPECT_EQ(r.consumed, ber.size());

        std::vector<uint8_t> der;
        // A null record pointer with length 0 must still produce a decodable response that carries
        // the id.
        ASSERT_TRUE(EncodeResponse(r.request.requestId, nullptr, 0, der));
        DecodedResponse response;
        size_t consumed = 0;
        ASSERT_EQ(DecodeResponse(der.data(), der.size(), response, consumed), DecodeStatus::Ok);
        EXPECT_EQ(response.requestId, id);
    }
}

// The decoder accepts BER beyond DER: an indefinite length closed by two zero octets, a long-form
// length where the short form would do, and a request code it does not range-check.
TEST(ImageMessageCodec, BerFormsAndUncheckedValuesAreAccepted) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        long messageType, requestCode;
        std::string id;
    } cases[] = {
        {"definite", Bytes({0x30, 0x0A, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x04, 0x02, 'i', 'd'}), 0, 1, "id"},
        {"indefinite length",
         Bytes({0x30, 0x80, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x01, 'x', 0x00, 0x00}), 0, 0, "x"},
        {"request code 5 is outside the range but decodes",
         Bytes({0x30, 0x08, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05, 0x04, 0x00}), 0, 5, ""},
        {"long-form length", Bytes({0x30, 0x81, 0x08, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x04, 0x00}), 1, 1, ""},
    };
    for (const Case& c : cases) {
        DecodeResult r = DecodeRequest(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(r.status, DecodeStatus::Ok) << c.what;
        // Consumed must cover the whole input, including the two closing zero octets in the
        // indefinite-length case.
        EXPECT_EQ(r.consumed, c.bytes.size()) << c.what;
        EXPECT_EQ(r.request.messageType, c.messageType) << c.what;
        EXPECT_EQ(r.request.requestCode, c.requestCode) << c.what;
        EXPECT_EQ(r.request.requestId, c.id) << c.what;
    }
}

// Input that cannot become valid fails, while input that could still be completed by more bytes
// reports NeedMore. A huge declared length also reports NeedMore, so bounding the wait is left to
// RequestAssembler.
TEST(ImageMessageCodec, MalformedInputFailsOrWaits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        DecodeStatus expected;
    } cases[] = {
        {"wrong outer tag", Bytes({0x31, 0x03, 0x02, 0x01, 0x00}), DecodeStatus::Failed},
        {"text", Bytes({'G', 'E', 'T', ' ', '/'}), DecodeStatus::Failed},
        {"member of the wrong type", Bytes({0x30, 0x03, 0x04, 0x01, 0x00}), DecodeStatus::Failed},
        {"truncated", Bytes({0x30, 0x0A, 0x02, 0x01, 0x00}), DecodeStatus::NeedMore},
        {"huge declared length", Bytes({0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x02}), DecodeStatus::NeedMore},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeRequest(c.bytes.data(), c.bytes.size()).status, c.expected) << c.what;
}

// The image channels of two devices and a client code at once: every thread's messages come back
// whole, and the codec keeps no state the threads share (which the ThreadSanitizer tree reports).
TEST(ImageMessageCodec, ThreadsCodeAtOnce) {
    constexpr int kThreads = 4;
    // Each thread writes only its own slot, so the counters need no lock and a failure points at
    // one thread.
    int wrong[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                const std::string id = std::to_string(t * 1000 + i);
                const uint8_t record[] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                std::vector<uint8_t> ber, der;
                DecodedResponse response;
                size_t consumed = 0;
                // The && chain stops at the first failure, leaving whole false, so a failed encode
                // still counts as wrong even though the request is decoded below regardless.
                const bool whole = EncodeRequest(0, t % 2, id, ber) && EncodeResponse(id, record, sizeof record, der) &&
                                   DecodeResponse(der.data(), der.size(), response, consumed) == DecodeStatus::Ok;
                const DecodeResult request = DecodeRequest(ber.data(), ber.size());
                if (!whole || request.status != DecodeStatus::Ok || request.request.requestId != id ||
                    request.request.requestCode != t % 2 || response.requestId != id ||
                    response.data != std::vector<uint8_t>(record, record + sizeof record))
                    ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(RequestAssembler, RequestSplitAcrossReadsIsDecodedOnceWhole) {
    std::vector<uint8_t> ber;
    ASSERT_TRUE(EncodeRequest(0, 1, "REQ-1", ber));
    // Tries every split point from one byte to all but one, each on a fresh assembler, so no cut
    // position can make the first half decode early or fail.
    for (size_t cut = 1; cut < ber.size(); ++cut) {
        RequestAssembler a;
        auto first = a.Feed(ber.data(), cut);
        EXPECT_TRUE(first.requests.empty()) << cut;
        EXPECT_FALSE(first.failed) << cut;
        auto second = a.Feed(ber.data() + cut, ber.size() - cut);
        ASSERT_EQ(second.requests.size(), 1u) << cut;
        EXPECT_EQ(second.requests[0].requestId, "REQ-1");
        // Once the request has been emitted, the assembler holds no leftover bytes.
        EXPECT_EQ(a.PendingBytes(), 0u);
    }
}

TEST(RequestAssembler, SeveralRequestsInOneReadComeOutInOrder) {
    std::vector<uint8_t> stream, one;
    for (const char* id : {"A", "B", "C"}) {
        ASSERT_TRUE(EncodeRequest(0, id[0] == 'B' ? 0 : 1, id, one));
        stream.insert(stream.end(), one.begin(), one.end());
    }
    RequestAssembler a;
    auto out = a.Feed(stream.data(), stream.size());
    ASSERT_EQ(out.requests.size(), 3u);
    EXPECT_EQ(out.requests[0].requestId, "A");
    // Only the middle request was encoded with code 0; checking it shows the requests keep both
    // their order and their fields.
    EXPECT_EQ(out.requests[1].requestCode, 0);
    EXPECT_EQ(out.requests[2].requestId, "C");
}

TEST(RequestAssembler, GarbageDropsTheRestOfTheChunkButNotLaterReads) {
    std::vector<uint8_t> good;
    ASSERT_TRUE(EncodeRequest(0, 1, "OK", good));
    std::vector<uint8_t> chunk = good;
    // Bytes that cannot start a request follow the first one; a second valid request is appended
    // after them.
    chunk.insert(chunk.end(), {0xFF, 0xFF, 0x00});
    chunk.insert(chunk.end(), good.begin(), good.end());  // after the garbage: dropped
    RequestAssembler a;
    auto out = a.Feed(chunk.data(), chunk.size());
    EXPECT_EQ(out.requests.size(), 1u);
    EXPECT_TRUE(out.failed);
    // The failure position is the offset where the garbage starts, right after the first request.
    // Everything from there to the end of the chunk, including the second request, is discarded
    // and the buffer is emptied.
    EXPECT_EQ(out.failedPosition, good.size());
    EXPECT_EQ(a.PendingBytes(), 0u);
    // The assembler recovers: the next read is parsed from a clean state.
    auto next = a.Feed(good.data(), good.size());
    EXPECT_EQ(next.requests.size(), 1u);
}

TEST(RequestAssembler, AnIncompleteRequestCannotGrowWithoutBound) {
    RequestAssembler a;
    // The outer header and the octet-string header both declare lengths near 2^31, so the
    // assembler keeps waiting instead of failing and holds the whole head.
    std::vector<uint8_t> head = Bytes({0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01,
                                       0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xF0});
    auto first = a.Feed(head.data(), head.size());
    EXPECT_FALSE(first.overflow);
    EXPECT_FALSE(first.failed);
    EXPECT_EQ(a.PendingBytes(), head.size());
    // Up to eight 16 KiB feeds, 128 KiB in all, must cross the assembler's limit. On overflow the
    // held bytes are dropped, leaving nothing pending.
    std::vector<uint8_t> filler(16 * 1024, 0x41);
    bool overflowed = false;
    for (int i = 0; i < 8 && !overflowed; ++i)
        overflowed = a.Feed(filler.data(), filler.size()).overflow;
    EXPECT_TRUE(overflowed);
    EXPECT_EQ(a.PendingBytes(), 0u);
}
