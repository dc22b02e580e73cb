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
#include <sstream>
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

// Kept as text because it goes straight onto the tool's command line. Bit 31 is set, which is why
// inspect is expected to add "top bit set: stamps not checked" to this type, while 0x42, used
// where the machine identity matters, has that bit clear.
constexpr char kType[] = "0x80000042";  // top bit set: valid whatever the machine identity

// What one finished run left behind. When a run sends standard output elsewhere, out is empty,
// because the capture file is then not made and ReadText gives "" for a file it cannot open.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Each member has a default, so a caller names just what it changes, as in {.fileSizeLimit = 100}.
// Designated initializers must follow the order of declaration, so moving a member here can break
// callers that set several of them, such as AsNobody with environment, prefix and tool.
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

// Opens at the end so that tellg gives the length, then goes back and reads that many bytes. A
// file that cannot be opened gives an empty string, so callers that care whether it exists ask
// separately. It suits files with a known length, not a FIFO or a /proc file.
std::string ReadText(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary | std::ios::ate);
  std::string text(stream ? static_cast<std::size_t>(stream.tellg()) : 0, '\0');
  stream.seekg(0);
  stream.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The shim's settings for the tool: calls to fail (see failing_calls.cc) and a call to pause at.
std::vector<std::string> Shim(const std::string& failures, const std::string& pause = "",
                              const std::string& mark = "") {
  // AddressSanitizer insists that its runtime comes first among the loaded libraries and stops the
  // program otherwise. A preloaded shim would come before it, so that check is switched off.
  std::vector<std::string> environment{"LD_PRELOAD=" KYV_FAILING_CALLS_PATH,
                                       "ASAN_OPTIONS=verify_asan_link_order=0"};
  // With empty failures the shim is still loaded but told to fail nothing. Tests that run a
  // command both ways, with unnamed and with named temporary files, thus differ in this one
  // variable and not in whether the library is there.
  if (!failures.empty()) environment.push_back("KYV_FAIL_CALL=" + failures);
  // The mark path means something only together with a pause, so both are set or neither. The
  // pause names a call and the mark is the file that StartHeldAt waits for.
  if (!pause.empty()) {
    environment.push_back("KYV_PAUSE_CALL=" + pause);
    environment.push_back("KYV_PAUSE_MARK=" + mark);
  }
  return environment;
}

// Where the file system has no unnamed files, the new version has a temporary name.
constexpr char kNoUnnamedFiles[] = "O_TMPFILE=EOPNOTSUPP";

// Sets NAME=VALUE pairs for the tool about to be started.
void SetToolEnvironment(const std::vector<std::string>& environment) {
  // Runs in the forked child just before exec, so the test process keeps its own environment and
  // one run's settings cannot leak into the next. A variable that is already set is overwritten,
  // not extended.
  for (const std::string& variable : environment) {
    // Splits at the first equals sign, since values may hold more of them:
    // "KYV_FAIL_CALL=O_TMPFILE=EOPNOTSUPP" becomes the name KYV_FAIL_CALL and the value
    // O_TMPFILE=EOPNOTSUPP.
    const std::size_t equals = variable.find('=');
    std::string name = variable.substr(0, equals);
    std::string value = variable.substr(equals + 1);
    // Under emulation the pair LD_PRELOAD=path becomes QEMU_SET_ENV=LD_PRELOAD=path, which the
    // emulator hands on to the program it runs. The other variables go through as they are.
    if (KYV_TOOL_EMULATED && name == "LD_PRELOAD") {
      // For the emulated tool, not for the emulator and its script.
      value = name + "=" + value;
      name = "QEMU_SET_ENV";
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

// Gives each test an empty directory of its own. Tests put files there with WriteBlock or Create,
// start the tool with Run, then compare its Result, the bytes on disk and the list from Names.
// Whatever the harness itself writes is kept beside the directory, not in it, so that Names shows
// just what the test and the tool made.
class KyvstructTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X characters in place, so pattern holds the real name once the call
  // succeeds and is stored after the assertion. The new directory has mode 0700, which is why
  // tests that run something as another user widen it first.
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "kyvstruct-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path Path(const std::string& name) const { return directory_ / name; }

  // Runs the tool in the test directory, through `options.prefix` if given.
  Result Run(const std::vector<std::string>& arguments, const RunOptions& options = {}) const {
    // The capture files lie next to the test directory and carry its unique name. Inside it they
    // would turn up in Names and look like files the tool had left behind.
    const fs::path outPath = directory_ / ".." / (directory_.filename().string() + ".out");
    const fs::path errPath = directory_ / ".." / (directory_.filename().string() + ".err");
    // The order is prefix, tool, arguments. With the prefix {"unshare", "-m", "sh", "-c", script}
    // the tool's path lands right after the script and so becomes the script's $0, which
    // InMountNamespace relies on.
    std::vector<std::string> words = options.prefix;
    words.push_back(options.tool);
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of words, so words must not change from here until exec.
    // execvp needs the closing null pointer to find the end of the list.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string standardOutput =
        options.standardOutput.empty() ? outPath.string() : options.standardOutput;
    const pid_t child = ::fork();
    if (child == 0) {
      // Both files are opened before the chdir, so a relative path would still mean the test
      // process's directory. Mode 0600 keeps the captured text to the user running the tests.
      const int out = ::open(standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Status 127 marks a child that did not become the tool, whether set-up or exec failed; the
      // tests look for 0, 1 or 2, so it shows up as a failure. _exit is used so that the child
      // does not flush the parent's copied buffers or run its exit handlers.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(directory_.c_str()) != 0) {
        ::_exit(127);
      }
      // The tool ignores SIGXFSZ itself; a SIGQUIT leaves no core.
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      // The limit holds for the captured standard error too, so the expected message must fit
      // below it as well. With a limit of 100, the 63 bytes of "kyvstruct: a.kyv: cannot write:
      // File too large; left unchanged" and its newline do.
      if (options.fileSizeLimit) {
        const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      }
      SetToolEnvironment(options.environment);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    // Run is for a tool that ends by itself. One killed by a signal fails the WIFEXITED
    // expectation, and its status means nothing then. Tests that send signals start the tool with
    // StartHeldAt and read the wait status themselves.
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    Result result{WEXITSTATUS(status), ReadText(outPath), ReadText(errPath)};
    // With standard output sent elsewhere there is no such file to remove; fs::remove then returns
    // false and does not throw.
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
  }

  // A missing file gives an empty block, as ReadText gives an empty string. Each char is turned
  // into a std::byte, so blocks compare byte by byte whatever the sign of char.
  Block ReadBlock(const std::string& name) const {
    const std::string text = ReadText(Path(name));
    Block block(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) block[i] = std::byte(text[i]);
    return block;
  }

  // Truncates and rewrites the file in place, so an existing file keeps its inode, mode, owner and
  // extended attributes. Tests rely on this when they put the invalid bytes back between rounds
  // and expect the mode they set earlier to hold still.
  void WriteBlock(const std::string& name, const Block& block) const {
    std::ofstream stream(Path(name), std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(block.data()),
                 static_cast<std::streamsize>(block.size()));
  }

  // A failed ASSERT here returns from Create alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well. The default of 264 bytes leaves 216 for the payload, after 40 bytes
  // of header and 8 of trailer.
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
    // A directory is listed in no fixed order, so the names are sorted to compare with literal
    // lists. Hidden names are included, and a leading dot sorts before letters, so a leftover
    // ".kyvstruct-" file would come first.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Set once mkdtemp has succeeded. It is an absolute path as long as the test's temporary
  // directory is one, and the paths used in the child after its chdir count on that.
  fs::path directory_;
};

// One line on stderr, naming what it is about, and nothing on stdout.
void ExpectOneErrorLine(const Result& result, const std::string& part) {
  // MatchesRegex has to match the whole text, so a second line, a missing final newline or a
  // newline inside a file name fails it. The message itself is checked by a substring, which lets
  // callers leave out parts that vary.
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, MatchesRegex("kyvstruct: [^\n]+\n"));
  EXPECT_THAT(result.err, HasSubstr(part));
}

// Size 0x40 is 64, of which 64 - 48 = 16 bytes can hold payload. The five bytes of 0xAB fill
// offsets 40 to 44, so offset 45 is the first that must have been filled with zero.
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
  // The two 32-bit fields are joined with OR because one of them alone may rightly be zero; the
  // block counts as stamped if either is not.
  EXPECT_NE(ReadLittleEndian32(block, 24) | ReadLittleEndian32(block, 28), 0u);  // stamped
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "payload"}));
}

