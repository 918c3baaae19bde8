/*
 * Checks how TScale turns its properties into fixed-length command bodies for codes 0xA2 to 0xAF,
 * how BuildFrame wraps a body, and that the command catalogue agrees with the member table. Each
 * body is the code byte followed by fields at fixed offsets. Wide text becomes one byte per UTF-16
 * unit, text is cut or space-filled to its width, Tare is sent little-endian, and Operation is
 * sent as its low byte. The catalogue test spoils a copy of kCommands once per case and expects
 * CatalogueFault to name that one disagreement.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "protocol/CatalogueCheck.h"
#include "raroredoziri/Frame.h"
#include "raroredoziri/Scale.h"

namespace rd {
namespace {

using test::Hex;
using test::ToHex;

std::string Spaces(std::size_t n) { return std::string(n, ' '); }

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CommandBodyTest, EveryBodyHasItsFixedLength) {
  // Body length for each command code, with the code byte included; the same table is checked
  // against the catalogue's BodyLength.
  const std::pair<std::uint8_t, std::size_t> lengths[] = {
      {0xA2, 16}, {0xA3, 5},  {0xA4, 6},   {0xA5, 6},  {0xA6, 2}, {0xA7, 2}, {0xA8, 20},
      {0xA9, 10}, {0xAA, 25}, {0xAB, 121}, {0xAC, 11}, {0xAD, 8}, {0xAE, 2}, {0xAF, 2}};
  TScale empty;
  TScale full;
  // Forty-unit strings are longer than every field, so full shows that long text is cut and never
  // makes a body longer.
  const std::u16string long_wide(40, u'W');
  full.Goods = full.Operator = full.RegistratorStore = full.Agent = long_wide;
  full.LabelFormat = full.LabelFormatZ = full.Text = std::string(40, 'n');
  full.GoodsButton1 = full.GoodsButton8 = std::string(40, 'b');
  for (const auto& [code, length] : lengths) {
    for (const TScale* s : {&empty, &full}) {
      const Bytes body = s->CommandBody(code);
      EXPECT_EQ(body.size(), length) << std::hex << int{code};
      EXPECT_EQ(body[0], code);
    }
    ASSERT_NE(CommandOfCode(code), nullptr) << std::hex << int{code};
    EXPECT_EQ(CommandOfCode(code)->BodyLength(), length) << std::hex << int{code};
  }
  EXPECT_EQ(std::size(kCommands), std::size(lengths));
  // Neither 0xA0 nor 0xB0 is in the catalogue, and both throw Fault.
  EXPECT_THROW(empty.CommandBody(0xA0), Fault);
  EXPECT_THROW(empty.CommandBody(0xB0), Fault);
}

TEST(CommandBodyTest, TextFieldsAreCutAndFilled) {
  TScale s;
  s.Goods = u"Milk";
  // Goods fills 15 bytes after the code: "Milk" takes 4, so 11 spaces (0x20) follow. An empty name
  // gives 15 spaces, and a 20-letter name is cut to its first 15.
  EXPECT_EQ(s.CommandBody(0xA2), test::Concat(Hex("A2 4D 69 6C 6B"), Bytes(11, 0x20)));
  s.Goods = u"";
  EXPECT_EQ(s.CommandBody(0xA2), test::Concat(Hex("A2"), Bytes(15, 0x20)));
  s.Goods = u"ABCDEFGHIJKLMNOPQRST";
  EXPECT_EQ(s.CommandBody(0xA2), test::Concat(Hex("A2"), Text("ABCDEFGHIJKLMNO")));

  s.Operator = u"Anna";
  // Operator is 9 bytes wide, LabelFormat and LabelFormatZ are 5 each, and Text is 24; the
  // 7-character LabelFormatZ is cut to 5.
  EXPECT_EQ(s.CommandBody(0xA9), test::Concat(Hex("A9"), Text("Anna" + Spaces(5))));
  s.LabelFormat = "12";
  s.LabelFormatZ = "1234567";
  EXPECT_EQ(s.CommandBody(0xA4), test::Concat(Hex("A4"), Text("12" + Spaces(3))));
  EXPECT_EQ(s.CommandBody(0xA5), test::Concat(Hex("A5"), Text("12345")));
  s.Text = "Fresh today";
  EXPECT_EQ(s.CommandBody(0xAA), test::Concat(Hex("AA"), Text("Fresh today" + Spaces(13))));
}

TEST(CommandBodyTest, WideCharactersTheCodePageLacksBecomeTheDefaultCharacter) {
  TScale s;
  s.Goods = u"a\u4E2Db";
  // The 0x4E2D unit, which the code page lacks, becomes one '?', so 'b' stays at byte 3.
  const Bytes body = s.CommandBody(0xA2);
  ASSERT_EQ(body.size(), 16u);
  EXPECT_EQ(body[1], 'a');
  EXPECT_EQ(body[2], '?');
  EXPECT_EQ(body[3], 'b');
  // A lone surrogate is converted on its own, like every code unit.
  s.Goods = std::u16string(1, char16_t{0xDC00});
  EXPECT_EQ(s.CommandBody(0xA2)[1], '?');
}

TEST(CommandBodyTest, SetModeLayout) {
  TScale s;
  s.Operation = 258;
  s.RegistratorStore = u"Store 12";
  s.Agent = u"7";
  // Layout of 0xA8: the code, Operation as one byte, RegistratorStore in 9 bytes and Agent in 9
  // bytes, 20 bytes in all.
  const Bytes expected = test::Concat(test::Concat(Hex("A8 02"), Text("Store 12 ")),
                                      test::Concat(Hex("37"), Bytes(8, 0x20)));
  EXPECT_EQ(s.CommandBody(0xA8), expected);
  // Only the low byte of Operation is sent: 258 is 0x102 and gives 0x02, 300 is 0x12C and gives
  // 0x2C, and -1 gives 0xFF.
  s.Operation = 300;
  EXPECT_EQ(s.CommandBody(0xA8)[1], 0x2C);
  s.Operation = -1;
  EXPECT_EQ(s.CommandBody(0xA8)[1], 0xFF);
}

TEST(CommandBodyTest, TareTravelsLittleEndian) {
  TScale s;
  // Tare is sent as four bytes, least significant first: 1000 is 0x000003E8 and is sent as E8 03
  // 00 00, while -1000 is 0xFFFFFC18 and is sent as 18 FC FF FF.
  const std::pair<std::int32_t, const char*> cases[] = {{0, "A3 00 00 00 00"},
                                                        {1000, "A3 E8 03 00 00"},
                                                        {-1000, "A3 18 FC FF FF"},
                                                        {-1, "A3 FF FF FF FF"},
                                                        {INT32_MIN, "A3 00 00 00 80"}};
  for (const auto& [tare, hex] : cases) {
    s.Tare = tare;
    EXPECT_EQ(ToHex(s.CommandBody(0xA3)), hex);
  }
}

TEST(CommandBodyTest, GoodsButtonsKeepTheirOffsets) {
  TScale s;
  // Eight buttons of 15 bytes each follow the code, and button n starts at byte 1 + 15 * (n - 1).
  // Button 2 thus starts at 16, button 3 at 31 and button 8 at 106; the 20-byte text of button 2
  // is cut to 15 so that button 3 keeps its offset.
  EXPECT_EQ(s.CommandBody(0xAB), test::Concat(Hex("AB"), Bytes(120, 0x20)));
  s.GoodsButton2 = "BBBBBBBBBBBBBBBBBBBB";  // 20 bytes
  s.GoodsButton3 = "C";
  s.GoodsButton8 = "H";
  const Bytes body = s.CommandBody(0xAB);
  ASSERT_EQ(body.size(), 121u);
  EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 16), Bytes(15, 0x20));
  EXPECT_EQ(Bytes(body.begin() + 16, body.begin() + 31), Bytes(15, 'B'));
  EXPECT_EQ(body[31], 'C');
  EXPECT_EQ(body[32], 0x20);
  EXPECT_EQ(body[106], 'H');
}

TEST(CommandBodyTest, ByteFields) {
  TScale s;
  s.Lock1 = 1;
  EXPECT_EQ(ToHex(s.CommandBody(0xAC)), "AC 01 00 00 00 00 00 00 00 00 00");
  s.Lock10 = 127;
  EXPECT_EQ(s.CommandBody(0xAC)[10], 127);
  s.OptionMoreLabels = 1;
  s.OptionPacking = 2;
  s.OptionAutoResetGoods = 3;
  s.OptionAutoRegistration = 4;
  s.OptionDocument = 5;
  s.OptionMultiple = 6;
  s.OptionFreePrice = 7;
  EXPECT_EQ(ToHex(s.CommandBody(0xAD)), "AD 01 02 03 04 05 06 07");
  s.Tape = 9;
  s.Underwinder = 10;
  s.FindGoods = 11;
  s.Screen = 1;
  EXPECT_EQ(ToHex(s.CommandBody(0xA6)), "A6 09");
  EXPECT_EQ(ToHex(s.CommandBody(0xA7)), "A7 0A");
  EXPECT_EQ(ToHex(s.CommandBody(0xAE)), "AE 0B");
  EXPECT_EQ(ToHex(s.CommandBody(0xAF)), "AF 01");
}

TEST(CommandBodyTest, CompleteFrames) {
  TScale s;
  s.Tare = 1000;
  // A frame is F8 55 CE, then the body length in two bytes with the least significant first, then
  // the body, then two trailing bytes. The 5-byte tare body gives 05 00, and the 16-byte goods
  // body gives 10 00.
  EXPECT_EQ(ToHex(BuildFrame(s.CommandBody(0xA3))), "F8 55 CE 05 00 A3 E8 03 00 00 B4 4D");
  s.Screen = 1;
  EXPECT_EQ(ToHex(BuildFrame(s.CommandBody(0xAF))), "F8 55 CE 02 00 AF 01 01 AF");
  s.Goods = u"Milk";
  const Bytes frame = BuildFrame(s.CommandBody(0xA2));
  EXPECT_EQ(ToHex(frame), "F8 55 CE 10 00 A2 4D 69 6C 6B 20 20 20 20 20 20 20 20 20 20 20 0D 17");
}

// The catalogue agrees with the member table (Commands.cpp asserts it at
// compile time), and each kind of disagreement is found.
TEST(CommandCatalogueTest, DisagreementsWithTheMemberTableAreFound) {
  EXPECT_EQ(CatalogueFault(kCommands, kMemberLines), "");
  // Each field row is a name, a type and a width. Weights is no member and SetTare is a method.
  // Goods is given a type other than its own, and Weight has only a get. The widths 5 for an I4, 2
  // for an I1 and 0 for text are ones the type cannot fill.
  const CommandField no_member[] = {{"Weights", FieldType::I4, 4}};
  const CommandField method[] = {{"SetTare", FieldType::I4, 4}};
  const CommandField wrong_type[] = {{"Goods", FieldType::Ansi, 15}};
  const CommandField read_only[] = {{"Weight", FieldType::I4, 4}};
  const CommandField too_wide[] = {{"Tare", FieldType::I4, 5}};
  const CommandField byte_wide[] = {{"Screen", FieldType::I1, 2}};
  const CommandField empty_width[] = {{"Text", FieldType::Ansi, 0}};
  struct Case {
    const char* fault;
    void (*spoil)(CommandInfo& first, std::span<const CommandField> fields);
    std::span<const CommandField> fields;
  };
  const Case cases[] = {
      {"not a method", [](CommandInfo& c, auto) { c.method = "SetNothing"; }, {}},
      {"not a method", [](CommandInfo& c, auto) { c.method = "Goods"; }, {}},
      {"another DISPID", [](CommandInfo& c, auto) { c.dispid = 248; }, {}},
      {"a code twice", [](CommandInfo& c, auto) { c.code = 0xA3; }, {}},
      {"no field", [](CommandInfo& c, auto) { c.fields = {}; }, {}},
      {"a field that is no property", [](CommandInfo& c, auto f) { c.fields = f; }, no_member},
      {"a field that is no property", [](CommandInfo& c, auto f) { c.fields = f; }, method},
      {"a field of another type", [](CommandInfo& c, auto f) { c.fields = f; }, wrong_type},
      {"a read-only field", [](CommandInfo& c, auto f) { c.fields = f; }, read_only},
      {"a width the type cannot fill", [](CommandInfo& c, auto f) { c.fields = f; }, too_wide},
      {"a width the type cannot fill", [](CommandInfo& c, auto f) { c.fields = f; }, byte_wide},
      {"a width the type cannot fill", [](CommandInfo& c, auto f) { c.fields = f; }, empty_width},
  };
  for (const Case& c : cases) {
    // Each case works on its own mutable copy, so the next case starts again from the real
    // catalogue.
    auto commands = kCommands;
    c.spoil(commands[0], c.fields);
    EXPECT_EQ(CatalogueFault(commands, kMemberLines), c.fault) << c.fault;
  }
  // A DISPID twice (with its method's), and a Set method left out.
  auto twice = kCommands;
  // Method and DISPID are copied together so that the command still agrees with its method, and
  // only the repeated DISPID is wrong.
  twice[1].method = twice[0].method;
  twice[1].dispid = twice[0].dispid;
  EXPECT_EQ(CatalogueFault(twice, kMemberLines), "a DISPID twice");
  // Dropping the last command leaves one Set method of the member table without a command.
  EXPECT_EQ(CatalogueFault(std::span(kCommands).first(13), kMemberLines),
            "a Set method that is no command");
}

}  // namespace
}  // namespace rd
