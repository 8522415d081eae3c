#pragma once
// Small helpers for building models in tests.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ifcsplit/model.hpp"
#include "ifcsplit/pieces.hpp"

namespace qel::ifcsplit::testing {

inline constexpr std::string_view kHeader =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
inline constexpr std::string_view kEnd = "ENDSEC;\nEND-ISO-10303-21;\n";

inline std::string model_text(std::string_view data) {
  return std::string(kHeader) + std::string(data) + std::string(kEnd);
}

// Indexes data lexed after the standard header.
inline IfcModel index_data(std::string_view data) { return index_bytes(data, std::string(kHeader)); }

class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qel-ifc-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A model file open for reading, or no descriptor (and the call it is passed to fails).
inline FileHandle open_model(const std::filesystem::path& p) {
  auto f = FileHandle::open_read(p);
  return f ? std::move(*f) : FileHandle();
}

// An output folder, made when missing, open as the splitter takes it.
inline FileHandle open_out(const std::filesystem::path& p) {
  std::filesystem::create_directories(p);
  auto f = FileHandle::open_folder(p);
  return f ? std::move(*f) : FileHandle();
}

inline Result<std::vector<IfcPiece>> split_paths(const std::filesystem::path& input, const std::filesystem::path& out) {
  return split_ifc(open_model(input).fd(), open_out(out).fd());
}

// Entity index of the record with this id, or kNoEntity.
inline std::uint32_t entity_of(const IfcModel& m, std::uint32_t id) { return m.ids.find(id); }

}  // namespace qel::ifcsplit::testing
