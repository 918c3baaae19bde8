/*
 * Implements the request's header and parameter lookups and the URL decoding used on paths and
 * queries. Header returns the first match regardless of letter case, and CombinedHeader joins
 * every match. ParseQuery splits a query into pairs and decodes each side with '+' as space.
 */
#include "Http.h"

#include "TextParse.h"

namespace rd::service {
namespace {

// Returns -1 for any character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::CombinedHeader(std::string_view name) const {
  std::optional<std::string> all;
  for (const auto& [key, value] : headers) {
    if (!text::EqualsIgnoringCase(key, name)) continue;
    // Two headers "a" and "b" give "a, b"; with none the result is nullopt.
    all = all ? *all + ", " + value : value;
  }
  return all;
}

std::string HttpRequest::Param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string DecodeUrl(std::string_view text, bool plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both hex digits must be present and valid, otherwise the '%' is kept as is, so "%zz" stays
    // "%zz".
    if (c == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%41" gives 4*16+1 = 65, which is 'A'.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus && c == '+' ? ' ' : c;
  }
  return out;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    // Empty pieces such as those from "a=1&&b=2" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A key without '=' gets an empty value; the multimap keeps repeated keys, so "a=1&a=2" yields
    // both.
    params.emplace(DecodeUrl(pair.substr(0, eq), true), eq == std::string_view::npos
                                                            ? std::string()
                                                            : DecodeUrl(pair.substr(eq + 1), true));
  }
  return params;
}

}  // namespace rd::service
