#include "tunnel/heartbeat.h"

#include <algorithm>
#include <cmath>

#include "core/stall_watch.h"
#include "platform/runtime/log.h"

namespace kavri {

using json = nlohmann::json;

Heartbeat::Heartbeat(KavriHeartbeatDeps d, Clock& clock) : Heartbeat(std::move(d), clock, Timing{}) {}

Heartbeat::Heartbeat(KavriHeartbeatDeps d, Clock& clock, Timing timing, Jitter jitter)
    : d_(std::move(d)),
      clock_(clock),
      timing_(timing),
      jitter_(jitter ? std::move(jitter) : Jitter(&Heartbeat::drawJitter)),
      lastSeenNetChange_(StallWatch::distantPast()),
      lastSwitchAt_(StallWatch::distantPast()) {}

Heartbeat::~Heartbeat() {
    std::lock_guard lock(taskMutex_);
    task_.cancelAndJoin();
}

void Heartbeat::start() {
    std::lock_guard lock(taskMutex_);
    task_.cancelAndJoin();
    // The old loop has ended: these fields are ours until the new one starts.
    lastSeenNetChange_ = d_.netChangeStamp();
    lastAppState_ = d_.appState();
    task_ = Task("the heartbeat", [this](std::stop_token stop) { loop(stop); });
}

void Heartbeat::cancel() {
    std::lock_guard lock(taskMutex_);
    task_.cancel();
}

double Heartbeat::drawJitter() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // The upper end belongs to the range.
    std::uniform_real_distribution<double> factor(0.7, std::nextafter(1.0, 2.0));
    return std::min(factor(engine), 1.0);
}

