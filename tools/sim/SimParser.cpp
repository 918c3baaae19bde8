/*
 * Turns the bytes a driver writes into requests and then into one-line text descriptions. Feed
 * adds bytes to pending_ one at a time, and Scan removes every complete frame or single-byte
 * legacy request from the front, so pending_ only ever holds an unfinished frame between calls.
 * Each ParsedRequest keeps its raw bytes. Body and Code read the command from them, and
 * DescribeRequest checks that command against the local table kCommands before DescribeFields
 * decodes the fields at fixed offsets. Resync lets a caller drop a partial frame that will never
 * complete.
 */
#include "SimParser.h"

#include <array>
#include <cstdio>

#include "raroredoziri/Frame.h"

namespace rd::sim {
namespace {

constexpr std::size_t kHeaderSize = 5;  // F8 55 CE L 00

// The requests this scale knows, written here again on purpose: the simulated
// scale is the oracle the driver's tests talk to, so it decodes bodies on its
// own and never from the driver's catalogue (Commands.inc). A mistake there
// then shows as a disagreement instead of being shared by both sides.
struct CommandInfo {
  // Request code, the first byte of a frame body.
  std::uint8_t code;
  const char* name;
  // Whole body size including the code byte, so SetGoods at 16 is the code plus a 15-byte name.
  std::size_t body_length;
};

// Request codes run from 0xA0 to 0xAF in order. Any other code is reported as an unknown command.
constexpr std::array<CommandInfo, 16> kCommands{{
    {0xA0, "ReadWeight", 1},
    {0xA1, "ReadTare", 1},
    {0xA2, "SetGoods", 16},
    {0xA3, "SetTare", 5},
    {0xA4, "SetLabelFormat", 6},
    {0xA5, "SetLabelFormatZ", 6},
    {0xA6, "SetTape", 2},
    {0xA7, "SetUnderwinder", 2},
    {0xA8, "SetMode", 20},
    {0xA9, "SetOperator", 10},
    {0xAA, "SetText", 25},
    {0xAB, "SetGoodsButton", 121},
    {0xAC, "SetLock", 11},
    {0xAD, "SetOptions", 8},
    {0xAE, "SetFindGoods", 2},
    {0xAF, "SetScreen", 2},
}};

// Linear search over the 16 entries. Returns nullptr for a code not in the table, and the callers
// turn that into an empty name or a zero length.
const CommandInfo* FindCommand(std::uint8_t code) {
  for (const auto& info : kCommands) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

// A text field in double quotes; a quote, a backslash and bytes outside
// printable ASCII are escaped so that the line stays one line of ASCII.
std::string Quoted(const Bytes& body, std::size_t offset, std::size_t width) {
  // Each byte maps to one, two or four output characters. A quote becomes \" and byte 0x07 becomes
  // \x07; the eight-byte buffer holds those four characters and the terminator.
  std::string text = "\"";
  for (std::size_t i = offset; i < offset + width; ++i) {
    const std::uint8_t b = body[i];
    if (b == '"' || b == '\\') {
      text += '\\';
      text += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7F) {
      text += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      text += hex;
    }
  }
  text += '"';
  return text;
}

std::string Field(const char* name, const std::string& value) {
  return std::string(" ") + name + "=" + value;
}

std::string List(const Bytes& body, std::size_t offset, std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(body[offset + i]);
  }
  return text + "]";
}

std::int32_t Int32Le(const Bytes& body, std::size_t offset) {
  // Little-endian: bytes 10 27 00 00 read as 0x2710 = 10000, and FF FF FF FF reads as -1 through
  // the signed cast.
  const std::uint32_t u = static_cast<std::uint32_t>(body[offset]) |
                          static_cast<std::uint32_t>(body[offset + 1]) << 8 |
                          static_cast<std::uint32_t>(body[offset + 2]) << 16 |
                          static_cast<std::uint32_t>(body[offset + 3]) << 24;
  return static_cast<std::int32_t>(u);
}

// Only called once the body length matches the table, so every offset read here lies inside the
// body. SetMode's 20 bytes, for example, are the code, one operation byte and two 9-byte texts at
// 2 and 11. SetGoodsButton's 121 bytes are the code plus eight 15-byte names at 1, 16, 31 and so
// on.
std::string DescribeFields(const Bytes& body) {
  switch (body[0]) {
    case 0xA2:
      return Field("Goods", Quoted(body, 1, 15));
    case 0xA3:
      return Field("Tare", std::to_string(Int32Le(body, 1)));
    case 0xA4:
      return Field("LabelFormat", Quoted(body, 1, 5));
    case 0xA5:
      return Field("LabelFormatZ", Quoted(body, 1, 5));
    case 0xA6:
      return Field("Tape", std::to_string(body[1]));
    case 0xA7:
      return Field("Underwinder", std::to_string(body[1]));
    case 0xA8:
      return Field("Operation", std::to_string(body[1])) +
             Field("RegistratorStore", Quoted(body, 2, 9)) + Field("Agent", Quoted(body, 11, 9));
    case 0xA9:
      return Field("Operator", Quoted(body, 1, 9));
    case 0xAA:
      return Field("Text", Quoted(body, 1, 24));
    case 0xAB: {
      std::string text;
      for (std::size_t i = 0; i < 8; ++i) {
        const std::string name = "GoodsButton" + std::to_string(i + 1);
        text += Field(name.c_str(), Quoted(body, 1 + 15 * i, 15));
      }
      return text;
    }
    case 0xAC:
      return Field("Locks", List(body, 1, 10));
    case 0xAD:
      return Field("Options", List(body, 1, 7));
    case 0xAE:
      return Field("FindGoods", std::to_string(body[1]));
    case 0xAF:
      return Field("Screen", std::to_string(body[1]));
    default:
      return {};
  }
}

}  // namespace

// The bytes between the 5-byte header and the two CRC bytes, code included. It is empty for legacy
// requests and for raw data too short to hold even one body byte.
Bytes ParsedRequest::Body() const {
  if (kind != RequestKind::kFrame && kind != RequestKind::kBadFrame) return {};
  if (raw.size() < kFrameOverhead + 1) return {};
  return Bytes(raw.begin() + kHeaderSize, raw.end() - 2);
}

// The first body byte, or 0 when there is no frame body.
std::uint8_t ParsedRequest::Code() const {
  if (kind != RequestKind::kFrame && kind != RequestKind::kBadFrame) return 0;
  return raw.size() > kHeaderSize ? raw[kHeaderSize] : 0;
}

// Scanning after every byte keeps the Scan invariant and emits each request as soon as its last
// byte arrives.
void SimParser::Feed(const std::uint8_t* data, std::size_t size, std::vector<ParsedRequest>& out) {
  for (std::size_t i = 0; i < size; ++i) {
    pending_.push_back(data[i]);
    Scan(out);
  }
}

// Gives up on the frame start at the front. Scanning again lets the bytes after it be read as new
// frames, legacy requests or skipped bytes.
void SimParser::Resync(std::vector<ParsedRequest>& out) {
  if (pending_.empty()) return;
  Drop(1);
  Scan(out);
}

void SimParser::Drop(std::size_t count) {
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
}

// Invariant on return: pending_ is empty or holds the start of a frame that
// may still complete (header bytes so far correct, length byte not 0, second
// length byte 0, fewer bytes than the frame needs).
void SimParser::Scan(std::vector<ParsedRequest>& out) {
  // Each pass either emits a request, drops bytes or returns to wait for more input, so the loop
  // always makes progress.
  while (!pending_.empty()) {
    const std::uint8_t first = pending_[0];
    // A byte that cannot start a frame is either one of the two single-byte legacy requests or
    // noise counted in skipped_.
    if (first != kFrameHeader[0]) {
      if (first == kLegacyProbe || first == kLegacyWeight) {
        out.push_back(ParsedRequest{
            first == kLegacyProbe ? RequestKind::kLegacyProbe : RequestKind::kLegacyWeight,
            Bytes{first}});
      } else {
        ++skipped_;
      }
      Drop(1);
      continue;
    }
    // Each header byte is checked as soon as it has arrived, so a false start is dropped early
    // rather than waiting for a full frame. Dropping only one byte means a real header starting at
    // the next byte is still found.
    const std::size_t have = pending_.size();
    const bool bad_header = (have > 1 && pending_[1] != kFrameHeader[1]) ||
                            (have > 2 && pending_[2] != kFrameHeader[2]) ||
                            (have > 3 && pending_[3] == 0) || (have > 4 && pending_[4] != 0);
    if (bad_header) {
      ++skipped_;
      Drop(1);
      continue;
    }
    // The length byte counts body bytes. With L = 3, the frame is the header, three body bytes and
    // two CRC bytes.
    if (have < kHeaderSize) return;
    const std::size_t length = pending_[3];
    const std::size_t total = length + kFrameOverhead;
    if (have < total) return;

    // The CRC covers the body only and travels low byte first. A mismatch is still returned, as
    // kBadFrame, so the exchange shows the error instead of the frame vanishing.
    const std::uint16_t crc = FrameCrc16(0, pending_.data() + kHeaderSize, length);
    const bool crc_ok = pending_[kHeaderSize + length] == (crc & 0xFF) &&
                        pending_[kHeaderSize + length + 1] == (crc >> 8);
    out.push_back(ParsedRequest{crc_ok ? RequestKind::kFrame : RequestKind::kBadFrame,
                                Bytes(pending_.begin(), pending_.begin() + total)});
    Drop(total);
  }
}

// Uppercase pairs separated by single spaces, such as "F8 55". An empty input gives an empty
// string.
std::string HexBytes(const Bytes& bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += hex;
  }
  return text;
}

