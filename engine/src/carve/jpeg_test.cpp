#include "carve/jpeg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "testing/carve_fixtures.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using carve_test::Bytes;
using carve_test::Fixtures;

// The offset of the first marker FF m at or after `from` outside segments (a plain byte search).
size_t find_marker(const Bytes& b, uint8_t m, size_t from = 2) {
  for (size_t i = from; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == m) return i;
  }
  return std::string::npos;
}

TEST(JpegCheck, CompleteFilesFromTheEncoder) {
  for (const char* name : {"jpeg", "jpeg_restart", "jpeg_420", "jpeg_gray", "jpeg_big", "jpeg_thumb"}) {
    const Bytes& b = Fixtures::get()[name];
    ASSERT_FALSE(b.empty()) << name;
    EXPECT_EQ(jpeg_completeness(b), JpegCompleteness::Complete) << name;
    // Bytes after the end marker do not matter.
    Bytes more = b;
    more.resize(b.size() + 100, 0x55);
    EXPECT_EQ(jpeg_completeness(more), JpegCompleteness::Complete) << name;
  }
}

TEST(JpegCheck, BrokenAndUndecidableCases) {
  const auto& fx = Fixtures::get();
  const Bytes& base = fx["jpeg"];
  const Bytes& rst = fx["jpeg_restart"];
  const size_t sos = find_marker(base, 0xDA);
  const size_t dht = find_marker(base, 0xC4);
  const size_t sof = find_marker(base, 0xC0);
  ASSERT_NE(sos, std::string::npos);
  ASSERT_NE(dht, std::string::npos);

  struct Case {
    const char* what;
    Bytes bytes;
    JpegCompleteness want;
  };
  std::vector<Case> cases;
  cases.push_back({"progressive frame", fx["jpeg_progressive"], JpegCompleteness::Undecided});
  cases.push_back({"no start marker", Bytes(base.begin() + 1, base.end()), JpegCompleteness::Undecided});
  {
    Bytes b(base.begin(), base.begin() + static_cast<ptrdiff_t>(sos + (base.size() - sos) / 2));
    cases.push_back({"cut inside the scan data", b, JpegCompleteness::Incomplete});
  }
  {
    Bytes b(base.begin(), base.end() - 2);
    b.insert(b.end(), {0x12, 0x34, 0xFF, 0xD9});
    cases.push_back({"bytes before the end marker", b, JpegCompleteness::Incomplete});
  }
  {
    Bytes b(base.begin(), base.end() - 2);
    b.insert(b.end(), {0xFF, 0xD0, 0xFF, 0xD9});
    cases.push_back({"restart marker after the last MCU", b, JpegCompleteness::Incomplete});
  }
  {
    Bytes b = rst;
    const size_t r0 = find_marker(b, 0xD0, find_marker(b, 0xDA));
    ASSERT_NE(r0, std::string::npos);
    b[r0 + 1] = 0xD3;
    cases.push_back({"wrong restart number", b, JpegCompleteness::Complete});
    Bytes gone = rst;
    gone.erase(gone.begin() + static_cast<ptrdiff_t>(r0), gone.begin() + static_cast<ptrdiff_t>(r0 + 2));
    cases.push_back({"missing restart marker", gone, JpegCompleteness::Incomplete});
  }
  {
    Bytes b = base;
    b[dht + 4] = 0x20;  // table class 2
    cases.push_back({"Huffman table class 2", b, JpegCompleteness::Undecided});
  }
  {
    // A DHT segment declaring 257 values.
    Bytes seg = {0xFF, 0xC4};
    carve_test::put_be(seg, 2 + 17 + 257, 2);
    seg.push_back(0x00);
    for (int l = 1; l <= 16; ++l) seg.push_back(l == 16 ? 2 : (l == 9 ? 255 : 0));
    seg.resize(seg.size() + 257, 0);
    Bytes b(base.begin(), base.begin() + static_cast<ptrdiff_t>(dht));
    b.insert(b.end(), seg.begin(), seg.end());
    b.insert(b.end(), base.begin() + static_cast<ptrdiff_t>(dht), base.end());
    cases.push_back({"257 Huffman values", b, JpegCompleteness::Undecided});
  }
  {
    Bytes b = base;
    b[sos + 5] = 0x77;  // first scan selector: no such component
    cases.push_back({"scan names an unknown component", b, JpegCompleteness::Undecided});
  }
  {
    // The frame header moved after the scan header.
    Bytes b(base.begin(), base.begin() + static_cast<ptrdiff_t>(sof));
    const size_t sof_len = (base[sof + 2] << 8 | base[sof + 3]) + 2;
    b.insert(b.end(), base.begin() + static_cast<ptrdiff_t>(sof + sof_len), base.end());
    cases.push_back({"scan before any frame", b, JpegCompleteness::Undecided});
  }
  cases.push_back({"several scans", fx["jpeg_multiscan"], JpegCompleteness::Incomplete});

  for (const Case& c : cases) EXPECT_EQ(jpeg_completeness(c.bytes), c.want) << c.what;
}

