#pragma once
// What the header tests share: packets that hold exactly the bytes under test, byte and
// hex helpers, death-test patterns of the binding assertion, and a runner for the scapy
// scripts that build and check frames independently of the library.
#include <Kel/Types.h>
#include <Orvan/Pkt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace HdrTest {

using Bytes = std::string;

inline Bytes bytes(std::initializer_list<int> b) {
  Bytes s;
  for (int v : b) s.push_back(char(U8(v)));
  return s;
}

// A packet whose only segment is a buffer of exactly these bytes, so that a read past them
// leaves the allocation and is caught under ASan.
inline Orvan::Pkt::Ptr pktOf(Bytes const& b) {
  auto const& mgr = Orvan::globalPktManager();
  Orvan::Pkt::Ptr p = mgr->newPkt();
  p->sharedBufferIs(nullptr);
  p->sharedBufferIs(mgr->newSharedBuffer(U32(b.size())));
  if (!b.empty()) p->stringValueIs(b);
  return p;
}

inline Bytes zeros(size_t n) { return Bytes(n, '\0'); }

// The bytes of an overlay.
template <class H>
Bytes image(H const& h) {
  return Bytes(reinterpret_cast<char const*>(&h), sizeof h);
}

inline std::string hex(Bytes const& b) {
  static char const digits[] = "0123456789abcdef";
  std::string s;
  for (char c : b) {
    s.push_back(digits[U8(c) >> 4]);
    s.push_back(digits[U8(c) & 0xF]);
  }
  return s;
}

inline Bytes unhex(std::string const& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The death-test pattern of an assertion: "Assertion failed: <unit>: <condition>" with the
// regular expression's special characters escaped.
inline std::string assertPattern(std::string const& unit, std::string const& condition) {
  std::string re = "Assertion failed: " + unit + ": ";
  for (char c : condition) {
    if (std::string("()[]{}.*+?^$|\\").find(c) != std::string::npos) re.push_back('\\');
    re.push_back(c);
  }
  return re;
}

inline std::string bindPattern(std::string const& unit, std::string const& overlay) {
  return assertPattern(unit, "( offset_ + sizeof( " + overlay + " ) ) <= pkt_->frontBytes()");
}

// Runs script with the system's python3 (where Debian's scapy lives), the text `input` on
// its standard input; returns what it wrote on standard output. A failing script fails the
// test that ran it.
inline std::string python(std::string const& script, std::string const& input = "") {
  char scriptPath[] = "/tmp/orvan-hdr-XXXXXX";
  char inputPath[] = "/tmp/orvan-hdr-in-XXXXXX";
  int const sfd = mkstemp(scriptPath);
  int const ifd = mkstemp(inputPath);
  if (sfd < 0 || ifd < 0) {
    ADD_FAILURE() << "mkstemp";
    return "";
  }
  close(sfd);
  close(ifd);
  std::ofstream(scriptPath) << script;
  std::ofstream(inputPath) << input;
  std::string const cmd = std::string("/usr/bin/python3 ") + scriptPath + " < " + inputPath + " 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int const status = pclose(f);
    EXPECT_EQ(status, 0) << "python3 failed:\n" << out;
  } else {
    ADD_FAILURE() << "popen " << cmd;
  }
  unlink(scriptPath);
  unlink(inputPath);
  return out;
}

// One line of a scapy corpus: "<kind> <hex> <key>=<value> ...".
struct Frame {
  std::string kind;
  Bytes bytes;
  std::map<std::string, std::string> field;
  U64 num(std::string const& k) const {
    auto it = field.find(k);
    if (it == field.end()) {
      ADD_FAILURE() << kind << ": no field " << k;
      return 0;
    }
    return std::stoull(it->second, nullptr, 0);
  }
  std::string const& text(std::string const& k) const {
    static std::string const none;
    auto it = field.find(k);
    if (it == field.end()) {
      ADD_FAILURE() << kind << ": no field " << k;
      return none;
    }
    return it->second;
  }
};

inline std::vector<Frame> frames(std::string const& out) {
  std::vector<Frame> v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    Frame f;
    std::string h, kv;
    if (!(words >> f.kind >> h)) continue;
    f.bytes = unhex(h);
    while (words >> kv) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) f.field[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    v.push_back(std::move(f));
  }
  return v;
}

}  // namespace HdrTest
