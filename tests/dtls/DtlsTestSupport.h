#pragma once
// What the DTLS tests share: certificates made at test time with the openssl tool, two
// throw-away namespaces joined by a veth pair, `openssl s_server` as a peer in one of them,
// an in-process bare OpenSSL DTLS 1.0 server, a capture for tshark, and a fixture whose client
// reaches its end through netNs while the test thread stays outside.
//
//   namespace a(): va 10.88.0.1/24 (the client's)
//   namespace b(): vb 10.88.0.2/24 (the peers')
#include "../netns/NetnsTestSupport.h"

#include <KelTest/Child.h>
#include <KelTest/Time.h>
#include <Nemvo/Nemvo.h>
#include <Orvan/UdpPamDtlsClient.h>
#include <Orvan/UdpPamDtlsSession.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DtlsTest {

using NetnsTest::ip;
using NetnsTest::run;
using Orvan::IpAddr;
using Orvan::Pkt;
using Orvan::SslState;
using Orvan::UdpPam;
using Orvan::UdpPamDtls;
using Orvan::UdpPamDtlsClient;
using Orvan::UdpPamDtlsSession;

constexpr char clientAddr[] = "10.88.0.1";
constexpr char peerAddr[] = "10.88.0.2";

// PEM files in a fresh folder, made once for the program and removed at its end (a death
// test's child, which runs the program again, finds them through the environment):
//   ca            the trusted CA
//   server        server certificate and key, signed by ca
//   client        client certificate and key, signed by ca
//   foreignServer server certificate and key, signed by another CA
//   weakClient    a 1024-bit RSA client certificate and key, signed by ca
//   certOnly      the client certificate alone; keyOnly the client key alone
//   mismatched    the client certificate with an EC key that is not its own
struct Certificates {
  bool ok = false;
  std::string dir, ca, server, client, foreignServer, weakClient, certOnly, keyOnly, mismatched;

  Certificates() {
    char const* const made = std::getenv(madeVariable);
    char path[] = "/tmp/orvan-dtls-XXXXXX";
    if (made) {
      dir = made;
    } else if (::mkdtemp(path)) {
      dir = path;
      owner_ = true;
    } else {
      return;
    }
    auto f = [&](char const* name) { return dir + "/" + name; };
    ca = f("ca.pem");
    server = f("server.pem");
    client = f("client.pem");
    foreignServer = f("foreign-server.pem");
    weakClient = f("weak-client.pem");
    certOnly = f("cert-only.pem");
    keyOnly = f("key-only.pem");
    mismatched = f("mismatched.pem");
    if (!owner_) {
      ok = true;
      return;
    }
    std::string const d = "cd " + dir + " && ";
    auto sh = [&](std::string const& cmd) { return run(d + cmd).status == 0; };
    auto signedBy = [&](std::string const& caName, std::string const& name, char const* key) {
      return sh("openssl req -newkey " + std::string(key) + " -nodes -keyout " + name + ".key -out " + name +
                ".csr -subj /CN=" + name) &&
             sh("openssl x509 -req -in " + name + ".csr -CA " + caName + ".pem -CAkey " + caName +
                ".key -CAcreateserial -days 2 -out " + name + ".crt") &&
             sh("cat " + name + ".crt " + name + ".key > " + name + ".pem");
    };
    ok = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=OrvanTestCA") &&
         sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout foreign-ca.key -out foreign-ca.pem -days 2 "
            "-subj /CN=OrvanForeignCA") &&
         signedBy("ca", "server", "rsa:2048") && signedBy("ca", "client", "rsa:2048") &&
         signedBy("foreign-ca", "foreign-server", "rsa:2048") && signedBy("ca", "weak-client", "rsa:1024") &&
         sh("cp client.crt cert-only.pem && cp client.key key-only.pem") &&
         sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key") &&
         sh("cat client.crt ec.key > mismatched.pem");
    if (ok) ::setenv(madeVariable, dir.c_str(), 1);
  }
  ~Certificates() {
    if (owner_) run("rm -rf " + dir);
  }
  Certificates(Certificates const&) = delete;
  Certificates& operator=(Certificates const&) = delete;

 private:
  static constexpr char madeVariable[] = "ORVAN_DTLS_TEST_CERTIFICATES";
  bool owner_ = false;
};

