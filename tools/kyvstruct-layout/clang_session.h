// A header parsed by libclang for one target, and the structure looked up in it.
#ifndef KYV_TOOLS_KYVSTRUCT_LAYOUT_CLANG_SESSION_H_
#define KYV_TOOLS_KYVSTRUCT_LAYOUT_CLANG_SESSION_H_

#include <clang-c/Index.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kyv::layout {

// A refusal: the message names the header, the structure or the field, and the reason.
class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a libclang string, which it then releases.
std::string TakeString(CXString text);

struct ParseRequest {
  std::string header;
  std::string target;    // a target triple; empty: the host's
  std::string language;  // "c" or "c++"
  std::vector<std::string> includeDirs;
  std::vector<std::string> defines;    // NAME or NAME=VALUE
  std::vector<std::string> clangArgs;  // passed through as they are
};

// The translation unit of one header. Refuses a header that the compiler reports an error in.
class ClangSession {
 public:
  explicit ClangSession(const ParseRequest& request);

  // The target triple as the compiler names it.
  std::string Triple() const;
  // The definition of the structure, class or union named `name` (qualified with :: for one in
  // a namespace), or of the record a typedef of that name stands for.
  CXCursor FindRecord(const std::string& name) const;

 private:
  // Stand-in headers and links to the project's headers; removed with the session.
  struct Scratch {
    std::string path;
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
  };
  struct IndexDeleter {
    void operator()(void* index) const { clang_disposeIndex(index); }
  };
  struct UnitDeleter {
    void operator()(CXTranslationUnit unit) const { clang_disposeTranslationUnit(unit); }
  };

  Scratch scratch_;
  std::unique_ptr<void, IndexDeleter> index_;
  std::unique_ptr<CXTranslationUnitImpl, UnitDeleter> unit_;
};

}  // namespace kyv::layout

#endif  // KYV_TOOLS_KYVSTRUCT_LAYOUT_CLANG_SESSION_H_
