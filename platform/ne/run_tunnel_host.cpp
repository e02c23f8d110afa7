/*
 * Runs the durnel process body: it builds a TunnelHost on the shared directory, waits for a
 * termination signal, then stops the tunnel and closes the host, each step bounded in time.
 * TerminationSignals turns SIGTERM, SIGINT and SIGHUP into bytes on a non-blocking pipe through a
 * global write descriptor, so the main thread can wait for them with poll instead of doing work
 * inside a handler. Only one TerminationSignals may exist per process, and it restores the earlier
 * handlers when destroyed. closeWithin destroys the host on a helper thread and ends the process
 * with _Exit if that takes too long.
 */
#include "platform/ne/run_tunnel_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/runtime/log.h"

namespace kavri {
namespace {

// The write end of the signal pipe, for the handler (async-signal-safe).
std::atomic<int> gSignalWriteFd{-1};

extern "C" void onTerminationSignal(int sig) {
    // write may change errno, and the interrupted code must see errno unchanged.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    const int fd = gSignalWriteFd.load();
    // The negation only silences the unused-result warning; a full pipe just drops the byte.
    if (fd >= 0) (void)!write(fd, &byte, 1);
    errno = saved;
}

// SIGTERM, SIGINT and SIGHUP, turned into bytes on a pipe for as long as it
// lives; the previous dispositions come back afterwards.
class TerminationSignals {
public:
    TerminationSignals() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        int expected = -1;
        // Claiming the global slot with a compare-exchange lets a second instance in the same
        // process fail without replacing the first one's pipe.
        if (!gSignalWriteFd.compare_exchange_strong(expected, fds_[1])) {
            closeFds();
            throw std::runtime_error("a tunnel host already runs in this process");
        }
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART resumes system calls the signal interrupts, so the host's own blocking calls
        // do not fail with EINTR.
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, &oldTerm_);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGHUP, &action, &oldHup_);
    }
    ~TerminationSignals() {
        sigaction(SIGTERM, &oldTerm_, nullptr);
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGHUP, &oldHup_, nullptr);
        gSignalWriteFd.store(-1);
        closeFds();
    }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The next signal, waiting at most `timeout` (forever when negative).
    std::optional<int> next(std::chrono::milliseconds timeout) {
        // With a negative timeout the deadline is never consulted.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            unsigned char byte;
            // The pipe is non-blocking, so an empty pipe makes read fail at once, and the code
            // falls through to poll.
            if (read(fds_[0], &byte, 1) == 1) return byte;
            int wait = -1;
            if (timeout.count() >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // With a zero timeout this returns after one read attempt and never polls, which
                // gives a non-blocking check.
                if (left.count() <= 0) return std::nullopt;
                wait = static_cast<int>(left.count());
            }
            pollfd p{fds_[0], POLLIN, 0};
            // EINTR simply loops again. Any other poll failure returns no signal rather than
            // spinning.
            if (poll(&p, 1, wait) < 0 && errno != EINTR) return std::nullopt;
        }
    }

private:
    void closeFds() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fds_[2]{-1, -1};
    struct sigaction oldTerm_ {};
    struct sigaction oldInt_ {};
    struct sigaction oldHup_ {};
};

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        // Every other number, SIGTERM included, is logged as SIGTERM.
        default: return "SIGTERM";
    }
}

// Closes the host (the socket goes first, then the provider and its tasks).
// A provider whose tasks do not end must not keep the process: past
// `timeout` it exits at once.
void closeWithin(std::unique_ptr<TunnelHost> host, std::chrono::milliseconds timeout) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread closer;
    try {
        // The thread holds host by reference; this function returns only after join or _Exit, so
        // host outlives the thread.
        closer = std::thread([&host, closed] {
            host.reset();
            closed->set_value();
        });
    } catch (const std::system_error&) {
        // Thread creation failed, so the host is closed on this thread with no time limit.
        host.reset();  // no thread to spare: close here, unbounded
        return;
    }
    if (done.wait_for(timeout) != std::future_status::ready) {
        Log::line("[Kavri] !! durnel: the tunnel host did not close in time; exiting now");
        // _Exit runs no destructors or atexit handlers, so the stuck closer thread is never
        // joined.
        std::_Exit(1);
    }
    closer.join();
}

}  // namespace

int runTunnelHost(TunnelHost::ProviderFactory makeProvider, const std::filesystem::path& sharedDirectory,
                  TunnelHostRunOptions options) {
    using namespace std::chrono;
    // Kept in an optional so the signal pipe can be built inside the try and still live after it.
    std::optional<TerminationSignals> signals;
    std::unique_ptr<TunnelHost> host;
    try {
        signals.emplace();
        options.host.directory = sharedDirectory;
        host = std::make_unique<TunnelHost>(std::move(makeProvider), options.host,
                                            options.clock ? *options.clock : Clock::system());
    } catch (const std::exception& e) {
        Log::line(std::string("[Kavri] !! durnel: cannot serve the tunnel: ") + e.what());
        // Returning destroys signals, which restores the earlier handlers.
        return 1;
    }
    if (options.onReady) options.onReady(*host);

    // A poll failure yields no signal and is handled like SIGTERM.
    const int sig = signals->next(milliseconds(-1)).value_or(SIGTERM);
    const auto reason = sig == SIGINT ? ProviderStopReason::userInitiated : ProviderStopReason::providerDisabled;
    Log::line(std::string("[Kavri] durnel: ") + signalName(sig) + ", stopping the tunnel");

    const auto deadline = steady_clock::now() + options.stopTimeout;
    bool down = false;
    while (!down) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) break;
        // Waiting in slices of at most 50 ms means a second signal is noticed within about 50 ms;
        // a 10 s stopTimeout gives roughly 200 rounds.
        down = host->stopAndWait(reason, std::min(left, milliseconds(50)));
        // The zero timeout makes this a single non-blocking look at the pipe.
        if (!down && signals->next(milliseconds(0))) {
            Log::line("[Kavri] !! durnel: second signal, not waiting for the tunnel to stop");
            break;
        }
    }
    if (!down) Log::line("[Kavri] !! durnel: the tunnel did not stop in time; exiting anyway");
    // Closing runs whether or not the stop finished, so the socket is removed in both cases.
    closeWithin(std::move(host), options.closeTimeout);
    Log::line("[Kavri] durnel: exiting");
    return 0;
}

}  // namespace kavri
