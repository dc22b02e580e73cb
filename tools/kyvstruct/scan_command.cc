#include "scan_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "KyvStructureTools.h"
#include "block_text.h"
#include "file_io.h"
#include "interrupt.h"
#include "name_text.h"
#include "tool_error.h"
#include "write_path.h"

namespace kyv::kyvstruct {
namespace {

namespace library = kyv::configuration::schema;

// The trailer's fields are read as the block lays them out, which is the byte order of the
// machines the tool runs on.
static_assert(std::endian::native == std::endian::little);

constexpr std::size_t kHeaderLength = sizeof(KyvHeader);
constexpr std::uint32_t kMinimalSize = KYV_MINIMAL_STRUCTURE_SIZE;
constexpr std::size_t kTrailerLength = kMinimalSize - kHeaderLength;
constexpr std::size_t kCrcFieldLength = 4;
constexpr std::uint32_t kUnstampedTypeBit = 0x80000000u;

std::uint32_t Load32(const std::byte* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// An image is searched in pieces of about this many offsets, each with all the bytes after it:
// between pieces the output is written, interrupts are seen and the progress is shown.
constexpr std::size_t kPieceOffsets = std::size_t{64} << 20;
// A search that takes longer shows its progress on a terminal.
constexpr std::chrono::seconds kQuietTime{1};

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

void ReportError(const std::string& message) {
  const std::string line = "kyvstruct: " + message + '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string FoundLine(const std::string& file, bool json, std::size_t offset,
                      const HeaderFields& header) {
  if (json) {
    nlohmann::ordered_json object;
    const bool escaped = !IsUtf8(file);
    object["file"] = escaped ? EscapeName(file) : file;
    object["fileNameEscaped"] = escaped;
    object["offset"] = offset;
    object["size"] = header.size;
    object["type"] = Hex32(header.type);
    object["typeTopBitSet"] = (header.type & kUnstampedTypeBit) != 0;
    object["machineId"] = AdapterAddressText(header.machineId);
    object["timeStamp"] = TimeStampText(header.seconds, header.nanoseconds);
    return object.dump() + '\n';
  }
  return EscapeName(file) + ": offset " + std::to_string(offset) + ": size " +
         std::to_string(header.size) + ", type " + Hex32(header.type) + ", time " +
         TimeStampText(header.seconds, header.nanoseconds) + ", machine " +
         AdapterAddressText(header.machineId) + '\n';
}

// The progress line on standard error, when it is a terminal and the search takes a while.
class Progress {
 public:
  Progress(const std::string& name, std::size_t length)
      : name_(name), length_(length), shown_(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    if (drawn_) Write("\r\033[K");
  }

  void At(std::size_t offset) {
    if (!shown_ || std::chrono::steady_clock::now() - start_ < kQuietTime) return;
    const auto percent =
        static_cast<unsigned>(100.0 * static_cast<double>(offset) /
                              static_cast<double>(std::max<std::size_t>(length_, 1)));
    Write("\r\033[K" + name_ + ": scanning, " + std::to_string(percent) + "% of " +
          std::to_string(length_) + " bytes");
    drawn_ = true;
  }

 private:
  static void Write(const std::string& text) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  }

  std::string name_;
  std::size_t length_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The piece of an image being searched, and the lines of the blocks found in it.
struct Piece {
  const std::string& path;
  bool json;
  const std::byte* bytes;
  std::size_t first;
  std::string& lines;
};

bool AddLine(void* context, const library::StructureLocation& location) {
  const Piece& piece = *static_cast<const Piece*>(context);
  piece.lines += FoundLine(piece.path, piece.json, piece.first + location.offset,
                           ReadHeaderFields(piece.bytes + location.offset));
  return true;
}

// Searches one image; the lines found are written after each piece. Returns how many were found.
std::size_t ScanImage(const std::string& path, bool json, std::size_t alignment) {
  const ImageFile image(path);
  const std::size_t step = std::max<std::size_t>(alignment, 1);
  const std::size_t piece = (kPieceOffsets + step - 1) / step * step;
  Progress progress(image.name(), image.length());
  std::size_t found = 0;
  for (std::size_t first = 0; first < image.length(); first += piece) {
    ThrowIfInterrupted();
    progress.At(first);
    std::string lines;
    Piece searched{path, json, image.bytes() + first, first, lines};
    image.Reading([&] {
      found +=
          library::FindStructures(searched.bytes, image.length() - first,
                                  library::StructureSearch{piece, alignment}, AddLine, &searched);
    });
    WriteToStandardOutput(lines);
  }
  return found;
}

std::string Region(std::uint64_t offset) { return "offset " + std::to_string(offset); }

}  // namespace

int ScanImages(const std::vector<std::string>& images, bool json, std::size_t alignment) {
  bool anyFound = false;
  bool anyFailed = false;
  for (const std::string& path : images) {
    try {
      anyFound = ScanImage(path, json, alignment) > 0 || anyFound;
    } catch (const ToolError& error) {
      // A failure of the output ends the command: the rest would be lost too.
      if (std::string_view(error.what()).starts_with("standard output:")) throw;
      ReportError(error.what());
      anyFailed = true;
    } catch (const std::bad_alloc&) {
      ReportError(EscapeName(path) + ": out of memory");
      anyFailed = true;
    }
  }
  if (anyFailed) return kExitRefused;
  return anyFound ? kExitValid : kExitInvalid;
}

BlockFacts ExamineBlockAt(const ImageFile& image, std::uint64_t offset) {
  BlockFacts facts;
  facts.fileLength = image.length();
  const std::uint64_t room = offset <= image.length() ? image.length() - offset : 0;
  if (offset > image.length()) {
    facts.reason = Region(offset) + " lies beyond the end of the file (" +
                   std::to_string(image.length()) + " bytes)";
    return facts;
  }
  const std::byte* block = image.bytes() + offset;
  image.Reading([&] {
    if (room >= kHeaderLength) facts.header = ReadHeaderFields(block);
    if (room < kMinimalSize) {
      facts.reason =
          "fewer than 48 bytes from " + Region(offset) + " (" + std::to_string(room) + " bytes)";
      return;
    }
    const std::uint32_t size = facts.header->size;
    if (size > room) {
      facts.reason = "size field states " + std::to_string(size) + " bytes, the file holds only " +
                     std::to_string(room) + " from " + Region(offset);
      return;
    }
    facts.holdsOneBlock = true;
    if (size >= kMinimalSize) {
      const std::byte* trailer = block + size - kTrailerLength;
      facts.trailer = TrailerFields{
          .sizeCopy = Load32(trailer),
          .storedCrc = Load32(trailer + kTrailerLength - kCrcFieldLength),
          .computedCrc = kyv_crc32(0, block, size - kCrcFieldLength),
      };
    }
    const library::Defect defect =
        library::StructureDefect(reinterpret_cast<const KyvHeader*>(block), room);
    facts.valid = defect == library::Defect::kNone;
    if (!facts.valid) facts.reason = library::DefectText(defect);
  });
  return facts;
}

int Extract(const std::string& file, std::uint64_t offset, bool wholeBlock,
            const std::string& out) {
  const ImageFile image(file);
  // The file the image is, as the kernel finds it by name: what the output may not be.
  struct stat input {};
  const bool inputKnown = ::stat(file.c_str(), &input) == 0;
  const BlockFacts facts = ExamineBlockAt(image, offset);
  if (!facts.valid) {
    throw ToolError(kExitInvalid, image.name() + ": " + Region(offset) +
                                      ": invalid: " + facts.reason + "; nothing extracted");
  }
  const std::byte* block = image.bytes() + offset;
  const std::uint32_t size = facts.header->size;
  const std::size_t payloadLength = size - kMinimalSize;
  const std::uint32_t length = wholeBlock ? size : size - kMinimalSize;
  // The header and trailer as judged, kept apart from the file, which may change meanwhile. The
  // payload is copied from the file, and its CRC with theirs must be the CRC judged: what is
  // written is what was judged.
  std::byte header[kHeaderLength];
  std::byte trailer[kTrailerLength];
  image.Reading([&] {
    std::copy_n(block, kHeaderLength, header);
    std::copy_n(block + size - kTrailerLength, kTrailerLength, trailer);
  });
  const std::uint32_t judgedCrc = facts.trailer->storedCrc;
  const std::string changed = image.name() + ": changed while being extracted";
  if (!(ReadHeaderFields(header) == *facts.header) || Load32(trailer) != facts.trailer->sizeCopy ||
      Load32(trailer + kTrailerLength - kCrcFieldLength) != judgedCrc) {
    throw ToolError(kExitRefused, changed + "; nothing extracted");
  }
  std::uint32_t crc = kyv_crc32(0, header, kHeaderLength);
  // Copies `count` payload bytes from `from` on into `to`, and takes the copy into the CRC.
  const auto copyPayload = [&](std::size_t from, std::size_t count, std::byte* to) {
    image.Reading([&] { std::copy_n(block + kHeaderLength + from, count, to); });
    crc = kyv_crc32(crc, to, count);
  };
  const auto asJudged = [&] {
    return kyv_crc32(crc, trailer, kTrailerLength - kCrcFieldLength) == judgedCrc;
  };
  const auto text = [](const std::byte* bytes, std::size_t count) {
    return std::string_view(reinterpret_cast<const char*>(bytes), count);
  };
  // /dev/stdout, /proc/self/fd/1 and the like name the standard output, which is written as
  // such.
  bool toStandardOutput = out == "-";
  struct stat output {};
  if (!toStandardOutput && ::fstat(STDOUT_FILENO, &output) == 0) {
    struct stat named {};
    toStandardOutput = ::stat(out.c_str(), &named) == 0 && SameFile(named, output);
  }
  if (toStandardOutput) {
    if (::isatty(STDOUT_FILENO) == 1) {
      throw ToolError(kExitRefused, image.name() +
                                        ": standard output is a terminal; name a file, or "
                                        "redirect the output");
    }
    if (inputKnown && ::fstat(STDOUT_FILENO, &output) == 0 && SameFile(output, input)) {
      throw ToolError(kExitRefused,
                      image.name() + " and standard output are the same file; nothing extracted");
    }
    if (wholeBlock) WriteToStandardOutput(text(header, kHeaderLength));
    // Through memory of the tool's own, a piece at a time: a file cut short is the file's fault,
    // not the output's.
    std::vector<std::byte> piece(std::min(payloadLength, kChunkLength));
    for (std::size_t from = 0; from < payloadLength; from += piece.size()) {
      const std::size_t count = std::min(piece.size(), payloadLength - from);
      copyPayload(from, count, piece.data());
      WriteToStandardOutput(text(piece.data(), count));
    }
    if (wholeBlock) WriteToStandardOutput(text(trailer, kTrailerLength));
    if (!asJudged()) {
      throw ToolError(kExitRefused,
                      changed + ": what standard output got is not the block as it was checked");
    }
    return kExitValid;
  }
  const Destination destination(out, Overwrite::kReplace);
  if (inputKnown) destination.RefuseIfSameAs(input, image.name());
  if (length == 0) {
    throw ToolError(kExitRefused, destination.name() + ": the block at " + Region(offset) + " of " +
                                      image.name() + " has an empty payload; not written");
  }
  WriteBlockFile(destination, length, 0666, [&](std::byte* target) {
    std::byte* payload = target;
    if (wholeBlock) {
      std::copy_n(header, kHeaderLength, target);
      std::copy_n(trailer, kTrailerLength, target + size - kTrailerLength);
      payload += kHeaderLength;
    }
    copyPayload(0, payloadLength, payload);
    if (!asJudged())
      throw ToolError(kExitRefused, changed + "; " + destination.name() + " not written");
  });
  return kExitValid;
}

}  // namespace kyv::kyvstruct
