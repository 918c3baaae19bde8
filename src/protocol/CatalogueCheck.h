// Does the command catalogue (Commands.inc) agree with the member table
// (Members.inc)? Checked at compile time where the bodies are built.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "raroredoziri/Commands.h"

namespace rd {

// A line of Members.inc: what it declares of a name.
enum class MemberShape : std::uint8_t { Property, ReadOnly, Method };

struct MemberLine {
  std::string_view name;
  std::int32_t dispid;
  MemberShape shape;
  FieldType type;  // a method's result is I4
};

inline constexpr MemberLine kMemberLines[] = {
#define RD_WIDE_PROP(N, D) {#N, D, MemberShape::Property, FieldType::Wide},
#define RD_ANSI_PROP(N, D) {#N, D, MemberShape::Property, FieldType::Ansi},
#define RD_I4_PROP(N, D) {#N, D, MemberShape::Property, FieldType::I4},
#define RD_I4_GET(N, D) {#N, D, MemberShape::ReadOnly, FieldType::I4},
#define RD_I1_PROP(N, D) {#N, D, MemberShape::Property, FieldType::I1},
#define RD_I1_GET(N, D) {#N, D, MemberShape::ReadOnly, FieldType::I1},
#define RD_METHOD(N, D) {#N, D, MemberShape::Method, FieldType::I4},
#include "raroredoziri/Members.inc"
};

constexpr const MemberLine* FindMemberLine(std::span<const MemberLine> members,
                                           std::string_view name) {
  for (const MemberLine& member : members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// The widths a field type can take: a number gives at most its own bytes.
constexpr bool WidthFits(const CommandField& field) {
  if (field.width == 0) return false;
  if (field.type == FieldType::I4) return field.width <= 4;
  if (field.type == FieldType::I1) return field.width == 1;
  return true;
}

// The first disagreement, or empty: each command a method of its DISPID;
// codes and DISPIDs each once; each field a writable property of its type
// and a width that type can fill; each method whose name starts with "Set"
// a command.
constexpr std::string_view CatalogueFault(std::span<const CommandInfo> commands,
                                          std::span<const MemberLine> members) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const CommandInfo& command = commands[i];
    const MemberLine* method = FindMemberLine(members, command.method);
    if (method == nullptr || method->shape != MemberShape::Method) return "not a method";
    if (method->dispid != command.dispid) return "another DISPID";
    for (std::size_t j = 0; j < i; ++j) {
      if (commands[j].code == command.code) return "a code twice";
      if (commands[j].dispid == command.dispid) return "a DISPID twice";
    }
    if (command.fields.empty()) return "no field";
    for (const CommandField& field : command.fields) {
      const MemberLine* property = FindMemberLine(members, field.name);
      if (property == nullptr || property->shape == MemberShape::Method) {
        return "a field that is no property";
      }
      if (property->shape == MemberShape::ReadOnly) return "a read-only field";
      if (property->type != field.type) return "a field of another type";
      if (!WidthFits(field)) return "a width the type cannot fill";
    }
  }
  for (const MemberLine& member : members) {
    if (member.shape != MemberShape::Method || !member.name.starts_with("Set")) continue;
    bool listed = false;
    for (const CommandInfo& command : commands) listed = listed || command.method == member.name;
    if (!listed) return "a Set method that is no command";
  }
  return {};
}

}  // namespace rd
