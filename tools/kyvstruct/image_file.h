// An image to look for blocks in: a regular file or a block device of any length, mapped for
// reading, so that a search sees it as one run of bytes and the system pages it in and out.
#ifndef KYV_TOOLS_KYVSTRUCT_IMAGE_FILE_H_
#define KYV_TOOLS_KYVSTRUCT_IMAGE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kyv::kyvstruct {

class ImageFile {
 public:
  // Opens and maps `path`. Anything but a regular file or a block device, and every failure, is
  // a ToolError(kExitRefused) that names the file.
  explicit ImageFile(const std::string& path);
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile();

  // The name as messages show it.
  const std::string& name() const noexcept { return name_; }
  // The length when opened: the bytes mapped.
  std::size_t length() const noexcept { return length_; }
  const std::byte* bytes() const noexcept { return bytes_; }

  // Runs `read`, which reads the mapped bytes. A file that shrinks meanwhile makes a read fault:
  // from there on `read` sees zero bytes, and once it returns that is a ToolError(kExitRefused)
  // that names the file.
  void Reading(const std::function<void()>& read) const;

 private:
  std::string name_;
  int descriptor_ = -1;
  std::size_t length_ = 0;
  std::byte* bytes_ = nullptr;
};

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_IMAGE_FILE_H_
