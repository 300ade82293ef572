// Process entry: parse the command line, run start-up and the mode loop on
// this thread with the runtime's workers beside it, shut the runtime down,
// then report the result as the exit status.

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include "app/mode_loop.hpp"
#include "app/startup.hpp"
#include "args/args.hpp"
#include "common/error.hpp"
#include "runtime/thread_pool.hpp"
#include "tui/app/run_tui.hpp"

namespace {

constexpr int kFaultStatus = 101;

[[noreturn]] void fault(const std::string& what) {
    std::fflush(stdout);
    std::cerr << "ladderscope-tui: fatal: " << what << std::endl;
    std::_Exit(kFaultStatus);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ladderscope;
    // Parsed before the workers start: a rejected command line, help and
    // version end the process on the spot, which is only safe without them.
    args::Args args = args::parse_args(argc, argv);

    Status result = ok();
    try {
        std::optional<runtime::ThreadPool> pool;
        try {
            pool.emplace();
        } catch (const std::exception& e) {
            fault(std::string("Failed building the Runtime: ") + e.what());
        }
        app::PassServices services = app::live_pass_services(*pool);
        services.run_tui = [](pass::TuiContext context) {
            return tui::run_tui(std::move(context));
        };
        result = app::async_main(
            std::move(args),
            [&](args::Args a, std::string symbol, std::string mode) {
                return app::run_mode_loop(std::move(a), std::move(symbol), std::move(mode), *pool,
                                          services);
            },
            std::cerr);
        pool.reset();  // every task still alive is dropped before the result is shown
    } catch (const std::exception& e) {
        fault(e.what());
    }

    if (!result) {
        std::cerr << error_report(result.error()) << std::flush;
        return 1;
    }
    return 0;
}
