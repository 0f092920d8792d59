// Envelope scan, base64 and the text-to-record step. Inputs are copied into
// exact-size buffers, outputs into buffers of exactly the documented bound,
// so a sanitizer build catches any access past either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"
#include "reference_base64.hpp"
#include "wire.hpp"

using namespace pelora;
using namespace wire;

namespace {

// Finds the message in an exact-size copy; returns its offset and content.
struct Found {
    // Counted from the first byte of the payload, so it holds for the caller's view as well as for
    // the copy that was scanned.
    size_t offset;
    // The raw bytes between the quotes, with escapes still in place.
    std::string content;
};

// Absence of a message comes back as nullopt, while a code other than QF_OK or QF_NO_MESSAGE is
// recorded as a test failure. The bounds checks cover both ends of the span, so a span of length 0
// may sit at the end of the copy.
std::optional<Found> find(std::string_view payload) {
    std::vector<uint8_t> copy(payload.begin(), payload.end());
    const uint8_t* content = nullptr;
    size_t len = 0;
    const int rc = find_message(copy.data(), copy.size(), &content, &len);
    if (rc == QF_NO_MESSAGE) return std::nullopt;
    EXPECT_EQ(rc, QF_OK);
    EXPECT_GE(content, copy.data());
    EXPECT_LE(content + len, copy.data() + copy.size());
    // The copy dies on return, so the pointer is turned into an offset and the bytes are copied
    // out here.
    return Found{static_cast<size_t>(content - copy.data()),
                 std::string(reinterpret_cast<const char*>(content), len)};
}

// Decodes into a buffer of exactly base64_decoded_bound() bytes; nullopt stands for QF_BAD_BASE64
// and nothing else.
std::optional<Bytes> b64(std::string_view text) {
    std::vector<uint8_t> in(text.begin(), text.end());
    std::vector<uint8_t> out(base64_decoded_bound(in.size()));
    // A nonzero start: a text that decodes to nothing compares equal to its empty expectation only
    // if the decoder itself sets the length to 0.
    size_t out_len = 12345;
    const int rc = base64_decode(in.data(), in.size(), out.data(), &out_len);
    if (rc == QF_BAD_BASE64) return std::nullopt;
    EXPECT_EQ(rc, QF_OK);
    EXPECT_LE(out_len, out.size());
    // The bound may be larger than the result, and the callers compare whole vectors.
    out.resize(out_len);
    return out;
}

// Reference encoder for round trips; no padding.
std::string encode(const Bytes& data, const char* alphabet) {
    std::string s;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : data) {
        // At most 12 bits are pending here, 4 left over and 8 new. Older bits shift out at the top
        // of the unsigned accumulator, and the mask with 63 hides those still in it.
        acc = acc << 8 | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            s += alphabet[(acc >> bits) & 63];
        }
    }
    // The 2 or 4 bits left are filled up with zeros on the right. "A" is 0x41: its first six bits
    // give 16, 'Q', and the remaining 01 becomes 010000, again 16, so the text is "QQ".
    if (bits) s += alphabet[(acc << (6 - bits)) & 63];
    return s;
}

// The two alphabets differ only at indices 62 and 63.
const char STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search goes on after the inserted text. With "/" replaced by "\/", the new text contains
    // the old, and searching from the same place would find that slash again without end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

