// Wide base64 kernels (SSSE3, AVX2), picked at run time by what the CPU runs.
// Internal to the core: envelope.cpp drives them and does the odd bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "envelope.hpp"

namespace pelora::wide {

// The widest level this CPU runs (x86 only; SIMD_PORTABLE elsewhere).
Simd best();

// Input bytes taken per kernel step at `level` (0 for SIMD_PORTABLE).
size_t block_size(Simd level);

// Decodes whole blocks of plain symbols (A-Z a-z 0-9 + - / _) from the start
// of `in`, and stops before the first block that holds any other byte ('=', a
// backslash, anything invalid) or when fewer than a block's bytes remain.
// Returns the input bytes taken, a multiple of block_size(level), and writes
// exactly 3/4 of that many bytes to `out`. When a block stopped it, *stop is
// set to the offset from `in` of its first such byte; otherwise it is left as
// it is. `level` must not exceed best().
size_t base64_blocks(Simd level, const uint8_t* in, size_t n, uint8_t* out,
                     size_t* stop);

}  // namespace pelora::wide
