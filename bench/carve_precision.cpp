// Precision of the deep scan: NTFS, FAT32 and exFAT volumes whose free space
// holds a few hundred real files (pictures and documents from /usr/share,
// photos made with cjpeg, PDFs by qpdf, databases and their write-ahead logs
// by sqlite3, archives, sounds, text) written through the real tools (ntfs-3g,
// mtools, exfat-fuse), half of them deleted, a second batch written into the
// holes (so some files are split), then all deleted.  Each volume is deep
// scanned through the scan driver; every carved file is read as the recovery
// reads it and compared by SHA-256 with the files written.
//
//   precision = carved files equal to a written file / carved files
//   recall    = written files of the carved formats found exactly / those files
//
// Then a raw card with no file system at all: every sample format of the
// carving tests, photos made with cjpeg and pictures from /usr/share, at
// 512-byte and 4 KiB offsets between random, zero and text filler, two
// photos in two pieces (one split at a 4 KiB bound, one at a sector bound).
// The deep scan carves the whole unrecognised range; photorec (whole space,
// 512-byte blocks) runs on the same image in the same run and is scored the
// same way, with its outputs that only begin with a written file (trailing
// bytes kept) counted apart.
//
// Needs root (FUSE mounts), mkntfs, ntfs-3g, mkfs.fat, mtools, mkfs.exfat,
// mount.exfat-fuse, cjpeg, qpdf, sqlite3, sox, zip, netpbm.  Run by hand:
// build/bench/carve_precision [volume MiB, default 96]
// (KD_SHOW_WRONG=1 lists every carved file that equals no written file;
// KD_RAW_ONLY=1 makes and scores the raw card only, which needs no root.)
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/carve_fixtures.h"
#include "carve/jpeg_frag.h"
#include "common/json_text.h"
#include "common/byte_reader.h"
#include "scan/scan_driver.h"
#include "testing/test_support.h"
#if __has_include("scan/volume_cluster.h")
#include "scan/volume_cluster.h"
#define KD_HAVE_VOLUME_CLUSTER 1
#endif

namespace fs = std::filesystem;
using kd::testing::run_command;
using kd::testing::shell_quote;

namespace {

bool sh(const std::string& cmd, int timeout = 600) {
  auto r = run_command(cmd, timeout);
  if (r.exit_code != 0) std::fprintf(stderr, "failed (%d): %.300s\n%.600s\n", r.exit_code, cmd.c_str(), r.output.c_str());
  return r.exit_code == 0;
}

std::string sha256(const std::vector<uint8_t>& b) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  std::string s;
  char hex[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    s += hex;
  }
  return s;
}

class Entries final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    auto j = kd::json_parse(payload);
    if (!j || (*j)["type"] != "EntryBatch") return;
    for (const auto& e : (*j)["data"]) {
      const std::string src = e["source"].get<std::string>();
      if (src == "Carved" || src == "CarvedFragmented") carved.push_back(e);
    }
  }
  std::vector<kd::Json> carved;
};

const std::set<std::string> kCarvedExt = {"jpg", "png", "gif", "bmp", "tif", "pdf", "zip",
                                          "db",  "wav", "flac", "mp3", "7z", "aiff"};