// Runs the same steps for a type with the top bit clear and one with it set. Both must carry the
// host's identity, even though it is not checked for the second kind.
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
    // The identity has six bytes, as the pattern of six hexadecimal pairs shows, so the same value
    // written as a wider number starts with zero digits.
    EXPECT_EQ(object["machineIdValue"].get<std::string>().substr(0, 6), "0x0000");
    // One identity for every block this host opens.
    EXPECT_EQ(machineId, firstMachineId.value_or(machineId));
    firstMachineId = machineId;
  }
}

// Covers one exit status for many files: 0 when every block is valid, 1 when one is invalid, 2
// when a file cannot be read. A missing file listed first must neither stop the check of the next
// one nor be hidden by that one's lower status.
TEST_F(KyvstructTest, CheckReportsEveryFileAndTheWorstStatus) {
  ASSERT_NO_FATAL_FAILURE(Create("good.kyv"));
  Block bad = ReadBlock("good.kyv");
  // Offset 100 lies in the payload, so the size and type fields stay sound and the CRC is the one
  // thing wrong. The cut file keeps a size field of 264 with 100 bytes behind it, and is refused
  // for that before any CRC.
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
  // Run once more because the cases above record status and standard output alone. The unreadable
  // file is named on standard error and the verdict on bad.kyv stays on standard output.
  EXPECT_EQ(Run({"check", "missing.kyv", "bad.kyv"}).err,
            "kyvstruct: missing.kyv: cannot open: No such file or directory\n");
}

