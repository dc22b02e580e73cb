// kyvstruct layout ARGS...: runs kyvstruct-layout, the layout generator, which comes in a package
// of its own because it needs libclang; the tool itself does not.
#ifndef KYV_TOOLS_KYVSTRUCT_LAYOUT_COMMAND_H_
#define KYV_TOOLS_KYVSTRUCT_LAYOUT_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace kyv::kyvstruct {

// Adds the command; parsing it sets `command` to run the generator with every argument after
// "layout", --help included.
void RegisterLayout(CLI::App& app, std::function<int()>& command);

// Replaces this process with kyvstruct-layout, found beside the running program or else on PATH.
// Returns only when there is none (or it cannot be started): it has then reported why, and the
// result is the exit status.
int RunLayoutGenerator(const std::vector<std::string>& arguments);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_LAYOUT_COMMAND_H_
