#pragma once

// An error value: a message and the chain of causes beneath it, outermost first.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/expected.hpp"

namespace ladderscope {

class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Wraps `inner` under a new message: inner's message becomes the first cause.
    static Error context(std::string message, Error inner) {
        Error outer(std::move(message));
        outer.causes_.reserve(inner.causes_.size() + 1);
        outer.causes_.push_back(std::move(inner.message_));
        for (auto& c : inner.causes_) outer.causes_.push_back(std::move(c));
        return outer;
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

  private:
    std::string message_;
    std::vector<std::string> causes_;
};

// What a fallible operation with no value of its own returns.
using Status = Expected<std::monostate, Error>;
inline Status ok() {
    return std::monostate{};
}

// The text for standard error: "Error: " and the message, then, when there
// are causes, a blank line, "Caused by:" and one line per cause (numbered
// from 0 when there are several), each ending in a newline.
std::string error_report(const Error& error);

}  // namespace ladderscope
