#pragma once
// Checks on a JSON answer that parsing alone would hide: the order of an
// object's keys, and how numbers are written (a time rounded to milliseconds
// is written with at most three decimals).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvella::testing {

// An object's keys in the order they were written.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object);

// The texts of every number written after `"key":` in `json`, in order.
std::vector<std::string> numbers_written_for(std::string_view json, std::string_view key);

// The body of an error answer: {"error":reason,"message":message}, compact.
std::string error_body(std::string_view reason, std::string_view message);

// Digits after the decimal point of a number's text ("12.35" -> 2, "1.0" -> 1,
// "7" -> 0); any exponent is not counted.
std::size_t decimals_of(std::string_view number);

}  // namespace orvella::testing
