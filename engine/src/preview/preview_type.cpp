/*
 * Sets a read limit from a name's extension, names a content type from the bytes read, and builds
 * a data URL from a type and bytes. Binary types go by signature alone; the extension counts only
 * for the limits and for text. The functions share no state, so the caller carries the type and
 * the bytes from one to the next.
 */
#include "preview/preview_type.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/crypto.h"
#include "common/utf.h"
#include "preview/preview_scale.h"

namespace kd {
namespace {

bool starts_with(std::span<const uint8_t> b, std::string_view prefix, size_t at = 0) {
  return b.size() >= at + prefix.size() && std::memcmp(b.data() + at, prefix.data(), prefix.size()) == 0;
}

// s without a last character that a cut left incomplete.
std::string_view without_cut_character(std::string_view s) {
  size_t i = s.size(), continuation = 0;
  // Steps back over at most three continuation bytes, the most a UTF-8 character has, to reach the
  // last lead byte.
  while (i > 0 && continuation < 3 && (static_cast<uint8_t>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  // Empty, or nothing but continuation bytes: left whole for the validity check to judge.
  if (i == 0) return s;
  const uint8_t lead = static_cast<uint8_t>(s[i - 1]);
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // E6 97 at the end: the lead needs 3 bytes, 1 + 1 are there, so both go. A complete character
  // stays.
  return need > continuation + 1 ? s.substr(0, i - 1) : s;
}

bool text_is_utf8(std::string_view s, bool cut) { return is_valid_utf8(cut ? without_cut_character(s) : s); }

}  // namespace

std::string preview_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

uint64_t preview_file_size_limit(std::string_view name) {
  const std::string ext = preview_extension(name);
  return ext == "mp4" || ext == "m4v" || ext == "mov" ? kVideoPreviewLimit : kPreviewLimit;
}

uint64_t scaled_preview_size_limit(std::string_view name) {
  const std::string ext = preview_extension(name);
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return std::max(kScaledPhotoLimit, kPreviewLimit);
  return preview_file_size_limit(name);
}

std::optional<std::string_view> sniff_preview_type(std::span<const uint8_t> b, std::string_view name,
                                                   bool cut_at_limit) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(b, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(b, "BM"sv)) return "image/bmp";
  if (starts_with(b, "%PDF-"sv)) return "application/pdf";
  if (b.size() >= 12 && starts_with(b, "ftyp"sv, 4)) return "video/mp4";

  static constexpr std::array<std::string_view, 5> kTextExtensions = {"md", "txt", "csv", "log", "json"};
  const std::string ext = preview_extension(name);
  // An empty read passes both byte checks, so under a text extension it is still "text/plain".
  if (std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end() &&
      std::find(b.begin(), b.end(), uint8_t{0}) == b.end() &&
      text_is_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), cut_at_limit)) {
    return "text/plain";
  }
  return std::nullopt;
}

std::string preview_data_url(std::string_view type, std::span<const uint8_t> bytes) {
  std::string out;
  // 5 for "data:", 8 for ";base64,", and 4 characters per started group of 3 bytes: 4 bytes give
  // (4 + 2) / 3 * 4 = 8.
  out.reserve(5 + type.size() + 8 + (bytes.size() + 2) / 3 * 4);
  out += "data:";
  out += type;
  out += ";base64,";
  base64_append(bytes, out);
  return out;
}

}  // namespace kd
