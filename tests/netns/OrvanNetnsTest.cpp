// The namespace entities: one attribute set, one namespace action in this process.
#include "NetnsTestSupport.h"

#include <Orvan/NetnsUtils.h>
#include <Orvan/OrvanNetns.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using NetnsTest::inodeOf;
using NetnsTest::ip;
using NetnsTest::onlyLoUp;
using NetnsTest::ScratchNs;
using NetnsTest::socketNs;
using NetnsTest::threadNs;

class OrvanNetnsTest : public NetnsTest::NetnsFixture {
 protected:
  U32 entityTraces(std::string_view prefix) const { return traces_->count("OrvanNetns", 0, prefix); }
};

// Count every notification an entity sends.
struct NsSeen : Orvan::Netns::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  int calls = 0;
  void onNs() override { ++calls; }
  void onVersion() override { ++calls; }
};
struct NetnsSeen : Orvan::NetnsFactory::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  int calls = 0;
  void onNetns() override { ++calls; }
  void onVersion() override { ++calls; }
};

TEST(OrvanNetnsTypes, NamesAreRegistered) {
  struct Case {
    char const* type;
    char const* attr;
    Kel::AttributeId id;
  } const cases[] = {
      {"Orvan::Netns", "ns", Orvan::Netns::nsId},
      {"Orvan::NetnsFactory", "netns", Orvan::NetnsFactory::netnsId},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type);
    Kel::TypeInfo const* t = Kel::TypeInfo::lookup(c.type);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->attr(c.attr), nullptr);
    EXPECT_EQ(t->attr(c.attr)->id, c.id);
  }
  EXPECT_EQ(&Orvan::netnsFactory("n")->fwkType(), Kel::TypeInfo::lookup("Orvan::Netns"));
  EXPECT_EQ(&Orvan::netnsFactoryFactory("f")->fwkType(), Kel::TypeInfo::lookup("Orvan::NetnsFactory"));
}

TEST_F(OrvanNetnsTest, NsIsMovesTheThreadAndStoresOnlyWhatItEntered) {
  ScratchNs ns, missing;
  ASSERT_TRUE(ip("netns add " + ns.name()));
  U64 const nsInode = inodeOf(ns.path());
  {
    Kel::Ptr<Orvan::Netns> e = Orvan::netnsFactory("mover");
    EXPECT_EQ(e->name(), Kel::Name("mover"));
    EXPECT_TRUE(e->ns().empty());
    EXPECT_EQ(threadNs(), home_);
    Kel::Ptr<NsSeen> seen = new NsSeen(e);

    e->nsIs(ns.c_str());
    EXPECT_EQ(e->ns(), Orvan::NamespaceName(ns.c_str()));
    EXPECT_EQ(threadNs(), nsInode);
    int const plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(socketNs(plain), nsInode);
    ::close(plain);
    EXPECT_EQ(entityTraces("void Orvan::Netns::nsIs(Orvan::NamespaceName) ns is " + ns.name()), 1u);

    // A name it cannot enter: traced, nothing thrown, the value and the thread as they were.
    traces_->clear();
    EXPECT_NO_THROW(e->nsIs(missing.c_str()));
    EXPECT_EQ(e->ns(), Orvan::NamespaceName(ns.c_str()));
    EXPECT_EQ(threadNs(), nsInode);
    EXPECT_EQ(errorTraces("Cannot setns to " + missing.name()), 1u);
    EXPECT_NO_THROW(e->nsIs(""));
    EXPECT_EQ(e->ns(), Orvan::NamespaceName(ns.c_str()));

    // Every set repeats the action, the same value too.
    ASSERT_EQ(Orvan::setNsByName(Orvan::DEFAULT_NS), 0);
    e->nsIs(ns.c_str());
    EXPECT_EQ(threadNs(), nsInode);
    EXPECT_EQ(seen->calls, 0);

    e->nsIs(Orvan::DEFAULT_NS);
    EXPECT_EQ(threadNs(), home_);
    e->nsIs(ns.c_str());
  }
  // Destroyed, it leaves the thread where it put it.
  EXPECT_EQ(threadNs(), nsInode);
  EXPECT_EQ(Orvan::setNsByName(Orvan::DEFAULT_NS), 0);
}

