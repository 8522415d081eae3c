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
#include "ifcsplit_gen.hpp"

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

// Two storeys; a space with furniture in storey 1; a property set over walls of both storeys; a connection
// between walls of different storeys; an opening in wall #30.
inline constexpr std::string_view kTwoStoreys =
    "#1=IFCPROJECT('p',#9,'P',$,$,$,$,$,$);\n"
    "#2=IFCSITE('s',#9,'S',$,$,$,$,$,$,$,$,$,$,$);\n"
    "#3=IFCBUILDING('b',#9,'B',$,$,$,$,$,$,$,$,$);\n"
    "#9=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
    "#10=IFCBUILDINGSTOREY('s1',#9,'Level 1',$,$,$,$,$,.ELEMENT.,0.);\n"
    "#11=IFCBUILDINGSTOREY('s2',#9,'It''s',$,$,$,$,$,.ELEMENT.,3.);\n"
    "#20=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#21=IFCLOCALPLACEMENT($,#20);\n"
    "#30=IFCWALL('w1',#9,'W1',$,$,#21,$,$,$);\n"
    "#31=IFCWALL('w2',#9,'W2',$,$,#21,$,$,$);\n"
    "#32=IFCOPENINGELEMENT('o',#9,'O',$,$,#21,$,$,$);\n"
    "#33=IFCSPACE('sp',#9,'Room',$,$,$,$,$,$,$,$);\n"
    "#34=IFCFURNISHINGELEMENT('f',#9,'Chair',$,$,#21,$,$);\n"
    "#40=IFCPROPERTYSET('ps',#9,'Pset',$,());\n"
    "#50=IFCRELAGGREGATES('a1',#9,$,$,#1,(#2));\n"
    "#51=IFCRELAGGREGATES('a2',#9,$,$,#2,(#3));\n"
    "#52=IFCRELAGGREGATES('a3',#9,$,$,#3,(#10,#11));\n"
    "#53=IFCRELAGGREGATES('a4',#9,$,$,#10,(#33));\n"
    "#54=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',#9,$,$,(#30),#10);\n"
    "#55=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',#9,$,$,(#31),#11);\n"
    "#56=IFCRELCONTAINEDINSPATIALSTRUCTURE('c3',#9,$,$,(#34),#33);\n"
    "#57=IFCRELVOIDSELEMENT('v',#9,$,$,#30,#32);\n"
    "#58=IFCRELDEFINESBYPROPERTIES('d',#9,$,$,(#30,#31),#40);\n"
    "#59=IFCRELCONNECTSELEMENTS('x',#9,$,$,$,#30,#31);\n"
    "#60=IFCSTYLEDITEM(#20,(),$);\n"
    "#61=IFCCOLOURRGB($,1.,1.,1.);\n";

// Generated models of a few walls a storey, with shared property and material relations spanning a few storeys each.
inline ifcgen::GenParams small_model(int storeys, int spaces, bool in_spaces, bool quirks) {
  ifcgen::GenParams p;
  p.storeys = storeys;
  p.spaces_per_storey = spaces;
  p.furniture_in_spaces = in_spaces;
  p.walls_per_storey = 5;
  p.points_per_wall = 3;
  p.shared_list_chars = 120;
  p.quirks = quirks;
  return p;
}

// Entity index of the record with this id, or kNoEntity.
inline std::uint32_t entity_of(const IfcModel& m, std::uint32_t id) { return m.ids.find(id); }

}  // namespace qel::ifcsplit::testing
