// scan, extract and --offset on images that hold blocks among other bytes.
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
