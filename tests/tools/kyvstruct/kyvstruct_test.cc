// Runs the kyvstruct binary on files in a fresh directory and checks exit statuses, output,
// refusals and what is left on disk.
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
#include <string>
#include <tuple>
#include <vector>

#include "support/blocks.h"
#include "support/random_bytes.h"

namespace kyv::kyvstruct {
namespace {

namespace fs = std::filesystem;
using kyv::testing::Block;
using kyv::testing::HasSealedTrailer;
using kyv::testing::ReadLittleEndian32;
using kyv::testing::SealedByHand;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kType[] = "0x80000042";  // top bit set: valid whatever the machine identity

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
};

std::string ReadText(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary | std::ios::ate);
  std::string text(stream ? static_cast<std::size_t>(stream.tellg()) : 0, '\0');
  stream.seekg(0);
  stream.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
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
    words.push_back(KYVSTRUCT_PATH);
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
      if (options.fileSizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
        const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      }
      for (const std::string& variable : options.environment) {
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
void ExpectOneErrorLine(const Result& result, const std::string& part) {
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, MatchesRegex("kyvstruct: [^\n]+\n"));
  EXPECT_THAT(result.err, HasSubstr(part));
}

TEST_F(KyvstructTest, CreateMakesAValidBlockWithThePayloadAtOffset40) {
  WriteBlock("payload", Block(5, std::byte{0xAB}));
  const Result created =
      Run({"create", "--type", kType, "--size", "0x40", "--payload", "payload", "a.kyv"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out + created.err, "");
  const Block block = ReadBlock("a.kyv");
  ASSERT_EQ(block.size(), 64u);
  EXPECT_EQ(ReadLittleEndian32(block, 0), 64u);
  EXPECT_EQ(ReadLittleEndian32(block, 4), 0x80000042u);
  EXPECT_TRUE(HasSealedTrailer(block));
  EXPECT_EQ(block[40], std::byte{0xAB});
  EXPECT_EQ(block[44], std::byte{0xAB});
  EXPECT_EQ(block[45], std::byte{0});
  EXPECT_NE(ReadLittleEndian32(block, 24) | ReadLittleEndian32(block, 28), 0u);  // stamped
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "payload"}));
}

TEST_F(KyvstructTest, BlocksOfEitherKindOfTypeCarryTheMachineIdentityAndValidate) {
  std::optional<std::string> firstMachineId;
  for (const char* type : {"0x42", kType}) {
    SCOPED_TRACE(type);
    const std::string name = std::string(type) + ".kyv";
    ASSERT_EQ(Run({"create", "--type", type, "--size", "48", name}).status, 0);
    EXPECT_EQ(Run({"check", name}).out, name + ": valid\n");
    const Result inspected = Run({"inspect", "--json", name});
    const nlohmann::json object = nlohmann::json::parse(inspected.out);
    const std::string machineId = object["machineId"];
    EXPECT_THAT(machineId, MatchesRegex("([0-9A-F]{2}:){5}[0-9A-F]{2}"));
    EXPECT_NE(machineId, "00:00:00:00:00:00");
    EXPECT_EQ(object["machineIdValue"].get<std::string>().substr(0, 6), "0x0000");
    // One identity for every block this host opens.
    EXPECT_EQ(machineId, firstMachineId.value_or(machineId));
    firstMachineId = machineId;
  }
}

TEST_F(KyvstructTest, CheckReportsEveryFileAndTheWorstStatus) {
  ASSERT_NO_FATAL_FAILURE(Create("good.kyv"));
  Block bad = ReadBlock("good.kyv");
  bad[100] ^= std::byte{1};
  WriteBlock("bad.kyv", bad);
  Block cut = ReadBlock("good.kyv");
  cut.resize(100);
  WriteBlock("cut.kyv", cut);
  struct Case {
    std::vector<std::string> files;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"good.kyv"}, 0, "good.kyv: valid\n"},
      {{"good.kyv", "bad.kyv", "cut.kyv"},
       1,
       "good.kyv: valid\nbad.kyv: invalid: CRC mismatch\n"
       "cut.kyv: invalid: size field states 264 bytes, the file holds only 100\n"},
      {{"missing.kyv", "bad.kyv"}, 2, "bad.kyv: invalid: CRC mismatch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.front() + ", " + std::to_string(c.files.size()) + " files");
    std::vector<std::string> arguments{"check"};
    arguments.insert(arguments.end(), c.files.begin(), c.files.end());
    const Result result = Run(arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
  }
  EXPECT_EQ(Run({"check", "missing.kyv", "bad.kyv"}).err,
            "kyvstruct: missing.kyv: cannot open: No such file or directory\n");
}

