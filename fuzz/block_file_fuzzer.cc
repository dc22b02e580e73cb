// The tool's reading of block files on arbitrary file contents: the bytes go through a real file
// (an anonymous memory file, read back by path as `check` and `inspect` read theirs), are examined
// in chunks of a length the input chooses, and are shown as text and JSON. The verdict must agree
// with the library's IsStructureValid and with the block rules as the harness reads them, at
// every depth that decides it; the facts must be what the bytes hold.
#include <sys/mman.h>
#include <unistd.h>

#include <KyvStructureTools.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "block_file.h"
#include "block_rules.h"
#include "block_text.h"
#include "file_io.h"
#include "tool_error.h"

namespace {

namespace schema = kyv::configuration::schema;
namespace tool = kyv::kyvstruct;
using kyv::fuzz::Load32;

constexpr char kFileName[] = "block.bin";

[[noreturn]] void Fail(const char* what, std::size_t length) {
  kyv::fuzz::Fail("block file fuzzer", what, length);
}

// One memory file for the whole run, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : descriptor_(memfd_create("kyv-block-file-fuzzer", 0)) {
    if (descriptor_ < 0) Fail("memfd_create failed", 0);
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
  }

  const std::string& Hold(const std::uint8_t* data, std::size_t length) {
    if (ftruncate(descriptor_, 0) != 0) Fail("ftruncate failed", length);
    std::size_t written = 0;
    while (written < length) {
      const ssize_t result =
          pwrite(descriptor_, data + written, length - written, static_cast<off_t>(written));
      if (result <= 0) Fail("pwrite failed", length);
      written += static_cast<std::size_t>(result);
    }
    return path_;
  }

 private:
  int descriptor_;
  std::string path_;
};

void CheckFacts(const unsigned char* bytes, std::size_t length, const tool::BlockFacts& facts) {
  if (facts.fileLength != length) Fail("wrong file length", length);
  if (facts.header.has_value() != (length >= 40)) Fail("header present or missing wrongly", length);
  const std::uint32_t size = length >= 8 ? Load32(bytes) : 0;
  if (facts.header && (facts.header->size != size || facts.header->type != Load32(bytes + 4))) {
    Fail("header fields differ from the bytes", length);
  }
  const bool blockInFile = length >= 40 && size >= 48 && size <= length;
  if (facts.trailer.has_value() != blockInFile) Fail("trailer present or missing wrongly", length);
  if (facts.trailer) {
    const unsigned char* trailer = bytes + size - 8;
    if (facts.trailer->sizeCopy != Load32(trailer) ||
        facts.trailer->storedCrc != Load32(trailer + 4) ||
        facts.trailer->computedCrc != kyv::fuzz::ZlibCrc(bytes, size - 4)) {
      Fail("trailer fields differ from the bytes", length);
    }
  }
  const bool oneBlock = length >= 48 && size == length;
  if (facts.holdsOneBlock != oneBlock)
    Fail("wrong answer to whether the file is one block", length);
  // The library is handed only a block exactly as long as its size field.
  const bool libraryValid =
      oneBlock && schema::IsStructureValid(reinterpret_cast<const KyvHeader*>(bytes));
  if (facts.valid != libraryValid) Fail("verdict differs from IsStructureValid", length);
  if (facts.valid != (oneBlock && kyv::fuzz::FollowsTheRules(bytes))) {
    Fail("verdict differs from the rules", length);
  }
  if (facts.reason.empty() != facts.valid) Fail("a reason for a valid block, or none", length);
}

void CheckShown(const tool::BlockFacts& facts, std::size_t length) {
  const std::string line = tool::CheckLine(kFileName, facts);
  const std::string expected =
      std::string(kFileName) + (facts.valid ? ": valid" : ": invalid: " + facts.reason);
  if (line != expected) Fail("wrong check line", length);
  if (line.find('\n') != std::string::npos) Fail("check line of more than one line", length);

  const std::string text = tool::InspectText(kFileName, facts);
  if (text.empty() || text.back() != '\n') Fail("inspect text not ended by a line end", length);

  try {
    // Every text in the object must be UTF-8, or its dump throws.
    const auto json = nlohmann::json::parse(tool::InspectJson(kFileName, facts));
    if (json.at("valid").get<bool>() != facts.valid) Fail("JSON verdict differs", length);
    if (json.at("fileLength").get<std::uint64_t>() != length) Fail("JSON length differs", length);
  } catch (const std::exception&) {
    Fail("InspectJson or its dump threw", length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  static MemoryFile file;
  const std::string& path = file.Hold(data, length);
  // Chunks from 1 byte up, so that the CRC is taken in pieces ending anywhere in the block.
  const std::size_t chunkLength = length == 0 ? 1 : data[length - 1] % 64 + 1;

  try {
    const tool::InputFile input(path);
    const tool::BlockFacts facts =
        tool::ExamineBlockFile(input, tool::Depth::kEverything, chunkLength);
    CheckFacts(data, length, facts);
    CheckShown(facts, length);
    const tool::BlockFacts verdict = tool::ExamineBlockFile(input, tool::Depth::kVerdict);
    if (verdict.valid != facts.valid || verdict.reason != facts.reason) {
      Fail("the verdict alone differs from the full examination", length);
    }
    const tool::BlockFacts layout = tool::ExamineBlockFile(input, tool::Depth::kLayout);
    if (layout.holdsOneBlock != facts.holdsOneBlock) Fail("the layout alone differs", length);
  } catch (const tool::ToolError&) {
    Fail("a regular file was refused", length);
  }
  return 0;
}
