#include "ifcsplit/model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <unordered_set>
#include <variant>

#include "ifcsplit/parallel.hpp"
#include "ifcsplit/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::ifcsplit {

// ---------------------------------------------------------------------------------------------- ids

bool IdMap::fill(std::span<const std::uint32_t> ids, std::uint64_t total_probes) {
  fill_parallel(table_, cap_, Slot{0, kNoEntity});
  count_ = 0;
  max_probe_ = 0;
  std::uint64_t probes = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t s = slot(ids[i]);
    for (std::uint32_t d = 0;; ++d) {
      Slot& e = table_[s];
      if (e.index == kNoEntity) {
        e = Slot{ids[i], static_cast<std::uint32_t>(i)};
        ++count_;
        max_probe_ = std::max(max_probe_, d);
        break;
      }
      if (e.id == ids[i]) {
        e.index = static_cast<std::uint32_t>(i);
        break;
      }
      if (d == kProbeBound || ++probes > total_probes) return false;
      if (++s == cap_) s = 0;
    }
  }
  return true;
}

void IdMap::fill_sorted(std::span<const std::uint32_t> ids) {
  form_ = Form::Sorted;
  table_.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) table_[i] = Slot{ids[i], static_cast<std::uint32_t>(i)};
  // By id, and for one id the last record last: that one is kept.
  std::sort(table_.begin(), table_.end(),
            [](const Slot& a, const Slot& b) { return a.id != b.id ? a.id < b.id : a.index < b.index; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (kept > 0 && table_[kept - 1].id == table_[i].id) {
      table_[kept - 1] = table_[i];
    } else {
      table_[kept++] = table_[i];
    }
  }
  table_.resize(kept);
  count_ = kept;
}

void IdMap::build(std::span<const std::uint32_t> ids, bool hashing) {
  reset();
  if (!ids.empty()) {
    bool counting = ids[0] <= 0xFFFFFFFFu - (ids.size() - 1);
    for (std::size_t i = 1; counting && i < ids.size(); ++i) counting = ids[i] == ids[i - 1] + 1;
    if (counting) {
      build_counting(ids[0], ids.size());
      return;
    }
    auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    std::uint64_t span = static_cast<std::uint64_t>(*hi) - *lo + 1;
    if (span <= 2 * static_cast<std::uint64_t>(ids.size()) + 64) {
      form_ = Form::Dense;
      min_id_ = *lo;
      fill_parallel(direct_, static_cast<std::size_t>(span), kNoEntity);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        std::uint32_t& slot = direct_[ids[i] - min_id_];
        if (slot == kNoEntity) ++count_;
        slot = static_cast<std::uint32_t>(i);
      }
      return;
    }
  }
  if (!hashing) {
    fill_sorted(ids);
    return;
  }
  const std::uint64_t budget = 8 * static_cast<std::uint64_t>(ids.size()) + 4096;
  form_ = Form::Modulo;
  cap_ = ids.size() + ids.size() / 4 + 1;
  if (fill(ids, budget)) return;
  // Ids that crowd the plain modulo (by chance or on purpose): a hash whose key this run draws, in a table half
  // empty, where a long probe is as good as impossible. Should it still happen, twice, sorted ids are safe.
  form_ = Form::Seeded;
  cap_ = 2 * ids.size() + 1;
  std::random_device random;
  for (int attempt = 0; attempt < 2; ++attempt) {
    seed_ = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    mult_ = ((static_cast<std::uint64_t>(random()) << 32) ^ random()) | 1;
    if (fill(ids, budget)) return;
  }
  table_.release();
  cap_ = 0;
  fill_sorted(ids);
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

// ---------------------------------------------------------------------------------------------- header

