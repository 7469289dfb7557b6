#pragma once
// A value, or the reason there is none. Where a failure needs no reason, std::optional is
// enough; where the caller must tell failures apart or report them, a Result carries it.
//
//   Result<Config, std::string> load();   ...   return Failure{"no such file"};
//   if (auto config = load()) use(*config); else report(config.error());

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// The failing side of a Result, so that a value and an error of the same type stay apart.
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure(E) -> Failure<E>;

namespace detail {
// True when U reaches T only by a boolean conversion (anything but a bool to a bool) or a
// pointer conversion (to a base or void, or from nullptr), also inside std::optional:
// `return "not allowed";` in a function returning Result<bool, std::string> or
// Result<std::optional<bool>, std::string> must not compile as a success. T has no cv, U is
// decayed.
template <class T, class U>
inline constexpr bool kTrap =
    (std::is_same_v<T, bool> && !std::is_same_v<U, bool>) ||
    (std::is_pointer_v<T> &&
     !(std::is_pointer_v<U> &&
       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, std::remove_cv_t<std::remove_pointer_t<U>>>));
template <class X, class U>
inline constexpr bool kTrap<std::optional<X>, U> = kTrap<std::remove_cv_t<X>, U>;
template <class X, class Y>
inline constexpr bool kTrap<std::optional<X>, std::optional<Y>> = kTrap<std::remove_cv_t<X>, std::remove_cv_t<Y>>;
template <class X>
inline constexpr bool kTrap<std::optional<X>, std::nullopt_t> = false;

template <class T, class U>
inline constexpr bool kTrapConversion = kTrap<std::remove_cv_t<T>, std::decay_t<U>>;
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Explicit where T's own constructor is, as std::optional's: `return 3;` does not make a
  // Result<std::vector<int>, E> of three zeros.
  template <class U = T>
  requires std::constructible_from<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
      !detail::kTrapConversion<T, U>)explicit(!std::is_convertible_v<U&&, T>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
  requires std::constructible_from<E, F&&> Result(Failure<F> failure)
      : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success; asking a failure for its value is a programming error (it throws).
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The fallback converts as an implicit success would.
  template <class U>
  requires std::convertible_to<U&&, T> &&(!detail::kTrapConversion<T, U>)T valueOr(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Only on failure; asking a success for its reason throws, as value() does.
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// Success carries nothing: `Result<void, E>{}` is success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Spelled out: with a defaulted constructor GCC 12 at -O2 warns that returning a success
  // may read the failure's uninitialized bytes.
  Result() : state_(std::in_place_index<0>) {}
  template <class F>
  requires std::constructible_from<E, F&&> Result(Failure<F> failure)
      : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only on failure; asking a success for its reason throws, as in Result<T, E>.
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<std::monostate, E> state_;
};

}  // namespace qv
