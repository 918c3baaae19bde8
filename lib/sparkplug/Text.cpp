/*
 * Checks UTF-8 and escapes text for printing. Both walk the text with SequenceLength, which
 * decodes one code point and returns 0 for anything malformed; Printable escapes such a byte alone
 * and resumes at the next one.
 */
#include "Text.h"

#include <cstdint>

namespace rd::sparkplug {
namespace {

// The length of the well-formed sequence at `at`, 0 for an invalid one.
std::size_t SequenceLength(std::string_view text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 only values
  // beyond U+10FFFF, so both fail here.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text fails.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below the 0x800 minimum, so it is overlong; ED A0 80 decodes to U+D800,
  // a surrogate.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void AppendHex(std::string& out, std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

}  // namespace

bool ValidUtf8(std::string_view text) {
  char32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceLength(text, at, code);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceLength(text, at, code);
    if (length == 0) {
      // Only this byte is escaped. The continuation bytes that follow fail as leads, so each is
      // then escaped on its own.
      AppendHex(out, static_cast<std::uint8_t>(text[at++]));
      continue;
    }
    // U+0085 arrives as C2 85 and is printed as \xC2\x85.
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      for (std::size_t i = 0; i < length; ++i)
        AppendHex(out, static_cast<std::uint8_t>(text[at + i]));
    } else if (code == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace rd::sparkplug
