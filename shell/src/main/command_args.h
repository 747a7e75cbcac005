// A command's arguments as the shell reads them: the engine's reader of
// named arguments (which gives the refusal texts), each failure a refusal
// with the code "invalid_argument".
#pragma once

#include <string_view>
#include <utility>

#include "common/json_read.h"
#include "main/invocation.h"

namespace kd::shell {

class CommandArgs {
 public:
  template <class T>
  using Result = Expected<T, Rejection>;

  CommandArgs(std::string_view command, const Json& args, const DeferredArrays* deferred = nullptr)
      : read_(command, args, deferred) {}

  const std::string& command() const { return read_.command(); }

  template <class F>
  auto get(std::string_view key, F&& read) const {
    return coded(read_.get(key, std::forward<F>(read)));
  }
  template <class F>
  auto optional(std::string_view key, F&& read) const {
    return coded(read_.optional(key, std::forward<F>(read)));
  }
  Result<std::string> text(std::string_view key) const { return coded(read_.text(key)); }
  Result<bool> boolean(std::string_view key) const { return coded(read_.boolean(key)); }
  Result<uint64_t> u64(std::string_view key) const { return coded(read_.u64(key)); }

  const DeferredArray* deferred(std::string_view key) const { return read_.deferred(key); }
  const Json* value(std::string_view key) const { return read_.value(key); }

 private:
  template <class T, class E>
  static Result<T> coded(Expected<T, E> r) {
    if (!r) return unexpected(Rejection(std::move(r).error(), ErrorCode::InvalidArgument));
    return std::move(r).value();
  }

  kd::CommandArgs read_;
};

}  // namespace kd::shell
