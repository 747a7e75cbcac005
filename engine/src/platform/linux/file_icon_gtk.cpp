// File-type icons from the GTK icon theme.  With a display (the window has
// started GTK) the desktop's own theme is used; without one (the test bridge,
// tests) a theme object of our own, which falls back to the standard themes.
#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>

#include "platform/file_icon.h"

namespace kd::platform {
namespace {

template <class T>
struct GObjectPtr {
  T* p = nullptr;
  explicit GObjectPtr(T* v) : p(v) {}
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  explicit operator bool() const { return p != nullptr; }
};

struct GFreeText {
  gchar* p = nullptr;
  ~GFreeText() { g_free(p); }
};

GtkIconTheme* icon_theme() {
  if (gdk_display_get_default() != nullptr) return gtk_icon_theme_get_default();
  static GtkIconTheme* own = gtk_icon_theme_new();  // kept for the process
  return own;
}

// Draws the pixbuf centred into the 32 x 32 canvas, scaled down when larger.
bool draw(GdkPixbuf* src, FileIcon& out) {
  if (gdk_pixbuf_get_colorspace(src) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(src) != 8) {
    return false;
  }
  int w = gdk_pixbuf_get_width(src), h = gdk_pixbuf_get_height(src);
  if (w <= 0 || h <= 0) return false;
  GObjectPtr<GdkPixbuf> scaled(nullptr);
  if (w > kFileIconSize || h > kFileIconSize) {
    const double f = std::min(double(kFileIconSize) / w, double(kFileIconSize) / h);
    const int sw = std::clamp(int(w * f + 0.5), 1, kFileIconSize), sh = std::clamp(int(h * f + 0.5), 1, kFileIconSize);
    scaled.p = gdk_pixbuf_scale_simple(src, sw, sh, GDK_INTERP_BILINEAR);
    if (!scaled) return false;
    src = scaled.p;
    w = sw;
    h = sh;
  }
  const int channels = gdk_pixbuf_get_n_channels(src);
  const bool alpha = gdk_pixbuf_get_has_alpha(src);
  if (channels != (alpha ? 4 : 3)) return false;
  const int stride = gdk_pixbuf_get_rowstride(src);
  const guint8* pixels = gdk_pixbuf_read_pixels(src);
  const int x0 = (kFileIconSize - w) / 2, y0 = (kFileIconSize - h) / 2;
  out.rgba.fill(0);
  for (int y = 0; y < h; ++y) {
    const guint8* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &out.rgba[static_cast<size_t>(((y0 + y) * kFileIconSize + x0 + x) * 4)];
      const guint8* s = row + static_cast<ptrdiff_t>(x) * channels;
      px[0] = s[0];
      px[1] = s[1];
      px[2] = s[2];
      px[3] = alpha ? s[3] : 255;  // an icon without alpha is opaque
    }
  }
  return true;
}

}  // namespace

std::optional<FileIcon> file_type_icon(std::string_view file_name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string name(file_name);
  gboolean uncertain = FALSE;
  GFreeText type{g_content_type_guess(name.c_str(), nullptr, 0, &uncertain)};
  if (!type.p) return std::nullopt;
  GObjectPtr<GIcon> gicon(g_content_type_get_icon(type.p));
  if (!gicon) return std::nullopt;
  GObjectPtr<GtkIconInfo> info(
      gtk_icon_theme_lookup_by_gicon(icon_theme(), gicon.p, kFileIconSize, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!info) return std::nullopt;
  GError* error = nullptr;
  GObjectPtr<GdkPixbuf> pixbuf(gtk_icon_info_load_icon(info.p, &error));
  if (error) g_error_free(error);
  if (!pixbuf) return std::nullopt;
  FileIcon icon;
  if (!draw(pixbuf.p, icon)) return std::nullopt;
  if (const gchar* f = gtk_icon_info_get_filename(info.p)) icon.source = f;
  return icon;
}

}  // namespace kd::platform