// The cases fix what counts as the key: a whole string that is exactly "message", followed by a
// colon with optional whitespace around it. The first such key decides, even when its value is not
// a string. In {"a":"b"message":"x"} the quote after b closes a string, so the next string is ":"
// and no key is found.
TEST(FindMessage, Scan) {
    struct Case {
        const char* name;
        std::string_view payload;
        std::optional<std::string_view> content;  // nullopt: QF_NO_MESSAGE
    } cases[] = {
        {"only member", R"({"message":"QQ=="})", "QQ=="},
        {"members around", R"({"type":"pricing","message":"abc","n":[1,{"x":"y"}]})", "abc"},
        {"whitespace around colon", "{\"message\" \t\r\n: \n\t \"abc\" }", "abc"},
        {"empty message string", R"({"message":""})", ""},
        {"escapes left as they are", R"({"message":"a\"b\/c\\"})", R"(a\"b\/c\\)"},
        {"\"message\" as a value first", R"({"type":"message","message":"real"})", "real"},
        {"\"message\" as a value then colon-less key", R"(["message" , "message" :"x"])", "x"},
        {"quoted key inside an earlier string",
         R"({"note":"say \"message\": \"fake\"","message":"real"})", "real"},
        {"backslash pairs in an earlier string", R"({"a":"\\","message":"real"})", "real"},
        {"escaped quotes and slashes in the value", R"({"message":"a\"b\/\"c"})",
         R"(a\"b\/\"c)"},
        {"escaped backslash then escaped quote", R"({"message":"a\\\"b"})", R"(a\\\"b)"},
        {"no object needed", R"("message":"bare")", "bare"},
        {"closing quote never starts a key", R"({"a":"b"message":"x"})", std::nullopt},
        {"empty payload", "", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"null value", R"({"message":null})", std::nullopt},
        {"number value", R"({"message":5})", std::nullopt},
        {"first key decides", R"({"message":5,"message":"abc"})", std::nullopt},
        {"array of the word", R"(["message"])", std::nullopt},
        {"key at end", R"({"message")", std::nullopt},
        {"colon at end", R"({"message":)", std::nullopt},
        {"whitespace at end", "{\"message\": \t", std::nullopt},
        {"unclosed value", R"({"message":"abc)", std::nullopt},
        {"value closing quote escaped", R"({"message":"abc\")", std::nullopt},
        {"value ends in backslash", R"({"message":"abc\)", std::nullopt},
        {"escaped quote moves string bounds", R"({"a":"x\","message":"y)", std::nullopt},
        {"case-sensitive key", R"({"Message":"x"})", std::nullopt},
        {"longer key", R"({"messages":"x"})", std::nullopt},
        {"escaped key not decoded", R"({"mess\u0061ge":"x"})", std::nullopt},
        {"only the word in a string", R"({"a":"the message: \"x\""})", std::nullopt},
        {"truncated key", R"({"messag)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = find(c.payload);
        // Fatal on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(found.has_value(), c.content.has_value());
        if (!found) continue;
        EXPECT_EQ(found->content, *c.content);
        // The span sits right after the value's opening quote.
        EXPECT_EQ(c.payload[found->offset - 1], '"');
    }
}

TEST(FindMessage, BytesAreNotText) {
    // Non-UTF-8 and NUL bytes in and around the strings change nothing.
    const char bytes[] = "{\"\xff\x00\":\"\xc3\",\x80\"message\":\"\x00\xfe\"}";
    // The length is given because the bytes include NULs, at which a string built from the pointer
    // alone would end. The 1 taken off is the literal's own terminator.
    const std::string payload(bytes, sizeof bytes - 1);
    const auto found = find(payload);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->content, std::string("\x00\xfe", 2));
}

