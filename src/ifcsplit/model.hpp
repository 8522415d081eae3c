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
// range when the ids fill at least half of it (the usual case), else open addressing.
class IdMap {
 public:
  // ids[i] is the id of entity i; a later entity replaces an earlier one with the same id.
  void build(std::span<const std::uint32_t> ids);
  // Entity i carries the id first + i, for count entities.
  void build_counting(std::uint32_t first, std::size_t count) {
    table_.release();
    direct_.release();
    dense_ = false;
    counting_ = true;
    min_id_ = first;
    count_ = count;
  }
  std::uint32_t find(std::uint32_t id) const {
    if (counting_) {
      std::uint64_t k = static_cast<std::uint64_t>(id) - min_id_;
      return id < min_id_ || k >= count_ ? kNoEntity : static_cast<std::uint32_t>(k);
    }
    if (dense_) {
      std::uint64_t k = static_cast<std::uint64_t>(id) - min_id_;
      return id < min_id_ || k >= direct_.size() ? kNoEntity : direct_[k];
    }
    if (cap_ == 0) return kNoEntity;
    std::size_t s = slot(id);
    for (;;) {
      const Slot& e = table_[s];
      if (e.index == kNoEntity) return kNoEntity;
      if (e.id == id) return e.index;
      if (++s == cap_) s = 0;
    }
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint32_t id;
    std::uint32_t index;
  };
  std::size_t slot(std::uint32_t id) const {
    // Ids are mostly dense and ascending: plain modulo keeps neighbouring ids in neighbouring slots.
    // A file whose ids collide badly that way is rebuilt with a mixing hash.
    std::uint32_t h = scrambled_ ? id * 0x9E3779B1u : id;
    return static_cast<std::size_t>(h % cap_);
  }
  bool fill(std::span<const std::uint32_t> ids, std::uint64_t probe_limit);

  FlatArray<Slot> table_;
  FlatArray<std::uint32_t> direct_;
  std::uint32_t min_id_ = 0;
  bool counting_ = false;  // entity i carries id min_id_ + i
  bool dense_ = false;
  std::size_t cap_ = 0;
  std::size_t count_ = 0;
  bool scrambled_ = false;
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

struct IfcRelations {
  std::vector<std::uint32_t> relation_list;
  std::vector<std::uint32_t> styled_item_list;
  std::vector<Containment> containment_list;
  std::unordered_map<std::uint32_t, std::uint32_t> parent_map;
  ListMap children_map;
  ListMap voids_map;
  ListMap contained_map;
};

IfcRelations collect_relations(const IfcModel& model);

struct PieceAssignment {
  std::vector<std::uint32_t> root_list;
  FlatArray<std::uint16_t> piece_of;
};

PieceAssignment assign_pieces(const IfcModel& model, const IfcRelations& relations);

}  // namespace qel::ifcsplit