TEST_F(KyvstructTest, InspectShowsEveryFact) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  const Result text = Run({"inspect", "a.kyv"});
  EXPECT_EQ(text.status, 0) << text.err;
  for (const char* line :
       {"file:         a.kyv (264 bytes)\n", "size:         264\n",
        "type:         0x80000042 (top bit set: stamps not checked)\n", "payload:      216 bytes\n",
        "trailer size: 264\n", "verdict:      valid\n"}) {
    EXPECT_THAT(text.out, HasSubstr(line));
  }
  EXPECT_THAT(text.out, ::testing::ContainsRegex(
                            "machineId:    ([0-9A-F]{2}:){5}[0-9A-F]{2}\n"
                            "reserved:     0x0000000000000000\n"
                            "timeStamp:    [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                            "\\.[0-9]{7}Z \\(seconds [0-9]+, nanoseconds [0-9]+\\)\n"));

  Block changed = ReadBlock("a.kyv");
  changed[50] ^= std::byte{0x10};
  WriteBlock("a.kyv", changed);
  const Result json = Run({"inspect", "--json", "a.kyv"});
  EXPECT_EQ(json.status, 1);
  const nlohmann::json object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["size"], 264);
  EXPECT_EQ(object["type"], "0x80000042");
  EXPECT_EQ(object["payloadLength"], 216);
  EXPECT_EQ(object["valid"], false);
  EXPECT_EQ(object["reason"], "CRC mismatch");
  EXPECT_NE(object["storedCrc"], object["computedCrc"]);
}

