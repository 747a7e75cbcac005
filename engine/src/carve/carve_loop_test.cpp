#include "carve/carve_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "testing/carve_fixtures.h"
#include "common/crypto.h"
#include "common/json_text.h"
#include "device/device_reader.h"

namespace kd {
namespace {

using carve_test::Bytes;
using carve_test::Fixtures;

struct Placed {
  std::string fixture;
  uint64_t offset = 0;
  uint64_t size = 0;  // the carve's expected length
};

struct MixedImage {
  Bytes bytes;
  std::vector<Placed> files;
};

Bytes text_filler(size_t n) {
  static const std::string words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ",
                                      "lazy ", "dog ", "and ", "runs ", "home\n", "1984 ", "then "};
  Bytes b;
  b.reserve(n);
  for (size_t i = 0; b.size() < n; ++i) {
    const std::string& w = words[(i * 7 + i / 3) % 14];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// Every sample file once (and a few twice), at sector offsets over random,
// zero and text filler, with two signatures straddling 4 MiB chunk ends.
const MixedImage& mixed_image() {
  static const MixedImage img = [] {
    const auto& fx = Fixtures::get();
    MixedImage m;
    const uint64_t total = 10 * 1024 * 1024 + 12'345;
    m.bytes.assign(total, 0);
    std::vector<std::string> order;
    for (const auto& [name, bytes] : fx.all()) order.push_back(name);
    order.push_back("jpeg");
    order.push_back("zip");
    order.push_back("pdf");
    uint64_t pos = 4096;
    const Bytes rnd = testing::pseudo_random_bytes(total, 4242);
    const Bytes txt = text_filler(total);
    size_t k = 0;
    auto fill = [&](uint64_t from, uint64_t to) {
      const int kind = static_cast<int>(k++ % 3);
      for (uint64_t i = from; i < to; ++i) m.bytes[i] = kind == 0 ? rnd[i] : kind == 1 ? 0 : txt[i];
    };
    auto place = [&](const std::string& name, uint64_t at) {
      const Bytes& f = fx[name];
      std::copy(f.begin(), f.end(), m.bytes.begin() + static_cast<ptrdiff_t>(at));
      m.files.push_back({name, at, f.size()});
      return at + f.size();
    };
    fill(0, pos);
    for (const std::string& name : order) {
      uint64_t at = (pos + 511) / 512 * 512 + 512 * (1 + k % 5);
      if (name == "png") at = 4 * 1024 * 1024 - 3;         // its magic straddles the chunk end
      if (name == "sqlite") at = 8 * 1024 * 1024 - 9;      // 16-byte magic across the next one
      if (at < pos) continue;
      fill(pos, at);
      pos = place(name, at);
    }
    // The image's tail after the last file, then the files that were skipped
    // because the straddling ones lie further on.
    for (const std::string& name : {std::string("png"), std::string("sqlite")}) {
      bool placed = false;
      for (const auto& p : m.files) placed |= p.fixture == name;
      if (placed) continue;
      const uint64_t at = name == "png" ? 4 * 1024 * 1024 - 3 : 8 * 1024 * 1024 - 9;
      fill(pos, at);
      pos = place(name, at);
    }
    fill(pos, total);
    return m;
  }();
  return img;
}

struct ScanRecord {
  std::vector<ScanEntry> entries;
  std::vector<Json> events;
};

ScanRecord parse_events(const RecordingEventSink& sink) {
  ScanRecord r;
  for (const auto& ev : sink.events()) {
    EXPECT_EQ(ev.name, "scan-event");
    Json j = Json::parse(ev.payload);
    if (j["type"] == "EntryBatch") {
      for (const Json& e : j["data"]) {
        ScanEntry s;
        s.record_number = e["record_number"];
        s.name = e["name"];
        s.path = e["path"];
        s.size = e["size"];
        s.recoverability_score = e["recoverability_score"];
        s.source = *file_source_from_name(e["source"].get<std::string>());
        r.entries.push_back(s);
      }
    }
    r.events.push_back(std::move(j));
  }
  return r;
}

ScanRecord run(const Bytes& img, uint64_t found_before = 0, bool deep = true,
               const CancelFlag& cancel = make_cancel_flag()) {
  RecordingEventSink sink;
  MemoryReader reader(img);
  carve_range(sink, reader, img.size(), deep, cancel, found_before, std::chrono::steady_clock::now());
  return parse_events(sink);
}

TEST(CarveRange, CarvesEveryEmbeddedFileExactly) {
  const MixedImage& m = mixed_image();
  const ScanRecord r = run(m.bytes, 7);
  std::map<uint64_t, ScanEntry> by_start;
  for (const ScanEntry& e : r.entries) by_start[e.record_number] = e;

  for (const Placed& p : m.files) {
    SCOPED_TRACE(p.fixture + " at " + std::to_string(p.offset));
    auto it = by_start.find(p.offset);
    ASSERT_NE(it, by_start.end());
    const ScanEntry& e = it->second;
    EXPECT_EQ(e.size, p.size);
    EXPECT_EQ(e.source, FileSource::Carved);
    const Bytes& want = Fixtures::get()[p.fixture];
    const auto got = std::span(m.bytes).subspan(static_cast<size_t>(e.record_number), static_cast<size_t>(e.size));
    EXPECT_EQ(to_hex(sha256(got)), to_hex(sha256(std::span(want).subspan(0, static_cast<size_t>(p.size)))));
    EXPECT_EQ(e.name, carved_file_name(p.offset, std::string(e.name.substr(e.name.rfind('.') + 1))));
    EXPECT_EQ(e.path.front(), '\\');
    // Complete where the end was found and checked; a progressive photo the
    // decoder cannot judge and one whose scans end before its end marker are not.
    const uint8_t score = p.fixture == "jpeg_multiscan"     ? kCarvedUnverifiedJpegScore
                          : p.fixture == "jpeg_progressive" ? kCarvedScore
                                                            : kCarvedCompleteScore;
    EXPECT_EQ(e.recoverability_score, score);
  }
  // Nothing else is carved: no carve out of the filler, none over a neighbour.
  EXPECT_EQ(r.entries.size(), m.files.size());
  uint64_t prev_end = 0;
  for (const auto& [start, e] : by_start) {
    EXPECT_GE(start, prev_end) << e.name;
    prev_end = start + e.size;
  }

  // Events: Started, a Progress per chunk up to the total, Finished last.
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events.front()["type"], "Started");
  EXPECT_EQ(r.events.front()["data"]["phase"], "deep_scan");
  EXPECT_EQ(r.events.front()["data"]["total_bytes"], m.bytes.size());
  uint64_t last = 0;
  int progress = 0;
  for (const Json& j : r.events) {
    if (j["type"] != "Progress") continue;
    ++progress;
    const uint64_t b = j["data"]["bytes_scanned"];
    EXPECT_GT(b, last);
    last = b;
  }
  EXPECT_EQ(progress, 3);
  EXPECT_EQ(last, m.bytes.size());
  EXPECT_EQ(r.events.back()["type"], "Finished");
  EXPECT_EQ(r.events.back()["data"]["entries_found"], 7 + m.files.size());
}

// A false start of a format whose header names its length (an archive's
// signature in a program, "icns" in text) is not carved when the header is
// not the format's own, and so it hides none of the files after it: here a
// photo and a PNG inside what the false header claims.  Such starts made
// 35 GB of a card's photos go unseen.
TEST(CarveRange, AFalseStartHidesNoFilesAfterIt) {
  const auto& fx = Fixtures::get();
  using carve_test::put_le;
  using carve_test::put_be;
  using carve_test::put_text;
  using carve_test::put_vint;
  const Bytes& png = fx["png"];
  const Bytes& jpeg = fx["jpeg"];
  ASSERT_FALSE(png.empty() || jpeg.empty()) << fx.failures_;
  const Bytes inner = [&] {
    Bytes b(512, 0);
    b.insert(b.end(), jpeg.begin(), jpeg.end());
    b.resize((b.size() + 511) / 512 * 512 + 512, 0);
    b.insert(b.end(), png.begin(), png.end());
    b.resize((b.size() + 511) / 512 * 512, 0);
    return b;
  }();
  // Each false start as the bytes before `inner`, and those after it.
  struct Start {
    const char* what;
    Bytes before;
    Bytes after;
  };
  std::vector<Start> starts;
  {
    // RAR 5 with check sums of zero: main header, a file header whose data
    // is the inner files, end of archive.
    Start r{"rar5", {}, {}};
    put_text(r.before, std::string("Rar!\x1a\x07\x01\x00", 8));
    put_le(r.before, 0, 4), put_vint(r.before, 3), put_vint(r.before, 1), put_vint(r.before, 0), r.before.push_back(0);
    Bytes fields;
    put_vint(fields, 2), put_vint(fields, 2), put_vint(fields, inner.size());
    put_le(r.before, 0, 4), put_vint(r.before, fields.size());
    r.before.insert(r.before.end(), fields.begin(), fields.end());
    put_le(r.after, 0, 4), put_vint(r.after, 3), put_vint(r.after, 5), put_vint(r.after, 0), r.after.push_back(0);
    starts.push_back(r);
  }
  {
    // RAR 4 the same way.
    Start r{"rar4", {}, {}};
    put_text(r.before, std::string("Rar!\x1a\x07\x00", 7));
    put_le(r.before, 0, 2), r.before.push_back(0x73), put_le(r.before, 0, 2), put_le(r.before, 13, 2);
    put_le(r.before, 0, 6);
    put_le(r.before, 0, 2), r.before.push_back(0x74), put_le(r.before, 0x8000, 2), put_le(r.before, 32, 2);
    put_le(r.before, inner.size(), 4);
    r.before.resize(r.before.size() + 21, 0);
    put_le(r.after, 0, 2), r.after.push_back(0x7B), put_le(r.after, 0x4000, 2), put_le(r.after, 7, 2);
    starts.push_back(r);
  }
  {
    // "icns" in a message, its next four bytes a length that reaches past the files.
    Start r{"icns", {}, {}};
    put_text(r.before, "icns");
    put_be(r.before, 4 + 4 + 24 + inner.size(), 4);
    put_text(r.before, "data shows the icon set ");
    starts.push_back(r);
  }
  for (const Start& st : starts) {
    SCOPED_TRACE(st.what);
    Bytes img(4096, 0);
    img.insert(img.end(), st.before.begin(), st.before.end());
    const uint64_t inner_at = img.size();
    img.insert(img.end(), inner.begin(), inner.end());
    img.insert(img.end(), st.after.begin(), st.after.end());
    img.resize(img.size() + 8192, 0);
    const ScanRecord r = run(img);
    std::map<uint64_t, uint64_t> sizes;
    for (const ScanEntry& e : r.entries) sizes[e.record_number] = e.size;
    EXPECT_EQ(sizes.count(4096), 0u) << "the false start is carved";
    const uint64_t jpeg_at = inner_at + 512;
    const uint64_t png_at = inner_at + (512 + jpeg.size() + 511) / 512 * 512 + 512;
    EXPECT_EQ(sizes[jpeg_at], jpeg.size());
    EXPECT_EQ(sizes[png_at], png.size());
  }
}

// The recovery's recomputation at an entry's offset agrees with the scan.
// A PNG whose chunks walk to IEND but whose checksum does not match is
// carved all the same, and not labelled complete.
TEST(CarveRange, PngWithABadChunkChecksumIsNotComplete) {
  const auto& fx = Fixtures::get();
  for (const bool damaged : {false, true}) {
    Bytes png = fx["png"];
    if (damaged) png[png.size() / 2] ^= 0x5A;  // inside the image data
    Bytes img(8192, 0);
    img.insert(img.end(), png.begin(), png.end());
    img.resize(img.size() + 8192, 0);
    const ScanRecord r = run(img, 0);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, png.size());
    EXPECT_EQ(r.entries[0].recoverability_score, damaged ? kCarvedScore : kCarvedCompleteScore);
  }
}

TEST(CarveRange, ExtentAtAnOffsetMatchesTheScan) {
  const MixedImage& m = mixed_image();
  MemoryReader reader(m.bytes);
  for (const Placed& p : m.files) {
    const auto e = carved_extent_at(reader, p.offset, m.bytes.size());
    ASSERT_TRUE(e) << p.fixture;
    EXPECT_EQ(e->size(), p.size) << p.fixture;
    EXPECT_EQ(e->source, FileSource::Carved);
  }
  EXPECT_FALSE(carved_extent_at(reader, m.files[0].offset + 1, m.bytes.size()));
  EXPECT_FALSE(carved_extent_at(reader, m.bytes.size(), m.bytes.size()));

  const Bytes& jpeg = Fixtures::get()["jpeg_big"];
  const Bytes img = carve_test::two_fragment_image(jpeg, 8192, 8192, 90'112, 300'000);
  MemoryReader r2(img);
  const auto f = carved_extent_at(r2, 8192, img.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source, FileSource::CarvedFragmented);
  EXPECT_EQ(f->length, 8192u);
  EXPECT_EQ(f->second_offset, 8192u + 90'112);
  EXPECT_EQ(f->size(), jpeg.size());
}

TEST(CarveRange, NoSignatureMeansNoRead) {
  // Over a cached device: the image is read about once, not per candidate.
  const MixedImage& m = mixed_image();
  RecordingEventSink sink;
  auto data = m.bytes;
  struct MemDevice final : platform::BlockDevice {
    Bytes d;
    IoResult<size_t> read_at(uint64_t off, std::span<uint8_t> buf) override {
      if (off >= d.size()) return size_t{0};
      const size_t n = std::min<size_t>(buf.size(), d.size() - off);
      std::memcpy(buf.data(), d.data() + off, n);
      return n;
    }
    IoResult<uint64_t> size() override { return static_cast<uint64_t>(d.size()); }
    uint32_t logical_sector_size() override { return 512; }
  };
  auto dev = std::make_unique<MemDevice>();
  dev->d = data;
  CachedDeviceReader reader(std::move(dev), data.size(), 0);
  carve_range(sink, reader, data.size(), true, make_cancel_flag(), 0, std::chrono::steady_clock::now());
  EXPECT_LE(static_cast<double>(reader.device_bytes()), 1.1 * static_cast<double>(data.size()));
}

TEST(CarveRange, TwoFragmentPhotoAndThumbnailCut) {
  const auto& fx = Fixtures::get();
  const Bytes& jpeg = fx["jpeg_big"];
  const uint64_t start = 12 * 4096;
  Bytes img = carve_test::two_fragment_image(jpeg, start, 8192, 90'112, 600'000);
  // A photo cut right after its EXIF thumbnail.
  const Bytes& thumb = fx["jpeg_thumb"];
  const Bytes with_thumb = carve_test::make_jpeg_with_thumbnail(fx["jpeg"], thumb);
  const uint64_t cut_at = 400 * 1024;
  const size_t app1_end = 4 + (with_thumb[4] << 8 | with_thumb[5]);
  std::copy(with_thumb.begin(), with_thumb.begin() + static_cast<ptrdiff_t>(app1_end),
            img.begin() + static_cast<ptrdiff_t>(cut_at));
  std::fill(img.begin() + static_cast<ptrdiff_t>(cut_at + app1_end),
            img.begin() + static_cast<ptrdiff_t>(cut_at + app1_end + 8192), 0);
  // And the whole photo with its thumbnail: one file, the thumbnail inside it not listed.
  const uint64_t whole_at = 450 * 1024;
  std::copy(with_thumb.begin(), with_thumb.end(), img.begin() + static_cast<ptrdiff_t>(whole_at));

  for (int round = 0; round < 2; ++round) {
    const ScanRecord r = run(img);
    ASSERT_EQ(r.entries.size(), 3u);
    const ScanEntry& two = r.entries[0];
    EXPECT_EQ(two.record_number, start);
    EXPECT_EQ(two.source, FileSource::CarvedFragmented);
    EXPECT_EQ(two.size, jpeg.size());
    EXPECT_EQ(two.recoverability_score, kCarvedFragmentedScore);
    EXPECT_EQ(two.name, carved_file_name(start, "jpg"));
    EXPECT_EQ(two.path, "\\jpeg");
    // The cut photo is not listed; its thumbnail is a whole JPEG of its own.
    const uint64_t thumb_at = cut_at + 2 + 4 + 6 + 8 + 6;
    EXPECT_EQ(r.entries[1].record_number, thumb_at);
    EXPECT_EQ(r.entries[1].size, thumb.size());
    EXPECT_EQ(r.entries[1].source, FileSource::Carved);
    EXPECT_EQ(r.entries[2].record_number, whole_at);
    EXPECT_EQ(r.entries[2].size, with_thumb.size());
  }
}

TEST(CarveRange, HeaderOffsetsCarverOrderAndRangeEnd) {
  const auto& fx = Fixtures::get();
  // An "ftyp" in the first four bytes cannot carve; a RIFF is carved by the
  // carver of its form only; a file running past the range is not carved;
  // a file right after an MP4 is still found.
  const Bytes& mp4 = fx["mp4"];
  const Bytes& wav = fx["wav"];
  const Bytes& avi = fx["avi"];
  Bytes img = testing::pseudo_random_bytes(200'000, 8);
  std::copy(mp4.begin() + 2, mp4.begin() + 40, img.begin());  // "ftyp" at 2
  std::copy(mp4.begin(), mp4.end(), img.begin() + 4096);
  const uint64_t after_mp4 = 4096 + mp4.size();
  std::copy(wav.begin(), wav.end(), img.begin() + static_cast<ptrdiff_t>(after_mp4));
  const uint64_t avi_at = 100'000;
  std::copy(avi.begin(), avi.end(), img.begin() + avi_at);
  const uint64_t tail_at = img.size() - wav.size() / 2;
  std::copy(wav.begin(), wav.begin() + static_cast<ptrdiff_t>(wav.size() / 2), img.begin() + static_cast<ptrdiff_t>(tail_at));
  const ScanRecord r = run(img);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].record_number, 4096u);
  EXPECT_EQ(r.entries[0].path, "\\mp4");
  EXPECT_EQ(r.entries[1].record_number, after_mp4);
  EXPECT_EQ(r.entries[1].path, "\\wav");
  EXPECT_EQ(r.entries[2].record_number, avi_at);
  EXPECT_EQ(r.entries[2].path, "\\avi");
}

// What a pass gives, for comparing runs: every entry and every Progress.
struct PassRecord {
  std::vector<std::string> entries;
  std::vector<std::pair<uint64_t, uint64_t>> progress;  // bytes scanned, entries found
  uint64_t carved = 0;
};

PassRecord carve_with(const Bytes& img, const CarveWorkers& workers) {
  RecordingEventSink sink;
  MemoryReader reader(img);
  std::vector<ScanEntry> pushed;
  const std::function<bool(ScanEntry)> push = [&pushed](ScanEntry e) {
    pushed.push_back(std::move(e));
    return true;
  };
  const CarvePassResult r = carve_pass(sink, reader, img.size(), make_cancel_flag(), 3,
                                       std::chrono::steady_clock::now(), push, {}, workers);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.cancelled);
  PassRecord out;
  out.carved = r.carved;
  for (const ScanEntry& e : pushed) {
    out.entries.push_back(std::to_string(e.record_number) + " " + e.name + " " + e.path + " " +
                          std::to_string(e.size) + " " + std::to_string(e.recoverability_score) + " " +
                          std::string(file_source_name(e.source)) + (e.deleted ? " deleted" : ""));
  }
  for (const auto& ev : sink.events()) {
    const Json j = Json::parse(ev.payload);
    if (j["type"] == "Progress") out.progress.emplace_back(j["data"]["bytes_scanned"], j["data"]["entries_found"]);
  }
  return out;
}

