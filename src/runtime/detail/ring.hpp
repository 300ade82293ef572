#pragma once

// A FIFO queue in one ring of slots that grows (doubling) when full and never shrinks: once it
// has held its busiest moment, pushing and popping allocate nothing, where a deque allocates and
// frees a block every few elements.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace ladderscope::runtime::detail {

template <class T>
class Ring {
  public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
    }

    // The queue must not be empty.
    T pop_front() {
        auto& slot = slots_[head_];
        T value(std::move(*slot));
        slot.reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return value;
    }

    void swap(Ring& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

  private:
    void grow() {
        std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i)
            bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace ladderscope::runtime::detail
