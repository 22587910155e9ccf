// ZM_TSAN: usrsctp's timer thread sends while the test thread delivers and closes.
// Two of our SCTP associations over an in-memory link that the test controls:
// LAN retransmission times after loss, and how a closed association ends.
#include "rtc/detail/SctpTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rtc::detail {
namespace {

using Clock = std::chrono::steady_clock;
using Packet = std::vector<uint8_t>;

enum ChunkType : uint8_t { kData = 0, kInit = 1, kSack = 3, kAbort = 6, kShutdown = 7 };

// The chunk types of an SCTP packet (12-byte common header, then chunks
// padded to 4 bytes).
std::vector<uint8_t> ChunkTypes(const Packet& packet) {
  std::vector<uint8_t> types;
  size_t offset = 12;
  while (offset + 4 <= packet.size()) {
    types.push_back(packet[offset]);
    const size_t length = (size_t(packet[offset + 2]) << 8) | packet[offset + 3];
    if (length < 4) break;
    offset += (length + 3) & ~size_t(3);
  }
  return types;
}

bool Holds(const Packet& packet, uint8_t type) {
  const auto types = ChunkTypes(packet);
  return std::find(types.begin(), types.end(), type) != types.end();
}

// One direction of the link: what was sent (all of it, in order) and what is
// still to deliver. `drop` decides at sending time.
struct Wire {
  std::mutex mutex;
  std::deque<Packet> pending;
  std::vector<Packet> sent;
  std::function<bool(const Packet&)> drop;
  void Send(const uint8_t* data, size_t size) {
    std::lock_guard lock(mutex);
    sent.emplace_back(data, data + size);
    if (drop && drop(sent.back())) return;
    pending.push_back(sent.back());
  }
  std::deque<Packet> Take() {
    std::lock_guard lock(mutex);
    return std::move(pending);
  }
  std::vector<Packet> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  bool Idle() {
    std::lock_guard lock(mutex);
    return pending.empty();
  }
};

struct Side {
  Wire out;
  std::shared_ptr<SctpTransport> transport;
  std::atomic<bool> connected{false};
  std::atomic<bool> closed{false};
  std::atomic<int> messages{0};
  std::atomic<int64_t> lastMessageAt{0};
};

class SctpPair {
 public:
  SctpPair() {
    Make(a_);
    Make(b_);
  }
  ~SctpPair() {
    a_.transport->Close();
    b_.transport->Close();
    Pump();
  }
  Side& A() { return a_; }
  Side& B() { return b_; }

