/*
 * Keeps secrets in the desktop keyring through libsecret, found again by their id. Lookup and
 * store share one schema, so an item stored under an id matches a later lookup of it. Both calls
 * block until the keyring answers.
 */
#include <libsecret/secret.h>

#include <cstring>

#include "platform/secret_store.h"

namespace kd::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v;
    std::memset(&v, 0, sizeof v);
    // Zeroing leaves the attribute after "id" without a name, which ends the list for libsecret.
    v.name = "org.kelvadrome.Secret";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "id";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// Takes ownership of err, so the message is copied into text before the error is freed.
EngineError unavailable(GError* err) {
  std::string text = "the desktop keyring (Secret Service) is not available";
  if (err && err->message) text += std::string(": ") + err->message;
  g_error_free(err);
  return EngineError(std::move(text), ErrorCode::KeyringUnavailable);
}

}  // namespace

Result<std::optional<std::string>> keyring_lookup(std::string_view id) {
  const std::string key(id);
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "id", key.c_str(), nullptr);
  if (err) {
    if (secret) secret_password_free(secret);
    return unexpected(unavailable(err));
  }
  // Null without an error means no such item: a successful, empty result.
  if (!secret) return std::optional<std::string>{};
  std::optional<std::string> out(std::in_place, secret);
  secret_password_free(secret);  // wipes the library's copy
  return out;
}

Result<void> keyring_store(std::string_view id, std::string_view label, std::string_view secret) {
  // The C calls need terminated strings, which a string_view does not promise.
  const std::string key(id), lab(label), sec(secret);
  GError* err = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, lab.c_str(), sec.c_str(),
                                                 nullptr, &err, "id", key.c_str(), nullptr);
  // `sec` held the secret: wipe it before it is freed.
  volatile char* p = const_cast<char*>(sec.data());
  // Runs before the result is examined, so the failure returns below are covered too.
  for (size_t i = 0; i < sec.size(); ++i) p[i] = 0;
  if (err) return unexpected(unavailable(err));
  if (!ok) return unexpected(EngineError("the desktop keyring refused to store the secret", ErrorCode::Refused));
  return {};
}

}  // namespace kd::platform
