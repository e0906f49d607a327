// A reader of the shared VRF table attached to a file of arbitrary bytes: the change scan
// that maps it, lookups, a walk, then the same after the bytes change under the mapping.
// Whatever the bytes, a reader reports corruption or "not yet initialised"; it never reads
// outside the file.
#include <Drumo/Table.h>
#include <Orvan/VrfIdMapTypes.h>
#include <Quib/Shared.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Vrf::VrfIdMap::VrfEntry;

constexpr char name[] = "drumo/fuzz/vrf/vrfIdToName";

int removeOne(char const* path, struct stat const*, int, struct FTW*) { return ::remove(path); }

struct Root {
  std::string dir;
  Root() {
    char tmpl[] = "/tmp/orvan-fuzz-drumo-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Quib::rootDirIs(dir);
  }
  ~Root() { ::nftw(dir.c_str(), removeOne, 8, FTW_DEPTH | FTW_PHYS); }
};

void fileIs(uint8_t const* data, size_t size) {
  int fd = Quib::openFile(name, O_WRONLY | O_CREAT);
  (void)!::pwrite(fd, data, size, 0);
  (void)!::ftruncate(fd, off_t(size));
  ::close(fd);
}

U32 hashOf(void const* k) {
  U32 v;
  std::memcpy(&v, k, sizeof v);
  return v;
}
bool equalOf(void const* a, void const* b) { return std::memcmp(a, b, sizeof(U32)) == 0; }

// Both lookups, each whatever the other threw: the untyped one and the typed binding's, of
// fixed sizes.
void lookUp(Drumo::Table& t, U32 key, VrfEntry& row) {
  try {
    t.lookup(&key, &row);
  } catch (Fenna::CorruptionDetectedException const&) {
  }
  try {
    t.lookup<sizeof(U32), sizeof(VrfEntry)>(
        key, [key](U8 const* p) { return equalOf(p, &key); },
        [&row](U8 const* p) { std::memcpy(static_cast<void*>(&row), p, sizeof row); });
  } catch (Fenna::CorruptionDetectedException const&) {
  }
}

void exercise(Drumo::Table& t, uint8_t const* data, size_t size) {
  Drumo::Table::Changes ch;
  t.scan(ch);
  VrfEntry row;
  try {
    for (U32 key = 0; key < 16; ++key) lookUp(t, key, row);
    for (size_t at = 0; at + 4 <= size && at < 256; at += 4) {
      U32 key;
      std::memcpy(&key, data + at, sizeof key);
      lookUp(t, key, row);
    }
    U32 key;
    for (U32 i = t.next(0, &key, &row); i != Drumo::Table::npos; i = t.next(i + 1, &key, &row)) {
    }
    t.members();
  } catch (Fenna::CorruptionDetectedException const&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static Root root;
  fileIs(data, size);
  auto t = Drumo::Table::openReader(name, sizeof(U32), sizeof(VrfEntry), {&hashOf, &equalOf});
  Drumo::Table::Changes ch;
  t->scan(ch, true);
  exercise(*t, data, size);
  // The bytes change under the mapping, the size kept: the next scan must cope.
  std::string rotated(reinterpret_cast<char const*>(data) + size / 2, size - size / 2);
  rotated.append(reinterpret_cast<char const*>(data), size / 2);
  fileIs(reinterpret_cast<uint8_t const*>(rotated.data()), rotated.size());
  exercise(*t, reinterpret_cast<uint8_t const*>(rotated.data()), rotated.size());
  return 0;
}
