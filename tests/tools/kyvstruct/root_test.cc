// Needs root: owners, other users, devices and mount namespaces.
#include "tools/kyvstruct/tool_test.h"

#include <map>

namespace kyv::kyvstruct {
namespace {

// Needs root: owners, devices and mount namespaces. CTest runs these apart and reports them
// skipped without root.
class KyvstructRootTest : public KyvstructTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KyvstructTest::SetUp();
  }
  void TearDown() override {
    if (!tool_.empty()) fs::remove_all(tool_.parent_path());
    KyvstructTest::TearDown();
  }

  // Runs the tool as uid and gid 65534. The build tree may lie where that user cannot go (a
  // checkout in /root or in a 0700 directory), so a copy of the program and its library is run
  // from a directory of the test's own, through the emulator where there is one.
  RunOptions AsNobody() {
    if (tool_.empty()) {
      const fs::path place = directory_.string() + ".tool";
      fs::create_directory(place);
      fs::permissions(place, static_cast<fs::perms>(0755));
      fs::copy_file(KYV_TOOL_PROGRAM, place / "kyvstruct");
      fs::copy_file(KYV_LIBRARY_PATH, place / KYV_LIBRARY_SONAME);
      tool_ = place / "kyvstruct";
    }
    RunOptions options{
        .environment = {"LD_LIBRARY_PATH=" + tool_.parent_path().string()},
        .prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
        .tool = tool_.string()};
    std::istringstream emulator(KYV_TEST_EMULATOR_TEXT);
    for (std::string word; emulator >> word;) options.prefix.push_back(word);
    return options;
  }

  // Runs `script` in a mount namespace of its own, with the tool as "$0"; skips the test where
  // none can be made (a container or chroot whose root is not a mount point). A script whose own
  // set-up fails exits 77 with its reason.
  Result InMountNamespace(const std::string& script) {
    const Result result = Run({}, {.prefix = {"unshare", "-m", "sh", "-c", script}});
    if (result.status == 77 || (result.status != 0 && result.err.starts_with("unshare: "))) {
      skipped_ = "no private mount namespace here: " + result.err;
    }
    return result;
  }

  fs::path tool_;
  std::string skipped_;
};

// Every extended attribute of a file, by name, with its bytes.
std::map<std::string, std::string> ExtendedAttributes(const fs::path& path) {
  std::string list(4096, '\0');
  const ssize_t length = ::listxattr(path.c_str(), list.data(), list.size());
  EXPECT_GE(length, 0) << path << ": " << std::strerror(errno);
  std::map<std::string, std::string> attributes;
  for (std::size_t at = 0; length > 0 && at < static_cast<std::size_t>(length);) {
    const std::string name = list.c_str() + at;
    attributes[name] = ExtendedAttribute(path, name.c_str());
    at += name.size() + 1;
  }
  return attributes;
}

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
        ASSERT_EQ(::chown(Path("a.kyv").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(Path("a.kyv").c_str(), c.mode), 0);
        ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "user.note", "keep me"));
        ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "trusted.note", "root's"));
        ASSERT_NO_FATAL_FAILURE(
            SetExtendedAttribute(Path("a.kyv"), "system.posix_acl_access", AccessAcl()));
        ASSERT_EQ(::chmod(Path("a.kyv").c_str(), c.mode), 0);  // the ACL's mask set the group bits
        const std::map<std::string, std::string> attributes = ExtendedAttributes(Path("a.kyv"));
        ASSERT_EQ(attributes.count("system.posix_acl_access"), 1u);
        const Result result = Run(arguments, {.environment = Shim(named ? kNoUnnamedFiles : "")});
        ASSERT_EQ(result.status, 0) << result.err;
        struct stat status {};
        ASSERT_EQ(::stat(Path("a.kyv").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.owner);
        EXPECT_EQ(status.st_gid, c.group);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(ExtendedAttribute(Path("a.kyv"), "user.note"), "keep me");
        EXPECT_EQ(ExtendedAttribute(Path("a.kyv"), "trusted.note"), "root's");
        EXPECT_EQ(ExtendedAttributes(Path("a.kyv")), attributes);
        EXPECT_TRUE(HasSealedTrailer(ReadBlock("a.kyv")));
        fs::remove(Path("a.kyv"));
      }
    }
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
  const Result own = Run({"seal", "own.kyv"}, nobody);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(HasSealedTrailer(ReadBlock("own.kyv")));
  // A file he may write but not read is replaced, as cp replaces it: it is never read.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"copy", "source.kyv", "write-only.kyv"}, {"extract", "source.kyv", "write-only.kyv"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    WriteBlock("write-only.kyv", edited);
    ASSERT_EQ(::chown(Path("write-only.kyv").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(Path("write-only.kyv").c_str(), 0200), 0);
    const Result result = Run(arguments, nobody);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::status(Path("write-only.kyv")).permissions(), static_cast<fs::perms>(0200));
    EXPECT_NE(ReadBlock("write-only.kyv"), edited);
  }
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"own.kyv", "roots.kyv", "source.kyv", "write-only.kyv"}));
}

