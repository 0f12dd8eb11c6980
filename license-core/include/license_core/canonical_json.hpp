// The canonical JSON form of a value (RFC 8785, JSON Canonicalization
// Scheme), written over the strict reader's kept values (json_read.hpp):
// object members sorted by the UTF-16 code units of their keys, no white
// space, strings with the fewest escapes, numbers as ECMAScript writes a
// double. Licence signatures are computed over these bytes, so a document
// verifies whatever its layout. Pure functions; reentrant.
#pragma once

#include "license_core/json_read.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace license_core::canonical_json {

// The number as ECMAScript's Number.prototype.toString writes it: "0" for
// both zeros, integers up to 1e21 in full, then exponent form ("1e+21").
// Not finite: an error (JSON has no such number).
std::expected<std::string, std::string> number(double value);

// The string in quotes with only '"', '\\' and the control characters
// escaped (\b \t \n \f \r by name, the others as \u00xx); everything else as
// UTF-8. Text that is not valid UTF-8 is an error.
std::expected<std::string, std::string> string(std::string_view text);

// The whole value. Integers are written as the double they round to (as an
// RFC 8785 reader would read them), so 2^64-1 is "18446744073709552000".
std::expected<std::string, std::string> write(const json_read::Value& value);

}  // namespace license_core::canonical_json
