// Root names, marking, rewriting, naming, and whole splits written to disk.
#include "ifcsplit/pieces.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>

#include "fixture.hpp"
#include "ifcsplit_gen.hpp"

namespace qel::ifcsplit {
namespace {

using namespace testing;

// ---------------------------------------------------------------------------------------------- names

TEST(RootName, Cases) {
  struct Case {
    std::string record;
    std::string name;
  } cases[] = {
      {"#4=IFCBUILDINGSTOREY('g',#5,'Level 1',$,$,#6,$,$,.ELEMENT.,0.);", "Level 1"},
      {"#4=IFCBUILDINGSTOREY('g',#5,'It''s',$);", "It's"},
      {"#4=IFCBUILDINGSTOREY('g',#5,'\\X2\\00C4\\X0\\',$);", "\xC3\x84"},
      {"#4=IFCBUILDINGSTOREY('g',#5,$,$);", ""},
      {"#4=IFCBUILDINGSTOREY('g',#5,IFCLABEL('x'),$);", ""},
      {"#4=IFCBUILDINGSTOREY('g',(#5,#6),'a,(b)',$);", "a,(b)"},
      {"#4=IFCBUILDINGSTOREY('g',#5,  'spaced'  ,$);", "spaced"},
      {"#4=IFCBUILDINGSTOREY('g',#5,'last')", "last"},
      {"#4=IFCBUILDINGSTOREY('g',#5);", ""},
      {"#4=IFCBUILDINGSTOREY;", ""},
      {"#4=IFCSPACE('g',#5,'\\X2\\+0C4\\X0\\x',$);", "\xC3\x84x"},
      {"#4=IFCSPACE('g',#5,'\\X2\\00C\\X0\\',$);", ""},
  };
  // Streaming the record into the failure message names the failing case; otherwise only the two
  // compared values would be shown.
  for (const auto& c : cases) EXPECT_EQ(root_name_from_text(c.record), c.name) << c.record;
}

// Three records test the read window. The first is short. The second puts its name after a
// 4,100-byte first attribute, so the name starts past the window. The third has a 4,100-byte name
// whose closing quote falls past it.
TEST(RootName, ReadFromFileAndCutAt4096Bytes) {
  ScratchDir dir;
  std::string near = "#4=IFCBUILDINGSTOREY('g',$,'Near',$);";
  std::string far = "#5=IFCBUILDINGSTOREY('" + std::string(4100, 'g') + "',$,'Far',$);";
  std::string cut = "#6=IFCBUILDINGSTOREY('g',$,'" + std::string(4100, 'n') + "',$);";
  std::string data = near + "\n" + far + "\n" + cut + "\n";
  auto path = dir.path() / "m.ifc";
  write_text(path, model_text(data));
  // The index is built from the same data the file holds, so the entity records point at the right
  // bytes in the file.
  IfcModel m = index_data(data);
  auto file = FileHandle::open_read(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(read_root_name(file->fd(), m.entities[0]), "Near");
  EXPECT_EQ(read_root_name(file->fd(), m.entities[1]), "");  // the Name lies beyond 4,096 bytes
  EXPECT_EQ(read_root_name(file->fd(), m.entities[2]), "");  // the string is cut off
  // The first field is set to 1u << 30 (1,073,741,824), far beyond the size of this file of about
  // 8 KB. The read must give an empty name rather than fail.
  EntityRec beyond{1u << 30, 40, 0, 0, 0};
  EXPECT_EQ(read_root_name(file->fd(), beyond), "");
}

TEST(DecodeStepString, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"It''s", "It's"},
      {"''''", "''"},
      {"\\X2\\00C4\\X0\\", "\xC3\x84"},
      {"\\X2\\00c4\\X0\\b",
       "\xC3\x84"
       "b"},
      {"\\X2\\+0C4\\X0\\", "\xC3\x84"},
      {"\\X2\\00C\\X0\\", ""},
      {"a\\X2\\00C4", "a\xC3\x84"},
      {"\\X2\\00C4004\\X0\\", "\xC3\x84"},  // three bytes left over are ignored
      {"\\X2\\00G4\\X0\\z", "z"},
      {"\\X2\\00\xC3\x84"
       "4\\X0\\",
       ""},  // a group holding a byte outside ASCII is skipped
      {"\\X2\\00410042\\X0\\", "AB"},
      {"\\X2\\0041\\X0\\-\\X2\\0042\\X0\\", "A-B"},
      {"\\X2\\D83DDE00\\X0\\", "\xF0\x9F\x98\x80"},
      {"\\X2\\D83D\\X0\\", "\xEF\xBF\xBD"},
      {"\\X2\\D83D\\X0\\\\X2\\DE00\\X0\\", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // each run on its own
      {"\\X\\E4 \\S\\D \\X4\\0001F600\\X0\\", "\\X\\E4 \\S\\D \\X4\\0001F600\\X0\\"},
  };
  // The input is streamed with each expectation so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(decode_step_string(c.in), c.out) << c.in;
  // strip_quotes removes one enclosing pair of quotes, so two quotes in a row leave an empty
  // string.
  EXPECT_EQ(strip_quotes("'x'"), "x");
  EXPECT_EQ(strip_quotes("''"), "");
}

// piece_name_part keeps letters, digits (non-ASCII ones included, per the last two cases) and
// underscores. Spaces and punctuation become hyphens, and hyphens at either end are trimmed. The
// result is cut to 40 characters. If nothing is left, it becomes "part".
TEST(PieceName, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Level 1", "Level-1"},
      {"It's", "It-s"},
      {"\xC3\x84", "\xC3\x84"},
      {std::string(60, 'L'), std::string(40, 'L')},
      {"-- a --", "a"},
      {"", "part"},
      {"!!!", "part"},
      {"under_score", "under_score"},
      {"\xE6\x95\xB0 \xD9\xA3", "\xE6\x95\xB0-\xD9\xA3"},  // CJK letter and an Arabic-Indic digit
      {"x\xC2\xB2", "x\xC2\xB2"},                          // superscript two is numeric
  };
  for (const auto& c : cases) EXPECT_EQ(piece_name_part(c.in), c.out) << c.in;
  // 40 characters, not bytes.
  std::string umlauts;
  // The string holds 45 two-byte characters, 90 bytes in all. Cutting it to 40 characters keeps 80
  // bytes, which the substr below checks.
  for (int i = 0; i < 45; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(piece_name_part(umlauts), umlauts.substr(0, 80));
  // File names number pieces from one and pad to two digits. Index 99 gives 100, so a third digit
  // is added rather than cut.
  EXPECT_EQ(piece_file_name(0, "Level 1"), "01-Level-1.ifc");
  EXPECT_EQ(piece_file_name(8, ""), "09-part.ifc");
  EXPECT_EQ(piece_file_name(99, "Roof"), "100-Roof.ifc");
}

// ---------------------------------------------------------------------------------------------- rewriting

TEST(RewriteRelationRefs, Cases) {
  // #1 and #3 are in the piece, #2 and #4 belong to another piece, #5 belongs to none, #6 is an unmarked building,
  // #7 a relation that this piece does not write.
  IfcModel m = index_data(
      "#1=IFCWALL();#2=IFCWALL();#3=IFCWALL();#4=IFCWALL();#5=IFCPROPERTYSET();#6=IFCBUILDING();"
      "#7=IFCRELSPACEBOUNDARY();");
  // piece_of is indexed from zero, so #1 is index 0. The mask gives #1 and #3 the value 1. That is
  // the bit passed as the second argument below, which is how these two count as "in the piece"
  // even though their piece_of is 0.
  PieceAssignment a;
  a.piece_of.assign(m.size(), NO_PIECE);
  a.piece_of[0] = 0;
  a.piece_of[1] = 1;
  a.piece_of[2] = 0;
  a.piece_of[3] = 1;
  FlatArray<MaskWord> mask(m.size(), 0);
  mask[0] = mask[2] = 1;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"#10=R((#1,#2,#3));", "#10=R((#1,#3));"},
      {"#10=R((#1,#3,#4));", "#10=R((#1,#3));"},
      {"#10=R((#2));", "#10=R(());"},
      {"#10=R((#2 ,#1));", "#10=R(( ,#1));"},
      {"#10=R((#2,#4),#1);", "#10=R((),#1);"},
      {"#2=R(#1);", "#2=R(#1);"},
      {"#10=R('#2',(#2,#1));", "#10=R('#2',(#1));"},
      {"#10=R((#5,#99,#6));", "#10=R((#5,#99));"},
      {"#10=R((#,#2x));", "#10=R((#x));"},
      {"#10=R((#7,#1));", "#10=R((#1));"},
      // Attributes of the record itself are never left out: it keeps its number of attributes.
      {"#10=R(#2,#5,#99,#6,#7);", "#10=R(#2,#5,#99,#6,#7);"},
      {"#10=R(#2,(#1));", "#10=R(#2,(#1));"},
  };
  // The same output string is reused for every case. The equality checks show that each call
  // replaces its contents rather than appending.
  std::string out;
  for (const auto& c : cases) {
    // Worked cases follow. "(#2 ,#1)" becomes "( ,#1)": only the reference text is removed, and
    // its separator stays. "'#2'" inside a quoted string is left alone. "#2=R(#1)" is untouched
    // because references in top-level attributes are never removed.
    rewrite_relation_refs(c.in, 1, m, a, mask, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // is_dropped_ref takes the record's # number, not its index. Unknown #99 and the unassigned
  // property set #5 are kept. The unmarked building #6, #2 from another piece and the relation #7
  // without this bit are dropped. #1, which carries the bit, is kept.
  EXPECT_FALSE(is_dropped_ref(m, a, mask, 99, 1));
  EXPECT_FALSE(is_dropped_ref(m, a, mask, 5, 1));
  EXPECT_TRUE(is_dropped_ref(m, a, mask, 6, 1));
  EXPECT_TRUE(is_dropped_ref(m, a, mask, 2, 1));
  EXPECT_FALSE(is_dropped_ref(m, a, mask, 1, 1));
  EXPECT_TRUE(is_dropped_ref(m, a, mask, 7, 1));
  // Index 6 is #7. Giving it the bit means the relation is written here, so references to it are
  // kept from then on.
  mask[6] = 1;  // the relation is written here after all
  EXPECT_FALSE(is_dropped_ref(m, a, mask, 7, 1));
}

// ---------------------------------------------------------------------------------------------- whole splits

// Checks that a piece file is a complete STEP file whose every reference resolves inside it.
void expect_well_formed(const std::string& text, const std::string& header, const std::string& what) {
  // SCOPED_TRACE adds the file name to every failure raised inside this helper.
  SCOPED_TRACE(what);
  ASSERT_TRUE(text.starts_with(header));
  ASSERT_TRUE(text.ends_with(kTrailer));
  // The body is everything between the copied header and the trailer. It is what gets indexed and
  // checked.
  std::string body = text.substr(header.size(), text.size() - header.size() - kTrailer.size());
  IfcModel m = index_bytes(body, header);
  std::size_t lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  // The number of indexed records must equal the number of newlines. So each record sits on
  // exactly one line and nothing is left between records.
  EXPECT_EQ(m.size(), lines);
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    // Every reference must resolve to a record in the same file. This shows the piece needs
    // nothing from the records it left out.
    for (RefWord w : entity_refs(m, i)) {
      EXPECT_NE(m.resolve(w), kNoEntity) << "#" << ref_id(w) << " in record " << i;
    }
  }
}

TEST(Split, TwoStoreysExactFiles) {
  ScratchDir dir;
  auto input = dir.path() / "m.ifc";
  std::string text = model_text(kTwoStoreys);
  write_text(input, text);
  // The output directory is separate from the input file and does not exist before the split.
  auto out = dir.path() / "m.ifc.floors";
  auto pieces = split_paths(input, out);
  ASSERT_TRUE(pieces.has_value()) << pieces.error();
  // There are three pieces: the two storeys, then the space, which is a root of its own.
  ASSERT_EQ(pieces->size(), 3u);
  const std::string h(kHeader);
  const std::string t(kTrailer);
  // The project, site, building and owner history appear in every piece. They are the shared
  // ancestors and the records those ancestors reference.
  std::string common =
      "#1=IFCPROJECT('p',#9,'P',$,$,$,$,$,$);\n#2=IFCSITE('s',#9,'S',$,$,$,$,$,$,$,$,$,$,$);\n"
      "#3=IFCBUILDING('b',#9,'B',$,$,$,$,$,$,$,$,$);\n#9=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n";
  std::string first =
      h + common +
      "#10=IFCBUILDINGSTOREY('s1',#9,'Level 1',$,$,$,$,$,.ELEMENT.,0.);\n"
      "#20=IFCCARTESIANPOINT((0.,0.,0.));\n#21=IFCLOCALPLACEMENT($,#20);\n"
      "#30=IFCWALL('w1',#9,'W1',$,$,#21,$,$,$);\n#32=IFCOPENINGELEMENT('o',#9,'O',$,$,#21,$,$,$);\n"
      "#33=IFCSPACE('sp',#9,'Room',$,$,$,$,$,$,$,$);\n#34=IFCFURNISHINGELEMENT('f',#9,'Chair',$,$,#21,$,$);\n"
      "#40=IFCPROPERTYSET('ps',#9,'Pset',$,());\n"
      "#50=IFCRELAGGREGATES('a1',#9,$,$,#1,(#2));\n#51=IFCRELAGGREGATES('a2',#9,$,$,#2,(#3));\n"
      "#52=IFCRELAGGREGATES('a3',#9,$,$,#3,(#10));\n#53=IFCRELAGGREGATES('a4',#9,$,$,#10,(#33));\n"
      "#54=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',#9,$,$,(#30),#10);\n"
      "#56=IFCRELCONTAINEDINSPATIALSTRUCTURE('c3',#9,$,$,(#34),#33);\n"
      "#57=IFCRELVOIDSELEMENT('v',#9,$,$,#30,#32);\n"
      "#58=IFCRELDEFINESBYPROPERTIES('d',#9,$,$,(#30),#40);\n"
      "#60=IFCSTYLEDITEM(#20,(),$);\n" +
      t;
  // The storey named It''s decodes to "It's" for the piece name. The apostrophe becomes a hyphen
  // in the file name, checked below.
  std::string second = h + common +
                       "#11=IFCBUILDINGSTOREY('s2',#9,'It''s',$,$,$,$,$,.ELEMENT.,3.);\n"
                       "#20=IFCCARTESIANPOINT((0.,0.,0.));\n#21=IFCLOCALPLACEMENT($,#20);\n"
                       "#31=IFCWALL('w2',#9,'W2',$,$,#21,$,$,$);\n"
                       "#40=IFCPROPERTYSET('ps',#9,'Pset',$,());\n"
                       "#50=IFCRELAGGREGATES('a1',#9,$,$,#1,(#2));\n#51=IFCRELAGGREGATES('a2',#9,$,$,#2,(#3));\n"
                       "#52=IFCRELAGGREGATES('a3',#9,$,$,#3,(#11));\n"
                       "#55=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',#9,$,$,(#31),#11);\n"
                       "#58=IFCRELDEFINESBYPROPERTIES('d',#9,$,$,(#31),#40);\n"
                       "#60=IFCSTYLEDITEM(#20,(),$);\n" +
                       t;
  // The space's own piece: its ancestors with what they need, not the space itself.
  std::string third = h + common +
                      "#10=IFCBUILDINGSTOREY('s1',#9,'Level 1',$,$,$,$,$,.ELEMENT.,0.);\n"
                      "#50=IFCRELAGGREGATES('a1',#9,$,$,#1,(#2));\n#51=IFCRELAGGREGATES('a2',#9,$,$,#2,(#3));\n"
                      // the storey's aggregation of the space and its containment would keep no member here
                      "#52=IFCRELAGGREGATES('a3',#9,$,$,#3,(#10));\n" +
                      t;
  const auto& p = *pieces;
  EXPECT_EQ(p[0].file, "01-Level-1.ifc");
  EXPECT_EQ(p[0].name, "Level 1");
  EXPECT_EQ(p[0].elements, 2u);  // wall and chair; not the opening, the space or the storey
  EXPECT_EQ(p[1].file, "02-It-s.ifc");
  EXPECT_EQ(p[1].name, "It's");
  EXPECT_EQ(p[1].elements, 1u);
  EXPECT_EQ(p[2].file, "03-Room.ifc");
  EXPECT_EQ(p[2].elements, 0u);
  EXPECT_EQ(read_text(out / p[0].file), first);
  EXPECT_EQ(read_text(out / p[1].file), second);
  EXPECT_EQ(read_text(out / p[2].file), third);
  for (const auto& piece : p) {
    // The reported byte count must equal the size on disk. No ".part" file may remain; the
    // ShrunkInput test below shows such a file is left behind when writing fails.
    EXPECT_EQ(piece.bytes, std::filesystem::file_size(out / piece.file));
    EXPECT_FALSE(std::filesystem::exists(out / (piece.file + ".part")));
  }
  // The JSON keys come out in the order file, name, elements, bytes.
  EXPECT_EQ(to_json(p[0]).dump(),
            R"({"file":"01-Level-1.ifc","name":"Level 1","elements":2,"bytes":)" + std::to_string(p[0].bytes) + "}");
}

// With no storey or space to root a piece, the result is an empty list. The output directory,
// including its missing parent "a", is still created: std::filesystem::is_empty throws on a path
// that does not exist.
TEST(Split, NoRootsGivesAnEmptyListAndWritesNothing) {
  ScratchDir dir;
  auto input = dir.path() / "m.ifc";
  write_text(input, model_text("#1=IFCWALL();#2=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#1),#1);"));
  auto out = dir.path() / "a" / "b.floors";
  auto pieces = split_paths(input, out);
  ASSERT_TRUE(pieces.has_value()) << pieces.error();
  EXPECT_TRUE(pieces->empty());
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

// When the input has no DATA section, the header error is returned unchanged as the split's error.
TEST(Split, HeaderErrorsPassThrough) {
  ScratchDir dir;
  auto input = dir.path() / "m.ifc";
  write_text(input, "hello\n");
  auto pieces = split_paths(input, dir.path() / "out");
  ASSERT_FALSE(pieces.has_value());
  EXPECT_EQ(pieces.error(), "not an IFC file (no DATA section)");
}

// A model that shrank after indexing: the writing pass cannot read a record whole.
TEST(Split, ShrunkInputFailsTheWritingPass) {
  ScratchDir dir;
  std::string data =
      "#1=IFCBUILDINGSTOREY('s',$,'L',$);\n#2=IFCWALL();\n#3=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#2),#1);\n";
  // The index is built from the full data before the file is truncated. So it describes records
  // the file on disk no longer holds whole.
  IfcModel m = index_data(data);
  IfcRelations r = collect_relations(m);
  PieceAssignment a = assign_pieces(m, r);
  auto input = dir.path() / "m.ifc";
  std::string full = model_text(data);
  // Only the first ten bytes of record #3 are kept.
  write_text(input, full.substr(0, full.find("#3=") + 10));
  FlatArray<MaskWord> mask(m.size(), 0);
  // This is piece 0 with mask bit 1, its root and the name "L". The name yields the file 01-L.ifc
  // checked below.
  std::vector<BatchPiece> batch{{0, 1, a.root_list[0], "L"}};
  mark_ifc_pieces(m, r, a, batch, mask);
  std::vector<std::uint32_t> elements{1};
  auto res = write_ifc_pieces(open_model(input).fd(), open_out(dir.path()).fd(), m, a, batch, mask, elements);
  ASSERT_FALSE(res.has_value());
  // The writing pass reports the premature end of input as kUnexpectedEof. It leaves the partly
  // written ".part" file in place.
  EXPECT_EQ(res.error(), kUnexpectedEof);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "01-L.ifc.part"));
}

