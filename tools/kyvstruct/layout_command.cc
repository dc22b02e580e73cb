/*
 * Hands everything typed after "layout" to a separate program by replacing the current process
 * with it. Parsing only stores a closure in `command`; when that is run, RunLayoutGenerator builds
 * the argument vector, looks beside its own executable and then on PATH, and calls exec. Coming
 * back from exec at all means failure, so the lines after it only report the error and return an
 * exit status.
 */
#include "layout_command.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "tool_error.h"

namespace kyv::kyvstruct {
namespace {

constexpr const char* kGenerator = "kyvstruct-layout";

// The directory of the running program, with its trailing slash; empty if unknown.
std::string OwnDirectory() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminating NUL and cuts a long path silently, so a completely filled buffer
  // counts as unknown.
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

void RegisterLayout(CLI::App& app, std::function<int()>& command) {
  CLI::App* layout = app.add_subcommand(
      "layout",
      "Write a block's layout file from a C or C++ header (runs kyvstruct-layout; see "
      "kyvstruct layout --help)");
  // Everything after "layout" is the generator's, its --help too.
  layout->prefix_command();
  layout->set_help_flag();
  layout->callback([layout, &command] {
    command = [arguments = layout->remaining()] { return RunLayoutGenerator(arguments); };
  });
}

int RunLayoutGenerator(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string name = kGenerator;
  argv.push_back(name.data());
  // exec wants writable, NUL-terminated strings, hence the copies; argv points into them, so they
  // must not change before the call.
  std::vector<std::string> copies(arguments);
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The tool ignores SIGXFSZ for its own writes; the generator starts as any program does.
  ::signal(SIGXFSZ, SIG_DFL);
  const std::string beside = OwnDirectory() + kGenerator;
  if (!OwnDirectory().empty() && ::access(beside.c_str(), X_OK) == 0) {
    ::execv(beside.c_str(), argv.data());
  } else {
    ::execvp(kGenerator, argv.data());
  }
  // Saved first, because building the message may change errno.
  const int error = errno;
  std::string message = "kyvstruct: layout: ";
  if (error == ENOENT) {
    message += std::string(kGenerator) +
               " is not installed: the layout generator comes in its own package, "
               "kyvstruct-layout (it is looked for beside kyvstruct and on PATH)\n";
  } else {
    message += "cannot run " + std::string(kGenerator) + ": " + std::strerror(error) + '\n';
  }
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
  return kExitRefused;
}

}  // namespace kyv::kyvstruct
