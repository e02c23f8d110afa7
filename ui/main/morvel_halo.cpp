/*
 * Draws the connection halo: a dim ring, a blurred and a bright arc that sweep round it while
 * active, an elapsed-time clock, and the hero below the centre. setActive and setConnectedSince
 * drive three animations: the hero's own, the sweep fraction and the clock's opacity. The owner is
 * told to repaint through changed, or through clockChanged with the clock's rectangle. A
 * single-shot timer, rearmed to the next whole second counted from the connection's start, keeps
 * the clock text current from the injected Clock. The blurred ring image is rendered once per
 * device pixel ratio and reused.
 */
#include "ui/main/morvel_halo.h"

#include <QFontMetricsF>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/runtime/checked_date.h"
#include "ui/style/animations.h"
#include "ui/style/fonts.h"
#include "ui/style/glow.h"
#include "ui/style/palette.h"

namespace kavri {

namespace {
constexpr int changeMs = 500;     // everything that comes with a change of isActive
constexpr int sweepUpMs = 550;    // the arcs growing round the ring
constexpr double glowBlur = 12;
constexpr double glowWidth = 6;
constexpr double lineWidth = 1.5;

QFont clockFont() { return Fonts::system(MorvelHalo::clockFontSize, QFont::Thin); }
}  // namespace

MorvelHalo::MorvelHalo(bool isActive, std::optional<WallTime> connectedSince, double diameter, Clock& clock,
                       QObject* parent)
    : QObject(parent),
      active_(isActive),
      since_(connectedSince),
      diameter_(diameter),
      clock_(clock),
      hero_(isActive),
      clockOpacity_(isActive && connectedSince ? 1.0 : 0.0) {
    // Rearming for each second from the start time keeps the ticks on whole seconds instead of
    // drifting as a repeating interval would.
    ticker_.setSingleShot(true);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, &MorvelHalo::tick);
    connect(&hero_, &MorvelHero::changed, this, &MorvelHalo::changed);
    connect(&sweep_, &AnimatedValue::changed, this, &MorvelHalo::changed);
    // Fading only repaints the clock's band, not the whole halo.
    connect(&clockOpacity_, &AnimatedValue::changed, this, [this] { emit clockChanged(clockRect()); });
    // Sets the clock's target opacity and computes its first text right away.
    updateClock();
}

std::string MorvelHalo::elapsedText(double seconds) {
    long long t = 0;
    // Negative, sub-second and NaN inputs all show 0:00:00, and huge values clamp instead of
    // overflowing the cast; 3725.9 gives "1:02:05" and hours never wrap, so 90000 gives
    // "25:00:00".
    if (seconds >= 1) {
        t = seconds >= double(std::numeric_limits<long long>::max()) ? std::numeric_limits<long long>::max()
                                                                      : static_cast<long long>(seconds);
    }
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", t / 3600, (t % 3600) / 60, t % 60);
    return text;
}

MorvelHalo::WallTime MorvelHalo::clockEntry(WallTime since, WallTime now) {
    // Returns the last whole second counted since the start; since + 0.3 s with now at since + 5.9
    // s gives since + 5 s, as the cast truncates the positive span.
    if (now <= since) return since;
    const auto passed = CheckedDate::between(since, now);
    if (!passed) return now;  // centuries: no count to keep
    return since + std::chrono::duration_cast<std::chrono::seconds>(*passed);
}

MorvelHalo::WallTime MorvelHalo::nextTick(WallTime since, WallTime now) {
    if (now < since) return since;
    // Continuing the example, the next tick falls at since + 6 s; a start in the future waits for
    // the start itself.
    return clockEntry(since, now) + std::chrono::seconds(1);
}

QRectF MorvelHalo::clockRect() const {
    const QFontMetricsF m(clockFont());
    // The clock's band spans the ring's full width, one line of the clock font high, rounded up.
    return QRectF(0, clockTop, diameter_, std::ceil(m.height()));
}

void MorvelHalo::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    // Going active replays the sweep from nothing; going inactive shrinks whatever was drawn back
    // to zero.
    hero_.setActive(active, changeMs, Animations::easeInOut());
    if (active) {
        startSweep();
    } else {
        sweep_.animateTo(0, changeMs, Animations::easeInOut());
    }
    updateClock();
}

void MorvelHalo::setConnectedSince(std::optional<WallTime> since) {
    if (since == since_) return;
    since_ = since;
    // Each new start while active replays the arc.
    if (since && active_) startSweep();
    updateClock();
}

void MorvelHalo::appear() {
    // Jumps to the end value with no animation.
    sweep_.set(active_ ? 1 : 0);
    hero_.appear();
}

