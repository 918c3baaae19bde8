// Numbers and names in text: command lines, configuration files, request
// parameters and member names are all read by these, so that "12x", " 12"
// or an out-of-range value is refused the same way everywhere.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace rd::text {

struct NumberForm {
  int base = 10;      // 16: hexadecimal digits, without "0x"
  bool plus = false;  // a leading '+' is taken
};

// The whole of `text` as a T: digits alone (a '-' first for a signed T),
// nothing before or after; nullopt when empty, malformed or out of T's range.
template <class T>
std::optional<T> ParseInteger(std::string_view text, NumberForm form = {}) {
  if (form.plus && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-5"
  }
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, form.base);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// As ParseInteger, and within low..high.
template <class T>
std::optional<T> ParseIntegerIn(std::string_view text, T low, T high, NumberForm form = {}) {
  const auto value = ParseInteger<T>(text, form);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Names, schemes and header names are compared with ASCII letters folded;
// other bytes (UTF-8 included) must be equal.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace rd::text
