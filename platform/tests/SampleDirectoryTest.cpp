/*
 * Exercises the directory and its members through reactors that record the keys they are told. The
 * first test follows creation, change and deletion, the second the destruction of a directory that
 * a reactor still watches, and the third the type descriptions. A reactor records only what
 * happens after it is attached, so it is made before the changes under test.
 */
#include "SampleDirectory.h"

#include <KelTest/Fixture.h>

#include <string>
#include <vector>

namespace {

// A reactor on the directory, as a user writes one.
struct DirSeen : Sample::Directory::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<Kel::Name> members;
  void onMember(Kel::Name const& n) override { members.push_back(n); }
};

struct MemberSeen : Sample::Member::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<U32> labels;
  void onLabel(U32 k) override { labels.push_back(k); }
};

class SampleDirectoryTest : public KelTest::PlatformTest {};

TEST_F(SampleDirectoryTest, MembersAndTheirValuesNotifyTheirOwnReactors) {
  Kel::Ptr<Sample::Directory> dir = new Sample::Directory("dir");
  Kel::Ptr<DirSeen> seen = new DirSeen(dir);
  Kel::Ptr<Sample::Member> eth0 = dir->memberIs("eth0");
  EXPECT_EQ(dir->memberIs("eth0"), eth0);  // found: counted, not told
  dir->newMember("lo");                    // created silently
  EXPECT_EQ(seen->members, std::vector<Kel::Name>{"eth0"});
  EXPECT_EQ(dir->version(), 2u);
  EXPECT_EQ(eth0->path(), "dir/eth0");
  EXPECT_EQ(dir->member("lo")->parentAttrId(), Sample::Directory::memberId);

  Kel::Ptr<MemberSeen> labels = new MemberSeen(eth0);
  eth0->labelIs(4, "uplink");
  eth0->labelIs(4, "uplink");
  eth0->labelIs(6, "spare");
  EXPECT_EQ(eth0->labelDel(6), "spare");
  EXPECT_EQ(eth0->label(6), "");
  // Four calls give three entries: the first labelIs(4) notifies, the repeat with an equal text
  // does not, and setting and then deleting 6 notify once apiece.
  EXPECT_EQ(labels->labels, (std::vector<U32>{4, 6, 6}));
  EXPECT_EQ(seen->members.size(), 1u);  // a member's own change is not the directory's

  std::string order;
  for (auto it = dir->memberIter(); it; ++it) order += it.key() + " ";
  EXPECT_EQ(order, "eth0 lo ");
  EXPECT_EQ(dir->memberDel("eth0"), eth0);
  // The local pointer keeps the deleted member alive, so its cleared parent can be checked.
  EXPECT_EQ(eth0->parent(), nullptr);
  // Creation and deletion arrive through the same onMember(name); a reactor tells them apart by
  // looking the name up.
  EXPECT_EQ(seen->members, (std::vector<Kel::Name>{"eth0", "eth0"}));
}

TEST_F(SampleDirectoryTest, DestroyingTheDirectoryDeletesEachMemberNotified) {
  // Declared first and so destroyed last, after the pointers below have let go of their objects.
  KelTest::LiveObjects live;
  Kel::Ptr<Sample::Directory> dir = new Sample::Directory("dir");
  // Weak: a counted hold would keep the directory alive.
  Kel::Ptr<DirSeen> seen = new DirSeen(dir.ptr(), Kel::Hold::weak);
  Kel::Ptr<Sample::Member> kept = dir->memberIs("a");
  dir->memberIs("b")->labelIs(1, "x");
  // Drops the two creation entries, so that what follows can come only from the destruction.
  seen->members.clear();
  // Releases the last counted hold, so ~Directory runs here and not at the end of the test.
  dir = nullptr;
  EXPECT_EQ(seen->members, (std::vector<Kel::Name>{"a", "b"}));
  EXPECT_EQ(kept->parent(), nullptr);
  EXPECT_EQ(seen->notifier(), nullptr);
}

TEST_F(SampleDirectoryTest, TypesAreRegisteredWithTheirAttributes) {
  Kel::Ptr<Sample::Directory> dir = new Sample::Directory("dir");
  EXPECT_STREQ(dir->fwkType().name(), "Sample::Directory");
  EXPECT_STREQ(dir->memberIs("m")->fwkType().name(), "Sample::Member");
  Kel::TypeInfo const* t = Kel::TypeInfo::lookup("Sample::Member");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->attr("label")->id, Kel::firstAttributeId);
  EXPECT_EQ(t->base(), &Kel::Entity::typeInfo());
}

}  // namespace
