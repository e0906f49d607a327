// The readiness machine is part of the version of the UDP, raw IPv6 and raw transmit
// modules: a new one counts as one change, the one held already as none, and nobody is told
// (the machine's own first reports are the module's readable and writable counts).
#include <KelTest/Fixture.h>
#include <Orvan/Ip6Pam.h>
#include <Orvan/PamFdSm.h>
#include <Orvan/RawTxPam.h>
#include <Orvan/UdpPam.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Orvan::PamFdSm;

// Counts the reports a machine's creation makes; storing one makes none.
struct Told : Orvan::Pam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  int reports = 0;
  void onReadableCount() override { ++reports; }
  void onWritableCount() override { ++reports; }
};

class ReadinessMachineVersionTest : public KelTest::PlatformTest {};

TEST_F(ReadinessMachineVersionTest, ANewMachineIsOneChangeAndTellsNobody) {
  struct Case {
    char const* name;
    std::function<Kel::Ptr<Orvan::Pam>()> make;
    std::function<void(Orvan::Pam&, Kel::Ptr<PamFdSm> const&)> fdSmIs;
    std::function<Kel::Ptr<PamFdSm>(Orvan::Pam const&)> fdSm;
  } const cases[] = {
      {"UdpPam", [] { return Kel::Ptr<Orvan::Pam>(Orvan::udpPamFactory("udp")); },
       [](Orvan::Pam& p, Kel::Ptr<PamFdSm> const& sm) { static_cast<Orvan::UdpPam&>(p).fdSmIs(sm); },
       [](Orvan::Pam const& p) { return static_cast<Orvan::UdpPam const&>(p).fdSm(); }},
      {"Ip6Pam",
       [] {
         return Kel::Ptr<Orvan::Pam>(
             Orvan::ip6PamFactory("ip6", Orvan::Ip6Pam::modeDisabled, Orvan::NamespaceName::defaultNamespace()));
       },
       [](Orvan::Pam& p, Kel::Ptr<PamFdSm> const& sm) { static_cast<Orvan::Ip6Pam&>(p).fdSmIs(sm); },
       [](Orvan::Pam const& p) { return static_cast<Orvan::Ip6Pam const&>(p).fdSm(); }},
      {"RawTxPam", [] { return Kel::Ptr<Orvan::Pam>(Orvan::rawTxPamFactory("raw")); },
       [](Orvan::Pam& p, Kel::Ptr<PamFdSm> const& sm) { static_cast<Orvan::RawTxPam&>(p).fdSmIs(sm); },
       [](Orvan::Pam const& p) { return static_cast<Orvan::RawTxPam const&>(p).fdSm(); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<Orvan::Pam> const pam = c.make();
    Kel::Ptr<Kel::FileDescriptor> const activity = new Kel::FileDescriptor("activity");
    Kel::Ptr<PamFdSm> const first = PamFdSm::PamFdSmIs(nullptr, activity, pam.ptr());
    Kel::Ptr<PamFdSm> const second = PamFdSm::PamFdSmIs(nullptr, activity, pam.ptr());
    Kel::Ptr<Told> const told = new Told(pam);
    U64 const v0 = pam->version();

    c.fdSmIs(*pam, first);
    EXPECT_EQ(c.fdSm(*pam), first);
    EXPECT_EQ(pam->version(), v0 + 1);
    c.fdSmIs(*pam, first);
    EXPECT_EQ(pam->version(), v0 + 1);
    // The machine let go is retired: none of its events reaches the module any more.
    c.fdSmIs(*pam, second);
    EXPECT_EQ(pam->version(), v0 + 2);
    EXPECT_EQ(first->fileDesc(), nullptr);
    EXPECT_EQ(second->fileDesc(), activity.ptr());
    c.fdSmIs(*pam, nullptr);
    EXPECT_EQ(c.fdSm(*pam), nullptr);
    EXPECT_EQ(pam->version(), v0 + 3);
    EXPECT_EQ(second->fileDesc(), nullptr);
    EXPECT_EQ(told->reports, 0);
  }
}

}  // namespace
