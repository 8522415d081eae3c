/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes digests as lower-case hexadecimal.
 * file_sha256 opens the path and hands the descriptor to fd_sha256, which reads it in
 * digest_read_bytes pieces.
 */
#include "aiget/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "framework/fd.hpp"

namespace qel::aiget {

std::string format_digest_hex(const Sha256& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first: byte 0x3A gives "3a", so 32 bytes give 64 characters.
  for (std::uint8_t b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

Result<Sha256> file_sha256(const std::filesystem::path& path) {
  fw::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return fd_sha256(fd.get());
}

Result<Sha256> fd_sha256(int fd) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
  std::vector<unsigned char> buffer(digest_read_bytes);
  // pread reads from byte 0 without moving the descriptor's position, and an interrupted read is
  // retried. An empty file ends at once with the digest of no bytes.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    at += n;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  Sha256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

}  // namespace qel::aiget