// Looks at a valid block as text, then at a damaged one as JSON. The payload of 216 bytes is 264 -
// 48.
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
  // Identity and time differ from host to host and run to run, so their form is matched instead of
  // their value. One pattern across three lines also fixes the order of those lines.
  EXPECT_THAT(text.out, ::testing::ContainsRegex(
                            "machineId:    ([0-9A-F]{2}:){5}[0-9A-F]{2}\n"
                            "reserved:     0x0000000000000000\n"
                            "timeStamp:    [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                            "\\.[0-9]{7}Z \\(seconds [0-9]+, nanoseconds [0-9]+\\)\n"));

  Block changed = ReadBlock("a.kyv");
  // Offset 50 is payload, so inspect can still report every field. Exit status 1 must come with a
  // complete JSON object that gives both the stored and the computed CRC, not with an error in its
  // place.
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

// Seals the same edited file twice, first keeping its time and then taking a new one. The bytes
// that may differ from the edit are the last 8 in the first case, and the 40 of the header as well
// in the second.
TEST_F(KyvstructTest, SealRestoresValidityAfterAnEdit) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  const Block sealed = ReadBlock("a.kyv");
  Block edited = sealed;
  edited[41] = std::byte{'X'};
  WriteBlock("a.kyv", edited);
  ::chmod(Path("a.kyv").c_str(), 0640);
  // Makes sure the edit really broke the block; otherwise the seal below would have nothing to
  // prove.
  ASSERT_EQ(Run({"check", "a.kyv"}).status, 1);

  const Result kept = Run({"seal", "--keep-time", "a.kyv"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  Block expected = edited;  // the edit stays; only the trailer changes
  const Block resealed = ReadBlock("a.kyv");
  EXPECT_TRUE(HasSealedTrailer(resealed));
  // All but the trailer must equal the edited bytes, the time in the header included, which is
  // what --keep-time promises. Comparing with the file as first created would miss a seal that
  // undid the edit.
  EXPECT_TRUE(std::equal(resealed.begin(), resealed.end() - 8, expected.begin()));
  EXPECT_EQ(Run({"check", "a.kyv"}).out, "a.kyv: valid\n");
  EXPECT_EQ(fs::status(Path("a.kyv")).permissions(), static_cast<fs::perms>(0640));

  ASSERT_EQ(Run({"seal", "a.kyv"}).status, 0);
  const Block restamped = ReadBlock("a.kyv");
  EXPECT_TRUE(HasSealedTrailer(restamped));
  // Without --keep-time the header gets a new stamp, so the comparison starts at the payload,
  // offset 40. The edit at offset 41 lies within the part compared.
  EXPECT_TRUE(std::equal(restamped.begin() + 40, restamped.end() - 8, expected.begin() + 40));
  EXPECT_EQ(Names(), std::vector<std::string>{"a.kyv"});
}

TEST_F(KyvstructTest, SealThroughALinkReplacesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  Block edited = ReadBlock("a.kyv");
  edited[60] ^= std::byte{1};
  WriteBlock("a.kyv", edited);
  // The link holds the relative name "a.kyv", which resolves against the directory the link is in.
  // Renaming a new version over the link itself would turn link.kyv into a regular file and leave
  // a.kyv invalid; the two checks below tell these apart.
  fs::create_symlink("a.kyv", Path("link.kyv"));
  ASSERT_EQ(Run({"seal", "link.kyv"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(Path("link.kyv")));
  EXPECT_EQ(Run({"check", "a.kyv"}).status, 0);
}

// Goes through the four pairings of a valid or invalid source with a new or existing destination.
// An invalid source gives status 1 and leaves the destination as it was, be that absent or holding
// an older copy.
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
  // Here the invalid file is the destination. What it holds does not matter to the copy, which
  // judges the source alone.
  EXPECT_EQ(Run({"copy", "a.kyv", "bad.kyv"}).status, 0);
  EXPECT_EQ(ReadBlock("bad.kyv"), ReadBlock("a.kyv"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "b.kyv", "bad.kyv"}));
}

// A block longer than the most the tool reads at once (8 MiB) takes several reads, each where
// the one before ended: check streams it in chunks, copy and seal read it whole.
TEST_F(KyvstructTest, ABlockLongerThanOneReadIsReadWhole) {
  // 8388608 + 4096 = 8392704 bytes, so one read of 8 MiB is not enough and the rest takes at least
  // one more.
  constexpr std::uint32_t kSize = (std::uint32_t{8} << 20) + 4096;
  Block block = SealedByHand(kSize);
  std::mt19937 random(19);
  // Random payload makes a misplaced read visible: with equal bytes throughout, a chunk read twice
  // or from the wrong place could still give the right CRC. The fixed seed gives the same block in
  // every run.
  const Block payload = kyv::testing::RandomBytes(kSize - 48, random);
  std::copy(payload.begin(), payload.end(), block.begin() + 40);
  // Sealed a second time because the payload was put in after SealedByHand had computed the
  // trailer, and the CRC covers the payload.
  kyv::testing::SealByHand(block, kSize);
  WriteBlock("big.kyv", block);
  const Result checked = Run({"check", "big.kyv"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "big.kyv: valid\n");
  const Result copied = Run({"copy", "big.kyv", "copy.kyv"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(ReadBlock("copy.kyv") == block);
  // Sealing a block that is already valid, with its time kept, must give back the same bytes. This
  // also holds the tool's CRC against the one computed by the test support code.
  const Result sealed = Run({"seal", "--keep-time", "big.kyv"});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_TRUE(ReadBlock("big.kyv") == block);
}

// Each case must give status 2 and exactly one line on standard error, with no file made. The
// fixtures sit one step past a limit: a payload of 17 bytes where 16 fit, a file of 20 bytes where
// 48 are needed, and one byte after the end of a block.
TEST_F(KyvstructTest, RefusalsAndUsageErrorsExitWith2AndNameTheFile) {
  ASSERT_NO_FATAL_FAILURE(Create("exists.kyv"));
  WriteBlock("big-payload", Block(17));
  WriteBlock("short.kyv", Block(20));
  Block longer = ReadBlock("exists.kyv");
  longer.push_back(std::byte{0});
  WriteBlock("longer.kyv", longer);
  {
    // Sparse: one byte more than 4 GiB costs no disk space.
    std::ofstream(Path("huge.kyv")).close();
    fs::resize_file(Path("huge.kyv"), (std::uintmax_t{1} << 32) + 1);
  }
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Some cases show which refusal comes first. Size 40 is below the minimum of 48, 52 is above it
  // but leaves 4 when divided by 8, and 0xFFFFFFF8 is a multiple of 8, so the type of 0 is what
  // stops that one. "-1" and "0x1_0" must be refused as text, not read in part.
  const Case cases[] = {
      {{}, "a command is required"},
      {{"frobnicate"}, "frobnicate"},
      {{"check"}, "FILE is required"},
      {{"create", "--type", "-1", "--size", "64", "n.kyv"}, "--type: not a decimal"},
      {{"create", "--type", kType, "--size", "0x1_0", "n.kyv"}, "--size: not a decimal"},
      {{"create", "--type", kType, "--size", "40", "n.kyv"},
       "n.kyv: OpenStructure invalid param. Structure Size < Minimal allowed value."},
      {{"create", "--type", kType, "--size", "52", "n.kyv"},
       "n.kyv: not created: --size 52 is not a multiple of 8"},
      {{"create", "--type", "0", "--size", "48", "n.kyv"},
       "n.kyv: not created: --type 0 is never valid"},
      // Checked before 4 GiB of memory or disk are taken.
      {{"create", "--type", "1", "--size", "4294967295", "n.kyv"},
       "n.kyv: not created: --size 4294967295 is not a multiple of 8"},
      {{"create", "--type", "0", "--size", "0xFFFFFFF8", "n.kyv"},
       "n.kyv: not created: --type 0 is never valid"},
      {{"create", "--type", kType, "--size", "64", "--payload", "big-payload", "n.kyv"},
       "n.kyv: payload of 17 bytes does not fit in the 16 bytes of a block of size 64"},
      {{"create", "--type", kType, "--size", "64", "--payload", "nothing", "n.kyv"},
       "nothing: cannot open"},
      {{"create", "--type", kType, "--size", "64", "exists.kyv"},
       "exists.kyv: already exists; not replaced without --force"},
      {{"inspect", "."}, ".: not a regular file or a pipe"},
      {{"check", "/dev/null"}, "/dev/null: not a regular file or a pipe"},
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
  // Every create case but the one for exists.kyv aims at n.kyv, so one look at the end shows that
  // none of them made it. The full list of names shows that no temporary file stayed either.
  EXPECT_FALSE(fs::exists(Path("n.kyv")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"big-payload", "exists.kyv", "huge.kyv",
                                               "longer.kyv", "short.kyv"}));
}

// Three ways for a write to come to nothing: a seal and a forced create that run out of room, and
// a seal whose result would be invalid. The bytes are compared at the end, after all three have
// run.
TEST_F(KyvstructTest, FailedWritesLeaveTheOriginalUntouched) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  Block edited = ReadBlock("a.kyv");
  edited[77] ^= std::byte{1};
  WriteBlock("a.kyv", edited);
  // 48 bytes is the smallest block, header and trailer with no payload. It fits under the limit of
  // 100 set below, while the 264 bytes meant to replace it do not.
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
  // Offsets 4 to 7 hold the type. Sealing can mend the trailer but not a type of 0, so this block
  // would remain invalid, and the status is 1 for the block and not 2 for a failed write.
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
  // The type has its top bit clear, so validity depends on the identity stamped in the block, and
  // the "valid" expected below says something about the adapter address.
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

// symlink_status looks at the link and not at its target. Contents and link count are taken for
// regular files alone: opening a FIFO for reading would block until a writer came.
FileState StateOf(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  const bool regular = fs::is_regular_file(status);
  return {status.type(), regular ? ReadText(path) : "", regular ? fs::hard_link_count(path) : 0};
}

// Each case gets a numbered target and link of its own, so that an earlier case cannot make a
// later one pass. Whatever the outcome, the link must still be a link with the same text.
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
    // An existing target starts out invalid and with different payload, so that a "valid" verdict
    // afterwards can only come from the tool having written to it through the link.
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
      // A refused command must not have made the missing target by writing through the link.
      EXPECT_FALSE(fs::exists(Path(target)));
    } else {
      EXPECT_EQ(Run({"check", target}).out, target + ": valid\n");
    }
  }
  // The number 2 comes from the order of the cases: the second one is the copy onto an existing
  // target. Adding a case before it means changing this name.
  EXPECT_EQ(ReadBlock("target2.kyv"), ReadBlock("source.kyv"));
}

TEST_F(KyvstructTest, OnlyARegularFileOfOneNameIsReplaced) {
  WriteBlock("source.kyv", SealedByHand(64));
  // Nothing opens the other end of this FIFO, so a tool that opened it in the ordinary blocking
  // way would hang here instead of reporting an error.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("directory"));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("linked.kyv", edited);
  // linked.kyv now has two names for one inode. Replacing works by putting a new file under one
  // name, so the other name would go on showing the old bytes.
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
  // The state is taken once before the loop and compared after every case, so a change is reported
  // under the command that caused it. All names are compared, the source and the untouched ones
  // included.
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

// A failure is returned as text with its reason, so one comparison covers both a value and its
// absence: a missing attribute gives "(none: " with the message for ENODATA. The buffer takes up
// to 256 bytes, enough for the values used here; a five-entry ACL is 4 + 5 * 8 = 44 bytes.
std::string ExtendedAttribute(const fs::path& path, const char* name) {
  std::string value(256, '\0');
  const ssize_t length = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (length < 0) return "(none: " + std::string(std::strerror(errno)) + ")";
  value.resize(static_cast<std::size_t>(length));
  return value;
}

// Returns nothing so that ASSERT can be used in it. Callers wrap it in ASSERT_NO_FATAL_FAILURE,
// since the assertion leaves this function and not the test.
void SetExtendedAttribute(const fs::path& path, const char* name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << name << ": " << std::strerror(errno);
}

TEST_F(KyvstructTest, NewFilesGetModesAsCpGivesThemAndReplacedFilesKeepTheirs) {
  // The tool inherits the mask, so it is fixed here to make the expected modes the same for every
  // user who runs the tests, and put back at the end.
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
  // With mask 022, a source of mode 0666 gives a new copy 0644 and one of 0600 stays 0600. The
  // last two cases replace an existing file of mode 0604: the copy must not bring the source's
  // 0666 with it. Both run on the same file, so the attribute checked after the loop has to
  // survive two replacements.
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

// A POSIX ACL as the kernel stores it in its extended attribute: entries of tag, permissions and
// id, in the order of their tags.
struct AclEntry {
  std::uint16_t tag;  // 0x01 owner, 0x02 a user, 0x04 group, 0x10 mask, 0x20 others
  std::uint16_t permissions;
  std::uint32_t id = 0xFFFFFFFF;
};
std::string Acl(std::initializer_list<AclEntry> entries) {
  std::string acl;
  // Appends the low bytes of a value, lowest first, whatever the byte order of the machine. The id
  // 65534, 0xFFFE, is put as FE FF 00 00.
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
std::string AccessAcl() {
  return Acl({{0x01, 6}, {0x02, 4, 65534}, {0x04, 4}, {0x10, 4}, {0x20, 0}});
}

// New files get what the kernel gives a file opened with O_CREAT and the mode cp or touch ask
// for: the umask, or in a directory with a default ACL that ACL. A replaced file keeps its own.
TEST_F(KyvstructTest, NewFilesAreMadeAsTouchAndCpMakeThem) {
  fs::create_directory(Path("shared"));
  // u::rw,u:65534:rw,g::r,m::rw,o::-
  const std::string defaultAcl =
      Acl({{0x01, 6}, {0x02, 6, 65534}, {0x04, 4}, {0x10, 6}, {0x20, 0}});
  if (::setxattr(Path("shared").c_str(), "system.posix_acl_default", defaultAcl.data(),
                 defaultAcl.size(), 0) != 0) {
    GTEST_SKIP() << "no default ACL on this file system: " << std::strerror(errno);
  }
  WriteBlock("private.kyv", SealedByHand(64));
  fs::permissions(Path("private.kyv"), static_cast<fs::perms>(0600));
  WriteBlock("open.kyv", SealedByHand(64));
  fs::permissions(Path("open.kyv"), static_cast<fs::perms>(0644));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("shared/kept.kyv", edited);
  // The file was made in a directory with a default ACL and so inherited one, which is removed
  // here. The seal must then leave it without an ACL, although any file newly made in that
  // directory gets one. The chmod comes afterwards because the inherited ACL had shaped the mode.
  ASSERT_EQ(::removexattr(Path("shared/kept.kyv").c_str(), "system.posix_acl_access"), 0);
  fs::permissions(Path("shared/kept.kyv"), static_cast<fs::perms>(0640));
  struct Case {
    std::vector<std::string> arguments;
    std::string file;
    mode_t asked;  // what cp or touch ask for
  };
  const Case cases[] = {
      {{"create", "--type", kType, "--size", "64", "shared/created.kyv"},
       "shared/created.kyv",
       0666},
      {{"copy", "open.kyv", "shared/open.kyv"}, "shared/open.kyv", 0644},
      {{"copy", "private.kyv", "shared/private.kyv"}, "shared/private.kyv", 0600},
  };
  for (const bool named : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.arguments) + (named ? ", named" : ", unnamed"));
      const Result result = Run(c.arguments, {.environment = Shim(named ? kNoUnnamedFiles : "")});
      EXPECT_EQ(result.status, 0) << result.err;
      // O_EXCL makes sure the reference is new and not left from an earlier round. With this
      // default ACL the kernel ignores the umask and cuts the ACL's mask and owner entries by the
      // mode asked for: 0666 ends as 0660, 0644 as 0640 and 0600 as 0600. Under a umask of 022
      // alone, the first would have been 0644.
      const int reference = ::open(Path("shared/reference").c_str(), O_CREAT | O_EXCL, c.asked);
      ASSERT_GE(reference, 0);
      ::close(reference);
      struct stat made {};
      struct stat expected {};
      ASSERT_EQ(::stat(Path(c.file).c_str(), &made), 0);
      ASSERT_EQ(::stat(Path("shared/reference").c_str(), &expected), 0);
      EXPECT_EQ(made.st_mode & 07777, expected.st_mode & 07777);
      EXPECT_EQ(ExtendedAttribute(Path(c.file), "system.posix_acl_access"),
                ExtendedAttribute(Path("shared/reference"), "system.posix_acl_access"));
      // Both files go before the next round, since create refuses an existing name and O_EXCL
      // would fail on the reference.
      fs::remove(Path("shared/reference"));
      fs::remove(Path(c.file));
    }
    const Result sealed =
        Run({"seal", "shared/kept.kyv"}, {.environment = Shim(named ? kNoUnnamedFiles : "")});
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_EQ(fs::status(Path("shared/kept.kyv")).permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(ExtendedAttribute(Path("shared/kept.kyv"), "system.posix_acl_access"),
              "(none: " + std::string(std::strerror(ENODATA)) + ")");
    // Puts the invalid bytes back for the second round. This writes into the sealed file, so the
    // mode and the missing ACL checked above carry over.
    WriteBlock("shared/kept.kyv", edited);
  }
  std::vector<std::string> left;
  // Names lists the test directory alone and does not go into subdirectories, so leftovers in
  // "shared" have to be looked for here.
  for (const auto& entry : fs::directory_iterator(Path("shared"))) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"kept.kyv"});
}

// Inputs whose length the kernel does not tell are read to their end: a /proc file and a pipe as
// a payload, a pipe as the block to check or inspect.
TEST_F(KyvstructTest, InputsOfUnknownLengthAreReadToTheirEnd) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const Block sealed = SealedByHand(64);
  const std::string block(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string fed;  // written into the FIFO, when not empty
    std::string out;
    std::string payload;  // what the block made holds at offset 40
  };
  // /proc/self/status reports a length of 0 but has text that starts with "Name:", so a tool that
  // trusted the length would make a block with an empty payload. The block of 4096 has room for
  // 4048 bytes of it. Both create cases leave out empty; HasSubstr accepts any output then.
  const Case cases[] = {
      {"a /proc file as the payload",
       {"create", "--type", kType, "--size", "4096", "--payload", "/proc/self/status", "made.kyv"},
       "",
       "",
       "Name:"},
      {"a pipe as the payload",
       {"create", "--type", kType, "--size", "64", "--payload", "fifo", "made.kyv"},
       "from a pipe",
       "",
       "from a pipe"},
      {"a pipe checked", {"check", "fifo"}, block, "fifo: valid\n", ""},
      {"a pipe inspected", {"inspect", "fifo"}, block, "file:         fifo (64 bytes)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t feeder = -1;
    if (!c.fed.empty()) {
      // Opening a FIFO for writing waits for a reader, so the feeder is a separate process and may
      // start before or after the tool opens its end.
      feeder = ::fork();
      if (feeder == 0) {
        ::alarm(10);  // ends a writer the tool never reads from
        const int fifo = ::open(Path("fifo").c_str(), O_WRONLY);
        ::_exit(fifo >= 0 && ::write(fifo, c.fed.data(), c.fed.size()) ==
                                 static_cast<ssize_t>(c.fed.size())
                    ? 0
                    : 1);
      }
    }
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr(c.out));
    if (feeder > 0) {
      int status = 0;
      // A status of 0 says that the tool opened the pipe and that the write took every byte. If
      // the tool does not open it, the alarm kills the feeder, and WIFEXITED is false instead of
      // the test hanging.
      ASSERT_EQ(::waitpid(feeder, &status, 0), feeder);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (!c.payload.empty()) {
      EXPECT_EQ(Run({"check", "made.kyv"}).status, 0);
      EXPECT_EQ(ReadText(Path("made.kyv")).substr(40, c.payload.size()), c.payload);
      // The next case creates the same name, which would be refused if the file were still there.
      fs::remove(Path("made.kyv"));
    }
  }
}

// Writing to /dev/full fails with "No space left on device". The block is valid, so without a
// check of its own output the tool would report success for a verdict that reached nobody. Output
// held in a buffer may fail as late as the final flush, which must count too.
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

// A file name may hold bytes that would split a line, drive a terminal or break JSON. Text output
// and error lines show such bytes as \x and two hexadecimal digits, so the first name cannot pass
// for a second line with a verdict of its own.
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
    // JSON can carry a newline or an escape character by its own escapes, so those names parse
    // back unchanged. Bytes that are not UTF-8 cannot be carried so: the name is given in its \x
    // form, and this flag tells a reader that it is not the literal name.
    EXPECT_EQ(object["fileNameEscaped"], c.file.find('\xFF') != std::string::npos);
    EXPECT_THAT(Run({"inspect", c.file}).out, HasSubstr("file:         " + c.shown + " ("));
    const Result missing = Run({"check", c.file + ".missing"});
    ExpectOneErrorLine(missing, c.shown + ".missing: cannot open");
    // The names are gathered for one last check of all of them together, where the output must
    // have exactly one line per file.
    arguments.push_back(c.file);
    expected += c.shown + ": valid\n";
  }
  EXPECT_EQ(Run(arguments).out, expected);
}

