// DTLS 1.0 through the connected sessions of our client and of our server beside bare OpenSSL
// doing the same, both in turn within every iteration; `ratio` is our rate over the bare
// one's and `allocs/op` the heap allocations per item on our side. The peers are bare
// OpenSSL DTLS 1.0 ends on loopback; every end speaks one cipher, ECDHE-RSA-AES128-SHA.
// - Transmit: 256 records with txPktIs of one reused packet against SSL_write of the same
//   bytes on a connected datagram BIO. Goal: ratio at least 0.9.
// - Receive: 64 records waiting, on one session or one each on 64 sessions, drained with loop
//   turns and the endpoint's rxPkt() until all are read, against epoll_wait and one SSL_read
//   per ready socket of the bare end in the same role (a client for end 0, a server for
//   end 1). Goal: ratio at least 0.9.
// Both run with the client's sessions (end 0), whose peers are bare servers, and with the
// server's (end 1), whose peers are bare clients.
// - Cookie requests: 64 cookie-less ClientHellos (one recorded hello, replayed) sent at once
//   and every HelloVerifyRequest drained, against a bare loop doing per datagram what the
//   server does: epoll_wait, one recvmsg with IP_PKTINFO, BIO_write, DTLSv1_listen on one
//   reused SSL object, BIO_read, one sendmsg from the address contacted. Goal: ratio at least
//   0.9.
#include "Paired.h"
#include "tests/dtls/DtlsHello.h"

#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Orvan/UdpPamDtlsClient.h>
#include <Orvan/UdpPamDtlsServer.h>
#include <Orvan/UdpPamDtlsSession.h>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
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
using Orvan::UdpPamDtls;
using Orvan::UdpPamDtlsClient;
using Orvan::UdpPamDtlsServer;

constexpr char cipher[] = "ECDHE-RSA-AES128-SHA:@SECLEVEL=0";
constexpr int sends = 256;
constexpr int records = 64;
constexpr int hellos = 64;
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

// Both contexts, the client and the server of ours, and pairs of ends made on demand.
struct World {
  SSL_CTX* serverCtx = bareContext(true);
  SSL_CTX* clientCtx = bareContext(false);
  Kel::Ptr<UdpPamDtlsClient> client;
  Kel::Ptr<UdpPamDtlsServer> server;
  std::vector<std::unique_ptr<End>> ourPeers;     // a bare server per session of our client
  std::vector<std::unique_ptr<End>> serverPeers;  // a bare client per session of our server
  std::vector<std::unique_ptr<End>> barePeers;    // a bare server per bare client
  std::vector<std::unique_ptr<End>> bareClients;
  bool ok = true;

