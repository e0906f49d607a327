// DTLS 1.0 records through the client's connected sessions beside bare OpenSSL doing the same,
// both in turn within every iteration; `ratio` is our rate over the bare one's and
// `allocs/op` the heap allocations per record on our side. The peers are bare OpenSSL DTLS
// 1.0 servers on loopback; every end speaks one cipher, ECDHE-RSA-AES128-SHA.
// - Transmit: 256 records with txPktIs of one reused packet against SSL_write of the same
//   bytes on a connected datagram BIO. Goal: ratio at least 0.9.
// - Receive: 64 records waiting, on one session or one each on 64 sessions, drained with loop
//   turns and the endpoint's rxPkt() until all are read, against epoll_wait and one SSL_read
//   per ready socket. Goal: ratio at least 0.9.
// A server benchmark adds its own sides here, beside these, on the same ends and helpers.
#include "Paired.h"

#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Orvan/UdpPamDtlsClient.h>
#include <Orvan/UdpPamDtlsSession.h>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using BenchPaired::paired;
using BenchPaired::secondsOf;
using Orvan::IpAddr;
using Orvan::Pkt;
using Orvan::UdpPam;
using Orvan::UdpPamDtlsClient;

constexpr char cipher[] = "ECDHE-RSA-AES128-SHA:@SECLEVEL=0";
constexpr int sends = 256;
constexpr int records = 64;
std::string pemFile;  // a self-signed certificate and its key: every end's, and the CA file