// The files of one batch, made in dir.
std::vector<fs::path> make_batch(const fs::path& dir, int batch) {
  fs::create_directories(dir);
  const std::string d = shell_quote(dir.string());
  const int b = batch;
  // Photos of several sizes.
  for (int k = 0; k < 30; ++k) {
    const int w = 64 + (k * 37 + b * 101) % 700;
    const int h = 48 + (k * 53 + b * 71) % 500;
    kd::testing::write_file(dir / "p.ppm", kd::carve_test::make_ppm(w, h, static_cast<uint64_t>(1000 * b + k)));
    sh("cd " + d + " && cjpeg -quality " + std::to_string(70 + k % 25) + " p.ppm > photo" + std::to_string(k) + ".jpg");
    if (k % 3 == 0) sh("cd " + d + " && ppmtobmp p.ppm > pic" + std::to_string(k) + ".bmp 2>/dev/null");
    if (k % 5 == 0) sh("cd " + d + " && pnmtotiff p.ppm > pic" + std::to_string(k) + ".tif 2>/dev/null");
  }
  fs::remove(dir / "p.ppm");
  // PDFs by qpdf: plain and linearized, of varied length.
  for (int k = 0; k < 12; ++k) {
    std::string body = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                       "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R>>endobj\n";
    std::string text;
    for (int i = 0; i < 20 + 40 * k; ++i) text += "BT /F1 9 Tf 10 " + std::to_string(i % 280) + " Td (line " + std::to_string(i) + ") Tj ET\n";
    body += "4 0 obj<</Length " + std::to_string(text.size()) + ">>stream\n" + text + "endstream\nendobj\ntrailer<</Root 1 0 R/Size 5>>\n%%EOF\n";
    kd::testing::write_file(dir / "raw.pdf", body);
    const std::string out = "doc" + std::to_string(k) + ".pdf";
    sh("cd " + d + " && (qpdf " + std::string(k % 2 ? "--linearize " : "") + "raw.pdf " + out + " 2>/dev/null; test -s " + out + ")");
  }
  fs::remove(dir / "raw.pdf");
  // Databases, some with their write-ahead log.
  for (int k = 0; k < 8; ++k) {
    const std::string name = "data" + std::to_string(k);
    fs::create_directories(dir / "wal");
    kd::testing::write_file(dir / "s.sql", "PRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\ncreate table t(a,b);\n"
                                               "insert into t values(1, randomblob(" + std::to_string(2000 + 3000 * k) + "));\n"
                                               "create table u(c);\ninsert into u values(randomblob(5000));\n"
                                               ".shell cp " + name + ".db " + name + ".db-wal wal/\n");
    sh("cd " + d + " && sqlite3 " + name + ".db < s.sql > /dev/null && mv wal/" + name + ".db wal/" + name + ".db-wal . && rm -rf wal");
  }
  fs::remove(dir / "s.sql");
  // Sounds and archives.
  for (int k = 0; k < 6; ++k) {
    sh("cd " + d + " && sox -n -r 8000 -c 1 -b 16 tone" + std::to_string(k) + ".wav synth " + std::to_string(0.2 + 0.3 * k) +
       " sine " + std::to_string(300 + 50 * k + b));
  }
  // Real files from /usr/share: pictures, documents, and text as other data.
  const auto pick = [&](const std::string& find, int n, int skip) {
    sh("cd " + d + " && find " + find + " 2>/dev/null | sort | awk 'NR>" + std::to_string(skip) + "' | head -" +
       std::to_string(n) + " | while read f; do cp \"$f\" \"share_$(echo \"$f\" | md5sum | cut -c1-10)_$(basename \"$f\")\"; done");
  };
  pick("/usr/share -type f -name '*.png' -size +2k", 40, 40 * b);
  pick("/usr/share -type f -name '*.gif' -size +1k", 10, 10 * b);
  pick("/usr/share -type f \\( -name '*.pdf' -o -name '*.jpg' -o -name '*.db' \\)", 3, 3 * b);
  pick("/usr/share/doc -type f -name 'copyright' -size +4k", 40, 40 * b);
  for (int k = 0; k < 5; ++k) {
    sh("cd " + d + " && ls | grep copyright | head -" + std::to_string(3 + k) + " | zip -q -X -@ arch" + std::to_string(k) + ".zip");
  }
  // Small files: on NTFS they stay inside their MFT records.
  for (int k = 0; k < 40; ++k) {
    kd::testing::write_file(dir / "small.ppm", kd::carve_test::make_ppm(6 + k % 5, 5 + k % 4, static_cast<uint64_t>(77 + k)));
    sh("cd " + d + " && ppmtobmp small.ppm > tiny" + std::to_string(k) + ".bmp 2>/dev/null");
  }
  fs::remove(dir / "small.ppm");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path to = dir / ("b" + std::to_string(b) + "_" + e.path().filename().string());
    fs::rename(e.path(), to);
    files.push_back(to);
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Figures {
  size_t carved = 0, exact = 0, real = 0, found = 0;
};

// by_hash: hash -> extension of every file written; counted are those of
// the carved formats, or all of them with every_format.
Figures score_hashes(const fs::path& image, const std::map<std::string, std::string>& by_hash, bool every_format) {
  Figures fig;
  for (const auto& [h, ext] : by_hash) fig.real += every_format || kCarvedExt.count(ext);
  Entries sink;
  const uint64_t size = fs::file_size(image);
  auto cancel = kd::make_cancel_flag();
  auto r = kd::run_scan(sink, kd::VolumeSource{image.string(), 0, size, false}, true, cancel);
  if (!r) std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
  const std::vector<uint8_t> img = kd::testing::read_file(image);
  kd::MemoryReader reader(img);
#ifdef KD_HAVE_VOLUME_CLUSTER
  const uint64_t step = kd::volume_cluster_size(reader);
#endif
  std::set<std::string> found;
  std::map<std::string, std::pair<int, int>> per_ext;  // carved, exact
  for (const auto& e : sink.carved) {
    const uint64_t start = e["record_number"].get<uint64_t>();
    const uint64_t len = e["size"].get<uint64_t>();
    std::vector<uint8_t> bytes;
    if (e["source"] == "Carved") {
      if (start + len <= img.size()) bytes.assign(img.begin() + static_cast<ptrdiff_t>(start), img.begin() + static_cast<ptrdiff_t>(start + len));
    } else {
#ifdef KD_HAVE_VOLUME_CLUSTER
      auto f = kd::reassemble_bifragment_jpeg(reader, start, img.size(), step);
#else
      auto f = kd::reassemble_bifragment_jpeg(reader, start, img.size());
#endif
      if (f) {
        bytes.assign(img.begin() + static_cast<ptrdiff_t>(start), img.begin() + static_cast<ptrdiff_t>(start + f->first_len));
        bytes.insert(bytes.end(), img.begin() + static_cast<ptrdiff_t>(f->second_offset),
                     img.begin() + static_cast<ptrdiff_t>(f->second_offset + f->second_len));
      }
    }
    const std::string name = e["name"].get<std::string>();
    const std::string ext = name.substr(name.rfind('.') + 1);
    ++fig.carved;
    ++per_ext[ext].first;
    const std::string h = sha256(bytes);
    if (by_hash.count(h)) {
      ++fig.exact;
      ++per_ext[ext].second;
      found.insert(h);
    } else if (std::getenv("KD_SHOW_WRONG")) {
      std::printf("    wrong: %s %s at %llu, %llu bytes\n", e["source"].get<std::string>().c_str(), name.c_str(),
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(len));
    }
  }
  fig.found = found.size();
  std::printf("    by format (carved/exact):");
  for (const auto& [ext, ce] : per_ext) std::printf(" %s %d/%d", ext.c_str(), ce.first, ce.second);
  std::printf("\n");
  if (std::getenv("KD_SHOW_WRONG")) {
    for (const auto& [h, ext] : by_hash) {
      if (!found.count(h)) std::printf("    missed: a %s file\n", ext.c_str());
    }
  }
  return fig;
}

Figures score(const fs::path& image, const std::vector<fs::path>& written) {
  std::map<std::string, std::string> by_hash;  // hash -> extension
  for (const auto& f : written) {
    std::string ext = f.extension().string();
    if (!ext.empty()) ext = ext.substr(1);
    by_hash[sha256(kd::testing::read_file(f))] = ext;
  }
  return score_hashes(image, by_hash, false);
}

// The raw card: the image's bytes, and the hash and kind of every file laid
// in it.
struct RawCard {
  std::vector<uint8_t> bytes;
  std::map<std::string, std::string> by_hash;
  std::map<size_t, std::set<std::string>> by_length;  // their lengths, for the prefix test
  size_t files = 0, split = 0;
};

RawCard make_raw_card(const fs::path& work) {
  using Bytes = std::vector<uint8_t>;
  std::vector<std::pair<std::string, Bytes>> files;  // kind, bytes
  for (const auto& [name, bytes] : kd::carve_test::Fixtures::get().all()) {
    if (!bytes.empty()) files.emplace_back(name, bytes);
  }
  fs::create_directories(work);
  const std::string d = shell_quote(work.string());
  for (int k = 0; k < 28; ++k) {  // photos of several sizes, four of them large
    const int w = k < 24 ? 80 + (k * 53) % 600 : 1200 + 100 * (k - 24), h = k < 24 ? 60 + (k * 31) % 420 : 900;
    kd::testing::write_file(work / "p.ppm", kd::carve_test::make_ppm(w, h, 500 + static_cast<uint64_t>(k)));
    if (sh("cd " + d + " && cjpeg -quality " + std::to_string(72 + k % 20) + " p.ppm > p.jpg")) {
      files.emplace_back("photo", kd::testing::read_file(work / "p.jpg"));
    }
  }
  auto share = run_command("find /usr/share -type f \\( -name '*.png' -o -name '*.gif' -o -name '*.pdf' \\) -size +2k "
                           "-size -400k 2>/dev/null | sort | awk 'NR % 37 == 1' | head -30", 60);
  std::istringstream lines(share.output);
  for (std::string path; std::getline(lines, path);) {
    if (!path.empty()) files.emplace_back("share" + fs::path(path).extension().string(), kd::testing::read_file(path));
  }
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) {
    text += "Line " + std::to_string(i) + " of a text file left on the card, with words and numbers " +
            std::to_string(i * 7919 % 100000) + ".\n";
  }
  RawCard card;
  Bytes& img = card.bytes;
  const auto pad_to = [&](size_t align) { img.resize((img.size() + align - 1) / align * align, 0); };
  const auto filler = [&](size_t n, int kind, uint64_t seed) {
    Bytes f;
    if (kind == 0) f = kd::testing::pseudo_random_bytes(n, seed);
    if (kind == 1) f.assign(n, 0);
    if (kind == 2) f.assign(text.begin() + static_cast<ptrdiff_t>(seed * 4099 % (text.size() - n)),
                            text.begin() + static_cast<ptrdiff_t>(seed * 4099 % (text.size() - n) + n));
    img.insert(img.end(), f.begin(), f.end());
  };
  img.assign(1 << 20, 0);  // where a partition table and boot sectors were
  size_t split = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const Bytes& f = files[i].second;
    const size_t align = i % 2 ? 512 : 4096;
    filler(512 * (1 + (i * 7) % 23) + (i % 3 == 2 ? 100 : 0), static_cast<int>(i % 3), i + 1);
    pad_to(align);
    const std::string kind = files[i].first;
    std::string ext = kind.rfind("share", 0) == 0 ? kind.substr(6) : kind;
    card.by_hash[sha256(f)] = ext;
    card.by_length[f.size()].insert(sha256(f));
    ++card.files;
    if (kind == "photo" && f.size() > 24 * 1024 && split < 2) {
      // Two pieces: the first ends on a 4 KiB (then a sector) bound, random
      // bytes lie between.
      const size_t bound = split == 0 ? 4096 : 512;
      const size_t first = (f.size() / 2) / bound * bound;
      img.insert(img.end(), f.begin(), f.begin() + static_cast<ptrdiff_t>(first));
      filler(split == 0 ? 3 * 4096 : 5 * 512, 0, 900 + split);
      img.insert(img.end(), f.begin() + static_cast<ptrdiff_t>(first), f.end());
      ++split;
      continue;
    }
    img.insert(img.end(), f.begin(), f.end());
  }
  filler(64 * 1024, 0, 7);
  pad_to(1 << 20);
  card.split = split;
  return card;
}