TEST_F(KyvstructTest, SealRestoresValidityAfterAnEdit) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  const Block sealed = ReadBlock("a.kyv");
  Block edited = sealed;
  edited[41] = std::byte{'X'};
  WriteBlock("a.kyv", edited);
  ::chmod(Path("a.kyv").c_str(), 0640);
  ASSERT_EQ(Run({"check", "a.kyv"}).status, 1);

  const Result kept = Run({"seal", "--keep-time", "a.kyv"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  Block expected = edited;  // the edit stays; only the trailer changes
  const Block resealed = ReadBlock("a.kyv");
  EXPECT_TRUE(HasSealedTrailer(resealed));
  EXPECT_TRUE(std::equal(resealed.begin(), resealed.end() - 8, expected.begin()));
  EXPECT_EQ(Run({"check", "a.kyv"}).out, "a.kyv: valid\n");
  EXPECT_EQ(fs::status(Path("a.kyv")).permissions(), static_cast<fs::perms>(0640));

  ASSERT_EQ(Run({"seal", "a.kyv"}).status, 0);
  const Block restamped = ReadBlock("a.kyv");
  EXPECT_TRUE(HasSealedTrailer(restamped));
  EXPECT_TRUE(std::equal(restamped.begin() + 40, restamped.end() - 8, expected.begin() + 40));
  EXPECT_EQ(Names(), std::vector<std::string>{"a.kyv"});
}

TEST_F(KyvstructTest, SealThroughALinkReplacesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  Block edited = ReadBlock("a.kyv");
  edited[60] ^= std::byte{1};
  WriteBlock("a.kyv", edited);
  fs::create_symlink("a.kyv", Path("link.kyv"));
  ASSERT_EQ(Run({"seal", "link.kyv"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(Path("link.kyv")));
  EXPECT_EQ(Run({"check", "a.kyv"}).status, 0);
}

TEST_F(KyvstructTest, CopyMakesAValidCopyOrNone) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  const Result copied = Run({"copy", "a.kyv", "b.kyv"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(ReadBlock("b.kyv"), ReadBlock("a.kyv"));

  Block invalid = ReadBlock("a.kyv");
  invalid[200] ^= std::byte{4};
  WriteBlock("bad.kyv", invalid);
  const Result refused = Run({"copy", "bad.kyv", "c.kyv"});
  EXPECT_EQ(refused.status, 1);
  ExpectOneErrorLine(refused, "bad.kyv: invalid: CRC mismatch; no copy made");
  EXPECT_FALSE(fs::exists(Path("c.kyv")));

  // An existing destination is replaced by a valid copy and kept when the source is invalid.
  const Block before = ReadBlock("b.kyv");
  EXPECT_EQ(Run({"copy", "bad.kyv", "b.kyv"}).status, 1);
  EXPECT_EQ(ReadBlock("b.kyv"), before);
  EXPECT_EQ(Run({"copy", "a.kyv", "bad.kyv"}).status, 0);
  EXPECT_EQ(ReadBlock("bad.kyv"), ReadBlock("a.kyv"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "b.kyv", "bad.kyv"}));
}

// A block longer than the most the tool reads at once (8 MiB) takes several reads, each where
// the one before ended: check streams it in chunks, copy and seal read it whole.
TEST_F(KyvstructTest, ABlockLongerThanOneReadIsReadWhole) {
  constexpr std::uint32_t kSize = (std::uint32_t{8} << 20) + 4096;
  Block block = SealedByHand(kSize);
  std::mt19937 random(19);
  const Block payload = kyv::testing::RandomBytes(kSize - 48, random);
  std::copy(payload.begin(), payload.end(), block.begin() + 40);
  kyv::testing::SealByHand(block, kSize);
  WriteBlock("big.kyv", block);
  const Result checked = Run({"check", "big.kyv"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "big.kyv: valid\n");
  const Result copied = Run({"copy", "big.kyv", "copy.kyv"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(ReadBlock("copy.kyv") == block);
  const Result sealed = Run({"seal", "--keep-time", "big.kyv"});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_TRUE(ReadBlock("big.kyv") == block);
}

TEST_F(KyvstructTest, RefusalsAndUsageErrorsExitWith2AndNameTheFile) {
  ASSERT_NO_FATAL_FAILURE(Create("exists.kyv"));
  WriteBlock("big-payload", Block(17));
  WriteBlock("short.kyv", Block(20));
  Block longer = ReadBlock("exists.kyv");
  longer.push_back(std::byte{0});
  WriteBlock("longer.kyv", longer);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  {
    // Sparse: one byte more than 4 GiB costs no disk space.
    std::ofstream(Path("huge.kyv")).close();
    fs::resize_file(Path("huge.kyv"), (std::uintmax_t{1} << 32) + 1);
  }
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{}, "a command is required"},
      {{"frobnicate"}, "frobnicate"},
      {{"check"}, "FILE is required"},
      {{"create", "--type", "-1", "--size", "64", "n.kyv"}, "--type: not a decimal"},
      {{"create", "--type", kType, "--size", "0x1_0", "n.kyv"}, "--size: not a decimal"},
      {{"create", "--type", kType, "--size", "40", "n.kyv"},
       "n.kyv: OpenStructure invalid param. Structure Size < Minimal allowed value."},
      {{"create", "--type", kType, "--size", "52", "n.kyv"},
       "n.kyv: not created, the block would be invalid: size not a multiple of 8"},
      {{"create", "--type", "0", "--size", "48", "n.kyv"},
       "n.kyv: not created, the block would be invalid: type is 0"},
      {{"create", "--type", kType, "--size", "64", "--payload", "big-payload", "n.kyv"},
       "n.kyv: payload of 17 bytes does not fit in the 16 bytes of a block of size 64"},
      {{"create", "--type", kType, "--size", "64", "--payload", "nothing", "n.kyv"},
       "nothing: cannot open"},
      {{"create", "--type", kType, "--size", "64", "exists.kyv"},
       "exists.kyv: already exists; not replaced without --force"},
      {{"inspect", "."}, ".: not a regular file"},
      {{"check", "fifo"}, "fifo: not a regular file"},
      {{"check", "/dev/null"}, "/dev/null: not a regular file"},
      {{"inspect", "huge.kyv"}, "huge.kyv: larger than 4 GiB"},
      {{"seal", "short.kyv"}, "short.kyv: cannot seal: file shorter than 48 bytes (20 bytes)"},
      {{"seal", "longer.kyv"}, "longer.kyv: cannot seal: file longer than its size field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : ::testing::PrintToString(c.arguments));
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, c.message);
  }
  EXPECT_FALSE(fs::exists(Path("n.kyv")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"big-payload", "exists.kyv", "fifo", "huge.kyv",
                                               "longer.kyv", "short.kyv"}));
}

TEST_F(KyvstructTest, FailedWritesLeaveTheOriginalUntouched) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  Block edited = ReadBlock("a.kyv");
  edited[77] ^= std::byte{1};
  WriteBlock("a.kyv", edited);
  ASSERT_NO_FATAL_FAILURE(Create("b.kyv", "48"));
  const Block small = ReadBlock("b.kyv");

  // The temporary file cannot grow past 100 bytes: sealing and replacing fail midway.
  const Result seal = Run({"seal", "a.kyv"}, {.fileSizeLimit = 100});
  EXPECT_EQ(seal.status, 2);
  ExpectOneErrorLine(seal, "a.kyv: cannot write: File too large; left unchanged");
  const Result create =
      Run({"create", "--force", "--type", kType, "--size", "264", "b.kyv"}, {.fileSizeLimit = 100});
  EXPECT_EQ(create.status, 2);
  ExpectOneErrorLine(create, "b.kyv: cannot write");

  // A seal that would still leave an invalid block writes nothing either.
  Block typeZero = small;
  typeZero[4] = typeZero[5] = typeZero[6] = typeZero[7] = std::byte{0};
  WriteBlock("zero.kyv", typeZero);
  const Result invalid = Run({"seal", "zero.kyv"});
  EXPECT_EQ(invalid.status, 1);
  ExpectOneErrorLine(invalid, "zero.kyv: still invalid after sealing: type is 0; left unchanged");

  EXPECT_EQ(ReadBlock("a.kyv"), edited);
  EXPECT_EQ(ReadBlock("b.kyv"), small);
  EXPECT_EQ(ReadBlock("zero.kyv"), typeZero);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "b.kyv", "zero.kyv"}));
}