TEST(JpegCheck, SingleComponentScanCountsItsOwnBlocks) {
  // 64 x 48 at 2x2,1x1,1x1: 12 MCUs of the frame, 48 luma blocks.
  const Bytes& b = Fixtures::get()["jpeg_420"];
  auto h = parse_jpeg_header(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(mcu_count(*h), 12u);
  h->scan_count = 1;
  h->scan[0].frame_index = 0;
  EXPECT_EQ(mcu_count(*h), 48u);
  h->scan[0].frame_index = 1;
  EXPECT_EQ(mcu_count(*h), 12u);
}

// A decoder resumed from a checkpoint on the bytes from its index on decodes
// exactly like one that never stopped.
TEST(JpegCheck, CheckpointsResumeOnOtherBytes) {
  const Bytes& b = Fixtures::get()["jpeg_big"];
  auto h = parse_jpeg_header(b);
  ASSERT_TRUE(h);
  const uint64_t n = mcu_count(*h);
  McuDecoder whole(*h, b, h->data_start, n);
  std::vector<DecoderCheckpoint> cps;
  while (whole.counter() < n) {
    if (whole.counter() % 97 == 0) cps.push_back(whole.checkpoint());
    ASSERT_TRUE(whole.decode_mcu());
  }
  const uint64_t end = whole.byte_index();
  for (const DecoderCheckpoint& cp : cps) {
    const std::span<const uint8_t> rest = std::span(b).subspan(static_cast<size_t>(cp.byte_index));
    McuDecoder d(*h, rest, 0, n);
    d.restore(cp, rest);
    while (d.counter() < n) ASSERT_TRUE(d.decode_mcu());
    EXPECT_EQ(d.byte_index() + cp.byte_index, end);
  }
}

TEST(JpegCheck, HeaderParseAsksForMoreBytesOnlyWhenCut) {
  const Bytes& b = Fixtures::get()["jpeg"];
  JpegHeader h;
  const size_t sos = find_marker(b, 0xDA);
  EXPECT_EQ(parse_jpeg_header(std::span(b).subspan(0, sos + 4), false, h), HeaderVerdict::NeedMore);
  EXPECT_EQ(parse_jpeg_header(std::span(b).subspan(0, sos + 4), true, h), HeaderVerdict::Fail);
  EXPECT_EQ(parse_jpeg_header(std::span(b).subspan(0, sos + 20), false, h), HeaderVerdict::Ok);
  Bytes bad = b;
  bad[2] = 0x00;
  EXPECT_EQ(parse_jpeg_header(std::span(bad).subspan(0, 10), false, h), HeaderVerdict::Fail);
}

// A smooth picture: most of its blocks code to a DC difference and an end
// of block, as photos scaled up or with flat areas do.
std::string smooth_ppm(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  const auto sample = [&s](int v) { s.push_back(static_cast<char>(static_cast<uint8_t>(v & 0xFF))); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      sample(static_cast<int>(128 + 100 * std::sin(x / 37.0) * std::cos(y / 23.0)));
      sample(x * 255 / w + y / 8);
      sample(static_cast<int>(128 + 60 * std::sin((x + y) / 50.0)));
    }
  }
  return s;
}

