// Which records each piece file holds: the marks of a batch of pieces, one bit each, and the references that a
// relation record leaves out in a piece.
#include <algorithm>
#include <atomic>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "ifcsplit/parallel.hpp"
#include "ifcsplit/pieces.hpp"

namespace qel::ifcsplit {

// ---------------------------------------------------------------------------------------------- marking

namespace {

bool is_unowned_plain(const IfcModel& model, const PieceAssignment& asg, std::uint32_t t) {
  return asg.piece_of[t] == NO_PIECE && !(model.flags_of(t) & kSpatialType);
}

// A relation record that no piece owns: written where its references allow it (see RelationView), never pulled in
// by a reference to it.
bool is_free_relation(const IfcModel& model, const PieceAssignment& asg, std::uint32_t t) {
  return asg.piece_of[t] == NO_PIECE && (model.flags_of(t) & kRelationType);
}

// What the pieces pull in along references: records no piece owns, neither spatial nor relations.
bool is_pulled(const IfcModel& model, const PieceAssignment& asg, std::uint32_t t) {
  return asg.piece_of[t] == NO_PIECE && !(model.flags_of(t) & (kSpatialType | kRelationType));
}

constexpr MaskWord kAllBits = ~MaskWord{0};

// A relation's references read bit by bit, for the pieces it may be written to. A piece leaves out list members
// whose records it does not hold, never an attribute of the record itself: a relation goes only to the pieces
// that hold every record its direct references name and keep at least one member of its lists.
struct RelationView {
  MaskWord any = 0;            // pieces holding one of the owned or spatial records it names
  MaskWord direct = kAllBits;  // pieces holding every record that a direct reference names
  MaskWord survive = 0;        // pieces keeping at least one list member
  bool has_list = false;
  bool linked = false;  // it names a free relation, whose own pieces relation_bits tells

