/*
 * Implements the commands that read and change a block's fields by name through a layout file:
 * show, get and set, and the --layout forms of create and inspect. The functions at the end bind
 * command-line options to shared structures and store a closure in the caller's Command; the work
 * starts when that closure is run. Show and Get take the block through LoadBlock, and Set reads it
 * from the file it will write; all of them compare size and type with the layout before a field is
 * touched. Set and CreateFromLayout change a copy in memory first and seal the block inside the
 * WriteBlockFile callback, so a bad value fails before any writing starts. Field errors are turned
 * into ToolError with the file's name and an exit code.
 */
#include "fields_command.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KyvStructureTools.h"
#include "block_file.h"
#include "block_text.h"
#include "file_io.h"
#include "image_file.h"
#include "layout_file.h"
#include "name_text.h"
#include "number_text.h"
#include "scan_command.h"
#include "tool_error.h"
#include "value_text.h"
#include "write_path.h"

namespace kyv::kyvstruct {
namespace {

namespace library = kyv::configuration::schema;
using Json = nlohmann::ordered_json;
using Command = std::function<int()>;

// The whole of a small file: a layout or a values JSON.
std::string ReadWhole(const std::string& path) {
  const InputFile input(path);
  // The length is taken once and the whole text is held in memory. If that memory cannot be had,
  // NamingFile reports it.
  std::string text(static_cast<std::size_t>(input.length()), '\0');
  input.ReadAt(0, reinterpret_cast<std::byte*>(text.data()), text.size());
  return text;
}

// The file is read before the try block, so a failure to read is not reported as a bad layout. The
// parser's message is escaped because it may quote text from the file.
Layout LoadLayout(const std::string& path) {
  const std::string text = ReadWhole(path);
  try {
    return ParseLayout(text);
  } catch (const LayoutError& error) {
    throw ToolError(kExitRefused, EscapeName(path) + ": not a layout: " + EscapeName(error.what()));
  }
}

// The "fields" object of a values JSON; its "header", which `show --json` prints, is ignored.
Json LoadValues(const std::string& path) {
  const std::string name = EscapeName(path);
  Json document;
  try {
    document = ParseStrictJson(ReadWhole(path));
  } catch (const LayoutError& error) {
    throw ToolError(kExitRefused, name + ": " + EscapeName(error.what()));
  }
  if (!document.is_object() || !document.contains("fields")) {
    throw ToolError(kExitRefused, name + ": values are an object with a \"fields\" object");
  }
  // Unknown keys are refused so that a misspelled one, such as "Fields" beside "fields", does not
  // silently lose its values.
  for (const auto& [key, value] : document.items()) {
    if (key != "fields" && key != "header") {
      throw ToolError(kExitRefused, name + ": unknown key " + Json(key).dump());
    }
  }
  return document["fields"];
}

// Refuses a block that is not of the layout's type and size, naming both.
void CheckAgainstLayout(const std::string& name, const HeaderFields& header, const Layout& layout) {
  // The fields are read and written at the layout's offsets in a buffer of layout.size bytes, so a
  // block of another size would be read in the wrong places.
  if (header.size != layout.size) {
    throw ToolError(kExitRefused, name + ": the block's size is " + std::to_string(header.size) +
                                      ", the layout " + EscapeName(layout.name) + " is for size " +
                                      std::to_string(layout.size));
  }
  // A layout without a type accepts a block of any type, as long as the size fits.
  if (layout.type && header.type != *layout.type) {
    throw ToolError(kExitRefused, name + ": the block's type is " + Hex32(header.type) +
                                      ", the layout " + EscapeName(layout.name) + " is for type " +
                                      Hex32(*layout.type));
  }
}

// A block ready for reading fields: `bytes` holds exactly the layout's size. It may still be
// invalid, for example with a wrong CRC, so users must look at facts.valid. `name` is already
// escaped and includes the offset, if one was given, for use in messages.
struct LoadedBlock {
  std::string name;
  BlockFacts facts;
  std::vector<std::byte> bytes;
};

// The block of `file` (at `offset` of it when given), of the layout's type and size.
LoadedBlock LoadBlock(const std::string& file, std::optional<std::uint64_t> offset,
                      const Layout& layout) {
  LoadedBlock loaded;
  loaded.name = EscapeName(file);
  if (offset) {
    const ImageFile image(file);
    loaded.facts = ExamineBlockAt(image, *offset);
    loaded.name += ": offset " + std::to_string(*offset);
    // Only a block whose extent is unclear stops here. One that breaks another rule is loaded all
    // the same, so that show and get can still display its contents.
    if (!loaded.facts.holdsOneBlock) {
      throw ToolError(kExitInvalid, loaded.name + ": invalid: " + loaded.facts.reason);
    }
    CheckAgainstLayout(loaded.name, *loaded.facts.header, layout);
    loaded.bytes.resize(layout.size);
    // The bytes are copied out because the image is local to this branch and gone once the
    // function returns.
    image.Reading([&] { std::memcpy(loaded.bytes.data(), image.bytes() + *offset, layout.size); });
    return loaded;
  }
  const InputFile input(file);
  // Everything is examined, not just what the verdict needs, because InspectText also shows the
  // trailer of a damaged block.
  loaded.facts = ExamineBlockFile(input, Depth::kEverything);
  if (!loaded.facts.holdsOneBlock) {
    throw ToolError(kExitInvalid, loaded.name + ": invalid: " + loaded.facts.reason);
  }
  // The header can be dereferenced here: holdsOneBlock is true only when the file has at least 48
  // bytes, and then the header was read.
  CheckAgainstLayout(loaded.name, *loaded.facts.header, layout);
  loaded.bytes.resize(layout.size);
  input.ReadAt(0, loaded.bytes.data(), layout.size);
  return loaded;
}

// Colour is for terminals only, so redirected output stays plain. NO_COLOR turns it off when set
// to something; an empty value counts as not set.
bool ColourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
}

// Needs facts with a header, which LoadBlock provides. Unlike InspectJson it gives the type and
// the reserved field as numbers, and it leaves out "reason" for a valid block instead of making it
// null.
nlohmann::ordered_json HeaderJson(const std::string& file, const BlockFacts& facts) {
  const HeaderFields& header = *facts.header;
  nlohmann::ordered_json object;
  object["file"] = IsUtf8(file) ? file : EscapeName(file);
  object["size"] = header.size;
  object["type"] = header.type;
  object["machineId"] = AdapterAddressText(header.machineId);
  object["reserved"] = header.reserved;
  object["timeStamp"] = {{"text", TimeStampText(header.seconds, header.nanoseconds)},
                         {"seconds", header.seconds},
                         {"nanoseconds", header.nanoseconds}};
  object["valid"] = facts.valid;
  if (!facts.valid) object["reason"] = facts.reason;
  return object;
}

// Filled by show and also by inspect with --layout, so that both run the same Show. The offset
// stays text, and an empty one means that the option was not given.
struct ShowOptions {
  std::string layout;
  std::string file;
  std::string offset;
  bool json = false;
  bool hex = false;
};

int Show(const ShowOptions& options) {
  const Layout layout = LoadLayout(options.layout);
  // For show, kOffsetText has already turned down text that is no number, so an empty result here
  // means that there is no offset.
  const std::optional<std::uint64_t> offset =
      options.offset.empty() ? std::nullopt : ParseUnsigned64(options.offset);
  const LoadedBlock block = LoadBlock(options.file, offset, layout);
  if (options.json) {
    nlohmann::ordered_json object;
    object["header"] = HeaderJson(options.file, block.facts);
    if (offset) object["header"]["offset"] = *offset;
    object["fields"] = ReadFields(layout, block.bytes.data());
    WriteToStandardOutput(object.dump(2) + '\n');
  } else {
    std::string text = InspectText(EscapeName(options.file), block.facts);
    // Puts the offset right after the first line, which names the file. The label and its spaces
    // make 14 characters, to line up with InspectText.
    if (offset) text.insert(text.find('\n') + 1, "offset:       " + std::to_string(*offset) + '\n');
    text += "layout:       " + EscapeName(layout.name) + " (" + EscapeName(layout.abi) + ")\n";
    text += options.hex ? HexView(layout, block.bytes.data(), ColourWanted())
                        : FieldsText(layout, block.bytes.data());
    WriteToStandardOutput(text);
  }
  // An invalid block is still shown in full; only the exit code tells a script about it.
  return block.facts.valid ? kExitValid : kExitInvalid;
}

int Get(const std::string& layoutPath, const std::string& file, const std::string& offsetText,
        const std::vector<std::string>& paths) {
  const Layout layout = LoadLayout(layoutPath);
  const std::optional<std::uint64_t> offset =
      offsetText.empty() ? std::nullopt : ParseUnsigned64(offsetText);
  const LoadedBlock block = LoadBlock(file, offset, layout);
  // The lines are gathered first and printed together, so an unknown path among several leaves
  // standard output empty.
  std::string lines;
  for (const std::string& path : paths) {
    try {
      lines += ValueLine(ReadValue(FindField(layout, path), block.bytes.data())) + '\n';
    } catch (const FieldError& error) {
      throw ToolError(kExitRefused, block.name + ": " + EscapeName(error.what()));
    }
  }
  WriteToStandardOutput(lines);
  // The values have been printed by now. A caller gets them even from an invalid block, but with
  // an error and the exit code for it.
  if (!block.facts.valid) {
    throw ToolError(kExitInvalid, block.name + ": invalid: " + block.facts.reason);
  }
  return kExitValid;
}

// Applies the values file, then each FIELD=VALUE in order, to the bytes of a block.
void ApplyValues(const Layout& layout, const std::string& valuesPath,
                 const std::vector<std::string>& assignments, std::byte* block) {
  // The file goes first so that the command line wins. Among the assignments the last one wins:
  // volume=1 volume=2 leaves 2. An error can leave the earlier changes in `block`, so callers pass
  // a scratch copy.
  if (!valuesPath.empty()) WriteFields(layout, LoadValues(valuesPath), block);
  for (const std::string& assignment : assignments) {
    // Splits at the first equals sign, so the value may contain more of them: name=a=b sets name
    // to a=b.
    const std::size_t equals = assignment.find('=');
    if (equals == std::string::npos) {
      throw FieldError(assignment + ": not FIELD=VALUE");
    }
    WriteText(FindField(layout, std::string_view(assignment).substr(0, equals)),
              std::string_view(assignment).substr(equals + 1), block);
  }
}

// Closes the block and then has the library judge the result, because fields were written into it
// since it was last known to be valid. With newTime false the time stamp stays as it is. Both
// callers run this inside the WriteBlockFile callback, so an exception leaves through that
// function.
void Seal(const std::string& name, std::byte* block, std::uint32_t size, bool newTime) {
  try {
    library::CloseStructure(AsHeader(block), newTime);
  } catch (const kyv::Exception& error) {
    throw ToolError(kExitRefused, name + ": the clock is unavailable: " + LibraryFailure(error));
  }
  const library::Defect defect = library::StructureDefect(AsHeader(block), size);
  if (defect != library::Defect::kNone) {
    throw ToolError(kExitInvalid, name + ": still invalid after sealing: " +
                                      library::DefectText(defect) + "; left unchanged");
  }
}

struct SetOptions {
  std::string layout;
  std::string file;
  std::vector<std::string> assignments;
  std::string values;
  bool keepTime = false;
};

int Set(const SetOptions& options) {
  const Layout layout = LoadLayout(options.layout);
  const Destination destination(options.file, Overwrite::kInPlace);
  // The block is read through the destination's own open file, so what is examined and what is
  // replaced are the same file. existing() is dereferenced untested, so kInPlace has to guarantee
  // that it is there.
  const InputFile& input = *destination.existing();
  const BlockFacts facts = ExamineBlockFile(input, Depth::kVerdict);
  // An invalid block is refused because sealing it would put a correct CRC over damaged contents
  // and hide the damage.
  if (!facts.valid) {
    throw ToolError(kExitInvalid, input.name() + ": invalid: " + facts.reason + "; nothing set");
  }
  CheckAgainstLayout(input.name(), *facts.header, layout);
  std::vector<std::byte> bytes(layout.size);
  input.ReadAt(0, bytes.data(), bytes.size());
  try {
    // Works on the copy, so one bad assignment among several means that none takes effect.
    ApplyValues(layout, options.values, options.assignments, bytes.data());
  } catch (const FieldError& error) {
    throw ToolError(kExitRefused, input.name() + ": nothing set: " + EscapeName(error.what()));
  }
  WriteBlockFile(destination, layout.size, 0, [&](std::byte* block) {
    // The whole block is copied, header included, so it keeps its type and machine identity.
    // CreateFromLayout copies only the payload.
    std::memcpy(block, bytes.data(), bytes.size());
    Seal(input.name(), block, layout.size, !options.keepTime);
  });
  return kExitValid;
}

struct CreateOptions {
  std::string layout;
  std::string values;
};

// Expects at least one argument: the last is the file to create, the ones before it are
// FIELD=VALUE assignments.
int CreateFromLayout(const CreateOptions& options, const std::string& typeText,
                     std::vector<std::string> arguments, bool force) {
  const std::string out = arguments.back();
  arguments.pop_back();
  const std::string name = EscapeName(out);
  const Layout layout = LoadLayout(options.layout);
  // `create --layout L volume=1` would otherwise make a file named "volume=1".
  if (const std::size_t equals = out.find('='); equals != std::string::npos) {
    // FindField throws FieldError when the text before the equals sign is no field, and that is
    // the good case. If it finds a field, the ToolError passes the handler below, which catches
    // FieldError only.
    try {
      FindField(layout, std::string_view(out).substr(0, equals));
      throw ToolError(kExitRefused, "create: the last argument, " + name +
                                        ", sets a field; name the file to create after the values");
    } catch (const FieldError&) {
      // Not a field: a file name with an equals sign.
    }
  }
  std::optional<std::uint32_t> type = layout.type;
  if (!typeText.empty()) {
    // Dereferenced without a test, so the text must already have been accepted as a 32-bit number
    // when the options were parsed.
    const std::uint32_t given = *ParseUnsigned32(typeText);
    // --type may repeat the layout's type but not contradict it; for a layout without a type it
    // supplies the missing one.
    if (type && *type != given) {
      throw ToolError(kExitRefused, name + ": not created: --type " + Hex32(given) +
                                        ", the layout " + EscapeName(layout.name) +
                                        " is for type " + Hex32(*type));
    }
    type = given;
  }
  if (!type) {
    throw ToolError(kExitRefused, name + ": not created: the layout " + EscapeName(layout.name) +
                                      " names no type; give --type");
  }
  const Destination destination(out, force ? Overwrite::kReplace : Overwrite::kRefuse);
  // The vector starts as zeros, which is what fields without a value keep.
  std::vector<std::byte> bytes(layout.size);
  try {
    ApplyValues(layout, options.values, arguments, bytes.data());
  } catch (const FieldError& error) {
    throw ToolError(kExitRefused, name + ": not created: " + EscapeName(error.what()));
  }
  WriteBlockFile(destination, layout.size, 0666, [&](std::byte* block) {
    try {
      // This has to come before the copy and the sealing: it sets up the header with the type and
      // size, and Seal completes the block.
      library::OpenStructure(AsHeader(block), *type, layout.size);
    } catch (const kyv::Exception& error) {
      throw ToolError(kExitRefused,
                      name + ": the machine identity is unavailable: " + LibraryFailure(error));
    }
    // Copies the payload alone. The start of `bytes` was never made into a header, so copying it
    // would wipe out the one just written. For a layout of 64 bytes this copies 64 - 48 = 16
    // bytes, leaving the trailer to Seal.
    std::memcpy(block + sizeof(KyvHeader), bytes.data() + sizeof(KyvHeader),
                layout.size - KYV_MINIMAL_STRUCTURE_SIZE);
    Seal(name, block, layout.size, true);
  });
  return kExitValid;
}

// Runs a command so that running out of memory names the file.
int NamingFile(const std::string& file, const std::function<int()>& run) {
  // Buffers are sized from the files and the layout, so an allocation can fail because of the
  // input. Other exceptions pass through unchanged.
  try {
    return run();
  } catch (const std::bad_alloc&) {
    throw ToolError(kExitRefused, EscapeName(file) + ": out of memory");
  }
}

// In CLI11 an empty string means that the text is accepted, anything else is the error message.
// The option keeps the text, which Show and Get parse again.
const CLI::Validator kOffsetText(
    [](std::string& text) -> std::string {
      return ParseUnsigned64(text) ? std::string()
                                   : "not a decimal or 0x hexadecimal offset: " + text;
    },
    "OFFSET");

}  // namespace

