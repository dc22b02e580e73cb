// `kyvstruct check` on a 1 GiB block beside `cksum` on the same file, each run as a process of its
// own on a file in the page cache, with the peak memory either takes. The block is made once per
// run in $TMPDIR (or /tmp) and removed at exit.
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

// Runs `words` with standard output discarded; throws unless it exits with 0.
Usage RunProcess(std::vector<std::string> words) {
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
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(words[0] + " failed");
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss};
}

std::string gBlockPath;

void RemoveBlock() { std::remove(gBlockPath.c_str()); }

const std::string& BlockPath() {
  if (gBlockPath.empty()) {
    const char* directory = std::getenv("TMPDIR");
    std::string pattern =
        std::string(directory != nullptr ? directory : "/tmp") + "/kyvstruct-benchmark-XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) throw std::runtime_error("cannot make a file in " + pattern);
    close(descriptor);
    gBlockPath = pattern;
    std::atexit(RemoveBlock);
    RunProcess({KYVSTRUCT_PATH, "create", "--force", "--type", "0x80000042", "--size",
                std::to_string(kBlockSize), gBlockPath});
  }
  return gBlockPath;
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

}  // namespace
