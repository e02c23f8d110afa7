/*
 * Keeps scheduled notification requests in a JSON file that several processes share, and shows
 * each one once when it falls due. add and removePendingRequests only queue closures; one worker
 * thread runs them in order, so every read-modify-write of the file happens under fileMutex_ and
 * the cross-process lock file. A separate timer thread calls takeDue, which takes due requests out
 * of the file and queues their presentation on the same worker, then sleeps until the next fire
 * date or the recheck interval. After each scheduled add, rearm starts a fresh timer so an earlier
 * date takes effect; closing_ under timerMutex_ stops rearming once destruction begins.
 */
#include "platform/notifications/desktop_notification_center.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/runtime/log.h"
#include "platform/userdata/private_file.h"
#include "platform/userdata/user_data_directory.h"

namespace kavri {

DesktopNotificationCenter::DesktopNotificationCenter(std::filesystem::path directory,
                                                     std::shared_ptr<NotificationPresenter> presenter,
                                                     Clock& clock, Clock::Duration recheckInterval)
    : directory_(std::move(directory)),
      file_(directory_ / "notifications.json"),
      lockFile_(directory_ / "notifications.lock"),
      presenter_(std::move(presenter)),
      clock_(clock),
      recheckInterval_(recheckInterval) {
    // The worker exists before the first timer starts, so the presentations that the first takeDue
    // queues have a consumer; that first pass delivers whatever fell due while no process ran.
    worker_ = Task("the notification worker", [this](std::stop_token stop) { workerLoop(stop); });
    rearm();
}

DesktopNotificationCenter::~DesktopNotificationCenter() {
    {
        // closing_ is set under timerMutex_ in the same section that cancels the timer, so a rearm
        // from an add still running on the worker cannot start a new timer after this one is
        // joined.
        std::lock_guard lock(timerMutex_);
        closing_ = true;
        timer_.cancelAndJoin();
    }
    // The worker is stopped last because the timer may have queued presentations; workerLoop
    // empties the queue after stop before it returns.
    worker_.cancelAndJoin();
}

void DesktopNotificationCenter::add(NotificationRequest request) {
    // The lambda is mutable so the captured request can be moved on into applyAdd rather than
    // copied.
    enqueue([this, request = std::move(request)]() mutable { applyAdd(std::move(request)); });
}

void DesktopNotificationCenter::removePendingRequests(const std::vector<std::string>& identifiers) {
    enqueue([this, identifiers] { applyRemoval(identifiers); });
}

void DesktopNotificationCenter::applyAdd(NotificationRequest request) {
    {
        std::lock_guard guard(fileMutex_);
        PrivateFile::Lock lock(lockFile_);
        auto pending = loadPending();
        const auto before = pending.size();
        // Any pending entry with the same identifier is dropped first, so a re-add replaces it,
        // and an add without a trigger also cancels a scheduled request of that identifier.
        std::erase_if(pending, [&](const auto& p) { return p.identifier == request.identifier; });
        // An immediate request that replaced nothing leaves the file untouched, so no write is
        // attempted.
        bool changed = pending.size() != before;
        if (request.trigger) {
            pending.push_back(request);
            changed = true;
        }
        // A failed write stops only a scheduled request; an immediate one is still presented even
        // if removing its old scheduled copy could not be stored.
        if (changed && !storePending(pending) && request.trigger) {
            Log::line("[Kavri] notification " + request.identifier + " not scheduled: " + file_.string() +
                      " cannot be written");
            return;
        }
    }
    // rearm runs after both locks are released, since the timer thread takes fileMutex_ itself in
    // takeDue.
    if (request.trigger) {
        rearm();
    } else {
        presenter_->present(request);
    }
}

void DesktopNotificationCenter::applyRemoval(const std::vector<std::string>& identifiers) {
    std::lock_guard guard(fileMutex_);
    PrivateFile::Lock lock(lockFile_);
    auto pending = loadPending();
    const auto before = pending.size();
    std::erase_if(pending, [&](const auto& p) {
        return std::find(identifiers.begin(), identifiers.end(), p.identifier) != identifiers.end();
    });
    // The file is rewritten only when some identifier matched; identifiers that are not pending
    // are ignored. No rearm is needed: a timer waking for a removed date finds nothing due.
    if (pending.size() != before) storePending(pending);
}

std::vector<NotificationRequest> DesktopNotificationCenter::pendingRequests() const {
    // An unlimited drain first applies every change queued before the call, so a request added
    // just before is visible in the result.
    drain(std::chrono::milliseconds::max());
    std::lock_guard guard(fileMutex_);
    PrivateFile::Lock lock(lockFile_);
    return loadPending();
}

std::vector<NotificationRequest> DesktopNotificationCenter::loadPending() const {
    int error = 0;
    // A missing file (ENOENT) is the normal state with nothing pending and is not logged; any
    // other failure, including a file over maxFileBytes, is logged and also reads as empty.
    const auto text = PrivateFile::read(file_, error, maxFileBytes);
    if (!text) {
        if (error != ENOENT) Log::line("[Kavri] pending notifications unreadable: " + file_.string());
        return {};
    }
    // Parsing with exceptions off yields a discarded value for malformed text, which the is_object
    // test then rejects.
    const auto root = nlohmann::json::parse(*text, nullptr, false);
    const auto list = root.is_object() ? root.find("pending") : root.end();
    std::vector<NotificationRequest> pending;
    bool intact = list != root.end() && list->is_array();
    if (intact) {
        for (const auto& item : *list) {
            auto request = NotificationRequest::fromJson(item);
            // Only calendar requests are stored, so an entry without a trigger counts as damage
            // just like one fromJson rejects.
            if (request && request->trigger) pending.push_back(std::move(*request));
            else intact = false;
        }
    }
    // For example, with three entries and one lacking "body", the original bytes are copied aside,
    // copy errors being ignored through ec, and the file is rewritten with the two readable
    // entries, so later loads find it intact.
    if (!intact) {
        // Keep what cannot be read for the user; the readable entries go on.
        const auto aside = PrivateFile::asideName(file_, clock_.wallNow());
        std::error_code ec;
        std::filesystem::copy_file(file_, aside, ec);
        Log::line("[Kavri] pending notifications file damaged, kept as " + aside.string());
        storePending(pending);
    }
    return pending;
}

bool DesktopNotificationCenter::storePending(const std::vector<NotificationRequest>& pending) const {
    // Recreates the directory if it was removed; a false result tells applyAdd that nothing was
    // stored.
    if (!UserDataDirectory::ensure(directory_)) return false;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : pending) list.push_back(r.toJson());
    const nlohmann::json root = {{"pending", list}};
    // A zero result from writeAtomically means the new contents were written.
    return PrivateFile::writeAtomically(file_, root.dump(2) + "\n") == 0;
}