// Linux file systems commonly allow 255 bytes in a name. A temporary name made by adding to the
// target's name would not fit next to the longest ones, so create, seal and copy are each tried
// near and at the limit.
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

// Each step of the write path made to fail in turn by a preloaded library, with the new version
// unnamed and, as where the file system has no unnamed files, named.
TEST_F(KyvstructTest, AFailureAtAnyStepOfAWriteLeavesTheOriginal) {
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("a.kyv", edited);
  // Gives the seal an attribute to carry over. Without one, the fsetxattr case would not reach the
  // call that is made to fail.
  ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "user.note", "x"));
  WriteBlock("source.kyv", SealedByHand(64));
  const std::vector<std::string> seal{"seal", "a.kyv"};
  const std::vector<std::string> copy{"copy", "source.kyv", "new.kyv"};
  const std::vector<std::string> create{"create", "--type", kType, "--size", "64", "new.kyv"};
  // In failures, commas separate the calls; a call may be followed by = and the error it gives, or
  // by @ and which call of that name fails. The named flag puts kNoUnnamedFiles in front of the
  // list, so the tool first loses O_TMPFILE and then meets the failure under test.
  struct Case {
    std::string failures;
    bool named;
    std::vector<std::string> arguments;
    std::string message;
    // A temporary file the tool could not remove, named in the message; and whether new.kyv was
    // made all the same.
    bool leftBehind = false;
    bool created = false;
  };
  const std::string temporary = ", but its temporary file ./.kyvstruct-";
  const Case cases[] = {
      {"O_TMPFILE=EACCES", false, seal, "a.kyv: cannot create a temporary file in .: Permission"},
      {"O_CREAT", true, seal, "a.kyv: cannot create a temporary file in .: Permission"},
      {"fchmod", false, seal, "a.kyv: cannot keep the mode: "},
      {"fsetxattr", true, seal, "a.kyv: cannot keep the extended attribute user.note: "},
      {"posix_fallocate", false, seal, "a.kyv: cannot write: No space left on device"},
      {"fsync", false, seal, "a.kyv: cannot write: Input/output error; left unchanged"},
      {"fsync", true, seal, "a.kyv: cannot write: Input/output error; left unchanged"},
      {"linkat", false, seal, "a.kyv: cannot replace: Input/output error; left unchanged"},
      {"renameat2", false, seal, "a.kyv: cannot replace: Input/output error; left unchanged"},
      {"renameat2", true, seal, "a.kyv: cannot replace: Input/output error; left unchanged"},
      {"linkat", false, copy, "new.kyv: cannot create: Input/output error; left unchanged"},
      {"renameat2", true, copy, "new.kyv: cannot create: Input/output error; left unchanged"},
      {"fsync", false, create, "new.kyv: cannot write"},
      // A temporary file that cannot be removed is named, whatever failed before.
      {"renameat2,unlinkat", false, seal,
       "a.kyv: cannot replace: Input/output error; left unchanged" + temporary, true},
      {"fsync,unlinkat", true, seal,
       "a.kyv: cannot write: Input/output error; left unchanged" + temporary, true},
      // The fallback of the no-replace rename, link and unlink: the second name is an error.
      {"renameat2=EINVAL,unlinkat", true, create,
       "new.kyv: written, but its temporary file ./.kyvstruct-", true, true},
  };
  // Taken before the loop. Each case that is allowed to leave something removes it again, so that
  // this one list holds for all of them.
  const std::vector<std::string> names = Names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures + (c.named ? ", named" : ", unnamed") + " in " +
                 ::testing::PrintToString(c.arguments));
    const Result result = Run(
        c.arguments, {.environment = Shim(c.named ? std::string(kNoUnnamedFiles) + "," + c.failures
                                                  : c.failures)});
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, c.message);
    EXPECT_EQ(ReadBlock("a.kyv"), edited);
    std::vector<std::string> left = Names();
    // The new file counts as made although the status is 2: it must be a complete, valid block. It
    // is then removed, both for the list of names and for the next create.
    if (c.created) {
      EXPECT_EQ(Run({"check", "new.kyv"}).status, 0);
      fs::remove(Path("new.kyv"));
    }
    if (c.leftBehind) {
      const std::vector<std::string> now = Names();
      // The temporary name is not fixed, so it is found by its prefix, and the error must give
      // that same name in full. Someone cleaning up by hand depends on the message for it.
      const auto temporaryFile = std::find_if(now.begin(), now.end(), [](const std::string& name) {
        return name.starts_with(".kyvstruct-");
      });
      ASSERT_NE(temporaryFile, now.end());
      EXPECT_THAT(result.err, HasSubstr("./" + *temporaryFile +
                                        " could not be removed: "
                                        "Operation not permitted"));
      fs::remove(Path(*temporaryFile));
    }
    EXPECT_EQ(Names(), names);
  }
  // Once renamed, the new version stays; a directory that cannot be flushed is still a failure.
  const Result unflushed = Run({"seal", "a.kyv"}, {.environment = Shim("fsync@2")});
  EXPECT_EQ(unflushed.status, 2);
  ExpectOneErrorLine(unflushed, "a.kyv: written, but its directory could not be flushed: ");
  EXPECT_TRUE(HasSealedTrailer(ReadBlock("a.kyv")));
  EXPECT_EQ(Names(), names);
}

