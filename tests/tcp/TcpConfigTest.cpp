// The configuration of the TCP state machines: the option set, the defaults, and what each
// change tells an observer.
#include <Orvan/TcpConfig.h>

#include <KelTest/Fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TcpTestSupport.h"

namespace {

using namespace Orvan;
using TcpTest::printed;
using TcpTest::rangeText;

IpGenAddrWithMask const host1(IpGenAddr(IpAddr(0x0A000001)), 32);
IpGenAddrWithMask const host2(IpGenAddr(IpAddr(0x0A000002)), 32);
// This prefix covers both hosts above, yet the tests expect it to be an entry of its own beside
// them.
IpGenAddrWithMask const net10(IpGenAddr(IpAddr(0x0A000000)), 24);

// Every callback, recorded by name (keys by their text).
template <class N>
struct Recorder : N {
  using N::N;
  // The order of the calls counts as well as their number: the tests compare the whole vector, so
  // an extra, missing or swapped callback fails.
  std::vector<std::string> calls;
  void onNetworkNamespace() override { calls.push_back("networkNamespace"); }
  void onRetryInterval() override { calls.push_back("retryInterval"); }
  void onTimeout() override { calls.push_back("timeout"); }
  void onMaxRetries() override { calls.push_back("maxRetries"); }
  void onOptions() override { calls.push_back("options"); }
  void onTxTtl() override { calls.push_back("txTtl"); }
  void onTxDs() override { calls.push_back("txDs"); }
  void onRxMinTtl() override { calls.push_back("rxMinTtl"); }
  // Only the key is recorded, not what happened to it. Inserting, changing and deleting host1 all
  // leave the same string, and the tests tell them apart by the step they ran and the number of
  // entries.
  void onMd5Auth(IpGenAddrWithMask const& k) override { calls.push_back("md5Auth " + k.stringValue()); }
};
using Seen = Recorder<TcpConfigBase::NotifieeConst>;

// Adds the client's own attributes to the shared recorder. Base and client callbacks land in the
// same vector, so a client setter that also touched a base attribute would show up as a second
// entry.
struct ClientSeen : Recorder<TcpClientConfig::NotifieeConst> {
  using Recorder::Recorder;
  void onClientIpAddr() override { calls.push_back("clientIpAddr"); }
  void onExponentialBackoffRetries() override { calls.push_back("exponentialBackoffRetries"); }
  void onKernelTcpTimeout() override { calls.push_back("kernelTcpTimeout"); }
};

// Only the base interface: the client's own changes never reach it.
struct BaseSeen : TcpConfigBase::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  // Reaches 1 in the table test: retryInterval goes from its default 1 to 7, and setting 7 again
  // is no change.
  int calls = 0;
  void onRetryInterval() override { ++calls; }
};

class TcpConfigTest : public KelTest::PlatformTest {};

