// Reading files without trusting them, and writing to standard output without losing a failure.
#ifndef KYV_TOOLS_KYVSTRUCT_FILE_IO_H_
#define KYV_TOOLS_KYVSTRUCT_FILE_IO_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool_error.h"

namespace kyv::kyvstruct {

// Files longer than this are refused: no block is longer.
inline constexpr std::uint64_t kMaxFileLength = std::uint64_t{1} << 32;

// The most one call reads, so that an interrupt is seen between calls.
inline constexpr std::size_t kLongestRead = std::size_t{8} << 20;

// The text of an errno value.
std::string SystemError(int error);

// Whether two statuses are of one file: the same device and inode.
bool SameFile(const struct stat& a, const struct stat& b);

// A regular file or a pipe of at most 4 GiB, open for reading. A pipe, and a regular file that
// reports no length (as those of /proc do), is read to its end when opened; any other regular
// file is read where asked, its reported length checked against its end. Anything else (a
// device, a directory), a longer file, or a failure to open is a ToolError(kExitRefused) that
// names the file.
class InputFile {
 public:
  // Opens `path`, links followed.
  explicit InputFile(const std::string& path);
  // Opens the regular file `entry` of the open directory `directory` without following a link;
  // `name` is the name messages show.
  InputFile(int directory, const std::string& entry, const std::string& name);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The name as messages show it.
  const std::string& name() const noexcept { return name_; }
  int descriptor() const noexcept { return descriptor_; }
  // The file as it was when opened, before any byte was read.
  const struct stat& status() const noexcept { return status_; }
  // The length the examination goes by.
  std::uint64_t length() const noexcept { return length_; }

  // Reads `length` bytes at `offset` into `data`. A file that ends sooner, which happens only
  // when it shrank after it was opened, is a ToolError; so is a failure to read. Stops at the
  // next safe point when interrupted.
  void ReadAt(std::uint64_t offset, std::byte* data, std::size_t length) const;

 private:
  // Opens and settles the length; `expected` is the file a path named before it was opened, or
  // null for a regular file of a directory.
  void Open(int directory, const std::string& entry, int flags, const struct stat* expected);
  void ReadToEnd();

  std::string name_;
  int descriptor_ = -1;
  struct stat status_ {};
  std::uint64_t length_ = 0;
  // The whole contents when the file was read to its end on opening.
  std::vector<std::byte> contents_;
  bool readWhole_ = false;
};

// Writes all of `text` to standard output; a failure is a ToolError(kExitRefused).
void WriteToStandardOutput(std::string_view text);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_FILE_IO_H_
