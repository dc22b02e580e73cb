// The one way `create`, `seal` and `copy` write a block file: a new version beside the target,
// flushed and renamed into place, so that a failure at any step leaves the target as it was and
// no file behind.
#ifndef KYV_TOOLS_KYVSTRUCT_WRITE_PATH_H_
#define KYV_TOOLS_KYVSTRUCT_WRITE_PATH_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kyv::kyvstruct {

enum class Overwrite { kRefuse, kReplace };

// Where a command's block goes, decided before anything is written. A symbolic link is followed
// to its target, which is replaced and the link kept; a dangling link is refused. An existing
// target must be a regular file of one name (a hard link elsewhere would keep the old bytes)
// that the real user may write. With Overwrite::kRefuse any existing name is refused.
// Refusals are ToolError(kExitRefused).
class Destination {
 public:
  Destination(const std::string& path, Overwrite overwrite);

  // The name as messages show it.
  const std::string& name() const noexcept { return name_; }
  // The existing file that will be replaced, if any.
  const std::optional<struct stat>& existing() const noexcept { return existing_; }

 private:
  friend void WriteBlockFile(const Destination&, std::uint32_t, mode_t,
                             const std::function<void(std::byte*)>&);
  std::string name_;
  std::string target_;     // the path to replace, links followed
  std::string directory_;  // the target's directory, where the new version is written
  std::optional<struct stat> existing_;
};

// Writes a file of `size` bytes, which `fill` writes into memory that maps it (zero at first),
// and puts it in the destination's place. An existing target keeps its owner, group, mode and
// extended attributes (ACLs included); a new file gets `newFileMode`. Failures, `fill`'s
// exceptions and interrupts leave the target as it was and remove the new file.
void WriteBlockFile(const Destination& destination, std::uint32_t size, mode_t newFileMode,
                    const std::function<void(std::byte* block)>& fill);

// The mode bits less the process's umask, as a new file gets them.
mode_t LessUmask(mode_t mode);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_WRITE_PATH_H_