TEST(TcpSocketOptions, FlagsValueAndText) {
  // Four flags fill bits 0 to 3, so 15 is the largest value. 16 is the first one past it and
  // 0xFFFFFFFF the largest 32-bit one; the constructor and the setter must refuse with the same
  // text.
  EXPECT_EQ(rangeText([] { TcpSocketOptions(16); }), "TcpSocketOptions::value > 0xf not allowed");
  EXPECT_EQ(rangeText([] { TcpSocketOptions().valueIs(0xFFFFFFFF); }), "TcpSocketOptions::value > 0xf not allowed");
  struct Case {
    TcpSocketOptions o;
    U32 value;
    bool ttl, ds, minTtl, md5;
    // Null where the printed form is not compared; the other columns are still checked for that
    // row.
    char const* text;
  };
  Case const cases[] = {
      {TcpSocketOptions::none, 0, false, false, false, false,
       "Value('Orvan::TcpSocketOptions', ** {'optionTxTtl': False, 'optionTxDs': False, 'optionRxMinTtl': False, "
       "'optionMd5Auth': False, 'value': 0})"},
      {TcpSocketOptions::txTtl, 1, true, false, false, false, nullptr},
      {TcpSocketOptions::txDs, 2, false, true, false, false, nullptr},
      {TcpSocketOptions::rxMinTtl, 4, false, false, true, false, nullptr},
      {TcpSocketOptions::md5Auth, 8, false, false, false, true,
       "Value('Orvan::TcpSocketOptions', ** {'optionTxTtl': False, 'optionTxDs': False, 'optionRxMinTtl': False, "
       "'optionMd5Auth': True, 'value': 8})"},
      {TcpSocketOptions(15), 15, true, true, true, true,
       "Value('Orvan::TcpSocketOptions', ** {'optionTxTtl': True, 'optionTxDs': True, 'optionRxMinTtl': True, "
       "'optionMd5Auth': True, 'value': 15})"},
      {TcpSocketOptions(5), 5, true, false, true, false, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.o.value(), c.value);
    EXPECT_EQ(c.o.optionTxTtl(), c.ttl);
    EXPECT_EQ(c.o.optionTxDs(), c.ds);
    EXPECT_EQ(c.o.optionRxMinTtl(), c.minTtl);
    EXPECT_EQ(c.o.optionMd5Auth(), c.md5);
    if (c.text) {
      EXPECT_EQ(printed(c.o), c.text);
    }
    // Built flag by flag it is the same value.
    TcpSocketOptions built;
    // The setters run from the highest bit down, and each must leave the other bits alone. For the
    // value 5, rxMinTtl brings 4 and txTtl adds 1, while the two false calls must change nothing.
    built.optionMd5AuthIs(c.md5);
    built.optionRxMinTtlIs(c.minTtl);
    built.optionTxDsIs(c.ds);
    built.optionTxTtlIs(c.ttl);
    EXPECT_EQ(built, c.o);
  }
  EXPECT_EQ(TcpSocketOptions::all, TcpSocketOptions(15));
  TcpSocketOptions cleared = TcpSocketOptions::all;
  // Clearing txDs takes 2 away from 15, which leaves 13 with the other three flags still set.
  cleared.optionTxDsIs(false);
  EXPECT_EQ(cleared.value(), 13u);
  // Ordered as unsigned numbers.
  EXPECT_LE(TcpSocketOptions(1), TcpSocketOptions(8));
  // The order is that of the number and not of how many flags are set: md5Auth alone, 8, is above
  // the three lower flags together, 7.
  EXPECT_GT(TcpSocketOptions(8), TcpSocketOptions(7));
  EXPECT_GE(TcpSocketOptions(8), TcpSocketOptions(8));
  EXPECT_NE(TcpSocketOptions(8), TcpSocketOptions(7));
}

TEST_F(TcpConfigTest, DefaultsOfTheThreeEntities) {
  IpGenAddr const server(IpAddr(0xC0000201));
  Kel::Ptr<TcpClientConfig> client = tcpClientConfigFactory(server, Port(179));
  Kel::Ptr<TcpServerConfig> srv = tcpServerConfigFactory(IpGenAddr(AddressFamily::ipv6), Port(646));
  Kel::Ptr<TcpConfigBase> base = tcpConfigBaseFactory();
  // The casts bring three different pointer types to the common base, so one loop can check the
  // shared defaults. The type name in the trace tells which entity failed.
  for (TcpConfigBase const* c : {static_cast<TcpConfigBase const*>(client.ptr()),
                                 static_cast<TcpConfigBase const*>(srv.ptr()),
                                 static_cast<TcpConfigBase const*>(base.ptr())}) {
    SCOPED_TRACE(c->fwkType().name());
    EXPECT_TRUE(c->name().empty());
    EXPECT_EQ(c->networkNamespace(), NamespaceName::defaultNamespace());
    EXPECT_EQ(c->retryInterval(), 1u);
    EXPECT_EQ(c->timeout(), 0u);
    EXPECT_EQ(c->maxRetries(), 5u);
    EXPECT_EQ(c->options(), TcpSocketOptions::none);
    EXPECT_EQ(c->txTtl(), IpTtl(0));
    EXPECT_EQ(c->txDs(), IpDscp::ipDscpCS0);
    EXPECT_EQ(c->rxMinTtl(), IpTtl(0));
    EXPECT_EQ(c->md5Auths(), 0u);
    // An absent key reads as an empty string, just as an entry stored with empty text would. The
    // count of entries checked above is what separates the two cases.
    EXPECT_EQ(c->md5Auth(host1), "");
  }
  EXPECT_EQ(client->serverIpAddr(), server);
  EXPECT_EQ(client->serverPort().value(), 179);
  // No client address is set yet, so its family is unknown. The server below differs: it was made
  // from a family alone and reports that family.
  EXPECT_EQ(client->clientIpAddr().af(), AddressFamily::ipunknown);
  EXPECT_EQ(client->exponentialBackoffRetries(), 0u);
  EXPECT_EQ(client->kernelTcpTimeout(), 20u);
  EXPECT_EQ(srv->listenIpAddr().af(), AddressFamily::ipv6);
  EXPECT_EQ(srv->listenPort().value(), 646);
  // The names that reach reflection.
  for (char const* attr : {"networkNamespace", "retryInterval", "timeout", "maxRetries", "options", "txTtl", "txDs",
                           "rxMinTtl", "md5Auth", "serverIpAddr", "serverPort", "clientIpAddr",
                           "exponentialBackoffRetries", "kernelTcpTimeout"})
    EXPECT_NE(client->fwkType().attr(attr), nullptr) << attr;
  EXPECT_STREQ(client->fwkType().name(), "Orvan::TcpClientConfig");
  EXPECT_STREQ(srv->fwkType().name(), "Orvan::TcpServerConfig");
  EXPECT_NE(srv->fwkType().attr("listenPort"), nullptr);
  EXPECT_NE(srv->fwkType().attr("md5Auth"), nullptr);
}

