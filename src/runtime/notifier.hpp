#pragma once

// A hook by which a channel or watch tells a task that waits somewhere else (on a connection's
// own wait, say) that it may have become ready, so that the task can wait on one thing only and
// still look at every source in its own order once it wakes.

#include <memory>
#include <utility>
#include <vector>

namespace ladderscope::runtime {

class ReadyNotifier {
  public:
    ReadyNotifier() = default;
    ReadyNotifier(const ReadyNotifier&) = delete;
    ReadyNotifier& operator=(const ReadyNotifier&) = delete;
    virtual ~ReadyNotifier() = default;

    // Runs on the thread that made the change, after the primitive's lock is released. Must not
    // block and must not call back into the primitive.
    virtual void notify() noexcept = 0;
};

namespace detail {

// Notifiers taken under a lock and called once it is released; declare it before the lock.
class Notifications {
  public:
    Notifications() = default;
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;
    ~Notifications() {
        if (one_) one_->notify();
        for (auto& n : more_) n->notify();
    }

    void add(const std::shared_ptr<ReadyNotifier>& n) {
        if (!n) return;
        if (!one_)
            one_ = n;
        else
            more_.push_back(n);
    }

  private:
    std::shared_ptr<ReadyNotifier> one_;
    std::vector<std::shared_ptr<ReadyNotifier>> more_;
};

}  // namespace detail

}  // namespace ladderscope::runtime
