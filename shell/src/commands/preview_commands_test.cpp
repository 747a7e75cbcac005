// The preview, stream and icon commands end to end through the test bridge:
// argument refusals and icons without any disk, then every command on the
// disk of make_preview_disk.py attached read-only as a loop device, its
// entries found by the scanner as the review step gets them.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "common/crypto.h"
#include "platform/file_icon.h"
#include "preview/file_type_icon.h"
#include "testing/preview_disk.h"
#include "testing/scan_test_support.h"
#include "testing/bridge_client.h"
#include "testing/bridge_suite.h"
#include "testing/disk_images.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The pixels of a "data:image/png;base64," answer, decoded by libpng.
std::optional<Bytes> icon_pixels(const Json& answer) {
  const std::string prefix = "data:image/png;base64,";
  // Every failed step gives nullopt, so a caller sees one outcome for a null answer, a wrong
  // prefix, bad base64, a broken PNG or a wrong size.
  if (!answer.is_string()) return std::nullopt;
  const std::string url = answer.get<std::string>();
  Bytes png;
  if (url.rfind(prefix, 0) != 0 || !base64_decode(std::string_view(url).substr(prefix.size()), png)) return std::nullopt;
  png_image img;
  // The simplified libpng API needs the struct zeroed and its version set before the first read
  // call, or that call fails.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  // Set after the header is read and before the size is computed: libpng converts to this format,
  // and PNG_IMAGE_SIZE depends on it. A 32 by 32 icon at four bytes a pixel needs 4096 bytes.
  img.format = PNG_FORMAT_RGBA;
  if (img.width != 32 || img.height != 32) return std::nullopt;
  Bytes px(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows, which is what lets the result be compared
  // directly with another RGBA buffer.
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return std::nullopt;
  return px;
}

// The bytes of a data URL answer, with its type.
std::pair<std::string, Bytes> data_url(const Json& answer) {
  // A null or other non-string answer becomes an empty string, fails the prefix test below and
  // comes back as an empty pair, so the caller's comparison of type or hash fails instead of this
  // helper throwing.
  const std::string url = answer.is_string() ? answer.get<std::string>() : "";
  const size_t semi = url.find(";base64,");
  if (url.rfind("data:", 0) != 0 || semi == std::string::npos) return {};
  Bytes b;
  EXPECT_TRUE(base64_decode(std::string_view(url).substr(semi + 8), b));
  // The type lies between "data:" (5 characters) and the semicolon. For
  // "data:image/png;base64,..." semi is 14, so substr(5, 9) gives "image/png" and the payload
  // starts at 14 + 8 = 22.
  return {url.substr(5, semi - 5), b};
}

class PreviewCommands : public BridgeSuite {};

TEST_F(PreviewCommands, RefusalsAndIcons) {
  TempDir d;
  // Only a path, not created here. Its absence is checked after the table, to show that no refused
  // save made its destination.
  const std::string dest = (d / "never").string();
  // Both base requests are well formed apart from naming a device that does not exist. A row that
  // ends in "unknown volume" therefore proves that its arguments were all accepted.
  const Json preview = {{"volumePath", "/dev/no-such"}, {"recordNumber", 5}, {"size", 10}, {"name", "a.jpg"},
                        {"source", "NtfsMft"}};
  const Json save = {{"volumePath", "/dev/no-such"}, {"recordNumber", 5}, {"fileName", "a.jpg"},
                     {"streamName", "s"}, {"destDir", dest}, {"confirmSameVolume", false}};
  // Takes the base by value, so each row edits its own copy. A discarded value removes the key;
  // null cannot serve as that mark, because a row below sends null as a real argument.
  const auto with = [](Json j, const std::string& k, Json v) {
    if (v.is_discarded()) j.erase(k);
    else j[k] = std::move(v);
    return j;
  };
  const Json gone = Json(Json::value_t::discarded);
  const struct {
    const char* cmd;
    Json args;
    std::string error;
  } rows[] = {
      {"get_file_preview", with(preview, "size", gone), "command get_file_preview missing required key size"},
      {"get_file_preview", with(preview, "recordNumber", -1),
       "invalid args `recordNumber` for command `get_file_preview`: invalid value: integer `-1`, expected u64"},
      {"get_file_preview", with(preview, "source", "Ext4"),
       "invalid args `source` for command `get_file_preview`: unknown variant `Ext4`, expected one of `NtfsMft`, "
       "`NtfsIndex`, `FatDirectory`, `ExfatDirectory`, `Carved`, `CarvedFragmented`"},
      {"get_file_preview", with(preview, "lostVolume", Json::array({"/dev/x", 1})),
       "invalid args `lostVolume` for command `get_file_preview`: invalid length 2, expected struct LostVolumeRef "
       "with 3 elements"},
      {"get_file_preview", with(preview, "maxWidth", "wide"),
       "invalid args `maxWidth` for command `get_file_preview`: invalid type: string \"wide\", expected u64"},
      {"get_file_preview", with(with(preview, "maxWidth", 800), "maxHeight", -2),
       "invalid args `maxHeight` for command `get_file_preview`: invalid value: integer `-2`, expected u64"},
      {"get_file_preview", with(with(preview, "maxWidth", 800), "maxHeight", nullptr), "platform error: unknown volume /dev/no-such"},
      {"get_file_preview", preview, "platform error: unknown volume /dev/no-such"},
      {"list_streams", {{"recordNumber", 5}}, "command list_streams missing required key volumePath"},
      {"list_streams", {{"volumePath", "/dev/no-such"}, {"recordNumber", "5"}},
       "invalid args `recordNumber` for command `list_streams`: invalid type: string \"5\", expected u64"},
      {"list_streams", {{"volumePath", "/dev/no-such"}, {"recordNumber", 5}}, "platform error: unknown volume /dev/no-such"},
      {"recover_alternate_stream", with(save, "confirmSameVolume", gone),
       "command recover_alternate_stream missing required key confirmSameVolume"},
      // The unnamed stream is refused before anything else is looked at.
      {"recover_alternate_stream", with(save, "streamName", ""), "the default stream is recovered with its file"},
      {"recover_alternate_stream", save, "platform error: unknown volume /dev/no-such"},
      {"get_file_type_icon", Json::object(), "command get_file_type_icon missing required key extension"},
      {"get_file_type_icon", {{"extension", 5}},
       "invalid args `extension` for command `get_file_type_icon`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& r : rows) {
    // Names the command and its arguments in each failure, since all the rows share the same
    // assertions.
    SCOPED_TRACE(r.cmd + (": " + json_dump(r.args)));
    auto a = bridge_->invoke(r.cmd, r.args);
    ASSERT_FALSE(a) << json_dump(*a);
    EXPECT_EQ(a.error(), r.error);
  }
  EXPECT_FALSE(fs::exists(dest));

  // Icons: the desktop theme's, the same pixels this process draws.
  for (const char* ext : {"pdf", ".TXT", "tar.gz", "zzqx"}) {
    // The spellings vary on purpose: a leading dot with capitals, a double extension and an
    // unknown one must each yield an icon.
    auto a = bridge_->invoke("get_file_type_icon", {{"extension", ext}});
    ASSERT_TRUE(a) << a.error();
    auto px = icon_pixels(*a);
    ASSERT_TRUE(px) << ext << ": " << json_dump(*a).substr(0, 60);
    // Drawn in the test process from the cleaned extension, so the expected pixels follow the
    // installed theme and no reference image has to be kept.
    auto mine = platform::file_type_icon("file." + clean_icon_extension(ext));
    ASSERT_TRUE(mine) << ext;
    EXPECT_EQ(*px, Bytes(mine->rgba.begin(), mine->rgba.end())) << ext;
  }
  // These extensions leave nothing to look up an icon by, and the command must still resolve, with
  // null.
  for (const char* ext : {"", ".", "日本"}) {
    auto a = bridge_->invoke("get_file_type_icon", {{"extension", ext}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->is_null()) << ext;
  }
}

// A desktop without icon themes (nor type data): null, not a refusal.
TEST(PreviewCommandsWithoutThemes, IconIsNull) {
  TempDir empty;
  const std::string e = empty.path().string();
  // A bridge of its own instead of the suite's, because the environment has to be in place when it
  // starts. All three variables point at the empty directory, so neither system nor user theme
  // data is found there.
  BridgeClient bridge({{"XDG_DATA_DIRS", e}, {"XDG_DATA_HOME", e}, {"HOME", e}});
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  auto a = bridge.invoke("get_file_type_icon", {{"extension", "pdf"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null()) << json_dump(*a).substr(0, 60);
}

// A loop device over an image, or one byte range of it; detached at the end.
struct Loop {
  std::string dev, error;
  // A size of 0 selects the whole image, ignores offset and asks for partition scanning with -P.
  // Otherwise the device covers just that range: offset 4096 and size 8192 give "-o 4096
  // --sizelimit 8192". Both forms are read-only through -r.
  explicit Loop(const fs::path& image, uint64_t offset = 0, uint64_t size = 0) {
    const std::string range =
        size ? " -o " + std::to_string(offset) + " --sizelimit " + std::to_string(size) : std::string(" -P");
    auto r = run_command("losetup -f --show -r" + range + " " + shell_quote(image.string()), 20);
    if (r.exit_code != 0) {
      // A constructor cannot return a failure, so the command's output is kept for the test to
      // assert on. dev stays empty, which tells the destructor that there is nothing to detach.
      error = r.output;
      return;
    }
    // With --show, losetup prints the device it chose; the line end is cut off so that dev can be
    // used as a path.
    dev = r.output.substr(0, r.output.find('\n'));
  }
  ~Loop() {
    if (!dev.empty()) run_command("losetup -d " + shell_quote(dev), 20);
  }
};

// A read-only ntfs-3g mount; unmounted at the end.
struct Mount {
  fs::path dir;
  bool ok = false;
  Mount(const std::string& dev, fs::path at) : dir(std::move(at)) {
    // The mount point must exist before ntfs-3g is run on it.
    fs::create_directories(dir);
    ok = run_command("ntfs-3g -o ro " + shell_quote(dev) + " " + shell_quote(dir.string()), 30).exit_code == 0;
  }
  ~Mount() {
    // Skipped after a failed mount, when nothing of ours is mounted at dir.
    if (ok) run_command("umount " + shell_quote(dir.string()), 30);
  }
};

// The deleted entries the scanner finds on one partition of the image.
std::vector<Json> scan_entries(const VolumeSource& src) {
  // The sink collects the events the scan emits, and decode_scan turns them back into entries. A
  // failed scan is recorded without ending the test here, and the entries received so far are
  // still returned.
  RecordingEventSink sink;
  auto r = run_scan_on_thread(sink, src, false, make_cancel_flag());
  EXPECT_TRUE(r) << r.error();
  return decode_scan(sink).entries;
}
const Json* entry_named(const std::vector<Json>& entries, const std::string& name) {
  for (const auto& e : entries) {
    // The pointer leads into the caller's vector, so it holds only while that vector lives
    // unchanged. If two entries share a name, the first one is returned.
    if (e["name"] == name) return &e;
  }
  std::string names;
  for (const auto& e : entries) names += " " + e["name"].get<std::string>();
  // Listing what was found makes a renamed or missing entry easy to tell apart. The null that
  // follows must be checked by the caller before use.
  ADD_FAILURE() << "the scan did not find " << name << "; found:" << names;
  return nullptr;
}

TEST_F(PreviewCommands, EndToEndOnALoopDisk) {
  KD_REQUIRE_PREVIEW_DISK(disk);
  KD_REQUIRE_TOOL("losetup");
  ScopedSpeedLimit fast(2048);
  // Two views of the same image: whole is the disk that lost volumes are addressed on by byte
  // range, while ntfs_part starts at the NTFS partition and so can be passed as a volume path.
  Loop whole(disk->image);
  ASSERT_TRUE(whole.error.empty()) << whole.error;
  Loop ntfs_part(disk->image, PreviewDisk::kNtfsOffset, PreviewDisk::kNtfsSize);
  ASSERT_TRUE(ntfs_part.error.empty()) << ntfs_part.error;
  // Describes a partition as the page would for a lost volume: the whole disk's device and a byte
  // range inside it.
  const auto lost = [&](uint64_t offset, uint64_t size) {
    return Json{{"devicePath", whole.dev}, {"offset", offset}, {"size", size}};
  };
  const Json ntfs_lost = lost(PreviewDisk::kNtfsOffset, PreviewDisk::kNtfsSize);
  const Json fat_lost = lost(PreviewDisk::kFatOffset, PreviewDisk::kFatSize);
  const Json exfat_lost = lost(PreviewDisk::kExfatOffset, PreviewDisk::kExfatSize);

  // Previews of what the scanner found, on each file system, by lost volume.
  const struct {
    const char* volume;
    VolumeSource src;
    Json lost;
    const char* name;      // as the scan names it (a deleted FAT short name lost its first letter)
    const char* manifest;  // as the fixture wrote it
    const char* type;
  } shown[] = {
      {"ntfs", disk->ntfs(), ntfs_lost, "photo.jpg", "photo.jpg", "image/jpeg"},
      {"ntfs", disk->ntfs(), ntfs_lost, "log.txt", "Packed\\log.txt", "text/plain"},
      {"fat", disk->fat(), fat_lost, "_can.png", "scan.png", "image/png"},
      {"fat", disk->fat(), fat_lost, "_etter.txt", "letter.txt", "text/plain"},
      {"exfat", disk->exfat(), exfat_lost, "whole.gif", "whole.gif", "image/gif"},
  };
  std::map<std::string, std::vector<Json>> found;
  for (const auto& s : shown) {
    SCOPED_TRACE(s.name);
    // A reference into the map, so the scan result is kept for later rows of the same volume. The
    // five rows name three volumes and need three scans as long as each finds something.
    auto& entries = found[s.volume];
    if (entries.empty()) entries = scan_entries(s.src);
    const Json* e = entry_named(entries, s.name);
    ASSERT_TRUE(e);
    // Record number, size, name and source go back exactly as the scanner reported them. The
    // volume path is no real device, so success shows that the lost volume decides where to read.
    auto a = bridge_->invoke("get_file_preview", {{"volumePath", "unused"}, {"recordNumber", (*e)["record_number"]},
                                                  {"size", (*e)["size"]}, {"name", (*e)["name"]},
                                                  {"source", (*e)["source"]}, {"lostVolume", s.lost}});
    ASSERT_TRUE(a) << a.error();
    auto [type, bytes] = data_url(*a);
    EXPECT_EQ(type, s.type);
    // Compared by hash with what the fixture wrote, so the preview of a file this size must be its
    // complete, unaltered content. The manifest name is needed because the scan may report a
    // different one.
    EXPECT_EQ(to_hex(sha256(bytes)), disk->file(s.volume, s.manifest).sha256);
  }
  // A record reused since the scan: null.  Through the volume path the same.
  const auto& first = disk->file("ntfs", "first.jpg");
  // Takes the record number and size the fixture noted for first.jpg, whose record has since gone
  // to another file, and addresses it by volume path instead of by lost volume.
  const Json reused = {{"volumePath", ntfs_part.dev}, {"recordNumber", *first.record}, {"size", first.size},
                       {"name", "first.jpg"}, {"source", "NtfsMft"}};
  auto a = bridge_->invoke("get_file_preview", reused);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  const auto& photo = disk->file("ntfs", "photo.jpg");
  // Also covers two other accepted spellings: the source as an object with a single key, and
  // lostVolume as an explicit null instead of a missing key.
  a = bridge_->invoke("get_file_preview", {{"volumePath", ntfs_part.dev}, {"recordNumber", *photo.record},
                                           {"size", photo.size}, {"name", "photo.jpg"}, {"source", {{"NtfsMft", nullptr}}},
                                           {"lostVolume", nullptr}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(to_hex(sha256(data_url(*a).second)), photo.sha256);
  // The whole disk is no volume.
  a = bridge_->invoke("get_file_preview", {{"volumePath", whole.dev}, {"recordNumber", *photo.record},
                                           {"size", photo.size}, {"name", "photo.jpg"}, {"source", "NtfsMft"}});
  // The record and size are those that worked just above and only the device differs, so the
  // refusal comes from recognising the file system, not from the file.
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "unsupported filesystem: boot sector FileSystemName field is not EXFAT");

  // Streams, by lost volume and by volume path.
  const Json expect_streams = Json::parse(
      R"([{"name":"","size":300013,"resident":false,"compressed":false,"sparse":false},)"
      R"({"name":"thumbnail","size":60000,"resident":false,"compressed":false,"sparse":false},)"
      R"({"name":"Zone.Identifier","size":26,"resident":true,"compressed":false,"sparse":false}])");
  // Both ways of addressing the partition must give the same list. The array comparison includes
  // order: unnamed stream first, then thumbnail, then Zone.Identifier.
  for (const Json& args : {Json{{"volumePath", "unused"}, {"recordNumber", *photo.record}, {"lostVolume", ntfs_lost}},
                           Json{{"volumePath", ntfs_part.dev}, {"recordNumber", *photo.record}}}) {
    auto s = bridge_->invoke("list_streams", args);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, expect_streams);
  }
  auto fat = bridge_->invoke("list_streams", {{"volumePath", ""}, {"recordNumber", 5}, {"lostVolume", fat_lost}});
  ASSERT_FALSE(fat);
  // Asking for streams on FAT must fail, but not with an error from the NTFS parser, which would
  // mean that FAT data had been read as NTFS. The exact wording is left open.
  EXPECT_EQ(fat.error().find("ntfs parser error"), std::string::npos) << fat.error();

  // Saving a stream: byte for byte, and a second save never replaces the first.
  TempDir out;
  // Fixes the file and volume path and leaves open what the cases below vary: stream, destination,
  // confirmation and lost volume.
  const auto save = [&](const std::string& stream, const std::string& dest, bool confirm, Json lost_volume) {
    return bridge_->invoke("recover_alternate_stream",
                           {{"volumePath", ntfs_part.dev}, {"recordNumber", *photo.record}, {"fileName", "photo.jpg"},
                            {"streamName", stream}, {"destDir", dest}, {"lostVolume", std::move(lost_volume)},
                            {"confirmSameVolume", confirm}});
  };
  for (const auto& [stream, file] : {std::pair{"Zone.Identifier", "photo.jpg.Zone.Identifier"},
                                     {"Zone.Identifier", "photo.jpg.Zone (2).Identifier"},
                                     {"thumbnail", "photo.jpg.thumbnail"}}) {
    // Unconfirmed saves succeed here because the temporary directory does not lie on the volume
    // being read.
    auto n = save(stream, out.path().string(), false, nullptr);
    ASSERT_TRUE(n) << n.error();
    const auto& f = disk->file("ntfs", std::string("photo.jpg:") + stream);
    // The command answers with the number of bytes saved, 26 for Zone.Identifier.
    EXPECT_EQ(*n, f.size);
    // The repeated Zone.Identifier row must land in a new file, with " (2)" put before the last
    // extension: "photo.jpg.Zone.Identifier" becomes "photo.jpg.Zone (2).Identifier".
    EXPECT_EQ(sha256_file_hex(out / file), f.sha256) << file;
  }

  // A destination on the volume being read, by volume path or on the lost
  // volume's disk, is refused unless confirmed; confirmed, the save goes on
  // (and fails here only because the mount is read-only).
  Mount mnt(ntfs_part.dev, out / "mnt");
  // mnt is declared after ntfs_part and out, and locals are destroyed in reverse order. It is
  // therefore unmounted before its loop device is detached and before the directory holding the
  // mount point is removed.
  ASSERT_TRUE(mnt.ok);
  const std::string onto = (mnt.dir / "Saved").string();
  // Null makes the source the partition's own loop device; ntfs_lost makes it a range of the whole
  // disk's device. The mount sits on the first device, so the second case needs the check to
  // connect two loop devices over one image.
  for (const Json& lv : {Json(nullptr), ntfs_lost}) {
    auto r = save("Zone.Identifier", onto, false, lv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "same_volume_confirmation_required");
    // The same unconfirmed destination with no stream name: the stream refusal has to win, which
    // pins the order of the two checks.
    auto unnamed = save("", onto, false, lv);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), "the default stream is recovered with its file");
    auto confirmed = save("Zone.Identifier", onto, true, lv);
    ASSERT_FALSE(confirmed);
    // An error from the file system itself shows that the confirmed request got past the
    // same-volume check and reached the write.
    EXPECT_EQ(confirmed.error(), onto + ": Read-only file system");
  }
}

}  // namespace
}  // namespace kd::testing
