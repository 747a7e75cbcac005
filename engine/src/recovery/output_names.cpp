/*
 * Turns a recorded path and name into folder names and a file name, working only on strings, with
 * no shared state and no disk access. output_location drives it: the file name is sanitized first,
 * then the folders come either from that name's extension (carved) or from the split path, each
 * part sanitized by the same function. Sanitizing decodes to code points, replaces, trims,
 * prefixes and caps in that order, and the later steps rely on the earlier ones.
 */
#include "recovery/output_names.h"

#include <array>

#include "common/utf.h"
#include "outfile/name_fit.h"

namespace kd {
namespace {

// Decodes one UTF-8 character of valid UTF-8 at s[i]; advances i.
char32_t next_char(std::string_view s, size_t& i) {
  // Bytes go through unsigned char because plain char may be signed, and a lead byte such as 0xC3
  // would then be negative and pass the ASCII test below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte alone gives the length, so the input must already be valid UTF-8. For C2 85:
  // 0x02 shifted left by 6, or 0x05, gives U+0085.
  const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) v = (v << 6) | (b(i + k) & 0x3F);
  i += len;
  return v;
}

void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Works on code points, not bytes: U+2603 is E2 98 83, and its last two bytes would look like C1
// controls.
bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return false;
  }
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Lengths must match exactly, so "COM10", "COM0" and "con " (with a blank) pass as ordinary names.
bool is_reserved_device_name(std::string_view stem) {
  if (stem.size() == 3) {
    std::string u;
    for (char c : stem) u.push_back(ascii_upper(c));
    return u == "CON" || u == "PRN" || u == "AUX" || u == "NUL";
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    std::string u;
    for (char c : stem.substr(0, 3)) u.push_back(ascii_upper(c));
    return u == "COM" || u == "LPT";
  }
  return false;
}

void strip_trailing_dots_and_blanks(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

}  // namespace

std::string sanitize_file_name(std::string_view raw) {
  const std::string valid = sanitize_utf8(raw);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const char32_t c = next_char(valid, i);
    if (is_replaced(c)) {
      out.push_back('_');
    } else {
      append_char(out, c);
    }
  }
  // Trimming comes before the device check: "nul " becomes "nul" and is then caught.
  strip_trailing_dots_and_blanks(out);
  if (out.empty()) return "_recovered";
  const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  if (is_reserved_device_name(stem)) out.insert(out.begin(), '_');
  // Checked after the underscore is added, since that byte counts towards the cap. The cut can
  // expose a new trailing blank or dot, hence the second trim: 254 letters, a blank and more text
  // end as the 254 letters.
  if (out.size() > outfile::kMaxNameBytes) {
    std::string_view s, e;
    outfile::split_extension(out, s, e);
    out = outfile::fit_name(s, "", e);
    strip_trailing_dots_and_blanks(out);
    if (out.empty()) return "_recovered";
  }
  return out;
}

std::string_view carved_category_folder(std::string_view safe_name) {
  const size_t dot = safe_name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? safe_name : safe_name.substr(dot + 1);
  // No listed extension is longer than four characters, so longer ones skip the table.
  if (ext.empty() || ext.size() > 4) return "Other";
  std::string lower;
  for (char c : ext) lower.push_back(ascii_lower(c));
  struct Row {
    std::string_view folder;
    // Shorter rows are padded with empty views, which the lookup skips. The views refer to string
    // literals, so the returned folder stays valid after the call.
    std::array<std::string_view, 13> exts;
  };
  static constexpr Row kTable[] = {
      {"Images", {"jpg", "png", "gif", "bmp", "tif", "svg", "raw", "cr2", "nef", "jpeg", "webp", "tiff", "heic"}},
      {"Videos", {"mp4", "mov", "avi", "mkv", "wmv", "m4v"}},
      {"Audio", {"mp3", "wav", "aac", "m4a", "ogg", "flac"}},
      {"Documents", {"pdf", "doc", "xls", "ppt", "txt", "rtf", "msg", "eml", "docx", "xlsx", "pptx"}},
      {"Archives", {"7z", "gz", "zip", "rar", "tar"}},
      {"Code", {"c", "h", "js", "ts", "rs", "py", "tsx", "jsx", "cpp", "css", "java", "json", "html"}},
      {"System", {"dll", "exe", "sys", "tmp", "log"}},
  };
  for (const Row& r : kTable) {
    for (std::string_view e : r.exts) {
      if (!e.empty() && e == lower) return r.folder;
    }
  }
  return "Other";
}

std::string OutputLocation::relative_folder() const {
  std::string out;
  for (const std::string& f : folders) {
    if (!out.empty()) out.push_back('/');
    out += f;
  }
  return out;
}

OutputLocation output_location(std::string_view path, std::string_view name, bool carved) {
  OutputLocation loc;
  loc.name = sanitize_file_name(name);
  if (carved) {
    loc.folders.emplace_back(carved_category_folder(loc.name));
    return loc;
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is closed too. Empty and "." parts vanish:
  // "a/./b//c" gives a, b, c.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      const std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  // Searches from the back so the last "<unknown>" wins, dropping it and everything before it.
  // This needs the raw parts, as sanitizing would turn the marker into "_unknown_".
  for (size_t i = parts.size(); i-- > 0;) {
    if (equals_ignore_ascii_case(parts[i], "<unknown>")) {
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
      break;
    }
  }
  // A path may end in the file itself: "\Users\bob\Report.docx" with name "report.docx" gives
  // Users/bob, while another name keeps Report.docx as a folder.
  if (!parts.empty() && equals_ignore_ascii_case(parts.back(), name)) parts.pop_back();
  // ".." becomes "_recovered": no recorded path can climb out.
  for (std::string_view p : parts) loc.folders.push_back(sanitize_file_name(p));
  return loc;
}

}  // namespace kd
