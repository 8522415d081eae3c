// Arbitrary text as the update endpoint's answer and as minisign key and signature files. Nothing crashes; an
// offered version is always above the running one; a signature verifies only for the data and key it was made
// with, and one that verifies stays verified when the manifest carrying it is read again.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater/minisign.hpp"
#include "framework/updater/updater.hpp"
#include "fuzz/check.hpp"

using qel::fuzz::check;

using namespace qel;
using namespace qel::fw;

namespace {

// Base64 with no line breaks: EVP_EncodeBlock writes 4 characters per 3 bytes, padded, plus a NUL,
// so the buffer is sized 4*ceil(n/3)+1 and then cut to the count it returns. For 3 bytes the
// buffer holds 5 and n is 4.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The Base64 of a whole text file, which is the form in which the updater is given its key and
// signature.
std::string b64(std::string_view text) { return base64(std::vector<std::uint8_t>(text.begin(), text.end())); }

// Ed25519 signs the data directly, so no digest is named in the init; its signature is 64 bytes,
// the size of the buffer given.
std::vector<std::uint8_t> sign(EVP_PKEY* key, const std::vector<std::uint8_t>& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> sig(64);
  std::size_t len = sig.size();
  check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1,
        "cannot sign");
  EVP_MD_CTX_free(ctx);
  return sig;
}

// A key pair made once, the signed payload, and the Base64 forms the updater is configured with.
struct Fixture {
  const std::vector<std::uint8_t> payload{'q', 'e', 'l'};
  std::string pubkey_b64, signature_b64;
  minisign::PublicKey key;

  // The public key file is "Ed", an 8-byte key id and the 32 raw key bytes, in Base64 after an
  // untrusted comment line; it is parsed back so that later checks can verify with a parsed key.
  Fixture() {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    check(kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &pkey) == 1, "cannot make a key");
    EVP_PKEY_CTX_free(kctx);
    std::vector<std::uint8_t> pk(32);
    std::size_t pk_len = pk.size();
    EVP_PKEY_get_raw_public_key(pkey, pk.data(), &pk_len);
    const std::vector<std::uint8_t> key_id{1, 2, 3, 4, 5, 6, 7, 8};

    std::vector<std::uint8_t> pub{'E', 'd'};
    pub.insert(pub.end(), key_id.begin(), key_id.end());
    pub.insert(pub.end(), pk.begin(), pk.end());
    const std::string pubkey_file = "untrusted comment: fuzz key\n" + base64(pub) + "\n";
    pubkey_b64 = b64(pubkey_file);
    auto parsed = minisign::parse_public_key(pubkey_file);
    check(parsed.has_value(), "the fixture key does not read");
    this->key = *parsed;

    std::vector<std::uint8_t> sig = sign(pkey, payload);  // the legacy form signs the file itself
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The global signature covers the file signature followed by the trusted comment text, so
    // changing either one breaks it.
    const std::string trusted = "timestamp:1\tfile:update";
    std::vector<std::uint8_t> global_data(sig);
    global_data.insert(global_data.end(), trusted.begin(), trusted.end());
    std::vector<std::uint8_t> global = sign(pkey, global_data);
    signature_b64 = b64("untrusted comment: fuzz\n" + base64(line) + "\ntrusted comment: " + trusted + "\n" +
                        base64(global) + "\n");
    EVP_PKEY_free(pkey);
    // Verification of the fixture's own signature is checked here, so that a check below that
    // expects a failure cannot pass only because nothing verifies at all.
    check(minisign::verify_encoded(pubkey_b64, signature_b64, payload).has_value(), "the fixture does not verify");
  }
  static const Fixture& get() {
    static const Fixture f;
    return f;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fx = Fixture::get();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const SemVer current{1, 0, 1, {}, {}};

  // The outer result is the reading; the inner one holds an offer only when the manifest offers a
  // version for this platform.
  auto offer = read_manifest(text, current, "linux-x86_64");
  if (offer && *offer) {
    auto offered = SemVer::parse((*offer)->version);
    check(offered.has_value() && offered->compare(current) > 0, "an offer not above the running version");
    // The same text is read a second time; reading must not depend on any earlier call.
    auto again = read_manifest(text, current, "linux-x86_64");
    check(again && *again && (*again)->signature == (*offer)->signature && (*again)->url == (*offer)->url,
          "the same manifest read twice differs");
    // Whatever the offered signature is, the fixture key's verdict on it must be the same for both
    // readings.
    bool first = minisign::verify_encoded(fx.pubkey_b64, (*offer)->signature, fx.payload).has_value();
    bool second = minisign::verify_encoded(fx.pubkey_b64, (*again)->signature, fx.payload).has_value();
    check(first == second, "a signature's verdict changed");
  }

  // The text as key and signature files, and as the configured Base64 forms.
  auto key = minisign::parse_public_key(text);
  // Any parsed signature is tried with the fixture key on "qeL", which differs from the signed
  // payload by one letter's case, and must not verify.
  auto sig = minisign::parse_signature(text);
  if (sig) {
    const auto& good_key = fx.key;
    const std::vector<std::uint8_t> other{'q', 'e', 'L'};
    check(!minisign::verify(good_key, *sig, other).has_value(), "a signature verified for other data");
  }
  // An arbitrary key paired with an arbitrary signature only has to run to its end.
  if (key && sig) (void)minisign::verify(*key, *sig, fx.payload);
  // The input taken as a configured signature over the data "x", which the fixture never signed,
  // must never verify.
  check(!minisign::verify_encoded(fx.pubkey_b64, text, std::vector<std::uint8_t>{'x'}).has_value(),
        "made-up text verified");
  // Base64 never decodes to more bytes than it has characters.
  if (auto bytes = minisign::base64_decode(text)) check(bytes->size() <= size, "decoded more than came");
  return 0;
}
