// Whole splits of generated models compared byte for byte (by SHA-256) with the files and answers that the
// first, one-batch-per-pass writer gave for them, kept in reference_digests.txt. Regenerate that table only for a
// change of the output that is meant: QEL_IFC_DIGESTS=path writes the digests of this build there.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "fixture.hpp"
#include "ifcsplit/command.hpp"
#include "ifcsplit/pieces.hpp"
#include "ifcsplit_gen.hpp"

namespace qel::ifcsplit {
namespace {

using namespace testing;

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

struct Model {
  const char* name;
  std::size_t pieces;
  ifcgen::GenParams params;
};

// Pieces on both sides of the batch size of 32, and many batches.
const Model kModels[] = {
    {"one", 1, small_model(1, 2, false, false)},    {"p31", 31, small_model(10, 2, true, true)},
    {"p32", 32, small_model(31, 3, false, true)},   {"p33", 33, small_model(11, 2, true, false)},
    {"p300", 300, small_model(23, 12, true, true)},
};

// "model key" -> digest, keys "answer" and the piece file names.
using Digests = std::map<std::pair<std::string, std::string>, std::string>;

Digests load_reference() {
  Digests d;
  std::ifstream f(QEL_IFC_REFERENCE_DIGESTS);
  std::string model, key, digest;
  while (f >> model >> key >> digest) d[{model, key}] = digest;
  return d;
}

// Splits one model in a folder of its own and adds the digests of its answer and files to `into`.
void split_and_digest(const Model& m, Digests& into) {
  SCOPED_TRACE(m.name);
  ScratchDir dir;
  auto input = dir.path() / "m.ifc";
  write_text(input, ifcgen::generate_model_text(m.params));
  auto out = dir.path() / "m.ifc.floors";
  auto pieces = ifc_split_blocking(open_model(input).fd(), open_out(dir.path()).fd(), "m.ifc.floors", "m.ifc.floors");
  ASSERT_TRUE(pieces.has_value()) << pieces.error();
  ASSERT_EQ(pieces->size(), m.pieces);
  into[{m.name, "answer"}] = sha256(split_result_json("m.ifc.floors", *pieces).dump());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    into[{m.name, entry.path().filename().string()}] = sha256(read_text(entry.path()));
    ++files;
  }
  EXPECT_EQ(files, m.pieces);
}

void expect_reference(const Digests& actual, std::string_view only = {}) {
  const Digests reference = load_reference();
  ASSERT_FALSE(reference.empty()) << QEL_IFC_REFERENCE_DIGESTS;
  std::size_t compared = 0;
  for (const auto& [key, digest] : reference) {
    if (!only.empty() && key.first != only) continue;
    ++compared;
    auto it = actual.find(key);
    if (it == actual.end()) {
      ADD_FAILURE() << key.first << ": no " << key.second;
    } else {
      EXPECT_EQ(it->second, digest) << key.first << ": " << key.second << " differs";
    }
  }
  EXPECT_EQ(actual.size(), compared);
}

TEST(SplitReference, GeneratedModelsMatchTheReferenceOutput) {
  Digests actual;
  for (const auto& m : kModels) split_and_digest(m, actual);
  if (const char* path = std::getenv("QEL_IFC_DIGESTS")) {
    std::ofstream f(path);
    for (const auto& [key, digest] : actual) f << key.first << ' ' << key.second << ' ' << digest << '\n';
  }
  expect_reference(actual);
}

// Two splits of different models at the same time, each on all cores, share nothing.
TEST(SplitReference, TwoModelsAtOnce) {
  Digests first, second;
  std::thread other([&] { split_and_digest(kModels[4], second); });
  split_and_digest(kModels[3], first);
  other.join();
  expect_reference(first, kModels[3].name);
  expect_reference(second, kModels[4].name);
}

}  // namespace
}  // namespace qel::ifcsplit
