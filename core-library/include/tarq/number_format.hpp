#pragma once
// How numbers are written in node key texts and constant names.

#include <cstdint>
#include <string>

namespace tarq {

// The shortest decimal digits that read back as the same double, always positional
// (never an exponent), no decimal point for integral values: 1 / 0.5 / 0.0000001 /
// 1000000000000000000000. "NaN" for every NaN, "inf", "-inf", and "-0" for negative zero.
std::string format_double(double value);

// Appends format_double(value) to out.
void append_double(std::string& out, double value);

// Plain decimal, "-" for negative values.
void append_integer(std::string& out, std::int64_t value);
void append_integer(std::string& out, std::uint64_t value);

}  // namespace tarq
