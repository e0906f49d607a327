// Runs a fuzz target once over every input file found in the directories (or files) given
// on the command line, so that seed corpora and old findings replay as plain tests in
// builds without libFuzzer. A finding shows as a crash, a sanitizer report or an escaped
// exception, after the line naming the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size);

namespace {

namespace fs = std::filesystem;

void replay(fs::path const& file) {
  std::fprintf(stderr, "replay %s\n", file.c_str());
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    std::exit(2);
  }
  // A copy of exactly the input's size, so that reads beyond it are caught as under the fuzzer.
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path const arg(argv[i]);
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
      replay(arg);
      ++count;
      continue;
    }
    if (!fs::is_directory(arg, ec)) {
      std::fprintf(stderr, "no such input directory or file: %s\n", argv[i]);
      return 2;
    }
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(arg)) {
      // Dot files (.gitkeep) keep empty folders in git; they are not inputs.
      if (entry.is_regular_file() && entry.path().filename().native()[0] != '.') files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (auto const& f : files) replay(f);
    count += files.size();
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
