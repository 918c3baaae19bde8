// The text fields of the configuration commands' bodies.
#pragma once

#include <cstddef>
#include <string_view>

#include "raroredoziri/Bytes.h"

namespace rd {

// A wide-text field of `width` bytes: the first `width` code units, each
// converted on its own. A code unit whose bytes would not fit whole ends the
// text, so a multi-byte code page never shifts the fields behind it and never
// leaves half a character; spaces fill the rest.
void AppendWideField(Bytes& body, std::u16string_view text, std::size_t width);

// An 8-bit-text field of `width` bytes: its first `width` bytes, then spaces.
void AppendAnsiField(Bytes& body, std::string_view text, std::size_t width);

}  // namespace rd
