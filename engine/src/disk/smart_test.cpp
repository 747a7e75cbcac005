/*
 * Checks the health parsers, the warning rules, the JSON and the bus-dependent lookup. Two
 * builders produce raw 512-byte pages, and table-driven cases change one or a few fields to test
 * both sides of a limit. The parser tests need no device, while the last test puts the same pages
 * behind the sample machine's storage as scripted answers. Those answers stay set on the storage
 * object until they are replaced or reset, so each case assigns both.
 */
#include "disk/smart.h"

#include <gtest/gtest.h>

#include "testing/boot_sectors.h"
#include "testing/sample_machine.h"

namespace kd {
namespace {

using testing::put_le;
using testing::SampleMachine;

// Everything not passed in stays zero, including the critical warning byte and the counters. A
// page with 300, 100, 10 and 5 therefore raises no warning, and 300 K reads as 27 C.
std::vector<uint8_t> nvme_page(uint16_t kelvin, uint8_t spare, uint8_t threshold, uint8_t used) {
  std::vector<uint8_t> p(512, 0);
  put_le(p, 1, kelvin, 2);
  p[3] = spare;
  p[4] = threshold;
  p[5] = used;
  return p;
}

TEST(NvmeHealthLog, FieldsAndWarnings) {
  struct Case {
    const char* what;
    std::vector<uint8_t> page;
    std::optional<int32_t> temp;
    std::vector<std::string> warnings;
  };
  // Starts from a page without warnings and changes one field, so the code that appears can only
  // come from that field.
  auto critical = nvme_page(300, 100, 10, 5);
  critical[0] = 0x04;
  auto errors = nvme_page(300, 100, 10, 5);
  put_le(errors, 160, 3, 8);
  // The limits are tested from both sides: 343 K is 70 C and warns while 342 K does not, wear
  // warns from 90 on, and spare warns only when strictly below its threshold. The combined case
  // fixes the order of all five codes.
  const Case cases[] = {
      {"0 K is no temperature", nvme_page(0, 100, 10, 5), {}, {}},
      {"343 K is 70 C", nvme_page(343, 100, 10, 5), 70, {"temperature_high"}},
      {"342 K is 69 C", nvme_page(342, 100, 10, 5), 69, {}},
      {"wear 89", nvme_page(300, 100, 10, 89), 27, {}},
      {"wear 90", nvme_page(300, 100, 10, 90), 27, {"wear_high"}},
      {"wear 255", nvme_page(300, 100, 10, 255), 27, {"wear_high"}},
      {"spare at threshold", nvme_page(300, 10, 10, 5), 27, {}},
      {"spare below threshold", nvme_page(300, 9, 10, 5), 27, {"spare_below_threshold"}},
      {"all in order", [&] { auto p = nvme_page(350, 9, 10, 95); p[0] = 1; put_le(p, 160, 1, 8); return p; }(),
       77, {"critical_warning", "spare_below_threshold", "wear_high", "media_errors", "temperature_high"}},
      {"critical warning", critical, 27, {"critical_warning"}},
      {"media errors", errors, 27, {"media_errors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto h = parse_nvme_health_log(c.page);
    EXPECT_EQ(h.temperature_c, c.temp);
    EXPECT_EQ(smart_warnings(h), c.warnings);
  }
}

TEST(NvmeHealthLog, CountersSaturate) {
  auto p = nvme_page(300, 100, 10, 5);
  put_le(p, 32, 1, 8);                           // data units read: 1
  put_le(p, 48, 36'028'797'018'964ull, 8);       // one past what fits once multiplied
  put_le(p, 112, 7, 8);                          // power cycles
  // Offset 8 is the upper half of the 128-bit counter, so this value is 2^64. It cannot be held in
  // 64 bits and has to saturate even though the lower half is zero.
  put_le(p, 128 + 8, 1, 8);                      // power-on hours: high 64 bits set
  put_le(p, 144, 0x1122334455667788ull, 8);      // unsafe shutdowns
  const auto h = parse_nvme_health_log(p);
  EXPECT_EQ(h.data_read_bytes, 512'000u);
  EXPECT_EQ(h.data_written_bytes, UINT64_MAX);
  EXPECT_EQ(h.power_cycles, 7u);
  EXPECT_EQ(h.power_on_hours, UINT64_MAX);
  EXPECT_EQ(h.unsafe_shutdowns, 0x1122334455667788ull);
  // The largest count whose product still fits must come out exact. Together with the value above,
  // it catches a limit that is off by one in either direction.
  put_le(p, 48, 36'028'797'018'963ull, 8);
  EXPECT_EQ(parse_nvme_health_log(p).data_written_bytes, 36'028'797'018'963ull * 512'000);
}

// A SMART data block with the given slots and a correct checksum.
std::vector<uint8_t> ata_block(const std::vector<std::pair<uint8_t, uint64_t>>& slots) {
  std::vector<uint8_t> b(512, 0);
  put_le(b, 0, 0x0010, 2);
  // Value and worst get different constants, so a parser that swapped them would be noticed. The
  // parser reads 30 slots, so further ones would not be seen.
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t at = 2 + i * 12;
    b[at] = slots[i].first;
    b[at + 3] = 100;
    b[at + 4] = 90;
    put_le(b, at + 5, slots[i].second, 6);
  }
  // The checksum has to be computed after the slots are filled. With no slots the sum is 0x10, so
  // the last byte becomes 0xF0 and the total is 256, which is 0 in the low byte.
  unsigned sum = 0;
  for (size_t i = 0; i < 511; ++i) sum += b[i];
  b[511] = static_cast<uint8_t>(-sum);
  return b;
}

TEST(AtaSmartData, NamedValuesAndWarnings) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    std::optional<uint8_t> temp;
    std::optional<uint64_t> realloc;
    std::vector<std::string> warnings;
  };
  auto bad_sum = ata_block({{5, 2}});
  // Byte 100 lies in the slot that starts at 2 + 8 * 12 = 98, which is unused, so the flipped bit
  // breaks the checksum without changing any attribute.
  bad_sum[100] ^= 1;
  // A reported count of 0 and a missing attribute both give no warning, but the parsed field tells
  // them apart: 0 in one case, absent in the other.
  const Case cases[] = {
      {"194 raw 28 00 1E 00 2D 00 is 40 C", ata_block({{194, 0x002D001E0028}}), 40, {}, {}},
      {"55 C", ata_block({{194, 55}}), 55, {}, {"temperature_high"}},
      {"54 C", ata_block({{194, 54}}), 54, {}, {}},
      {"reallocated 0", ata_block({{5, 0}}), {}, 0, {}},
      {"reallocated 3", ata_block({{5, 3}, {197, 1}, {198, 2}}), {}, 3,
       {"reallocated_sectors", "pending_sectors", "offline_uncorrectable"}},
      {"checksum first, values kept", bad_sum, {}, 2, {"checksum_mismatch", "reallocated_sectors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto h = parse_ata_smart_data(c.block);
    EXPECT_EQ(h.temperature_c, c.temp);
    EXPECT_EQ(h.reallocated_sectors, c.realloc);
    EXPECT_EQ(smart_warnings(h), c.warnings);
  }
}

TEST(AtaSmartData, SlotsInOrderEmptySkippedFirstWins) {
  // The slot with id 0 is dropped although its raw value is 77. The second row with id 9 stays in
  // the list, but its 5 must not replace the hours taken from the first.
  const auto h = parse_ata_smart_data(ata_block({{9, 0x0001'0000'0010}, {0, 77}, {12, 44}, {9, 5}}));
  ASSERT_EQ(h.attributes.size(), 3u);
  EXPECT_EQ(h.attributes[0].id, 9);
  EXPECT_EQ(h.attributes[0].value, 100);
  EXPECT_EQ(h.attributes[0].worst, 90);
  EXPECT_EQ(h.attributes[0].raw, 0x0001'0000'0010u);
  EXPECT_EQ(h.attributes[1].id, 12);
  EXPECT_EQ(h.power_on_hours, 0x10u);  // low 32 bits of the first row with id 9
  EXPECT_EQ(h.power_cycles, 44u);
  EXPECT_TRUE(h.checksum_ok);
}

TEST(SmartJson, VariantsByKind) {
  auto ata = parse_ata_smart_data(ata_block({{194, 40}}));
  // The whole text is compared because the key order is part of the format, and missing values
  // must appear as null instead of being left out.
  EXPECT_EQ(json_dump(smart_health_json(ata)),
            R"({"kind":"ata","attributes":[{"id":194,"value":100,"worst":90,"raw":40}],)"
            R"("temperature_c":40,"power_on_hours":null,"power_cycles":null,"reallocated_sectors":null,)"
            R"("pending_sectors":null,"offline_uncorrectable":null,"checksum_ok":true})");
  EXPECT_EQ(json_dump(smart_health_json(SmartUnavailable{SmartUnavailableReason::NeedsAdmin, "open: os error 13"})),
            R"({"kind":"unavailable","reason":"needs_admin","detail":"open: os error 13"})");
  const auto nvme = json_dump(smart_health_json(parse_nvme_health_log(nvme_page(0, 1, 2, 3))));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(nvme.rfind(R"({"kind":"nvme","critical_warning":0,"temperature_c":null,"available_spare_pct":1,)", 0), 0u);
}

TEST(ReadSmartHealth, ByBusAndDeviceAnswers) {
  auto& m = SampleMachine::get();
  auto& s = *m.storage;
  struct Case {
    const char* what;
    std::string path;
    // The outer optional says whether an answer is scripted at all; the Expected inside it is
    // either the reply or the failure to return. An empty optional leaves the query to the real
    // ioctl.
    std::optional<Expected<platform::AtaSmartReply, platform::HealthFailure>> ata;
    std::optional<Expected<std::vector<uint8_t>, platform::HealthFailure>> nvme;
    std::string smart_json_prefix;  // or the failure text
    bool fails = false;
  };
  // Upper-cases the whole path to show that the lookup ignores ASCII case. The cast to unsigned
  // char is needed because toupper is undefined for negative values other than EOF.
  const std::string up = [&] {
    std::string t = m.node("vda");
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  }();
  Case cases[] = {
      {"virtio", m.node("vda"), {}, {}, R"({"kind":"unavailable","reason":"bus_not_supported","detail":"Virtual"})"},
      {"device path in other case", up, {}, {}, R"({"kind":"unavailable","reason":"bus_not_supported","detail":"Virtual"})"},
      {"usb", m.node("sdb"), {}, {}, R"({"kind":"unavailable","reason":"bus_not_supported","detail":"Usb"})"},
      {"loop", m.node("loop0"), {}, {}, R"({"kind":"unavailable","reason":"bus_not_supported","detail":"FileBackedVirtual"})"},
      // The real ioctls on an image file: the device does not answer.
      {"sata, real ioctl", m.node("sda"), {}, {}, R"({"kind":"unavailable","reason":"no_response","detail":"ata smart: os error 25"})"},
      {"nvme, real ioctl", m.node("nvme0n1"), {}, {}, R"({"kind":"unavailable","reason":"no_response","detail":"nvme log: os error 25"})"},
      {"sata, refused", m.node("sda"), unexpected(platform::HealthFailure{true, "open: os error 13"}), {},
       R"({"kind":"unavailable","reason":"needs_admin","detail":"open: os error 13"})"},
      {"sata, error status", m.node("sda"), platform::AtaSmartReply{ata_block({}), 0x51}, {},
       R"({"kind":"unavailable","reason":"no_response","detail":"ata status 0x51"})"},
      {"sata, data", m.node("sda"), platform::AtaSmartReply{ata_block({{5, 8}}), 0x50}, {}, R"({"kind":"ata",)"},
      {"nvme, data", m.node("nvme0n1"), {}, nvme_page(320, 100, 10, 1), R"({"kind":"nvme",)"},
      {"trailing slash", m.node("sda") + "/", {}, {}, "disk not found", true},
      {"a partition", m.node("sda1"), {}, {}, "disk not found", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both answers are assigned in every round, empty ones included, so a reply scripted for one
    // case cannot reach the next.
    s.ata_answer = c.ata;
    s.nvme_answer = c.nvme;
    auto r = read_smart_health(s, c.path);
    // Only a path that matches no enumerated disk is an error. Here smart_json_prefix holds the
    // full error text, and there is no result to look into, so the round ends.
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.smart_json_prefix);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const auto json = json_dump(disk_details_json(*r));
    const auto smart = json_dump(smart_health_json(r->smart));
    EXPECT_EQ(smart.rfind(c.smart_json_prefix, 0), 0u) << smart;
    EXPECT_EQ(json.rfind(R"({"disk":{"device_path":)", 0), 0u);
    // A drive that gave no data must not produce warnings, whatever the reason was.
    if (std::holds_alternative<SmartUnavailable>(r->smart)) {
      EXPECT_TRUE(r->smart_warnings.empty());
    }
  }
  // The storage is reached by reference and outlives this test, so scripted answers left in it
  // could affect later users.
  s.ata_answer.reset();
  s.nvme_answer.reset();
  // With the scripts gone the drive does not answer, yet the call still succeeds and describes the
  // disk.
  auto ata = read_smart_health(s, m.node("sda"));
  ASSERT_TRUE(ata);
  EXPECT_EQ(ata->disk.device_path, m.node("sda"));
}

}  // namespace
}  // namespace kd