// Records one newline apart are written as one stretch; any other separator still gives one record a line.
TEST(Split, EachRecordOnItsOwnLineWhateverTheSeparator) {
  // The records are joined by "\r\n", by nothing, by a space, and by a space plus newline. Every
  // record must still come out on a line of its own ending in "\n".
  ScratchDir dir;
  const std::string storey = "#1=IFCBUILDINGSTOREY('s',$,'L1',$,$,$,$,$,.ELEMENT.,0.);";
  const std::string wall = "#2=IFCWALL('w',$,'W',$,$,#6,$,$,$);";
  const std::string other = "#3=IFCWALL('x',$,'X',$,$,$,$,$,$);";
  const std::string rel = "#4=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#2,#3),#1);";
  const std::string point = "#5=IFCCARTESIANPOINT((0.,0.));";
  const std::string place = "#6=IFCLOCALPLACEMENT($,#5);";
  const std::string unused = "#7=IFCCARTESIANPOINT((1.,1.));";
  auto input = dir.path() / "m.ifc";
  // #7 is referenced by nothing in the piece, so it is missing from the expected output. The
  // placement #6, written after it, is kept because the wall references it.
  write_text(input, model_text(storey + "\r\n" + wall + other + " " + rel + " \n" + point + "\n" + unused + "\n" +
                               place + "\n"));
  auto pieces = split_paths(input, dir.path() / "o");
  ASSERT_TRUE(pieces.has_value()) << pieces.error();
  ASSERT_EQ(pieces->size(), 1u);
  EXPECT_EQ(read_text(dir.path() / "o" / (*pieces)[0].file), std::string(kHeader) + storey + "\n" + wall + "\n" +
                                                                 other + "\n" + rel + "\n" + point + "\n" + place +
                                                                 "\n" + std::string(kTrailer));
}

