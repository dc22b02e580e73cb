/*
 * Parses one header with libclang under the options of a ParseRequest and looks up a record
 * definition in the result. The scratch directory is filled before the constructor body runs,
 * since the argument list points into it. The constructor then parses and throws a LayoutError on
 * diagnostics of error severity, so a constructed session holds a unit without errors. FindRecord
 * walks that unit with Visit, which gathers candidates in a Search, and demands exactly one. The
 * cursor it returns points into the unit, so it must not outlive the session. Destruction runs in
 * reverse: the unit, its index, then the directory.
 */
#include "clang_session.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace kyv::layout {
namespace {

namespace fs = std::filesystem;

// What a block's header needs of the C++ library, for targets whose library is not installed
// here (Windows with MSVC, often mingw-w64). They come after every system directory, so a
// target's real library wins where there is one. The fixed-width types come from the compiler's
// own headers, which know every target.
constexpr std::pair<std::string_view, std::string_view> kStandIns[] = {
    {"cstddef", R"(#pragma once
#include <stddef.h>
namespace std {
using ::ptrdiff_t;
using ::size_t;
using nullptr_t = decltype(nullptr);
enum class byte : unsigned char {};
}  // namespace std
)"},
    {"cstdint", R"(#pragma once
#include <stdint.h>
namespace std {
using ::int8_t; using ::int16_t; using ::int32_t; using ::int64_t;
using ::uint8_t; using ::uint16_t; using ::uint32_t; using ::uint64_t;
using ::int_least8_t; using ::int_least16_t; using ::int_least32_t; using ::int_least64_t;
using ::uint_least8_t; using ::uint_least16_t; using ::uint_least32_t; using ::uint_least64_t;
using ::int_fast8_t; using ::int_fast16_t; using ::int_fast32_t; using ::int_fast64_t;
using ::uint_fast8_t; using ::uint_fast16_t; using ::uint_fast32_t; using ::uint_fast64_t;
using ::intmax_t; using ::uintmax_t; using ::intptr_t; using ::uintptr_t;
}  // namespace std
)"},
    {"climits", "#pragma once\n#include <limits.h>\n"},
    {"cfloat", "#pragma once\n#include <float.h>\n"},
    {"exception", R"(#pragma once
namespace std {
class exception {
 public:
  exception() noexcept {}
  virtual ~exception() noexcept {}
  virtual const char* what() const noexcept { return ""; }
};
}  // namespace std
)"},
    {"utility", R"(#pragma once
namespace std {
template <class T> struct remove_reference { using type = T; };
template <class T> struct remove_reference<T&> { using type = T; };
template <class T> struct remove_reference<T&&> { using type = T; };
template <class T>
constexpr typename remove_reference<T>::type&& move(T&& value) noexcept {
  return static_cast<typename remove_reference<T>::type&&>(value);
}
template <class T>
constexpr T&& forward(typename remove_reference<T>::type& value) noexcept {
  return static_cast<T&&>(value);
}
}  // namespace std
)"},
    // Included first: the layout reads every integer little-endian.
    {"kyvstruct-layout-target.h",
     R"(#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#error "kyvstruct-layout: the target is big-endian; blocks are little-endian"
#endif
)"},
};

// The first entry is also the file ProjectIncludeDir probes for, so the order matters.
constexpr std::string_view kPublicHeaders[] = {"KyvStructureTools.h", "kyv_structure_tools.h"};

// The directory of the project's public headers: ../include beside the program's directory (an
// installed program's prefix, or the build tree's link to the sources); empty when it has none.
fs::path ProjectIncludeDir() {
  // The error_code overloads keep these calls from throwing: a link that cannot be read just means
  // no project directory.
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // For /opt/kyv/bin/tool the two parent steps give /opt/kyv, and the result is /opt/kyv/include.
  const fs::path dir = self.parent_path().parent_path() / "include";
  if (!fs::is_regular_file(dir / kPublicHeaders[0], error)) return {};
  return dir;
}

// A private directory with the stand-ins and links to the project's two public headers alone,
// so that a cross target never sees the host's other headers.
std::string MakeScratch() {
  const char* tmp = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kyvstruct-layout.XXXXXX";
  // mkdtemp replaces the six X's in place, so from here on pattern is the real name of the new
  // directory.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw LayoutError("cannot make a temporary directory in " + pattern);
  }
  const fs::path dir(pattern);
  for (const auto& [name, text] : kStandIns) {
    std::ofstream out(dir / name, std::ios::binary);
    out << text;
    // Text may still sit in the stream's buffer, so the flush brings out a full disk here; a file
    // that failed to open is caught by the same test.
    if (!out.flush()) throw LayoutError("cannot write " + (dir / name).string());
  }
  if (const fs::path project = ProjectIncludeDir(); !project.empty()) {
    for (const std::string_view name : kPublicHeaders) {
      std::error_code error;
      // The error is not reported here: a header that needs this link and finds the name nowhere
      // else fails later, in the parse.
      fs::create_symlink(project / name, dir / name, error);
    }
  }
  return pattern;
}

