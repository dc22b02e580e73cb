// What the write path keeps safe: links, modes, ACLs, failures at each step, signals and changes
// made while it writes.
#include "support/sanitizers.h"
#include "tools/kyvstruct/tool_test.h"

namespace kyv::kyvstruct {
namespace {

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

// The output is never one of the inputs, by whatever name: the same one, a link, the tool's own
// descriptor of the input through /proc, or a standard output that appends to the input. Nothing
// changes.
TEST_F(KyvstructTest, TheOutputIsNeverOneOfTheInputs) {
  const Block block = SealedByHand(264);
  WriteBlock("a.kyv", block);
  fs::create_symlink("a.kyv", Path("link"));
  // The input is the first file the tool opens: its descriptor 3, once the ones above 2 it was
  // given are closed.
  fs::create_symlink("/proc/self/fd/3", Path("own-descriptor"));
  const std::vector<std::string> closing{"sh", "-c",
                                         "exec 3>&- 4>&- 5>&- 6>&-; exec \"$0\" \"$@\""};
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
    std::vector<std::string> prefix = {};
  };
  const Case cases[] = {
      {{"extract", "a.kyv", "a.kyv"}, "a.kyv and a.kyv are the same file; not replaced"},
      {{"extract", "--block", "a.kyv", "./a.kyv"},
       "a.kyv and ./a.kyv are the same file; not replaced"},
      {{"extract", "a.kyv", "link"}, "a.kyv and link are the same file; not replaced"},
      {{"extract", "a.kyv", "own-descriptor"},
       "a.kyv and own-descriptor are the same file; not replaced",
       closing},
      {{"extract", "a.kyv", "-"},
       "a.kyv and standard output are the same file; nothing extracted",
       {"sh", "-c", "exec \"$0\" \"$@\" >>a.kyv"}},
      {{"copy", "a.kyv", "a.kyv"}, "a.kyv and a.kyv are the same file; not replaced"},
      {{"copy", "a.kyv", "link"}, "a.kyv and link are the same file; not replaced"},
      {{"copy", "a.kyv", "own-descriptor"},
       "a.kyv and own-descriptor are the same file; not replaced",
       closing},
      {{"create", "--force", "--type", kType, "--size", "264", "--payload", "a.kyv", "link"},
       "a.kyv and link are the same file; not replaced"},
  };
  const std::vector<std::string> names = Names();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // An emulator holds descriptors of its own in the tool's process.
    if (KYV_TOOL_EMULATED && c.arguments.back() == "own-descriptor") continue;
    const Result result = Run(c.arguments, {.prefix = c.prefix});
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, c.message);
    EXPECT_EQ(ReadBlock("a.kyv"), block);
    EXPECT_EQ(Names(), names);
  }
}

