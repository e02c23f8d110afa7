/*
 * Tests the desktop notification path from both ends. A private dbus-daemon plus an in-process
 * service that records Notify calls check what the freedesktop presenter actually sends. A
 * presenter aimed at a socket nobody listens on turns each notification into a log line that the
 * centre tests read back. The DesktopNotificationCenter tests move a FakeClock to each scheduled
 * minute, rebuild centres over one data folder to check that the pending file persists, and plant
 * damaged files to check that they are set aside. The bus must be listening before the service
 * connects, and the service must own its name before the presenter sends.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/notifications/desktop_notification_center.h"
#include "platform/notifications/freedesktop_notifications.h"
#include "platform/notifications/sd_bus_library.h"
#include "platform/runtime/checked_date.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/log.h"
#include "tests/support/temp_dir.h"

// Declared so that posix_spawn can hand the test's own environment to the daemon.
extern char** environ;

namespace kavri {
namespace {

using namespace std::chrono_literals;

// A private message bus: a dbus-daemon of its own listening on a socket in a
// temporary folder. It is ready once it has printed its address, which it
// does only after it listens; the socket file alone appears before that.
class PrivateBus {
public:
    // Writes the bus configuration, starts the daemon and blocks until it prints its address or
    // closes the pipe; failures leave running() false for the test's ASSERT.
    PrivateBus() {
        const auto config = dir_ / "bus.conf";
        // A session bus on a unix socket inside dir_, with EXTERNAL authentication and a default
        // policy that lets any client send, eavesdrop and own any name, so the test's service can
        // claim the notifications name.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << (dir_ / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        // The daemon writes its address to descriptor 3 (the write end, duplicated there in the
        // child), and this process reads it from ready[0].
        int ready[2];
        // If the pipe cannot be made, pid_ stays -1, so running() is false and the destructor
        // sends no signal.
        if (::pipe(ready) != 0) return;
        const std::string configArg = "--config-file=" + config.string();
        // --nofork keeps the daemon as the spawned child itself, so the pid kept here is the one
        // the destructor signals and reaps.
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                        const_cast<char*>("--print-address=3"), nullptr};
        // If the child duplicated first and the read end were number 3, the later close would
        // remove the address descriptor just made.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addclose(&actions, ready[0]);  // first: it may be number 3
        ::posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        // On a failed spawn pid_ becomes -1, which skips the read loop below and makes the
        // destructor do nothing.
        if (::posix_spawn(&pid_, "/usr/bin/dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // The address line, or the end of the pipe when the daemon gives up.
        std::string printed;
        // Reads one byte at a time and stops at the newline, which is not kept, so only the
        // address line is consumed.
        char c = 0;
        while (pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') printed += c;
        ::close(ready[0]);
        // An empty line means the daemon ended or failed before listening.
        listening_ = !printed.empty();
    }
    // SIGTERM and then waitpid, so no zombie is left; this runs before dir_ is destroyed, so the
    // socket's folder goes only after the daemon has stopped.
    ~PrivateBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0 && listening_; }
    // Built from the same socket path written into the configuration; the printed address is used
    // only as the ready signal.
    std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

private:
    // Declared first so it exists when the constructor body writes into it, and is destroyed after
    // the destructor body has stopped the daemon.
    test::TempDir dir_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

// A notification service on a bus: owns org.freedesktop.Notifications and
// records every Notify call, answering with ids 1, 2, 3...
class NotificationService {
public:
    struct Call {
        std::string appName;
        // The id the sender asked to replace; 0 means a new notification.
        std::uint32_t replacesId = 0;
        std::string summary;
        std::string body;
        std::map<std::string, std::string> hints;  // text hints; booleans as "true"/"false"
    };

    // Each setup step must succeed in turn. The connection is made a bus client, every incoming
    // message is routed to onMessage, and the well-known name is claimed. Any failure returns
    // early with ready_ false and no loop thread started.
    explicit NotificationService(const std::string& address) : lib_(*SdBusLibrary::get()) {
        if (lib_.new_bus(&bus_) < 0 || lib_.set_address(bus_, address.c_str()) < 0 ||
            lib_.set_bus_client(bus_, 1) < 0 || lib_.start(bus_) < 0 ||
            lib_.add_filter(bus_, &slot_, &NotificationService::onMessage, this) < 0 ||
            lib_.request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
            return;
        }
        ready_ = true;
        // Handles every message already queued, then blocks in wait with a bounded timeout, so a
        // stop request is noticed after at most one wait.
        loop_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                while (lib_.process(bus_, nullptr) > 0) {
                }
                lib_.wait(bus_, 20'000);
            }
        });
    }
    // Resetting loop_ requests a stop and joins the thread before the slot and the bus are
    // released, so process is never called on a released bus.
    ~NotificationService() {
        loop_ = {};
        if (slot_) lib_.slot_unref(slot_);
        if (bus_) lib_.flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }

    // Waits at most 60 s for at least n calls and returns a copy of all recorded so far; on
    // timeout it returns fewer, which the caller's size check then reports.
    std::vector<Call> waitForCalls(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
        return calls_;
    }

private:
    // The self pointer is the this given to add_filter in the constructor.
    static int onMessage(sd_bus_message* m, void* self, sd_bus_error*) {
        return static_cast<NotificationService*>(self)->handle(m);
    }

    // Returns 0 for every message that is not a Notify call, leaving it to other handlers, and -1
    // when the fixed arguments cannot be read.
    int handle(sd_bus_message* m) {
        if (lib_.message_is_method_call(m, "org.freedesktop.Notifications", "Notify") <= 0) return 0;
        Call call;
        const char *app, *icon, *summary, *body;
        // The first five Notify arguments: app name, replaced id, icon, summary and body; the icon
        // is read only to move past it.
        if (lib_.message_read(m, "susss", &app, &call.replacesId, &icon, &summary, &body) < 0) return -1;
        call.appName = app;
        call.summary = summary;
        call.body = body;
        // The actions array is skipped so that the next read lands on the hints dictionary.
        lib_.message_skip(m, "as");
        lib_.message_enter_container(m, 'a', "{sv}");
        while (lib_.message_enter_container(m, 'e', "sv") > 0) {
            const char* key;
            lib_.message_read(m, "s", &key);
            char type;
            const char* contents;
            lib_.message_peek_type(m, &type, &contents);
            // The variant is entered with the signature peek reported. String and boolean values
            // are recorded and any other type is skipped, so an unfamiliar hint does not stop the
            // parsing.
            lib_.message_enter_container(m, 'v', contents);
            if (contents[0] == 's') {
                const char* value;
                lib_.message_read(m, "s", &value);
                call.hints[key] = value;
            } else if (contents[0] == 'b') {
                int value;
                lib_.message_read(m, "b", &value);
                call.hints[key] = value ? "true" : "false";
            } else {
                lib_.message_skip(m, contents);
            }
            // Leaves the variant, then the dictionary entry, so the next enter_container reaches
            // the following entry or reports the end.
            lib_.message_exit_container(m);
            lib_.message_exit_container(m);
        }
        // The id is the new count, taken under the same lock as the push, so each call gets its
        // own: the third recorded call is answered with 3. notify_all wakes waitForCalls.
        std::uint32_t id;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            id = static_cast<std::uint32_t>(calls_.size());
            changed_.notify_all();
        }
        // The reply is sent after the lock is released; its id is what the presenter uses as
        // replacesId for the next request of the same identifier.
        return lib_.reply_method_return(m, "u", id);
    }

    // Bound to the library singleton in the constructor, which dereferences get(); each test using
    // this class asserts that get() is non-null before constructing it.
    const SdBusLibrary& lib_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool ready_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::jthread loop_;
};

// A request with no trigger, so the centre shows it when added; the title stays absent unless
// given.
NotificationRequest immediate(std::string id, std::string body, std::optional<std::string> title = std::nullopt) {
    NotificationRequest r;
    r.identifier = std::move(id);
    r.content.title = std::move(title);
    r.content.body = std::move(body);
    r.content.defaultSound = true;
    return r;
}

// The trigger comes from CalendarDateTrigger::matching, which keeps no seconds, so the request
// falls due at the start of the minute of when.
NotificationRequest at(std::string id, std::string body, Clock::WallTime when) {
    NotificationRequest r = immediate(std::move(id), std::move(body));
    r.trigger = CalendarDateTrigger::matching(when);
    return r;
}

// A bus address where nothing listens: every notification is logged.
std::shared_ptr<FreedesktopNotifications> loggingPresenter(const test::TempDir& dir) {
    // The socket path names a file that never exists in the folder, so each attempt to reach a bus
    // fails.
    return std::make_shared<FreedesktopNotifications>("unix:path=" + (dir / "no-bus").string());
}

TEST(FreedesktopNotifications, ShowsThroughTheServiceAndReplacesByIdentifier) {
    // A missing libsystemd fails the test, while a missing dbus-daemon only skips it.
    ASSERT_NE(SdBusLibrary::get(), nullptr) << "libsystemd is not installed";
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    NotificationService service(bus.address());
    ASSERT_TRUE(service.ready());
    // The reply is the event waited for: a loaded machine may take longer
    // than the product's 3 s to answer.
    FreedesktopNotifications presenter(bus.address(), 60s);

    // The third request carries a title, userInfo and a category. Its own identifier must start
    // fresh (replacesId 0) even after the "paid" pair.
    NotificationRequest link = immediate("trial_notice", "Осталось 2 дня", "Пробный период");
    link.content.userInfo["OPEN_URL"] = "https://pay.example/x";
    link.content.categoryIdentifier = "OPEN_URL";
    // Both requests share the identifier "paid": the second must carry replacesId 1, the id the
    // service returned for the first.
    EXPECT_TRUE(presenter.notify(immediate("paid", "first")));
    EXPECT_TRUE(presenter.notify(immediate("paid", "second")));
    EXPECT_TRUE(presenter.notify(link));

    // The count of 3 is enough, because presenter.notify returned only after each reply.
    const auto calls = service.waitForCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].appName, "Kavri");
    EXPECT_EQ(calls[0].summary, "Kavri");  // no title: the app's name heads it
    EXPECT_EQ(calls[0].body, "first");
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_EQ(calls[1].body, "second");
    EXPECT_EQ(calls[1].replacesId, 1u);  // the same kind replaces the shown one
    EXPECT_EQ(calls[2].summary, "Пробный период");
    EXPECT_EQ(calls[2].body, "Осталось 2 дня");
    EXPECT_EQ(calls[2].replacesId, 0u);
    // userInfo keys and the category arrive as string hints whose names carry a fixed prefix.
    EXPECT_EQ(calls[2].hints.at("x-kavri-OPEN_URL"), "https://pay.example/x");
    EXPECT_EQ(calls[2].hints.at("x-kavri-category"), "OPEN_URL");
}

// With no bus, notify reports failure, and present writes the identifier, title and body as one
// log line joined by a dash.
TEST(FreedesktopNotifications, WithoutAServiceTheNotificationIsLogged) {
    test::TempDir dir;
    LogCapture log;
    auto presenter = loggingPresenter(dir);
    EXPECT_FALSE(presenter->notify(immediate("paid", "x")));
    presenter->present(immediate("autocharge_failed", "Не смогли списать", "Оплата"));
    EXPECT_TRUE(log.contains("[Kavri] notification autocharge_failed: Оплата — Не смогли списать"));
}

class DesktopCenterTest : public ::testing::Test {
protected:
    // Every centre built here shares one data folder, one presenter kind and the fixture's fake
    // clock, which the restart and two-centre tests rely on.
    std::unique_ptr<DesktopNotificationCenter> makeCenter() {
        return std::make_unique<DesktopNotificationCenter>(dir_ / "data", loggingPresenter(dir_), clock_, 1h);
    }
    test::TempDir dir_;
    FakeClock clock_;
    // Declared last, so it captures from the start of each test, including lines logged while a
    // centre is being built.
    LogCapture log_;
};

// drain waits until the queued work is shown; the log must keep the order of the adds.
TEST_F(DesktopCenterTest, ImmediateRequestsAreShownInOrder) {
    auto center = makeCenter();
    center->add(immediate("paid", "one"));
    center->add(immediate("autocharge_ok", "two"));
    ASSERT_TRUE(center->drain());
    const std::vector<std::string> lines = {"[Kavri] notification paid: one",
                                            "[Kavri] notification autocharge_ok: two"};
    EXPECT_EQ(log_.lines(), lines);
    EXPECT_TRUE(center->pendingRequests().empty());
}

// Schedules a request 10 minutes ahead, stops one second short of its fire date, then crosses it.
// Afterwards it moves three more hours to check the request fires only once.
TEST_F(DesktopCenterTest, ScheduledRequestIsShownAtItsMinuteOnce) {
    auto center = makeCenter();
    // Waiting for one sleeper on the clock before each advance makes sure the centre's thread is
    // asleep, so the advance wakes it instead of passing before it sleeps.
    ASSERT_TRUE(clock_.waitForSleepers(1));
    const auto due = clock_.wallNow() + 10min;
    center->add(at("sub_1d", "tomorrow", due));
    ASSERT_EQ(center->pendingRequests().size(), 1u);
    // The fire date is the start of due's minute: a due time of 12:10:45 gives 12:10:00.
    const auto firesAt = CalendarDateTrigger::matching(due).fireDate().value();

    ASSERT_TRUE(clock_.waitForSleepers(1));
    // One second short of firesAt; duration_cast turns the wall-time difference into the clock's
    // own step type.
    clock_.advance(std::chrono::duration_cast<Clock::Duration>(firesAt - clock_.wallNow() - 1s));
    ASSERT_TRUE(clock_.waitForSleepers(1));
    ASSERT_TRUE(center->drain());
    EXPECT_FALSE(log_.containsText("tomorrow"));

    clock_.advance(1s);
    ASSERT_TRUE(log_.waitForText("[Kavri] notification sub_1d: tomorrow"));
    EXPECT_TRUE(center->pendingRequests().empty());
    // Advancing in 30-minute steps wakes the centre at each step, giving it six chances to show
    // the request a second time.
    clock_.advanceInSteps(3h, 30min);
    ASSERT_TRUE(center->drain());
    EXPECT_EQ(log_.count("tomorrow"), 1u);
}

TEST_F(DesktopCenterTest, RequestWhoseMinuteHasBegunIsShownAtOnce) {
    // The trigger keeps no seconds: 20 s ahead within the current minute
    // falls on a minute that has already begun, and must not be lost.
    const auto minuteStart = CalendarDateTrigger::matching(clock_.wallNow()).fireDate().value();
    // Moves the clock to 30 s into the current minute. Adding 20 s then lands at 50 s into that
    // same minute, whose fire date is already 30 s past. For example, at 12:00:30 a target of
    // 12:00:50 fires at 12:00:00.
    clock_.advance(std::chrono::duration_cast<Clock::Duration>(minuteStart + 30s - clock_.wallNow()));
    auto center = makeCenter();
    center->add(at("trial_1d", "twenty seconds", clock_.wallNow() + 20s));
    ASSERT_TRUE(log_.waitForText("[Kavri] notification trial_1d: twenty seconds"));
    EXPECT_TRUE(center->pendingRequests().empty());
}

TEST_F(DesktopCenterTest, PendingRequestSurvivesARestartAndIsShownWhenDueAtStart) {
    {
        auto center = makeCenter();
        center->add(at("trial_ended", "ended", clock_.wallNow() + 2h));
        center->add(at("sub_1d", "later", clock_.wallNow() + 48h));
    }
    EXPECT_FALSE(log_.containsText("ended"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "data" / "notifications.json").c_str(), &st), 0);
    // The pending file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The 2 h request is now an hour overdue, while the 48 h one is still ahead.
    clock_.advance(3h);  // the program was not running when it fell due
    auto center = makeCenter();
    ASSERT_TRUE(log_.waitForText("[Kavri] notification trial_ended: ended"));
    ASSERT_EQ(center->pendingRequests().size(), 1u);
    EXPECT_EQ(center->pendingRequests()[0].identifier, "sub_1d");
}

TEST_F(DesktopCenterTest, RemovedOrReplacedRequestsAreNotShown) {
    auto center = makeCenter();
    center->add(at("trial_3d", "old text", clock_.wallNow() + 1h));
    // A second add with the same identifier replaces the first, so only "new text" may be shown.
    center->add(at("trial_3d", "new text", clock_.wallNow() + 2h));
    center->add(at("trial_1d", "removed", clock_.wallNow() + 1h));
    // Removing an identifier that is not pending ("sub_1d") is accepted and changes nothing.
    center->removePendingRequests({"trial_1d", "sub_1d"});
    ASSERT_EQ(center->pendingRequests().size(), 1u);

    // Three hours in 20-minute steps pass both the 1 h and the 2 h times.
    clock_.advanceInSteps(3h, 20min);
    ASSERT_TRUE(log_.waitForText("new text"));
    ASSERT_TRUE(center->drain());
    EXPECT_FALSE(log_.containsText("old text"));
    EXPECT_FALSE(log_.containsText("removed"));
}

// Both centres watch the same pending file, and only the one that wrote the request has it in
// memory, yet exactly one log line may appear.
TEST_F(DesktopCenterTest, TwoCentresOverOneFolderShowADueRequestOnce) {
    auto first = makeCenter();
    auto second = makeCenter();
    first->add(at("sub_1d", "once", clock_.wallNow() + 30min));
    clock_.advanceInSteps(2h, 10min);
    ASSERT_TRUE(log_.waitForText("once"));
    ASSERT_TRUE(first->drain());
    ASSERT_TRUE(second->drain());
    EXPECT_EQ(log_.count("once"), 1u);
}

TEST_F(DesktopCenterTest, DamagedPendingFileIsKeptAsideAndReadableEntriesGoOn) {
    std::filesystem::create_directories(dir_ / "data");
    {
        std::ofstream out(dir_ / "data" / "notifications.json");
        // Four entries: one readable and due long ago, one with no request fields, one dated year
        // 2300 and one whose year is 1e300.
        out << R"({"pending":[{"identifier":"sub_1d","body":"kept","sound":true,)"
               R"("trigger":{"year":2000,"month":1,"day":1,"hour":0,"minute":0}},{"garbage":1},)"
               // Dates no clock holds: never shown, never due.
               R"({"identifier":"trial_1d","body":"far",)"
               R"("trigger":{"year":2300,"month":1,"day":1,"hour":0,"minute":0}},)"
               R"({"identifier":"trial_3d","body":"huge",)"
               R"("trigger":{"year":1e300,"month":1,"day":1,"hour":0,"minute":0}}]})";
    }
    // Loading must show the 2000 entry at once, since its date is long past.
    auto center = makeCenter();
    ASSERT_TRUE(log_.waitForText("[Kavri] notification sub_1d: kept"));
    ASSERT_TRUE(center->drain());
    EXPECT_FALSE(log_.containsText("far"));
    EXPECT_FALSE(log_.containsText("huge"));
    // The far one stays pending as it was written; only what is no date at
    // all went.
    const auto pending = center->pendingRequests();
    // Only the 2300 entry is left: sub_1d was shown and removed, while the fieldless object and
    // the 1e300 year were dropped.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].identifier, "trial_1d");
    EXPECT_EQ(pending[0].trigger, (CalendarDateTrigger{2300, 1, 1, 0, 0}));
    // A year beyond what the clock holds is kept as written, but its fire date is clamped to
    // CheckedDate::lastSecond.
    EXPECT_EQ(pending[0].trigger->fireDate(), CheckedDate::lastSecond());
    EXPECT_TRUE(log_.containsText("pending notifications file damaged"));
    bool kept = false;
    // The damaged original must still exist under a name that starts with the file name and a
    // corrupt suffix.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "data")) {
        kept = kept || e.path().filename().string().starts_with("notifications.json.corrupt-");
    }
    EXPECT_TRUE(kept);
}

// The set-aside name ends with the fake clock's whole seconds since the epoch. The clock does not
// move between the two rounds, so the second file gets a "-2" suffix instead of overwriting the
// first.
TEST_F(DesktopCenterTest, DamagedFilesOfOneSecondAreEachKept) {
    std::filesystem::create_directories(dir_ / "data");
    const auto file = dir_ / "data" / "notifications.json";
    const std::string base =
        file.string() + ".corrupt-" +
        std::to_string(std::chrono::floor<std::chrono::seconds>(clock_.wallNow()).time_since_epoch().count());
    // Each round writes new damaged text and builds a centre, which is destroyed at the end of the
    // round.
    for (const auto& [damaged, aside] : {std::pair{"{ first", base}, std::pair{"{ second", base + "-2"}}) {
        std::ofstream(file) << damaged;
        auto center = makeCenter();
        ASSERT_TRUE(log_.waitForText("kept as " + aside));
        std::ifstream in(aside);
        // The set-aside file must hold the damaged text byte for byte.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    }
}

}  // namespace
}  // namespace kavri
