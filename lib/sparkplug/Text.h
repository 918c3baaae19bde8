// Text that came from the broker: checked as UTF-8 and made safe to print.
#pragma once

#include <string>
#include <string_view>

namespace rd::sparkplug {

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view text);

// The text as one may print it on a terminal: C0 controls, DEL, C1
// controls (U+0080..U+009F, shown as their two bytes) and every byte of an
// invalid sequence become \xNN, a backslash becomes \\; everything else is
// kept as it is.
std::string Printable(std::string_view text);

}  // namespace rd::sparkplug
