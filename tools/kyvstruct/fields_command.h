// The commands for a block's fields by name through a layout file: show, get, set, and the
// layout form of create.
#ifndef KYV_TOOLS_KYVSTRUCT_FIELDS_COMMAND_H_
#define KYV_TOOLS_KYVSTRUCT_FIELDS_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>

namespace kyv::kyvstruct {

// Registers show, get and set; a command parsed sets `command`.
void RegisterFieldCommands(CLI::App& app, std::function<int()>& command);

// Adds --layout and --values to `create`, whose FIELD=VALUE arguments then come before OUT. The
// function returned, called from create's callback, sets `command` to the layout form and
// answers true when --layout was given; otherwise it refuses what only the layout form takes,
// and a missing --type or --size, as the parser would, and answers false.
std::function<bool(std::function<int()>& command)> AddLayoutToCreate(CLI::App& create);

// Adds --layout and --hex to `inspect`, which with --layout is `show`. The function returned,
// called from inspect's callback, sets `command` to `show` and answers true when --layout was
// given, and answers false otherwise (refusing --hex without it).
std::function<bool(std::function<int()>& command)> AddLayoutToInspect(CLI::App& inspect);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_FIELDS_COMMAND_H_
