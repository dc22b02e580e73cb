// scan, extract and --offset on images that hold blocks among other bytes.
#include <sched.h>
#include <sys/sysmacros.h>

#include <array>
#include <functional>

#include "support/sanitizers.h"
#include "tools/kyvstruct/tool_test.h"

namespace kyv::kyvstruct {
namespace {

// An image of random bytes with sealed blocks in it: one at 24, one nested in its payload at 88,
// one at 400 and one ending at the image's last byte.
Block ImageWithBlocks() {
  Block image(4096);
  std::uint32_t value = 12345;
  for (auto& byte : image) {
    value = value * 1103515245 + 12345;
    byte = std::byte(value >> 24);
  }
  auto plant = [&image](std::size_t offset, std::uint32_t size) {
    const Block block = SealedByHand(size);
    std::copy(block.begin(), block.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  plant(88, 64);
  Block outer = SealedByHand(320);
  std::copy(image.begin() + 24, image.begin() + 24 + 320, outer.begin());
  kyv::testing::WriteLittleEndian32(outer, 0, 320);
  kyv::testing::WriteLittleEndian32(outer, 4, kyv::testing::HandSeal{}.type);
  kyv::testing::SealByHand(outer, 320);
  std::copy(outer.begin(), outer.end(), image.begin() + 24);
  plant(400, 128);
  plant(4096 - 48, 48);
  return image;
}

TEST_F(KyvstructTest, ScanReportsEveryBlockAtItsOffsetAsTextOrJson) {
  WriteBlock("image", ImageWithBlocks());
  WriteBlock("empty", Block(1000, std::byte{0}));
  Result result = Run({"scan", "image", "empty"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out,
              MatchesRegex("image: offset 24: size 320, type 0x80000042, time [^,]+, machine "
                           "[0-9A-F:]{17}\n"
                           "image: offset 88: size 64, [^\n]+\n"
                           "image: offset 400: size 128, [^\n]+\n"
                           "image: offset 4048: size 48, [^\n]+\n"));
  EXPECT_EQ(result.err, "");

  result = Run({"scan", "--json", "--align", "8", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::uint64_t> offsets;
  std::size_t start = 0;
  for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const auto object = nlohmann::json::parse(result.out.substr(start, end - start));
    EXPECT_EQ(object.at("file"), "image");
    EXPECT_EQ(object.at("type"), "0x80000042");
    EXPECT_EQ(object.at("typeTopBitSet"), true);
    EXPECT_TRUE(object.at("machineId").is_string());
    EXPECT_TRUE(object.at("timeStamp").is_string());
    EXPECT_GE(object.at("size").get<std::uint32_t>(), 48u);
    offsets.push_back(object.at("offset").get<std::uint64_t>());
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{24, 88, 400, 4048}));

  WriteBlock("no bytes", Block{});
  for (const char* file : {"empty", "no bytes"}) {
    SCOPED_TRACE(file);
    result = Run({"scan", file});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }

  // U+DFFF's bytes are no UTF-8: the name is shown escaped, and the line says so.
  WriteBlock("\xED\xBF\xBF", ImageWithBlocks());
  result = Run({"scan", "--json", "\xED\xBF\xBF"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto first = nlohmann::json::parse(result.out.substr(0, result.out.find('\n')));
  EXPECT_EQ(first.at("file"), "\\xED\\xBF\\xBF");
  EXPECT_EQ(first.at("fileNameEscaped"), true);
}

// The hostile inputs: each failure names its image, the other images are still scanned, and any
// failure makes the status 2.
TEST_F(KyvstructTest, ScanFailuresNameTheImageAndExitWith2) {
  WriteBlock("image", ImageWithBlocks());
  fs::create_directory(Path("directory"));
  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {"a character device",
       {"scan", "/dev/zero", "image"},
       "/dev/zero: not a regular file, a pipe or a block device"},
      {"a directory", {"scan", "directory", "image"}, "directory: not a regular file"},
      {"a missing file", {"scan", "missing", "image"}, "missing: cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.out, HasSubstr("image: offset 4048: size 48"));
    EXPECT_THAT(result.err, MatchesRegex("kyvstruct: [^\n]+\n"));
    EXPECT_THAT(result.err, HasSubstr(c.error));
  }
  // A failure of the output ends the command, reported once, whatever the number of jobs, when
  // a piece's lines are written at its end or while it is searched (a block every 48 bytes).
  const Block block = SealedByHand(48);
  Block dense;
  for (int i = 0; i < 1 << 14; ++i) dense.insert(dense.end(), block.begin(), block.end());
  WriteBlock("dense", dense);
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"scan", "--jobs", "1", "image", "image"},
                                             {"scan", "--jobs", "3", "image", "image"},
                                             {"scan", "--jobs", "1", "dense", "dense"},
                                             {"scan", "--jobs", "3", "dense", "dense"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Result full = Run(arguments, {.standardOutput = "/dev/full"});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "kyvstruct: standard output: cannot write: No space left on device\n");
  }
}

// Whether a process maps `path`: its line in /proc/PID/maps ends with the name.
bool AnyProcessMaps(const fs::path& path) {
  std::string suffix = path.string();
  suffix.insert(suffix.begin(), ' ');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream maps(entry.path() / "maps");
    for (std::string line; std::getline(maps, line);) {
      if (line.size() >= suffix.size() && line.ends_with(suffix)) return true;
    }
  }
  return false;
}

// A file cut short while it is scanned makes the reads fault: a failure that names it, with one
// job or several. The file is cut once the tool has mapped it, however slowly the tool starts.
TEST_F(KyvstructTest, ScanOfAFileThatShrinksIsAnError) {
  // Every fourth offset a candidate of 1 MiB: the scan takes a while.
  const std::string words = [] {
    std::string text;
    for (int i = 0; i < 1 << 16; ++i) text.append("\x00\x00\x10\x00", 4);
    return text;
  }();
  const fs::path shrinking = fs::canonical(directory_) / "shrinking";
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    {
      std::ofstream stream(shrinking, std::ios::binary | std::ios::trunc);
      for (int i = 0; i < 256; ++i)
        stream.write(words.data(), static_cast<std::streamsize>(words.size()));
    }
    const pid_t cutter = ::fork();
    if (cutter == 0) {
      for (int i = 0; i < 60000 && !AnyProcessMaps(shrinking); ++i) ::usleep(500);
      ::_exit(::truncate(shrinking.c_str(), 1 << 20) == 0 ? 0 : 1);
    }
    // The address sanitizer would take the fault for its own.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const Result result =
        Run({"scan", "--jobs", jobs, "shrinking"},
            {.environment = {std::string("ASAN_OPTIONS=") +
                             (sanitizerOptions != nullptr ? sanitizerOptions : "") +
                             ":handle_sigbus=0"}});
    int status = 0;
    ASSERT_EQ(::waitpid(cutter, &status, 0), cutter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "kyvstruct: shrinking: cannot read: the file shrank while being read\n");
  }
}

// Whether process `pid` has a handler for each signal the tool dies of: it is past its start.
bool CatchesTheFourSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const std::uint64_t caught = std::stoull(line.substr(7), nullptr, 16);
    return std::ranges::all_of(std::array{SIGINT, SIGTERM, SIGHUP, SIGQUIT},
                               [caught](int signal) { return (caught >> (signal - 1) & 1) != 0; });
  }
  return false;
}

// Whether process `pid` has the file at `path` open.
bool HasOpen(pid_t pid, const fs::path& path) {
  std::error_code error;
  const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(descriptors, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    if (fs::read_symlink(it->path(), unreadable) == path) return true;
  }
  return false;
}

// Starts the tool in `directory` with the four signals at their default, as a shell started in
// the foreground leaves them, standard output to `out` and standard error to `errors`.
pid_t StartTool(const fs::path& directory, const std::vector<std::string>& arguments,
                const fs::path& out, const fs::path& errors) {
  std::vector<std::string> words{KYVSTRUCT_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const pid_t child = ::fork();
  if (child == 0) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output < 0 || error < 0 || ::dup2(output, 1) < 0 || ::dup2(error, 2) < 0 ||
        ::chdir(directory.c_str()) != 0) {
      ::_exit(127);
    }
    ExecWords(words);
  }
  return child;
}

