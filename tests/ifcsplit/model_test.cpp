// Header reading, the record lexer, relations and piece assignment.
#include "ifcsplit/model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.hpp"
#include "ifcsplit_gen.hpp"

namespace qel::ifcsplit {
namespace {

using namespace testing;

// ---------------------------------------------------------------------------------------------- header

struct HeaderCase {
  const char* what;
  std::string file;
  std::optional<std::string> error;  // none: accepted
  std::size_t header_len = 0;        // when accepted
};

std::vector<HeaderCase> header_cases() {
  std::string pre = "ISO-10303-21;\nHEADER;\nENDSEC;\n";
  std::vector<HeaderCase> v;
  v.push_back({"data; between spaces", pre + "  data;  \n#1=A();\n", {}, pre.size() + 10});
  v.push_back({"mixed case Data;", pre + "Data;\n", {}, pre.size() + 6});
  v.push_back({"ENDSEC; DATA; on one line", "ISO-10303-21;\nHEADER;\nENDSEC; DATA;\n#1=A();", {}, 36});
  v.push_back({"CRLF line ends", "ISO-10303-21;\r\nDATA;\r\n#1=A();", {}, 22});
  v.push_back({"DATA; at the end of the file without LF", pre + "DATA;", {}, pre.size() + 5});
  v.push_back({"DATA; followed by a record", pre + "DATA; #1=A();\n#2=B();\n", "not an IFC file (no DATA section)"});
  v.push_back({"leading blank lines and spaces", "\n  \n   ISO-10303-21;\nDATA;\n", {}, 27});
  v.push_back({"byte-order mark, kept in the header", "\xEF\xBB\xBFISO-10303-21;\nDATA;\n#1=A();", {}, 23});
  v.push_back({"byte-order mark before blank lines", "\xEF\xBB\xBF\n ISO-10303-21;\nDATA;\n", {}, 25});
  v.push_back({"CR line ends", "ISO-10303-21;\rHEADER;\rENDSEC;\rDATA;\r#1=A();\r", {}, 36});
  v.push_back({"CR, then CR LF, then LF", "ISO-10303-21;\rHEADER;\r\nENDSEC;\nDATA;\r#1=A();", {}, 37});
  v.push_back({"a byte-order mark, then text", "\xEF\xBB\xBFHELLO;\nDATA;\n", "not an IFC file"});
  v.push_back({"not a STEP file", "HELLO;\nDATA;\n", "not an IFC file"});
  v.push_back({"empty file", "", "not an IFC file (no DATA section)"});
  v.push_back({"no DATA line", pre + "#1=A();\n", "not an IFC file (no DATA section)"});
  // 1 MiB exactly, including the DATA; line, and one byte more.
  std::string start = "ISO-10303-21;\n";
  std::string data = "DATA;\n";
  std::string filler((1u << 20) - start.size() - data.size() - 1, 'x');
  v.push_back({"header of exactly 1 MiB", start + filler + "\n" + data + "#1=A();", {}, 1u << 20});
  v.push_back({"header one byte over 1 MiB", start + filler + "y\n" + data, "not an IFC file (header too long)"});
  v.push_back(
      {"a line that never ends, past 1 MiB", start + std::string(3u << 20, 'z'), "not an IFC file (header too long)"});
  return v;
}

TEST(StepHeader, Cases) {
  ScratchDir dir;
  for (const auto& c : header_cases()) {
    SCOPED_TRACE(c.what);
    auto path = dir.path() / "m.ifc";
    write_text(path, c.file);
    auto head = read_step_header(open_model(path).fd());
    if (c.error) {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error(), *c.error);
    } else {
      ASSERT_TRUE(head.has_value()) << head.error();
      EXPECT_EQ(head->header, c.file.substr(0, c.header_len));
    }
  }
}

TEST(StepHeader, MissingFileIsAnOsError) {
  ScratchDir dir;
  auto file = FileHandle::open_read(dir.path() / "none.ifc");
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("(os error 2)"), std::string::npos) << file.error();
}

// The reader goes on after the header: offsets are file offsets, also across the 8 MiB buffer boundary.
TEST(StepHeader, IndexContinuesWithFileOffsets) {
  ScratchDir dir;
  std::string text = std::string(kHeader);
  std::string big = "#1=IFCTEXT('" + std::string((8u << 20) + 100, 'q') + "');\n";
  text += big + "#2=IFCWALL(#1);\n";
  auto path = dir.path() / "m.ifc";
  write_text(path, text);
  auto head = read_step_header(open_model(path).fd());
  ASSERT_TRUE(head.has_value());
  auto model = index_entities(std::move(head->reader), std::move(head->header));
  ASSERT_TRUE(model.has_value());
  ASSERT_EQ(model->size(), 2u);
  EXPECT_EQ(model->header, kHeader);
  EXPECT_EQ(model->entities[0].offset, kHeader.size());
  EXPECT_EQ(model->entities[0].len, big.size() - 1);
  EXPECT_EQ(model->entities[1].offset, text.find("#2="));
  EXPECT_EQ(model->entities[1].len, 15u);
}

