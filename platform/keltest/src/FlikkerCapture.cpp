/*
 * Empties the shared rings when constructed and again when destroyed, so the queries see only what
 * was recorded in between. Each query reads the ring of its level anew.
 */
#include <KelTest/FlikkerCapture.h>

namespace KelTest {

FlikkerCapture::FlikkerCapture() {
  Flikker::ringsDelAll();
  Flikker::openIs("");
}

FlikkerCapture::~FlikkerCapture() {
  Flikker::close();
  Flikker::ringsDelAll();
}

std::vector<Kel::String8> FlikkerCapture::texts(int level) const {
  std::vector<Kel::String8> out;
  for (auto& r : Flikker::ring(level)) out.push_back(std::move(r.text));
  return out;
}

// An empty prefix counts every record; a text shorter than the prefix is compared whole and never
// matches.
U32 FlikkerCapture::count(int level, std::string_view prefix) const {
  U32 n = 0;
  for (auto& r : Flikker::ring(level))
    if (std::string_view(r.text).substr(0, prefix.size()) == prefix) ++n;
  return n;
}

bool FlikkerCapture::contains(int level, std::string_view text) const {
  for (auto& r : Flikker::ring(level))
    if (r.text.find(text) != std::string::npos) return true;
  return false;
}

U32 FlikkerCapture::countAll() const {
  U32 n = 0;
  for (int l = 0; l < Flikker::levels; ++l) n += U32(Flikker::ring(l).size());
  return n;
}

}  // namespace KelTest