// Outputs as cp takes them: /dev/stdout and /proc/self/fd/1 are the standard output, a pipe too;
// an existing file is replaced without being read, so one longer than any block is no obstacle.
TEST_F(KyvstructTest, OutputsAreTakenAsCpTakesThem) {
  const Block block = SealedByHand(264);
  WriteBlock("a.kyv", block);
  const std::string whole(reinterpret_cast<const char*>(block.data()), block.size());
  const std::string payload = whole.substr(40, 264 - 48);
  {
    std::ofstream(Path("huge")).close();
    fs::resize_file(Path("huge"), (std::uintmax_t{1} << 32) + 1);  // sparse
  }
  const std::vector<std::string> throughAPipe{"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | cat"};
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> prefix;
    std::string out;
  };
  const Case cases[] = {
      {{"extract", "a.kyv", "/dev/stdout"}, throughAPipe, payload},
      {{"extract", "--block", "a.kyv", "/proc/self/fd/1"}, throughAPipe, whole},
      {{"extract", "a.kyv", "/dev/stdout"}, {}, payload},
      {{"copy", "a.kyv", "huge"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + ::testing::PrintToString(c.prefix));
    const Result result = Run(c.arguments, {.prefix = c.prefix});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.out);
  }
  // Sizes first: the file left as it was would be 4 GiB to read.
  ASSERT_EQ(fs::file_size(Path("huge")), block.size());
  EXPECT_EQ(ReadBlock("huge"), block);
  fs::resize_file(Path("huge"), (std::uintmax_t{1} << 32) + 1);
  const Result extracted = Run({"extract", "a.kyv", "huge"});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  ASSERT_EQ(fs::file_size(Path("huge")), payload.size());
  EXPECT_EQ(ReadText(Path("huge")), payload);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "huge"}));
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
    std::vector<std::string> prefix = {};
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
      // A pipe the kernel finds through /proc/self/fd/1, which no name leads to.
      {{"copy", "source.kyv", "/dev/stdout"},
       "/dev/stdout: not a regular file; not replaced",
       {"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | cat"}},
  };
  const std::vector<std::string> names = Names();
  std::vector<FileState> before;
  for (const std::string& name : names) before.push_back(StateOf(Path(name)));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Result result = Run(c.arguments, {.prefix = c.prefix});
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, c.message);
    EXPECT_EQ(Names(), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(StateOf(Path(names[i])) == before[i]) << names[i] << " changed";
    }
  }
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
      fs::remove(Path("shared/reference"));
      fs::remove(Path(c.file));
    }
    const Result sealed =
        Run({"seal", "shared/kept.kyv"}, {.environment = Shim(named ? kNoUnnamedFiles : "")});
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_EQ(fs::status(Path("shared/kept.kyv")).permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(ExtendedAttribute(Path("shared/kept.kyv"), "system.posix_acl_access"),
              "(none: " + std::string(std::strerror(ENODATA)) + ")");
    WriteBlock("shared/kept.kyv", edited);
  }
  std::vector<std::string> left;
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
      ASSERT_EQ(::waitpid(feeder, &status, 0), feeder);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (!c.payload.empty()) {
      EXPECT_EQ(Run({"check", "made.kyv"}).status, 0);
      EXPECT_EQ(ReadText(Path("made.kyv")).substr(40, c.payload.size()), c.payload);
      fs::remove(Path("made.kyv"));
    }
  }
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

// Each step of the write path made to fail in turn by a preloaded library, with the new version
// unnamed and, as where the file system has no unnamed files, named.
TEST_F(KyvstructTest, AFailureAtAnyStepOfAWriteLeavesTheOriginal) {
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("a.kyv", edited);
  ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "user.note", "x"));
  WriteBlock("source.kyv", SealedByHand(64));
  const std::vector<std::string> seal{"seal", "a.kyv"};
  const std::vector<std::string> copy{"copy", "source.kyv", "new.kyv"};
  const std::vector<std::string> create{"create", "--type", kType, "--size", "64", "new.kyv"};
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
    if (c.created) {
      EXPECT_EQ(Run({"check", "new.kyv"}).status, 0);
      fs::remove(Path("new.kyv"));
    }
    if (c.leftBehind) {
      const std::vector<std::string> now = Names();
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

TEST_F(KyvstructTest, CheckNamesTheFileThatRanOutOfMemoryAndGoesOn) {
  for (const char* name : {"a.kyv", "b.kyv", "c.kyv"}) WriteBlock(name, SealedByHand(64));
  const Result result = Run({"check", "a.kyv", "b.kyv", "c.kyv"}, {.environment = Shim("new")});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "kyvstruct: a.kyv: out of memory\n");
  EXPECT_EQ(result.out, "b.kyv: valid\nc.kyv: valid\n");
}

