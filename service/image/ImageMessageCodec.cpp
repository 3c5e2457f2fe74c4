/*
 * Converts image-channel messages between byte buffers and the generated RequestMessage and
 * ResponseMessage structures. The decoders run ber_decode with a bounded stack and report Ok,
 * NeedMore or Failed, together with the bytes consumed. The encoders fill a zeroed structure and
 * DER-encode it into a vector. AsnPtr frees every structure through its descriptor on each return
 * path, and every entry point settles the shared descriptors before it codes. RequestAssembler
 * keeps bytes across reads and takes as many whole requests from them as they hold.
 */
#include "ImageMessageCodec.h"

#include "MessageType.h"
#include "RequestCode.h"
#include "RequestMessage.h"
#include "ResponseMessage.h"
#include "der_encoder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace image_messages {
namespace {

// Bounds the decoder's recursion on hostile input.
constexpr size_t kMaxDecoderStack = 30000;

// Owns one structure, whether the decoder allocated it or calloc did, and frees it with its type's
// free routine when the scope ends, so early returns leak nothing; copying is deleted so that no
// structure is freed twice.
template <typename T>
struct AsnPtr {
    asn_TYPE_descriptor_t* type;
    T* value = nullptr;
    explicit AsnPtr(asn_TYPE_descriptor_t* t) : type(t) {}
    ~AsnPtr() {
        if (value)
            ASN_STRUCT_FREE(*type, value);
    }
    AsnPtr(const AsnPtr&) = delete;
    AsnPtr& operator=(const AsnPtr&) = delete;
};

// Copies exactly `length` bytes, including zeros; a length above INT32_MAX is refused rather than
// cast to a negative int.
bool SetOctets(OCTET_STRING_t& s, const void* data, size_t length) {
    // OCTET_STRING_fromBuf treats a negative size as "use strlen", so give it explicit sizes only.
    if (length > static_cast<size_t>(INT32_MAX))
        return false;
    return OCTET_STRING_fromBuf(&s, static_cast<const char*>(data), static_cast<int>(length)) == 0;
}

// An unset string (null buf) gives an empty std::string; otherwise all `size` bytes are copied,
// embedded zeros included.
std::string Octets(const OCTET_STRING_t& s) {
    return s.buf ? std::string(reinterpret_cast<const char*>(s.buf), s.size) : std::string();
}

// Output callback for der_encode: `key` is the vector handed in as its app key, and returning 0
// lets encoding go on.
int AppendBytes(const void* buffer, size_t size, void* key) {
    auto* out = static_cast<std::vector<uint8_t>*>(key);
    const auto* p = static_cast<const uint8_t*>(buffer);
    out->insert(out->end(), p, p + size);
    return 0;
}

template <typename T>
bool DerEncode(asn_TYPE_descriptor_t* type, T* value, std::vector<uint8_t>& out) {
    out.clear();
    // The first pass, with no callback, only measures the encoding so the vector can be reserved
    // once.
    asn_enc_rval_t measured = der_encode(type, value, nullptr, nullptr);
    if (measured.encoded < 0)
        return false;
    out.reserve(static_cast<size_t>(measured.encoded));
    asn_enc_rval_t written = der_encode(type, value, AppendBytes, &out);
    // Success needs both passes to agree and the vector to hold exactly that count: a 42-byte
    // measure must append 42 bytes.
    return written.encoded == measured.encoded && out.size() == static_cast<size_t>(written.encoded);
}

// The generated integer subtypes copy their base type's functions into their own descriptors
// (shared by every thread) on first use, from whichever thread codes first: settled once here,
// before any thread codes, later uses only read them.
void SettleDescriptors() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (asn_TYPE_descriptor_t* type : {&asn_DEF_MessageType, &asn_DEF_RequestCode}) {
            long value = 0;
            ASN_STRUCT_FREE_CONTENTS_ONLY(*type, &value);  // an integer's contents: nothing to free
        }
    });
}

}  // namespace

DecodeResult DecodeRequest(const uint8_t* data, size_t length) {
    SettleDescriptors();
    DecodeResult result;
    AsnPtr<RequestMessage_t> msg(&asn_DEF_RequestMessage);
    // Sets the most stack the decoder may use while it recurses.
    asn_codec_ctx_t ctx{kMaxDecoderStack};
    // With msg.value null, ber_decode allocates the structure itself; AsnPtr frees it also when
    // decoding fails.
    asn_dec_rval_t rv = ber_decode(&ctx, &asn_DEF_RequestMessage, reinterpret_cast<void**>(&msg.value), data, length);
    // Reported on every outcome: RequestAssembler uses it as failedConsumed when decoding fails.
    result.consumed = rv.consumed;
    // The bytes so far are a valid beginning of a message; the caller keeps them and waits for
    // more.
    if (rv.code == RC_WMORE) {
        result.status = DecodeStatus::NeedMore;
        return result;
    }
    if (rv.code != RC_OK || !msg.value) {
        result.status = DecodeStatus::Failed;
        return result;
    }
    result.status = DecodeStatus::Ok;
    result.request.messageType = msg.value->messageType;
    result.request.requestCode = msg.value->requestCode;
    result.request.requestId = Octets(msg.value->requestId);
    return result;
}

