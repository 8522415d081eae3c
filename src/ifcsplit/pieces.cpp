#include "ifcsplit/pieces.hpp"

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "framework/text.hpp"
#include "ifcsplit/parallel.hpp"
#include "ifcsplit/text.hpp"

namespace qel::ifcsplit {

nlohmann::ordered_json to_json(const IfcPiece& p) {
  nlohmann::ordered_json j;
  j["file"] = p.file;
  j["name"] = p.name;
  j["elements"] = p.elements;
  j["bytes"] = p.bytes;
  return j;
}

// ---------------------------------------------------------------------------------------------- names

std::string read_root_name(int model, const EntityRec& root) {
  std::size_t want = std::min<std::size_t>(root.len, kNameReadLimit);
  std::string buf(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(model, buf.data() + got, want - got, static_cast<off_t>(root.offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return root_name_from_text(buf);
}

std::string root_name_from_text(std::string_view record_bytes) {
  std::string text = utf8_lossy(record_bytes.substr(0, std::min(record_bytes.size(), kNameReadLimit)));
  std::size_t open = text.find('(');
  if (open == std::string::npos) return {};
  // Attribute 2 is the Name of rooted entities. The special characters are ASCII, so a byte scan of valid
  // UTF-8 sees the same characters as a scan by code point.
  std::string collected;
  int attr = 0;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        if (attr >= 2) break;
        ++attr;
        continue;
      }
    }
    if (attr == 2) collected += c;
  }
  std::string_view v = trim(collected);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return decode_step_string(strip_quotes(v));
  return {};
}

std::string strip_quotes(std::string_view text) {
  if (text.empty()) return {};
  std::size_t first_end = 0;
  next_code_point(text, first_end);
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  if (last < first_end) return {};
  return std::string(text.substr(first_end, last - first_end));
}

namespace {

void append_utf16(std::string& out, const std::vector<char16_t>& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
}

}  // namespace

std::string decode_step_string(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    s += text[i];
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  std::string out;
  std::vector<char16_t> units;
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = s.find("\\X2\\", pos);
    if (start == std::string::npos) {
      out.append(s, pos, std::string::npos);
      break;
    }
    out.append(s, pos, start - pos);
    std::size_t run = start + 4;
    std::size_t close = s.find("\\X0\\", run);
    std::size_t run_end = close == std::string::npos ? s.size() : close;
    units.clear();
    for (std::size_t g = run; g + 4 <= run_end; g += 4) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 0; k < 4; ++k) {
        char c = s[g + k];
        if (k == 0 && c == '+') continue;
        int h = fw::hex_value(c);
        if (h < 0) {
          ok = false;
          break;
        }
        v = v * 16 + h;
      }
      if (ok) units.push_back(static_cast<char16_t>(v));
    }
    append_utf16(out, units);
    if (close == std::string::npos) break;
    pos = close + 4;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------- naming, counting

std::string piece_name_part(std::string_view name) {
  std::string cleaned;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(name, i);
    auto c = static_cast<UChar32>(cp);
    std::int8_t cat = u_charType(c);
    bool keep = cp == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || cat == U_DECIMAL_DIGIT_NUMBER ||
                cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
    if (keep) {
      cleaned.append(name.substr(start, i - start));
    } else {
      cleaned += '-';
    }
  }
  std::size_t b = cleaned.find_first_not_of('-');
  if (b == std::string::npos) return "part";
  std::size_t e = cleaned.find_last_not_of('-');
  std::string_view v = std::string_view(cleaned).substr(b, e - b + 1);
  std::size_t i = 0;
  for (int chars = 0; i < v.size() && chars < 40; ++chars) next_code_point(v, i);
  return std::string(v.substr(0, i));
}

std::string piece_file_name(std::uint32_t piece, std::string_view name) {
  return fmt::format("{:02}-{}.ifc", piece + 1, piece_name_part(name));
}

namespace {

bool counts_as_element(const IfcModel& model, std::uint32_t i) {
  return !(model.flags_of(i) & (kSpatialType | kOpeningType));
}

}  // namespace

