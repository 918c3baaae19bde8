/*
 * Sends one framed request over the serial or TCP channel and accepts the reply only when its
 * length is exactly `expected`. Framing happens here, the channel's own request logic does the
 * waiting, and the caller must already hold the channel's turn from LockOf.
 */
#include "protocol/Exchange.h"

#include "raroredoziri/Frame.h"
#include "raroredoziri/Results.h"

namespace rd {

// Any value other than Channel::Serial, Channel::None included, selects the TCP lock.
transport::ChannelLock& LockOf(LinkChannels& link, Channel channel) {
  return channel == Channel::Serial ? link.serial.Lock() : link.tcp.Lock();
}

std::int32_t FramedExchange(LinkChannels& link, Channel channel, const Bytes& body,
                            std::size_t expected, Bytes& reply) {
  const Bytes frame = BuildFrame(body);
  if (channel == Channel::Serial) {
    if (!link.serial.Request(frame, static_cast<std::int32_t>(expected), reply)) {
      return kResultNoReply;
    }
  } else {
    // A TCP send or receive that fails returns its own code unchanged: 1 when not connected, or 2
    // from Receive.
    if (const std::int32_t sent = link.tcp.Send(frame); sent != 0) return sent;
    if (const std::int32_t received = link.tcp.Receive(reply, expected); received != 0) {
      return received;
    }
  }
  // TCP Receive answers 0 for an over-long reply too, so this length check is also what turns a
  // 15-byte answer to a 14-byte request into 2.
  return reply.size() == expected ? kResultDone : kResultNoReply;
}

}  // namespace rd