// Once Netns moved the loop thread away, the default name still means the namespace the
// program started in: NetnsFactory pins that one under it, and sockets aimed at the default
// open there.
TEST_F(OrvanNetnsTest, TheDefaultNameStaysTheProgramsAfterTheLoopThreadMoved) {
  ScratchNs away;
  ASSERT_TRUE(ip("netns add " + away.name()));
  U64 const awayNs = inodeOf(away.path());
  ScratchNs::remove(Orvan::DEFAULT_NS);
  {
    Kel::Ptr<Orvan::Netns> mover = Orvan::netnsFactory("mover");
    Kel::Ptr<Orvan::NetnsFactory> maker = Orvan::netnsFactoryFactory("maker");
    mover->nsIs(away.c_str());
    ASSERT_EQ(threadNs(), awayNs);
    maker->netnsIs(Orvan::DEFAULT_NS);
    EXPECT_EQ(maker->netns(), Orvan::NamespaceName(Orvan::DEFAULT_NS));
    EXPECT_EQ(inodeOf(NetnsTest::nsPath(Orvan::DEFAULT_NS)), home_);
    int const s = Orvan::socketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, Orvan::DEFAULT_NS);
    EXPECT_EQ(socketNs(s), home_);
    ::close(s);
    EXPECT_EQ(threadNs(), awayNs);
    mover->nsIs(Orvan::DEFAULT_NS);
    EXPECT_EQ(threadNs(), home_);
  }
  ScratchNs::remove(Orvan::DEFAULT_NS);
}

TEST_F(OrvanNetnsTest, NetnsIsCreatesTheNamespaceAnewAtEverySet) {
  ScratchNs ns;
  ASSERT_TRUE(ip("link set lo down"));
  {
    Kel::Ptr<Orvan::NetnsFactory> e = Orvan::netnsFactoryFactory("maker");
    EXPECT_TRUE(e->netns().empty());
    EXPECT_FALSE(Orvan::netNsExists(ns.c_str()));
    Kel::Ptr<NetnsSeen> seen = new NetnsSeen(e);

    e->netnsIs(ns.c_str());
    U64 const first = inodeOf(ns.path());
    EXPECT_EQ(e->netns(), Orvan::NamespaceName(ns.c_str()));
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, home_);
    EXPECT_TRUE(onlyLoUp(ns.name()));
    EXPECT_EQ(entityTraces("void Orvan::NetnsFactory::netnsIs(Orvan::NamespaceName) netns is " + ns.name()), 1u);

    ASSERT_TRUE(ip("-n " + ns.name() + " link set lo down"));
    e->netnsIs(ns.c_str());
    U64 const second = inodeOf(ns.path());
    EXPECT_NE(second, first);
    EXPECT_TRUE(onlyLoUp(ns.name()));
    EXPECT_EQ(threadNs(), home_);

    // A name that is no namespace file: refused, nothing thrown, the value as it was.
    EXPECT_NO_THROW(e->netnsIs(""));
    EXPECT_EQ(e->netns(), Orvan::NamespaceName(ns.c_str()));

    // The default name pins the program's own namespace, "lo" left down.
    e->netnsIs(Orvan::DEFAULT_NS);
    EXPECT_EQ(e->netns(), Orvan::NamespaceName(Orvan::DEFAULT_NS));
    EXPECT_EQ(inodeOf(NetnsTest::nsPath(Orvan::DEFAULT_NS)), home_);
    int const s = Orvan::socketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, Orvan::DEFAULT_NS);
    EXPECT_EQ(socketNs(s), home_);
    ::close(s);
    EXPECT_EQ(NetnsTest::ipOut("-o link show lo").find(",UP"), std::string::npos);
    EXPECT_EQ(seen->calls, 0);
    e->netnsIs(ns.c_str());
  }
  // Destroyed, it leaves the namespace it made.
  EXPECT_TRUE(Orvan::netNsExists(ns.c_str()));
  EXPECT_TRUE(onlyLoUp(ns.name()));
  ScratchNs::remove(Orvan::DEFAULT_NS);
  EXPECT_TRUE(ip("link set lo up"));
}

}  // namespace