// An allocation that fails is charged to the file being checked at the time. That file gets an
// error line and makes the status 2, and the remaining two must still get their verdicts.
TEST_F(KyvstructTest, CheckNamesTheFileThatRanOutOfMemoryAndGoesOn) {
  for (const char* name : {"a.kyv", "b.kyv", "c.kyv"}) WriteBlock(name, SealedByHand(64));
  const Result result = Run({"check", "a.kyv", "b.kyv", "c.kyv"}, {.environment = Shim("new")});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "kyvstruct: a.kyv: out of memory\n");
  EXPECT_EQ(result.out, "b.kyv: valid\nc.kyv: valid\n");
}

// Starts the tool in `directory` with the shim holding it at the first call of
// `pause`, standard error to `errors`, and waits until it is there; the caller then acts and
// removes `mark` to let it go on.
pid_t StartHeldAt(const fs::path& directory, const std::vector<std::string>& arguments,
                  const std::string& failures, const std::string& pause, const fs::path& mark,
                  const fs::path& errors, bool ignoreHangUp = false) {
  // Words and environment are built before the fork, while the child makes its own argv. Run
  // cannot serve here, as it waits for the tool to end, and the caller needs it alive.
  std::vector<std::string> words{KYVSTRUCT_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> environment = Shim(failures, pause, mark.string());
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 1);
    ::dup2(err, 2);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // An ignored signal stays ignored across exec, whereas a handler would be reset, so the tool
    // starts with SIGHUP ignored and has to leave it so.
    if (ignoreHangUp) ::signal(SIGHUP, SIG_IGN);  // as nohup does
    SetToolEnvironment(environment);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Polls every millisecond, up to 10000 times, so about ten seconds. It returns in either case,
  // and callers must therefore assert that the mark exists before they act. They must also wait
  // for the child, which this function does not do.
  for (int i = 0; i < 10000 && !fs::exists(mark); ++i) ::usleep(1000);
  return child;
}

// A signal at a point inside the write: while the new version's space is taken, and once it is
// written, before it is flushed. SIGKILL leaves nothing only where the new version has no name.
TEST_F(KyvstructTest, ASignalDuringASealLeavesTheOriginalAndNoTemporaryFile) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a handler only at its next intercepted call, which may come after the
  // tool's last check for a signal: the seal may then finish, as with a signal just after it.
  GTEST_SKIP() << "ThreadSanitizer delivers signals late";
#endif
  Block edited = SealedByHand(4096);
  edited[1000] = std::byte{'X'};  // invalid until sealed
  WriteBlock("a.kyv", edited);
  // Mark and errors lie beside the test directory, for the same reason as Run's capture files:
  // Names must show a.kyv alone.
  const fs::path mark = directory_.string() + ".held";
  const fs::path errors = directory_.string() + ".err";
  struct Case {
    int signal;
    std::string pause;
    bool named;
    bool ignored = false;  // from the start, as nohup does for SIGHUP
  };
  const Case cases[] = {
      {SIGINT, "posix_fallocate", false}, {SIGINT, "fsync", true},
      {SIGTERM, "fsync", false},          {SIGHUP, "fsync", true},
      {SIGQUIT, "fsync", false},          {SIGQUIT, "fsync", true},
      {SIGKILL, "fsync", false},          {SIGHUP, "fsync", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + " at " + c.pause +
                 (c.named ? ", named" : ", unnamed") + (c.ignored ? ", ignored" : ""));
    const pid_t child = StartHeldAt(directory_, {"seal", "a.kyv"}, c.named ? kNoUnnamedFiles : "",
                                    c.pause, mark, errors, c.ignored);
    ASSERT_TRUE(fs::exists(mark)) << "the seal did not reach " << c.pause;
    ::kill(child, c.signal);
    // Removed after the signal was sent, so the signal arrives while the tool is still held inside
    // the write. The other way round, the seal could be finished before the signal came.
    fs::remove(mark);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(Names(), std::vector<std::string>{"a.kyv"});
    // With the signal ignored from the start, the seal must finish as if nothing had come. The
    // block is valid afterwards, so the edited bytes are written back for any case that follows.
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(Run({"check", "a.kyv"}).out, "a.kyv: valid\n");
      WriteBlock("a.kyv", edited);
    } else {
      // The tool must end by the signal itself and not by an exit status, so that a shell that
      // started it sees an interrupted command. SIGKILL ends the same way without the tool having
      // any say.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
      EXPECT_TRUE(ReadBlock("a.kyv") == edited) << "the block changed";
    }
    // Nothing from the tool (an emulator may report the signal itself).
    EXPECT_THAT(ReadText(errors), ::testing::Not(HasSubstr("kyvstruct:")));
  }
  fs::remove(errors);
}

