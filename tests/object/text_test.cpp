/*
 * Checks conversion between UTF-16 and the ANSI code page, and the shared text parsing helpers.
 * ASCII converts the same on any code page, while the checks for characters outside ASCII run only
 * under code page 1252 and are skipped elsewhere. Integer parsing takes the whole text or nothing,
 * and returns nullopt when the value does not fit the requested type. Case folding changes only
 * ASCII letters.
 */
#include "raroredoziri/Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "common/TextParse.h"

namespace rd {
namespace {

TEST(TextTest, AsciiRoundTrips) {
  EXPECT_EQ(WideToAnsi(u"Milk 123"), "Milk 123");
  EXPECT_EQ(AnsiToWide("Milk 123"), u"Milk 123");
  // The length is passed explicitly, so the embedded NUL is converted like any other character and
  // kept in the output.
  EXPECT_EQ(WideToAnsi(std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(WideToAnsi(u""), "");
  EXPECT_EQ(WideUnitToAnsi(u'M'), "M");
}

TEST(TextTest, WesternCodePage) {
  if (CodePage() != 1252) GTEST_SKIP() << "code page " << CodePage();
  // In code page 1252, é is byte 0xE9 and the euro sign is byte 0x80.
  EXPECT_EQ(WideToAnsi(u"\u00E9\u20AC"), "\xE9\x80");
  EXPECT_EQ(AnsiToWide("\xE9\x80"), u"\u00E9\u20AC");
  // What the code page lacks becomes its default character.
  EXPECT_EQ(WideToAnsi(u"\u4E2D"), "?");
  // 0xD800 is a lone high surrogate.
  EXPECT_EQ(WideUnitToAnsi(0xD800), "?");
  EXPECT_EQ(WideUnitToAnsi(u'\u20AC'), "\x80");
}

// The one reading of numbers in text that options, configuration keys,
// request parameters and scripts share: the whole text or nothing.
TEST(TextParseTest, IntegersWholeOrNothing) {
  // Each text is parsed into three types, with nullopt wherever the text is rejected or the value
  // does not fit. So "-1" fails for both unsigned types instead of wrapping, and 256 is one past
  // the byte's range. 4294967296 is 2^32, beyond a 32-bit unsigned, and 9223372036854775808 is
  // 2^63, one past the largest long long.
  const struct {
    const char* text;
    text::NumberForm form;
    std::optional<long long> value;  // as a long long
    std::optional<unsigned> as_unsigned;
    std::optional<std::uint8_t> as_byte;
  } cases[] = {
      {"42", {}, 42, 42u, 42},
      {"0", {}, 0, 0u, 0},
      {"-1", {}, -1, std::nullopt, std::nullopt},
      {"+5", {}, std::nullopt, std::nullopt, std::nullopt},
      {"+5", {.plus = true}, 5, 5u, 5},
      {"+-5", {.plus = true}, std::nullopt, std::nullopt, std::nullopt},
      {"+", {.plus = true}, std::nullopt, std::nullopt, std::nullopt},
      {"", {}, std::nullopt, std::nullopt, std::nullopt},
      {" 12", {}, std::nullopt, std::nullopt, std::nullopt},
      {"12 ", {}, std::nullopt, std::nullopt, std::nullopt},
      {"12x", {}, std::nullopt, std::nullopt, std::nullopt},
      {"256", {}, 256, 256u, std::nullopt},
      {"4294967296", {}, 4294967296LL, std::nullopt, std::nullopt},
      {"9223372036854775808", {}, std::nullopt, std::nullopt, std::nullopt},
      {"A5", {.base = 16}, 0xA5, 0xA5u, 0xA5},
      {"a5", {.base = 16}, 0xA5, 0xA5u, 0xA5},
      {"0xA5", {.base = 16}, std::nullopt, std::nullopt, std::nullopt},
      {"1A2", {.base = 16}, 0x1A2, 0x1A2u, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ParseInteger<long long>(c.text, c.form), c.value) << c.text;
    EXPECT_EQ(text::ParseInteger<unsigned>(c.text, c.form), c.as_unsigned) << c.text;
    EXPECT_EQ(text::ParseInteger<std::uint8_t>(c.text, c.form), c.as_byte) << c.text;
  }
  // Both bounds are inclusive: 50 is accepted at the upper bound, while 51 and 0 fall outside 1 to
  // 50.
  EXPECT_EQ(text::ParseIntegerIn<int>("50", 1, 50), 50);
  EXPECT_EQ(text::ParseIntegerIn<int>("51", 1, 50), std::nullopt);
  EXPECT_EQ(text::ParseIntegerIn<int>("0", 1, 50), std::nullopt);
}

TEST(TextParseTest, CaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(text::EqualsIgnoringCase("ReadStableWeight", "readstableWEIGHT"));
  EXPECT_TRUE(text::EqualsIgnoringCase("", ""));
  EXPECT_FALSE(text::EqualsIgnoringCase("Weight", "Weigh"));
  EXPECT_FALSE(text::EqualsIgnoringCase("@", "`"));  // 0x40 and 0x60 are not letters
  // 0x5B and 0x7B also differ only by 0x20, as the two cases of a letter do, yet neither is a
  // letter.
  EXPECT_FALSE(text::EqualsIgnoringCase("[", "{"));
  EXPECT_FALSE(text::EqualsIgnoringCase("\xC9", "\xE9"));  // bytes beyond ASCII stay as they are
  EXPECT_EQ(text::ToLowerAscii("Bearer X-Y\xC9"), "bearer x-y\xC9");
  EXPECT_EQ(text::ToUpperAscii("com3 z{"), "COM3 Z{");
}

}  // namespace
}  // namespace rd
