// SHA-256, Base64 and random bytes (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kd {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();  // the object may be reused after finish()

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Lower-case hex of any bytes.
std::string to_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view data);

// Standard alphabet with padding.
// Appends the base64 text of data to out.
void base64_append(std::span<const uint8_t> data, std::string& out);
std::string base64_encode(std::span<const uint8_t> data);
std::string base64_encode(std::string_view data);
// Strict decode; false on any character outside the alphabet or bad padding.
bool base64_decode(std::string_view text, std::vector<uint8_t>& out);

// Cryptographically strong random bytes; false when the generator fails.
bool random_bytes(std::span<uint8_t> out);

}  // namespace kd