// An edit, an append, a change of mode or another file put in the target's place while the new
// version is written (held at its flush): the new version is dropped, the change kept.
TEST_F(KyvstructTest, AChangeDuringAWriteIsRefusedNotLost) {
  const fs::path mark = directory_.string() + ".held";
  const fs::path errors = directory_.string() + ".err";
  Block edited = SealedByHand(4096);
  edited[1000] = std::byte{'X'};
  WriteBlock("source.kyv", SealedByHand(4096));
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string change;  // a shell command run in the directory while the tool is held
    bool named;
    std::string message;
  };
  const std::string sealed = "a.kyv: changed while being sealed; left as it is now";
  const std::string replaced = "a.kyv: changed while being replaced; left as it is now";
  const std::vector<std::string> seal{"seal", "a.kyv"};
  const std::vector<std::string> copy{"copy", "source.kyv", "a.kyv"};
  // The changes differ in what gives them away. The edit at offset 2000 keeps the length, the
  // append adds 8 bytes, chmod leaves the bytes alone, and cp with mv puts an equal file with
  // another inode there. Looking at the length or the contents alone would miss some of them.
  const Case cases[] = {
      {"payload edited in place", seal,
       "printf Y | dd of=a.kyv bs=1 seek=2000 conv=notrunc status=none", false, sealed},
      {"payload edited in place", seal,
       "printf Y | dd of=a.kyv bs=1 seek=2000 conv=notrunc status=none", true, sealed},
      {"appended to", seal, "printf 12345678 >> a.kyv", false, sealed},
      {"mode changed", seal, "chmod 0600 a.kyv", false, sealed},
      {"another file put in its place", seal, "cp a.kyv b.kyv && mv b.kyv a.kyv", true, sealed},
      {"removed", seal, "rm a.kyv", false, "a.kyv: changed while being sealed"},
      {"destination edited", copy, "printf Y | dd of=a.kyv bs=1 seek=2000 conv=notrunc status=none",
       false, replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.named ? ", named" : ", unnamed") + " in " +
                 ::testing::PrintToString(c.arguments));
    // Writes the file anew for each case, which also brings it back after the case that removes
    // it.
    WriteBlock("a.kyv", edited);
    const pid_t child =
        StartHeldAt(directory_, c.arguments, c.named ? kNoUnnamedFiles : "", "fsync", mark, errors);
    ASSERT_TRUE(fs::exists(mark));
    const std::string change = "cd '" + directory_.string() + "' && " + c.change;
    ASSERT_EQ(std::system(change.c_str()), 0) << change;
    // Taken after the change and before the tool may go on. This is the state that has to survive;
    // a removed file counts as an empty string.
    const std::string after = fs::exists(Path("a.kyv")) ? ReadText(Path("a.kyv")) : "";
    fs::remove(mark);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
    EXPECT_EQ(fs::exists(Path("a.kyv")) ? ReadText(Path("a.kyv")) : "", after);
    std::vector<std::string> expected{"source.kyv"};
    // Names is sorted, so a.kyv goes in front of source.kyv. In the case that removes the target,
    // the tool must not bring it back.
    if (fs::exists(Path("a.kyv"))) expected.insert(expected.begin(), "a.kyv");
    EXPECT_EQ(Names(), expected);
    EXPECT_THAT(ReadText(errors), MatchesRegex("kyvstruct: [^\n]+\n"));
    EXPECT_THAT(ReadText(errors), HasSubstr(c.message));
  }
  fs::remove(errors);
}

// Needs root: owners, devices and mount namespaces. CTest runs these apart and reports them
// skipped without root.
class KyvstructRootTest : public KyvstructTest {
 protected:
  // The skip returns before the base class makes a directory, so a run without root leaves nothing
  // behind.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KyvstructTest::SetUp();
  }
  void TearDown() override {
    // The copy of the tool lies beside the test directory and not in it, so the base class would
    // not remove it. tool_ is empty unless AsNobody was called.
    if (!tool_.empty()) fs::remove_all(tool_.parent_path());
    KyvstructTest::TearDown();
  }

  // Runs the tool as uid and gid 65534. The build tree may lie where that user cannot go (a
  // checkout in /root or in a 0700 directory), so a copy of the program and its library is run
  // from a directory of the test's own, through the emulator where there is one.
  RunOptions AsNobody() {
    // The copy is made at the first call and used again within the same test. Mode 0755 lets the
    // other user enter the directory, and the library is stored under its soname because that is
    // the name the dynamic loader looks for.
    if (tool_.empty()) {
      const fs::path place = directory_.string() + ".tool";
      fs::create_directory(place);
      fs::permissions(place, static_cast<fs::perms>(0755));
      fs::copy_file(KYV_TOOL_PROGRAM, place / "kyvstruct");
      fs::copy_file(KYV_LIBRARY_PATH, place / KYV_LIBRARY_SONAME);
      tool_ = place / "kyvstruct";
    }
    // setpriv changes user and group and drops root's supplementary groups, which would otherwise
    // still give access to files. The "--" ends its own options, so what follows is taken as the
    // command.
    RunOptions options{
        .environment = {"LD_LIBRARY_PATH=" + tool_.parent_path().string()},
        .prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
        .tool = tool_.string()};
    // Splits the text at white space and adds each word after the "--", so that setpriv starts the
    // emulator and the emulator the tool. An empty text adds nothing.
    std::istringstream emulator(KYV_TEST_EMULATOR_TEXT);
    for (std::string word; emulator >> word;) options.prefix.push_back(word);
    return options;
  }

  // Runs `script` in a mount namespace of its own, with the tool as "$0"; skips the test where
  // none can be made (a container or chroot whose root is not a mount point). A script whose own
  // set-up fails exits 77 with its reason.
  Result InMountNamespace(const std::string& script) {
    // The argument list is empty because Run puts the tool's path after the prefix, where sh -c
    // takes it as $0.
    const Result result = Run({}, {.prefix = {"unshare", "-m", "sh", "-c", script}});
    if (result.status == 77 || (result.status != 0 && result.err.starts_with("unshare: "))) {
      // The reason is only recorded here, since GTEST_SKIP returns without a value and would leave
      // just this function. The calling test must look at skipped_ before it trusts the result.
      skipped_ = "no private mount namespace here: " + result.err;
    }
    return result;
  }

  fs::path tool_;
  std::string skipped_;
};

