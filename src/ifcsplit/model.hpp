#pragma once
// Reading a building model (ISO 10303-21 clear text): the header, a streaming index of every record (where it
// lies, its type, its references; never its text), the relations between records, and which piece owns which
// record.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/result.hpp"
#include "ifcsplit/flat_array.hpp"
#include "ifcsplit/io.hpp"

namespace qel::ifcsplit {

inline constexpr std::size_t kMaxHeader = 1u << 20;  // 1 MiB
inline constexpr std::uint32_t kNoEntity = 0xFFFFFFFFu;
inline constexpr std::uint16_t NO_PIECE = 0xFFFF;
inline constexpr std::size_t kMaxPieces = 65534;
inline constexpr std::size_t kMaxTypeName = 64;

struct EntityRec {
  std::uint64_t offset;
  std::uint32_t len;
  std::uint32_t ref_start;
  std::uint32_t ref_count;
  std::uint16_t type_index;
};

// Bits 0..30: the referenced id; bit 31: the reference stands inside a nested list.
using RefWord = std::uint32_t;
inline constexpr RefWord kListRefBit = 0x80000000u;
inline constexpr std::uint32_t ref_id(RefWord w) { return w & 0x7FFFFFFFu; }
inline constexpr bool is_list_ref(RefWord w) { return (w & kListRefBit) != 0; }

// STEP id -> entity index, in memory that follows the record count (never the largest id): no table at all when
// the ids count up by one from the first record on (exporters often write them so), a direct table over the id
// range when the ids fill at least half of it (the usual case), else open addressing. Every lookup visits a bounded
// number of slots whatever the ids: a table whose probes grow past the bound is built again with a hash seeded
// afresh for each model (no file can aim at it), and failing that the ids are kept sorted and searched by halves.
class IdMap {
 public:
  enum class Form : std::uint8_t { Counting, Dense, Modulo, Seeded, Sorted };
  // Slots one insertion may probe before the table is given up for the next form.
  static constexpr std::uint32_t kProbeBound = 256;

  // ids[i] is the id of entity i; a later entity replaces an earlier one with the same id. Without `hashing`, a
  // table that would hash is kept sorted instead.
  void build(std::span<const std::uint32_t> ids, bool hashing = true);
  // Entity i carries the id first + i, for count entities.
  void build_counting(std::uint32_t first, std::size_t count) {
    reset();
    form_ = Form::Counting;
    min_id_ = first;
    count_ = count;
  }
  std::uint32_t find(std::uint32_t id) const {
    if (form_ == Form::Counting) {
      std::uint64_t k = static_cast<std::uint64_t>(id) - min_id_;
      return id < min_id_ || k >= count_ ? kNoEntity : static_cast<std::uint32_t>(k);
    }
    if (form_ == Form::Dense) {
      std::uint64_t k = static_cast<std::uint64_t>(id) - min_id_;
      return id < min_id_ || k >= direct_.size() ? kNoEntity : direct_[k];
    }
    if (form_ == Form::Sorted) return find_sorted(id, nullptr);
    return find_hashed(id, nullptr);
  }
  // The same, counting the slots or entries it looks at.
  std::uint32_t find_counting_probes(std::uint32_t id, std::size_t& probes) const {
    probes = 1;
    if (form_ == Form::Modulo || form_ == Form::Seeded) return find_hashed(id, &probes);
    if (form_ == Form::Sorted) return find_sorted(id, &probes);
    return find(id);
  }
  std::size_t size() const { return count_; }
  Form form() const { return form_; }

