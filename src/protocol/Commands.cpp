// The configuration commands (Commands.inc): body assembly and SendCommand.
#include "object/ConnectionString.h"
#include "protocol/CatalogueCheck.h"
#include "protocol/Exchange.h"
#include "protocol/Replies.h"
#include "raroredoziri/Text.h"

namespace rd {
namespace {

constexpr std::uint8_t kFill = 0x20;

// A wide-text field of `width` bytes: the first `width` code units, each
// converted on its own. A code unit whose bytes would not fit whole ends the
// text, so a multi-byte code page never shifts the fields behind it and never
// leaves half a character; spaces fill the rest.
void AppendWide(Bytes& body, std::u16string_view text, std::size_t width) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size() && i < width; ++i) {
    const std::string bytes = WideUnitToAnsi(text[i]);
    if (used + bytes.size() > width) break;
    body.insert(body.end(), bytes.begin(), bytes.end());
    used += bytes.size();
  }
  body.insert(body.end(), width - used, kFill);
}

// An 8-bit-text field of `width` bytes: its first `width` bytes, then spaces.
void AppendAnsi(Bytes& body, std::string_view text, std::size_t width) {
  const std::size_t used = text.size() < width ? text.size() : width;
  body.insert(body.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
  body.insert(body.end(), width - used, kFill);
}

// A number's `width` low bytes, least significant first.
void AppendNumber(Bytes& body, std::uint32_t bits, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    body.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

void AppendI4(Bytes& body, std::int32_t value, std::size_t width) {
  AppendNumber(body, static_cast<std::uint32_t>(value), width);
}
void AppendI1(Bytes& body, std::uint8_t value, std::size_t width) {
  AppendNumber(body, value, width);
}

static_assert(CatalogueFault(kCommands, kMemberLines).empty(),
              "Commands.inc disagrees with Members.inc (CatalogueFault says where)");

}  // namespace

Bytes TScale::CommandBody(std::uint8_t code) const {
  Bytes body{code};
  switch (code) {
#define RD_FIELD(Name, Type, Width) Append##Type(body, Name, Width);
#define RD_COMMAND(Method, Code, Dispid, ...) \
  case Code:                                  \
    __VA_ARGS__ return body;
#include "raroredoziri/Commands.inc"
    default:
      throw Fault("Unknown command code");
  }
}

std::int32_t TScale::SendCommand(std::uint8_t code) {
  if (Connection.empty()) return kResultNoConnection;
  const Bytes body = CommandBody(code);
  const Channel channel = ChannelOf(Connection);
  if (channel == Channel::None) return kResultNoConnection;
  if (channel == Channel::Serial) {
    if (ProtocolKind == kProtocolLegacy) return kResultLegacy;
    // No probe has succeeded on this object: nothing is sent, and saying
    // "accepted" would be a lie.
    if (ProtocolKind != kProtocolFramed) return kResultNoConnection;
  }
  const transport::ChannelTurn turn(LockOf(Channels(), channel));
  if (!turn.Taken()) return kResultNoReply;
  Bytes reply;
  const std::int32_t result = FramedExchange(Channels(), channel, body, kAckLength, reply);
  return result == kResultDone ? JudgeAcknowledgement(reply) : result;
}

}  // namespace rd
