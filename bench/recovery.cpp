// Recovery throughput against the peers, on NTFS and FAT32 images made by
// the real tools (mkntfs + ntfs-3g, mkfs.fat + mtools) from real files:
//   large: 8 files of 128 MiB (slices of a tar stream of /usr/share)
//   small: 1000 files from /usr/share (1 KiB to 200 KiB) in 10 folders
// The files are deleted in a copy of each image; our figure is the recovery
// worker as the recover_files command runs it (background priority, the
// destination, the device, every file with its repair check and times, the
// log pass, the flush before Finished), for the requests a quick scan of the
// copy gives.  The peers, in the same run: `cp -r` from a read-only ntfs-3g
// mount and `mcopy -s` of the live image, and `tsk_recover` of the deleted
// files in the copy; each peer's time includes a `sync` after it, because
// ours includes the flush that keeps the promise of Finished.  A second row
// gives the same worker at normal priority (the peers' priority): on a busy
// machine a nice 10 thread gets a small share of the CPU.
//
// Warm: the images are read into the page cache before each run; cold: the
// caches are dropped before each run (root only).  Each figure is the min and
// median of --runs N (default 3); ratio = the peer's time / ours (above 1:
// we are faster).  The read-rate limit is lifted (top preset).
//   build/bench/recovery [--runs N] [--only ntfs|fat32] [--only-large|--only-small] [--no-tsk]
//                        [--keep DIR] [--baseline RECOVER_ONCE]
// --keep makes the images in DIR and keeps them there (a later run with the
// same DIR takes them as they are); --baseline times another build's
// bench/recover_once in every run beside ours (the two take turns going
// first), for a before/after figure from the same window.  The first run of
// each workload compares our recovered files with the peer's copy from the
// image with the files (every file of it at the same path, byte for byte).
// Each row also gives the CPU time (user + system, the peers' child processes
// included) beside the wall time: on a shared machine a wall-time shortfall
// with a CPU-time lead is the machine, not the copy.
// Needs about 6 GiB in $TMPDIR, removed afterwards.
//
// --many N[,N...] (root) measures large selections instead: an NTFS image of N
// small files made by bench/make_ntfs_files.py (none deleted; --keep keeps
// it), scanned as a lost volume (every file listed), and all N recovered
// through the recover_files command of a fresh test bridge, with the request
// text exactly as the page builds it; figures: the time to the first
// FileDone on the event stream, the whole run, and the bridge's peak memory
// above what it held before the call and its high-water mark (VmHWM); beside `cp -r` of the same files from
// an ntfs-3g mount, each followed by a sync.  Both write to an ext4 file
// system of their own (an image in $TMPDIR, loop-mounted, made afresh before
// each copy): their flushes wait for their own files, not for what others
// write to the machine's disk, and clearing a million files takes no time.
// KD_BENCH_BRIDGE=PATH runs another build's test bridge in its place;
// --baseline-bridge PATH runs it beside ours in every run (the two take
// turns going first), for a before/after figure from the same window.
// --warm-only leaves out the cold runs, --peer-runs N runs the peer in the
// first N runs only (a million files take it many minutes).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "device/device_reader.h"
#include "recovery/recovery_worker.h"
#include "scan/scan_driver.h"
#include "testing/test_support.h"

namespace fs = std::filesystem;
using kd::testing::run_command;
using kd::testing::shell_quote;