// Run by CTest in network namespaces of known adapters, which set KYV_EXPECTED_ADAPTER_ADDRESS to
// the smallest address, or to "none" where there is no adapter; skipped elsewhere.
TEST_F(KyvstructTest, ShowsTheAdapterAddressTheHostStamps) {
  const char* expected = std::getenv("KYV_EXPECTED_ADAPTER_ADDRESS");
  if (expected == nullptr) GTEST_SKIP() << "needs a network namespace of known adapters";
  const Result created = Run({"create", "--type", "0x42", "--size", "48", "a.kyv"});
  if (std::string(expected) == "none") {
    // The library keeps its start-up failure and reports it on every open, with its code.
    EXPECT_EQ(created.status, 2);
    ExpectOneErrorLine(
        created, "a.kyv: the machine identity is unavailable: GetAdaptersInfo failed. (code ");
    EXPECT_EQ(Names(), std::vector<std::string>{});
    // A copy takes no identity: it works all the same.
    WriteBlock("sealed.kyv", SealedByHand(64));
    const Result copied = Run({"copy", "sealed.kyv", "b.kyv"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(ReadBlock("b.kyv"), ReadBlock("sealed.kyv"));
    return;
  }
  ASSERT_EQ(created.status, 0) << created.err;
  const nlohmann::json object = nlohmann::json::parse(Run({"inspect", "--json", "a.kyv"}).out);
  EXPECT_EQ(object["machineId"], expected);
  EXPECT_EQ(object["valid"], true);
}

// What a test needs to see of a file to tell that it did not change.
struct FileState {
  fs::file_type type;
  std::string contents;
  std::uintmax_t links;
  auto operator<=>(const FileState&) const = default;
};

FileState StateOf(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  const bool regular = fs::is_regular_file(status);
  return {status.type(), regular ? ReadText(path) : "", regular ? fs::hard_link_count(path) : 0};
}

TEST_F(KyvstructTest, LinksAreFollowedToTheirTargetAndDanglingLinksRefused) {
  WriteBlock("source.kyv", SealedByHand(64));
  struct Case {
    std::string name;
    std::vector<std::string> arguments;  // LINK stands for the link's name
    bool dangling;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"seal", {"seal", "LINK"}, false, 0, ""},
      {"copy", {"copy", "source.kyv", "LINK"}, false, 0, ""},
      {"create --force",
       {"create", "--force", "--type", kType, "--size", "64", "LINK"},
       false,
       0,
       ""},
      {"seal, dangling", {"seal", "LINK"}, true, 2, "cannot open: No such file or directory"},
      {"copy, dangling",
       {"copy", "source.kyv", "LINK"},
       true,
       2,
       "a symbolic link to nothing; not followed"},
      {"create --force, dangling",
       {"create", "--force", "--type", kType, "--size", "64", "LINK"},
       true,
       2,
       "a symbolic link to nothing; not followed"},
      {"create, dangling",
       {"create", "--type", kType, "--size", "64", "LINK"},
       true,
       2,
       "already exists; not replaced without --force"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "target" + std::to_string(++number) + ".kyv";
    const std::string link = "link" + std::to_string(number) + ".kyv";
    Block stale = SealedByHand(64);
    stale[50] = std::byte{1};  // invalid until sealed, and other than the source
    if (!c.dangling) WriteBlock(target, stale);
    fs::create_symlink(target, Path(link));
    std::vector<std::string> arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("LINK"), link);
    const Result result = Run(arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(fs::is_symlink(Path(link)));
    EXPECT_EQ(fs::read_symlink(Path(link)), target);
    if (c.dangling) {
      ExpectOneErrorLine(result, link + ": " + c.message);
      EXPECT_FALSE(fs::exists(Path(target)));
    } else {
      EXPECT_EQ(Run({"check", target}).out, target + ": valid\n");
    }
  }
  EXPECT_EQ(ReadBlock("target2.kyv"), ReadBlock("source.kyv"));
}

TEST_F(KyvstructTest, OnlyARegularFileOfOneNameIsReplaced) {
  WriteBlock("source.kyv", SealedByHand(64));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("directory"));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("linked.kyv", edited);
  fs::create_hard_link(Path("linked.kyv"), Path("other-name.kyv"));
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string hardLinks =
      "linked.kyv: has 2 hard links; not replaced, as the other names would keep the old bytes";
  const Case cases[] = {
      {{"copy", "source.kyv", "fifo"}, "fifo: not a regular file; not replaced"},
      {{"create", "--force", "--type", kType, "--size", "64", "fifo"},
       "fifo: not a regular file; not replaced"},
      {{"seal", "fifo"}, "fifo: not a regular file"},
      {{"copy", "source.kyv", "directory"}, "directory: not a regular file; not replaced"},
      {{"create", "--force", "--type", kType, "--size", "64", "directory"},
       "directory: not a regular file; not replaced"},
      {{"seal", "directory"}, "directory: not a regular file"},
      {{"copy", "source.kyv", "linked.kyv"}, hardLinks},
      {{"create", "--force", "--type", kType, "--size", "64", "linked.kyv"}, hardLinks},
      {{"seal", "linked.kyv"}, hardLinks},
  };
  const std::vector<std::string> names = Names();
  std::vector<FileState> before;
  for (const std::string& name : names) before.push_back(StateOf(Path(name)));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, c.message);
    EXPECT_EQ(Names(), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(StateOf(Path(names[i])) == before[i]) << names[i] << " changed";
    }
  }
}