  World() {
    client = Orvan::udpPamDtlsClientFactory("bench", 1, cipher, pemFile, pemFile);
    client->rxIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
    client->txDstIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
    client->txPortIs(9);
    client->modeIs(UdpPam::both);
    server = Orvan::udpPamDtlsServerFactory("bench-server", 1, cipher, pemFile, pemFile, "");
    server->rxIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
    server->txDstIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
    server->txPortIs(9);
    server->modeIs(UdpPam::both);
    int const big = 4 << 20;
    ::setsockopt(server->fileDesc()->descriptor(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~World() {
    client->modeIs(UdpPam::disabled);
    server->modeIs(UdpPam::disabled);
    ourPeers.clear();
    serverPeers.clear();
    barePeers.clear();
    bareClients.clear();
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
  }

  // Our endpoint of that end (0 the client, 1 the server) and the bare peers of its sessions.
  UdpPamDtls& ours(int end) const { return end ? static_cast<UdpPamDtls&>(*server) : *client; }
  std::vector<std::unique_ptr<End>>& peersOf(int end) { return end ? serverPeers : ourPeers; }
  void connect(int end, int n) { end ? connectServer(n) : connect(n); }
  // Sends from ours to that peer from now on.
  void towards(int end, End const& peer) { ours(end).txPortIs(peer.port()); }

  // n bare clients with a session of our server each, and n bare pairs.
  void connectServer(int n) {
    while (int(serverPeers.size()) < n) {
      serverPeers.push_back(std::make_unique<End>(clientCtx, false));
      End& peer = *serverPeers.back();
      peer.connectTo(server->rxPort());
      Kel::String8 const index = UdpPamDtls::sessionIndex(server->txDstIpAddr(), peer.port());
      ok = ok && KelTest::runUntil([&] {
             peer.step();
             auto const session = server->udpPamDtlsSession(index);
             return session && session->state() == Orvan::SslState::connected && peer.step();
           }, 5.0);
    }
    connect(n);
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

// Arguments: record size, then the end (0 the client, 1 the server).
void BM_TransmitPaired(benchmark::State& state) {
  World& w = world();
  int const end = int(state.range(1));
  w.connect(end, 1);
  if (!w.ok) {
    state.SkipWithError("no handshake");
    return;
  }
  size_t const bytes = size_t(state.range(0));
  Pkt::Ptr const pkt = packetOf(bytes);
  std::string const payload(bytes, 'p');
  UdpPamDtls& ours = w.ours(end);
  End& ourPeer = *w.peersOf(end)[0];
  End& barePeer = *w.barePeers[0];
  SSL* const bare = w.bareClients[0]->ssl();
  w.towards(end, ourPeer);
  auto const session = ours.udpPamDtlsSession(UdpPamDtls::sessionIndex(ours.txDstIpAddr(), ourPeer.port()));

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
      for (int i = 0; i < sends; ++i) ours.txPktIs(pkt);
    });
    ourPeer.drain();
    return t;
  };
  paired(state, sends, bareSide, ourSide);
  if (failed || session->state() != Orvan::SslState::connected) state.SkipWithError("a record was not sent");
}
BENCHMARK(BM_TransmitPaired)->UseManualTime()->Args({64, 0})->Args({1400, 0})->Args({64, 1})->Args({1400, 1});

// Arguments: record size, the number of sessions the 64 records are spread over, the end.
void BM_ReceivePaired(benchmark::State& state) {
  World& w = world();
  int const sessions = int(state.range(1));
  int const end = int(state.range(2));
  UdpPamDtls& ours = w.ours(end);
  w.connect(end, sessions);
  if (!w.ok) {
    state.SkipWithError("no handshake");
    return;
  }
  size_t const bytes = size_t(state.range(0));
  std::string const payload(bytes, 'r');
  // The bare pair reads in the role our end reads in: a server's association is not a
  // client's, and OpenSSL's record path differs between the two.
  std::vector<std::unique_ptr<End>> const& bareReaders = end ? w.barePeers : w.bareClients;
  std::vector<std::unique_ptr<End>> const& bareWriters = end ? w.bareClients : w.barePeers;
  int const ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < sessions; ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = U32(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, bareReaders[size_t(i)]->fd(), &e);
  }
  auto const fill = [&](std::vector<std::unique_ptr<End>> const& peers) {
    for (int i = 0; i < records; ++i) SSL_write(peers[size_t(i % sessions)]->ssl(), payload.data(), int(bytes));
  };

  bool lost = false;
  auto const bareSide = [&] {
    fill(bareWriters);
    int got = 0;
    double const t = secondsOf([&] {
      static char buffer[2048];
      epoll_event events[64];
      for (int spins = 0; got < records && spins < 100000; ++spins) {
        int const n = ::epoll_wait(ep, events, 64, 0);
        for (int i = 0; i < n; ++i)
          if (SSL_read(bareReaders[events[i].data.u32]->ssl(), buffer, sizeof buffer) > 0) ++got;
      }
    });
    lost = lost || got != records;
    return t;
  };
  auto const ourSide = [&] {
    fill(w.peersOf(end));
    int got = 0;
    double const t = secondsOf([&] {
      for (int spins = 0; got < records && spins < 100000; ++spins) {
        KelTest::turn();
        while (Pkt::Ptr const p = ours.rxPkt()) {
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
BENCHMARK(BM_ReceivePaired)
    ->UseManualTime()
    ->ArgsProduct({{64, 1400}, {1, 64}, {0, 1}});

// A cookie-less DTLS 1.0 ClientHello of a bare client, recorded once.
std::string const& recordedHello() {
  static std::string const hello = DtlsHello::helloOf(world().clientCtx);
  return hello;
}

// The bare loop of the cookie exchange: a socket with IP_PKTINFO in epoll, and one listening
// object on two memory BIOs whose cookies are HMAC-SHA1 of the sender's port and address.
class BareListener {
 public:
  BareListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int const on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    int const big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in local = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &e);
    RAND_bytes(secret_, sizeof secret_);
    ctx_ = bareContext(true);
    SSL_CTX_set_cookie_generate_cb(ctx_, generate);
    SSL_CTX_set_cookie_verify_cb(ctx_, verify);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    BIO_set_mem_eof_return(wbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    SSL_set_app_data(ssl_, this);
    peer_ = BIO_ADDR_new();
  }
  ~BareListener() {
    BIO_ADDR_free(peer_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(ep_);
    ::close(fd_);
  }
  BareListener(BareListener const&) = delete;
  BareListener& operator=(BareListener const&) = delete;

  U16 port() const { return portOf(fd_); }
  // One datagram; false when none was waiting.
  bool one() {
    epoll_event e;
    if (::epoll_wait(ep_, &e, 1, 0) != 1) return false;
    union {
      cmsghdr header;
      unsigned char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    } control;
    iovec in{buffer_, sizeof buffer_};
    msghdr msg{};
    msg.msg_name = &from_;
    msg.msg_namelen = sizeof from_;
    msg.msg_iov = &in;
    msg.msg_iovlen = 1;
    msg.msg_control = &control;
    msg.msg_controllen = sizeof control;
    ssize_t const n = ::recvmsg(fd_, &msg, 0);
    if (n <= 0) return false;
    in_pktinfo info{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) std::memcpy(&info, CMSG_DATA(c), sizeof info);
    BIO_write(rbio_, buffer_, int(n));
    DTLSv1_listen(ssl_, peer_);
    ERR_clear_error();
    int const reply = BIO_read(wbio_, buffer_, sizeof buffer_);
    if (reply <= 0) return true;
    in = {buffer_, size_t(reply)};
    info.ipi_ifindex = 0;
    info.ipi_spec_dst = info.ipi_addr;
    std::memcpy(CMSG_DATA(&control.header), &info, sizeof info);
    control.header.cmsg_len = CMSG_LEN(sizeof info);
    control.header.cmsg_level = IPPROTO_IP;
    control.header.cmsg_type = IP_PKTINFO;
    msg.msg_controllen = sizeof control;
    ::sendmsg(fd_, &msg, 0);
    return true;
  }

 private:
  static int cookie(SSL* ssl, unsigned char* out, unsigned int* length) {
    auto const& self = *static_cast<BareListener const*>(SSL_get_app_data(ssl));
    unsigned char input[6];
    std::memcpy(input, &self.from_.sin_port, 2);
    std::memcpy(input + 2, &self.from_.sin_addr, 4);
    return HMAC(EVP_sha1(), self.secret_, sizeof self.secret_, input, sizeof input, out, length) != nullptr;
  }
  static int generate(SSL* ssl, unsigned char* out, unsigned int* length) { return cookie(ssl, out, length); }
  static int verify(SSL* ssl, unsigned char const* given, unsigned int length) {
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    return cookie(ssl, expected, &n) && n == length && CRYPTO_memcmp(expected, given, n) == 0;
  }

  int fd_ = -1;
  int ep_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  BIO_ADDR* peer_ = nullptr;
  unsigned char secret_[16];
  sockaddr_in from_{};
  unsigned char buffer_[65536];
};

// A sender of the recorded hello towards a port, which counts the replies it drains.
class HelloSender {
 public:
  explicit HelloSender(U16 port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int const big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in const to = loopback(port);
    ::connect(fd_, reinterpret_cast<sockaddr const*>(&to), sizeof to);
  }
  ~HelloSender() { ::close(fd_); }
  HelloSender(HelloSender const&) = delete;
  HelloSender& operator=(HelloSender const&) = delete;
  void burst() const {
    for (int i = 0; i < hellos; ++i) ::send(fd_, recordedHello().data(), recordedHello().size(), 0);
  }
  // The replies waiting now.
  int drain() const {
    int n = 0;
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
};

void BM_CookieRequestsPaired(benchmark::State& state) {
  World& w = world();
  if (recordedHello().empty()) {
    state.SkipWithError("no hello recorded");
    return;
  }
  BareListener bare;
  HelloSender toBare(bare.port());
  HelloSender toOurs(w.server->rxPort());
  bool lost = false;
  // Each side: the burst, then one datagram at a time, the replies drained after each.
  auto const side = [&](HelloSender const& sender, auto&& step) {
    int replies = 0;
    double const t = secondsOf([&] {
      sender.burst();
      for (int spins = 0; replies < hellos && spins < 100000; ++spins) {
        step();
        replies += sender.drain();
      }
    });
    lost = lost || replies != hellos;
    return t;
  };
  paired(
      state, hellos, [&] { return side(toBare, [&] { bare.one(); }); },
      [&] { return side(toOurs, [] { KelTest::turn(); }); });
  if (lost) state.SkipWithError("replies were lost");
  if (w.server->udpPamDtlsSessions() != 0 && w.serverPeers.empty()) state.SkipWithError("a session was made");
}
BENCHMARK(BM_CookieRequestsPaired)->UseManualTime();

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
