/*
 * Checks named memory regions that are backed by files under one root folder. A region object
 * opens or creates its file when constructed, attach maps it at a given size, and the file stays
 * until it is removed. Each test works in a sandbox folder that serves as the root, so paths are
 * compared against the sandbox's own. The root is a setting shared by all regions, and the tests
 * that change it do so before they construct one.
 */
#include <Kel/Exception.h>
#include <KelTest/Fixture.h>
#include <KelTest/Shm.h>
#include <Quib/Shared.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

class QuibTest : public KelTest::PlatformTest {
 protected:
  KelTest::ShmSandbox shm_;
};

// Gives -1 when stat fails, which the tests read as the file not being there.
off_t fileSize(std::string const& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(QuibTest, RegionOutlivesItsObjectAndGrowsButNeverShrinks) {
  {
    // The inner scope destroys this object, leaving only the file to carry the value 7 to the next
    // one.
    Quib::Shared s("dir/region", "dir/region", true, Quib::Shared::SHARED_DEFAULT_FLAGS, false);
    auto* p = static_cast<U32*>(s.attach(4, 0));
    EXPECT_EQ(*p, 0u);
    *p = 7;
    EXPECT_EQ(s.path(), shm_.root() + "/dir/region");
  }
  // Opened without create, so this succeeds only if the file outlived the first object.
  Quib::Shared again("dir/region", "dir/region", false, 0, false);
  // Grows the file from 4 bytes to 4096. Element 1000 lies at byte 4000, well past the old end,
  // while element 0 keeps its 7.
  auto* p = static_cast<U32*>(again.attach(4096, 0));
  EXPECT_EQ(p[0], 7u);
  EXPECT_EQ(p[1000], 0u);  // grown with zeros
  p[1000] = 9;
  again.attach(4, 0);  // a smaller mapping keeps the file
  EXPECT_EQ(fileSize(again.path()), 4096);
  again.detach();
  again.detach();  // idempotent
}

TEST_F(QuibTest, RemovedFileStartsFromZerosAtTheNextAttach) {
  Quib::Shared s("region", "region", true, 0, false);
  *static_cast<U32*>(s.attach(4, 0)) = 7;
  s.detach();
  s.removeFile();
  EXPECT_EQ(fileSize(s.path()), -1);
  // The old descriptor named a deleted file: attach makes the file anew.
  auto* p = static_cast<U32*>(s.attach(4, 0));
  EXPECT_EQ(*p, 0u);
  *p = 3;
  // Opening by name without create shows that the new file really has the name, and that both
  // objects share its contents.
  Quib::Shared other("region", "region", false, 0, false);
  EXPECT_EQ(*static_cast<U32*>(other.attach(4, 0)), 3u);
}

TEST_F(QuibTest, RemovingWhatIsNotThereReturnsFalse) {
  // Constructing the region is enough to make the folder and the file; nothing is attached before
  // the removal.
  Quib::Shared s("dir/region", "dir/region", true, 0, false);
  struct Case {
    char const* name;
    bool removed;
  };
  // Order matters: the first row removes the file, so the same name gives false in the second. The
  // rest lack the file, its folder, or a folder further down.
  Case const cases[] = {{"dir/region", true},   {"dir/region", false},     {"absent", false},
                        {"nodir/region", false}, {"dir/nodir/deep", false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quib::removeFile(c.name), c.removed);
  }
  // A missing folder is not made by asking.
  EXPECT_EQ(fileSize(shm_.root() + "/nodir"), -1);
}

TEST_F(QuibTest, AbsentFileWithoutCreateIsAnErrnoException) {
  try {
    // The constructor itself opens the file, so the error comes before any attach.
    Quib::Shared s("absent", "absent", false, 0, false);
    FAIL() << "opened an absent region";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), ENOENT);
    EXPECT_EQ(e.text(), "open(" + shm_.root() + "/absent)");
  }
}

