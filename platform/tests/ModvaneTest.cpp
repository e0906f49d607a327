#include <KelTest/Fixture.h>
#include <KelTest/Shell.h>
#include <Modvane/Loader.h>

#include "plugins/KelTestModvane.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace KelTestModvane {
Loader& loader() {
  static Loader* l = new Loader("KelTestModvane", nullptr);
  return *l;
}
}  // namespace KelTestModvane

namespace {

namespace fs = std::filesystem;

// MODVANE_PATH for one test, restored afterwards.
class SearchPath {
 public:
  explicit SearchPath(std::string const& value) {
    if (char const* old = std::getenv("MODVANE_PATH")) old_ = old;
    ::setenv("MODVANE_PATH", value.c_str(), 1);
  }
  ~SearchPath() {
    if (old_)
      ::setenv("MODVANE_PATH", old_->c_str(), 1);
    else
      ::unsetenv("MODVANE_PATH");
  }
  SearchPath(SearchPath const&) = delete;
  SearchPath& operator=(SearchPath const&) = delete;

 private:
  std::optional<std::string> old_;
};

// A throw-away plug-in directory tree.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/modvane-test-XXXXXX";
    root_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempTree() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  TempTree(TempTree const&) = delete;
  TempTree& operator=(TempTree const&) = delete;
  std::string const& root() const { return root_; }
  void fileIs(std::string const& rel, char const* content) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << content;
  }
  void dirIs(std::string const& rel) { fs::create_directories(root_ + "/" + rel); }

 private:
  std::string root_;
};

U32 load() {
  auto& l = KelTestModvane::loader();
  return Modvane::Impl::LoaderImpl::loadModvanes(l.kind(), "KelTestModvane", "", "");
}

class ModvaneTest : public KelTest::PlatformTest {};

// The only test that loads the real plug-ins: they load once per process.
TEST_F(ModvaneTest, LoadsRegularSoFilesInNameOrderOncePerProcess) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  // Not plug-ins: only the broken "0_broken.so" is tried (and traced) here.
  tree.fileIs("KelTestModvane/0_broken.so", "not an ELF object\n");
  tree.fileIs("KelTestModvane/notes.txt", "junk\n");
  tree.fileIs("KelTestModvane/x.so.1", "junk\n");
  tree.dirIs("KelTestModvane/d.so");
  tree.fileIs("OtherKind/z.so", "junk\n");
  std::string const built = KELTEST_MODVANE_DIR;
  // A failure in the first directory does not stop the search; a missing directory and
  // empty entries are skipped; the build directory named twice is searched once.
  SearchPath path(tree.root() + ":/nonexistent/modvane::" + built + ":" + built + "/");

  KelTestModvane::Registry registry;
  KelTestModvane::loader().contextIs(&registry);
  U32 n = load();
  KelTestModvane::loader().contextIs(nullptr);

  EXPECT_EQ(n, 2u);
  EXPECT_EQ(registry.names, (std::vector<std::string>{"a_first", "b_second"}));
  auto recs = traces_->records("Modvane");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, 0);
  EXPECT_NE(recs[0].text.find(tree.root() + "/KelTestModvane/0_broken.so"), std::string::npos) << recs[0].text;
  EXPECT_EQ(recs[1].level, 0);
  EXPECT_NE(recs[1].text.find("/KelTestModvane/c_broken.so"), std::string::npos) << recs[1].text;

  // Everything was tried: a second load registers nothing and traces nothing.
  KelTestModvane::Registry again;
  KelTestModvane::loader().contextIs(&again);
  EXPECT_EQ(load(), 0u);
  KelTestModvane::loader().contextIs(nullptr);
  EXPECT_TRUE(again.names.empty());
  EXPECT_EQ(traces_->records("Modvane").size(), 2u);
}

TEST_F(ModvaneTest, MissingDirectoriesAndAnEmptyPathLoadNothing) {
  for (char const* value : {"/nonexistent/modvane", "", ":::", "/dev/null"}) {
    SCOPED_TRACE(value);
    SearchPath path(value);
    EXPECT_EQ(load(), 0u);
  }
  EXPECT_TRUE(traces_->records("Modvane").empty());
}