  // Delivers what is in flight and runs the posted tasks, until `done` or the deadline.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = Clock::now() + deadline;
    while (!done()) {
      if (Clock::now() > end) return false;
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void Pump() {
    for (auto& packet : a_.out.Take()) b_.transport->Incoming(packet.data(), packet.size());
    for (auto& packet : b_.out.Take()) a_.transport->Incoming(packet.data(), packet.size());
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasksMutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

 private:
  void Make(Side& side) {
    SctpTransport::Callbacks callbacks;
    callbacks.send = [&side](const uint8_t* data, size_t size) {
      side.out.Send(data, size);
      return true;
    };
    callbacks.connected = [&side] { side.connected = true; };
    callbacks.closed = [&side] { side.closed = true; };
    callbacks.message = [&side](uint16_t, message_variant) {
      side.lastMessageAt = Clock::now().time_since_epoch().count();
      ++side.messages;
    };
    callbacks.post = [this](std::function<void()> task) {
      std::lock_guard lock(tasksMutex_);
      tasks_.push_back(std::move(task));
    };
    side.transport = SctpTransport::Create(std::move(callbacks), 5000, 5000, 262144);
  }

  Side a_, b_;
  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
};

// Both first INITs lost: usrsctp's own initial retransmission time (3 s)
// would hold the association back for at least that long.
TEST(SctpTransport, AssociationRecoversQuicklyFromLostInits) {
  SctpPair pair;
  for (Side* side : {&pair.A(), &pair.B()}) {
    side->out.drop = [inits = 0](const Packet& packet) mutable { return Holds(packet, kInit) && inits++ == 0; };
  }
  const auto start = Clock::now();
  ASSERT_TRUE(pair.A().transport->Start());
  ASSERT_TRUE(pair.B().transport->Start());
  ASSERT_TRUE(pair.PumpUntil([&] { return pair.A().connected && pair.B().connected; }));
  const auto elapsed = Clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

// A lost small message is sent again after the LAN minimum (100 ms), not
// usrsctp's own minimum of 1 s: the gap between the lost DATA and its resend
// as they leave (both on usrsctp's timer, so a busy machine adds little).
TEST(SctpTransport, LostSmallMessageIsSentAgainWellWithinASecond) {
  SctpPair pair;
  ASSERT_TRUE(pair.A().transport->Start());
  ASSERT_TRUE(pair.B().transport->Start());
  ASSERT_TRUE(pair.PumpUntil([&] { return pair.A().connected && pair.B().connected; }));
  std::vector<Clock::time_point> dataSent;  // written under the wire's lock
  pair.A().out.drop = [&dataSent](const Packet& packet) {
    if (!Holds(packet, kData)) return false;
    dataSent.push_back(Clock::now());
    return dataSent.size() == 1;
  };
  ASSERT_TRUE(pair.A().transport->Send(0, binary{std::byte{1}}, false));
  ASSERT_TRUE(pair.PumpUntil([&] { return pair.B().messages == 1; }));
  std::lock_guard lock(pair.A().out.mutex);
  ASSERT_GE(dataSent.size(), 2u);
  const auto gap = dataSent[1] - dataSent[0];
  EXPECT_LT(gap, std::chrono::milliseconds(900))
      << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
}

// Closing a healthy association sends SHUTDOWN, never ABORT, and the peer
// sees the association end; with data still unacknowledged the close aborts.
TEST(SctpTransport, CloseEndsAHealthyAssociationWithShutdown) {
  struct Case {
    const char* name;
    bool acknowledged;
    uint8_t lastChunk;
  };
  for (const Case& c : {Case{"all data acknowledged", true, kShutdown}, Case{"data in flight", false, kAbort}}) {
    SCOPED_TRACE(c.name);
    SctpPair pair;
    ASSERT_TRUE(pair.A().transport->Start());
    ASSERT_TRUE(pair.B().transport->Start());
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.A().connected && pair.B().connected; }));
    if (!c.acknowledged) pair.B().out.drop = [](const Packet&) { return true; };
    const size_t sacksBefore = pair.B().out.Sent().size();
    ASSERT_TRUE(pair.A().transport->Send(0, std::string("last words"), false));
    ASSERT_TRUE(pair.PumpUntil([&] {
      if (pair.B().messages != 1) return false;
      if (!c.acknowledged) return true;
      // Wait for B's acknowledgement to have reached A.
      const auto sent = pair.B().out.Sent();
      for (size_t i = sacksBefore; i < sent.size(); ++i) {
        if (Holds(sent[i], kSack)) return pair.B().out.Idle();
      }
      return false;
    }));
    pair.A().transport->Close();
    const auto sent = pair.A().out.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(Holds(sent.back(), c.lastChunk)) << "last chunk " << int(ChunkTypes(sent.back()).front());
    if (c.acknowledged) {
      for (const auto& packet : sent) EXPECT_FALSE(Holds(packet, kAbort));
    }
    EXPECT_TRUE(pair.PumpUntil([&] { return pair.B().closed.load(); })) << "the peer sees the association end";
  }
}

// The first SHUTDOWN is lost: it is sent again (after the LAN retransmission
// time, well within the half second a connection's close waits for it) until
// the peer acknowledges it, and both ends see the association end: the peer
// at once, we on its acknowledgement.
TEST(SctpTransport, LostShutdownIsSentAgainUntilAcknowledged) {
  SctpPair pair;
  ASSERT_TRUE(pair.A().transport->Start());
  ASSERT_TRUE(pair.B().transport->Start());
  ASSERT_TRUE(pair.PumpUntil([&] { return pair.A().connected && pair.B().connected; }));
  pair.A().out.drop = [shutdowns = 0](const Packet& packet) mutable {
    return Holds(packet, kShutdown) && shutdowns++ == 0;
  };
  ASSERT_TRUE(pair.A().transport->Shutdown());
  EXPECT_FALSE(pair.A().transport->Send(0, std::string("too late"), false));
  EXPECT_FALSE(pair.A().transport->Shutdown()) << "one shutdown at a time";
  ASSERT_TRUE(pair.PumpUntil([&] { return pair.B().closed && pair.A().closed; })) << "the peer heard the end";
  size_t shutdowns = 0;
  for (const auto& packet : pair.A().out.Sent()) {
    shutdowns += Holds(packet, kShutdown) ? 1 : 0;
    EXPECT_FALSE(Holds(packet, kAbort));
  }
  EXPECT_GE(shutdowns, 2u);
  pair.A().transport->Close();
  for (const auto& packet : pair.A().out.Sent()) EXPECT_FALSE(Holds(packet, kAbort));
}

// Nothing to wait for: never connected, or the peer already ended it.
TEST(SctpTransport, ShutdownWithoutAnAssociationReturnsAtOnce) {
  SctpPair pair;
  EXPECT_FALSE(pair.A().transport->Shutdown());
  ASSERT_TRUE(pair.A().transport->Start());
  ASSERT_TRUE(pair.B().transport->Start());
  ASSERT_TRUE(pair.PumpUntil([&] { return pair.A().connected && pair.B().connected; }));
  ASSERT_TRUE(pair.B().transport->Shutdown());
  ASSERT_TRUE(pair.PumpUntil([&] { return pair.A().closed && pair.B().closed; }));
  EXPECT_FALSE(pair.A().transport->Shutdown());
}

}  // namespace
}  // namespace rtc::detail
