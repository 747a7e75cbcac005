/*
 * Pins down the texts, debug forms and codes of the error types, and the mapping between codes and
 * wire names. Much of it checks what survives a conversion: wrapping an error as I/O, prefixing
 * it, giving it another code or passing it through a Result.
 */
#include "common/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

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
  // Compared whole, so a changed prefix or separator fails as well; the empty platform text still
  // keeps its prefix and trailing space.
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(EngineError, WrappedAsIoKeepsItsText) {
  const auto io = engine_error_into_io(EngineError::platform("read failed: boom"));
  EXPECT_EQ(io.kind, IoKind::Other);
  EXPECT_EQ(io.text(), "platform error: read failed: boom");
  // Wrapping that I/O error back keeps the text under the Io prefix.
  EXPECT_EQ(EngineError::io(io).text(), "I/O error: platform error: read failed: boom");
  // Only the Io kind has a source, even though the platform error sits one level further down.
  EXPECT_NE(EngineError::io(io).source(), nullptr);
  EXPECT_EQ(EngineError::platform("x").source(), nullptr);
}

TEST(EngineError, CodesFollowTheKindUnlessGiven) {
  struct Case {
    EngineError e;
    ErrorCode code;
  } cases[] = {
      {EngineError::unsupported_filesystem("ext4"), ErrorCode::Unsupported},
      {EngineError::corrupt("bad"), ErrorCode::Unreadable},
      {EngineError::write_blocked("x"), ErrorCode::Refused},
      {EngineError::same_volume(), ErrorCode::Refused},
      {EngineError::platform("x"), ErrorCode::Failed},
      {EngineError::io_errno(ENOENT), ErrorCode::NotFound},
      {EngineError::io_errno(ENOSPC), ErrorCode::OutOfSpace},
      {EngineError::io_errno(EACCES), ErrorCode::Refused},
      {EngineError::io_errno(EIO), ErrorCode::IoFailed},
      {EngineError::io(IoError::custom(IoKind::UnexpectedEof, "short")), ErrorCode::Unreadable},
      // A wrapped error keeps its code through the I/O layer.
      {EngineError::io(engine_error_into_io(EngineError("stop", ErrorCode::Cancelled))), ErrorCode::Cancelled},
      {EngineError::platform("x").with_code(ErrorCode::NotFound), ErrorCode::NotFound},
  };
  // The debug form names the failing row, since the code alone would not tell which one it was.
  for (const auto& c : cases) EXPECT_EQ(c.e.code(), c.code) << c.e.debug();
  // A coded error shows its text as it stands.
  EXPECT_EQ(EngineError("acquisition cancelled", ErrorCode::Cancelled).text(), "acquisition cancelled");
  // with_code() leaves the kind alone, so the kind's prefix stays in the text.
  EXPECT_EQ(EngineError::platform("x").with_code(ErrorCode::NotFound).text(), "platform error: x");
  // prefixed() instead builds a Message error: the old text, with its own prefix, is frozen behind
  // the new one, and the code is computed once and stored.
  const EngineError context = EngineError::io_errno(ENOSPC).prefixed("cannot write the image: ");
  EXPECT_EQ(context.text(), "cannot write the image: I/O error: No space left on device (os error 28)");
  EXPECT_EQ(context.code(), ErrorCode::OutOfSpace);
  // A bare text converts into a Result with the code "failed".
  auto bare = []() -> Result<int> {
    // The macro returns an Unexpected<std::string>, which Result<int> turns into an EngineError
    // through that type's explicit text constructor. The extra parentheses keep the comma in the
    // template arguments from splitting the macro's argument.
    KD_TRY_ASSIGN(int v, (Expected<int, std::string>(unexpected(std::string("nope")))));
    return v;
  };
  const Result<int> r = bare();
  EXPECT_EQ(r.error().text(), "nope");
  EXPECT_EQ(r.error().code(), ErrorCode::Failed);
}

TEST(ErrorCodeNames, EachNameIsOneCode) {
  std::set<std::string_view> seen;
  for (ErrorCode c : all_error_codes()) {
    const std::string_view name = error_code_name(c);
    // insert() reports false for a name seen before, so two codes sharing one name fail here.
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(error_code_from_name(name), c) << name;
  }
  // Names match exactly: the capital letter alone makes this one unknown.
  EXPECT_EQ(error_code_from_name("Cancelled"), std::nullopt);
  EXPECT_EQ(error_code_from_name(""), std::nullopt);
}

TEST(EngineError, DebugForm) {
  EXPECT_EQ(EngineError::same_volume().debug(), "SameVolumeDestination");
  // The quote inside the text must come out escaped, or the debug form would seem to end early.
  EXPECT_EQ(EngineError::platform("a\"b").debug(), "Platform(\"a\\\"b\")");
}

}  // namespace
}  // namespace kd
