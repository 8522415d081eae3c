// Arbitrary bytes as the data section of a model: indexing, relations, assignment, marking and relation
// rewriting never crash, and what the index holds is bounded by the input's length, never by the ids in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ifcsplit/model.hpp"
#include "ifcsplit/pieces.hpp"

using namespace qel::ifcsplit;

namespace {

// A small house that odd-first-byte inputs extend, so that mutations reach the assignment and the marks.
constexpr std::string_view kSeed =
    "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);#2=IFCSITE('s',$,'S',$,$,$,$,$,$,$,$,$,$,$);"
    "#3=IFCBUILDING('b',$,'B',$,$,$,$,$,$,$,$,$);#4=IFCBUILDINGSTOREY('st',$,'L',$,$,$,$,$,$,$);"
    "#5=IFCSPACE('sp',$,'R',$,$,$,$,$,$,$,$);#6=IFCWALL('w',$,'W',$,$,#20,$,$,$);#7=IFCOPENINGELEMENT();"
    "#9=IFCOWNERHISTORY();#20=IFCLOCALPLACEMENT($,#21);#21=IFCAXIS2PLACEMENT3D(#22,$,$);#22=IFCCARTESIANPOINT((0.,0.));"
    "#10=IFCRELAGGREGATES('a',#9,$,$,#1,(#2));#11=IFCRELAGGREGATES('a',#9,$,$,#2,(#3));"
    "#12=IFCRELAGGREGATES('a',#9,$,$,#3,(#4));#13=IFCRELAGGREGATES('a',#9,$,$,#4,(#5));"
    "#14=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',#9,$,$,(#6),#4);#15=IFCRELVOIDSELEMENT('v',#9,$,$,#6,#7);"
    "#16=IFCSTYLEDITEM(#22,(),$);#17=IFCRELDEFINESBYPROPERTIES('d',#9,$,$,(#6,#5),#9);\n";

void check(bool ok) {
  if (!ok) std::abort();
}

// Commas between a record's attributes: outside strings, at parenthesis depth 1.
std::size_t top_level_commas(std::string_view rec) {
  std::size_t n = 0;
  int depth = 0;
  bool in_string = false;
  for (char c : rec) {
    if (c == '\'') in_string = !in_string;
    if (in_string) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 1) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text;
  if (size > 0 && (data[0] & 1)) text = kSeed;
  text.append(reinterpret_cast<const char*>(data), size);

  IfcModel m = index_bytes(text);
  // Lexed in small chunks (as on many cores), the index is the same.
  {
    IfcModel c = index_bytes(text, {}, 13 + (size > 1 ? data[1] % 97 : 0));
    check(c.size() == m.size() && c.refs.size() == m.refs.size() && c.type_names == m.type_names);
    for (std::uint32_t i = 0; i < m.size(); ++i) {
      const EntityRec &a = c.entities[i], &b = m.entities[i];
      check(a.offset == b.offset && a.len == b.len && a.ref_start == b.ref_start && a.ref_count == b.ref_count &&
            a.type_index == b.type_index);
    }
    for (std::size_t i = 0; i < m.refs.size(); ++i) check(c.refs[i] == m.refs[i]);
  }
  // A record takes at least 6 bytes ("#1=();"), a stored reference at least 2 ("#1").
  check(m.size() <= text.size() / 6 + 1);
  check(m.refs.size() <= text.size() / 2 + 1);
  check(m.ids.size() <= m.size());
  check(m.type_names.size() <= m.size());
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    const EntityRec& e = m.entities[i];
    check(e.offset + e.len <= text.size());
    check(text[e.offset] == '#' && text[e.offset + e.len - 1] == ';');
    check(std::uint64_t{e.ref_start} + e.ref_count <= m.refs.size());
    check(e.type_index < m.type_names.size());
  }

  IfcRelations rel = collect_relations(m);
  PieceAssignment asg = assign_pieces(m, rel);
  check(asg.piece_of.size() == m.size());
  for (std::uint32_t i = 0; i < m.size(); ++i)
    check(asg.piece_of[i] == NO_PIECE || asg.piece_of[i] < asg.root_list.size());

  // The first batch's marks and the rewritten relation records.
  FlatArray<MaskWord> mask(m.size(), 0);
  std::vector<BatchPiece> batch;
  for (std::uint32_t k = 0; k < asg.root_list.size() && k < kBatch; ++k)
    batch.push_back({k, MaskWord{1} << k, asg.root_list[k], {}});
  mark_ifc_pieces(m, rel, asg, batch, mask);
  std::string out;
  for (std::uint32_t q : rel.relation_list) {
    std::string_view rec = std::string_view(text).substr(m.entities[q].offset, m.entities[q].len);
    for (const auto& p : batch) {
      if (!(mask[q] & p.bit)) continue;
      rewrite_relation_refs(rec, p.bit, m, asg, mask, out);
      check(out.size() <= rec.size());
      check(top_level_commas(out) == top_level_commas(rec));  // only list members are ever left out
    }
  }
  return 0;
}