// ---------------------------------------------------------------------------------------------- lexer

struct Rec {
  std::uint32_t id;
  std::string type;
  std::vector<RefWord> refs;
};

constexpr RefWord L(std::uint32_t id) { return id | kListRefBit; }

struct LexCase {
  const char* what;
  std::string data;
  std::vector<Rec> records;
};

std::vector<LexCase> lex_cases() {
  return {
      {"the wall record", "#12 = IFCWALL ( 'a''b', #5 , ( #6 , #7 ) ) ;", {{12, "IFCWALL", {5, L(6), L(7)}}}},
      {"lower and mixed case types", "#1=ifcWall();#2=IfcSlab();", {{1, "IFCWALL", {}}, {2, "IFCSLAB", {}}}},
      {"# and ; in strings", "#1=A('#2;(',#3);#4=B('');", {{1, "A", {3}}, {4, "B", {}}}},
      {"apostrophes doubled around ;", "#1=A('it''s;');#2=B();", {{1, "A", {}}, {2, "B", {}}}},
      {"comment outside a record defines nothing", "/* #1=IFCWALL(#2); */#3=Y(#4);", {{3, "Y", {4}}}},
      {"comment with stars", "/** * / **/#1=A();", {{1, "A", {}}}},
      {"a slash alone is no comment", "/#1=A();", {{1, "A", {}}}},
      {"comment bytes inside a body are ordinary", "#1=X(/* #2 */);", {{1, "X", {2}}}},
      {"; inside parentheses does not end", "#1=A((;),#2);", {{1, "A", {2}}}},
      {"#= drops the record", "#=X(#1);#2=Y();", {{2, "Y", {}}}},
      {"id then letter drops the record", "#5A=X();#6=Y();", {{6, "Y", {}}}},
      {"blanks between id digits", "#1 2\t=A();", {{12, "A", {}}}},
      {"id 0 is indexed, references to 0 are not stored", "#0=X(#0,#1);#1=Z();", {{0, "X", {1}}, {1, "Z", {}}}},
      {"id saturates", "#4294967296=A();#99999999999=B();", {{4294967295u, "A", {}}, {4294967295u, "B", {}}}},
      {"references of 2^31 and more are not stored",
       "#1=A(#2147483647,#2147483648,#99999999999,#);",
       {{1, "A", {2147483647u}}}},
      {"depth after the list closed", "#1=A() #4 (#5,(#6));", {{1, "A", {4, 5, L(6)}}}},
      {"unbalanced ) only lowers the depth", "#1=A()));#2=B(#3);", {{1, "A", {}}, {2, "B", {3}}}},
      {"blanks inside the type name", "#1= IFC WALL\n(#2);", {{1, "IFCWALL", {2}}}},
      {"reference followed directly by ;", "#1=A(#2);", {{1, "A", {2}}}},
      {"nested lists", "#1=A(((#2)),#3);", {{1, "A", {L(2), 3}}}},
      {"reference then apostrophe", "#1=A(#2'x;');", {{1, "A", {2}}}},
      // Long enough that the lexer reads ahead in blocks (8 and 16 bytes) instead of byte by byte.
      {"ids and references of eight digits and more",
       "#12345678=A(#00000012,#12345678,#123456789,#4294967296,(#87654321)) /* room to read ahead */;",
       {{12345678, "A", {12, 12345678, 123456789, L(87654321)}}}},
      {"long, lower-case and blank-broken type names",
       "#1=IfcRelContainedInSpatialStructure(#2);#2=ifcbuilding Storey\t(#1);#3=IFCCARTESIANPOINT((0.,0.));",
       {{1, "IFCRELCONTAINEDINSPATIALSTRUCTURE", {2}}, {2, "IFCBUILDINGSTOREY", {1}}, {3, "IFCCARTESIANPOINT", {}}}},
      {"bytes past 0x7F next to digits",
       "#7\xFA=X();#8=Y(#5\xFF,#6\x80);#9=Z('\xFA\xFF');#10=W();",
       {{8, "Y", {5, 6}}, {9, "Z", {}}, {10, "W", {}}}},
      {"brackets and ; close together", "#1=A((((((#2)))),(;)),#3);#4=B();", {{1, "A", {L(2), 3}}, {4, "B", {}}}},
  };
}