// CLI11 keeps references to the option fields until parsing, long after this function has
// returned. The structures are therefore shared, and each closure holds a share as well. `command`
// is captured by reference and must outlive the parsing.
void RegisterFieldCommands(CLI::App& app, Command& command) {
  auto show = std::make_shared<ShowOptions>();
  CLI::App* showCommand = app.add_subcommand(
      "show", "Show the header and every field of a block file by name, through a layout");
  showCommand->add_option("--layout", show->layout, "Layout file of the block's type")->required();
  auto* json = showCommand->add_flag("--json", show->json, "Print the values as one JSON object");
  showCommand->add_flag("--hex", show->hex, "Show the bytes beside the field names")
      ->excludes(json);
  showCommand
      ->add_option("--offset", show->offset, "Show the block at this offset of a larger file")
      ->check(kOffsetText);
  showCommand->add_option("FILE", show->file, "Block file")->required();
  // Parsing only stores what to do. Nothing is read until the caller runs the command.
  showCommand->callback([show, &command] {
    command = [show] { return NamingFile(show->file, [&] { return Show(*show); }); };
  });

  struct GetOptions {
    std::string layout;
    std::string file;
    std::string offset;
    std::vector<std::string> paths;
  };
  auto get = std::make_shared<GetOptions>();
  CLI::App* getCommand =
      app.add_subcommand("get", "Print the values of fields of a block file, one per line");
  getCommand->add_option("--layout", get->layout, "Layout file of the block's type")->required();
  getCommand->add_option("--offset", get->offset, "Read the block at this offset of a larger file")
      ->check(kOffsetText);
  // FILE must be added before FIELD, since positional arguments are filled in this order and FIELD
  // takes all that remain.
  getCommand->add_option("FILE", get->file, "Block file")->required();
  getCommand->add_option("FIELD", get->paths, "Field paths: volume, gains[2], limits.max")
      ->required();
  getCommand->callback([get, &command] {
    command = [get] {
      return NamingFile(get->file,
                        [&] { return Get(get->layout, get->file, get->offset, get->paths); });
    };
  });

  auto set = std::make_shared<SetOptions>();
  CLI::App* setCommand = app.add_subcommand(
      "set", "Change fields of a valid block file by name and re-seal it; all or nothing");
  setCommand->add_option("--layout", set->layout, "Layout file of the block's type")->required();
  setCommand->add_option("--values", set->values,
                         "JSON file of values, as show --json prints them; applied first");
  setCommand->add_flag("--keep-time", set->keepTime,
                       "Keep the time stamp instead of writing the current time");
  setCommand->add_option("FILE", set->file, "Block file")->required();
  // Not marked as required, because --values alone is enough; the callback checks that at least
  // one of the two is there.
  setCommand->add_option("FIELD=VALUE", set->assignments,
                         "Values: volume=12, mode=eco, gains=[1,2]");
  setCommand->callback([set, &command] {
    if (set->assignments.empty() && set->values.empty()) {
      // Thrown while parsing, so it is reported like other usage errors of the command line.
      throw CLI::RequiredError("FIELD=VALUE or --values");
    }
    command = [set] { return NamingFile(set->file, [&] { return Set(*set); }); };
  });
}

