/*
 * Turns stored text into booleans and integers, throwing std::invalid_argument for text it does
 * not accept.
 */
#include "stored_values.h"

namespace quillon::detail {

bool BoolValue(const std::string& Text) {
  if (Text == "True" || Text == "true" || Text == "1") return true;
  if (Text == "False" || Text == "false" || Text == "0") return false;
  throw std::invalid_argument("Invalid property value: " + Text);
}

long long IntegerValue(const std::string& Text, long long Low, long long High) {
  size_t used = 0;
  long long value = 0;
  try {
    // Base 0 lets the prefix choose: "0x10" gives 16, "010" gives 8.
    value = std::stoll(Text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // For "12x", used is 2 of 3, so it is refused.
  if (used == 0 || used != Text.size() || value < Low || value > High)
    throw std::invalid_argument("Invalid property value: " + Text);
  return value;
}

}  // namespace quillon::detail