// An '=' ends the text and what follows is not checked; a single character left after the last
// group carries 6 bits, less than a byte, and is dropped. Of the escapes only "\/" is taken, as
// one symbol: "Q\/UJ" has the values 16, 63, 20, 9 and gives 43 F5 09.
TEST(Base64, Cases) {
    struct Case {
        const char* name;
        // A view can carry the NUL case with its length of 4. Taken from the bare literal it would
        // end at "QU", which decodes without error.
        std::string_view text;
        std::optional<Bytes> expected;  // nullopt: QF_BAD_BASE64
    } cases[] = {
        {"padded", "QQ==", raw("A")},
        {"unpadded", "QQ", raw("A")},
        {"anything after '=' ignored", "QQ=!!", raw("A")},
        {"'=' right away", "=QUJD", raw("")},
        {"empty", "", raw("")},
        {"lone final character", "Q", raw("")},
        {"lone character after a group", "QUJDR", raw("ABC")},
        {"groups", "QUJDREVG", raw("ABCDEF")},
        {"standard 62/63", "+/+/", raw({0xFB, 0xFF, 0xBF})},
        {"url-safe 62/63", "-_-_", raw({0xFB, 0xFF, 0xBF})},
        {"mixed alphabets", "+_-/", raw({0xFB, 0xFF, 0xBF})},
        {"escaped slash", "\\/\\/\\/\\/", raw({0xFF, 0xFF, 0xFF})},
        {"escaped slash off group boundary", "Q\\/UJDRA==", raw({0x43, 0xF5, 0x09, 0x0D, 0x10})},
        {"space", "QQ QQ", std::nullopt},
        {"leading space", " QQ", std::nullopt},
        {"newline", "QUJD\nQQ", std::nullopt},
        {"escaped newline", "QQ\\n", std::nullopt},
        {"escaped '='", "QQ\\=", std::nullopt},
        {"escaped backslash", "QQ\\\\", std::nullopt},
        {"backslash at end", "QUJD\\", std::nullopt},
        {"bad byte inside a group", "QUJDQU*D", std::nullopt},
        {"'.'", "QQ.", std::nullopt},
        {"high byte", "QUJ\xc3", std::nullopt},
        {"NUL", std::string_view("QU\0D", 4), std::nullopt},
        {"bad byte after '=' is fine", "QQ=\\", raw("A")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b64(c.text), c.expected);
    }
}

TEST(Base64, RoundTripsEveryByteInEveryAlphabet) {
    // Each value v stands at index v and again at 511 - v. The shorter lengths below cut off only
    // the final 0 and 1, which the ascending half still holds.
    Bytes data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i));
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(255 - i));
    // Every length mod 3, and so every count of pending bits at the end.
    for (size_t len : {data.size(), data.size() - 1, data.size() - 2}) {
        // 512, 511 and 510 bytes leave 2, 1 and 0 bytes after the last full group of three, so 4,
        // 2 or no bits are pending when the encoder ends.
        const Bytes part(data.begin(), data.begin() + len);
        const std::string std_text = encode(part, STD);
        // The "==" is added whatever the length, also where the groups are complete, because
        // decoding ends at the first '='.
        for (const std::string& text :
             {std_text, encode(part, URL), replace_all(std_text, "/", "\\/"), std_text + "=="}) {
            SCOPED_TRACE(text.substr(0, 40) + "... length " + std::to_string(len));
            EXPECT_EQ(b64(text), part);
        }
    }
}

