/*
 * Downloads an update disk image, attaches it read-only with hdiutil, checks the app inside with
 * codesign and spctl and for a strictly newer build, copies it beside the running bundle, checks
 * the copy again, and hands over to a bash script that swaps the bundles once this process has
 * ended. install starts attempt through StoreCalls, off the main thread; attempt runs download,
 * attachImage, findApp, verify, stageCopy and verify again, then swapAndRelaunch on the main
 * thread, with progress and failures reported through the published phase. A process-wide set of
 * staged names, guarded by a mutex, keeps cleanupLeftovers away from a copy an attempt here still
 * owns. Every external tool goes through run, which passes the code-signing roots in the
 * environment and turns a stop into StoreCalls::Cancelled.
 */
#include "app/updater/mac_updater.h"

#include <curl/curl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "api/app_update.h"
#include "app/error_description.h"
#include "app/updater/download_progress.h"
#include "core/bundle_info.h"
#include "core/deployment.h"
#include "core/utf8.h"
#include "platform/bundle/app_bundle.h"
#include "platform/codesign/code_signature.h"
#include "platform/runtime/decimal.h"
#include "platform/runtime/detached_process.h"
#include "platform/runtime/log.h"
#include "platform/runtime/process_runner.h"
#include "platform/runtime/process_start.h"
#include "platform/runtime/shell_quote.h"
#include "platform/runtime/uuid.h"

namespace kavri {

namespace fs = std::filesystem;

namespace {

// A path as it stands between the script's double quotes.
std::string word(const fs::path& path) { return ShellQuote::insideDoubleQuotes(path.string()); }

// Starts the bundle's app in a session of its own, so that it outlives the script.
std::string openLine(const fs::path& bundle) {
    // setsid -f forks the app into a new session, and stdin comes from /dev/null, so the app holds
    // nothing of the script that starts it.
    return "/usr/bin/setsid -f \"" + word(AppBundle::executable(bundle)) + "\" </dev/null";
}

// The text for the user of the error being handled.
std::string describeCurrentError() {
    // Rethrows the active exception to sort it by type, so this must only be called inside a catch
    // handler; with no exception active, `throw;` calls std::terminate.
    try {
        throw;
    } catch (const MacUpdater::Failure& e) {
        return e.what();
    } catch (...) {
        return ErrorDescription::of(std::current_exception());
    }
}

// Copies a tree (links as links) so that the copy belongs to the app: every
// folder and file of it writable by its owner, whatever the image said. A
// stop ends it between two entries.
void copyTree(const fs::path& from, const fs::path& to, const std::stop_token& stop) {
    // Checked at each entry, so a stop leaves a partial tree behind; stageCopy removes it.
    if (stop.stop_requested()) throw StoreCalls::Cancelled();
    const auto status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
        // The link is recreated with its own target text and never followed, so nothing it points
        // to is copied as content.
        fs::create_symlink(fs::read_symlink(from), to);
    } else if (fs::is_directory(status)) {
        fs::create_directory(to);
        for (const auto& e : fs::directory_iterator(from)) copyTree(e.path(), to / e.path().filename(), stop);
        // Set after the children are copied, so a read-only folder mode from the image cannot
        // block filling it; the 0755 mask drops group and other write and the setuid, setgid and
        // sticky bits. Example: 0555 becomes 0555|0700 = 0755, and 04755 becomes 0755.
        fs::permissions(to, (status.permissions() & fs::perms(0755)) | fs::perms::owner_all, fs::perm_options::replace);
    } else {
        fs::copy_file(from, to);
        // Files get owner read and write on top of the masked mode: 0444 becomes 0644, and 0555
        // becomes 0755.
        fs::permissions(to, (status.permissions() & fs::perms(0755)) | fs::perms::owner_write | fs::perms::owner_read,
                        fs::perm_options::replace);
    }
}

// The staged copies of the attempts under way in this process: the leftover
// clean-up passes them by. A copy is marked before it is made and stays
// marked until its attempt failed or, once handed over, until the app ends.
std::mutex stagingMutex;
std::set<std::string> staging;  // their names: each holds a fresh UUID

// Marks a staged name for as long as the mark lives, or for the rest of the process once keep()
// has been called.
class StagingMark {
public:
    // Only the file name is stored, because cleanupLeftovers compares the names of directory
    // entries.
    explicit StagingMark(const fs::path& staged) : staged_(staged.filename().string()) {
        std::lock_guard lock(stagingMutex);
        staging.insert(staged_);
    }
    ~StagingMark() {
        // A kept mark is never erased, so the copy handed to the script is skipped by every later
        // cleanup in this process.
        if (kept_) return;
        std::lock_guard lock(stagingMutex);
        staging.erase(staged_);
    }
    StagingMark(const StagingMark&) = delete;
    StagingMark& operator=(const StagingMark&) = delete;
    // The swap has the copy now.
    void keep() { kept_ = true; }

private:
    std::string staged_;
    bool kept_ = false;
};

}  // namespace

