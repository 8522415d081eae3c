// Pieces as valid as their model: every written record keeps its number of attributes, no relation is written
// with a list the split emptied, and the relations that a record needs beside it come along where they can.
#include <gtest/gtest.h>

#include <map>

#include "fixture.hpp"
#include "ifcsplit_gen.hpp"

namespace qel::ifcsplit {
namespace {

using namespace testing;

// Attributes of a record: the commas between its outer parentheses, outside strings and inner lists, plus one.
std::size_t attribute_count(std::string_view rec) {
  std::size_t commas = 0;
  int depth = 0;
  bool in_string = false, any = false;
  for (char c : rec) {
    if (c == '\'') in_string = !in_string;
    if (in_string) continue;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 1 && c == ',') {
      ++commas;
    }
    if (depth >= 1 && c != '(' && c != ' ') any = true;
  }
  return any ? commas + 1 : 0;
}

// Inner lists without members, "()" with only white space between, outside strings.
std::size_t empty_lists(std::string_view rec) {
  std::size_t found = 0;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < rec.size(); ++i) {
    const char c = rec[i];
    if (c == '\'') in_string = !in_string;
    if (in_string) continue;
    if (c == '(') {
      if (++depth >= 2) {
        std::size_t j = i + 1;
        while (j < rec.size() && (rec[j] == ' ' || rec[j] == '\n' || rec[j] == '\r')) ++j;
        if (j < rec.size() && rec[j] == ')') ++found;
      }
    } else if (c == ')') {
      --depth;
    }
  }
  return found;
}

std::uint32_t record_id(std::string_view rec) {
  return static_cast<std::uint32_t>(std::stoul(std::string(rec.substr(1))));
}

struct Split {
  std::string header;
  std::map<std::uint32_t, std::string> model;                          // record text by id
  std::map<std::string, std::map<std::uint32_t, std::string>> pieces;  // by file: record text by id
};

std::map<std::uint32_t, std::string> records_of(std::string_view body, const std::string& header) {
  std::map<std::uint32_t, std::string> out;
  IfcModel m = index_bytes(body, header);
  for (const EntityRec& e : m.entities) {
    std::string rec(body.substr(e.offset - header.size(), e.len));
    out[record_id(rec)] = rec;
  }
  return out;
}

// Splits the model text and reads every record of the model and of each piece.
Split split_text(const std::string& text) {
  Split s;
  ScratchDir dir;
  const std::size_t data_at = text.find("DATA;\n") + 6;
  s.header = text.substr(0, data_at);
  s.model = records_of(std::string_view(text).substr(data_at), s.header);
  write_text(dir.path() / "m.ifc", text);
  auto pieces = split_paths(dir.path() / "m.ifc", dir.path() / "o");
  EXPECT_TRUE(pieces.has_value()) << pieces.error();
  if (!pieces) return s;
  for (const auto& piece : *pieces) {
    std::string file = read_text(dir.path() / "o" / piece.file);
    std::string_view body = std::string_view(file).substr(s.header.size());
    body.remove_suffix(kTrailer.size());
    s.pieces[piece.file] = records_of(body, s.header);
  }
  return s;
}

// Every piece's records have as many attributes as in the model, and its relations no list the split emptied.
void expect_valid(const Split& s) {
  for (const auto& [file, records] : s.pieces) {
    SCOPED_TRACE(file);
    for (const auto& [id, rec] : records) {
      auto original = s.model.find(id);
      ASSERT_NE(original, s.model.end()) << rec;
      EXPECT_EQ(attribute_count(rec), attribute_count(original->second)) << rec;
      const std::string_view type = std::string_view(rec).substr(rec.find('=') + 1);
      if (type.starts_with("IFCREL")) {
        EXPECT_LE(empty_lists(rec), empty_lists(original->second)) << rec;
      }
    }
  }
}

TEST(PieceValidity, CheckerCounts) {
  EXPECT_EQ(attribute_count("#1=A('a,b',(#1,#2),$,#3);"), 4u);
  EXPECT_EQ(attribute_count("#1=A();"), 0u);
  EXPECT_EQ(empty_lists("#1=A((),( ),'()',(#1));"), 2u);
}

TEST(PieceValidity, EveryFixtureGivesValidPieces) {
  {
    SCOPED_TRACE("two storeys");
    expect_valid(split_text(model_text(kTwoStoreys)));
  }
  for (const auto& p :
       {small_model(1, 2, false, false), small_model(10, 2, true, true), small_model(31, 3, false, true),
        small_model(23, 12, true, true), small_model(3, 12, true, false)}) {
    SCOPED_TRACE(p.storeys * 100 + p.spaces_per_storey);
    expect_valid(split_text(ifcgen::generate_model_text(p)));
  }
}