// Generated bundles a generated model's text with its index, relations and piece assignment, so
// tests can mark and write without splitting from disk.
struct Generated {
  std::string text;
  IfcModel model;
  IfcRelations rel;
  PieceAssignment asg;
};

Generated generated(const ifcgen::GenParams& p) {
  Generated g;
  g.text = ifcgen::generate_model_text(p);
  // data_at is the position just after "DATA;\n", which is six bytes long. The body is indexed
  // from there, and the text before it is passed as the header.
  std::size_t data_at = g.text.find("DATA;\n") + 6;
  g.model = index_bytes(std::string_view(g.text).substr(data_at), g.text.substr(0, data_at));
  g.rel = collect_relations(g.model);
  g.asg = assign_pieces(g.model, g.rel);
  return g;
}

// Marking a batch at once gives each piece exactly the marks it gets alone.
TEST(Marking, BatchEqualsOnePieceAtATime) {
  ifcgen::GenParams p;
  p.storeys = 5;
  p.spaces_per_storey = 3;
  p.walls_per_storey = 6;
  Generated g = generated(p);
  // The roots are five storeys plus 5 × 3 = 15 spaces, 20 in all.
  ASSERT_EQ(g.asg.root_list.size(), 5u + 15u);
  FlatArray<MaskWord> batch_mask(g.model.size(), 0);
  std::vector<BatchPiece> batch;
  for (std::uint32_t k = 0; k < g.asg.root_list.size(); ++k)
    batch.push_back({k, MaskWord{1} << k, g.asg.root_list[k], {}});
  mark_ifc_pieces(g.model, g.rel, g.asg, batch, batch_mask);
  for (std::uint32_t k = 0; k < g.asg.root_list.size(); ++k) {
    FlatArray<MaskWord> one(g.model.size(), 0);
    // Marking piece k alone with the value 4 sets bit 2, which the comparison shifts back out to
    // set against bit k of the batch mask.
    mark_ifc_piece(g.model, g.rel, g.asg, k, 4, one);
    for (std::size_t i = 0; i < g.model.size(); ++i) {
      ASSERT_EQ((batch_mask[i] >> k) & 1, (one[i] >> 2) & 1) << "piece " << k << " entity " << i;
    }
  }
  std::vector<std::uint32_t> counts;
  // The storeys come first in root_list, so indices 0 to 4 are the five storeys counted here.
  for (std::uint32_t k = 0; k < 5; ++k) counts.push_back(count_piece_elements(g.asg, g.model, k, g.asg.root_list[k]));
  // Per storey: 6 walls, a stair with two flights, 3 spaces' furniture (2 each); openings and spaces excluded.
  EXPECT_EQ(counts, std::vector<std::uint32_t>(5, 6 + 3 + 6));
}