// Photos made by cjpeg for the decoder comparison: sparse and dense blocks,
// the standard and optimised code tables (long codes, large magnitudes),
// subsampling, one component, restart intervals.
const std::map<std::string, Bytes>& encoder_photos() {
  static const std::map<std::string, Bytes> photos = [] {
    std::map<std::string, Bytes> out;
    testing::TempDir dir;
    testing::write_file(dir / "smooth.ppm", smooth_ppm(640, 480));
    testing::write_file(dir / "noisy.ppm", carve_test::make_ppm(200, 150, 7));
    const std::pair<const char*, const char*> made[] = {
        {"smooth", "-quality 75 smooth.ppm"},
        {"smooth_optimised_420_restart", "-quality 90 -optimize -sample 2x2,1x1,1x1 -restart 3 smooth.ppm"},
        {"smooth_gray_restart", "-grayscale -quality 60 -restart 7B smooth.ppm"},
        {"noisy_q100_optimised", "-quality 100 -optimize noisy.ppm"},
        {"noisy_q100", "-quality 100 -sample 1x2,1x1,1x1 noisy.ppm"},
        {"smooth_444_restart", "-quality 85 -sample 1x1 -restart 2 smooth.ppm"},
    };
    for (const auto& [name, args] : made) {
      const auto r = testing::run_command("cd " + testing::shell_quote(dir.path().string()) + " && cjpeg " + args +
                                          " > out.jpg");
      if (r.exit_code == 0) out[name] = testing::read_file(dir / "out.jpg");
    }
    return out;
  }();
  return photos;
}

// Decodes the first scan bit by bit as the format describes it, with none
// of the decoder's tables: after each MCU that decodes, the byte index << 8
// | the bits left in the current byte, those bits and the four DC
// predictors; then the number of MCUs decoded.
std::vector<uint64_t> reference_trace(const JpegHeader& h, const Bytes& b) {
  const uint64_t n = b.size();
  uint64_t idx = h.data_start;
  uint32_t cur = 0;
  uint32_t left = 0;
  std::array<uint32_t, 4> pred{};
  auto bit = [&](uint32_t& v) {
    if (left == 0) {
      if (idx >= n) return false;
      const uint8_t c = b[idx];
      if (c == 0xFF) {
        if (idx + 1 >= n || b[idx + 1] != 0) return false;
        idx += 2;
      } else {
        idx += 1;
      }
      cur = c;
      left = 8;
    }
    --left;
    v = (cur >> left) & 1;
    return true;
  };
  auto bits = [&](uint32_t count, uint32_t& v) {
    v = 0;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t x = 0;
      if (!bit(x)) return false;
      v = v << 1 | x;
    }
    return true;
  };
  auto symbol = [&](const HuffmanTable& t, uint32_t& sym) {
    int64_t code = 0;
    int64_t first = 0;  // the first code of length l, canonically
    uint32_t before = 0;
    for (uint32_t l = 1; l <= 16; ++l) {
      uint32_t x = 0;
      if (!bit(x)) return false;
      code = code << 1 | x;
      if (t.counts[l] != 0 && code >= first && code < first + t.counts[l]) {
        const int64_t i = before + code - first;
        if (i >= t.value_count) return false;
        sym = t.values[static_cast<size_t>(i)];
        return true;
      }
      first = (first + t.counts[l]) << 1;
      before += t.counts[l];
    }
    return false;
  };
  auto block = [&](const JpegScanComponent& sc) {
    const HuffmanTable& dc = h.tables[sc.dc];
    const HuffmanTable& ac = h.tables[4 + sc.ac];
    if (!dc.present || !ac.present) return false;
    uint32_t s = 0;
    uint32_t v = 0;
    if (!symbol(dc, s) || s > 11 || !bits(s, v)) return false;
    if (s > 0) pred[sc.frame_index] += v < (1u << (s - 1)) ? v - (1u << s) + 1 : v;
    for (uint32_t p = 1; p < 64;) {
      uint32_t rs = 0;
      if (!symbol(ac, rs)) return false;
      const uint32_t size = rs & 15;
      const uint32_t run = rs >> 4;
      if (size == 0) {
        if (run != 15) return true;
        p += 16;
        continue;
      }
      p += run;
      if (p > 63 || !bits(size, v)) return false;
      p += 1;
    }
    return true;
  };
  std::vector<uint64_t> out;
  uint64_t counter = 0;
  for (const uint64_t total = mcu_count(h); counter < total; ++counter) {
    if (h.restart_interval != 0 && counter != 0 && counter % h.restart_interval == 0) {
      left = 0;
      if (idx + 2 > n || b[idx] != 0xFF || b[idx + 1] < 0xD0 || b[idx + 1] > 0xD7) break;
      idx += 2;
      pred = {};
    }
    bool ok = true;
    if (h.scan_count == 1) {
      ok = block(h.scan[0]);
    } else {
      for (uint8_t k = 0; k < h.scan_count && ok; ++k) {
        const JpegFrameComponent& fc = h.components[h.scan[k].frame_index];
        for (int j = 0; j < fc.h * fc.v && ok; ++j) ok = block(h.scan[k]);
      }
    }
    if (!ok) break;
    out.push_back(idx << 8 | left);
    out.push_back(cur & ((1u << left) - 1));
    out.insert(out.end(), pred.begin(), pred.end());
  }
  out.push_back(counter);
  return out;
}

