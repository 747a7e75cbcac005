// Sample files of every carved format for the carving tests, made once per
// test process: by the real tools where Debian has them, by small byte
// builders where it has none (RAR, CR2, ICNS, HEIC, big-endian TIFF).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>
#include <filesystem>

#include "testing/test_support.h"

namespace kd::carve_test {

using Bytes = std::vector<uint8_t>;

inline void put_le(Bytes& b, uint64_t v, int n) {
  for (int k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
inline void put_be(Bytes& b, uint64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
inline void put_text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void set_le(Bytes& b, size_t at, uint64_t v, int n) {
  for (int k = 0; k < n; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}
inline void set_be(Bytes& b, size_t at, uint64_t v, int n) {
  for (int k = 0; k < n; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * (n - 1 - k)));
}

// A binary PPM with smooth colour ramps and some noise (so JPEG data is not trivial).
inline std::string make_ppm(int w, int h, uint64_t seed) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes noise = testing::pseudo_random_bytes(static_cast<size_t>(w * h * 3), seed);
  size_t k = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int v = (x * 255 / w) * (c == 0) + (y * 255 / h) * (c == 1) + ((x + y) * 2) * (c == 2) +
                      (noise[k++] % 48);
        s.push_back(static_cast<char>(v & 0xFF));
      }
    }
  }
  return s;
}

// A little-endian TIFF with one strip; "CR" at offset 8 makes it a CR2.
inline Bytes make_tiff(bool little, bool cr2, size_t strip_len) {
  Bytes b;
  auto put = [&](uint64_t v, int n) { little ? put_le(b, v, n) : put_be(b, v, n); };
  put_text(b, little ? "II" : "MM");
  put(42, 2);
  put(cr2 ? 16 : 8, 4);
  if (cr2) {
    put_text(b, "CR");
    put(2, 1);
    put(0, 1);
    put(0, 4);
  }
  const size_t ifd = b.size();
  const int entries = 5;
  const size_t data = ifd + 2 + 12 * entries + 4;
  put(entries, 2);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put(tag, 2);
    put(type, 2);
    put(count, 4);
    if (type == 3 && count == 1) {
      put(value, 2);
      put(0, 2);
    } else {
      put(value, 4);
    }
  };
  entry(256, 3, 1, 16);                                 // width
  entry(257, 3, 1, static_cast<uint32_t>(strip_len / 16));  // height
  entry(258, 3, 1, 8);                                  // bits per sample
  entry(273, 4, 1, static_cast<uint32_t>(data));        // strip offsets
  entry(279, 4, 1, static_cast<uint32_t>(strip_len));   // strip byte counts
  put(0, 4);                                            // no next directory
  Bytes strip = testing::pseudo_random_bytes(strip_len, 7);
  b.insert(b.end(), strip.begin(), strip.end());
  return b;
}

inline Bytes make_icns() {
  Bytes b;
  put_text(b, "icns");
  put_be(b, 0, 4);
  put_text(b, "ic07");
  Bytes png = testing::pseudo_random_bytes(300, 11);
  put_be(b, 8 + png.size(), 4);
  b.insert(b.end(), png.begin(), png.end());
  set_be(b, 4, b.size(), 4);
  return b;
}

inline Bytes make_heic() {
  Bytes b;
  put_be(b, 24, 4);
  put_text(b, "ftypheic");
  put_be(b, 0, 4);
  put_text(b, "mif1heic");
  Bytes meta_body = testing::pseudo_random_bytes(120, 12);
  put_be(b, 8 + meta_body.size(), 4);
  put_text(b, "meta");
  b.insert(b.end(), meta_body.begin(), meta_body.end());
  Bytes mdat = testing::pseudo_random_bytes(2000, 13);
  put_be(b, 8 + mdat.size(), 4);
  put_text(b, "mdat");
  b.insert(b.end(), mdat.begin(), mdat.end());
  return b;
}

// RAR 4: marker, archive header, one stored file, end of archive; every
// header with its check sum (the low half of the CRC-32 from its type on).
inline void rar4_sum(Bytes& b, size_t header, size_t size) {
  const uLong crc = crc32(0L, b.data() + header + 2, static_cast<uInt>(size - 2));
  set_le(b, header, crc & 0xFFFF, 2);
}

inline Bytes make_rar4() {
  Bytes b;
  put_text(b, std::string("Rar!\x1a\x07\x00", 7));
  put_le(b, 0x90CF, 2);
  b.push_back(0x73);
  put_le(b, 0, 2);
  put_le(b, 13, 2);
  put_le(b, 0, 6);
  const std::string name = "notes.txt";
  const Bytes data = testing::pseudo_random_bytes(1500, 14);
  const size_t file = b.size();
  put_le(b, 0, 2);
  b.push_back(0x74);
  put_le(b, 0x8000, 2);
  put_le(b, 32 + name.size(), 2);
  put_le(b, data.size(), 4);  // packed size: the block's added data
  put_le(b, data.size(), 4);
  b.push_back(2);
  put_le(b, crc32(0L, data.data(), static_cast<uInt>(data.size())), 4);
  put_le(b, 0, 4);
  b.push_back(29);
  b.push_back(0x30);
  put_le(b, name.size(), 2);
  put_le(b, 0x20, 4);
  put_text(b, name);
  rar4_sum(b, file, 32 + name.size());
  b.insert(b.end(), data.begin(), data.end());
  put_le(b, 0x3DC4, 2);
  b.push_back(0x7B);
  put_le(b, 0x4000, 2);
  put_le(b, 7, 2);
  return b;
}

