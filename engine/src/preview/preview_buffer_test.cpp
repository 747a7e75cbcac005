#include <gtest/gtest.h>

#include "preview/preview_buffer.h"

namespace kd {
namespace {

TEST(PreviewBuffer, HoldsExactlyTheFirstLimitBytes) {
  PreviewBuffer b(10);
  const std::vector<uint8_t> six = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(b.write(six));
  EXPECT_TRUE(b.write({}));
  // 6 more into 4 bytes of room: 4 go in, and the write fails.
  auto r = b.write(six);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::WriteZero);
  EXPECT_EQ(r.error().text(), "preview size limit reached");
  EXPECT_EQ(b.bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));
  EXPECT_FALSE(b.write(std::vector<uint8_t>{9}));  // full: any non-empty write fails at once
  EXPECT_TRUE(b.write({}));
  EXPECT_EQ(b.bytes().size(), 10u);

  PreviewBuffer exact(4);
  EXPECT_TRUE(exact.write(std::vector<uint8_t>{1, 2, 3, 4}));  // landing on the limit succeeds
  EXPECT_FALSE(exact.write(std::vector<uint8_t>{5}));
  EXPECT_EQ(exact.bytes().size(), 4u);
}

}  // namespace
}  // namespace kd
