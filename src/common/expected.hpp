/*
 * Holds either a value or an error in one variant, with index 0 for the value and index 1 for the
 * error. A T converts to the success side implicitly, and unexpected() wraps an error so that it
 * converts to the failure side of any Expected that can build its error from it.
 */
#pragma once

// A value or an error, for fallible operations (the standard one arrives with C++23).

#include <utility>
#include <variant>

namespace ladderscope {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class Expected {
  public:
    Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(const T& value) : v_(std::in_place_index<0>, value) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Asking for the side that is not held throws std::bad_variant_access from std::get.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Moves the value out of an rvalue Expected, as in std::move(outcome).value().
    T&& value() && { return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    std::variant<T, E> v_;
};

}  // namespace ladderscope