// Class templates have a cursor kind of their own and are not listed, so Visit neither matches nor
// enters them.
bool IsRecord(CXCursorKind kind) {
  return kind == CXCursor_StructDecl || kind == CXCursor_ClassDecl || kind == CXCursor_UnionDecl;
}

// The name of `cursor` qualified by its namespaces and enclosing classes.
std::string QualifiedName(CXCursor cursor) {
  std::string name = TakeString(clang_getCursorSpelling(cursor));
  // Names are prepended from the inside out: S in b in a grows from "S" to "b::S" to "a::b::S".
  for (CXCursor parent = clang_getCursorSemanticParent(cursor);
       !clang_Cursor_isNull(parent) && clang_getCursorKind(parent) != CXCursor_TranslationUnit;
       parent = clang_getCursorSemanticParent(parent)) {
    name = TakeString(clang_getCursorSpelling(parent)) + "::" + name;
  }
  return name;
}

// Travels through libclang's untyped client pointer; found holds each matching definition once.
struct Search {
  std::string name;
  std::vector<CXCursor> found;
};

// Called by libclang for each cursor it reaches. It never breaks off the walk at a match, because
// FindRecord has to learn of a second one.
CXChildVisitResult Visit(CXCursor cursor, CXCursor /*parent*/, CXClientData data) {
  auto& search = *static_cast<Search*>(data);
  const CXCursorKind kind = clang_getCursorKind(cursor);
  if (kind == CXCursor_Namespace || kind == CXCursor_LinkageSpec) return CXChildVisit_Recurse;
  CXCursor record = clang_getNullCursor();
  if (IsRecord(kind) && clang_isCursorDefinition(cursor)) {
    record = cursor;
  } else if (kind == CXCursor_TypedefDecl || kind == CXCursor_TypeAliasDecl) {
    // The canonical type looks through a chain of typedefs at once. This is how "typedef struct {
    // int a; } S;" is found, where the structure has no name of its own.
    const CXType type = clang_getCanonicalType(clang_getTypedefDeclUnderlyingType(cursor));
    record = clang_getCursorDefinition(clang_getTypeDeclaration(type));
    // Typedefs of integers, pointers, enums and records without a definition end here.
    if (clang_Cursor_isNull(record) || !IsRecord(clang_getCursorKind(record)))
      return CXChildVisit_Continue;
  } else {
    if (IsRecord(kind)) return CXChildVisit_Recurse;  // a record's nested records
    return CXChildVisit_Continue;
  }
  // Without "::" the bare names are compared, so "S" matches both a::S and b::S.
  const bool qualified = search.name.find("::") != std::string::npos;
  // The name comes from cursor, not record: for a typedef its own name has to match, not that of
  // the structure behind it.
  const std::string name =
      qualified ? QualifiedName(cursor) : TakeString(clang_getCursorSpelling(cursor));
  if (name == search.name) {
    bool known = false;
    // "typedef struct S { int a; } S;" arrives here twice, as the structure and as the typedef,
    // with the same record. Without this test it would look ambiguous.
    for (const CXCursor& other : search.found) known = known || clang_equalCursors(other, record);
    if (!known) search.found.push_back(record);
  }
  return IsRecord(kind) ? CXChildVisit_Recurse : CXChildVisit_Continue;
}

}  // namespace

std::string TakeString(CXString text) {
  // The characters belong to text, so they are copied before it is released; the caller must not
  // use text afterwards. A null string becomes an empty one.
  const char* chars = clang_getCString(text);
  std::string result = chars != nullptr ? chars : "";
  clang_disposeString(text);
  return result;
}