Result<StepHead> read_step_header(int model) {
  auto file = FileHandle::duplicate(model);
  if (!file) return fail(file.error());
  if (::lseek(file->fd(), 0, SEEK_SET) < 0) return fail(os_error_text(errno));
  BufferedReader reader(std::move(*file));
  std::string header;
  for (;;) {
    std::size_t line_start = header.size();
    bool got_any = false;
    bool after_cr = false;  // the bytes so far end with a CR that the buffer ended on
    for (;;) {
      auto more = reader.refill();
      if (!more) return fail(more.error());
      if (!*more) break;
      const char* d = reader.data();
      std::size_t avail = reader.available();
      // A line ends at LF, at CR LF, or at a CR alone (files written with CR line ends).
      std::size_t take = 0;
      bool ended = true;
      if (after_cr) {
        take = d[0] == '\n' ? 1 : 0;
      } else {
        while (take < avail && d[take] != '\n' && d[take] != '\r') ++take;
        if (take == avail) {
          ended = false;
        } else if (d[take] == '\n' || (take + 1 < avail && d[take + 1] != '\n')) {
          take += 1;
        } else if (take + 1 < avail) {
          take += 2;
        } else {
          take += 1;
          ended = false;
          after_cr = true;
        }
      }
      header.append(d, take);
      reader.consume(take);
      got_any = true;
      // The whole line would be appended before the length test; past the limit the answer is fixed.
      if (header.size() > kMaxHeader) return fail("not an IFC file (header too long)");
      if (ended) break;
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
  std::string_view text = decoded;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark, as some exporters write
  if (!trim_start(text).starts_with("ISO-10303-21")) return fail("not an IFC file");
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

// Everything the lexer carries from one byte to the next. Outside a record (the phase Normal) nothing else
// matters: two lexers in the phase Normal at the same byte go on alike.
struct LexState {
  Phase phase = Phase::Normal;
  std::uint64_t rec_offset = 0;
  std::uint64_t id = 0;
  bool digit_seen = false;
  std::uint64_t ref_start = 0;  // position in refs of the record's first reference
  char type[kMaxTypeName];
  std::size_t type_len = 0;
  std::int64_t depth = 0;
  bool in_string = false;
  bool in_ref = false;
  bool ref_nested = false;
  std::uint64_t ref_val = 0;
};

// A record end seen by a lexer: the ";" and the records and references counted through it.
struct RecordEnd {
  std::uint64_t at;
  std::uint64_t entities;
  std::uint64_t refs;
};

// The byte-level state machine, fed one buffer at a time; its state survives between buffers. kStore writes the
// records and references into arrays of their final size; otherwise it only counts them.
template <bool kStore>
class Lexer {
 public:
  explicit Lexer(std::uint64_t start_offset) : base_(start_offset) {}

  void feed(const char* data, std::size_t n);
  const LexState& state() const { return s_; }
  void set_state(const LexState& st) { s_ = st; }

  // Counts through the bytes fed so far (from the values they were given).
  std::uint64_t entities = 0;
  std::uint64_t refs = 0;
  // Output (kStore): entities and refs by their global positions, below the given ends.
  EntityRec* entity_out = nullptr;
  std::uint32_t* id_out = nullptr;  // written only once the ids stop counting up by one (see counting_ids)
  RefWord* ref_out = nullptr;
  std::uint64_t entity_end = 0;
  std::uint64_t ref_end = 0;
  bool overrun = false;  // more records or references than planned: the input changed
  // Counting: the first record ends, where a lexer that started elsewhere can be found in step.
  static constexpr std::size_t kRecordEnds = 256;
  std::vector<RecordEnd> ends;

  // Type names in order of first appearance, by their exact bytes (kStore); the last one is a catch-all when
  // there were too many.
  const std::deque<std::string>& local_types() const { return types_.keys; }
  bool type_overflow() const { return types_.overflow; }

  // While the ids of the stored records count up by one from the first, none is written: they follow from the
  // first id, and the ids' array keeps untouched pages (kStore).
  bool counting_ids = true;
  bool any_id = false;
  std::uint32_t first_id = 0;

 private:
  void start_record(std::uint64_t offset) {
    s_.phase = Phase::Id;
    s_.rec_offset = offset;
    s_.id = 0;
    s_.digit_seen = false;
    s_.ref_start = refs;
    s_.type_len = 0;
    s_.depth = 0;
    s_.in_string = false;
    s_.in_ref = false;
  }
  void end_ref() {
    s_.in_ref = false;
    if (s_.ref_val >= 1 && s_.ref_val <= 0x7FFFFFFFu) {
      if constexpr (kStore) {
        if (refs < ref_end) {
          ref_out[refs] = static_cast<RefWord>(s_.ref_val) | (s_.ref_nested ? kListRefBit : 0);
        } else {
          overrun = true;
        }
      }
      ++refs;
    }
  }
  void end_record(std::uint64_t semi_offset);
  void store_id(std::uint32_t id) {
    if (counting_ids) {
      if (!any_id) {
        any_id = true;
        first_id = id;
        first_entity_ = entities;
        return;
      }
      const std::uint64_t step = entities - first_entity_;
      if (static_cast<std::uint64_t>(first_id) + step == id) return;
      counting_ids = false;
      for (std::uint64_t k = first_entity_; k < entities; ++k) {
        id_out[k] = static_cast<std::uint32_t>(first_id + (k - first_entity_));
      }
    }
    id_out[entities] = id;
  }
  std::uint64_t first_entity_ = 0;
  std::uint16_t type_index();
  std::uint16_t lookup_type(std::string_view name);

  std::uint64_t base_;  // file offset of the next byte fed
  LexState s_;

  static constexpr int kTypeCacheBits = 10;
  static constexpr std::uint32_t kNoType = 0xFFFFFFFFu;
  // Type names by their exact bytes; the deque keeps the viewed strings in place. Only a storing lexer has them.
  struct TypeTable {
    std::deque<std::string> keys;
    std::unordered_map<std::string_view, std::uint16_t> lookup;
    std::uint16_t last = 0;
    bool have_last = false;
    bool overflow = false;
    std::array<std::uint32_t, 1u << kTypeCacheBits> cache = make_empty_cache();
  };
  static constexpr std::array<std::uint32_t, 1u << kTypeCacheBits> make_empty_cache() {
    std::array<std::uint32_t, 1u << kTypeCacheBits> a{};
    for (auto& x : a) x = kNoType;
    return a;
  }
  [[no_unique_address]] std::conditional_t<kStore, TypeTable, std::monostate> types_;
};

template <bool kStore>
std::uint16_t Lexer<kStore>::type_index() {
  std::string_view name(s_.type, s_.type_len);
  if (types_.have_last && types_.keys[types_.last] == name) return types_.last;
  // A small direct-mapped cache in front of the hash map: type names repeat endlessly in a model.
  std::uint64_t head = 0, tail = 0;
  std::memcpy(&head, s_.type, std::min<std::size_t>(s_.type_len, 8));
  if (s_.type_len > 8) std::memcpy(&tail, s_.type + s_.type_len - 8, 8);
  std::size_t slot = static_cast<std::size_t>(
      ((head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ s_.type_len) >> (64 - kTypeCacheBits));
  std::uint32_t cached = types_.cache[slot];
  if (cached != kNoType && types_.keys[cached] == name) {
    types_.last = static_cast<std::uint16_t>(cached);
    types_.have_last = true;
    return types_.last;
  }
  std::uint16_t idx = lookup_type(name);
  if (idx != kMaxTypes - 1 || !types_.overflow) types_.cache[slot] = idx;
  return idx;
}

template <bool kStore>
std::uint16_t Lexer<kStore>::lookup_type(std::string_view name) {
  auto it = types_.lookup.find(name);
  std::uint16_t idx;
  if (it != types_.lookup.end()) {
    idx = it->second;
  } else if (types_.keys.size() < kMaxTypes - 1) {
    idx = static_cast<std::uint16_t>(types_.keys.size());
    types_.keys.emplace_back(name);
    types_.lookup.emplace(types_.keys.back(), idx);
  } else {
    if (!types_.overflow) {
      types_.overflow = true;
      types_.keys.emplace_back();  // never equal to a looked-up name of this slot: see the check above
    }
    return static_cast<std::uint16_t>(kMaxTypes - 1);
  }
  types_.last = idx;
  types_.have_last = true;
  return idx;
}

template <bool kStore>
void Lexer<kStore>::end_record(std::uint64_t semi_offset) {
  s_.phase = Phase::Normal;
  std::uint64_t len = semi_offset - s_.rec_offset + 1;
  // Longer than a record's length field can describe: passed over.
  if (len <= 0xFFFFFFFFu) {
    if constexpr (kStore) {
      if (entities < entity_end) {
        entity_out[entities] =
            EntityRec{s_.rec_offset, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(s_.ref_start),
                      static_cast<std::uint32_t>(refs - s_.ref_start), type_index()};
        store_id(static_cast<std::uint32_t>(s_.id));
      } else {
        overrun = true;
      }
    }
    ++entities;
  }
  if constexpr (!kStore) {
    if (ends.size() < kRecordEnds) ends.push_back(RecordEnd{semi_offset, entities, refs});
  }
}

template <bool kStore>
void Lexer<kStore>::feed(const char* data, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* const start = p;
  const auto* const e = p + n;
  auto offset_of = [&](const unsigned char* q) { return base_ + static_cast<std::uint64_t>(q - start); };
  while (p < e) {
    switch (s_.phase) {
      case Phase::Normal:
        while (p < e) {
          unsigned char c = *p++;
          if (c == '#') {
            start_record(offset_of(p - 1));
            if (e - p >= 8) {
              std::uint64_t v;
              if (unsigned k = leading_digits8(p, v); k != 0) {
                s_.id = v;
                s_.digit_seen = true;
                p += k;
              }
            }
            break;
          }
          if (c == '/') {
            s_.phase = Phase::Slash;
            break;
          }
        }
        break;
      case Phase::Slash:
        if (*p == '*') {
          ++p;
          s_.phase = Phase::Comment;
        } else {
          s_.phase = Phase::Normal;  // the byte is handled as outside a comment
        }
        break;
      case Phase::Comment: {
        const void* star = std::memchr(p, '*', static_cast<std::size_t>(e - p));
        if (!star) {
          p = e;
        } else {
          p = static_cast<const unsigned char*>(star) + 1;
          s_.phase = Phase::Star;
        }
        break;
      }
      case Phase::Star: {
        unsigned char c = *p++;
        if (c == '/') {
          s_.phase = Phase::Normal;
        } else if (c != '*') {
          s_.phase = Phase::Comment;
        }
        break;
      }
      case Phase::Id:
        while (p < e) {
          unsigned char c = *p++;
          if (is_digit(c)) {
            s_.id = saturating_digit(s_.id, c);
            s_.digit_seen = true;
          } else if (is_blank(c)) {
          } else if (c == '=' && s_.digit_seen) {
            s_.phase = Phase::Type;
            break;
          } else {
            s_.phase = Phase::Normal;  // dropped
            break;
          }
        }
        break;
      case Phase::Type: {
        // Locals, not members: stores into the name's bytes could otherwise alias every member.
        std::size_t len = s_.type_len;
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
              _mm_storeu_si128(reinterpret_cast<__m128i*>(s_.type + len), upper);
              len += stop;
              p += stop;
              if (open != 0) {
                ++p;
                s_.phase = Phase::Body;
                s_.depth = 1;
                break;
              }
              continue;
            }
          }
#endif
          unsigned char c = *p++;
          if (is_blank(c)) continue;
          if (c == '(') {
            s_.phase = Phase::Body;
            s_.depth = 1;
            break;
          }
          if (len < kMaxTypeName) s_.type[len++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        s_.type_len = len;
        break;
      }
      case Phase::Body: {
        // Resume a reference or a string cut by the end of the previous buffer.
        if (s_.in_ref) {
          while (p < e && is_digit(*p)) s_.ref_val = saturating_digit(s_.ref_val, *p++);
          if (p == e) break;
          end_ref();
        }
        if (s_.in_string) {
          const void* q = std::memchr(p, '\'', static_cast<std::size_t>(e - p));
          if (!q) {
            p = e;
            break;
          }
          p = static_cast<const unsigned char*>(q) + 1;
          s_.in_string = false;
        }
        std::int64_t depth = s_.depth;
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
              s_.in_string = true;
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
            s_.ref_nested = depth >= 2;
            s_.ref_val = v;
            if (p == e) {
              s_.in_ref = true;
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
        s_.depth = depth;
        break;
      }
    }
  }
  base_ += n;
}

}  // namespace

namespace {

// The bytes of the data section, by file offset: from the open file, or from memory.
struct DataSource {
  int fd = -1;
  std::string_view bytes;  // in memory: bytes[0] lies at file offset `begin`
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  // Reads [at, at + n) (within [begin, end)) into buf; the end of the file first is an error.
  Status read(std::uint64_t at, char* buf, std::size_t n) const {
    if (fd < 0) {
      std::memcpy(buf, bytes.data() + (at - begin), n);
      return {};
    }
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (r == 0) return fail(kUnexpectedEof);
      got += static_cast<std::size_t>(r);
    }
    return {};
  }
};

// Feeds [from, to) of the source to the lexer through buf. With a stop test, stops early once it answers true
// (tested after each block).
template <class L, class Stop>
Status feed_range(const DataSource& src, std::uint64_t from, std::uint64_t to, L& lexer, std::vector<char>& buf,
                  std::size_t block, Stop&& stop) {
  while (from < to) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block, to - from));
    if (src.fd < 0) {
      lexer.feed(src.bytes.data() + (from - src.begin), n);
    } else {
      buf.resize(block);
      if (auto st = src.read(from, buf.data(), n); !st) return st;
      lexer.feed(buf.data(), n);
    }
    from += n;
    if (stop()) break;
  }
  return {};
}

