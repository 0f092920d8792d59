// Text frame bytes through the client's path: find the "message" string, size
// a buffer for it, decode base64 and wire. The message text and the output
// buffer are each copied into their own exactly-sized heap block so ASan
// catches the base64 decoder reading past its input or writing past
// base64_decoded_bound(). base64_decode, on each of its wide and narrow
// paths, is also compared with a plain one-symbol-at-a-time decoder, on the
// message text and on the whole input (which reaches base64 corner cases the
// JSON scan would filter).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "check.hpp"
#include "envelope.hpp"
#include "pelora_proto.hpp"
#include "reference_base64.hpp"

using namespace pelora;

namespace {

std::unique_ptr<uint8_t[]> heap_copy(const uint8_t* p, size_t n) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
    if (n) std::memcpy(block.get(), p, n);
    return block;
}

// base64_decode on every path this CPU runs (portable, SSSE3, AVX2) against
// the reference; returns the result code.
int compare_base64(const uint8_t* text, size_t n, std::vector<uint8_t>& expected) {
    const int want = reference_base64(text, n, expected);
    const size_t bound = base64_decoded_bound(n);
    std::unique_ptr<uint8_t[]> out(new uint8_t[bound]);
    for (int level = SIMD_PORTABLE; level <= simd_best(); ++level) {
        size_t out_len = 0;
        const int rc = base64_decode_at(static_cast<Simd>(level), text, n, out.get(), &out_len);
        FUZZ_CHECK(rc == want, "base64 result %d, reference %d (n=%zu, level %d)", rc, want, n,
                   level);
        if (rc != QF_OK) continue;
        FUZZ_CHECK(out_len == expected.size(), "base64 length %zu, reference %zu (level %d)",
                   out_len, expected.size(), level);
        FUZZ_CHECK(out_len <= bound, "base64 length %zu over bound %zu", out_len, bound);
        FUZZ_CHECK(out_len == 0 || std::memcmp(out.get(), expected.data(), out_len) == 0,
                   "base64 bytes differ from reference (n=%zu, level %d)", n, level);
    }
    return want;
}

// The content must be a JSON string body: quotes on both sides, and no
// unescaped quote inside (a trailing backslash would escape the closing one).
void check_content(const uint8_t* data, size_t size, const uint8_t* content, size_t n) {
    const uintptr_t lo = reinterpret_cast<uintptr_t>(data);
    const uintptr_t p = reinterpret_cast<uintptr_t>(content);
    FUZZ_CHECK(p > lo && p - lo < size && n < size - (p - lo),
               "content %p+%zu not inside input %p+%zu", static_cast<const void*>(content),
               n, static_cast<const void*>(data), size);
    FUZZ_CHECK(content[-1] == '"' && content[n] == '"', "content not between quotes");
    size_t i = 0;
    while (i < n) {
        FUZZ_CHECK(content[i] != '"', "unescaped quote at %zu of %zu", i, n);
        i += content[i] == '\\' ? 2 : 1;
    }
    FUZZ_CHECK(i == n, "closing quote is escaped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> expected;
    compare_base64(data, size, expected);

    const uint8_t* content = nullptr;
    size_t n = 0;
    const int found = find_message(data, size, &content, &n);
    FUZZ_CHECK(found == QF_OK || found == QF_NO_MESSAGE, "find_message result %d", found);
    if (found != QF_OK) return 0;
    check_content(data, size, content, n);

    const std::unique_ptr<uint8_t[]> text = heap_copy(content, n);
    const int b64 = compare_base64(text.get(), n, expected);

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[base64_decoded_bound(n)]);
    qf_PricingData record;
    std::memset(&record, 0xA5, sizeof record);  // the call must zero it itself
    const int rc = decode_message_text(text.get(), n, buffer.get(), &record);
    FUZZ_CHECK(rc == QF_OK || rc == QF_MALFORMED || rc == QF_BAD_BASE64,
               "decode_message_text result %d", rc);
    if (b64 != QF_OK) {
        FUZZ_CHECK(rc == QF_BAD_BASE64, "bad base64 gave %d", rc);
        return 0;
    }
    // Same outcome as wire-decoding the reference bytes on their own.
    qf_PricingData want;
    std::memset(&want, 0, sizeof want);
    const int want_rc = qf_PricingData_decode(expected.data(), expected.size(), &want);
    FUZZ_CHECK(rc == want_rc, "decode_message_text %d, wire decode of reference %d", rc,
               want_rc);
    FUZZ_CHECK(record.present == want.present && record.indices_count == want.indices_count &&
                   record.indices_dropped == want.indices_dropped,
               "record differs from wire decode of reference bytes");
    return 0;
}
