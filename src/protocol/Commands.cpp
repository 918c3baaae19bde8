// The text fields of the configuration commands' bodies.
#include "protocol/Commands.h"

#include "raroredoziri/Text.h"

namespace rd {
namespace {

constexpr std::uint8_t kFill = 0x20;

}  // namespace

void AppendWideField(Bytes& body, std::u16string_view text, std::size_t width) {
  std::size_t used = 0;
  // Stops after `width` code units. A unit whose converted bytes would overflow ends the text:
  // with width 4 and used 3, a 2-byte unit gives 3+2>4, so it is dropped and one space follows.
  for (std::size_t i = 0; i < text.size() && i < width; ++i) {
    const std::string bytes = WideUnitToAnsi(text[i]);
    if (used + bytes.size() > width) break;
    body.insert(body.end(), bytes.begin(), bytes.end());
    used += bytes.size();
  }
  // `used` never exceeds `width`, so this count cannot wrap.
  body.insert(body.end(), width - used, kFill);
}

void AppendAnsiField(Bytes& body, std::string_view text, std::size_t width) {
  // With "ABCDEF" and width 4 the field is "ABCD"; with "AB" it is "AB" plus two spaces.
  const std::size_t used = text.size() < width ? text.size() : width;
  body.insert(body.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
  body.insert(body.end(), width - used, kFill);
}

}  // namespace rd
