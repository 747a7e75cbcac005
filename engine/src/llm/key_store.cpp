/*
 * Seals provider keys for storage and opens them again. Saving validates the key, fetches or
 * creates the key-encryption key, seals, and rewrites the file with the other provider's entry
 * carried over. Loading goes the other way: entry, Base64, keyring, seal. Both directions share
 * one blob layout and the same provider-dependent associated data, so a change to either leaves
 * existing entries unopenable.
 */
#include "llm/key_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "common/crypto.h"
#include "common/json_text.h"
#include "common/utf.h"
#include "common/json_read.h"
#include "llm/private_file.h"
#include "llm/settings.h"
#include "llm/text.h"
#include "platform/secret_store.h"

namespace kd::llm {
namespace {

constexpr std::string_view kKekId = "kelvadrome-llm-key-encryption-key";
constexpr std::string_view kKekLabel = "Kelvadrome: key-encryption key of the assisted-analysis provider keys";
// A sealed blob is this version byte, the nonce, the ciphertext and the tag. The ciphertext is as
// long as the key, so a 20-byte key gives 1 + 12 + 20 + 16 = 49 bytes.
constexpr uint8_t kSealVersion = 1;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKekLen = 32;

// Bytes wiped when they go away.
struct SecretBytes {
  std::vector<uint8_t> b;
  explicit SecretBytes(size_t n = 0) : b(n) {}
  ~SecretBytes() { if (!b.empty()) OPENSSL_cleanse(b.data(), b.size()); }
  // Without copies the bytes have one owner, whose destructor wipes them.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
};

// Associated data is authenticated but not stored in the blob; opening has to rebuild the
// identical string or the tag check fails.
std::string aad(LlmProvider p) { return "kelvadrome-llm-key:" + std::string(provider_name(p)); }

// The user's key-encryption key from the keyring; made and stored on first
// use when `create` is set.
Result<std::unique_ptr<SecretBytes>> key_encryption_key(bool create) {
  KD_TRY_ASSIGN(auto found, platform::keyring_lookup(kKekId));
  auto kek = std::make_unique<SecretBytes>();
  if (found) {
    SecretText text(std::move(*found));
    found.reset();
    // The cipher takes a bare pointer and reads 32 bytes from it, so a key of another length must
    // not get past here.
    if (!base64_decode(text.view(), kek->b) || kek->b.size() != kKekLen) {
      return unexpected(EngineError("the key-encryption key in the keyring is damaged", ErrorCode::Unreadable));
    }
    return kek;
  }
  // Loading ends here, since a newly made key could not open what an earlier one sealed.
  if (!create) return unexpected(EngineError("this user's keyring holds no key-encryption key", ErrorCode::NotFound));
  kek->b.resize(kKekLen);
  if (!random_bytes(kek->b)) return unexpected(std::string("the random generator failed"));
  SecretText text(base64_encode(std::span<const uint8_t>(kek->b)));
  // The key is stored before it is handed out, so nothing gets sealed under a key that the keyring
  // failed to keep.
  KD_TRY(platform::keyring_store(kKekId, kKekLabel, text.view()));
  return kek;
}

struct CipherCtx {
  // May be null when allocation fails; seal and open_seal test for that, and freeing null does
  // nothing.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

Expected<std::vector<uint8_t>, std::string> seal(const SecretBytes& kek, LlmProvider p, std::string_view plain) {
  std::vector<uint8_t> out(1 + kNonceLen + plain.size() + kTagLen);
  out[0] = kSealVersion;
  uint8_t* nonce = out.data() + 1;
  // Each seal needs a fresh nonce, because repeating one under the same key breaks GCM. Sealing
  // the same text twice therefore gives different blobs.
  if (!random_bytes(std::span<uint8_t>(nonce, kNonceLen))) return unexpected(std::string("the random generator failed"));
  CipherCtx ctx;
  const std::string a = aad(p);
  int len = 0;
  uint8_t* ct = nonce + kNonceLen;
  // The order matters: cipher, nonce length, key and nonce, associated data (null output), plain
  // text, final, tag. The tag exists only after the final step. GCM adds no padding, so it goes
  // directly behind plain.size() bytes.
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, kek.b.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.c, nullptr, &len, reinterpret_cast<const uint8_t*>(a.data()), static_cast<int>(a.size())) != 1 ||
      EVP_EncryptUpdate(ctx.c, ct, &len, reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.c, ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), ct + plain.size()) != 1) {
    return unexpected(std::string("the cipher failed"));
  }
  return out;
}