  MaskWord writable(MaskWord from) const { return from & direct & (has_list ? survive : kAllBits); }
};

template <class RelationBits>
RelationView view_relation(const IfcModel& model, const PieceAssignment& asg, const FlatArray<MaskWord>& piece_mask,
                           std::uint32_t q, RelationBits&& relation_bits) {
  RelationView v;
  for (RefWord w : entity_refs(model, q)) {
    const std::uint32_t t = model.resolve(w);
    MaskWord m = kAllBits;  // unresolved, or pulled in wherever needed: kept as it stands
    if (t != kNoEntity) {
      const std::uint8_t f = model.flags_of(t);
      if (asg.piece_of[t] != NO_PIECE || (f & kSpatialType)) {
        m = piece_mask[t];
        v.any |= m;
      } else if (f & kRelationType) {
        v.linked = true;
        m = relation_bits(t);
      }
    }
    if (is_list_ref(w)) {
      v.has_list = true;
      v.survive |= m;
    } else {
      v.direct &= m;
    }
  }
  return v;
}

// The relations that name free relations get their bits last, together: each keeps a bit while every relation
// it names directly has that bit too and one of its lists keeps a member. Starting from all the bits their own
// references allow and taking away what no longer holds, pairs that name each other (a space boundary and its
// counterpart) stay together. `settled` gets the final bits, by position in `linked`.
void settle_linked(const IfcModel& model, const PieceAssignment& asg, const FlatArray<MaskWord>& piece_mask,
                   std::span<const std::uint32_t> linked, MaskWord all_bits, std::vector<MaskWord>& settled) {
  std::unordered_map<std::uint32_t, std::size_t> at;
  at.reserve(linked.size());
  for (std::size_t i = 0; i < linked.size(); ++i) at.emplace(linked[i], i);
  settled.assign(linked.size(), 0);
  std::vector<std::vector<std::size_t>> named_by(linked.size());
  auto optimistic = [&](std::uint32_t t) { return at.count(t) ? kAllBits : piece_mask[t]; };
  for (std::size_t i = 0; i < linked.size(); ++i) {
    const RelationView v = view_relation(model, asg, piece_mask, linked[i], optimistic);
    settled[i] = v.writable(v.any) & all_bits;
    for (RefWord w : entity_refs(model, linked[i])) {
      std::uint32_t t = model.resolve(w);
      if (t == kNoEntity) continue;
      if (auto it = at.find(t); it != at.end()) named_by[it->second].push_back(i);
    }
  }
  auto current = [&](std::uint32_t t) {
    auto it = at.find(t);
    return it != at.end() ? settled[it->second] : piece_mask[t];
  };
  std::vector<std::size_t> todo(linked.size());
  std::vector<char> queued(linked.size(), 1);
  for (std::size_t i = 0; i < linked.size(); ++i) todo[i] = linked.size() - 1 - i;
  // Each pass over a relation either keeps its bits or takes some away: at most 64 changes a relation.
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    queued[i] = 0;
    const RelationView v = view_relation(model, asg, piece_mask, linked[i], current);
    const MaskWord bits = settled[i] & v.writable(v.any);
    if (bits == settled[i]) continue;
    settled[i] = bits;
    for (std::size_t j : named_by[i]) {
      if (!queued[j]) {
        queued[j] = 1;
        todo.push_back(j);
      }
    }
  }
}

// A styled item goes to every piece that holds a record it names.
MaskWord styled_bits(const IfcModel& model, const FlatArray<MaskWord>& piece_mask, std::uint32_t t) {
  MaskWord any = 0;
  for (RefWord w : entity_refs(model, t)) {
    std::uint32_t target = model.resolve(w);
    if (target != kNoEntity) any |= piece_mask[target];
  }
  return any;
}

// The partner relations of records a piece holds without owning them (pulled in along references): a voiding
// relation goes where its opening went, a port's relation where the port went, with whatever else they name
// that no piece owns, unless they name a record of another piece.
template <class Added>
void mark_partners(const IfcModel& model, const IfcRelations& rel, const PieceAssignment& asg,
                   FlatArray<MaskWord>& piece_mask, MaskWord all_bits, Added&& added) {
  auto bits_of = [&](std::uint32_t t) { return piece_mask[t]; };
  for (const Partner& p : rel.partner_list) {
    const std::uint32_t q = p.relation;
    const MaskWord wanted = piece_mask[p.dependent] & all_bits & ~piece_mask[q];
    if (wanted == 0 || !is_free_relation(model, asg, q)) continue;
    const RelationView v = view_relation(model, asg, piece_mask, q, bits_of);
    const MaskWord bits = v.writable(wanted);
    if (bits == 0) continue;
    piece_mask[q] |= bits;
    added(q, bits);
  }
}

}  // namespace

void mark_part_refs(const IfcModel& model, const PieceAssignment& asg, std::vector<std::uint32_t>& work, MaskWord bit,
                    FlatArray<MaskWord>& piece_mask) {
  while (!work.empty()) {
    std::uint32_t x = work.back();
    work.pop_back();
    for (RefWord w : entity_refs(model, x)) {
      std::uint32_t t = model.resolve(w);
      if (t == kNoEntity || (piece_mask[t] & bit) || !is_pulled(model, asg, t)) continue;
      piece_mask[t] |= bit;
      work.push_back(t);
    }
  }
}

