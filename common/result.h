/*
 * Holds either a T or an E. Result<T, E> keeps a std::variant whose index 0 is the value, while
 * Result<void, E> keeps only an optional error, so success there is an empty optional. Values
 * convert implicitly into a Result. Errors enter only through fail(), whose Unexpected wrapper
 * converts to any Result whose error type can be built from its content.
 */
#pragma once
// A small std::expected stand-in (the toolchain's C++20 has none): a value or
// an error, never both. Errors are values throughout Orvella.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvella {

template <class E>
struct Unexpected {
  E error;
};

// Wraps an error so it converts into any Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Excludes Result itself, so copies and moves use the implicit constructors. Because values
  // always take index 0, a Result whose T and E are the same type can only get an error through
  // fail().
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Accepts any G that E can be built from, moving the wrapped error in.
  template <class G>
  Result(Unexpected<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The asserts vanish in NDEBUG builds; std::get then throws std::bad_variant_access on the wrong
  // alternative.
  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  E& error() & { assert(!has_value()); return std::get<1>(state_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Default construction is success: no error is stored.
  Result() = default;
  template <class G>
  Result(Unexpected<G> err) : error_(std::move(err.error)) {}

  // Success is simply the absence of an error.
  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  E& error() & { assert(error_); return *error_; }
  const E& error() const& { assert(error_); return *error_; }
  E&& error() && { assert(error_); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace orvella