// An empty string for a code not in the table.
std::string CommandName(std::uint8_t code) {
  const CommandInfo* info = FindCommand(code);
  return info ? info->name : "";
}

// Zero for a code not in the table.
std::size_t CommandBodyLength(std::uint8_t code) {
  const CommandInfo* info = FindCommand(code);
  return info ? info->body_length : 0;
}

std::string DescribeRequest(const ParsedRequest& request) {
  switch (request.kind) {
    case RequestKind::kLegacyProbe:
      return "Probe \"E\"";
    case RequestKind::kLegacyWeight:
      return "LegacyReadWeight \"J\"";
    // Gives the CRC the body would need, in wire order (low byte first), so a test failure shows
    // the expected bytes.
    case RequestKind::kBadFrame: {
      const Bytes body = request.Body();
      const std::uint16_t crc = FrameCrc16(0, body.data(), body.size());
      char text[64];
      std::snprintf(text, sizeof text, "BadChecksum expected %02X %02X", crc & 0xFF, crc >> 8);
      return text;
    }
    case RequestKind::kFrame:
      break;
  }
  // Only kFrame reaches this point. The checks go in order: empty body, unknown code, wrong
  // length, then the decoded fields.
  const Bytes body = request.Body();
  if (body.empty()) return "Malformed";
  const CommandInfo* info = FindCommand(body[0]);
  if (info == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "UnknownCommand Code=0x%02X Length=%zu", body[0], body.size());
    return text;
  }
  // A known code with the wrong size is named and given both lengths, since DescribeFields would
  // read outside the body.
  if (body.size() != info->body_length) {
    return std::string(info->name) + " Malformed Length=" + std::to_string(body.size()) +
           " Expected=" + std::to_string(info->body_length);
  }
  // Read requests have no fields, so their description is the bare name.
  return info->name + DescribeFields(body);
}

}  // namespace rd::sim
