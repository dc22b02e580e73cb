// kyvstruct: looks into, checks, makes, re-seals and copies block files.
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KyvStructureTools.h"
#include "block_file.h"
#include "block_text.h"
#include "fields_command.h"
#include "file_io.h"
#include "interrupt.h"
#include "layout_command.h"
#include "name_text.h"
#include "number_text.h"
#include "scan_command.h"
#include "tool_error.h"
#include "write_path.h"

namespace kyv::kyvstruct {
namespace {

namespace schema = kyv::configuration::schema;

// What the command line asked for, once it is parsed.
using Command = std::function<int()>;

// The library's verdict on the `size` bytes of a block in memory, as the text the tool shows;
// empty when the block is valid.
std::string DefectOf(const std::byte* block, std::uint32_t size) {
  const schema::Defect defect = schema::StructureDefect(AsHeader(block), size);
  return defect == schema::Defect::kNone ? std::string() : schema::DefectText(defect);
}

// One line on standard error. Nothing to do if that fails: the exit status still tells.
void ReportError(const std::string& message) {
  const std::string line = "kyvstruct: " + message + '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// Runs `command` on the file named `name`, so that running out of memory names the file.
int RunNamingOutOfMemory(const std::string& name, const std::function<int()>& command) {
  // Only bad_alloc is translated; a ToolError and Interrupted pass through to main unchanged.
  // Check does not come through here, since it catches bad_alloc for each file itself.
  try {
    return command();
  } catch (const std::bad_alloc&) {
    throw ToolError(kExitRefused, name + ": out of memory");
  }
}

// The facts of the block at `offset` of a larger file: check --offset and inspect --offset.
BlockFacts ExamineAt(const std::string& file, std::uint64_t offset) {
  const ImageFile image(file);
  return ExamineBlockAt(image, offset);
}

// Goes on to the next file after a failure to read one, and returns the worst status seen, which
// relies on valid, invalid and refused being in rising order (0, 1, 2). For a valid file, a
// missing one and an invalid one it prints two verdict lines and one error, and returns 2.
// Interrupted is not caught here, so it would end the loop.
int Check(const std::vector<std::string>& files, std::optional<std::uint64_t> offset) {
  int status = kExitValid;
  for (const std::string& file : files) {
    const std::string name = EscapeName(file);
    std::string line;
    try {
      BlockFacts facts;
      if (offset) {
        facts = ExamineAt(file, *offset);
        line = CheckLine(name + ": offset " + std::to_string(*offset), facts) + '\n';
      } else {
        const InputFile input(file);
        facts = ExamineBlockFile(input, Depth::kVerdict);
        line = CheckLine(name, facts) + '\n';
      }
      if (!facts.valid) status = std::max(status, kExitInvalid);
    } catch (const ToolError& error) {
      ReportError(error.what());
      status = std::max(status, error.exitStatus());
      continue;
    } catch (const std::bad_alloc&) {
      ReportError(name + ": out of memory");
      status = std::max(status, kExitRefused);
      continue;
    }
    // A failure to write ends the command: the rest of the output would be lost too.
    WriteToStandardOutput(line);
  }
  return status;
}

int Inspect(const std::string& file, bool json, std::optional<std::uint64_t> offset) {
  if (offset) {
    const BlockFacts facts = ExamineAt(file, *offset);
    if (json) {
      WriteToStandardOutput(InspectJson(file, facts, offset));
    } else {
      std::string text = InspectText(EscapeName(file), facts);
      // Puts the offset on the second line, right after the first newline. If the text had no
      // newline, find would give npos and npos + 1 is 0, so the line would go to the front.
      text.insert(text.find('\n') + 1, "offset:       " + std::to_string(*offset) + '\n');
      WriteToStandardOutput(text);
    }
    // The report is printed for an invalid block as well; only the exit status differs.
    return facts.valid ? kExitValid : kExitInvalid;
  }
  const InputFile input(file);
  const BlockFacts facts = ExamineBlockFile(input, Depth::kEverything);
  WriteToStandardOutput(json ? InspectJson(file, facts) : InspectText(input.name(), facts));
  return facts.valid ? kExitValid : kExitInvalid;
}

// Throws the library's refusal of a size below 48, which no block file can hold.
void RefuseTooSmall(const std::string& name, std::uint32_t type, std::uint32_t size) {
  // The requested size is passed on though the probe is always 48 bytes: the call is made for the
  // message of the exception it raises. The throw at the end covers a library that accepts the
  // size, so this function never returns and Create can rely on a size of at least 48 afterwards.
  std::byte probe[KYV_MINIMAL_STRUCTURE_SIZE]{};
  try {
    schema::OpenStructure(AsHeader(probe), type, size);
  } catch (const kyv::Exception& error) {
    throw ToolError(kExitRefused, name + ": " + error.what());
  }
  throw ToolError(kExitRefused, name + ": size below 48");
}

// Checks run before any work: size and type first, then the destination, then the payload's
// identity and length, and only then is the block built. That happens in the callback given to
// WriteBlockFile, and an exception thrown there gives up the new file.
int Create(std::uint32_t type, std::uint32_t size, const std::string& payloadFile,
           const std::string& out, bool force) {
  const std::string name = EscapeName(out);
  // Before any memory or file is taken: a size of 4 GiB less one byte would take both.
  if (size < KYV_MINIMAL_STRUCTURE_SIZE) RefuseTooSmall(name, type, size);
  if (size % KYV_STRUCTURE_ALIGNMENT != 0) {
    throw ToolError(kExitRefused, name + ": not created: --size " + std::to_string(size) +
                                      " is not a multiple of " +
                                      std::to_string(KYV_STRUCTURE_ALIGNMENT));
  }
  if (type == 0) throw ToolError(kExitRefused, name + ": not created: --type 0 is never valid");
  const Destination destination(out, force ? Overwrite::kReplace : Overwrite::kRefuse);
  std::optional<InputFile> payload;
  if (!payloadFile.empty()) payload.emplace(payloadFile);
  // Writing over the very file the payload is read from is refused, even with --force.
  if (payload) destination.RefuseIfSameAs(payload->status(), payload->name());
  // Cannot wrap, as sizes below 48 are gone by now. A block of size 64 has room for 16 bytes: a
  // payload of 16 fits, one of 17 is refused, and a shorter one is accepted.
  const std::uint64_t room = size - KYV_MINIMAL_STRUCTURE_SIZE;
  const std::uint64_t payloadLength = payload ? payload->length() : 0;
  if (payloadLength > room) {
    throw ToolError(kExitRefused, name + ": payload of " + std::to_string(payloadLength) +
                                      " bytes does not fit in the " + std::to_string(room) +
                                      " bytes of a block of size " + std::to_string(size));
  }
  WriteBlockFile(destination, size, 0666, [&](std::byte* block) {
    try {
      // Opening prepares the header, the payload goes in behind it, and closing comes last because
      // the seal covers the payload; changing payload bytes after it would call for sealing again.
      schema::OpenStructure(AsHeader(block), type, size);
    } catch (const kyv::Exception& error) {
      throw ToolError(kExitRefused,
                      name + ": the machine identity is unavailable: " + LibraryFailure(error));
    }
    if (payload) payload->ReadAt(0, block + sizeof(KyvHeader), payloadLength);
    try {
      schema::CloseStructure(AsHeader(block), true);
    } catch (const kyv::Exception& error) {
      throw ToolError(kExitRefused, name + ": the clock is unavailable: " + LibraryFailure(error));
    }
    // A last look at the finished bytes before they become the file: throwing here means OUT is
    // not created or replaced.
    if (const std::string defect = DefectOf(block, size); !defect.empty()) {
      throw ToolError(kExitRefused, name + ": not created, the block would be invalid: " + defect);
    }
  });
  return kExitValid;
}

// Works on a copy in memory, so the file keeps its old bytes until the sealed block has passed the
// library's check.
int Seal(const std::string& file, bool keepTime) {
  // The file sealed is the one read: the destination opens it.
  const Destination destination(file, Overwrite::kInPlace);
  const InputFile& input = *destination.existing();
  // Only the layout is examined, not the verdict: a block whose payload was edited is expected to
  // be invalid at this point, and sealing is what mends that. What must hold is that the file is
  // one block, because the size in its header decides how much is read and written.
  const BlockFacts facts = ExamineBlockFile(input, Depth::kLayout);
  if (!facts.holdsOneBlock) {
    throw ToolError(kExitRefused, input.name() + ": cannot seal: " + facts.reason);
  }
  const std::uint32_t size = facts.header->size;
  WriteBlockFile(destination, size, 0, [&](std::byte* block) {
    input.ReadAt(0, block, size);
    try {
      schema::CloseStructure(AsHeader(block), !keepTime);
    } catch (const kyv::Exception& error) {
      throw ToolError(kExitRefused,
                      input.name() + ": the clock is unavailable: " + LibraryFailure(error));
    }
    if (const std::string defect = DefectOf(block, size); !defect.empty()) {
      // Exit 1 and not 2: here the contents of the block are at fault, while the refusals above
      // concern the file or the host.
      throw ToolError(kExitInvalid, input.name() + ": still invalid after sealing: " + defect +
                                        "; left unchanged");
    }
  });
  return kExitValid;
}

// The source is opened and its layout checked before the destination is looked at. Whether the
// block is valid is settled later, inside the callback, where CopyStructure validates the bytes
// just read, so what is checked is also what is written.
int Copy(const std::string& source, const std::string& destinationPath) {
  const InputFile input(source);
  const BlockFacts facts = ExamineBlockFile(input, Depth::kLayout);
  // Builds the error and leaves the throw to the caller, so both ways of finding the source
  // invalid give the same wording and exit status.
  auto invalid = [&input](const std::string& reason) {
    return ToolError(kExitInvalid, input.name() + ": invalid: " + reason + "; no copy made");
  };
  if (!facts.holdsOneBlock) throw invalid(facts.reason);
  const Destination destination(destinationPath, Overwrite::kReplace);
  destination.RefuseIfSameAs(input.status(), input.name());
  const std::uint32_t size = facts.header->size;
  // A new file asks for the source's permissions, as cp does; the kernel applies the umask.
  WriteBlockFile(destination, size, input.status().st_mode & 0777, [&](std::byte* block) {
    input.ReadAt(0, block, size);
    // The library's copy, in place: it takes no machine identity, and it validates the source.
    try {
      schema::CopyStructure(AsHeader(block), AsHeader(block));
    } catch (const kyv::Exception& error) {
      // Prefers the library's verdict on the bytes; when that finds no defect, the copy failed for
      // another reason and the exception's own text is used.
      const std::string defect = DefectOf(block, size);
      throw invalid(!defect.empty() ? defect : error.what());
    }
  });
  return kExitValid;
}

// Checks that an option's text is a number the tool accepts.
const CLI::Validator kNumber(
    [](std::string& text) -> std::string {
      // CLI11 takes an empty result as approval and any other as the error message. The commands
      // later parse the same text again and dereference the result unchecked, so validator and
      // command must use the same parser.
      return ParseUnsigned32(text)
                 ? std::string()
                 : "not a decimal or 0x hexadecimal number up to 0xFFFFFFFF: " + text;
    },
    "NUMBER");

const CLI::Validator kOffset(
    [](std::string& text) -> std::string {
      // 64 bits wide, unlike kNumber, because an image may be longer than 4 GiB.
      return ParseUnsigned64(text) ? std::string()
                                   : "not a decimal or 0x hexadecimal offset: " + text;
    },
    "OFFSET");

// --offset, for commands that look at a block inside a larger file.
void AddOffsetOption(CLI::App& command, std::string& offset, const char* description) {
  command.add_option("--offset", offset, description)->check(kOffset);
}

std::optional<std::uint64_t> OffsetOption(const std::string& text) {
  // No offset is not the same as offset 0. Without one, check and inspect take the whole file as a
  // block file; with 0 they look at the start of a larger file. Extract alone turns a missing
  // offset into 0.
  if (text.empty()) return std::nullopt;
  return ParseUnsigned64(text);
}

void RegisterCheck(CLI::App& app, Command& command) {
  struct Options {
    std::vector<std::string> files;
    std::string offset;
  };
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned, so they live on the heap and the closures share their ownership.
  auto options = std::make_shared<Options>();
  CLI::App* check = app.add_subcommand("check", "Tell for each file whether it is a valid block");
  AddOffsetOption(*check, options->offset, "Check the block at this offset of a larger file");
  check->add_option("FILE", options->files, "Block files")->required();
  // Parsing only records what to do; Run calls `command` once the parse is over. A failure of the
  // command is therefore not taken for a parse error, and `command`, captured by reference here,
  // must live as long as the parse.
  check->callback([options, &command] {
    command = [options] { return Check(options->files, OffsetOption(options->offset)); };
  });
}

void RegisterInspect(CLI::App& app, Command& command) {
  struct Options {
    std::string file;
    bool json = false;
    std::string offset;
  };
  auto options = std::make_shared<Options>();
  CLI::App* inspect =
      app.add_subcommand("inspect", "Show every field of a block file and its verdict");
  inspect->add_flag("--json", options->json, "Print one JSON object");
  AddOffsetOption(*inspect, options->offset, "Show the block at this offset of a larger file");
  inspect->add_option("FILE", options->file, "Block file")->required();
  const auto layoutForm = AddLayoutToInspect(*inspect);
  inspect->callback([options, &command, layoutForm] {
    // When the layout form reports that it has taken over, `command` stays as that form left it;
    // otherwise the plain inspection is stored.
    if (layoutForm(command)) return;
    command = [options] {
      return RunNamingOutOfMemory(EscapeName(options->file), [&options] {
        return Inspect(options->file, options->json, OffsetOption(options->offset));
      });
    };
  });
}

void RegisterCreate(CLI::App& app, Command& command) {
  struct Options {
    std::string type;
    std::string size;
    std::string payload;
    std::string out;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* create = app.add_subcommand("create", "Make a new sealed block file");
  // Required unless --layout is given: the layout form checks them.
  create->add_option("--type", options->type, "Block type, decimal or 0x hex")->check(kNumber);
  create->add_option("--size", options->size, "Block size in bytes, header and trailer included")
      ->check(kNumber);
  create->add_option("--payload", options->payload, "File whose bytes go to offset 40");
  create->add_flag("--force", options->force, "Replace an existing OUT");
  create->add_option("OUT", options->out, "File to create")->required();
  const auto layoutForm = AddLayoutToCreate(*create);
  create->callback([options, &command, layoutForm] {
    if (layoutForm(command)) return;
    command = [options] {
      return RunNamingOutOfMemory(EscapeName(options->out), [&options] {
        // Both dereferences need text that kNumber accepted. CLI11 does not demand the options, so
        // leaving one out has to be caught by layoutForm before this closure is stored.
        return Create(*ParseUnsigned32(options->type), *ParseUnsigned32(options->size),
                      options->payload, options->out, options->force);
      });
    };
  });
}

void RegisterSeal(CLI::App& app, Command& command) {
  struct Options {
    std::string file;
    bool keepTime = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* seal =
      app.add_subcommand("seal", "Re-seal a block file in place after its payload was edited");
  seal->add_flag("--keep-time", options->keepTime,
                 "Keep the time stamp instead of writing the current time");
  seal->add_option("FILE", options->file, "Block file")->required();
  seal->callback([options, &command] {
    command = [options] {
      return RunNamingOutOfMemory(EscapeName(options->file),
                                  [&options] { return Seal(options->file, options->keepTime); });
    };
  });
}

void RegisterCopy(CLI::App& app, Command& command) {
  struct Options {
    std::string source;
    std::string destination;
  };
  auto options = std::make_shared<Options>();
  CLI::App* copy = app.add_subcommand("copy", "Make a validated copy of a block file");
  copy->add_option("SRC", options->source, "Valid block file")->required();
  copy->add_option("DST", options->destination, "File to create or replace")->required();
  copy->callback([options, &command] {
    command = [options] {
      return RunNamingOutOfMemory(EscapeName(options->destination), [&options] {
        return Copy(options->source, options->destination);
      });
    };
  });
}

constexpr std::uint32_t kMostJobs = 1024;

// The cores this process may run on, at most kMostJobs: the default number of jobs. Where the
// set is larger than a cpu_set_t holds, the cores the machine has.
unsigned UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // A process confined to 4 cores of a 64-core machine gets 4. hardware_concurrency may return 0
  // when it cannot tell, which the clamp raises to 1.
  const unsigned count = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&cores))
                             : std::thread::hardware_concurrency();
  return std::clamp(count, 1u, kMostJobs);
}

const CLI::Validator kAlignment(
    [](std::string& text) -> std::string {
      const std::optional<std::uint32_t> value = ParseUnsigned32(text);
      if (!value) return "not a decimal or 0x hexadecimal number up to 0xFFFFFFFF: " + text;
      // No offset but 0 is a multiple of 0, so it cannot serve as a step.
      return *value == 0 ? "0 is no alignment; 1 looks at every offset" : std::string();
    },
    "NUMBER");

const CLI::Validator kJobs(
    [](std::string& text) -> std::string {
      const std::optional<std::uint32_t> value = ParseUnsigned32(text);
      if (!value || *value == 0 || *value > kMostJobs) {
        return "not a number of jobs from 1 to " + std::to_string(kMostJobs) + ": " + text;
      }
      return {};
    },
    "N");

void RegisterScan(CLI::App& app, Command& command) {
  struct Options {
    std::vector<std::string> images;
    bool json = false;
    std::string align;
    std::string jobs;
  };
  auto options = std::make_shared<Options>();
  CLI::App* scan = app.add_subcommand(
      "scan", "Find every valid block inside images: exit 0 if any, 1 if none, 2 on an error");
  scan->add_flag("--json", options->json, "Print one JSON object per block");
  scan->add_option("--align", options->align, "Look only at offsets that are multiples of this")
      ->check(kAlignment);
  scan->add_option("--jobs", options->jobs,
                   "Search this many pieces of the images at once (default: the usable cores)")
      ->check(kJobs);
  scan->add_option("IMAGE", options->images, "Image files, block devices or pipes")->required();
  scan->callback([options, &command] {
    // Empty text means the option was not given: every offset is then searched, with as many jobs
    // as there are usable cores. Text that was given has passed its validator, so the dereferences
    // hold.
    command = [options] {
      const std::size_t alignment = options->align.empty() ? 1 : *ParseUnsigned32(options->align);
      const unsigned jobs = options->jobs.empty() ? UsableCores() : *ParseUnsigned32(options->jobs);
      return ScanImages(options->images, options->json, alignment, jobs);
    };
  });
}

void RegisterExtract(CLI::App& app, Command& command) {
  struct Options {
    std::string file;
    std::string out = "-";  // an empty name given is refused, as a name
    std::string offset;
    bool wholeBlock = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* extract = app.add_subcommand(
      "extract", "Write the payload of the valid block at an offset to a file or standard output");
  AddOffsetOption(*extract, options->offset, "Offset of the block in FILE (default 0)");
  extract->add_flag("--block", options->wholeBlock, "Write the whole block, not its payload");
  extract->add_option("FILE", options->file, "Image or block file")->required();
  extract->add_option("OUT", options->out, "File to create or replace; - or none: standard output");
  extract->callback([options, &command] {
    command = [options] {
      return RunNamingOutOfMemory(EscapeName(options->file), [&options] {
        // With neither --offset nor OUT, the payload of the block at offset 0 goes to standard
        // output.
        return Extract(options->file, OffsetOption(options->offset).value_or(0),
                       options->wholeBlock, options->out);
      });
    };
  });
}

// The version and the CRC-32 backend; with the library's own engine also the kernel it picks on
// this CPU, which the tool's CRC passes run too (through the library).
std::string VersionText() {
  std::string text =
      std::string("kyvstruct ") + KYV_VERSION + "\nCRC-32 backend: " + KYV_CRC_BACKEND_NAME;
  // Compared as a string_view, since == on two char pointers would compare addresses.
  if (std::string_view(KYV_CRC_BACKEND_NAME) == "builtin") {
    text += "\nCRC-32 kernel: ";
    text += kyv_crc32_kernel();
  }
  return text;
}

// Registers the commands, parses the arguments, then runs the one command stored. It runs outside
// the try block, so its exceptions go on to main.
int Run(int argc, char** argv) {
  CLI::App app(
      "Looks into, checks, makes, re-seals and copies block files, and finds blocks inside "
      "images.\n"
      "Exit status: 0 success or valid, 1 a block is invalid, 2 usage error, refusal, or a "
      "failure of a file, the output or the host.",
      "kyvstruct");
  app.set_version_flag("--version", VersionText());
  // No require_subcommand: CLI11 would then report an unknown command as a missing one.
  app.require_subcommand(0, 1);
  // The callbacks hold references to this variable, so it has to outlive the parse. It stays empty
  // when no subcommand was given.
  Command command;
  RegisterCheck(app, command);
  RegisterInspect(app, command);
  RegisterCreate(app, command);
  RegisterSeal(app, command);
  RegisterCopy(app, command);
  RegisterScan(app, command);
  RegisterExtract(app, command);
  RegisterFieldCommands(app, command);
  RegisterLayout(app, command);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version arrive as exceptions with exit code 0, and app.exit prints their text.
    // Real usage errors get this tool's own status in place of CLI11's code.
    if (error.get_exit_code() == 0) return app.exit(error);
    ReportError(std::string(error.what()) + " (see --help)");
    return kExitRefused;
  }
  if (!command) {
    ReportError(
        "a command is required: check, inspect, create, seal, copy, scan, extract, show, get, set "
        "or "
        "layout (see --help)");
    return kExitRefused;
  }
  return command();
}

}  // namespace
}  // namespace kyv::kyvstruct

int main(int argc, char** argv) {
  using namespace kyv::kyvstruct;
  // Comes before anything else, so that no file is begun while a signal would still end the
  // process on the spot.
  CatchInterrupts();
  // Interrupted is not a std::exception and needs its own handler. bad_alloc is one, so its
  // handler must stand before the general one, or the message would be whatever what() returns.
  try {
    const int status = Run(argc, argv);
    // A signal after the command's last safe point (the last piece of a scan) ends it all the
    // same.
    ThrowIfInterrupted();
    return status;
  } catch (const Interrupted& interrupted) {
    // The temporary file, if any, is gone by now.
    DieOf(interrupted.signal);
  } catch (const ToolError& error) {
    ReportError(error.what());
    return error.exitStatus();
  } catch (const std::bad_alloc&) {
    ReportError("out of memory");
    return kExitRefused;
  } catch (const std::exception& error) {
    ReportError(error.what());
    return kExitRefused;
  }
}
