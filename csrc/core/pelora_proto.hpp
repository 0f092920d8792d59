// PricingData wire decoder: a hand-written protobuf decoder for the one
// message type the quote feed sends. Plain C++ with no interpreter types, so
// it can be unit-tested and fuzzed on its own. Nothing here allocates: string
// members are spans into the caller's input.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes shared by the decoders of the message path.
enum qf_Result : int {
    QF_OK = 0,
    QF_MALFORMED = -1,      // malformed or truncated protobuf data
    QF_MISSING_FIELD = -2,  // kept for the error table; never produced
    QF_NO_MEMORY = -3,      // kept for the error table; never produced
    QF_BAD_BASE64 = -4,     // invalid base64 payload
    QF_NO_MESSAGE = -5,     // no string field 'message' in the envelope
};

// A string value inside the decoder's input; owns nothing.
struct qf_Span {
    const uint8_t* pointer;
    uint32_t length;
};

inline constexpr uint32_t QF_MAX_INDICES = 16;

// One decoded PricingData message. Bit N-1 of `present` is set once wire
// field N has been read; a member is meaningful only when its bit is set.
struct qf_PricingData {
    uint64_t present;
    qf_Span id;                        // 1
    float price;                       // 2
    int64_t time;                      // 3
    qf_Span currency;                  // 4
    qf_Span exchange;                  // 5
    int32_t quoteType;                 // 6
    int32_t marketHours;               // 7
    float changePercent;               // 8
    int64_t dayVolume;                 // 9
    float dayHigh;                     // 10
    float dayLow;                      // 11
    float change;                      // 12
    qf_Span shortName;                 // 13
    int64_t expireDate;                // 14
    float openPrice;                   // 15
    float previousClose;               // 16
    float strikePrice;                 // 17
    qf_Span underlyingSymbol;          // 18
    int64_t openInterest;              // 19
    int64_t optionsType;               // 20
    int64_t miniOption;                // 21
    int64_t lastSize;                  // 22
    float bid;                         // 23
    int64_t bidSize;                   // 24
    float ask;                         // 25
    int64_t askSize;                   // 26
    int64_t priceHint;                 // 27
    int64_t vol_24hr;                  // 28
    int64_t volAllCurrencies;          // 29
    qf_Span fromcurrency;              // 30
    qf_Span lastMarket;                // 31
    double circulatingSupply;          // 32
    double marketcap;                  // 33
    qf_Span components;                // 34
    qf_Span indices[QF_MAX_INDICES];   // 35, repeated
    uint32_t indices_count;            // filled slots of `indices`
    uint32_t indices_dropped;          // entries past the 16 slots
    int64_t cmcRank;                   // 36
    qf_Span underlyingShortname;       // 37
    float fiftyTwoWeekChange;          // 38
    float fiftyTwoWeekChangePercent;   // 39
    float latestAmountRaised;          // 40
    int64_t latestFundingDate;         // 41
    qf_Span latestShareClass;          // 42
    float latestImpliedValuation;      // 43
    float ytdReturn;                   // 44
    float qtdReturn;                   // 45
    float fullDayChange;               // 46
    float fullDayChangePercent;        // 47
};

// Presence bit of wire field `field` (1-based).
constexpr uint64_t qf_bit(int field) { return uint64_t{1} << (field - 1); }

// Decodes `len` bytes into `*out`, which the caller has zeroed. Returns
// QF_OK when the whole input was consumed as well-formed fields, QF_MALFORMED
// otherwise (members set before the defect stay set; the caller discards the
// record). Spans in `*out` point into `data`.
int qf_PricingData_decode(const uint8_t* data, uint64_t len, qf_PricingData* out);
