// Wire decoder tests over hand-built payloads. Inputs are copied into buffers
// of exactly their size so that a sanitizer build catches any read past them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pelora_proto.hpp"
#include "wire.hpp"

using namespace pelora;
using namespace wire;

namespace {

// Returns the decoder's result code unchanged. The record is usable after a failure too, since
// spans set before the error are repointed as well.
int decode(const Bytes& in, qf_PricingData& rec) {
    // Tests pass uninitialised or reused records, and some check that untouched members are zero.
    // Clearing here keeps values of an earlier decode from showing through.
    std::memset(&rec, 0, sizeof rec);
    // An exact-size heap copy; a zero-length input gets no buffer at all.
    std::unique_ptr<uint8_t[]> copy(in.empty() ? nullptr : new uint8_t[in.size()]);
    // An empty vector may have a null data pointer, and memcpy must not be given null even for
    // zero bytes.
    if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
    int rc = qf_PricingData_decode(copy.get(), in.size(), &rec);
    // Spans must not outlive the copy: repoint them at `in`, which the caller
    // keeps alive while it reads them.
    auto fix = [&](qf_Span& s) {
        // The distance from the start of the copy is the same in `in`, so a span at offset 2 of
        // the copy becomes one at offset 2 of the input. Null spans were never set and stay null.
        if (s.pointer) s.pointer = in.data() + (s.pointer - copy.get());
    };
    // Every STRING row of the field table needs its member in this list. A span left out would
    // point into the freed copy once this function returns.
    fix(rec.id), fix(rec.currency), fix(rec.exchange), fix(rec.shortName);
    fix(rec.underlyingSymbol), fix(rec.fromcurrency), fix(rec.lastMarket);
    fix(rec.components), fix(rec.underlyingShortname), fix(rec.latestShareClass);
    // Goes over all slots, not just the used ones; unused slots hold null from the clearing above
    // and are left alone.
    for (auto& s : rec.indices) fix(s);
    return rc;
}

// The length is tested first, so an absent string with a null pointer gives an empty result
// instead of being read.
std::string text(const qf_Span& s) {
    return s.length ? std::string(reinterpret_cast<const char*>(s.pointer), s.length) : "";
}

// The field table, written out independently of the decoder's switch.
enum Kind { FLOAT, DOUBLE, SINT64, INT32, STRING, REPEATED };

// Ties a field number to the place of its member in the record, so that one loop can check members
// of different types. The kind tells which type lies at the offset.
struct FieldDef {
    int field;
    Kind kind;
    size_t offset;
};

#define F(n, kind, member) FieldDef{n, kind, offsetof(qf_PricingData, member)}
// Rows must run from field 1 upwards without gaps, because field_def finds a row by its position.
const FieldDef FIELDS[] = {
    F(1, STRING, id),
    F(2, FLOAT, price),
    F(3, SINT64, time),
    F(4, STRING, currency),
    F(5, STRING, exchange),
    F(6, INT32, quoteType),
    F(7, INT32, marketHours),
    F(8, FLOAT, changePercent),
    F(9, SINT64, dayVolume),
    F(10, FLOAT, dayHigh),
    F(11, FLOAT, dayLow),
    F(12, FLOAT, change),
    F(13, STRING, shortName),
    F(14, SINT64, expireDate),
    F(15, FLOAT, openPrice),
    F(16, FLOAT, previousClose),
    F(17, FLOAT, strikePrice),
    F(18, STRING, underlyingSymbol),
    F(19, SINT64, openInterest),
    F(20, SINT64, optionsType),
    F(21, SINT64, miniOption),
    F(22, SINT64, lastSize),
    F(23, FLOAT, bid),
    F(24, SINT64, bidSize),
    F(25, FLOAT, ask),
    F(26, SINT64, askSize),
    F(27, SINT64, priceHint),
    F(28, SINT64, vol_24hr),
    F(29, SINT64, volAllCurrencies),
    F(30, STRING, fromcurrency),
    F(31, STRING, lastMarket),
    F(32, DOUBLE, circulatingSupply),
    F(33, DOUBLE, marketcap),
    F(34, STRING, components),
    F(35, REPEATED, indices),
    F(36, SINT64, cmcRank),
    F(37, STRING, underlyingShortname),
    F(38, FLOAT, fiftyTwoWeekChange),
    F(39, FLOAT, fiftyTwoWeekChangePercent),
    F(40, FLOAT, latestAmountRaised),
    F(41, SINT64, latestFundingDate),
    F(42, STRING, latestShareClass),
    F(43, FLOAT, latestImpliedValuation),
    F(44, FLOAT, ytdReturn),
    F(45, FLOAT, qtdReturn),
    F(46, FLOAT, fullDayChange),
    F(47, FLOAT, fullDayChangePercent),
};
#undef F

// Copies the bytes at the row's offset into a T. Nothing checks the type, so T has to match the
// row's kind, as the switch in expect_field makes sure.
template <typename T>
T member(const qf_PricingData& rec, const FieldDef& f) {
    T v;
    std::memcpy(&v, reinterpret_cast<const char*>(&rec) + f.offset, sizeof v);
    return v;
}

// For the repeated field this is the size of the whole array, used or not, so a zero check also
// covers slots beyond the count.
size_t member_size(Kind k) {
    switch (k) {
    case FLOAT: return sizeof(float);
    case DOUBLE: return sizeof(double);
    case SINT64: return sizeof(int64_t);
    case INT32: return sizeof(int32_t);
    case STRING: return sizeof(qf_Span);
    case REPEATED: return sizeof(qf_Span) * QF_MAX_INDICES;
    }
    return 0;
}

// Compares bytes and not values, so it works for any kind of member. A float holding negative zero
// would count as set, and so would a span with a pointer but no length.
bool member_is_zero(const qf_PricingData& rec, const FieldDef& f) {
    const char* p = reinterpret_cast<const char*>(&rec) + f.offset;
    for (size_t i = 0; i < member_size(f.kind); ++i)
        if (p[i]) return false;
    return true;
}

// Valid for 1 to 47 only; there is no range check.
const FieldDef& field_def(int n) { return FIELDS[n - 1]; }

// A distinct value per field, with negative and multi-byte varints.
std::string string_value(int n) { return "v" + std::to_string(n) + "\xc3\xa9"; }
// A quarter is exact in binary, so the tests can compare with plain equality and need no
// tolerance.
float float_value(int n) { return static_cast<float>(n) + 0.25f; }
// Needs more digits than a float holds, so a value that passed through a float would not match.
// For field 32 it is 32000000000000.5, still exact as a double.
double double_value(int n) { return n * 1e12 + 0.5; }
// Puts n in both the low bits and the bits from 40 up, so losing either half shows. Odd fields are
// negative: field 3 gives -((3 << 40) | 3), field 14 a positive value.
int64_t sint_value(int n) { return (n % 2 ? -1 : 1) * ((int64_t{n} << 40) | n); }
int32_t int32_value(int n) { return -1000 * n; }

Bytes encode_field(const FieldDef& f) {
    const int n = f.field;
    switch (f.kind) {
    case FLOAT: return f32(n, float_value(n));
    case DOUBLE: return f64(n, double_value(n));
    case SINT64: return sint(n, sint_value(n));
    case INT32: return i32(n, int32_value(n));
    case STRING: return str(n, string_value(n));
    case REPEATED: return cat({str(n, "idx-a"), str(n, "idx-b")});
    }
    return {};
}

// Checks the presence bit as well as the value, since a member could hold the right bytes without
// being marked as present. The trace names the field when a check in this shared helper fails.
void expect_field(const qf_PricingData& rec, const FieldDef& f) {
    SCOPED_TRACE("field " + std::to_string(f.field));
    const int n = f.field;
    EXPECT_TRUE(rec.present & qf_bit(n));
    switch (f.kind) {
    case FLOAT: EXPECT_EQ(member<float>(rec, f), float_value(n)); break;
    case DOUBLE: EXPECT_EQ(member<double>(rec, f), double_value(n)); break;
    case SINT64: EXPECT_EQ(member<int64_t>(rec, f), sint_value(n)); break;
    case INT32: EXPECT_EQ(member<int32_t>(rec, f), int32_value(n)); break;
    case STRING: EXPECT_EQ(text(member<qf_Span>(rec, f)), string_value(n)); break;
    case REPEATED:
        // Stops this helper before it reads entries that were not decoded. The caller's loop goes
        // on with the next field.
        ASSERT_EQ(rec.indices_count, 2u);
        EXPECT_EQ(text(rec.indices[0]), "idx-a");
        EXPECT_EQ(text(rec.indices[1]), "idx-b");
        EXPECT_EQ(rec.indices_dropped, 0u);
        break;
    }
}

// Every known field, with unknown ones of each skippable wire type between
// them; `boundaries` gets the offset after each field (and 0).
Bytes full_message(std::vector<size_t>& boundaries) {
    Bytes msg;
    boundaries = {0};
    // Each call must add exactly one complete field, because the truncation test takes every
    // recorded offset as a place where the message may validly end. Field 1 takes 6 bytes (tag,
    // length, four bytes of text), so the list starts 0, 6.
    auto add = [&](const Bytes& b) {
        msg.insert(msg.end(), b.begin(), b.end());
        boundaries.push_back(msg.size());
    };
    for (const FieldDef& f : FIELDS) {
        if (f.kind == REPEATED) {
            // The two entries are added separately because a message cut between them is still
            // valid.
            add(str(f.field, "idx-a"));
            add(str(f.field, "idx-b"));
        } else {
            add(encode_field(f));
        }
        // The four unknown fields cover varint, 64-bit, length-delimited and 32-bit values. Known
        // fields follow each of them, so a skip of the wrong length would spoil what comes next.
        if (f.field == 5) add(cat({tag(48, VARINT), varint(300)}));
        if (f.field == 20) add(cat({tag(1000, I64), le(0x1122334455667788, 8)}));
        if (f.field == 33) add(str(4000, "opaque"));
        if (f.field == 40) add(cat({tag(99, I32), le(0xDEADBEEF, 4)}));
    }
    return msg;
}

}  // namespace