std::uint64_t Heartbeat::baseInterval(const DetectConfig& cfg, const std::optional<std::string>& appState) const {
    const std::int64_t ms = appState == "foreground" ? cfg.hbIntervalMs : cfg.hbIntervalBgMs;
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::int64_t Heartbeat::millisBetween(Clock::WallTime from, Clock::WallTime to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void Heartbeat::clearOutage() {
    missStreak_ = 0;
    ringExhausted_ = false;
    switchesSinceOk_ = 0;
    recoverFrom_.reset();
    recoverStartAt_.reset();
}

void Heartbeat::loop(std::stop_token stop) {
    // The interval runs from `since`: the end of the last beat, or the last
    // restart of the interval (time inside a beat is not counted).
    Clock::MonoTime since = clock_.monoNow();
    std::uint64_t intervalMs = 0;  // 0: not chosen yet
    auto scaled = [](double f, std::uint64_t base) {
        return static_cast<std::uint64_t>(f * static_cast<double>(base));
    };
    // Until `due` or a wake, and no longer than lookEvery when that is set.
    auto waitUntil = [&](Clock::MonoTime due) {
        Clock::Duration wait = due - clock_.monoNow();
        if (timing_.lookEvery.count() > 0) wait = std::min<Clock::Duration>(wait, timing_.lookEvery);
        return wake_.waitFor(clock_, wait, stop) && !stop.stop_requested();
    };

    while (!stop.stop_requested()) {
        const DetectConfig cfg = d_.cfg();

        if (!cfg.enabled) {
            if (missStreak_ != 0 || ringExhausted_) clearOutage();
            if (!waitUntil(clock_.monoNow() + timing_.disabledWait)) return;
            since = clock_.monoNow();
            intervalMs = 0;
            continue;
        }

        if (const auto stamp = d_.netChangeStamp(); stamp != lastSeenNetChange_) {
            lastSeenNetChange_ = stamp;
            clearOutage();
            intervalMs = 0;
            since = clock_.monoNow();
        }

        const auto a = d_.appState();
        if (a != lastAppState_) {
            if (a == "foreground") pulseNow_ = true;
            lastAppState_ = a;
            intervalMs = 0;
        }

        if (intervalMs == 0) intervalMs = scaled(jitter_(), baseInterval(cfg, a));

        if (ringExhausted_ && clock_.monoNow() >= huntAt_) {
            hunt(cfg, stop);
            if (stop.stop_requested()) return;
            continue;
        }

        const auto due = since + std::chrono::milliseconds(static_cast<std::int64_t>(intervalMs));
        if (!pulseNow_ && clock_.monoNow() < due) {
            if (!waitUntil(ringExhausted_ ? std::min(due, huntAt_) : due)) return;
            continue;
        }

        pulseNow_ = false;
        const std::uint64_t base = baseInterval(cfg, d_.appState());
        const double f = jitter_();
        beat(cfg, stop);
        if (stop.stop_requested()) return;
        since = clock_.monoNow();
        intervalMs = scaled(f, base);
    }
}

void Heartbeat::beat(const DetectConfig& cfg, std::stop_token stop) {
    // Once the engine has been silent, it is asked first: while it still
    // does not answer, the group and the probe would only wait out their
    // time limits.
    if (engineSilentStreak_ > 0 && d_.engineAnswers && !d_.engineAnswers(stop)) {
        if (stop.stop_requested()) return;
        silentBeat({}, cfg, stop);
        return;
    }
    const auto g = d_.groupMembers(stop);
    const std::optional<std::string> now = g ? g->now : std::nullopt;
    const auto probe = d_.heartbeatOnce(cfg.hbURL, cfg.hbTimeoutMs, stop);
    const bool miss = probe.status != okStatus;
    // A miss while the group could not be read either: when the controller
    // does not answer, the engine is at fault, not the member.
    if (miss && !g && d_.engineAnswers && !d_.engineAnswers(stop)) {
        if (stop.stop_requested()) return;
        silentBeat(probe, cfg, stop);
        return;
    }
    engineSilentStreak_ = 0;
    missStreak_ = miss ? missStreak_ + 1 : 0;

    d_.sendEvent("hb", json{{"hb_result", miss ? "miss" : "ok"},
                            {"hb_rtt_ms", probe.rttMs ? json(*probe.rttMs) : json(nullptr)},
                            {"hb_member", now ? json(*now) : json(nullptr)},
                            {"hb_miss_streak", missStreak_}});

    if (miss) {
        const auto sinceNetChange = millisBetween(d_.netChangeStamp(), clock_.wallNow());
        if (missStreak_ >= cfg.hbMissToSwitch && sinceNetChange >= cfg.hbGraceAfterPathMs && !ringExhausted_) {
            missStreak_ = 0;
            switchNext(cfg, stop);
        }
        return;
    }

    if (recoverFrom_ && recoverStartAt_ && now) {
        d_.sendEvent("member_switch", json{{"from", *recoverFrom_},
                                           {"to", *now},
                                           {"reason", "hb_miss"},
                                           {"ms_to_first_hb_ok", millisBetween(*recoverStartAt_, clock_.wallNow())}});
    }
    recoverFrom_.reset();
    recoverStartAt_.reset();
    switchesSinceOk_ = 0;
    ringExhausted_ = false;
}

void Heartbeat::prune() {
    const auto horizon = clock_.wallNow() - switchWindow;
    std::erase_if(switchTimestamps_, [&](Clock::WallTime t) { return t < horizon; });
}

void Heartbeat::switchNext(const DetectConfig& cfg, std::stop_token stop) {
    prune();
    if (cfg.maxSwitchPerHour == 0) {
        d_.sendEvent("switch_capped", json{{"reason", "disabled"}});
        return;
    }
    if (static_cast<std::int64_t>(switchTimestamps_.size()) >= cfg.maxSwitchPerHour) {
        d_.sendEvent("switch_capped", json{{"reason", "max_per_hour"}});
        return;
    }
    if (millisBetween(lastSwitchAt_, clock_.wallNow()) < cfg.switchMinIntervalMs) {
        d_.sendEvent("switch_capped", json{{"reason", "min_interval"}});
        return;
    }

    const auto g = d_.groupMembers(stop);
    if (!g || g->members.size() < 2) return;
    const auto n = g->members.size();
    const auto current = g->now ? std::find(g->members.begin(), g->members.end(), *g->now) : g->members.end();
    const std::string candidate =
        current == g->members.end() ? g->members.front()
                                    : g->members[(static_cast<std::size_t>(current - g->members.begin()) + 1) % n];

    if (switchesSinceOk_ >= static_cast<std::int64_t>(n)) {
        ringExhausted_ = true;
        d_.sendEvent("ring_exhausted", json{{"members_tried", n}});
        const auto wait = std::max(std::chrono::milliseconds(cfg.switchMinIntervalMs), leastHuntWait);
        Log::line("[Kavri][hb] !! every member of the group has been tried (" + std::to_string(n) +
                  ") without a good beat: no more switching in turn; looking for a member that answers in " +
                  std::to_string(wait.count()) + " ms");
        huntWait_ = wait;
        scheduleHunt(wait);
        return;
    }

    if (!d_.clashSelect(candidate, stop)) return;
    d_.setActiveMember(candidate);
    const auto at = clock_.wallNow();
    lastSwitchAt_ = at;
    switchTimestamps_.push_back(at);
    ++switchesSinceOk_;
    if (!recoverFrom_) {
        recoverFrom_ = g->now;
        recoverStartAt_ = at;
    }
}

void Heartbeat::scheduleHunt(std::chrono::milliseconds wait) { huntAt_ = clock_.monoNow() + wait; }

void Heartbeat::hunt(const DetectConfig& cfg, std::stop_token stop) {
    const auto initial = std::max(std::chrono::milliseconds(cfg.switchMinIntervalMs), leastHuntWait);
    // Each fruitless look doubles the wait, up to the cap (never below the
    // least switch interval).
    const auto later = [&](const std::string& why) {
        huntWait_ = std::max(initial, std::min(huntWait_ * 2, timing_.huntCap));
        scheduleHunt(huntWait_);
        Log::line("[Kavri][hb] looking for a member that answers: " + why + "; the next look in " +
                  std::to_string(huntWait_.count()) + " ms");
    };
    prune();
    if (cfg.maxSwitchPerHour == 0 || static_cast<std::int64_t>(switchTimestamps_.size()) >= cfg.maxSwitchPerHour) {
        const char* reason = cfg.maxSwitchPerHour == 0 ? "disabled" : "max_per_hour";
        d_.sendEvent("switch_capped", json{{"reason", reason}});
        later(std::string("switching is held back (") + reason + ")");
        return;
    }
    const auto g = d_.groupMembers(stop);
    if (stop.stop_requested()) return;
    if (!g) {
        later("the group cannot be read");
        return;
    }
    // The members after the current one in the group's order: the current
    // one is what the beats have found dead. Each is asked for by the
    // engine's delay test; one that does not pass it (the engine tests only
    // "https" addresses with the URL given) is tried by a beat through it,
    // selected for that beat: the traffic fails on the current one anyway.
    const auto n = g->members.size();
    const auto current = g->now ? std::find(g->members.begin(), g->members.end(), *g->now) : g->members.end();
    const std::size_t first =
        current == g->members.end() ? 0 : static_cast<std::size_t>(current - g->members.begin()) + 1;
    bool tried = false;  // the group was moved off the current member for a trial
    for (std::size_t k = 0; k < n; ++k) {
        const std::string& member = g->members[(first + k) % n];
        if (g->now && member == *g->now) continue;
        std::optional<std::int64_t> delay;
        if (d_.memberDelay) delay = d_.memberDelay(member, cfg.hbURL, cfg.hbTimeoutMs, stop);
        if (stop.stop_requested()) return;
        if (delay) {
            if (!d_.clashSelect(member, stop)) {
                if (stop.stop_requested()) return;
                Log::line("[Kavri][hb] !! the engine did not take the selection of " + member);
                continue;
            }
        } else {
            if (!d_.clashSelect(member, stop)) continue;
            tried = true;
            const auto probe = d_.heartbeatOnce(cfg.hbURL, cfg.hbTimeoutMs, stop);
            if (stop.stop_requested()) return;
            if (probe.status != okStatus) {
                Log::line("[Kavri][hb] looking for a member that answers: " + member + " does not");
                continue;
            }
            delay = probe.rttMs.value_or(0);
        }
        Log::line("[Kavri][hb] looking for a member that answers: " + member + " answers (" + std::to_string(*delay) +
                  " ms), selected");
        d_.setActiveMember(member);
        const auto at = clock_.wallNow();
        lastSwitchAt_ = at;
        switchTimestamps_.push_back(at);
        if (!recoverFrom_) {
            recoverFrom_ = g->now;
            recoverStartAt_ = at;
        }
        missStreak_ = 0;
        d_.sendEvent("member_found", json{{"member", member}, {"delay_ms", *delay}});
        // A beat at once says whether it carries; no blind switching until
        // a good one, and should it fail, the looking goes on from the start.
        pulseNow_ = true;
        huntWait_ = initial;
        scheduleHunt(initial);
        return;
    }
    // Back where it was: that member may well be the first to return.
    if (tried && g->now) d_.clashSelect(*g->now, stop);
    later("no member answers");
}

void Heartbeat::silentBeat(const ClashClient::HeartbeatResult& probe, const DetectConfig& cfg, std::stop_token stop) {
    // A miss of no member's: the streak stays as it was.
    d_.sendEvent("hb", json{{"hb_result", "miss"},
                            {"hb_rtt_ms", probe.rttMs ? json(*probe.rttMs) : json(nullptr)},
                            {"hb_member", nullptr},
                            {"hb_miss_streak", missStreak_}});
    ++engineSilentStreak_;
    const std::int64_t needed = std::max(engineSilentBeats, cfg.hbMissToSwitch);
    Log::line("[Kavri][hb] the beat missed and the engine's controller does not answer either (" +
              std::to_string(engineSilentStreak_) + " of " + std::to_string(needed) + "): no member is blamed");
    if (engineSilentStreak_ < needed || !d_.restartEngine) return;
    engineSilentStreak_ = 0;
    Log::line("[Kavri][hb] !! the engine has not answered for " + std::to_string(needed) +
              " beats while it runs: a new engine with the same configuration, no member switch");
    d_.sendEvent("engine_restart", json{{"reason", "unanswered"}, {"beats", needed}});
    const bool ok = d_.restartEngine(stop);
    if (stop.stop_requested()) return;
    Log::line(ok ? "[Kavri][hb] the new engine runs" : "[Kavri][hb] !! the engine could not be started anew");
}

}  // namespace kavri