// Every path this CPU runs (portable, SSSE3, AVX2) against the reference
// decoder, on a buffer of exactly the bound with guard bytes after it.
void expect_paths_agree(const std::string& text) {
    const std::vector<uint8_t> in(text.begin(), text.end());
    Bytes want;
    const int want_rc = reference_base64(in.data(), in.size(), want);
    const size_t bound = base64_decoded_bound(in.size());
    // Relies on the levels being numbered in ascending order from SIMD_PORTABLE, with simd_best()
    // as the highest one run on this CPU.
    for (int level = SIMD_PORTABLE; level <= simd_best(); ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        // The 32 extra bytes belong to the vector, so a store past the bound changes a guard byte
        // that can be counted, even in a build without a sanitizer.
        std::vector<uint8_t> out(bound + 32, 0xCC);
        size_t out_len = 0;
        const int rc = base64_decode_at(static_cast<Simd>(level), in.data(),
                                               in.size(), out.data(), &out_len);
        // A fatal failure leaves this helper only; the calling test goes on with its next text.
        ASSERT_EQ(rc, want_rc);
        // Checked before the return code is looked at, so rejected texts are held to the bound
        // too.
        EXPECT_EQ(std::count(out.begin() + bound, out.end(), 0xCC), 32) << "wrote past the bound";
        if (rc != QF_OK) continue;
        // Must be fatal: std::equal below reads want.size() bytes from the output.
        ASSERT_EQ(out_len, want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    }
}

// The generator is passed by reference, so successive calls continue one sequence. With the fixed
// seeds used by the tests, each run sees the same texts.
Bytes random_bytes(size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

TEST(Base64, WidePathsAgreeAtEveryLengthAroundTheirBlocks) {
    // Lengths around the 16- and 32-symbol blocks and their multiples, in
    // each alphabet and with escaped slashes (which shift the block grid).
    std::mt19937 rng(7);
    std::string mixed_alphabet = STD;
    // Index 62 is now '-' while index 63 stays '/', so one text can hold symbols of both
    // alphabets.
    mixed_alphabet[62] = '-';
    for (size_t symbols = 0; symbols <= 200; ++symbols) {
        // Enough bytes for at least `symbols` characters: 5 symbols take 3 + 1 = 4 bytes, which
        // encode to 6. The cut that follows also makes lengths of 4k + 1 and nonzero leftover bits
        // in the last symbol, neither of which the encoder produces by itself.
        const Bytes data = random_bytes(symbols * 3 / 4 + 1, rng);
        for (const char* alphabet : {STD, URL, mixed_alphabet.c_str()}) {
            const std::string text = encode(data, alphabet).substr(0, symbols);
            SCOPED_TRACE(std::to_string(symbols) + " symbols: " + text);
            expect_paths_agree(text);
            expect_paths_agree(text + "==");
            expect_paths_agree(replace_all(text, "/", "\\/"));
        }
    }
    // 12290 bytes encode to 16387 symbols: 512 blocks of 32 and a tail of 3.
    const Bytes big = random_bytes(3 * 4096 + 2, rng);
    expect_paths_agree(encode(big, STD));
    expect_paths_agree(replace_all(encode(big, STD), "/", "\\/"));
}

TEST(Base64, WidePathsStopAtTheOddByteWhereverItFalls) {
    // One byte the kernels do not take, at every position of texts one or two
    // blocks long: padding ends the text there, "\/" goes on, the rest fail.
    std::mt19937 rng(11);
    for (size_t symbols : {15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 96, 100}) {
        const std::string text = encode(random_bytes(symbols, rng), STD).substr(0, symbols);
        // The last position, at == symbols, puts the odd byte after the whole text.
        for (size_t at = 0; at <= symbols; ++at) {
            // ':', '@', '[', '`' and '{' are the direct neighbours of the digit and letter ranges
            // in ASCII, where a range check off by one would show. The element type is spelled out
            // because literals and a string_view cannot be deduced as one list.
            for (std::string_view odd : std::initializer_list<std::string_view>{
                     "=", "\\/", "*", " ", "\\n", "\\", "\x80", ":", "@", "[", "`", "{",
                     std::string_view("\0", 1)}) {
                // Inserted, not substituted, so the symbols behind it move along by its length. A
                // lone backslash that lands before a '/' of the text forms a valid escape, which
                // is why the expected result comes from the reference decoder.
                const std::string t = text.substr(0, at) + std::string(odd) + text.substr(at);
                SCOPED_TRACE(std::to_string(symbols) + " symbols, odd byte at " +
                             std::to_string(at) + ": " + t);
                expect_paths_agree(t);
            }
        }
    }
}

TEST(Base64, EveryByteValueInEveryBlockLane) {
    // Each of the 256 byte values at each position of a 32-symbol block, so
    // the kernels' nibble tables are checked against the reference entry by
    // entry.
    const std::string block = encode(raw("0123456789abcdefghijklmnopqrstuv"), STD).substr(0, 32);
    for (int c = 0; c < 256; ++c) {
        for (size_t at = 0; at < 32; ++at) {
            // The changed byte is in the first block, so a full block of valid symbols always
            // follows it and it never falls in the tail.
            std::string t = block + block;
            t[at] = static_cast<char>(c);
            SCOPED_TRACE("byte " + std::to_string(c) + " at " + std::to_string(at));
            expect_paths_agree(t);
        }
    }
}

TEST(DecodeMessageText, FrameToRecord) {
    const Bytes wire_msg = cat({str(1, "BTC-USD"), f32(2, 65000.5f), sint(3, 1700000000000),
                                str(35, "^A"), str(35, "^B")});
    // Built the way the scan and decoder meet it: slashes escaped as "\/" and padding added,
    // inside a JSON object with another member first.
    const std::string frame =
        R"({"type":"pricing","message":")" + replace_all(encode(wire_msg, STD), "/", "\\/") +
        R"(=="})";
    const std::vector<uint8_t> payload(frame.begin(), frame.end());

    const uint8_t* text;
    size_t n;
    ASSERT_EQ(find_message(payload.data(), payload.size(), &text, &n), QF_OK);
    // Sized from the text with its escapes still in it. The record's spans point in here, so the
    // buffer has to outlive the uses of rec.
    std::vector<uint8_t> buffer(base64_decoded_bound(n));
    qf_PricingData rec;
    std::memset(&rec, 0xAB, sizeof rec);  // the call zeroes the record itself
    ASSERT_EQ(decode_message_text(text, n, buffer.data(), &rec), QF_OK);
    // Field 35 was sent twice but has one bit; the number of entries is in indices_count.
    EXPECT_EQ(rec.present, qf_bit(1) | qf_bit(2) | qf_bit(3) | qf_bit(35));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(rec.id.pointer), rec.id.length),
              "BTC-USD");
    EXPECT_GE(rec.id.pointer, buffer.data());  // spans point into the buffer
    // 65000.5 needs 17 significant bits and a float has 24, so exact comparison is right.
    EXPECT_EQ(rec.price, 65000.5f);
    EXPECT_EQ(rec.time, 1700000000000);
    EXPECT_EQ(rec.indices_count, 2u);
    EXPECT_EQ(rec.indices_dropped, 0u);
    // Not in the message: the 0xAB fill must have been replaced by zero.
    EXPECT_EQ(rec.marketcap, 0.0);
}