sockaddr_in loopback(U16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

U16 portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

SSL_CTX* bareContext(bool server) {
  SSL_CTX* const ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION);
  SSL_CTX_set_cipher_list(ctx, cipher);
  SSL_CTX_use_certificate_file(ctx, pemFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, pemFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// One bare DTLS end on a non-blocking UDP socket of loopback. A server end attaches to the
// first client that sends to it.
class End {
 public:
  End(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int const big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in local = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    if (!server_) ssl_ = SSL_new(ctx_);
  }
  ~End() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  End(End const&) = delete;
  End& operator=(End const&) = delete;

  int fd() const { return fd_; }
  U16 port() const { return portOf(fd_); }
  SSL* ssl() const { return ssl_; }
  void connectTo(U16 port) {
    sockaddr_in const peer = loopback(port);
    ::connect(fd_, reinterpret_cast<sockaddr const*>(&peer), sizeof peer);
    BIO* const bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ADDR* const addr = BIO_ADDR_new();
    BIO_ADDR_rawmake(addr, AF_INET, &peer.sin_addr, sizeof peer.sin_addr, peer.sin_port);
    BIO_ctrl_set_connected(bio, addr);
    BIO_ADDR_free(addr);
    if (!ssl_) ssl_ = SSL_new(ctx_);
    SSL_set_bio(ssl_, bio, bio);
    if (server_)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  // One handshake step; true once complete.
  bool step() {
    if (done_) return true;
    if (!ssl_ || !SSL_get_rbio(ssl_)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      char byte;
      if (::recvfrom(fd_, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &len) < 0) return false;
      connectTo(ntohs(from.sin_port));
    }
    done_ = SSL_do_handshake(ssl_) == 1;
    ERR_clear_error();
    return done_;
  }
  void drain() const {
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, 0) >= 0) {
    }
  }

 private:
  SSL_CTX* ctx_;
  bool server_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool done_ = false;
};

// Both contexts, the client of ours, and pairs of ends made on demand.
struct World {
  SSL_CTX* serverCtx = bareContext(true);
  SSL_CTX* clientCtx = bareContext(false);
  Kel::Ptr<UdpPamDtlsClient> client;
  std::vector<std::unique_ptr<End>> ourPeers;   // a bare server per session of ours
  std::vector<std::unique_ptr<End>> barePeers;  // a bare server per bare client
  std::vector<std::unique_ptr<End>> bareClients;
  bool ok = true;

  World() {
    client = Orvan::udpPamDtlsClientFactory("bench", 1, cipher, pemFile, pemFile);
    client->rxIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
    client->txDstIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
    client->txPortIs(9);
    client->modeIs(UdpPam::both);
  }
  ~World() {
    client->modeIs(UdpPam::disabled);
    ourPeers.clear();
    barePeers.clear();
    bareClients.clear();
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
  }

  // n sessions of ours and n bare pairs, every handshake done.
  void connect(int n) {
    Pkt::Ptr const hello = Orvan::globalPktManager()->newPkt();
    hello->stringValueIs("hello");
    while (int(ourPeers.size()) < n) {
      ourPeers.push_back(std::make_unique<End>(serverCtx, true));
      End& peer = *ourPeers.back();
      client->txPortIs(peer.port());
      client->txPktIs(hello);
      auto session = client->udpPamDtlsSession(Orvan::UdpPamDtls::sessionIndex(client->txDstIpAddr(), peer.port()));
      ok = ok && session && KelTest::runUntil([&] {
             peer.step();
             return session->state() == Orvan::SslState::connected && peer.step();
           }, 5.0);
      char buf[64];
      KelTest::runUntil([&] { return SSL_read(peer.ssl(), buf, sizeof buf) > 0; }, 2.0);
      ERR_clear_error();
    }
    while (int(bareClients.size()) < n) {
      barePeers.push_back(std::make_unique<End>(serverCtx, true));
      bareClients.push_back(std::make_unique<End>(clientCtx, false));
      End& peer = *barePeers.back();
      End& c = *bareClients.back();
      c.connectTo(peer.port());
      ok = ok && KelTest::runUntil([&] { return c.step() & peer.step(); }, 5.0);
    }
  }
};

World& world() {
  static World* const w = new World;
  return *w;
}

Pkt::Ptr packetOf(size_t bytes) {
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(U32(bytes));
  std::memset(pkt->sharedBuffer()->data(), 'p', bytes);
  return pkt;
}

// Argument: record size.
void BM_TransmitPaired(benchmark::State& state) {
  World& w = world();
  w.connect(1);
  if (!w.ok) {
    state.SkipWithError("no handshake");
    return;
  }
  size_t const bytes = size_t(state.range(0));
  Pkt::Ptr const pkt = packetOf(bytes);
  std::string const payload(bytes, 'p');
  End& ourPeer = *w.ourPeers[0];
  End& barePeer = *w.barePeers[0];
  SSL* const bare = w.bareClients[0]->ssl();
  w.client->txPortIs(ourPeer.port());
  auto const session = w.client->udpPamDtlsSession(Orvan::UdpPamDtls::sessionIndex(w.client->txDstIpAddr(), ourPeer.port()));

  bool failed = false;
  auto const bareSide = [&] {
    double const t = secondsOf([&] {
      for (int i = 0; i < sends; ++i) failed = failed || SSL_write(bare, payload.data(), int(bytes)) != int(bytes);
    });
    barePeer.drain();
    return t;
  };
  auto const ourSide = [&] {
    double const t = secondsOf([&] {
      for (int i = 0; i < sends; ++i) w.client->txPktIs(pkt);
    });
    ourPeer.drain();
    return t;
  };
  paired(state, sends, bareSide, ourSide);
  if (failed || session->state() != Orvan::SslState::connected) state.SkipWithError("a record was not sent");
}
BENCHMARK(BM_TransmitPaired)->UseManualTime()->Arg(64)->Arg(1400);

// Arguments: record size, then the number of sessions the 64 records are spread over.
void BM_ReceivePaired(benchmark::State& state) {
  World& w = world();
  int const sessions = int(state.range(1));
  w.connect(sessions);
  if (!w.ok) {
    state.SkipWithError("no handshake");
    return;
  }
  size_t const bytes = size_t(state.range(0));
  std::string const payload(bytes, 'r');
  int const ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < sessions; ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = U32(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, w.bareClients[size_t(i)]->fd(), &e);
  }
  auto const fill = [&](std::vector<std::unique_ptr<End>> const& peers) {
    for (int i = 0; i < records; ++i) SSL_write(peers[size_t(i % sessions)]->ssl(), payload.data(), int(bytes));
  };

  bool lost = false;
  auto const bareSide = [&] {
    fill(w.barePeers);
    int got = 0;
    double const t = secondsOf([&] {
      static char buffer[2048];
      epoll_event events[64];
      for (int spins = 0; got < records && spins < 100000; ++spins) {
        int const n = ::epoll_wait(ep, events, 64, 0);
        for (int i = 0; i < n; ++i)
          if (SSL_read(w.bareClients[events[i].data.u32]->ssl(), buffer, sizeof buffer) > 0) ++got;
      }
    });
    lost = lost || got != records;
    return t;
  };
  auto const ourSide = [&] {
    fill(w.ourPeers);
    int got = 0;
    double const t = secondsOf([&] {
      for (int spins = 0; got < records && spins < 100000; ++spins) {
        KelTest::turn();
        while (Pkt::Ptr const p = w.client->rxPkt()) {
          benchmark::DoNotOptimize(p->bytes());
          ++got;
        }
      }
    });
    lost = lost || got != records;
    return t;
  };
  paired(state, records, bareSide, ourSide);
  ::close(ep);
  if (lost) state.SkipWithError("records were lost");
}
BENCHMARK(BM_ReceivePaired)->UseManualTime()->Args({64, 1})->Args({1400, 1})->Args({64, 64})->Args({1400, 64});

}  // namespace

int main(int argc, char** argv) {
  if (!KelTest::enterNetSandbox()) {
    std::fprintf(stderr, "DtlsBench: cannot enter a private network namespace\n");
    return 1;
  }
  char dir[] = "/tmp/orvan-dtls-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  pemFile = std::string(dir) + "/end.pem";
  std::string const make = std::string("cd ") + dir +
                           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                           "-subj /CN=bench >/dev/null 2>&1 && cat c.pem k.pem > end.pem";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "DtlsBench: cannot make a certificate\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system((std::string("rm -rf ") + dir).c_str());
  return 0;
}
