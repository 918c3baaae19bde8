#include "transport/tcp_peer.h"

#include <chrono>

#include "transport/tcp_peer_socket.h"

namespace rd::test {

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.Release();
  }
  return *this;
}

bool PeerSocket::SendAll(const Bytes& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const long n = net::Send(handle_, data.data() + sent, data.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes PeerSocket::Receive(std::size_t count, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  Bytes data(count);
  std::size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !net::WaitReadable(handle_, static_cast<int>(left))) break;
    const long n = net::Receive(handle_, data.data() + got, count - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

bool PeerSocket::SeesClose(int timeout_ms) {
  if (!net::WaitReadable(handle_, timeout_ms)) return false;
  std::uint8_t byte;
  return net::Receive(handle_, &byte, 1) <= 0;
}

void PeerSocket::Close() {
  if (Valid()) net::Close(Release());
}

void PeerSocket::Reset() {
  if (!Valid()) return;
  net::AbortOnClose(handle_);
  Close();
}

PeerListener::PeerListener(const std::string& address, std::uint16_t port, int backlog)
    : handle_(net::Listen(address, port, backlog)) {}

PeerListener::~PeerListener() {
  if (Valid()) net::Close(handle_);
}

PeerSocket PeerListener::Accept(int timeout_ms) {
  if (!Valid() || !net::WaitReadable(handle_, timeout_ms)) return {};
  const net::Handle socket = net::Accept(handle_);
  return socket == net::kNone ? PeerSocket() : PeerSocket(socket);
}

PeerSocket ConnectPlain(const std::string& address, std::uint16_t port) {
  const net::Handle socket = net::Connect(address, port);
  return socket == net::kNone ? PeerSocket() : PeerSocket(socket);
}

}  // namespace rd::test