bool EncodeResponse(const std::string& requestId, const uint8_t* record, size_t recordLength,
                    std::vector<uint8_t>& out) {
    SettleDescriptors();
    AsnPtr<ResponseMessage_t> msg(&asn_DEF_ResponseMessage);
    // calloc zeroes every member, so members not set below start out empty as the runtime expects.
    msg.value = static_cast<ResponseMessage_t*>(calloc(1, sizeof(ResponseMessage_t)));
    if (!msg.value)
        return false;
    msg.value->biometricSample = static_cast<BiometricSample_t*>(calloc(1, sizeof(BiometricSample_t)));
    if (!msg.value->biometricSample)
        return false;
    // Every response carries these fixed values; only the request id and the record bytes vary.
    msg.value->messageType = 1;
    msg.value->Return.returnValue = 1;
    msg.value->Return.failureReason = 0;
    const uint8_t format = 0x20;
    if (!SetOctets(msg.value->requestId, requestId.data(), requestId.size()) ||
        !SetOctets(msg.value->biometricSample->format, &format, 1) ||
        !SetOctets(msg.value->biometricSample->data, record, recordLength))
        return false;
    return DerEncode(&asn_DEF_ResponseMessage, msg.value, out);
}

bool EncodeRequest(long messageType, long requestCode, const std::string& requestId, std::vector<uint8_t>& out) {
    SettleDescriptors();
    AsnPtr<RequestMessage_t> msg(&asn_DEF_RequestMessage);
    msg.value = static_cast<RequestMessage_t*>(calloc(1, sizeof(RequestMessage_t)));
    if (!msg.value)
        return false;
    msg.value->messageType = messageType;
    msg.value->requestCode = requestCode;
    if (!SetOctets(msg.value->requestId, requestId.data(), requestId.size()))
        return false;
    return DerEncode(&asn_DEF_RequestMessage, msg.value, out);
}

DecodeStatus DecodeResponse(const uint8_t* data, size_t length, DecodedResponse& response, size_t& consumed) {
    SettleDescriptors();
    AsnPtr<ResponseMessage_t> msg(&asn_DEF_ResponseMessage);
    asn_codec_ctx_t ctx{kMaxDecoderStack};
    asn_dec_rval_t rv = ber_decode(&ctx, &asn_DEF_ResponseMessage, reinterpret_cast<void**>(&msg.value), data, length);
    consumed = rv.consumed;
    if (rv.code == RC_WMORE)
        return DecodeStatus::NeedMore;
    if (rv.code != RC_OK || !msg.value)
        return DecodeStatus::Failed;
    response.messageType = msg.value->messageType;
    response.requestId = Octets(msg.value->requestId);
    response.returnValue = msg.value->Return.returnValue;
    response.failureReason = msg.value->Return.failureReason;
    // The sample is optional: when it is absent, response.format and response.data keep whatever
    // they held.
    response.hasSample = msg.value->biometricSample != nullptr;
    if (response.hasSample) {
        response.format = Octets(msg.value->biometricSample->format);
        const OCTET_STRING_t& d = msg.value->biometricSample->data;
        response.data.assign(d.buf, d.buf + d.size);
    }
    return DecodeStatus::Ok;
}

// Appends the new bytes and decodes from the start of the buffer again and again. Each request
// records its offset and length within the buffer. For example, 25 buffered bytes holding one
// 20-byte request yield that request at position 0, and the remaining 5 bytes are kept. On
// failure, everything from the failing position on is dropped.
RequestAssembler::Outcome RequestAssembler::Feed(const uint8_t* data, size_t length) {
    Outcome outcome;
    pending_.insert(pending_.end(), data, data + length);
    // Counts the bytes kept from earlier reads as well as the new ones.
    outcome.receivedLength = pending_.size();
    size_t position = 0;
    while (position < pending_.size()) {
        DecodeResult r = DecodeRequest(pending_.data() + position, pending_.size() - position);
        if (r.status == DecodeStatus::Ok) {
            r.request.position = position;
            r.request.consumed = r.consumed;
            outcome.requests.push_back(std::move(r.request));
            position += r.consumed;
            continue;
        }
        if (r.status == DecodeStatus::NeedMore) {
            // Keep the start of the request for the next read, unless it has grown past any real request.
            if (pending_.size() - position > kMaxPending) {
                outcome.overflow = true;
                position = pending_.size();
            }
            break;
        }
        outcome.failed = true;
        outcome.failedConsumed = r.consumed;
        outcome.failedPosition = position;
        position = pending_.size();
        break;
    }
    // Removes only what was decoded or given up; a partial request stays at the front for the next
    // Feed.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(position));
    return outcome;
}

}  // namespace image_messages
