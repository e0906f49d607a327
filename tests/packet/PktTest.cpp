/*
 * Drives packets through their edge cases and checks the sizes, segments, tag fields and
 * assertions that result. A packet is seen here as up to two segments: a small private area for
 * headers in front, and a window into a shared buffer that grows towards the front. The first test
 * is a table in which each row prepares a packet, and one common loop compares it with the
 * expected numbers. The later tests cover the VLAN tag, buffers held by two packets, and the
 * manager that makes and recycles packets and buffers. The death tests at the end check that
 * misuse stops the program with the condition that was broken.
 */
#include <Orvan/Pkt.h>

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Orvan::Pkt;

// Gives n bytes that count up from first, so that a byte's value tells where it came from:
// pattern(100, 100) runs from 100 to 199. The cast to U8 makes the count go from 255 back to 0.
Kel::String8 pattern(U32 n, U8 first = 0) {
  Kel::String8 s;
  for (U32 i = 0; i < n; ++i) s.push_back(char(U8(first + i)));
  return s;
}

// The numbers checked after a row's steps, filled in by position, so the order of the fields
// matters to the whole table.
struct Expect {
  U32 bytes;
  U32 frontBytes;
  // The first segment slot in use: 0 when private data lies in front of a shared buffer, 1 when
  // there is a single segment, 2 when there is none.
  U8 firstIoVec;
  // The size of the attached buffer, not the bytes in use; 0 without a buffer. It changes when
  // newSharedHeadData has to move to a larger buffer.
  U32 maxSharedData;
  U32 headRoom;  // of the shared buffer; not checked without one
  U32 tailRoom;
};

// One row: steps shapes a newly made packet, then expect and check are applied to it.
struct PktCase {
  char const* name;
  // Set on the manager before the packet is made, because a packet gets its buffer when it is
  // created.
  U32 bufferSize;
  std::function<void(Pkt::Ptr const&)> steps;
  Expect expect;
  std::function<void(Pkt::Ptr const&)> check;  // what the numbers cannot say; may be empty
};

