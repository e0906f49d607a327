// The client and server status entities: what each change notifies, the connected-socket
// value, and the accepted-socket queue's index rules.
#include <Orvan/TcpClientStatus.h>
#include <Orvan/TcpServerStatus.h>

#include <KelTest/Fixture.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "TcpTestSupport.h"

namespace {

using namespace Orvan;
using ConnectionStatus = TcpClientStatus::ConnectionStatus;
using TcpTest::printed;
using TcpTest::rangeText;

// Appends one name for each callback, in the order they arrive. Tests compare the whole vector, so
// a missing, extra or reordered notification fails the case.
struct ClientSeen : TcpClientStatus::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> calls;
  void onReason() override { calls.push_back("reason"); }
  void onConnectionAttemptCount() override { calls.push_back("connectionAttemptCount"); }
  void onConnectionErrorCount() override { calls.push_back("connectionErrorCount"); }
  void onConnectionSuccessCount() override { calls.push_back("connectionSuccessCount"); }
  void onConnectionStatus() override { calls.push_back("connectionStatus"); }
  void onRetryTimerNext() override { calls.push_back("retryTimerNext"); }
  void onRetryTimerInterval() override { calls.push_back("retryTimerInterval"); }
  void onConnSocket() override { calls.push_back("connSocket"); }
};

// Keeps socket indexes apart from the scalar names, so the queue test can compare the exact
// indexes and separately require that calls stays empty.
struct ServerSeen : TcpServerStatus::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> calls;
  // The callback carries only an index, not whether an entry came or went: an enqueue and a
  // dequeue of entry 0 leave 0, 0.
  std::vector<U32> indexes;
  void onListening() override { calls.push_back("listening"); }
  void onReason() override { calls.push_back("reason"); }
  void onServerStartTimes() override { calls.push_back("serverStartTimes"); }
  void onServerTimedOutTimes() override { calls.push_back("serverTimedOutTimes"); }
  void onConnSocketMetadata() override { calls.push_back("connSocketMetadata"); }
  void onConnSocket(U32 i) override { indexes.push_back(i); }
  void onConnSocketCount() override { calls.push_back("connSocketCount"); }
};

IpGenAddr const v4a(IpAddr(0x0A000001));
IpGenAddr const v4b(IpAddr(0x0A000002));

// Two calls with the same fd and port give equal values. Tests use this to store an equal socket,
// or to vary just one field.
TcpConnSocket connSocketOf(Kel::Ptr<TcpFd> const& fd, U16 port = 1000) {
  return TcpConnSocket(fd, v4a, Port(port), v4b, Port(179));
}

class TcpStatusTest : public KelTest::PlatformTest {};

TEST(TcpConnectionStatus, NamesAndRefusals) {
  char const* const names[] = {"idle", "failed", "connecting", "connected", "timedout"};
  // Ties each number to its name in both directions: number to text, number to value, and text to
  // value. Reordering the enumerators would fail here.
  for (U32 v = 0; v < 5; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(stringValue(ConnectionStatus(v)), names[v]);
    EXPECT_EQ(TcpClientStatus::ConnectionStatusInstance(v), ConnectionStatus(v));
    EXPECT_EQ(TcpClientStatus::ConnectionStatusInstance(Kel::String8(names[v])), ConnectionStatus(v));
  }
  // A value cast from an unnamed number still prints, as type and number. The checked conversion
  // refuses instead, and 5 is the first number past the last name.
  EXPECT_EQ(printed(ConnectionStatus(7)), "TcpClientStatus::ConnectionStatus(7)");
  EXPECT_EQ(rangeText([] { TcpClientStatus::ConnectionStatusInstance(5u); }), "TcpClientStatus::ConnectionStatus");
  // Lookup by name is case sensitive, and its refusal carries the short type name where the
  // numeric one carries the qualified name.
  EXPECT_EQ(rangeText([] { TcpClientStatus::ConnectionStatusInstance(Kel::String8("Connected")); }),
            "ConnectionStatus");
}

