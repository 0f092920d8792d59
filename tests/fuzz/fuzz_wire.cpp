// Raw bytes into the wire decoder. The input is libFuzzer's exactly-sized heap
// copy, so ASan flags any read past it; every span the decoder hands out is
// also read in full and checked to lie inside the input, which ASan alone
// would miss for a span pointing at other live memory.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.hpp"
#include "pelora_proto.hpp"

using namespace pelora;

namespace {

volatile uint8_t sink;

void touch(const qf_Span& s, const uint8_t* data, size_t size, int field) {
    const uintptr_t lo = reinterpret_cast<uintptr_t>(data);
    const uintptr_t p = reinterpret_cast<uintptr_t>(s.pointer);
    FUZZ_CHECK(s.pointer != nullptr && p >= lo && p - lo <= size &&
                   s.length <= size - (p - lo),
               "field %d: span %p+%u outside input %p+%zu", field,
               static_cast<const void*>(s.pointer), s.length,
               static_cast<const void*>(data), size);
    uint8_t acc = 0;
    for (uint32_t i = 0; i < s.length; ++i) acc ^= s.pointer[i];
    sink = acc;
}

struct SpanField {
    int field;
    qf_Span qf_PricingData::*member;
};

constexpr SpanField SPANS[] = {
    {1, &qf_PricingData::id},
    {4, &qf_PricingData::currency},
    {5, &qf_PricingData::exchange},
    {13, &qf_PricingData::shortName},
    {18, &qf_PricingData::underlyingSymbol},
    {30, &qf_PricingData::fromcurrency},
    {31, &qf_PricingData::lastMarket},
    {34, &qf_PricingData::components},
    {37, &qf_PricingData::underlyingShortname},
    {42, &qf_PricingData::latestShareClass},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf_PricingData rec;
    std::memset(&rec, 0, sizeof rec);
    const int rc = qf_PricingData_decode(data, size, &rec);
    FUZZ_CHECK(rc == QF_OK || rc == QF_MALFORMED, "result %d", rc);

    // Only fields 1..47 exist.
    FUZZ_CHECK((rec.present >> 47) == 0, "present %#llx",
               static_cast<unsigned long long>(rec.present));
    FUZZ_CHECK(rec.indices_count <= QF_MAX_INDICES, "indices_count %u", rec.indices_count);
    FUZZ_CHECK(rec.indices_dropped == 0 || rec.indices_count == QF_MAX_INDICES,
               "dropped %u with %u slots filled", rec.indices_dropped, rec.indices_count);
    const bool has_indices = (rec.present & qf_bit(35)) != 0;
    FUZZ_CHECK(has_indices == (rec.indices_count > 0 || rec.indices_dropped > 0),
               "indices bit %d, count %u, dropped %u", has_indices, rec.indices_count,
               rec.indices_dropped);

    for (const SpanField& f : SPANS)
        if (rec.present & qf_bit(f.field)) touch(rec.*f.member, data, size, f.field);
    for (uint32_t i = 0; i < rec.indices_count; ++i) touch(rec.indices[i], data, size, 35);
    return 0;
}