namespace {

bool sh(const std::string& cmd, int timeout = 1800) {
  auto r = run_command(cmd, timeout);
  if (r.exit_code != 0) std::fprintf(stderr, "failed: %s\n%s\n", cmd.c_str(), r.output.c_str());
  return r.exit_code == 0;
}

// CPU seconds (user + system) of this process and of its waited-for children.
double cpu_seconds() {
  double t = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    t += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return t;
}

std::string load_average() {
  auto r = run_command("cut -d' ' -f1-3 /proc/loadavg", 10);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The files of `theirs` that are not in `ours` with the same bytes: at the
// same relative path (ASCII letter case aside: a FAT scan names a folder by
// its short name, which mtools keeps in capitals with a lower-case flag), or,
// for a name the deletion cut (a FAT short name loses its first letter), as
// a file of ours of that folder found by its bytes; gives (files compared,
// files missing or different).
std::pair<size_t, size_t> compare_trees(const fs::path& theirs, const fs::path& ours) {
  std::map<std::string, fs::path> mine;
  std::multimap<std::string, std::string> by_hash;  // (folder, hash) as one key, to the relative path
  for (const auto& e : fs::recursive_directory_iterator(ours)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = lower_ascii(fs::relative(e.path(), ours).string());
    mine.emplace(rel, e.path());
    by_hash.emplace(fs::path(rel).parent_path().string() + "|" + kd::testing::sha256_file_hex(e.path()), rel);
  }
  size_t compared = 0, differ = 0;
  for (const auto& e : fs::recursive_directory_iterator(theirs)) {
    if (!e.is_regular_file()) continue;
    ++compared;
    const std::string rel = fs::relative(e.path(), theirs).string();
    const auto it = mine.find(lower_ascii(rel));
    const char* why = nullptr;
    if (it == mine.end()) {
      const std::string key =
          fs::path(lower_ascii(rel)).parent_path().string() + "|" + kd::testing::sha256_file_hex(e.path());
      if (by_hash.count(key) == 0) why = "missing";
    } else if (fs::file_size(it->second) != e.file_size()) {
      why = "another size";
    } else if (kd::testing::read_file(it->second) != kd::testing::read_file(e.path())) {
      why = "other bytes";
    }
    if (why) {
      if (differ < 5) std::printf("    %s in ours: %s\n", why, rel.c_str());
      ++differ;
    }
  }
  return {compared, differ};
}

// The requests as the page sends them, for another build's recover_once.
std::string requests_json(const std::vector<kd::RecoverRequest>& files) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : files) {
    nlohmann::json o{{"source", std::string(kd::file_source_name(r.source))},
                     {"record_number", r.record_number},
                     {"name", r.name},
                     {"path", r.path},
                     {"size", r.size}};
    if (r.modified) o["modified"] = *r.modified;
    if (r.accessed) o["accessed"] = *r.accessed;
    a.push_back(std::move(o));
  }
  return kd::json_dump(a);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// An ntfs-3g mount, unmounted when it goes away.
struct Mount {
  fs::path at;
  bool mounted = false;
  ~Mount() {
    if (mounted) run_command("umount " + shell_quote(at.string()), 60);
  }
};

struct Workload {
  std::string name;     // "ntfs large", ...
  bool ntfs = false;
  fs::path live, deleted;  // the image with the files, and its copy with them deleted
  std::vector<kd::RecoverRequest> files;
  uint64_t bytes = 0;
};

// Files of the workload in src: large slices of a tar stream, or small files.
bool make_sources(const fs::path& src, bool large) {
  fs::create_directories(src);
  if (large) {
    return sh("tar cf - -C /usr/share . 2>/dev/null | head -c 1073741824 | split -b 134217728 -a 1 - " +
              shell_quote((src / "large").string()) + " && for f in " + shell_quote(src.string()) +
              "/large?; do mv \"$f\" \"$f.bin\"; done && test $(ls " + shell_quote(src.string()) + " | wc -l) = 8");
  }
  return sh("i=0; find /usr/share -type f -size +1k -size -200k 2>/dev/null | sort | head -1000 | while read -r f; do "
            "d=" + shell_quote(src.string()) + "/folder$((i % 10)); mkdir -p \"$d\"; "
            "cp \"$f\" \"$d/file $i $(basename \"$f\")\"; i=$((i+1)); done");
}

// The image with the files (live) and its copy with every file deleted.
bool make_images(Workload& w, const fs::path& dir, const fs::path& src, uint64_t image_mib) {
  const std::string live = shell_quote(w.live.string()), del = shell_quote(w.deleted.string());
  const std::string size = std::to_string(image_mib) + "M";
  if (w.ntfs) {
    const fs::path mnt = dir / "mnt-make";
    fs::create_directories(mnt);
    if (!sh("truncate -s " + size + " " + live + " && mkntfs -q -F -f " + live)) return false;
    {
      Mount m{mnt};
      if (!sh("ntfs-3g " + live + " " + shell_quote(mnt.string()))) return false;
      m.mounted = true;
      if (!sh("cp -r " + shell_quote(src.string()) + "/. " + shell_quote(mnt.string()) + "/")) return false;
    }
    if (!sh("cp " + live + " " + del)) return false;
    Mount m{mnt};
    if (!sh("ntfs-3g " + del + " " + shell_quote(mnt.string()))) return false;
    m.mounted = true;
    return sh("find " + shell_quote(mnt.string()) + " -type f -delete");
  }
  if (!sh("truncate -s " + size + " " + live + " && mkfs.fat -F 32 " + live + " >/dev/null")) return false;
  if (!sh("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + live + " " + shell_quote(src.string()) + "/* ::/")) return false;
  if (!sh("cp " + live + " " + del)) return false;
  return sh("cd " + shell_quote(src.string()) + " && find . -type f | sed 's|^\\./||' | while read -r f; do "
            "MTOOLS_SKIP_CHECK=1 mdel -i " + del + " \"::/$f\" || exit 1; done");
}

// The requests a quick scan of the deleted copy gives, as the page sends them.
bool scan_requests(Workload& w) {
  const kd::VolumeSource source{w.deleted.string(), 0, fs::file_size(w.deleted), false};
  kd::RecordingEventSink sink;
  std::thread([&] { (void)kd::run_scan(sink, source, false, kd::make_cancel_flag()); }).join();
  for (const auto& ev : sink.events()) {
    auto j = kd::json_parse(ev.payload);
    if (!j || (*j)["type"] != "EntryBatch") continue;
    for (const auto& e : (*j)["data"]) {
      if (e["is_dir"].get<bool>()) continue;
      kd::RecoverRequest r{*kd::file_source_from_name(e["source"].get<std::string>()), e["record_number"].get<uint64_t>(),
                           e["name"].get<std::string>(), e["path"].get<std::string>(), e["size"].get<uint64_t>()};
      if (!e["modified"].is_null()) r.modified = e["modified"].get<int64_t>();
      w.bytes += r.size;
      w.files.push_back(std::move(r));
    }
  }
  return !w.files.empty();
}

struct Figures {
  std::vector<double> times, cpu;
  double min() const { return *std::min_element(times.begin(), times.end()); }
  double cpu_min() const { return *std::min_element(cpu.begin(), cpu.end()); }
  double cpu_median() const {
    std::vector<double> t = cpu;
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  }
  double median() const {
    std::vector<double> t = times;
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  }
};

void print_row(const char* who, const Figures& f, const Figures& ours, uint64_t bytes) {
  std::printf("    %-34s min %7.3f s %8.1f MB/s   median %7.3f s %8.1f MB/s", who, f.min(), bytes / 1e6 / f.min(),
              f.median(), bytes / 1e6 / f.median());
  if (&f != &ours) std::printf("   ratio min %.2f median %.2f", f.min() / ours.min(), f.median() / ours.median());
  std::printf("\n    %-34s cpu min %5.2f s median %5.2f s", "", f.cpu_min(), f.cpu_median());
  if (&f != &ours) std::printf("   cpu ratio median %.2f", f.cpu_median() / ours.cpu_median());
  std::printf("\n");
}

// ---- --many: large selections through the command ---------------------------

extern "C" char** environ;

// A test bridge of its own, started fresh for each run.
struct Bridge {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
  std::string token;
  bool start(const std::string& other_build = {}) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    // KD_BENCH_BRIDGE: another build's bridge, for a before/after figure.
    const char* other = std::getenv("KD_BENCH_BRIDGE");
    std::string exe = !other_build.empty() ? other_build : other && *other ? other : KD_TESTBRIDGE_PATH;
    char* argv[] = {exe.data(), nullptr};
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    in = to[1];
    if (rc != 0) return false;
    std::string line;
    char c;
    while (read(from[0], &c, 1) == 1 && c != '\n') line += c;
    close(from[0]);
    auto hello = kd::json_parse(line);
    if (!hello) return false;
    port = (*hello)["port"].get<int>();
    token = (*hello)["token"].get<std::string>();
    return true;
  }
  // A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
  uint64_t status_kb(const char* field) const {
    auto r = run_command("grep '^" + std::string(field) + ":' /proc/" + std::to_string(pid) + "/status", 10);
    return std::strtoull(r.output.c_str() + r.output.find_first_of("0123456789"), nullptr, 10);
  }
  ~Bridge() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The request as the page's requestItem builds it: source, record_number,
// name, path, size and modified, in that order.
std::string page_request(const std::vector<kd::RecoverRequest>& files, const std::string& volume,
                         const std::string& dest) {
  std::string items;
  items.reserve(files.size() * 150);
  for (const auto& r : files) {
    items += items.empty() ? "[" : ",";
    items += "{\"source\":\"" + std::string(kd::file_source_name(r.source)) + "\",\"record_number\":" +
             std::to_string(r.record_number) + ",\"name\":" + kd::json_dump(nlohmann::json(r.name)) +
             ",\"path\":" + kd::json_dump(nlohmann::json(r.path)) + ",\"size\":" + std::to_string(r.size) +
             ",\"modified\":" + (r.modified ? std::to_string(*r.modified) : std::string("null")) + "}";
  }
  items += "]";
  return "{\"cmd\":\"recover_files\",\"args\":{\"volumePath\":" + kd::json_dump(nlohmann::json(volume)) +
         ",\"destDir\":" + kd::json_dump(nlohmann::json(dest)) + ",\"files\":" + items +
         ",\"confirmSameVolume\":false,\"lostVolume\":null}}";
}

struct ManyRun {
  double first = 0, total = 0;
  uint64_t rise_kb = 0, peak_kb = 0;
  bool ok = false;
};

// One recovery of the whole selection through a fresh bridge.
ManyRun recover_through_bridge(const std::string& body, size_t files, const std::string& bridge = {}) {
  ManyRun out;
  Bridge b;
  if (!b.start(bridge)) return out;
  std::atomic<bool> opened{false};
  std::atomic<double> first{-1};
  std::atomic<size_t> done{0};
  std::chrono::steady_clock::time_point t0;
  std::atomic<bool> t0_set{false};
  std::atomic<bool> refused{false};  // no Finished will come
  std::thread events([&] {
    httplib::Client cli("127.0.0.1", b.port);
    cli.set_read_timeout(3600, 0);
    std::string partial;
    (void)cli.Get(
        "/events", httplib::Headers{{"X-Kelvadrome-Token", b.token}},
        [&](const httplib::Response&) {
          opened = true;
          return true;
        },
        [&](const char* data, size_t n) {
          if (refused) return false;  // the stream's keep-alive lines come every second
          partial.append(data, n);
          size_t start = 0, nl;
          while ((nl = partial.find('\n', start)) != std::string::npos) {
            const std::string_view line(partial.data() + start, nl - start);
            if (line.find("\"type\":\"FileDone\"") != std::string_view::npos) {
              if (done++ == 0 && t0_set) first = seconds_since(t0);
            }
            if (line.find("\"type\":\"Finished\"") != std::string_view::npos) return false;
            start = nl + 1;
          }
          partial.erase(0, start);
          return true;
        });
  });
  while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  httplib::Client cli("127.0.0.1", b.port);
  // The page sets the read-rate limit at start; the top preset, as above.
  (void)cli.Post("/invoke", httplib::Headers{{"X-Kelvadrome-Token", b.token}},
                 R"({"cmd":"set_scan_speed_limit","args":{"mbPerSec":2048}})", "application/json");
  const uint64_t before = b.status_kb("VmRSS");
  cli.set_read_timeout(7200, 0);
  cli.set_write_timeout(600, 0);
  t0 = std::chrono::steady_clock::now();
  t0_set = true;
  // Sent from the text where it lies: the client's Post with a string copies
  // the body into a buffer of its own before the first byte goes out, and at
  // a million files (138 MB) that copy alone took 0.4 s, all of it timed as ours.
  auto res = cli.Post("/invoke", httplib::Headers{{"X-Kelvadrome-Token", b.token}}, body.size(),
                      [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                        return sink.write(body.data() + offset, length);
                      },
                      "application/json");
  out.total = seconds_since(t0);
  out.peak_kb = b.status_kb("VmHWM");
  out.rise_kb = out.peak_kb - before;
  out.ok = res && res->status == 200 && res->body.find("{\"ok\":" + std::to_string(files) + "}") == 0;
  if (!res || res->status != 200 || res->body.find("{\"ok\":") != 0) refused = true;
  events.join();
  out.first = first;
  if (!out.ok) std::fprintf(stderr, "recover_files: %s\n", res ? res->body.substr(0, 300).c_str() : "no answer");
  return out;
}

struct ManyOptions {
  std::string baseline_bridge;  // another build's test bridge, timed beside ours
  bool warm_only = false;
  int peer_runs = 1 << 30;  // the peer in the first N runs only
};

Figures of(const std::vector<double>& v) {
  Figures f;
  f.times = v;
  f.cpu = v;
  return f;
}

int run_many(const std::vector<size_t>& sizes, int runs, const std::string& keep, const ManyOptions& opt) {
  if (!kd::testing::is_root()) {
    std::fprintf(stderr, "--many needs root (FUSE, loop devices)\n");
    return 1;
  }
  kd::testing::TempDir dir;
  const fs::path images = keep.empty() ? dir.path() : fs::path(keep);
  fs::create_directories(images);
  for (const size_t n : sizes) {
    const fs::path image = images / ("ntfs-" + std::to_string(n) + "-files.img");
    if (!fs::exists(image)) {
      std::printf("making an NTFS image of %zu files...\n", n);
      std::fflush(stdout);
      const std::string size = std::to_string(std::max<size_t>(2, (n * 1500 >> 30) + 2)) + "G";
      if (!sh("python3 " + shell_quote(std::string(KD_SOURCE_DIR) + "/bench/make_ntfs_files.py") + " " +
                  shell_quote(image.string()) + " " + std::to_string(n) + " " + size + " keep",
              36000)) {
        return 1;
      }
    }
    auto loop = run_command("losetup -f --show -r " + shell_quote(image.string()), 30);
    if (loop.exit_code != 0) return 1;
    const std::string device = loop.output.substr(0, loop.output.find('\n'));
    struct Detach {
      std::string d;
      ~Detach() { run_command("losetup -d " + shell_quote(d), 30); }
    } detach{device};
    // Every file, as the review lists a lost volume's files.
    std::vector<kd::RecoverRequest> files;
    {
      kd::RecordingEventSink sink;
      const kd::VolumeSource source{device, 0, fs::file_size(image), false};
      std::thread([&] { (void)kd::run_scan(sink, source, false, kd::make_cancel_flag(), true); }).join();
      for (const auto& ev : sink.events()) {
        auto j = kd::json_parse(ev.payload);
        if (!j || (*j)["type"] != "EntryBatch") continue;
        for (const auto& e : (*j)["data"]) {
          if (e["is_dir"].get<bool>()) continue;
          kd::RecoverRequest r{*kd::file_source_from_name(e["source"].get<std::string>()),
                               e["record_number"].get<uint64_t>(), e["name"].get<std::string>(),
                               e["path"].get<std::string>(), e["size"].get<uint64_t>()};
          if (!e["modified"].is_null()) r.modified = e["modified"].get<int64_t>();
          files.push_back(std::move(r));
        }
      }
    }
    // The destination file system: 8 GiB, an inode for each 4 KiB.
    const fs::path dest_img = dir / "dest.img", dest_mnt = dir / "dest";
    fs::create_directories(dest_mnt);
    struct Unmount {
      fs::path m;
      ~Unmount() { run_command("umount " + shell_quote(m.string()) + " 2>/dev/null", 60); }
    } unmount_dest{dest_mnt};
    const auto fresh_destination = [&] {
      run_command("umount " + shell_quote(dest_mnt.string()) + " 2>/dev/null", 60);
      return sh("truncate -s 8G " + shell_quote(dest_img.string()) + " && mkfs.ext4 -q -F -i 4096 -E "
                "lazy_itable_init=0,lazy_journal_init=0 " + shell_quote(dest_img.string()) + " && mount -o loop " +
                shell_quote(dest_img.string()) + " " + shell_quote(dest_mnt.string()));
    };
    const fs::path out = dest_mnt / "out";
    const std::string body = page_request(files, device, out.string());
    std::printf("\n%zu small files (%zu listed), request %.1f MB (load average %s)\n", n, files.size(), body.size() / 1e6,
                load_average().c_str());
    std::fflush(stdout);
    Mount mnt{dir / "mnt"};
    fs::create_directories(mnt.at);
    if (!sh("ntfs-3g -o ro " + shell_quote(image.string()) + " " + shell_quote(mnt.at.string()))) return 1;
    mnt.mounted = true;
    for (const bool cold : {false, true}) {
      if (cold && opt.warm_only) continue;
      // Ours, then (with --baseline-bridge) the other build's, taking turns going first.
      struct Row {
        std::string bridge;
        std::vector<double> first, total;
        std::vector<uint64_t> rise, peak;
      };
      std::vector<Row> rows{{}};
      if (!opt.baseline_bridge.empty()) rows.push_back({opt.baseline_bridge, {}, {}, {}, {}});
      std::vector<double> peer;
      const auto prepare = [&] {
        sh("sync");
        sh(cold ? "echo 3 > /proc/sys/vm/drop_caches" : "cat " + shell_quote(image.string()) + " > /dev/null");
      };
      for (int run = 0; run < runs; ++run) {
        for (size_t k = 0; k < rows.size(); ++k) {
          Row& row = rows[(k + static_cast<size_t>(run)) % rows.size()];
          if (!fresh_destination()) return 1;
          prepare();
          const ManyRun r = recover_through_bridge(body, files.size(), row.bridge);
          if (!r.ok) return 1;
          row.first.push_back(r.first);
          std::fprintf(stderr, "[run] %s first %.3f total %.3f peak %.1f MB\n", row.bridge.empty() ? "ours" : "base", r.first, r.total, r.peak_kb / 1024.0);
          row.total.push_back(r.total);
          row.rise.push_back(r.rise_kb);
          row.peak.push_back(r.peak_kb);
        }
        if (run >= opt.peer_runs) continue;
        if (!fresh_destination()) return 1;
        prepare();
        fs::create_directories(out);
        const auto t0 = std::chrono::steady_clock::now();
        if (!sh("cp -r " + shell_quote(mnt.at.string()) + "/. " + shell_quote(out.string()) + "/ && sync", 36000)) return 1;
        peer.push_back(seconds_since(t0));
      }
      std::printf("  %s (%d runs, the peer %zu):\n", cold ? "cold" : "warm", runs, peer.size());
      const Figures p = of(peer);
      for (Row& row : rows) {
        std::sort(row.rise.begin(), row.rise.end());
        std::sort(row.peak.begin(), row.peak.end());
        const Figures f = of(row.first), t = of(row.total);
        if (rows.size() > 1) std::printf("   %s\n", row.bridge.empty() ? "this build" : ("baseline " + row.bridge).c_str());
        std::printf("    first file done            min %7.3f s  median %7.3f s\n", f.min(), f.median());
        std::printf("    whole recovery + flush     min %7.3f s  median %7.3f s  (%.0f files/s)\n", t.min(), t.median(),
                    files.size() / t.median());
        std::printf("    bridge peak memory above its start: min %.1f MB, median %.1f MB (%.0f bytes a file; the "
                    "request text %.0f bytes a file)\n",
                    row.rise.front() / 1024.0, row.rise[row.rise.size() / 2] / 1024.0,
                    row.rise[row.rise.size() / 2] * 1024.0 / files.size(), static_cast<double>(body.size()) / files.size());
        std::printf("    bridge peak memory (VmHWM):  min %.1f MB, median %.1f MB\n", row.peak.front() / 1024.0,
                    row.peak[row.peak.size() / 2] / 1024.0);
        if (!peer.empty()) {
          std::printf("    cp -r from ntfs-3g + sync  min %7.3f s  median %7.3f s   ratio min %.2f median %.2f\n", p.min(),
                      p.median(), p.min() / t.min(), p.median() / t.median());
        }
      }
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string only_fs;
  bool large = true, small = true, with_tsk = true;
  std::string keep, baseline;
  std::vector<size_t> many;
  ManyOptions many_opt;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only_fs = argv[++i];
    else if (!std::strcmp(argv[i], "--only-large")) small = false;
    else if (!std::strcmp(argv[i], "--only-small")) large = false;
    else if (!std::strcmp(argv[i], "--no-tsk")) with_tsk = false;
    else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
    else if (!std::strcmp(argv[i], "--baseline") && i + 1 < argc) baseline = argv[++i];
    else if (!std::strcmp(argv[i], "--baseline-bridge") && i + 1 < argc) many_opt.baseline_bridge = argv[++i];
    else if (!std::strcmp(argv[i], "--warm-only")) many_opt.warm_only = true;
    else if (!std::strcmp(argv[i], "--peer-runs") && i + 1 < argc) many_opt.peer_runs = std::max(0, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--many") && i + 1 < argc) {
      for (std::string_view s(argv[++i]); !s.empty();) {
        const size_t comma = std::min(s.find(','), s.size());
        many.push_back(std::strtoull(std::string(s.substr(0, comma)).c_str(), nullptr, 10));
        s.remove_prefix(std::min(comma + 1, s.size()));
      }
    }
  }
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  if (!many.empty()) return run_many(many, runs, keep, many_opt);
  for (const char* tool : {"mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "tsk_recover"}) {
    if (!kd::testing::have_tool(tool)) {
      std::fprintf(stderr, "needs %s\n", tool);
      return 1;
    }
  }
  const bool root = kd::testing::is_root();
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  kd::testing::TempDir dir;
  const fs::path images = keep.empty() ? dir.path() : fs::path(keep);
  if (!keep.empty()) fs::create_directories(images);
  std::printf("load average at the start: %s\n", load_average().c_str());

  std::vector<Workload> loads;
  for (const bool is_large : {true, false}) {
    if ((is_large && !large) || (!is_large && !small)) continue;
    const fs::path src = dir / (is_large ? "src-large" : "src-small");
    bool sources_made = false;
    for (const bool ntfs : {true, false}) {
      if (!only_fs.empty() && only_fs != (ntfs ? "ntfs" : "fat32")) continue;
      Workload w;
      w.ntfs = ntfs;
      w.name = std::string(ntfs ? "NTFS" : "FAT32") + (is_large ? ", 8 x 128 MiB" : ", 1000 small files");
      const std::string tag = std::string(ntfs ? "ntfs" : "fat") + (is_large ? "-large" : "-small");
      w.live = images / (tag + ".img");
      w.deleted = images / (tag + "-deleted.img");
      const fs::path made = images / (tag + ".made");
      if (!fs::exists(made)) {
        if (!sources_made) {
          std::printf("making the %s files...\n", is_large ? "large" : "small");
          std::fflush(stdout);
          if (!make_sources(src, is_large)) return 1;
          sources_made = true;
        }
        std::printf("making the %s images...\n", w.name.c_str());
        std::fflush(stdout);
        if (!make_images(w, dir.path(), src, is_large ? 1300 : 400)) return 1;
        if (!keep.empty()) kd::testing::write_file(made, std::string("made\n"));
      }
      if (!scan_requests(w)) {
        std::fprintf(stderr, "%s: the scan listed no files\n", w.name.c_str());
        return 1;
      }
      loads.push_back(std::move(w));
    }
    fs::remove_all(src);
  }

  for (const Workload& w : loads) {
    std::printf("\n%s: %zu files, %.1f MB (load average %s)\n", w.name.c_str(), w.files.size(), w.bytes / 1e6,
                load_average().c_str());
    const fs::path requests = w.deleted.string() + ".requests.json";
    kd::testing::write_file(requests, requests_json(w.files));
    Mount mnt{dir / "mnt"};
    if (w.ntfs) {
      fs::create_directories(mnt.at);
      if (!sh("ntfs-3g -o ro " + shell_quote(w.live.string()) + " " + shell_quote(mnt.at.string()))) return 1;
      mnt.mounted = true;
    }
    for (const bool cold : {false, true}) {
      if (cold && !root) {
        std::printf("  cold: skipped (needs root to drop the page cache)\n");
        continue;
      }
      const auto prepare = [&] {
        sh("sync");
        if (cold) {
          sh("echo 3 > /proc/sys/vm/drop_caches");
        } else {
          sh("cat " + shell_quote(w.live.string()) + " " + shell_quote(w.deleted.string()) + " > /dev/null");
        }
      };
      Figures ours, normal, copy, tsk, base;
      size_t tsk_files = 0;
      std::pair<size_t, size_t> same{0, 0};
      bool compared = false;
      for (int run = 0; run < runs; ++run) {
        const fs::path out = dir / "out";
        const fs::path ours_kept = dir / "ours-kept";
        // The other build's worker, through its recover_once.
        const auto run_baseline = [&]() -> bool {
          if (baseline.empty()) return true;
          prepare();
          const double c0 = cpu_seconds();
          auto r = run_command(shell_quote(baseline) + " " + shell_quote(w.deleted.string()) + " " +
                                   shell_quote(out.string()) + " " + shell_quote(requests.string()),
                               3600);
          const double c = cpu_seconds() - c0;
          double secs = 0, cpu = 0;
          unsigned got = 0;
          if (r.exit_code != 0 || std::sscanf(r.output.c_str(), "%lf %lf %u", &secs, &cpu, &got) != 3 ||
              got != w.files.size()) {
            std::fprintf(stderr, "baseline failed: %s\n", r.output.c_str());
            return false;
          }
          base.times.push_back(secs);
          base.cpu.push_back(std::min(cpu, c));
          fs::remove_all(out);
          return true;
        };
        if (run % 2 == 1 && !run_baseline()) return 1;
        // Ours.
        prepare();
        {
          const kd::VolumeSource source{w.deleted.string(), 0, fs::file_size(w.deleted), false};
          kd::RecordingEventSink sink;
          std::ostringstream diag;
          kd::Expected<uint32_t, std::string> n = kd::unexpected(std::string());
          const double c0 = cpu_seconds();
          const auto t0 = std::chrono::steady_clock::now();
          std::thread([&] { n = kd::recover_files_worker(sink, source, out.string(), w.files, kd::make_cancel_flag(), diag); })
              .join();
          ours.times.push_back(seconds_since(t0));
          ours.cpu.push_back(cpu_seconds() - c0);
          if (!n || *n != w.files.size()) {
            std::fprintf(stderr, "recovery failed: %s\n", n ? (std::to_string(*n) + " files recovered").c_str() : n.error().c_str());
            return 1;
          }
        }
        if (!compared) {
          fs::remove_all(ours_kept);
          fs::rename(out, ours_kept);
        }
        fs::remove_all(out);
        if (run % 2 == 0 && !run_baseline()) return 1;
        // The same worker at normal priority: what the code does on a busy
        // machine where a nice 10 thread gets a small share of the CPU.
        prepare();
        {
          auto device = kd::open_device_reader(w.deleted.string(), fs::file_size(w.deleted), 0);
          if (!device) return 1;
          kd::RecordingEventSink sink;
          std::ostringstream diag;
          kd::Expected<uint32_t, std::string> n = kd::unexpected(std::string());
          const double c0 = cpu_seconds();
          const auto t0 = std::chrono::steady_clock::now();
          std::thread([&] { n = kd::recover_files_from(sink, *device, out.string(), w.files, kd::make_cancel_flag(), diag); })
              .join();
          normal.times.push_back(seconds_since(t0));
          normal.cpu.push_back(cpu_seconds() - c0);
          if (!n || *n != w.files.size()) return 1;
        }
        fs::remove_all(out);
        // cp from the mount, or mcopy.
        prepare();
        {
          fs::create_directories(out);
          const std::string cmd = w.ntfs ? "cp -r " + shell_quote(mnt.at.string()) + "/. " + shell_quote(out.string()) + "/"
                                         : "MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + shell_quote(w.live.string()) +
                                               " '::/*' " + shell_quote(out.string()) + "/";
          const double c0 = cpu_seconds();
          const auto t0 = std::chrono::steady_clock::now();
          if (!sh(cmd + " && sync")) return 1;
          copy.times.push_back(seconds_since(t0));
          copy.cpu.push_back(cpu_seconds() - c0);
        }
        if (!compared) {
          same = compare_trees(out, ours_kept);
          compared = true;
          fs::remove_all(ours_kept);
        }
        fs::remove_all(out);
        // tsk_recover of the deleted files.
        if (with_tsk) {
          prepare();
          fs::create_directories(out);
          const double c0 = cpu_seconds();
          const auto t0 = std::chrono::steady_clock::now();
          if (!sh("tsk_recover " + shell_quote(w.deleted.string()) + " " + shell_quote(out.string()) + " >/dev/null && sync"))
            return 1;
          tsk.times.push_back(seconds_since(t0));
          tsk.cpu.push_back(cpu_seconds() - c0);
          tsk_files = 0;
          for (const auto& e : fs::recursive_directory_iterator(out)) tsk_files += e.is_regular_file();
        }
        fs::remove_all(out);
      }
      std::printf("  %s (%d runs):\n", cold ? "cold" : "warm", runs);
      print_row("Kelvadrome recovery worker", ours, ours, w.bytes);
      print_row("  the same at normal priority", normal, ours, w.bytes);
      if (!baseline.empty()) print_row("baseline build (recover_once)", base, ours, w.bytes);
      print_row(w.ntfs ? "cp -r from an ntfs-3g mount + sync" : "mcopy -s + sync", copy, ours, w.bytes);
      if (with_tsk) {
        print_row("tsk_recover (deleted) + sync", tsk, ours, w.bytes);
        std::printf("    (tsk_recover wrote %zu files)\n", tsk_files);
      }
      std::printf("    the peer's copy from the live image: %zu files, %zu of them missing or different in ours\n",
                  same.first, same.second);
      std::printf("    load average after: %s\n", load_average().c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