TEST(WireDecode, EmptyInputIsOk) {
    qf_PricingData rec;
    EXPECT_EQ(decode({}, rec), QF_OK);
    EXPECT_EQ(rec.present, 0u);
    // Calls the decoder directly to pin down that a null pointer with size 0 is valid input.
    EXPECT_EQ(qf_PricingData_decode(nullptr, 0, &rec), QF_OK);
}

TEST(WireDecode, EveryFieldDecodesToItsMember) {
    std::vector<size_t> boundaries;
    const Bytes msg = full_message(boundaries);
    qf_PricingData rec;
    ASSERT_EQ(decode(msg, rec), QF_OK);
    // Field n has bit n - 1, so 47 known fields make 47 ones. The unknown fields in the message
    // must leave no bit of their own.
    EXPECT_EQ(rec.present, (uint64_t{1} << 47) - 1);
    for (const FieldDef& f : FIELDS) expect_field(rec, f);
}

TEST(WireDecode, TruncationIsMalformedExceptAtFieldBoundaries) {
    std::vector<size_t> boundaries;
    const Bytes msg = full_message(boundaries);
    size_t next = 0;
    // Tries every prefix, from the empty one to the whole message; both ends are boundaries and
    // must decode. A cut at 7 leaves only the tag of field 2 and must fail.
    for (size_t cut = 0; cut <= msg.size(); ++cut) {
        // Boundaries ascend without repeats, so one index that moves on at each match is enough.
        const bool at_boundary = next < boundaries.size() && boundaries[next] == cut;
        if (at_boundary) ++next;
        qf_PricingData rec;
        EXPECT_EQ(decode(Bytes(msg.begin(), msg.begin() + cut), rec),
                  at_boundary ? QF_OK : QF_MALFORMED)
            << "cut at " << cut << " of " << msg.size();
    }
    // Shows that every boundary was met, so none of the expected successes was silently left out.
    EXPECT_EQ(next, boundaries.size());
}

