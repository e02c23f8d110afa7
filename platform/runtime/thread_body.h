#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace kavri {

// What a thread of our own runs: an exception that would leave it (and end
// the process) is logged with the thread's name instead, and the thread ends
// as if its work had returned.
class ThreadBody {
public:
    template <class F>
    static void run(std::string_view name, F&& body) noexcept {
        try {
            std::forward<F>(body)();
        } catch (const std::exception& e) {
            failed(name, e.what());
        } catch (...) {
            failed(name, "an exception of no known type");
        }
    }

private:
    static void failed(std::string_view name, const char* what) noexcept;
};

}  // namespace kavri