inline void put_vint(Bytes& b, uint64_t v) {
  do {
    uint8_t c = v & 0x7F;
    v >>= 7;
    if (v) c |= 0x80;
    b.push_back(c);
  } while (v);
}

// RAR 5: signature, main header, one file header with data, end of archive.
inline Bytes make_rar5() {
  Bytes b;
  put_text(b, std::string("Rar!\x1a\x07\x01\x00", 8));
  auto block = [&](uint64_t type, uint64_t flags, const Bytes& rest, const Bytes& data) {
    Bytes fields;
    put_vint(fields, type);
    put_vint(fields, flags);
    if (flags & 2) put_vint(fields, data.size());
    fields.insert(fields.end(), rest.begin(), rest.end());
    Bytes header;
    put_vint(header, fields.size());
    header.insert(header.end(), fields.begin(), fields.end());
    put_le(b, crc32(0L, header.data(), static_cast<uInt>(header.size())), 4);
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), data.begin(), data.end());
  };
  block(1, 0, Bytes{0}, {});
  Bytes file_rest;
  put_vint(file_rest, 0);     // file flags
  put_vint(file_rest, 1200);  // unpacked size
  put_vint(file_rest, 0x20);  // attributes
  put_vint(file_rest, 0);     // compression
  put_vint(file_rest, 0);     // host os
  put_vint(file_rest, 5);
  put_text(file_rest, "a.txt");
  block(2, 2, file_rest, testing::pseudo_random_bytes(1200, 15));
  block(5, 0, Bytes{0}, {});
  return b;
}

// A JPEG with an EXIF thumbnail (a complete small JPEG inside APP1).
inline Bytes make_jpeg_with_thumbnail(const Bytes& main, const Bytes& thumb) {
  Bytes b = {0xFF, 0xD8};
  Bytes app1;
  put_text(app1, std::string("Exif\0\0", 6));
  put_text(app1, std::string("II*\0\x08\0\0\0", 8));
  put_le(app1, 0, 2);
  put_le(app1, 0, 4);
  app1.insert(app1.end(), thumb.begin(), thumb.end());
  b.push_back(0xFF);
  b.push_back(0xE1);
  put_be(b, app1.size() + 2, 2);
  b.insert(b.end(), app1.begin(), app1.end());
  b.insert(b.end(), main.begin() + 2, main.end());
  return b;
}

class Fixtures {
 public:
  static const Fixtures& get() {
    static const Fixtures f;
    return f;
  }
  // Empty when the tool is missing.
  const Bytes& operator[](const std::string& name) const {
    static const Bytes none;
    auto it = files_.find(name);
    return it == files_.end() ? none : it->second;
  }
  const std::map<std::string, Bytes>& all() const { return files_; }