// Two storeys; the space of storey 0 has boundaries: #40 on a wall of storey 0 whose counterpart #41 names the
// wall of storey 1, and the pair #42/#43 on the wall of storey 0, each naming the other.
constexpr std::string_view kBoundaries =
    "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);\n"
    "#2=IFCBUILDING('b',$,'B',$,$,$,$,$,$,$,$,$);\n"
    "#3=IFCBUILDINGSTOREY('s0',$,'0',$,$,$,$,$,.ELEMENT.,0.);\n"
    "#4=IFCBUILDINGSTOREY('s1',$,'1',$,$,$,$,$,.ELEMENT.,3.);\n"
    "#5=IFCRELAGGREGATES('a',$,$,$,#1,(#2));\n"
    "#6=IFCRELAGGREGATES('b',$,$,$,#2,(#3,#4));\n"
    "#10=IFCSPACE('sp',$,'Room',$,$,$,$,$,.ELEMENT.,.INTERNAL.,$);\n"
    "#11=IFCRELAGGREGATES('c',$,$,$,#3,(#10));\n"
    "#20=IFCWALL('w0',$,'W0',$,$,$,$,$,$);\n"
    "#21=IFCWALL('w1',$,'W1',$,$,$,$,$,$);\n"
    "#22=IFCRELCONTAINEDINSPATIALSTRUCTURE('c0',$,$,$,(#20),#3);\n"
    "#23=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#21),#4);\n"
    "#30=IFCCONNECTIONSURFACEGEOMETRY(#31,$);\n"
    "#31=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#40=IFCRELSPACEBOUNDARY2NDLEVEL('b0',$,$,$,#10,#20,#30,.PHYSICAL.,.INTERNAL.,$,#41);\n"
    "#41=IFCRELSPACEBOUNDARY2NDLEVEL('b1',$,$,$,#10,#21,#30,.PHYSICAL.,.INTERNAL.,$,#40);\n"
    "#42=IFCRELSPACEBOUNDARY2NDLEVEL('b2',$,$,$,#10,#20,#30,.PHYSICAL.,.INTERNAL.,$,#43);\n"
    "#43=IFCRELSPACEBOUNDARY2NDLEVEL('b3',$,$,$,#10,#20,#30,.PHYSICAL.,.INTERNAL.,$,#42);\n";

TEST(PieceValidity, BoundaryNamingAnotherStoreysWallKeepsItsAttributes) {
  Split s = split_text(model_text(kBoundaries));
  expect_valid(s);
  ASSERT_EQ(s.pieces.size(), 2u);
  const auto& first = s.pieces.at("01-0.ifc");
  // #41 cannot be written without the other storey's wall, nor #40 without its counterpart #41.
  EXPECT_FALSE(first.count(41));
  EXPECT_FALSE(first.count(40));
  EXPECT_FALSE(first.count(21));
  // The pair on this storey's wall stays, with what it needs.
  EXPECT_TRUE(first.count(42) && first.count(43) && first.count(30) && first.count(31));
  const auto& second = s.pieces.at("02-1.ifc");
  for (std::uint32_t id : {40u, 41u, 42u, 43u}) EXPECT_FALSE(second.count(id)) << id;
}

// Storey 1 contains and aggregates only what storey 0 owns already; a containment with a list empty in the model.
constexpr std::string_view kEmptied =
    "#1=IFCBUILDING('b',$,'B',$,$,$,$,$,$,$,$,$);\n"
    "#3=IFCBUILDINGSTOREY('s0',$,'0',$,$,$,$,$,.ELEMENT.,0.);\n"
    "#4=IFCBUILDINGSTOREY('s1',$,'1',$,$,$,$,$,.ELEMENT.,3.);\n"
    "#6=IFCRELAGGREGATES('b',$,$,$,#1,(#3,#4));\n"
    "#10=IFCSPACE('sp',$,'Room',$,$,$,$,$,.ELEMENT.,.INTERNAL.,$);\n"
    "#20=IFCWALL('w0',$,'W0',$,$,$,$,$,$);\n"
    "#21=IFCRELCONTAINEDINSPATIALSTRUCTURE('c0',$,$,$,(#20),#3);\n"
    "#22=IFCRELAGGREGATES('a0',$,$,$,#3,(#10));\n"
    "#23=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20),#4);\n"
    "#24=IFCRELAGGREGATES('a1',$,$,$,#4,(#10));\n"
    "#25=IFCRELCONTAINEDINSPATIALSTRUCTURE('e',$,$,$,(),#4);\n";

TEST(PieceValidity, RelationsWhoseListsEmptyAreNotWritten) {
  Split s = split_text(model_text(kEmptied));
  expect_valid(s);
  ASSERT_EQ(s.pieces.size(), 2u);
  const auto& second = s.pieces.at("02-1.ifc");
  EXPECT_FALSE(second.count(23));
  EXPECT_FALSE(second.count(24));
  EXPECT_FALSE(second.count(20));
  EXPECT_EQ(second.at(25), "#25=IFCRELCONTAINEDINSPATIALSTRUCTURE('e',$,$,$,(),#4);");  // empty in the model
  EXPECT_EQ(second.at(6), "#6=IFCRELAGGREGATES('b',$,$,$,#1,(#4));");                   // keeps a member
  const auto& first = s.pieces.at("01-0.ifc");
  EXPECT_TRUE(first.count(21) && first.count(22) && first.count(20) && !first.count(23));
}

