#include "fat/fat_scan.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <span>

#include "fat/fat_directory.h"
#include "fat/fat_file.h"
#include "fat/fat_orphan_collector.h"
#include "fat/fat_orphans.h"
#include "found/directory_walk.h"
#include "found/scan_entry.h"

namespace kd {
namespace {

constexpr uint8_t kFolderScore = 60;
constexpr uint8_t kFileScore = 65;
// Entries of an orphan cluster tied to the folder it continues, and of one
// that could not be tied (listed under <orphaned>).
constexpr uint8_t kTiedFolderScore = 55;
constexpr uint8_t kTiedFileScore = 60;
constexpr uint8_t kOrphanedFolderScore = 45;
constexpr uint8_t kOrphanedFileScore = 50;
// A search of the free clusters of at least this many bytes is a step of its own.
constexpr uint64_t kOrphanProgressEvery = 64u << 20;
// An open folder looks at most this many orphan runs past its last cluster
// for one that can continue it.
constexpr int kMaxTieTries = 64;

// True when the bytes of a directory read so far contain its end marker in
// the piece that starts at from.
bool has_end_marker(const std::vector<uint8_t>& bytes, size_t from) {
  for (size_t pos = from; pos + 32 <= bytes.size(); pos += 32) {
    if (fat_dir_end_marker(bytes.data() + pos)) return true;
  }
  return false;
}

// A deleted folder whose directory was read to the end of a full cluster
// without an end marker: its next cluster is one of the orphans.
struct OpenFolder {
  uint32_t folder = 0;        // index in the tree
  uint32_t last_cluster = 0;  // the last cluster known to be the folder's
  uint64_t data_end = 0;      // past the last data cluster of the files it lists (0: unknown)
  std::vector<uint8_t> tail;  // long-name parts at its end that a short entry has not followed yet
  uint32_t version = 0;       // counts the runs tied to it
};

// A run proposed to continue an open folder; smaller is better.
struct Offer {
  uint64_t gap = 0;
  bool by_clusters = false;  // the gap counts clusters of directory, not of data
  size_t slot = 0;           // the folder, in the list of open folders
  size_t run = 0;
  uint32_t version = 0;      // of the folder when proposed
  bool operator<(const Offer& o) const {
    if (by_clusters != o.by_clusters) return !by_clusters;
    if (gap != o.gap) return gap < o.gap;
    return slot < o.slot;
  }
  bool operator>(const Offer& o) const { return o < *this; }
};

// The data clusters an orphan run's entries point at: where its first
// listed entry's data start, and past the end of the last of all.
struct RunExtent {
  uint64_t data_start = 0;
  uint64_t data_end = 0;
};

// Where a deleted file's bytes lie: read back as consecutive clusters from
// its first one, they are one run, when they fit in the data area.
std::optional<uint64_t> deleted_file_start(const FatParams& p, const FatDirEntry& e) {
  if (!e.deleted || e.is_dir || e.size == 0 || !p.is_data_cluster(e.first_cluster)) return std::nullopt;
  const uint64_t start = fat_cluster_offset(p, e.first_cluster);
  const uint64_t data_end = fat_cluster_offset(p, p.max_cluster()) + p.cluster_size();
  if (start >= data_end || e.size > data_end - start) return std::nullopt;
  return start;
}

// A FAT directory entry as the walk reports it.
WalkEntry walk_entry(const FatParams& p, FatDirEntry& e) {
  const std::optional<uint64_t> data_start = deleted_file_start(p, e);
  return WalkEntry{
      .modified = e.modified,
      .name = std::move(e.name),
      .size = e.size,
      .record_number = e.deleted || e.is_dir ? uint64_t{e.first_cluster} : (e.first_cluster | kFatChainFlag),
      .first_cluster = e.first_cluster,
      .score = e.is_dir ? kFolderScore : kFileScore,
      .is_dir = e.is_dir,
      .deleted = e.deleted,
      .first_letter_unknown = e.first_letter_unknown,
      .data_start = data_start,
  };
}

// The walk's adapter, and after the walk the orphan pass, which ties the
// later clusters of deleted folders to the folders they continue.
class FatWalk final : public DirectoryDecoder {
 public:
  FatWalk(EventSink& sink, const FatParams& p, const CancelFlag& cancel, const FatScanOptions& options)
      : sink_(sink), p_(p), cancel_(cancel), orphan_pass_(options.orphan_pass),
        walk_(sink, p.volume_bytes(), p.root_cluster, FileSource::FatDirectory, cancel, options.include_existing,
              *this) {}

  uint64_t run() {
    walk_.walk();
    if (orphan_pass_ && !walk_.cancelled()) {
      FatOrphanCollector collector(p_, read_, cancel_);
      search(collector, cancel_, collector.bytes_to_read() >= kOrphanProgressEvery);
      walk_orphans(false);
    }
    return walk_.finish();
  }