// Every short way through the entropy-coded data agrees bit for bit with
// decoding each code and its magnitude on its own: a whole block by one
// look-up, runs of coefficients, one coefficient with its magnitude, and the
// decoding that does not keep the DC predictors.  The same MCUs decode,
// stopping at the same bit with the same state, on whole photos and on
// photos with bytes changed or cut; and the MCUs that decode are those of
// a plain bit-by-bit decoding.
TEST(JpegCheck, FastCoefficientsAgreeWithTheLongWay) {
  const auto& fx = Fixtures::get();
  // The state after each MCU (whether a refill reached the end of the bytes
  // beside the current bits), then the state where decoding stopped.  With
  // keep_dc false the decoder runs one MCU at a time without predictors.
  auto trace = [](const JpegHeader& h, const Bytes& b, bool keep_dc) {
    std::vector<uint64_t> out;
    const uint64_t n = mcu_count(h);
    McuDecoder d(h, b, h.data_start, n);
    auto record = [&] {
      const DecoderCheckpoint cp = d.checkpoint();
      out.push_back(cp.byte_index << 8 | cp.bits_left);
      out.push_back(cp.current_bits | uint64_t{d.hit_end()} << 8);
      if (keep_dc) {
        for (int32_t p : cp.predictors) out.push_back(static_cast<uint32_t>(p));
      }
    };
    while (d.counter() < n && (keep_dc ? d.decode_mcu() : d.run_to(d.counter() + 1))) record();
    record();
    out.push_back(d.counter());
    out.push_back(d.hit_end());
    return out;
  };
  // The state where one run over all MCUs stops.
  auto run_whole = [](const JpegHeader& h, const Bytes& b) {
    McuDecoder d(h, b, h.data_start, mcu_count(h));
    const bool ok = d.run_to(mcu_count(h));
    const DecoderCheckpoint cp = d.checkpoint();
    return std::vector<uint64_t>{ok, cp.byte_index << 8 | cp.bits_left, cp.current_bits, d.counter(), d.hit_end()};
  };
  auto without_predictors = [](const std::vector<uint64_t>& t, size_t steps) {
    std::vector<uint64_t> out;
    for (size_t k = 0; k < steps; ++k) {
      out.push_back(t[k * 6]);
      out.push_back(t[k * 6 + 1]);
    }
    out.insert(out.end(), t.end() - 2, t.end());
    return out;
  };
  std::vector<std::pair<std::string, Bytes>> photos;
  for (const char* name : {"jpeg", "jpeg_restart", "jpeg_420", "jpeg_gray", "jpeg_big"}) photos.emplace_back(name, fx[name]);
  for (const auto& [name, bytes] : encoder_photos()) photos.emplace_back(name, bytes);
  ASSERT_EQ(photos.size(), 11u) << "cjpeg made " << encoder_photos().size() << " of 6 photos";
  int variants = 0;
  for (const auto& [name, base] : photos) {
    const auto parsed = parse_jpeg_header(base);
    ASSERT_TRUE(parsed) << name;
    ASSERT_EQ(jpeg_completeness(base), JpegCompleteness::Complete) << name;
    std::vector<Bytes> inputs = {base};
    const Bytes noise = testing::pseudo_random_bytes(64, 9);
    for (size_t k = 0; k < 12; ++k) {
      const size_t at = parsed->data_start + (base.size() - parsed->data_start) * (k + 1) / 14;
      Bytes flipped = base;
      flipped[at] ^= static_cast<uint8_t>(1u << (k % 8));
      inputs.push_back(flipped);
      Bytes smeared = base;
      std::copy(noise.begin(), noise.begin() + 16 + static_cast<ptrdiff_t>(k), smeared.begin() + static_cast<ptrdiff_t>(at));
      inputs.push_back(smeared);
      inputs.emplace_back(base.begin(), base.begin() + static_cast<ptrdiff_t>(at));
      // Cut a few bytes after the changed ones: the decoding that breaks
      // there does so with the end of the bytes in reach of a refill.
      for (size_t j : {1, 3, 6, 9}) {
        const size_t cut = std::min(base.size(), at + 16 + k + j);
        inputs.emplace_back(smeared.begin(), smeared.begin() + static_cast<ptrdiff_t>(cut));
      }
    }
    // Cut at each of the last bytes: the last MCUs decode with the end of
    // the bytes in reach of a refill, or fail there.
    for (size_t k = 1; k <= 40; ++k) inputs.emplace_back(base.begin(), base.end() - static_cast<ptrdiff_t>(k));
    JpegHeader slow = *parsed;
    for (auto& t : slow.tables) t.ac_run.fill(0);
    for (auto& r : slow.block_chains) r.fill(0);
    JpegHeader no_blocks = *parsed;
    for (auto& r : no_blocks.block_chains) r.fill(0);
    JpegHeader no_runs = *parsed;
    for (auto& t : no_runs.tables) t.ac_run.fill(0);
    JpegHeader single_only = no_blocks;
    for (auto& t : single_only.tables) t.ac_run.fill(0);
    for (const Bytes& b : inputs) {
      const auto want = trace(slow, b, true);
      const size_t steps = (want.size() - 2) / 6;
      std::vector<uint64_t> decoded(want.begin(), want.begin() + static_cast<ptrdiff_t>((steps - 1) * 6));
      decoded.push_back(want[want.size() - 2]);
      for (size_t k = 1; k < decoded.size(); k += 6) decoded[k] &= 0xFF;
      EXPECT_EQ(decoded, reference_trace(*parsed, b)) << name << " variant " << variants;
      const auto want_plain = without_predictors(want, steps);
      for (const JpegHeader* fast : {&parsed.value(), &std::as_const(no_blocks), &std::as_const(no_runs), &std::as_const(single_only)}) {
        EXPECT_EQ(trace(*fast, b, true), want) << name << " variant " << variants;
        EXPECT_EQ(trace(*fast, b, false), want_plain) << name << " variant " << variants;
      }
      // One run to the end stops where the MCU-by-MCU decoding stopped.
      const bool all = want[want.size() - 2] == mcu_count(*parsed);
      EXPECT_EQ(run_whole(*parsed, b), (std::vector<uint64_t>{all, want[(steps - 1) * 6], want[(steps - 1) * 6 + 1] & 0xFF,
                                                               want[want.size() - 2], want.back()}))
          << name << " variant " << variants;
      ++variants;
    }
  }
  EXPECT_EQ(variants, 11 * 125);
}