void expect_records(const IfcModel& m, const std::vector<Rec>& want) {
  ASSERT_EQ(m.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.type_name_of(static_cast<std::uint32_t>(i)), want[i].type);
    auto refs = entity_refs(m, static_cast<std::uint32_t>(i));
    EXPECT_EQ(std::vector<RefWord>(refs.begin(), refs.end()), want[i].refs);
  }
  // Each id reaches the last record carrying it.
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::size_t last = i;
    for (std::size_t j = i + 1; j < want.size(); ++j)
      if (want[j].id == want[i].id) last = j;
    EXPECT_EQ(m.ids.find(want[i].id), last) << "id " << want[i].id;
  }
}

TEST(Lexer, Cases) {
  for (const auto& c : lex_cases()) {
    SCOPED_TRACE(c.what);
    IfcModel m = index_data(c.data);
    expect_records(m, c.records);
    // Offsets and lengths cover "#" through ";".
    for (std::size_t i = 0; i < m.size(); ++i) {
      const auto& e = m.entities[i];
      std::string_view rec = std::string_view(c.data).substr(e.offset - kHeader.size(), e.len);
      EXPECT_EQ(rec.front(), '#');
      EXPECT_EQ(rec.back(), ';');
    }
  }
}

TEST(Lexer, WallRecordSpan) {
  std::string rec = "#12 = IFCWALL ( 'a''b', #5 , ( #6 , #7 ) ) ;";
  IfcModel m = index_data("\n" + rec + "\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.entities[0].offset, kHeader.size() + 1);
  EXPECT_EQ(m.entities[0].len, rec.size());
  EXPECT_EQ(m.ids.find(12), 0u);
}

void expect_same_index(const IfcModel& m, const IfcModel& whole) {
  ASSERT_EQ(m.size(), whole.size());
  ASSERT_EQ(m.refs.size(), whole.refs.size());
  EXPECT_EQ(m.type_names, whole.type_names);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const EntityRec &a = m.entities[i], &b = whole.entities[i];
    ASSERT_EQ(std::tie(a.offset, a.len, a.ref_start, a.ref_count, a.type_index),
              std::tie(b.offset, b.len, b.ref_start, b.ref_count, b.type_index))
        << "entity " << i;
  }
  for (std::size_t i = 0; i < whole.refs.size(); ++i) ASSERT_EQ(m.refs[i], whole.refs[i]) << "ref " << i;
  EXPECT_EQ(m.ids.size(), whole.ids.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    std::uint32_t id = static_cast<std::uint32_t>(i);  // probe ids across the range in use
    EXPECT_EQ(m.ids.find(id), whole.ids.find(id));
  }
}

// The data is lexed in chunks on several cores; chunks that begin inside a record, a string or a comment
// must give the index of one pass all the same, wherever the cuts fall.
TEST(Lexer, SameIndexWhereverTheChunksAreCut) {
  std::string data;
  for (const auto& c : lex_cases()) data += c.data + "\n";
  // Long strings and comments that hold whole records: a chunk lexed from inside them is wrong at first.
  data += "#900=IFCLABEL('" + std::string(300, ';') + "#901=IFCWALL(#1);''',#2);\n";
  data += "/* #902=IFCWALL(#1); ' ; */ #903=B(#900);\n";
  data += "#904=IFCWALL('x'\n,#903, (#1,\r\n#2)) ;" + std::string(70, 'a') + ";#905=C();\n";
  ifcgen::GenParams p;
  p.storeys = 2;
  p.walls_per_storey = 3;
  p.quirks = true;
  std::string gen = ifcgen::generate_model_text(p);
  data += gen.substr(gen.find("DATA;\n") + 6);
  data += "#906=A(#1,'unfinished";
  const IfcModel whole = index_bytes(data, std::string(kHeader), data.size() + 1);
  ASSERT_GT(whole.size(), 100u);
  for (std::size_t chunk : {1u, 2u, 3u, 5u, 7u, 13u, 64u, 300u, 4096u}) {
    SCOPED_TRACE(chunk);
    expect_same_index(index_bytes(data, std::string(kHeader), chunk), whole);
    // The chunks lexed side by side write into the shared arrays.
    expect_same_index(index_bytes(data, std::string(kHeader), chunk, 4), whole);
  }
  // And from a file, each chunk read on its own.
  ScratchDir dir;
  auto path = dir.path() / "m.ifc";
  write_text(path, std::string(kHeader) + data);
  auto head = read_step_header(open_model(path).fd());
  ASSERT_TRUE(head.has_value()) << head.error();
  auto m = index_entities(std::move(head->reader), std::move(head->header), 11);
  ASSERT_TRUE(m.has_value()) << m.error();
  expect_same_index(*m, whole);
}

