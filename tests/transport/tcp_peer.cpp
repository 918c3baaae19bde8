/*
 * Gives the test peer an owning socket wrapper and a listener, both built on the net socket calls.
 * PeerSocket holds one handle and gives it up on Close, on Reset or when another socket is
 * move-assigned in. PeerListener binds at construction and hands out each accepted connection as a
 * new PeerSocket, or an invalid one on timeout or failure.
 */
#include "transport/tcp_peer.h"

#include "transport/tcp_peer_socket.h"
#include "transport/transport_test_util.h"

namespace rd::test {

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
  if (this != &other) {
    // Closes this socket's own handle first, so move-assigning a fresh connection over a used one
    // does not leak it.
    Close();
    handle_ = other.Release();
  }
  return *this;
}

bool PeerSocket::SendAll(const Bytes& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // Send may move only part of the data, so the loop resumes at the unsent offset until
    // everything is out or the connection fails.
    const long n = net::Send(handle_, data.data() + sent, data.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes PeerSocket::Receive(std::size_t count, int timeout_ms) {
  return ReadWithin(count, timeout_ms, [this](std::uint8_t* data, std::size_t size, int left) {
    // Reports -1 both when nothing became readable within the wait and when recv ends the stream
    // or fails. Otherwise it gives the count read.
    if (!net::WaitReadable(handle_, left)) return -1L;
    const long n = net::Receive(handle_, data, size);
    return n > 0 ? n : -1L;
  });
}

bool PeerSocket::SeesClose(int timeout_ms) {
  if (!net::WaitReadable(handle_, timeout_ms)) return false;
  std::uint8_t byte;
  // True only if the wait ends with the stream closed or broken; a data byte that arrives instead
  // is consumed, and the result is false.
  return net::Receive(handle_, &byte, 1) <= 0;
}

void PeerSocket::Close() {
  if (Valid()) net::Close(Release());
}

void PeerSocket::Reset() {
  if (!Valid()) return;
  // With linger on and a zero time, the close that follows sends a reset instead of an orderly
  // shutdown.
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