ClangSession::Scratch::Scratch() : path(MakeScratch()) {}

ClangSession::Scratch::~Scratch() {
  // An exception leaving a destructor would end the program, so a failed removal is ignored. The
  // links are removed, not the headers they point to.
  std::error_code error;
  fs::remove_all(path, error);
}

ClangSession::ClangSession(const ParseRequest& request) {
  std::vector<std::string> args;
  // Any language other than "c" is parsed as C++.
  if (request.language == "c") {
    args.insert(args.end(), {"-x", "c", "-std=c11"});
  } else {
    args.insert(args.end(), {"-x", "c++", "-std=c++17"});
  }
  if (!request.target.empty()) args.push_back("--target=" + request.target);
  std::error_code error;
  if (fs::is_directory(KYV_CLANG_RESOURCE_DIR "/include", error)) {
    args.insert(args.end(), {"-resource-dir", KYV_CLANG_RESOURCE_DIR});
  }
  for (const std::string& dir : request.includeDirs) args.push_back("-I" + dir);
  for (const std::string& define : request.defines) args.push_back("-D" + define);
  // These follow the defaults, so a -std given here overrides the one above.
  args.insert(args.end(), request.clangArgs.begin(), request.clangArgs.end());
  args.insert(args.end(), {"-idirafter", scratch_.path, "-include",
                           scratch_.path + "/kyvstruct-layout-target.h"});
  // argv points into the strings of args, so args must be complete by now: a later insertion could
  // move them.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());

  // The zeros leave the printing of diagnostics off; they are collected below instead.
  index_.reset(clang_createIndex(0, 0));
  CXTranslationUnit unit = nullptr;
  const CXErrorCode code = clang_parseTranslationUnit2(
      index_.get(), request.header.c_str(), argv.data(), static_cast<int>(argv.size()), nullptr, 0,
      CXTranslationUnit_SkipFunctionBodies, &unit);
  // Owned before the first throw, so a unit that came with a failure is released too.
  unit_.reset(unit);
  if (code != CXError_Success || unit == nullptr) {
    // Checked after the failure, just to tell an unreadable file from one that libclang gave up
    // on.
    if (::access(request.header.c_str(), R_OK) != 0) {
      throw LayoutError(request.header + ": cannot read the header");
    }
    throw LayoutError(request.header + ": libclang could not parse it (error " +
                      std::to_string(static_cast<int>(code)) + ")");
  }
  std::string errors;
  const unsigned count = clang_getNumDiagnostics(unit);
  // Gathers every error rather than stopping at the first, one to a line. Fatal errors rank above
  // CXDiagnostic_Error and are included; warnings are not.
  for (unsigned i = 0; i < count; ++i) {
    CXDiagnostic diagnostic = clang_getDiagnostic(unit, i);
    if (clang_getDiagnosticSeverity(diagnostic) >= CXDiagnostic_Error) {
      errors += '\n' + TakeString(clang_formatDiagnostic(diagnostic,
                                                         clang_defaultDiagnosticDisplayOptions()));
    }
    clang_disposeDiagnostic(diagnostic);
  }
  if (!errors.empty()) {
    throw LayoutError(request.header + ": the compiler reports errors for target " + Triple() +
                      ":" + errors);
  }
}

std::string ClangSession::Triple() const {
  // Asks the parsed unit rather than the request, so it also answers when no target was given. It
  // needs unit_ to be set, as it is when the constructor calls it.
  CXTargetInfo info = clang_getTranslationUnitTargetInfo(unit_.get());
  std::string triple = TakeString(clang_TargetInfo_getTriple(info));
  clang_TargetInfo_dispose(info);
  return triple;
}

CXCursor ClangSession::FindRecord(const std::string& name) const {
  Search search{name, {}};
  clang_visitChildren(clang_getTranslationUnitCursor(unit_.get()), Visit, &search);
  if (search.found.empty()) {
    throw LayoutError("no definition of a structure named " + name + " in the header");
  }
  // Visit has already merged repeated sightings of one record, so two entries are two different
  // definitions, such as a::S and b::S for the name "S".
  if (search.found.size() > 1) {
    throw LayoutError("more than one structure is named " + name +
                      ": name it with its namespaces (ns::" + name + ")");
  }
  return search.found.front();
}

}  // namespace kyv::layout
