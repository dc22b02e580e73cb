#include "scan_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <vector>

#include "KyvStructureTools.h"
#include "block_file.h"
#include "block_text.h"
#include "file_io.h"
#include "interrupt.h"
#include "name_text.h"
#include "tool_error.h"
#include "write_path.h"

namespace kyv::kyvstruct {
namespace {

namespace schema = kyv::configuration::schema;

constexpr std::uint32_t kMinimalSize = KYV_MINIMAL_STRUCTURE_SIZE;
constexpr std::size_t kCrcFieldLength = 4;
constexpr std::uint32_t kUnstampedTypeBit = 0x80000000u;

// An image is searched in pieces of at most this many offsets, each search given all the bytes
// after its piece: between pieces interrupts are seen and the progress is shown, and pieces are
// what the jobs share.
constexpr std::size_t kPieceOffsets = std::size_t{64} << 20;
// With several jobs an image is cut into about this many pieces per job, so that a job that
// draws slow pieces does not keep the others waiting at the end; no piece is shorter than
// kShortestPiece offsets, since each search starts afresh.
constexpr std::size_t kPiecesPerJob = 4;
constexpr std::size_t kShortestPiece = std::size_t{4} << 20;
// A piece's lines are written once they reach this length, and when the piece ends.
constexpr std::size_t kFlushLength = std::size_t{64} << 10;
// A command that takes longer shows its progress on a terminal.
constexpr std::chrono::seconds kQuietTime{1};

void WriteToStandardError(const std::string& text) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

void ReportError(const std::string& message) {
  WriteToStandardError("kyvstruct: " + message + '\n');
}

void AddFoundLine(std::string& lines, const std::string& file, bool json, std::size_t offset,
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
    lines += object.dump();
    lines += '\n';
    return;
  }
  lines += EscapeName(file);
  lines += ": offset " + std::to_string(offset) + ": size " + std::to_string(header.size) +
           ", type " + Hex32(header.type) + ", time " +
           TimeStampText(header.seconds, header.nanoseconds) + ", machine " +
           AdapterAddressText(header.machineId) + '\n';
}

// The progress line on standard error, when it is a terminal and the command takes a while. It
// is cleared before anything else is written, so that no line starts after it.
class Progress {
 public:
  Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() { Clear(); }

  void At(const std::string& name, std::size_t offset, std::size_t length) {
    if (!shown_ || std::chrono::steady_clock::now() - start_ < kQuietTime) return;
    const auto percent =
        static_cast<unsigned>(100.0 * static_cast<double>(offset) /
                              static_cast<double>(std::max<std::size_t>(length, 1)));
    WriteToStandardError("\r\033[K" + name + ": scanning, " + std::to_string(percent) + "% of " +
                         std::to_string(length) + " bytes");
    drawn_ = true;
  }

  void Clear() {
    if (drawn_) WriteToStandardError("\r\033[K");
    drawn_ = false;
  }

 private:
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// An image, open while pieces of it are searched.
struct Image {
  std::string path;
  std::unique_ptr<const ImageFile> file;  // null when it could not be opened, and once done
  std::string failure;                    // why it could not
  std::size_t pieceOffsets = 0;
  std::size_t pieces = 0;
  // Guarded by the scan's lock:
  std::size_t taken = 0;
  std::size_t finished = 0;
  bool failed = false;  // a piece reported a failure: the later pieces are not searched
};

// One piece of an image, searched by one job; `sequence` is its place in the output.
struct Unit {
  std::shared_ptr<Image> image;
  std::size_t piece = 0;
  std::size_t sequence = 0;
  bool skipped = false;
  std::size_t found = 0;
  std::string lines;
};

// Thrown out of a search to end it when the command stops.
struct Stopped {};

// Whether a failure ends the whole command rather than one image: a failure of the output (the
// rest would be lost too) or an interrupt.
bool EndsTheCommand(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ToolError& failure) {
    return std::string_view(failure.what()).starts_with("standard output:");
  } catch (const std::bad_alloc&) {
    return false;
  } catch (...) {
    return true;
  }
}

std::string FailureText(const Image& image, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ToolError& failure) {
    return failure.what();
  } catch (const std::bad_alloc&) {
    return EscapeName(image.path) + ": out of memory";
  }
}

// Searches images in pieces, on `jobs` threads, and writes what it finds in the order of one
// search from the first image's start to the last one's end: each piece's lines wait for the
// pieces before it to be written. A piece holds at most kFlushLength of lines before it writes
// them, or waits for its turn to: the memory does not grow with the blocks found.
class Scan {
 public:
  Scan(bool json, std::size_t alignment, unsigned jobs)
      : json_(json), step_(std::max<std::size_t>(alignment, 1)), jobs_(std::max(jobs, 1u)) {}