TEST(Pkt, BufferEdgeCases) {
  PktCase const cases[] = {
      {"a fresh packet", 1536, [](auto&) {}, {0, 0, 1, 1536, 1536, 0},
       [](auto& p) {
         EXPECT_TRUE(p->empty());
         EXPECT_FALSE(p->tciPresent());
       }},
      {"whole buffer opened then trimmed to 60 bytes", 1536,
       [](auto& p) {
         // The buffer's address is noted first, so that the next check can tell growing in place
         // from moving to another buffer.
         U8* storage = p->sharedBuffer()->buffer();
         p->newSharedHeadData(1536);
         EXPECT_EQ(p->sharedBuffer()->buffer(), storage) << "no new buffer for the whole head room";
         EXPECT_EQ(p->bytes(), 1536u);
         // Cutting 1476 bytes off the tail leaves 60 at the very start of the buffer: no head room
         // and 1476 bytes of tail room.
         p->delSharedTailData(1536 - 60);
       },
       {60, 60, 1, 1536, 0, 1476}, {}},
      {"head room one short: a buffer larger by all of n, old bytes at its end", 100,
       [](auto& p) {
         // The 100 bytes use up the buffer, and cutting 10 leaves 90 with no head room. Asking for
         // 4 more then needs a new buffer of 100 + 4 = 104 bytes. The 90 old bytes go to its end,
         // so the former tail room turns up as head room: 104 - 94 = 10.
         p->newSharedHeadData(100);
         for (U32 i = 0; i < 100; ++i) p->rawByteIs(i, U8(i));
         p->delSharedTailData(10);
         p->newSharedHeadData(4);
       },
       {94, 94, 1, 104, 10, 0},
       [](auto& p) { EXPECT_EQ(p->stringValue().substr(4), pattern(90)); }},
      {"head room exactly n: same buffer", 100,
       [](auto& p) {
         // Head room goes from 100 to 40, back to 60 after the deletion, and then to exactly 0. A
         // request equal to the head room must not cause a new buffer, so the size stays 100.
         p->newSharedHeadData(60);
         p->delSharedHeadData(20);
         p->newSharedHeadData(60);
       },
       {100, 100, 1, 100, 0, 0}, {}},
      {"private head data in front of 100 shared bytes", 1536,
       [](auto& p) {
         // The two segments get different values, 100 to 199 in the shared one and 0 to 13 in the
         // private one, so a mix-up between them would show in the joined text.
         p->stringValueIs(pattern(100, 100));
         p->newPrivateHeadData(14);
         for (U32 i = 0; i < 14; ++i) p->rawByteIs(i, U8(i));
       },
       {114, 14, 0, 1536, 1436, 0},
       [](auto& p) {
         EXPECT_EQ(p->stringValue(), pattern(14) + pattern(100, 100));
         // The offset window covers the shared data alone: it starts behind the 14 private bytes
         // and is 100 bytes long, not 114.
         EXPECT_EQ(p->offsetFront(), p->sharedBuffer()->data());
         EXPECT_EQ(p->offsetBytes(), 100u);
         // rawByte counts across both segments: index 113 less the 14 private bytes is shared byte
         // 99, which holds 100 + 99 = 199.
         EXPECT_EQ(p->rawByte(113), U8(199));
       }},
      {"64 private bytes fill the head room exactly", 1536, [](auto& p) { p->newPrivateHeadData(64); },
       {64, 64, 0, 1536, 1536, 0}, {}},
      {"private data added again after all of it was deleted (with a shared buffer)", 1536,
       [](auto& p) {
         // With a buffer attached, deleting the last private byte leaves slot 0 open with length
         // 0. The front segment can therefore be empty while the packet still holds 3 bytes, so
         // frontBytes() of 0 does not mean an empty packet.
         p->stringValueIs("abc");
         p->newPrivateHeadData(14);
         p->delPrivateHeadData(14);
         EXPECT_EQ(p->firstIoVec(), 0) << "the emptied private segment stays open";
         EXPECT_EQ(p->frontBytes(), 0u);
         p->newPrivateHeadData(2);
         p->rawByteIs(0, 'x');
         p->rawByteIs(1, 'y');
       },
       {5, 2, 0, 1536, 1533, 0}, [](auto& p) { EXPECT_EQ(p->stringValue(), "xyabc"); }},
      {"private data added again after all of it was deleted (no shared buffer)", 1536,
       [](auto& p) {
         // Without a buffer the private data takes slot 1, the place the shared segment would have
         // had, which is why the row expects firstIoVec 1 and not 0.
         p->sharedBufferIs(nullptr);
         p->newPrivateHeadData(4);
         p->delPrivateHeadData(4);
         p->newPrivateHeadData(2);
       },
       {2, 2, 1, 0, 0, 0}, {}},
      {"the last byte is the shared window's last", 1536,
       [](auto& p) {
         // One private byte and three shared ones: index 3 is the third shared byte, with the
         // value 3.
         p->stringValueIs("\x01\x02\x03");
         p->newPrivateHeadData(1);
       },
       {4, 1, 0, 1536, 1533, 0}, [](auto& p) { EXPECT_EQ(p->rawByte(p->bytes() - 1), 3); }},
      {"offsets: set, moved back", 1536,
       [](auto& p) {
         // The begin offset goes to 10 and back by 4 to 6, and the end offset is 4, which leaves
         // 30 - 6 - 4 = 20 bytes. The byte at the front has the value 6, since in this pattern
         // value and index are equal.
         p->stringValueIs(pattern(30));
         p->beginOffsetIs(10);
         p->beginOffsetInc(-4);
         p->endOffsetIs(4);
       },
       {30, 30, 1, 1536, 1506, 0},
       [](auto& p) {
         EXPECT_EQ(p->beginOffset(), 6);
         EXPECT_EQ(p->offsetBytes(), 20u);
         EXPECT_EQ(*p->offsetFront(), 6);
       }},
      {"stringValueIs prepends", 1536,
       [](auto& p) {
         // The text is put in front of what the packet holds, so the pieces of a packet are given
         // last one first.
         p->stringValueIs("cde");
         p->stringValueIs("ab");
       },
       {5, 5, 1, 1536, 1531, 0}, [](auto& p) { EXPECT_EQ(p->stringValue(), "abcde"); }},
      {"zero bytes survive the text form", 1536, [](auto& p) { p->stringValueIs(Kel::String8("a\0b", 3)); },
       {3, 3, 1, 1536, 1533, 0}, [](auto& p) { EXPECT_EQ(p->stringValue(), Kel::String8("a\0b", 3)); }},
      {"no buffer: no segment in use", 1536,
       [](auto& p) {
         // Taking the buffer away also drops the 14 private bytes: the packet ends with no segment
         // and a length of 0, rather than with private data alone.
         p->stringValueIs("abc");
         p->newPrivateHeadData(14);
         p->sharedBufferIs(nullptr);
       },
       {0, 0, 2, 0, 0, 0},
       [](auto& p) {
         EXPECT_TRUE(p->empty());
         EXPECT_EQ(p->numIovecs(), 0u);
         EXPECT_THROW(p->ioVecAt(0), Kel::RangeException);
         EXPECT_EQ(p->offsetBytes(), 0u);
       }},
      {"reset for the next receive keeps the private data and the tag fields", 1536,
       [](auto& p) {
         // The reset empties the shared window and puts it back at the buffer's end, so the full
         // 1536 bytes are head room again. The 8 private bytes stay and both offsets return to 0.
         p->stringValueIs(pattern(40));
         p->newPrivateHeadData(8);
         p->beginOffsetIs(3);
         p->endOffsetIs(2);
         p->newSeparateVlanTag(0x2005, 0x8100);
         p->resetSharedData();
       },
       {8, 8, 0, 1536, 1536, 0},
       [](auto& p) {
         // Only the mark that a tag is present is cleared. The TCI and TPID values remain
         // readable, so code must ask tciPresent() before it relies on them.
         EXPECT_FALSE(p->tciPresent());
         EXPECT_EQ(p->tciField(), 0x2005);
         EXPECT_EQ(p->vlanTpid(), 0x8100);
         EXPECT_EQ(p->beginOffset(), 0);
         EXPECT_EQ(p->endOffset(), 0);
       }},
      {"segment table as handed to the kernel", 1536,
       [](auto& p) {
         p->stringValueIs("payload");
         p->newPrivateHeadData(3);
       },
       {10, 3, 0, 1536, 1529, 0},
       [](auto& p) {
         // Fatal, because the lines below index the second entry, which exists only if both
         // segments are in use.
         ASSERT_EQ(p->numIovecs(), 2u);
         EXPECT_EQ(p->ioVec()[0].iov_len, 3u);
         EXPECT_EQ(p->ioVec()[1].iov_base, p->sharedBuffer()->data());
         EXPECT_EQ(p->ioVec()[1].iov_len, 7u);
         EXPECT_EQ(&p->ioVecAt(1), &p->ioVec()[1]);
         // ioVecAt checks its index against the number of segments in use, so 2 is the first one
         // refused here.
         EXPECT_THROW(p->ioVecAt(2), Kel::RangeException);
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row keeps the buffer size and the recycled buffers of one row from
    // reaching the next.
    Kel::Ptr<Pkt::Manager> mgr = new Pkt::Manager("test");
    mgr->sharedBufferSizeIs(c.bufferSize);
    Pkt::Ptr p = mgr->newPkt();
    c.steps(p);
    EXPECT_EQ(p->bytes(), c.expect.bytes);
    EXPECT_EQ(p->frontBytes(), c.expect.frontBytes);
    EXPECT_EQ(p->firstIoVec(), c.expect.firstIoVec);
    EXPECT_EQ(p->maxSharedData(), c.expect.maxSharedData);
    if (p->sharedBuffer()) {
      EXPECT_EQ(p->sharedBuffer()->headRoom(), c.expect.headRoom);
      EXPECT_EQ(p->sharedBuffer()->tailRoom(), c.expect.tailRoom);
      // The shared segment is the last one in use, and its length must agree with the buffer's own
      // window. A method that moves the window without refreshing the segment would fail here.
      EXPECT_EQ(p->sharedBuffer()->dataBytes(), p->ioVec()[p->numIovecs() - 1].iov_len);
    }
    // The text form joins the segments, so its length checks the packet's count by a second route.
    EXPECT_EQ(p->stringValue().bytes(), p->bytes());
    if (c.check) c.check(p);
  }
}

// The TCI is 16 bits: priority in the top three, then the CFI bit, then 12 bits of VLAN id. Each
// setter must leave the other two parts alone.
TEST(Pkt, VlanTag) {
  Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
  p->tciFieldIs(0x0123);
  // Priority 5 shifted left by 13 is 0xA000, and the low bits 0x0123 stay, giving 0xA123.
  p->tciPriorityIs(5);
  EXPECT_EQ(p->tciField(), 0xA123);
  // Replaces the whole field: 0x2005 is priority 1, CFI clear and VLAN id 5, with nothing left of
  // 0xA123.
  p->newSeparateVlanTag(0x2005, 0x8100);
  EXPECT_EQ(p->tciPriority(), 1);
  EXPECT_FALSE(p->tciCfi());
  EXPECT_EQ(p->tciVlanId(), 5);
  EXPECT_TRUE(p->tciPresent());
  // The CFI bit is 0x1000, so 0x2005 becomes 0x3005; clearing it later takes 0x3FFF to 0x2FFF.
  p->tciCfiIs(true);
  EXPECT_EQ(p->tciField(), 0x3005);
  p->tciVlanIdIs(0xFFF);
  EXPECT_EQ(p->tciField(), 0x3FFF);
  p->tciCfiIs(false);
  EXPECT_EQ(p->tciField(), 0x2FFF);
  p->delSeparateVlanTag();
  EXPECT_EQ(p->tciField(), 0);
  EXPECT_EQ(p->vlanTpid(), 0);
  EXPECT_FALSE(p->tciPresent());
}

// Sharing has no copy-on-write: the buffer's window moves for every holder, while each
// packet's own segment shows it as that packet last refreshed it.
TEST(Pkt, TwoPacketsOnOneBuffer) {
  auto mgr = Orvan::globalPktManager();
  Pkt::Ptr first = mgr->newPkt();
  first->stringValueIs(pattern(100));
  Pkt::Ptr second = mgr->newShallowCopy(first);
  EXPECT_EQ(second->sharedBuffer(), first->sharedBuffer());

  // Moves the start of the common window, so the buffer counts 86 bytes for both packets, while
  // second's own segment still says 100.
  first->delSharedHeadData(14);
  EXPECT_EQ(first->frontBytes(), 86u);
  EXPECT_EQ(second->sharedBuffer()->dataBytes(), 86u);
  EXPECT_EQ(second->frontBytes(), 100u) << "not refreshed yet";
  // Removing 0 bytes leaves the window as it is; the call is used for its other effect, refreshing
  // second's segment from the buffer.
  second->delSharedTailData(0);
  EXPECT_EQ(second->frontBytes(), 86u);

  first->rawByteIs(0, 0xEE);
  EXPECT_EQ(second->rawByte(0), 0xEE) << "the bytes are shared too";

  auto const before = second->stringValue();
  // One byte more than the head room forces first onto a new buffer. The window is copied there,
  // and second stays on the old buffer with its bytes unchanged.
  first->newSharedHeadData(first->sharedBuffer()->headRoom() + 1);
  EXPECT_NE(first->sharedBuffer(), second->sharedBuffer());
  EXPECT_EQ(second->stringValue(), before);
  // The old 86 bytes are now the last 86 of first, behind the newly added head data, whose content
  // is not checked.
  EXPECT_EQ(first->stringValue().substr(first->bytes() - 86), before);
}

TEST(Pkt, HeadRoomOfAnySizeIsTestedWithoutOverflow) {
  auto mgr = Orvan::globalPktManager();
  Pkt::Ptr p = mgr->newPkt();
  p->stringValueIs("xyz");
  // Keeps a reference to the buffer, so that the comparison after the failed call is with an
  // object that is still alive.
  auto buffer = p->sharedBuffer();
  // A buffer larger than 32 bits can count is a failed allocation; the packet stays as it was.
  EXPECT_THROW(p->newSharedHeadData(0xFFFFFFFFu), Kel::MemoryException);
  EXPECT_EQ(p->sharedBuffer(), buffer);
  EXPECT_EQ(p->stringValue(), "xyz");
  EXPECT_EQ(p->frontBytes(), 3u);
}

TEST(PktManager, NewPackets) {
  Kel::Ptr<Pkt::Manager> mgr = new Pkt::Manager("m");
  EXPECT_EQ(mgr->sharedBufferSize(), 1536u);
  Pkt::Ptr before = mgr->newPkt();
  // Applies to packets made from now on; the one made before keeps its 1536-byte buffer.
  mgr->sharedBufferSizeIs(9018);
  Pkt::Ptr after = mgr->newPkt();
  EXPECT_EQ(after->maxSharedData(), 9018u);
  EXPECT_EQ(before->maxSharedData(), 1536u);
  EXPECT_EQ(mgr->newSharedBuffer()->size(), 9018u);
  EXPECT_EQ(mgr->newSharedBuffer(7)->size(), 7u);
  // A new buffer is empty with its window at the end, so its whole size is head room.
  EXPECT_EQ(mgr->newSharedBuffer(7)->headRoom(), 7u);

  EXPECT_EQ(Orvan::pktFactory()->maxSharedData(), 10000u);
  EXPECT_EQ(Orvan::pktFactory()->bytes(), 0u);

  EXPECT_EQ(Orvan::globalPktManager(), Orvan::globalPktManager());
  EXPECT_EQ(Orvan::globalPktManager()->name(), "Pkt::Manager");
  EXPECT_STREQ(Orvan::globalPktManager()->fwkType().name(), "Orvan::Pkt::Manager");
  EXPECT_STREQ(before->fwkType().name(), "Orvan::Pkt");
  // The attribute found by name in the type information must carry the same id as the constant in
  // the class, or lookups by name and by number would disagree.
  EXPECT_EQ(Kel::TypeInfo::lookup("Orvan::Pkt")->attr("offsetBytes")->id, Pkt::offsetBytesId);
}

// A receive's buffer: a large enough one is kept with its bytes; a shorter one, or none, is
// replaced by an empty one of the size asked, whatever the manager's default size.
TEST(Pkt, SharedBufferMin) {
  struct Case {
    char const* name;
    U32 bufferSize;  // 0: no buffer
    U32 asked;
    bool kept;
  };
  Case const cases[] = {
      {"larger", 64, 32, true},
      {"equal", 64, 64, true},
      {"shorter", 64, 65, false},
      {"none", 0, 16, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
    // The packet arrives with a buffer of the manager's default size. It has to go first, since
    // attaching a buffer is allowed only while no segment is in use.
    p->sharedBufferIs(nullptr);
    if (c.bufferSize) {
      p->sharedBufferIs(Orvan::globalPktManager()->newSharedBuffer(c.bufferSize));
      p->stringValueIs("abc");
    }
    Pkt::SharedBuffer const* before = p->sharedBuffer().ptr();
    p->sharedBufferMinIs(c.asked);
    EXPECT_EQ(p->sharedBuffer().ptr() == before, c.kept);
    // A kept buffer retains its own size even when less was asked for: 64 with 32 asked stays 64,
    // while 65 asked gives exactly 65.
    EXPECT_EQ(p->maxSharedData(), c.kept ? c.bufferSize : c.asked);
    EXPECT_EQ(p->stringValue(), c.kept ? "abc" : "");
    EXPECT_EQ(p->numIovecs(), 1u);
  }
}

// A buffer's bytes start on a cache line whatever its size, fresh or recycled: a kernel
// receive into storage a few bytes above the frame's offset in a page is markedly slower.
TEST(PktManager, BufferStorageStartsOnACacheLine) {
  Kel::Ptr<Pkt::Manager> mgr = new Pkt::Manager("m");
  // Most of these sizes are not multiples of 64, so the alignment cannot simply follow from the
  // length.
  for (U32 n : {1u, 63u, 100u, 1536u, 9001u, 65535u}) {
    SCOPED_TRACE(n);
    for (int round = 0; round < 2; ++round) {  // the second one comes from the free list
      // Released at the end of the round, which is what lets the next round get it back.
      Pkt::SharedBuffer::Ptr b = mgr->newSharedBuffer(n);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->buffer()) % 64, 0u);
    }
  }
  Pkt::Ptr p = mgr->newPkt();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.ptr()) % 64, 0u);
}