TEST(WireDecode, MalformedInputs) {
    struct Case {
        const char* name;
        Bytes data;
    };
    // Rows break a tag, a length or a value, for known and unknown fields. Common causes are a
    // last byte with its high bit set, such as 0x80 or 0x92, which promises another byte; a varint
    // longer than ten bytes; and a length beyond the remaining input, such as 4 before "abc".
    std::vector<Case> cases = {
        {"tag cut after continuation byte", raw({0x80})},
        {"two-byte tag cut", raw({0x92})},
        {"11-byte tag", padded_varint(10, 11)},
        {"tag 2^32 (field 2^29)", cat({tag(uint64_t{1} << 29, VARINT), varint(0)})},
        {"ten-byte tag >= 2^63", padded_varint(uint64_t{1} << 63 | 10, 10)},
        {"string without length", tag(1, LEN)},
        {"string length cut", cat({tag(1, LEN), raw({0x80})})},
        {"string 11-byte length", cat({tag(1, LEN), padded_varint(0, 11)})},
        {"string longer than rest", cat({tag(1, LEN), varint(4), raw("abc")})},
        {"string length >= 2^32", cat({tag(1, LEN), varint(uint64_t{1} << 32), raw("abc")})},
        {"sint64 without value", tag(3, VARINT)},
        {"sint64 value cut", cat({tag(3, VARINT), raw({0xFF, 0xFF})})},
        {"sint64 11-byte value", cat({tag(3, VARINT), padded_varint(1, 11)})},
        {"int32 without value", tag(6, VARINT)},
        {"float with 3 bytes", cat({tag(2, I32), raw({0x00, 0x00, 0xC0})})},
        {"float without bytes", tag(47, I32)},
        {"double with 7 bytes", cat({tag(32, I64), le(0, 7)})},
        {"index longer than rest", cat({tag(35, LEN), varint(2), raw("a")})},
        {"unknown varint without value", tag(50, VARINT)},
        {"unknown 11-byte varint", cat({tag(50, VARINT), padded_varint(0, 11)})},
        {"unknown i64 with 7 bytes", cat({tag(50, I64), le(0, 7)})},
        {"unknown len without length", tag(50, LEN)},
        {"unknown len longer than rest", cat({tag(50, LEN), varint(3), raw("ab")})},
        {"unknown len >= 2^32", cat({tag(50, LEN), varint(uint64_t{1} << 32), le(0, 8)})},
        {"unknown i32 with 3 bytes", cat({tag(50, I32), le(0, 3)})},
        {"good field then cut tag", cat({str(1, "x"), raw({0x80})})},
    };
    // Field number 0 is an error whatever the wire type and whatever follows.
    for (unsigned wt = 0; wt < 8; ++wt)
        cases.push_back({"field 0", cat({tag(0, wt), le(0, 8)})});
    // Groups and the undefined wire types, on known and unknown fields.
    for (unsigned wt : {3u, 4u, 6u, 7u})
        for (int field : {1, 2, 3, 35, 50, 1000})
            cases.push_back({"wire type 3/4/6/7", cat({tag(field, wt), le(0, 8)})});

    for (const Case& c : cases) {
        // The generated cases share their names, so the hex dump is what tells them apart in a
        // failure.
        SCOPED_TRACE(std::string(c.name) + ": " + hex(c.data));
        qf_PricingData rec;
        EXPECT_EQ(decode(c.data, rec), QF_MALFORMED);
    }
}