namespace {

// Parts of the entity, relation and styled-item lists that one thread takes at a time.
constexpr std::size_t kMarkPart = 1u << 16;

// Where each piece of a batch sits in it, by its number and by its bit, and the batch's bits together.
struct BatchSlots {
  explicit BatchSlots(std::span<const BatchPiece> pieces) : of_piece(kMaxPieces + 1, -1) {
    of_bit.fill(-1);
    for (std::size_t s = 0; s < pieces.size(); ++s) {
      of_piece[pieces[s].piece] = static_cast<int>(s);
      of_bit[static_cast<std::size_t>(std::countr_zero(pieces[s].bit))] = static_cast<int>(s);
      all_bits |= pieces[s].bit;
    }
  }
  std::array<int, 64> of_bit;
  std::vector<int> of_piece;
  MaskWord all_bits = 0;
};

// Appends the ancestors of a piece's root, through the part-to-whole links, nearest first; a loop ends the climb.
void append_ancestors(const IfcRelations& rel, std::uint32_t root, std::unordered_set<std::uint32_t>& climbed,
                      std::vector<std::uint32_t>& out) {
  climbed.clear();
  for (std::uint32_t cur = root;;) {
    auto it = rel.parent_map.find(cur);
    if (it == rel.parent_map.end()) break;
    std::uint32_t p = it->second;
    if (p == root || !climbed.insert(p).second) break;
    out.push_back(p);
    cur = p;
  }
}

// The same marks as one pass in order, on several threads (where the plan allows it). It holds when no relation
// record counts as a target of another (no piece owns a relation record) and no styled item refers to a styled
// item: then the marks that the relation and styled-item steps read never change during those steps, and each
// record's qualification is its own. The closures of the bits are independent of each other and run side by side
// on shared words.
void mark_pieces_parallel(const IfcModel& model, const IfcRelations& rel, const PieceAssignment& asg,
                          std::span<const BatchPiece> pieces, FlatArray<MaskWord>& piece_mask, unsigned threads,
                          const MarkPlan* plan) {
  std::uint32_t lowest = 0xFFFFFFFFu, highest = 0;
  for (const BatchPiece& p : pieces) {
    lowest = std::min(lowest, p.piece);
    highest = std::max(highest, p.piece);
  }
  const std::size_t styled_parts = (rel.styled_item_list.size() + kMarkPart - 1) / kMarkPart;
  const auto n = static_cast<std::uint32_t>(model.size());
  const BatchSlots slots(pieces);
  const auto& slot_of_bit = slots.of_bit;
  const auto& slot_of_piece = slots.of_piece;
  const MaskWord all_bits = slots.all_bits;
  // Work lists by part and piece; the order inside a list does not change which records a closure reaches.
  using Lists = std::vector<std::vector<std::uint32_t>>;
  auto push_new_bits = [&](Lists& lists, std::uint32_t x, MaskWord bits) {
    for (; bits != 0; bits &= bits - 1) {
      lists[static_cast<std::size_t>(slot_of_bit[static_cast<std::size_t>(std::countr_zero(bits))])].push_back(x);
    }
  };
  // Each piece's list in one allocation of its final size, the pieces side by side.
  auto gather = [&](std::vector<Lists>& parts, Lists& into) {
    parallel_for(into.size(), threads, [&](std::size_t s) {
      std::size_t total = into[s].size();
      for (const auto& part : parts) total += part[s].size();
      into[s].reserve(total);
      for (auto& part : parts) {
        into[s].insert(into[s].end(), part[s].begin(), part[s].end());
        std::vector<std::uint32_t>().swap(part[s]);
      }
    });
  };
  Lists work(pieces.size());

  // Owned entities: each part marks its own words.
  {
    const std::size_t parts = (n + kMarkPart - 1) / kMarkPart;
    std::vector<Lists> found(parts, Lists(pieces.size()));
    parallel_for(parts, threads, [&](std::size_t part) {
      const auto end = static_cast<std::uint32_t>(std::min<std::size_t>(n, (part + 1) * kMarkPart));
      for (auto i = static_cast<std::uint32_t>(part * kMarkPart); i < end; ++i) {
        std::uint16_t k = asg.piece_of[i];
        if (k == NO_PIECE || slot_of_piece[k] < 0) continue;
        const auto s = static_cast<std::size_t>(slot_of_piece[k]);
        piece_mask[i] |= pieces[s].bit;
        found[part][s].push_back(i);
      }
    });
    gather(found, work);
  }
  // Ancestors of each root, through the part-to-whole links.
  std::unordered_set<std::uint32_t> climbed;
  for (std::size_t s = 0; s < pieces.size(); ++s) {
    const std::size_t from = work[s].size();
    append_ancestors(rel, pieces[s].root, climbed, work[s]);
    for (std::size_t j = from; j < work[s].size(); ++j) piece_mask[work[s][j]] |= pieces[s].bit;
  }
  // Relations, each part writing only its relations' words; those that name free relations are settled after.
  std::vector<std::uint32_t> linked;
  {
    const std::size_t parts = (rel.relation_list.size() + kMarkPart - 1) / kMarkPart;
    std::vector<Lists> found(parts, Lists(pieces.size()));
    std::vector<std::vector<std::uint32_t>> linked_of(parts);
    parallel_for(parts, threads, [&](std::size_t part) {
      const std::size_t end = std::min(rel.relation_list.size(), (part + 1) * kMarkPart);
      for (std::size_t j = part * kMarkPart; j < end; ++j) {
        // Where none of the pieces its references can meet is in this batch, no reference has a bit of it.
        if (plan && (plan->high[j] < lowest || plan->low[j] > highest)) continue;
        const std::uint32_t q = rel.relation_list[j];
        const RelationView v = view_relation(model, asg, piece_mask, q, [](std::uint32_t) { return kAllBits; });
        if (v.linked) {
          linked_of[part].push_back(q);
          continue;
        }
        MaskWord added = v.writable(v.any) & all_bits & ~piece_mask[q];
        piece_mask[q] |= added;
        push_new_bits(found[part], q, added);
      }
    });
    gather(found, work);
    for (const auto& l : linked_of) linked.insert(linked.end(), l.begin(), l.end());
  }
  {
    std::vector<MaskWord> settled;
    settle_linked(model, asg, piece_mask, linked, all_bits, settled);
    for (std::size_t i = 0; i < linked.size(); ++i) {
      const MaskWord added = settled[i] & ~piece_mask[linked[i]];
      piece_mask[linked[i]] |= added;
      push_new_bits(work, linked[i], added);
    }
  }
  // The closures, one bit per task, on words that other bits' tasks touch too.
  auto closures = [&] {
    parallel_for(pieces.size(), threads, [&](std::size_t s) {
      const MaskWord bit = pieces[s].bit;
      auto& list = work[s];
      while (!list.empty()) {
        std::uint32_t x = list.back();
        list.pop_back();
        for (RefWord w : entity_refs(model, x)) {
          std::uint32_t t = model.resolve(w);
          if (t == kNoEntity) continue;
          // Atomic access to the shared word (the builtins: libc++ 16 has no std::atomic_ref).
          MaskWord* word = &piece_mask[t];
          if ((__atomic_load_n(word, __ATOMIC_RELAXED) & bit) || !is_pulled(model, asg, t)) continue;
          __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
          list.push_back(t);
        }
      }
      std::vector<std::uint32_t>().swap(list);
    });
  };
  closures();
  mark_partners(model, rel, asg, piece_mask, all_bits,
                [&](std::uint32_t q, MaskWord bits) { push_new_bits(work, q, bits); });
  closures();
  // Styled items, each part writing only its items' words.
  {
    std::vector<Lists> found(styled_parts, Lists(pieces.size()));
    parallel_for(styled_parts, threads, [&](std::size_t part) {
      const std::size_t end = std::min(rel.styled_item_list.size(), (part + 1) * kMarkPart);
      for (std::size_t j = part * kMarkPart; j < end; ++j) {
        const std::uint32_t t = rel.styled_item_list[j];
        MaskWord added = styled_bits(model, piece_mask, t) & all_bits & ~piece_mask[t];
        piece_mask[t] |= added;
        push_new_bits(found[part], t, added);
      }
    });
    gather(found, work);
  }
  closures();
}

}  // namespace