// photorec over the whole image, 512-byte blocks: its outputs scored against
// the files laid in it.
void score_photorec(const fs::path& dir, const fs::path& image, const RawCard& card) {
  const fs::path out = dir / "photorec-out";
  fs::remove_all(out);
  fs::create_directories(out);
  const auto r = run_command("cd " + shell_quote(dir.string()) + " && photorec /log /d " + shell_quote((out / "f").string()) +
                                 " /cmd " + shell_quote(image.string()) +
                                 " partition_none,blocksize,512,fileopt,everything,enable,wholespace,search >/dev/null 2>&1",
                             1800);
  if (r.exit_code != 0) std::printf("  photorec exit %d\n", r.exit_code);
  size_t outputs = 0, exact = 0;
  std::set<std::string> found, found_with_tail;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file() || e.path().filename() == "report.xml") continue;
    ++outputs;
    const auto bytes = kd::testing::read_file(e.path());
    const std::string h = sha256(bytes);
    if (card.by_hash.count(h)) {
      ++exact;
      found.insert(h);
      continue;
    }
    // An output that begins with a written file and goes on past its end.
    for (const auto& [len, hashes] : card.by_length) {
      if (len >= bytes.size()) break;
      const std::string ph = sha256(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(len)));
      if (hashes.count(ph)) found_with_tail.insert(ph);
    }
  }
  size_t either = found.size();
  for (const auto& h : found_with_tail) either += !found.count(h);
  std::printf("  photorec: %zu files out, %zu equal a written file: precision %.1f %%; recall exact %zu/%zu = %.1f %%, "
              "with trailing bytes kept %zu/%zu = %.1f %%\n",
              outputs, exact, outputs ? 100.0 * exact / outputs : 0.0, found.size(), card.by_hash.size(),
              100.0 * found.size() / card.by_hash.size(), either, card.by_hash.size(), 100.0 * either / card.by_hash.size());
  fs::remove_all(out);
}