TEST(Lexer, UnfinishedRecordIsDroppedButItsReferencesStay) {
  IfcModel m = index_data("#1=A(#2);#3=B(#4,#5");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.entities[0].ref_count, 1u);
  EXPECT_EQ(m.refs.size(), 2u);  // #4 stays; #5 never ended
  EXPECT_EQ(m.ids.find(3), kNoEntity);
}

TEST(Lexer, TypeNamesCutAt64BytesAndListedOnce) {
  std::string longname(70, 'a');
  IfcModel m = index_data("#1=" + longname + "();#2=B();#3=" + longname + "X();#4=b();");
  ASSERT_EQ(m.type_names.size(), 2u);
  EXPECT_EQ(m.type_names[0], std::string(64, 'A'));
  EXPECT_EQ(m.type_names[1], "B");
  EXPECT_EQ(m.entities[2].type_index, 0);
  EXPECT_EQ(m.entities[3].type_index, 1);
}

TEST(Lexer, DuplicateIdsReachTheLaterRecord) {
  IfcModel m = index_data("#1=A();#1=B();#2=C(#1);");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.resolve(entity_refs(m, 2)[0]), 1u);
}

TEST(Lexer, SparseHugeIdsResolve) {
  IfcModel m = index_data("#4000000000=A();#2147483647=B();#7=C(#2147483647,#8);");
  EXPECT_EQ(m.ids.find(4000000000u), 0u);
  EXPECT_EQ(m.resolve(entity_refs(m, 2)[0]), 1u);
  EXPECT_EQ(m.resolve(entity_refs(m, 2)[1]), kNoEntity);
}

// Ids close together: duplicates keep the last, gaps and both ends of the range resolve to nothing.
TEST(IdMap, DenseIds) {
  std::vector<std::uint32_t> ids{5, 7, 5, 100, 0xFFFFFFF0u};
  IdMap sparse;
  sparse.build(ids);
  ids.pop_back();
  IdMap dense;
  dense.build(ids);
  for (const IdMap* map : {&dense, &sparse}) {
    EXPECT_EQ(map->find(5), 2u);
    EXPECT_EQ(map->find(7), 1u);
    EXPECT_EQ(map->find(100), 3u);
    for (std::uint32_t none : {0u, 4u, 6u, 99u, 101u, 0xFFFFFFFFu}) EXPECT_EQ(map->find(none), kNoEntity) << none;
  }
  EXPECT_EQ(dense.size(), 3u);
  EXPECT_EQ(sparse.find(0xFFFFFFF0u), 4u);
}

// Ids that count up by one from the first record need no table; either end of the run and past it resolve right,
// also at the top of the id range, and one repeat anywhere falls back to a table with the same answers.
TEST(IdMap, CountingIds) {
  for (std::uint32_t first : {1u, 40u, 0xFFFFFFFCu}) {
    SCOPED_TRACE(first);
    std::vector<std::uint32_t> ids{first, first + 1, first + 2, first + 3};
    IdMap map;
    map.build(ids);
    EXPECT_EQ(map.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(map.find(first + i), i);
    EXPECT_EQ(map.find(first - 1), kNoEntity);
    if (first + 4 != 0) {
      EXPECT_EQ(map.find(first + 4), kNoEntity);
    }
    EXPECT_EQ(map.find(0), kNoEntity);
    ids.push_back(first + 1);  // a later record with an id already used
    map.build(ids);
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.find(first + 1), 4u);
    EXPECT_EQ(map.find(first + 3), 3u);
  }
}

