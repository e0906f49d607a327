// The Manager's set-up opens two routing-netlink sockets; running out of descriptors at either
// throws the step's own text ("socket", then "socket 2") and leaves nothing open.
#include "MirrorTestSupport.h"

#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

class MirrorSetUpTextTest : public MirrorTest::MirrorFixture {};

// From now on only the n lowest free descriptor numbers can be given out; the limit it
// replaced is left in `old`.
bool leaveFree(int n, rlimit* old) {
  std::vector<int> lowest;
  for (int i = 0; i < n; ++i) lowest.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (int fd : lowest)
    if (fd < 0 || ::close(fd) != 0) return false;
  int const probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest when n is 0
  if (probe < 0 || ::close(probe) != 0) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  *old = limit;
  limit.rlim_cur = rlim_t(n ? lowest.back() + 1 : probe);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// With ever more descriptors to spare, each child's set-up stops one step later, until it
// opens: the steps it stopped at come in their order, the first socket before the second.
TEST_F(MirrorSetUpTextTest, TooFewDescriptorsNameTheSocketThatFailed) {
  std::string const& ns = filledNs({});
  enum Outcome { opened, socket1, socket2, otherText, otherErrno, leaked, setUpFailed };
  std::vector<int> steps;
  bool opens = false;
  for (int n = 0; n <= 16 && !opens; ++n) {
    SCOPED_TRACE(n);
    int const outcome = KelTest::inChild([&] {
      int const open = KelTest::openDescriptors();
      rlimit old{};
      if (!leaveFree(n, &old)) return int(setUpFailed);
      try {
        make(ns);
        return int(opened);
      } catch (Kel::ErrnoException const& e) {
        if (e.errnoValue() != EMFILE) return int(otherErrno);
        if (::setrlimit(RLIMIT_NOFILE, &old) != 0) return int(setUpFailed);  // the count needs one
        if (mgr_ || KelTest::openDescriptors() != open) return int(leaked);
        if (e.text() == "socket") return int(socket1);
        return int(e.text() == "socket 2" ? socket2 : otherText);
      }
    });
    ASSERT_NE(outcome, setUpFailed);
    EXPECT_NE(outcome, otherErrno);
    EXPECT_NE(outcome, leaked);
    opens = outcome == opened;
    if (!opens && (steps.empty() || steps.back() != outcome)) steps.push_back(outcome);
  }
  EXPECT_TRUE(opens);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], socket1);
  EXPECT_EQ(steps[1], socket2);
}

}  // namespace
