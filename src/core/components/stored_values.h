// Text forms of property values in stored descriptions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon {
class TComponent;
class TModbusConnection;
}  // namespace quillon

namespace quillon::detail {

// Enumeration values by name, in ordinal order.
template <typename E>
std::string EnumName(E Value, const std::vector<const char*>& Names) {
  const auto i = static_cast<size_t>(Value);
  return i < Names.size() ? Names[i] : std::to_string(i);
}

template <typename E>
E EnumValue(const std::string& Text, const std::vector<const char*>& Names) {
  for (size_t i = 0; i < Names.size(); ++i)
    if (Text == Names[i]) return static_cast<E>(i);
  throw std::invalid_argument("Invalid property value: " + Text);
}

inline std::string BoolText(bool Value) { return Value ? "True" : "False"; }
bool BoolValue(const std::string& Text);
// Whole numbers within [Low, High]; anything else is an invalid value.
long long IntegerValue(const std::string& Text, long long Low, long long High);
// A stored reference to a connection: by name among the components of the referrer's owner;
// empty for none. std::invalid_argument when there is no connection of that name.
TModbusConnection* StoredConnection(const TComponent& Referrer, const std::string& Name);

}  // namespace quillon::detail
