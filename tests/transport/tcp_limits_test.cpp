// The TCP channel's limits in real time: the read limit (4000 ms), the
// receive budget (2000 ms), the connect limit (3000 ms) and the send limit
// (4000 ms). The channel is process-wide, so each suite runs in a process of
// its own: CTest starts this executable once per suite, side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "raroredoziri/Fault.h"
#include "transport/ProcessChannelHooks.h"
#include "transport/tcp_peer_fixture.h"

namespace rd {
namespace {

using test::LoopbackAddress;
using test::Pattern;
using test::PeerSocket;
using test::SleepMs;
using test::Stopwatch;

class TcpReadLimit : public test::TcpPeerTest {};
class TcpBudget : public test::TcpPeerTest {};
class TcpConnectLimit : public test::TcpPeerTest {};
class TcpSendLimit : public test::TcpPeerTest {};

const Bytes kRequest = Pattern(8, 0x10);

TEST_F(TcpReadLimit, SilentPeerCostsTheReadLimitAndStaysConnected) {
  ASSERT_NO_FATAL_FAILURE(StartPeer(LoopbackAddress(200), [](PeerSocket& peer) {
    peer.Receive(kRequest.size(), 3000);
    peer.SeesClose(8000);
  }));
  ASSERT_TRUE(TcpConnect(LoopbackAddress(200)));
  ASSERT_EQ(TcpSend(kRequest), 0);
  Stopwatch watch;
  Bytes got{1};
  EXPECT_EQ(TcpReceive(got, 14), 2);
  EXPECT_GE(watch.Ms(), 3950);
  EXPECT_LT(watch.Ms(), 5000);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(TcpConnected());
}

TEST_F(TcpBudget, ReplyAfterTheBudgetGivesTwo) {
  const Bytes reply = Pattern(14);
  ASSERT_NO_FATAL_FAILURE(StartPeer(LoopbackAddress(201), [reply](PeerSocket& peer) {
    peer.Receive(kRequest.size(), 3000);
    SleepMs(2500);
    peer.SendAll(reply);
    peer.SeesClose(8000);
  }));
  ASSERT_TRUE(TcpConnect(LoopbackAddress(201)));
  ASSERT_EQ(TcpSend(kRequest), 0);
  Stopwatch watch;
  Bytes got;
  EXPECT_EQ(TcpReceive(got, 14), 2);
  EXPECT_GE(watch.Ms(), 2450);
  EXPECT_LT(watch.Ms(), 3500);
  EXPECT_TRUE(TcpConnected());
}

TEST_F(TcpBudget, UnfinishedReplyEndsWithTheBudgetAcrossTheTickWrap) {
  // The rest of the reply comes just after the budget: the next request
  // goes over a fresh connection, so it gets its own reply and not that tail
  // before it.
  SetTickSource(test::RealTicksFrom(0xFFFFFF00u));
  const Bytes reply = Pattern(14, 0x40);
  ASSERT_NO_FATAL_FAILURE(StartPeer(LoopbackAddress(202), [this, reply](PeerSocket& peer) {
    peer.Receive(kRequest.size(), 3000);
    peer.SendAll(Pattern(10));
    SleepMs(2080);
    peer.SendAll(Pattern(4, 0x0A));
    PeerSocket fresh = NextConnection();
    if (fresh.Receive(kRequest.size(), 3000) == kRequest) fresh.SendAll(reply);
    fresh.SeesClose(8000);
  }));
  ASSERT_TRUE(TcpConnect(LoopbackAddress(202)));
  ASSERT_EQ(TcpSend(kRequest), 0);
  Stopwatch watch;
  Bytes got;
  EXPECT_EQ(TcpReceive(got, 14), 2);
  EXPECT_GE(watch.Ms(), 1950);
  EXPECT_LT(watch.Ms(), 3000);
  EXPECT_TRUE(TcpConnected());
  ASSERT_EQ(TcpSend(kRequest), 0);
  EXPECT_EQ(TcpReceive(got, 14), 0);
  EXPECT_EQ(got, reply);
}

TEST_F(TcpBudget, LateAnswerNeverReachesTheNextExchange) {
  // A request goes unanswered; its answer comes only when the next request
  // arrives: once a whole reply ahead of the next one's, once 8 bytes that
  // would make 14 with the head of the next reply, which comes cut. The next
  // request went over a fresh connection and gets only its own reply.
  const Bytes reply = Pattern(14, 0xA0);
  const std::vector<Bytes> late = {Pattern(14, 0x60), Pattern(8, 0x06)};
  ASSERT_NO_FATAL_FAILURE(StartPeer(LoopbackAddress(203), [this, reply, late](PeerSocket& first) {
    PeerSocket current = std::move(first);
    for (const Bytes& answer : late) {
      current.Receive(kRequest.size(), 3000);
      PeerSocket fresh = NextConnection();
      if (fresh.Receive(kRequest.size(), 8000) != kRequest) return;
      current.SendAll(answer);
      fresh.SendAll(Bytes(reply.begin(), reply.begin() + 6));
      SleepMs(60);
      fresh.SendAll(Bytes(reply.begin() + 6, reply.end()));
      current = std::move(fresh);
    }
    current.SeesClose(8000);
  }));
  ASSERT_TRUE(TcpConnect(LoopbackAddress(203)));
  for (std::size_t round = 0; round < late.size(); ++round) {
    SCOPED_TRACE(round);
    Bytes got;
    ASSERT_EQ(TcpSend(kRequest), 0);
    EXPECT_EQ(TcpReceive(got, 14), 2);
    ASSERT_EQ(TcpSend(kRequest), 0);
    EXPECT_EQ(TcpReceive(got, 14), 0);
    EXPECT_EQ(got, reply);
  }
}

TEST_F(TcpConnectLimit, ConnectGivesUpAfterTheLimit) {
  // A listener that never accepts and whose one-place queue is taken leaves
  // further connection requests unanswered; a name lookup that takes its
  // whole time spends the same limit, and no attempt follows it.
  test::PeerListener listener(LoopbackAddress(205), kTcpPort, 0);
  ASSERT_TRUE(listener.Valid());
  const PeerSocket queued = test::ConnectPlain(LoopbackAddress(205));
  ASSERT_TRUE(queued.Valid());
  ASSERT_NO_FATAL_FAILURE(StartPeer(LoopbackAddress(206), [](PeerSocket&) {}));
  for (const bool slow_lookup : {false, true}) {
    SCOPED_TRACE(slow_lookup ? "slow lookup" : "unanswered attempt");
    SetResolver([slow_lookup](const std::string& host, std::uint32_t limit_ms) {
      if (!slow_lookup) return std::vector<std::string>{host};
      test::SleepMs(static_cast<int>(limit_ms));
      return std::vector<std::string>{LoopbackAddress(206)};  // would answer
    });
    Stopwatch watch;
    EXPECT_FALSE(TcpConnect(slow_lookup ? "scale.invalid" : LoopbackAddress(205)));
    EXPECT_GE(watch.Ms(), 2950);
    EXPECT_LT(watch.Ms(), 4000);
    EXPECT_TRUE(TcpHasClient());
    EXPECT_FALSE(TcpConnected());
  }
  SetResolver({});
  EXPECT_TRUE(TcpConnect(LoopbackAddress(206)));  // lets the peer's accept finish
}

TEST_F(TcpSendLimit, SendThatCannotGoOutRaisesAndDisconnects) {
  // The peer holds the connection open and reads nothing until told.
  const auto done = std::make_shared<std::promise<void>>();
  ASSERT_NO_FATAL_FAILURE(StartPeer(LoopbackAddress(204), [done](PeerSocket&) {
    done->get_future().wait_for(std::chrono::seconds(10));
  }));
  ASSERT_TRUE(TcpConnect(LoopbackAddress(204)));
  // Far more than the loopback buffers hold.
  const Bytes flood(64u << 20, 0x55);
  Stopwatch watch;
  EXPECT_THROW(TcpSend(flood), Fault);
  EXPECT_GE(watch.Ms(), 3950);
  EXPECT_LT(watch.Ms(), 6000);
  EXPECT_FALSE(TcpConnected());
  EXPECT_EQ(TcpSend(Bytes{1}), 1);
  done->set_value();
}

}  // namespace
}  // namespace rd