  int Run(const std::vector<std::string>& paths) {
    if (jobs_ == 1) {
      for (const std::string& path : paths) {
        if (stopping_) break;
        Add(Open(path));
        Work();
      }
    } else {
      RunJobs(paths);
    }
    if (fatal_) std::rethrow_exception(fatal_);
    if (anyFailed_) return kExitRefused;
    return anyFound_ ? kExitValid : kExitInvalid;
  }

 private:
  void RunJobs(const std::vector<std::string>& paths) {
    std::vector<std::thread> workers;
    {
      // The jobs inherit the interrupts held back: they come to this thread, whose waits and
      // reads they end.
      const HeldInterrupts held;
      try {
        for (unsigned job = 0; job < jobs_; ++job) workers.emplace_back([this] { Work(); });
      } catch (...) {
        Stop(std::current_exception());
      }
    }
    try {
      for (const std::string& path : paths) {
        {
          std::unique_lock lock(mutex_);
          // An image open for each job and one more, so that the next is ready.
          while (!stopping_ && imagesOpen_ > jobs_) {
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            ThrowIfInterrupted();
            lock.lock();
          }
          if (stopping_) break;
        }
        Add(Open(path));
      }
      std::unique_lock lock(mutex_);
      allAdded_ = true;
      changed_.notify_all();
      while (!stopping_ && imagesOpen_ > 0) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();
        ThrowIfInterrupted();
        lock.lock();
      }
    } catch (...) {
      Stop(std::current_exception());
    }
    for (std::thread& worker : workers) worker.join();
  }

  std::shared_ptr<Image> Open(const std::string& path) {
    auto image = std::make_shared<Image>();
    image->path = path;
    try {
      image->file = std::make_unique<const ImageFile>(path);
    } catch (const ToolError& error) {
      image->failure = error.what();
    } catch (const std::bad_alloc&) {
      image->failure = EscapeName(path) + ": out of memory";
    }
    if (!image->file) {
      image->pieces = 1;  // one that reports the failure in its place
      return image;
    }
    const std::size_t length = image->file->length();
    std::size_t offsets = kPieceOffsets;
    if (jobs_ > 1) {
      offsets = std::clamp(length / (jobs_ * kPiecesPerJob), kShortestPiece, kPieceOffsets);
    }
    image->pieceOffsets = (offsets + step_ - 1) / step_ * step_;
    image->pieces = length / image->pieceOffsets + (length % image->pieceOffsets != 0 ? 1 : 0);
    return image;
  }

  void Add(std::shared_ptr<Image> image) {
    if (image->pieces == 0) return;
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(image));
    ++imagesOpen_;
    changed_.notify_all();
  }

  // The next piece in the output's order; false when there is none left (with several jobs:
  // none will come) or the command stops.
  bool Take(Unit& unit) {
    std::unique_lock lock(mutex_);
    while (!stopping_ && waiting_.empty() && jobs_ > 1 && !allAdded_) changed_.wait(lock);
    if (stopping_ || waiting_.empty()) return false;
    unit.image = waiting_.front();
    unit.piece = unit.image->taken++;
    unit.sequence = taken_++;
    unit.skipped = unit.image->failed;
    unit.found = 0;
    unit.lines.clear();
    if (unit.image->taken == unit.image->pieces) waiting_.pop_front();
    return true;
  }

  void Work() {
    Unit unit;
    while (Take(unit)) {
      std::exception_ptr error;
      try {
        ThrowIfInterrupted();
        if (!unit.image->file) throw ToolError(kExitRefused, unit.image->failure);
        if (!unit.skipped) Search(unit);
      } catch (const Stopped&) {
        return;
      } catch (...) {
        error = std::current_exception();
      }
      if (!Finish(unit, error)) return;
    }
  }

  struct Searched {
    Scan& scan;
    Unit& unit;
    const std::byte* bytes;
    std::size_t first;
  };

  // The library's visitor: one line for each block found.
  static bool Found(void* context, const schema::StructureLocation& location) {
    Searched& searched = *static_cast<Searched*>(context);
    Unit& unit = searched.unit;
    AddFoundLine(unit.lines, unit.image->path, searched.scan.json_,
                 searched.first + location.offset,
                 ReadHeaderFields(searched.bytes + location.offset));
    if (unit.lines.size() >= kFlushLength) searched.scan.Flush(unit);
    return true;
  }

  void Search(Unit& unit) {
    const ImageFile& file = *unit.image->file;
    const std::size_t first = unit.piece * unit.image->pieceOffsets;
    Searched searched{*this, unit, file.bytes() + first, first};
    file.Reading([&] {
      unit.found += schema::FindStructures(searched.bytes, file.length() - first,
                                           schema::StructureSearch{unit.image->pieceOffsets, step_},
                                           Found, &searched);
    });
  }

  // Waits until the pieces before `unit` are written; false when the command stops instead.
  bool WaitForTurn(std::unique_lock<std::mutex>& lock, const Unit& unit) {
    while (!stopping_ && written_ != unit.sequence) changed_.wait(lock);
    return !stopping_;
  }

  void Write(std::string& lines) {
    if (lines.empty()) return;
    progress_.Clear();
    WriteToStandardOutput(lines);
    lines.clear();
  }

  void Flush(Unit& unit) {
    {
      std::unique_lock lock(mutex_);
      if (!WaitForTurn(lock, unit)) throw Stopped{};
    }
    // Only the piece whose turn it is writes, so the lock is not held while it does.
    Write(unit.lines);
    ThrowIfInterrupted();
  }

  // Writes what is left of the piece's lines and its failure in its turn; false when the
  // command stops.
  bool Finish(Unit& unit, const std::exception_ptr& error) {
    Image& image = *unit.image;
    bool failed = false;
    {
      std::unique_lock lock(mutex_);
      if (!WaitForTurn(lock, unit)) return false;
      failed = image.failed;
    }
    if (error && EndsTheCommand(error)) {
      Stop(error);
      return false;
    }
    if (!failed) {
      try {
        Write(unit.lines);
      } catch (...) {
        Stop(std::current_exception());
        return false;
      }
      if (error) {
        progress_.Clear();
        ReportError(FailureText(image, error));
      }
    }
    const bool last = ++image.finished == image.pieces;
    if (last) {
      progress_.Clear();
      // Closed before the count of open images lets the next one open: the worker keeps its
      // unit, and the image with it, until it takes another piece.
      image.file.reset();
    } else if (image.file && !failed && !error) {
      progress_.At(image.file->name(), (unit.piece + 1) * image.pieceOffsets, image.file->length());
    }
    std::lock_guard lock(mutex_);
    anyFound_ = anyFound_ || (!failed && unit.found > 0);
    if (error && !failed) {
      image.failed = true;
      anyFailed_ = true;
    }
    ++written_;
    if (last) --imagesOpen_;
    changed_.notify_all();
    return true;
  }

  void Stop(const std::exception_ptr& error) {
    std::lock_guard lock(mutex_);
    if (!fatal_) fatal_ = error;
    stopping_ = true;
    changed_.notify_all();
  }

  const bool json_;
  const std::size_t step_;
  const unsigned jobs_;
  Progress progress_;  // drawn and cleared by the piece whose turn it is

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Image>> waiting_;  // images with pieces not yet taken
  std::size_t imagesOpen_ = 0;
  bool allAdded_ = false;
  std::size_t taken_ = 0;    // pieces taken
  std::size_t written_ = 0;  // pieces whose turn is over
  bool stopping_ = false;
  std::exception_ptr fatal_;
  bool anyFound_ = false;
  bool anyFailed_ = false;
};

