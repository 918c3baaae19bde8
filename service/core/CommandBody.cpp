/*
 * Turns a JSON request body into property puts, applies them to a TScale, and reads a command's
 * field values back as JSON, with failures given as HTTP-style status codes. ParseCommandBody
 * checks every name and value before anything is applied. ApplyPuts then invokes the setters one
 * by one, stopping at the first failure with its property. CommandValues reads each field through
 * its getter but takes text fields from the encoded command body, so the JSON shows the text as
 * the scale receives it.
 */
#include "CommandBody.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "Utf8.h"
#include "raroredoziri/Commands.h"
#include "raroredoziri/ErrorInfo.h"

namespace rd::service {
namespace {

// property stays empty when a failure concerns no single property.
Outcome Fail(int status, std::string text, std::string_view property = {}) {
  return Outcome{status, std::move(text), std::string(property)};
}

// The first control character of a text (C0, DEL, C1), if any: the scale
// would take a NUL or a line break as part of the field.
std::optional<char16_t> ControlCharacter(std::u16string_view text) {
  // The test runs on UTF-16 units; surrogate units lie far above these ranges and are never taken
  // for controls.
  for (const char16_t unit : text) {
    if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return unit;
  }
  return std::nullopt;
}

// A text field as the scale receives it, without the spaces that fill it.
std::string FieldText(const Bytes& body, std::size_t at, std::size_t size) {
  // The end is clamped to the body, so a field running past it is cut short. Trailing 0x20 bytes
  // are dropped, so "AB  " gives "AB".
  std::size_t end = std::min(body.size(), at + size);
  while (end > at && body[end - 1] == 0x20) --end;
  if (at >= end) return {};
  const std::string bytes(body.begin() + static_cast<std::ptrdiff_t>(at),
                          body.begin() + static_cast<std::ptrdiff_t>(end));
  return cli::Utf16ToUtf8(AnsiToWide(bytes));
}

}  // namespace

const MemberInfo* FindCommand(std::string_view name) {
  const std::int32_t dispid = DispidOfName(name);
  // Only names that are both commands and methods are found.
  if (CommandOfDispid(dispid) == nullptr) return nullptr;
  return FindMember(dispid, MemberKind::Method);
}

Outcome ParseCommandBody(std::string_view body, PropertyPuts& out) {
  out.puts.clear();
  if (body.size() > kMaxBodyBytes) return Fail(413, "the body is larger than 64 KiB");
  // A body of only whitespace counts as empty.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(400, "the body is empty: send a JSON object of property names");
  }
  // The non-throwing parse marks bad JSON as discarded instead of raising.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(400, "the body is not valid JSON");
  if (!doc.is_object()) return Fail(400, "the body must be a JSON object of property names");
  // nlohmann::json keeps object keys sorted, so the puts follow key order, not the order in the
  // body.
  for (const auto& [name, value] : doc.items()) {
    const std::int32_t dispid = DispidOfName(name);
    // The setter is looked up only for a valid dispid, so an unknown name is reported first.
    const MemberInfo* put = dispid < 0 ? nullptr : FindMember(dispid, MemberKind::Put);
    if (dispid < 0) return Fail(400, "unknown property \"" + name + "\"");
    if (put == nullptr) return Fail(400, "property \"" + name + "\" cannot be set");
    if (put->name == "Connection") {
      return Fail(400, "property \"Connection\" is the service's to set");
    }
    MemberValue member_value;
    if (put->type == MemberType::Bstr) {
      if (!value.is_string())
        return Fail(400, std::string(put->name) + " takes a string", put->name);
      // Invalid UTF-8 arrives as U+FFFD, which is no control, so only control characters fail
      // here.
      std::u16string text = cli::Utf8ToUtf16(value.get_ref<const std::string&>());
      if (const auto control = ControlCharacter(text)) {
        char code[8];
        // A tab is reported as "U+0009".
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*control));
        return Fail(400,
                    std::string(put->name) + " holds a control character (" + code +
                        "): a text takes printable characters only",
                    put->name);
      }
      member_value = std::move(text);
    } else {
      if (!value.is_number_integer())
        return Fail(400, std::string(put->name) + " takes an integer", put->name);
      // The object checks the range it accepts; a value beyond the member's
      // type is out of range as well.
      const bool is_i1 = put->type == MemberType::I1;
      const std::int64_t low = is_i1 ? std::numeric_limits<std::int8_t>::min()
                                     : std::numeric_limits<std::int32_t>::min();
      const std::int64_t high = is_i1 ? std::numeric_limits<std::int8_t>::max()
                                      : std::numeric_limits<std::int32_t>::max();
      bool in_range = false;
      std::int64_t number = 0;
      // An unsigned JSON value above the signed maximum is refused without a cast, for example
      // 3000000000 for a 32-bit member; an I1 member takes -128..127.
      if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        in_range = u <= static_cast<std::uint64_t>(high);
        number = in_range ? static_cast<std::int64_t>(u) : 0;
      } else {
        number = value.get<std::int64_t>();
        in_range = number >= low && number <= high;
      }
      if (!in_range) return Fail(400, kRangeCheckError, put->name);
      if (is_i1) {
        member_value = static_cast<std::int8_t>(number);
      } else {
        member_value = static_cast<std::int32_t>(number);
      }
    }
    // Entries accepted before a later failure remain in out.puts.
    out.puts.emplace_back(put, std::move(member_value));
  }
  return {};
}

Outcome ApplyPuts(TScale& scale, const PropertyPuts& puts) {
  for (const auto& [member, value] : puts.puts) {
    // A copy, because InvokeMember takes the value by non-const reference.
    MemberValue copy = value;
    if (InvokeMember(scale, *member, copy) == kStatusOk) continue;
    // The object's error description is reported when there is one, "failed" otherwise; puts
    // already made stay applied.
    const auto error = TakeErrorInfo();
    return Fail(400, error ? cli::Utf16ToUtf8(error->description) : std::string("failed"),
                member->name);
  }
  return {};
}

nlohmann::ordered_json CommandValues(TScale& scale, const MemberInfo& command) {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  const CommandInfo* info = CommandOfDispid(command.dispid);
  if (info == nullptr) return values;
  // The texts as the body carries them: cut to their fields, in the code
  // page, a character it lacks as its default character.
  const Bytes body = scale.CommandBody(info->code);
  // Fields lie back to back from offset 1, each field.width bytes wide.
  std::size_t at = 1;
  for (const CommandField& field : info->fields) {
    const MemberInfo* get = FindMember(DispidOfName(field.name), MemberKind::Get);
    MemberValue value;
    const std::size_t field_at = at;
    // at moves on before the getter is tried, so a field with no readable getter still keeps the
    // fields after it at their offsets.
    at += field.width;
    if (get == nullptr || InvokeMember(scale, *get, value) != kStatusOk) continue;
    const std::string key(get->name);
    if (std::holds_alternative<std::u16string>(value)) {
      // The getter's string is not used; the text comes from the body bytes.
      values[key] = FieldText(body, field_at, field.width);
    } else if (const auto* i1 = std::get_if<std::int8_t>(&value)) {
      values[key] = static_cast<int>(*i1);
    } else if (const auto* i4 = std::get_if<std::int32_t>(&value)) {
      values[key] = *i4;
    }
  }
  return values;
}

}  // namespace rd::service
