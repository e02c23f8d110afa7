/*
 * Keeps the benchmark goals in a static registry that the builder functions fill, each returning
 * true so a goal can be registered from a namespace-scope initializer. A goal reads either one
 * figure, a counter of one benchmark, or the ratio of a benchmark's figure to a baseline's, and
 * compares it to its limit as an upper or a lower bound. judge gives one of three verdicts: met,
 * missed, or not run when a benchmark is absent from both the figures and the errors.
 */
#include "bench/bench_goal.h"

#include <algorithm>

namespace kavri::bench {
namespace {

// A function-local static, so goals added from other files' static initializers find it already
// built.
std::vector<BenchGoal>& registry() {
    static std::vector<BenchGoal> goals;
    return goals;
}

// Checks skipped, then errors, then figures, then the counter; each miss writes its reason to why
// when given. An empty counter stands for the plain time, as timeWithin registers it.
std::optional<double> figureOf(const BenchGoal::Figure& f, const BenchGoal::Results& results, std::string* why) {
    if (auto s = results.skipped.find(f.benchmark); s != results.skipped.end()) {
        if (why) *why = f.benchmark + " " + s->second;
        return std::nullopt;
    }
    if (auto e = results.errors.find(f.benchmark); e != results.errors.end()) {
        if (why) *why = f.benchmark + " failed: " + e->second;
        return std::nullopt;
    }
    const auto run = results.figures.find(f.benchmark);
    if (run == results.figures.end()) {
        if (why) *why = f.benchmark + " did not run";
        return std::nullopt;
    }
    const auto value = run->second.find(f.counter);
    if (value == run->second.end()) {
        if (why) *why = f.benchmark + " reported no " + (f.counter.empty() ? "time" : f.counter);
        return std::nullopt;
    }
    return value->second;
}

}  // namespace

bool BenchGoal::add(BenchGoal goal) {
    registry().push_back(std::move(goal));
    return true;
}

const std::vector<BenchGoal>& BenchGoal::all() { return registry(); }

bool BenchGoal::timeWithin(std::string what, std::string benchmark, std::string baseline, double times) {
    return add({std::move(what), {std::move(benchmark), ""}, Figure{std::move(baseline), ""}, Bound::atMost, times});
}

bool BenchGoal::cpuTimeWithin(std::string what, std::string benchmark, std::string baseline, double times) {
    return add({std::move(what), {std::move(benchmark), "cpu"}, Figure{std::move(baseline), "cpu"}, Bound::atMost, times});
}

bool BenchGoal::counterAtMost(std::string what, std::string benchmark, std::string counter, double limit) {
    return add({std::move(what), {std::move(benchmark), std::move(counter)}, std::nullopt, Bound::atMost, limit});
}

bool BenchGoal::counterAtLeast(std::string what, std::string benchmark, std::string counter, double limit) {
    return add({std::move(what), {std::move(benchmark), std::move(counter)}, std::nullopt, Bound::atLeast, limit});
}

std::optional<double> BenchGoal::value(const Results& results, std::string* why) const {
    // Paired ratios recorded under the goal's text replace the single ratio by their median; the
    // single ratio must still exist, so a missing figure fails even with paired data.
    if (!baseline) return figureOf(figure, results, why);
    const auto once = ratio(results, why);
    if (!once) return std::nullopt;
    const auto paired = results.pairedRatios.find(what);
    if (paired == results.pairedRatios.end() || paired->second.empty()) return once;
    return median(paired->second);
}

double BenchGoal::median(std::vector<double> values) {
    // Empty gives 0. {3,1,2} gives 2; {4,1,3,2} sorts to {1,2,3,4} and gives (2+3)/2 = 2.5. The
    // vector is taken by value, so the caller's order is kept.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::optional<double> BenchGoal::ratio(const Results& results, std::string* why) const {
    const auto measured = figureOf(figure, results, why);
    if (!measured || !baseline) return std::nullopt;
    const auto base = figureOf(*baseline, results, why);
    if (!base) return std::nullopt;
    // A zero or negative baseline is reported instead of being divided by.
    if (*base <= 0) {
        if (why) *why = baseline->benchmark + " measured nothing";
        return std::nullopt;
    }
    return *measured / *base;
}

BenchGoal::Verdict BenchGoal::judge(const Results& results, std::string* why) const {
    const auto v = value(results, why);
    if (!v) {
        // Not run when a benchmark of the goal is absent altogether (left out
        // by a filter, or skipped as one that cannot run here); a benchmark that
        // failed or lacks the figure misses.
        auto absent = [&](const Figure& f) {
            return !results.figures.contains(f.benchmark) && !results.errors.contains(f.benchmark);
        };
        return absent(figure) || (baseline && absent(*baseline)) ? Verdict::notRun : Verdict::missed;
    }
    // Both bounds are inclusive: a value exactly at the limit meets either.
    return (bound == Bound::atMost ? *v <= limit : *v >= limit) ? Verdict::met : Verdict::missed;
}

}  // namespace kavri::bench