TEST_F(QuibTest, NamesWithEmptyDotOrDotDotPartsAreRefused) {
  // A leading, doubled or trailing slash counts as an empty part. Create is on, so a missing file
  // cannot be what causes the refusal.
  for (char const* name : {"", "/abs", "a//b", "a/", ".", "..", "a/./b", "a/../b", "../up"}) {
    SCOPED_TRACE(name);
    try {
      Quib::Shared s(name, name, true, 0, false);
      FAIL() << "accepted";
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), std::string("Quib name ") + name + ": empty, \".\" or \"..\" part");
    }
  }
}

TEST_F(QuibTest, LinksAreNotFollowed) {
  std::string target = shm_.root() + "/target";
  // A failed open gives -1, and closing -1 fails too, so one check covers both calls.
  ASSERT_EQ(::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(::symlink(target.c_str(), (shm_.root() + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((shm_.root() + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((shm_.root() + "/real").c_str(), (shm_.root() + "/dirlink").c_str()), 0);
  // One link is the last part of the name, the other a folder on the way. Both targets exist, so
  // following either would have worked.
  for (char const* name : {"link", "dirlink/file"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Quib::Shared(name, name, true, 0, false), Kel::ErrnoException);
  }
}

TEST_F(QuibTest, RootMustBeARealFolderOfThisUserClosedToOthers) {
  std::string const base = shm_.root();
  ASSERT_EQ(::mkdir((base + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/symlink").c_str()), 0);
  ASSERT_EQ(::mkdir((base + "/open").c_str(), 0700), 0);
  // The mode is set by chmod because the umask would strip bits from the one given to mkdir.
  ASSERT_EQ(::chmod((base + "/open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((base + "/group").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((base + "/group").c_str(), 0770), 0);
  // Giving a folder away usually needs privilege, so the outcome is remembered and the case is
  // left out where it fails.
  bool chowned = ::mkdir((base + "/foreign").c_str(), 0700) == 0 &&
                 ::chown((base + "/foreign").c_str(), ::geteuid() + 1, ::getegid()) == 0;
  struct Case {
    char const* root;
    char const* text;
  } const cases[] = {
      {"/symlink", ""},  // the errno of the refused open names it
      {"/open", " is writable by others"},
      {"/group", " is writable by others"},
      {"/foreign", " belongs to another user"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.root);
    if (std::string(c.root) == "/foreign" && !chowned) continue;
    Quib::rootDirIs(base + c.root);
    try {
      Quib::Shared s("x", "x", true, 0, false);
      FAIL() << "used the root";
    } catch (Kel::ErrnoException const& e) {
      EXPECT_EQ(e.text(), "Quib root " + base + c.root + c.text);
    }
  }
  // The same folder the symlink leads to is accepted by its real path, so it was the link that was
  // refused.
  Quib::rootDirIs(base + "/real");
  Quib::Shared ok("x", "x", true, 0, false);
  EXPECT_EQ(ok.path(), base + "/real/x");
  // Comes last so that the other cases are still checked before the test is reported as skipped.
  if (!chowned) GTEST_SKIP() << "cannot give a folder to another user here";
}

TEST_F(QuibTest, MissingRootIsCreatedPrivate) {
  // Two levels are missing here, so the parent has to be created as well.
  std::string const root = shm_.root() + "/new/root";
  Quib::rootDirIs(root);
  Quib::Shared s("x", "x", true, 0, false);
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(QuibTest, DefaultRootIsQuibDirElseTheUsersFolderInDevShm) {
  char const* was = ::getenv("QUIB_DIR");
  // Copied because changing the environment may invalidate the string getenv returned; afterwards
  // the pointer only tells whether the variable was set.
  std::string saved = was ? was : "";
  Quib::rootDirIs("");
  ::setenv("QUIB_DIR", "/some/where", 1);
  EXPECT_EQ(Quib::rootDir(), "/some/where");
  ::unsetenv("QUIB_DIR");
  // The variable is looked up at each call, so removing it takes effect at once. User 1000 would
  // get /dev/shm/quib-1000.
  EXPECT_EQ(Quib::rootDir(), "/dev/shm/quib-" + std::to_string(::getuid()));
  if (was) ::setenv("QUIB_DIR", saved.c_str(), 1);
  Quib::rootDirIs(shm_.root());
}

}  // namespace
