// A 32-bit float as the double nearest its shortest decimal: 542.02704f,
// widened exactly, is 542.0270385742188; shortened, 542.02704.
#pragma once

namespace pelora {

// The double of the shortest decimal that reads back (through a double, as
// JSON and CSV readers do) to `value`; at each length, the decimal nearest
// `value`. Non-finite values and zeros are widened as they are.
double shortest_float32(float value);

}  // namespace pelora
