#include "preview/preview_scale.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace kd {
namespace {

// libjpeg reports a failure by calling error_exit, which must not return:
// it jumps back to the setjmp of the call that started the work.  The calls
// below keep every C++ object they need in a struct made before the setjmp,
// so the jump skips only libjpeg's own frames.
struct ErrorJump {
  jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  int warnings = 0;
};

// A stream damaged throughout would warn at every block; it is given up
// (after more warnings than scans are allowed, so each bound is its own).
constexpr int kWarningLimit = 1000;

[[noreturn]] void jump_out(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); }

void on_message(j_common_ptr c, int level) {
  // Nothing is printed: a found file's damage is no diagnostic of ours.
  if (level < 0 && ++reinterpret_cast<ErrorJump*>(c->err)->warnings > kWarningLimit) jump_out(c);
}

void say_nothing(j_common_ptr) {}

void on_progress(j_common_ptr c) {
  // A progressive file of many small scans costs a pass over the whole
  // picture per scan.
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kScaleScanLimit) jump_out(c);
}

void install_errors(jpeg_error_mgr*& slot, ErrorJump& e) {
  slot = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jump_out;
  e.mgr.emit_message = on_message;
  e.mgr.output_message = say_nothing;
}

uint16_t get16(const uint8_t* p, bool le) { return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p, bool le) {
  return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
            : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool transposed(int orientation) { return orientation >= 5; }

struct Decoding {
  jpeg_decompress_struct d{};
  ErrorJump err{};
  jpeg_progress_mgr progress{};
  bool created = false;
  int orientation = 1;
  uint32_t fit_w = 0, fit_h = 0;  // the fitted picture, as stored (before the orientation)
  std::vector<uint8_t> row;       // one decoded scanline
  std::vector<uint32_t> column;   // output column of each decoded column
  std::vector<uint32_t> per_column;  // decoded columns in each output column
  std::vector<uint64_t> sums;     // one output row's sums, three per pixel
  std::vector<uint8_t> out;       // fit_w × fit_h RGB
  ~Decoding() {
    if (created) jpeg_destroy_decompress(&d);
  }
};

enum class Outcome { Scaled, Fits, Failed };

// A reduced scale whose picture is at least 92 % of the fitted one on each
// side is taken as fitting.
constexpr uint64_t kNearlyFits = 92, kNearlyFitsOf = 100;

void flush_row(Decoding& w, uint32_t oy, uint32_t rows) {
  uint8_t* dst = w.out.data() + size_t{oy} * w.fit_w * 3;
  for (uint32_t x = 0; x < w.fit_w; ++x) {
    const uint32_t n = w.per_column[x] * rows;
    for (int c = 0; c < 3; ++c) {
      uint64_t& s = w.sums[size_t{x} * 3 + c];
      dst[size_t{x} * 3 + c] = n ? static_cast<uint8_t>((s + n / 2) / n) : 0;
      s = 0;
    }
  }
}

// Decodes the photo at the smallest DCT scale that still covers the box and
// averages it down into w.out.
Outcome decode_fitted(Decoding& w, std::span<const uint8_t> in, PreviewBox box) {
  install_errors(w.d.err, w.err);
  if (setjmp(w.err.jump)) return Outcome::Failed;
  jpeg_create_decompress(&w.d);
  w.created = true;
  w.d.mem->max_memory_to_use = kScaleMemoryLimit;
  w.progress.progress_monitor = on_progress;
  w.d.progress = &w.progress;
  jpeg_mem_src(&w.d, in.data(), static_cast<unsigned long>(in.size()));
  jpeg_save_markers(&w.d, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&w.d, TRUE) != JPEG_HEADER_OK) return Outcome::Failed;
  if (w.d.jpeg_color_space == JCS_CMYK || w.d.jpeg_color_space == JCS_YCCK) return Outcome::Failed;
  for (jpeg_saved_marker_ptr m = w.d.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    const int o = exif_orientation(std::span<const uint8_t>(m->data, m->data_length));
    if (o != 1) {
      w.orientation = o;
      break;
    }
  }

  const uint32_t iw = w.d.image_width, ih = w.d.image_height;
  if (iw == 0 || ih == 0 || uint64_t{iw} * ih > kScaleMaxPixels) return Outcome::Failed;
  const uint32_t shown_w = transposed(w.orientation) ? ih : iw;
  const uint32_t shown_h = transposed(w.orientation) ? iw : ih;
  if (shown_w <= box.width && shown_h <= box.height) return Outcome::Fits;
  const double s = std::min(double(box.width) / shown_w, double(box.height) / shown_h);
  const uint32_t fit_shown_w = std::clamp<uint32_t>(uint32_t(std::lround(shown_w * s)), 1, box.width);
  const uint32_t fit_shown_h = std::clamp<uint32_t>(uint32_t(std::lround(shown_h * s)), 1, box.height);
  w.fit_w = transposed(w.orientation) ? fit_shown_h : fit_shown_w;
  w.fit_h = transposed(w.orientation) ? fit_shown_w : fit_shown_h;

  // Eighths of the full size: 1/8 reads only each block's average, 1/4 and
  // 1/2 a corner of its coefficients.  The smallest scale that covers the
  // fitted picture, or nearly (kNearlyFits of it on each side): the
  // picture is then sent at that scale's size, a little smaller than the
  // box, since an eighth costs a fifth less than a quarter (no inverse DCT,
  // a quarter of the pixels to convert and average) and the dialog shows
  // the picture at its own size.
  unsigned eighths = 8;
  for (unsigned m : {1u, 2u, 4u}) {
    const uint64_t dw = (uint64_t{iw} * m + 7) / 8, dh = (uint64_t{ih} * m + 7) / 8;
    if (dw >= w.fit_w && dh >= w.fit_h) {
      eighths = m;
      break;
    }
    if (dw * kNearlyFitsOf >= w.fit_w * kNearlyFits && dh * kNearlyFitsOf >= w.fit_h * kNearlyFits) {
      eighths = m;
      w.fit_w = uint32_t(std::min<uint64_t>(w.fit_w, dw));
      w.fit_h = uint32_t(std::min<uint64_t>(w.fit_h, dh));
      break;
    }
  }
  w.d.scale_num = eighths;
  w.d.scale_denom = 8;
  w.d.out_color_space = JCS_RGB;
  w.d.do_fancy_upsampling = FALSE;  // the picture is averaged down afterwards
  w.d.dct_method = JDCT_ISLOW;
  if (!jpeg_start_decompress(&w.d)) return Outcome::Failed;
  const uint32_t sw = w.d.output_width, sh = w.d.output_height;
  if (w.d.output_components != 3 || sw < w.fit_w || sh < w.fit_h) return Outcome::Failed;

  w.row.assign(size_t{sw} * 3, 0);
  w.column.resize(sw);
  w.per_column.assign(w.fit_w, 0);
  for (uint32_t x = 0; x < sw; ++x) {
    w.column[x] = uint32_t(uint64_t{x} * w.fit_w / sw);
    ++w.per_column[w.column[x]];
  }
  w.sums.assign(size_t{w.fit_w} * 3, 0);
  w.out.assign(size_t{w.fit_w} * w.fit_h * 3, 0);

  uint32_t current = 0, rows = 0;
  while (w.d.output_scanline < sh) {
    JSAMPROW line = w.row.data();
    const uint32_t y = w.d.output_scanline;
    if (jpeg_read_scanlines(&w.d, &line, 1) != 1) return Outcome::Failed;
    const uint32_t oy = uint32_t(uint64_t{y} * w.fit_h / sh);
    if (oy != current) {
      flush_row(w, current, rows);
      current = oy;
      rows = 0;
    }
    ++rows;
    const uint8_t* px = w.row.data();
    for (uint32_t x = 0; x < sw; ++x, px += 3) {
      uint64_t* s3 = &w.sums[size_t{w.column[x]} * 3];
      s3[0] += px[0];
      s3[1] += px[1];
      s3[2] += px[2];
    }
  }
  flush_row(w, current, rows);
  // The rest of the stream (anything after the picture) is not read.
  return Outcome::Scaled;
}