// A signal at a point inside the write: while the new version's space is taken, and once it is
// written, before it is flushed. SIGKILL leaves nothing only where the new version has no name.
TEST_F(KyvstructTest, ASignalDuringASealLeavesTheOriginalAndNoTemporaryFile) {
  // ThreadSanitizer runs a handler only at its next intercepted call, which may come after the
  // tool's last check for a signal: the seal may then finish, as with a signal just after it.
  if constexpr (kyv::testing::kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer delivers signals late";
  Block edited = SealedByHand(4096);
  edited[1000] = std::byte{'X'};  // invalid until sealed
  WriteBlock("a.kyv", edited);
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
    fs::remove(mark);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(Names(), std::vector<std::string>{"a.kyv"});
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(Run({"check", "a.kyv"}).out, "a.kyv: valid\n");
      WriteBlock("a.kyv", edited);
    } else {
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
    WriteBlock("a.kyv", edited);
    const pid_t child =
        StartHeldAt(directory_, c.arguments, c.named ? kNoUnnamedFiles : "", "fsync", mark, errors);
    ASSERT_TRUE(fs::exists(mark));
    const std::string change = "cd '" + directory_.string() + "' && " + c.change;
    ASSERT_EQ(std::system(change.c_str()), 0) << change;
    const std::string after = fs::exists(Path("a.kyv")) ? ReadText(Path("a.kyv")) : "";
    fs::remove(mark);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
    EXPECT_EQ(fs::exists(Path("a.kyv")) ? ReadText(Path("a.kyv")) : "", after);
    std::vector<std::string> expected{"source.kyv"};
    if (fs::exists(Path("a.kyv"))) expected.insert(expected.begin(), "a.kyv");
    EXPECT_EQ(Names(), expected);
    EXPECT_THAT(ReadText(errors), MatchesRegex("kyvstruct: [^\n]+\n"));
    EXPECT_THAT(ReadText(errors), HasSubstr(c.message));
  }
  fs::remove(errors);
}

// The image changed after extract judged its block and before it wrote it: a file OUT is not
// written (an existing one is left as it was), standard output gets an error that says so, and a
// file cut short is the file's fault, not the output's.
TEST_F(KyvstructTest, ExtractWritesOnlyTheBytesItJudged) {
  const fs::path mark = directory_.string() + ".held";
  const fs::path errors = directory_.string() + ".err";
  const fs::path output = directory_.string() + ".output";
  // Pages past the end of a file cut short fault when read.
  const Block image = SealedByHand(16384);
  const std::string edit = "printf Y | dd of=image bs=1 seek=2000 conv=notrunc status=none";
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string pause;   // a call between the judging and the writing
    std::string change;  // a shell command run in the directory while the tool is held
    std::string message;
  };
  const std::string toFile = "image: changed while being extracted; out not written";
  const std::string toOutput =
      "image: changed while being extracted: what standard output got is not the block as it was "
      "checked";
  const Case cases[] = {
      {"payload to a new file",
       {"extract", "image", "new"},
       "posix_fallocate",
       edit,
       "image: changed while being extracted; new not written"},
      {"payload over a file", {"extract", "image", "out"}, "posix_fallocate", edit, toFile},
      {"block over a file",
       {"extract", "--block", "image", "out"},
       "posix_fallocate",
       edit,
       toFile},
      {"payload to standard output", {"extract", "image"}, "isatty", edit, toOutput},
      {"block to standard output", {"extract", "--block", "image", "-"}, "isatty", edit, toOutput},
      {"cut short, to standard output",
       {"extract", "image"},
       "isatty",
       "truncate -s 1000 image",
       "image: cannot read: the file shrank while being read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBlock("image", image);
    { std::ofstream(Path("out")) << "left as it was"; }
    const pid_t child =
        StartHeldAt(directory_, c.arguments, "", c.pause, mark, errors, false, output);
    ASSERT_TRUE(fs::exists(mark));
    const std::string change = "cd '" + directory_.string() + "' && " + c.change;
    ASSERT_EQ(std::system(change.c_str()), 0) << change;
    fs::remove(mark);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
    EXPECT_EQ(ReadText(Path("out")), "left as it was");
    EXPECT_EQ(Names(), (std::vector<std::string>{"image", "out"}));
    EXPECT_THAT(ReadText(errors), MatchesRegex("kyvstruct: [^\n]+\n"));
    EXPECT_THAT(ReadText(errors), HasSubstr(c.message));
  }
  fs::remove(errors);
  fs::remove(output);
}

