/*
 * Wraps the body in ThreadBody::run, so that an escaping exception is logged. Assignment and
 * destruction both end a held thread through cancelAndJoin(): stop, then join, or detach when on
 * its own thread.
 */
#include "platform/runtime/task.h"

#include "platform/runtime/thread_body.h"

namespace kavri {

Task::Task(std::string name, std::function<void(std::stop_token)> body)
    : thread_([name = std::move(name), body = std::move(body)](std::stop_token stop) {
          ThreadBody::run(name, [&] { body(stop); });
      }) {}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        // The thread held before is stopped and joined, or detached when this is its own thread,
        // before the other Task's thread takes its place.
        cancelAndJoin();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Task::~Task() { cancelAndJoin(); }

void Task::cancel() {
    if (thread_.joinable()) thread_.request_stop();
}

void Task::retireInto(std::vector<Task>& retired) {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    retired.push_back(std::move(*this));
}

bool Task::isCurrentThread() const { return thread_.joinable() && thread_.get_id() == std::this_thread::get_id(); }

void Task::cancelAndJoin() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // Joining its own thread would throw std::system_error, so the thread is detached instead.
    if (isCurrentThread())
        thread_.detach();
    else
        thread_.join();
}

}  // namespace kavri