// Freed packets and buffers are handed out again, but never a buffer of another size.
TEST(PktManager, RecyclesOnlyBuffersOfTheAskedSize) {
  Kel::Ptr<Pkt::Manager> mgr = new Pkt::Manager("m");
  Pkt::Ptr p = mgr->newPkt();
  p->stringValueIs("old");
  // Plain pointers, because a counted reference would keep the packet and its buffer from being
  // released below. They serve only for comparing addresses.
  Pkt const* pktAt = p.ptr();
  Pkt::SharedBuffer const* bufAt = p->sharedBuffer().ptr();
  // The release has to come before the next newPkt: in a single assignment the new packet would be
  // made while the old one was still held.
  p = nullptr;
  p = mgr->newPkt();
  EXPECT_EQ(p.ptr(), pktAt);
  EXPECT_EQ(p->sharedBuffer().ptr(), bufAt);
  EXPECT_EQ(p->bytes(), 0u) << "a recycled packet is a new one";
  EXPECT_EQ(p->sharedBuffer()->headRoom(), 1536u);
  p = nullptr;

  mgr->sharedBufferSizeIs(64);
  // Ends with 1536 again, after buffers of other sizes have been released, so a buffer picked
  // without regard to size would show up as a wrong maxSharedData.
  for (U32 size : {64u, 9018u, 1536u}) {
    mgr->sharedBufferSizeIs(size);
    for (int round = 0; round < 3; ++round) {
      Pkt::Ptr q = mgr->newPkt();
      EXPECT_EQ(q->maxSharedData(), size);
      q->newSharedHeadData(size);  // all of it is there to write
      for (U32 i = 0; i < size; i += 512) q->rawByteIs(i, 1);
    }
  }
}

