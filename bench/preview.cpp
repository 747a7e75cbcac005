// Preview speed: the time from a request to the data URL for the largest
// previews (8 MiB of a carved photo, 32 MiB of a video) and for an NTFS file
// whose stream is read through the volume reader, from an image file held in
// the page cache with the read-rate limit at 2048 MiB/s; a 28-megapixel
// photo (KD_BENCH_PHOTO, else one made by cjpeg) as sent to the page's
// preview box, scaled, beside the same photo's bytes as they are and
// djpeg's own scaled decode of it; and the time to make one file-type icon.
//
//   build/bench/preview
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "bench_stats.h"
#include "common/json_text.h"
#include "device/device_reader.h"
#include "ntfs/testdata/synthetic_ntfs.h"
#include "preview/file_type_icon.h"
#include "preview/preview_read.h"
#include "preview/preview_type.h"
#include "testing/loop_device.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The worker's time, and with the answer's JSON text as the window hands it
// to the page (what the command's caller waits for on the back end): min
// and median of the rounds.  Gives the median.
double run(const char* what, const kd::VolumeSource& src, const kd::PreviewRequest& req, int rounds,
           std::optional<kd::PreviewBox> box = std::nullopt) {
  kd::bench::Stats worker, with_text;
  size_t len = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t = std::chrono::steady_clock::now();
    auto r = kd::get_file_preview_worker(src, req, box);
    worker.v.push_back(seconds_since(t));
    if (!r || !*r) {
      std::printf("%s: no preview (%s)\n", what, r ? "null" : r.error().c_str());
      return 0;
    }
    const kd::Json answer(**r);
    const std::string text = kd::json_dump(answer);
    with_text.v.push_back(seconds_since(t));
    if (text.size() < (*r)->size()) std::printf("short answer text\n");
    len = (*r)->size();
  }
  const uint64_t limit = box ? kd::scaled_preview_size_limit(req.name) : kd::preview_file_size_limit(req.name);
  const double mib = std::min<double>(req.size, limit) / 1048576.0;
  std::printf("%-34s min %6.1f ms, median %6.1f ms  %6.0f MiB/s  (answer %zu bytes; with its JSON text %.1f / %.1f ms)\n",
              what, worker.min() * 1e3, worker.median() * 1e3, mib / worker.min(), len, with_text.min() * 1e3,
              with_text.median() * 1e3);
  return worker.median();
}

}  // namespace

