// kyvstruct: looks into, checks, makes, re-seals and copies block files.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "KyvStructureTools.h"
#include "block_file.h"
#include "block_text.h"
#include "file_io.h"
#include "number_text.h"

namespace kyv::kyvstruct {
namespace {

namespace schema = kyv::configuration::schema;

constexpr std::size_t kPayloadOffset = 40;

KyvHeader* AsHeader(std::vector<std::byte>& block) {
  return reinterpret_cast<KyvHeader*>(block.data());
}

int Check(const std::vector<std::string>& files) {
  int status = kExitValid;
  for (const std::string& file : files) {
    try {
      const BlockFacts facts = ExamineBlockFile(ReadRegularFile(file).bytes);
      std::cout << CheckLine(file, facts) << '\n';
      if (!facts.valid) status = std::max(status, kExitInvalid);
    } catch (const ToolError& error) {
      std::cout.flush();
      std::cerr << "kyvstruct: " << error.what() << '\n';
      status = std::max(status, error.exitStatus());
    }
  }
  return status;
}

int Inspect(const std::string& file, bool json) {
  const BlockFacts facts = ExamineBlockFile(ReadRegularFile(file).bytes);
  if (json) {
    std::cout << InspectJson(file, facts).dump(2) << '\n';
  } else {
    std::cout << InspectText(file, facts);
  }
  return facts.valid ? kExitValid : kExitInvalid;
}

void RefuseExisting(const std::string& path, bool force) {
  if (!force && PathExists(path)) {
    throw ToolError(kExitRefused, path + ": already exists; not replaced without --force");
  }
}

int Create(std::uint32_t type, std::uint32_t size, const std::string& payloadFile,
           const std::string& out, bool force) {
  RefuseExisting(out, force);
  std::vector<std::byte> payload;
  if (!payloadFile.empty()) payload = ReadRegularFile(payloadFile).bytes;
  // Never empty, so that a size the library refuses reaches it as a size, not a null pointer.
  std::vector<std::byte> block(std::max<std::size_t>(size, schema::MinimalStructureSize));
  try {
    schema::OpenStructure(AsHeader(block), type, size);
    const std::size_t room = size - schema::MinimalStructureSize;
    if (payload.size() > room) {
      throw ToolError(kExitRefused, out + ": payload of " + std::to_string(payload.size()) +
                                        " bytes does not fit in the " + std::to_string(room) +
                                        " bytes of a block of size " + std::to_string(size));
    }
    if (!payload.empty())
      std::memcpy(block.data() + kPayloadOffset, payload.data(), payload.size());
    schema::CloseStructure(AsHeader(block), true);
  } catch (const kyv::Exception& error) {
    throw ToolError(kExitRefused, out + ": " + error.what());
  }
  block.resize(size);
  const BlockFacts facts = ExamineBlockFile(block);
  if (!facts.valid) {
    throw ToolError(kExitRefused,
                    out + ": not created, the block would be invalid: " + facts.reason);
  }
  WriteFileAtomically(out, block, NewFilePermissions(),
                      force ? Overwrite::kReplace : Overwrite::kRefuse);
  return kExitValid;
}

int Seal(const std::string& file, bool keepTime) {
  FileContents contents = ReadRegularFile(file);
  const BlockFacts before = ExamineBlockFile(contents.bytes);
  if (!before.holdsOneBlock)
    throw ToolError(kExitRefused, file + ": cannot seal: " + before.reason);
  try {
    schema::CloseStructure(AsHeader(contents.bytes), !keepTime);
  } catch (const kyv::Exception& error) {
    throw ToolError(kExitRefused, file + ": " + error.what());
  }
  const BlockFacts after = ExamineBlockFile(contents.bytes);
  if (!after.valid) {
    throw ToolError(kExitInvalid,
                    file + ": still invalid after sealing: " + after.reason + "; left unchanged");
  }
  WriteFileAtomically(FollowLinks(file), contents.bytes, contents.permissions, Overwrite::kReplace);
  return kExitValid;
}

int Copy(const std::string& source, const std::string& destination) {
  std::vector<std::byte> sourceBlock = ReadRegularFile(source).bytes;
  const BlockFacts facts = ExamineBlockFile(sourceBlock);
  if (!facts.valid) {
    throw ToolError(kExitInvalid, source + ": invalid: " + facts.reason + "; no copy made");
  }
  const HeaderFields& header = *facts.header;
  std::vector<std::byte> copy(header.size);
  try {
    schema::OpenStructure(AsHeader(copy), header.type, header.size);
    schema::CopyStructure(AsHeader(copy), AsHeader(sourceBlock));
  } catch (const kyv::Exception& error) {
    throw ToolError(kExitInvalid, source + ": " + error.what() + "; no copy made");
  }
  WriteFileAtomically(FollowLinks(destination), copy, NewFilePermissions(), Overwrite::kReplace);
  return kExitValid;
}

// Checks that an option's text is a number the tool accepts.
const CLI::Validator kNumber(
    [](std::string& text) -> std::string {
      return ParseUnsigned32(text)
                 ? std::string()
                 : "not a decimal or 0x hexadecimal number up to 0xFFFFFFFF: " + text;
    },
    "NUMBER");

int Run(int argc, char** argv) {
  CLI::App app(
      "Looks into, checks, makes, re-seals and copies block files.\n"
      "Exit status: 0 success or valid, 1 a block is invalid, 2 usage error, unreadable "
      "file or refusal.",
      "kyvstruct");
  app.set_version_flag("--version", std::string("kyvstruct ") + KYV_VERSION +
                                        "\nCRC-32 backend: " + KYV_CRC_BACKEND_NAME);
  // No require_subcommand: CLI11 would then report an unknown command as a missing one.
  app.require_subcommand(0, 1);

  std::vector<std::string> checkFiles;
  CLI::App* check = app.add_subcommand("check", "Tell for each file whether it is a valid block");
  check->add_option("FILE", checkFiles, "Block files")->required();

  std::string inspectFile;
  bool json = false;
  CLI::App* inspect =
      app.add_subcommand("inspect", "Show every field of a block file and its verdict");
  inspect->add_flag("--json", json, "Print one JSON object");
  inspect->add_option("FILE", inspectFile, "Block file")->required();

  std::string typeText;
  std::string sizeText;
  std::string payloadFile;
  std::string out;
  bool force = false;
  CLI::App* create = app.add_subcommand("create", "Make a new sealed block file");
  create->add_option("--type", typeText, "Block type, decimal or 0x hex")
      ->required()
      ->check(kNumber);
  create->add_option("--size", sizeText, "Block size in bytes, header and trailer included")
      ->required()
      ->check(kNumber);
  create->add_option("--payload", payloadFile, "File whose bytes go to offset 40");
  create->add_flag("--force", force, "Replace an existing OUT");
  create->add_option("OUT", out, "File to create")->required();

  std::string sealFile;
  bool keepTime = false;
  CLI::App* seal =
      app.add_subcommand("seal", "Re-seal a block file in place after its payload was edited");
  seal->add_flag("--keep-time", keepTime,
                 "Keep the time stamp instead of writing the current time");
  seal->add_option("FILE", sealFile, "Block file")->required();

  std::string source;
  std::string destination;
  CLI::App* copy = app.add_subcommand("copy", "Make a validated copy of a block file");
  copy->add_option("SRC", source, "Valid block file")->required();
  copy->add_option("DST", destination, "File to create or replace")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "kyvstruct: " << error.what() << " (see --help)\n";
    return kExitRefused;
  }

  if (*check) return Check(checkFiles);
  if (*inspect) return Inspect(inspectFile, json);
  if (*create) {
    return Create(*ParseUnsigned32(typeText), *ParseUnsigned32(sizeText), payloadFile, out, force);
  }
  if (*seal) return Seal(sealFile, keepTime);
  if (*copy) return Copy(source, destination);
  std::cerr
      << "kyvstruct: a command is required: check, inspect, create, seal or copy (see --help)\n";
  return kExitRefused;
}

}  // namespace
}  // namespace kyv::kyvstruct

int main(int argc, char** argv) {
  try {
    return kyv::kyvstruct::Run(argc, argv);
  } catch (const kyv::kyvstruct::ToolError& error) {
    std::cerr << "kyvstruct: " << error.what() << '\n';
    return error.exitStatus();
  } catch (const std::bad_alloc&) {
    std::cerr << "kyvstruct: out of memory\n";
    return kyv::kyvstruct::kExitRefused;
  } catch (const std::exception& error) {
    std::cerr << "kyvstruct: " << error.what() << '\n';
    return kyv::kyvstruct::kExitRefused;
  }
}
