// The C++ side of the Python module's tests: seals a block with the C++ interface into a file,
// or judges a file's bytes with it.
//   cxx_peer seal FILE TYPE SIZE   exit 0 once written
//   cxx_peer check FILE            exit 0 when valid, 3 when not
#include <KyvStructureTools.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace schema = kyv::configuration::schema;

int Seal(const char* path, unsigned int type, unsigned int size) {
  std::vector<unsigned char> block(size);
  auto* header = reinterpret_cast<KyvHeader*>(block.data());
  schema::OpenStructure(header, type, size);
  for (std::size_t i = 40; i + 8 < size; ++i) block[i] = static_cast<unsigned char>(i);
  schema::CloseStructure(header, true);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
  return 0;
}

int Check(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  // Heap memory aligned for KyvHeader, exactly as long as the file.
  std::vector<KyvHeader> memory(bytes.size() / sizeof(KyvHeader) + 1);
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(memory.data()));
  return schema::IsStructureValid(memory.data(), bytes.size()) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "seal" && argc == 5) {
      return Seal(argv[2], static_cast<unsigned int>(std::stoul(argv[3], nullptr, 0)),
                  static_cast<unsigned int>(std::stoul(argv[4], nullptr, 0)));
    }
    if (command == "check" && argc == 3) return Check(argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cxx_peer: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: cxx_peer seal FILE TYPE SIZE | cxx_peer check FILE\n");
  return 2;
}