// Every tool path lies under the bundle's Contents/Helpers, in the order of the Tools fields.
MacUpdater::Tools MacUpdater::Tools::inBundle(const fs::path& bundle) {
    const fs::path helpers = bundle / "Contents" / "Helpers";
    return {(helpers / "hdiutil").string(), (helpers / "codesign").string(), (helpers / "spctl").string(),
            (helpers / "xattr").string()};
}

MacUpdater::Deps MacUpdater::systemDeps(std::function<void(std::chrono::milliseconds)> terminateAfter) {
    const fs::path bundle = AppBundle::mainBundlePath();
    const Deployment deployment = Deployment::current();
    HttpSessionConfig downloads;
    // A slow image still arrives: a minute without a byte ends it, and so
    // does the download time limit, not its length.
    downloads.requestTimeout = std::chrono::seconds(60);
    downloads.resourceTimeout = downloadTimeLimit;
    // The deployment's CA bundle is what the download session's TLS checks use.
    downloads.caBundle = deployment.caBundle;
    // The values follow the order of the Deps fields; toolTimeLimit keeps its default.
    return {bundle,
            fs::temp_directory_path(),
            ::getpid(),
            std::move(terminateAfter),
            Tools::inBundle(bundle),
            AppUpdate::currentBuild(),
            deployment.teamIdentifier,
            deployment.codeSigningRoots,
            HttpSession(downloads),
            defaultMaxImageBytes};
}

MacUpdater::MacUpdater(MainExecutor& main, Deps deps)
    : ObservableStore(main), deps_(std::move(deps)), calls_(main) {}

// Posted progress closures check this flag as well as their weak pointer, so none that is already
// queued writes phase after the updater goes.
MacUpdater::~MacUpdater() { *alive_ = false; }

void MacUpdater::install(const AppUpdateInfo& offer) {
    const auto url = offer.downloadURL();
    // With no address there is nothing to attempt: phase fails at once, on the calling main
    // thread.
    if (!url) {
        Log::line("[Kavri] !! update failed: build " + std::to_string(offer.build) + " has no address");
        phase = Phase::failed(noAddressText);
        return;
    }
    Log::line("[Kavri] update: installing build " + std::to_string(offer.build) + " (" + offer.version + ") from " +
              *url);
    // The offer is captured by value because the attempt runs after install returns.
    calls_.start([this, offer](StoreCalls::Call& call) {
        try {
            attempt(offer, call);
        } catch (const StoreCalls::Cancelled&) {
            Log::line("[Kavri] update: build " + std::to_string(offer.build) + " cancelled");
            // The cancellation is only logged here and rethrown so that StoreCalls sees it; phase
            // is not changed.
            throw;
        }
    });
}