// Ids chosen to crowd one stretch of the table under its plain modulo (and under a fixed multiplicative hash):
// every lookup, found or not, still visits only a few slots, and in every form of the table the answers agree.
TEST(IdMap, CrowdingIdsKeepLookupsShort) {
  std::vector<std::uint32_t> ids = ifcgen::crowding_ids(100000);
  const std::uint32_t twin = ids.back();
  ids.back() = ids[7];  // a later record with an id already used
  IdMap hashed, sorted;
  hashed.build(ids);
  sorted.build(ids, false);
  EXPECT_EQ(hashed.form(), IdMap::Form::Seeded);
  EXPECT_EQ(sorted.form(), IdMap::Form::Sorted);
  std::size_t worst_hashed = 0, worst_sorted = 0, probes = 0;
  auto look = [&](std::uint32_t id, std::uint32_t want) {
    EXPECT_EQ(hashed.find_counting_probes(id, probes), want) << id;
    worst_hashed = std::max(worst_hashed, probes);
    EXPECT_EQ(sorted.find_counting_probes(id, probes), want) << id;
    worst_sorted = std::max(worst_sorted, probes);
  };
  for (std::uint32_t i = 0; i + 1 < ids.size(); ++i)
    look(ids[i], i == 7 ? static_cast<std::uint32_t>(ids.size() - 1) : i);
  // Ids that no record carries, on the crowded stretch of the plain table.
  std::vector<std::uint32_t> carried(ids);
  std::sort(carried.begin(), carried.end());
  const std::uint32_t cap = 100000 + 100000 / 4 + 1;
  look(twin, kNoEntity);
  for (std::uint32_t k = 1; k < 2000; ++k) {
    if (!std::binary_search(carried.begin(), carried.end(), k * cap + 1)) look(k * cap + 1, kNoEntity);
  }
  EXPECT_EQ(hashed.size(), 99999u);
  EXPECT_EQ(sorted.size(), 99999u);
  EXPECT_LE(worst_hashed, IdMap::kProbeBound + 1u);
  EXPECT_LE(worst_hashed, 64u);  // a seeded hash in a half-empty table: a crowd is as good as impossible
  EXPECT_LE(worst_sorted, 18u);  // halving 100,001 entries
  // The same ids in a model resolve alike.
  IfcModel m = index_data("#" + std::to_string(ids[0]) + "=A(#" + std::to_string(ids[1]) + ");#" +
                          std::to_string(ids[1]) + "=B();");
  EXPECT_EQ(m.resolve(entity_refs(m, 0)[0]), 1u);
}

// Ids that count up by one are not stored while they do; cut into chunks anywhere, a run that breaks inside a
// chunk, at a chunk's start or only across chunks must resolve as one pass over the whole.
TEST(IdMap, CountingIdsCutIntoChunks) {
  auto records = [](std::uint32_t from, std::uint32_t to) {
    std::string d;
    for (std::uint32_t id = from; id < to; ++id)
      d += "#" + std::to_string(id) + "=IFCX(#" + std::to_string(id + 1) + ");\n";
    return d;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"counting throughout", records(10, 90)},
      {"a jump", records(10, 50) + records(200, 240)},
      {"a step back", records(10, 50) + records(49, 60)},
      {"a repeat at the end", records(10, 50) + records(20, 21)},
      {"one record", records(7, 8)},
      {"the top of the range", records(0xFFFFFFF0u, 0xFFFFFFFFu)},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    const IfcModel whole = index_bytes(data, std::string(kHeader), data.size() + 1);
    for (std::size_t chunk : {1u, 7u, 13u, 29u, 64u, 300u}) {
      SCOPED_TRACE(chunk);
      for (unsigned threads : {1u, 4u}) {
        IfcModel m = index_bytes(data, std::string(kHeader), chunk, threads);
        ASSERT_EQ(m.size(), whole.size());
        EXPECT_EQ(m.ids.size(), whole.ids.size());
        for (std::uint32_t id = 0; id < 300; ++id) ASSERT_EQ(m.ids.find(id), whole.ids.find(id)) << id;
        for (std::uint32_t id = 0xFFFFFFEEu; id != 0; ++id) ASSERT_EQ(m.ids.find(id), whole.ids.find(id)) << id;
      }
    }
    // The single pass agrees with the ids as written: each reaches the last record carrying it.
    std::vector<std::uint32_t> ids;
    for (std::size_t at = 0; at < data.size(); at = data.find('\n', at) + 1) {
      ids.push_back(static_cast<std::uint32_t>(std::stoul(data.substr(at + 1))));
    }
    ASSERT_EQ(ids.size(), whole.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::size_t last = i;
      for (std::size_t j = i + 1; j < ids.size(); ++j)
        if (ids[j] == ids[i]) last = j;
      EXPECT_EQ(whole.ids.find(ids[i]), last);
    }
  }
}