MarkPlan plan_marking(const IfcModel& model, const IfcRelations& rel, const PieceAssignment& asg, unsigned threads) {
  MarkPlan plan;
  if (threads <= 1) return plan;
  for (std::uint32_t q : rel.relation_list) {
    if (asg.piece_of[q] != NO_PIECE) return plan;
  }
  const std::size_t styled_parts = (rel.styled_item_list.size() + kMarkPart - 1) / kMarkPart;
  std::atomic<bool> chained{false};
  parallel_for(styled_parts, threads, [&](std::size_t part) {
    const std::size_t end = std::min(rel.styled_item_list.size(), (part + 1) * kMarkPart);
    for (std::size_t j = part * kMarkPart; j < end && !chained.load(std::memory_order_relaxed); ++j) {
      for (RefWord w : entity_refs(model, rel.styled_item_list[j])) {
        std::uint32_t t = model.resolve(w);
        if (t != kNoEntity && (model.flags_of(t) & kStyledItemType)) chained.store(true, std::memory_order_relaxed);
      }
    }
  });
  if (chained) return plan;
  plan.in_parallel = true;

  // When the relations are looked at, a record carries the bit of the piece that owns it and the bits of the pieces
  // whose roots it is an ancestor of; nothing else has a bit yet.
  struct Range {
    std::uint32_t low, high;
  };
  std::unordered_map<std::uint32_t, Range> ancestor_of;
  std::unordered_set<std::uint32_t> climbed;
  std::vector<std::uint32_t> up;
  for (std::size_t k = 0; k < asg.root_list.size(); ++k) {
    up.clear();
    append_ancestors(rel, asg.root_list[k], climbed, up);
    const auto piece = static_cast<std::uint32_t>(k);
    for (std::uint32_t a : up) {
      auto [it, fresh] = ancestor_of.try_emplace(a, Range{piece, piece});
      if (!fresh) it->second = Range{std::min(it->second.low, piece), std::max(it->second.high, piece)};
    }
  }
  plan.low.resize(rel.relation_list.size());
  plan.high.resize(rel.relation_list.size());
  const std::size_t parts = (rel.relation_list.size() + kMarkPart - 1) / kMarkPart;
  parallel_for(parts, threads, [&](std::size_t part) {
    const std::size_t end = std::min(rel.relation_list.size(), (part + 1) * kMarkPart);
    for (std::size_t j = part * kMarkPart; j < end; ++j) {
      Range r{0xFFFFFFFFu, 0};
      auto meet = [&](std::uint32_t low, std::uint32_t high) {
        r.low = std::min(r.low, low);
        r.high = std::max(r.high, high);
      };
      for (RefWord w : entity_refs(model, rel.relation_list[j])) {
        const std::uint32_t t = model.resolve(w);
        if (t == kNoEntity) continue;
        if (asg.piece_of[t] != NO_PIECE) meet(asg.piece_of[t], asg.piece_of[t]);
        if (auto it = ancestor_of.find(t); it != ancestor_of.end()) meet(it->second.low, it->second.high);
        // A free relation named: settled with the others in every batch.
        if (asg.piece_of[t] == NO_PIECE && (model.flags_of(t) & (kSpatialType | kRelationType)) == kRelationType) {
          meet(0, 0xFFFFFFFFu);
        }
      }
      plan.low[j] = r.low;
      plan.high[j] = r.high;
    }
  });
  return plan;
}

