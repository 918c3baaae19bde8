// The single steps of ProcessChannelHooks.h on the process-wide channels.
#include "transport/ProcessChannelHooks.h"

namespace rd {
namespace {

// Runs one step on a process-wide channel in a turn of its own; `busy` when
// another thread kept the channel past the wait.
template <class Channel, class Result, class Step>
Result InTurn(Channel& channel, Result busy, Step step) {
  // The turn lasts until the step returns. If this thread already holds the channel (an outer
  // exchange running host code from the pump), the turn is kReentered and the step still runs
  // without taking the lock. Only kBusy skips the step and returns `busy`.
  const transport::ChannelTurn turn(channel.Lock());
  return turn.Usable() ? step(channel) : busy;
}

// Each call goes to the process-wide pair, which is never destroyed.
transport::SerialChannel& Serial() { return ProcessChannels().serial; }
transport::TcpChannel& Tcp() { return ProcessChannels().tcp; }

}  // namespace

std::uint16_t ComPortNumber() {
  // A busy channel reports port 0.
  return InTurn(Serial(), std::uint16_t{0}, [](auto& c) { return c.PortNumber(); });
}
void SetComPortNumber(std::uint16_t port) {
  // The comma expression gives the lambda a bool result so that InTurn has a Result type; that
  // result is thrown away.
  InTurn(Serial(), false, [port](auto& c) { return (c.SetPortNumber(port), true); });
}
bool ComIsOpen() {
  return InTurn(Serial(), false, [](auto& c) { return c.IsOpen(); });
}
bool ComOpen(std::int32_t in_queue, std::int32_t out_queue, std::int32_t baud) {
  return InTurn(Serial(), false, [&](auto& c) { return c.Open(in_queue, out_queue, baud); });
}
void ComClose() {
  InTurn(Serial(), false, [](auto& c) { return (c.Close(), true); });
}
std::int32_t ComWrite(const Bytes& data) {
  return InTurn(Serial(), std::int32_t{0}, [&](auto& c) { return c.Write(data); });
}
std::int32_t ComRead(Bytes& buffer) {
  // Cleared before the turn, so a busy channel leaves the buffer empty rather than holding bytes
  // from an earlier read.
  buffer.clear();
  return InTurn(Serial(), std::int32_t{0}, [&](auto& c) { return c.Read(buffer); });
}
Bytes ComReceive(std::int32_t expected) {
  // A busy channel gives an empty reply. Otherwise this receive feeds the late-reply watch,
  // because `watch` keeps its default.
  return InTurn(Serial(), Bytes{}, [&](auto& c) { return c.Receive(expected); });
}

bool TcpConnect(const std::string& host) {
  return InTurn(Tcp(), false, [&](auto& c) { return c.Connect(host); });
}
void TcpDisconnect() {
  InTurn(Tcp(), false, [](auto& c) { return (c.Disconnect(), true); });
}
bool TcpHasClient() {
  return InTurn(Tcp(), false, [](auto& c) { return c.HasClient(); });
}
bool TcpConnected() {
  return InTurn(Tcp(), false, [](auto& c) { return c.Connected(); });
}
std::int32_t TcpSend(const Bytes& data) {
  // A busy channel answers 1, the same as one that is not connected.
  return InTurn(Tcp(), std::int32_t{1}, [&](auto& c) { return c.Send(data); });
}
std::int32_t TcpReceive(Bytes& reply, std::size_t expected) {
  // Cleared here as well, so a busy channel answers 2 with an empty reply.
  reply.clear();
  return InTurn(Tcp(), std::int32_t{2}, [&](auto& c) { return c.Receive(reply, expected); });
}

}  // namespace rd