// What the counting pass learns of one chunk, lexed as if it began outside any record.
struct ChunkScan {
  std::uint64_t entities = 0;
  std::uint64_t refs = 0;
  LexState end;
  std::vector<RecordEnd> ends;
  std::string error;
};

// Where the exact lexer stands when it reaches a chunk, and what it has counted before.
struct ChunkStart {
  LexState state;
  std::uint64_t entities = 0;
  std::uint64_t refs = 0;
};

// Chunks whose first byte lies inside a record, a string or a comment are lexed wrongly at first; the exact lexer
// coming from the previous chunk is run on until it ends a record where the chunk's lexer ended one too, and
// from there on both agree. The search is sequential, but only as long as the two disagree: a few records.
std::vector<ChunkStart> plan_chunks(const DataSource& src, const std::vector<std::uint64_t>& cuts,
                                    std::vector<ChunkScan>& scans, Status& status) {
  const std::size_t chunks = scans.size();
  std::vector<ChunkStart> starts(chunks + 1);
  std::vector<char> buf;
  for (std::size_t c = 0; c < chunks; ++c) {
    const ChunkStart& at = starts[c];
    const ChunkScan& scan = scans[c];
    ChunkStart& next = starts[c + 1];
    if (at.state.phase == Phase::Normal) {
      next.entities = at.entities + scan.entities;
      next.refs = at.refs + scan.refs;
      next.state = scan.end;
      next.state.ref_start += at.refs;
      continue;
    }
    Lexer<false> exact(cuts[c]);
    exact.set_state(at.state);
    exact.entities = at.entities;
    exact.refs = at.refs;
    bool found = false;
    auto in_step = [&] {
      std::size_t i = 0, j = 0;
      while (i < exact.ends.size() && j < scan.ends.size()) {
        if (exact.ends[i].at < scan.ends[j].at) {
          ++i;
        } else if (scan.ends[j].at < exact.ends[i].at) {
          ++j;
        } else {
          // Counts are differences of unsigned values: the wrapped arithmetic comes out right.
          const RecordEnd& e = exact.ends[i];
          const RecordEnd& s = scan.ends[j];
          next.entities = e.entities + (scan.entities - s.entities);
          next.refs = e.refs + (scan.refs - s.refs);
          next.state = scan.end;
          next.state.ref_start += e.refs - s.refs;
          found = true;
          return true;
        }
      }
      return false;
    };
    if (auto st = feed_range(src, cuts[c], cuts[c + 1], exact, buf, 64u << 10, in_step); !st) {
      status = st;
      return starts;
    }
    if (!found) {
      next.entities = exact.entities;
      next.refs = exact.refs;
      next.state = exact.state();
    }
  }
  return starts;
}