void MorvelHalo::startSweep() {
    // Reset first so the sweep always grows from the bottom, even if one was midway.
    sweep_.set(0);
    sweep_.animateTo(1, sweepUpMs, Animations::easeOut());
}

void MorvelHalo::updateClock() {
    clockOpacity_.animateTo(clockShown() ? 1.0 : 0.0, changeMs, Animations::easeInOut());
    // Ticks at once so the text and the timer follow the change now.
    tick();
}

void MorvelHalo::tick() {
    // Stopped first: when the clock is not shown, no timer is restarted and ticking ends.
    ticker_.stop();
    QString text;
    const auto now = clock_.wallNow();
    // A start the clock cannot count from (centuries away) shows no time.
    if (clockShown() && CheckedDate::between(*since_, now)) {
        const auto entry = clockEntry(*since_, now);
        text = QString::fromStdString(elapsedText(std::chrono::duration<double>(entry - *since_).count()));
        // Rounded up and at least 1 ms, so the timer fires on or after the next second, never
        // before it, and never with a zero wait.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick(*since_, now) - now);
        ticker_.start(std::max<std::chrono::milliseconds::rep>(wait.count(), 1));
    }
    // When the clock hides, the empty text still differs from the kept one, so clockChanged fires
    // once more.
    if (text != clockText_) {
        if (!text.isEmpty()) clockText_ = text;  // a fading clock keeps its last text
        emit clockChanged(clockRect());
    }
}

const QImage& MorvelHalo::glowRing(double dpr) {
    // Rebuilt only when missing or when the pixel ratio changes, e.g. on another screen; the image
    // reaches glowReach beyond the ring on every side.
    if (ringCache_.isNull() || ringDpr_ != dpr) {
        const double room = glowReach;
        ringCache_ = Glow::blurredDrawing(diameter_ + 2 * room, dpr, glowBlur, [&](QPainter& p) {
            p.setPen(QPen(Palette::withOpacity(Palette::haloGlow(), 0.55), glowWidth, Qt::SolidLine, Qt::FlatCap));
            p.drawEllipse(QRectF(room, room, diameter_, diameter_));
        });
        ringDpr_ = dpr;
    }
    return ringCache_;
}

void MorvelHalo::paint(QPainter& painter) {
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    const QRectF frame(0, 0, diameter_, diameter_);

    // The rings.
    QPen idle(Palette::withOpacity(Palette::muted(), 0.5), lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    painter.setPen(idle);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(frame);
    const double f = sweep();
    if (f > 0) {
        // With no device, a ratio of 1 is used.
        const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        // The blurred ring, blurred once, cut to the arc's wedge while it
        // grows (Qt's angles run counter-clockwise from three o'clock: the
        // arc starts at the lowest point and grows clockwise on screen).
        const QRectF area = frame.adjusted(-glowReach, -glowReach, glowReach, glowReach);
        painter.save();
        if (f < 1) {
            QPainterPath wedge;
            wedge.moveTo(frame.center());
            // The wedge's arc runs on a square grown once more, so its cut edge passes beyond the
            // glow image's corners; f = 0.25 opens it from the bottom round to nine o'clock.
            wedge.arcTo(area.adjusted(-glowReach, -glowReach, glowReach, glowReach), -90, -f * 360);
            wedge.closeSubpath();
            painter.setClipPath(wedge, Qt::IntersectClip);
        }
        painter.drawImage(area, glowRing(dpr));
        painter.restore();
        QPen bright(Palette::withOpacity(Palette::haloGlow(), 0.95), lineWidth, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(bright);
        // A full sweep draws a closed ellipse, so no cap seam shows at the bottom.
        if (f >= 1) {
            painter.drawEllipse(frame);
        } else {
            // drawArc takes sixteenths of a degree: f = 0.25 gives −1440, the same quarter turn as
            // the wedge.
            painter.drawArc(frame, -90 * 16, -int(std::lround(f * 360 * 16)));
        }
    }

    // The clock.
    if (clockOpacity_.value() > 0 && !clockText_.isEmpty()) {
        painter.save();
        // Multiplies the painter's own opacity, so a faded owner fades the clock too.
        painter.setOpacity(painter.opacity() * clockOpacity_.value());
        painter.setFont(clockFont());
        painter.setPen(Palette::withOpacity(Palette::haloGlow(), 0.9));
        Fonts::drawFixedDigits(painter, clockRect(), clockText_);
        painter.restore();
    }

    // The hero, a little below the centre.
    hero_.paint(painter, frame.translated(0, heroDrop));
    painter.restore();
}

}  // namespace kavri
