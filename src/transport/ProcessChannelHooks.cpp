// The single steps of ProcessChannelHooks.h on the process-wide channels.
#include "transport/ProcessChannelHooks.h"

namespace rd {
namespace {

// Runs one step on a process-wide channel in a turn of its own; `busy` when
// another thread kept the channel past the wait.
template <class Channel, class Step, class Result>
Result InTurn(Channel& channel, Step step, Result busy) {
  const transport::ChannelTurn turn(channel.Lock());
  return turn.Usable() ? step(channel) : busy;
}

template <class Step, class Result>
Result OnSerial(Step step, Result busy) {
  return InTurn(ProcessChannels().serial, step, busy);
}

template <class Step, class Result>
Result OnTcp(Step step, Result busy) {
  return InTurn(ProcessChannels().tcp, step, busy);
}

}  // namespace

std::uint16_t ComPortNumber() {
  return OnSerial([](auto& c) { return c.PortNumber(); }, std::uint16_t{0});
}
void SetComPortNumber(std::uint16_t port) {
  OnSerial([port](auto& c) { return (c.SetPortNumber(port), true); }, false);
}
bool ComIsOpen() {
  return OnSerial([](auto& c) { return c.IsOpen(); }, false);
}
bool ComOpen(std::int32_t in_queue, std::int32_t out_queue, std::int32_t baud) {
  return OnSerial([&](auto& c) { return c.Open(in_queue, out_queue, baud); }, false);
}
void ComClose() {
  OnSerial([](auto& c) { return (c.Close(), true); }, false);
}
std::int32_t ComWrite(const Bytes& data) {
  return OnSerial([&](auto& c) { return c.Write(data); }, std::int32_t{0});
}
std::int32_t ComRead(Bytes& buffer) {
  buffer.clear();
  return OnSerial([&](auto& c) { return c.Read(buffer); }, std::int32_t{0});
}
Bytes ComReceive(std::int32_t expected) {
  return OnSerial([&](auto& c) { return c.Receive(expected); }, Bytes{});
}

bool TcpConnect(const std::string& host) {
  return OnTcp([&](auto& c) { return c.Connect(host); }, false);
}
void TcpDisconnect() {
  OnTcp([](auto& c) { return (c.Disconnect(), true); }, false);
}
bool TcpHasClient() {
  return OnTcp([](auto& c) { return c.HasClient(); }, false);
}
bool TcpConnected() {
  return OnTcp([](auto& c) { return c.Connected(); }, false);
}
std::int32_t TcpSend(const Bytes& data) {
  return OnTcp([&](auto& c) { return c.Send(data); }, std::int32_t{1});
}
std::int32_t TcpReceive(Bytes& reply, std::size_t expected) {
  reply.clear();
  return OnTcp([&](auto& c) { return c.Receive(reply, expected); }, std::int32_t{2});
}

}  // namespace rd