// Tables of millions of slots are filled on all cores before the ids go in; built twice, the second holds only its
// own ids.
TEST(IdMap, LargeTables) {
  const std::uint32_t n = 3u << 20;
  for (std::uint32_t stride : {2u, 7919u}) {  // a direct table, then open addressing
    SCOPED_TRACE(stride);
    std::vector<std::uint32_t> ids(n);
    for (std::uint32_t i = 0; i < n; ++i) ids[i] = 5 + i * stride;
    IdMap map;
    map.build(ids);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(map.find(5 + i * stride), i);
    EXPECT_EQ(map.find(6), kNoEntity);
    for (std::uint32_t i = 0; i < n; ++i) ids[i] = 9 + i * stride;
    map.build(ids);
    EXPECT_EQ(map.size(), n);
    EXPECT_EQ(map.find(5), kNoEntity);
    for (std::uint32_t i = 0; i < n; i += 997) ASSERT_EQ(map.find(9 + i * stride), i);
  }
}

// Ids that all collide under the plain modulo slot still resolve.
TEST(IdMap, CollidingIdsStillResolve) {
  std::vector<std::uint32_t> ids;
  const std::uint32_t n = 3000;
  const std::uint32_t cap = n + n / 4 + 1;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(i * cap + 5);
  IdMap map;
  map.build(ids);
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(map.find(i * cap + 5), i);
  EXPECT_EQ(map.find(6), kNoEntity);
  EXPECT_EQ(map.size(), n);
}

TEST(SpatialTypes, ExactNamesOnly) {
  for (const char* name : {"IFCSITE", "IFCROAD", "IFCSPACE", "IFCBRIDGE", "IFCPROJECT", "IFCRAILWAY", "IFCBUILDING",
                           "IFCFACILITY", "IFCROADPART", "IFCBRIDGEPART", "IFCRAILWAYPART", "IFCSPATIALZONE",
                           "IFCFACILITYPART", "IFCBUILDINGSTOREY", "IFCMARINEFACILITY", "IFCEXTERNALSPATIALELEMENT"}) {
    EXPECT_TRUE(is_spatial_type(name)) << name;
  }
  for (const char* name : {"IFCSPACEX", "IFCSITE ", "ifcsite", "IFCWALL", "", "IFCBUILDINGSTOREYS"}) {
    EXPECT_FALSE(is_spatial_type(name)) << name;
  }
  EXPECT_FALSE(is_stop_type("IFCSPACE"));
  EXPECT_FALSE(is_stop_type("IFCSPATIALZONE"));
  EXPECT_FALSE(is_stop_type("IFCEXTERNALSPATIALELEMENT"));
  EXPECT_TRUE(is_stop_type("IFCBUILDINGSTOREY"));
  EXPECT_TRUE(is_stop_type("IFCMARINEFACILITY"));
}

// ---------------------------------------------------------------------------------------------- relations

// Project, site, building, storey #4 aggregating space #5 with a chair; a wall in the storey.
constexpr std::string_view kHouse =
    "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);\n"
    "#2=IFCSITE('s',$,'S',$,$,$,$,$,$,$,$,$,$,$);\n"
    "#3=IFCBUILDING('b',$,'B',$,$,$,$,$,$,$,$,$);\n"
    "#4=IFCBUILDINGSTOREY('st',$,'Level 1',$,$,$,$,$,$,$);\n"
    "#5=IFCSPACE('sp',$,'Room',$,$,$,$,$,$,$,$);\n"
    "#6=IFCFURNISHINGELEMENT('f',$,'Chair',$,$,$,$,$);\n"
    "#7=IFCWALL('w',$,'Wall',$,$,$,$,$,$);\n"
    "#9=IFCOPENINGELEMENT('o',$,'Hole',$,$,$,$,$,$);\n"
    "#40=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
    "#10=IFCRELAGGREGATES('a1',#40,$,$,#1,(#2));\n"
    "#11=IFCRELAGGREGATES('a2',#40,$,$,#2,(#3));\n"
    "#12=IFCRELAGGREGATES('a3',#40,$,$,#3,(#4));\n"
    "#13=IFCRELAGGREGATES('a4',#40,$,$,#4,(#5));\n"
    "#14=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',#40,$,$,(#6),#5);\n"
    "#15=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',#40,$,$,(#7),#4);\n"
    "#16=IFCRELVOIDSELEMENT('v',#40,$,$,#7,#9);\n";