TEST(WireDecode, FieldsBeforeAnErrorStaySet) {
    // The last field is a tag with no value. The decode fails there, and field 3 must not be
    // marked present, while fields 1 and 2 keep their bits and values.
    const Bytes msg = cat({str(1, "AAPL"), f32(2, 1.5f), tag(3, VARINT)});
    qf_PricingData rec;
    ASSERT_EQ(decode(msg, rec), QF_MALFORMED);
    EXPECT_EQ(rec.present, qf_bit(1) | qf_bit(2));
    EXPECT_EQ(text(rec.id), "AAPL");
    EXPECT_EQ(rec.price, 1.5f);
}

// The sint64 values are zigzag coded: an even n stands for n / 2 and an odd n for -(n + 1) / 2. So
// 3 gives -2, 4 gives 2, and 2^63, which is even, gives 2^62.
TEST(WireDecode, VarintValues) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Ten bytes carry 70 bits, but only 64 count. Nine 0xFF bytes fill bits 0 to 62, and of the
    // final 0x7F just the lowest bit is kept, which makes 2^64-1 and so the minimum. Padding with
    // needless continuation bytes is accepted up to ten bytes.
    struct Case {
        const char* name;
        Bytes value;
        int64_t expected;  // as sint64 in field 3
    } cases[] = {
        {"0", varint(0), 0},
        {"1 -> -1", varint(1), -1},
        {"3 -> -2", varint(3), -2},
        {"4 -> 2", varint(4), 2},
        {"2^64-1 -> min", varint(max), std::numeric_limits<int64_t>::min()},
        {"2^64-2 -> max", varint(max - 1), std::numeric_limits<int64_t>::max()},
        {"ten bytes, last 0x01", padded_varint(uint64_t{1} << 63, 10), int64_t{1} << 62},
        {"ten bytes, bits past 63 dropped", cat({Bytes(9, 0xFF), raw({0x7F})}),
         std::numeric_limits<int64_t>::min()},
        {"1 padded to ten bytes", padded_varint(1, 10), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qf_PricingData rec;
        ASSERT_EQ(decode(cat({tag(3, VARINT), c.value}), rec), QF_OK);
        EXPECT_EQ(rec.present, qf_bit(3));
        EXPECT_EQ(rec.time, c.expected);
    }
}