// Marked on several threads, every entity gets the same marks as in one pass in order; also for a model whose
// odd links (a relation that a piece owns, a styled item of a styled item) keep the marking in order.
TEST(Marking, ThreadsGiveTheSameMarks) {
  ifcgen::GenParams p;
  p.storeys = 6;
  p.spaces_per_storey = 4;
  p.walls_per_storey = 7;
  p.shared_list_chars = 100;
  p.quirks = true;
  // The quirks and the shared-list length change the generated text. The records inserted next add
  // links that the marking must follow in order.
  std::string odd = ifcgen::generate_model_text(p);
  // A storey containing a relation record, and a styled item styling another one.
  std::size_t end = odd.rfind("ENDSEC;");
  // The inserted records go just before the last ENDSEC, so they lie inside the DATA section.
  // #900003 is written before the styled item it styles.
  odd.insert(end,
             "#900001=IFCRELCONNECTSELEMENTS('x',$,$,$,$,#25,#26);\n"
             "#900002=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#900001),#25);\n"
             "#900003=IFCSTYLEDITEM(#900004,(),$);\n#900004=IFCSTYLEDITEM(#27,(),$);\n");
  for (const std::string& text : {ifcgen::generate_model_text(p), odd}) {
    Generated g;
    std::size_t data_at = text.find("DATA;\n") + 6;
    g.model = index_bytes(std::string_view(text).substr(data_at), text.substr(0, data_at));
    g.rel = collect_relations(g.model);
    g.asg = assign_pieces(g.model, g.rel);
    // There are 31 roots: one more than the six storeys and their 24 spaces.
    ASSERT_EQ(g.asg.root_list.size(), 6u * 5u + 1u);
    std::vector<BatchPiece> batch;
    for (std::uint32_t k = 0; k < g.asg.root_list.size(); ++k)
      batch.push_back({k, MaskWord{1} << k, g.asg.root_list[k], {}});
    FlatArray<MaskWord> in_order(g.model.size(), 0), threaded(g.model.size(), 0);
    // The last argument is the thread count. One thread gives the reference marks that four
    // threads must match entity by entity.
    mark_ifc_pieces(g.model, g.rel, g.asg, batch, in_order, 1);
    mark_ifc_pieces(g.model, g.rel, g.asg, batch, threaded, 4);
    std::size_t marked = 0;
    for (std::size_t i = 0; i < g.model.size(); ++i) {
      ASSERT_EQ(threaded[i], in_order[i]) << "entity " << i;
      marked += std::popcount(in_order[i]);
    }
    EXPECT_GT(marked, g.model.size());  // records shared by pieces carry several bits
  }
}