TEST(Relations, CollectsLinks) {
  IfcModel m =
      index_data(std::string(kHouse) + "#17=IFCSTYLEDITEM(#7,(),$);#18=IFCRELDEFINESBYPROPERTIES('d',$,$,$,(#7),#99);");
  IfcRelations r = collect_relations(m);
  auto e = [&](std::uint32_t id) { return entity_of(m, id); };
  EXPECT_EQ(r.relation_list, (std::vector<std::uint32_t>{e(10), e(11), e(12), e(13), e(14), e(15), e(16), e(18)}));
  EXPECT_EQ(r.styled_item_list, std::vector<std::uint32_t>{e(17)});
  ASSERT_EQ(r.containment_list.size(), 2u);
  EXPECT_EQ(r.containment_list[0].structure, e(5));
  EXPECT_EQ(r.containment_list[0].elements, std::vector<std::uint32_t>{e(6)});
  EXPECT_EQ(r.parent_map.at(e(4)), e(3));
  EXPECT_EQ(r.parent_map.at(e(2)), e(1));
  EXPECT_EQ(r.children_map.at(e(4)), std::vector<std::uint32_t>{e(5)});
  EXPECT_EQ(r.voids_map.at(e(7)), std::vector<std::uint32_t>{e(9)});
  EXPECT_EQ(r.contained_map.at(e(4)), std::vector<std::uint32_t>{e(7)});
}

TEST(Relations, EdgeCases) {
  IfcModel m = index_data(
      "#1=IFCBUILDINGSTOREY('a',$,$,$,$,$,$,$,$,$);#2=IFCBUILDINGSTOREY('b',$,$,$,$,$,$,$,$,$);"
      "#3=IFCWALL();#4=IFCOPENINGELEMENT();#5=IFCOWNERHISTORY();#6=IFCSLAB();"
      // a voiding relation without an owner history records nothing
      "#10=IFCRELVOIDSELEMENT('v',$,$,$,#3,#4);"
      // an unresolved container records nothing; several direct references: the last is the container
      "#11=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#3),#999);"
      "#12=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',#5,$,$,(#6,#998),#2);"
      // a part aggregated by two wholes: the first is its parent, both list it
      "#13=IFCRELAGGREGATES('a',#5,$,$,#1,(#3));#14=IFCRELNESTS('n',#5,$,$,#2,(#3));"
      // a whole without parts still gets an entry
      "#15=IFCRELAGGREGATES('a',#5,$,$,#6,());");
  IfcRelations r = collect_relations(m);
  auto e = [&](std::uint32_t id) { return entity_of(m, id); };
  EXPECT_TRUE(r.voids_map.empty());
  ASSERT_EQ(r.containment_list.size(), 1u);
  EXPECT_EQ(r.containment_list[0].structure, e(2));
  EXPECT_EQ(r.containment_list[0].elements, std::vector<std::uint32_t>{e(6)});
  EXPECT_EQ(r.parent_map.at(e(3)), e(1));
  EXPECT_EQ(r.children_map.at(e(1)), std::vector<std::uint32_t>{e(3)});
  EXPECT_EQ(r.children_map.at(e(2)), std::vector<std::uint32_t>{e(3)});
  EXPECT_TRUE(r.children_map.at(e(6)).empty());
}