// The stored picture turned as its orientation says.
std::vector<uint8_t> upright(const std::vector<uint8_t>& in, uint32_t sw, uint32_t sh, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const uint32_t dw = transposed(orientation) ? sh : sw;
  const uint32_t dh = transposed(orientation) ? sw : sh;
  std::vector<uint8_t> out(in.size());
  for (uint32_t dy = 0; dy < dh; ++dy) {
    for (uint32_t dx = 0; dx < dw; ++dx) {
      uint32_t sx = dx, sy = dy;
      switch (orientation) {
        case 2: sx = sw - 1 - dx; break;
        case 3: sx = sw - 1 - dx, sy = sh - 1 - dy; break;
        case 4: sy = sh - 1 - dy; break;
        case 5: sx = dy, sy = dx; break;
        case 6: sx = dy, sy = sh - 1 - dx; break;
        case 7: sx = sw - 1 - dy, sy = sh - 1 - dx; break;
        case 8: sx = sw - 1 - dy, sy = dx; break;
        default: break;
      }
      const uint8_t* s = &in[(size_t{sy} * sw + sx) * 3];
      uint8_t* d = &out[(size_t{dy} * dw + dx) * 3];
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
  }
  return out;
}

struct Encoding {
  jpeg_compress_struct c{};
  ErrorJump err{};
  bool created = false;
  unsigned char* buffer = nullptr;  // libjpeg's, freed with free()
  unsigned long size = 0;
  ~Encoding() {
    if (created) jpeg_destroy_compress(&c);
    std::free(buffer);
  }
};

constexpr int kQuality = 85;

bool encode(Encoding& e, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  install_errors(e.c.err, e.err);
  if (setjmp(e.err.jump)) return false;
  jpeg_create_compress(&e.c);
  e.created = true;
  jpeg_mem_dest(&e.c, &e.buffer, &e.size);
  e.c.image_width = w;
  e.c.image_height = h;
  e.c.input_components = 3;
  e.c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.c);
  jpeg_set_quality(&e.c, kQuality, TRUE);
  jpeg_start_compress(&e.c, TRUE);
  while (e.c.next_scanline < h) {
    JSAMPROW line = const_cast<JSAMPROW>(&rgb[size_t{e.c.next_scanline} * w * 3]);
    jpeg_write_scanlines(&e.c, &line, 1);
  }
  jpeg_finish_compress(&e.c);
  return true;
}

}  // namespace