// What is kept of a replaced file: owner and group each on its own, the set-user-ID, set-group-ID
// and sticky bits, and extended attributes of every namespace, ACLs included.
TEST_F(KyvstructRootTest, OwnerGroupModeAndExtendedAttributesAreKept) {
  WriteBlock("source.kyv", SealedByHand(64));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  struct Case {
    std::string name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Case cases[] = {
      {"another owner and group", 1234, 5678, 0640},
      {"the group alone another", 0, 5678, 0640},
      {"set-group-ID", 0, 5678, 02750},
      {"sticky", 0, 0, 01640},
      {"set-user-ID and set-group-ID of another owner", 1234, 5678, 06750},
  };
  for (const bool named : {false, true}) {
    for (const Case& c : cases) {
      for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
               {"seal", "a.kyv"}, {"copy", "source.kyv", "a.kyv"}}) {
        SCOPED_TRACE(c.name + (named ? ", named, " : ", unnamed, ") +
                     ::testing::PrintToString(arguments));
        WriteBlock("a.kyv", edited);
        // The owner is set before the mode because chown clears the set-user-ID and set-group-ID
        // bits of a regular file, for root too. The tool faces the same order when it gives its
        // new file both.
        ASSERT_EQ(::chown(Path("a.kyv").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(Path("a.kyv").c_str(), c.mode), 0);
        ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "user.note", "keep me"));
        ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "trusted.note", "root's"));
        ASSERT_NO_FATAL_FAILURE(
            SetExtendedAttribute(Path("a.kyv"), "system.posix_acl_access", AccessAcl()));
        ASSERT_EQ(::chmod(Path("a.kyv").c_str(), c.mode), 0);  // the ACL's mask set the group bits
        const Result result = Run(arguments, {.environment = Shim(named ? kNoUnnamedFiles : "")});
        ASSERT_EQ(result.status, 0) << result.err;
        struct stat status {};
        ASSERT_EQ(::stat(Path("a.kyv").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.owner);
        EXPECT_EQ(status.st_gid, c.group);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(ExtendedAttribute(Path("a.kyv"), "user.note"), "keep me");
        EXPECT_EQ(ExtendedAttribute(Path("a.kyv"), "trusted.note"), "root's");
        EXPECT_TRUE(HasSealedTrailer(ReadBlock("a.kyv")));
        fs::remove(Path("a.kyv"));
      }
    }
  }
}

// Replacing a file by rename needs write permission on the directory and none on the file, and
// this directory is open to all. The refusal must therefore come from the tool asking whether the
// user may write the file itself.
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
  const RunOptions nobody = AsNobody();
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
  // The counterpart: the same user, tool and directory, with a file he owns. Its success shows
  // that the refusals above come from the file's permissions and not from a set-up in which
  // nothing works.
  const Result own = Run({"seal", "own.kyv"}, nobody);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(HasSealedTrailer(ReadBlock("own.kyv")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"own.kyv", "roots.kyv", "source.kyv"}));
}

// A device node and a full file system, in a mount namespace of the tool's own.
TEST_F(KyvstructRootTest, DevicesAreRefusedAndAFullFileSystemChangesNothing) {
  WriteBlock("a.kyv", SealedByHand(264));
  // 96 KiB is more than the whole 64 KiB file system mounted below, so the copy fails for lack of
  // space, and small.kyv must still hold its old bytes.
  WriteBlock("big.kyv", SealedByHand(96 << 10));
  fs::create_directory(Path("mnt"));
  // Exit 77 means that no private mounts can be had and skips the test; exit 99 means that set-up
  // went wrong after that and fails it. large.kyv takes 40 KiB of the 64, so it can be created,
  // but sealing needs a second version next to it, 80 KiB in all. 4294967288 is a multiple of 8
  // and its type is 1, so that create gets as far as asking for space. The final ls shows any
  // leftover file.
  const std::string script = R"(
    k="$0"
    mount --make-rprivate / || { echo "mount --make-rprivate / failed" >&2; exit 77; }
    mount -t tmpfs -o size=64k tmpfs mnt && mknod mnt/null c 1 3 && cp a.kyv mnt/small.kyv ||
      exit 99
    "$k" copy a.kyv mnt/null; echo "copy to a device: $?"
    "$k" create --force --type 0x80000042 --size 48 mnt/null; echo "create onto a device: $?"
    "$k" seal mnt/null; echo "seal of a device: $?"
    test -c mnt/null && echo "still a device"
    "$k" copy big.kyv mnt/small.kyv; echo "copy onto a full file system: $?"
    cmp -s a.kyv mnt/small.kyv && echo "kept"
    "$k" create --type 0x80000042 --size 40960 mnt/large.kyv; echo "create: $?"
    "$k" seal mnt/large.kyv; echo "seal on a full file system: $?"
    "$k" check mnt/large.kyv
    "$k" create --type 1 --size 4294967295 mnt/odd.kyv; echo "create, size not a multiple: $?"
    "$k" create --type 0 --size 4294967288 mnt/zero.kyv; echo "create, type 0: $?"
    "$k" create --type 1 --size 4294967288 mnt/huge.kyv; echo "create, too large: $?"
    ls -A mnt
  )";
  const Result result = InMountNamespace(script);
  // Checked before anything else, as without the namespace the output below cannot be there.
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "copy to a device: 2\ncreate onto a device: 2\nseal of a device: 2\nstill a device\n"
            "copy onto a full file system: 2\nkept\ncreate: 0\nseal on a full file system: 2\n"
            "mnt/large.kyv: valid\ncreate, size not a multiple: 2\ncreate, type 0: 2\n"
            "create, too large: 2\nlarge.kyv\nnull\nsmall.kyv\n");
  EXPECT_THAT(result.err, HasSubstr("mnt/small.kyv: cannot write: No space left on device"));
  EXPECT_THAT(result.err, HasSubstr("mnt/large.kyv: cannot write: No space left on device"));
  // The reason, not the full disk the numbers would have led to.
  EXPECT_THAT(result.err,
              HasSubstr("mnt/odd.kyv: not created: --size 4294967295 is not a multiple of 8\n"));
  EXPECT_THAT(result.err, HasSubstr("mnt/zero.kyv: not created: --type 0 is never valid\n"));
  EXPECT_THAT(result.err, HasSubstr("mnt/huge.kyv: cannot write: No space left on device"));
}

// Root seals a block in a directory another user controls, who meanwhile swaps that directory
// with a link to a root-owned one, over and over. Each seal works on the directory it opened, so
// the root-owned file never changes and no file gets a new owner.
TEST_F(KyvstructRootTest, ADirectorySwappedDuringSealsChangesNothingOutsideIt) {
  constexpr int kSeals = 200;
  constexpr uid_t kUser = 65534;
  fs::permissions(directory_, static_cast<fs::perms>(0755));  // for the user to reach spool
  fs::create_directories(Path("spool/d"));
  fs::create_directory(Path("protected"));
  fs::create_directory_symlink("../protected", Path("spool/link"));
  Block edited = SealedByHand(4096);
  edited[1000] = std::byte{1};
  WriteBlock("spool/d/victim", edited);
  // 24 bytes, fewer than the 48 a block needs. A seal whose path leads through the link from the
  // start is thus refused with status 2.
  const std::string secret = "root's own, not a block\n";
  { std::ofstream(Path("protected/victim"), std::ios::binary) << secret; }
  for (const char* name : {"spool", "spool/d", "spool/d/victim"}) {
    ASSERT_EQ(::lchown(Path(name).c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(::lchown(Path("spool/link").c_str(), kUser, kUser), 0);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group
    // any more.
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(127);
    const std::string d = Path("spool/d").string();
    const std::string link = Path("spool/link").string();
    // The bound is there so that the swapper ends by itself at some point if the test process dies
    // before killing it. In a normal run the kill comes long before.
    for (long round = 0; round < 100'000'000; ++round) {
      // RENAME_EXCHANGE swaps the two names in one step, so spool/d exists at every moment and
      // leads either to the user's directory or, through the link, to the protected one.
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
        ::_exit(1);  // a swapper that cannot swap would make the test pass for nothing
      }
    }
    ::_exit(0);
  }
  int sealed = 0;
  for (int i = 0; i < kSeals; ++i) {
    const Result result = Run({"seal", "spool/d/victim"});
    // Status 2 is as good as 0 here: it comes up when the path led to the protected file or
    // changed on the way. Any other status would be a failure of another kind.
    EXPECT_TRUE(result.status == 0 || result.status == 2) << result.err;
    if (result.status == 0) ++sealed;
  }
  ::kill(swapper, SIGKILL);
  int swapped = 0;
  ASSERT_EQ(::waitpid(swapper, &swapped, 0), swapper);
  // Death by the signal sent above shows that the swapper was still at work after the last seal.
  // One that had stopped would have exited by itself.
  ASSERT_TRUE(WIFSIGNALED(swapped)) << "the swapper stopped swapping, status " << swapped;
  // The number of successful seals goes into the test report and is not asserted, since it depends
  // on timing.
  RecordProperty("sealed", sealed);
  // Whichever name the user's directory has now.
  const fs::path own = fs::is_symlink(Path("spool/d")) ? Path("spool/link") : Path("spool/d");
  EXPECT_TRUE(ReadText(Path("protected/victim")) == secret) << "protected/victim changed";
  struct stat status {};
  ASSERT_EQ(::stat(Path("protected/victim").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  ASSERT_EQ(::stat((own / "victim").c_str(), &status), 0);
  // Root did the sealing, but the file must still belong to the user, whether it was replaced or
  // left alone.
  EXPECT_EQ(status.st_uid, kUser);
  EXPECT_EQ(status.st_gid, kUser);
  for (const fs::path& directory : {Path("protected"), own}) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"victim"}) << directory;
  }
}