std::uint32_t count_piece_elements(const PieceAssignment& asg, const IfcModel& model, std::uint32_t k,
                                   std::uint32_t root) {
  std::uint32_t count = 0;
  const auto n = static_cast<std::uint32_t>(model.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i != root && asg.piece_of[i] == k && counts_as_element(model, i)) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------- writing

namespace {

struct IfcPieceWriter {
  std::string file_name;
  std::unique_ptr<BufferedWriter> writer;
  std::uint32_t elements;
  std::uint64_t bytes = 0;
  std::string error;  // of writing the body, the trailer or flushing
};

// Entities per summary word: the OR of their mask words.
constexpr std::uint32_t kSummaryBlock = 64;

// The summary words, and by bit the bytes of the records that carry it (each with its newline): what each piece
// of the pass will write, to share the pieces among the threads.
std::vector<MaskWord> summarise(const FlatArray<MaskWord>& mask, const IfcModel& model, unsigned threads,
                                std::array<std::uint64_t, 64>& bytes_of_bit) {
  const std::size_t blocks = (mask.size() + kSummaryBlock - 1) / kSummaryBlock;
  std::vector<MaskWord> summary(blocks, 0);
  constexpr std::size_t kPart = 1u << 14;  // blocks per part
  const std::size_t parts = (blocks + kPart - 1) / kPart;
  std::vector<std::array<std::uint64_t, 64>> part_bytes(parts);
  parallel_for(parts, threads, [&](std::size_t part) {
    auto& bytes = part_bytes[part];
    bytes.fill(0);
    const std::size_t end = std::min(blocks, (part + 1) * kPart);
    for (std::size_t b = part * kPart; b < end; ++b) {
      MaskWord any = 0;
      const std::size_t last = std::min(mask.size(), (b + 1) * kSummaryBlock);
      for (std::size_t i = b * kSummaryBlock; i < last; ++i) {
        const MaskWord word = mask[i];
        if (word == 0) continue;
        any |= word;
        const std::uint64_t len = model.entities[i].len + 1;
        for (MaskWord w = word; w != 0; w &= w - 1) bytes[static_cast<std::size_t>(std::countr_zero(w))] += len;
      }
      summary[b] = any;
    }
  });
  bytes_of_bit.fill(0);
  for (const auto& bytes : part_bytes) {
    for (std::size_t k = 0; k < 64; ++k) bytes_of_bit[k] += bytes[k];
  }
  return summary;
}

// Largest stretch of unselected bytes that one read still spans: beyond it, two reads cost less.
constexpr std::uint64_t kSpanGap = 64u << 10;

// One thread's share of a pass: the pieces whose bits are in `bits`, all written by this thread. It visits only
// the entities that carry one of its bits and reads their records from the input in windows that span
// neighbouring selected records, so unselected stretches of the input are never read.
class PassWriter {
 public:
  PassWriter(const IfcModel& model, const PieceAssignment& asg, const FlatArray<MaskWord>& mask,
             std::span<const MaskWord> summary, int fd, char* window, std::size_t window_size,
             std::span<const BatchPiece> batch, std::vector<IfcPieceWriter>& writers, std::vector<std::size_t> slots)
      : model_(model),
        asg_(asg),
        mask_(mask),
        summary_(summary),
        fd_(fd),
        cap_(window_size),
        batch_(batch),
        writers_(writers),
        slots_(std::move(slots)),
        buf_(window) {
    for (std::size_t s : slots_) bits_ |= batch_[s].bit;
    runs_.resize(batch_.size());
  }

  Status run() {
    std::string rewritten;
    for (std::uint32_t i = next_selected(0); i != kNoEntity; i = next_selected(i + 1)) {
      const MaskWord word = mask_[i] & bits_;
      const EntityRec& e = model_.entities[i];
      std::string_view rec;
      bool in_window = e.offset >= win_start_ && e.offset + e.len <= win_end_;
      if (!in_window) {
        if (auto st = emit_all(); !st) return st;
        if (e.len > cap_) {
          if (auto st = read_at(e.offset, e.len, scratch_); !st) return st;
          rec = scratch_;
        } else {
          if (auto st = fill_window(i); !st) return st;
          in_window = true;
        }
      }
      if (in_window) rec = std::string_view(buf_ + (e.offset - win_start_), e.len);
      const bool relation = model_.flags_of(i) & kRelationType;
      for (std::size_t s : slots_) {
        if (!(word & batch_[s].bit)) continue;
        Run& r = runs_[s];
        if (!relation && in_window) {
          if (r.len != 0 && r.data + r.len + 1 == rec.data() && r.data[r.len] == '\n') {
            r.len += 1 + rec.size();
            continue;
          }
          if (auto st = emit(s); !st) return st;
          r = Run{rec.data(), rec.size()};
          continue;
        }
        if (auto st = emit(s); !st) return st;
        std::string_view out = rec;
        if (relation) {
          rewrite_relation_refs(rec, batch_[s].bit, model_, asg_, mask_, rewritten);
          out = rewritten;
        }
        auto& w = *writers_[s].writer;
        if (auto st = w.write(out); !st) return st;
        if (auto st = w.put('\n'); !st) return st;
      }
    }
    return emit_all();
  }

 private:
  // Records kept word for word that follow each other in the input, one newline apart, reach a piece as one
  // stretch of the window: one write for many records, and large stretches go to the file without a copy. A
  // stretch lives in the window, so all are written out before the window moves.
  struct Run {
    const char* data = nullptr;
    std::size_t len = 0;
  };

  // The first entity from i on that carries one of this thread's bits, or kNoEntity; blocks of entities without
  // any of them are passed over by their summary word.
  std::uint32_t next_selected(std::uint32_t i) const {
    const auto n = static_cast<std::uint32_t>(model_.size());
    while (i < n) {
      if ((i & (kSummaryBlock - 1)) == 0) {
        while (i < n && !(summary_[i / kSummaryBlock] & bits_)) i += kSummaryBlock;
        if (i >= n) break;
      }
      if (mask_[i] & bits_) return i;
      ++i;
    }
    return kNoEntity;
  }

  Status emit(std::size_t s) {
    Run& r = runs_[s];
    if (r.len == 0) return {};
    auto& w = *writers_[s].writer;
    if (auto st = w.write(std::string_view(r.data, r.len)); !st) return st;
    r.len = 0;
    return w.put('\n');
  }
  Status emit_all() {
    for (std::size_t s : slots_) {
      if (auto st = emit(s); !st) return st;
    }
    return {};
  }

  // A window from entity i's record over the following selected records that fit and lie close enough.
  Status fill_window(std::uint32_t i) {
    const EntityRec& first = model_.entities[i];
    const std::uint64_t start = first.offset;
    std::uint64_t end = start + first.len;
    for (std::uint32_t j = next_selected(i + 1); j != kNoEntity; j = next_selected(j + 1)) {
      const EntityRec& e = model_.entities[j];
      if (e.offset < end || e.offset - end > kSpanGap || e.offset + e.len - start > cap_) break;
      end = e.offset + e.len;
    }
    if (auto st = read_into(start, static_cast<std::size_t>(end - start), buf_); !st) return st;
    win_start_ = start;
    win_end_ = end;
    return {};
  }

  Status read_at(std::uint64_t at, std::size_t n, std::string& out) {
    out.resize(n);
    return read_into(at, n, out.data());
  }
  Status read_into(std::uint64_t at, std::size_t n, char* dst) {
    win_start_ = win_end_ = 0;
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (r == 0) return fail(kUnexpectedEof);  // the file shrank since it was indexed
      got += static_cast<std::size_t>(r);
    }
    return {};
  }

  const IfcModel& model_;
  const PieceAssignment& asg_;
  const FlatArray<MaskWord>& mask_;
  std::span<const MaskWord> summary_;
  int fd_;
  std::size_t cap_;
  std::span<const BatchPiece> batch_;
  std::vector<IfcPieceWriter>& writers_;
  std::vector<std::size_t> slots_;
  MaskWord bits_ = 0;
  char* buf_;
  std::uint64_t win_start_ = 0, win_end_ = 0;
  std::string scratch_;
  std::vector<Run> runs_;
};

// Pieces dealt to threads, the largest first to the least loaded, by the bytes they will write.
std::vector<std::vector<std::size_t>> deal_pieces(std::span<const std::uint64_t> weight, unsigned threads) {
  std::vector<std::size_t> order(weight.size());
  for (std::size_t s = 0; s < order.size(); ++s) order[s] = s;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
  const auto groups = static_cast<std::size_t>(std::min<std::size_t>(std::max(1u, threads), weight.size()));
  std::vector<std::vector<std::size_t>> out(groups);
  std::vector<std::uint64_t> load(groups, 0);
  for (std::size_t s : order) {
    std::size_t g = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    out[g].push_back(s);
    load[g] += weight[s] + 1;
  }
  for (auto& g : out) std::sort(g.begin(), g.end());
  return out;
}

}  // namespace

