// Feeds each file named on the command line, or found in a directory named there, to
// LLVMFuzzerTestOneInput once, as libFuzzer does with a corpus: a main for builds without
// libFuzzer, so that every committed input runs as an ordinary test in every configuration. A
// harness that finds a fault aborts; a replay that finds no input fails too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length);

namespace {

// The input in a heap block of exactly its length, so that a sanitizer sees any read past it.
bool Replay(const std::filesystem::path& input) {
  std::error_code error;
  const auto length = static_cast<std::size_t>(std::filesystem::file_size(input, error));
  std::ifstream file(input, std::ios::binary);
  if (error || !file) {
    std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
    return false;
  }
  auto bytes = std::make_unique<std::uint8_t[]>(length);
  file.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(length));
  if (static_cast<std::size_t>(file.gcount()) != length) {
    std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
    return false;
  }
  std::printf("%s\n", input.filename().string().c_str());
  std::fflush(stdout);  // names the input before a harness that aborts on it
  LLVMFuzzerTestOneInput(bytes.get(), length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path named(argv[i]);
    if (std::filesystem::is_directory(named)) {
      for (const auto& entry : std::filesystem::directory_iterator(named)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(named);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no input to replay\n");
    return 1;
  }
  for (const auto& input : inputs) {
    if (!Replay(input)) return 1;
  }
  std::printf("inputs replayed: %zu\n", inputs.size());
  return 0;
}