void MacUpdater::attempt(const AppUpdateInfo& offer, StoreCalls::Call& call) {
    // The failure is logged off the main thread, but phase is written only through call.onMain.
    const auto fail = [&](std::string text) {
        Log::line("[Kavri] !! update failed: " + text);
        call.onMain([&] { phase = Phase::failed(std::move(text)); });
    };
    fs::path image;
    try {
        image = download(*offer.downloadURL(), call);
    } catch (const StoreCalls::Cancelled&) {
        throw;
    } catch (...) {
        // A failed download leaves no image and no mount, so it is reported without tidying; a
        // cancellation passes through untouched.
        return fail(describeCurrentError());
    }
    // From here on the image goes whatever happens, and a mounted image is
    // detached, before a failure is shown.
    fs::path mountPoint;
    const auto tidy = [&] {
        // std::exchange clears mountPoint as it detaches, so running tidy twice detaches only
        // once.
        if (!mountPoint.empty()) detach(std::exchange(mountPoint, {}), call.cancelled());
        std::error_code ignored;
        fs::remove(image, ignored);
    };
    // The copy lies in the running bundle's own folder, so the script's mv -T steps are renames
    // within one folder.
    const fs::path staged = deps_.bundle.parent_path() / (std::string(stagedPrefix) + Uuid::make() + ".app");
    // The mark comes before the copy exists, so a cleanup that runs in between already skips it.
    StagingMark mark(staged);
    const auto dropStaged = [&] {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
    };
    // Runs `steps`; when they fail, runs `undo` and shows the failure (false).
    const auto guarded = [&](const auto& steps, const auto& undo) {
        try {
            steps();
            return true;
        } catch (const StoreCalls::Cancelled&) {
            undo();
            throw;
        } catch (...) {
            // The text is taken first, while the exception being handled is still the one that
            // failed the steps.
            std::string text = describeCurrentError();
            undo();
            fail(std::move(text));
            return false;
        }
    };
    const bool copied = guarded(
        [&] {
            call.onMain([&] { phase = Phase::verifying(); });
            mountPoint = deps_.temporaryDirectory / ("kavri-mount-" + Uuid::make());
            // attachImage clears mountPoint on its own failure, so tidy then only removes the
            // image.
            attachImage(image, mountPoint, call.stopToken());
            const fs::path app = findApp(mountPoint);
            verify(app, call.stopToken());
            call.onMain([&] { phase = Phase::installing(); });
            stageCopy(app, staged, call.stopToken());
        },
        tidy);
    if (!copied) return;
    // On failure guarded has already run tidy; on success the image is detached and deleted here,
    // before the copy is checked.
    tidy();
    // The copy, not only the image, is what the swap puts in place; the swap
    // checks that it still is this very copy.
    std::string sealDigest;
    // The copy is checked as a whole once more, and the digest it yields is the one the script
    // later demands, so only this exact copy can be moved into place.
    if (!guarded([&] { sealDigest = verify(staged, call.stopToken()); }, dropStaged)) return;
    Log::line("[Kavri] update: build " + std::to_string(offer.build) + " checked and staged; handing over to the swap");

    std::optional<std::string> handOverError;
    // keep() runs only when swapAndRelaunch returned; when it threw, the mark is dropped with the
    // attempt and a later cleanupLeftovers may remove the copy.
    call.onMain([&] {
        try {
            swapAndRelaunch(staged, sealDigest);
            mark.keep();
        } catch (...) {
            handOverError = describeCurrentError();
        }
    });
    // fail runs outside the main-thread block because it writes phase through onMain itself.
    if (handOverError) fail(*handOverError);
}

fs::path MacUpdater::download(const std::string& url, StoreCalls::Call& call) {
    call.onMain([&] { phase = Phase::downloading(0); });
    const fs::path destination = deps_.temporaryDirectory / ("kavri-update-" + Uuid::make() + ".dmg");
    std::error_code ignored;
    // Removes any file with that name so the stream below starts on a new file.
    fs::remove(destination, ignored);

    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot create the download", destination, std::make_error_code(std::errc::io_error));
    DownloadProgress progress;
    HttpRequest request;
    request.url = url;
    // The default limit is 256 << 20 = 268435456 bytes; a larger body ends as
    // CURLE_FILESIZE_EXCEEDED below.
    request.maxBodyBytes = static_cast<std::size_t>(deps_.maxImageBytes);
    // The sink reports whether the write succeeded.
    request.bodySink = [&](std::string_view bytes) { return static_cast<bool>(out.write(bytes.data(), bytes.size())); };
    // This runs off the main thread; DownloadProgress decides which fractions are posted, and each
    // one is applied only while the updater is alive.
    request.progress = [&, alive = std::weak_ptr<bool>(alive_)](std::int64_t written, std::int64_t expected) {
        if (const auto fraction = progress.next(written, expected)) {
            mainExecutor().post([this, alive, f = *fraction] {
                if (const auto live = alive.lock(); live && *live) phase = Phase::downloading(f);
            });
        }
    };
    try {
        const HttpResponse response = deps_.downloads.send(request, call.stopToken());
        out.close();
        // Any status outside 200–299, such as 404, is a refusal. This Failure is caught by the
        // catch (...) below, which removes the file.
        if (response.status < 200 || response.status > 299) throw Failure(serverRefusedText);
        // Checked after close, so a write that fails only when the buffer is flushed is still
        // caught.
        if (!out) throw fs::filesystem_error("cannot write the download", destination, std::make_error_code(std::errc::io_error));
    } catch (const HttpError& e) {
        out.close();
        fs::remove(destination, ignored);
        // Tested before the curl code, so a transfer ended by a stop is reported as a cancellation
        // rather than a failure.
        if (call.cancelled()) throw StoreCalls::Cancelled();
        if (e.curlCode() == CURLE_FILESIZE_EXCEEDED) throw Failure(notDownloadedText);
        throw;
    } catch (...) {
        out.close();
        fs::remove(destination, ignored);
        if (call.cancelled()) throw StoreCalls::Cancelled();
        throw;
    }
    return destination;
}