// Storey 0 holds a space with a virtual boundary at an opening whose wall no storey contains, and a pipe whose
// port connects to a port of a fitting that no storey contains; an opening of storey 0 voids a wall of storey 1.
constexpr std::string_view kPartners =
    "#3=IFCBUILDINGSTOREY('s0',$,'0',$,$,$,$,$,.ELEMENT.,0.);\n"
    "#4=IFCBUILDINGSTOREY('s1',$,'1',$,$,$,$,$,.ELEMENT.,3.);\n"
    "#10=IFCSPACE('sp',$,'Room',$,$,$,$,$,.ELEMENT.,.INTERNAL.,$);\n"
    "#11=IFCRELAGGREGATES('a',$,$,$,#3,(#10));\n"
    "#30=IFCCONNECTIONSURFACEGEOMETRY(#31,$);\n"
    "#31=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#32=IFCLOCALPLACEMENT($,$);\n"
    "#50=IFCWALL('wf',$,'Free',$,$,#32,$,$,$);\n"
    "#51=IFCOPENINGELEMENT('o',$,'O',$,$,#32,$,$,.OPENING.);\n"
    "#53=IFCRELVOIDSELEMENT('v',$,$,$,#50,#51);\n"
    "#54=IFCRELSPACEBOUNDARY('sb',$,$,$,#10,#51,#30,.VIRTUAL.,.INTERNAL.);\n"
    "#60=IFCWALL('w1',$,'W1',$,$,#32,$,$,$);\n"
    "#61=IFCOPENINGELEMENT('o1',$,'O1',$,$,#32,$,$,.OPENING.);\n"
    "#62=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#60),#4);\n"
    "#63=IFCRELVOIDSELEMENT('v1',$,$,$,#60,#61);\n"
    "#70=IFCFLOWSEGMENT('fs',$,'Pipe',$,$,#32,$,$);\n"
    "#71=IFCDISTRIBUTIONPORT('p1',$,'P1',$,$,#32,$,.SOURCE.);\n"
    "#72=IFCDISTRIBUTIONPORT('p2',$,'P2',$,$,#32,$,.SINK.);\n"
    "#73=IFCFLOWFITTING('ff',$,'Elbow',$,$,#32,$,$);\n"
    "#74=IFCRELCONNECTSPORTTOELEMENT('pe1',$,$,$,#71,#70);\n"
    "#75=IFCRELCONNECTSPORTTOELEMENT('pe2',$,$,$,#72,#73);\n"
    "#76=IFCRELCONNECTSPORTS('pp',$,$,$,#71,#72,#70);\n"
    "#77=IFCRELCONTAINEDINSPATIALSTRUCTURE('c0',$,$,$,(#70,#61),#3);\n";

TEST(PieceValidity, OpeningAndPortBringTheirRelations) {
  Split s = split_text(model_text(kPartners));
  expect_valid(s);
  ASSERT_EQ(s.pieces.size(), 2u);
  const auto& first = s.pieces.at("01-0.ifc");
  // The opening reached through the boundary brings its voiding and the wall it voids.
  EXPECT_TRUE(first.count(51) && first.count(53) && first.count(50));
  // The port reached through the port connection brings its element relation and the fitting.
  EXPECT_TRUE(first.count(72) && first.count(75) && first.count(73));
  EXPECT_TRUE(first.count(71) && first.count(74) && first.count(76));
  // An opening of this storey voiding a wall of the other: its relation cannot come along.
  EXPECT_TRUE(first.count(61));
  EXPECT_FALSE(first.count(63));
  EXPECT_FALSE(first.count(60));
}

// The relations settled together and the partners come out the same whether marked in order or on threads.
TEST(PieceValidity, ThreadsGiveTheSameMarks) {
  for (std::string_view data : {kBoundaries, kPartners}) {
    IfcModel m = index_data(data);
    IfcRelations r = collect_relations(m);
    PieceAssignment a = assign_pieces(m, r);
    std::vector<BatchPiece> batch;
    for (std::uint32_t k = 0; k < a.root_list.size(); ++k) batch.push_back({k, MaskWord{1} << k, a.root_list[k], {}});
    FlatArray<MaskWord> in_order(m.size(), 0), threaded(m.size(), 0);
    mark_ifc_pieces(m, r, a, batch, in_order, 1);
    mark_ifc_pieces(m, r, a, batch, threaded, 4);
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(threaded[i], in_order[i]) << "entity " << i;
  }
}

}  // namespace
}  // namespace qel::ifcsplit
