// kyvstruct-layout: writes the layout file of a block's structure, as the compiler lays it out
// for a target, so that kyvstruct and the Python module can show and edit its fields by name.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "clang_session.h"
#if KYV_LAYOUT_DWARF
#include "dwarf_layout.h"
#endif
#include "record_layout.h"

namespace kyv::layout {
namespace {

// Success; a usage error or a refusal, as kyvstruct's.
constexpr int kExitWritten = 0;
constexpr int kExitRefused = 2;

// Sends the whole line in one call, past the C++ streams. A failed write here has nowhere left to
// be reported; the exit status still tells the caller.
void ReportError(const std::string& message) {
  const std::string line = "kyvstruct-layout: " + message + '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// A block type: decimal or 0x hexadecimal, 1 to 0xFFFFFFFF.
std::optional<std::uint32_t> ParseType(const std::string& text) {
  // strtoull would itself accept a leading space or sign, and would turn -1 into a huge value, so
  // these are refused beforehand.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  // The base is chosen here rather than by strtoull, so 010 is ten and not octal eight. A bare 0x
  // is too short to count as hexadecimal: it is read as decimal 0 and fails on the x left over.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

void WriteOut(const std::string& text, const std::string& out) {
  if (out.empty() || out == "-") {
    std::size_t done = 0;
    while (done < text.size()) {
      // write may take only part of the text, and the loop goes on after the bytes taken. A call
      // interrupted by a signal is repeated; other failures throw.
      const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw LayoutError(std::string("standard output: ") + std::strerror(errno));
      done += static_cast<std::size_t>(written);
    }
    return;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << text;
  // Catches a failed open as well, since the stream stays in its failed state. Without the flush,
  // an error while emptying the buffer could first occur in the destructor, where it would go
  // unnoticed.
  if (!file.flush()) throw LayoutError(out + ": cannot write the layout");
}

int Run(int argc, char** argv) {
  CLI::App app(
      "Writes the layout file (JSON, version 1) of a block's structure as the compiler lays it "
      "out for a target, read from a C or C++ header through libclang.\n"
      "Exit status: 0 written, 2 usage error or refusal.",
      "kyvstruct-layout");
  app.set_version_flag("--version", std::string("kyvstruct-layout ") + KYV_VERSION);
  ParseRequest parse;
  parse.language = "c++";
  std::string name;
  bool payload = false;
  std::string type;
  std::string out;
  std::string program;
  app.add_option("--header", parse.header, "The header that defines the structure");
  app.add_option("--dwarf", program,
                 "Read the structure's layout from this program's DWARF debug information "
                 "instead of a header");
  app.add_option("--struct", name, "The structure's name (ns::Name in a namespace)")->required();
  app.add_option("--target", parse.target,
                 "Target triple: x86_64-linux-gnu, i686-linux-gnu, aarch64-linux-gnu, "
                 "i686-pc-windows-msvc, x86_64-pc-windows-msvc, i686-w64-windows-gnu, "
                 "x86_64-w64-windows-gnu, ... (default: this host)");
  app.add_option("-I,--include-dir", parse.includeDirs, "Add a directory to the include path");
  app.add_option("-D,--define", parse.defines, "Define a macro: NAME or NAME=VALUE");
  app.add_option("--language", parse.language, "The header's language")
      ->check(CLI::IsMember({"c", "c++"}));
  app.add_flag("--payload", payload,
               "The structure is the payload alone, at offset 40; the block is 48 bytes more "
               "than its size rounded up to 8");
  app.add_option("--type", type, "The block type the layout describes, decimal or 0x hex");
  app.add_option("--clang-arg", parse.clangArgs, "Pass an argument to the compiler as it is");
  app.add_option("-o,--output", out, "Write the layout here (default: standard output)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 throws for --help and --version too, with exit code 0, and app.exit prints their text.
    // Real parse errors end in status 2 instead of the library's own codes, as the help text
    // promises.
    if (error.get_exit_code() == 0) return app.exit(error);
    ReportError(std::string(error.what()) + " (see --help)");
    return kExitRefused;
  }
  const bool fromHeader = !parse.header.empty();
  // The two sides are equal when both sources were given or neither was, so exactly one gets past.
  if (fromHeader == !program.empty()) {
    ReportError("give either --header or --dwarf (see --help)");
    return kExitRefused;
  }
  // The language is preset to c++, so its value cannot show whether the option was given; the
  // option's count can.
  if (!fromHeader &&
      (!parse.target.empty() || !parse.includeDirs.empty() || !parse.defines.empty() ||
       !parse.clangArgs.empty() || app.count("--language") != 0)) {
    ReportError(
        "--dwarf reads a built program, for its own target: --target, -I, -D, --language and "
        "--clang-arg are for --header");
    return kExitRefused;
  }
  LayoutRequest request;
  request.name = name;
  request.payload = payload;
  if (!type.empty()) {
    request.type = ParseType(type);
    if (!request.type) {
      ReportError("--type: not a decimal or 0x hexadecimal number up to 0xFFFFFFFF: " + type);
      return kExitRefused;
    }
    if (*request.type == 0) {
      ReportError("--type 0 is never valid");
      return kExitRefused;
    }
  }
  nlohmann::ordered_json layout;
  if (fromHeader) {
    // The session lasts to the end of this branch, and so through the whole of RecordLayout. The
    // layout can outlive it because a JSON value owns its contents.
    const ClangSession session(parse);
    request.abi = parse.target.empty() ? session.Triple() : parse.target;
    layout = RecordLayout(session.FindRecord(name), request);
  } else {
#if KYV_LAYOUT_DWARF
    layout = DwarfLayout(program, request);
#else
    ReportError("--dwarf: this kyvstruct-layout is built without libdw");
    return kExitRefused;
#endif
  }
  // Runs after the layout is complete, so a refusal while reading leaves an existing output file
  // untouched.
  WriteOut(layout.dump(2) + '\n', out);
  return kExitWritten;
}

}  // namespace
}  // namespace kyv::layout

int main(int argc, char** argv) {
  try {
    // Standard exceptions that Run lets through become one line on standard error and status 2.
    // That includes the JSON library's own, such as the one dump throws for a string that is not
    // valid UTF-8.
    return kyv::layout::Run(argc, argv);
  } catch (const std::exception& error) {
    kyv::layout::ReportError(error.what());
    return kyv::layout::kExitRefused;
  }
}
