// Base64 a block of 16 (SSSE3) or 32 (AVX2) symbols at a time. Each byte is
// checked and mapped to its 6-bit value by nibble table lookups (pshufb),
// then groups of four values are packed into three bytes by two multiply-add
// steps and a byte shuffle. Both alphabets are accepted, mixed freely, like
// the one-symbol-at-a-time decoder. The kernels carry their instruction set
// in a target attribute, so the rest of the build stays at the baseline and
// one binary runs on any x86-64.
#include "base64_wide.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define PELORA_WIDE_X86 1
#include <immintrin.h>
#endif

namespace pelora::wide {

#if PELORA_WIDE_X86

namespace {

// Validity: a byte with high nibble h and low nibble l is a symbol iff
// LO_BAD[l] & HI_CLASS[h] == 0. Each high nibble has a class bit; LO_BAD[l]
// holds the classes for which l is not a symbol. Class 0x20 (no symbols) is
// set in every LO_BAD entry.
//   h=2: l in {B, D, F} (+ - /)      class 0x01
//   h=3: l in 0-9                     class 0x02
//   h=4, h=6: l in 1-F                class 0x04
//   h=5: l in 0-A, F (P-Z, _)         class 0x08
//   h=7: l in 0-A (p-z)               class 0x10
#define PELORA_HI_CLASS 0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10, \
                        0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20
#define PELORA_LO_BAD 0x25, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, \
                      0x21, 0x21, 0x23, 0x3A, 0x3B, 0x3A, 0x3B, 0x32
// Value = byte + offset. By high nibble: digits +4, A-Z -65, a-z -71. High
// nibble 2 takes its offset by low nibble ('+' 19, '-' 17, '/' 16), and '_'
// adds 33 to its row's -65.
#define PELORA_HI_OFFSET 0, 0, 0, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
#define PELORA_H2_OFFSET 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19, 0, 17, 0, 16
// The packed 24 bits of each group sit in bytes 2, 1, 0 of its 32-bit lane.
#define PELORA_PACK 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

__attribute__((target("ssse3"))) size_t blocks_ssse3(const uint8_t* in, size_t n, uint8_t* out,
                                                     size_t* stop) {
    const __m128i hi_class = _mm_setr_epi8(PELORA_HI_CLASS);
    const __m128i lo_bad = _mm_setr_epi8(PELORA_LO_BAD);
    const __m128i hi_offset = _mm_setr_epi8(PELORA_HI_OFFSET);
    const __m128i h2_offset = _mm_setr_epi8(PELORA_H2_OFFSET);
    const __m128i pack = _mm_setr_epi8(PELORA_PACK);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    size_t i = 0;
    for (; n - i >= 16; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
        const __m128i lo = _mm_and_si128(c, nibble);
        const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lo_bad, lo), _mm_shuffle_epi8(hi_class, hi));
        if (const int mask = _mm_movemask_epi8(_mm_cmpgt_epi8(bad, _mm_setzero_si128()))) {
            *stop = i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
        }
        __m128i off = _mm_shuffle_epi8(hi_offset, hi);
        off = _mm_add_epi8(off, _mm_and_si128(_mm_cmpeq_epi8(hi, _mm_set1_epi8(2)),
                                              _mm_shuffle_epi8(h2_offset, lo)));
        off = _mm_add_epi8(off, _mm_and_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('_')),
                                              _mm_set1_epi8(33)));
        const __m128i v = _mm_add_epi8(c, off);
        const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
        const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        const __m128i bytes = _mm_shuffle_epi8(words, pack);
        // 12 bytes: 8 then 4, nothing past the output.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i / 4 * 3), bytes);
        const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
        std::memcpy(out + i / 4 * 3 + 8, &last, 4);
    }
    return i;
}

__attribute__((target("avx2"))) size_t blocks_avx2(const uint8_t* in, size_t n, uint8_t* out,
                                                   size_t* stop) {
    const __m256i hi_class = _mm256_setr_epi8(PELORA_HI_CLASS, PELORA_HI_CLASS);
    const __m256i lo_bad = _mm256_setr_epi8(PELORA_LO_BAD, PELORA_LO_BAD);
    const __m256i hi_offset = _mm256_setr_epi8(PELORA_HI_OFFSET, PELORA_HI_OFFSET);
    const __m256i h2_offset = _mm256_setr_epi8(PELORA_H2_OFFSET, PELORA_H2_OFFSET);
    const __m256i pack = _mm256_setr_epi8(PELORA_PACK, PELORA_PACK);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);  // 12 + 12 bytes together
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    size_t i = 0;
    for (; n - i >= 32; i += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
        const __m256i lo = _mm256_and_si256(c, nibble);
        const __m256i bad =
            _mm256_and_si256(_mm256_shuffle_epi8(lo_bad, lo), _mm256_shuffle_epi8(hi_class, hi));
        if (!_mm256_testz_si256(bad, bad)) {
            const auto mask = static_cast<unsigned>(
                _mm256_movemask_epi8(_mm256_cmpgt_epi8(bad, _mm256_setzero_si256())));
            *stop = i + static_cast<size_t>(__builtin_ctz(mask));
            break;
        }
        __m256i off = _mm256_shuffle_epi8(hi_offset, hi);
        off = _mm256_add_epi8(off, _mm256_and_si256(_mm256_cmpeq_epi8(hi, _mm256_set1_epi8(2)),
                                                    _mm256_shuffle_epi8(h2_offset, lo)));
        off = _mm256_add_epi8(off, _mm256_and_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('_')),
                                                    _mm256_set1_epi8(33)));
        const __m256i v = _mm256_add_epi8(c, off);
        const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
        // 24 bytes: 16 then 8, nothing past the output.
        uint8_t* o = out + i / 4 * 3;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}

}  // namespace

Simd best() {
    static const Simd level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return SIMD_AVX2;
        if (__builtin_cpu_supports("ssse3")) return SIMD_SSSE3;
        return SIMD_PORTABLE;
    }();
    return level;
}

size_t base64_blocks(Simd level, const uint8_t* in, size_t n, uint8_t* out,
                     size_t* stop) {
    switch (level) {
        case SIMD_AVX2: return blocks_avx2(in, n, out, stop);
        case SIMD_SSSE3: return blocks_ssse3(in, n, out, stop);
        default: return 0;
    }
}

#else  // not x86: the portable decoder only

Simd best() { return SIMD_PORTABLE; }

size_t base64_blocks(Simd, const uint8_t*, size_t, uint8_t*, size_t*) { return 0; }

#endif

size_t block_size(Simd level) {
    switch (level) {
        case SIMD_AVX2: return 32;
        case SIMD_SSSE3: return 16;
        default: return 0;
    }
}

}  // namespace pelora::wide