int main() {
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  kd::testing::TempDir dir;

  // 40 MiB of random bytes behind a JPEG and an MP4 header.
  const auto raw = dir / "raw.img";
  {
    auto bytes = kd::testing::pseudo_random_bytes(40u << 20, 3);
    bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[2] = 0xFF;
    std::memcpy(bytes.data() + 4096, "\0\0\0\x18" "ftypisom", 12);
    kd::testing::write_file(raw, bytes);
  }
  const kd::VolumeSource raw_src{raw.string(), 0, 40u << 20, false};
  run("carved photo (8 MiB shown)", raw_src, {0, 20u << 20, "photo.jpg", kd::FileSource::Carved}, 5);
  run("carved video (32 MiB shown)", raw_src, {4096, 36u << 20, "clip.mp4", kd::FileSource::Carved}, 5);

  // An NTFS volume with one 12 MiB file in one run.
  kd::testing::SyntheticNtfs v(64, 3200);
  const uint64_t size = 12u << 20;
  v.set_record(16, v.file("big.jpg", 5, size, v.data_lcn(), true));
  auto img = v.image();
  auto data = kd::testing::pseudo_random_bytes(size, 4);
  data[0] = 0xFF, data[1] = 0xD8, data[2] = 0xFF;
  std::copy(data.begin(), data.end(), img.begin() + static_cast<ptrdiff_t>(v.data_lcn() * 4096));
  const auto ntfs = dir / "ntfs.img";
  kd::testing::write_file(ntfs, img);
  run("NTFS file (8 MiB shown)", {ntfs.string(), 0, img.size(), false},
      {16, size, "big.jpg", kd::FileSource::NtfsMft}, 5);

  // A 28-megapixel photo, carved, for the preview box of a 1280 × 800 window.
  std::filesystem::path photo;
  if (const char* given = std::getenv("KD_BENCH_PHOTO")) {
    photo = given;
  } else {
    photo = dir / "photo.jpg";
    const auto made = kd::testing::run_command(
        "python3 -c \"import random,sys\nw,h=6480,4320\nr=random.Random(1)\n"
        "rows=[bytes(v for x in range(w) for v in ((x*255//w+r.randrange(40))%256,(k*4+r.randrange(40))%256,200-k)) for k in range(64)]\n"
        "o=sys.stdout.buffer\no.write(b'P6 %d %d 255\\\\n'%(w,h))\nfor y in range(h): o.write(rows[(y*64//h+y)%64])\" | cjpeg -quality 92 > " +
            kd::testing::shell_quote(photo.string()),
        300);
    if (made.exit_code != 0) std::printf("no photo made: %s\n", made.output.c_str());
  }
  if (std::filesystem::exists(photo)) {
    const auto bytes = kd::testing::read_file(photo);
    const kd::VolumeSource photo_src{photo.string(), 0, bytes.size(), false};
    const kd::PreviewRequest req{0, bytes.size(), "harbour.jpg", kd::FileSource::Carved};
    std::printf("28-megapixel photo: %.2f MiB\n", bytes.size() / 1048576.0);
    const double ours = run("photo scaled to 864 x 560", photo_src, req, 15, kd::PreviewBox{864, 560});
    run("photo scaled to 1728 x 1120", photo_src, req, 9, kd::PreviewBox{1728, 1120});
    run("photo as it is (no box)", photo_src, req, 5);
    // djpeg's own decode at an eighth (to /dev/null), for comparison.
    kd::bench::Stats peer;
    for (int i = 0; i < 15; ++i) {
      const auto t = std::chrono::steady_clock::now();
      kd::testing::run_command("djpeg -scale 1/8 -dct int -nosmooth " + kd::testing::shell_quote(photo.string()) + " > /dev/null", 120);
      peer.v.push_back(seconds_since(t));
    }
    std::printf("%-34s min %6.1f ms, median %6.1f ms\n", "djpeg -scale 1/8 (peer)", peer.min() * 1e3, peer.median() * 1e3);
    if (ours > 0) std::printf("ratio by median, scaled to 864 x 560 / djpeg -scale 1/8: %.2f\n", ours / peer.median());
  }

  // The same photo deleted from a FAT card read through a read-only loop
  // device, as the user's preview reads it: the file system opened, the
  // deleted entry's clusters read, at the page's read-rate limit (80 MiB/s,
  // the setting's default) and at the highest.
  if (std::filesystem::exists(photo) && geteuid() == 0) {
    const auto card_image = dir / "card.img";
    const auto made = kd::testing::run_command(KD_SOURCE_DIR "/ui/tests/e2e/fixtures/make_photo_card.sh " +
                                                   kd::testing::shell_quote(card_image.string()) + " 0 0 " +
                                                   kd::testing::shell_quote(photo.string()),
                                               300);
    kd::testing::LoopDevice card(card_image, false);
    if (made.exit_code != 0 || !card.ok()) {
      std::printf("no card: %s%s\n", made.output.c_str(), card.error().c_str());
    } else {
      const kd::VolumeSource card_src{card.node(), 0, std::filesystem::file_size(card_image), false};
      kd::RecordingEventSink sink;
      const kd::CancelFlag never = std::make_shared<std::atomic<bool>>(false);
      (void)kd::testing::run_scan_on_thread(sink, card_src, false, never);
      for (const auto& e : kd::testing::decode_scan(sink).entries) {
        const std::string name = e["name"].get<std::string>();
        if (!name.ends_with("ARBOUR.JPG")) continue;
        const kd::PreviewRequest req{e["record_number"].get<uint64_t>(), e["size"].get<uint64_t>(), name,
                                     kd::FileSource::FatDirectory};
        for (const uint64_t mb : {uint64_t{80}, uint64_t{2048}}) {
          kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(mb));
          const std::string what = "card, scaled to 864 x 560, " + std::to_string(mb) + " MiB/s";
          run(what.c_str(), card_src, req, 15, kd::PreviewBox{864, 560});
        }
      }
    }
  }

  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const auto t = std::chrono::steady_clock::now();
    auto url = kd::file_type_icon_data_url("pdf");
    best = std::min(best, seconds_since(t));
    if (!url) {
      std::printf("file-type icon: none\n");
      break;
    }
  }
  std::printf("%-34s %7.2f ms\n", "file-type icon (pdf)", best * 1e3);
}
