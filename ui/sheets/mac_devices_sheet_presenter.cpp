/*
 * Presents the devices sheet by turning a shared Model (typed code, busy flag, message, device
 * list, shown invite code) and the subscription's role and state into a MacDevicesSheetViewState.
 * The state is published only when it changed. User actions start background calls through
 * StoreCalls that hold the model by shared_ptr, write it only inside call.onMain and then call
 * notify. While the presenter lives, notify reaches recompute through the `changed` hook. appear()
 * and disappear() gate the work: recompute starts list loading and code watching when the sheet is
 * on screen for an owner and cancels them otherwise. The destructor cancels both and clears the
 * hook, so late main-thread callbacks touch only the model.
 */
#include "ui/sheets/mac_devices_sheet_presenter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/kavri_constants.h"
#include "core/kavri_notifications.h"
#include "core/kavri_token.h"
#include "core/keychain.h"
#include "platform/http/url.h"
#include "platform/runtime/internet_date_time.h"

namespace kavri {

namespace {

using Kind = DeviceLinkAPI::LinkV2Error::Kind;
using Section = MacDevicesSheetViewState::Section;

// "устройства" after "до N", "из N".
std::string genitive(std::int64_t n) {
    // Used after "до" and "из": 1 and 21 give the singular genitive, while 11 and every other
    // count give the plural.
    const auto mod100 = n % 100, mod10 = n % 10;
    return mod10 == 1 && !(mod100 >= 11 && mod100 <= 14) ? "устройства" : "устройств";
}

// "N устройство/устройства/устройств".
std::string nominative(std::int64_t n) {
    const auto mod100 = n % 100, mod10 = n % 10;
    // Teens 11–14 always take the plural; otherwise the last digit decides: 1 and 21 singular, 2–4
    // and 22 paucal, 5 and 0 plural.
    if (mod100 >= 11 && mod100 <= 14) return "устройств";
    if (mod10 == 1) return "устройство";
    if (mod10 >= 2 && mod10 <= 4) return "устройства";
    return "устройств";
}

std::string lowered(std::string text) {
    // Applied only to the platform names compared below; bytes are lowered one at a time through
    // unsigned char, so no negative value reaches tolower.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The code point at `i` of a UTF-8 text and its length; a byte that starts no
// valid sequence reads as itself, one byte long.
std::pair<char32_t, std::size_t> codePoint(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4; a continuation byte or 0xF8 and above gives 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text also reads as its single lead byte.
    if (n == 0 || i + n > s.size()) return {b, 1};
    // For example, the bytes D0 81 give n = 2 and a start of 0x10, and the loop below yields (0x10
    // << 6) | 0x01 = 0x401 with length 2.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        // Every following byte must have the form 10xxxxxx; otherwise only the lead byte is
        // consumed.
        if ((c >> 6) != 2) return {b, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

// A mark that joins the character before it into one letter ("A" and an
// accent read as "Á", which no code holds).
bool combiningMark(char32_t cp) {
    // Besides the combining blocks, the zero-width joiner and the variation selectors also count,
    // so an ASCII letter followed by an emoji-style or joined form is dropped.
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0x200D ||
           (cp >= 0xFE00 && cp <= 0xFE0F);
}

}  // namespace

// The model is shared with background calls, which may finish after the presenter is gone and then
// only write into it.
struct MacDevicesSheetPresenter::Model {
    std::string entered;
    bool working = false;
    std::optional<std::string> message;
    bool messageIsError = false;
    std::vector<Device> devices;
    std::optional<std::int64_t> limit;
    bool devicesLoaded = false;
    bool loadingList = false;  // read by nothing on screen
    std::optional<std::string> myCode;
    std::optional<Clock::WallTime> codeExpiresAt;
    // Redraws the sheet while it is on screen. Main thread only.
    std::function<void()> changed;

    // Redraws go through `changed`, which the destructor clears, so a notify after destruction
    // does nothing.
    void notify() {
        if (changed) changed();
    }
    // Any failure ends the busy state and shows the text as an error in one redraw.
    void fail(std::string text) {
        message = std::move(text);
        messageIsError = true;
        working = false;
        notify();
    }
};

// The token reader and writer both use the keychain's subscription-token item; everything else is
// passed through.
MacDevicesSheetPresenter::Deps MacDevicesSheetPresenter::keychainDeps(
    SubscriptionStore& subscription, StoreCalls& calls, DeviceLinkAPI api,
    std::function<void(const std::string&)> openURL, std::function<void()> onClose) {
    return {subscription,
            calls,
            std::move(api),
            [] { return Keychain::read(Keychain::Item::subToken); },
            [](const std::string& token) { Keychain::write(token, Keychain::Item::subToken); },
            std::move(openURL),
            std::move(onClose)};
}

MacDevicesSheetPresenter::MacDevicesSheetPresenter(Deps deps)
    : deps_(std::move(deps)), model_(std::make_shared<Model>()) {
    // The hook captures `this`, which is why the destructor must clear it before the presenter
    // goes away.
    model_->changed = [this] { recompute(); };
    // Any change to the subscription, such as a role or state change, rebuilds the view state.
    subscriptionSub_ = deps_.subscription.subscribe([this](std::string_view) { recompute(); });
    recompute();
}

MacDevicesSheetPresenter::~MacDevicesSheetPresenter() {
    loading_.cancel();
    watching_.cancel();
    subscriptionSub_.reset();
    model_->changed = nullptr;
}

// --- state ---

void MacDevicesSheetPresenter::recompute(bool publish) {
    const auto& m = *model_;
    // Everyone who is not a member is treated as the owner of the device list.
    const bool owner = !deps_.subscription.isMember();
    const auto account = deps_.subscription.state.get();

    // The list's section comes and goes with the role; loading follows it.
    const bool listShown = appeared_ && owner;
    // Acting only on changes starts a single load each time the list becomes visible and cancels
    // it when the list hides.
    if (listShown != listShown_) {
        listShown_ = listShown;
        if (listShown) {
            loadDevices();
        } else {
            loading_.cancel();
        }
    }

    MacDevicesSheetViewState s;
    s.showsDevices = owner;
    s.usageText = usageText(m.devicesLoaded, m.limit, m.devices);
    std::vector<const Device*> others;
    // The current device is left out of the rows.
    for (const auto& d : m.devices)
        if (!d.current) others.push_back(&d);
    for (std::size_t i = 0; i < others.size(); ++i) {
        const Device& d = *others[i];
        // A row can be removed only when the device is not blocked, and the last flag is true for
        // every row except the final one.
        s.rows.push_back({d.id, platformTitle(d), addedText(d), !d.blocked, i + 1 < others.size()});
    }

    using S = SubscriptionState;
    if (!owner) {
        s.section = Section::member;
    } else if (account == S::paidAutopay || account == S::paidCancelled || account == S::granted) {
        s.section = Section::share;
    } else {
        s.section = Section::join;
    }

    // A shown code is looked after while the sheet is on screen.
    const bool watch = appeared_ && owner && m.myCode.has_value();
    if (watch && watchedCode_ != m.myCode) {
        watchedCode_ = m.myCode;
        watchCode();
    } else if (!watch && watchedCode_) {
        watchedCode_.reset();
        watching_.cancel();
    }

    s.shareLabel = m.working ? "Готовим…" : "Показать код";
    s.shareEnabled = !m.working;
    s.code = m.myCode;
    if (m.myCode) {
        // The QR picture is generated only when the code changes and is then reused from qr_.
        if (qrFor_ != m.myCode) {
            qrFor_ = m.myCode;
            qr_ = qrImage(linkPrefix + *m.myCode);
        }
        s.qr = qr_;
    }

    s.joinExplanation = account == S::trial
                            ? "Раздать можно только оплаченную подписку. Чтобы перенести доступ сюда — введите код "
                              "с того устройства"
                            : "Введите код с устройства, откуда переносите";
    s.entered = m.entered;
    s.confirmLabel = m.working ? "Переносим…" : "Подтвердить";
    // Confirm is enabled only when the filtered code has exactly codeLength characters and nothing
    // is in progress.
    s.confirmEnabled = m.entered.size() == codeLength && !m.working;
    s.confirmOpacity = s.confirmEnabled ? 1.0 : 0.35;

    s.unlinkLabel = m.working ? "Отвязываем…" : "Отвязать подписку";
    s.unlinkEnabled = !m.working;

    s.message = m.message;
    s.messageColor = m.messageIsError ? PaletteColor::danger : PaletteColor::success;

    // An unchanged state is not republished unless the caller forces it.
    if (s == state_ && !publish) return;
    state_ = std::move(s);
    if (onChange_) onChange_();
}

void MacDevicesSheetPresenter::appear() {
    appeared_ = true;
    recompute();
}

void MacDevicesSheetPresenter::disappear() {
    appeared_ = false;
    recompute();
}

// --- the device list ---

void MacDevicesSheetPresenter::load(StoreCalls::Call& call, const std::shared_ptr<Model>& model,
                                    const DeviceLinkAPI& api, const std::string& token) {
    // Runs on the call's worker; the model is written only through onMain. Cancellation is
    // rethrown so StoreCalls can end the call.
    try {
        auto list = api.listDevices(KavriToken::bare(token), call.stopToken());
        call.onMain([&] {
            model->devices = std::move(list.devices);
            model->limit = list.limit;
            model->devicesLoaded = true;
            model->loadingList = false;
            model->notify();
        });
    } catch (const StoreCalls::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // On failure only the loading flag clears; the last list and any message stay as they
        // were.
        call.onMain([&] { model->loadingList = false; });  // the last list stays, silently
    }
}

void MacDevicesSheetPresenter::loadDevices() {
    const auto token = deps_.readToken();
    // Without a stored token nothing loads, and the list keeps its previous contents.
    if (!token) return;
    model_->loadingList = true;
    // The handle is kept so recompute can cancel the load when the list hides.
    loading_ = deps_.calls.start(
        [model = model_, api = deps_.api, token = *token](StoreCalls::Call& call) { load(call, model, api, token); });
}

void MacDevicesSheetPresenter::removeClicked(const std::string& id) {
    for (const auto& d : model_->devices) {
        // Only the first unblocked device with this id is removed; unknown ids and blocked devices
        // are ignored.
        if (d.id != id || d.blocked) continue;
        removeDevice(d);
        return;
    }
}

void MacDevicesSheetPresenter::removeDevice(const Device& device) {
    // Not kept in a handle, so disappearing does not stop a removal. The token is read on the main
    // thread when the call runs, since onMain hands back its closure's result.
    deps_.calls.start([model = model_, api = deps_.api, read = deps_.readToken, id = device.id](StoreCalls::Call& call) {
        const auto token = call.onMain(read);
        if (!token) return;
        try {
            api.removeDevice(KavriToken::bare(*token), id, call.stopToken());
        } catch (const StoreCalls::Cancelled&) {
            throw;
        } catch (const std::exception&) {
            call.onMain([&] {
                model->message = removeFailedText;
                model->messageIsError = true;
                model->notify();
            });
            return;
        }
        call.onMain([&] {
            model->message = removedText;
            model->messageIsError = false;
            model->notify();
        });
        // After a successful removal, the list is reloaded in the same call with a freshly read
        // token; without a token no reload happens.
        if (const auto again = call.onMain([&] {
                auto t = read();
                if (t) model->loadingList = true;
                return t;
            }))
            load(call, model, api, *again);
    });
}

// --- sharing, joining, unlinking ---

void MacDevicesSheetPresenter::showCode() {
    // A second tap while a request runs, or a missing token, does nothing.
    if (model_->working) return;
    const auto token = deps_.readToken();
    if (!token) return;
    model_->working = true;
    recompute();
    deps_.calls.start([model = model_, api = deps_.api, token = *token](StoreCalls::Call& call) {
        try {
            const auto invite = api.invite(KavriToken::bare(token), call.stopToken());
            call.onMain([&] {
                model->myCode = invite.code;
                model->codeExpiresAt = invite.expiresAt;
                model->message.reset();
                model->working = false;
                model->notify();
            });
        } catch (const StoreCalls::Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            // The error text is built on the worker and shown through fail on the main thread.
            const auto text = inviteErrorText(e);
            call.onMain([&] { model->fail(text); });
        }
    });
}

// Polls the device list every codeCheckInterval until the shown code expires or a new active
// device appears, then clears the code if it is still the one being watched.
void MacDevicesSheetPresenter::watchCode() {
    watching_.cancel();
    const auto token = deps_.readToken();
    if (!token) return;
    // The devices on the account when the code came, when the list is known.
    const auto active = [](const std::vector<Device>& devices) {
        std::set<std::string> ids;
        for (const auto& d : devices)
            if (!d.blocked) ids.insert(d.id);
        return ids;
    };
    std::optional<std::set<std::string>> known;
    // If no list was loaded yet, the first poll only sets the baseline and cannot report a join.
    if (model_->devicesLoaded) known = active(model_->devices);
    watching_ =
        deps_.calls.start([model = model_, api = deps_.api, clock = deps_.clock, token = *token, code = *model_->myCode,
                           expires = model_->codeExpiresAt, known, active](StoreCalls::Call& call) mutable {
            const auto done = [&] {
                call.onMain([&] {
                    // A code replaced meanwhile is left alone.
                    if (model->myCode != code) return;
                    model->myCode.reset();
                    model->codeExpiresAt.reset();
                    model->notify();
                });
            };
            // The loop ends quietly when the call is stopped and sleepFor returns false.
            while (clock->sleepFor(codeCheckInterval, call.stopToken())) {
                if (expires && clock->wallNow() >= *expires) return done();
                DeviceLinkAPI::DeviceList list;
                try {
                    list = api.listDevices(KavriToken::bare(token), call.stopToken());
                } catch (const StoreCalls::Cancelled&) {
                    throw;
                } catch (const std::exception&) {
                    // A failed poll is skipped; only expiry or a join ends the watch.
                    continue;  // the next check reads it again
                }
                const auto now = active(list.devices);
                // For example, a baseline of {a, b} and a poll of {a, b, c} counts as joined,
                // while {a} after {a, b} does not.
                const bool joined = known && std::any_of(now.begin(), now.end(),
                                                         [&](const std::string& id) { return !known->count(id); });
                if (!known) known = now;
                call.onMain([&] {
                    model->devices = std::move(list.devices);
                    model->limit = list.limit;
                    model->devicesLoaded = true;
                    model->notify();
                });
                // The fresh list is published before the code is cleared.
                if (joined) return done();
            }
        });
}

void MacDevicesSheetPresenter::codeEdited(const std::string& text) {
    model_->entered = filterCode(text);
    // The field holds what was typed: a text the filter changed is drawn
    // anew even when the filtered code stayed the same ("ABCDE" + "1").
    recompute(model_->entered != text);
}

void MacDevicesSheetPresenter::confirmJoin() {
    // Joining needs the full code and no other request running.
    if (model_->working || model_->entered.size() != codeLength) return;
    model_->working = true;
    recompute();
    deps_.calls.start([model = model_, api = deps_.api, write = deps_.writeToken, &subscription = deps_.subscription,
                       onClose = deps_.onClose, code = model_->entered](StoreCalls::Call& call) {
        std::string token;
        try {
            // Only the first element of the join result, the token, is used.
            token = api.join(code, call.stopToken()).first;
        } catch (const StoreCalls::Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            const auto text = joinErrorText(e);
            call.onMain([&] { model->fail(text); });
            return;
        }
        // The server has moved the device already: a token that cannot be
        // kept is said, not passed over.
        const bool kept = call.onMain([&] {
            try {
                write(token);
                return true;
            } catch (const std::exception&) {
                model->fail(joinNotKeptText);
                return false;
            }
        });
        if (!kept) return;
        // The device now belongs to the account it joined: its configuration
        // and, at once, its standing there (number, state, role, devices).
        subscription.refresh(call);
        // Both refreshes run on the worker before the sheet is closed.
        subscription.refreshStatus(call);
        call.onMain([&] {
            if (onClose) onClose();
            model->working = false;
            model->notify();
        });
    });
}

// Detaches this device, then provisions again. Success is judged by whether the keychain then
// holds a token other than the old one.
void MacDevicesSheetPresenter::unlink() {
    if (model_->working) return;
    const auto token = deps_.readToken();
    if (!token) return;
    model_->working = true;
    recompute();
    deps_.calls.start([model = model_, api = deps_.api, read = deps_.readToken, &subscription = deps_.subscription,
                       onClose = deps_.onClose, token = *token](StoreCalls::Call& call) {
        // The bare form of the old token is kept for the check after provisioning.
        const std::string left = KavriToken::bare(token);
        try {
            api.detach(left, call.stopToken());
        } catch (const StoreCalls::Cancelled&) {
            throw;
        } catch (const std::exception&) {
            call.onMain([&] { model->fail(unlinkFailedText); });
            return;
        }
        subscription.provision(call);
        call.onMain([&] {
            // The device has left the owner's subscription: only a token of
            // its own, newly issued, counts as done.
            const auto now = read();
            if (!now || KavriToken::bare(*now) == left) {
                model->fail(unlinkFailedText);
                return;
            }
            if (onClose) onClose();
            model->working = false;
            model->notify();
        });
    });
}

void MacDevicesSheetPresenter::openInstallPage() {
    const auto& meta = deps_.subscription.lastMeta.get();
    std::string url = KavriConstants::otherDevicesURL();
    // The install page from the last metadata is used only when present and valid; otherwise the
    // built-in address is opened.
    if (meta && meta->otherDevicesURL && Url::isValid(*meta->otherDevicesURL)) url = *meta->otherDevicesURL;
    if (deps_.openURL) deps_.openURL(url);
}

void MacDevicesSheetPresenter::closeClicked() {
    if (deps_.onClose) deps_.onClose();
}

// --- texts and pictures ---

std::string MacDevicesSheetPresenter::platformTitle(const Device& device) {
    // A device's own name wins; otherwise its platform is matched case-insensitively, with a
    // generic title for anything unknown.
    if (!device.name.empty()) return device.name;
    const std::string p = lowered(device.platform);
    if (p == "ios") return "iPhone";
    if (p == "macos") return "Mac";
    if (p == "windows") return "Компьютер на Windows";
    if (p == "android") return "Android";
    if (p == "chrome" || p == "firefox") return "Браузер";
    return "Устройство без имени";
}

std::string MacDevicesSheetPresenter::addedText(const Device& device) {
    if (device.blocked) return "Удалено — доступ отключён";
    // A device with no added date reads as added long ago.
    if (!device.addedAt) return "добавлено давно";
    return "добавлено " + KavriNotifications::shortDate(*device.addedAt);
}

std::optional<std::int64_t> MacDevicesSheetPresenter::freeSlots(std::optional<std::int64_t> limit,
                                                                const std::vector<Device>& devices) {
    // An unknown limit gives no count. Otherwise the count is clamped at zero: a limit of 5 with 6
    // active devices gives 0.
    if (!limit) return std::nullopt;
    const auto active = std::count_if(devices.begin(), devices.end(), [](const Device& d) { return !d.blocked; });
    return std::max<std::int64_t>(0, *limit - std::int64_t(active));
}

std::string MacDevicesSheetPresenter::usageText(bool devicesLoaded, std::optional<std::int64_t> limit,
                                                const std::vector<Device>& devices) {
    // The default of 5 reaches only the first text, because freeSlots is empty whenever the limit
    // is.
    const std::int64_t l = limit.value_or(5);
    const std::string ls = std::to_string(l);
    const auto free = freeSlots(limit, devices);
    if (!devicesLoaded || !free) return "Вам доступно до " + ls + " " + genitive(l);
    // For example, a limit of 5 with 3 active devices gives "ещё 2 из 5 устройств"; with all 5
    // active, the last line reads "Все 5 устройств заняты".
    if (*free > 0) return "Вы можете добавить ещё " + std::to_string(*free) + " из " + ls + " " + genitive(l);
    return "Все " + ls + " " + nominative(l) + " заняты — освободите место";
}

std::string MacDevicesSheetPresenter::filterCode(std::string_view text) {
    static const std::string_view alphabet = codeAlphabet;
    std::string out;
    // Reading stops once codeLength characters are kept, so anything typed after that is dropped.
    for (std::size_t i = 0; i < text.size() && out.size() < codeLength;) {
        const auto [cp, n] = codePoint(text, i);
        i += n;
        // Any non-ASCII character is skipped whole.
        if (cp >= 0x80) continue;
        // A letter with a mark after it is another letter.
        if (i < text.size() && combiningMark(codePoint(text, i).first)) continue;
        // Letters are upper-cased, so lower-case typing counts, and anything outside the code
        // alphabet is dropped.
        const char c = char(std::toupper(int(cp)));
        if (alphabet.find(c) != std::string_view::npos) out.push_back(c);
    }
    return out;
}

std::string MacDevicesSheetPresenter::inviteErrorText(const std::exception& error) {
    // Only link errors get specific texts; any other exception gets the generic one.
    const auto* e = dynamic_cast<const DeviceLinkAPI::LinkV2Error*>(&error);
    if (!e) return "Не удалось получить код";
    switch (e->kind()) {
        case Kind::deviceLimit: return "Все " + std::to_string(e->limit()) + " устройств заняты — освободите место";
        case Kind::notOwner: return "Подпиской управляет владелец — раздать с этого устройства нельзя";
        case Kind::subscriptionInactive: return "Раздать можно только оплаченную подписку";
        default: return "Не удалось получить код";
    }
}

std::string MacDevicesSheetPresenter::joinErrorText(const std::exception& error) {
    const auto* e = dynamic_cast<const DeviceLinkAPI::LinkV2Error*>(&error);
    if (!e) return "Не удалось связаться с сервером";
    switch (e->kind()) {
        case Kind::deviceLimit: return "На подписке уже максимум устройств (" + std::to_string(e->limit()) + ")";
        case Kind::wouldLosePaid: {
            char number[32];
            // The app number is zero-padded to four digits, so 42 shows as "0042".
            std::snprintf(number, sizeof number, "%04lld", static_cast<long long>(e->appID()));
            // The "до" date is left out when the server's date cannot be parsed.
            const auto until = InternetDateTime::parseEitherForm(e->expiresAt());
            return std::string("На этом устройстве оплачена подписка ") + number +
                   (until ? untilSuffix(*until) : std::string()) + " — на неё нельзя перенести другую";
        }
        case Kind::notFound: return "Код не подошёл или уже истёк — попросите новый";
        default: return "Не удалось связаться с сервером";
    }
}

std::string MacDevicesSheetPresenter::untilSuffix(Clock::WallTime date) {
    return " до " + KavriNotifications::dayMonthNumeric(date);
}

std::optional<GrayImage> MacDevicesSheetPresenter::qrImage(std::string_view text) {
    // Uses the medium error-correction level at qrScale.
    return QRCodeGenerator::image(text, QRCodeGenerator::Correction::M, qrScale);
}

}  // namespace kavri
