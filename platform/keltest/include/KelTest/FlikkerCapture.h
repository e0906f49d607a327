#pragma once
// Flikker rings for tests: while one is alive the rings are open in memory, emptied at its
// start; at its end they are closed and emptied. A test of what is written while no file is
// open calls Flikker::close() itself.
#include <Flikker/Flikker.h>

#include <string_view>
#include <vector>

namespace KelTest {

class FlikkerCapture {
 public:
  FlikkerCapture();
  ~FlikkerCapture();
  FlikkerCapture(FlikkerCapture const&) = delete;
  FlikkerCapture& operator=(FlikkerCapture const&) = delete;
  std::vector<Flikker::Record> records(int level) const { return Flikker::ring(level); }
  std::vector<Kel::String8> texts(int level) const;
  U32 count(int level, std::string_view textPrefix = {}) const;
  bool contains(int level, std::string_view text) const;  // a record containing text
  U32 countAll() const;  // records of every level
  void clear() { Flikker::ringsDelAll(); }
};

}  // namespace KelTest