std::optional<Clock::WallTime> DesktopNotificationCenter::takeDue() {
    std::vector<NotificationRequest> due;
    std::optional<Clock::WallTime> next;
    {
        std::lock_guard guard(fileMutex_);
        PrivateFile::Lock lock(lockFile_);
        auto pending = loadPending();
        const auto now = clock_.wallNow();
        std::vector<NotificationRequest> later;
        for (auto& r : pending) {
            // trigger is dereferenced unchecked: loadPending keeps only requests that have one.
            const auto fires = r.trigger->fireDate();
            if (!fires) continue;  // no moment: never read from the file, nor made from a date
            const auto at = *fires;
            // A request whose moment equals now counts as due. For example, at 10:00 a request for
            // 09:59 is due, while 10:05 and 10:30 stay and next becomes 10:05.
            if (at <= now) {
                due.push_back(std::move(r));
            } else {
                if (!next || at < *next) next = at;
                later.push_back(std::move(r));
            }
        }
        // Only what left the file is shown: a request is never shown twice.
        if (!due.empty() && !storePending(later)) return next;
    }
    // Presentations are queued only after the locks are released, so the presenter runs on the
    // worker, in order after changes queued earlier.
    for (auto& request : due) enqueue([this, request = std::move(request)] { presenter_->present(request); });
    return next;
}

void DesktopNotificationCenter::enqueue(std::function<void()> job) {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(job));
    // notify_all because both the worker and drain wait on queueChanged_.
    queueChanged_.notify_all();
}

void DesktopNotificationCenter::rearm() {
    std::lock_guard lock(timerMutex_);
    // Once the destructor has set closing_, no new timer is started; otherwise timer_ is replaced
    // by a new one whose loop begins with takeDue.
    if (closing_) return;
    timer_ = Task("the notification timer", [this](std::stop_token stop) { timerLoop(stop); });
}

void DesktopNotificationCenter::timerLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const auto next = takeDue();
        Clock::Duration wait = recheckInterval_;
        if (next) {
            const auto untilNext = std::chrono::duration_cast<Clock::Duration>(*next - clock_.wallNow());
            // For example, with a 60-second interval, a request 15 seconds away gives a 15-second
            // wait, a date already past gives a negative gap clamped to zero, and no request keeps
            // 60 seconds.
            wait = std::max(Clock::Duration::zero(), std::min(wait, untilNext));
        }
        // A false result from sleepFor ends the loop.
        if (!clock_.sleepFor(wait, stop)) return;
    }
}

void DesktopNotificationCenter::workerLoop(std::stop_token stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queueMutex_);
            // The wait returns when a job is queued or stop is requested.
            queueChanged_.wait(lock, stop, [&] { return !queue_.empty(); });
            // On stop, what was queued is still done before the loop ends.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // busy_ is set in the same locked section as the pop, so drain never sees an empty
            // queue with nothing busy while a job is still about to run.
            busy_ = true;
        }
        // The job runs without queueMutex_, so callers and the job itself can enqueue meanwhile.
        job();
        std::lock_guard lock(queueMutex_);
        busy_ = false;
        queueChanged_.notify_all();
    }
}

bool DesktopNotificationCenter::drain(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(queueMutex_);
    auto idle = [&] { return queue_.empty() && !busy_; };
    // milliseconds::max() means no limit and is served by an untimed wait.
    if (timeout == std::chrono::milliseconds::max()) {
        queueChanged_.wait(lock, idle);
        return true;
    }
    return queueChanged_.wait_for(lock, timeout, idle);
}

}  // namespace kavri
