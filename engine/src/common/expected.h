// A value-or-error type with the shape of std::expected.
//
// The engine also builds with clang (fuzzing), whose C++ front end cannot use
// libstdc++ 12's <expected>; this small type keeps one spelling for both.
#pragma once

#include <cassert>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace kd {

// Marks a value as an error, so that Expected can tell the two apart even when both are the same
// type, as in Expected<std::string, std::string>.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// The decay drops references and const, so the result owns its error: an lvalue is copied, an
// rvalue moved.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Lets a function return a plain value. Expected itself is excluded so that this template does
  // not compete with the copy and move constructors.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // G need not be E: the error is built in place from it, so even an explicit constructor of E
  // will do.
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  explicit Expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The caller must check has_value() first; the assert is gone in builds with NDEBUG.
  T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Inside the method *this is an lvalue, so the move is needed to pick the rvalue overload of
  // value().
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Index 0 is the value and 1 the error; access goes by index because T and E may be the same
  // type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is a flag here.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u).error()), has_error_(true) {}

  bool has_value() const noexcept { return !has_error_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  void operator*() const {}

  E& error() & { assert(has_error_); return err_; }
  const E& error() const& { assert(has_error_); return err_; }
  E&& error() && { assert(has_error_); return std::move(err_); }

 private:
  // Exists on success too, so E must be default constructible.
  E err_{};
  bool has_error_ = false;
};

}  // namespace kd

// Propagates the error of an expression of Expected type out of the enclosing
// function, or evaluates to nothing.  KD_TRY_ASSIGN binds the value.
#define KD_CONCAT_INNER(a, b) a##b
// The extra level makes __LINE__ expand to its number before the tokens are joined.
#define KD_CONCAT(a, b) KD_CONCAT_INNER(a, b)
#define KD_TRY(expr)                                              \
  do {                                                            \
    auto&& kd_try_r_ = (expr);                                    \
    if (!kd_try_r_) return ::kd::unexpected(std::move(kd_try_r_).error()); \
  } while (0)
// Expands to several statements, so it needs a braced block, not the bare body of an if. The line
// number in the temporary's name allows several uses in one scope, on separate lines.
#define KD_TRY_ASSIGN(lhs, expr) KD_TRY_ASSIGN_IMPL(KD_CONCAT(kd_try_v_, __LINE__), lhs, expr)
#define KD_TRY_ASSIGN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                              \
  if (!tmp) return ::kd::unexpected(std::move(tmp).error());     \
  lhs = std::move(tmp).value()
