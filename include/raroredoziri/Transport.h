// The seams hosts and tests replace, and the release of the two
// process-wide channels to the scale.
//
// Both channels are shared by every Scale object of the process. Each takes
// one exchange at a time: a Scale method holds the channel for its whole
// exchange, a call from another thread waits for it (at most 4 s, then the
// method answers 2, CloseConnection 1, without touching the channel), and a
// call that host code makes from inside a serial wait (the message pump, on
// the same thread) is refused the same way at once (CloseConnection there
// closes the port, and the waiting call ends).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rd {

// ---- Seams ---------------------------------------------------------------

// Millisecond tick counter that wraps at 2^32 (GetTickCount on Windows,
// the monotonic clock on Linux). Budgets are measured as differences modulo
// 2^32. Passing an empty function restores the platform counter.
using TickSource = std::function<std::uint32_t()>;
void SetTickSource(TickSource source);
std::uint32_t TickCount();

// Dispatches the calling thread's pending window messages. Called by
// ComReceive after every read. Windows default: PeekMessageA /
// TranslateMessage / DispatchMessageA until none is waiting (a quit message
// is taken and not dispatched). Linux default: nothing. An empty function
// restores the default.
using MessagePump = std::function<void()>;
void SetMessagePump(MessagePump pump);
void PumpMessages();

// Linux only (ignored on Windows, where port N is the device "COMN"): the
// device for a port number. Default for N >= 1: /dev/ttyS<N-1>; port 0 has
// no default device. An empty path removes the mapping.
void SetSerialDevice(std::uint16_t port, std::string path);
std::string SerialDevice(std::uint16_t port);

// Turns the host text of a TCP connection into the addresses to try (IPv4
// or IPv6 literals) within `limit_ms`; none when it cannot. Default: a
// literal is its own address; a name goes to the system resolver on a worker
// thread that the caller waits for at most `limit_ms` (the worker ends by
// itself when the system answers; with four such lookups still running, a
// further name fails at once). An empty function restores the default.
using Resolver =
    std::function<std::vector<std::string>(const std::string& host, std::uint32_t limit_ms)>;
void SetResolver(Resolver resolver);
std::vector<std::string> Resolve(const std::string& host, std::uint32_t limit_ms);
// True while a default lookup is still running after its caller gave up on
// it (code of this library is still running on that worker thread).
bool LookupsPending();

// Closes the process-wide serial port and TCP connection (each waiting for
// an exchange in progress on another thread, as above). The channels
// themselves live until the process ends, so no thread ever uses a freed
// one; this is the way to release what they hold.
void CloseChannels();

// Releases everything the library holds for the network once no object uses
// it any more: closes the process-wide channels and, on Windows, stops
// Winsock. False, releasing nothing, while a lookup is still running
// (LookupsPending): the library's code must then stay loaded.
bool ReleaseNetwork();

// The TCP port a scale listens on.
inline constexpr std::uint16_t kTcpPort = 5001;

}  // namespace rd