// Chunks of 8 MiB keep every core busy on large models and cost nothing on small ones (one chunk).
constexpr std::size_t kDefaultChunk = 8u << 20;

Result<IfcModel> index_source(const DataSource& src, std::string header, std::size_t chunk_bytes, unsigned threads) {
  IfcModel model;
  model.header = std::move(header);
  if (chunk_bytes == 0) chunk_bytes = kDefaultChunk;
  if (threads == 0) {
    // A thread for every MiB at most: starting threads costs more than lexing small models.
    const std::uint64_t size = src.end - src.begin;
    threads = static_cast<unsigned>(std::clamp<std::uint64_t>(size >> 20, 1, usable_cores()));
  }
  std::vector<std::uint64_t> cuts;
  for (std::uint64_t at = src.begin; at < src.end; at += chunk_bytes) cuts.push_back(at);
  cuts.push_back(src.end);
  const std::size_t chunks = cuts.size() - 1;
  // The threads share the one read buffer's size between them.
  const std::size_t block = std::min<std::size_t>(std::max<std::size_t>(kReadBuffer / threads, 64u << 10), chunk_bytes);

  // 1. Count every chunk in parallel, each as if it began outside a record.
  std::vector<ChunkScan> scans(chunks);
  std::vector<std::vector<char>> bufs(threads);  // one per thread, reused from chunk to chunk
  parallel_for(chunks, threads, [&](std::size_t c, unsigned w) {
    Lexer<false> lexer(cuts[c]);
    if (auto st = feed_range(src, cuts[c], cuts[c + 1], lexer, bufs[w], block, [] { return false; }); !st) {
      scans[c].error = st.error();
      return;
    }
    scans[c].entities = lexer.entities;
    scans[c].refs = lexer.refs;
    scans[c].end = lexer.state();
    scans[c].ends = std::move(lexer.ends);
  });
  for (const auto& s : scans) {
    if (!s.error.empty()) return fail(s.error);
  }
  // 2. The exact state and counts at every chunk's start.
  Status planned;
  std::vector<ChunkStart> starts = plan_chunks(src, cuts, scans, planned);
  if (!planned) return fail(planned.error());
  scans = {};
  const std::uint64_t total_entities = starts[chunks].entities;
  const std::uint64_t total_refs = starts[chunks].refs;
  if (total_entities >= kNoEntity - 1 || total_refs >= 0xFFFFFFFFu) {
    return fail("model too large (more than 4,294,967,294 records or references)");
  }

  // 3. Lex again in parallel, each chunk from its exact state, into arrays of their final size.
  model.entities.resize(total_entities);
  model.refs.resize(total_refs);
  FlatArray<std::uint32_t> record_ids(total_entities);
  struct Types {
    std::deque<std::string> names;
    bool overflow = false;
  };
  std::vector<Types> types(chunks);
  struct ChunkIds {
    bool counting = true;
    bool any = false;
    std::uint32_t first = 0;
  };
  std::vector<ChunkIds> ids_of(chunks);
  std::vector<std::string> errors(chunks);
  parallel_for(chunks, threads, [&](std::size_t c, unsigned w) {
    Lexer<true> lexer(cuts[c]);
    lexer.set_state(starts[c].state);
    lexer.entities = starts[c].entities;
    lexer.refs = starts[c].refs;
    lexer.entity_out = model.entities.data();
    lexer.id_out = record_ids.data();
    lexer.ref_out = model.refs.data();
    lexer.entity_end = starts[c + 1].entities;
    lexer.ref_end = starts[c + 1].refs;
    if (auto st = feed_range(src, cuts[c], cuts[c + 1], lexer, bufs[w], block, [] { return false; }); !st) {
      errors[c] = st.error();
      return;
    }
    if (lexer.overrun || lexer.entities != starts[c + 1].entities || lexer.refs != starts[c + 1].refs) {
      errors[c] = "the model changed while it was read";
      return;
    }
    types[c].names = lexer.local_types();
    types[c].overflow = lexer.type_overflow();
    ids_of[c] = ChunkIds{lexer.counting_ids, lexer.any_id, lexer.first_id};
  });
  for (const auto& e : errors) {
    if (!e.empty()) return fail(e);
  }

  // 4. One list of type names in order of first appearance; each chunk's own numbers mapped onto it.
  std::unordered_map<std::string_view, std::uint16_t> global;
  std::deque<std::string> keys;
  bool overflow = false;
  std::vector<std::vector<std::uint16_t>> remap(chunks);
  bool identity = true;
  for (std::size_t c = 0; c < chunks; ++c) {
    const auto& names = types[c].names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::uint16_t g;
      if (types[c].overflow && i == names.size() - 1) {
        g = static_cast<std::uint16_t>(kMaxTypes - 1);
        overflow = true;
      } else if (auto it = global.find(names[i]); it != global.end()) {
        g = it->second;
      } else if (keys.size() < kMaxTypes - 1) {
        g = static_cast<std::uint16_t>(keys.size());
        keys.push_back(names[i]);
        global.emplace(keys.back(), g);
        model.type_names.push_back(utf8_lossy(names[i]));
      } else {
        g = static_cast<std::uint16_t>(kMaxTypes - 1);
        overflow = true;
      }
      if (g != i) identity = false;
      remap[c].push_back(g);
    }
  }
  if (overflow) model.type_names.emplace_back();
  if (!identity) {
    parallel_for(chunks, threads, [&](std::size_t c) {
      const auto& map = remap[c];
      for (std::uint64_t i = starts[c].entities; i < starts[c + 1].entities; ++i) {
        EntityRec& e = model.entities[i];
        e.type_index = map[e.type_index];
      }
    });
  }
  for (const auto& name : model.type_names) model.type_flags.push_back(flags_for(name));
  if (overflow) model.type_flags.back() = 0;
  model.entity_flags.resize(total_entities);
  parallel_for(chunks, threads, [&](std::size_t c) {
    for (std::uint64_t i = starts[c].entities; i < starts[c + 1].entities; ++i) {
      model.entity_flags[i] = model.type_flags[model.entities[i].type_index];
    }
  });
  // Ids that count up by one through the whole file need no table; otherwise the chunks that counted write theirs.
  bool counting = true;
  std::optional<std::uint64_t> next_id;
  for (std::size_t c = 0; c < chunks && counting; ++c) {
    if (!ids_of[c].any) continue;
    counting = ids_of[c].counting && (!next_id || *next_id == ids_of[c].first);
    next_id = static_cast<std::uint64_t>(ids_of[c].first) + (starts[c + 1].entities - starts[c].entities);
  }
  if (counting) {
    model.ids.build_counting(next_id ? static_cast<std::uint32_t>(*next_id - total_entities) : 0, total_entities);
    return model;
  }
  parallel_for(chunks, threads, [&](std::size_t c) {
    if (!ids_of[c].any || !ids_of[c].counting) return;
    for (std::uint64_t i = starts[c].entities; i < starts[c + 1].entities; ++i) {
      record_ids[i] = static_cast<std::uint32_t>(ids_of[c].first + (i - starts[c].entities));
    }
  });
  model.ids.build(record_ids);
  return model;
}

}  // namespace

