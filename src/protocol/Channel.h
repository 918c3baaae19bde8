// The two ways to a scale: its serial line or a TCP connection.
#pragma once

namespace rd {

enum class Channel { None, Serial, Tcp };

}  // namespace rd