// The first call may come from several threads at once: one manager, made once. Each round
// in a fresh process (death tests re-execute the program), so that no call came before; a
// race is not lost every time, hence the rounds.
TEST(PktManagerDeathTest, TheFirstCallsFromManyThreadsMakeOneManager) {
  // Runs in the child process and reports by exit code: 0 for success, 1 for differing managers, 2
  // for a wrong reference count.
  auto firstCalls = [] {
    constexpr int threads = 8;
    // Holds the threads in a loop until they have all been created, so that their first calls fall
    // as close together as possible.
    std::atomic<bool> go{false};
    Pkt::Manager* seen[threads] = {};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        while (!go.load()) {
        }
        // A plain pointer, so that the threads leave no reference behind to disturb the count
        // checked at the end.
        seen[t] = Orvan::globalPktManager().ptr();
      });
    }
    go = true;
    // The results may be read only after the joins, as nothing else orders the threads' writes
    // before the loop below.
    for (auto& th : running) th.join();
    for (Pkt::Manager* m : seen)
      if (m != seen[0] || m != Orvan::globalPktManager_.ptr()) _exit(1);
    // One reference, that of the global pointer itself, is expected. A higher count would mean
    // that the racing first calls had left references behind.
    _exit(Orvan::globalPktManager()->references() == 1 ? 0 : 2);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(firstCalls(), testing::ExitedWithCode(0), "");
  }
}