// A directory where names can be added but not removed (chattr +a): the temporary name the
// replacement needs stays, and the error names it.
TEST_F(KyvstructRootTest, ATemporaryFileThatCannotBeRemovedIsNamed) {
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  fs::create_directory(Path("append-only"));
  WriteBlock("append-only/a.kyv", edited);
  const std::string appendOnly = "chattr +a '" + Path("append-only").string() + "' 2>/dev/null";
  if (std::system(appendOnly.c_str()) != 0) {
    GTEST_SKIP() << "no append-only directories here (chattr +a failed)";
  }
  // The new version gets its temporary name, as names may be added, but the rename over a.kyv and
  // the removal of that name are both forbidden. The names are collected at once and judged
  // further down.
  const Result result = Run({"seal", "append-only/a.kyv"});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Path("append-only"))) {
    names.push_back(entry.path().filename().string());
  }
  // Taken back before the first assertion that could leave the test, because TearDown cannot
  // delete files from an append-only directory.
  EXPECT_EQ(std::system(("chattr -a '" + Path("append-only").string() + "'").c_str()), 0);
  EXPECT_EQ(result.status, 2);
  ExpectOneErrorLine(result,
                     "append-only/a.kyv: cannot replace: Operation not permitted; left unchanged, "
                     "but its temporary file append-only/.kyvstruct-");
  std::sort(names.begin(), names.end());
  // Exactly two names: the temporary one, which sorts first because of its dot, and the original.
  // The error must give the first with its directory, so that it can be found.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "a.kyv");
  EXPECT_THAT(result.err, HasSubstr("append-only/" + names[0] +
                                    " could not be removed: Operation not permitted\n"));
  EXPECT_EQ(ReadBlock("append-only/a.kyv"), edited);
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
    // A small generator with a fixed start value makes the same image in every run, so a chance
    // hit cannot come and go. The top byte is taken because the low bits of such a generator
    // repeat after short periods.
    value = value * 1103515245 + 12345;
    byte = std::byte(value >> 24);
  }
  auto plant = [&image](std::size_t offset, std::uint32_t size) {
    const Block block = SealedByHand(size);
    std::copy(block.begin(), block.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  // The inner block goes in first because the outer one's CRC covers it. The outer block spans 24
  // to 343 and its payload 64 to 335, so the inner one at 88 to 151 lies wholly inside.
  plant(88, 64);
  Block outer = SealedByHand(320);
  // Takes the 320 image bytes, inner block included, as the outer block's contents. This
  // overwrites the header SealedByHand had made, so size and type are written again before the
  // trailer is computed anew.
  std::copy(image.begin() + 24, image.begin() + 24 + 320, outer.begin());
  kyv::testing::WriteLittleEndian32(outer, 0, 320);
  kyv::testing::WriteLittleEndian32(outer, 4, kyv::testing::HandSeal{}.type);
  kyv::testing::SealByHand(outer, 320);
  std::copy(outer.begin(), outer.end(), image.begin() + 24);
  plant(400, 128);
  // 4096 - 48 = 4048: the smallest block, with no byte after it. A scan that stopped one position
  // early would miss it.
  plant(4096 - 48, 48);
  return image;
}

// The pattern has to match the whole output, so it also rules out extra hits among the random
// bytes or in the file of zeros. A block found inside another is reported too.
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

  // 24, 88, 400 and 4048 are all multiples of 8, so the coarser step must find the same four
  // blocks.
  result = Run({"scan", "--json", "--align", "8", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::uint64_t> offsets;
  std::size_t start = 0;
  // The output is one JSON object per line, each parsed by itself. Text after the last newline
  // would not be looked at.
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
  // Status 1 when no block was found at all. In the first run the same empty file did not spoil
  // the status, as the other image had some.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
}

// The hostile inputs: each failure names its image, the other images are still scanned, and any
// failure makes the status 2.
TEST_F(KyvstructTest, ScanFailuresNameTheImageAndExitWith2) {
  WriteBlock("image", ImageWithBlocks());
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("directory"));
  // The bad image comes first in each case, so that the good one after it shows whether the scan
  // went on. Unlike check and inspect, scan does not accept a pipe.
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
    // The block at 4048 is the last in the image, so its line shows that the scan got to the end
    // and did not merely start.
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
    // Read as a little-endian number, the four bytes 00 00 10 00 are 0x00100000, or 1 MiB, a
    // plausible size at every fourth offset. The length 4 is passed because the text holds null
    // bytes. 65536 repeats make 256 KiB, and 1024 of those a file of 256 MiB.
    const std::string words = [] {
      std::string text;
      for (int i = 0; i < 1 << 16; ++i) text.append("\x00\x00\x10\x00", 4);
      return text;
    }();
    for (int i = 0; i < 1024; ++i)
      stream.write(words.data(), static_cast<std::streamsize>(words.size()));
  }
  // Cuts the file to 1 MiB after 0.2 seconds. The test needs the scan to be still running then,
  // which is why the file is so large and so slow to scan.
  const pid_t cutter = ::fork();
  if (cutter == 0) {
    ::usleep(200000);
    ::truncate(Path("shrinking").c_str(), 1 << 20);
    ::_exit(0);
  }
  // The address sanitizer would take the fault for its own.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  // Options already in the environment are kept and the new one is added behind them, because the
  // variable set for the tool replaces the inherited one.
  const Result result = Run({"scan", "shrinking"},
                            {.environment = {std::string("ASAN_OPTIONS=") +
                                             (sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                             ":handle_sigbus=0"}});
  int status = 0;
  ::waitpid(cutter, &status, 0);
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("shrinking: cannot read: the file shrank while being read"));
}

// Expected bytes are taken from the image itself. For the block at 88, the payload starts at 88 +
// 40 = 128 and has 64 - 48 = 16 bytes; with --block the whole 64 would be written. 0x190 is 400,
// so offsets may be hexadecimal.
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
  // Both "-" and no destination at all mean standard output, and nothing may be added to the bytes
  // there, not even a newline.
  result = Run({"extract", "--offset", "24", "image", "-"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, bytes(24 + 40, 320 - 48));
  result = Run({"extract", "--offset", "24", "--block", "image"});
  EXPECT_EQ(result.out, bytes(24, 320));

  // Status 1 means that the image has no valid block at that place, status 2 that the destination
  // cannot be used. The destination cases use the valid block at 88, so that the refusal can only
  // be about where it goes.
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

// The verdict for an offset goes to standard output with status 1, as for a whole file. Offset 89
// is one past a valid block's start, and 4095 leaves a single byte of the 4096, too few even for a
// header.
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
  // The block at 4048 ends exactly where the file does, so a bounds check that is off by one would
  // refuse it.
  result = Run({"inspect", "--json", "--offset", "4048", "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto object = nlohmann::json::parse(result.out);
  EXPECT_EQ(object.at("offset"), 4048);
  EXPECT_EQ(object.at("size"), 48);
  EXPECT_EQ(object.at("valid"), true);
}

}  // namespace
}  // namespace kyv::kyvstruct