// The code tables built for a header are the same whether built afresh or
// taken from the tables kept from earlier photos.
TEST(JpegCheck, KeptTablesEqualFreshOnes) {
  const auto& photos = encoder_photos();
  ASSERT_FALSE(photos.empty());
  std::vector<JpegHeader> first;
  for (const auto& [name, b] : photos) first.push_back(*parse_jpeg_header(b));
  // Enough other photos between to push every table out of what is kept.
  size_t k = 0;
  for (const auto& [name, b] : photos) {
    for (const auto& [other, ob] : photos) {
      if (other != name) {
        ASSERT_TRUE(parse_jpeg_header(ob)) << other;
      }
    }
    const JpegHeader again = *parse_jpeg_header(b);
    const JpegHeader& h = first[k++];
    for (size_t t = 0; t < 8; ++t) {
      EXPECT_EQ(again.tables[t].present, h.tables[t].present) << name << " table " << t;
      EXPECT_EQ(again.tables[t].fast, h.tables[t].fast) << name << " table " << t;
      EXPECT_EQ(again.tables[t].code_floor, h.tables[t].code_floor) << name << " table " << t;
      EXPECT_EQ(again.tables[t].ac_run, h.tables[t].ac_run) << name << " table " << t;
      EXPECT_EQ(again.tables[t].max_code, h.tables[t].max_code) << name << " table " << t;
    }
    EXPECT_EQ(again.block_dc, h.block_dc) << name;
    EXPECT_EQ(again.block_chains, h.block_chains) << name;
  }
}

}  // namespace
}  // namespace kd