// Anybody could have put what lies in a folder, or a file, that others may write to.
TEST_F(ModvaneTest, FoldersAndFilesOthersMayWriteAreNotLoaded) {
  std::string const plugin = std::string(KELTEST_MODVANE_DIR) + "/KelTestModvane/a_first.so";
  struct Case {
    char const* name;
    mode_t folder;
    mode_t file;
  } const cases[] = {
      {"folder writable by others", 0777, 0644},
      {"sticky folder writable by others", 01777, 0644},
      {"file writable by others", 0755, 0666},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    ASSERT_FALSE(tree.root().empty());
    std::string const dir = tree.root() + "/KelTestModvane";
    tree.dirIs("KelTestModvane");
    fs::copy_file(plugin, dir + "/a_copy.so");
    ASSERT_EQ(::chmod((dir + "/a_copy.so").c_str(), c.file), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.folder), 0);
    SearchPath path(tree.root());
    KelTestModvane::Registry registry;
    KelTestModvane::loader().contextIs(&registry);
    EXPECT_EQ(load(), 0u);
    KelTestModvane::loader().contextIs(nullptr);
    EXPECT_TRUE(registry.names.empty());
    EXPECT_TRUE(traces_->contains("Modvane", "is writable by others"));
    traces_->clear();
  }
}

// A setuid or file-capability program must not let its caller choose the code it loads or a
// file it writes: MODVANE_PATH and KEL_TRACE_FILE are ignored under secure execution. A copy
// of a program that loads the test plug-ins and traces a line runs as nobody, plain and then
// with a file capability.
TEST(SecureExecutionTest, FileCapabilityProgramIgnoresPluginPathAndTraceFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file capability and run as nobody";
  if (!KelTest::shell("command -v setcap && command -v setpriv")) GTEST_SKIP() << "setcap or setpriv is missing";
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  std::string const root = tree.root();
  std::string const probe = root + "/probe";
  std::string const out = root + "/out";
  fs::copy_file(KELTEST_SECURE_PROBE, probe);
  tree.dirIs("out");
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);  // nobody writes the trace there
  struct Case {
    char const* name;
    bool capability;
    char const* loaded;
    bool traced;
  } const cases[] = {
      {"plain", false, "2\n", true},
      {"file capability", true, "0\n", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const trace = out + "/" + (c.capability ? "secure" : "plain") + ".trace";
    std::string text;
    if (c.capability) {
      ASSERT_TRUE(KelTest::shell("setcap cap_net_raw+ep " + probe, &text)) << text;
    }
    // The sanitizers' leak check cannot stop the threads of a process that may not be traced.
    std::string const cmd = "MODVANE_PATH=" + std::string(KELTEST_MODVANE_DIR) + " KEL_TRACE='*' KEL_TRACE_FILE=" +
                            trace + " ASAN_OPTIONS=detect_leaks=0 setpriv --reuid=65534 --regid=65534 --clear-groups " +
                            probe + " 2>/dev/null";
    ASSERT_TRUE(KelTest::shell(cmd, &text)) << text;
    EXPECT_EQ(text, c.loaded);
    EXPECT_EQ(fs::exists(trace), c.traced);
  }
}

// The trace file is opened without following a link, so a name planted as a symlink cannot aim
// the trace at another file (nor create one), and its descriptor does not pass into a program
// the process runs. The probe traces one line, then execs ls on its own descriptors.
TEST(TraceFileTest, ALinkIsRefusedAndTheFileIsClosedOnExec) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  std::string const root = tree.root();
  tree.fileIs("kept", "");
  fs::create_symlink(root + "/kept", root + "/toKept");
  fs::create_symlink(root + "/made", root + "/toMade");  // dangling: O_CREAT alone would make it
  struct Case {
    char const* name;
    char const* traceFile;
    char const* reached;  // the file a followed name would write
    bool written;
  } const cases[] = {
      {"plain file", "plain.trace", "plain.trace", true},
      {"link to a file", "toKept", "kept", false},
      {"dangling link", "toMade", "made", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const trace = root + "/" + c.traceFile;
    std::string text;
    std::string const cmd = "KEL_TRACE='*' KEL_TRACE_FILE=" + trace + " " + KELTEST_SECURE_PROBE +
                            " ls -l /proc/self/fd";
    ASSERT_TRUE(KelTest::shell(cmd, &text)) << text;
    std::ifstream in(root + "/" + c.reached);
    std::string const written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.written)
      EXPECT_NE(written.find("SecureProbe/0 main: loaded"), std::string::npos) << written;
    else
      EXPECT_EQ(written, "");
    EXPECT_NE(text.find(" -> /proc/"), std::string::npos) << text;  // the listing ran
    EXPECT_EQ(text.find(root), std::string::npos) << text;
  }
}

}  // namespace
