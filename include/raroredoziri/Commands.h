// The configuration commands as data, from Commands.inc: the one source for
// the request bodies, the scale service's command bodies and the fleet tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rd {

// How a field's property is typed (Members.inc) and laid into the body.
enum class FieldType : std::uint8_t { Wide, Ansi, I4, I1 };

struct CommandField {
  std::string_view name;  // the property
  FieldType type;
  std::size_t width;  // bytes in the body
};

struct CommandInfo {
  std::string_view method;  // "SetGoods"
  std::uint8_t code;        // the body's first byte
  std::int32_t dispid;      // the method's
  std::span<const CommandField> fields;

  // The code and every field.
  constexpr std::size_t BodyLength() const {
    std::size_t length = 1;
    for (const CommandField& field : fields) length += field.width;
    return length;
  }
};

namespace command_fields {
#define RD_FIELD(Name, Type, Width) CommandField{#Name, FieldType::Type, Width},
#define RD_COMMAND(Method, Code, Dispid, ...) \
  inline constexpr CommandField Method[] = {__VA_ARGS__};
#include "raroredoziri/Commands.inc"
}  // namespace command_fields

// Every command in DISPID order.
inline constexpr std::array kCommands{
#define RD_COMMAND(Method, Code, Dispid, ...) \
  CommandInfo{#Method, Code, Dispid, command_fields::Method},
#include "raroredoziri/Commands.inc"
};

// The command that `code` starts, or nullptr.
constexpr const CommandInfo* CommandOfCode(std::uint8_t code) {
  for (const CommandInfo& command : kCommands) {
    if (command.code == code) return &command;
  }
  return nullptr;
}

// The command method of `dispid`, or nullptr.
constexpr const CommandInfo* CommandOfDispid(std::int32_t dispid) {
  for (const CommandInfo& command : kCommands) {
    if (command.dispid == dispid) return &command;
  }
  return nullptr;
}

}  // namespace rd