// The names beginning with ".kyvstruct-" among `names`.
std::vector<std::string> TemporaryNames(const std::vector<std::string>& names) {
  std::vector<std::string> temporary;
  std::copy_if(names.begin(), names.end(), std::back_inserter(temporary),
               [](const std::string& name) { return name.starts_with(".kyvstruct-"); });
  return temporary;
}

// A link to a file of an adversary's choosing, put at the very temporary name the tool is about to
// make: that name is neither written through nor removed; the tool takes another and succeeds.
TEST_F(KyvstructTest, ALinkPlantedAtTheTemporaryNameIsLeftAndAnotherNameTaken) {
  const std::string victim = "not to be written\n";
  WriteBlock("source.kyv", SealedByHand(64));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};  // invalid until sealed
  struct Case {
    std::string name;
    std::string plant;  // the call and the kind of link, as KYV_PLANT takes them
    bool named;
    std::vector<std::string> arguments;
    std::string file;  // what the tool writes
  };
  const std::vector<std::string> seal{"seal", "a.kyv"};
  const Case cases[] = {
      {"a hard link, at the open of the named file, in a seal", "O_CREAT:hard", true, seal,
       "a.kyv"},
      {"a symbolic link, at the open of the named file, in a seal", "O_CREAT:symbolic", true, seal,
       "a.kyv"},
      {"a hard link, at the open of the named file, in a create",
       "O_CREAT:hard",
       true,
       {"create", "--type", kType, "--size", "64", "new.kyv"},
       "new.kyv"},
      {"a hard link, at the naming of the unnamed file, in a seal", "linkat:hard", false, seal,
       "a.kyv"},
      {"a symbolic link, at the naming of the unnamed file, in a copy",
       "linkat:symbolic",
       false,
       {"copy", "source.kyv", "a.kyv"},
       "a.kyv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(Path("victim"), std::ios::binary) << victim; }
    WriteBlock("a.kyv", edited);
    std::vector<std::string> environment = Shim(c.named ? kNoUnnamedFiles : "");
    environment.push_back("KYV_PLANT=" + c.plant + ":" + Path("victim").string());
    const Result result = Run(c.arguments, {.environment = environment});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Run({"check", c.file}).out, c.file + ": valid\n");
    EXPECT_EQ(ReadText(Path("victim")), victim);
    const std::vector<std::string> planted = TemporaryNames(Names());
    EXPECT_EQ(planted.size(), 1u) << "the link is gone, or another name was left";
    for (const std::string& name : planted) {
      if (c.plant.ends_with("symbolic")) {
        EXPECT_EQ(fs::read_symlink(Path(name)), Path("victim"));
      } else {
        EXPECT_TRUE(fs::equivalent(Path(name), Path("victim")));
      }
      fs::remove(Path(name));
    }
    // A file written through the link is one name of the victim: a fresh one for the next case.
    fs::remove(Path("a.kyv"));
    fs::remove(Path("victim"));
    fs::remove(Path("new.kyv"));
    EXPECT_EQ(Names(), std::vector<std::string>{"source.kyv"});
  }
}