// A link in a sticky world-writable directory is followed only by its owner, or when it is the
// directory owner's: the kernel's rule where fs.protected_symlinks is 1, which the tool keeps
// whatever the setting, for each link it reads. Root's writes through another user's link to a
// root-owned file are refused and change nothing.
TEST_F(KyvstructRootTest, AnotherUsersLinkInAStickyDirectoryIsNotFollowed) {
  constexpr uid_t kUser = 65534;
  Block edited = SealedByHand(264);
  edited[50] = std::byte{1};
  WriteBlock("image", SealedByHand(264));
  WriteBlock("source.kyv", SealedByHand(264));
  fs::create_directory(Path("sticky"));
  ASSERT_EQ(::chmod(Path("sticky").c_str(), 01777), 0);
  const std::vector<std::vector<std::string>> writes{
      {"extract", "image", "sticky/link"},
      {"seal", "sticky/link"},
      {"copy", "source.kyv", "sticky/link"},
      {"create", "--force", "--type", kType, "--size", "264", "sticky/link"}};
  struct Case {
    std::string name;
    uid_t linkOwner;
    uid_t directoryOwner;
    bool followed;
    // Another link, of the link's owner, that sticky/link leads to first.
    bool chained = false;
  };
  const Case cases[] = {
      {"another user's link", kUser, 0, false},
      {"root's own link to another user's link", 0, 0, false, true},
      {"root's own link", 0, 0, true},
      {"the directory owner's link", kUser, kUser, true},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& arguments : writes) {
      SCOPED_TRACE(c.name + " in " + ::testing::PrintToString(arguments));
      WriteBlock("victim", edited);
      ASSERT_EQ(::chmod(Path("victim").c_str(), 0644), 0);
      ASSERT_EQ(::chown(Path("sticky").c_str(), c.directoryOwner, c.directoryOwner), 0);
      fs::create_symlink(c.chained ? "other" : "../victim", Path("sticky/link"));
      if (c.chained) {
        fs::create_symlink(Path("victim"), Path("sticky/other"));
        ASSERT_EQ(::lchown(Path("sticky/other").c_str(), kUser, kUser), 0);
      }
      if (!c.chained) {
        ASSERT_EQ(::lchown(Path("sticky/link").c_str(), c.linkOwner, c.linkOwner), 0);
      }
      const Result result = Run(arguments);
      struct stat status {};
      ASSERT_EQ(::stat(Path("victim").c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, 0u);
      EXPECT_EQ(fs::read_symlink(Path("sticky/link")), c.chained ? "other" : "../victim");
      if (c.followed) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(ReadBlock("victim"), edited);
      } else {
        EXPECT_EQ(result.status, 2);
        ExpectOneErrorLine(result,
                           "sticky/link: a symbolic link of another user in a sticky "
                           "world-writable directory; not followed");
        EXPECT_EQ(ReadBlock("victim"), edited);
      }
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(Path("sticky"))) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      const std::vector<std::string> expected =
          c.chained ? std::vector<std::string>{"link", "other"} : std::vector<std::string>{"link"};
      EXPECT_EQ(names, expected);
      fs::remove(Path("sticky/link"));
      fs::remove(Path("sticky/other"));
    }
  }
}

