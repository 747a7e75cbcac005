/*
 * Reads a drive's health through the storage layer and turns it into a typed record, warning codes
 * and JSON. read_smart_health finds the disk in a new enumeration, chooses the ATA or NVMe query
 * by bus type and passes the raw page to the matching parser. When the drive gives no usable
 * answer, the result is still a success that carries a SmartUnavailable record. Warnings are
 * derived last, from the finished record. The parsers and the JSON functions keep no state and can
 * be used on their own.
 */
#include "disk/smart.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "disk/enumeration.h"

namespace kd {
namespace {

// A fixed 512 bytes lets the parsers use constant offsets without length checks. Longer input is
// cut; with a 100-byte NVMe page the counters from offset 112 on read as zero.
std::array<uint8_t, 512> padded(std::span<const uint8_t> s) {
  std::array<uint8_t, 512> a{};
  std::memcpy(a.data(), s.data(), std::min<size_t>(s.size(), a.size()));
  return a;
}

// Works from the highest byte down: 34 12 gives 0x12, then 0x1234. n must not exceed 8, or the
// upper bytes are shifted out.
uint64_t le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// A 128-bit little-endian counter: its low 64 bits, or the largest value when
// the high 64 bits are not zero.
uint64_t counter128(const uint8_t* p) {
  if (le(p + 8, 8) != 0) return UINT64_MAX;
  return le(p, 8);
}

// Data units are thousands of 512-byte blocks.
uint64_t data_units_bytes(const uint8_t* p) {
  constexpr uint64_t kUnit = 512'000;
  if (le(p + 8, 8) != 0) return UINT64_MAX;
  const uint64_t n = le(p, 8);
  // Compared by division because the product itself could wrap. The largest count that fits is
  // 36028797018963; one more gives UINT64_MAX instead of a small wrong number.
  if (n > UINT64_MAX / kUnit) return UINT64_MAX;
  return n * kUnit;
}

// An absent value becomes null, so its key stays in the JSON.
template <class T>
OrderedJson opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

const char* reason_text(SmartUnavailableReason r) {
  switch (r) {
    case SmartUnavailableReason::NeedsAdmin: return "needs_admin";
    case SmartUnavailableReason::BusNotSupported: return "bus_not_supported";
    case SmartUnavailableReason::NoResponse: return "no_response";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about a reason that was added but not handled.
  return "no_response";
}

// Only a refused access gets a reason of its own. Other failures share no_response, and the detail
// text tells them apart.
SmartHealth unavailable(const platform::HealthFailure& f) {
  return SmartUnavailable{
      f.access_denied ? SmartUnavailableReason::NeedsAdmin : SmartUnavailableReason::NoResponse,
      f.detail};
}

}  // namespace

NvmeHealth parse_nvme_health_log(std::span<const uint8_t> page) {
  const auto p = padded(page);
  NvmeHealth h;
  h.critical_warning = p[0];
  // The field starts at odd offset 1, so it is put together from bytes: 2C 01 is 300 K, or 27 C.
  // Zero is left absent, since it would otherwise appear as -273 C.
  const uint16_t kelvin = static_cast<uint16_t>(p[1] | (p[2] << 8));
  if (kelvin != 0) h.temperature_c = static_cast<int32_t>(kelvin) - 273;
  h.available_spare_pct = p[3];
  h.spare_threshold_pct = p[4];
  h.percentage_used = p[5];
  h.data_read_bytes = data_units_bytes(&p[32]);
  h.data_written_bytes = data_units_bytes(&p[48]);
  h.power_cycles = counter128(&p[112]);
  h.power_on_hours = counter128(&p[128]);
  h.unsafe_shutdowns = counter128(&p[144]);
  h.media_errors = counter128(&p[160]);
  return h;
}

AtaHealth parse_ata_smart_data(std::span<const uint8_t> block) {
  const auto b = padded(block);
  AtaHealth h;
  // The last byte is chosen so that all 512 add up to 0 modulo 256. A mismatch is only recorded;
  // the attributes are decoded regardless.
  unsigned sum = 0;
  for (uint8_t x : b) sum += x;
  h.checksum_ok = (sum & 0xFF) == 0;
  // Thirty 12-byte slots follow the two-byte revision; the last starts at 350. Id 0 marks an
  // unused slot, and the scan goes on past it because used slots may follow.
  for (size_t slot = 0; slot < 30; ++slot) {
    const uint8_t* s = &b[2 + slot * 12];
    if (s[0] == 0) continue;
    h.attributes.push_back(SmartAttribute{s[0], s[3], s[4], le(s + 5, 6)});
  }
  // With duplicate ids the first slot wins. The pointer refers into h.attributes, so the vector
  // must not grow while it is in use. A missing id leaves its field absent, which differs from a
  // reported 0.
  auto first = [&](uint8_t id) -> const SmartAttribute* {
    for (const auto& a : h.attributes) {
      if (a.id == id) return &a;
    }
    return nullptr;
  };
  // Drives may pack other readings into the upper raw bytes, so only the lowest counts:
  // 0x002D001E0028 gives 0x28, or 40 C.
  if (auto a = first(194)) h.temperature_c = static_cast<uint8_t>(a->raw & 0xFF);
  if (auto a = first(9)) h.power_on_hours = static_cast<uint32_t>(a->raw & 0xFFFFFFFFu);
  if (auto a = first(12)) h.power_cycles = a->raw;
  if (auto a = first(5)) h.reallocated_sectors = a->raw;
  if (auto a = first(197)) h.pending_sectors = a->raw;
  if (auto a = first(198)) h.offline_uncorrectable = a->raw;
  return h;
}

// The order of the checks is the order of the codes, so a new check must be placed with care. An
// unavailable record matches neither branch and yields no warnings.
std::vector<std::string> smart_warnings(const SmartHealth& health) {
  std::vector<std::string> w;
  if (const auto* n = std::get_if<NvmeHealth>(&health)) {
    if (n->critical_warning != 0) w.emplace_back("critical_warning");
    if (n->available_spare_pct < n->spare_threshold_pct) w.emplace_back("spare_below_threshold");
    // The percentage can go beyond 100, up to 255 in this byte, so the test has no upper bound.
    if (n->percentage_used >= 90) w.emplace_back("wear_high");
    if (n->media_errors != 0) w.emplace_back("media_errors");
    if (n->temperature_c && *n->temperature_c >= 70) w.emplace_back("temperature_high");
  } else if (const auto* a = std::get_if<AtaHealth>(&health)) {
    if (!a->checksum_ok) w.emplace_back("checksum_mismatch");
    // An attribute the drive does not report counts as 0 here and raises no warning.
    if (a->reallocated_sectors.value_or(0) != 0) w.emplace_back("reallocated_sectors");
    if (a->pending_sectors.value_or(0) != 0) w.emplace_back("pending_sectors");
    if (a->offline_uncorrectable.value_or(0) != 0) w.emplace_back("offline_uncorrectable");
    if (a->temperature_c && *a->temperature_c >= 55) w.emplace_back("temperature_high");
  }
  return w;
}

OrderedJson smart_health_json(const SmartHealth& health) {
  OrderedJson j = OrderedJson::object();
  if (const auto* n = std::get_if<NvmeHealth>(&health)) {
    j["kind"] = "nvme";
    j["critical_warning"] = n->critical_warning;
    j["temperature_c"] = opt(n->temperature_c);
    j["available_spare_pct"] = n->available_spare_pct;
    j["spare_threshold_pct"] = n->spare_threshold_pct;
    j["percentage_used"] = n->percentage_used;
    j["data_read_bytes"] = n->data_read_bytes;
    j["data_written_bytes"] = n->data_written_bytes;
    j["power_cycles"] = n->power_cycles;
    j["power_on_hours"] = n->power_on_hours;
    j["unsafe_shutdowns"] = n->unsafe_shutdowns;
    j["media_errors"] = n->media_errors;
  } else if (const auto* a = std::get_if<AtaHealth>(&health)) {
    j["kind"] = "ata";
    OrderedJson attrs = OrderedJson::array();
    for (const auto& at : a->attributes) {
      OrderedJson o = OrderedJson::object();
      o["id"] = at.id;
      o["value"] = at.value;
      o["worst"] = at.worst;
      o["raw"] = at.raw;
      attrs.push_back(std::move(o));
    }
    j["attributes"] = std::move(attrs);
    j["temperature_c"] = opt(a->temperature_c);
    j["power_on_hours"] = opt(a->power_on_hours);
    j["power_cycles"] = opt(a->power_cycles);
    j["reallocated_sectors"] = opt(a->reallocated_sectors);
    j["pending_sectors"] = opt(a->pending_sectors);
    j["offline_uncorrectable"] = opt(a->offline_uncorrectable);
    j["checksum_ok"] = a->checksum_ok;
  } else {
    // std::get throws if the variant holds another type, so a new alternative in SmartHealth needs
    // its own branch before this one.
    const auto& u = std::get<SmartUnavailable>(health);
    j["kind"] = "unavailable";
    j["reason"] = reason_text(u.reason);
    j["detail"] = opt(u.detail);
  }
  return j;
}

OrderedJson disk_details_json(const DiskDetails& d) {
  OrderedJson j = OrderedJson::object();
  j["disk"] = disk_info_json(d.disk);
  j["smart"] = smart_health_json(d.smart);
  j["smart_warnings"] = d.smart_warnings;
  return j;
}

Expected<DiskDetails, std::string> read_smart_health(platform::Storage& storage,
                                                     std::string_view device_path) {
  auto disks = list_physical_disks(storage);
  if (!disks) return unexpected(disks.error().text());
  const DiskInfo* disk = find_disk(*disks, device_path);
  if (!disk) return unexpected(std::string("disk not found"));

  DiskDetails out{*disk, SmartUnavailable{}, {}};
  switch (disk->bus) {
    // SATA drives can also appear behind SCSI or RAID controllers, so the ATA query is tried for
    // these buses too.
    case BusType::Scsi:
    case BusType::Ata:
    case BusType::Raid:
    case BusType::Sata: {
      // Uses the enumerated path, not the caller's, which may differ in letter case.
      auto reply = storage.ata_smart_read(disk->device_path);
      if (!reply) {
        out.smart = unavailable(reply.error());
      } else if (reply->status & 0x01) {
        char text[32];
        std::snprintf(text, sizeof text, "ata status 0x%02X", reply->status);
        out.smart = SmartUnavailable{SmartUnavailableReason::NoResponse, std::string(text)};
      } else {
        out.smart = parse_ata_smart_data(reply->data);
      }
      break;
    }
    case BusType::Nvme: {
      auto page = storage.nvme_health_log(disk->device_path);
      out.smart = page ? SmartHealth(parse_nvme_health_log(*page)) : unavailable(page.error());
      break;
    }
    default:
      out.smart = SmartUnavailable{SmartUnavailableReason::BusNotSupported,
                                   std::string(bus_type_name(disk->bus))};
  }
  out.smart_warnings = smart_warnings(out.smart);
  return out;
}

Expected<DiskDetails, std::string> read_smart_health(std::string_view device_path) {
  return read_smart_health(platform::system_storage(), device_path);
}

}  // namespace kd