void MacUpdater::attachImage(const fs::path& image, fs::path& mountPoint, std::stop_token stop) {
    try {
        fs::create_directories(mountPoint);
    } catch (...) {
        // Clearing the path keeps tidy from detaching a mount point that never held anything.
        mountPoint.clear();
        throw;
    }
    // An attach that refused the image left the folder empty: nothing is
    // mounted. One ended on the way may have left part of it, which the
    // detach removes.
    const auto dropIfEmpty = [&] {
        std::error_code ignored;
        // fs::remove deletes only an empty folder; a folder with part of a mount in it stays, and
        // so does mountPoint, so tidy detaches it.
        if (fs::remove(mountPoint, ignored)) mountPoint.clear();
    };
    ToolResult result;
    try {
        result = run(deps_.tools.hdiutil,
                     {"attach", image.string(), "-nobrowse", "-readonly", "-mountpoint", mountPoint.string()},
                     std::move(stop));
    } catch (const StoreCalls::Cancelled&) {
        dropIfEmpty();
        throw;
    }
    if (result.status != 0) {
        dropIfEmpty();
        throw Failure(cannotOpenText);
    }
}

void MacUpdater::detach(const fs::path& mountPoint, bool cancelled) {
    const std::vector<std::string> command{deps_.tools.hdiutil, "detach", mountPoint.string(), "-quiet"};
    if (!cancelled) {
        // Waits for hdiutil with a token that can never stop; the result is not used.
        run(command[0], {command.begin() + 1, command.end()}, {});
        return;
    }
    // A cancelled attempt does not wait for it.
    try {
        // When the attempt is cancelled, detach is started without waiting; a start failure is
        // only logged, because tidy runs while the cancellation unwinds.
        DetachedProcess::start(command);
    } catch (const DetachedProcess::Error& e) {
        Log::line(std::string("[Kavri] !! update: cannot detach the image: ") + e.what());
    }
}

fs::path MacUpdater::findApp(const fs::path& mountPoint) {
    std::error_code ec;
    // Only the top level is searched, and the first name ending in ".app" wins in whatever order
    // the folder lists; a read error ends the search as if no app were found.
    for (fs::directory_iterator it(mountPoint, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().ends_with(".app")) return it->path();
    }
    throw Failure(noAppText);
}

// Example: with one line "TeamIdentifier=ABC" and team "ABC" the result is true; with two such
// lines it is false, and an empty team is never matched.
bool MacUpdater::namesTeam(const std::string& description, const std::string& team) {
    static const std::string key = "TeamIdentifier=";
    std::istringstream lines(description);
    std::optional<std::string> named;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(key)) continue;
        if (named) return false;  // a second one: the description cannot be trusted
        named = line.substr(key.size());
    }
    return named && !team.empty() && *named == team;
}

// Exactly one "CDHash=" line with 64 lowercase hex digits is accepted; a 40-digit or uppercase
// value, or a second line, gives nothing.
std::optional<std::string> MacUpdater::sealDigest(const std::string& description) {
    static const std::string key = "CDHash=";
    std::istringstream lines(description);
    std::optional<std::string> named;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(key)) continue;
        if (named) return std::nullopt;
        named = line.substr(key.size());
    }
    if (!named || named->size() != 64 || named->find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    return named;
}

std::string MacUpdater::verify(const fs::path& app, std::stop_token stop) {
    // Checks run in order: the signature, the description (team and digest), the system
    // assessment, then the build, and the first to fail decides the message.
    if (run(deps_.tools.codesign, {"--verify", "--deep", "--strict", app.string()}, stop).status != 0)
        throw Failure(signatureBrokenText);
    // The description stands on standard error; a description the tool did
    // not finish is none, whatever lines it printed.
    const auto description = run(deps_.tools.codesign, {"-dv", "--verbose=4", app.string()}, stop, true);
    const auto digest = sealDigest(description.output);
    if (description.status != 0 || !namesTeam(description.output, deps_.teamIdentifier) || !digest)
        throw Failure(notOursText);
    if (run(deps_.tools.spctl, {"-a", "-t", "exec", "-vv", app.string()}, stop).status != 0)
        throw Failure(assessmentText);
    const auto build = bundleBuild(app);
    if (!build) throw Failure(noVersionText);
    // An equal build is refused too: with 120 on offer and 120 running, the check fails.
    if (*build <= deps_.currentBuild)
        throw Failure("На раздаче версия " + std::to_string(*build) + ", у вас уже " + std::to_string(deps_.currentBuild));
    return *digest;
}

