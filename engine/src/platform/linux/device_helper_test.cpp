// The device helper's refusals and its one allowed answer: a listed block
// device, opened read-only, passed over the socket.
#include "platform/linux/device_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/linux/device_helper_protocol.h"
#include "testing/fake_storage_tree.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"

namespace kd::platform::linux_broker {
namespace {

namespace fs = std::filesystem;

// Both the node name and the device number are the caller's; the device folder and the size of 1
// MiB are the same for each disk.
testing::FakeStorageTree::Disk fake_disk(const std::string& name, const std::string& dev) {
  testing::FakeStorageTree::Disk d;
  d.name = name;
  d.dev = dev;
  d.device_dir = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
  d.size_bytes = 1 << 20;
  return d;
}

TEST(DeviceHelper, RefusesAnythingButReadingAListedBlockDevice) {
  testing::TempDir dir;
  // A machine whose "sda" node is a regular file, and whose device folder
  // is reached through a symbolic link ("dev" -> "real-dev").
  testing::FakeStorageTree t(dir.path());
  t.add_disk(fake_disk("sda", "8:0"));
  auto plain = make_storage(t.roots());
  // Done after the tree is built, so the listed path of "sda" stays the same while its folder
  // turns into a link.
  fs::rename(dir / "dev", dir / "real-dev");
  fs::create_directory_symlink(dir / "real-dev", dir / "dev");
  auto roots = t.roots();
  // This second storage lists the node by its real folder. Its requests therefore get past the
  // link check and reach the block device check. The temporary folder's own path must be free of
  // links as well, or they would end in ELOOP.
  roots.dev = dir / "real-dev";
  auto linkless = make_storage(roots);
  const std::string sda_via_link = (dir / "dev" / "sda").string();
  const std::string sda = (dir / "real-dev" / "sda").string();
  // The file exists and can be read, so nothing but the listing stands between the request and its
  // content.
  testing::write_file(dir / "outside.txt", std::string("secret"));

  struct Row {
    const char* what;
    Storage* storage;
    std::string request;
    int error;
    std::string text;
  };
  // Each row is built to pass the gates before the one it tests: the write rows name a listed node
  // and fail on the mode alone, and the ELOOP row is listed and fails only at the open.
  const Row rows[] = {
      {"write", plain.get(), "OPEN w " + sda_via_link, EPERM, "only reading is allowed"},
      {"read and write", plain.get(), "OPEN rw " + sda_via_link, EPERM, "only reading is allowed"},
      {"another verb", plain.get(), "UNLINK r " + sda_via_link, EINVAL, "unknown request"},
      {"relative path", plain.get(), "OPEN r dev/sda", EINVAL, "not an absolute path"},
      {"no path", plain.get(), "OPEN r", EINVAL, "no path"},
      {"a file the enumeration does not list", plain.get(), "OPEN r " + (dir / "outside.txt").string(), EPERM,
       (dir / "outside.txt").string() + " is not a disk or partition of this machine"},
      {"/etc/shadow", plain.get(), "OPEN r /etc/shadow", EPERM, "/etc/shadow is not a disk or partition of this machine"},
      {"a listed node reached through a link", plain.get(), "OPEN r " + sda_via_link, ELOOP,
       sda_via_link + " leads through a symbolic link"},
      {"a listed node that is a regular file", linkless.get(), "OPEN r " + sda, ENOTBLK, sda + " is not a block device"},
      {"a listed node as O_DIRECT, still a regular file", linkless.get(), "OPEN rd " + sda, ENOTBLK,
       sda + " is not a block device"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HelperAnswer a = answer_helper_request(r.request, *r.storage);
    // A refusal must carry no descriptor, whatever its error says.
    EXPECT_FALSE(a.fd);
    EXPECT_EQ(a.error, r.error);
    EXPECT_EQ(a.text, r.text);
  }
}

// Over the socket, as the program asks: a loop device the enumeration lists
// comes back read-only; a loop node that is not attached (so not listed) and
// a write request are refused, and the connection stays usable.
TEST(DeviceHelper, PassesAReadOnlyDescriptorOverTheSocket) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  testing::TempDir dir;
  std::vector<uint8_t> bytes(1 << 20);
  // Neighbouring bytes differ (3, 10, 17, ...), so a block of zeros or of one repeated value
  // cannot pass the comparison below.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  testing::write_file(dir / "disk.img", bytes);
  testing::LoopDevice loop(dir / "disk.img", false);
  ASSERT_TRUE(loop.ok()) << loop.error();

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd program(pair[0]), helper(pair[1]);
  // The thread only borrows the descriptor; `helper` keeps owning it and has to stay open until
  // the join. The expected 0 is checked when the loop ends.
  std::thread serving([fd = helper.get()] { EXPECT_EQ(serve_helper_socket(fd, system_storage()), 0); });

  // One send is paired with one receive, which works because the loop answers each request once,
  // refusals included. If the receive fails, an empty message comes back and the checks after it
  // fail.
  auto ask = [&](const std::string& request) {
    EXPECT_TRUE(send_helper_message(program.get(), request));
    auto reply = receive_helper_message(program.get());
    EXPECT_TRUE(reply);
    return reply ? std::move(*reply) : HelperMessage{};
  };

  HelperMessage ok = ask(helper_open_request(loop.node(), false));
  EXPECT_EQ(ok.text, "OK");
  ASSERT_TRUE(ok.fd);
  EXPECT_EQ(::fcntl(ok.fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  struct stat st {};
  ASSERT_EQ(::fstat(ok.fd.get(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  uint8_t head[16] = {};
  // Reads at an offset of 4096 and compares with the same range of the image, which shows that the
  // descriptor leads to this very device.
  ASSERT_EQ(::pread(ok.fd.get(), head, sizeof head, 4096), 16);
  EXPECT_EQ(std::vector<uint8_t>(head, head + 16), std::vector<uint8_t>(bytes.begin() + 4096, bytes.begin() + 4112));
  // Root rights do not help here: the write fails because of the mode the descriptor was opened
  // with.
  EXPECT_LT(::write(ok.fd.get(), "x", 1), 0);

  HelperMessage direct = ask(helper_open_request(loop.node(), true));
  EXPECT_EQ(direct.text, "OK");
  ASSERT_TRUE(direct.fd);
  // Status flags belong to the open file that both processes share, so the O_DIRECT set by the
  // helper can be seen on this side.
  EXPECT_NE(::fcntl(direct.fd.get(), F_GETFL) & O_DIRECT, 0);

  // A loop node with nothing attached is a block device the enumeration does not list.
  std::string unlisted;
  // Goes down from 255, as low numbers are the likelier ones to be in use. The backing_file entry
  // exists only while an image is attached.
  for (int n = 255; n >= 0 && unlisted.empty(); --n) {
    const std::string node = "/dev/loop" + std::to_string(n);
    struct stat s {};
    if (::stat(node.c_str(), &s) != 0 || !S_ISBLK(s.st_mode)) continue;
    const auto backing = "/sys/block/loop" + std::to_string(n) + "/loop/backing_file";
    if (!fs::exists(backing)) unlisted = node;
  }
  // A machine without a free loop node skips this part; the rest of the test still counts.
  if (!unlisted.empty()) {
    HelperMessage no = ask(helper_open_request(unlisted, false));
    EXPECT_EQ(no.text, "ERR " + std::to_string(EPERM) + " " + unlisted + " is not a disk or partition of this machine");
    EXPECT_FALSE(no.fd);
  }
  // The node is the listed one that was opened above, so only the mode can cause this refusal.
  HelperMessage write = ask("OPEN w " + loop.node());
  EXPECT_EQ(write.text, "ERR " + std::to_string(EPERM) + " only reading is allowed");
  EXPECT_FALSE(write.fd);

  program.reset();  // the program ends: the helper ends
  // The order matters: the thread waits in recvmsg until the other end is closed, so a join before
  // the reset would never return.
  serving.join();
}

}  // namespace
}  // namespace kd::platform::linux_broker
