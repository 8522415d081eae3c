// minisign keys and signatures made by the real minisign tool, verified by our decoder.
#include "framework/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "update/update_server.hpp"

namespace {

using namespace qel;
namespace ms = qel::fw::minisign;

// Views the string's bytes without copying, so `s` must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Line i of a signature file replaced.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
  // Only text ending in a line feed becomes a line; anything after the last line feed is dropped,
  // and every line is written back with a line feed.
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = file.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(file.substr(at, nl - at));
  // at() throws if the file has fewer lines than index + 1.
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Returns line `index`, counted from 0, without its line feed.
std::string line_of(const std::string& file, size_t index) {
  size_t at = 0;
  for (size_t i = 0; i < index; ++i) at = file.find('\n', at) + 1;
  return file.substr(at, file.find('\n', at) - at);
}

// Each test gets a fresh folder and a key pair made by the minisign tool. The payload is over
// 100000 bytes: 25 bytes of script plus 100000 'x'.
struct Minisign : ::testing::Test {
  test::TempDir dir;
  test::MinisignKey key{dir.path().string(), "maker"};
  const std::string payload = std::string("#!/bin/sh\necho installer\n") + std::string(100000, 'x');
};

// Signs the payload both ways: the parsed file must report prehashed only for the non-legacy
// signature, and both must verify against the Base64 public key.
TEST_F(Minisign, PrehashedAndLegacySignaturesOfTheToolVerify) {
  for (bool legacy : {false, true}) {
    std::string sig = key.sign_base64(payload, legacy);
    auto parsed = ms::parse_signature(key.sign_file_text(payload, legacy));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    auto ok = ms::verify_encoded(key.pubkey_base64, sig, bytes(payload));
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
    // A setting pasted from a file keeps its line feed.
    EXPECT_TRUE(ms::verify_encoded(key.pubkey_base64 + "\n", sig + "\n", bytes(payload)));
  }
}

// Every case must fail with exactly the given message, whether from parsing, the key id check or
// the signature checks.
TEST_F(Minisign, EveryMismatchIsAnError) {
  test::MinisignKey other{dir.path().string(), "other"};
  std::string file = key.sign_file_text(payload);
  std::string legacy_file = key.sign_file_text(payload, true);

  // The key line of `other` with the key id of `key`: the id check passes, the signature must not.
  auto own_raw = ms::base64_decode(line_of(file, 1));
  auto other_pub = ms::base64_decode(line_of(test::read_file(other.public_file), 1));
  ASSERT_TRUE(own_raw && other_pub);
  std::string forged_pub(other_pub->begin(), other_pub->end());
  // Bytes 2 to 9 follow the two-byte algorithm tag in both the key and the signature line: they
  // are the key id, copied here from the signature onto the other key.
  forged_pub.replace(2, 8, std::string(own_raw->begin() + 2, own_raw->begin() + 10));
  std::string forged_pub_file = "untrusted comment: forged\n" + test::base64_encode(forged_pub) + "\n";

  // The prehashed signature relabelled as legacy (and back): the algorithm is part of what is signed.
  std::string relabelled(own_raw->begin(), own_raw->end());
  // Changes only the second byte of the algorithm tag, so the signature bytes stay intact and only
  // the algorithm is changed.
  relabelled[1] = 'd';

  std::string tampered = payload;
  // Flips the low bit of byte 100025 / 2 = 50012, one of the 'x' bytes, so it turns into 'y' and
  // the size stays the same.
  tampered[payload.size() / 2] ^= 1;

  struct Case {
    const char* what;
    std::string pubkey;
    std::string signature;
    std::string data;
    std::string error;
  };
  // The pubkey and signature fields are Base64 of whole files, as the updater's settings hold
  // them, except where a case corrupts that Base64 itself.
  const Case cases[] = {
      {"payload changed", key.pubkey_base64, test::base64_encode(file), tampered,
       "the update's signature does not match its content"},
      {"payload changed, legacy", key.pubkey_base64, test::base64_encode(legacy_file), tampered,
       "the update's signature does not match its content"},
      {"signed by another key", key.pubkey_base64, other.sign_base64(payload), payload,
       "the update is signed with another key than the configured one"},
      {"another key with the configured id", test::base64_encode(forged_pub_file), test::base64_encode(file), payload,
       "the update's signature does not match its content"},
      {"trusted comment changed", key.pubkey_base64,
       test::base64_encode(with_line(file, 2, "trusted comment: timestamp:0\tfile:other")), payload,
       "the trusted comment of the update's signature does not verify"},
      {"algorithm relabelled", key.pubkey_base64,
       test::base64_encode(with_line(file, 1, test::base64_encode(relabelled))), payload,
       "the update's signature does not match its content"},
      {"truncated file", key.pubkey_base64, test::base64_encode(file.substr(0, file.size() / 2)), payload,
       "invalid signature: wrong number of lines"},
      {"truncated signature line", key.pubkey_base64,
       test::base64_encode(with_line(file, 1, line_of(file, 1).substr(0, 40))), payload,
       "invalid signature: wrong length"},
      {"garbled Base64 of the file", key.pubkey_base64, "RU*E" + test::base64_encode(file).substr(4), payload,
       "invalid signature: invalid Base64: unexpected character"},
      {"empty signature", key.pubkey_base64, "", payload, "invalid signature: wrong number of lines"},
      {"unknown algorithm", key.pubkey_base64,
       test::base64_encode(with_line(file, 1, test::base64_encode("Xx" + std::string(72, 'a')))), payload,
       "invalid signature: unknown algorithm"},
      {"no trusted comment", key.pubkey_base64, test::base64_encode(with_line(file, 2, "comment: x")), payload,
       "invalid signature: no trusted comment"},
      {"public key missing its comment", test::base64_encode(line_of(test::read_file(key.public_file), 1) + "\n"),
       test::base64_encode(file), payload, "invalid public key: wrong number of lines"},
  };
  // ASSERT_FALSE stops at the first case that verifies, so later cases are not checked against a
  // broken verifier.
  for (const auto& c : cases) {
    auto r = ms::verify_encoded(c.pubkey, c.signature, bytes(c.data));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Only canonical padded Base64 is accepted. "TR==" fails because bits below the pad must be zero,
// although "TQ==" decodes to "M".
TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"+/+/", "\xfb\xff\xbf"},
      {"TWF", std::nullopt},     // not a multiple of 4
      {"TQ=A", std::nullopt},    // a pad before data
      {"TR==", std::nullopt},    // stray bits under the pad
      {"TW=u", std::nullopt},    // a pad inside the last group
      {"TWFu\n", std::nullopt},  // whitespace inside
      {"TQ==TWFu", std::nullopt},
  };
  // A case without bytes must fail; any other must decode to exactly those bytes.
  for (const auto& c : cases) {
    auto r = ms::base64_decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.text;
    }
  }
}

}  // namespace