  // A deep scan's walk before the carving pass, which is left the orphan
  // pass's reading: the files reported; true in *orphans_next when the
  // orphan pass is to follow (not cancelled, not turned off).
  uint64_t run_before_carve(bool* orphans_next) {
    walk_.walk();
    *orphans_next = orphan_pass_ && !walk_.cancelled();
    return walk_.finish();
  }
  // The files listed from now on in one run from a known first byte.
  void keep_listed() { walk_.keep_listed(); }
  ListedExtents take_listed() { return walk_.take_listed(); }

  // After the carving pass: the clusters it did not show the collector are
  // read (after a stop, most of the data area: the search goes on past the
  // stop, as its own step when it is long, so that a stopped scan keeps
  // what the file-system pass finds), then the runs are tied and walked as
  // run() does, inside the deep-scan phase's end.  Gives the files reported
  // since run_before_carve.
  uint64_t finish_after_carve(FatOrphanCollector& collector) {
    const uint64_t before = walk_.progress().files();
    walk_.stop_on(never_);
    search(collector, never_, collector.bytes_to_read() >= kOrphanProgressEvery);
    walk_orphans(true);
    return walk_.finish() - before;
  }
  const ClusterSet& read_clusters() const { return read_; }

  IoResult<std::vector<uint8_t>> read_directory(uint32_t, uint32_t first_cluster) override {
    last_ = 0;
    return read_fat_directory(p_, first_cluster, &read_, &last_);
  }

  void directory_read(uint32_t folder, bool live, const std::vector<uint8_t>& bytes) override {
    if (!live) note_if_open(folder, bytes, last_);
  }

  void decode(std::span<const uint8_t> bytes, std::vector<WalkEntry>& out) override {
    for (FatDirEntry& e : walk_fat_directory(bytes)) {
      if (e.name == "." || e.name == "..") continue;
      out.push_back(walk_entry(p_, e));
    }
  }

 private:
  void note_if_open(uint32_t dir, const std::vector<uint8_t>& bytes, uint32_t last) {
    const uint64_t cs = p_.cluster_size();
    if (last < 2 || bytes.empty() || bytes.size() % cs != 0 || bytes.size() >= kMaxFatDirectoryBytes) return;
    const FatDirClusterShape shape = fat_dir_tail(bytes);
    if (shape.has_end) return;
    OpenFolder f{dir, last, extent_of(bytes, false).data_end, {}, 0};
    const size_t tail = size_t{shape.tail_parts} * 32;
    f.tail.assign(bytes.end() - static_cast<ptrdiff_t>(std::min(tail, bytes.size())), bytes.end());
    newly_open_.push_back(open_list_.size());
    open_list_.push_back(std::move(f));
  }

  // Walks the folders the orphan runs name and ties the runs to the open
  // folders until none is left; with list_if_cancelled a cancel only stops
  // the walking.
  void walk_orphans(bool list_if_cancelled) {
    for (;;) {
      walk_.walk();
      if (walk_.cancelled() && !list_if_cancelled) break;
      if (tie_open_folders()) continue;
      if (unassigned_.empty()) break;
      list_orphaned(unassigned_.begin()->second);
      unassigned_.erase(unassigned_.begin());
    }
  }

  // The search of the free clusters for the later clusters of deleted
  // folders; with announce, as a phase of its own (Started
  // kFatClusterSearchPhase with the bytes to read, then Progress with the
  // bytes read).  The entries found so far are sent first: the search finds
  // none until it ends.  The walk sends no Progress after it (its bytes are
  // the walk's estimate, not the search's).
  void search(FatOrphanCollector& collector, const CancelFlag& stop, bool announce) {
    walk_.flush();
    walk_.progress().mute();
    std::function<void(uint64_t, uint64_t)> progress;
    std::chrono::steady_clock::time_point start;
    if (announce) {
      emit_scan_event(sink_, ScanStarted{std::string(kFatClusterSearchPhase), collector.bytes_to_read()});
      start = std::chrono::steady_clock::now();
      progress = [this, &start](uint64_t done, uint64_t) {
        emit_scan_event(sink_, ScanProgress{done, walk_.progress().files(), scan_mb_per_sec(done, start)});
      };
    }
    set_runs(collector.take_runs(stop, progress));
  }

  void set_runs(std::vector<FatOrphanRun> runs) {
    runs_ = std::move(runs);
    extents_.reserve(runs_.size());
    for (size_t i = 0; i < runs_.size(); ++i) {
      unassigned_.emplace(runs_[i].first, i);
      const size_t cs = static_cast<size_t>(p_.cluster_size());
      RunExtent ext{extent_of(std::span<const uint8_t>(runs_[i].bytes).first(cs), true).data_start,
                    extent_of(runs_[i].bytes, false).data_end};
      extents_.push_back(ext);
    }
  }