Result<std::vector<IfcPiece>> write_ifc_pieces(int input, int out_dir, const IfcModel& model,
                                               const PieceAssignment& asg, std::span<const BatchPiece> batch,
                                               const FlatArray<MaskWord>& piece_mask,
                                               std::span<const std::uint32_t> elements, std::size_t read_buffer,
                                               unsigned threads, WriteBuffers* buffers) {
  WriteBuffers own;
  if (!buffers) buffers = &own;
  if (threads == 0) threads = usable_cores();
  std::vector<IfcPieceWriter> writers;
  writers.reserve(batch.size());
  for (std::size_t s = 0; s < batch.size(); ++s) {
    std::string file_name = piece_file_name(batch[s].piece, batch[s].name);
    auto file = FileHandle::create_in(out_dir, file_name + ".part");
    if (!file) return fail(file.error());
    if (buffers->pieces.size() <= s) buffers->pieces.emplace_back(kWriteBuffer);
    auto w = std::make_unique<BufferedWriter>(std::move(*file), buffers->pieces[s].get(), kWriteBuffer);
    writers.push_back(IfcPieceWriter{std::move(file_name), std::move(w), elements[s], 0, {}});
  }

  std::array<std::uint64_t, 64> bytes_of_bit{};
  const std::vector<MaskWord> summary = summarise(piece_mask, model, threads, bytes_of_bit);
  std::vector<std::uint64_t> weight(batch.size(), 0);
  for (std::size_t s = 0; s < batch.size(); ++s) {
    weight[s] = bytes_of_bit[static_cast<std::size_t>(std::countr_zero(batch[s].bit))];
  }
  const auto groups = deal_pieces(weight, threads);
  // The threads share the one read buffer's size between them.
  const std::size_t window = std::max<std::size_t>(1, read_buffer / threads);
  if (buffers->window != window) {
    buffers->windows.clear();
    buffers->window = window;
  }
  while (buffers->windows.size() < groups.size()) buffers->windows.emplace_back(window);
  std::vector<std::string> errors(groups.size());
  parallel_for(groups.size(), threads, [&](std::size_t g) {
    // The header goes into each buffer here, on the thread that fills it: the buffers' first pages are taken on
    // all cores at once. It fits an empty buffer, so this cannot fail.
    for (std::size_t s : groups[g]) {
      if (auto st = writers[s].writer->write(model.header); !st) {
        errors[g] = st.error();
        return;
      }
    }
    PassWriter pass(model, asg, piece_mask, summary, input, buffers->windows[g].get(), window, batch, writers,
                    groups[g]);
    if (auto st = pass.run(); !st) {
      errors[g] = st.error();
      return;
    }
    // The end of each file on this thread too: flushing is much of the writing.
    for (std::size_t s : groups[g]) {
      auto& pw = writers[s];
      if (auto st = pw.writer->write(kTrailer); !st) {
        pw.error = st.error();
        continue;
      }
      auto bytes = pw.writer->finish();
      if (!bytes) {
        pw.error = bytes.error();
        continue;
      }
      pw.bytes = *bytes;
    }
  });
  for (const auto& e : errors) {
    if (!e.empty()) return fail(e);
  }

  std::vector<IfcPiece> done;
  for (std::size_t s = 0; s < batch.size(); ++s) {
    auto& pw = writers[s];
    if (!pw.error.empty()) return fail(pw.error);
    const std::string part = pw.file_name + ".part";
    if (::renameat(out_dir, part.c_str(), out_dir, pw.file_name.c_str()) != 0) return fail(os_error_text(errno));
    done.push_back(IfcPiece{pw.file_name, batch[s].name, pw.elements, pw.bytes});
  }
  return done;
}