// A row of an endpoint's construction table.
struct ConstructionCase {
  char const* name;
  std::string certKeyFile;
  std::string cipher;
  std::string caFile;
  char const* thrown;  // nullptr: constructed
};

inline Certificates const& certs() {
  static Certificates const made;
  return made;
}

class TwoNamespaces {
 public:
  TwoNamespaces() {
    std::string const a = "-n " + a_.name() + " ";
    std::string const b = "-n " + b_.name() + " ";
    ok_ = ip("netns add " + a_.name()) && ip("netns add " + b_.name());
    if (!ok_) return;
    veth_ = std::make_unique<NetnsTest::VethPair>("va", a_.name(), "vb", b_.name());
    ok_ = veth_->ok() && ip(a + "addr add 10.88.0.1/24 dev va") && ip(b + "addr add 10.88.0.2/24 dev vb") &&
          ip(a + "link set lo up") && ip(b + "link set lo up") && ip(a + "link set va up") &&
          ip(b + "link set vb up") &&
          NetnsTest::carrierSeen(a_.name(), {"va"}) && NetnsTest::carrierSeen(b_.name(), {"vb"});
  }
  TwoNamespaces(TwoNamespaces const&) = delete;
  TwoNamespaces& operator=(TwoNamespaces const&) = delete;
  bool ok() const { return ok_; }
  std::string const& a() const { return a_.name(); }
  std::string const& b() const { return b_.name(); }

 private:
  NetnsTest::ScratchNs a_{"orvdtlsa"};
  NetnsTest::ScratchNs b_{"orvdtlsb"};
  std::unique_ptr<NetnsTest::VethPair> veth_;
  bool ok_ = false;
};

// Turns the loop one turn at a time, waiting a millisecond between, until `pred` holds or
// `seconds` have passed: for a test that must act between two steps of a handshake.
template <class Pred>
bool turnUntil(Pred pred, double seconds = KelTest::waitBound) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    KelTest::turn();
    ::poll(nullptr, 0, 1);
  }
  return true;
}

// Runs the loop and polls `pred` until it holds or `seconds` of real time have passed.
template <class Pred>
bool spinUntil(Pred pred, double seconds = KelTest::waitBound) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    KelTest::runUntil([] { return false; }, 0.005);
  }
  return true;
}