TEST(PktManager, ShallowCopies) {
  auto mgr = Orvan::globalPktManager();
  Pkt::Ptr src = mgr->newPkt();
  src->stringValueIs("data");
  src->newPrivateHeadData(14);
  // The inner handler checks the message and throws the exception on, so that EXPECT_THROW can
  // still check its type.
  EXPECT_THROW(
      try { mgr->newShallowCopy(src); } catch (Kel::RangeException const& e) {
        EXPECT_EQ(e.message(), "shallow copy of packet with non-shared data");
        throw;
      },
      Kel::RangeException);
  // What counts is whether private bytes are held: the emptied private segment of src does not
  // stop the copy, and the copy starts at slot 1 without it.
  src->delPrivateHeadData(14);
  Pkt::Ptr copy = mgr->newShallowCopy(src);
  EXPECT_EQ(copy->firstIoVec(), 1);
  EXPECT_EQ(copy->stringValue(), "data");

  // A copy takes over the tag with its presence mark, but not the offsets: begin offset 2 in src
  // is 0 in the copy.
  src->newSeparateVlanTag(0x0064, 0x88A8);
  src->beginOffsetIs(2);
  copy = mgr->newShallowCopy(src);
  EXPECT_TRUE(copy->tciPresent());
  EXPECT_EQ(copy->tciField(), 0x0064);
  EXPECT_EQ(copy->vlanTpid(), 0x88A8);
  EXPECT_EQ(copy->beginOffset(), 0);

  // A packet without a buffer can be copied as well; the copy then has no segment in use.
  src->sharedBufferIs(nullptr);
  copy = mgr->newShallowCopy(src);
  EXPECT_EQ(copy->firstIoVec(), 2);
  EXPECT_FALSE(copy->sharedBuffer());
}