TEST_F(TcpStatusTest, ConnSocketEqualityIsTcpFdIdentityAndTextShowsTheReference) {
  Kel::Ptr<TcpFd> one = tcpFdFactory();
  Kel::Ptr<TcpFd> two = tcpFdFactory();
  EXPECT_EQ(TcpConnSocket(), TcpConnSocket());
  EXPECT_EQ(connSocketOf(one), connSocketOf(one));
  EXPECT_NE(connSocketOf(one), connSocketOf(two)) << "same ends, another TcpFd";
  // From here each comparison differs from its partner in one field, here source port 1001 against
  // 1000, so a field left out of equality would show.
  EXPECT_NE(connSocketOf(one), connSocketOf(one, 1001));
  EXPECT_NE(connSocketOf(one), TcpConnSocket(one, IpGenAddr(IpAddr(0x0A000001)), Port(1000), v4b, Port(178)));
  EXPECT_NE(TcpConnSocket(), TcpConnSocket(nullptr, IpGenAddr(AddressFamily::ipv4), Port(0), IpGenAddr(), Port(0)))
      << "the family counts even with all bytes zero";
  EXPECT_EQ(printed(TcpConnSocket()),
            "Value('Orvan::TcpConnSocket', ** {'fd': 0x0, 'srcIpAddr': ::, 'srcPort': 0, 'dstIpAddr': ::, "
            "'dstPort': 0})");
  // The pointer text is built from the live object because its address differs from run to run.
  EXPECT_EQ(printed(connSocketOf(one)), "Value('Orvan::TcpConnSocket', ** {'fd': " +
                                            Kel::valueToStrepOfRawPtr(one.ptr()) +
                                            ", 'srcIpAddr': 10.0.0.1, 'srcPort': 1000, 'dstIpAddr': "
                                            "10.0.0.2, 'dstPort': 179})");
}

