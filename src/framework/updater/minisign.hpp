#pragma once
// minisign public keys and signatures: decoding and verification, free of any I/O so that outside input can be
// fed to it directly. Ed25519 over the file itself (legacy "Ed") or over its BLAKE2b-512 hash ("ED"), and a
// global signature over the signature and the trusted comment.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace qel::fw::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; any other character, a missing pad or stray bits are an error.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The text of a public-key file: an "untrusted comment: " line, then the Base64 key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file: the untrusted comment, the signature line, the "trusted comment: " line and the
// global signature line.
Result<Signature> parse_signature(std::string_view file_text);

// The forms the updater is configured with, Base64 of the file, decoded and read; blanks around it are dropped.
Result<PublicKey> decode_public_key(std::string_view base64);
Result<Signature> decode_signature(std::string_view base64);

// Success only when the key ids match and both the file's and the global signature verify.
Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// The BLAKE2b-512 hash of a file fed in pieces, for prehashed signatures of files too large to hold.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(const Prehash&) = delete;
  Prehash& operator=(const Prehash&) = delete;
  void update(std::span<const std::uint8_t> piece);
  // An error when the hash could not be computed.
  Result<std::array<std::uint8_t, 64>> finish();

 private:
  void* ctx_;
  bool ok_;
};

// verify() for a prehashed signature given the file's hash; a legacy signature is an error here.
Status verify_prehashed(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t, 64> hash);

// The forms the updater is configured with: Base64 of the public-key file and of the signature file.
Status verify_encoded(std::string_view pubkey_base64, std::string_view signature_base64,
                      std::span<const std::uint8_t> data);

}  // namespace qel::fw::minisign
