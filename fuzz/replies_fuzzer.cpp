// The reply decoders on replies of any length and content: a reply shorter
// than its layout raises a fault; any other is decoded from its fixed
// offsets, whatever its header, length byte or checksum hold.
#include <cstring>

#include "FakeTransport.h"
#include "protocol/Replies.h"
#include "raroredoziri/Fault.h"

namespace {

std::int32_t Le32(const rd::Bytes& r, std::size_t at) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
      static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24);
}

// Runs a decoder into `reading`; true when it raised a fault.
template <class Reading, class Decode>
bool Faults(Reading& reading, Decode&& decode) {
  try {
    reading = decode();
    return false;
  } catch (const rd::Fault&) {
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const rd::Bytes reply(data, data + size);

  rd::WeightReading weight;
  if (Faults(weight, [&] { return rd::ParseWeightReply(reply); })) {
    RD_FUZZ_CHECK(size < 14);
  } else {
    RD_FUZZ_CHECK(size >= 14);
    RD_FUZZ_CHECK(weight.weight == Le32(reply, 6) && weight.division == reply[10] &&
                  weight.stable == (reply[11] != 0 ? 1 : 0));
  }

  rd::TareReading tare;
  if (Faults(tare, [&] { return rd::ParseTareReply(reply); })) {
    RD_FUZZ_CHECK(size < 13);
  } else {
    RD_FUZZ_CHECK(size >= 13);
    RD_FUZZ_CHECK(tare.tare == Le32(reply, 6) && tare.division == reply[10]);
  }

  rd::WeightReading legacy;
  if (Faults(legacy, [&] { return rd::ParseLegacyWeightReply(reply); })) {
    RD_FUZZ_CHECK(size < 5);
  } else {
    RD_FUZZ_CHECK(size >= 5);
    const std::int32_t division = reply[1] == 0 ? 1 : (reply[1] == 1 ? 0 : 2);
    std::int64_t expected = reply[2] + 256 * reply[3] + 65536 * (reply[4] & 0x7F);
    if (division == 0) expected *= 100;
    if (reply[4] & 0x80) expected = -expected;
    RD_FUZZ_CHECK(legacy.stable == ((reply[0] & 0x80) ? 1 : 0) && legacy.division == division &&
                  legacy.weight == expected);
  }

  const std::int32_t judged = rd::JudgeAcknowledgement(reply);
  RD_FUZZ_CHECK(judged == (size != 8 ? 2 : (reply[5] == 0x15 ? 5 : 0)));
  return 0;
}