// ZIP and PDF ends further on than a chunk: false starts whose markers
// lie megabytes on (and end at the data's end, a thousand of them
// together), an end record valid for
// one false start far back (the files carved in between go), a PDF
// ended by its updates and then the next header, and a false ZIP start
// whose end record lies inside a BMP the loop jumps over unread.
Bytes far_ends_image() {
  const auto& fx = Fixtures::get();
  Bytes img = testing::pseudo_random_bytes(9u << 20, 123);
  const auto put = [&](uint64_t at, const Bytes& b) {
    std::copy(b.begin(), b.end(), img.begin() + static_cast<ptrdiff_t>(at));
  };
  const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  for (uint64_t at = 7'000; at + 4 < img.size(); at += 777'777) put(at, {'P', 'K', 3, 4});
  for (uint64_t at = 300'000; at + 5 < img.size(); at += 1'234'567) put(at, text("%PDF-"));
  const auto zip_end_for = [&](uint64_t start, uint64_t record) {
    Bytes rec = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    carve_test::put_le(rec, 0, 4);  // no directory
    carve_test::put_le(rec, record - start, 4);
    carve_test::put_le(rec, 0, 2);
    put(start, {'P', 'K', 3, 4});
    put(record, rec);
  };
  zip_end_for(1'000'000, 6'000'000);
  uint64_t at = 1'100'000;
  for (const char* name : {"jpeg", "png", "zip", "pdf", "bmp", "gif"}) {
    put(at, fx[name]);
    at += fx[name].size() + 70'001;
  }
  put(6'500'000, text("%PDF-1.5 false start"));
  put(7'000'000, text("%%EOF\nxref\n0 1"));
  put(7'300'000, text("%%EOF\r\n12 0 obj"));
  put(7'500'000, text("%PDF-1.6"));
  put(7'600'000, text("%%EOF\n"));
  // A thousand false starts waiting for their markers at once.
  for (uint64_t at = 6'100'000; at < 6'100'000 + 1'100 * 50; at += 50) put(at, {'P', 'K', 3, 4});
  zip_end_for(8'100'000, 8'500'000);
  Bytes bmp = {'B', 'M'};  // 500 by 400 pixels of 24 bits
  for (const auto& [v, n] : std::vector<std::pair<uint64_t, int>>{
           {600'054, 4}, {0, 4}, {54, 4}, {40, 4}, {500, 4}, {400, 4}, {1, 2}, {24, 2}, {0, 4}}) {
    carve_test::put_le(bmp, v, n);
  }
  put(8'200'000, bmp);
  put(img.size() - 30, text("%%EOF\r\n 1 0 obj"));
  return img;
}

// Carves that run over a window's end, thumbnails inside photos, files whose
// magic lies inside them, a photo in two pieces with other files between:
// carved by many workers over small windows, every entry and every Progress
// is the one a single loop over the whole range gives.
TEST(CarveRange, WorkersOverWindowsGiveTheSingleLoopsEntries) {
  const auto& fx = Fixtures::get();
  std::vector<std::pair<std::string, Bytes>> images;
  images.emplace_back("mixed", mixed_image().bytes);
  {
    const Bytes& jpeg = fx["jpeg_big"];
    Bytes img = carve_test::two_fragment_image(jpeg, 12 * 4096, 8192, 90'112, 900'000);
    const Bytes with_thumb = carve_test::make_jpeg_with_thumbnail(fx["jpeg"], fx["jpeg_thumb"]);
    uint64_t at = 12 * 4096 + 8192 + 4096;  // between the two pieces
    for (const char* name : {"png", "zip", "bmp", "mp4", "wav"}) {
      const Bytes& f = fx[name];
      std::copy(f.begin(), f.end(), img.begin() + static_cast<ptrdiff_t>(at));
      at += f.size() + 13;
    }
    for (uint64_t w = 500'000; w + with_thumb.size() < img.size(); w += with_thumb.size() + 777) {
      std::copy(with_thumb.begin(), with_thumb.end(), img.begin() + static_cast<ptrdiff_t>(w));
    }
    images.emplace_back("pieces", std::move(img));
  }
  {
    // At window ends: a photo whose APP2 holds a RIFF header claiming more
    // bytes than the photo (a worker starting inside the photo carves that
    // RIFF over the PNG right after the photo), and a BMP ending right at a
    // window's end with an MP4 begun two bytes before (its "ftyp" after the
    // end, which the single loop refuses: the MP4 would start inside the BMP).
    Bytes img = testing::pseudo_random_bytes(3'200'000, 77);
    const Bytes& jpeg = fx["jpeg"];
    Bytes riff_in_photo(jpeg.begin(), jpeg.begin() + 2);
    const Bytes app2 = {0xFF, 0xE2, 0x00, 0x12, 'R', 'I', 'F', 'F', 0x00, 0x00, 0x08, 0x00,
                        'W', 'A', 'V', 'E', 0, 0, 0, 0};
    riff_in_photo.insert(riff_in_photo.end(), app2.begin(), app2.end());
    riff_in_photo.insert(riff_in_photo.end(), jpeg.begin() + 2, jpeg.end());
    const Bytes& png = fx["png"];
    const Bytes& bmp = fx["bmp"];
    const Bytes& mp4 = fx["mp4"];
    for (const uint64_t end : {uint64_t{4099} * 50, uint64_t{65'536} * 10, uint64_t{1'000'003} * 2}) {
      const uint64_t at = end - 3;
      std::copy(riff_in_photo.begin(), riff_in_photo.end(), img.begin() + static_cast<ptrdiff_t>(at));
      std::copy(png.begin(), png.end(), img.begin() + static_cast<ptrdiff_t>(at + riff_in_photo.size()));
    }
    for (const uint64_t end : {uint64_t{4099} * 200, uint64_t{65'536} * 20, uint64_t{1'000'003} * 3}) {
      std::copy(bmp.begin(), bmp.end(), img.begin() + static_cast<ptrdiff_t>(end - bmp.size()));
      std::copy(mp4.begin(), mp4.end(), img.begin() + static_cast<ptrdiff_t>(end - 2));
    }
    images.emplace_back("nested", std::move(img));
  }
  {
    // ZIPs across every kind of share end: archives whose end record lies
    // past a window's end, false local headers just before one (each looks
    // up to 64 MiB ahead), an end record that fits one false start only, and
    // a PNG whose false chunk length passes the range.
    Bytes img = testing::pseudo_random_bytes(3'300'000, 91);
    const Bytes& zip = fx["zip"];
    for (uint64_t at = 40'000; at + zip.size() < img.size(); at += 150'001) {
      std::copy(zip.begin(), zip.end(), img.begin() + static_cast<ptrdiff_t>(at));
    }
    for (uint64_t at = 7'000; at + 4 < img.size(); at += 77'777) {
      const uint8_t lh[] = {'P', 'K', 3, 4};
      std::copy(std::begin(lh), std::end(lh), img.begin() + static_cast<ptrdiff_t>(at));
    }
    const uint64_t fake = 7'000 + 77'777 * 30;  // a false start, then an end record made for it
    Bytes rec = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    carve_test::put_le(rec, 0, 4);  // no directory
    carve_test::put_le(rec, 300'000, 4);
    carve_test::put_le(rec, 0, 2);
    std::copy(rec.begin(), rec.end(), img.begin() + static_cast<ptrdiff_t>(fake + 300'000));
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0x7F, 0, 0, 0, 'I', 'D', 'A', 'T'};
    std::copy(png.begin(), png.end(), img.begin() + static_cast<ptrdiff_t>(1'234'567));
    images.emplace_back("zips", std::move(img));
  }
  images.emplace_back("far ends", far_ends_image());
  for (const auto& [what, img] : images) {
    // The loop that holds every window whole is the reference.
    const PassRecord one = carve_with(img, {.workers = 1, .window = img.size(), .hold_windows = true});
    ASSERT_GT(one.entries.size(), 3u) << what;
    EXPECT_EQ(one.carved, one.entries.size());
    if (what == "far ends") {
      const auto has = [&](const std::string& prefix) {
        return std::any_of(one.entries.begin(), one.entries.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
      };
      EXPECT_TRUE(has("1000000 carved_00000000000f4240.zip \\zip 5000022 "));
      EXPECT_TRUE(has("6500000 carved_0000000000632ea0.pdf \\pdf 800007 "));
      EXPECT_TRUE(has("8100000 carved_00000000007b98a0.zip \\zip 400022 "));
      EXPECT_FALSE(has("8200000 "));
    }
    const PassRecord alone = carve_with(img, {1, img.size()});
    EXPECT_EQ(alone.entries, one.entries) << what;
    EXPECT_EQ(alone.progress, one.progress) << what;
    for (const uint64_t window : {uint64_t{4099}, uint64_t{65'536}, uint64_t{1'000'003}}) {
      for (const unsigned workers : {3u, 8u}) {
        SCOPED_TRACE(what + ": windows of " + std::to_string(window) + ", " + std::to_string(workers) + " workers");
        const PassRecord many = carve_with(img, {workers, window});
        EXPECT_EQ(many.entries, one.entries);
        EXPECT_EQ(many.progress, one.progress);
        EXPECT_EQ(many.carved, one.carved);
      }
    }
    // Read-aheads too small for a chunk: the workers take turns for memory.
    const PassRecord tight = carve_with(img, {8, 65'536, 3u << 20});
    EXPECT_EQ(tight.entries, one.entries) << what;
    EXPECT_EQ(tight.progress, one.progress) << what;
  }
}

// An event sink that sets the cancel flag at the first Progress.
class CancelAtProgress final : public EventSink {
 public:
  explicit CancelAtProgress(CancelFlag f) : flag_(std::move(f)) {}
  void emit(std::string_view name, std::string payload) override {
    if (payload.find("\"Progress\"") != std::string::npos) flag_->store(true);
    inner.emit(name, std::move(payload));
  }
  RecordingEventSink inner;

 private:
  CancelFlag flag_;
};

TEST(CarveRange, CancellationAndSkippedDeepScan) {
  const MixedImage& m = mixed_image();
  {
    CancelFlag flag = make_cancel_flag();
    flag->store(true);
    const ScanRecord r = run(m.bytes, 5, true, flag);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["type"], "Finished");
    EXPECT_EQ(r.events[0]["data"]["entries_found"], 5);
  }
  {
    const ScanRecord r = run(m.bytes, 5, false);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["type"], "Finished");
  }
  {
    CancelFlag flag = make_cancel_flag();
    CancelAtProgress sink(flag);
    MemoryReader reader(m.bytes);
    carve_range(sink, reader, m.bytes.size(), true, flag, 5, std::chrono::steady_clock::now());
    const ScanRecord r = parse_events(sink.inner);
    int progress = 0;
    for (const Json& j : r.events) progress += j["type"] == "Progress";
    EXPECT_EQ(progress, 1);
    ASSERT_FALSE(r.entries.empty());
    EXPECT_EQ(r.events.back()["type"], "Finished");
    EXPECT_EQ(r.events.back()["data"]["entries_found"], 5 + r.entries.size());
    for (const ScanEntry& e : r.entries) EXPECT_LT(e.record_number, kCarveChunk);
  }
}

// A read error that ends the carve (one the pass does not read round, or a
// device that has gone, which no sector retry reads round) keeps what was
// found before it.
TEST(CarveRange, ReadErrorKeepsMetadataResults) {
  const MixedImage& m = mixed_image();
  struct FailingDevice final : platform::BlockDevice {
    const Bytes* d = nullptr;
    uint64_t fail_from = 0;
    int code = 0;
    IoResult<size_t> read_at(uint64_t off, std::span<uint8_t> buf) override {
      if (off + buf.size() > fail_from) return unexpected(IoError::from_errno(code));
      std::memcpy(buf.data(), d->data() + off, buf.size());
      return buf.size();
    }
    IoResult<uint64_t> size() override { return static_cast<uint64_t>(d->size()); }
    uint32_t logical_sector_size() override { return 512; }
  };
  const struct {
    int code;
    bool stop_at_read_error;
    const char* text;
  } cases[] = {{EIO, true, "Input/output error"}, {ENODEV, false, "No such device"}, {ENOMEDIUM, false, "No medium found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dev = std::make_unique<FailingDevice>();
    dev->d = &m.bytes;
    dev->fail_from = 6 * 1024 * 1024;
    dev->code = c.code;
    CachedDeviceReader reader(std::move(dev), m.bytes.size(), 0);
    RecordingEventSink sink;
    ::testing::internal::CaptureStderr();
    carve_range(sink, reader, m.bytes.size(), true, make_cancel_flag(), 11, std::chrono::steady_clock::now(), {}, {},
                {.stop_at_read_error = c.stop_at_read_error});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[scan_disk] deep scan failed (metadata results kept): "), std::string::npos) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    const ScanRecord r = parse_events(sink);
    EXPECT_FALSE(r.entries.empty());
    for (const Json& j : r.events) EXPECT_NE(j["type"], "Error");
    EXPECT_EQ(r.events.back()["type"], "Finished");
    // The entries sent before the failure are counted with the metadata's.
    EXPECT_EQ(r.events.back()["data"]["entries_found"], 11 + r.entries.size());
    EXPECT_FALSE(r.events.back()["data"].contains("unreadable_bytes"));
  }
}

// Unreadable sectors and a dead region: the carve reads round them, one
// worker or many, carves every file they leave whole, and counts each
// unreadable byte once in Finished.
TEST(CarveRange, ReadsRoundUnreadableSectors) {
  const MixedImage& m = mixed_image();
  struct BadSectors final : platform::BlockDevice {
    const Bytes* d = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> bad;  // [begin, end)
    IoResult<size_t> read_at(uint64_t off, std::span<uint8_t> buf) override {
      if (off >= d->size()) return size_t{0};
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), d->size() - off));
      for (const auto& [b, e] : bad) {
        if (b < off + n && off < e) return unexpected(IoError::from_errno(5));
      }
      std::memcpy(buf.data(), d->data() + off, n);
      return n;
    }
    IoResult<uint64_t> size() override { return static_cast<uint64_t>(d->size()); }
    uint32_t logical_sector_size() override { return 512; }
  };
  std::vector<std::pair<uint64_t, uint64_t>> bad;
  for (uint64_t k = 0; k < 40; ++k) {
    const uint64_t at = (k * 263'167 + 70'000) / 512 * 512;
    bad.emplace_back(at, at + 512);
  }
  bad.emplace_back(5 * 1024 * 1024, 6 * 1024 * 1024 + 4096);  // a dead region
  uint64_t bad_bytes = 0;  // the union: some sectors lie in the dead region
  for (uint64_t s = 0; s < m.bytes.size(); s += 512) {
    for (const auto& [b, e] : bad) {
      if (b <= s && s < e) {
        bad_bytes += 512;
        break;
      }
    }
  }
  auto touches_bad = [&](const Placed& p) {
    for (const auto& [b, e] : bad) {
      if (b < p.offset + p.size && p.offset < e) return true;
    }
    return false;
  };
  for (const CarveWorkers& w : {CarveWorkers{1, m.bytes.size()}, CarveWorkers{6, 100'003}, CarveWorkers{}}) {
    SCOPED_TRACE(std::to_string(w.workers) + "x" + std::to_string(w.window));
    auto dev = std::make_unique<BadSectors>();
    dev->d = &m.bytes;
    dev->bad = bad;
    CachedDeviceReader reader(std::move(dev), m.bytes.size(), 0);
    RecordingEventSink sink;
    ::testing::internal::CaptureStderr();
    carve_range(sink, reader, m.bytes.size(), true, make_cancel_flag(), 11, std::chrono::steady_clock::now(), {}, {}, w);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const ScanRecord r = parse_events(sink);
    std::map<uint64_t, uint64_t> sizes;
    for (const ScanEntry& e : r.entries) sizes[e.record_number] = e.size;
    size_t whole = 0, past_dead = 0;
    for (const Placed& p : m.files) {
      if (touches_bad(p)) continue;
      ++whole;
      if (p.offset > 6 * 1024 * 1024) ++past_dead;
      EXPECT_EQ(sizes[p.offset], p.size) << p.fixture << " at " << p.offset;
    }
    EXPECT_GT(past_dead, 3u);
    EXPECT_GT(whole, m.files.size() / 2);
    ASSERT_EQ(r.events.back()["type"], "Finished");
    EXPECT_EQ(r.events.back()["data"]["entries_found"], 11 + r.entries.size());
    EXPECT_EQ(r.events.back()["data"]["unreadable_bytes"], bad_bytes);
  }
}

// A failed read ends the pass with the entries before it, as in one loop; a
// cancel stops every worker, and what was sent is the start of the list.
TEST(CarveRange, WorkersStopAtAReadErrorAndAtACancel) {
  const MixedImage& m = mixed_image();
  const Bytes far = far_ends_image();
  struct FailingDevice final : platform::BlockDevice {
    const Bytes* d = nullptr;
    uint64_t fail_from = 0;
    IoResult<size_t> read_at(uint64_t off, std::span<uint8_t> buf) override {
      if (off + buf.size() > fail_from) return unexpected(IoError::from_errno(5));
      std::memcpy(buf.data(), d->data() + off, buf.size());
      return buf.size();
    }
    IoResult<uint64_t> size() override { return static_cast<uint64_t>(d->size()); }
    uint32_t logical_sector_size() override { return 512; }
  };
  auto pass = [&](const CarveWorkers& w, const CancelFlag& cancel, EventSink& sink, CarvePassResult& r,
                  uint64_t fail_from = 6 * 1024 * 1024 + 12'345, const Bytes* img = nullptr) {
    if (!img) img = &m.bytes;
    auto dev = std::make_unique<FailingDevice>();
    dev->d = img;
    dev->fail_from = fail_from;
    CachedDeviceReader reader(std::move(dev), img->size(), 0);
    std::vector<uint64_t> starts;
    const std::function<bool(ScanEntry)> push = [&starts](ScanEntry e) {
      starts.push_back(e.record_number);
      return true;
    };
    CarveWorkers stopping = w;
    stopping.stop_at_read_error = true;
    r = carve_pass(sink, reader, img->size(), cancel, 0, std::chrono::steady_clock::now(), push, {}, stopping);
    return starts;
  };
  RecordingEventSink s1, s2;
  CarvePassResult r1, r2;
  const auto one = pass({1, m.bytes.size()}, make_cancel_flag(), s1, r1);
  const auto many = pass({6, 100'003}, make_cancel_flag(), s2, r2);
  ASSERT_TRUE(r1.error);
  ASSERT_TRUE(r2.error);
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(many, one);
  EXPECT_EQ(s2.events().size(), s1.events().size());
  // Wherever the error lies (inside a chunk, inside a file the loop is
  // measuring, just past a chunk's end, inside the window of a ZIP or PDF
  // decided from the markers read on, inside a carve the loop jumps over
  // while one waits), one worker or many, small windows or chunk-sized ones:
  // the same entries and the same Progress events as the loop that holds
  // every window whole.
  const std::vector<std::pair<const Bytes*, uint64_t>> failures = {
      {&m.bytes, 6 * 1024 * 1024 + 12'345}, {&m.bytes, 150'000}, {&m.bytes, 4 * 1024 * 1024 + 20},
      {&m.bytes, 8 * 1024 * 1024 + 40'000}, {&far, 3'000'000}, {&far, 6'000'010}, {&far, 7'400'000},
      {&far, 8'450'000}};
  for (const auto& [img, fail_from] : failures) {
    RecordingEventSink base_sink;
    CarvePassResult base_r;
    const auto base = pass({.workers = 1, .window = img->size(), .hold_windows = true}, make_cancel_flag(),
                           base_sink, base_r, fail_from, img);
    ASSERT_TRUE(base_r.error) << fail_from;
    for (const CarveWorkers& w : {CarveWorkers{1, img->size()}, CarveWorkers{1, 100'003}, CarveWorkers{6, 100'003},
                                  CarveWorkers{3, 65'536}, CarveWorkers{4, kCarveChunk}}) {
      RecordingEventSink sink;
      CarvePassResult r;
      const auto starts = pass(w, make_cancel_flag(), sink, r, fail_from, img);
      const std::string what = std::to_string(fail_from) + " " + std::to_string(w.workers) + "x" +
                               std::to_string(w.window);
      EXPECT_TRUE(r.error) << what;
      EXPECT_EQ(r.carved, base_r.carved) << what;
      EXPECT_EQ(starts, base) << what;
      EXPECT_EQ(sink.events().size(), base_sink.events().size()) << what;
    }
  }

  // Cancelled at the first Progress: nothing is sent after it.
  CancelFlag flag = make_cancel_flag();
  CancelAtProgress sink(flag);
  MemoryReader reader(m.bytes);
  std::vector<uint64_t> starts;
  const std::function<bool(ScanEntry)> push = [&starts](ScanEntry e) {
    starts.push_back(e.record_number);
    return true;
  };
  const CarvePassResult r = carve_pass(sink, reader, m.bytes.size(), flag, 0, std::chrono::steady_clock::now(),
                                       push, {}, {6, 100'003});
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.carved, starts.size());
  ASSERT_FALSE(sink.inner.events().empty());
  EXPECT_NE(sink.inner.events().back().payload.find("\"Progress\""), std::string::npos);
  for (const uint64_t s : starts) EXPECT_LT(s, kCarveChunk);
}

}  // namespace
}  // namespace kd
