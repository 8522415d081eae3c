/*
 * Parses and checks minisign-format public keys and signatures with OpenSSL's Ed25519. In both
 * kinds of file, the second line is Base64 of a two-byte algorithm id, an 8-byte key id, and the
 * key or the signature. A signature file adds a trusted comment and a global signature over the
 * signature bytes plus that comment. verify checks plain Ed25519 over the data or, for the
 * prehashed form, over its BLAKE2b-512 hash, which Prehash can also build piece by piece. Both
 * paths check the key id before the signature and check the global signature last.
 */
#include "framework/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace qel::fw::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Standard alphabet only; '=' and any other character give -1, and base64_decode handles padding
// itself.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The format's lines without their line ends, then nothing but empty lines.
Result<std::vector<std::string_view>> exact_lines(std::string_view text, size_t count, std::string_view what) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (lines.size() > count && lines.back().empty()) lines.pop_back();
  // Only empty lines past count were dropped above, so a final line feed or blank lines at the end
  // pass, while a blank line in the middle still counts.
  if (lines.size() != count) return fail(std::string(what) + ": wrong number of lines");
  return lines;
}

template <size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, size_t at) {
  // Callers check the length first, so at + N reaches at most in.size(): for a key, 10 + 32 = 42
  // of 42 bytes.
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 takes no separate digest, so the digest type is null and EVP_DigestVerify does the
  // whole check in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid Base64: the length is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t pads = 0;
    // Only the last group may carry '='. In any earlier group '=' is not a digit and fails below.
    // Example: "QQ==" gives pads 2.
    if (last) pads = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding positions count as zero digits, so every group still fills 24 bits.
      int d = k >= 4 - pads ? 0 : base64_value(text[i + k]);
      if (d < 0) return fail("invalid Base64: unexpected character");
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // Bits beyond the last whole byte must be zero, so that one text decodes to one value only.
    if ((pads == 1 && (v & 0xFF)) || (pads == 2 && (v & 0xFFFF))) return fail("invalid Base64: stray bits");
    // For "QQ==", 'Q' is 16, so v = 16 << 18 = 0x400000; its low 16 bits are zero, and the single
    // byte 0x40 comes out.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = exact_lines(file_text, 2, "invalid public key");
  if (!lines) return fail(lines.error());
  if (!(*lines)[0].starts_with(untrusted_prefix)) return fail("invalid public key: no untrusted comment");
  auto raw = base64_decode((*lines)[1]);
  if (!raw) return fail("invalid public key: " + raw.error());
  // A two-byte algorithm id, an eight-byte key id and a 32-byte Ed25519 key.
  if (raw->size() != 2 + 8 + 32) return fail("invalid public key: wrong length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("invalid public key: unknown algorithm");
  PublicKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = exact_lines(file_text, 4, "invalid signature");
  if (!lines) return fail(lines.error());
  const auto& l = *lines;
  if (!l[0].starts_with(untrusted_prefix)) return fail("invalid signature: no untrusted comment");
  auto raw = base64_decode(l[1]);
  if (!raw) return fail("invalid signature: " + raw.error());
  if (raw->size() != 2 + 8 + 64) return fail("invalid signature: wrong length");
  Signature sig;
  // "Ed" signs the data itself and "ED" signs its BLAKE2b-512 hash; the file decides which, and
  // verify follows it.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else
    return fail("invalid signature: unknown algorithm");
  copy_into(sig.key_id, *raw, 2);
  copy_into(sig.signature, *raw, 10);
  if (!l[2].starts_with(trusted_prefix)) return fail("invalid signature: no trusted comment");
  // Everything after the prefix is kept, spaces included, because these exact bytes are what the
  // global signature covers.
  sig.trusted_comment = std::string(l[2].substr(trusted_prefix.size()));
  auto global = base64_decode(l[3]);
  if (!global) return fail("invalid signature: " + global.error());
  if (global->size() != 64) return fail("invalid signature: wrong length of the global signature");
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

namespace {

Status verify_global(const PublicKey& key, const Signature& sig) {
  // The global signature covers the 64 signature bytes directly followed by the trusted comment's
  // bytes.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key, sig.global_signature, global))
    return fail("the trusted comment of the update's signature does not verify");
  return {};
}

Status other_key(const PublicKey& key, const Signature& sig) {
  // The 8-byte ids are compared before any signature check, so a signature from another key gets
  // its own message.
  if (key.key_id != sig.key_id) return fail("the update is signed with another key than the configured one");
  return {};
}

constexpr std::string_view no_match = "the update's signature does not match its content";

// A setting copied from a file may end in a line feed.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view as_text(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

// ok_ stays false when the context or the BLAKE2b-512 init fails; update then does nothing and
// finish reports the failure.
Prehash::Prehash() : ctx_(EVP_MD_CTX_new()), ok_(false) {
  ok_ = ctx_ && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_blake2b512(), nullptr) == 1;
}

Prehash::~Prehash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Prehash::update(std::span<const std::uint8_t> piece) {
  // A failed update leaves ok_ false for good, so finish reports an error rather than the hash of
  // part of the data.
  if (ok_ && !piece.empty())
    ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> Prehash::finish() {
  std::array<std::uint8_t, 64> hash{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), hash.data(), &len) != 1 || len != hash.size())
    return fail("the update's hash could not be computed");
  // A context is finalized once; a later finish fails instead of reusing it.
  ok_ = false;
  return hash;
}

Status verify_prehashed(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t, 64> hash) {
  if (auto s = other_key(key, sig); !s) return s;
  // A signature over the data itself is refused here as a mismatch, since its bytes do not sign a
  // hash.
  if (!sig.prehashed || !ed25519_verify(key, sig.signature, hash)) return fail(std::string(no_match));
  return verify_global(key, sig);
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (sig.prehashed) {
    Prehash h;
    h.update(data);
    auto hash = h.finish();
    if (!hash) return fail(hash.error());
    return verify_prehashed(key, sig, *hash);
  }
  if (auto s = other_key(key, sig); !s) return s;
  if (!ed25519_verify(key, sig.signature, data)) return fail(std::string(no_match));
  return verify_global(key, sig);
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  // The setting is a whole key file in Base64; trimming first lets a trailing line feed pass.
  auto file = base64_decode(trimmed(base64));
  if (!file) return fail("invalid public key: " + file.error());
  return parse_public_key(as_text(*file));
}

Result<Signature> decode_signature(std::string_view base64) {
  auto file = base64_decode(trimmed(base64));
  if (!file) return fail("invalid signature: " + file.error());
  return parse_signature(as_text(*file));
}

Status verify_encoded(std::string_view pubkey_base64, std::string_view signature_base64,
                      std::span<const std::uint8_t> data) {
  auto key = decode_public_key(pubkey_base64);
  if (!key) return fail(key.error());
  auto sig = decode_signature(signature_base64);
  if (!sig) return fail(sig.error());
  // The key is decoded first, so an invalid key is reported even when the signature is invalid
  // too.
  return verify(*key, *sig, data);
}

}  // namespace qel::fw::minisign