 private:
  struct Slot {
    std::uint32_t id;
    std::uint32_t index;
  };
  std::size_t slot(std::uint32_t id) const {
    if (form_ == Form::Modulo) {
      // Ids are mostly dense and ascending: plain modulo keeps neighbouring ids in neighbouring slots.
      return id % cap_;
    }
    std::uint64_t h = (id ^ seed_) * mult_;
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(((h >> 32) * cap_) >> 32);
  }
  std::uint32_t find_hashed(std::uint32_t id, std::size_t* probes) const {
    if (cap_ == 0) return kNoEntity;
    std::size_t s = slot(id);
    for (std::uint32_t d = 0;; ++d) {
      if (probes) *probes = d + 1;
      const Slot& e = table_[s];
      if (e.index == kNoEntity) return kNoEntity;
      if (e.id == id) return e.index;
      // No id lies further from its home slot than the farthest insertion went.
      if (d == max_probe_) return kNoEntity;
      if (++s == cap_) s = 0;
    }
  }
  std::uint32_t find_sorted(std::uint32_t id, std::size_t* probes) const {
    std::size_t lo = 0, hi = table_.size(), looks = 0;
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      ++looks;
      if (table_[mid].id < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (probes) *probes = looks + 1;
    return lo < table_.size() && table_[lo].id == id ? table_[lo].index : kNoEntity;
  }
  bool fill(std::span<const std::uint32_t> ids, std::uint64_t total_probes);
  void fill_sorted(std::span<const std::uint32_t> ids);
  void reset() {
    table_.release();
    direct_.release();
    form_ = Form::Counting;
    min_id_ = 0;
    cap_ = count_ = 0;
    max_probe_ = 0;
  }

  FlatArray<Slot> table_;  // the hash table, or the sorted entries
  FlatArray<std::uint32_t> direct_;
  Form form_ = Form::Counting;
  std::uint32_t min_id_ = 0;  // Counting: entity i carries id min_id_ + i; Dense: the id of direct_[0]
  std::size_t cap_ = 0;
  std::size_t count_ = 0;
  std::uint32_t max_probe_ = 0;  // the farthest any id lies from its home slot
  std::uint64_t seed_ = 0, mult_ = 1;
};

// Per type index: what the splitter needs to know about the type name.
enum TypeFlag : std::uint8_t {
  kSpatialType = 1,
  kStopType = 2,
  kRelationType = 4,  // begins with "IFCREL"
  kStyledItemType = 8,
  kOpeningType = 16,
  kStoreyType = 32,
};

struct IfcModel {
  std::string header;
  FlatArray<EntityRec> entities;
  FlatArray<RefWord> refs;
  IdMap ids;
  std::vector<std::string> type_names;
  std::vector<std::uint8_t> type_flags;  // by type index
  // type_flags of every entity's type, by entity: the scans and the marking read these bytes, not the records.
  FlatArray<std::uint8_t> entity_flags;

  std::size_t size() const { return entities.size(); }
  std::uint8_t flags_of(std::uint32_t entity) const { return entity_flags[entity]; }
  const std::string& type_name_of(std::uint32_t entity) const { return type_names[entities[entity].type_index]; }
  // Entity index of the record carrying the reference's id, or kNoEntity.
  std::uint32_t resolve(RefWord w) const { return ids.find(ref_id(w)); }
};

struct StepHead {
  std::string header;
  BufferedReader reader;
};

// The header of the model open as `model`, read from its start; the reader holds a second descriptor of that same
// open file and goes on after the header.
Result<StepHead> read_step_header(int model);
// The data section is cut into chunks of chunk_bytes (0: the default) that are lexed on all cores.
Result<IfcModel> index_entities(BufferedReader reader, std::string header, std::size_t chunk_bytes = 0);
// Indexes data that is already in memory, lexed as if it followed the header; threads 0: by the data's size.
IfcModel index_bytes(std::string_view data, std::string header = {}, std::size_t chunk_bytes = 0, unsigned threads = 0);

bool is_spatial_type(std::string_view name);
bool is_stop_type(std::string_view name);
// Inline: the marking and the writing call it for every record they visit.
inline std::span<const RefWord> entity_refs(const IfcModel& model, std::uint32_t entity) {
  const EntityRec& e = model.entities[entity];
  return {model.refs.data() + e.ref_start, e.ref_count};
}

struct Containment {
  std::uint32_t structure;
  std::vector<std::uint32_t> elements;
};

using ListMap = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// A relation that a record needs beside it (an opening its voiding, a port the element it sits on): `dependent` is
// that record, an end of the relation.
struct Partner {
  std::uint32_t relation;
  std::uint32_t dependent;
};

struct IfcRelations {
  std::vector<std::uint32_t> relation_list;
  std::vector<std::uint32_t> styled_item_list;
  std::vector<Containment> containment_list;
  std::unordered_map<std::uint32_t, std::uint32_t> parent_map;
  ListMap children_map;
  ListMap voids_map;
  ListMap contained_map;
  std::vector<Partner> partner_list;  // in relation order
};

// The records are looked at in parts of part_records (0: the default) on all cores; the answer is the same.
IfcRelations collect_relations(const IfcModel& model, std::size_t part_records = 0);

struct PieceAssignment {
  std::vector<std::uint32_t> root_list;
  FlatArray<std::uint16_t> piece_of;
};

PieceAssignment assign_pieces(const IfcModel& model, const IfcRelations& relations);

}  // namespace qel::ifcsplit