// The plain bytes, or nothing when the seal does not open (another key or
// provider, or altered bytes).
bool open_seal(const SecretBytes& kek, LlmProvider p, const std::vector<uint8_t>& blob, SecretBytes& plain) {
  // The minimum of 29 bytes keeps ct_len below from wrapping around; exactly 29 means an empty
  // ciphertext.
  if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != kSealVersion) return false;
  const uint8_t* nonce = blob.data() + 1;
  const uint8_t* ct = nonce + kNonceLen;
  const size_t ct_len = blob.size() - 1 - kNonceLen - kTagLen;
  // The extra byte keeps the buffer non-empty even for an empty ciphertext. The caller has to work
  // out the real length itself.
  plain.b.assign(ct_len + 1, 0);
  CipherCtx ctx;
  const std::string a = aad(p);
  int len = 0;
  std::array<uint8_t, kTagLen> tag{};
  // The control call takes a non-const pointer, so the tag is copied out of the const blob.
  std::copy(ct + ct_len, ct + ct_len + kTagLen, tag.begin());
  // The plain bytes are written before the final step compares the tag, so they may be used only
  // when this returns true.
  return ctx.c && EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, kek.b.data(), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.c, nullptr, &len, reinterpret_cast<const uint8_t*>(a.data()), static_cast<int>(a.size())) == 1 &&
         EVP_DecryptUpdate(ctx.c, plain.b.data(), &len, ct, static_cast<int>(ct_len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.c, plain.b.data() + len, &len) == 1;
}

}  // namespace

bool is_valid_api_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // Bytes from 0x80 up are refused whether char is signed (negative, below 0x21) or unsigned
    // (above 0x7E).
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

KeyFile load_key_file(const std::filesystem::path& app_dir) {
  const auto text = read_small_file(app_dir / std::string(kKeyFileName), 1 << 20);
  if (!text) return {};
  const auto v = json_parse_strict(*text, JsonParseOptions::outside_text());
  if (!v) return {};
  const auto f = RecordReader::open(*v, "KeyFile", 2, 0);
  if (!f) return {};
  const auto d = f->optional(0, "deepseek", read_text);
  const auto g = f->optional(1, "glm", read_text);
  // One entry of the wrong type discards both, so {"glm":5} reads as an empty file.
  if (!d || !g) return {};
  return KeyFile{*d, *g};
}

std::string key_file_json(const KeyFile& f) {
  const auto v = [](const std::optional<std::string>& e) { return e ? json_dump(Json(*e)) : std::string("null"); };
  return "{\"deepseek\":" + v(f.deepseek) + ",\"glm\":" + v(f.glm) + "}";
}

Expected<void, std::string> save_key_file(const std::filesystem::path& app_dir, const KeyFile& f) {
  return write_private_file(app_dir / std::string(kKeyFileName), key_file_json(f));
}

Result<void> save_api_key(LlmProvider p, std::string_view key) {
  KD_TRY_ASSIGN(const auto dir, app_data_dir());
  const std::string_view trimmed = trim_unicode(key);
  if (trimmed.empty()) return unexpected(EngineError("the key is empty", ErrorCode::InvalidArgument));
  if (!is_valid_api_key(trimmed)) {
    return unexpected(EngineError("the key may hold only visible ASCII characters", ErrorCode::InvalidArgument));
  }
  // Reached only with a valid key, so a refused one does not create a key-encryption key.
  auto kek = key_encryption_key(true);
  if (!kek) return unexpected(kek.error().prefixed("key protection failed: "));
  auto blob = seal(**kek, p, trimmed);
  if (!blob) return unexpected(EngineError("key protection failed: " + blob.error()));
  // Read just before the rewrite so that the other provider's entry survives.
  KeyFile f = load_key_file(dir);
  f.entry(p) = base64_encode(std::span<const uint8_t>(*blob));
  KD_TRY(save_key_file(dir, f));
  return {};
}

Result<void> clear_api_key(LlmProvider p) {
  KD_TRY_ASSIGN(const auto dir, app_data_dir());
  KeyFile f = load_key_file(dir);
  // Clearing does not use the keyring, so it works without one.
  f.entry(p).reset();
  KD_TRY(save_key_file(dir, f));
  return {};
}

Result<std::optional<SecretText>> load_api_key(const std::filesystem::path& app_dir, LlmProvider p) {
  const KeyFile f = load_key_file(app_dir);
  const auto& entry = f.entry(p);
  // A missing entry returns before the keyring is asked, so it is no error even when no keyring
  // answers.
  if (!entry) return std::optional<SecretText>{};
  std::vector<uint8_t> blob;
  if (!base64_decode(*entry, blob) || blob.size() < 1 + kNonceLen + kTagLen) {
    return unexpected(EngineError("the stored key is damaged", ErrorCode::Unreadable));
  }
  auto kek = key_encryption_key(false);
  if (!kek) return unexpected(kek.error().prefixed("key unprotection failed: "));
  SecretBytes plain;
  if (!open_seal(**kek, p, blob, plain)) {
    return unexpected(EngineError("key unprotection failed: the key was sealed by another user or provider, or altered",
                                  ErrorCode::Unreadable));
  }
  // Leaves out the extra byte of the buffer: a blob of 49 bytes holds a key of 20.
  const size_t n = blob.size() - 1 - kNonceLen - kTagLen;
  SecretText key(std::string(reinterpret_cast<const char*>(plain.b.data()), n));
  if (!is_valid_utf8(key.view())) return unexpected(EngineError("the stored key is damaged", ErrorCode::Unreadable));
  return std::optional<SecretText>(std::move(key));
}

}  // namespace kd::llm