// Base64 errors take precedence over record errors. The characters "CgF" hold the bytes 0x0A 0x01,
// a string field announcing one byte that is not there, yet the backslash behind them makes the
// expected code QF_BAD_BASE64.
TEST(DecodeMessageText, Errors) {
    struct Case {
        std::string_view text;
        int expected;
    } cases[] = {
        {"", QF_OK},
        {"CA", QF_MALFORMED},   // 0x08: tag with no value
        {"AA", QF_MALFORMED},   // 0x00: field number 0
        {"C A", QF_BAD_BASE64},
        {"CgF\\", QF_BAD_BASE64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> in(c.text.begin(), c.text.end());
        std::vector<uint8_t> buffer(base64_decoded_bound(in.size()));
        qf_PricingData rec;
        EXPECT_EQ(decode_message_text(in.data(), in.size(), buffer.data(), &rec),
                  c.expected);
    }
}

TEST(FindMessage, ManyEscapesInALongValue) {
    // A long text with "\/" all through it, and an escaped quote near the end
    // that must not end it.
    std::string text;
    // Both pieces are four characters long, so the backslashes stand at offsets 1, 13, 25 and so
    // on. Steps of 12 put them at eight different places within a 32-byte block.
    for (int i = 0; i < 2000; ++i) text += i % 3 ? "QUJD" : "Q\\/8";
    text += R"(\"x)";
    const auto found = find(R"({"message":")" + text + R"("})");
    ASSERT_TRUE(found);
    // The full content is 8003 bytes; a scan that took the escaped quote for the end would return
    // 8001.
    EXPECT_EQ(found->content, text);
}
