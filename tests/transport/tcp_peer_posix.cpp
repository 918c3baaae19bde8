/*
 * Implements the peer's socket calls over POSIX sockets. Addresses pass through a numeric-only
 * getaddrinfo, and every socket is opened close-on-exec. Each accepted or connected socket goes
 * through Finish, which turns Nagle off so that small pieces go out at once. Handles are file
 * descriptors widened to Handle. Failures come back as kNone, as false, or as the raw send or recv
 * result.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "transport/tcp_peer_socket.h"

namespace rd::test::net {
namespace {

int Fd(Handle handle) { return static_cast<int>(handle); }

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A numeric address only: the peer never resolves names.
AddressList Numeric(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup leaves an empty list, so Listen and Connect return kNone without opening a
  // socket.
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    found = nullptr;
  }
  return {found, &::freeaddrinfo};
}

Handle Finish(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return static_cast<Handle>(fd);
}

}  // namespace

Handle Listen(const std::string& address, std::uint16_t port, int backlog) {
  const AddressList at = Numeric(address, port);
  if (!at) return kNone;
  // Only the first address getaddrinfo yields is tried.
  const int fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return kNone;
  }
  return static_cast<Handle>(fd);
}

Handle Accept(Handle listener) {
  const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNone : Finish(fd);
}

Handle Connect(const std::string& address, std::uint16_t port) {
  const AddressList at = Numeric(address, port);
  if (!at) return kNone;
  const int fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
    ::close(fd);
    return kNone;
  }
  return Finish(fd);
}

bool WaitReadable(Handle socket, int timeout_ms) {
  pollfd p{Fd(socket), POLLIN, 0};
  // poll also reports hangup and error without asking for them, so a closed peer counts as
  // readable and the following recv returns 0 or an error.
  return ::poll(&p, 1, timeout_ms) > 0;
}

long Send(Handle socket, const std::uint8_t* data, std::size_t size) {
  // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
  // SIGPIPE in the test process.
  return ::send(Fd(socket), data, size, MSG_NOSIGNAL);
}

long Receive(Handle socket, std::uint8_t* data, std::size_t size) {
  return ::recv(Fd(socket), data, size, 0);
}

void AbortOnClose(Handle socket) {
  // Linger on with a zero time: close discards unsent data and sends a reset.
  const linger abort_on_close{1, 0};
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

void Close(Handle socket) { ::close(Fd(socket)); }

}  // namespace rd::test::net