// Batches of a few pieces each, marked on several threads with the split's plan (which passes over relations
// whose references carry none of the batch's bits), get the marks of one pass in order; batches of spaces alone
// reach the storeys and the building only as the spaces' ancestors.
TEST(Marking, PlannedBatchesGiveTheSameMarks) {
  ifcgen::GenParams p;
  p.storeys = 6;
  p.spaces_per_storey = 4;
  p.walls_per_storey = 7;
  p.quirks = true;
  Generated g = generated(p);
  ASSERT_EQ(g.asg.root_list.size(), 6u * 5u + 1u);
  // The plan is built once for four threads. Asserting in_parallel makes sure the planned parallel
  // path is actually taken.
  const MarkPlan plan = plan_marking(g.model, g.rel, g.asg, 4);
  ASSERT_TRUE(plan.in_parallel);
  // The roots are taken in batches of five. Bits start again at 0 in each batch, so every batch
  // uses the same low bits.
  for (std::uint32_t first = 0; first < g.asg.root_list.size(); first += 5) {
    std::vector<BatchPiece> batch;
    for (std::uint32_t k = first; k < std::min<std::size_t>(first + 5, g.asg.root_list.size()); ++k)
      batch.push_back({k, MaskWord{1} << (k - first), g.asg.root_list[k], {}});
    FlatArray<MaskWord> in_order(g.model.size(), 0), planned(g.model.size(), 0);
    mark_ifc_pieces(g.model, g.rel, g.asg, batch, in_order, 1);
    mark_ifc_pieces(g.model, g.rel, g.asg, batch, planned, 4, &plan);
    std::size_t relations = 0;
    for (std::size_t i = 0; i < g.model.size(); ++i) {
      ASSERT_EQ(planned[i], in_order[i]) << "batch from " << first << ", entity " << i;
      // This counts marked relation records. Each batch must mark at least one, so the plan's
      // skipping of relations is exercised.
      if (in_order[i] != 0 && (g.model.flags_of(static_cast<std::uint32_t>(i)) & kRelationType)) ++relations;
    }
    EXPECT_GT(relations, 0u) << "batch from " << first;
  }
}