void mark_ifc_pieces(const IfcModel& model, const IfcRelations& rel, const PieceAssignment& asg,
                     std::span<const BatchPiece> pieces, FlatArray<MaskWord>& piece_mask, unsigned threads,
                     const MarkPlan* plan) {
  if (threads > 1) {
    if (plan && plan->in_parallel) {
      mark_pieces_parallel(model, rel, asg, pieces, piece_mask, threads, plan);
      return;
    }
    if (!plan && plan_marking(model, rel, asg, threads).in_parallel) {
      mark_pieces_parallel(model, rel, asg, pieces, piece_mask, threads, nullptr);
      return;
    }
  }
  const auto n = static_cast<std::uint32_t>(model.size());
  std::vector<std::vector<std::uint32_t>> work(pieces.size());
  const BatchSlots slots(pieces);
  const auto& slot_of_bit = slots.of_bit;
  const auto& slot_of_piece = slots.of_piece;
  const MaskWord all_bits = slots.all_bits;
  // Owned entities, in entity order.
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint16_t k = asg.piece_of[i];
    if (k == NO_PIECE || slot_of_piece[k] < 0) continue;
    work[static_cast<std::size_t>(slot_of_piece[k])].push_back(i);
  }
  // Ancestors of each root, through the part-to-whole links.
  std::unordered_set<std::uint32_t> climbed;
  for (std::size_t s = 0; s < pieces.size(); ++s) {
    append_ancestors(rel, pieces[s].root, climbed, work[s]);
    for (std::uint32_t x : work[s]) piece_mask[x] |= pieces[s].bit;
  }
  auto push_new_bits = [&](std::uint32_t x, MaskWord bits) {
    while (bits) {
      int b = std::countr_zero(bits);
      bits &= bits - 1;
      work[static_cast<std::size_t>(slot_of_bit[static_cast<std::size_t>(b)])].push_back(x);
    }
  };
  // Relations: every bit of the batch at once; a bit only ever depends on marks of the same bit.
  std::vector<std::uint32_t> linked;
  for (std::uint32_t q : rel.relation_list) {
    const RelationView v = view_relation(model, asg, piece_mask, q, [](std::uint32_t) { return kAllBits; });
    if (v.linked) {
      linked.push_back(q);
      continue;
    }
    MaskWord qualify = v.writable(v.any) & all_bits;
    MaskWord added = qualify & ~piece_mask[q];
    piece_mask[q] |= qualify;
    // An entity that had the bit already has been or will be followed for it.
    push_new_bits(q, added);
  }
  std::vector<MaskWord> settled;
  settle_linked(model, asg, piece_mask, linked, all_bits, settled);
  for (std::size_t i = 0; i < linked.size(); ++i) {
    push_new_bits(linked[i], settled[i] & ~piece_mask[linked[i]]);
    piece_mask[linked[i]] |= settled[i];
  }
  auto close_all = [&] {
    for (std::size_t s = 0; s < pieces.size(); ++s) {
      mark_part_refs(model, asg, work[s], pieces[s].bit, piece_mask);
      std::vector<std::uint32_t>().swap(work[s]);
    }
  };
  close_all();
  mark_partners(model, rel, asg, piece_mask, all_bits, push_new_bits);
  close_all();
  for (std::uint32_t t : rel.styled_item_list) {
    MaskWord added = styled_bits(model, piece_mask, t) & all_bits & ~piece_mask[t];
    piece_mask[t] |= added;
    push_new_bits(t, added);
  }
  for (std::size_t s = 0; s < pieces.size(); ++s) mark_part_refs(model, asg, work[s], pieces[s].bit, piece_mask);
}