PreviewBox clamp_preview_box(uint64_t width, uint64_t height) {
  const auto side = [](uint64_t v) { return uint32_t(std::clamp<uint64_t>(v, kMinPreviewSide, kMaxPreviewSide)); };
  return {side(width), side(height)};
}

int exif_orientation(std::span<const uint8_t> b) {
  // "Exif\0\0", then the TIFF header: byte order, 42, offset of IFD0.
  if (b.size() < 14 || std::string_view(reinterpret_cast<const char*>(b.data()), 6) != std::string_view("Exif\0\0", 6)) return 1;
  const std::span<const uint8_t> t = b.subspan(6);
  bool le;
  if (t[0] == 'I' && t[1] == 'I') le = true;
  else if (t[0] == 'M' && t[1] == 'M') le = false;
  else return 1;
  if (get16(t.data() + 2, le) != 42) return 1;
  const uint64_t ifd = get32(t.data() + 4, le);
  if (ifd + 2 > t.size()) return 1;
  const uint32_t count = get16(t.data() + ifd, le);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = ifd + 2 + uint64_t{i} * 12;
    if (at + 12 > t.size()) return 1;
    const uint8_t* e = t.data() + at;
    if (get16(e, le) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (get16(e + 2, le) != 3 || get32(e + 4, le) != 1) return 1;
    const int o = get16(e + 8, le);
    return o >= 1 && o <= 8 ? o : 1;
  }
  return 1;
}

std::optional<ScaledPhoto> scale_jpeg_to_box(std::span<const uint8_t> jpeg, PreviewBox box) {
  if (jpeg.size() < 4 || box.width == 0 || box.height == 0) return std::nullopt;
  auto w = std::make_unique<Decoding>();
  if (decode_fitted(*w, jpeg, box) != Outcome::Scaled) return std::nullopt;
  const std::vector<uint8_t> shown = upright(w->out, w->fit_w, w->fit_h, w->orientation);
  ScaledPhoto photo;
  photo.width = transposed(w->orientation) ? w->fit_h : w->fit_w;
  photo.height = transposed(w->orientation) ? w->fit_w : w->fit_h;
  w.reset();
  auto e = std::make_unique<Encoding>();
  if (!encode(*e, shown, photo.width, photo.height)) return std::nullopt;
  photo.jpeg.assign(e->buffer, e->buffer + e->size);
  return photo;
}

}  // namespace kd
