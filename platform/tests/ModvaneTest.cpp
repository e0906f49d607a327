#include <KelTest/Fixture.h>
#include <Modvane/Loader.h>

#include "plugins/KelTestModvane.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace
