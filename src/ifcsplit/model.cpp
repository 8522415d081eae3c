#include "ifcsplit/model.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "ifcsplit/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::ifcsplit {

// ---------------------------------------------------------------------------------------------- ids

bool IdMap::fill(std::span<const std::uint32_t> ids, std::uint64_t probe_limit) {
  table_.assign(cap_, Slot{0, kNoEntity});
  count_ = 0;
  std::uint64_t probes = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t s = slot(ids[i]);
    for (;;) {
      Slot& e = table_[s];
      if (e.index == kNoEntity) {
        e = Slot{ids[i], static_cast<std::uint32_t>(i)};
        ++count_;
        break;
      }
      if (e.id == ids[i]) {
        e.index = static_cast<std::uint32_t>(i);
        break;
      }
      if (++probes > probe_limit) return false;
      if (++s == cap_) s = 0;
    }
  }
  return true;
}

void IdMap::build(std::span<const std::uint32_t> ids) {
  table_.release();
  direct_.release();
  dense_ = false;
  count_ = 0;
  if (!ids.empty()) {
    auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    std::uint64_t span = static_cast<std::uint64_t>(*hi) - *lo + 1;
    if (span <= 2 * static_cast<std::uint64_t>(ids.size()) + 64) {
      dense_ = true;
      min_id_ = *lo;
      direct_.assign(static_cast<std::size_t>(span), kNoEntity);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        std::uint32_t& slot = direct_[ids[i] - min_id_];
        if (slot == kNoEntity) ++count_;
        slot = static_cast<std::uint32_t>(i);
      }
      return;
    }
  }
  cap_ = ids.size() + ids.size() / 4 + 1;
  scrambled_ = false;
  if (fill(ids, 8 * static_cast<std::uint64_t>(ids.size()) + 4096)) return;
  scrambled_ = true;
  fill(ids, UINT64_MAX);
}

// ---------------------------------------------------------------------------------------------- types

namespace {

constexpr std::array<std::string_view, 16> kSpatial = {
    "IFCSITE",         "IFCROAD",           "IFCSPACE",          "IFCBRIDGE",
    "IFCPROJECT",      "IFCRAILWAY",        "IFCBUILDING",       "IFCFACILITY",
    "IFCROADPART",     "IFCBRIDGEPART",     "IFCRAILWAYPART",    "IFCSPATIALZONE",
    "IFCFACILITYPART", "IFCBUILDINGSTOREY", "IFCMARINEFACILITY", "IFCEXTERNALSPATIALELEMENT"};

std::uint8_t flags_for(std::string_view name) {
  std::uint8_t f = 0;
  if (is_spatial_type(name)) f |= kSpatialType;
  if (is_stop_type(name)) f |= kStopType;
  if (name == "IFCSTYLEDITEM") {
    f |= kStyledItemType;
  } else if (name.starts_with("IFCREL")) {
    f |= kRelationType;
  }
  if (name == "IFCOPENINGELEMENT") f |= kOpeningType;
  if (name == "IFCBUILDINGSTOREY") f |= kStoreyType;
  return f;
}

}  // namespace

bool is_spatial_type(std::string_view name) {
  return std::find(kSpatial.begin(), kSpatial.end(), name) != kSpatial.end();
}

bool is_stop_type(std::string_view name) {
  return is_spatial_type(name) && name != "IFCSPACE" && name != "IFCSPATIALZONE" && name != "IFCEXTERNALSPATIALELEMENT";
}

std::span<const RefWord> entity_refs(const IfcModel& model, std::uint32_t entity) {
  const EntityRec& e = model.entities[entity];
  return {model.refs.data() + e.ref_start, e.ref_count};
}

// ---------------------------------------------------------------------------------------------- header

Result<StepHead> read_step_header(const std::filesystem::path& input) {
  auto file = FileHandle::open_read(input);
  if (!file) return fail(file.error());
  BufferedReader reader(std::move(*file));
  std::string header;
  for (;;) {
    std::size_t line_start = header.size();
    bool got_any = false;
    for (;;) {
      auto more = reader.refill();
      if (!more) return fail(more.error());
      if (!*more) break;
      const char* d = reader.data();
      std::size_t avail = reader.available();
      const void* lf = std::memchr(d, '\n', avail);
      std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - d) + 1 : avail;
      header.append(d, take);
      reader.consume(take);
      got_any = true;
      // The whole line would be appended before the length test; past the limit the answer is fixed.
      if (header.size() > kMaxHeader) return fail("not an IFC file (header too long)");
      if (lf) break;
    }
    if (!got_any) return fail("not an IFC file (no DATA section)");
    std::string line = utf8_lossy(std::string_view(header).substr(line_start));
    std::string_view both = trim(line);
    bool ends = both.size() == 5 && std::equal(both.begin(), both.end(), "DATA;",
                                               [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
    if (!ends) ends = trim_end(line).ends_with("DATA;");
    if (ends) break;
  }
  std::string decoded = utf8_lossy(header);
  if (!trim_start(decoded).starts_with("ISO-10303-21")) return fail("not an IFC file");
  return StepHead{std::move(header), std::move(reader)};
}

// ---------------------------------------------------------------------------------------------- lexer

namespace {

enum class Phase : std::uint8_t { Normal, Slash, Comment, Star, Id, Type, Body };

enum ByteClass : std::uint8_t { kOrdinary = 0, kHash, kOpen, kClose, kSemi, kQuote };

constexpr std::array<std::uint8_t, 256> make_body_classes() {
  std::array<std::uint8_t, 256> t{};
  t['#'] = kHash;
  t['('] = kOpen;
  t[')'] = kClose;
  t[';'] = kSemi;
  t['\''] = kQuote;
  return t;
}
constexpr auto kBodyClass = make_body_classes();

inline bool is_blank(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline std::uint64_t saturating_digit(std::uint64_t v, unsigned char c) {
  v = v * 10 + (c - '0');
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v;
}

// The leading decimal digits of the 8 bytes at p (0 to 8 of them) and their value, in one step: ids and
// references of up to 8 digits make up nearly every record. Bytes past the digits do not matter.
inline unsigned leading_digits8(const unsigned char* p, std::uint64_t& value) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  // A byte is a digit when its high nibble is 3, and still 3 after adding 6 to it.
  const std::uint64_t a = (w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull;
  const std::uint64_t b = ((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull;
  const std::uint64_t other = a | b;
  const unsigned k = other ? static_cast<unsigned>(__builtin_ctzll(other)) >> 3 : 8;
  if (k == 0) {
    value = 0;
    return 0;
  }
  // The digits moved to the top, zeros below them as leading zeros, then summed pairwise.
  std::uint64_t v = (w - 0x3030303030303030ull) << (8 * (8 - k));
  v = v * 10 + (v >> 8);
  v = ((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
       ((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
      32;
  value = v;
  return k;
}

// Distinct type names past this count share one catch-all type that matches no known name.
constexpr std::size_t kMaxTypes = 65536;

// The byte-level state machine, fed one buffer at a time; its state survives between buffers.
class Lexer {
 public:
  explicit Lexer(IfcModel& model, std::uint64_t start_offset) : m_(model), base_(start_offset) {}

  void feed(const char* data, std::size_t n);
  void finish();
  // More records or references than the index's 32-bit positions can hold.
  bool too_large() const { return too_large_; }

 private:
  void start_record(std::uint64_t offset) {
    phase_ = Phase::Id;
    rec_offset_ = offset;
    id_ = 0;
    digit_seen_ = false;
    ref_start_ = m_.refs.size();
    type_len_ = 0;
    depth_ = 0;
    in_string_ = false;
    in_ref_ = false;
  }
  void end_ref() {
    in_ref_ = false;
    if (ref_val_ >= 1 && ref_val_ <= 0x7FFFFFFFu) {
      if (m_.refs.size() >= 0xFFFFFFFFu) {
        too_large_ = true;
        return;
      }
      m_.refs.push_back(static_cast<RefWord>(ref_val_) | (ref_nested_ ? kListRefBit : 0));
    }
  }
  void end_record(std::uint64_t semi_offset);
  std::uint16_t type_index();
  std::uint16_t lookup_type(std::string_view name);

  IfcModel& m_;
  std::uint64_t base_;  // file offset of the next byte fed
  Phase phase_ = Phase::Normal;
  std::uint64_t rec_offset_ = 0;
  std::uint64_t id_ = 0;
  bool digit_seen_ = false;
  std::size_t ref_start_ = 0;
  char type_[kMaxTypeName];
  std::size_t type_len_ = 0;
  std::int64_t depth_ = 0;
  bool in_string_ = false;
  bool in_ref_ = false;
  bool ref_nested_ = false;
  std::uint64_t ref_val_ = 0;

  // Type names by their exact bytes; the deque keeps the viewed strings in place.
  std::deque<std::string> type_keys_;
  std::unordered_map<std::string_view, std::uint16_t> type_lookup_;
  std::uint16_t last_type_ = 0;
  bool have_last_type_ = false;
  bool overflow_type_ = false;
  bool too_large_ = false;
  static constexpr int kTypeCacheBits = 10;
  static constexpr std::uint32_t kNoType = 0xFFFFFFFFu;
  std::array<std::uint32_t, 1u << kTypeCacheBits> type_cache_ = make_empty_cache();
  static constexpr std::array<std::uint32_t, 1u << kTypeCacheBits> make_empty_cache() {
    std::array<std::uint32_t, 1u << kTypeCacheBits> a{};
    for (auto& x : a) x = kNoType;
    return a;
  }

 public:
  FlatArray<std::uint32_t> record_ids;
};

std::uint16_t Lexer::type_index() {
  std::string_view name(type_, type_len_);
  if (have_last_type_ && type_keys_[last_type_] == name) return last_type_;
  // A small direct-mapped cache in front of the hash map: type names repeat endlessly in a model.
  std::uint64_t head = 0, tail = 0;
  std::memcpy(&head, type_, std::min<std::size_t>(type_len_, 8));
  if (type_len_ > 8) std::memcpy(&tail, type_ + type_len_ - 8, 8);
  std::size_t slot = static_cast<std::size_t>(
      ((head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ type_len_) >> (64 - kTypeCacheBits));
  std::uint32_t cached = type_cache_[slot];
  if (cached != kNoType && type_keys_[cached] == name) {
    last_type_ = static_cast<std::uint16_t>(cached);
    have_last_type_ = true;
    return last_type_;
  }
  std::uint16_t idx = lookup_type(name);
  if (idx != kMaxTypes - 1 || !overflow_type_) type_cache_[slot] = idx;
  return idx;
}

std::uint16_t Lexer::lookup_type(std::string_view name) {
  auto it = type_lookup_.find(name);
  std::uint16_t idx;
  if (it != type_lookup_.end()) {
    idx = it->second;
  } else if (type_keys_.size() < kMaxTypes - 1) {
    idx = static_cast<std::uint16_t>(type_keys_.size());
    type_keys_.emplace_back(name);
    type_lookup_.emplace(type_keys_.back(), idx);
    m_.type_names.push_back(utf8_lossy(name));
  } else {
    if (!overflow_type_) {
      overflow_type_ = true;
      type_keys_.emplace_back();  // never equal to a looked-up name of this slot: see the check above
      m_.type_names.emplace_back();
    }
    return static_cast<std::uint16_t>(kMaxTypes - 1);
  }
  last_type_ = idx;
  have_last_type_ = true;
  return idx;
}

void Lexer::end_record(std::uint64_t semi_offset) {
  phase_ = Phase::Normal;
  std::uint64_t len = semi_offset - rec_offset_ + 1;
  if (len > 0xFFFFFFFFu) return;  // longer than a record's length field can describe: passed over
  if (m_.entities.size() >= kNoEntity - 1) {
    too_large_ = true;
    return;
  }
  std::uint16_t t = type_index();
  m_.entities.push_back(EntityRec{rec_offset_, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(ref_start_),
                                  static_cast<std::uint32_t>(m_.refs.size() - ref_start_), t});
  record_ids.push_back(static_cast<std::uint32_t>(id_));
}

void Lexer::feed(const char* data, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* const start = p;
  const auto* const e = p + n;
  auto offset_of = [&](const unsigned char* q) { return base_ + static_cast<std::uint64_t>(q - start); };
  while (p < e) {
    switch (phase_) {
      case Phase::Normal:
        while (p < e) {
          unsigned char c = *p++;
          if (c == '#') {
            start_record(offset_of(p - 1));
            if (e - p >= 8) {
              std::uint64_t v;
              if (unsigned k = leading_digits8(p, v); k != 0) {
                id_ = v;
                digit_seen_ = true;
                p += k;
              }
            }
            break;
          }
          if (c == '/') {
            phase_ = Phase::Slash;
            break;
          }
        }
        break;
      case Phase::Slash:
        if (*p == '*') {
          ++p;
          phase_ = Phase::Comment;
        } else {
          phase_ = Phase::Normal;  // the byte is handled as outside a comment
        }
        break;
      case Phase::Comment: {
        const void* star = std::memchr(p, '*', static_cast<std::size_t>(e - p));
        if (!star) {
          p = e;
        } else {
          p = static_cast<const unsigned char*>(star) + 1;
          phase_ = Phase::Star;
        }
        break;
      }
      case Phase::Star: {
        unsigned char c = *p++;
        if (c == '/') {
          phase_ = Phase::Normal;
        } else if (c != '*') {
          phase_ = Phase::Comment;
        }
        break;
      }
      case Phase::Id:
        while (p < e) {
          unsigned char c = *p++;
          if (is_digit(c)) {
            id_ = saturating_digit(id_, c);
            digit_seen_ = true;
          } else if (is_blank(c)) {
          } else if (c == '=' && digit_seen_) {
            phase_ = Phase::Type;
            break;
          } else {
            phase_ = Phase::Normal;  // dropped
            break;
          }
        }
        break;
      case Phase::Type: {
        // Locals, not members: stores into the name's bytes could otherwise alias every member.
        std::size_t len = type_len_;
        while (p < e) {
#if defined(__SSE2__)
          // Sixteen bytes at a time while no blank comes before the "(": upper-cased in one step.
          if (e - p >= 16 && len + 16 <= kMaxTypeName) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const auto open = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('('))));
            const __m128i blank = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x09))),
                _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x0A)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0C))),
                    _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0D))));
            const auto blanks = static_cast<unsigned>(_mm_movemask_epi8(blank));
            const unsigned stop = open != 0 ? static_cast<unsigned>(__builtin_ctz(open)) : 16;
            if ((blanks & ((1u << stop) - 1)) == 0) {
              const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('a'));
              const __m128i lower = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(25)), t);
              const __m128i upper = _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(type_ + len), upper);
              len += stop;
              p += stop;
              if (open != 0) {
                ++p;
                phase_ = Phase::Body;
                depth_ = 1;
                break;
              }
              continue;
            }
          }
#endif
          unsigned char c = *p++;
          if (is_blank(c)) continue;
          if (c == '(') {
            phase_ = Phase::Body;
            depth_ = 1;
            break;
          }
          if (len < kMaxTypeName) type_[len++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        type_len_ = len;
        break;
      }
      case Phase::Body: {
        // Resume a reference or a string cut by the end of the previous buffer.
        if (in_ref_) {
          while (p < e && is_digit(*p)) ref_val_ = saturating_digit(ref_val_, *p++);
          if (p == e) break;
          end_ref();
        }
        if (in_string_) {
          const void* q = std::memchr(p, '\'', static_cast<std::size_t>(e - p));
          if (!q) {
            p = e;
            break;
          }
          p = static_cast<const unsigned char*>(q) + 1;
          in_string_ = false;
        }
        std::int64_t depth = depth_;
        while (p < e) {
#if defined(__SSE2__)
          // Sixteen bytes at a time: only the five bytes of kBodyClass matter in a body. Brackets are
          // counted inside the block; a reference, a string or a ";" goes to the byte step below.
          if (e - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hit = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('#')), _mm_cmpeq_epi8(v, _mm_set1_epi8('('))),
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(')')), _mm_cmpeq_epi8(v, _mm_set1_epi8(';'))),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
            auto m = static_cast<unsigned>(_mm_movemask_epi8(hit));
            while (m != 0) {
              const unsigned char c = p[__builtin_ctz(m)];
              if (c == '(') {
                ++depth;
              } else if (c == ')') {
                --depth;
              } else {
                break;
              }
              m &= m - 1;
            }
            if (m == 0) {
              p += 16;
              continue;
            }
            p += __builtin_ctz(m);
          }
#endif
          const std::uint8_t k = kBodyClass[*p++];
          if (k == kOrdinary) continue;
          if (k == kQuote) {
            const void* q = std::memchr(p, '\'', static_cast<std::size_t>(e - p));
            if (!q) {
              in_string_ = true;
              p = e;
              break;
            }
            p = static_cast<const unsigned char*>(q) + 1;
          } else if (k == kHash) {
            std::uint64_t v = 0;
            unsigned k = 8;
            if (e - p >= 8) {
              k = leading_digits8(p, v);
              p += k;
            }
            if (k == 8) {
              while (p < e && is_digit(*p)) v = saturating_digit(v, *p++);
            }
            ref_nested_ = depth >= 2;
            ref_val_ = v;
            if (p == e) {
              in_ref_ = true;
              break;
            }
            end_ref();  // the byte after the digits is looked at next
          } else if (k == kOpen) {
            ++depth;
          } else if (k == kClose) {
            --depth;
          } else if (depth <= 0) {  // ";" outside the attribute list
            end_record(offset_of(p - 1));
            break;
          }
        }
        depth_ = depth;
        break;
      }
    }
  }
  base_ += n;
}

void Lexer::finish() {
  // A record cut off by the end of the file is dropped; its references stay in refs, unreferenced.
  m_.type_flags.clear();
  for (const auto& name : m_.type_names) m_.type_flags.push_back(flags_for(name));
  if (overflow_type_) m_.type_flags.back() = 0;
  m_.ids.build(record_ids);
  record_ids.release();
}

}  // namespace

Result<IfcModel> index_entities(BufferedReader reader, std::string header) {
  IfcModel model;
  Lexer lexer(model, header.size());
  model.header = std::move(header);
  for (;;) {
    auto more = reader.refill();
    if (!more) return fail(more.error());
    if (!*more) break;
    lexer.feed(reader.data(), reader.available());
    reader.consume(reader.available());
  }
  reader.close();
  if (lexer.too_large()) return fail("model too large (more than 4,294,967,294 records or references)");
  lexer.finish();
  return model;
}

IfcModel index_bytes(std::string_view data, std::string header) {
  IfcModel model;
  Lexer lexer(model, header.size());
  model.header = std::move(header);
  lexer.feed(data.data(), data.size());
  lexer.finish();
  return model;
}

// ---------------------------------------------------------------------------------------------- relations

namespace {

enum class RelKind : std::uint8_t { Other, Voids, Contained, Nests };

}  // namespace

IfcRelations collect_relations(const IfcModel& model) {
  IfcRelations rel;
  std::vector<RelKind> kinds;
  kinds.reserve(model.type_names.size());
  for (const auto& name : model.type_names) {
    kinds.push_back(name == "IFCRELVOIDSELEMENT"                          ? RelKind::Voids
                    : name == "IFCRELCONTAINEDINSPATIALSTRUCTURE"         ? RelKind::Contained
                    : name == "IFCRELNESTS" || name == "IFCRELAGGREGATES" ? RelKind::Nests
                                                                          : RelKind::Other);
  }
  std::vector<std::uint32_t> direct, list;
  const auto n = static_cast<std::uint32_t>(model.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t f = model.flags_of(i);
    if (f & kStyledItemType) {
      rel.styled_item_list.push_back(i);
      continue;
    }
    if (!(f & kRelationType)) continue;
    rel.relation_list.push_back(i);
    RelKind kind = kinds[model.entities[i].type_index];
    if (kind == RelKind::Other) continue;
    direct.clear();
    list.clear();
    for (RefWord w : entity_refs(model, i)) {
      std::uint32_t t = model.resolve(w);
      if (t == kNoEntity) continue;
      (is_list_ref(w) ? list : direct).push_back(t);
    }
    switch (kind) {
      case RelKind::Voids:
        // Owner history, voided element, opening: without the first, nothing is recorded.
        if (direct.size() >= 3) rel.voids_map[direct[1]].push_back(direct[2]);
        break;
      case RelKind::Contained:
        if (!direct.empty()) rel.containment_list.push_back(Containment{direct.back(), list});
        break;
      case RelKind::Nests: {
        if (direct.empty()) break;
        std::uint32_t whole = direct.back();
        for (std::uint32_t part : list) rel.parent_map.emplace(part, whole);
        auto& children = rel.children_map[whole];
        children.insert(children.end(), list.begin(), list.end());
        break;
      }
      case RelKind::Other:
        break;
    }
  }
  for (const auto& c : rel.containment_list) {
    auto& held = rel.contained_map[c.structure];
    held.insert(held.end(), c.elements.begin(), c.elements.end());
  }
  return rel;
}

// ---------------------------------------------------------------------------------------------- assignment

PieceAssignment assign_pieces(const IfcModel& model, const IfcRelations& rel) {
  PieceAssignment a;
  const auto n = static_cast<std::uint32_t>(model.size());
  a.piece_of.assign(n, NO_PIECE);
  std::unordered_set<std::uint32_t> in_roots;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (model.flags_of(i) & kStoreyType) {
      a.root_list.push_back(i);
      in_roots.insert(i);
    }
  }
  for (const auto& c : rel.containment_list) {
    if ((model.flags_of(c.structure) & kSpatialType) && in_roots.insert(c.structure).second) {
      a.root_list.push_back(c.structure);
    }
  }
  if (a.root_list.size() > kMaxPieces) a.root_list.resize(kMaxPieces);

  auto push_list = [](const ListMap& map, std::uint32_t x, std::vector<std::uint32_t>& stack) {
    auto it = map.find(x);
    if (it != map.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  };
  std::vector<std::uint32_t> stack;
  for (std::size_t k = 0; k < a.root_list.size(); ++k) {
    const std::uint32_t root = a.root_list[k];
    const auto piece = static_cast<std::uint16_t>(k);
    bool root_seen = false;
    stack.assign(1, root);
    while (!stack.empty()) {
      std::uint32_t x = stack.back();
      stack.pop_back();
      if (x == root) {
        if (root_seen) continue;
        root_seen = true;
        if (a.piece_of[x] == NO_PIECE) a.piece_of[x] = piece;
      } else {
        if ((model.flags_of(x) & kStopType) || a.piece_of[x] != NO_PIECE) continue;
        a.piece_of[x] = piece;
      }
      push_list(rel.contained_map, x, stack);
      push_list(rel.children_map, x, stack);
      push_list(rel.voids_map, x, stack);
    }
  }
  return a;
}

}  // namespace qel::ifcsplit
