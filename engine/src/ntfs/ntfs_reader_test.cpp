// The reader against images made by mkntfs and ntfs-3g, with sleuthkit's
// icat as the oracle for file contents, and against damaged copies.
#include <gtest/gtest.h>

#include <map>

#include "device/device_reader.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs/stream_content.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "ntfs/volume.h"

namespace kd::ntfs {
namespace {

using kd::testing::fls_entries;
using kd::testing::icat_bytes;

struct Opened {
  CachedDeviceReader reader;
  NtfsVolume volume;
};

Opened open_image(const std::filesystem::path& p) {
  const uint64_t len = std::filesystem::file_size(p);
  auto reader = open_device_reader(p.string(), len, 0);
  EXPECT_TRUE(reader.has_value());
  auto volume = open_ntfs_volume(*reader);
  EXPECT_TRUE(volume.has_value()) << (volume ? "" : volume.error().text());
  return Opened{std::move(*reader), std::move(*volume)};
}

// The content of the stream `name` of record n, read in pieces of `piece`
// bytes: what was read, and the error that stopped the reading.
struct StreamRead {
  std::vector<uint8_t> bytes;
  std::optional<NtfsError> error;
};

StreamRead read_stream(Opened& o, uint64_t n, std::u16string_view name, size_t piece) {
  StreamRead out;
  auto rec = o.volume.read_record(o.reader, n);
  if (!rec) return {{}, rec.error()};
  AttributeWalk walk = walk_attributes(o.volume, o.reader, *rec);
  const Attribute* data = walk.find(kAttrData, name);
  if (!data) return {{}, NtfsError{"no such stream"}};
  auto content = StreamContent::open(o.volume, walk, *data);
  if (!content) return {{}, content.error()};
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto k = content->read(o.reader, buf);
    if (!k) {
      out.error = k.error();
      break;
    }
    if (*k == 0) break;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*k));
  }
  return out;
}

std::map<std::string, kd::testing::FlsEntry> by_path(const std::filesystem::path& image) {
  std::map<std::string, kd::testing::FlsEntry> m;
  for (auto& e : fls_entries(image, false)) m.emplace(e.path, e);
  return m;
}

TEST(NtfsReader, GeometryAndNames) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  Opened o = open_image(fx->base);
  EXPECT_EQ(o.volume.cluster_size(), 4096u);
  EXPECT_EQ(o.volume.file_record_size(), 1024u);
  EXPECT_EQ(o.volume.volume_size(), 32u * 1024 * 1024 - 512);  // mkntfs keeps the last sector for the backup boot sector
  EXPECT_FALSE(o.volume.mft_from_mirror());
  EXPECT_FALSE(o.volume.mft_problem().has_value());

  // Every name fls sees is the preferred name of its record, with the parent fls shows.
  const auto entries = by_path(fx->base);
  size_t checked = 0;
  for (const auto& [path, e] : entries) {
    if (path.find(':') != std::string::npos || path.rfind("$OrphanFiles", 0) == 0 || path.rfind("$", 0) == 0) continue;
    auto rec = o.volume.read_record(o.reader, e.record);
    ASSERT_TRUE(rec.has_value()) << path << ": " << rec.error().text();
    EXPECT_EQ(rec->is_directory(), e.is_dir) << path;
    EXPECT_EQ(rec->in_use(), !e.deleted) << path;
    auto walk = walk_attributes(o.volume, o.reader, *rec);
    auto name = preferred_file_name(walk);
    ASSERT_TRUE(name.has_value() && name->has_value()) << path;
    const auto slash = path.rfind('/');
    EXPECT_EQ((*name)->name_utf8(), path.substr(slash + 1)) << path;
    const uint64_t parent = slash == std::string::npos ? kRecordRoot : entries.at(path.substr(0, slash)).record;
    EXPECT_EQ((*name)->parent_record(), parent) << path;
    EXPECT_TRUE(read_standard_information(walk).has_value()) << path;
    ++checked;
  }
  EXPECT_GE(checked, 14u);
}

