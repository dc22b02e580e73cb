// An image to look for blocks in: a regular file or a block device of any length, mapped for
// reading, so that a search sees it as one run of bytes and the system pages it in and out; or
// an input that does not tell its length (a pipe, a FIFO, a file of /proc), read to its end.
#ifndef KYV_TOOLS_KYVSTRUCT_IMAGE_FILE_H_
#define KYV_TOOLS_KYVSTRUCT_IMAGE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kyv::kyvstruct {

class ImageFile {
 public:
  // Looks at what `path` names, then opens it: a regular file or a block device is mapped; a
  // pipe, a FIFO, and a regular file whose reported length is not where it ends, is read to its
  // end into memory, up to the 4 GiB any block file may hold. Anything else (a directory, a
  // character device, never opened), a longer such input, and every failure is a
  // ToolError(kExitRefused) that names the file.
  explicit ImageFile(const std::string& path);
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile();

  // The name as messages show it.
  const std::string& name() const noexcept { return name_; }
  // The length when opened: the bytes mapped or read.
  std::size_t length() const noexcept { return length_; }
  const std::byte* bytes() const noexcept { return bytes_; }

  // Runs `read`, which reads the bytes. A mapped file that shrinks meanwhile makes a read fault:
  // from there on `read` sees zero bytes, and once it returns that is a ToolError(kExitRefused)
  // that names the file. Threads may read one image at once, each through Reading.
  void Reading(const std::function<void()>& read) const;

 private:
  void Map();
  void ReadToEnd(bool positioned);

  std::string name_;
  int descriptor_ = -1;
  std::size_t length_ = 0;
  std::byte* bytes_ = nullptr;
  // The anonymous memory the bytes were read into, when not mapped from the file.
  std::size_t heldLength_ = 0;
};

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_IMAGE_FILE_H_
