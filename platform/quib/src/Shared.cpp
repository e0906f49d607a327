/*
 * Opens, creates and unlinks files below one root folder and maps them into memory. A name is
 * split into parts and walked folder by folder with openat, starting from a checked root
 * descriptor, so each step acts on the folder just opened. openFile and removeFile share that
 * walk; Shared keeps its descriptor between attaches, and Local owns the mapping. The root is
 * worked out anew at each call, so a change affects later opens but not descriptors already held.
 */
#include <Quib/Shared.h>

#include <Kel/Exception.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace Quib {
namespace {

Kel::String8& rootSetting() {
  static Kel::String8 root;
  return root;
}

// Closes on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
  ~Fd() { reset(-1); }
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held before, so the walk in openParent keeps one folder open at a time.
  // fd must not be the one already held.
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// "a/b" gives "a" and "b"; "/a", "a/" and "a//b" each contain an empty part and throw.
std::vector<Kel::String8> parts(Kel::String8 const& path, char const* what) {
  std::vector<Kel::String8> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    Kel::String8 part = path.substr(start, slash == Kel::String8::npos ? Kel::String8::npos : slash - start);
    if (part.empty() || part == "." || part == "..")
      throw Kel::RangeException(Kel::String8(what) + " " + path + ": empty, \".\" or \"..\" part");
    out.push_back(part);
    if (slash == Kel::String8::npos) return out;
    start = slash + 1;
  }
}

// Creates the root and the folders above it that are missing, each 0700.
void makeRoot(Kel::String8 const& root) {
  if (::mkdir(root.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) return;  // the checks below name the failure
  // The recursion ends at a relative name without a slash or at a folder directly below "/".
  size_t slash = root.rfind('/');
  if (slash == Kel::String8::npos || slash == 0) return;
  makeRoot(root.substr(0, slash));
  ::mkdir(root.c_str(), 0700);
}

// The root folder, opened only when it is a real folder of this user closed to others.
int openRoot() {
  Kel::String8 root = rootDir();
  makeRoot(root);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw Kel::ErrnoException(errno, "Quib root " + root);
  struct stat st;
  // The checks read the open descriptor, not the path, so they concern the very folder that is
  // returned, even if the path is renamed meanwhile.
  if (::fstat(dir.get(), &st) != 0) throw Kel::ErrnoException(errno, "fstat(" + root + ")");
  if (st.st_uid != ::geteuid()) throw Kel::ErrnoException(EPERM, "Quib root " + root + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    throw Kel::ErrnoException(EPERM, "Quib root " + root + " is writable by others");
  return dir.release();
}

// The folder that holds the last part of name (created as needed), and that part. With
// `missing`, a folder on the way that is not there sets it and returns -1 instead of throwing.
int openParent(Kel::String8 const& name, bool create, Kel::String8* last, bool* missing = nullptr) {
  std::vector<Kel::String8> ps = parts(name, "Quib name");
  Fd dir(openRoot());
  // Stops before the last part: for "a/b/c" it enters a and b, and hands back "c" for the caller
  // to open or unlink.
  for (size_t i = 0; i + 1 < ps.size(); ++i) {
    // EEXIST is normal here: an earlier call or another process made the folder.
    if (create && ::mkdirat(dir.get(), ps[i].c_str(), 0700) != 0 && errno != EEXIST)
      throw Kel::ErrnoException(errno, "mkdir(" + filePath(name) + ")");
    int sub = ::openat(dir.get(), ps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && errno == ENOENT && missing) {
      *missing = true;
      return -1;
    }
    if (sub < 0) throw Kel::ErrnoException(errno, "open(" + filePath(name) + ")");
    dir.reset(sub);
  }
  *last = ps.back();
  return dir.release();
}

}  // namespace

void rootDirIs(Kel::String8 const& dir) { rootSetting() = dir; }

Kel::String8 rootDir() {
  if (!rootSetting().empty()) return rootSetting();
  if (char const* env = ::secure_getenv("QUIB_DIR"); env && *env) return env;
  return "/dev/shm/quib-" + std::to_string(::getuid());
}

Kel::String8 filePath(Kel::String8 const& name) { return rootDir() + "/" + name; }

int openFile(Kel::String8 const& name, int flags) {
  Kel::String8 last;
  Fd dir(openParent(name, (flags & O_CREAT) != 0, &last));
  int fd = ::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Kel::ErrnoException(errno, "open(" + filePath(name) + ")");
  return fd;
}

bool removeFile(Kel::String8 const& name) {
  Kel::String8 last;
  bool missing = false;
  Fd dir(openParent(name, false, &last, &missing));
  if (missing) return false;
  if (::unlinkat(dir.get(), last.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw Kel::ErrnoException(errno, "unlink(" + filePath(name) + ")");
}

Local::~Local() { detach(); }

void Local::detach() {
  if (addr_) ::munmap(addr_, bytes_);
  addr_ = nullptr;
  bytes_ = 0;
}

Shared::Shared(Kel::String8 name, Kel::String8, bool create, int, bool) : name_(std::move(name)) {
  fd_ = openFile(name_, O_RDWR | (create ? O_CREAT : 0));
}

Shared::~Shared() {
  detach();
  if (fd_ >= 0) ::close(fd_);
}

Kel::String8 Shared::path() const { return filePath(name_); }

void* Shared::attach(size_t bytes, int) {
  if (bytes == 0) throw Kel::RangeException("Quib::Shared::attach of 0 bytes");
  // Unmaps before the steps that can fail, so after an error from here on there is no mapping, and
  // earlier pointers are dead either way.
  detach();
  // The old descriptor names a deleted file: a new one makes the region anew.
  if (fd_ < 0) fd_ = openFile(name_, O_RDWR | O_CREAT);
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw Kel::ErrnoException(errno, "fstat(" + path() + ")");
  // With a file of 8192 bytes and bytes 4096 this is skipped: ftruncate would cut the file.
  if (size_t(st.st_size) < bytes && ::ftruncate(fd_, off_t(bytes)) != 0)
    throw Kel::ErrnoException(errno, "ftruncate(" + path() + ")");
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw Kel::ErrnoException(errno, "mmap(" + path() + ")");
  addr_ = p;
  bytes_ = bytes;
  return p;
}

void Shared::removeFile() {
  // Qualified, because the plain name would find this member and recurse. A mapping still attached
  // stays usable until detach.
  Quib::removeFile(name_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace Quib