namespace {

Result<std::vector<IfcPiece>> split_model(int input, int out_dir, const PieceNamesCheck& check) {
  auto head = read_step_header(input);
  if (!head) return fail(head.error());
  auto indexed = index_entities(std::move(head->reader), std::move(head->header));
  if (!indexed) return fail(indexed.error());
  const IfcModel& model = *indexed;
  const IfcRelations rel = collect_relations(model);
  const PieceAssignment asg = assign_pieces(model, rel);

  std::vector<std::string> names;
  names.reserve(asg.root_list.size());
  for (std::uint32_t r : asg.root_list) names.push_back(read_root_name(input, model.entities[r]));
  if (check) {
    std::vector<std::string> files;
    files.reserve(names.size());
    for (std::size_t k = 0; k < names.size(); ++k)
      files.push_back(piece_file_name(static_cast<std::uint32_t>(k), names[k]));
    if (auto st = check(files); !st) return fail(st.error());
  }

  // Element counts of every piece in one scan, on all cores.
  const unsigned threads = usable_cores();
  std::vector<std::uint32_t> elements(asg.root_list.size(), 0);
  {
    constexpr std::size_t kPart = 1u << 20;
    const auto n = static_cast<std::uint32_t>(model.size());
    // Allocated here: the allocator's pools of the worker threads would keep it after the split.
    std::vector<std::vector<std::uint32_t>> counts((n + kPart - 1) / kPart,
                                                   std::vector<std::uint32_t>(elements.size()));
    parallel_for(counts.size(), threads, [&](std::size_t part) {
      auto& c = counts[part];
      const auto end = static_cast<std::uint32_t>(std::min<std::size_t>(n, (part + 1) * kPart));
      for (auto i = static_cast<std::uint32_t>(part * kPart); i < end; ++i) {
        std::uint16_t k = asg.piece_of[i];
        if (k != NO_PIECE && i != asg.root_list[k] && counts_as_element(model, i)) ++c[k];
      }
    });
    for (const auto& c : counts) {
      for (std::size_t k = 0; k < elements.size(); ++k) elements[k] += c[k];
    }
  }

  std::vector<IfcPiece> pieces;
  WriteBuffers buffers;  // from pass to pass
  FlatArray<MaskWord> piece_mask(model.size(), 0);
  const MarkPlan plan = plan_marking(model, rel, asg, threads);
  std::vector<BatchPiece> batch;
  for (std::size_t first = 0; first < asg.root_list.size(); first += kBatch) {
    std::size_t count = std::min(kBatch, asg.root_list.size() - first);
    if (first > 0) {  // fresh from its constructor on the first batch
      constexpr std::size_t kPart = 1u << 20;
      parallel_for((piece_mask.size() + kPart - 1) / kPart, threads, [&](std::size_t part) {
        std::fill(piece_mask.begin() + part * kPart,
                  piece_mask.begin() + std::min(piece_mask.size(), (part + 1) * kPart), MaskWord{0});
      });
    }
    batch.clear();
    for (std::size_t i = 0; i < count; ++i) {
      auto k = static_cast<std::uint32_t>(first + i);
      batch.push_back(BatchPiece{k, MaskWord{1} << i, asg.root_list[k], std::move(names[k])});
    }
    mark_ifc_pieces(model, rel, asg, batch, piece_mask, threads, &plan);
    auto written = write_ifc_pieces(input, out_dir, model, asg, batch, piece_mask,
                                    std::span<const std::uint32_t>(elements).subspan(first, count), kReadBuffer,
                                    threads, &buffers);
    if (!written) return fail(written.error());
    for (auto& p : *written) pieces.push_back(std::move(p));
  }
  return pieces;
}

}  // namespace

Result<std::vector<IfcPiece>> split_ifc(int input, int out_dir, const PieceNamesCheck& check) {
  auto pieces = split_model(input, out_dir, check);
#if defined(__GLIBC__)
  // The split's lists and maps came from the allocator's per-thread pools, which keep freed memory resident; in a
  // program that lives on after the split, hundreds of MiB would stay with it and add to the next split's peak.
  malloc_trim(0);
#endif
  return pieces;
}

}  // namespace qel::ifcsplit
