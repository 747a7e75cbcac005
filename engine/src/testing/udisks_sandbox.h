// udisks2 as a desktop has it, for one test: a system bus of its own (a
// socket in a temporary folder, given to clients by DBUS_SYSTEM_BUS_ADDRESS),
// polkitd with one rule that lets the user "nobody" use udisks2's actions,
// systemd-udevd (without rules) so that udisks2 sees the block devices, and
// udisksd.  They run in a mount namespace of their own, with /run and the
// rule folders private, so nothing of the machine's own changes.  Needs root.
#pragma once

#include <sys/types.h>

#include <string>

#include "testing/test_support.h"

namespace kd::testing {

class UdisksSandbox {
 public:
  UdisksSandbox();
  ~UdisksSandbox();
  UdisksSandbox(const UdisksSandbox&) = delete;
  UdisksSandbox& operator=(const UdisksSandbox&) = delete;

  // Why it cannot run here (a program missing); empty when it can.
  static std::string missing();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "unix:path=..." for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& bus_address() const { return address_; }
  // Waits until udisks2 knows the node (udev saw it); false after the time-out.
  bool knows(const std::string& node, int seconds = 20) const;

 private:
  TempDir dir_;
  std::string address_;
  std::string error_;
  pid_t bus_pid_ = -1;
  pid_t services_pid_ = -1;
};

}  // namespace kd::testing
