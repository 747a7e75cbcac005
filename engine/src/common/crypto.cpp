/*
 * Wraps OpenSSL's SHA-256 and random generator, and does hex and base64 itself. A Sha256 object
 * owns one digest context: updates feed it, and finish gives the digest and starts a new one, so
 * the object can be used again. The one-shot functions run a temporary object through the same
 * steps. Base64 encoding appends to the caller's string, while decoding replaces the caller's
 * vector.
 */
#include "common/crypto.h"

#include <array>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kd {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // The digest is started here, so update can follow construction directly.
  Impl() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
// A move hands over the context and leaves the source without one, so the source must be assigned
// to before it is updated or finished again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return d;
}

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high four bits come first: 0x3A gives "3a".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

void base64_append(std::span<const uint8_t> data, std::string& out) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two output characters per 12 input bits, written by index into a sized
  // string: appending one character at a time dominated large previews.
  static const auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    // Entry i holds the characters for its upper and lower six bits: 65 splits into 1 and 1,
    // giving "BB".
    for (size_t i = 0; i < t.size(); ++i) t[i] = {kAlpha[i >> 6], kAlpha[i & 63]};
    return t;
  }();
  const size_t at = out.size();
  // Every started group of three bytes takes four characters: 5 bytes give 7 / 3 * 4 = 8. Filling
  // with '=' puts the padding in place, so the tail below writes only real characters. data must
  // not point into out, since the resize may move its storage.
  out.resize(at + (data.size() + 2) / 3 * 4, '=');
  char* o = out.data() + at;
  const uint8_t* d = data.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
  }
  // One leftover byte fills two characters and leaves two '='; two bytes fill three and leave one.
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{d[i]} << 16;
    if (rest == 2) v |= uint32_t{d[i + 1]} << 8;
    o[0] = kAlpha[(v >> 18) & 63];
    o[1] = kAlpha[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlpha[(v >> 6) & 63];
  }
}

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  base64_append(data, out);
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

bool base64_decode(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // Padding counts only in the last two places of the last group; elsewhere '=' reaches val
      // and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Refuses a character after padding, as in "AB=C".
      if (pad > 0) return false;
      v[k] = val(c);
      // On failure out keeps the bytes of the groups decoded so far, so callers must go by the
      // result.
      if (v[k] < 0) return false;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                       uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    // Each '=' drops one byte: "TQ==" has values 19 and 16, n >> 16 is 77, and only that 'M' is
    // written.
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

// On false the contents of out must not be used as random data.
bool random_bytes(std::span<uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace kd