std::optional<std::int64_t> MacUpdater::bundleBuild(const fs::path& app) {
    std::string why;
    const auto dict = BundleInfo::read(app, &why);
    if (!dict) {
        Log::line("[Kavri] !! update: the Info.plist of " + app.string() + " cannot be read: " + why);
        return std::nullopt;
    }
    const auto it = dict->find("CFBundleVersion");
    // A CFBundleVersion that is not a string counts as no build, as does one that Decimal::int64
    // rejects.
    if (it == dict->end() || !it->second.is<std::string>()) return std::nullopt;
    return Decimal::int64(*it->second.get<std::string>());
}

void MacUpdater::stageCopy(const fs::path& app, const fs::path& staged, std::stop_token stop) {
    std::error_code ignored;
    // Removes whatever stands at the path before copying, because copyTree creates entries and
    // does not overwrite them.
    fs::remove_all(staged, ignored);
    try {
        copyTree(app, staged, stop);
    } catch (...) {
        fs::remove_all(staged, ignored);
        throw;
    }
    // xattr -dr removes the quarantine attribute throughout the copy; a stop here ends with
    // Cancelled.
    run(deps_.tools.xattr, {"-dr", "com.apple.quarantine", staged.string()}, std::move(stop));
}

MacUpdater::ToolResult MacUpdater::run(const std::string& tool, const std::vector<std::string>& arguments,
                                       std::stop_token stop, bool errorOnly) const {
    ProcessRunner::Options options;
    // Every tool sees the code-signing roots through this variable, the same one the script sets
    // for its own check.
    options.environment = {{CodeSignature::rootsVariable, deps_.codeSigningRoots}};
    options.collect = errorOnly ? ProcessRunner::Collect::errorOnly : ProcessRunner::Collect::outputAndError;
    options.timeLimit = deps_.toolTimeLimit;
    options.stop = std::move(stop);
    auto result = ProcessRunner::run(tool, arguments, options);
    if (result.stopped) throw StoreCalls::Cancelled();
    // A time-out is only logged; the step then fails on the status the runner reports. arguments
    // must not be empty, because its first element is logged.
    if (result.timedOut) Log::line("[Kavri] !! update: " + tool + " " + arguments.front() + " ran past its time limit");
    // Output that is not valid UTF-8 is emptied, so namesTeam and sealDigest then find nothing and
    // the check fails.
    if (!Utf8::isValid(result.output)) result.output.clear();
    return {result.status, std::move(result.output)};
}

void MacUpdater::cleanupLeftovers() { cleanupLeftovers(AppBundle::mainBundlePath()); }

