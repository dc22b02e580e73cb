// The one way `create`, `seal`, `copy` and `extract` write a block file: everything relative to
// the target's directory, opened once; the new version written unnamed where the file system
// allows, named only at the end and put in place of exactly the file that was examined, so that a
// failure, a signal or a concurrent change at any step leaves the target as it is and no file
// behind.
#ifndef KYV_TOOLS_KYVSTRUCT_WRITE_PATH_H_
#define KYV_TOOLS_KYVSTRUCT_WRITE_PATH_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "file_io.h"

namespace kyv::kyvstruct {

enum class Overwrite {
  // A new name only.
  kRefuse,
  // A new name, or an existing regular file replaced.
  kReplace,
  // An existing regular file, read and then replaced: what `seal` does.
  kInPlace,
};

// Where a command's block goes, decided before anything is written. Its directory is opened once
// and every later step is taken relative to it. A symbolic link as the last component is followed
// to its target, which is replaced and the link kept: the kernel walks every path (with its own
// link protections), and a link the tool reads to find its target's directory is followed only
// where the kernel's rule for sticky world-writable directories allows it, whatever the system's
// setting (the link's owner is the tool's user or the directory's owner). A dangling link is
// refused. An existing target must be a regular file of one name (a hard link elsewhere would
// keep the old bytes) that the real user may write; it is examined through an O_PATH descriptor,
// and what is kept of it and checked against later is what that descriptor shows. Only with
// Overwrite::kInPlace is it opened for reading. With Overwrite::kRefuse any existing name is
// refused. Refusals are ToolError(kExitRefused).
class Destination {
 public:
  Destination(const std::string& path, Overwrite overwrite);
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination();

  // The name as messages show it.
  const std::string& name() const noexcept { return name_; }
  // With Overwrite::kInPlace, the file to seal, open for reading.
  const InputFile* existing() const noexcept { return existing_ ? &*existing_ : nullptr; }
  // The existing file that will be replaced, as examined; null for a new name.
  const struct stat* target() const noexcept { return replaces_ ? &target_ : nullptr; }
  // Refuses, naming both, when the file to be replaced is `input` (of the name `inputName`, as
  // messages show it): the output is never one of the inputs.
  void RefuseIfSameAs(const struct stat& input, const std::string& inputName) const;

 private:
  friend void WriteBlockFile(const Destination&, std::uint32_t, mode_t,
                             const std::function<void(std::byte*)>&);
  // Follows the links of the last component from the directory of `path`.
  void FindTarget(const std::string& path);

  std::string name_;
  Overwrite overwrite_;
  std::string directoryName_;  // escaped, as messages show it
  std::string entry_;          // the target's name in its directory
  int directory_ = -1;         // opened once, O_PATH
  bool replaces_ = false;
  struct stat target_ {};
  int targetDescriptor_ = -1;  // O_PATH, while replaces_
  std::optional<InputFile> existing_;
};

// Writes a file of `size` bytes, which `fill` writes into memory that maps it (zero at first),
// and puts it in the destination's place. An existing target keeps its owner, group, mode
// (set-user-ID, set-group-ID and sticky bits included) and extended attributes (ACLs included),
// and is replaced only if it is still the file examined, unchanged: otherwise the new version is
// removed and the target left as it is now. A new file is created with `newFileMode`, to which
// the kernel applies the umask or the directory's default ACL. Failures, `fill`'s exceptions and
// interrupts leave the target as it was and remove the new file; a file that cannot be removed is
// named in the error.
void WriteBlockFile(const Destination& destination, std::uint32_t size, mode_t newFileMode,
                    const std::function<void(std::byte* block)>& fill);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_WRITE_PATH_H_
