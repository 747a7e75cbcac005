// The narrow platform interface to the desktop's file-type icons: the icon
// the desktop shows for files of the type a file name implies, drawn at
// 32 x 32 pixels.  One implementation per OS (Linux: the content type from
// GIO, the icon from the GTK icon theme).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd::platform {

inline constexpr int kFileIconSize = 32;

struct FileIcon {
  // Red, green, blue and alpha (not premultiplied) per pixel, rows top
  // first; the icon centred, transparent around it.
  std::array<uint8_t, kFileIconSize * kFileIconSize * 4> rgba{};
  std::string source;  // where the icon was drawn from (its file), for diagnostics
};

// The icon of files named like file_name (no file is opened: the type is
// guessed from the name alone); nothing when the desktop has no icon for it
// or the icon cannot be drawn.  Call from one thread at a time (the main
// thread); safe without a display.
std::optional<FileIcon> file_type_icon(std::string_view file_name);

}  // namespace kd::platform