// A hundred storeys: several batches, names past 99, every file well formed and complete.
TEST(Split, GeneratedModelInManyBatches) {
  ScratchDir dir;
  ifcgen::GenParams p;
  p.storeys = 100;
  // With no spaces, each storey is the only root of its piece, giving 100 pieces. That is more
  // than one batch.
  p.spaces_per_storey = 0;
  p.walls_per_storey = 2;
  std::string text = ifcgen::generate_model_text(p);
  auto input = dir.path() / "big.ifc";
  write_text(input, text);
  auto out = dir.path() / "big.ifc.floors";
  auto pieces = split_paths(input, out);
  ASSERT_TRUE(pieces.has_value()) << pieces.error();
  ASSERT_EQ(pieces->size(), 100u);
  EXPECT_EQ((*pieces)[0].file, "01-Level-1.ifc");
  EXPECT_EQ((*pieces)[99].file, "100-Level-100.ifc");
  std::string header = text.substr(0, text.find("DATA;\n") + 6);
  std::size_t count = 0;
  // Counting the directory entries shows the split leaves exactly one file per piece, with no
  // ".part" or other files.
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 100u);
  for (std::size_t k = 0; k < pieces->size(); ++k) {
    const auto& piece = (*pieces)[k];
    std::string body = read_text(out / piece.file);
    expect_well_formed(body, header, piece.file);
    EXPECT_EQ(piece.elements, 2u + 3u) << piece.file;  // two walls, a stair and its flights
    // The closing quote keeps 'Level 1' from matching inside 'Level 10'. The second check shows
    // the next storey's name does not leak into this piece.
    EXPECT_NE(body.find("'Level " + std::to_string(k + 1) + "'"), std::string::npos);
    EXPECT_EQ(body.find("'Level " + std::to_string(k + 2) + "'"), std::string::npos);
  }
  // A second split gives the same files.
  auto again = split_paths(input, dir.path() / "again");
  ASSERT_TRUE(again.has_value());
  for (const auto& piece : *again) EXPECT_EQ(read_text(dir.path() / "again" / piece.file), read_text(out / piece.file));
}

