/*
 * Runs the TerminalIo operations on two file descriptors with POSIX calls: termios for raw mode,
 * write and read retried on interruption, ioctl for the window size and poll for readiness. A
 * failing call turns errno into an Error holding the system's message. saved_ is both the original
 * settings and the mark that raw mode is on, so enabling twice keeps the first original and
 * disabling restores exactly it.
 */
#include "tui/backend/posix_terminal_io.hpp"

#include <cerrno>
#include <system_error>

#include <poll.h>
#include <sys/ioctl.h>

namespace ladderscope::tui::backend {
namespace {

Error system_error(int err) {
    return Error(std::error_code(err, std::system_category()).message());
}

Unexpected<Error> last_error() {
    return unexpected(system_error(errno));
}

}  // namespace

PosixTerminalIo::~PosixTerminalIo() {
    (void)disable_raw_mode();
}

Status PosixTerminalIo::enable_raw_mode() {
    // Already raw: a second call must not overwrite saved_ with the raw settings.
    if (saved_) return ok();
    termios original{};
    if (::tcgetattr(in_fd_, &original) != 0) return last_error();
    termios raw = original;
    ::cfmakeraw(&raw);
    // VMIN 1 and VTIME 0 make a read wait for at least one byte, with no inter-byte timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) return last_error();
    // Set only after tcsetattr succeeded, so a failure leaves raw mode marked off.
    saved_ = original;
    return ok();
}

Status PosixTerminalIo::disable_raw_mode() {
    if (!saved_) return ok();
    if (::tcsetattr(in_fd_, TCSANOW, &*saved_) != 0) return last_error();
    // Cleared only on success, so a failed restore can be tried again, as the destructor does.
    saved_.reset();
    return ok();
}

Status PosixTerminalIo::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes; the loop goes on with the rest.
        const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        // A full non-blocking descriptor is waited on with poll, with no timeout, until it takes
        // bytes again.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{out_fd_, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return last_error();
            continue;
        }
        return last_error();
    }
    return ok();
}

Expected<TerminalSize, Error> PosixTerminalIo::size() {
    winsize ws{};
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0) return last_error();
    return TerminalSize{ws.ws_col, ws.ws_row};
}

Expected<bool, Error> PosixTerminalIo::wait_readable(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Rounded up so 0.4 ms left still waits 1 ms instead of spinning at 0; after EINTR only
        // the time left is waited.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{in_fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal such as a window resize
            return last_error();
        }
        if (n == 0) return false;
        // POLLNVAL means in_fd_ is not an open descriptor, reported as EBADF.
        if (p.revents & POLLNVAL) return unexpected(system_error(EBADF));
        return true;
    }
}

Expected<std::string, Error> PosixTerminalIo::read() {
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(in_fd_, buf, sizeof buf);
        // n == 0, the end of input, gives an empty string, as does EAGAIN below.
        if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string();
        return last_error();
    }
}

}  // namespace ladderscope::tui::backend
