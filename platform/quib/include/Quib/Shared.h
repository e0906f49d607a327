#pragma once
// Region files: named files under one root folder that processes map MAP_SHARED, so that
// stores through a mapping land in the file and outlive the process.
//
// The root is $QUIB_DIR (read with secure_getenv), else "/dev/shm/quib-<uid>". It is used
// only when it is a real folder of this process's user that nobody else may write: /dev/shm
// is writable by anyone, and whoever could plant a file or a link there could make a writer
// store into a file of their choosing. A missing root is created 0700. Names are relative
// paths below the root; a name with an empty, "." or ".." part is refused, and no part is
// followed when it is a symbolic link.
#include <Kel/String8.h>

#include <cstddef>

namespace Quib {

// Empty: back to the default.
void rootDirIs(Kel::String8 const& dir);
Kel::String8 rootDir();

// <root>/<name>, the folders on the way created 0700 as needed. flags: O_RDONLY or O_RDWR,
// with O_CREAT to create the file (0600) when absent. Returns the descriptor (close-on-exec).
// Kel::RangeException for a refused name, Kel::ErrnoException naming the call (or the root)
// otherwise.
int openFile(Kel::String8 const& name, int flags);
Kel::String8 filePath(Kel::String8 const& name);
// Unlinks <root>/<name>; false when it did not exist (nor a folder on the way).
bool removeFile(Kel::String8 const& name);

class Local {
 public:
  Local() = default;
  Local(Local const&) = delete;
  Local& operator=(Local const&) = delete;
  virtual ~Local();  // detaches
  void detach();     // munmap; idempotent

 protected:
  void* addr_ = nullptr;
  size_t bytes_ = 0;
};

class Shared : public Local {
 public:
  static constexpr int SHARED_DEFAULT_FLAGS = 0;
  // The file <root>/<name>; create: made when absent, contents kept when present. name2,
  // flags and the last argument are accepted and ignored.
  Shared(Kel::String8 name, Kel::String8 name2, bool create, int flags, bool unused);
  ~Shared() override;
  // Grows the file with zeros to at least `bytes` (never shrinks it) and maps that much,
  // replacing an earlier mapping. After removeFile() the file is created again. mode is
  // ignored.
  void* attach(size_t bytes, int mode);
  // Unlinks the file; the next attach starts from zeros.
  void removeFile();
  int fd() const noexcept { return fd_; }
  Kel::String8 path() const;

 private:
  Kel::String8 name_;
  int fd_ = -1;
};

}  // namespace Quib