// MiB of candidates whose search lasts long enough to be interrupted (less where the build is
// not optimised, and searches them far more slowly).
#ifdef NDEBUG
constexpr int kSlowSearchMiB = 16;
#else
constexpr int kSlowSearchMiB = 2;
#endif

// A scan in the middle of an image, and a command that waits for a FIFO to open or to give more
// bytes, each die of the signal that interrupts them, at their next safe point: the scan before
// it reaches the block at the image's end, the extraction before it makes any file.
TEST_F(KyvstructTest, EachOfTheFourSignalsEndsAScanOrAReadAndTheToolDiesOfIt) {
  // A handler runs only at its next intercepted call, after the block is found.
  if constexpr (kyv::testing::kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer delivers signals late";
  {
    // Every fourth offset a candidate of 1 MiB, whose search takes a while: "short" is that
    // alone, one piece; "slow" is that, then zeros past its first piece of 64 MiB to a block at
    // its end, which a scan run to its end reports.
    std::string words;
    for (int i = 0; i < 1 << 16; ++i) words.append("\x00\x00\x10\x00", 4);
    std::ofstream onePiece(Path("short"), std::ios::binary);
    std::ofstream stream(Path("slow"), std::ios::binary);
    for (int i = 0; i < 4 * kSlowSearchMiB; ++i) {
      onePiece.write(words.data(), static_cast<std::streamsize>(words.size()));
      stream.write(words.data(), static_cast<std::streamsize>(words.size()));
    }
    const Block last = SealedByHand(48);
    stream.seekp((std::streamoff{128} << 20) - 48);
    stream.write(reinterpret_cast<const char*>(last.data()), 48);
  }
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string opened;  // the input the tool has open when signalled; none: it waits to open
  } cases[] = {
      {"scan with one job", {"scan", "--jobs", "1", "slow"}, "slow"},
      {"scan with two jobs", {"scan", "--jobs", "2", "slow"}, "slow"},
      // The search of its only piece is the scan's last step.
      {"scan with one job of one piece", {"scan", "--jobs", "1", "short"}, "short"},
      {"check waiting for a writer", {"check", "fifo"}, ""},
      {"check waiting for more bytes", {"check", "fifo"}, "fifo"},
      {"inspect --offset waiting for a writer", {"inspect", "--offset", "0", "fifo"}, ""},
      {"extract waiting for a writer", {"extract", "fifo", "out"}, ""},
      {"extract waiting for more bytes", {"extract", "fifo", "out"}, "fifo"},
  };
  const fs::path out = directory_.string() + ".out";
  const fs::path errors = directory_.string() + ".err";
  for (const Case& c : cases) {
    // The emulator does not cut short an open of a FIFO that waits for its writer.
    if (KYV_TOOL_EMULATED && c.opened.empty()) continue;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(c.name + ", " + ::strsignal(signal));
      // A writer that gave part of a block and holds the FIFO open.
      const int writer = c.opened == "fifo" ? ::open(Path("fifo").c_str(), O_RDWR) : -1;
      if (writer >= 0) {
        ASSERT_EQ(::write(writer, "\x40\x00\x00\x00", 4), 4);
      }
      const pid_t tool = StartTool(directory_, c.arguments, out, errors);
      const fs::path opened = c.opened.empty() ? fs::path() : fs::canonical(Path(c.opened));
      for (int i = 0;
           i < 10000 && !(CatchesTheFourSignals(tool) && (opened.empty() || HasOpen(tool, opened)));
           ++i) {
        ::usleep(1000);
      }
      if (c.opened.empty() || c.opened == "fifo") ::usleep(100000);  // on to the call that waits
      int status = 0;
      ASSERT_EQ(::waitpid(tool, &status, WNOHANG), 0) << "ended before the signal: " << status;
      ::kill(tool, signal);
      int waited = 0;
      for (; waited < 30000 && ::waitpid(tool, &status, WNOHANG) == 0; ++waited) ::usleep(1000);
      if (waited == 30000) {
        ::kill(tool, SIGKILL);
        ::waitpid(tool, &status, 0);
        ADD_FAILURE() << "still running after the signal";
      }
      if (writer >= 0) ::close(writer);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
      EXPECT_EQ(ReadText(out), "");
      // Nothing from the tool (an emulator may report the signal itself).
      EXPECT_THAT(ReadText(errors), ::testing::Not(HasSubstr("kyvstruct:")));
      EXPECT_EQ(Names(), (std::vector<std::string>{"fifo", "short", "slow"}));
    }
  }
  fs::remove(out);
  fs::remove(errors);
}