// Each change against what it notifies; a second, equal change notifies nothing.
TEST_F(TcpConfigTest, EachChangeNotifiesOnceAndAnEqualValueNobody) {
  Kel::Ptr<TcpClientConfig> config = tcpClientConfigFactory(IpGenAddr(IpAddr(0x7F000001)), Port(80));
  Kel::Ptr<ClientSeen> seen = new ClientSeen(config);
  Kel::Ptr<BaseSeen> baseSeen = new BaseSeen(config);
  struct Case {
    char const* name;
    std::function<void()> change;
    std::vector<std::string> calls;
  };
  // The rows run in order on one configuration, and the lambdas do nothing until the loop calls
  // them. An "unchanged" row relies on the row before it having set the same value, so these pairs
  // must stay together.
  Case const cases[] = {
      {"networkNamespace", [&] { config->networkNamespaceIs(NamespaceName("blue")); }, {"networkNamespace"}},
      {"retryInterval", [&] { config->retryIntervalIs(7); }, {"retryInterval"}},
      {"retryInterval unchanged", [&] { config->retryIntervalIs(7); }, {}},
      {"timeout", [&] { config->timeoutIs(30); }, {"timeout"}},
      {"maxRetries", [&] { config->maxRetriesIs(9); }, {"maxRetries"}},
      {"options", [&] { config->optionsIs(TcpSocketOptions(3)); }, {"options"}},
      {"txTtl", [&] { config->txTtlIs(IpTtl(64)); }, {"txTtl"}},
      {"txDs", [&] { config->txDsIs(IpDscp::ipDscpEF); }, {"txDs"}},
      {"txDs unchanged", [&] { config->txDsIs(IpDscp::ipDscpEF); }, {}},
      {"rxMinTtl", [&] { config->rxMinTtlIs(IpTtl(255)); }, {"rxMinTtl"}},
      {"clientIpAddr", [&] { config->clientIpAddrIs(IpGenAddr(IpAddr(0x7F000002))); }, {"clientIpAddr"}},
      {"exponentialBackoffRetries", [&] { config->exponentialBackoffRetriesIs(3); }, {"exponentialBackoffRetries"}},
      {"kernelTcpTimeout", [&] { config->kernelTcpTimeoutIs(5); }, {"kernelTcpTimeout"}},
      {"kernelTcpTimeout unchanged", [&] { config->kernelTcpTimeoutIs(5); }, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, calls from earlier rows would still be in the vector and the comparison would
    // cover more than one step.
    seen->calls.clear();
    c.change();
    EXPECT_EQ(seen->calls, c.calls);
  }
  EXPECT_EQ(baseSeen->calls, 1) << "the base observer hears its own attributes only";

  // The flags set one by one reach the value; setting that value again notifies nobody.
  TcpSocketOptions o = config->options();
  // The table left the options at 3. Adding rxMinTtl, worth 4, to this local value gives 7, which
  // the configuration receives only through optionsIs.
  o.optionRxMinTtlIs(true);
  config->optionsIs(o);
  // Drops the notification for the change from 3 to 7, so that whatever is left afterwards comes
  // from setting 7 a second time.
  seen->calls.clear();
  config->optionsIs(TcpSocketOptions(7));
  EXPECT_TRUE(seen->calls.empty());
}

TEST_F(TcpConfigTest, Md5AuthNotifiesOncePerChangedEntry) {
  Kel::Ptr<TcpConfigBase> config = tcpConfigBaseFactory();
  Kel::Ptr<Seen> seen = new Seen(config);
  struct Case {
    char const* name;
    std::function<void()> change;
    std::vector<std::string> calls;
    U32 entries;
  };
  Case const cases[] = {
      {"insert", [&] { config->md5AuthIs(host1, "secret"); }, {"md5Auth 10.0.0.1/32"}, 1},
      {"same text", [&] { config->md5AuthIs(host1, "secret"); }, {}, 1},
      {"other text", [&] { config->md5AuthIs(host1, "other"); }, {"md5Auth 10.0.0.1/32"}, 1},
      {"empty text is stored", [&] { config->md5AuthIs(host2, ""); }, {"md5Auth 10.0.0.2/32"}, 2},
      {"prefix", [&] { config->md5AuthIs(net10, "k"); }, {"md5Auth 10.0.0.0/24"}, 3},
      {"delete absent", [&] { EXPECT_EQ(config->md5AuthDel(IpGenAddrWithMask(IpGenAddr(IpAddr(9)), 32)), ""); }, {}, 3},
      {"delete all",
       [&] { config->md5AuthDelAll(); },
       {"md5Auth 10.0.0.1/32", "md5Auth 10.0.0.2/32", "md5Auth 10.0.0.0/24"},
       0},
      {"delete all, empty", [&] { config->md5AuthDelAll(); }, {}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    seen->calls.clear();
    c.change();
    EXPECT_EQ(seen->calls, c.calls);
    EXPECT_EQ(config->md5Auths(), c.entries);
  }
  config->md5AuthIs(host1, "abc");
  seen->calls.clear();
  // Deletion hands back the text that was stored, and still notifies with the key.
  EXPECT_EQ(config->md5AuthDel(host1), "abc");
  EXPECT_EQ(seen->calls, std::vector<std::string>{"md5Auth 10.0.0.1/32"});
  // The list is empty again after the deletion above, so a new iterator stands at the end from the
  // start.
  EXPECT_EQ(config->md5AuthDel(config->md5AuthIter()), "") << "an iterator at the end is no entry";
  // A key with the same address but another length is another peer.
  config->md5AuthIs(host1, "a");
  // The address keeps its host bits under the /24, so only the length differs from host1. Reading
  // host1 must still give "a", and the count of 2 shows that neither entry replaced the other.
  config->md5AuthIs(IpGenAddrWithMask(IpGenAddr(IpAddr(0x0A000001)), 24), "b");
  EXPECT_EQ(config->md5Auth(host1), "a");
  EXPECT_EQ(config->md5Auths(), 2u);
}

// Destroying a configuration drops its keys without telling anybody.
TEST_F(TcpConfigTest, DestructionIsSilent) {
  KelTest::LiveObjects live;
  // Declared outside the block so that the observer outlives the configuration and can be asked
  // afterwards what it heard.
  Kel::Ptr<Seen> seen;
  {
    Kel::Ptr<TcpConfigBase> config = tcpConfigBaseFactory();
    config->md5AuthIs(host1, "x");
    config->md5AuthIs(host2, "y");
    // The hold must be weak: an observer that kept the configuration alive would prevent its
    // destruction at the end of the block, and the test would prove nothing.
    seen = new Seen(config.ptr(), Kel::Hold::weak);
    seen->calls.clear();
  }
  EXPECT_TRUE(seen->calls.empty());
  // A null notifier shows that the configuration really went away, so the empty call list is not
  // just the result of an object still living.
  EXPECT_EQ(seen->notifier(), nullptr);
  seen = nullptr;
}

}  // namespace