// Adds the layout form to an existing create command, which must already have --type, --size,
// --payload, --force and OUT. The returned function is to be called after parsing: true means that
// it has set the command, false that create was used without a layout and the caller has to go on.
std::function<bool(Command&)> AddLayoutToCreate(CLI::App& create) {
  auto options = std::make_shared<CreateOptions>();
  CLI::Option* layout = create.add_option(
      "--layout", options->layout,
      "Layout file: a block of its type and size, fields from --values and FIELD=VALUE "
      "arguments given before OUT, the rest zero");
  create.add_option("--values", options->values, "With --layout: JSON file of values")
      ->needs(layout);
  // The layout fixes the size and the values make up the payload, so neither may be given a second
  // time.
  layout->excludes(create.get_option("--size"))->excludes(create.get_option("--payload"));
  // Lets FIELD=VALUE arguments through. The price is that CLI11 no longer turns down surplus
  // arguments, so the returned function has to.
  create.allow_extras();
  return [options, &create, layout](Command& command) {
    std::vector<std::string> extras = create.remaining();
    if (layout->count() == 0) {
      if (!extras.empty()) throw CLI::ExtrasError(extras);
      // These are needed only without a layout, so the check is made here, once it is known which
      // form was used.
      for (const char* required : {"--type", "--size"}) {
        if (create.get_option(required)->count() == 0) throw CLI::RequiredError(required);
      }
      return false;
    }
    for (const std::string& extra : extras) {
      // With extras allowed, a mistyped option such as --forse would otherwise be taken for an
      // assignment or for the output file.
      if (extra.starts_with("-")) throw CLI::ExtrasError({extra});
    }
    // OUT took the first argument; the last one is OUT.
    std::vector<std::string> arguments = create.get_option("OUT")->results();
    // For `create --layout L volume=1 out.bin`, OUT holds volume=1 and the extras hold out.bin.
    // Joined in this order they restore the command line, and CreateFromLayout takes out.bin off
    // the end.
    arguments.insert(arguments.end(), extras.begin(), extras.end());
    const std::string typeText =
        create.get_option("--type")->count() != 0 ? create.get_option("--type")->results()[0] : "";
    const bool force = create.get_option("--force")->count() != 0;
    // The texts are captured by value, so the command does not need the parser any more when it
    // runs.
    command = [options, typeText, arguments, force] {
      return NamingFile(arguments.back(),
                        [&] { return CreateFromLayout(*options, typeText, arguments, force); });
    };
    return true;
  };
}

// The counterpart for inspect, with the same meaning of the returned bool. inspect must already
// have --json, --offset and FILE.
std::function<bool(Command&)> AddLayoutToInspect(CLI::App& inspect) {
  auto options = std::make_shared<ShowOptions>();
  CLI::Option* layout = inspect.add_option("--layout", options->layout,
                                           "Layout file: show every field by name, as show does");
  inspect.add_flag("--hex", options->hex, "With --layout: the bytes beside the field names")
      ->needs(layout)
      ->excludes(inspect.get_option("--json"));
  return [options, &inspect, layout](Command& command) {
    if (layout->count() == 0) return false;
    // inspect stores its own options elsewhere, so they are copied from the parser into
    // ShowOptions before Show can use them.
    options->file = inspect.get_option("FILE")->results().at(0);
    options->json = inspect.get_option("--json")->count() != 0;
    CLI::Option* offset = inspect.get_option("--offset");
    options->offset = offset->count() != 0 ? offset->results().at(0) : "";
    command = [options] { return NamingFile(options->file, [&] { return Show(*options); }); };
    return true;
  };
}

}  // namespace kyv::kyvstruct