// The new name is taken by another file while the new version is written (held at its flush):
// that file is left as it is and the new version removed, whichever way the name is given.
TEST_F(KyvstructTest, ANameTakenDuringTheWriteOfANewFileIsNotReplaced) {
  const fs::path mark = directory_.string() + ".held";
  const fs::path errors = directory_.string() + ".err";
  WriteBlock("source.kyv", SealedByHand(4096));
  const std::vector<std::string> create{"create", "--type", kType, "--size", "4096", "new.kyv"};
  const std::vector<std::string> copy{"copy", "source.kyv", "new.kyv"};
  const std::string named = kNoUnnamedFiles;
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string failures;
  };
  const Case cases[] = {
      {"create, linked from its descriptor", create, ""},
      {"create, renamed from its temporary name", create, named},
      {"create, linked from its temporary name, without the no-replace rename", create,
       named + ",renameat2=EINVAL"},
      {"copy, linked from its descriptor", copy, ""},
      {"copy, renamed from its temporary name", copy, named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = StartHeldAt(directory_, c.arguments, c.failures, "fsync", mark, errors);
    ASSERT_TRUE(fs::exists(mark));
    { std::ofstream(Path("new.kyv"), std::ios::binary) << "someone else's\n"; }
    fs::remove(mark);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
    EXPECT_THAT(ReadText(errors), MatchesRegex("kyvstruct: [^\n]+\n"));
    EXPECT_THAT(ReadText(errors),
                HasSubstr("new.kyv: appeared while the new file was written; not replaced"));
    EXPECT_EQ(ReadText(Path("new.kyv")), "someone else's\n");
    EXPECT_EQ(Names(), (std::vector<std::string>{"new.kyv", "source.kyv"}));
    fs::remove(Path("new.kyv"));
  }
  fs::remove(errors);
}

// The target replaced by another file or a link after the last check, just before the exchange
// (held at the rename): the file displaced is not the one examined, so it is put back.
TEST_F(KyvstructTest, AFileSwappedInJustBeforeTheExchangeIsPutBack) {
  const fs::path mark = directory_.string() + ".held";
  const fs::path errors = directory_.string() + ".err";
  Block edited = SealedByHand(4096);
  edited[1000] = std::byte{'X'};
  WriteBlock("source.kyv", SealedByHand(4096));
  { std::ofstream(Path("victim"), std::ios::binary) << "not to be written\n"; }
  const std::vector<std::string> seal{"seal", "a.kyv"};
  const std::vector<std::string> copy{"copy", "source.kyv", "a.kyv"};
  const std::string anotherFile = "printf 'put in its place' > b && mv b a.kyv";
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string change;  // a shell command run in the directory while the tool is held
    bool named;
    std::string message;
  };
  const std::string sealed = "a.kyv: changed while being sealed; left as it is now";
  const std::string replaced = "a.kyv: changed while being replaced; left as it is now";
  const Case cases[] = {
      {"another file, in a seal", seal, anotherFile, false, sealed},
      {"another file, in a seal", seal, anotherFile, true, sealed},
      {"another file, in a copy", copy, anotherFile, false, replaced},
      {"a symbolic link, in a copy", copy, "ln -s victim b && mv b a.kyv", true, replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.named ? ", named" : ", unnamed"));
    WriteBlock("a.kyv", edited);
    const pid_t child = StartHeldAt(directory_, c.arguments, c.named ? kNoUnnamedFiles : "",
                                    "renameat2", mark, errors);
    ASSERT_TRUE(fs::exists(mark)) << "the tool did not reach the rename";
    const std::string change = "cd '" + directory_.string() + "' && " + c.change;
    ASSERT_EQ(std::system(change.c_str()), 0) << change;
    struct stat put {};
    ASSERT_EQ(::lstat(Path("a.kyv").c_str(), &put), 0);
    fs::remove(mark);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
    EXPECT_THAT(ReadText(errors), MatchesRegex("kyvstruct: [^\n]+\n"));
    EXPECT_THAT(ReadText(errors), HasSubstr(c.message));
    struct stat now {};
    ASSERT_EQ(::lstat(Path("a.kyv").c_str(), &now), 0);
    EXPECT_TRUE(now.st_dev == put.st_dev && now.st_ino == put.st_ino)
        << "a.kyv is not the file put in its place";
    EXPECT_EQ(ReadText(Path("victim")), "not to be written\n");
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "source.kyv", "victim"}));
    fs::remove(Path("a.kyv"));
  }
  fs::remove(errors);
}

