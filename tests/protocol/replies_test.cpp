/*
 * Checks the parsing of replies from the scale. Framed weight and tare replies carry little-endian
 * integers after a header and a code byte. The legacy weight reply is five bytes: a stability bit,
 * a division and a signed 24-bit magnitude. The acknowledgement is judged by its length and one
 * byte, and a reply shorter than its fixed size throws Fault.
 */
#include "protocol/Replies.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "raroredoziri/Fault.h"
#include "raroredoziri/Results.h"

namespace rd {
namespace {

using test::Hex;

// The header F8 55 CE, then the length 07 00 (code A0 plus six data bytes), then the data, then
// two zero trailing bytes, 14 bytes in all.
Bytes WeightReply(std::string_view data) {
  return test::Concat(test::Concat(Hex("F8 55 CE 07 00 A0"), Hex(data)), Hex("00 00"));
}

TEST(RepliesTest, FramedWeight) {
  struct Case {
    const char* data;  // bytes 6..11
    std::int32_t weight;
    std::int32_t division;
    std::uint8_t stable;
  };
  const Case cases[] = {
      {"10 27 00 00 03 05", 10000, 3, 1},     {"FF FF FF FF 03 05", -1, 3, 1},
      {"10 27 00 00 03 00", 10000, 3, 0},     {"00 00 00 80 FF 01", INT32_MIN, 255, 1},
      {"FF FF FF 7F 00 80", INT32_MAX, 0, 1},
  };
  for (const auto& c : cases) {
    const WeightReading s = ParseWeightReply(WeightReply(c.data));
    EXPECT_EQ(s.weight, c.weight) << c.data;
    EXPECT_EQ(s.division, c.division) << c.data;
    EXPECT_EQ(s.stable, c.stable) << c.data;
  }
}

TEST(RepliesTest, FramedTare) {
  const TareReading s = ParseTareReply(Hex("F8 55 CE 06 00 A1 18 FC FF FF 02 00 00"));
  EXPECT_EQ(s.tare, -1000);
  EXPECT_EQ(s.division, 2);
}

TEST(RepliesTest, LegacyWeight) {
  struct Case {
    const char* reply;
    std::uint8_t stable;
    std::int32_t division;
    std::int32_t weight;
  };
  const Case cases[] = {
      {"80 00 10 27 00", 1, 1, 10000},
      {"00 01 64 00 80", 0, 0, -10000},  // 100 times 100, negated
      {"00 07 01 00 00", 0, 2, 1},
      {"00 00 FF FF 7F", 0, 1, 8388607},
      {"7F 00 00 00 00", 0, 1, 0},  // only bit 7 of byte 0 is stability
      {"FF 01 FF FF FF", 1, 0, -838860700},
      {"00 02 00 00 80", 0, 2, 0},  // negative zero stays zero
  };
  for (const auto& c : cases) {
    const WeightReading s = ParseLegacyWeightReply(Hex(c.reply));
    EXPECT_EQ(s.stable, c.stable) << c.reply;
    EXPECT_EQ(s.division, c.division) << c.reply;
    EXPECT_EQ(s.weight, c.weight) << c.reply;
  }
}

TEST(RepliesTest, Acknowledgement) {
  // Only an 8-byte reply is judged, by byte 5: 0x15 means refused, and any other value, 06 and A2
  // alike, means done.
  EXPECT_EQ(JudgeAcknowledgement(Hex("F8 55 CE 01 00 06 06 00")), kResultDone);
  EXPECT_EQ(JudgeAcknowledgement(Hex("F8 55 CE 01 00 15 15 00")), kResultRefused);
  EXPECT_EQ(JudgeAcknowledgement(Hex("00 00 00 00 00 15 99 99")), kResultRefused)
      << "header and checksum are not examined";
  EXPECT_EQ(JudgeAcknowledgement(Hex("00 00 00 00 00 A2 00 00")), kResultDone);
  EXPECT_EQ(JudgeAcknowledgement(Hex("F8 55 CE 01 00 06 06")), kResultNoReply);
  EXPECT_EQ(JudgeAcknowledgement(Hex("F8 55 CE 01 00 06 06 00 00")), kResultNoReply);
  EXPECT_EQ(JudgeAcknowledgement(Bytes{}), kResultNoReply);
}

TEST(RepliesTest, ShortRepliesAreRefusedNotReadPastTheirEnd) {
  // Each size is one byte short of a full reply: 14 for a framed weight, 13 for a tare and 5 for a
  // legacy reply.
  EXPECT_THROW(ParseWeightReply(Bytes(13, 0)), Fault);
  EXPECT_THROW(ParseTareReply(Bytes(12, 0)), Fault);
  EXPECT_THROW(ParseLegacyWeightReply(Bytes(4, 0)), Fault);
}

}  // namespace
}  // namespace rd
