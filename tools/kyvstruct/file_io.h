// Reading block files without trusting them, and replacing files atomically.
#ifndef KYV_TOOLS_KYVSTRUCT_FILE_IO_H_
#define KYV_TOOLS_KYVSTRUCT_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace kyv::kyvstruct {

// A failure that ends the command: the message names the file; the tool prints it on one line
// and exits with `exitStatus`.
class ToolError : public std::runtime_error {
 public:
  ToolError(int exitStatus, const std::string& message)
      : std::runtime_error(message), exitStatus_(exitStatus) {}
  int exitStatus() const noexcept { return exitStatus_; }

 private:
  int exitStatus_;
};

inline constexpr int kExitValid = 0;
inline constexpr int kExitInvalid = 1;
inline constexpr int kExitRefused = 2;

struct FileContents {
  std::vector<std::byte> bytes;
  mode_t permissions;
};

// The whole of a regular file of at most 4 GiB. Throws ToolError(kExitRefused) for anything that
// is not a regular file, a longer file, or a failure to read.
FileContents ReadRegularFile(const std::string& path);

enum class Overwrite { kRefuse, kReplace };

// Writes `bytes` to a temporary file in the directory of `path`, flushes it to disk and renames
// it to `path`. On any failure `path` is left as it was and the temporary file is removed. With
// Overwrite::kRefuse an existing `path` is a refusal, even one that appears while writing.
void WriteFileAtomically(const std::string& path, const std::vector<std::byte>& bytes,
                         mode_t permissions, Overwrite overwrite);

// Whether anything, even a dangling link, exists at `path`.
bool PathExists(const std::string& path);

// The file a path names once symbolic links are followed, so that replacing it keeps the links;
// `path` itself when it cannot be resolved.
std::string FollowLinks(const std::string& path);

// The permissions a newly created file gets: read and write for all, less the umask.
mode_t NewFilePermissions();

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_FILE_IO_H_
