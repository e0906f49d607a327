/*
 * Gives a test its own shared-memory root, a unique directory under the previous one, and removes
 * it with its contents afterwards. Mounts are dropped on both switches, so none carries over.
 */
#include <KelTest/Shm.h>

#include <Fenna/Exception.h>
#include <Kel/Exception.h>
#include <KelDrumo/DrumoMap.h>
#include <Quib/Shared.h>

#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace KelTest {
namespace {

// Tries the full path first and climbs only when a parent is missing: for "/a/b/c" with just "/a"
// present, "/a/b" is made, then "/a/b/c".
void makeDirs(Kel::String8 const& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
  size_t slash = dir.rfind('/');
  if (errno != ENOENT || slash == Kel::String8::npos || slash == 0) return;
  makeDirs(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0700);
}

int removeOne(char const* path, struct stat const*, int, struct FTW*) { return ::remove(path); }

}  // namespace

ShmSandbox::ShmSandbox() : previous_(Quib::rootDir()) {
  makeDirs(previous_);
  Kel::String8 tmpl = previous_ + "/sandbox-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp() replaces the X's in place and needs a terminated, writable buffer.
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw Kel::ErrnoException(errno, "mkdtemp(" + tmpl + ")");
  root_ = buf.data();
  Quib::rootDirIs(root_);
  KelDrumo::mountDelAll();
}

ShmSandbox::~ShmSandbox() {
  KelDrumo::mountDelAll();
  Quib::rootDirIs(previous_);
  ::nftw(root_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

// Returns an empty text when nothing asserts; other exceptions pass through.
std::string assertText(std::function<void()> const& f) {
  try {
    f();
  } catch (Fenna::AssertException const& e) {
    return e.what();
  }
  return "";
}

}  // namespace KelTest
