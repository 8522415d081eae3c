// Helper of ifcsplit_bench.sh: generates synthetic models and runs the index pass or the whole split of one
// model in a process of its own, printing wall time and peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ifcsplit/model.hpp"
#include "ifcsplit/parallel.hpp"
#include "ifcsplit/pieces.hpp"
#include "ifcsplit_gen.hpp"

using namespace qel::ifcsplit;

namespace {

// Seconds on the steady clock as a double; its epoch is unspecified, so only differences such as
// t1 - t0 mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The peak resident size of this process image (VmHWM). Not ru_maxrss: started by posix_spawn (vfork), a process
// inherits the peak of its parent's memory in ru_maxrss.
long peak_rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  // Without /proc the peak is reported as -1, so a line reads peak_kib=-1.
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    // Only the VmHWM line matches the literal prefix; other lines leave kib as it was, and a
    // missing line leaves -1.
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// User CPU seconds (all threads): what the code itself costs, apart from the kernel's page and file work.
double user_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

// System CPU seconds: the kernel's page and file work that user_seconds leaves out.
double sys_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

// Exit code 2 marks a command line that could not be used, apart from the 1 of failed I/O.
int usage() {
  std::fprintf(stderr,
               "usage: ifcsplit_bench gen OUT.ifc SIZE_MB --storeys N [--spaces M]\n"
               "         (with --spaces, each storey has M spaces that hold furniture: N x (1 + M) pieces)\n"
               "       ifcsplit_bench gen-ids OUT.ifc RECORDS plain|sparse|crowding\n"
               "         (a model of about RECORDS records whose ids count from 1, step by 3, or crowd a hash table)\n"
               "       ifcsplit_bench index MODEL.ifc\n"
               "       ifcsplit_bench split MODEL.ifc OUT_DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  // gen needs OUT, SIZE_MB and at least one option pair, hence argc >= 6.
  if (mode == "gen" && argc >= 6) {
    int storeys = 0, spaces = -1;
    // Options start at argv[4] and go in pairs; a lone trailing word is not read here.
    for (int i = 4; i + 1 < argc; i += 2) {
      std::string opt = argv[i];
      if (opt == "--storeys") {
        storeys = std::stoi(argv[i + 1]);
      } else if (opt == "--spaces") {
        spaces = std::stoi(argv[i + 1]);
      } else {
        return usage();
      }
    }
    // The odd-count test catches that lone word: argc 7 gives (7 - 4) % 2 == 1 and usage.
    // --storeys is required and must be at least 1.
    if (storeys < 1 || (argc - 4) % 2 != 0) return usage();
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 1;
    // Megabytes to bytes: 8 << 20 is 8388608.
    const std::uint64_t size = std::stoull(argv[3]) << 20;
    // spaces stays -1 unless --spaces was given, which picks the overload without per-space
    // furniture.
    auto params =
        spaces < 0 ? qel::ifcgen::params_for_size(size, storeys) : qel::ifcgen::params_for_size(size, storeys, spaces);
    qel::ifcgen::generate_model(params, [&](const char* d, std::size_t n) { std::fwrite(d, 1, n, f); });
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (mode == "gen-ids" && argc == 5) {
    qel::ifcgen::GenParams params;
    params.storeys = 10;
    params.spaces_per_storey = 0;
    // Walls per storey from the record target over 10 storeys, at least 1: RECORDS 120000 gives
    // 120000 / 10 / 12 = 1000.
    params.walls_per_storey = std::max(1, std::stoi(argv[3]) / params.storeys / 12);
    std::string text = qel::ifcgen::generate_model_text(params);
    // The real count of the generated text, so each record gets exactly one new id.
    const std::size_t n = qel::ifcgen::record_count(text);
    const std::string kind = argv[4];
    std::vector<std::uint32_t> ids;
    if (kind == "crowding") {
      ids = qel::ifcgen::crowding_ids(n);
    } else if (kind == "sparse") {
      // Ids 1, 4, 7, …: k = 2 gives 1 + 3 * 2 = 7.
      for (std::size_t k = 0; k < n; ++k) ids.push_back(static_cast<std::uint32_t>(1 + 3 * k));
    } else if (kind != "plain") {
      return usage();
    }
    // plain leaves ids empty, so the text keeps its ids counting from 1.
    if (!ids.empty()) text = qel::ifcgen::with_ids(text, ids);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 1;
    std::fwrite(text.data(), 1, text.size(), f);
    std::printf("records=%zu bytes=%zu\n", n, text.size());
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (mode == "index" && argc == 3) {
    double t0 = now();
    auto file = FileHandle::open_read(argv[2]);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().c_str());
      return 1;
    }
    auto head = read_step_header(file->fd());
    if (!head) {
      std::fprintf(stderr, "%s\n", head.error().c_str());
      return 1;
    }
    // Reader and header are moved into the index, so head is not used after this.
    auto model = index_entities(std::move(head->reader), std::move(head->header));
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().c_str());
      return 1;
    }
    double t1 = now();
    // The time is taken before the memory and CPU readings, so those reads are not timed.
    std::printf("index_seconds=%.3f records=%zu refs=%zu peak_kib=%ld user_seconds=%.3f\n", t1 - t0, model->size(),
                model->refs.size(), peak_rss_kib(), user_seconds());
    return 0;
  }
  if (mode == "split" && argc == 4) {
    double t0 = now();
    // The output folder must exist before open_folder; this overload throws on failure.
    std::filesystem::create_directories(argv[3]);
    auto file = FileHandle::open_read(argv[2]);
    auto out = FileHandle::open_folder(argv[3]);
    if (!file || !out) {
      // Reports whichever open failed; when the model opened, the error is the folder's.
      std::fprintf(stderr, "%s\n", (file ? out.error() : file.error()).c_str());
      return 1;
    }
    auto pieces = split_ifc(file->fd(), out->fd());
    double t1 = now();
    if (!pieces) {
      std::fprintf(stderr, "%s\n", pieces.error().c_str());
      return 1;
    }
    std::uint64_t bytes = 0;
    // Written bytes are the sum of the byte counts of all pieces.
    for (const auto& p : *pieces) bytes += p.bytes;
    // Read once more only for the minor page faults.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "split_seconds=%.3f pieces=%zu written_bytes=%llu peak_kib=%ld user_seconds=%.3f sys_seconds=%.3f "
        "minor_faults=%ld\n",
        t1 - t0, pieces->size(), static_cast<unsigned long long>(bytes), peak_rss_kib(), user_seconds(), sys_seconds(),
        ru.ru_minflt);
    return 0;
  }
  if (mode == "phases" && argc == 4) {
    // The steps of split_ifc one by one, to see where the time goes.
    double t0 = now();
    std::filesystem::create_directories(argv[3]);
    auto file = FileHandle::open_read(argv[2]);
    auto out = FileHandle::open_folder(argv[3]);
    if (!file || !out) return 1;
    auto head = read_step_header(file->fd());
    if (!head) return 1;
    auto model = index_entities(std::move(head->reader), std::move(head->header));
    if (!model) return 1;
    double t1 = now();
    IfcRelations rel = collect_relations(*model);
    double t2 = now();
    PieceAssignment asg = assign_pieces(*model, rel);
    double t3 = now();
    // Per piece, its assigned records apart from the root and anything flagged spatial or opening;
    // these counts go to write_ifc_pieces.
    std::vector<std::uint32_t> elements(asg.root_list.size(), 0);
    for (std::uint32_t i = 0; i < model->size(); ++i) {
      std::uint16_t k = asg.piece_of[i];
      if (k != NO_PIECE && i != asg.root_list[k] && !(model->flags_of(i) & (kSpatialType | kOpeningType)))
        ++elements[k];
    }
    double t4 = now();
    std::printf("index %.3f relations %.3f assign %.3f counts %.3f\n", t1 - t0, t2 - t1, t3 - t2, t4 - t3);
    // One mask word per record, starting at zero.
    FlatArray<MaskWord> mask(model->size(), 0);
    // Planned once and passed to every batch's marking.
    const MarkPlan plan = plan_marking(*model, rel, asg, usable_cores());
    // Pieces in batches of kBatch; count trims the last one, e.g. 70 pieces with kBatch 64 give
    // 64, then 6.
    for (std::size_t first = 0; first < asg.root_list.size(); first += kBatch) {
      double b0 = now();
      std::size_t count = std::min(kBatch, asg.root_list.size() - first);
      // The first batch uses the mask as built; later ones clear it so an earlier batch's bits are
      // not read as this one's.
      if (first > 0) mask.fill(0);
      std::vector<BatchPiece> batch;
      for (std::size_t i = 0; i < count; ++i) {
        auto k = static_cast<std::uint32_t>(first + i);
        // Piece i of the batch owns bit i of each mask word.
        batch.push_back(BatchPiece{k, MaskWord{1} << i, asg.root_list[k], "p"});
      }
      double b1 = now();
      mark_ifc_pieces(*model, rel, asg, batch, mask, usable_cores(), &plan);
      double b2 = now();
      // The element counts are sliced to the same first..first+count pieces as the batch.
      auto w = write_ifc_pieces(file->fd(), out->fd(), *model, asg, batch, mask,
                                std::span<const std::uint32_t>(elements).subspan(first, count));
      double b3 = now();
      // A failed write ends the run with 1 after its timings were taken but not printed.
      if (!w) return 1;
      std::printf("batch %zu: clear %.3f mark %.3f write %.3f\n", first / kBatch, b1 - b0, b2 - b1, b3 - b2);
    }
    std::printf("total %.3f peak_kib=%ld\n", now() - t0, peak_rss_kib());
    return 0;
  }
  return usage();
}
