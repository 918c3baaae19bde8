/*
 * Turns the scale's fixed-layout replies into readings, and raises a Fault when a reply is shorter
 * than its layout. Longer replies are read from their leading bytes, and any extra bytes are
 * ignored. An acknowledgement is instead turned into a result code, and for that its length must
 * be exact.
 */
#include "protocol/Replies.h"

#include "raroredoziri/Fault.h"
#include "raroredoziri/Results.h"

namespace rd {
namespace {

// Reads four bytes low byte first, so 0x10 0x27 0x00 0x00 gives 10000. Callers check the length
// first: offset 6 needs only 10 bytes.
std::int32_t LittleEndian32(const Bytes& reply, std::size_t offset) {
  const std::uint32_t bits = static_cast<std::uint32_t>(reply[offset]) |
                             (static_cast<std::uint32_t>(reply[offset + 1]) << 8) |
                             (static_cast<std::uint32_t>(reply[offset + 2]) << 16) |
                             (static_cast<std::uint32_t>(reply[offset + 3]) << 24);
  return static_cast<std::int32_t>(bits);
}

}  // namespace

WeightReading ParseWeightReply(const Bytes& reply) {
  if (reply.size() < kWeightReplyLength) throw Fault("Weight reply too short");
  // Any nonzero byte 11 counts as stable (1). The division is byte 10 as it stands, and the weight
  // is bytes 6 to 9.
  return {.stable = static_cast<std::uint8_t>(reply[11] != 0 ? 1 : 0),
          .division = reply[10],
          .weight = LittleEndian32(reply, 6)};
}

TareReading ParseTareReply(const Bytes& reply) {
  if (reply.size() < kTareReplyLength) throw Fault("Tare reply too short");
  return {.division = reply[10], .tare = LittleEndian32(reply, 6)};
}

WeightReading ParseLegacyWeightReply(const Bytes& reply) {
  if (reply.size() < kLegacyWeightReplyLength) throw Fault("Weight reply too short");
  WeightReading reading;
  reading.stable = (reply[0] & 0x80) != 0 ? 1 : 0;
  // Note the swap: a division byte of 0 is code 1, and 1 is code 0.
  reading.division = reply[1] == 0 ? 1 : reply[1] == 1 ? 0 : 2;
  // A 23-bit magnitude made from byte 2 (low), byte 3 and the low 7 bits of byte 4. For example,
  // 0x39 0x30 0x00 gives 12345.
  std::int32_t weight = reply[2] | (reply[3] << 8) | ((reply[4] & 0x7F) << 16);
  // Scaled before the sign is applied. The largest magnitude, 8388607 × 100 = 838860700, still
  // fits in int32.
  if (reading.division == 0) weight *= 100;
  // The top bit of byte 4 is the sign, so 0x80 in byte 4 turns 12345 into −12345.
  if ((reply[4] & 0x80) != 0) weight = -weight;
  reading.weight = weight;
  return reading;
}

std::int32_t JudgeAcknowledgement(const Bytes& reply) {
  // Any other length, shorter or longer, counts as no reply. Byte 5 is then the reply code.
  if (reply.size() != kAckLength) return kResultNoReply;
  return reply[5] == kRefusedCode ? kResultRefused : kResultDone;
}

}  // namespace rd