// A device node and a full file system, in a mount namespace of the tool's own.
TEST_F(KyvstructRootTest, DevicesAreRefusedAndAFullFileSystemChangesNothing) {
  WriteBlock("a.kyv", SealedByHand(264));
  WriteBlock("big.kyv", SealedByHand(96 << 10));
  fs::create_directory(Path("mnt"));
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

// Without /proc/self/fd, through which a replaced file's attributes are read from its O_PATH
// descriptor, they are read through a descriptor opened for reading; the new version gets a name.
TEST_F(KyvstructRootTest, WithoutProcFdAReplacedFileKeepsItsAttributes) {
  WriteBlock("source.kyv", SealedByHand(64));
  Block edited = SealedByHand(64);
  edited[50] = std::byte{1};
  WriteBlock("a.kyv", edited);
  ASSERT_EQ(::chmod(Path("a.kyv").c_str(), 0640), 0);
  ASSERT_NO_FATAL_FAILURE(SetExtendedAttribute(Path("a.kyv"), "user.note", "keep me"));
  // The shell hides its own descriptors' directory, then becomes the tool. The rest of /proc
  // stays: sanitizers read it.
  const std::string script = R"(
    k="$0"
    mount --make-rprivate / || { echo "mount --make-rprivate / failed" >&2; exit 77; }
    sh -c 'mount -t tmpfs tmpfs /proc/$$/fd || exit 77; exec "$0" "$@"' "$k" copy source.kyv a.kyv
    status=$?
    [ "$status" -ne 77 ] || { echo "no mount over /proc/PID/fd" >&2; exit 77; }
    echo "copy: $status"
  )";
  const Result result = InMountNamespace(script);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "copy: 0\n") << result.err;
  EXPECT_EQ(ReadBlock("a.kyv"), ReadBlock("source.kyv"));
  EXPECT_EQ(ExtendedAttribute(Path("a.kyv"), "user.note"), "keep me");
  EXPECT_EQ(fs::status(Path("a.kyv")).permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "source.kyv"}));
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
  const std::string secret = "root's own, not a block\n";
  { std::ofstream(Path("protected/victim"), std::ios::binary) << secret; }
  for (const char* name : {"spool", "spool/d", "spool/d/victim"}) {
    ASSERT_EQ(::lchown(Path(name).c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(::lchown(Path("spool/link").c_str(), kUser, kUser), 0);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(127);
    const std::string d = Path("spool/d").string();
    const std::string link = Path("spool/link").string();
    for (long round = 0; round < 100'000'000; ++round) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
        ::_exit(1);  // a swapper that cannot swap would make the test pass for nothing
      }
    }
    ::_exit(0);
  }
  int sealed = 0;
  for (int i = 0; i < kSeals; ++i) {
    const Result result = Run({"seal", "spool/d/victim"});
    EXPECT_TRUE(result.status == 0 || result.status == 2) << result.err;
    if (result.status == 0) ++sealed;
  }
  ::kill(swapper, SIGKILL);
  int swapped = 0;
  ASSERT_EQ(::waitpid(swapper, &swapped, 0), swapper);
  ASSERT_TRUE(WIFSIGNALED(swapped)) << "the swapper stopped swapping, status " << swapped;
  RecordProperty("sealed", sealed);
  // Whichever name the user's directory has now.
  const fs::path own = fs::is_symlink(Path("spool/d")) ? Path("spool/link") : Path("spool/d");
  EXPECT_TRUE(ReadText(Path("protected/victim")) == secret) << "protected/victim changed";
  struct stat status {};
  ASSERT_EQ(::stat(Path("protected/victim").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  ASSERT_EQ(::stat((own / "victim").c_str(), &status), 0);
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
  const Result result = Run({"seal", "append-only/a.kyv"});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Path("append-only"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::system(("chattr -a '" + Path("append-only").string() + "'").c_str()), 0);
  EXPECT_EQ(result.status, 2);
  ExpectOneErrorLine(result,
                     "append-only/a.kyv: cannot replace: Operation not permitted; left unchanged, "
                     "but its temporary file append-only/.kyvstruct-");
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "a.kyv");
  EXPECT_THAT(result.err, HasSubstr("append-only/" + names[0] +
                                    " could not be removed: Operation not permitted\n"));
  EXPECT_EQ(ReadBlock("append-only/a.kyv"), edited);
}

}  // namespace
}  // namespace kyv::kyvstruct