std::string AtOffset(std::uint64_t offset) { return "offset " + std::to_string(offset); }

}  // namespace

int ScanImages(const std::vector<std::string>& images, bool json, std::size_t alignment,
               unsigned jobs) {
  Scan scan(json, alignment, jobs);
  return scan.Run(images);
}

BlockFacts ExamineBlockAt(const ImageFile& image, std::uint64_t offset) {
  BlockFacts facts;
  facts.fileLength = image.length();
  const std::uint64_t room = offset <= image.length() ? image.length() - offset : 0;
  if (offset >= image.length()) {
    facts.reason = AtOffset(offset) +
                   (offset > image.length() ? " lies beyond the end of the file ("
                                            : " is the end of the file (") +
                   std::to_string(image.length()) + " bytes)";
    return facts;
  }
  const std::byte* block = image.bytes() + offset;
  image.Reading([&] {
    if (room >= kHeaderLength) facts.header = ReadHeaderFields(block);
    if (room < kMinimalSize) {
      facts.reason =
          "fewer than 48 bytes from " + AtOffset(offset) + " (" + std::to_string(room) + " bytes)";
      return;
    }
    const std::uint32_t size = facts.header->size;
    if (size > room) {
      facts.reason = "size field states " + std::to_string(size) + " bytes, the file holds only " +
                     std::to_string(room) + " from " + AtOffset(offset);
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
    const schema::Defect defect =
        schema::StructureDefect(reinterpret_cast<const KyvHeader*>(block), room);
    facts.valid = defect == schema::Defect::kNone;
    if (!facts.valid) facts.reason = schema::DefectText(defect);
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
    throw ToolError(kExitInvalid, image.name() + ": " + AtOffset(offset) +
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
    throw ToolError(kExitRefused, destination.name() + ": the block at " + AtOffset(offset) +
                                      " of " + image.name() + " has an empty payload; not written");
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
