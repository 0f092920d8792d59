// The PricingData message layout, written once. The record's members, the
// decoder's tag switch, the quote dictionary's keys and its value conversion
// are all generated from this list; nothing else spells the fields out.
//
// X(number, name, kind): `number` is the wire field number, `name` both the
// record member and the dictionary key (the feed's spelling, vol_24hr and
// fromcurrency included), `kind` one of the kinds below. Rows stay in field
// order, numbered 1, 2, 3, ...: presence bit and key index are number - 1,
// and the dictionary iterates in this order.
//
// Adding a field: one row here, the matching entry in src/pelora/wire.py, and
// the field in the test oracle's own message definition.
#pragma once

#define QF_PRICING_FIELDS(X)                 \
    X(1, id, STRING)                         \
    X(2, price, FLOAT)                       \
    X(3, time, SINT64)                       \
    X(4, currency, STRING)                   \
    X(5, exchange, STRING)                   \
    X(6, quoteType, INT32)                   \
    X(7, marketHours, INT32)                 \
    X(8, changePercent, FLOAT)               \
    X(9, dayVolume, SINT64)                  \
    X(10, dayHigh, FLOAT)                    \
    X(11, dayLow, FLOAT)                     \
    X(12, change, FLOAT)                     \
    X(13, shortName, STRING)                 \
    X(14, expireDate, SINT64)                \
    X(15, openPrice, FLOAT)                  \
    X(16, previousClose, FLOAT)              \
    X(17, strikePrice, FLOAT)                \
    X(18, underlyingSymbol, STRING)          \
    X(19, openInterest, SINT64)              \
    X(20, optionsType, SINT64)               \
    X(21, miniOption, SINT64)                \
    X(22, lastSize, SINT64)                  \
    X(23, bid, FLOAT)                        \
    X(24, bidSize, SINT64)                   \
    X(25, ask, FLOAT)                        \
    X(26, askSize, SINT64)                   \
    X(27, priceHint, SINT64)                 \
    X(28, vol_24hr, SINT64)                  \
    X(29, volAllCurrencies, SINT64)          \
    X(30, fromcurrency, STRING)              \
    X(31, lastMarket, STRING)                \
    X(32, circulatingSupply, DOUBLE)         \
    X(33, marketcap, DOUBLE)                 \
    X(34, components, STRING)                \
    X(35, indices, REPEATED_STRING)          \
    X(36, cmcRank, SINT64)                   \
    X(37, underlyingShortname, STRING)       \
    X(38, fiftyTwoWeekChange, FLOAT)         \
    X(39, fiftyTwoWeekChangePercent, FLOAT)  \
    X(40, latestAmountRaised, FLOAT)         \
    X(41, latestFundingDate, SINT64)         \
    X(42, latestShareClass, STRING)          \
    X(43, latestImpliedValuation, FLOAT)     \
    X(44, ytdReturn, FLOAT)                  \
    X(45, qtdReturn, FLOAT)                  \
    X(46, fullDayChange, FLOAT)              \
    X(47, fullDayChangePercent, FLOAT)

// The kinds: member type and wire type of each. A REPEATED_STRING member is
// a fixed array of QF_MAX_INDICES spans with a fill count and a count of the
// entries that did not fit.
//
//   kind             member type   wire type
//   STRING           qf_Span       2 (length-delimited)
//   REPEATED_STRING  qf_Span[]     2 (length-delimited, once per entry)
//   FLOAT            float         5 (32-bit)
//   DOUBLE           double        1 (64-bit)
//   SINT64           int64_t       0 (varint, zigzag)
//   INT32            int32_t       0 (varint, two's complement)
#define QF_WIRE_STRING 2
#define QF_WIRE_REPEATED_STRING 2
#define QF_WIRE_FLOAT 5
#define QF_WIRE_DOUBLE 1
#define QF_WIRE_SINT64 0
#define QF_WIRE_INT32 0

#define QF_MEMBER_STRING(name) qf_Span name;
#define QF_MEMBER_REPEATED_STRING(name) \
    qf_Span name[QF_MAX_INDICES];       \
    uint32_t name##_count;              \
    uint32_t name##_dropped;
#define QF_MEMBER_FLOAT(name) float name;
#define QF_MEMBER_DOUBLE(name) double name;
#define QF_MEMBER_SINT64(name) int64_t name;
#define QF_MEMBER_INT32(name) int32_t name;