// The raw card, carved by the deep scan and by photorec.
int raw_card(const fs::path& dir) {
  const RawCard card = make_raw_card(dir / "raw-card-files");
  const fs::path image = dir / "raw-card.img";
  kd::testing::write_file(image, card.bytes);
  std::printf("raw card, no file system: %zu files (%zu distinct, %zu photos in two pieces) in %zu MiB\n", card.files,
              card.by_hash.size(), card.split, card.bytes.size() >> 20);
  const Figures f = score_hashes(image, card.by_hash, true);
  std::printf("  deep scan: %zu carved, %zu equal a written file: precision %.1f %%; recall %zu/%zu = %.1f %%\n",
              f.carved, f.exact, f.carved ? 100.0 * f.exact / f.carved : 0.0, f.found, f.real,
              f.real ? 100.0 * f.found / f.real : 0.0);
  if (!kd::testing::have_tool("photorec")) {
    std::printf("  photorec: not installed (apt-get install testdisk)\n");
    return 0;
  }
  score_photorec(dir, image, card);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 96;
  if (!kd::testing::is_root() && !std::getenv("KD_RAW_ONLY")) {
    std::printf("needs root (FUSE mounts)\n");
    return 1;
  }
  if (std::getenv("KD_RAW_ONLY")) {
    kd::testing::TempDir dir;
    return raw_card(dir.path());
  }
  kd::testing::TempDir dir;
  if (const char* keep = std::getenv("KD_KEEP_IMAGES")) std::printf("images in %s (copied to %s)\n", dir.path().c_str(), keep);
  const fs::path a = dir / "a", bb = dir / "b", mnt = dir / "mnt";
  fs::create_directories(mnt);
  const auto batch_a = make_batch(a, 0);
  const auto batch_b = make_batch(bb, 1);
  std::vector<fs::path> written = batch_a;
  written.insert(written.end(), batch_b.begin(), batch_b.end());
  std::printf("files written per volume: %zu\n", written.size());
  const std::string m = shell_quote(mnt.string());

  // Writes batch a, deletes every other file of it, writes batch b, deletes all.
  const auto fill_mounted = [&](const std::string& mount_cmd) {
    std::string cmd = mount_cmd + " && cp " + shell_quote(a.string()) + "/* " + m + "/ && sync && umount " + m;
    if (!sh(cmd)) return false;
    std::string del;
    for (size_t i = 0; i < batch_a.size(); i += 2) del += " " + shell_quote((mnt / batch_a[i].filename()).string());
    if (!sh(mount_cmd + " && rm -f" + del + " && sync && umount " + m)) return false;
    if (!sh(mount_cmd + " && (cp " + shell_quote(bb.string()) + "/* " + m + "/ 2>/dev/null; true) && sync && umount " + m)) return false;
    return sh(mount_cmd + " && rm -f " + m + "/* && sync && umount " + m);
  };

  struct Volume {
    const char* name;
    fs::path image;
    bool ok;
  };
  std::vector<Volume> vols;
  {
    const fs::path img = dir / "ntfs.img";
    bool ok = sh("truncate -s " + std::to_string(mib) + "M " + shell_quote(img.string()) + " && mkntfs -q -F -f " +
                 shell_quote(img.string()));
    ok = ok && fill_mounted("ntfs-3g " + shell_quote(img.string()) + " " + m);
    vols.push_back({"NTFS", img, ok});
  }
  {
    const fs::path img = dir / "fat32.img";
    const std::string i = shell_quote(img.string());
    bool ok = sh("truncate -s " + std::to_string(mib) + "M " + i + " && mkfs.fat -F 32 " + i + " >/dev/null");
    const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
    std::string del;
    for (size_t k = 0; k < batch_a.size(); k += 2) del += " ::" + batch_a[k].filename().string();
    ok = ok && sh(mt + "mcopy -i " + i + " " + shell_quote(a.string()) + "/* ::/") && sh(mt + "mdel -i " + i + del) &&
         (sh(mt + "mcopy -i " + i + " " + shell_quote(bb.string()) + "/* ::/"), true) && sh(mt + "mdel -i " + i + " '::*'");
    vols.push_back({"FAT32", img, ok});
  }
  {
    const fs::path img = dir / "exfat.img";
    bool ok = sh("truncate -s " + std::to_string(mib) + "M " + shell_quote(img.string()) + " && mkfs.exfat " +
                 shell_quote(img.string()) + " >/dev/null");
    // exfat-fuse mounts a block device: a loop device of our own, detached after.
    std::string loop;
    if (ok) {
      auto r = run_command("losetup -f --show " + shell_quote(img.string()), 60);
      loop = r.exit_code == 0 ? r.output.substr(0, r.output.find('\n')) : "";
      ok = !loop.empty();
    }
    ok = ok && fill_mounted("mount.exfat-fuse " + shell_quote(loop) + " " + m);
    if (!loop.empty()) sh("losetup -d " + shell_quote(loop));
    vols.push_back({"exFAT", img, ok});
  }

  Figures all;
  for (const auto& v : vols) {
    if (!v.ok) {
      std::printf("%s: volume could not be made\n", v.name);
      continue;
    }
    std::printf("%s:\n", v.name);
    const Figures f = score(v.image, written);
    std::printf("  %s: %zu carved, %zu equal a written file: precision %.1f %%; recall %zu/%zu = %.1f %%\n", v.name,
                f.carved, f.exact, f.carved ? 100.0 * f.exact / f.carved : 0.0, f.found, f.real,
                f.real ? 100.0 * f.found / f.real : 0.0);
    all.carved += f.carved;
    all.exact += f.exact;
    all.real += f.real;
    all.found += f.found;
  }
  std::printf("all volumes: precision %.1f %% (%zu/%zu), recall %.1f %% (%zu/%zu)\n",
              all.carved ? 100.0 * all.exact / all.carved : 0.0, all.exact, all.carved,
              all.real ? 100.0 * all.found / all.real : 0.0, all.found, all.real);
  std::printf("(no peer figure for the volumes: other carvers' output is scored on the raw card only)\n");
  return raw_card(dir.path());
}
