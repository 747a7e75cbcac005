#include "carve/pdf_end_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "carve/end_record_board.h"
#include "carve/formats.h"
#include "testing/carve_fixtures.h"

namespace kd {
namespace {

using carve_test::Bytes;
using carve_test::Fixtures;

class BytesSource final : public ExactSource {
 public:
  explicit BytesSource(const Bytes& b) : b_(b) {}
  uint64_t total() const override { return b_.size(); }
  std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) override {
    if (offset > b_.size() || length > b_.size() - offset) return std::nullopt;
    return std::span<const uint8_t>(b_.data() + offset, static_cast<size_t>(length));
  }

 private:
  const Bytes& b_;
};

const CarveFormat& pdf_carver() {
  static const CarveFormat& c = *carve_format("pdf");
  return c;
}

std::span<const uint8_t> window_of(const Bytes& img, uint64_t start, uint64_t n) {
  return std::span<const uint8_t>(img).subspan(static_cast<size_t>(start), static_cast<size_t>(n));
}

// The same from the markers, found in pieces of `piece` bytes with the bytes
// after each piece that a reader holds (so that some tails are cut and the
// probe reads them itself).
std::optional<uint64_t> by_markers(const Bytes& img, uint64_t start, uint64_t window, size_t piece) {
  BytesSource src(img);
  PdfEndProbe probe(start, window);
  for (uint64_t at = start; at < start + window && !probe.decided(); at += piece) {
    const uint64_t to = std::min<uint64_t>(start + window, at + piece);
    EndRecords recs;
    const uint64_t end = std::min<uint64_t>(img.size(), to + kEndRecordReach);
    find_end_records(window_of(img, at, end - at), at, at, to, recs);
    for (const PdfMarker& m : recs.pdf) probe.feed(m, src);
    probe.covered(to);
  }
  EXPECT_TRUE(probe.decided());
  EXPECT_NE(probe.decision().verdict, ZipEndVerdict::Unreadable);
  if (probe.decision().verdict == ZipEndVerdict::Found) return probe.decision().length;
  return std::nullopt;
}

void put(Bytes& img, uint64_t at, std::string_view s) {
  std::copy(s.begin(), s.end(), img.begin() + static_cast<ptrdiff_t>(at));
}

// The end decided from the markers is the end finder's over the window's
// bytes, and a look at the window's first bytes that decides (Found or
// Reject) gives that answer too: a real file, incremental updates (an object
// header at its longest after the most white space), a next file's header,
// markers whose tail the window's end cuts, false starts without an end.
TEST(PdfEndIndex, MarkersDecideAsTheEndFinderOverTheWindow) {
  const Bytes& pdf = Fixtures::get()["pdf"];
  Bytes img = testing::pseudo_random_bytes(120'000, 9);
  std::vector<uint64_t> starts;
  const auto add_file = [&](uint64_t at, std::string_view body) {
    put(img, at, body);
    starts.push_back(at);
    starts.push_back(at + 3);  // inside its header: not a start of its own
  };
  std::copy(pdf.begin(), pdf.end(), img.begin() + 1'000);
  starts.push_back(1'000);
  // An update whose object header needs every byte the tail may look at.
  const std::string longest = "%%EOF\r\n" + std::string(16, ' ') + "1234567890" + std::string(8, ' ') +
                              "1234567890" + std::string(8, '\n') + "obj";
  add_file(20'000, "%PDF-1.7 x " + longest + " y %%EOF\r\nnot an update");
  // One more space: no longer an update.
  add_file(30'000, "%PDF-1.7 %%EOF\r\n" + std::string(17, ' ') + "1 0 obj %%EOF\n");
  // xref after an end: an update; then the next file's header ends it.
  add_file(40'000, "%PDF-1.5 %%EOF\nxref\n %%EOF \n %PDF-1.6 %%EOF\n");
  // A false start: no marker before the image's end but one cut by it.
  add_file(60'000, "%PDF-1.4 no end");
  put(img, img.size() - 40, "%%EOF\r\n 12 0 ob");
  // Markers one byte apart: "%%%EOF".
  add_file(90'000, "%PDF-1.3 %%%EOF\n");
  std::vector<uint64_t> marks;
  for (uint64_t i = 0; i + 5 <= img.size(); ++i) {
    if (std::memcmp(img.data() + i, "%%EOF", 5) == 0 || std::memcmp(img.data() + i, "%PDF-", 5) == 0) {
      marks.push_back(i);
    }
  }
  int found = 0;
  for (const uint64_t start : starts) {
    std::vector<uint64_t> windows = {5, 64, 5'000, img.size() - start};
    // Windows that end on each byte around a marker and its tail.
    for (const uint64_t m : marks) {
      for (uint64_t d = 0; d < 5 + kPdfEofTailBytes + 3; ++d) {
        if (m + d > start + 5 && m + d <= img.size()) windows.push_back(m + d - start);
      }
    }
    for (const uint64_t w0 : windows) {
      const uint64_t w = std::min<uint64_t>(w0, img.size() - start);
      SCOPED_TRACE("start " + std::to_string(start) + ", window " + std::to_string(w));
      const auto want = pdf_carver().find_end(window_of(img, start, w));
      found += want.has_value();
      EXPECT_EQ(by_markers(img, start, w, 1'000'000), want);
      EXPECT_EQ(by_markers(img, start, w, 997), want);
      EXPECT_EQ(by_markers(img, start, w, 7), want);
      // A look at the first bytes is final once it decides.
      if (w != img.size() - start) continue;
      for (uint64_t n = 5; n < w; n += n < 300 ? 1 : 997) {
        const EndScan r = pdf_carver().scan_end(window_of(img, start, n), false);
        if (r.verdict == EndVerdict::NeedMore) continue;
        EXPECT_EQ(r.verdict == EndVerdict::Found ? std::optional<uint64_t>(r.length) : std::nullopt, want)
            << "look of " << n;
        break;
      }
    }
  }
  EXPECT_GE(found, 50);
}

}  // namespace
}  // namespace kd
