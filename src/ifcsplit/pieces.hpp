#pragma once
// Writing the pieces of a model: root names, which records each piece file holds, file names, and the
// batched writing pass (one pass over the marked records serves up to 64 piece files, written on all cores).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"
#include "ifcsplit/model.hpp"

namespace qel::ifcsplit {

// Pieces marked and written together: one bit each in a 64-bit word per entity.
using MaskWord = std::uint64_t;
inline constexpr std::size_t kBatch = 64;
inline constexpr std::size_t kNameReadLimit = 4096;
inline constexpr std::string_view kTrailer = "ENDSEC;\nEND-ISO-10303-21;\n";

struct IfcPiece {
  std::string file;
  std::string name;
  std::uint32_t elements = 0;
  std::uint64_t bytes = 0;
};

nlohmann::ordered_json to_json(const IfcPiece& p);

// One piece of a batch: its piece number k, its bit in the batch's mask words, its root and name.
struct BatchPiece {
  std::uint32_t piece;
  MaskWord bit;
  std::uint32_t root;
  std::string name;
};

// The root's name, read from the model open as `model`.
std::string read_root_name(int model, const EntityRec& root);
// The name out of a record's text (at most the first 4,096 bytes of it).
std::string root_name_from_text(std::string_view record_bytes);
std::string strip_quotes(std::string_view text);
std::string decode_step_string(std::string_view text);

// Sets bit `bit` on every entity of piece k's file.
void mark_ifc_piece(const IfcModel& model, const IfcRelations& rel, const PieceAssignment& asg, std::uint32_t k,
                    MaskWord bit, FlatArray<MaskWord>& piece_mask);
// What marking learns once per split, the same for every batch whose pieces are numbered as in the assignment's
// root list: whether the model allows marking on several cores (the marks are the same), and by position in the
// relation list the lowest and highest piece whose marks a relation's references can carry when the relations
// are looked at (a batch outside that range gives the relation nothing).
struct MarkPlan {
  bool in_parallel = false;
  std::vector<std::uint32_t> low, high;
};
MarkPlan plan_marking(const IfcModel& model, const IfcRelations& rel, const PieceAssignment& asg, unsigned threads);
// The same for several pieces of one batch at once (each with its own bit), in one scan of the model; with
// more than one thread, on that many cores when the model allows it (plan: plan_marking's answer, when known).
void mark_ifc_pieces(const IfcModel& model, const IfcRelations& rel, const PieceAssignment& asg,
                     std::span<const BatchPiece> pieces, FlatArray<MaskWord>& piece_mask, unsigned threads = 1,
                     const MarkPlan* plan = nullptr);
void mark_part_refs(const IfcModel& model, const PieceAssignment& asg, std::vector<std::uint32_t>& work, MaskWord bit,
                    FlatArray<MaskWord>& piece_mask);

bool is_dropped_ref(const IfcModel& model, const PieceAssignment& asg, const FlatArray<MaskWord>& piece_mask,
                    std::uint32_t id, MaskWord bit);
// The record text with the list members that this piece leaves out removed (attributes of the record itself stay).
void rewrite_relation_refs(std::string_view record, MaskWord bit, const IfcModel& model, const PieceAssignment& asg,
                           const FlatArray<MaskWord>& piece_mask, std::string& out);

std::string piece_name_part(std::string_view name);
std::string piece_file_name(std::uint32_t piece, std::string_view name);
std::uint32_t count_piece_elements(const PieceAssignment& asg, const IfcModel& model, std::uint32_t k,
                                   std::uint32_t root);

// Writes the batch's pieces from the model open as `input` into the folder open as `out_dir`: each is created as
// "<name>.part" in that folder and renamed there when complete.
Result<std::vector<IfcPiece>> write_ifc_pieces(int input, int out_dir, const IfcModel& model,
                                               const PieceAssignment& asg, std::span<const BatchPiece> batch,
                                               const FlatArray<MaskWord>& piece_mask,
                                               std::span<const std::uint32_t> elements,
                                               std::size_t read_buffer = kReadBuffer, unsigned threads = 0,
                                               struct WriteBuffers* buffers = nullptr);
// read_buffer is shared by the writing threads; threads 0 means all usable cores.

// Buffers of the writing passes, kept from pass to pass: fresh pages cost more than the writing into them.
struct WriteBuffers {
  std::vector<PageBuffer> pieces;   // kWriteBuffer each, by position in the batch
  std::vector<PageBuffer> windows;  // `window` bytes each, by thread
  std::size_t window = 0;
};

// Answers whether pieces of these file names (by piece number) may be written; its error ends the split before
// any piece file is made.
using PieceNamesCheck = std::function<Status(std::span<const std::string> file_names)>;

// Splits the model open as `model` (read from its start, and only through that open file) into the existing
// folder open as `out_dir`.
Result<std::vector<IfcPiece>> split_ifc(int model, int out_dir, const PieceNamesCheck& check = {});

}  // namespace qel::ifcsplit
