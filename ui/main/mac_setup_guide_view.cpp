/*
 * Lays out and paints the setup guide from a MacSetupGuideViewState. layout() derives every
 * rectangle from the current size, fonts and state; paintEvent and the button's placement both use
 * it, and nothing is cached between calls. setState stores the state, recreates the capsule button
 * only when its label changes, then relayouts and repaints. bind sends button clicks to the
 * presenter and routes the presenter's change callback back into setState, which the destructor
 * clears again.
 */
#include "ui/main/mac_setup_guide_view.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <vector>

#include "ui/main/mac_setup_guide_presenter.h"
#include "ui/object_names.h"
#include "ui/style/button_styles.h"
#include "ui/style/capsule_button.h"
#include "ui/style/fonts.h"
#include "ui/style/palette.h"
#include "ui/style/qt_text.h"

namespace kavri {

namespace {

QFont titleFont() { return Fonts::system(21, QFont::Bold); }
QFont subtitleFont() { return Fonts::system(14); }
QFont badgeFont() { return Fonts::system(12, QFont::Bold); }
QFont stepFont() { return Fonts::system(13); }
QFont noteFont() { return Fonts::system(12); }

constexpr int wrapped = Qt::TextWordWrap;

double textHeight(const QFont& font, const QString& text, double width, int align) {
    if (text.isEmpty()) return QFontMetricsF(font).height();  // an empty line still stands
    // The very tall box leaves the height open, so only the width forces wrapping.
    return QFontMetricsF(font).boundingRect(QRectF(0, 0, width, 100000), align | wrapped, text).height();
}

// The subtitle as drawn: a command's option ("--user") never wraps
// between its dashes and its name (word joiners hold them together).
QString subtitleText(const std::string& text) {
    QString shown = q(text);
    // "--user" becomes dash, joiner, dash, joiner, "user", one unbreakable word for the line
    // breaker.
    shown.replace(QStringLiteral("--"), QStringLiteral("-\u2060-\u2060"));
    return shown;
}

}  // namespace

// Where each part of the guide lies, in the view's points.
struct MacSetupGuideView::Layout {
    QRectF hero, title, subtitle, steps, button, note;
    std::vector<QRectF> badges, stepTexts;
};

MacSetupGuideView::MacSetupGuideView(QWidget* parent) : QWidget(parent) {
    setObjectName(ObjectName::setupGuide);
    // Each animation frame of the hero repaints the whole guide; qOverload picks the argument-less
    // update().
    connect(&hero_, &MorvelHero::changed, this, qOverload<>(&QWidget::update));
}

MacSetupGuideView::~MacSetupGuideView() {
    // The callback captures this, so it must not outlive the view.
    if (presenter_) presenter_->setOnChange(nullptr);
}

void MacSetupGuideView::bind(MacSetupGuidePresenter& presenter) {
    presenter_ = &presenter;
    connect(this, &MacSetupGuideView::buttonClicked, this, [&presenter] { presenter.buttonClicked(); });
    // The state is applied at once as well, so the guide does not wait for the first change.
    presenter.setOnChange([this, &presenter] { setState(presenter.state()); });
    setState(presenter.state());
}

void MacSetupGuideView::setState(const MacSetupGuideViewState& state) {
    // The second test makes a button when a label exists but no widget does yet; a repeated label,
    // such as "Повторить" after another failure, keeps the same widget.
    const bool buttonChanged = state.button != state_.button || (!button_ && !state.button.empty());
    state_ = state;
    if (buttonChanged) {
        // An empty label ends with no button, and layout() then drops the button row.
        delete button_;
        button_ = nullptr;
        if (!state_.button.empty()) {
            button_ = new CapsuleButton(q(state_.button), CapsuleButton::primaryLook(), MacPrimaryButtonStyle::feedback,
                                        this);
            button_->setObjectName(ObjectName::setupGuideButton);
            connect(button_, &QAbstractButton::clicked, this, &MacSetupGuideView::buttonClicked);
            button_->show();
        }
    }
    relayout();
    update();
}

MacSetupGuideView::Layout MacSetupGuideView::layout() const {
    Layout l;
    const double w = width() - 2 * insetX;
    const double x0 = insetX;
    const int centred = Qt::AlignHCenter;

    const double titleH = textHeight(titleFont(), q(state_.title), w, centred);
    const double subtitleH = textHeight(subtitleFont(), subtitleText(state_.subtitle), w, centred);
    const double textH = titleH + textSpacing + subtitleH;

    // The steps box: rows of a badge and a wrapped text, inset on all sides.
    double stepsH = 0;
    std::vector<double> rowHeights;
    // With a 361-point-wide view, w is 305 and the step text gets 305 − 32 − 20 − 10 = 243 points.
    const double stepTextW = w - 2 * stepsInset - badgeSide - badgeSpacing;
    if (state_.showsSteps) {
        for (const char* step : MacSetupGuidePresenter::steps) {
            // A row is never shorter than its badge, so a one-line step still fits the circle.
            const double h = std::max(badgeSide, textHeight(stepFont(), QString::fromUtf8(step), stepTextW, Qt::AlignLeft));
            rowHeights.push_back(h);
            stepsH += h;
        }
        // Gaps go only between rows, plus the inset above and below.
        stepsH += stepsSpacing * (rowHeights.size() - 1) + 2 * stepsInset;
    }
    // No button means an empty size, but total and the rects skip it anyway.
    const QSizeF buttonS = button_ ? QSizeF(button_->sizeHint()) : QSizeF();
    const double noteH = textHeight(noteFont(), MacSetupGuidePresenter::note, w, centred);

    double total = heroSide + spacing + textH + spacing + noteH;
    if (state_.showsSteps) total += stepsH + spacing;
    if (button_) total += buttonS.height() + spacing;
    const double available = height() - 2 * insetY;
    // Content is centred vertically; if it is taller than the room, it starts at the top inset and
    // overflows at the bottom instead. Example: a title of 26, a subtitle of 40, a note of 16 and
    // a 36-point button give a total of 312; in a 600-point-high view, available is 552 and y
    // starts at 24 + 120 = 144.
    double y = insetY + std::max(0.0, (available - total) / 2);

    l.hero = QRectF(width() / 2.0 - heroSide / 2, y, heroSide, heroSide);
    y += heroSide + spacing;
    l.title = QRectF(x0, y, w, titleH);
    l.subtitle = QRectF(x0, y + titleH + textSpacing, w, subtitleH);
    y += textH + spacing;
    if (state_.showsSteps) {
        l.steps = QRectF(x0, y, w, stepsH);
        double ry = y + stepsInset;
        for (double h : rowHeights) {
            l.badges.emplace_back(x0 + stepsInset, ry, badgeSide, badgeSide);
            l.stepTexts.emplace_back(x0 + stepsInset + badgeSide + badgeSpacing, ry, stepTextW, h);
            ry += h + stepsSpacing;
        }
        y += stepsH + spacing;
    }
    if (button_) {
        l.button = QRectF(width() / 2.0 - buttonS.width() / 2, y, buttonS.width(), buttonS.height());
        y += buttonS.height() + spacing;
    }
    l.note = QRectF(x0, y, w, noteH);
    return l;
}

void MacSetupGuideView::relayout() {
    // Hidden within the window, the guide is laid out when it is shown.
    layoutPending_ = parentWidget() && isHidden();
    // A guide with no parent is laid out at once even while hidden; only the button needs placing
    // here, as painting recomputes the layout itself.
    if (!layoutPending_ && button_) button_->setFloatGeometry(layout().button);
}

void MacSetupGuideView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (layoutPending_) relayout();
}