TEST(Split, GeneratedModelWithSpacesIsWellFormed) {
  ScratchDir dir;
  ifcgen::GenParams p;
  p.storeys = 3;
  p.spaces_per_storey = 12;  // 3 + 36 pieces: two batches
  p.walls_per_storey = 5;
  std::string text = ifcgen::generate_model_text(p);
  auto input = dir.path() / "m.ifc";
  write_text(input, text);
  auto pieces = split_paths(input, dir.path() / "o");
  ASSERT_TRUE(pieces.has_value()) << pieces.error();
  ASSERT_EQ(pieces->size(), 39u);
  std::string header = text.substr(0, text.find("DATA;\n") + 6);
  for (const auto& piece : *pieces) expect_well_formed(read_text(dir.path() / "o" / piece.file), header, piece.file);
  // Index 3 is the first space, after the three storeys. Like the space piece in the two-storey
  // test, it counts no elements.
  EXPECT_EQ((*pieces)[3].file, "04-Room-1-1.ifc");
  EXPECT_EQ((*pieces)[3].elements, 0u);
}

// The writing pass gives the same files whatever its read buffer: records cut by a refill included.
TEST(Split, WritingPassIndependentOfTheReadBuffer) {
  ScratchDir dir;
  ifcgen::GenParams p;
  p.storeys = 3;
  p.spaces_per_storey = 2;
  p.walls_per_storey = 4;
  Generated g = generated(p);
  auto input = dir.path() / "m.ifc";
  write_text(input, g.text);
  FlatArray<MaskWord> mask(g.model.size(), 0);
  std::vector<BatchPiece> batch;
  for (std::uint32_t k = 0; k < g.asg.root_list.size(); ++k) {
    // Every root goes in one batch with its own bit k and the name "p" followed by k.
    batch.push_back({k, MaskWord{1} << k, g.asg.root_list[k], "p" + std::to_string(k)});
  }
  mark_ifc_pieces(g.model, g.rel, g.asg, batch, mask);
  // elements holds one count per batch piece. The same vector is passed to every write.
  std::vector<std::uint32_t> elements(batch.size(), 0);
  auto written = [&](std::size_t buffer) {
    // Each buffer size writes into its own directory, so files from one run cannot satisfy
    // another.
    auto out = dir.path() / ("o" + std::to_string(buffer));
    auto res =
        write_ifc_pieces(open_model(input).fd(), open_out(out).fd(), g.model, g.asg, batch, mask, elements, buffer);
    EXPECT_TRUE(res.has_value()) << res.error();
    std::vector<std::string> files;
    if (res) {
      for (const auto& piece : *res) files.push_back(read_text(out / piece.file));
    }
    return files;
  };
  // The default buffer gives the reference files. Buffers as small as one byte must reproduce them
  // even when records are cut by a refill.
  const auto expected = written(kReadBuffer);
  ASSERT_EQ(expected.size(), 3u + 6u);
  // The first three pieces are the storeys. Checking that they hold walls keeps the comparison
  // from passing on files with no elements.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NE(expected[k].find("IFCWALL"), std::string::npos);  // storeys
  for (std::size_t buffer : {1u, 7u, 100u, 4096u}) {
    SCOPED_TRACE(buffer);
    EXPECT_EQ(written(buffer), expected);
  }
}

}  // namespace
}  // namespace qel::ifcsplit