// Runs the tool in `directory`, standard error to `errors`, and answers its wait status, whatever
// ended it.
int WaitStatusOf(const fs::path& directory, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const fs::path& errors) {
  std::vector<std::string> words{KYVSTRUCT_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(directory.c_str()) != 0) {
      ::_exit(127);
    }
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    SetToolEnvironment(environment);
    ExecWords(words);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return status;
}

// A signal while the new version is given its name (raised inside the naming call, which it would
// cut short were it let through): the naming completes, no temporary name is left, and the tool
// then dies of the signal.
TEST_F(KyvstructTest, ASignalWhileTheFileIsNamedComesAfterTheName) {
  if constexpr (kyv::testing::kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer delivers signals late";
  const fs::path errors = directory_.string() + ".err";
  Block edited = SealedByHand(4096);
  edited[1000] = std::byte{'X'};  // invalid until sealed
  const std::vector<std::string> seal{"seal", "a.kyv"};
  const std::vector<std::string> create{"create", "--type", kType, "--size", "64", "new.kyv"};
  struct Case {
    int signal;
    std::string call;
    bool named;
    std::vector<std::string> arguments;
    std::string file;
  };
  const Case cases[] = {
      {SIGINT, "renameat2", false, seal, "a.kyv"},      // the exchange
      {SIGTERM, "renameat2", true, seal, "a.kyv"},      // the exchange
      {SIGINT, "linkat", false, seal, "a.kyv"},         // the temporary name
      {SIGHUP, "linkat", false, create, "new.kyv"},     // the new name
      {SIGQUIT, "renameat2", true, create, "new.kyv"},  // the new name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + " at " + c.call +
                 (c.named ? ", named, " : ", unnamed, ") + ::testing::PrintToString(c.arguments));
    WriteBlock("a.kyv", edited);
    std::vector<std::string> environment = Shim(c.named ? kNoUnnamedFiles : "");
    environment.push_back("KYV_RAISE=" + c.call + ":" + std::to_string(c.signal));
    const int status = WaitStatusOf(directory_, c.arguments, environment, errors);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    EXPECT_EQ(Run({"check", c.file}).out, c.file + ": valid\n");
    // Nothing from the tool (an emulator may report the signal itself).
    EXPECT_THAT(ReadText(errors), ::testing::Not(HasSubstr("kyvstruct:")));
    fs::remove(Path("new.kyv"));
    EXPECT_EQ(Names(), std::vector<std::string>{"a.kyv"});
  }
  fs::remove(errors);
}

// A file system without the exchange: the replacement is a plain rename after the last check,
// and the replaced file keeps what it had.
TEST_F(KyvstructTest, AReplacementWithoutTheExchangeIsAPlainRename) {
  WriteBlock("source.kyv", SealedByHand(64));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  struct Case {
    std::string error;
    bool named;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"EINVAL", false, {"seal", "a.kyv"}},
      {"ENOSYS", true, {"seal", "a.kyv"}},
      {"ENOTSUP", false, {"copy", "source.kyv", "a.kyv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + (c.named ? ", named, " : ", unnamed, ") +
                 ::testing::PrintToString(c.arguments));
    WriteBlock("a.kyv", edited);
    fs::permissions(Path("a.kyv"), static_cast<fs::perms>(0604));
    ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "user.note", "keep me"));
    const std::string failures = "RENAME_EXCHANGE=" + c.error;
    const Result result = Run(
        c.arguments,
        {.environment = Shim(c.named ? std::string(kNoUnnamedFiles) + "," + failures : failures)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (c.arguments[0] == "copy") {
      EXPECT_EQ(ReadBlock("a.kyv"), ReadBlock("source.kyv"));
    } else {
      EXPECT_EQ(Run({"check", "a.kyv"}).out, "a.kyv: valid\n");
    }
    EXPECT_EQ(fs::status(Path("a.kyv")).permissions(), static_cast<fs::perms>(0604));
    EXPECT_EQ(ExtendedAttribute(Path("a.kyv"), "user.note"), "keep me");
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "source.kyv"}));
  }
}

}  // namespace
}  // namespace kyv::kyvstruct
