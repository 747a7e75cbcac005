/*
 * Builds the file name, scan entry and loop positions that stand for one carve.
 */
#include "carve/carve_record.h"

#include <algorithm>
#include <cstdio>

namespace kd {

std::string carved_file_name(uint64_t start, std::string_view extension) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(start));
  std::string s = "carved_";
  s += hex;
  s += '.';
  s += extension;
  return s;
}

CarveRecord make_carve_record(const CarveFormat& f, uint64_t magic_at, uint64_t start, const Carve& k) {
  CarveRecord rec;
  ScanEntry& e = rec.entry;
  e.record_number = start;
  e.name = carved_file_name(start, k.kind == Carve::TwoPieces ? "jpg" : f.extension);
  e.path = "\\" + std::string(f.name);
  e.size = k.size;
  e.is_dir = false;
  e.deleted = true;
  e.recoverability_score = k.score;
  e.source = k.kind == Carve::TwoPieces ? FileSource::CarvedFragmented : FileSource::Carved;
  rec.magic_at = magic_at;
  rec.end = add_saturating(start, k.length);
  // The scan has to move past the magic even when the carve ends before it: a magic at 1257 with
  // the end at 1200 resumes at 1258, not at 1200.
  rec.resume = std::max(magic_at + 1, rec.end);
  return rec;
}

}  // namespace kd