 private:
  // The files are made once per build: tests run as separate processes, so
  // the first one leaves them beside the test binary for the others.
  Fixtures() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path cache = fs::read_symlink("/proc/self/exe", ec).parent_path() / "carve-fixtures-v3";
    if (!ec && fs::is_directory(cache)) {
      for (const auto& e : fs::directory_iterator(cache)) {
        files_[e.path().filename().string()] = testing::read_file(e.path());
      }
      if (!files_.empty()) return;
    }
    make();
    if (ec || !failures_.empty()) return;
    const fs::path staging = cache.string() + ".tmp" + std::to_string(::getpid());
    fs::create_directories(staging, ec);
    for (const auto& [name, bytes] : files_) testing::write_file(staging / name, bytes);
    fs::rename(staging, cache, ec);  // another process may have won: keep its copy
    if (ec) fs::remove_all(staging, ec);
  }

  void make() {
    testing::TempDir dir;
    const std::string d = dir.path().string() + "/";
    testing::write_file(dir / "img.ppm", make_ppm(64, 48, 1));
    testing::write_file(dir / "big.ppm", make_ppm(320, 240, 2));
    testing::write_file(dir / "thumb.ppm", make_ppm(32, 24, 3));
    auto tool = [&](const std::string& name, const std::string& out, const std::string& cmd) {
      const auto r = testing::run_command("cd " + testing::shell_quote(d) + " && " + cmd, 60);
      if (r.exit_code == 0 && std::filesystem::exists(d + out)) {
        files_[name] = testing::read_file(d + out);
      } else {
        failures_ += name + ": " + r.output + "\n";
      }
    };
    tool("jpeg", "a.jpg", "cjpeg -quality 85 img.ppm > a.jpg");
    tool("jpeg_restart", "r.jpg", "cjpeg -restart 2 img.ppm > r.jpg");
    tool("jpeg_420", "s.jpg", "cjpeg -sample 2x2,1x1,1x1 img.ppm > s.jpg");
    tool("jpeg_gray", "g.jpg", "cjpeg -grayscale img.ppm > g.jpg");
    tool("jpeg_progressive", "p.jpg", "cjpeg -progressive img.ppm > p.jpg");
    tool("jpeg_big", "big.jpg", "cjpeg -quality 95 big.ppm > big.jpg");
    tool("jpeg_thumb", "t.jpg", "cjpeg -quality 70 thumb.ppm > t.jpg");
    // Non-interleaved baseline: one scan per component.
    testing::write_file(dir / "scans.txt", std::string("0;\n1;\n2;\n"));
    tool("jpeg_multiscan", "m.jpg", "cjpeg -scans scans.txt img.ppm > m.jpg");
    tool("png", "a.png", "pnmtopng img.ppm > a.png");
    tool("gif", "a.gif", "pnmquant 64 img.ppm 2>/dev/null | ppmtogif > a.gif 2>/dev/null");
    tool("bmp", "a.bmp", "ppmtobmp img.ppm > a.bmp 2>/dev/null");
    tool("tiff_le", "a.tif", "pnmtotiff img.ppm > a.tif 2>/dev/null");
    files_["tiff_be"] = make_tiff(false, false, 2048);
    files_["cr2"] = make_tiff(true, true, 4096);
    files_["icns"] = make_icns();
    files_["heic"] = make_heic();
    files_["rar4"] = make_rar4();
    files_["rar5"] = make_rar5();
    tool("webp", "a.webp", "ffmpeg -loglevel error -i img.ppm -c:v libwebp -y a.webp");
    testing::write_file(dir / "doc.txt", std::string(3000, 'x'));
    tool("pdf", "a.pdf",
         "printf '%%PDF-1.4\\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\\n"
         "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\\ntrailer<</Root 1 0 R>>\\n%%%%EOF\\n' > raw.pdf && "
         "qpdf raw.pdf a.pdf 2>/dev/null; test -s a.pdf");
    tool("zip", "a.zip", "zip -q -X a.zip doc.txt img.ppm");
    tool("mp4", "a.mp4",
         "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 5 -c:v mpeg4 -y a.mp4");
    tool("mkv", "a.mkv",
         "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 5 -c:v mpeg4 -y a.mkv");
    tool("avi", "a.avi",
         "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 5 -c:v mpeg4 -y a.avi");
    tool("wav", "a.wav", "sox -n -r 8000 -c 1 -b 16 a.wav synth 0.5 sine 440");
    tool("aiff", "a.aiff", "sox -n -r 8000 -c 1 -b 16 a.aiff synth 0.5 sine 440");
    // Without dither (-D) the samples, and so the frames' check sums, are the
    // same on every run.
    tool("flac", "a.flac", "sox -D -n -r 44100 -c 1 -b 16 f.wav synth 0.5 sine 440 && flac -s -f f.wav -o a.flac");
    tool("mp3_bare", "b.mp3", "sox -n -r 44100 -c 1 -b 16 m.wav synth 0.5 sine 440 && lame --quiet -b 128 m.wav b.mp3");
    tool("mp3_id3", "i.mp3", "sox -n -r 44100 -c 1 -b 16 n.wav synth 0.5 sine 440 && lame --quiet --add-id3v2 --tt title -b 128 n.wav i.mp3");
    tool("sqlite", "a.db", "sqlite3 a.db 'create table t(a,b); insert into t values(1,randomblob(3000));'");
    tool("7z", "a.7z", "7z a -bd -y a.7z doc.txt >/dev/null");
    tool("cab", "a.cab", "gcab -c a.cab doc.txt");
  }

  std::map<std::string, Bytes> files_;

 public:
  std::string failures_;
};

}  // namespace kd::carve_test

namespace kd::carve_test {
inline size_t carve_bytes_le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<size_t>(b[at + 3]) << 24);
}
}  // namespace kd::carve_test

namespace kd::carve_test {

// Data on which a JPEG decoder breaks at once: random bytes with a marker
// (FF 01) every 16 bytes.
inline Bytes marker_filler(size_t n, uint64_t seed) {
  Bytes b = testing::pseudo_random_bytes(n, seed);
  for (size_t i = 0; i + 1 < n; i += 16) {
    b[i] = 0xFF;
    b[i + 1] = 0x01;
  }
  return b;
}

// The photo split after its first `first` bytes: they lie at `start`, the rest
// at start + second_at, filler between and after.
inline Bytes two_fragment_image(const Bytes& jpeg, size_t start, size_t first, size_t second_at,
                                size_t total) {
  Bytes img = marker_filler(total, 21);
  std::copy(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(first), img.begin() + static_cast<ptrdiff_t>(start));
  std::copy(jpeg.begin() + static_cast<ptrdiff_t>(first), jpeg.end(),
            img.begin() + static_cast<ptrdiff_t>(start + second_at));
  return img;
}

}  // namespace kd::carve_test