std::string ExtendedAttribute(const fs::path& path, const char* name) {
  std::string value(256, '\0');
  const ssize_t length = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (length < 0) return "(none: " + std::string(std::strerror(errno)) + ")";
  value.resize(static_cast<std::size_t>(length));
  return value;
}

void SetExtendedAttribute(const fs::path& path, const char* name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << name << ": " << std::strerror(errno);
}

TEST_F(KyvstructTest, NewFilesGetModesAsCpGivesThemAndReplacedFilesKeepTheirs) {
  const mode_t mask = ::umask(022);
  WriteBlock("private.kyv", SealedByHand(64));
  fs::permissions(Path("private.kyv"), static_cast<fs::perms>(0600));
  WriteBlock("shared.kyv", SealedByHand(64));
  fs::permissions(Path("shared.kyv"), static_cast<fs::perms>(0666));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("kept.kyv", edited);
  fs::permissions(Path("kept.kyv"), static_cast<fs::perms>(0604));
  ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("kept.kyv"), "user.note", "keep me"));

  struct Case {
    std::vector<std::string> arguments;
    std::string file;
    unsigned mode;
  };
  const Case cases[] = {
      {{"copy", "private.kyv", "new-private.kyv"}, "new-private.kyv", 0600},
      {{"copy", "shared.kyv", "new-shared.kyv"}, "new-shared.kyv", 0644},
      {{"create", "--type", kType, "--size", "64", "created.kyv"}, "created.kyv", 0644},
      {{"seal", "kept.kyv"}, "kept.kyv", 0604},
      {{"copy", "shared.kyv", "kept.kyv"}, "kept.kyv", 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::status(Path(c.file)).permissions(), static_cast<fs::perms>(c.mode));
  }
  EXPECT_EQ(ExtendedAttribute(Path("kept.kyv"), "user.note"), "keep me");
  EXPECT_EQ(ExtendedAttribute(Path("new-private.kyv"), "user.note"),
            "(none: " + std::string(std::strerror(ENODATA)) + ")");
  ::umask(mask);
}

TEST_F(KyvstructTest, OutputThatCannotBeWrittenIsAnError) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"check", "a.kyv"}, {"inspect", "a.kyv"}, {"inspect", "--json", "a.kyv"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Result result = Run(arguments, {.standardOutput = "/dev/full"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "kyvstruct: standard output: cannot write: No space left on device\n");
  }
}

TEST_F(KyvstructTest, EveryNameIsShownOnOneLineAndInValidJson) {
  struct Case {
    std::string name;
    std::string file;
    std::string shown;
    std::string json;
  };
  const Case cases[] = {
      {"newline", "nl\nforged.kyv: valid", "nl\\x0Aforged.kyv: valid", "nl\nforged.kyv: valid"},
      {"escape sequence", "\x1B[2J.kyv", "\\x1B[2J.kyv", "\x1B[2J.kyv"},
      {"not UTF-8", "\xFF\xFE.kyv", "\\xFF\\xFE.kyv", "\\xFF\\xFE.kyv"},
  };
  std::vector<std::string> arguments{"check"};
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result created = Run({"create", "--type", kType, "--size", "48", c.file});
    EXPECT_EQ(created.status, 0) << created.err;
    const Result json = Run({"inspect", "--json", c.file});
    EXPECT_EQ(json.status, 0) << json.err;
    const nlohmann::json object = nlohmann::json::parse(json.out);
    EXPECT_EQ(object["file"], c.json);
    EXPECT_EQ(object["fileNameEscaped"], c.file.find('\xFF') != std::string::npos);
    EXPECT_THAT(Run({"inspect", c.file}).out, HasSubstr("file:         " + c.shown + " ("));
    const Result missing = Run({"check", c.file + ".missing"});
    ExpectOneErrorLine(missing, c.shown + ".missing: cannot open");
    arguments.push_back(c.file);
    expected += c.shown + ": valid\n";
  }
  EXPECT_EQ(Run(arguments).out, expected);
}

