// What a session traces of the plaintext it receives: the record's bytes go only to level 8,
// the packet-contents level, never to the levels a running system keeps on.
#include "DtlsTestSupport.h"

#include <gtest/gtest.h>

namespace DtlsTest {
namespace {

class RxTraceTest : public DtlsNetTest {};

TEST_F(RxTraceTest, ReceivedPlaintextIsTracedAtLevelEightOnly) {
  constexpr U16 port = 5150;
  BarePeer peer(net().b(), port);
  ASSERT_TRUE(peer.ok());
  makeClient(port);
  send("hello");
  ASSERT_TRUE(spinUntil([&] { return peer.step() && connected(port); })) << traced();
  std::string const plaintext = "rx-plaintext-5150";
  ASSERT_TRUE(peer.write(plaintext));
  ASSERT_EQ(receive(), plaintext);

  std::vector<Kel::Trace::Record> carrying;
  for (auto const& r : traces_->records("UdpPamDtls"))
    if (r.text.find(plaintext) != std::string::npos) carrying.push_back(r);
  ASSERT_EQ(carrying.size(), 1u) << traced();
  EXPECT_EQ(carrying[0].level, 8);
  EXPECT_EQ(carrying[0].text, "UdpPamDtlsSession::doGetRxPkt() SSL_read: pkt:[" + plaintext + "]");
  EXPECT_EQ(carrying[0].name, "10.88.0.2:" + std::to_string(port));
}

}  // namespace
}  // namespace DtlsTest