// Unlike sint64 there is no zigzag here: the low 32 bits are taken as two's complement.
// 0x100000005 loses its bit 32 and gives 5, and 0x80000000 gives the minimum rather than an error.
TEST(WireDecode, Int32TakesLowBits) {
    struct Case {
        Bytes value;
        int32_t expected;
    } cases[] = {
        {varint(0xFFFFFFFFFFFFFFFF), -1},  // ten-byte -1
        {varint(0x80000000), std::numeric_limits<int32_t>::min()},
        {varint(0x7FFFFFFF), std::numeric_limits<int32_t>::max()},
        {varint(0x100000005), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.value));
        qf_PricingData rec;
        ASSERT_EQ(decode(cat({tag(6, VARINT), c.value}), rec), QF_OK);
        EXPECT_EQ(rec.present, qf_bit(6));
        EXPECT_EQ(rec.quoteType, c.expected);
    }
}

TEST(WireDecode, FloatAndDoubleBitsKept) {
    qf_PricingData rec;
    // The bytes are little-endian: 00 00 C0 3F is 0x3FC00000, which is 1.5.
    ASSERT_EQ(decode(cat({tag(2, I32), raw({0x00, 0x00, 0xC0, 0x3F})}), rec), QF_OK);
    EXPECT_EQ(rec.present, qf_bit(2));
    EXPECT_EQ(rec.price, 1.5f);

    // A signalling NaN and a negative zero come through bit for bit.
    const uint32_t snan = 0x7FA00001;
    const uint64_t dnan = 0x7FF4000000000001;
    ASSERT_EQ(decode(cat({tag(8, I32), le(snan, 4), tag(12, I32), le(0x80000000, 4),
                          tag(33, I64), le(dnan, 8)}),
                     rec),
              QF_OK);
    // Bits are compared because values would mislead: a NaN is unequal even to itself, and
    // negative zero equals positive zero, so a lost sign would go unnoticed.
    EXPECT_EQ(std::bit_cast<uint32_t>(rec.changePercent), snan);
    EXPECT_EQ(std::bit_cast<uint32_t>(rec.change), 0x80000000u);
    EXPECT_EQ(std::bit_cast<uint64_t>(rec.marketcap), dnan);
}

TEST(WireDecode, StringsAreSpansIntoTheInput) {
    // These bytes are not valid UTF-8 and have a zero in the middle. The decoder must hand them
    // over unchanged, and the length, not a terminator, says where the string ends.
    const Bytes not_utf8 = raw({0xFF, 0xFE, 0x00, 0xC3, 0x28});
    const Bytes msg = cat({tag(5, LEN), varint(not_utf8.size()), not_utf8, tag(1, LEN), varint(0)});
    qf_PricingData rec;
    ASSERT_EQ(decode(msg, rec), QF_OK);
    EXPECT_EQ(rec.present, qf_bit(1) | qf_bit(5));
    // The tag (5 << 3 | 2 = 42) and the length 5 take one byte each, so the text starts at offset
    // 2. The pointer can be compared with `msg` because decode moved the spans back onto it.
    EXPECT_EQ(rec.exchange.pointer, msg.data() + 2);
    EXPECT_EQ(Bytes(rec.exchange.pointer, rec.exchange.pointer + rec.exchange.length), not_utf8);
    // An empty string is still present, with length 0.
    EXPECT_EQ(rec.id.length, 0u);
}

TEST(WireDecode, LastValueWins) {
    // Sends each kind of single-valued field twice, with the second round after the first, so
    // every member must be overwritten and not kept or added up.
    const Bytes msg = cat({str(1, "first"), f32(2, 1.0f), sint(3, 10), i32(7, 1), f64(32, 1.0),
                           str(1, "second"), f32(2, 2.0f), sint(3, -20), i32(7, 2), f64(32, 2.0)});
    qf_PricingData rec;
    ASSERT_EQ(decode(msg, rec), QF_OK);
    EXPECT_EQ(text(rec.id), "second");
    EXPECT_EQ(rec.price, 2.0f);
    EXPECT_EQ(rec.time, -20);
    EXPECT_EQ(rec.marketHours, 2);
    EXPECT_EQ(rec.circulatingSupply, 2.0);
}