// An openssl tool (s_server, s_client) run in a namespace, its standard input and output
// (standard error folded in) on pipes.
class OpenSslTool {
 public:
  OpenSslTool(std::string const& ns, std::string const& command)
      : child_({"/usr/bin/ip", "netns", "exec", ns, "sh", "-c", "exec stdbuf -o0 openssl " + command + " 2>&1"}) {}
  // A line containing text has come; the loop runs meanwhile, and `meanwhile` at each turn.
  bool waitFor(std::string const& text, double seconds = 5.0, std::function<void()> const& meanwhile = {}) {
    return spinUntil(
        [&] {
          if (meanwhile) meanwhile();
          std::string line;
          while (child_.readLine(line, 0.001)) lines_.push_back(line);
          return saw(text);
        },
        seconds);
  }
  bool saw(std::string const& text) const {
    for (auto const& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  bool type(std::string const& line) { return child_.send(line); }
  // Held (SIGSTOP, returning once the kernel has stopped it) or let go (SIGCONT).
  void hold(bool on) {
    child_.signal(on ? SIGSTOP : SIGCONT);
    if (!on) return;
    std::string const stat = "/proc/" + std::to_string(child_.pid()) + "/stat";
    spinUntil([&] {
      std::string const text = run("cat " + stat).out;
      size_t const end = text.rfind(')');
      return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'T';
    });
  }
  void kill() {
    child_.signal(SIGKILL);
    child_.wait(5.0);
  }
  std::string output() const {
    std::string all;
    for (auto const& l : lines_) all += l + "\n";
    return all;
  }

 private:
  KelTest::Child child_;
  std::vector<std::string> lines_;
};

// `openssl s_server` on 10.88.0.2: one connection and gone.
class SServer : public OpenSslTool {
 public:
  SServer(std::string const& ns, U16 port, std::string const& certFile, std::string const& caFile)
      : OpenSslTool(ns, "s_server -4 -dtls1 -cipher 'DEFAULT:@SECLEVEL=0' -Verify 1 -naccept 1 -accept " +
                            std::string(peerAddr) + ":" + std::to_string(port) + " -cert " + certFile +
                            " -CAfile " + caFile) {}
};

// tcpdump writing a capture file of a device of a namespace, for tshark; stopped by its
// process id when the object goes or when read.
class Capture {
 public:
  Capture(std::string const& ns, std::string const& dev, std::string const& filter) {
    char path[] = "/tmp/orvan-dtls-cap-XXXXXX";
    int const fd = ::mkstemp(path);
    if (fd < 0) return;
    ::close(fd);
    file_ = path;
    err_ = file_ + ".err";
    pid_ = ::fork();
    if (pid_ == 0) {
      int const e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      ::execlp("timeout", "timeout", "20", "ip", "netns", "exec", ns.c_str(), "tcpdump", "-Z", "root", "--immediate-mode", "-U", "-n", "-i", dev.c_str(),
               "-w", file_.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Capture() {
    stop();
    if (!file_.empty()) {
      ::unlink(file_.c_str());
      ::unlink(err_.c_str());
    }
  }
  Capture(Capture const&) = delete;
  Capture& operator=(Capture const&) = delete;

  bool ready() const {
    return spinUntil([&] { return run("cat " + err_).out.find("listening on") != std::string::npos; });
  }
  // Stops the capture, once the file has stopped growing, and returns what tshark prints.
  std::string tshark(std::string const& args) {
    std::string last;
    spinUntil([&] {
      std::string const now = run("stat -c %s " + file_).out;
      bool const still = now == last;
      last = now;
      return still;
    });
    stop();
    return run("tshark -r " + file_ + " " + args).out;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string file_, err_;
};

// A bare OpenSSL DTLS 1.0 context: a server's asks for the client's certificate.
inline SSL_CTX* bareContext(bool server) {
  SSL_CTX* const ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  std::string const& own = server ? certs().server : certs().client;
  SSL_CTX_use_certificate_file(ctx, own.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, own.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx, certs().ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// A bare OpenSSL DTLS 1.0 server on one UDP socket of a namespace, driven by hand from the
// test thread: it attaches to the first client that sends and then speaks only to it.
class BarePeer {
 public:
  BarePeer(std::string const& ns, U16 port) {
    ctx_ = bareContext(true);
    fd_ = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ns.c_str());
    sockaddr_in local = inet(peerAddr, port);
    ok_ = ctx_ && fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~BarePeer() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    closeSocket();
  }
  BarePeer(BarePeer const&) = delete;
  BarePeer& operator=(BarePeer const&) = delete;

  bool ok() const { return ok_; }
  bool done() const { return done_; }
  // One step of the handshake; true once it is complete.
  bool step() {
    if (!ssl_ && !attach()) return false;
    if (!done_ && SSL_do_handshake(ssl_) == 1) done_ = true;
    return done_;
  }
  bool write(std::string const& text) { return SSL_write(ssl_, text.data(), int(text.size())) == int(text.size()); }
  // The next record, "" when none is waiting.
  std::string read() {
    char buf[2048];
    int const n = SSL_read(ssl_, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  void shutdown() { SSL_shutdown(ssl_); }
  bool sendRaw(std::string const& bytes) const { return ::send(fd_, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()); }
  void closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static sockaddr_in inet(char const* addr, U16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
  }

 private:
  bool attach() {
    char byte;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(fd_, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &len) < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    ssl_ = SSL_new(ctx_);
    BIO* const bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ADDR* peer = BIO_ADDR_new();
    BIO_ADDR_rawmake(peer, AF_INET, &from.sin_addr, sizeof from.sin_addr, from.sin_port);
    BIO_ctrl_set_connected(bio, peer);
    BIO_ADDR_free(peer);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  bool done_ = false;
};

// A UDP socket of namespace ns on 10.88.0.1:localPort (0: the kernel's), connected to
// 10.88.0.2:port; -1 when it cannot be made.
inline int connectedSocket(std::string const& ns, U16 localPort, U16 port) {
  int const fd = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ns.c_str());
  sockaddr_in local = BarePeer::inet(clientAddr, localPort);
  sockaddr_in server = BarePeer::inet(peerAddr, port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}
inline U16 localPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A bare OpenSSL DTLS 1.0 client on a UDP socket of a namespace bound to 10.88.0.1 and
// connected to 10.88.0.2:port, driven by hand from the test thread; it keeps every datagram
// it writes.
class BareClient {
 public:
  BareClient(std::string const& ns, U16 port) {
    ctx_ = bareContext(false);
    fd_ = connectedSocket(ns, 0, port);
    sockaddr_in server = BarePeer::inet(peerAddr, port);
    if (!ctx_ || fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    bio_ = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ADDR* const peer = BIO_ADDR_new();
    BIO_ADDR_rawmake(peer, AF_INET, &server.sin_addr, sizeof server.sin_addr, server.sin_port);
    BIO_ctrl_set_connected(bio_, peer);
    BIO_ADDR_free(peer);
    BIO_set_callback_ex(bio_, onWrite);
    BIO_set_callback_arg(bio_, reinterpret_cast<char*>(this));
    SSL_set_bio(ssl_, bio_, bio_);
    SSL_set_connect_state(ssl_);
    ok_ = true;
  }
  ~BareClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  BareClient(BareClient const&) = delete;
  BareClient& operator=(BareClient const&) = delete;

  bool ok() const { return ok_; }
  U16 port() const { return localPortOf(fd_); }
  // One step of the handshake, its own timer included; true once it is complete.
  bool step() {
    if (!done_ && SSL_do_handshake(ssl_) == 1) done_ = true;
    if (!done_) DTLSv1_handle_timeout(ssl_);
    ERR_clear_error();
    return done_;
  }
  bool write(std::string const& text) { return SSL_write(ssl_, text.data(), int(text.size())) == int(text.size()); }
  // The next record, "" when none is waiting.
  std::string read() {
    char buf[2048];
    int const n = SSL_read(ssl_, buf, sizeof buf);
    ERR_clear_error();
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  void shutdown() { SSL_shutdown(ssl_); }
  // The records of texts, one each, as the bytes of one datagram, not sent.
  std::string records(std::vector<std::string> const& texts) {
    BIO* const memory = BIO_new(BIO_s_mem());
    BIO_up_ref(bio_);
    SSL_set0_wbio(ssl_, memory);
    for (auto const& t : texts) SSL_write(ssl_, t.data(), int(t.size()));
    std::string bytes(size_t(BIO_ctrl_pending(memory)), '\0');
    BIO_read(memory, bytes.data(), int(bytes.size()));
    SSL_set0_wbio(ssl_, bio_);
    return bytes;
  }
  // Every datagram written, in order.
  std::vector<std::string> const& written() const { return written_; }
  bool sendRaw(std::string const& bytes) const { return ::send(fd_, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()); }

 private:
  static long onWrite(BIO* bio, int oper, char const* data, size_t, int, long, int ret, size_t* processed) {
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0 && processed)
      reinterpret_cast<BareClient*>(BIO_get_callback_arg(bio))->written_.emplace_back(data, *processed);
    return ret;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  bool done_ = false;
  std::vector<std::string> written_;
};

// Sends bytes from namespace ns as one UDP datagram with scapy, from 10.88.0.1:sport to
// 10.88.0.2:dport: a peer that writes the address of another.
inline std::string hexOf(std::string const& bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}
inline bool scapySend(std::string const& ns, U16 sport, U16 dport, std::string const& bytes) {
  std::string const hex = hexOf(bytes);
  std::string const script = "from scapy.all import *\n"
                             "send(IP(src='" + std::string(clientAddr) + "', dst='" + peerAddr + "')/UDP(sport=" +
                             std::to_string(sport) + ", dport=" + std::to_string(dport) + ")/Raw(bytes.fromhex('" +
                             hex + "')), verbose=0)\n";
  return run("ip netns exec " + ns + " /usr/bin/python3 -c \"" + script + "\"").status == 0;
}

// Counts the data reports of an endpoint; with drain on it takes every record then.
struct Watch : UdpPamDtls::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  U32 reports = 0;
  U32 sessionChanges = 0;
  std::vector<std::string> sessionNames;
  void onReadableDataCount() override { ++reports; }
  void onUdpPamDtlsSession(Kel::Name const& n) override {
    ++sessionChanges;
    sessionNames.push_back(n);
  }
};

inline Pkt::Ptr packetOf(std::string const& text) {
  Pkt::Ptr const p = Orvan::globalPktManager()->newPkt();
  p->stringValueIs(text);
  return p;
}

// Every test with the network: the sandbox, traces captured, the namespaces made once.
class DtlsNetTest : public KelTest::PlatformTest {
 protected:
  static void SetUpTestSuite() {
    static std::unique_ptr<TwoNamespaces> const made(KelTest::inNetSandbox() ? new TwoNamespaces : nullptr);
    net_ = made.get();
  }
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    ASSERT_TRUE(net_ && net_->ok()) << "the namespaces and the veth pair could not be made";
    ASSERT_TRUE(certs().ok) << "the certificates could not be made";
    PlatformTest::SetUp();
    // Made at the first packet, and kept: before any test counts live objects.
    Orvan::globalPktManager();
  }
  void TearDown() override {
    // Disabling breaks the endpoint-session cycle.
    if (client_) client_->modeIs(UdpPam::disabled);
    watch_ = nullptr;
    client_ = nullptr;
    PlatformTest::TearDown();
  }

  static TwoNamespaces& net() { return *net_; }
  // The subsystem's captured trace lines, for a failure's message.
  std::string traced() const {
    std::string all;
    if (traces_)
      for (auto const& r : traces_->records("UdpPamDtls")) all += r.name + ": " + r.text + "\n";
    return all;
  }

  // The client in namespace a, enabled towards 10.88.0.2:port.
  Kel::Ptr<UdpPamDtlsClient> const& makeClient(U16 port, std::string const& caFile = certs().ca,
                                               std::string const& cipher = "DEFAULT") {
    client_ = Orvan::udpPamDtlsClientFactory("client", 1, cipher, certs().client, caFile);
    client_->netNsIs(net().a().c_str());
    client_->rxIpAddrIs(IpAddr(Kel::String8(clientAddr)));
    client_->txDstIpAddrIs(IpAddr(Kel::String8(peerAddr)));
    client_->txPortIs(port);
    client_->modeIs(UdpPam::both);
    watch_ = new Watch(client_);
    return client_;
  }
  void send(std::string const& text) { client_->txPktIs(packetOf(text)); }
  Kel::Ptr<UdpPamDtlsSession> session(U16 port) const {
    return client_->udpPamDtlsSession(UdpPamDtls::sessionIndex(IpAddr(Kel::String8(peerAddr)), port));
  }
  bool connected(U16 port) const {
    Kel::Ptr<UdpPamDtlsSession> const s = session(port);
    return s && s->state() == SslState::connected;
  }
  // The next record through the endpoint's merged receive, waiting for a report.
  std::string receive(double seconds = 5.0) {
    std::string got;
    spinUntil(
        [&] {
          if (Pkt::Ptr const p = client_->rxPkt()) got = p->stringValue();
          return !got.empty();
        },
        seconds);
    return got;
  }

  inline static TwoNamespaces* net_ = nullptr;
  Kel::Ptr<UdpPamDtlsClient> client_;
  Kel::Ptr<Watch> watch_;
};

}  // namespace DtlsTest
