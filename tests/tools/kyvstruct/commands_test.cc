// Each command run on block files: what it prints, what it writes and how it refuses.
#include "support/sanitizers.h"
#include "tools/kyvstruct/tool_test.h"

namespace kyv::kyvstruct {
namespace {

// The payload is shorter than its room of 64 - 48 = 16 bytes. Its five bytes land at offsets 40 to
// 44, and the zero at 45 shows that the remainder is not filled with repeats or stray data.
TEST_F(KyvstructTest, CreateMakesAValidBlockWithThePayloadAtOffset40) {
  WriteBlock("payload", Block(5, std::byte{0xAB}));
  const Result created =
      Run({"create", "--type", kType, "--size", "0x40", "--payload", "payload", "a.kyv"});
  ASSERT_EQ(created.status, 0) << created.err;
  // Success is silent on both streams.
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
  // The complete listing of the directory also proves that no temporary file stays behind.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "payload"}));
}

// Runs once with the type's top bit clear and once with it set, since only the first kind has its
// stamps checked on validation. Both must still be stamped with a real machine identity.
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
    // The value is printed as 16 hex digits, so "0x" and the next four characters are its top 16
    // bits. They must be zero, because an adapter address fills only the low 48.
    EXPECT_EQ(object["machineIdValue"].get<std::string>().substr(0, 6), "0x0000");
    // One identity for every block this host opens.
    EXPECT_EQ(machineId, firstMachineId.value_or(machineId));
    // The first pass has nothing to compare with and value_or makes it match itself; the second is
    // compared with the first.
    firstMachineId = machineId;
  }
}

// The exit status is the highest any file earned: 0 for valid, 1 for invalid, 2 for a file that
// cannot be read. A bad file does not stop the run, so with missing.kyv named first, bad.kyv is
// still judged and the status is still 2.
TEST_F(KyvstructTest, CheckReportsEveryFileAndTheWorstStatus) {
  ASSERT_NO_FATAL_FAILURE(Create("good.kyv"));
  Block bad = ReadBlock("good.kyv");
  // Byte 100 lies in the payload, so the header and trailer stay sound and the CRC is the only
  // thing that disagrees.
  bad[100] ^= std::byte{1};
  WriteBlock("bad.kyv", bad);
  Block cut = ReadBlock("good.kyv");
  // The header survives the cut and still states 264 bytes, so the refusal comes from comparing
  // that size with the 100 bytes present.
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
  // The unreadable file is reported on the error stream alone, which keeps the standard output to
  // one verdict for each file that could be judged.
  EXPECT_EQ(Run({"check", "missing.kyv", "bad.kyv"}).err,
            "kyvstruct: missing.kyv: cannot open: No such file or directory\n");
}

// First reads the text form of a valid block, then the JSON form of the same block with a payload
// bit flipped. The default block has 264 bytes, so its payload is 264 - 48 = 216.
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
  // Status 1 reports the invalid block, yet the JSON is still complete, so a script can read the
  // reason and both CRCs.
  EXPECT_EQ(json.status, 1);
  const nlohmann::json object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["size"], 264);
  EXPECT_EQ(object["type"], "0x80000042");
  EXPECT_EQ(object["payloadLength"], 216);
  EXPECT_EQ(object["valid"], false);
  EXPECT_EQ(object["reason"], "CRC mismatch");
  EXPECT_NE(object["storedCrc"], object["computedCrc"]);
}

