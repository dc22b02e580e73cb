// The fixture that runs the kyvstruct binary on files in a fresh directory, and the helpers the
// tool's tests share: the shim's settings, file states, ACLs and a tool held at a call.
#ifndef KYV_TESTS_TOOLS_KYVSTRUCT_TOOL_TEST_H_
#define KYV_TESTS_TOOLS_KYVSTRUCT_TOOL_TEST_H_

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/blocks.h"
#include "support/random_bytes.h"

namespace kyv::kyvstruct {

namespace fs = std::filesystem;
using kyv::testing::Block;
using kyv::testing::HasSealedTrailer;
using kyv::testing::ReadLittleEndian32;
using kyv::testing::SealedByHand;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

inline constexpr char kType[] = "0x80000042";  // top bit set: valid whatever the machine identity

struct Result {
  int status;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Caps the bytes any file may hold.
  std::optional<rlim_t> fileSizeLimit = std::nullopt;
  // NAME=VALUE pairs set for the tool.
  std::vector<std::string> environment = {};
  // Where standard output goes instead of being captured.
  std::string standardOutput = {};
  // A program that runs the tool, with its arguments.
  std::vector<std::string> prefix = {};
  // The tool to run, if not the one built.
  std::string tool = KYVSTRUCT_PATH;
};

// In a child after fork: runs `words` (the program first, found on PATH when it names no
// directory) and ends the child with 127 if it cannot.
[[noreturn]] inline void ExecWords(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary | std::ios::ate);
  std::string text(stream ? static_cast<std::size_t>(stream.tellg()) : 0, '\0');
  stream.seekg(0);
  stream.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The shim's settings for the tool: calls to fail (see failing_calls.cc) and a call to pause at.
inline std::vector<std::string> Shim(const std::string& failures, const std::string& pause = "",
                                     const std::string& mark = "") {
  std::vector<std::string> environment{"LD_PRELOAD=" KYV_FAILING_CALLS_PATH,
                                       "ASAN_OPTIONS=verify_asan_link_order=0:handle_sigbus=0"};
  if (!failures.empty()) environment.push_back("KYV_FAIL_CALL=" + failures);
  if (!pause.empty()) {
    environment.push_back("KYV_PAUSE_CALL=" + pause);
    environment.push_back("KYV_PAUSE_MARK=" + mark);
  }
  return environment;
}

// Where the file system has no unnamed files, the new version has a temporary name.
inline constexpr char kNoUnnamedFiles[] = "O_TMPFILE=EOPNOTSUPP";

// Sets NAME=VALUE pairs for the tool about to be started.
inline void SetToolEnvironment(const std::vector<std::string>& environment) {
  for (const std::string& variable : environment) {
    const std::size_t equals = variable.find('=');
    std::string name = variable.substr(0, equals);
    std::string value = variable.substr(equals + 1);
    if (KYV_TOOL_EMULATED && name == "LD_PRELOAD") {
      // For the emulated tool, not for the emulator and its script.
      value = name + "=" + value;
      name = "QEMU_SET_ENV";
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

class KyvstructTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "kyvstruct-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path Path(const std::string& name) const { return directory_ / name; }

  // Runs the tool in the test directory, through `options.prefix` if given.
  Result Run(const std::vector<std::string>& arguments, const RunOptions& options = {}) const {
    const fs::path outPath = directory_ / ".." / (directory_.filename().string() + ".out");
    const fs::path errPath = directory_ / ".." / (directory_.filename().string() + ".err");
    std::vector<std::string> words = options.prefix;
    words.push_back(options.tool);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string standardOutput =
        options.standardOutput.empty() ? outPath.string() : options.standardOutput;
    const pid_t child = ::fork();
    if (child == 0) {
      const int out = ::open(standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(directory_.c_str()) != 0) {
        ::_exit(127);
      }
      // The tool ignores SIGXFSZ itself; a SIGQUIT leaves no core.
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      if (options.fileSizeLimit) {
        const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      }
      SetToolEnvironment(options.environment);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    Result result{WEXITSTATUS(status), ReadText(outPath), ReadText(errPath)};
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
  }

  Block ReadBlock(const std::string& name) const {
    const std::string text = ReadText(Path(name));
    Block block(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) block[i] = std::byte(text[i]);
    return block;
  }

  void WriteBlock(const std::string& name, const Block& block) const {
    std::ofstream stream(Path(name), std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(block.data()),
                 static_cast<std::streamsize>(block.size()));
  }

  void Create(const std::string& name, const std::string& size = "264") const {
    const Result result = Run({"create", "--type", kType, "--size", size, name});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // Every name in the directory: no temporary file may be left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path directory_;
};

// One line on stderr, naming what it is about, and nothing on stdout.
inline void ExpectOneErrorLine(const Result& result, const std::string& part) {
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, MatchesRegex("kyvstruct: [^\n]+\n"));
  EXPECT_THAT(result.err, HasSubstr(part));
}

// What a test needs to see of a file to tell that it did not change.
struct FileState {
  fs::file_type type;
  std::string contents;
  std::uintmax_t links;
  auto operator<=>(const FileState&) const = default;
};

inline FileState StateOf(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  const bool regular = fs::is_regular_file(status);
  return {status.type(), regular ? ReadText(path) : "", regular ? fs::hard_link_count(path) : 0};
}

inline std::string ExtendedAttribute(const fs::path& path, const char* name) {
  std::string value(256, '\0');
  const ssize_t length = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (length < 0) return "(none: " + std::string(std::strerror(errno)) + ")";
  value.resize(static_cast<std::size_t>(length));
  return value;
}

inline void SetExtendedAttribute(const fs::path& path, const char* name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << name << ": " << std::strerror(errno);
}

// A POSIX ACL as the kernel stores it in its extended attribute: entries of tag, permissions and
// id, in the order of their tags.
struct AclEntry {
  std::uint16_t tag;  // 0x01 owner, 0x02 a user, 0x04 group, 0x10 mask, 0x20 others
  std::uint16_t permissions;
  std::uint32_t id = 0xFFFFFFFF;
};
inline std::string Acl(std::initializer_list<AclEntry> entries) {
  std::string acl;
  auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>(value >> (8 * i));
  };
  put(2, 4);  // version
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return acl;
}

// The owner rw, user 65534 r, the group r, mask r.
inline std::string AccessAcl() {
  return Acl({{0x01, 6}, {0x02, 4, 65534}, {0x04, 4}, {0x10, 4}, {0x20, 0}});
}

// Starts the tool in `directory` with the shim holding it at the first call of
// `pause`, standard error to `errors` and standard output to `output`, and waits until it is
// there; the caller then acts and removes `mark` to let it go on.
inline pid_t StartHeldAt(const fs::path& directory, const std::vector<std::string>& arguments,
                         const std::string& failures, const std::string& pause,
                         const fs::path& mark, const fs::path& errors, bool ignoreHangUp = false,
                         const fs::path& output = "/dev/null") {
  std::vector<std::string> words{KYVSTRUCT_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> environment = Shim(failures, pause, mark.string());
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (ignoreHangUp) ::signal(SIGHUP, SIG_IGN);  // as nohup does
    SetToolEnvironment(environment);
    ExecWords(words);
  }
  for (int i = 0; i < 10000 && !fs::exists(mark); ++i) ::usleep(1000);
  return child;
}

}  // namespace kyv::kyvstruct

#endif  // KYV_TESTS_TOOLS_KYVSTRUCT_TOOL_TEST_H_
