// One fake machine shared by the storage tests: a SATA disk with partitions
// (one under a mapped device, one bind-mounted), an NVMe system disk, a USB
// stick holding FAT without a partition table, a virtio disk, a loop device
// with a partition, and devices that are not disks (an unused loop, zram).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/storage.h"
#include "testing/fake_storage_tree.h"
#include "testing/test_support.h"

namespace kd::testing {

// Forwards to the storage of a fake tree, except the queries that would
// reach the real file system under the fake mount points (space, labels)
// and the health ioctls, which answer what the test set.
class StubbedStorage final : public platform::Storage {
 public:
  explicit StubbedStorage(std::unique_ptr<platform::Storage> inner) : inner_(std::move(inner)) {}
  std::vector<platform::DiskFacts> disks() override { return inner_->disks(); }
  std::optional<platform::SpaceFacts> space(const std::string&) override { return space_answer; }
  std::optional<std::string> mounted_label(const std::string& mp) override {
    auto it = labels.find(mp);
    if (it == labels.end()) return std::nullopt;
    return it->second;
  }
  platform::Medium medium_of_device(const std::string& n) override { return inner_->medium_of_device(n); }
  platform::Medium medium_of_folder(const std::string& p) override { return inner_->medium_of_folder(p); }
  bool can_read_block_devices() override { return inner_->can_read_block_devices(); }
  Expected<platform::AtaSmartReply, platform::HealthFailure> ata_smart_read(const std::string& n) override {
    if (ata_answer) return *ata_answer;
    return inner_->ata_smart_read(n);
  }
  Expected<std::vector<uint8_t>, platform::HealthFailure> nvme_health_log(const std::string& n) override {
    if (nvme_answer) return *nvme_answer;
    return inner_->nvme_health_log(n);
  }
  platform::Storage& inner() { return *inner_; }

  std::optional<platform::SpaceFacts> space_answer = platform::SpaceFacts{1'000'000, 250'000};
  std::map<std::string, std::string> labels;
  std::optional<Expected<platform::AtaSmartReply, platform::HealthFailure>> ata_answer;
  std::optional<Expected<std::vector<uint8_t>, platform::HealthFailure>> nvme_answer;

 private:
  std::unique_ptr<platform::Storage> inner_;
};

struct SampleMachine {
  TempDir dir;
  std::unique_ptr<FakeStorageTree> tree;
  std::unique_ptr<StubbedStorage> storage;

  std::string node(const std::string& name) const { return tree->node(name).string(); }
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }

  // Built once per process.
  static SampleMachine& get();

 private:
  SampleMachine();
};

}  // namespace kd::testing