// inspect --json prints its fields in the manual's order, the offset last, each header field from
// its own bytes: a block whose machine identity, reserved bytes, seconds past 32 bits,
// nanoseconds and time-stamp padding all differ.
TEST_F(KyvstructTest, InspectJsonPrintsEveryFieldInItsOrder) {
  Block block = SealedByHand(64);
  // Writes a 64-bit value as two little-endian words, low word first, so the block's bytes are the
  // same whatever the byte order of the host.
  auto put64 = [&block](std::size_t offset, std::uint64_t value) {
    kyv::testing::WriteLittleEndian32(block, offset, static_cast<std::uint32_t>(value));
    kyv::testing::WriteLittleEndian32(block, offset + 4, static_cast<std::uint32_t>(value >> 32));
  };
  put64(8, 0x00001A2B3C4D5E);  // the adapter address, last octet first
  put64(16, 0x8877665544332211);
  // The last second of the year 9999. It needs more than 32 bits, so a reader that dropped the
  // high word would show another date.
  put64(24, 253402300799);                                   // seconds
  kyv::testing::WriteLittleEndian32(block, 32, 999999900);   // nanoseconds
  kyv::testing::WriteLittleEndian32(block, 36, 0xDEADBEEF);  // the time stamp's last 4 bytes
  // The fields above were changed after SealedByHand had computed its CRC, so the block must be
  // sealed again to be valid.
  kyv::testing::SealByHand(block, 64);
  WriteBlock("a.kyv", block);
  // The same block at offset 24, behind filler bytes: 24 + 64 = 88 bytes in all. Here fileLength
  // is the length of the whole image, while size remains the block's own 64.
  Block image(24 + block.size(), std::byte{0xEE});
  std::copy(block.begin(), block.end(), image.begin() + 24);
  WriteBlock("image", image);
  char crc[16];
  // The CRC is the last 4 bytes of the block, at 64 - 4 = 60. Stored and computed values are both
  // compared with it.
  std::snprintf(crc, sizeof crc, "0x%08X", ReadLittleEndian32(block, 60));

  // The manual's list, in its order.
  const std::string keys =
      "file fileNameEscaped fileLength size type typeTopBitSet machineId machineIdValue reserved "
      "timeStamp seconds nanoseconds timeStampPadding payloadLength trailerSize storedCrc "
      "computedCrc valid reason";
  const struct {
    std::vector<std::string> arguments;
    std::string keys;
    std::string file;
    std::uint64_t fileLength;
  } cases[] = {
      {{"inspect", "--json", "a.kyv"}, keys, "a.kyv", 64},
      {{"inspect", "--json", "--offset", "24", "image"}, keys + " offset", "image", 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Result result = Run(c.arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    // Plain nlohmann::json sorts its keys, which would hide a wrong order; the ordered type keeps
    // them as printed.
    const auto object = nlohmann::ordered_json::parse(result.out);
    std::string printed;
    for (const auto& item : object.items()) printed += (printed.empty() ? "" : " ") + item.key();
    EXPECT_EQ(printed, c.keys);
    EXPECT_EQ(object["file"], c.file);
    EXPECT_EQ(object["fileNameEscaped"], false);
    EXPECT_EQ(object["fileLength"], c.fileLength);
    EXPECT_EQ(object["size"], 64);
    EXPECT_EQ(object["type"], "0x80000042");
    EXPECT_EQ(object["typeTopBitSet"], true);
    EXPECT_EQ(object["machineId"], "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(object["machineIdValue"], "0x0000001A2B3C4D5E");
    EXPECT_EQ(object["reserved"], "0x8877665544332211");
    EXPECT_EQ(object["timeStamp"], "9999-12-31T23:59:59.9999999Z");
    EXPECT_EQ(object["seconds"], 253402300799);
    EXPECT_EQ(object["nanoseconds"], 999999900);
    EXPECT_EQ(object["timeStampPadding"], "0xDEADBEEF");
    EXPECT_EQ(object["payloadLength"], 16);
    EXPECT_EQ(object["trailerSize"], 64);
    EXPECT_EQ(object["storedCrc"], crc);
    EXPECT_EQ(object["computedCrc"], crc);
    EXPECT_EQ(object["valid"], true);
    EXPECT_TRUE(object["reason"].is_null());
  }
  // Looked up apart from the loop, because only the run with --offset prints this field.
  EXPECT_EQ(nlohmann::json::parse(Run(cases[1].arguments).out)["offset"], 24);
}

// Seals the same edited block twice. With --keep-time the header must survive byte for byte;
// without it the time stamp may change, so only the payload is compared. In both cases the edit
// itself has to be kept.
TEST_F(KyvstructTest, SealRestoresValidityAfterAnEdit) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  const Block sealed = ReadBlock("a.kyv");
  Block edited = sealed;
  edited[41] = std::byte{'X'};
  WriteBlock("a.kyv", edited);
  ::chmod(Path("a.kyv").c_str(), 0640);
  // Proves that the edit did break the block; otherwise the seal below would have nothing to
  // restore.
  ASSERT_EQ(Run({"check", "a.kyv"}).status, 1);

  const Result kept = Run({"seal", "--keep-time", "a.kyv"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  Block expected = edited;  // the edit stays; only the trailer changes
  const Block resealed = ReadBlock("a.kyv");
  EXPECT_TRUE(HasSealedTrailer(resealed));
  // Everything but the 8 bytes of the trailer must equal the edited block, the old time stamp
  // included.
  EXPECT_TRUE(std::equal(resealed.begin(), resealed.end() - 8, expected.begin()));
  EXPECT_EQ(Run({"check", "a.kyv"}).out, "a.kyv: valid\n");
  // Sealing puts a new file in place of the old one, so the mode set above is kept only if the
  // tool carries it over.
  EXPECT_EQ(fs::status(Path("a.kyv")).permissions(), static_cast<fs::perms>(0640));

  ASSERT_EQ(Run({"seal", "a.kyv"}).status, 0);
  const Block restamped = ReadBlock("a.kyv");
  EXPECT_TRUE(HasSealedTrailer(restamped));
  // Starts at 40 to leave out the header, which now holds a fresh time stamp.
  EXPECT_TRUE(std::equal(restamped.begin() + 40, restamped.end() - 8, expected.begin() + 40));
  EXPECT_EQ(Names(), std::vector<std::string>{"a.kyv"});
}

TEST_F(KyvstructTest, SealThroughALinkReplacesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  Block edited = ReadBlock("a.kyv");
  edited[60] ^= std::byte{1};
  WriteBlock("a.kyv", edited);
  // The target is relative, so it is resolved from the link's own directory.
  fs::create_symlink("a.kyv", Path("link.kyv"));
  ASSERT_EQ(Run({"seal", "link.kyv"}).status, 0);
  // If the new file replaced the link itself, the link would be gone and a.kyv would keep its
  // broken CRC. This check and the next rule out both.
  EXPECT_TRUE(fs::is_symlink(Path("link.kyv")));
  EXPECT_EQ(Run({"check", "a.kyv"}).status, 0);
}

// A copy is made only from a valid source. An invalid one gives status 1, creates no destination
// and leaves an existing one as it was. The state of the old destination does not matter: the
// invalid bad.kyv is replaced by a valid copy.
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
  // Random bytes make every part of the payload different, so a chunk read twice, skipped or taken
  // from the wrong offset changes the CRC. Zeros would hide such a mistake. The fixed seed gives
  // the same block on each run.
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
  // The block was valid already and --keep-time leaves its stamp alone, so sealing must reproduce
  // it exactly.
  EXPECT_TRUE(ReadBlock("big.kyv") == block);
}

// seal and copy copy the block into their new file and work on its mapping: with their private
// writable memory limited to 1 MiB (RLIMIT_DATA, which counts the heap and anonymous mappings but
// not the shared mapping of a file), a block of 64 MiB is sealed and copied.
TEST_F(KyvstructTest, SealAndCopyOfALargeBlockKeepTheirOwnMemoryBelow1MiB) {
  if (KYV_TOOL_EMULATED) GTEST_SKIP() << "the emulator's own memory counts";
  if (kyv::testing::kAddressSanitizer || kyv::testing::kThreadSanitizer) {
    GTEST_SKIP() << "the sanitizers map memory of their own";
  }
  constexpr std::uint32_t kSize = std::uint32_t{64} << 20;
  Block edited = SealedByHand(kSize);
  // Breaks the CRC, so the seal has to compute and write a new one under the limit.
  edited[1000] ^= std::byte{1};
  WriteBlock("a.kyv", edited);
  // ulimit -d counts in KiB, so 1024 is 1 MiB. The shell sets the limit on itself and exec then
  // turns it into the tool, which inherits the limit; the command arrives as $0 and its arguments
  // as $@. The && keeps the tool from running unlimited if the limit cannot be set.
  const RunOptions limited{.prefix = {"sh", "-c", "ulimit -d 1024 && exec \"$0\" \"$@\""}};
  const Result sealed = Run({"seal", "--keep-time", "a.kyv"}, limited);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  const Block resealed = ReadBlock("a.kyv");
  EXPECT_TRUE(HasSealedTrailer(resealed));
  EXPECT_TRUE(std::equal(resealed.begin(), resealed.end() - 8, edited.begin()));
  const Result copied = Run({"copy", "a.kyv", "b.kyv"}, limited);
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(ReadBlock("b.kyv") == resealed);
}

// Status 2 means the command could not be carried out, unlike the 1 of a block judged invalid.
// Each refusal must be a single line on the error stream, and together they must leave the
// directory as it was.
TEST_F(KyvstructTest, RefusalsAndUsageErrorsExitWith2AndNameTheFile) {
  ASSERT_NO_FATAL_FAILURE(Create("exists.kyv"));
  // One byte more than the 64 - 48 = 16 bytes of payload that a block of size 64 can hold.
  WriteBlock("big-payload", Block(17));
  WriteBlock("short.kyv", Block(20));
  Block longer = ReadBlock("exists.kyv");
  // The file now has 265 bytes while its size field still says 264.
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
  // The two huge sizes reach different checks: 4294967295 is odd and fails as no multiple of 8,
  // while 0xFFFFFFF8 is a multiple of 8 and so gets as far as the check of the type.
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
      {{"scan", "--align", "0", "exists.kyv"},
       "--align: 0 is no alignment; 1 looks at every offset"},
      {{"scan", "--jobs", "0", "exists.kyv"}, "--jobs: not a number of jobs from 1 to 1024: 0"},
      {{"scan", "--jobs", "1025", "exists.kyv"}, "--jobs: not a number of jobs from 1 to 1024"},
      {{"scan", "/dev/null"}, "/dev/null: not a regular file, a pipe or a block device"},
      {{"check", "--offset", "0", "/dev/null"},
       "/dev/null: not a regular file, a pipe or a block device"},
      {{"seal", "short.kyv"}, "short.kyv: cannot seal: file shorter than 48 bytes (20 bytes)"},
      {{"seal", "longer.kyv"}, "longer.kyv: cannot seal: file longer than its size field"},
      // An empty name is a name no file can have, not the standard output.
      {{"copy", "exists.kyv", ""}, ": not a regular file; not replaced"},
      {{"extract", "exists.kyv", ""}, ": not a regular file; not replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : ::testing::PrintToString(c.arguments));
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 2);
    ExpectOneErrorLine(result, c.message);
  }
  // The create cases all name n.kyv, so one look after the loop shows that no refused create left
  // a file.
  EXPECT_FALSE(fs::exists(Path("n.kyv")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"big-payload", "exists.kyv", "huge.kyv",
                                               "longer.kyv", "short.kyv"}));
}

// Each command here fails after it has started its work, and the old file must still be there in
// full. This holds because the new content goes to a temporary file first, which takes the old
// one's place only once it is complete.
TEST_F(KyvstructTest, FailedWritesLeaveTheOriginalUntouched) {
  ASSERT_NO_FATAL_FAILURE(Create("a.kyv"));
  Block edited = ReadBlock("a.kyv");
  edited[77] ^= std::byte{1};
  WriteBlock("a.kyv", edited);
  // This block of 48 bytes is below the limit of 100, but its replacement of 264 is not, so the
  // forced create fails while writing.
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
  // Bytes 4 to 7 hold the type. Sealing can repair a CRC but not a type of 0, so the result is
  // checked before it replaces the file. The status is 1, for an invalid block, not 2.
  typeZero[4] = typeZero[5] = typeZero[6] = typeZero[7] = std::byte{0};
  WriteBlock("zero.kyv", typeZero);
  const Result invalid = Run({"seal", "zero.kyv"});
  EXPECT_EQ(invalid.status, 1);
  ExpectOneErrorLine(invalid, "zero.kyv: still invalid after sealing: type is 0; left unchanged");

  EXPECT_EQ(ReadBlock("a.kyv"), edited);
  EXPECT_EQ(ReadBlock("b.kyv"), small);
  EXPECT_EQ(ReadBlock("zero.kyv"), typeZero);
  // No temporary file may remain from any of the three failures.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "b.kyv", "zero.kyv"}));
}

// Run by CTest in network namespaces of known adapters, which set KYV_EXPECTED_ADAPTER_ADDRESS to
// the smallest address, or to "none" where there is no adapter; skipped elsewhere.
TEST_F(KyvstructTest, ShowsTheAdapterAddressTheHostStamps) {
  const char* expected = std::getenv("KYV_EXPECTED_ADAPTER_ADDRESS");
  if (expected == nullptr) GTEST_SKIP() << "needs a network namespace of known adapters";
  const Result created = Run({"create", "--type", "0x42", "--size", "48", "a.kyv"});
  // Without an adapter there is no identity to stamp, so create must fail and leave nothing
  // behind.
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
  // Where there are several adapters, the one with the smallest address must be chosen, whatever
  // order the system lists them in.
  EXPECT_EQ(object["machineId"], expected);
  EXPECT_EQ(object["valid"], true);
}

// Asking for help counts as success: status 0, with the text on the standard output. A new command
// has to be added to this list to be covered.
TEST_F(KyvstructTest, EveryCommandHasHelp) {
  for (const char* command : {"check", "inspect", "create", "seal", "copy", "scan", "extract"}) {
    SCOPED_TRACE(command);
    const Result result = Run({command, "--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr(std::string("Usage: kyvstruct ") + command));
  }
}

}  // namespace
}  // namespace kyv::kyvstruct
