#include "common/engine_error.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(EngineError, DisplayTexts) {
  struct Case {
    EngineError e;
    std::string text;
  } cases[] = {
      {EngineError::unsupported_filesystem("ext4"), "unsupported filesystem: ext4"},
      {EngineError::corrupt("bad"), "corrupt structure: bad"},
      {EngineError::write_blocked("x"), "write to source disk is forbidden: x"},
      {EngineError::same_volume(), "destination is on the same volume as the source"},
      {EngineError::ntfs("record"), "ntfs parser error: record"},
      {EngineError::platform(""), "platform error: "},
      {EngineError::io_errno(2), "I/O error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(EngineError, WrappedAsIoKeepsItsText) {
  const auto io = engine_error_into_io(EngineError::platform("read failed: boom"));
  EXPECT_EQ(io.kind, IoKind::Other);
  EXPECT_EQ(io.text(), "platform error: read failed: boom");
  // Wrapping that I/O error back keeps the text under the Io prefix.
  EXPECT_EQ(EngineError::io(io).text(), "I/O error: platform error: read failed: boom");
  EXPECT_NE(EngineError::io(io).source(), nullptr);
  EXPECT_EQ(EngineError::platform("x").source(), nullptr);
}

TEST(EngineError, DebugForm) {
  EXPECT_EQ(EngineError::same_volume().debug(), "SameVolumeDestination");
  EXPECT_EQ(EngineError::platform("a\"b").debug(), "Platform(\"a\\\"b\")");
}

}  // namespace
}  // namespace kd
