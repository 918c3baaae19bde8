// The connection string: the channel its first character names, the port
// number after its first three characters, and OpenConnection /
// CloseConnection on any string, with a scripted port and socket behind them.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "FakeTransport.h"
#include "object/ConnectionString.h"
#include "raroredoziri/ErrorInfo.h"
#include "raroredoziri/Members.h"
#include "raroredoziri/Text.h"
#include "transport/ProcessChannelHooks.h"

namespace {

using rd::fuzz::World;

// The port number grammar, written out independently of the driver's reader.
std::int32_t ReferencePortNumber(std::string_view text) {
  // Leading spaces are skipped, and an empty or all-space text gives -1. Every rejection returns
  // -1, so a valid reading of "-1" looks the same as an invalid text.
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return -1;
  text.remove_prefix(i);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A hex prefix switches to base 16 and only the first match is removed. For example, "$1F" reads
  // as 31, while "0x0x1" leaves "0x1", which fails the digit check.
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.substr(0, prefix.size()) == prefix) {
      base = 16;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  // Every remaining character must be a digit of the chosen base. A second sign, an inner space or
  // a trailing space therefore gives -1, and from_chars never stops at a partial prefix.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [base](char c) {
    return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
  });
  if (!digits) return -1;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return -1;
  // Hex values wrap to 32 bits: "-$1" gives 0u - 1, read back as -1, and "0x80000000" gives the
  // int32 minimum.
  if (base == 16) {
    if (value > 0xFFFFFFFFull) return -1;
    const auto bits = static_cast<std::uint32_t>(value);
    return static_cast<std::int32_t>(negative ? 0u - bits : bits);
  }
  // Decimal values must fit int32: "-2147483648" is accepted, while "2147483648" gives -1.
  if (negative)
    return value > 2147483648ull ? -1
                                 : static_cast<std::int32_t>(-static_cast<std::int64_t>(value));
  return value > 2147483647ull ? -1 : static_cast<std::int32_t>(value);
}

// Looks the method up by name and invokes it through the member guard. result is written only on
// success, so callers preset it to spot an untouched value.
std::int32_t Method(rd::TScale& scale, std::string_view name, std::int32_t& result) {
  rd::MemberValue value;
  const rd::MemberInfo* member = rd::FindMember(rd::DispidOfName(name), rd::MemberKind::Method);
  const std::int32_t status = rd::InvokeMember(scale, *member, value);
  if (status == rd::kStatusOk) result = std::get<std::int32_t>(value);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The same text is checked against the port reader here and later becomes the tail of the
  // connection string.
  const std::string narrow = input.ConsumeRandomLengthString(80);

  // The port number reader against the grammar.
  RD_FUZZ_CHECK(rd::ReadPortNumber(narrow) == ReferencePortNumber(narrow));

  // A wide connection string: pairs of bytes as UTF-16 code units, with the
  // usual prefixes made likely.
  std::u16string connection;
  // Choices 2 and 3 add no prefix, so half the strings start with the raw text.
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      connection = u"COM";
      break;
    case 1:
      connection = u"C";
      break;
    default:
      break;
  }
  // Each byte widens to one code unit from 0 to 255.
  for (char c : narrow) connection.push_back(static_cast<unsigned char>(c));
  // Optionally overwrites the second character after the first three with any code unit, so
  // non-byte characters reach the port text.
  if (input.ConsumeBool() && connection.size() > 4)
    connection[4] = input.ConsumeIntegral<char16_t>();

  const rd::Channel channel = rd::ChannelOf(connection);
  const char16_t first = connection.empty() ? u'\0' : connection.front();
  // The channel depends only on the first unit: 'C' means serial, an ASCII digit means TCP, and
  // anything else, including an empty string, means neither.
  RD_FUZZ_CHECK((channel == rd::Channel::Serial) == (first == u'C'));
  RD_FUZZ_CHECK((channel == rd::Channel::Tcp) == (first >= u'0' && first <= u'9'));

  // OpenConnection and CloseConnection on it, through the member guard.
  rd::fuzz::Install(input, input.ConsumeIntegral<std::uint32_t>());
  // Overrides the true set by Install. When false, setup never fails, and writes and sends consume
  // no script bytes.
  World().scripted_setup = input.ConsumeBool();
  rd::TScale scale;
  scale.Connection = connection;
  const std::string kind_before = scale.ProtocolKind;
  std::int32_t result = -100;
  const std::int32_t status = Method(scale, "OpenConnection", result);

  // Set only for serial strings with text after the first three characters.
  std::optional<std::int32_t> port;
  if (channel == rd::Channel::Serial && connection.size() >= 4) {
    port = ReferencePortNumber(rd::WideToAnsi(std::u16string_view(connection).substr(3)));
  }
  // A reading other than -1 that lies outside 0..65535, such as "COM70000", must raise a range
  // check error and leave the port closed.
  const bool out_of_range = port && *port != -1 && (*port < 0 || *port > 65535);
  if (out_of_range) {
    RD_FUZZ_CHECK(status == rd::kStatusUnexpected);
    const auto error = rd::TakeErrorInfo();
    RD_FUZZ_CHECK(error && error->description == u"Range check error");
    RD_FUZZ_CHECK(!rd::ComIsOpen());
  } else if (status == rd::kStatusOk) {
    RD_FUZZ_CHECK(result == 0 || result == 1 || result == 2);
    // No channel, an unreadable port, or a serial string without port text answers 1 and sends
    // nothing.
    if (channel == rd::Channel::None || (port && *port == -1) ||
        (channel == rd::Channel::Serial && !port)) {
      RD_FUZZ_CHECK(result == 1);
      RD_FUZZ_CHECK(World().serial_written.empty() && World().tcp_sent.empty());
    }
    if (port && *port >= 0 && result != 1) RD_FUZZ_CHECK(rd::ComPortNumber() == *port);
    if (channel == rd::Channel::Serial && result == 0) {
      RD_FUZZ_CHECK(scale.ProtocolKind == "2" || scale.ProtocolKind == "New");
    } else {
      RD_FUZZ_CHECK(scale.ProtocolKind == kind_before);
    }
  } else {
    // Only a socket error while sending the TCP probe may escape.
    RD_FUZZ_CHECK(channel == rd::Channel::Tcp);
    RD_FUZZ_CHECK(rd::TakeErrorInfo().has_value());
  }

  // CloseConnection must always succeed, answering 0 exactly when there is a channel to close.
  const std::int32_t close_status = Method(scale, "CloseConnection", result);
  RD_FUZZ_CHECK(close_status == rd::kStatusOk);
  const bool closes =
      channel == rd::Channel::Tcp || (channel == rd::Channel::Serial && connection.size() >= 4);
  RD_FUZZ_CHECK(result == (closes ? 0 : 1));
  if (closes && channel == rd::Channel::Serial) RD_FUZZ_CHECK(!rd::ComIsOpen());
  if (closes && channel == rd::Channel::Tcp) RD_FUZZ_CHECK(!rd::TcpHasClient());
  // Closes both fake channels so no open state carries into the next input.
  rd::fuzz::ResetChannels();
  return 0;
}
