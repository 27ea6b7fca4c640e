// A value or an error, without exceptions crossing module boundaries.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lumeq {

// Unexpected wraps an error so that Result's converting constructor can tell an error from a
// value, even when T and E are the same type, such as std::string.
template <class E>
struct Unexpected {
  E error;
};

// The decayed type means fail("text") yields Unexpected<const char*>, which Result's constructor
// then converts into E.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // On an error result, value(), operator-> and operator* throw std::bad_variant_access from
  // std::get, so ok() comes first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

// A default-constructed Result<void> is success; only the Unexpected constructor sets ok_ false,
// and err_ stays empty on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(E(std::move(u.error))), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return err_; }

 private:
  E err_{};
  bool ok_ = true;
};

}  // namespace lumeq
