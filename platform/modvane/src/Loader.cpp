#include <Modvane/Loader.h>

#include <Kel/Trace.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Modvane {
namespace Impl {

namespace {

char const defaultPath[] = "/usr/lib/modvane";

Kel::TraceHandle const& modvaneTrace() {
  static Kel::TraceHandle const* th = new Kel::TraceHandle("Modvane");
  return *th;
}

// Every path tried, loaded or not, so that neither a plug-in's registrations nor a broken
// file's trace repeat. Immortal, like every process-wide object of the platform. Recursive
// because a plug-in's static initialiser may itself load plug-ins of another kind.
struct Tried {
  std::recursive_mutex mutex;
  std::set<std::string> paths;
};

Tried& tried() {
  static Tried* t = new Tried;
  return *t;
}

std::vector<std::string> searchDirectories() {
  // A setuid or file-capability program keeps the default: the caller's environment must
  // not choose the code it runs.
  char const* env = ::secure_getenv("MODVANE_PATH");
  std::string path = env ? env : defaultPath;
  std::vector<std::string> dirs;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string::npos) colon = path.size();
    if (colon > pos) dirs.push_back(path.substr(pos, colon - pos));
    pos = colon + 1;
  }
  return dirs;
}

// The regular files ending in ".so" directly inside dir, by byte order of their names.
std::vector<std::string> pluginFiles(std::string const& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A directory of the search path that does not hold this kind is the normal case.
    if (errno != ENOENT && errno != ENOTDIR)
      KTRACE(modvaneTrace(), 0, "loadModvanes", "opendir " << dir << ": " << std::strerror(errno));
    return names;
  }
  // Anybody could put code into a folder, or a file, that others may write to.
  struct stat st;
  if (::fstat(::dirfd(d), &st) != 0 || (st.st_mode & S_IWOTH)) {
    KTRACE(modvaneTrace(), 0, "loadModvanes", dir << " is writable by others: nothing in it is loaded");
    ::closedir(d);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    size_t len = std::strlen(e->d_name);
    if (len < 3 || std::strcmp(e->d_name + len - 3, ".so") != 0) continue;
    // Follows symbolic links: a link to a plug-in is a plug-in.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mode & S_IWOTH) {
      KTRACE(modvaneTrace(), 0, "loadModvanes", dir << "/" << e->d_name << " is writable by others: not loaded");
      continue;
    }
    names.emplace_back(e->d_name, len);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

U32 LoaderImpl::loadModvanes(Kel::String8 const& /*loaderKind*/, Kel::String8 const& kind,
                             Kel::String8 const& /*unused1*/, Kel::String8 const& /*unused2*/) {
  Tried& t = tried();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  U32 loaded = 0;
  for (auto const& dir : searchDirectories()) {
    std::string const kindDir = dir + "/" + kind;
    for (auto const& name : pluginFiles(kindDir)) {
      std::string path = kindDir + "/" + name;
      // The same file reached through another spelling of a directory is the same plug-in.
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
      }
      if (!t.paths.insert(path).second) continue;
      // The plug-in registers from its static initialisers, inside this call. Its handle is
      // never closed: what it registered refers to its code.
      if (::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        ++loaded;
      } else {
        char const* err = ::dlerror();
        KTRACE(modvaneTrace(), 0, "loadModvanes", (err ? err : path.c_str()));
      }
    }
  }
  return loaded;
}

}  // namespace Impl
}  // namespace Modvane