// Looked at in parts as small as one record, the relations come out the same, in the same order (the first whole
// of a part aggregated twice stays its parent, lists keep their relations' order).
TEST(Relations, SameWhereverThePartsAreCut) {
  const std::string models[] = {
      std::string(kHouse) +
          "#17=IFCSTYLEDITEM(#7,(),$);#18=IFCRELDEFINESBYPROPERTIES('d',$,$,$,(#7),#99);"
          "#19=IFCRELAGGREGATES('a',#40,$,$,#2,(#4,#5));#20=IFCRELVOIDSELEMENT('v',#40,$,$,#7,#6);"
          "#21=IFCRELCONNECTSPORTTOELEMENT('p',#40,$,$,#9,#7);"
          "#22=IFCRELCONTAINEDINSPATIALSTRUCTURE('c3',#40,$,$,(#9,#6),#4);",
      [] {
        ifcgen::GenParams p;
        p.storeys = 3;
        p.spaces_per_storey = 2;
        p.walls_per_storey = 4;
        p.quirks = true;
        const std::string gen = ifcgen::generate_model_text(p);
        return gen.substr(gen.find("DATA;\n") + 6);
      }()};
  for (const std::string& text : models) {
    IfcModel m = index_data(text);
    const IfcRelations whole = collect_relations(m);
    ASSERT_FALSE(whole.relation_list.empty());
    for (std::size_t part : {1, 2, 7, 1000}) {
      const IfcRelations r = collect_relations(m, part);
      EXPECT_EQ(r.relation_list, whole.relation_list) << part;
      EXPECT_EQ(r.styled_item_list, whole.styled_item_list) << part;
      ASSERT_EQ(r.containment_list.size(), whole.containment_list.size()) << part;
      for (std::size_t i = 0; i < r.containment_list.size(); ++i) {
        EXPECT_EQ(r.containment_list[i].structure, whole.containment_list[i].structure) << part;
        EXPECT_EQ(r.containment_list[i].elements, whole.containment_list[i].elements) << part;
      }
      EXPECT_EQ(r.parent_map, whole.parent_map) << part;
      EXPECT_EQ(r.children_map, whole.children_map) << part;
      EXPECT_EQ(r.voids_map, whole.voids_map) << part;
      EXPECT_EQ(r.contained_map, whole.contained_map) << part;
      ASSERT_EQ(r.partner_list.size(), whole.partner_list.size()) << part;
      for (std::size_t i = 0; i < r.partner_list.size(); ++i) {
        EXPECT_EQ(r.partner_list[i].relation, whole.partner_list[i].relation) << part;
        EXPECT_EQ(r.partner_list[i].dependent, whole.partner_list[i].dependent) << part;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------- assignment

TEST(Assignment, SpaceUnderStoreyWithFurniture) {
  IfcModel m = index_data(kHouse);
  IfcRelations r = collect_relations(m);
  PieceAssignment a = assign_pieces(m, r);
  auto e = [&](std::uint32_t id) { return entity_of(m, id); };
  EXPECT_EQ(a.root_list, (std::vector<std::uint32_t>{e(4), e(5)}));
  for (std::uint32_t id : {4, 5, 6, 7, 9}) EXPECT_EQ(a.piece_of[e(id)], 0) << id;
  for (std::uint32_t id : {1, 2, 3, 40, 10, 14}) EXPECT_EQ(a.piece_of[e(id)], NO_PIECE) << id;
}

TEST(Assignment, BuildingContainingElementsComesAfterStoreys) {
  IfcModel m = index_data(std::string(kHouse) +
                          "#20=IFCBUILDINGELEMENTPROXY();"
                          "#21=IFCRELCONTAINEDINSPATIALSTRUCTURE('c3',#40,$,$,(#20),#3);"
                          "#22=IFCBUILDINGSTOREY('st2',$,'Level 2',$,$,$,$,$,$,$);");
  IfcRelations r = collect_relations(m);
  PieceAssignment a = assign_pieces(m, r);
  auto e = [&](std::uint32_t id) { return entity_of(m, id); };
  // Storeys first in entity order, then containers in relation order.
  EXPECT_EQ(a.root_list, (std::vector<std::uint32_t>{e(4), e(22), e(5), e(3)}));
  EXPECT_EQ(a.piece_of[e(3)], 3);
  EXPECT_EQ(a.piece_of[e(20)], 3);
  EXPECT_EQ(a.piece_of[e(7)], 0);  // the building's walk does not enter the storey
  EXPECT_EQ(a.piece_of[e(6)], 0);
}

TEST(Assignment, SelfAggregationAndCyclesEnd) {
  IfcModel m = index_data(
      "#1=IFCBUILDINGSTOREY();#2=IFCWALL();#3=IFCWALLSTANDARDCASE();#4=IFCSLAB();"
      "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#1));"
      "#11=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#2),#1);"
      "#12=IFCRELAGGREGATES('a',$,$,$,#2,(#3));#13=IFCRELAGGREGATES('a',$,$,$,#3,(#2,#4));");
  IfcRelations r = collect_relations(m);
  PieceAssignment a = assign_pieces(m, r);
  ASSERT_EQ(a.root_list.size(), 1u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(a.piece_of[i], 0) << i;
}

TEST(Assignment, ContainerThatIsNotSpatialIsNoRoot) {
  IfcModel m = index_data("#1=IFCWALL();#2=IFCSLAB();#3=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#2),#1);");
  PieceAssignment a = assign_pieces(m, collect_relations(m));
  EXPECT_TRUE(a.root_list.empty());
  EXPECT_EQ(a.piece_of[1], NO_PIECE);
}

TEST(Assignment, AtMost65534Roots) {
  std::string data;
  for (int i = 1; i <= 65536; ++i) {
    data += '#';
    data += std::to_string(i);
    data += "=IFCBUILDINGSTOREY();";
  }
  IfcModel m = index_data(data);
  PieceAssignment a = assign_pieces(m, collect_relations(m));
  ASSERT_EQ(a.root_list.size(), kMaxPieces);
  EXPECT_EQ(a.piece_of[65533], 65533);
  EXPECT_EQ(a.piece_of[65534], NO_PIECE);
}

}  // namespace
}  // namespace qel::ifcsplit