void MacSetupGuideView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width rewraps the texts, which moves the button.
    relayout();
}

void MacSetupGuideView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const Layout l = layout();

    p.save();
    p.translate(l.hero.topLeft());
    // The hero draws in its own square of MorvelHero::side points, scaled to heroSide.
    p.scale(heroSide / MorvelHero::side, heroSide / MorvelHero::side);
    hero_.paint(p, QRectF(0, 0, MorvelHero::side, MorvelHero::side));
    p.restore();

    p.setPen(Palette::text());
    p.setFont(titleFont());
    p.drawText(l.title, Qt::AlignHCenter | wrapped, q(state_.title));
    p.setPen(Palette::textSecondary());
    p.setFont(subtitleFont());
    p.drawText(l.subtitle, Qt::AlignHCenter | wrapped, subtitleText(state_.subtitle));

    if (state_.showsSteps) {
        QPainterPath box;
        box.addRoundedRect(l.steps, stepsRadius, stepsRadius);
        p.fillPath(box, Palette::card());
        // badges and stepTexts hold one entry per step, in order; the badge numbers start at 1.
        for (std::size_t i = 0; i < l.badges.size(); ++i) {
            p.setPen(Qt::NoPen);
            p.setBrush(Palette::accent());
            p.drawEllipse(l.badges[i]);
            // The number is drawn in the background colour, cut out of the accent disc.
            p.setPen(Palette::background());
            p.setFont(badgeFont());
            p.drawText(l.badges[i], Qt::AlignCenter, QString::number(i + 1));
            p.setPen(Palette::text());
            p.setFont(stepFont());
            p.drawText(l.stepTexts[i], Qt::AlignLeft | Qt::AlignTop | wrapped,
                       QString::fromUtf8(MacSetupGuidePresenter::steps[i]));
        }
    }

    p.setPen(Palette::withOpacity(Palette::textSecondary(), 0.8));
    p.setFont(noteFont());
    p.drawText(l.note, Qt::AlignHCenter | wrapped, MacSetupGuidePresenter::note);
}

}  // namespace kavri
