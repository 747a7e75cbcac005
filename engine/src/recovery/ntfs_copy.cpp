#include "recovery/ntfs_copy.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/utf.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs/stream_content.h"
#include "recovery/carved_copy.h"

namespace kd {
namespace {

std::string ntfs_text(std::string detail) { return EngineError::ntfs(std::move(detail)).text(); }

}  // namespace

std::string quoted_text(std::string_view raw) {
  const std::string s = sanitize_utf8(raw);
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    unsigned code = c;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(s[i + 1]);  // U+0080..U+009F
    }
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", code);
      out += buf;
      if (code >= 0x80) ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

CopyResult NtfsFileReader::copy_recorded(const RecoverRequest& request, OutputFile& out) {
  const uint64_t n = request.record_number;
  auto record = volume_.read_record(device_, n);
  if (!record) return unexpected(ntfs_text(record.error().text()));
  if (record->is_directory()) return unexpected(ntfs_text("cannot recover a directory as file data"));

  const ntfs::AttributeWalk walk = ntfs::walk_attributes(volume_, device_, *record);
  // The name the scan shows (Win32-and-DOS, else the first of any namespace)
  // is the one quoted; the request matches when it equals any of the
  // record's names, so a file with separate Win32 and DOS names is found by
  // either.  Names read before a damaged part of the walk (an attribute list
  // cut short) still count: the data is then read as far as it is mapped.
  std::optional<std::string> found, first_name;
  bool matches = false;
  for (const ntfs::Attribute& a : walk.attributes) {
    if (a.type != ntfs::kAttrFileName || a.non_resident) continue;
    auto value = a.resident_value();
    if (!value) continue;
    auto fname = ntfs::parse_file_name(*value);
    if (!fname) continue;
    const std::string name = fname->name_utf8();
    if (!first_name) first_name = name;
    if (!found && fname->name_space == ntfs::kNamespaceWin32AndDos) found = name;
    if (!request.name.empty() && name == request.name) matches = true;
  }
  if (!found) found = first_name;
  if (!found || !matches) {
    return unexpected(ntfs_text("record " + std::to_string(n) + " no longer holds the expected file (wanted " +
                                quoted_text(request.name) + ", found " +
                                (found ? "Some(" + quoted_text(*found) + ")" : std::string("None")) +
                                ") — its MFT slot has been reused since this entry was found, so its data can "
                                "no longer be recovered safely"));
  }

  const ntfs::Attribute* data = walk.find(ntfs::kAttrData);
  if (!data) {
    if (walk.error) return unexpected(ntfs_text(walk.error->text()));
    return unexpected(ntfs_text("record has no " + quoted_text("") + " $DATA stream"));
  }
  auto content = ntfs::StreamContent::open(volume_, walk, *data);
  if (!content) return unexpected(ntfs_text(content.error().text()));

  // Compressed streams are decoded unit by unit (raw and sparse units
  // included) by the reader; every piece is written as soon as it is read.
  // A small file gets a buffer of its own size, not a whole piece to clear.
  std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<uint64_t>(content->length(), 1, kCopyPieceBytes)));
  for (;;) {
    auto got = content->read(device_, buf);
    if (!got) return unexpected(ntfs_text(got.error().text()));
    if (*got == 0) break;
    if (auto w = out.write(std::span<const uint8_t>(buf.data(), *got)); !w) {
      return unexpected(EngineError::io(std::move(w).error()).text());
    }
  }
  return out.written();
}

}  // namespace kd