Result<IfcModel> index_entities(BufferedReader reader, std::string header, std::size_t chunk_bytes) {
  DataSource src;
  src.fd = reader.file().fd();
  struct stat st {};
  if (::fstat(src.fd, &st) != 0) return fail(os_error_text(errno));
  src.begin = header.size();
  src.end = std::max<std::uint64_t>(src.begin, static_cast<std::uint64_t>(st.st_size));
  auto model = index_source(src, std::move(header), chunk_bytes, 0);
  reader.close();
  return model;
}

IfcModel index_bytes(std::string_view data, std::string header, std::size_t chunk_bytes, unsigned threads) {
  DataSource src;
  src.bytes = data;
  src.begin = header.size();
  src.end = src.begin + data.size();
  // Reading memory cannot fail, nor can it change under the lexer.
  return std::move(*index_source(src, std::move(header), chunk_bytes, threads));
}

// ---------------------------------------------------------------------------------------------- relations

namespace {

enum class RelKind : std::uint8_t { Other, Voids, Contained, Nests, Port };

}  // namespace

IfcRelations collect_relations(const IfcModel& model, std::size_t part_records) {
  IfcRelations rel;
  std::vector<RelKind> kinds;
  kinds.reserve(model.type_names.size());
  for (const auto& name : model.type_names) {
    kinds.push_back(name == "IFCRELVOIDSELEMENT"                          ? RelKind::Voids
                    : name == "IFCRELCONTAINEDINSPATIALSTRUCTURE"         ? RelKind::Contained
                    : name == "IFCRELNESTS" || name == "IFCRELAGGREGATES" ? RelKind::Nests
                    : name == "IFCRELCONNECTSPORTTOELEMENT"               ? RelKind::Port
                                                                          : RelKind::Other);
  }
  // The scan and the look-ups on all cores, part by part; the maps are filled afterwards in record order.
  struct Found {
    std::uint32_t relation;
    RelKind kind;
    std::uint32_t first;   // in Part::targets: the direct references' records, then the list members'
    std::uint32_t direct;  // how many direct ones
    std::uint32_t list;
  };
  // Mapped arrays, not the allocator's: memory that worker threads take from it stays in their pools after the
  // split, in a program that lives on.
  struct Part {
    FlatArray<std::uint32_t> styled, relations, targets, list;
    FlatArray<Found> found;
  };
  const std::size_t kPart = part_records != 0 ? part_records : std::size_t{1} << 18;
  const auto n = static_cast<std::uint32_t>(model.size());
  std::vector<Part> parts((n + kPart - 1) / kPart);
  parallel_for(parts.size(), usable_cores(), [&](std::size_t k) {
    Part& part = parts[k];
    auto& list = part.list;
    const auto end = static_cast<std::uint32_t>(std::min<std::size_t>(n, (k + 1) * kPart));
    for (auto i = static_cast<std::uint32_t>(k * kPart); i < end; ++i) {
      std::uint8_t f = model.flags_of(i);
      if (f & kStyledItemType) {
        part.styled.push_back(i);
        continue;
      }
      if (!(f & kRelationType)) continue;
      part.relations.push_back(i);
      RelKind kind = kinds[model.entities[i].type_index];
      if (kind == RelKind::Other) continue;
      const auto first = static_cast<std::uint32_t>(part.targets.size());
      list.clear();
      for (RefWord w : entity_refs(model, i)) {
        std::uint32_t t = model.resolve(w);
        if (t == kNoEntity) continue;
        if (is_list_ref(w)) {
          list.push_back(t);
        } else {
          part.targets.push_back(t);
        }
      }
      const auto direct = static_cast<std::uint32_t>(part.targets.size()) - first;
      for (std::uint32_t t : list) part.targets.push_back(t);
      part.found.push_back(Found{i, kind, first, direct, static_cast<std::uint32_t>(list.size())});
    }
  });
  std::size_t styled = 0, relations = 0;
  for (const Part& part : parts) {
    styled += part.styled.size();
    relations += part.relations.size();
  }
  rel.styled_item_list.reserve(styled);
  rel.relation_list.reserve(relations);
  for (Part& part : parts) {
    rel.styled_item_list.insert(rel.styled_item_list.end(), part.styled.begin(), part.styled.end());
    rel.relation_list.insert(rel.relation_list.end(), part.relations.begin(), part.relations.end());
    for (const Found& r : part.found) {
      const std::span<const std::uint32_t> direct(part.targets.data() + r.first, r.direct);
      const std::span<const std::uint32_t> list(part.targets.data() + r.first + r.direct, r.list);
      const std::uint32_t i = r.relation;
      switch (r.kind) {
        case RelKind::Voids:
          // Owner history, voided element, opening: without the first, nothing is recorded.
          if (direct.size() >= 3) rel.voids_map[direct[1]].push_back(direct[2]);
          // The opening is the last attribute, whether the owner history is set or not.
          if (direct.size() >= 2) rel.partner_list.push_back(Partner{i, direct.back()});
          break;
        case RelKind::Port:
          // The port, then the element it belongs to, end the record.
          if (direct.size() >= 2) rel.partner_list.push_back(Partner{i, direct[direct.size() - 2]});
          break;
        case RelKind::Contained:
          if (!direct.empty()) {
            rel.containment_list.push_back(
                Containment{direct.back(), std::vector<std::uint32_t>(list.begin(), list.end())});
          }
          break;
        case RelKind::Nests: {
          if (direct.empty()) break;
          std::uint32_t whole = direct.back();
          for (std::uint32_t p : list) rel.parent_map.emplace(p, whole);
          auto& children = rel.children_map[whole];
          children.insert(children.end(), list.begin(), list.end());
          break;
        }
        case RelKind::Other:
          break;
      }
    }
    part = Part();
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
  fill_parallel(a.piece_of, n, NO_PIECE);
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

  // One bit per entity: whether any of the three maps has an entry for it. Most entities a walk reaches (elements,
  // openings) have none, and the bit spares them three hash look-ups.
  std::vector<std::uint64_t> linked((n + 63) / 64, 0);
  for (const ListMap* map : {&rel.contained_map, &rel.children_map, &rel.voids_map}) {
    for (const auto& [x, list] : *map) {
      if (x < n) linked[x / 64] |= std::uint64_t{1} << (x % 64);
    }
  }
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
      if (!(linked[x / 64] >> (x % 64) & 1)) continue;
      push_list(rel.contained_map, x, stack);
      push_list(rel.children_map, x, stack);
      push_list(rel.voids_map, x, stack);
    }
  }
  return a;
}

}  // namespace qel::ifcsplit