// A misuse and the assertion it must hit. The steps run in a child process, so the packets they
// damage do not affect later rows.
struct DeathCase {
  char const* name;
  std::function<void()> steps;
  char const* condition;  // a regular expression
};

// A stray write just outside the private head room, as a header written one byte too far.
void overrun(Pkt::Ptr const& p, int at) {
  // This is the start of the private buffer only after the caller has taken all 64 bytes; then
  // index -1 and index 64 are the bytes next to it. The volatile keeps the compiler from dropping
  // a write that nobody reads.
  U8 volatile* room = static_cast<U8*>(p->ioVec()[0].iov_base);
  // Flipping all the bits changes the byte whatever it held before.
  room[at] = U8(room[at] ^ 0xFF);
}

Pkt::Ptr freshPkt() { return Orvan::globalPktManager()->newPkt(); }
Pkt::Ptr bufferless() {
  Pkt::Ptr p = freshPkt();
  p->sharedBufferIs(nullptr);
  return p;
}

TEST(PktDeathTest, EveryAssertionNamesItsCondition) {
  DeathCase const cases[] = {
      {"newSharedHeadData without a buffer", [] { bufferless()->newSharedHeadData(1); }, "sharedBuffer_ != 0"},
      {"delSharedTailData without a buffer", [] { bufferless()->delSharedTailData(0); }, "sharedBuffer_ != 0"},
      {"resetSharedData without a buffer", [] { bufferless()->resetSharedData(); }, "sharedBuffer_ != 0"},
      {"stringValueIs without a buffer", [] { bufferless()->stringValueIs("a"); }, "sharedBuffer_ != 0"},
      {"window start moved past the buffer's end", [] { freshPkt()->delSharedHeadData(1); },
       "ptrWithinRegion\\( data_, buffer_, size_ \\)"},
      {"buffer's head room exceeded directly", [] { freshPkt()->sharedBuffer()->newHeadData(1537); },
       "ptrWithinRegion\\( data_, buffer_, size_ \\)"},
      {"tail beyond the buffer", [] { freshPkt()->newSharedTailData(1); },
       "ptrWithinRegion\\( data_ \\+ dataBytes_, buffer_, size_ \\)"},
      {"more removed from the tail than the window holds",
       [] {
         Pkt::Ptr p = freshPkt();
         p->newSharedHeadData(10);
         p->delSharedTailData(11);
       },
       "ptrWithinRegion\\( data_ \\+ dataBytes_, buffer_, size_ \\)"},
      {"more removed from the head than the window holds",
       [] {
         // Leaves a window of 100 bytes starting at 536. Removing 101 moves the start to 637,
         // still inside the buffer, so the check on the window's end has to catch it.
         Pkt::Ptr p = freshPkt();
         p->newSharedHeadData(1000);
         p->delSharedTailData(900);
         p->delSharedHeadData(101);
       },
       "ptrWithinRegion\\( data_ \\+ dataBytes_, buffer_, size_ \\)"},
      {"a buffer attached while a segment is in use",
       [] { freshPkt()->sharedBufferIs(Orvan::globalPktManager()->newSharedBuffer()); },
       "firstIoVec_ == maxIovecs_"},
      {"a buffer attached behind private-only data",
       [] {
         // Here the private data occupies slot 1, which the shared segment would need, so the
         // attachment is refused just as with a buffer already present.
         Pkt::Ptr p = bufferless();
         p->newPrivateHeadData(4);
         p->sharedBufferIs(Orvan::globalPktManager()->newSharedBuffer());
       },
       "firstIoVec_ == maxIovecs_"},
      {"shared segment refreshed with no segment in use", [] { bufferless()->updateSharedIovec(); },
       "firstIoVec_ != maxIovecs_"},
      {"65 private bytes", [] { freshPkt()->newPrivateHeadData(65); },
       "ptrWithinRegion\\( privateBufferData_, privateBuffer_, privateBufferSize_ \\)"},
      {"64 private bytes and one more",
       [] {
         Pkt::Ptr p = freshPkt();
         p->newPrivateHeadData(64);
         p->newPrivateHeadData(1);
       },
       "ptrWithinRegion\\( privateBufferData_, privateBuffer_, privateBufferSize_ \\)"},
      {"more private bytes deleted than held",
       [] {
         // The 4 bytes start at offset 60 of the 64-byte private buffer. Deleting 5 would put the
         // start at 65, past its end.
         Pkt::Ptr p = freshPkt();
         p->newPrivateHeadData(4);
         p->delPrivateHeadData(5);
       },
       "ptrWithinRegion\\( privateBufferData_, privateBuffer_, privateBufferSize_ \\)"},
      {"private data deleted where there is no private segment", [] { freshPkt()->delPrivateHeadData(0); },
       "\\(firstIoVec_ == 0\\) \\|\\| \\(sharedBuffer_ == 0\\)"},
      {"begin offset past a 4-byte window",
       [] {
         Pkt::Ptr p = freshPkt();
         p->stringValueIs("abcd");
         p->beginOffsetIs(5);
       },
       "checkOffsetBounds\\(\\)"},
      {"offsets that wrap past 16 bits",
       [] {
         // Taken as a signed 16-bit number 0xFFFF would be -1, so the bounds check must compare it
         // without wrapping to refuse it.
         Pkt::Ptr p = freshPkt();
         p->stringValueIs("abcd");
         p->endOffsetIs(0xFFFF);
       },
       "checkOffsetBounds\\(\\)"},
      {"rawByte at bytes()",
       [] {
         // Two private and three shared bytes make 5, so index 4 is the last and 5 the first
         // beyond the end.
         Pkt::Ptr p = freshPkt();
         p->stringValueIs("abc");
         p->newPrivateHeadData(2);
         p->rawByte(5);
       },
       "0 \\("},
      {"rawByte with no segment", [] { bufferless()->rawByte(0); }, "0 \\("},
      {"rawByteDel", [] { freshPkt()->rawByteDel(0); }, "0 \\("},
      {"priority of more than 3 bits", [] { freshPkt()->tciPriorityIs(8); },
       "\\( _tciPriority & ~0x7\\) == 0"},
      {"VLAN id of more than 12 bits", [] { freshPkt()->tciVlanIdIs(0x1000); },
       "\\( _tciVlanId & ~0x0fff\\) == 0"},
      {"guard word before the head room overwritten",
       [] {
         Pkt::Ptr p = freshPkt();
         p->newPrivateHeadData(64);
         overrun(p, -1);
         // The guard words are compared when the packet is released, so the stray write is
         // reported here and not where it happened.
         p = nullptr;
       },
       "magicBarrier0_ == magic_"},
      {"guard word after the head room overwritten",
       [] {
         Pkt::Ptr p = freshPkt();
         p->newPrivateHeadData(64);
         overrun(p, 64);
         p = nullptr;
       },
       "magicBarrier1_ == magic_"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The common prefix is matched too, so a crash for some other reason does not pass as the
    // expected assertion.
    EXPECT_DEATH(c.steps(), std::string("Assertion failed: Pkt: ") + c.condition);
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Recycling must not hide a packet used after its release from the address sanitizer.
TEST(PktDeathTest, ReleasedPacketsStayPoisonedWhileTheyWait) {
  // Reads one byte of a released packet, or of its buffer, through an address taken beforehand.
  auto touchAfterRelease = [](bool buffer) {
    Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
    p->stringValueIs("abc");
    U8 volatile* at = buffer ? p->sharedBuffer()->data() : reinterpret_cast<U8*>(p.ptr());
    // The last reference goes, and packet and buffer wait to be handed out again. Their memory is
    // not returned to the heap, which is why the report expected is of poisoned memory and not of
    // freed memory.
    p = nullptr;
    return at[0];
  };
  EXPECT_DEATH(touchAfterRelease(true), "use-after-poison");
  EXPECT_DEATH(touchAfterRelease(false), "use-after-poison");
}
#endif
