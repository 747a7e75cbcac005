/*
 * Starts a private system bus, then a shell in a mount namespace of its own that runs udevd,
 * polkitd and udisksd, and waits until udisks2 owns its name on that bus. The constructor does all
 * of this in order; a step that fails leaves its reason in error_ and ends the construction early,
 * so callers check ok() first. The socket, configuration, rules and log all lie in the temporary
 * folder. knows() then polls udisks2 for a device, and the destructor ends the processes before
 * that folder is removed.
 */
#include "testing/udisks_sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace kd::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* kUdisksd = "/usr/libexec/udisks2/udisksd";
constexpr const char* kUdevd = "/lib/systemd/systemd-udevd";

// Starts a program by its full path, with no search of PATH, and returns its process id or -1, a
// value that stop_child ignores. The argument pointers lead into args, which outlives the call.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending matters because the bus and the services write to the same log. Descriptor 2 is
  // copied from 1 afterwards, so it must follow this step.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string UdisksSandbox::missing() {
  for (const char* p : {kPolkitd, kUdisksd, kUdevd}) {
    if (::access(p, X_OK) != 0) return std::string("needs ") + p;
  }
  for (const char* t : {"dbus-daemon", "unshare", "udevadm", "gdbus"}) {
    if (!have_tool(t)) return std::string("needs ") + t;
  }
  if (!fs::is_directory("/etc/polkit-1/rules.d")) return "needs /etc/polkit-1/rules.d";
  // A chroot whose root is no mount point cannot have private mounts.
  if (run_command("unshare -m --propagation private true", 10).exit_code != 0) {
    return "needs a mount namespace of its own (unshare -m fails here)";
  }
  return {};
}

// The script's order counts. The mounts come first, so the daemons see only the private folders.
// The new /run holds no udev data, so udevd starts next and a trigger replays the block devices
// before udisksd looks for them. The trap passes SIGTERM on to all three daemons and waits for
// them.
UdisksSandbox::UdisksSandbox() {
  if (auto m = missing(); !m.empty()) {
    error_ = m;
    return;
  }
  std::error_code ec;
  // mkdtemp makes the folder with mode 0700. Others need to read and enter it, or a client running
  // as "nobody" could not reach the socket.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec, ec);
  const fs::path socket = dir_ / "system_bus_socket";
  address_ = "unix:path=" + socket.string();
  // The last matching rule of a bus policy wins, so the broad denials stand before the
  // permissions. Owning a name is denied here, and the policy files in the included folder are
  // what allow services to take theirs.
  write_file(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>system</type><listen>" + address_ + "</listen><auth>EXTERNAL</auth>\n"
             "<policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/><deny send_type=\"method_call\"/>\n"
             "<allow send_type=\"signal\"/><allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
             "<allow send_requested_reply=\"true\" send_type=\"error\"/><allow receive_type=\"method_call\"/>\n"
             "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/><allow receive_type=\"signal\"/>\n"
             "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
             "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
             "</policy><includedir>/usr/share/dbus-1/system.d</includedir></busconfig>\n");
  fs::create_directories(dir_ / "rules");
  // The index test means "starts with". For other users or actions the function returns nothing,
  // and polkit goes on to its further rules and defaults.
  write_file(dir_ / "rules" / "50-kelvadrome-test.rules",
             "polkit.addRule(function(action, subject) {\n"
             "  if (action.id.indexOf(\"org.freedesktop.udisks2.\") == 0 && subject.user == \"nobody\")\n"
             "    return polkit.Result.YES;\n"
             "});\n");
  fs::permissions(dir_ / "rules", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec, ec);
  const std::string log = (dir_ / "services.log").string();
  // With --nofork the process id stays that of the daemon itself, so the destructor can signal and
  // reap it.
  bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()}, log);
  // Waits up to 5 seconds (100 times 50 ms) for the socket, which the services need in order to
  // connect.
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (bus_pid_ <= 0 || !fs::exists(socket)) {
    error_ = "the system bus did not start";
    return;
  }
  // One shell in a mount namespace of its own holds the three services and
  // ends them when it is told to end.
  const std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs /run\n"
      "mount --bind " + shell_quote((dir_ / "rules").string()) + " /etc/polkit-1/rules.d\n"
      "mount -t tmpfs tmpfs /usr/lib/udev/rules.d\n"
      "[ -d /etc/udev/rules.d ] && mount -t tmpfs tmpfs /etc/udev/rules.d\n"
      "export DBUS_SYSTEM_BUS_ADDRESS=" + shell_quote(address_) + "\n"
      "trap 'kill $P $U $D 2>/dev/null; wait' TERM\n"
      + std::string(kUdevd) + " & U=$!\n"
      "sleep 0.3; udevadm trigger --subsystem-match=block --action=add; udevadm settle -t 20 || true\n"
      + std::string(kPolkitd) + " & P=$!\n"
      + std::string(kUdisksd) + " & D=$!\n"
      "wait\n";
  // unshare -m makes every mount of the new namespace private.
  services_pid_ = spawn({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, log);
  // This catches only a failure to start unshare. If a command in the script fails, the probe
  // below runs out of tries instead, and the end of the log goes into the error.
  if (services_pid_ <= 0) {
    error_ = "cannot start the services";
    return;
  }
  // The bus itself answers this question, so it can be asked before udisksd is up. The reply is
  // printed as (true,) or (false,).
  const std::string probe = "DBUS_SYSTEM_BUS_ADDRESS=" + shell_quote(address_) +
                            " gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
                            " --method org.freedesktop.DBus.NameHasOwner org.freedesktop.UDisks2";
  for (int i = 0; i < 200; ++i) {
    if (run_command(probe, 10).output.find("true") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "udisksd did not come up: " + run_command("tail -n 20 " + shell_quote(log), 5).output;
}

// Asks again every 200 ms, so 20 seconds mean 100 tries, with the time of each call on top; 0
// seconds give false without asking. An error or an empty list has no block device path in it and
// counts as not yet. The node goes into the quoted argument as it is, so pass a plain path such as
// /dev/loop0.
bool UdisksSandbox::knows(const std::string& node, int seconds) const {
  const std::string probe = "DBUS_SYSTEM_BUS_ADDRESS=" + shell_quote(address_) +
                            " gdbus call --system --dest org.freedesktop.UDisks2 --object-path"
                            " /org/freedesktop/UDisks2/Manager --method org.freedesktop.UDisks2.Manager.ResolveDevice"
                            " \"{'path': <'" + node + "'>}\" '{}'";
  for (int i = 0; i < seconds * 5; ++i) {
    if (run_command(probe, 10).output.find("/org/freedesktop/UDisks2/block_devices/") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

UdisksSandbox::~UdisksSandbox() {
  // The services are clients of the bus, so they end first. unshare replaces itself with the
  // shell, so this signal reaches the script's trap. After an early failure the ids are still -1
  // and nothing is signalled.
  stop_child(services_pid_);
  stop_child(bus_pid_);
}

}  // namespace kd::testing
