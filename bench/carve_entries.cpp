// Lists every entry a deep scan of a volume image sends, one JSON object a
// line in the order sent, for comparing the carves of two builds on the same
// image (diff the outputs).  Runs the scan driver's whole scan with the
// read-rate limit lifted, as the deep-scan bench does.
//
//   build/bench/carve_entries IMAGE > entries.txt
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/json_text.h"
#include "device/device_reader.h"
#include "scan/scan_driver.h"

namespace {

class EntrySink final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    auto j = kd::json_parse(payload);
    if (!j) {
      std::fprintf(stderr, "not JSON: %.200s\n", payload.c_str());
      return;
    }
    const std::string type = (*j)["type"].get<std::string>();
    if (type == "EntryBatch") {
      for (const auto& e : (*j)["data"]) std::printf("%s\n", kd::json_dump(e).c_str());
    } else if (type == "Finished") {
      std::fprintf(stderr, "finished: %s\n", kd::json_dump((*j)["data"]["entries_found"]).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: carve_entries IMAGE\n");
    return 2;
  }
  const std::string image = argv[1];
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(image, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", image.c_str(), ec.message().c_str());
    return 1;
  }
  kd::set_scan_speed_limit(uint64_t{1} << 50);
  EntrySink sink;
  auto r = kd::run_scan(sink, kd::VolumeSource{image, 0, size, false}, true, kd::make_cancel_flag());
  if (!r) {
    std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