TEST_F(KyvstructTest, ExtractWritesThePayloadOrTheBlockOfAValidBlock) {
  const Block image = ImageWithBlocks();
  WriteBlock("image", image);
  auto bytes = [&image](std::size_t from, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(image.data()) + from, length);
  };
  Result result = Run({"extract", "--offset", "88", "image", "payload"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadText(Path("payload")), bytes(88 + 40, 64 - 48));
  result = Run({"extract", "--offset", "0x190", "--block", "image", "block"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadText(Path("block")), bytes(400, 128));
  result = Run({"extract", "--offset", "24", "image", "-"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, bytes(24 + 40, 320 - 48));
  result = Run({"extract", "--offset", "24", "--block", "image"});
  EXPECT_EQ(result.out, bytes(24, 320));

  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* error;
  } refusals[] = {
      {"no block at the offset",
       {"extract", "--offset", "25", "image", "out"},
       1,
       "image: offset 25: invalid: "},
      {"no block at offset 0", {"extract", "image", "out"}, 1, "image: offset 0: invalid: "},
      {"beyond the end", {"extract", "--offset", "5000", "image", "out"}, 1, "lies beyond the end"},
      {"into a directory", {"extract", "--offset", "88", "image", "."}, 2, "not a regular file"},
      {"into /dev/full", {"extract", "--offset", "88", "image", "/dev/full"}, 2, "/dev/full"},
      {"a 48-byte block",
       {"extract", "--offset", "4048", "image", "out"},
       2,
       "out: the block at offset 4048 of image has an empty payload; not written"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    result = Run(c.arguments);
    EXPECT_EQ(result.status, c.status);
    ExpectOneErrorLine(result, c.error);
  }
  EXPECT_FALSE(fs::exists(Path("out")));
  result = Run({"extract", "--offset", "88", "image"}, {.standardOutput = "/dev/full"});
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("No space left on device"));
}

TEST_F(KyvstructTest, CheckAndInspectLookAtTheBlockAtAnOffset) {
  WriteBlock("image", ImageWithBlocks());
  Result result = Run({"check", "--offset", "88", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "image: offset 88: valid\n");
  result = Run({"check", "--offset", "89", "image"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, MatchesRegex("image: offset 89: invalid: [^\n]+\n"));
  // Near and at the end, each its own reason; 40 bytes hold the header, which inspect shows.
  const struct {
    const char* offset;
    const char* line;
  } ends[] = {
      {"4095", "image: offset 4095: invalid: fewer than 48 bytes from offset 4095 (1 bytes)\n"},
      {"4056", "image: offset 4056: invalid: fewer than 48 bytes from offset 4056 (40 bytes)\n"},
      {"4096", "image: offset 4096: invalid: offset 4096 is the end of the file (4096 bytes)\n"},
      {"4097",
       "image: offset 4097: invalid: offset 4097 lies beyond the end of the file (4096 bytes)\n"},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.offset);
    result = Run({"check", "--offset", end.offset, "image"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, end.line);
  }
  result = Run({"inspect", "--json", "--offset", "4056", "image"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(nlohmann::json::parse(result.out).at("size").is_number());
  result = Run({"inspect", "--json", "--offset", "4057", "image"});
  EXPECT_TRUE(nlohmann::json::parse(result.out).at("size").is_null());

  result = Run({"inspect", "--offset", "400", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("offset:       400\nsize:         128\n"));
  EXPECT_THAT(result.out, HasSubstr("verdict:      valid\n"));
  result = Run({"inspect", "--json", "--offset", "4048", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto object = nlohmann::json::parse(result.out);
  EXPECT_EQ(object.at("offset"), 4048);
  EXPECT_EQ(object.at("size"), 48);
  EXPECT_EQ(object.at("valid"), true);
  // The CRC computed over the block is the one its trailer holds.
  const Block image = ImageWithBlocks();
  char stored[16];
  std::snprintf(stored, sizeof stored, "0x%08X", ReadLittleEndian32(image, 4096 - 4));
  EXPECT_EQ(object.at("storedCrc"), stored);
  EXPECT_EQ(object.at("computedCrc"), stored);
  result = Run({"inspect", "--offset", "4048", "image"});
  EXPECT_THAT(result.out, HasSubstr(std::string("stored CRC:   ") + stored +
                                    "\ncomputed CRC: " + stored + "\n"));
}

// Starts a process whose /proc/PID/cmdline holds `bytes` from offset `at` on (its arguments are
// the pieces between the zero bytes), and that waits to be ended.
pid_t StartWithCommandLine(const Block& bytes, std::size_t at) {
  std::vector<std::string> words{"sh", "-c", "sleep 60"};
  const std::size_t held = 3 + 3 + 9;  // "sh", "-c", "sleep 60", each with its zero
  words.push_back(std::string(at - held - 1, 'x'));
  std::string piece;
  for (const std::byte byte : bytes) {
    if (byte == std::byte{0}) {
      words.push_back(piece);
      piece.clear();
    } else {
      piece += static_cast<char>(byte);
    }
  }
  words.push_back(piece);
  const pid_t child = ::fork();
  if (child == 0) {
    // A group of its own, ended as one; no output of the test's, which would be held open.
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv("/bin/sh", argv.data());
    ::_exit(127);
  }
  return child;
}

// Writes `bytes` into the FIFO at `path` from a process of its own.
pid_t Feed(const fs::path& path, const std::string& bytes, useconds_t delay = 0) {
  const pid_t feeder = ::fork();
  if (feeder == 0) {
    ::alarm(20);  // ends a writer the tool never reads from
    ::usleep(delay);
    const int fifo = ::open(path.c_str(), O_WRONLY);
    const bool written = fifo >= 0 && ::write(fifo, bytes.data(), bytes.size()) ==
                                          static_cast<ssize_t>(bytes.size());
    ::_exit(written ? 0 : 1);
  }
  return feeder;
}

std::string Text(const Block& block) {
  return std::string(reinterpret_cast<const char*>(block.data()), block.size());
}

// Inputs whose length the kernel does not tell (a FIFO, a pipe, a file of /proc) are read to
// their end by scan, extract and --offset, as by check.
TEST_F(KyvstructTest, ImagesOfUnknownLengthAreReadToTheirEnd) {
  const Block image = ImageWithBlocks();
  WriteBlock("image", image);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const Result scanned = Run({"scan", "image"});
  ASSERT_EQ(scanned.status, 0);
  auto renamed = [&scanned](const std::string& name) {
    std::string lines;
    std::size_t start = 0;
    for (std::size_t end; (end = scanned.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines += name + scanned.out.substr(start + 5, end + 1 - start - 5);
    }
    return lines;
  };
  const std::vector<std::string> pipe = {"sh", "-c", "cat image | \"$0\" \"$@\""};
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    bool fed;  // the image written into the FIFO
    std::vector<std::string> prefix;
    std::string out;
  };
  const Case cases[] = {
      {"scan of a FIFO", {"scan", "fifo"}, true, {}, renamed("fifo")},
      {"scan of a pipe", {"scan", "--jobs", "2", "/dev/stdin"}, false, pipe, renamed("/dev/stdin")},
      {"check --offset of a pipe",
       {"check", "--offset", "1000", "/dev/stdin"},
       false,
       pipe,
       "/dev/stdin: offset 1000: invalid: "},
      {"check --offset of a pipe",
       {"check", "--offset", "400", "/dev/stdin"},
       false,
       pipe,
       "/dev/stdin: offset 400: valid\n"},
      {"inspect --offset of a FIFO",
       {"inspect", "--offset", "88", "fifo"},
       true,
       {},
       "verdict:      valid"},
      {"extract from a FIFO",
       {"extract", "--offset", "88", "fifo", "-"},
       true,
       {},
       Text(image).substr(88 + 40, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t feeder = c.fed ? Feed(Path("fifo"), Text(image)) : -1;
    const Result result = Run(c.arguments, {.prefix = c.prefix});
    if (c.out.ends_with('\n') || c.name.starts_with("extract")) {
      EXPECT_EQ(result.out, c.out);
    } else {
      EXPECT_THAT(result.out, HasSubstr(c.out));
    }
    EXPECT_EQ(result.err, "");
    if (feeder > 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(feeder, &status, 0), feeder);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }

  // A file of /proc says it holds 0 bytes; it is read to its end.
  const Block block = SealedByHand(64);
  const pid_t holder = StartWithCommandLine(block, 39);
  const std::string cmdline = "/proc/" + std::to_string(holder) + "/cmdline";
  auto started = [&cmdline] {
    std::ifstream stream(cmdline, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(stream), {}};
    return text.find("xxx") != std::string::npos;
  };
  for (int i = 0; i < 5000 && !started(); ++i) ::usleep(1000);
  Result result = Run({"scan", cmdline});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, MatchesRegex(cmdline + ": offset 39: size 64, [^\n]+\n"));
  result = Run({"check", "--offset", "39", cmdline});
  EXPECT_EQ(result.out, cmdline + ": offset 39: valid\n");
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// A pipe longer than the 4 GiB any block may hold is refused, saying so, before more is read.
TEST_F(KyvstructTest, AnImagePipedBeyondFourGiBIsRefused) {
  std::ifstream meminfo("/proc/meminfo");
  std::uint64_t availableKiB = 0;
  for (std::string word; meminfo >> word;) {
    if (word == "MemAvailable:") meminfo >> availableKiB;
  }
  if (availableKiB < (std::uint64_t{8} << 20)) {
    GTEST_SKIP() << "needs 8 GiB of free memory to hold 4 GiB read from a pipe";
  }
  const Result result =
      Run({"scan", "/dev/stdin"},
          {.prefix = {"sh", "-c", "head -c 4294967297 /dev/zero | \"$0\" \"$@\""}});
  EXPECT_EQ(result.status, 2);
  ExpectOneErrorLine(result,
                     "/dev/stdin: holds more than 4 GiB, the most read from a pipe or a file that "
                     "does not tell its length");
}

// A sparse image a little over 4 GiB with one block past 2^32: every command that takes an
// offset finds the block at its 64-bit offset, and those that take one block file refuse it.
TEST_F(KyvstructTest, ImagesOver4GiBHoldBlocksAtOffsetsPast32Bits) {
  // Its shadow of every byte read would make the scan of 4 GiB take tens of GiB of memory.
  if constexpr (kyv::testing::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer keeps a shadow of every byte read";
  }
  constexpr std::uint64_t kOffset = (std::uint64_t{1} << 32) + 24;
  const Block block = SealedByHand(64);
  {
    const int file = ::open(Path("image").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0) << std::strerror(errno);
    const bool made = ::ftruncate(file, static_cast<off_t>(kOffset + 4096)) == 0 &&
                      ::pwrite(file, block.data(), block.size(), static_cast<off_t>(kOffset)) ==
                          static_cast<ssize_t>(block.size());
    const int error = errno;
    ::close(file);
    if (!made) GTEST_SKIP() << "no sparse file of 4 GiB here: " << std::strerror(error);
  }
  std::ofstream(Path("layout.json"))
      << R"({"format": "kyvstruct-layout", "version": 1, "name": "L", "type": 2147483714,
             "size": 64, "abi": "x", "fields": [{"name": "v", "offset": 40, "kind": "uint",
             "bits": 8}]})";

  Result result;
  // Every offset of 4 GiB takes an emulator too long; every eighth, below, finds the block too.
  if (!KYV_TOOL_EMULATED) {
    result = Run({"scan", "image"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, MatchesRegex("image: offset 4294967320: size 64, [^\n]+\n"));
  }
  result = Run({"scan", "--json", "--align", "8", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out).at("offset").get<std::uint64_t>(), kOffset);
  result = Run({"check", "--offset", "0x100000018", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "image: offset 4294967320: valid\n");
  result = Run({"inspect", "--json", "--offset", "4294967320", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto object = nlohmann::json::parse(result.out);
  EXPECT_EQ(object.at("offset").get<std::uint64_t>(), kOffset);
  EXPECT_EQ(object.at("fileLength").get<std::uint64_t>(), kOffset + 4096);
  EXPECT_EQ(object.at("valid"), true);
  result = Run({"get", "--layout", "layout.json", "--offset", "4294967320", "image", "v"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "40\n");  // the payload's first byte, numbered by its place
  result = Run({"extract", "--offset", "4294967320", "--block", "image", "out"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ReadBlock("out") == block);
  fs::remove(Path("out"));

  const std::vector<std::string> refused[] = {
      {"check", "image"},
      {"seal", "image"},
      {"copy", "image", "out"},
      {"create", "--type", kType, "--size", "64", "--payload", "image", "out"},
      {"show", "--layout", "layout.json", "image"},
      {"get", "--layout", "layout.json", "image", "v"},
      {"set", "--layout", "layout.json", "image", "v=1"},
  };
  for (const std::vector<std::string>& arguments : refused) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    result = Run(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kyvstruct: image: larger than 4 GiB\n");
  }
  EXPECT_EQ(fs::file_size(Path("image")), kOffset + 4096);
  EXPECT_EQ(Run({"check", "--offset", "4294967320", "image"}).status, 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"image", "layout.json"}));
}

// Looked at before it is opened: a device whose driver is missing would fail to open with
// ENXIO, and is refused for its type instead.
TEST_F(KyvstructTest, ADeviceIsRefusedBeforeItIsOpened) {
  if (::mknod(Path("device").c_str(), S_IFCHR | 0600, makedev(240, 199)) != 0) {
    GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
  }
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"scan", "device"},
                                             {"extract", "device", "out"},
                                             {"check", "--offset", "0", "device"},
                                             {"inspect", "--offset", "0", "device"}}) {
    SCOPED_TRACE(arguments[0]);
    const Result result = Run(arguments);
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, "device: not a regular file, a pipe or a block device");
  }
}

// Plants `block` at `offset` of `image`.
void Plant(Block& image, std::size_t offset, const Block& block) {
  std::copy(block.begin(), block.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Any number of jobs cuts the images into other pieces, yet writes the same lines in the same
// order: blocks that cross the pieces' boundaries (64 MiB with one job, a few MiB with more),
// a block just past 64 MiB at its own offset, several images and a failure among them.
TEST_F(KyvstructTest, ScanWritesTheSameForAnyNumberOfJobs) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  Block image(96 * kMiB, std::byte{0});
  // Blocks across the boundaries of 1 MiB, but where a block of 2 MiB crosses 64 MiB and ends
  // where a block of 48 bytes begins: at 8 bytes past 64 MiB.
  for (std::size_t boundary = kMiB; boundary < image.size(); boundary += kMiB) {
    if (boundary != 63 * kMiB && boundary != 64 * kMiB) {
      Plant(image, boundary - 24, SealedByHand(64));
    }
  }
  Plant(image, 62 * kMiB + 48, SealedByHand(2 * kMiB - 40));
  Plant(image, 67108872, SealedByHand(48));
  Plant(image, 96 * kMiB - 48, SealedByHand(48));
  WriteBlock("image", image);
  WriteBlock("small", ImageWithBlocks());
  // A block every 48 bytes: more lines in each piece than a job holds before it writes them.
  const Block block = SealedByHand(48);
  Block dense;
  for (std::size_t i = 0; i < 2 * kMiB / 48; ++i)
    dense.insert(dense.end(), block.begin(), block.end());
  WriteBlock("dense", dense);
  const std::vector<std::string> images = {"image", "dense", "small", "missing"};
  // Every block lies at a multiple of 8: --align 8 finds them all, with less work.
  std::vector<std::string> arguments = {"scan", "--align", "8", "--jobs", "1"};
  arguments.insert(arguments.end(), images.begin(), images.end());
  const Result one = Run(arguments);
  EXPECT_EQ(one.status, 2);
  EXPECT_EQ(one.err, "kyvstruct: missing: cannot open: No such file or directory\n");
  EXPECT_NE(one.out.find("\nimage: offset 65011760: size 2097112, "), std::string::npos);
  EXPECT_NE(one.out.find("\nimage: offset 67108872: size 48, "), std::string::npos);
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), (93 + 3) + 2 * kMiB / 48 + 4);
  for (const char* jobs : {"2", "3", "4", "5", "6", "7", "8"}) {
    SCOPED_TRACE(jobs);
    arguments[4] = jobs;
    const Result many = Run(arguments);
    EXPECT_EQ(many.status, 2);
    EXPECT_EQ(many.err, one.err);
    EXPECT_TRUE(many.out == one.out);
  }
  // At every offset, the same.
  EXPECT_TRUE(Run({"scan", "--jobs", "3", "dense", "small"}).out ==
              Run({"scan", "--jobs", "1", "--align", "8", "dense", "small"}).out);
  const Result json = Run({"scan", "--jobs", "1", "--json", "--align", "8", "image"});
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 93 + 3);
  EXPECT_TRUE(Run({"scan", "--jobs", "5", "--json", "--align", "8", "image"}).out == json.out);
  EXPECT_EQ(Run({"scan", "--jobs", "5", "--align", "16", "image"}).out,
            Run({"scan", "--jobs", "1", "--align", "16", "image"}).out);
}

// At most one image more than there are jobs is open at once: with as many descriptors as that
// and the three standard ones, many images are searched without one refused. A job keeps its last
// piece until it takes the next, so an image closed only with its piece would be one more for
// each job.
TEST_F(KyvstructTest, ScanOpensOneImageMoreThanThereAreJobs) {
  if (KYV_TOOL_EMULATED) GTEST_SKIP() << "the emulator holds descriptors of its own";
  if (kyv::testing::kAddressSanitizer || kyv::testing::kThreadSanitizer) {
    GTEST_SKIP() << "the sanitizers open descriptors of their own";
  }
  std::vector<std::string> images;
  for (int i = 0; i < 30; ++i) {
    images.push_back("image" + std::to_string(i));
    WriteBlock(images.back(), Block(100000, std::byte{0x5A}));
  }
  for (const int jobs : {2, 4}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    std::vector<std::string> arguments = {"scan", "--jobs", std::to_string(jobs)};
    arguments.insert(arguments.end(), images.begin(), images.end());
    // Only the standard descriptors are passed on (the test's own closed first), and as many
    // more as the images allowed open.
    const std::string limit = std::to_string(3 + jobs + 1);
    const Result result =
        Run(arguments, {.prefix = {"sh", "-c",
                                   "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " + limit +
                                       " && exec \"$0\" \"$@\""}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
  }
}

// The peak resident memory, in KiB, of the tool run by `run` with `arguments` and its output
// counted by wc (that of the largest child waited for, in a process of its own), with the lines
// and bytes written.
struct ScanUsage {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  long peakKiB = 0;
};
using Runner = std::function<Result(const std::vector<std::string>&, const RunOptions&)>;
ScanUsage MeasureScan(const std::vector<std::string>& arguments, const Runner& run) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t measurer = ::fork();
  if (measurer == 0) {
    ::close(report[0]);
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const Result result =
        run(arguments, {.environment = {std::string("ASAN_OPTIONS=") +
                                        (sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                        ":quarantine_size_mb=1"},
                        .prefix = {"sh", "-c", "\"$0\" \"$@\" | wc -lc"}});
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const std::string text = result.out + " " + std::to_string(usage.ru_maxrss) + "\n";
    ::_exit(::write(report[1], text.data(), text.size()) > 0 ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  ::waitpid(measurer, nullptr, 0);
  ScanUsage usage;
  std::istringstream(text) >> usage.lines >> usage.bytes >> usage.peakKiB;
  return usage;
}

// The lines are written as they are found: the memory does not grow with their number. A block
// every 48 bytes of 16 MiB gives some 40 MB of lines, yet the scan takes no more memory than that
// of 16 MiB of zeros, which finds none (give or take 8 MiB, 16 under AddressSanitizer: far below
// the lines kept: AddressSanitizer's allocator keeps caches of freed memory for each thread, a
// few MiB a job).
TEST_F(KyvstructTest, ScanMemoryDoesNotGrowWithTheBlocksFound) {
  constexpr long kSlackKiB = (kyv::testing::kAddressSanitizer ? 16 : 8) * 1024;
  constexpr std::size_t kLength = std::size_t{16} << 20;
  constexpr std::size_t kBlocks = kLength / 48;
  const Block block = SealedByHand(48);
  {
    std::ofstream stream(Path("blocks"), std::ios::binary);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      stream.write(reinterpret_cast<const char*>(block.data()), 48);
    }
  }
  WriteBlock("zeros", Block(kBlocks * 48, std::byte{0}));
  auto run = [this](const std::vector<std::string>& arguments, const RunOptions& options) {
    return Run(arguments, options);
  };
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    const ScanUsage none = MeasureScan({"scan", "--align", "8", "--jobs", jobs, "zeros"}, run);
    const ScanUsage found = MeasureScan({"scan", "--align", "8", "--jobs", jobs, "blocks"}, run);
    EXPECT_EQ(none.lines, 0u);
    EXPECT_EQ(found.lines, kBlocks);
    EXPECT_GT(found.bytes, kBlocks * 100);
    EXPECT_GT(none.peakKiB, 0);
    EXPECT_LT(found.peakKiB, none.peakKiB + kSlackKiB)
        << "with " << found.bytes << " bytes of output";
  }
}

// check and inspect read a block in chunks through the CRC: a block of 64 MiB takes a few MiB
// more than one of 48 bytes, not its size.
TEST_F(KyvstructTest, CheckAndInspectReadALargeBlockInChunks) {
  constexpr long kSlackKiB = (kyv::testing::kAddressSanitizer ? 16 : 8) * 1024;
  WriteBlock("large", SealedByHand(std::uint32_t{64} << 20));
  WriteBlock("small", SealedByHand(48));
  auto run = [this](const std::vector<std::string>& arguments, const RunOptions& options) {
    return Run(arguments, options);
  };
  for (const char* command : {"check", "inspect"}) {
    SCOPED_TRACE(command);
    const ScanUsage small = MeasureScan({command, "small"}, run);
    const ScanUsage large = MeasureScan({command, "large"}, run);
    EXPECT_GT(large.lines, 0u);
    EXPECT_GT(small.peakKiB, 0);
    EXPECT_LT(large.peakKiB, small.peakKiB + kSlackKiB);
  }
}

// Runs the tool in `directory` with standard output and standard error on one new terminal, or
// standard error to the file `errors` when given; answers all it showed on the terminal, and
// expects it to exit with `status`.
std::string RunOnTerminal(const fs::path& directory, const std::vector<std::string>& arguments,
                          const fs::path& errors = {}, int status = 0) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    ADD_FAILURE() << "no terminal: " << std::strerror(errno);
    return {};
  }
  const std::string side = ::ptsname(terminal);
  std::vector<std::string> words{KYVSTRUCT_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int shown = ::open(side.c_str(), O_RDWR);
    const int error =
        errors.empty() ? shown : ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (shown < 0 || error < 0 || ::dup2(shown, 1) < 0 || ::dup2(error, 2) < 0 ||
        ::chdir(directory.c_str()) != 0) {
      ::_exit(127);
    }
    ExecWords(words);
  }
  std::string shown;
  char buffer[4096];
  // Ends with EIO once the tool, the terminal's last user, has closed it.
  for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(terminal);
  int ended = 0;
  EXPECT_EQ(::waitpid(child, &ended, 0), child);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == status) << "status " << ended << shown;
  return shown;
}

// A scan that takes more than a second shows its progress on a terminal, and clears it before
// each line it writes there; standard error that is no terminal gets no progress. The first
// image, a FIFO whose writer waits, makes the command slow; the second is searched in pieces.
TEST_F(KyvstructTest, ProgressIsShownOnATerminalAndClearedBeforeEachLine) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  {
    std::ofstream stream(Path("image"), std::ios::binary);
    const Block block = SealedByHand(64);
    for (const std::size_t offset : {30 * kMiB, 60 * kMiB, 90 * kMiB}) {
      stream.seekp(static_cast<std::streamoff>(offset));
      stream.write(reinterpret_cast<const char*>(block.data()), 64);
    }
  }
  fs::resize_file(Path("image"), 100 * kMiB);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const std::string fed = Text(SealedByHand(48));
  const std::vector<std::string> scan = {"scan", "--jobs", "2", "--align", "8", "fifo", "image"};

  pid_t feeder = Feed(Path("fifo"), fed, 1200000);
  const std::string shown = RunOnTerminal(directory_, scan);
  ::waitpid(feeder, nullptr, 0);
  EXPECT_NE(shown.find("image: scanning, "), std::string::npos) << shown;
  // Each progress text is cleared before anything follows it.
  for (std::size_t at = 0; (at = shown.find(": scanning, ", at)) != std::string::npos; ++at) {
    const std::size_t end = shown.find(" bytes", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(shown.substr(end, 10), " bytes\r\033[K") << shown;
  }
  for (const char* line : {"\nimage: offset 31457280: size 64, ",
                           "\nimage: offset 62914560: ", "\nimage: offset 94371840: "}) {
    const std::size_t at = shown.find(line + 1);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(shown.substr(at - 1, 1) == "\n" || shown.substr(at - 3, 3) == "\033[K") << shown;
  }

  feeder = Feed(Path("fifo"), fed, 1200000);
  const Result result = Run(scan);
  ::waitpid(feeder, nullptr, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 4);
  EXPECT_EQ(result.err, "");
}

// Standard output on a terminal is never written: each name of it is refused, saying why.
TEST_F(KyvstructTest, ExtractRefusesToWriteToATerminal) {
  WriteBlock("image", ImageWithBlocks());
  const fs::path errors = directory_.string() + ".err";
  const std::vector<std::string> cases[] = {
      {"extract", "--offset", "24", "image"},
      {"extract", "--offset", "24", "image", "-"},
      {"extract", "--offset", "24", "image", "/dev/stdout"},
      {"extract", "--offset", "24", "image", "/proc/self/fd/1"},
      {"extract", "--offset", "24", "--block", "image"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(RunOnTerminal(directory_, arguments, errors, 2), "");
    EXPECT_EQ(ReadText(errors),
              "kyvstruct: image: standard output is a terminal; name a file, or redirect the "
              "output\n");
  }
  fs::remove(errors);
  EXPECT_EQ(Names(), std::vector<std::string>{"image"});
}

// The threads of process `pid`.
std::size_t ThreadsOf(pid_t pid) {
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::size_t count = 0;
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// ThreadSanitizer starts a thread of its own with the first thread a program starts.
constexpr std::size_t kSanitizerThreads = kyv::testing::kThreadSanitizer ? 1 : 0;

// By default as many jobs as the cores the process may use: each a thread beside the one that
// opens the images, there while it waits for a FIFO's writer. One job is that thread alone (with
// whatever threads a sanitizer runs).
TEST_F(KyvstructTest, ScanRunsAJobForEachUsableCore) {
  if (KYV_TOOL_EMULATED) GTEST_SKIP() << "the emulator runs threads of its own";
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0 || !CPU_ISSET(0, &usable) ||
      !CPU_ISSET(1, &usable)) {
    GTEST_SKIP() << "needs cores 0 and 1";
  }
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const std::string fed = Text(SealedByHand(48));
  const struct {
    std::vector<std::string> options;
    std::size_t jobs;
  } cases[] = {{{"--jobs", "1"}, 0}, {{}, 2}, {{"--jobs", "3"}, 3}};
  std::size_t alone = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jobs);
    std::vector<std::string> words{"taskset", "-c", "0,1", KYVSTRUCT_PATH, "scan"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    words.push_back(Path("fifo").string());
    const pid_t tool = ::fork();
    if (tool == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ExecWords(words);
    }
    for (int i = 0; i < 5000 && ThreadsOf(tool) < alone + kSanitizerThreads + c.jobs; ++i)
      ::usleep(1000);
    ::usleep(200000);  // any more would be there by now
    if (c.jobs == 0) {
      alone = ThreadsOf(tool);
      EXPECT_GE(alone, 1u);
    } else {
      EXPECT_EQ(ThreadsOf(tool), alone + kSanitizerThreads + c.jobs);
    }
    const pid_t feeder = Feed(Path("fifo"), fed);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::waitpid(feeder, nullptr, 0);
  }
}

}  // namespace
}  // namespace kyv::kyvstruct