  // The best orphan run to continue an open folder: one that can follow
  // its last cluster (a name cut at the cluster's end goes on there), found
  // past its last cluster, and of those the one whose first listed file's
  // data start nearest after the data of the files the folder lists so far:
  // a file system allocates forward, so a folder's next cluster lists the
  // files written after its last ones.  Runs that list no data compete by
  // nearness of their clusters, after those that do.
  std::optional<Offer> best_offer(size_t slot) const {
    const OpenFolder& f = open_list_[slot];
    const size_t cs = static_cast<size_t>(p_.cluster_size());
    std::optional<Offer> best;
    int tries = 0;
    for (auto it = unassigned_.upper_bound(f.last_cluster); it != unassigned_.end() && tries < kMaxTieTries;
         ++it, ++tries) {
      const FatOrphanRun& run = runs_[it->second];
      const RunExtent& ext = extents_[it->second];
      const bool by_data = f.data_end != 0 && ext.data_start != 0;
      if (by_data && ext.data_start < f.data_end) continue;  // written before the folder's last files
      Offer o{by_data ? ext.data_start - f.data_end : uint64_t{run.first} - f.last_cluster, !by_data, slot,
              it->second, f.version};
      if (best && !(o < *best)) continue;
      if (!fat_dir_continues(f.tail, std::span<const uint8_t>(run.bytes).first(cs), p_.max_cluster(),
                             p_.volume_bytes())) {
        continue;
      }
      best = o;
    }
    return best;
  }

  // Ties orphan runs to the open folders, the closest fit of all first, so
  // folders that grew interleaved are told apart.  True when any was tied.
  bool tie_open_folders() {
    for (size_t slot : newly_open_) {
      if (auto o = best_offer(slot)) offers_.push(*o);
    }
    newly_open_.clear();
    bool tied = false;
    while (!offers_.empty()) {
      const Offer o = offers_.top();
      offers_.pop();
      OpenFolder& f = open_list_[o.slot];
      if (o.version != f.version) continue;
      auto it = unassigned_.find(runs_[o.run].first);
      if (it == unassigned_.end() || it->second != o.run) {
        if (auto again = best_offer(o.slot)) offers_.push(*again);
        continue;
      }
      unassigned_.erase(it);
      ++f.version;
      const FatOrphanRun& run = runs_[o.run];
      std::vector<uint8_t> bytes = std::move(f.tail);
      const size_t skip = bytes.size();
      bytes.insert(bytes.end(), run.bytes.begin(), run.bytes.end());
      report_run(f.folder, bytes, skip, kTiedFileScore, kTiedFolderScore);
      tied = true;
      f.tail.clear();
      if (!run.last.has_end) {
        f.last_cluster = run.last_cluster();
        f.data_end = std::max(f.data_end, extents_[o.run].data_end);
        f.tail.assign(run.bytes.end() - run.last.tail_parts * 32, run.bytes.end());
        if (auto again = best_offer(o.slot)) offers_.push(*again);
      }
    }
    return tied;
  }

  // Where the data of the files a directory lists begin and end, in clusters
  // (0: no file or folder with a first cluster).
  RunExtent extent_of(std::span<const uint8_t> bytes, bool first_only) const {
    RunExtent ext;
    const uint64_t cs = p_.cluster_size();
    for (const FatDirEntry& e : walk_fat_directory(bytes)) {
      if (e.first_cluster < 2 || e.first_cluster > p_.max_cluster() || e.name == "." || e.name == "..") continue;
      if (ext.data_start == 0 || e.first_cluster < ext.data_start) ext.data_start = e.first_cluster;
      const uint64_t clusters = e.is_dir ? 1 : std::max<uint64_t>(1, (uint64_t{e.size} + cs - 1) / cs);
      ext.data_end = std::max(ext.data_end, e.first_cluster + clusters);
      if (first_only) break;
    }
    return ext;
  }

  void list_orphaned(size_t run_index) {
    if (orphaned_root_ == FolderTree::kNoParent) orphaned_root_ = walk_.add_folder(0, "<orphaned>", 0, false);
    if (orphaned_root_ == FolderTree::kNoParent) return;
    const FatOrphanRun& run = runs_[run_index];
    const uint32_t folder =
        walk_.add_folder(orphaned_root_, "cluster " + std::to_string(run.first), run.first, false);
    if (folder == FolderTree::kNoParent) return;
    report_run(folder, run.bytes, 0, kOrphanedFileScore, kOrphanedFolderScore);
  }

