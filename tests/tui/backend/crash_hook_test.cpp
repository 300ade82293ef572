#include "tui/backend/crash_hook.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tui/backend/posix_terminal_io.hpp"
#include "tui/backend/terminal.hpp"

namespace ladderscope::tui::backend {
namespace {

constexpr std::string_view kRestore = "\x1b[0m\x1b[?25h\x1b[?1049l";

// The slave end of the pty that the crashing child draws on; the handlers below write to it.
int g_child_tty = -1;

void write_marker(const char* text) {
    (void)::write(g_child_tty, text, std::char_traits<char>::length(text));
}

struct CrashResult {
    int status = 0;
    std::string output;  // everything the child wrote to its terminal
    termios mode{};      // the terminal's mode after the child is gone
};

// Runs `body` in a child whose terminal is a fresh pty in raw mode on the alternate screen.
// The pty is read while the child runs, so a child that keeps writing never blocks on it.
template <class Body>
CrashResult run_crashing_child(Body body) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    CrashResult result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        g_child_tty = slave;
        body(slave);
        ::_exit(99);  // the crash did not end the process
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            result.output.append(buf, static_cast<std::size_t>(n));
    };
    // Generous: the child only hangs when the hook is broken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &result.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the child did not end";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &result.status, 0);
            break;
        }
        pollfd p{master, POLLIN, 0};
        ::poll(&p, 1, 20);
        drain();
    }
    ::tcgetattr(slave, &result.mode);
    drain();
    ::close(master);
    ::close(slave);
    return result;
}

// What a pass does before the crash: hook first, then raw mode and the alternate screen.
// Never destroyed: the crash, not a destructor, must do the restoring.
std::optional<PosixTerminalIo> g_kept;

void take_over(int tty, int passes = 1) {
    for (int i = 0; i < passes; ++i) install_terminal_restore_hook(tty, tty);
    g_kept.emplace(tty, tty);
    if (!g_kept->enable_raw_mode() || !enter_alternate_screen(*g_kept)) ::_exit(98);
}

bool cooked(const termios& mode) {
    return (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CrashHook, AFatalSignalRestoresTheTerminalThenTheDefaultActionRuns) {
    const CrashResult r = run_crashing_child([](int tty) {
        take_over(tty);
        ::raise(SIGSEGV);
    });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own SIGSEGV handler is the previous one here: it reports and
    // ends the process its own way (an abort or exit status 1).
    EXPECT_FALSE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
#else
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
#endif
    EXPECT_TRUE(cooked(r.mode));
    EXPECT_NE(r.output.find("\x1b[?1049h"), std::string::npos);
    EXPECT_TRUE(ends_with(r.output, "\x1b[?1049l")) << ::testing::PrintToString(r.output);
}

TEST(CrashHook, EachPassRestoresOnceBeforeThePreviousHandlerReports) {
    const CrashResult r = run_crashing_child([](int tty) {
        struct sigaction report {};
        report.sa_handler = [](int) {
            write_marker("crash report");
            ::_exit(42);
        };
        sigemptyset(&report.sa_mask);
        ::sigaction(SIGBUS, &report, nullptr);
        take_over(tty, 3);
        ::raise(SIGBUS);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 42);
    EXPECT_TRUE(cooked(r.mode));
    const std::string three = std::string(kRestore) + std::string(kRestore) + std::string(kRestore);
    EXPECT_TRUE(ends_with(r.output, three + "crash report")) << ::testing::PrintToString(r.output);
}

TEST(CrashHook, TerminateRestoresTheTerminalBeforeThePreviousTerminateHandler) {
    const CrashResult r = run_crashing_child([](int tty) {
        std::set_terminate([] {
            write_marker("terminated");
            ::_exit(43);
        });
        take_over(tty);
        std::terminate();
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 43);
    EXPECT_TRUE(cooked(r.mode));
    EXPECT_TRUE(ends_with(r.output, std::string(kRestore) + "terminated"))
        << ::testing::PrintToString(r.output);
}

TEST(CrashHook, AnAbortAfterTerminateDoesNotRestoreTwice) {
    const CrashResult r = run_crashing_child([](int tty) {
        take_over(tty);
        std::terminate();  // the default terminate handler aborts
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_TRUE(cooked(r.mode));
    EXPECT_TRUE(ends_with(r.output, kRestore));
    EXPECT_EQ(r.output.find(kRestore), r.output.size() - kRestore.size());
}

class EndRequestSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndRequestSignal, RestoresOncePerPassThenEndsTheProcessAsTheSignalWould) {
    const int sig = GetParam();
    const CrashResult r = run_crashing_child([sig](int tty) {
        take_over(tty, 2);
        ::kill(::getpid(), sig);
        ::pause();
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), sig);
    EXPECT_TRUE(cooked(r.mode));
    EXPECT_TRUE(ends_with(r.output, std::string(kRestore) + std::string(kRestore)))
        << ::testing::PrintToString(r.output);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndRequestSignal,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(EndRequest, LandingOnAnotherThreadWhileFramesAreWrittenNoFrameFollowsTheRestore) {
    const CrashResult r = run_crashing_child([](int tty) {
        take_over(tty);
        std::atomic<int> frames{0};
        // The kernel may pick any thread that does not block the signal; this one asks for
        // itself while the drawing thread is busy.
        std::thread worker([&frames] {
            while (frames.load() < 50) std::this_thread::yield();
            ::raise(SIGTERM);
        });
        worker.detach();
        std::string frame;
        for (int i = 0; i < 200; ++i)
            frame += "\x1b[" + std::to_string(i % 40 + 1) + ";1H\x1b[38;5;" +
                     std::to_string(i % 256) + "m\xe2\x94\x82 row";
        for (;;) {
            if (!g_kept->write(frame)) ::_exit(97);
            frames.fetch_add(1);
        }
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
    EXPECT_TRUE(cooked(r.mode));
    EXPECT_GT(r.output.size(), 50 * 200u);
    EXPECT_TRUE(ends_with(r.output, kRestore)) << ::testing::PrintToString(
        r.output.substr(r.output.size() - std::min<std::size_t>(r.output.size(), 200)));
}

TEST(EndRequest, OneIgnoredBeforeTheHookStaysIgnored) {
    const CrashResult r = run_crashing_child([](int tty) {
        std::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
        take_over(tty);
        ::raise(SIGHUP);
        write_marker("still here");
        ::_exit(42);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 42);
    EXPECT_FALSE(cooked(r.mode));
    EXPECT_EQ(r.output.find(kRestore), std::string::npos) << ::testing::PrintToString(r.output);
    EXPECT_TRUE(ends_with(r.output, "still here"));
}

}  // namespace
}  // namespace ladderscope::tui::backend
