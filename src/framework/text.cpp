/*
 * Works through UTF-8 one sequence at a time. sequence_at classifies the bytes at an index by the
 * lead byte and the allowed range of each following byte, and the lossy conversion, the validity
 * check and the single decode all step by the count it reports. Encoding, cutting at a sequence
 * boundary and hashing work on the bytes directly.
 */
#include "framework/text.hpp"

namespace qel::fw {

namespace {

// The length of the well-formed sequence at s[i], or 0 with `consumed` set to the maximal ill-formed subpart.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b = p[i];
  if (b < 0x80) return consumed = 1;
  // Length and the allowed range of the second byte, by the well-formed table of Unicode.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  if (len == 0) {
    consumed = 1;
    return 0;
  }
  // k counts the bytes that fit. A sequence cut short by the end of s is one ill-formed subpart:
  // F0 90 80 at the end gives consumed 3 and a result of 0.
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    unsigned char c = p[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  consumed = k;
  return k == len ? len : 0;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t consumed = 0;
    if (sequence_at(s, i, consumed))
      out.append(s.data() + i, consumed);
    else
      out += "\xEF\xBF\xBD";
    // An ill-formed start still advances by at least one byte, so the loop always ends.
    i += consumed;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t consumed = 0;
    if (!sequence_at(s, i, consumed)) return false;
    i += consumed;
  }
  return true;
}

std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t& i) {
  std::size_t consumed = 0;
  const std::size_t len = sequence_at(s, i, consumed);
  if (len == 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  // Keeps the lead byte's payload bits, then shifts in six bits per continuation byte: C3 A9 gives
  // 0x03, then 0x03 << 6 | 0x29 = 0xE9.
  char32_t cp = len == 1 ? p[0] : len == 2 ? p[0] & 0x1F : len == 3 ? p[0] & 0x0F : p[0] & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view cut_utf8(std::string_view bytes, std::size_t max) {
  if (bytes.size() <= max) return bytes;
  std::size_t n = max;
  // Back over continuation bytes to the start of the sequence that does not fit.
  while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
  // Example: for 61 C3 A9 with max 2, the byte at index 2 is a continuation byte, so n backs up to
  // 1 and only the first byte is returned.
  return bytes.substr(0, n);
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace qel::fw
