#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace kavri {

class ProcessBox;

// Runs a program to its end and collects what it printed: standard output
// and standard error go into one pipe, read to its end and kept up to
// maxOutputBytes. The program is started by ChildLauncher (a process group of
// its own, killed when this process ends, however it ends); a run that
// outlasts its time limit, or whose stop is requested, ends that group at
// once (whatever the program started with it too) and returns without
// waiting for anything else.
class ProcessRunner {
public:
    struct Result {
        int status = -1;     // exit status; -1 when it could not start, died by a signal or was ended
        std::string output;  // what was collected, interleaved as written
        bool timedOut = false;  // ended at its time limit
        bool stopped = false;   // ended by a stop request
    };

    // Which of the program's streams are collected; the other one is
    // discarded.
    enum class Collect { outputAndError, errorOnly };

    // What is kept of a program's output; the rest is read and dropped.
    static constexpr std::size_t maxOutputBytes = 1u << 20;
    // How long a program may run when its caller names no limit.
    static constexpr std::chrono::minutes defaultTimeLimit{2};

    struct Options {
        // Added to (or replacing in) the caller's environment.
        std::map<std::string, std::string> environment;
        Collect collect = Collect::outputAndError;
        std::chrono::milliseconds timeLimit = defaultTimeLimit;
        // A stop requested here ends the program at once.
        std::stop_token stop;
        // Its working directory; none keeps ours.
        std::filesystem::path workDir;
        // The confinement it runs in; none: no box.
        const ProcessBox* box = nullptr;
    };

    // `program` is an absolute path. Standard input is /dev/null.
    static Result run(const std::string& program, const std::vector<std::string>& arguments, const Options& options);
    static Result run(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment = {},
                      Collect collect = Collect::outputAndError);
};

}  // namespace kavri
