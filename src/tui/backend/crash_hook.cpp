#include "tui/backend/crash_hook.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "tui/backend/detail/ansi.hpp"

namespace ladderscope::tui::backend {
namespace {

// The crashes first, then the requests to end from outside (kill, a closed terminal, a
// shell's job control), which otherwise end the process with the terminal still raw.
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL,
                            SIGTERM, SIGINT,  SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = std::size(kSignals);
constexpr std::size_t kFirstEndRequest = 5;
constexpr std::size_t kTerminateSlot = kSignalCount;

// Everything a crash needs is prepared here at installation, so that the restore itself only
// calls tcsetattr and write, which are safe in a signal handler.
struct Hook {
    int in_fd = -1;
    int out_fd = -1;
    // The thread that installed the hook: the one that draws on the terminal.
    pid_t thread = 0;
    bool has_mode = false;
    termios mode{};
    struct sigaction previous[kSignalCount] {};
    std::terminate_handler previous_terminate = nullptr;
    std::atomic<bool> restored{false};
    // Set once this hook has handed a crash to what it wraps: when that handler calls back
    // into ours, the walk goes on past this hook instead of around in a circle.
    std::atomic<bool> handed_over[kSignalCount + 1]{};
    Hook* older = nullptr;
};

// The crash hooks are by nature process-wide: the newest one, each pointing to the one it
// wraps. They are never freed, since a crash may come at any moment until the process is gone.
std::atomic<Hook*> g_newest{nullptr};

// The restore may cut into a frame the drawing thread was writing, even in the middle of an
// escape sequence or a UTF-8 character: the ESC that starts it ends either in the terminal's
// parser, so what follows is read afresh.
void restore(Hook& hook) noexcept {
    if (hook.restored.exchange(true)) return;
    if (hook.has_mode) (void)::tcsetattr(hook.in_fd, TCSANOW, &hook.mode);
    const char* p = detail::kCrashRestore.data();
    std::size_t left = detail::kCrashRestore.size();
    while (left > 0) {
        const ssize_t n = ::write(hook.out_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::size_t slot_of(int sig) {
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) return i;
    return 0;
}

void on_signal(int sig, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& sa) {
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == on_signal;
}

void hand_to_default(int sig, const struct sigaction* action) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, action ? action : &dfl, nullptr);
    // Blocked while this handler runs; it strikes with the default action once it returns.
    if (!action || action->sa_handler == SIG_DFL) ::raise(sig);
}

// A request to end may land on any thread, while the drawing thread goes on writing frames:
// those would follow the restore onto the normal screen until the process is gone. So it is
// handed to the drawing thread, whose write it interrupts and which never goes back to it.
// Only when that thread is gone is it handled where it landed.
bool handed_to_drawing_thread(int sig, std::size_t slot) {
    if (slot < kFirstEndRequest) return false;
    const Hook* newest = g_newest.load();
    if (newest == nullptr || newest->thread == ::gettid()) return false;
    return ::tgkill(::getpid(), newest->thread, sig) == 0;
}

void on_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const std::size_t slot = slot_of(sig);
    if (handed_to_drawing_thread(sig, slot)) {
        errno = saved_errno;
        return;
    }
    for (Hook* hook = g_newest.load(); hook != nullptr; hook = hook->older) {
        restore(*hook);
        const struct sigaction& prev = hook->previous[slot];
        if (is_ours(prev) || hook->handed_over[slot].exchange(true)) continue;
        errno = saved_errno;
        if (prev.sa_flags & SA_SIGINFO) {
            prev.sa_sigaction(sig, info, context);
        } else if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) {
            hand_to_default(sig, &prev);
        } else {
            prev.sa_handler(sig);
        }
        return;
    }
    hand_to_default(sig, nullptr);
}

[[noreturn]] void on_terminate() {
    for (Hook* hook = g_newest.load(); hook != nullptr; hook = hook->older) {
        restore(*hook);
        if (hook->previous_terminate == on_terminate ||
            hook->handed_over[kTerminateSlot].exchange(true))
            continue;
        if (hook->previous_terminate) hook->previous_terminate();
        break;
    }
    std::abort();
}

bool ignored(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

}  // namespace

void install_terminal_restore_hook(int in_fd, int out_fd) {
    static std::mutex install_mutex;
    std::lock_guard lock(install_mutex);

    auto hook = std::make_unique<Hook>();
    hook->in_fd = in_fd;
    hook->out_fd = out_fd;
    hook->thread = ::gettid();
    hook->has_mode = ::tcgetattr(in_fd, &hook->mode) == 0;
    for (std::size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], nullptr, &hook->previous[i]);
    hook->previous_terminate = std::get_terminate();
    hook->older = g_newest.load();
    const Hook& installed = *hook;
    // Published before our handlers go in, so that they always find it.
    g_newest.store(hook.release());

    struct sigaction action {};
    action.sa_sigaction = on_signal;
    sigemptyset(&action.sa_mask);
    // A second request to end waits until the first has restored the terminal.
    for (std::size_t i = kFirstEndRequest; i < kSignalCount; ++i)
        sigaddset(&action.sa_mask, kSignals[i]);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        const int sig = kSignals[i];
        if (i >= kFirstEndRequest) {
            // Ignored by whoever started us (nohup, a background job): it stays ignored.
            if (ignored(installed.previous[i])) continue;
            // A worker that only passes the request on goes back to what it was waiting for.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        } else {
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        }
        ::sigaction(sig, &action, nullptr);
    }
    std::set_terminate(on_terminate);
}

}  // namespace ladderscope::tui::backend