void MacUpdater::cleanupLeftovers(const fs::path& bundle) {
    const fs::path folder = bundle.parent_path();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An unreadable folder means nothing is removed.
    if (ec) return;
    // Held throughout, so that no attempt's copy is marked or unmarked
    // between the look and the removal.
    std::lock_guard lock(stagingMutex);
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Marked names of attempts under way here are skipped, whatever their prefix.
        if (staging.count(name)) continue;
        if (name.starts_with(stagedPrefix) || name.starts_with(previousPrefix)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

std::string MacUpdater::swapScript(const SwapPaths& p) {
    const std::string current = "\"" + word(p.current) + "\"";
    const std::string staged = "\"" + word(p.staged) + "\"";
    const std::string previous = "\"" + word(p.previous) + "\"";
    // The requirement is quoted as one word, so its inner quotes around the digest reach codesign
    // escaped, and the check passes only for a copy whose cdhash is that digest.
    const std::string check = std::string(CodeSignature::rootsVariable) + "=\"" + word(p.codeSigningRoots) + "\" \"" +
                              word(p.codesign) + "\" --verify --deep --strict -R \"" +
                              word("=cdhash H\"" + p.sealDigest + "\"") + "\" " + staged;
    const std::string pid = std::to_string(p.pid);
    // The old app is the process with its id and, when known, its start
    // time (field 22 of its stat line, the 20th after the command name):
    // an id that went to another process is not it.
    const std::string oldAppRuns = p.pidStart ? "{ read -r stat </proc/" + pid +
                                                    "/stat; } 2>/dev/null && read -ra fields <<<\"${stat##*) }\" && " +
                                                    "[[ \"${fields[19]}\" == " + std::to_string(*p.pidStart) + " ]]"
                                              : "kill -0 " + pid + " 2>/dev/null";
    // SECONDS counts from the script's start; with the 60 s limit the loop polls every 0.2 s,
    // about 300 times, before it gives up, removes the copy and itself, and exits 1.
    std::vector<std::string> lines{
        "#!/bin/bash",
        "# Ждём, пока прежняя версия закроется: подменять работающий бандл нельзя.",
        "# Прежняя версия — процесс с этим номером и этим временем запуска: номер мог достаться другому.",
        "while " + oldAppRuns + "; do",
        "    if (( SECONDS >= " + std::to_string(p.waitLimit.count()) + " )); then",
        "        # Прежняя версия так и не закрылась — ничего не подменяем.",
        "        /bin/rm -rf " + staged,
        "        /bin/rm -f \"$0\"",
        "        exit 1",
        "    fi",
        "    sleep 0.2",
        "done",
    };
    // A step that, when it fails, undoes what it must, starts the app that
    // is in place then, removes the script and ends.
    const auto step = [&](const std::string& intent, const std::string& command, const std::string& failed,
                          const std::string& undo) {
        // Whichever step fails, the app at p.current is started again, so a bundle is always
        // relaunched.
        lines.insert(lines.end(), {"", "# " + intent, "if ! " + command + "; then", "    # " + failed,
                                   "    " + undo, "    " + openLine(p.current), "    /bin/rm -f \"$0\"", "    exit 1",
                                   "fi"});
    };
    step("Прежде чем подменять, проверяем копию ещё раз: ставим только ту, что прошла проверку.", check,
         "Копия изменилась после проверки — не ставим её, приложение осталось прежним.", "/bin/rm -rf " + staged);
    // Each move names its destination itself (-T): a folder that appeared
    // there meanwhile is replaced only when empty, and never moved into.
    step("Убираем старое В СТОРОНУ, а не в никуда.", "/bin/mv -T " + current + " " + previous,
         "Сдвинуть не вышло — цель не тронута, приложение осталось рабочим.", "/bin/rm -rf " + staged);
    // If putting the new bundle in place fails, the old bundle is moved back from its side path
    // before the relaunch.
    step("Ставим новое на освободившееся место.", "/bin/mv -T " + staged + " " + current,
         "Не встало — возвращаем прежнюю версию. Человек остаётся на старой, но РАБОЧЕЙ.",
         "/bin/mv -T " + previous + " " + current);
    // The old bundle is removed only after both moves succeeded, and the new one is started before
    // the script deletes itself through $0.
    lines.insert(lines.end(), {"", "# Только теперь прежняя версия не нужна.", "/bin/rm -rf " + previous,
                               openLine(p.current), "/bin/rm -f \"$0\""});
    // Lines are joined with newlines and no trailing newline.
    std::string text = lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];
    return text;
}

void MacUpdater::swapAndRelaunch(const fs::path& staged, const std::string& sealDigest) {
    const fs::path folder = deps_.bundle.parent_path();
    // The side path gets a fresh UUID, so no earlier leftover can collide with it;
    // ProcessStart::of may give nothing, and then the script waits on the process id alone.
    const SwapPaths paths{deps_.bundle,
                          staged,
                          folder / (std::string(previousPrefix) + Uuid::make() + ".app"),
                          deps_.pid,
                          deps_.tools.codesign,
                          deps_.codeSigningRoots,
                          sealDigest,
                          ProcessStart::of(deps_.pid),
                          oldAppWaitLimit};
    const fs::path script = deps_.temporaryDirectory / ("kavri-swap-" + Uuid::make() + ".sh");

    // Written whole under a temporary name, then renamed into place.
    const fs::path partial = script.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << swapScript(paths);
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            throw fs::filesystem_error("cannot write the swap script", partial,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(partial, script);
    fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
    // Started through /bin/bash, so it runs whatever mode the file has.
    DetachedProcess::start({"/bin/bash", script.string()});
    Log::line("[Kavri] update: the swap waits for this app (pid " + std::to_string(deps_.pid) +
              (paths.pidStart ? ", started at tick " + std::to_string(*paths.pidStart) : std::string()) +
              ") to end, at most " + std::to_string(oldAppWaitLimit.count()) + " s");
    // The app is asked to end 300 ms later, which lets the script's wait loop see this process go.
    deps_.terminateAfter(terminateDelay);
}

}  // namespace kavri