TEST(WireDecode, IndicesKeepFirstSixteenAndCountTheRest) {
    Bytes msg;
    for (int i = 0; i < 17; ++i) {
        msg = cat({msg, str(35, "^IDX" + std::to_string(i))});
        // Field 3 lands after the ninth entry. Entries of a repeated field need not be adjacent,
        // so the ones after it must continue the list and not restart it.
        if (i == 8) msg = cat({msg, sint(3, 1)});  // interleaved with other fields
    }
    qf_PricingData rec;
    ASSERT_EQ(decode(msg, rec), QF_OK);
    EXPECT_EQ(rec.present, qf_bit(35) | qf_bit(3));
    // Must hold before the loop below reads 16 slots. The seventeenth entry has no slot; it only
    // raises the dropped count and is not an error.
    ASSERT_EQ(rec.indices_count, 16u);
    EXPECT_EQ(rec.indices_dropped, 1u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(text(rec.indices[i]), "^IDX" + std::to_string(i));

    // An empty index is an entry too.
    ASSERT_EQ(decode(str(35, ""), rec), QF_OK);
    // The count is 1 and not 17 because the record is cleared before each decode.
    EXPECT_EQ(rec.indices_count, 1u);
    EXPECT_EQ(rec.present, qf_bit(35));
}

// A known field with an unexpected wire type is treated like an unknown one: skipped by the type
// found in the tag, without an error, a conversion or a presence bit. Field 2 sent as the 64-bit
// pattern of 1.5 therefore leaves the price at zero.
TEST(WireDecode, WrongWireTypeOnKnownFieldIsSkipped) {
    struct Case {
        int field;
        Bytes data;
    } cases[] = {
        {1, cat({tag(1, VARINT), varint(5)})},
        {1, cat({tag(1, I32), le(0, 4)})},
        {2, cat({tag(2, VARINT), varint(1)})},
        {2, cat({tag(2, I64), le(0x3FF8000000000000, 8)})},
        {3, str(3, "abc")},
        {6, cat({tag(6, I32), le(7, 4)})},
        {32, cat({tag(32, I32), le(0x3FC00000, 4)})},
        {33, str(33, "12345678")},
        {35, cat({tag(35, VARINT), varint(1)})},
        {47, cat({tag(47, I64), le(1, 8)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.data));
        qf_PricingData rec;
        // The field after proves the skip consumed the right number of bytes.
        ASSERT_EQ(decode(cat({c.data, sint(9, 7)}), rec), QF_OK);
        EXPECT_EQ(rec.present, qf_bit(9));
        EXPECT_EQ(rec.dayVolume, 7);
        // Looks at the member itself, since a value written without its presence bit would pass
        // the check on `present`.
        EXPECT_TRUE(member_is_zero(rec, field_def(c.field)));
        // Needed on its own because the zero check above covers the index slots but not their
        // counter.
        EXPECT_EQ(rec.indices_count, 0u);
    }
}

TEST(WireDecode, UnknownFieldsAreSkipped) {
    // Includes the awkward sizes: a zero padded to ten bytes, an empty string, and field 2^29 - 1,
    // whose tag still fits in 32 bits. One field number higher is malformed.
    const Bytes cases[] = {
        cat({tag(48, VARINT), varint(300)}),
        cat({tag(48, VARINT), padded_varint(0, 10)}),
        cat({tag(100, I64), le(0, 8)}),
        str(1000, "payload"),
        str(1000, ""),
        cat({tag((uint64_t{1} << 29) - 1, I32), le(0, 4)}),  // largest field number
    };
    for (const Bytes& unknown : cases) {
        SCOPED_TRACE(hex(unknown));
        qf_PricingData rec;
        // With known fields on both sides, a skip that is too short or too long would disturb
        // field 3.
        ASSERT_EQ(decode(cat({sint(9, 7), unknown, sint(3, -1)}), rec), QF_OK);
        EXPECT_EQ(rec.present, qf_bit(9) | qf_bit(3));
        EXPECT_EQ(rec.time, -1);
        // Alone, the unknown field ends exactly at the end of the input, so the skip has to accept
        // a value that uses up the last byte.
        ASSERT_EQ(decode(unknown, rec), QF_OK);
        EXPECT_EQ(rec.present, 0u);
    }
}