  // Reports the deleted entries of bytes whose short entry lies at skip or
  // after, under folder, and puts the deleted folders they name on the work
  // list.
  void report_run(uint32_t folder, const std::vector<uint8_t>& bytes, size_t skip, uint8_t file_score,
                  uint8_t folder_score) {
    const std::string parent_path = walk_.tree().path(folder);
    for (FatDirEntry& e : walk_fat_directory(bytes)) {
      if (e.offset < skip || !e.deleted || e.name.empty()) continue;
      if (!e.is_dir && (e.size == 0 || e.first_cluster < 2)) continue;
      WalkEntry w = walk_entry(p_, e);
      if (w.is_dir && w.first_cluster >= 2 && !walk_.walked(w.first_cluster)) walk_.add_subfolder(folder, w, false);
      walk_.report(w, parent_path, w.is_dir ? folder_score : file_score);
    }
  }

  EventSink& sink_;
  const FatParams& p_;
  const CancelFlag& cancel_;
  const CancelFlag never_ = make_cancel_flag();  // for the steps a stop does not end
  bool orphan_pass_;
  DirectoryWalk walk_;
  ClusterSet read_;    // every cluster the walk read
  uint32_t last_ = 0;  // the last cluster of the directory read last
  std::vector<OpenFolder> open_list_;
  std::vector<size_t> newly_open_;  // slots in open_list_ not offered a run yet
  std::priority_queue<Offer, std::vector<Offer>, std::greater<>> offers_;
  std::vector<FatOrphanRun> runs_;
  std::vector<RunExtent> extents_;  // per run
  std::map<uint32_t, size_t> unassigned_;  // first cluster -> index in runs_
  uint32_t orphaned_root_ = FolderTree::kNoParent;
};

}  // namespace

IoResult<std::vector<uint8_t>> read_fat_directory(const FatParams& p, uint32_t first_cluster,
                                                  ClusterSet* read_clusters, uint32_t* last_cluster) {
  std::vector<uint8_t> out;
  if (first_cluster == 0 && p.fat_type != FatType::Fat32) {
    out.resize(static_cast<size_t>(std::min<uint64_t>(p.root_dir_bytes(), kMaxFatDirectoryBytes)));
    KD_TRY(p.reader->read_exact_at(p.root_dir_offset(), out));
    return out;
  }
  const uint64_t cluster_bytes = p.cluster_size();
  ClusterSet chain;
  uint32_t c = first_cluster;
  while (p.is_data_cluster(c) && out.size() < kMaxFatDirectoryBytes) {
    if (!chain.insert(c) || chain.size() > kMaxChainClusters) break;
    const size_t from = out.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(cluster_bytes, kMaxFatDirectoryBytes - from));
    out.resize(from + n);
    KD_TRY(p.reader->read_exact_at(fat_cluster_offset(p, c), std::span<uint8_t>(out).subspan(from)));
    if (read_clusters) read_clusters->insert(c);
    if (last_cluster) *last_cluster = c;
    if (has_end_marker(out, from)) break;
    KD_TRY_ASSIGN(c, fat_entry(p, c));
  }
  return out;
}

uint64_t scan_fat_volume(EventSink& sink, const FatParams& p, const CancelFlag& cancel,
                         const FatScanOptions& options) {
  FatWalk walk(sink, p, cancel, options);
  return walk.run();
}

namespace {

// The orphan pass of a deep scan, fed by the carving pass's reads, and the
// walk that goes on from what it finds.
class FatOrphansAfterCarve final : public DeepScanCompanion {
 public:
  FatOrphansAfterCarve(std::unique_ptr<FatWalk> walk, const FatParams& p, const CancelFlag& cancel)
      : walk_(std::move(walk)), collector_(p, walk_->read_clusters(), cancel) {}

  void observe(uint64_t offset, std::span<const uint8_t> bytes) override { collector_.observe(offset, bytes); }
  uint64_t finish() override { return walk_->finish_after_carve(collector_); }
  ListedExtents take_listed() override { return walk_->take_listed(); }

 private:
  std::unique_ptr<FatWalk> walk_;
  FatOrphanCollector collector_;
};

}  // namespace

ScanPassesResult scan_fat_volume_for_deep_scan(EventSink& sink, const FatParams& p, const CancelFlag& cancel,
                                               const FatScanOptions& options) {
  auto walk = std::make_unique<FatWalk>(sink, p, cancel, options);
  walk->keep_listed();
  bool orphans_next = false;
  ScanPassesResult out;
  out.files = walk->run_before_carve(&orphans_next);
  out.listed = walk->take_listed();
  if (orphans_next) out.deep_scan = std::make_unique<FatOrphansAfterCarve>(std::move(walk), p, cancel);
  return out;
}

}  // namespace kd
