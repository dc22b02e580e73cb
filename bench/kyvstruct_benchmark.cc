// `kyvstruct check` on a 1 GiB block beside `cksum` on the same file, and `kyvstruct scan` on
// images of the patterns of docs/scan.md, each run as a process of its own on a file in the page
// cache, with the peak memory each takes. The files are made once per run in $TMPDIR (or /tmp)
// and removed at exit. The scan rows run pinned with taskset: one core, or the first eight for
// --jobs 8; their time over that of the check row (one CRC pass over 1 GiB) is `crc_passes`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::uint64_t kBlockSize = std::uint64_t{1} << 30;

struct Usage {
  double seconds;
  long peakKiB;
};

// Runs `words` with standard output discarded; throws unless it exits with 0 (or, for a scan,
// with 1: nothing found).
Usage RunProcess(std::vector<std::string> words, bool scan = false) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + words[0]);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) > (scan ? 1 : 0)) {
    throw std::runtime_error(words[0] + " failed");
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss};
}

std::vector<std::string> gMadeFiles;

void RemoveMadeFiles() {
  for (const std::string& path : gMadeFiles) std::remove(path.c_str());
}

// A new empty file, removed at exit.
std::string NewFile() {
  const char* directory = std::getenv("TMPDIR");
  std::string pattern =
      std::string(directory != nullptr ? directory : "/tmp") + "/kyvstruct-benchmark-XXXXXX";
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) throw std::runtime_error("cannot make a file in " + pattern);
  close(descriptor);
  if (gMadeFiles.empty()) std::atexit(RemoveMadeFiles);
  gMadeFiles.push_back(pattern);
  return pattern;
}

std::string gBlockPath;

const std::string& BlockPath() {
  if (gBlockPath.empty()) {
    gBlockPath = NewFile();
    RunProcess({KYVSTRUCT_PATH, "create", "--force", "--type", "0x80000042", "--size",
                std::to_string(kBlockSize), gBlockPath});
  }
  return gBlockPath;
}

// The images of docs/scan.md's figures.
enum class Pattern { kRandom, kWord, kSmallBlockHeaders, kHeaderEvery64 };

// Fills `words` with the pattern, from the xorshift generator's state `state`.
void FillWith(Pattern pattern, std::vector<std::uint64_t>& words, std::uint64_t& state) {
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    switch (pattern) {
      case Pattern::kRandom:
        words[i] = next();
        break;
      case Pattern::kWord:  // 0x00100000 repeated
        words[i] = 0x0010000000100000;
        break;
      case Pattern::kSmallBlockHeaders:  // {48, 0x80000001} repeated
        words[i] = 0x8000000100000030;
        break;
      case Pattern::kHeaderEvery64: {
        // Random, but every 64 bytes a header whose size (up to 64 KiB) its trailer copy repeats.
        words[i] = next();
        break;
      }
    }
  }
}

// Writes an image of `length` bytes of `pattern`; answers its path.
std::string MakeImage(Pattern pattern, std::uint64_t length) {
  const std::string path = NewFile();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  std::vector<std::uint64_t> words(std::size_t{1} << 20);  // 8 MiB at a time
  std::uint64_t state = 0x9E3779B97F4A7C15;
  for (std::uint64_t written = 0; written < length; written += words.size() * 8) {
    FillWith(pattern, words, state);
    if (pattern == Pattern::kHeaderEvery64) {
      // A size that is a multiple of 8 up to 64 KiB at each 64th byte, and at the place its
      // trailer copy would be, the same size: a candidate the CRC must decide.
      unsigned char* bytes = reinterpret_cast<unsigned char*>(words.data());
      const std::size_t room = words.size() * 8;
      for (std::size_t at = 0; at + 8 <= room; at += 64) {
        const std::uint32_t size = 48 + static_cast<std::uint32_t>(words[at / 8] % 8186) * 8;
        std::memcpy(bytes + at, &size, 4);
        if (at + size <= room) std::memcpy(bytes + at + size - 8, &size, 4);
      }
    }
    if (std::fwrite(words.data(), 8, words.size(), file) != words.size()) {
      throw std::runtime_error("cannot write " + path);
    }
  }
  if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
  return path;
}

// `kyvstruct scan` of an image of `pattern`, pinned to `cores` with --jobs of as many.
void ScanOfAnImage(benchmark::State& state, Pattern pattern, std::uint64_t length,
                   const char* cores, const char* jobs) {
  const std::string image = MakeImage(pattern, length);
  // The CRC pass the scan is measured in: the check row's work, on the same core.
  const std::vector<std::string> check = {"taskset",      "-c",    "0",
                                          KYVSTRUCT_PATH, "check", BlockPath()};
  RunProcess(check);
  double crcSeconds = RunProcess(check).seconds;
  const std::vector<std::string> scan = {"taskset", "-c",     cores, KYVSTRUCT_PATH,
                                         "scan",    "--jobs", jobs,  image};
  RunProcess(scan, true);  // the image in the page cache
  long peakKiB = 0;
  double scanSeconds = 0;
  for (auto _ : state) {
    const Usage usage = RunProcess(scan, true);
    state.SetIterationTime(usage.seconds);
    scanSeconds += usage.seconds;
    peakKiB = std::max(peakKiB, usage.peakKiB);
    crcSeconds = std::min(crcSeconds, RunProcess(check).seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
  // The scan's time over that of CRC passes over the whole image, at the check row's speed.
  state.counters["crc_passes"] =
      scanSeconds / static_cast<double>(state.iterations()) /
      (crcSeconds * static_cast<double>(length) / static_cast<double>(kBlockSize));
  std::remove(image.c_str());
}

void ProcessOnTheBlock(benchmark::State& state, std::vector<std::string> words) {
  words.push_back(BlockPath());
  RunProcess(words);  // the file in the page cache, the program loaded
  long peakKiB = 0;
  for (auto _ : state) {
    const Usage usage = RunProcess(words);
    state.SetIterationTime(usage.seconds);
    peakKiB = std::max(peakKiB, usage.peakKiB);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockSize));
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
}

BENCHMARK_CAPTURE(ProcessOnTheBlock, kyvstruct_check, {KYVSTRUCT_PATH, "check"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(ProcessOnTheBlock, cksum, {"cksum"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// 1 GiB of random bytes on one core and on eight: the ratio of the two rows is the jobs' gain.
BENCHMARK_CAPTURE(ScanOfAnImage, scan_random_1GiB_1_core, Pattern::kRandom, kGiB, "0", "1")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(ScanOfAnImage, scan_random_1GiB_8_cores, Pattern::kRandom, kGiB, "0-7", "8")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(ScanOfAnImage, scan_random_4GiB_1_core, Pattern::kRandom, 4 * kGiB, "0", "1")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(ScanOfAnImage, scan_word_1GiB_1_core, Pattern::kWord, kGiB, "0", "1")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(ScanOfAnImage, scan_small_block_headers_1GiB_1_core, Pattern::kSmallBlockHeaders,
                  kGiB, "0", "1")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(ScanOfAnImage, scan_header_every_64_bytes_1GiB_1_core, Pattern::kHeaderEvery64,
                  kGiB, "0", "1")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
