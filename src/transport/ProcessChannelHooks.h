// Single steps on the process-wide channels, for tests, fuzzers and
// benchmarks: each takes the channel for its one step (on the thread that
// already holds it, it runs at once; when another thread keeps the channel
// past the wait, it does nothing and answers as a closed channel would).
// Product code runs its exchanges through the channel objects (Channels.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "raroredoziri/Bytes.h"
#include "transport/Channels.h"

namespace rd {

// ---- Serial channel ------------------------------------------------------

std::uint16_t ComPortNumber();
void SetComPortNumber(std::uint16_t port);
bool ComIsOpen();

// Opens port ComPortNumber() (closing any open port first) with the given
// queue sizes and baud rate, 8N1, DTR raised, RTS raised while sending.
// Negative arguments raise a fault.
bool ComOpen(std::int32_t in_queue, std::int32_t out_queue, std::int32_t baud);
void ComClose();
// Discards input already waiting (when some is there, first until the line
// has been quiet for 150 ms: the rest of a late reply), then writes data in
// one synchronous write.
// More than 2000 bytes raises a fault and writes nothing. Returns the count
// written (0 on a closed port). The Scale methods answer 2 without waiting
// for a reply when a request could not be written whole.
std::int32_t ComWrite(const Bytes& data);
// One read of up to 2000 bytes; replaces buffer with what arrived.
std::int32_t ComRead(Bytes& buffer);
// Reads until exactly `expected` bytes arrived in total or more than 3000 ms
// passed; pumps messages after every read. Returns every byte received.
// When that is some but not `expected` bytes, input that still follows is
// dropped until the line has been quiet for 150 ms (at most 1000 ms more).
Bytes ComReceive(std::int32_t expected);

// ---- TCP channel ---------------------------------------------------------

// Discards any previous client, resolves host (Resolve) and connects to port
// 5001, both within 3000 ms. On failure an unconnected client stays in
// place.
bool TcpConnect(const std::string& host);
void TcpDisconnect();
bool TcpHasClient();
bool TcpConnected();
// 0: sent (after discarding input already waiting, and when there was some,
// what follows until the connection has been quiet for 150 ms); 1: no client
// or not connected. A socket error raises a fault.
// After an exchange that did not end with a reply of the expected length
// while the connection stayed open, the connection is closed and a fresh one
// made to the same host before the request goes out (1 when that fails): an
// answer to the earlier request that is still on its way dies with the old
// connection.
std::int32_t TcpSend(const Bytes& data);
// 0: reply in `reply`; 1: no client or not connected; 2: no usable reply.
// expected == 0 takes the first piece that arrives; otherwise pieces are
// gathered until `expected` bytes came or the 2000 ms budget is spent, and
// bytes already waiting behind them are taken too (an over-long reply).
std::int32_t TcpReceive(Bytes& reply, std::size_t expected);

}  // namespace rd
