#pragma once
// Shared memory in tests: a Quib root of the test's own, so that no table or region of one
// test is seen by another, and an empty mount table.
#include <Kel/String8.h>

#include <functional>
#include <string>

namespace KelTest {

// RAII: a fresh root folder below the program's root ($QUIB_DIR, else the default) and an
// empty KelDrumo mount table; at its end the folder and everything in it go, the root is
// what it was and the mount table is empty again. Children given QUIB_DIR=root() share it.
class ShmSandbox {
 public:
  ShmSandbox();
  ~ShmSandbox();
  ShmSandbox(ShmSandbox const&) = delete;
  ShmSandbox& operator=(ShmSandbox const&) = delete;
  Kel::String8 const& root() const noexcept { return root_; }

 private:
  Kel::String8 previous_;
  Kel::String8 root_;
};

// The text of the Fenna::AssertException f throws, or "" when it throws none (how the safe
// forms of a table fail after a corruption).
std::string assertText(std::function<void()> const& f);

}  // namespace KelTest