// The table runs on one status, so rows depend on their predecessors: an "unchanged" row repeats
// the value the row before it stored. Moving or removing a row can change what later rows expect.
TEST_F(TcpStatusTest, ClientStatusNotifiesRealChangesOnly) {
  Kel::Ptr<TcpClientStatus> status = tcpClientStatusFactory();
  EXPECT_TRUE(status->name().empty());
  EXPECT_EQ(status->reason(), "");
  EXPECT_EQ(status->connectionAttemptCount() + status->connectionErrorCount() + status->connectionSuccessCount(), 0u);
  EXPECT_EQ(status->connectionStatus(), ConnectionStatus::idle);
  EXPECT_EQ(status->retryTimerNext(), Kel::infinity);
  EXPECT_EQ(status->retryTimerInterval(), 0u);
  EXPECT_EQ(status->connSocket(), TcpConnSocket());

  Kel::Ptr<ClientSeen> seen = new ClientSeen(status);
  Kel::Ptr<TcpFd> fd = tcpFdFactory();
  struct Case {
    char const* name;
    // Runs only when the loop reaches the row. The lambdas capture status and fd by reference, so
    // both must outlive the table.
    std::function<void()> change;
    std::vector<std::string> calls;
  };
  // Counters are 32-bit and wrap: 4294967295 plus 1 gives 0, which is a change and so notifies,
  // while an increment by 0 does not. The last row needs both the earlier "socket" row and the
  // "connected" row: the reset then clears the socket first and sets the status second, giving two
  // notifications in that order.
  Case const cases[] = {
      {"reason", [&] { status->reasonIs("Connect (Connection refused)"); }, {"reason"}},
      {"reason unchanged", [&] { status->reasonIs("Connect (Connection refused)"); }, {}},
      {"attempts", [&] { EXPECT_EQ(status->connectionAttemptCountInc(2), 2u); }, {"connectionAttemptCount"}},
      {"attempts by 0", [&] { EXPECT_EQ(status->connectionAttemptCountInc(0), 2u); }, {}},
      {"errors set", [&] { status->connectionErrorCountIs(4294967295u); }, {"connectionErrorCount"}},
      {"errors wrap", [&] { EXPECT_EQ(status->connectionErrorCountInc(1), 0u); }, {"connectionErrorCount"}},
      {"successes", [&] { status->connectionSuccessCountIs(1); }, {"connectionSuccessCount"}},
      {"status", [&] { status->connectionStatusIs(ConnectionStatus::connecting); }, {"connectionStatus"}},
      {"retry time", [&] { status->retryTimerNextIs(1005.5); }, {"retryTimerNext"}},
      {"retry time unchanged", [&] { status->retryTimerNextIs(1005.5); }, {}},
      {"interval", [&] { status->retryTimerIntervalIs(4); }, {"retryTimerInterval"}},
      {"socket", [&] { status->connSocketIs(connSocketOf(fd)); }, {"connSocket"}},
      {"equal socket", [&] { status->connSocketIs(connSocketOf(fd)); }, {}},
      // Not connected: the reset changes nothing, the socket included.
      {"reset while connecting", [&] { status->resetConnSocket(); }, {}},
      {"connected", [&] { status->connectionStatusIs(ConnectionStatus::connected); }, {"connectionStatus"}},
      {"reset while connected", [&] { status->resetConnSocket(); }, {"connSocket", "connectionStatus"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous row recorded, so the comparison covers this change alone.
    seen->calls.clear();
    c.change();
    EXPECT_EQ(seen->calls, c.calls);
  }
  // State left by the table: the last reset restored the default socket and idle, and the error
  // count is 0 because it wrapped.
  EXPECT_EQ(status->connSocket(), TcpConnSocket());
  EXPECT_EQ(status->connectionStatus(), ConnectionStatus::idle);
  EXPECT_EQ(status->connectionErrorCount(), 0u);

  // Covers the states other than connecting and connected, which the table handles. Even idle with
  // a socket stored is left alone, so the reset goes by the status and not by whether a socket is
  // present.
  for (ConnectionStatus s : {ConnectionStatus::failed, ConnectionStatus::idle, ConnectionStatus::timedout}) {
    SCOPED_TRACE(stringValue(s));
    status->connSocketIs(connSocketOf(fd));
    status->connectionStatusIs(s);
    // Cleared after the setup, whose own notifications would otherwise be taken for the reset's.
    seen->calls.clear();
    status->resetConnSocket();
    EXPECT_TRUE(seen->calls.empty());
    EXPECT_EQ(status->connSocket(), connSocketOf(fd));
  }
  for (char const* attr : {"reason", "connectionAttemptCount", "connectionErrorCount", "connectionSuccessCount",
                           "connectionStatus", "retryTimerNext", "retryTimerInterval", "connSocket",
                           "resetConnSocket"})
    EXPECT_NE(status->fwkType().attr(attr), nullptr) << attr;
}

// The reset lets the handed-over socket go: it closes once nobody else holds it.
TEST_F(TcpStatusTest, ResetClosesTheSocketOfTheLastHolder) {
  // A socket pair gives a real descriptor without any network setup. The peer end is closed at
  // once, as only pair[0] is watched.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  Kel::Ptr<TcpClientStatus> status = tcpClientStatusFactory();
  {
    // The inner scope ends this reference, leaving the status as the only holder before the reset.
    Kel::Ptr<TcpFd> fd = tcpFdFactory();
    fd->sdIs(pair[0]);
    status->connSocketIs(connSocketOf(fd));
    // Without this the reset would do nothing and the descriptor would stay open.
    status->connectionStatusIs(ConnectionStatus::connected);
  }
  EXPECT_TRUE(TcpTest::fdOpen(pair[0]));
  status->resetConnSocket();
  EXPECT_FALSE(TcpTest::fdOpen(pair[0]));
}

// Shares one status across the rows, as the client table does, so the order of rows matters here
// too.
TEST_F(TcpStatusTest, ServerStatusScalarsNotifyRealChangesOnly) {
  Kel::Ptr<TcpServerStatus> status = tcpServerStatusFactory();
  EXPECT_FALSE(status->listening());
  EXPECT_EQ(status->reason(), "");
  EXPECT_EQ(status->serverStartTimes() + status->serverTimedOutTimes() + status->connSocketCount(), 0u);
  EXPECT_EQ(status->connSocketMetadata(), (TcpServerStatus::ConnSocketMetadata{0, 0}));
  EXPECT_EQ(status->connSockets(), 0u);
  Kel::Ptr<ServerSeen> seen = new ServerSeen(status);
  struct Case {
    char const* name;
    std::function<void()> change;
    std::vector<std::string> calls;
  };
  // The timeout counter wraps from 4294967295 to 0 and notifies. The count goes to 3 with nothing
  // queued, since it is a plain counter separate from the queue's entries. Metadata {0, 0} equals
  // the initial value, yet both rows expect a notification.
  Case const cases[] = {
      {"listening unchanged", [&] { status->listeningIs(false); }, {}},
      {"listening", [&] { status->listeningIs(true); }, {"listening"}},
      {"reason", [&] { status->reasonIs("Listening"); }, {"reason"}},
      {"starts by 0", [&] { EXPECT_EQ(status->serverStartTimesInc(0), 0u); }, {}},
      {"starts", [&] { EXPECT_EQ(status->serverStartTimesInc(1), 1u); }, {"serverStartTimes"}},
      {"timeouts", [&] { status->serverTimedOutTimesIs(4294967295u); }, {"serverTimedOutTimes"}},
      {"timeouts wrap", [&] { EXPECT_EQ(status->serverTimedOutTimesInc(1), 0u); }, {"serverTimedOutTimes"}},
      {"count", [&] { EXPECT_EQ(status->connSocketCountInc(3), 3u); }, {"connSocketCount"}},
      // Replication's setter notifies every time.
      {"metadata", [&] { status->connSocketMetadataIs({0, 0}); }, {"connSocketMetadata"}},
      {"metadata again", [&] { status->connSocketMetadataIs({0, 0}); }, {"connSocketMetadata"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    seen->calls.clear();
    c.change();
    EXPECT_EQ(seen->calls, c.calls);
  }
  EXPECT_TRUE(seen->indexes.empty());
  for (char const* attr : {"listening", "reason", "serverStartTimes", "serverTimedOutTimes", "connSocketMetadata",
                           "connSocket", "connSocketCount", "getConnSocket"})
    EXPECT_NE(status->fwkType().attr(attr), nullptr) << attr;
}

// Sequences of queue operations from a new status, against the indexes they hand out, the
// notified indexes and the metadata left.
TEST_F(TcpStatusTest, QueueIndexRules) {
  // deq and get both take the head entry, and the "three in, three out" case mixes them to show
  // they share one order. is stores a new value at a chosen index.
  enum Op { enq, deq, get, del, is, isSame, delAll };
  struct Step {
    Op op;
    U32 index;  // del, is, isSame (the value stored there again)
  };
  struct Case {
    char const* name;
    std::vector<Step> steps;
    std::vector<U32> notified;
    std::vector<U32> taken;  // indexes' ports of what deq/get/del returned (0: the empty value)
    // First the head's index, then the next index to hand out. A queue emptied by taking has both
    // equal: three in and three out leaves {3, 3}, not {0, 0}.
    TcpServerStatus::ConnSocketMetadata meta;
    std::vector<U32> left;  // indexes remaining, in order
  };
  // Deleting the tail moves the next index back: with 0, 1, 2 queued, deleting 2 makes the next
  // enqueue use 2 again. Deleting 1 leaves a gap, and the next enqueue gets 3. Storing at 5 and
  // then 2 links 2 ahead of 5, so the head is 2 and the next enqueue gets 6. In the wrapping case
  // the indexes run 0xFFFFFFFE, 0xFFFFFFFF, 0, and the next index ends at 1.
  Case const cases[] = {
      {"three in", {{enq, 0}, {enq, 0}, {enq, 0}}, {0, 1, 2}, {}, {0, 3}, {0, 1, 2}},
      {"three in, three out",
       {{enq, 0}, {enq, 0}, {enq, 0}, {deq, 0}, {get, 0}, {deq, 0}},
       {0, 1, 2, 0, 1, 2},
       {0, 1, 2},
       {3, 3},
       {}},
      {"indexes go on after taking", {{enq, 0}, {deq, 0}, {enq, 0}}, {0, 0, 1}, {0}, {1, 2}, {1}},
      {"taking from empty", {{get, 0}, {deq, 0}}, {}, {U32(-1), U32(-1)}, {0, 0}, {}},
      {"the tail's index is handed out again",
       {{enq, 0}, {enq, 0}, {enq, 0}, {del, 2}, {enq, 0}},
       {0, 1, 2, 2, 2},
       {2},
       {0, 3},
       {0, 1, 2}},
      {"a middle index is not", {{enq, 0}, {enq, 0}, {enq, 0}, {del, 1}, {enq, 0}}, {0, 1, 2, 1, 3}, {1}, {0, 4}, {0, 2, 3}},
      {"deleting the head", {{enq, 0}, {enq, 0}, {del, 0}}, {0, 1, 0}, {0}, {1, 2}, {1}},
      {"deleting a missing index", {{enq, 0}, {del, 5}}, {0}, {U32(-1)}, {0, 1}, {0}},
      {"delete all in order", {{enq, 0}, {enq, 0}, {enq, 0}, {delAll, 0}}, {0, 1, 2, 0, 1, 2}, {}, {3, 3}, {}},
      {"is at a free index links in place", {{is, 5}, {is, 2}, {enq, 0}}, {5, 2, 6}, {}, {2, 7}, {2, 5, 6}},
      {"is at the next index appends", {{enq, 0}, {is, 1}}, {0, 1}, {}, {0, 2}, {0, 1}},
      {"is of an equal value at a low index", {{enq, 0}, {enq, 0}, {isSame, 1}}, {0, 1}, {}, {0, 2}, {0, 1}},
      {"is of an equal value at a high index still notifies", {{is, 7}, {isSame, 7}}, {7, 7}, {}, {7, 8}, {7}},
      {"is below the head", {{is, 4}, {is, 1}}, {4, 1}, {}, {1, 5}, {1, 4}},
      {"the ring wraps past 2^32", {{is, 0xFFFFFFFE}, {enq, 0}, {enq, 0}}, {0xFFFFFFFE, 0xFFFFFFFF, 0}, {},
       {0xFFFFFFFE, 1}, {0xFFFFFFFE, 0xFFFFFFFF, 0}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<TcpServerStatus> status = tcpServerStatusFactory();
    Kel::Ptr<ServerSeen> seen = new ServerSeen(status);
    // Every value carries the index it is expected under as its source port, so a value
    // taken out tells where it stood.
    std::vector<U32> taken;
    // A null fd marks the empty result and is recorded as U32(-1). Port 0 cannot serve as that
    // mark, because it is what an entry taken from index 0 carries.
    auto record = [&](TcpConnSocket const& s) { taken.push_back(s.fd() ? s.srcPort().value() : U32(-1)); };
    for (Step const& s : c.steps) {
      // Read before the operation, which may move it.
      U32 const next = status->connSocketMetadata().nextIndex;
      switch (s.op) {
        case enq: {
          U32 expected = next;
          if (status->connSockets() > 0) {
            U32 tail = 0;
            // Walks to the last entry in queue order. The largest key would not do, because after
            // a wrap the tail can have a smaller index than the head.
            for (auto it = status->connSocketIter(); it.valid(); ++it) tail = it.key();
            // After index 0xFFFFFFFF is used, next is 0 and the tail is above it. The tail plus 1
            // then wraps to 0 as well.
            if (tail >= next) expected = tail + 1;
          }
          // A new TcpFd each time makes every stored value distinct, since equality includes the
          // fd's identity. The port keeps only the low 16 bits of the index.
          status->connSocketEnq(TcpConnSocket(tcpFdFactory(), v4a, Port(U16(expected)), v4b, Port(179)));
          break;
        }
        case deq:
          record(status->connSocketDeq());
          break;
        case get:
          record(status->getConnSocket());
          break;
        case del:
          record(status->connSocketDel(s.index));
          break;
        case is:
          status->connSocketIs(s.index, TcpConnSocket(tcpFdFactory(), v4a, Port(U16(s.index)), v4b, Port(179)));
          break;
        case isSame:
          // Puts back the very value read from that index, same TcpFd included, so the two compare
          // equal.
          status->connSocketIs(s.index, status->connSocket(s.index));
          break;
        case delAll:
          status->connSocketDelAll();
          break;
      }
    }
    EXPECT_EQ(seen->indexes, c.notified);
    // Ports hold 16 bits, so both sides are compared on the low 16 bits. U32(-1) is passed
    // through, as masking would turn the empty mark into port 65535.
    for (U32& t : taken) t = t == U32(-1) ? t : t & 0xFFFF;
    std::vector<U32> want = c.taken;
    for (U32& t : want) t = t == U32(-1) ? t : t & 0xFFFF;
    EXPECT_EQ(taken, want);
    EXPECT_EQ(status->connSocketMetadata(), c.meta);
    std::vector<U32> left;
    // Iteration follows the queue from head to tail, so this checks the links as well as the
    // contents. Index 0xFFFFFFFF must carry port 65535.
    for (auto it = status->connSocketIter(); it.valid(); ++it) {
      left.push_back(it.key());
      EXPECT_EQ(it.value().srcPort().value(), it.key() & 0xFFFF) << "a value under another index";
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(seen->calls.empty()) << "the metadata changes silently";
    // connSockets() follows the entries, whereas connSocketCount() moves only when it is set or
    // incremented.
    EXPECT_EQ(status->connSocketCount(), 0u) << "the queue leaves the count to the machine";
  }
}

// The index space is full when the next index would run into the head; nothing changes.
TEST_F(TcpStatusTest, QueueRefusesAnIndexThatRunsIntoTheHead) {
  Kel::Ptr<TcpServerStatus> status = tcpServerStatusFactory();
  // Two entries suffice, because the limit concerns the span of indexes and not the number of
  // entries. With the head at 1 and the tail at 0xFFFFFFFF, the next index is 0. Using it would
  // advance the next index to 1, the head, and a full ring would look like an empty one.
  status->connSocketIs(1, connSocketOf(tcpFdFactory(), 1));
  status->connSocketIs(0xFFFFFFFF, connSocketOf(tcpFdFactory(), 0xFFFF));
  // Attached after the setup, so any recorded index could come only from the refused enqueue.
  Kel::Ptr<ServerSeen> seen = new ServerSeen(status);
  auto const meta = status->connSocketMetadata();
  // An unchanged version shows that the refusal came before any counted write, which the metadata
  // and size alone would not prove.
  U64 const version = status->version();
  EXPECT_EQ(rangeText([&] { status->connSocketEnq(connSocketOf(tcpFdFactory())); }), "linkqueue index space full");
  EXPECT_EQ(status->connSocketMetadata(), meta);
  EXPECT_EQ(status->connSockets(), 2u);
  EXPECT_EQ(status->version(), version);
  EXPECT_TRUE(seen->indexes.empty());
}

// A queued socket stays open until its entry goes and nobody else holds it; the status
// releases what is left without notifications.
TEST_F(TcpStatusTest, QueuedSocketsStayOpenUntilTheirEntryGoes) {
  KelTest::LiveObjects live;
  int fds[3];
  // Declared outside the block so that it outlives the status and could still record a
  // notification sent during its release.
  Kel::Ptr<ServerSeen> seen;
  {
    Kel::Ptr<TcpServerStatus> status = tcpServerStatusFactory();
    for (int& sd : fds) {
      sd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(sd, 0);
      // This reference ends with each iteration, leaving the queue entry as the only holder of the
      // descriptor.
      Kel::Ptr<TcpFd> fd = tcpFdFactory();
      fd->sdIs(sd);
      status->connSocketEnq(connSocketOf(fd));
    }
    for (int sd : fds) EXPECT_TRUE(TcpTest::fdOpen(sd));
    {
      // Taking removes the entry and hands its reference to the local, so the descriptor closes at
      // the end of this scope and not at the call.
      TcpConnSocket taken = status->getConnSocket();
      EXPECT_EQ(taken.fd()->sd(), fds[0]);
      EXPECT_TRUE(TcpTest::fdOpen(fds[0])) << "the taker holds it now";
    }
    EXPECT_FALSE(TcpTest::fdOpen(fds[0]));
    // Index 1 is the second socket, as taking the head does not renumber the rest. The returned
    // value is discarded, so its reference ends with this statement.
    status->connSocketDel(1);
    EXPECT_FALSE(TcpTest::fdOpen(fds[1]));
    EXPECT_TRUE(TcpTest::fdOpen(fds[2]));
    // A weak hold keeps the observer from prolonging the status's life. With a strong one the
    // status would survive the block and the last descriptor would still be open below.
    seen = new ServerSeen(status.ptr(), Kel::Hold::weak);
  }
  EXPECT_FALSE(TcpTest::fdOpen(fds[2]));
  EXPECT_TRUE(seen->indexes.empty());
  seen = nullptr;
}

}  // namespace
