// Reading files without trusting them, and writing to standard output without losing a failure.
#ifndef KYV_TOOLS_KYVSTRUCT_FILE_IO_H_
#define KYV_TOOLS_KYVSTRUCT_FILE_IO_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tool_error.h"

namespace kyv::kyvstruct {

// Files longer than this are refused before they are read: no block is longer.
inline constexpr std::uint64_t kMaxFileLength = std::uint64_t{1} << 32;

// The text of an errno value.
std::string SystemError(int error);

// Whether two statuses are of one file: the same device and inode.
bool SameFile(const struct stat& a, const struct stat& b);

// A regular file of at most 4 GiB, open for reading. Anything else, a longer file, or a failure
// to open is a ToolError(kExitRefused) that names the file.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The name as messages show it.
  const std::string& name() const noexcept { return name_; }
  // The file as it was when opened; its length is the length the examination goes by.
  const struct stat& status() const noexcept { return status_; }
  std::uint64_t length() const noexcept { return static_cast<std::uint64_t>(status_.st_size); }

  // Reads `length` bytes at `offset` into `data`. A file that ends sooner, which happens only
  // when it shrank after it was opened, is a ToolError; so is a failure to read. Stops at the
  // next safe point when interrupted.
  void ReadAt(std::uint64_t offset, std::byte* data, std::size_t length) const;

 private:
  std::string name_;
  int descriptor_;
  struct stat status_ {};
};

// Writes all of `text` to standard output; a failure is a ToolError(kExitRefused).
void WriteToStandardOutput(std::string_view text);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_FILE_IO_H_