void mark_ifc_piece(const IfcModel& model, const IfcRelations& rel, const PieceAssignment& asg, std::uint32_t k,
                    MaskWord bit, FlatArray<MaskWord>& piece_mask) {
  BatchPiece one{k, bit, asg.root_list.at(k), {}};
  mark_ifc_pieces(model, rel, asg, std::span<const BatchPiece>(&one, 1), piece_mask);
}

namespace {

inline bool dropped_ref(const IfcModel& model, const PieceAssignment& asg, const FlatArray<MaskWord>& piece_mask,
                        std::uint32_t id, MaskWord bit) {
  std::uint32_t t = model.ids.find(id);
  if (t == kNoEntity || (piece_mask[t] & bit)) return false;
  return is_free_relation(model, asg, t) || !is_unowned_plain(model, asg, t);
}

}  // namespace

bool is_dropped_ref(const IfcModel& model, const PieceAssignment& asg, const FlatArray<MaskWord>& piece_mask,
                    std::uint32_t id, MaskWord bit) {
  return dropped_ref(model, asg, piece_mask, id, bit);
}

void rewrite_relation_refs(std::string_view rec, MaskWord bit, const IfcModel& model, const PieceAssignment& asg,
                           const FlatArray<MaskWord>& piece_mask, std::string& out) {
  // Bytes are copied in stretches up to each reference left out, not one at a time. Only list members are left
  // out: an attribute of the record itself stays, so the record keeps its number of attributes.
  out.clear();
  bool in_string = false;
  int depth = 0;
  const std::size_t len = rec.size();
  std::size_t kept = 0;  // rec[kept, i) is still to be copied
  std::size_t i = 0;
  while (i < len) {
    const char c = rec[i];
    if (c == '\'') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (in_string) {
      ++i;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
    if (c != '#' || i == 0 || depth < 2) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::uint64_t v = 0;
    while (j < len && rec[j] >= '0' && rec[j] <= '9') {
      v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(rec[j] - '0'), 0xFFFFFFFFu);
      ++j;
    }
    if (j > i + 1 && dropped_ref(model, asg, piece_mask, static_cast<std::uint32_t>(v), bit)) {
      out.append(rec.substr(kept, i - kept));
      if (j < len && rec[j] == ',') {
        ++j;
      } else if (!out.empty() && out.back() == ',') {
        out.pop_back();
      }
      kept = j;
    }
    i = j;
  }
  out.append(rec.substr(kept));
}

}  // namespace qel::ifcsplit