TEST_F(KyvstructTest, NamesUpToTheLongestLegalOneWork) {
  for (const std::size_t length : {std::size_t{238}, std::size_t{250}, std::size_t{255}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    const std::string other(length, 'o');
    Result result = Run({"create", "--type", kType, "--size", "64", name});
    EXPECT_EQ(result.status, 0) << result.err;
    result = Run({"seal", name});
    EXPECT_EQ(result.status, 0) << result.err;
    result = Run({"copy", name, other});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Names(), (std::vector<std::string>{name, other}));
    fs::remove(Path(name));
    fs::remove(Path(other));
  }
}

// Each step of the write path made to fail in turn by a preloaded library.
TEST_F(KyvstructTest, AFailureAtAnyStepOfAWriteLeavesTheOriginal) {
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("a.kyv", edited);
  ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "user.note", "x"));
  WriteBlock("source.kyv", SealedByHand(64));
  struct Case {
    std::string call;
    int at;
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {"mkostemp", 1, {"seal", "a.kyv"}, "a.kyv: cannot create a temporary file in .: Permission"},
      {"fchmod", 1, {"seal", "a.kyv"}, "a.kyv: cannot keep the mode: "},
      {"fsetxattr", 1, {"seal", "a.kyv"}, "a.kyv: cannot keep the extended attribute user.note: "},
      {"posix_fallocate", 1, {"seal", "a.kyv"}, "a.kyv: cannot write: No space left on device"},
      {"fsync", 1, {"seal", "a.kyv"}, "a.kyv: cannot write: Input/output error; left unchanged"},
      {"rename", 1, {"seal", "a.kyv"}, "a.kyv: cannot replace: Input/output error; left unchanged"},
      {"fchmod", 1, {"copy", "source.kyv", "new.kyv"}, "new.kyv: cannot write: "},
      {"renameat2", 1, {"copy", "source.kyv", "new.kyv"}, "new.kyv: cannot replace: "},
      {"fsync", 1, {"create", "--type", kType, "--size", "64", "new.kyv"}, "new.kyv: cannot write"},
  };
  const std::vector<std::string> names = Names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " in " + ::testing::PrintToString(c.arguments));
    const Result result =
        Run(c.arguments,
            {.environment = {"LD_PRELOAD=" KYV_FAILING_CALLS_PATH, "KYV_FAIL_CALL=" + c.call,
                             "KYV_FAIL_AT=" + std::to_string(c.at),
                             "ASAN_OPTIONS=verify_asan_link_order=0"}});
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, c.message);
    EXPECT_EQ(ReadBlock("a.kyv"), edited);
    EXPECT_EQ(Names(), names);
  }
  // Once renamed, the new version stays; a directory that cannot be flushed is still a failure.
  const Result unflushed =
      Run({"seal", "a.kyv"},
          {.environment = {"LD_PRELOAD=" KYV_FAILING_CALLS_PATH, "KYV_FAIL_CALL=fsync",
                           "KYV_FAIL_AT=2", "ASAN_OPTIONS=verify_asan_link_order=0"}});
  EXPECT_EQ(unflushed.status, 2);
  ExpectOneErrorLine(unflushed, "a.kyv: written, but its directory could not be flushed: ");
  EXPECT_TRUE(HasSealedTrailer(ReadBlock("a.kyv")));
  EXPECT_EQ(Names(), names);
}

