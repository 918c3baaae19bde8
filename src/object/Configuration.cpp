// The configuration commands (Commands.inc): each body from the object's
// fields, and SendCommand.
#include "object/ConnectionString.h"
#include "object/ProtocolVariant.h"
#include "protocol/CatalogueCheck.h"
#include "protocol/Commands.h"
#include "protocol/Exchange.h"
#include "protocol/Replies.h"
#include "raroredoziri/Scale.h"

namespace rd {

namespace {

// A number's `width` low bytes, least significant first.
void AppendNumber(Bytes& body, std::uint32_t bits, std::size_t width) {
  // Example: bits 0x01020304 with width 2 gives the bytes 04 03.
  for (std::size_t i = 0; i < width; ++i) {
    body.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

void AppendWide(Bytes& body, std::u16string_view text, std::size_t width) {
  AppendWideField(body, text, width);
}
void AppendAnsi(Bytes& body, std::string_view text, std::size_t width) {
  AppendAnsiField(body, text, width);
}
void AppendI4(Bytes& body, std::int32_t value, std::size_t width) {
  // Negative values keep their two's-complement bits: -1 with width 2 gives FF FF.
  AppendNumber(body, static_cast<std::uint32_t>(value), width);
}
void AppendI1(Bytes& body, std::uint8_t value, std::size_t width) {
  AppendNumber(body, value, width);
}

// Checked at compile time, so a disagreement between the two lists stops the build.
static_assert(CatalogueFault(kCommands, kMemberLines).empty(),
              "Commands.inc disagrees with Members.inc (CatalogueFault says where)");

}  // namespace

Bytes TScale::CommandBody(std::uint8_t code) const {
  // Every body starts with the command code, followed by the fields in the order Commands.inc
  // lists them.
  Bytes body{code};
  switch (code) {
// The field type is pasted into the helper's name, so it must be one of Wide, Ansi, I4 or I1.
#define RD_FIELD(Name, Type, Width) Append##Type(body, Name, Width);
// Each command becomes one case that appends its fields and returns.
#define RD_COMMAND(Method, Code, Dispid, ...) \
  case Code:                                  \
    __VA_ARGS__ return body;
#include "raroredoziri/Commands.inc"
    default:
      // A code with no entry in Commands.inc raises instead of sending anything.
      throw Fault("Unknown command code");
  }
}

std::int32_t TScale::SendCommand(std::uint8_t code) {
  // Checked before CommandBody, so with no connection even an unknown code returns the
  // no-connection result rather than raising.
  if (Connection.empty()) return kResultNoConnection;
  const Bytes body = CommandBody(code);
  const Channel channel = ChannelOf(Connection);
  if (channel == Channel::None) return kResultNoConnection;
  if (channel == Channel::Serial) {
    const ProtocolVariant variant = VariantOf(ProtocolKind);
    if (variant == ProtocolVariant::kLegacy) return kResultLegacy;
    // No probe has succeeded on this object: nothing is sent, and saying
    // "accepted" would be a lie.
    if (variant != ProtocolVariant::kFramed) return kResultNoConnection;
  }
  // The channel's turn is held for the whole exchange; when it cannot be taken the result is no
  // reply.
  const transport::ChannelTurn turn(LockOf(Channels(), channel));
  if (!turn.Taken()) return kResultNoReply;
  Bytes reply;
  const std::int32_t result = FramedExchange(Channels(), channel, body, kAckLength, reply);
  // Only a completed exchange has its acknowledgement judged; any other result is passed on
  // unchanged.
  return result == kResultDone ? JudgeAcknowledgement(reply) : result;
}

}  // namespace rd
