#pragma once
// The two ways this program writes a 64-bit float as text. Both use the
// shortest digits that read back to the same value; they differ only in
// layout. Every module writes floats through these, so the style is pinned
// in one place.
#include <string>

namespace ivra::text {

// JSON style: plain decimal with a fraction when whole (150.0, 0.00001),
// exponent form for magnitudes of 1e16 and above or below 1e-5 (1e16, 5e-6,
// -1.5e-7); NaN and the infinities give "null".
std::string json_float_text(double value);

// Message style: plain decimal, never an exponent, no fraction when whole
// (150, 22.5, 0.0000001, 10000000000000000); NaN gives "NaN", the
// infinities "inf" and "-inf".
std::string plain_number_text(double value);

}  // namespace ivra::text