TEST_F(KyvstructTest, CheckNamesTheFileThatRanOutOfMemoryAndGoesOn) {
  for (const char* name : {"a.kyv", "b.kyv", "c.kyv"}) WriteBlock(name, SealedByHand(64));
  const Result result =
      Run({"check", "a.kyv", "b.kyv", "c.kyv"},
          {.environment = {"LD_PRELOAD=" KYV_FAILING_CALLS_PATH, "KYV_FAIL_CALL=new",
                           "ASAN_OPTIONS=verify_asan_link_order=0"}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "kyvstruct: a.kyv: out of memory\n");
  EXPECT_EQ(result.out, "b.kyv: valid\nc.kyv: valid\n");
}

// A seal interrupted while it writes: the block is large enough to be caught in the middle.
TEST_F(KyvstructTest, ASignalDuringASealLeavesTheOriginalAndNoTemporaryFile) {
  constexpr std::uint32_t kSize = 64 << 20;
  // On a memory file system where there is one with room for the block twice over, so that
  // flushing costs nothing.
  struct statvfs shared {};
  const bool roomInMemory = ::statvfs("/dev/shm", &shared) == 0 &&
                            std::uint64_t{shared.f_bavail} * shared.f_frsize >= 4ull * kSize;
  std::string pattern =
      roomInMemory ? "/dev/shm/kyvstruct-signal-XXXXXX" : (directory_ / "signal-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path directory = pattern;
  const fs::path block = directory / "a.kyv";
  Result created =
      Run({"create", "--type", kType, "--size", std::to_string(kSize), block.string()});
  ASSERT_EQ(created.status, 0) << created.err;
  {
    std::fstream stream(block, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(1000);
    stream.put('X');  // invalid until sealed
  }
  const std::string before = ReadText(block);
  struct Case {
    int signal;
    bool ignored;  // from the start, as nohup does for SIGHUP
  };
  for (const Case& c :
       {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + (c.ignored ? ", ignored" : ""));
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (c.ignored) ::signal(c.signal, SIG_IGN);
      ::execl(KYVSTRUCT_PATH, KYVSTRUCT_PATH, "seal", block.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits for the temporary file, then interrupts.
    bool caught = false;
    for (int i = 0; i < 200000 && !caught; ++i) {
      for (const auto& entry : fs::directory_iterator(directory)) {
        caught = caught || entry.path().filename().string().starts_with(".kyvstruct-");
      }
      if (caught) ::kill(child, c.signal);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(caught) << "the seal ended before it could be interrupted";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"a.kyv"});
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(Run({"check", block.string()}).out, block.string() + ": valid\n");
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
      EXPECT_TRUE(ReadText(block) == before) << "the block changed";
    }
  }
  fs::remove_all(directory);
}

// Needs root: owners, devices and mount namespaces. CTest runs these apart and reports them
// skipped without root.
class KyvstructRootTest : public KyvstructTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KyvstructTest::SetUp();
  }
};

// A POSIX access ACL as the kernel stores it: the owner rw, user 65534 r, the group r, mask r.
std::string AccessAcl() {
  std::string acl;
  auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>(value >> (8 * i));
  };
  put(2, 4);  // version
  const std::uint32_t kAnyone = 0xFFFFFFFF;
  for (const auto& [tag, permissions, id] :
       {std::tuple{0x01u, 6u, kAnyone}, std::tuple{0x02u, 4u, 65534u},
        std::tuple{0x04u, 4u, kAnyone}, std::tuple{0x10u, 4u, kAnyone},
        std::tuple{0x20u, 0u, kAnyone}}) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return acl;
}

TEST_F(KyvstructRootTest, OwnerGroupModeAndExtendedAttributesAreKept) {
  WriteBlock("source.kyv", SealedByHand(64));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  for (const char* name : {"sealed.kyv", "copied-over.kyv"}) {
    WriteBlock(name, edited);
    ASSERT_EQ(::chown(Path(name).c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(Path(name).c_str(), 0640), 0);
    ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path(name), "user.note", "keep me"));
    ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path(name), "trusted.note", "root's"));
    ASSERT_NO_FATAL_FAILURE(
        SetExtendedAttribute(Path(name), "system.posix_acl_access", AccessAcl()));
  }
  ASSERT_EQ(Run({"seal", "sealed.kyv"}).status, 0);
  ASSERT_EQ(Run({"copy", "source.kyv", "copied-over.kyv"}).status, 0);
  for (const char* name : {"sealed.kyv", "copied-over.kyv"}) {
    SCOPED_TRACE(name);
    struct stat status {};
    ASSERT_EQ(::stat(Path(name).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(ExtendedAttribute(Path(name), "user.note"), "keep me");
    EXPECT_EQ(ExtendedAttribute(Path(name), "trusted.note"), "root's");
    EXPECT_EQ(ExtendedAttribute(Path(name), "system.posix_acl_access"), AccessAcl());
    EXPECT_TRUE(HasSealedTrailer(ReadBlock(name)));
  }
}

TEST_F(KyvstructRootTest, AUserMayNotReplaceAFileHeMayNotWrite) {
  // A directory anyone may write in, a root-owned block that only root may write, and one of the
  // user's own.
  fs::permissions(directory_, static_cast<fs::perms>(0777));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("roots.kyv", edited);
  ASSERT_EQ(::chmod(Path("roots.kyv").c_str(), 0644), 0);
  WriteBlock("own.kyv", edited);
  ASSERT_EQ(::chown(Path("own.kyv").c_str(), 65534, 65534), 0);
  WriteBlock("source.kyv", SealedByHand(64));
  const RunOptions nobody{
      .prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}};
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"seal", "roots.kyv"},
           {"copy", "source.kyv", "roots.kyv"},
           {"create", "--force", "--type", kType, "--size", "64", "roots.kyv"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Result result = Run(arguments, nobody);
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, "roots.kyv: cannot write: Permission denied");
    struct stat status {};
    ASSERT_EQ(::stat(Path("roots.kyv").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(ReadBlock("roots.kyv"), edited);
  }
  const Result own = Run({"seal", "own.kyv"}, nobody);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(HasSealedTrailer(ReadBlock("own.kyv")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"own.kyv", "roots.kyv", "source.kyv"}));
}

