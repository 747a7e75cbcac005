#include "platform/linux/health_linux.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/device_access.h"
#include "platform/file_io.h"

namespace kd::platform::linux_storage {
namespace {

constexpr unsigned kTimeoutMs = 10'000;

HealthFailure os_failure(const char* call, int err) {
  return HealthFailure{err == EACCES || err == EPERM,
                       std::string(call) + ": os error " + std::to_string(err)};
}

// Through the broker where the process may not open the node itself; the
// commands below still need their own capabilities.
int open_read_only(const std::string& node) {
  const int own = open_retry(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (own >= 0 || (errno != EACCES && errno != EPERM)) return own;
  auto fd = open_device_read_only(node);
  if (!fd) {
    errno = EACCES;
    return -1;
  }
  return fd->release();
}

}  // namespace

bool ata_status_from_sense(std::span<const uint8_t> sense, uint8_t& status) {
  if (sense.size() < 8) return false;
  const uint8_t response = sense[0] & 0x7F;
  if (response == 0x72 || response == 0x73) {
    // Descriptor format: descriptors follow the 8-byte header.
    const size_t end = std::min<size_t>(sense.size(), 8 + size_t{sense[7]});
    size_t at = 8;
    while (at + 2 <= end) {
      const uint8_t code = sense[at], len = sense[at + 1];
      if (code == 0x09 && len >= 12 && at + 14 <= end) {
        status = sense[at + 13];
        return true;
      }
      at += 2 + size_t{len};
    }
    return false;
  }
  if (response == 0x70 || response == 0x71) {
    // Fixed format: ATA PASS-THROUGH INFORMATION AVAILABLE (ASC 0x00, ASCQ 0x1D)
    // puts error, status, device and count in the information field.
    if (sense.size() >= 14 && sense[12] == 0x00 && sense[13] == 0x1D) {
      status = sense[4];
      return true;
    }
  }
  return false;
}

Expected<AtaSmartReply, HealthFailure> ata_smart_read(const std::string& node) {
  const UniqueFd fd(open_read_only(node));
  if (fd.get() < 0) return unexpected(os_failure("open", errno));

  // ATA PASS-THROUGH(16), PIO data-in, one 512-byte block, CK_COND set so
  // the device returns its registers: SMART READ DATA (B0h / D0h).
  uint8_t cdb[16] = {0x85, 0x08, 0x2E, 0x00, 0xD0, 0x00, 0x01, 0x00,
                     0x01, 0x00, 0x4F, 0x00, 0xC2, 0x00, 0xB0, 0x00};
  AtaSmartReply reply;
  reply.data.assign(512, 0);
  uint8_t sense[64] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof cdb;
  io.mx_sb_len = sizeof sense;
  io.dxfer_len = 512;
  io.dxferp = reply.data.data();
  io.cmdp = cdb;
  io.sbp = sense;
  io.timeout = kTimeoutMs;
  if (::ioctl(fd.get(), SG_IO, &io) < 0) return unexpected(os_failure("ata smart", errno));

  const std::span<const uint8_t> got(sense, std::min<size_t>(io.sb_len_wr, sizeof sense));
  if (ata_status_from_sense(got, reply.status)) return reply;
  if (io.status == 0 && io.host_status == 0 && io.driver_status == 0) {
    // Completed without registers: the command did not fail.
    reply.status = 0x50;
    return reply;
  }
  char text[128];
  std::snprintf(text, sizeof text, "ata smart: no ATA status (SCSI status 0x%02X, sense key 0x%X)",
                io.status, got.size() >= 3 ? ((got[0] & 0x7F) >= 0x72 ? got[1] & 0x0F : got[2] & 0x0F) : 0);
  return unexpected(HealthFailure{false, text});
}

Expected<std::vector<uint8_t>, HealthFailure> nvme_health_log(const std::string& node) {
  const UniqueFd fd(open_read_only(node));
  if (fd.get() < 0) return unexpected(os_failure("open", errno));
  std::vector<uint8_t> page(512, 0);
  nvme_admin_cmd cmd{};
  cmd.opcode = 0x02;  // Get Log Page
  cmd.nsid = 0xFFFFFFFFu;
  cmd.addr = reinterpret_cast<uintptr_t>(page.data());
  cmd.data_len = 512;
  cmd.cdw10 = 0x007F0002u;  // log page 02h, 128 dwords
  cmd.timeout_ms = kTimeoutMs;
  const int r = ::ioctl(fd.get(), NVME_IOCTL_ADMIN_CMD, &cmd);
  if (r < 0) return unexpected(os_failure("nvme log", errno));
  if (r > 0) {
    char text[64];
    std::snprintf(text, sizeof text, "nvme log: status 0x%X", static_cast<unsigned>(r));
    return unexpected(HealthFailure{false, text});
  }
  return page;
}

}  // namespace kd::platform::linux_storage
