// The handful of socket calls the test peer needs, one file per platform.
// Every function fails softly: kNone or false, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rd::test::net {

using Handle = std::uintptr_t;
inline constexpr Handle kNone = ~Handle{0};

// A listening socket on a numeric IPv4 or IPv6 address.
Handle Listen(const std::string& address, std::uint16_t port, int backlog);
// A connected socket, or kNone; Nagle is off on both.
Handle Accept(Handle listener);
Handle Connect(const std::string& address, std::uint16_t port);
bool WaitReadable(Handle socket, int timeout_ms);
// Bytes moved, or a value <= 0 when the connection is gone.
long Send(Handle socket, const std::uint8_t* data, std::size_t size);
long Receive(Handle socket, std::uint8_t* data, std::size_t size);
// The next Close sends a reset instead of an orderly shutdown.
void AbortOnClose(Handle socket);
void Close(Handle socket);

}  // namespace rd::test::net
