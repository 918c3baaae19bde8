/*
 * Implements the peer's socket calls over Winsock, with the same soft failures as the POSIX side.
 * Winsock is started lazily, once per process, on the first address lookup, and every later lookup
 * depends on that first result. Addresses are numeric only, and only the first one found is used.
 * Each accepted or connected socket has Nagle turned off in Finish. select bounds the wait for
 * readability.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "transport/tcp_peer_socket.h"

namespace rd::test::net {
namespace {

SOCKET Sock(Handle handle) { return static_cast<SOCKET>(handle); }

// The test peer starts Winsock for itself, independent of the library.
bool StartWinsock() {
  // A function-local static is initialized once, even with several threads calling, so WSAStartup
  // runs a single time, and a failed start is also remembered for good.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A numeric address only: the peer never resolves names.
AddressList Numeric(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // When Winsock did not start, no lookup is made, and callers see an empty list and return kNone.
  if (!StartWinsock() ||
      getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    found = nullptr;
  }
  return {found, &::freeaddrinfo};
}

Handle Finish(SOCKET socket) {
  BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<Handle>(socket);
}

}  // namespace

Handle Listen(const std::string& address, std::uint16_t port, int backlog) {
  const AddressList at = Numeric(address, port);
  if (!at) return kNone;
  const SOCKET socket = ::socket(at->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return kNone;
  BOOL on = TRUE;
  // Lets the port be bound again while earlier connections to it linger.
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  if (bind(socket, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0 ||
      listen(socket, backlog) != 0) {
    closesocket(socket);
    return kNone;
  }
  return static_cast<Handle>(socket);
}

Handle Accept(Handle listener) {
  const SOCKET socket = accept(Sock(listener), nullptr, nullptr);
  return socket == INVALID_SOCKET ? kNone : Finish(socket);
}

Handle Connect(const std::string& address, std::uint16_t port) {
  const AddressList at = Numeric(address, port);
  if (!at) return kNone;
  const SOCKET socket = ::socket(at->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return kNone;
  if (connect(socket, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
    closesocket(socket);
    return kNone;
  }
  return Finish(socket);
}

bool WaitReadable(Handle socket, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Sock(socket), &readable);
  // Splits the milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock ignores select's first argument, so 0 is enough there.
  return select(0, &readable, nullptr, nullptr, &limit) > 0;
}

long Send(Handle socket, const std::uint8_t* data, std::size_t size) {
  // Winsock takes an int length, so the size is narrowed here.
  return send(Sock(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
}

long Receive(Handle socket, std::uint8_t* data, std::size_t size) {
  return recv(Sock(socket), reinterpret_cast<char*>(data), static_cast<int>(size), 0);
}

void AbortOnClose(Handle socket) {
  const linger abort_on_close{1, 0};
  // A zero linger time makes closesocket reset the connection instead of closing it in order.
  setsockopt(Sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
             sizeof abort_on_close);
}

// Winsock sockets are released with closesocket, not close.
void Close(Handle socket) { closesocket(Sock(socket)); }

}  // namespace rd::test::net