// Contents read through the reader equal icat's: resident, plain, sparse,
// compressed (with raw, sparse and compressed units), attribute-list files
// and an alternate stream.  The deleted attribute-list file lost the list
// entry of its last extent when it was deleted: both readers stop there, and
// ours says why.
TEST(NtfsReader, ContentsEqualIcat) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  kd::testing::TempDir scratch;
  Opened o = open_image(fx->base);
  const auto entries = by_path(fx->base);
  struct Want {
    const char* path;
    std::u16string_view stream;
    bool needs_list;
    bool ends_early;
  };
  const Want wants[] = {
      {"Users/Ann/notes.txt", u"", false, false},
      {"Users/Ann/Docs/report.bin", u"", false, false},
      {"Packed/text.log", u"", false, false},
      {"Packed/mixed.bin", u"", false, false},
      {"Packed/live_mixed.bin", u"", false, false},
      {"Keep/live_frag.bin", u"", true, false},
      {"$OrphanFiles/OrphanFile-70", u"", true, true},
      {"Keep/withstream.txt:secret", u"secret", false, false},
      {"Projects/old/data.bin", u"", false, false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    ASSERT_TRUE(entries.count(w.path));
    const auto& e = entries.at(w.path);
    auto oracle = icat_bytes(fx->base, e.address, scratch.path());
    ASSERT_TRUE(oracle.has_value());
    for (size_t piece : {size_t{4093}, size_t{1} << 20}) {
      auto got = read_stream(o, e.record, w.stream, piece);
      EXPECT_EQ(got.error.has_value(), w.ends_early) << (got.error ? got.error->text() : "");
      if (w.ends_early && got.error) {
        EXPECT_NE(got.error->text().find("not mapped"), std::string::npos) << got.error->text();
        // Pieces that straddle the missing extent are not delivered at all.
        ASSERT_LE(got.bytes.size(), oracle->size());
        EXPECT_GT(got.bytes.size() + piece, oracle->size());
        oracle->resize(got.bytes.size());
      }
      EXPECT_EQ(got.bytes.size(), oracle->size());
      EXPECT_TRUE(got.bytes == *oracle);
    }
    auto rec = o.volume.read_record(o.reader, e.record);
    EXPECT_EQ(walk_attributes(o.volume, o.reader, *rec).has_attribute_list, w.needs_list);
  }
}

TEST(NtfsReader, CompressionUnitsAreClassified) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  Opened o = open_image(fx->base);
  const auto e = by_path(fx->base).at("Packed/mixed.bin");
  auto rec = o.volume.read_record(o.reader, e.record);
  ASSERT_TRUE(rec.has_value());
  auto walk = walk_attributes(o.volume, o.reader, *rec);
  const Attribute* data = walk.find(kAttrData);
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->compressed());
  auto content = StreamContent::open(o.volume, walk, *data);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->compression_unit_bytes(), 65536u);
  auto runs = attribute_runs(o.volume, walk, *data);
  ASSERT_TRUE(runs.has_value());
  const CompressionUnitKind want[] = {CompressionUnitKind::Raw, CompressionUnitKind::Sparse,
                                      CompressionUnitKind::Compressed};
  for (uint64_t u = 0; u < 3; ++u) {
    auto kind = classify_compression_unit(*runs, u * 16, 16);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, want[u]) << "unit " << u;
  }
}

// Damaged copies: a torn update sequence is flagged and the record still
// read; a zeroed $MFTMirr changes nothing; a zeroed $MFT start is read from
// the mirror; a cut attribute list ends the walk with an error and the data
// beyond the lost extent cannot be read, while the rest can.
TEST(NtfsReader, DamagedCopies) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  kd::testing::TempDir scratch;
  const auto entries = by_path(fx->base);
  const auto report = entries.at("Users/Ann/Docs/report.bin");
  const auto oracle = icat_bytes(fx->base, report.address, scratch.path());
  ASSERT_TRUE(oracle.has_value());
  {
    Opened o = open_image(fx->usa_broken);
    auto rec = o.volume.read_record(o.reader, report.record);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->fixup_mismatch);
    auto got = read_stream(o, report.record, u"", 65536);
    EXPECT_FALSE(got.error.has_value());
    EXPECT_TRUE(got.bytes == *oracle);
    EXPECT_FALSE(o.volume.read_record(o.reader, entries.at("Users/Ann/notes.txt").record)->fixup_mismatch);
  }
  for (const auto& image : {fx->mirror_zeroed, fx->mft_zeroed}) {
    Opened o = open_image(image);
    EXPECT_EQ(o.volume.mft_from_mirror(), image == fx->mft_zeroed);
    auto got = read_stream(o, report.record, u"", 65536);
    EXPECT_FALSE(got.error.has_value());
    EXPECT_TRUE(got.bytes == *oracle);
  }
  {
    Opened o = open_image(fx->list_truncated);
    const auto live = entries.at("Keep/live_frag.bin");
    auto rec = o.volume.read_record(o.reader, live.record);
    ASSERT_TRUE(rec.has_value());
    auto walk = walk_attributes(o.volume, o.reader, *rec);
    ASSERT_TRUE(walk.error.has_value());
    EXPECT_NE(walk.error->text().find("truncated"), std::string::npos) << walk.error->text();
    const Attribute* data = walk.find(kAttrData);
    ASSERT_NE(data, nullptr);
    auto content = StreamContent::open(o.volume, walk, *data);
    ASSERT_TRUE(content.has_value());
    const auto full = icat_bytes(fx->base, live.address, scratch.path());
    ASSERT_TRUE(full.has_value());
    // The lost extent begins at cluster 963.
    std::vector<uint8_t> head(963 * 4096);
    auto n = content->read(o.reader, head);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_TRUE(std::equal(head.begin(), head.end(), full->begin()));
    std::vector<uint8_t> more(4096);
    auto tail = content->read(o.reader, more);
    ASSERT_FALSE(tail.has_value());
    EXPECT_NE(tail.error().text().find("not mapped"), std::string::npos) << tail.error().text();
  }
}

}  // namespace
}  // namespace kd::ntfs
