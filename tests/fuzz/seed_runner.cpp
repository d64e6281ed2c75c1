// Runs a fuzz target over inputs kept on disk: every regular file of each folder named on the
// command line (or the file itself), in name order, as libFuzzer would run it on a corpus. A
// folder with no file in it is an error, so that a target whose seeds went missing doesn't pass
// by testing nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool inputs_of(const fs::path& place, std::vector<fs::path>& out) {
  std::error_code error;
  if (fs::is_regular_file(place, error)) {
    out.push_back(place);
    return true;
  }
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(place, error)) {
    if (entry.is_regular_file()) {
      found.push_back(entry.path());
    }
  }
  if (error || found.empty()) {
    std::fprintf(stderr, "%s: no inputs%s%s\n", place.c_str(), error ? ": " : "",
                 error ? error.message().c_str() : "");
    return false;
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!inputs_of(argv[i], inputs)) {
      return 1;
    }
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "%s: can't read\n", path.c_str());
      return 1;
    }
    // A copy of exactly the input's size, so that a read past its end is one the sanitizers see.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("%zu inputs ran\n", inputs.size());
  return 0;
}
