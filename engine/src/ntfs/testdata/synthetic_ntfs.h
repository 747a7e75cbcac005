// Builds NTFS volumes byte by byte for tests, fuzz seeds and benchmarks:
// shapes the real tools cannot be asked for (an MFT in several extents, a
// few hundred thousand records) and exact damage.  Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kd::testing {

// Writes the low `width` bytes of v, lowest first, growing the buffer with zeros when the field
// ends past it: 0x1234 in two bytes becomes 34 12. The width must not exceed 8.
inline void put_le(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t width) {
  if (b.size() < off + width) b.resize(off + width);
  for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A stretch of clusters given by its absolute position; encode_runs turns the positions into
// deltas.
struct SyntheticRun {
  uint64_t lcn = 0;  // ignored when sparse
  uint64_t clusters = 0;
  bool sparse = false;
};

// Mapping pairs of the runs (LCN deltas), ending with a 0 byte.
inline std::vector<uint8_t> encode_runs(const std::vector<SyntheticRun>& runs) {
  std::vector<uint8_t> out;
  int64_t prev = 0;
  // Finds the fewest bytes that hold the value, stopping at 8 without a test. Signed widths keep
  // the top bit free for the sign, so a length of 200 takes two bytes although it would fit in one
  // unsigned.
  const auto width_of = [](int64_t v, bool is_signed) {
    size_t n = 1;
    while (n < 8) {
      const int64_t lo = is_signed ? -(int64_t{1} << (8 * n - 1)) : 0;
      const int64_t hi = is_signed ? (int64_t{1} << (8 * n - 1)) - 1 : (int64_t{1} << (8 * n)) - 1;
      if (v >= lo && v <= hi) break;
      ++n;
    }
    return n;
  };
  for (const auto& r : runs) {
    const size_t lw = width_of(static_cast<int64_t>(r.clusters), true);
    // The delta counts from the last allocated run and may be negative. Eight clusters at 4 encode
    // as 11 08 04; 200 clusters at 2 after that have delta -2 and encode as 12 C8 00 FE. A sparse
    // run has no offset bytes at all, and that is what marks it as a hole.
    const int64_t delta = r.sparse ? 0 : static_cast<int64_t>(r.lcn) - prev;
    const size_t ow = r.sparse ? 0 : width_of(delta, true);
    out.push_back(static_cast<uint8_t>(lw | (ow << 4)));
    for (size_t i = 0; i < lw; ++i) out.push_back(static_cast<uint8_t>(r.clusters >> (8 * i)));
    for (size_t i = 0; i < ow; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    // A hole has no position, so the next delta still counts from the run before it.
    if (!r.sparse) prev = static_cast<int64_t>(r.lcn);
  }
  out.push_back(0);
  return out;
}

// Widens each character with a zero high byte, which is right for ASCII input only.
inline std::vector<uint8_t> utf16le(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// One attribute's bytes.
inline std::vector<uint8_t> resident_attribute(uint32_t type, const std::vector<uint8_t>& value, uint16_t id,
                                               const std::string& name = {}) {
  std::vector<uint8_t> a(24);
  const size_t name_off = 24;
  const auto n = utf16le(name);
  // The name follows the 24-byte header, and the value starts at the next multiple of 8: a
  // four-character name takes 8 bytes and puts the value at 32.
  const size_t value_off = (name_off + n.size() + 7) / 8 * 8;
  a.resize(value_off + value.size());
  std::copy(n.begin(), n.end(), a.begin() + static_cast<ptrdiff_t>(name_off));
  if (!value.empty()) std::memcpy(a.data() + value_off, value.data(), value.size());
  // The padding comes before the length at offset 4 is written, because that length must lead to
  // the next attribute. The value length at offset 16 stays unpadded: a 74-byte value without a
  // name gives an attribute of 104 bytes.
  a.resize((a.size() + 7) / 8 * 8);
  put_le(a, 0, type, 4);
  put_le(a, 4, a.size(), 4);
  a[9] = static_cast<uint8_t>(name.size());
  put_le(a, 10, name_off, 2);
  put_le(a, 14, id, 2);
  put_le(a, 16, value.size(), 4);
  put_le(a, 20, value_off, 2);
  return a;
}

// What one non-resident attribute record says. The runs cover just this extent, beginning at
// lowest_vcn, while the sizes describe the value across all its extents.
struct NonResidentSpec {
  uint32_t type = 0x80;
  std::string name;
  std::vector<SyntheticRun> runs;
  uint64_t lowest_vcn = 0;
  uint64_t data_size = 0, initialized_size = 0, allocated_size = 0;  // of the whole value
  uint16_t flags = 0;
  uint16_t id = 0;
};

inline std::vector<uint8_t> non_resident_attribute(const NonResidentSpec& s) {
  const auto n = utf16le(s.name);
  // The header takes 64 bytes, then come the name and, at the next multiple of 8, the encoded
  // runs.
  const size_t runs_off = (64 + n.size() + 7) / 8 * 8;
  const auto runs = encode_runs(s.runs);
  std::vector<uint8_t> a(runs_off + runs.size());
  std::copy(n.begin(), n.end(), a.begin() + 64);
  std::memcpy(a.data() + runs_off, runs.data(), runs.size());
  a.resize((a.size() + 7) / 8 * 8);
  uint64_t clusters = 0;
  for (const auto& r : s.runs) clusters += r.clusters;
  put_le(a, 0, s.type, 4);
  put_le(a, 4, a.size(), 4);
  a[8] = 1;
  a[9] = static_cast<uint8_t>(s.name.size());
  put_le(a, 10, 64, 2);
  put_le(a, 12, s.flags, 2);
  put_le(a, 14, s.id, 2);
  put_le(a, 16, s.lowest_vcn, 8);
  // The highest VCN is inclusive: 5 clusters from VCN 8 end at 12.
  put_le(a, 24, s.lowest_vcn + clusters - 1, 8);
  put_le(a, 32, runs_off, 2);
  put_le(a, 40, s.allocated_size, 8);
  put_le(a, 48, s.data_size, 8);
  put_le(a, 56, s.initialized_size, 8);
  return a;
}

inline std::vector<uint8_t> file_name_value(uint64_t parent, const std::string& name, uint64_t time,
                                            uint64_t size, uint8_t name_space = 3) {
  std::vector<uint8_t> v(66);
  // The upper 16 bits of a reference hold the sequence number, 1 here because file_record gives
  // each record sequence 1.
  put_le(v, 0, parent | (uint64_t{1} << 48), 8);
  for (int i = 0; i < 4; ++i) put_le(v, 8 + 8 * i, time, 8);
  put_le(v, 40, size, 8);
  put_le(v, 48, size, 8);
  // The length counts characters, not bytes, and has one byte to fit in.
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = name_space;
  const auto n = utf16le(name);
  v.insert(v.end(), n.begin(), n.end());
  return v;
}

inline std::vector<uint8_t> standard_information_value(uint64_t created, uint64_t modified) {
  std::vector<uint8_t> v(72);
  // The creation time stands alone; the three times after it all take the modified value.
  put_le(v, 0, created, 8);
  put_le(v, 8, modified, 8);
  put_le(v, 16, modified, 8);
  put_le(v, 24, modified, 8);
  return v;
}

// An attribute-list entry naming an attribute of `record`.
inline std::vector<uint8_t> attribute_list_entry(uint32_t type, uint64_t starting_vcn, uint64_t record,
                                                 uint16_t id) {
  std::vector<uint8_t> e(32);
  put_le(e, 0, type, 4);
  put_le(e, 4, 32, 2);
  // The entry has no name, so this offset just points at the end of the 26 fixed bytes, which are
  // padded to 32.
  e[7] = 26;
  put_le(e, 8, starting_vcn, 8);
  put_le(e, 16, record | (uint64_t{1} << 48), 8);
  put_le(e, 24, id, 2);
  return e;
}

// A 1 KiB file record with the attributes, protected by its update sequence.
inline std::vector<uint8_t> file_record(const std::vector<std::vector<uint8_t>>& attributes, uint16_t flags,
                                        uint64_t base_record = 0, size_t record_size = 1024) {
  // The attributes are laid end to end, so each must already be padded to 8 bytes, and together
  // with the 8 bytes from the end marker they must fit in record_size.
  std::vector<uint8_t> r(record_size);
  std::memcpy(r.data(), "FILE", 4);
  const size_t strides = record_size / 512;
  put_le(r, 4, 0x30, 2);
  put_le(r, 6, strides + 1, 2);
  put_le(r, 0x10, 1, 2);
  put_le(r, 0x12, 1, 2);
  // The update sequence array starts at 0x30 and holds one number plus one saved word per 512
  // bytes. For 1024 bytes that is 6 bytes, so the attributes start at 0x38.
  const size_t first = (0x30 + 2 * (strides + 1) + 7) / 8 * 8;
  put_le(r, 0x14, first, 2);
  put_le(r, 0x16, flags, 2);
  size_t p = first;
  for (const auto& a : attributes) {
    std::memcpy(r.data() + p, a.data(), a.size());
    p += a.size();
  }
  put_le(r, p, 0xFFFFFFFF, 4);
  put_le(r, 0x18, p + 8, 4);
  put_le(r, 0x1C, record_size, 4);
  // A base of 0 means the record is itself a base record, so an extension of record 0 cannot be
  // asked for here; image() patches that reference in.
  put_le(r, 0x20, base_record == 0 ? 0 : (base_record | (uint64_t{1} << 48)), 8);
  const uint16_t usn = 0x0101;
  put_le(r, 0x30, usn, 2);
  // The last two bytes of each 512-byte stride (at 510 and 1022) move into the array and the
  // sequence number takes their place. This must come last: a later write to those positions would
  // break the check on reading.
  for (size_t i = 0; i < strides; ++i) {
    const size_t end = (i + 1) * 512 - 2;
    r[0x32 + 2 * i] = r[end];
    r[0x33 + 2 * i] = r[end + 1];
    put_le(r, end, usn, 2);
  }
  return r;
}

// The geometry is fixed: 8 sectors of 512 bytes make a cluster, and 0xF6 is -10 as a signed byte,
// meaning records of 2^10 bytes.
inline std::vector<uint8_t> boot_sector(uint64_t total_sectors, uint64_t mft_lcn, uint64_t mirror_lcn) {
  std::vector<uint8_t> s(512);
  std::memcpy(s.data() + 3, "NTFS    ", 8);
  put_le(s, 0x0B, 512, 2);
  s[0x0D] = 8;  // 4 KiB clusters
  put_le(s, 0x28, total_sectors, 8);
  put_le(s, 0x30, mft_lcn, 8);
  put_le(s, 0x38, mirror_lcn, 8);
  s[0x40] = 0xF6;  // 1 KiB records
  s[0x44] = 1;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// A volume with 4 KiB clusters and 1 KiB records: boot sector, $MFTMirr at
// cluster 2, the MFT (in one or two extents), $Bitmap, then file data.
// Records 0 ($MFT), 5 (root) and 6 ($Bitmap) are real; 1-4 and 7-15 are
// placeholders; from 16 on, the records the caller sets.
class SyntheticNtfs {
 public:
  // These two sizes must agree with the geometry written by boot_sector and the default record
  // size of file_record.
  static constexpr uint64_t kCluster = 4096;
  static constexpr uint64_t kRecord = 1024;

  // records: MFT size in records (a multiple of 4).  split_at: when not 0,
  // the MFT's $DATA is kept in two extents, the second (from that record on)
  // described in extension record 15 through an attribute list.
  explicit SyntheticNtfs(uint64_t records, uint64_t data_clusters = 64, uint64_t split_at = 0)
      : records_(records), split_at_(split_at) {
    const uint64_t mft_clusters = records * kRecord / kCluster;
    mft_lcn_ = 4;
    bitmap_lcn_ = mft_lcn_ + mft_clusters + (split_at ? 8 : 0);  // a gap between the extents when split
    bitmap_clusters_ = 1;
    // The bitmap's own clusters count towards the total it has to cover, so its size is raised
    // until it fits. One bitmap cluster covers 32768 clusters; a total of 40000 asks for two,
    // which makes 40001, and two still suffice.
    for (;;) {
      total_clusters_ = bitmap_lcn_ + bitmap_clusters_ + data_clusters + 1;
      const uint64_t need = (total_clusters_ + 8 * kCluster - 1) / (8 * kCluster);
      if (need <= bitmap_clusters_) break;
      bitmap_clusters_ = need;
    }
    data_lcn_ = bitmap_lcn_ + bitmap_clusters_;
    bitmap_bytes_ = (total_clusters_ + 7) / 8;
    mft_.assign(records * kRecord, 0);
    bitmap_.assign(bitmap_clusters_ * kCluster, 0);
    // Everything before the data area counts as used, including the gap in a split MFT. Data
    // clusters start out free, and the caller marks those of live files.
    for (uint64_t c = 0; c < data_lcn_; ++c) mark(c);
  }

  uint64_t data_lcn() const { return data_lcn_; }
  uint64_t total_clusters() const { return total_clusters_; }
  // Record `n`'s byte position in the MFT's data (not on the volume).
  void set_record(uint64_t n, std::vector<uint8_t> bytes) {
    // Shorter input is padded with zeros and longer input is cut. image() writes records 0 to 14
    // itself, and 15 when split, so anything set there before is replaced.
    bytes.resize(kRecord);
    std::memcpy(mft_.data() + n * kRecord, bytes.data(), kRecord);
  }
  // Gives direct access for exact damage; nothing refreshes the update sequence after such an
  // edit.
  std::vector<uint8_t>& mft_bytes() { return mft_; }
  // The lowest bit stands for the lowest cluster: cluster 10 is bit 2 of byte 1.
  void mark(uint64_t cluster) { bitmap_[cluster / 8] |= static_cast<uint8_t>(1u << (cluster % 8)); }

  // A deleted (or live) file of `size` bytes whose data starts at cluster lcn.
  std::vector<uint8_t> file(const std::string& name, uint64_t parent, uint64_t size, uint64_t lcn, bool deleted,
                            uint64_t time = 133'000'000'000'000'000ull) const {
    // Sizes round up to whole clusters: 5000 bytes take 2 clusters, 8192 bytes allocated. Only the
    // record is built; neither the bitmap nor the file's data is touched.
    const uint64_t clusters = (size + kCluster - 1) / kCluster;
    NonResidentSpec d;
    d.runs = {{lcn, clusters, false}};
    d.data_size = d.initialized_size = size;
    d.allocated_size = clusters * kCluster;
    d.id = 3;
    return file_record({resident_attribute(0x10, standard_information_value(time, time), 0),
                        resident_attribute(0x30, file_name_value(parent, name, time, size), 2),
                        non_resident_attribute(d)},
                       deleted ? 0 : 1);
  }
  std::vector<uint8_t> folder(const std::string& name, uint64_t parent, bool deleted) const {
    const uint64_t t = 133'000'000'000'000'000ull;
    // Flag bit 0 means in use and bit 1 means directory. The record carries no index, so children
    // are tied to it just by their parent references.
    return file_record({resident_attribute(0x10, standard_information_value(t, t), 0),
                        resident_attribute(0x30, file_name_value(parent, name, t, 0), 2)},
                       deleted ? 2 : 3);
  }

  // Completes the system records in mft_ first and only then copies it out, so the extents and the
  // mirror hold the final bytes. The data area is left zero for the caller to fill in the returned
  // image.
  std::vector<uint8_t> image() {
    const uint64_t mft_clusters = records_ * kRecord / kCluster;
    std::vector<uint8_t> img(total_clusters_ * kCluster, 0);
    const auto mft_runs = [&]() -> std::vector<std::vector<SyntheticRun>> {
      if (!split_at_) return {{{mft_lcn_, mft_clusters, false}}};
      // The split has to fall on a multiple of 4 records to land on a cluster border, and at 16 or
      // later so that record 15, which describes the second extent, lies in the first. A split at
      // 64 gives 16 clusters at 4 and the rest at 28.
      const uint64_t first = split_at_ * kRecord / kCluster;
      // The second extent lies after a gap of 8 clusters.
      return {{{mft_lcn_, first, false}}, {{mft_lcn_ + first + 8, mft_clusters - first, false}}};
    }();
    NonResidentSpec mft;
    mft.runs = mft_runs[0];
    mft.data_size = mft.initialized_size = mft.allocated_size = records_ * kRecord;
    mft.id = 1;
    const uint64_t t = 133'000'000'000'000'000ull;
    std::vector<std::vector<uint8_t>> attrs = {resident_attribute(0x10, standard_information_value(t, t), 0)};
    if (split_at_) {
      std::vector<uint8_t> list;
      // Entries go by type, then by starting VCN, and each id must equal the one given to the
      // attribute it names: 0, 2 and 1 in record 0, and 0 in record 15.
      for (const auto& e : {attribute_list_entry(0x10, 0, 0, 0), attribute_list_entry(0x30, 0, 0, 2),
                            attribute_list_entry(0x80, 0, 0, 1),
                            attribute_list_entry(0x80, split_at_ * kRecord / kCluster, 15, 0)}) {
        list.insert(list.end(), e.begin(), e.end());
      }
      attrs.push_back(resident_attribute(0x20, list, 4));
    }
    attrs.push_back(resident_attribute(0x30, file_name_value(5, "$MFT", t, records_ * kRecord), 2));
    attrs.push_back(non_resident_attribute(mft));
    set_record(0, file_record(attrs, 1));
    if (split_at_) {
      // The copy keeps the sizes of the whole MFT; the runs, the starting VCN and the id are the
      // extension's own.
      NonResidentSpec ext = mft;
      ext.runs = mft_runs[1];
      ext.lowest_vcn = split_at_ * kRecord / kCluster;
      ext.id = 0;
      set_record(15, file_record({non_resident_attribute(ext)}, 1));
      // An extension of record 0: its base reference is record 0, sequence 1.
      put_le(mft_, 15 * kRecord + 0x20, uint64_t{1} << 48, 8);
    }
    for (uint64_t n : {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14}) {
      set_record(n, file_record({resident_attribute(0x30, file_name_value(5, "$sys" + std::to_string(n), t, 0), 2)}, 1));
    }
    // The root folder is its own parent, which ends any walk up the path.
    set_record(5, folder(".", 5, false));
    NonResidentSpec bm;
    bm.runs = {{bitmap_lcn_, bitmap_clusters_, false}};
    // The data size is the exact byte count for the volume's clusters, while the allocated size
    // covers whole clusters.
    bm.data_size = bm.initialized_size = bitmap_bytes_;
    bm.allocated_size = bitmap_clusters_ * kCluster;
    bm.id = 3;
    set_record(6, file_record({resident_attribute(0x30, file_name_value(5, "$Bitmap", t, bitmap_bytes_), 2),
                               non_resident_attribute(bm)},
                              1));
    // Lay the MFT's bytes into its extents.
    uint64_t vcn = 0;
    // The VCN runs on across the extents, so the contiguous bytes of mft_ are divided between them
    // in order.
    for (const auto& extent : mft_runs) {
      for (const auto& r : extent) {
        std::memcpy(img.data() + r.lcn * kCluster, mft_.data() + vcn * kCluster, r.clusters * kCluster);
        vcn += r.clusters;
      }
    }
    // The first four records fill exactly one cluster. Its position, 2, must match the mirror
    // position given to boot_sector below.
    std::memcpy(img.data() + 2 * kCluster, mft_.data(), 4 * kRecord);  // $MFTMirr
    std::memcpy(img.data() + bitmap_lcn_ * kCluster, bitmap_.data(), bitmap_.size());
    const auto boot = boot_sector(total_clusters_ * (kCluster / 512), mft_lcn_, 2);
    std::memcpy(img.data(), boot.data(), boot.size());
    return img;
  }

 private:
  uint64_t records_;
  uint64_t split_at_;
  // Positions and counts are in clusters, except bitmap_bytes_.
  uint64_t mft_lcn_ = 0, bitmap_lcn_ = 0, bitmap_clusters_ = 0, data_lcn_ = 0, total_clusters_ = 0,
           bitmap_bytes_ = 0;
  // The MFT in record order without the gap, even when it is split on the volume.
  std::vector<uint8_t> mft_;
  std::vector<uint8_t> bitmap_;
};

}  // namespace kd::testing