// A device node and a full file system, in a mount namespace of the tool's own.
TEST_F(KyvstructRootTest, DevicesAreRefusedAndAFullFileSystemChangesNothing) {
  WriteBlock("a.kyv", SealedByHand(264));
  WriteBlock("big.kyv", SealedByHand(96 << 10));
  fs::create_directory(Path("mnt"));
  const std::string script = R"(
    k="$0"
    mount --make-rprivate / && mount -t tmpfs -o size=64k tmpfs mnt && mknod mnt/null c 1 3 &&
      cp a.kyv mnt/small.kyv || exit 99
    "$k" copy a.kyv mnt/null; echo "copy to a device: $?"
    "$k" create --force --type 0x80000042 --size 48 mnt/null; echo "create onto a device: $?"
    "$k" seal mnt/null; echo "seal of a device: $?"
    test -c mnt/null && echo "still a device"
    "$k" copy big.kyv mnt/small.kyv; echo "copy onto a full file system: $?"
    cmp -s a.kyv mnt/small.kyv && echo "kept"
    "$k" create --type 0x80000042 --size 40960 mnt/large.kyv; echo "create: $?"
    "$k" seal mnt/large.kyv; echo "seal on a full file system: $?"
    "$k" check mnt/large.kyv
    ls -A mnt
  )";
  const Result result = Run({}, {.prefix = {"unshare", "-m", "sh", "-c", script}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "copy to a device: 2\ncreate onto a device: 2\nseal of a device: 2\nstill a device\n"
            "copy onto a full file system: 2\nkept\ncreate: 0\nseal on a full file system: 2\n"
            "mnt/large.kyv: valid\nlarge.kyv\nnull\nsmall.kyv\n");
  EXPECT_THAT(result.err, HasSubstr("mnt/small.kyv: cannot write: No space left on device"));
  EXPECT_THAT(result.err, HasSubstr("mnt/large.kyv: cannot write: No space left on device"));
}

TEST_F(KyvstructTest, EveryCommandHasHelp) {
  for (const char* command : {"check", "inspect", "create", "seal", "copy", "scan", "extract"}) {
    SCOPED_TRACE(command);
    const Result result = Run({command, "--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr(std::string("Usage: kyvstruct ") + command));
  }
}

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

  result = Run({"scan", "empty"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
}

// The hostile inputs: each failure names its image, the other images are still scanned, and any
// failure makes the status 2.
TEST_F(KyvstructTest, ScanFailuresNameTheImageAndExitWith2) {
  WriteBlock("image", ImageWithBlocks());
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("directory"));
  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {"a FIFO", {"scan", "fifo", "image"}, "fifo: not a regular file or a block device"},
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
  const Result full = Run({"scan", "image"}, {.standardOutput = "/dev/full"});
  EXPECT_EQ(full.status, 2);
  EXPECT_THAT(full.err, HasSubstr("No space left on device"));
}

// A file cut short while it is scanned makes the reads fault: a failure that names it.
TEST_F(KyvstructTest, ScanOfAFileThatShrinksIsAnError) {
  {
    // Every fourth offset a candidate of 1 MiB: the scan takes a while.
    std::ofstream stream(Path("shrinking"), std::ios::binary);
    const std::string words = [] {
      std::string text;
      for (int i = 0; i < 1 << 16; ++i) text.append("\x00\x00\x10\x00", 4);
      return text;
    }();
    for (int i = 0; i < 1024; ++i)
      stream.write(words.data(), static_cast<std::streamsize>(words.size()));
  }
  const pid_t cutter = ::fork();
  if (cutter == 0) {
    ::usleep(200000);
    ::truncate(Path("shrinking").c_str(), 1 << 20);
    ::_exit(0);
  }
  // The address sanitizer would take the fault for its own.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  const Result result = Run({"scan", "shrinking"},
                            {.environment = {std::string("ASAN_OPTIONS=") +
                                             (sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                             ":handle_sigbus=0"}});
  int status = 0;
  ::waitpid(cutter, &status, 0);
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("shrinking: cannot read: the file shrank while being read"));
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
  result = Run({"check", "--offset", "4095", "image"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("fewer than 48 bytes from offset 4095 (1 bytes)"));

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
}

}  // namespace
}  // namespace kyv::kyvstruct
