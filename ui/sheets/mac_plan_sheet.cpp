/*
 * Draws the plan sheet and forwards its clicks. paintEvent paints the background, headline and
 * caption, while child widgets hold the close button, the loading view and a scrolled column with
 * the manual-address block followed by one painted button per tariff. setState is the single entry
 * for changes: it keeps the given MacPlanSheetState, rebuilds the row buttons only when the row
 * keys change, and otherwise just updates each row's enabled flag and spinner and repaints it.
 * bind takes ownership of the presenter, wires the sheet's signals to it and routes its onChange
 * back into setState. layout() is shared by paintEvent and resizeEvent, so the drawn text and the
 * placed children agree.
 */
#include "ui/sheets/mac_plan_sheet.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

#include "ui/object_names.h"
#include "ui/sheets/mac_plan_sheet_presenter.h"
#include "ui/sheets/sheet_scroll_area.h"
#include "ui/style/activity_indicator.h"
#include "ui/style/fonts.h"
#include "ui/style/painted_button.h"
#include "ui/style/painted_widget.h"
#include "ui/style/palette.h"
#include "ui/style/plain_button.h"
#include "ui/style/qt_text.h"

namespace kavri {

namespace {

// Corner radius of a tariff row's rounded frame, in points.
constexpr double rowRadius = 14;
// Padding inside each row and the list's side margins; it also enters the row height.
constexpr double inset = 14;

// Rounds a fractional height up so that fixed widget heights never clip a text line.
int up(double v) { return int(std::ceil(v)); }
double lineHeight(const QFont& font) { return QFontMetricsF(font).height(); }

QFont headlineFont() { return Fonts::system(20, QFont::Bold); }
QFont captionFont() { return Fonts::system(13); }
QFont planFont() { return Fonts::system(17, QFont::DemiBold); }
QFont planSubFont() { return Fonts::system(12); }
QFont priceFont() { return Fonts::system(18, QFont::Bold); }

}  // namespace

// Where the fixed parts lie, in the sheet's points.
struct MacPlanSheet::Layout {
    QRectF close, headline, caption, body;
};

MacPlanSheet::MacPlanSheet(QWidget* parent) : QWidget(parent) {
    setObjectName(ObjectName::planSheetContent);
    // paintEvent fills the whole rect with the background, so Qt can skip erasing beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);

    close_ = new PlainButton("Закрыть", {Fonts::system(15, QFont::DemiBold), Palette::accent()}, this);
    close_->setObjectName(ObjectName::planClose);
    connect(close_, &QAbstractButton::clicked, this, &MacPlanSheet::closeClicked);

    // The loading view: a spinner over its caption, in the middle of what is left.
    loading_ = new QWidget(this);
    loading_->setObjectName(ObjectName::planLoading);
    auto* loadingColumn = new QVBoxLayout(loading_);
    loadingColumn->setSpacing(10);
    loadingColumn->addStretch();
    loadingColumn->addWidget(new ActivityIndicator(Palette::text()), 0, Qt::AlignHCenter);
    // Painted rather than a label so the caption uses captionFont and the secondary colour
    // directly; its fixed height below is one caption line, rounded up.
    auto* caption = new PaintedWidget([](QPainter& p, const QRectF& r) {
        p.setPen(Palette::textSecondary());
        p.setFont(captionFont());
        p.drawText(r, Qt::AlignCenter, "Загружаем тарифы…");
    });
    caption->setFixedHeight(up(lineHeight(captionFont())));
    loadingColumn->addWidget(caption);
    loadingColumn->addStretch();

    auto* list = new QWidget;
    list_ = new QVBoxLayout(list);
    // The bottom margin of 20 leaves room under the last row when the list is scrolled to its end.
    list_->setContentsMargins(int(inset), 0, int(inset), 20);
    list_->setSpacing(10);
    // Above the rows: the page the browser could not open, to open by hand;
    // its address can be selected and copied.
    manual_ = new QWidget(list);
    auto* manualColumn = new QVBoxLayout(manual_);
    manualColumn->setContentsMargins(0, 0, 0, 4);
    manualColumn->setSpacing(6);
    manualCaption_ = new QLabel(manual_);
    manualCaption_->setObjectName(ObjectName::planManualCaption);
    manualCaption_->setFont(captionFont());
    manualCaption_->setWordWrap(true);
    manualCaption_->setAlignment(Qt::AlignCenter);
    {
        QPalette p = manualCaption_->palette();
        p.setColor(QPalette::WindowText, Palette::text());
        manualCaption_->setPalette(p);
    }
    manualAddress_ = new QLineEdit(manual_);
    manualAddress_->setObjectName(ObjectName::planManualAddress);
    manualAddress_->setReadOnly(true);
    manualAddress_->setFrame(false);
    manualAddress_->setFont(captionFont());
    // The selection colour is named with HexArgb so that its 0.35 opacity reaches the style sheet;
    // the card and accent colours are named without alpha.
    manualAddress_->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: none; border-radius: 10px;"
                                          " padding: 8px 10px; selection-background-color: %3; }")
                                      .arg(Palette::card().name(), Palette::accent().name(),
                                           Palette::withOpacity(Palette::accent(), 0.35).name(QColor::HexArgb)));
    manualColumn->addWidget(manualCaption_);
    manualColumn->addWidget(manualAddress_);
    // Hidden until setState receives a non-empty manual address.
    manual_->hide();
    list_->addWidget(manual_);
    // The scroll area is placed over the body rect in resizeEvent.
    scroll_ = new SheetScrollArea(list, this);

    // Applies the default state once, so the row column and its trailing stretch exist before any
    // presenter is bound.
    setState(state_);
}

MacPlanSheet::~MacPlanSheet() {
    // The presenter's onChange captures this; clearing it keeps a later change from calling into a
    // widget being destroyed.
    if (presenter_) presenter_->setOnChange(nullptr);
}

MacPlanSheet::Layout MacPlanSheet::layout() const {
    Layout l;
    const QSizeF close = close_->naturalSize();
    // The close button sits 20 points from the right edge and 12 from the top, at its natural
    // size.
    l.close = QRectF(width() - 20 - close.width(), 12, close.width(), close.height());
    const double headH = lineHeight(headlineFont());
    l.headline = QRectF(0, l.close.bottom(), width(), headH);
    l.caption = QRectF(0, l.headline.bottom() + 4, width(), lineHeight(captionFont()));
    const double top = l.caption.bottom() + 14;
    // The body takes what is left below the caption and a 14-point gap; on a sheet shorter than
    // that header its height is clamped to 0 instead of going negative.
    l.body = QRectF(0, top, width(), std::max(0.0, height() - top));
    return l;
}

void MacPlanSheet::bind(std::unique_ptr<MacPlanSheetPresenter> presenter) {
    presenter_ = std::move(presenter);
    auto& p = *presenter_;
    connect(this, &MacPlanSheet::closeClicked, this, [&p] { p.closeClicked(); });
    connect(this, &MacPlanSheet::planClicked, this, [&p](const std::string& key) { p.planClicked(key); });
    connect(this, &MacPlanSheet::shown, this, [&p] { p.appear(); });
    connect(this, &MacPlanSheet::hidden, this, [&p] { p.disappear(); });
    p.setOnChange([this] { setState(presenter_->state()); });
    setState(p.state());
    // shown may have been emitted before binding, so an already visible sheet tells the presenter
    // at once.
    if (isVisible()) p.appear();
}

void MacPlanSheet::setState(const MacPlanSheetState& next) {
    // Compared before state_ is replaced, and only by key and order, so a changed price or title
    // reuses the buttons and just repaints them; with no built rows it always rebuilds.
    const bool sameRows = next.rows.size() == state_.rows.size() && !rows_.empty() &&
                          std::equal(next.rows.begin(), next.rows.end(), state_.rows.begin(),
                                     [](const auto& a, const auto& b) { return a.key == b.key; });
    state_ = next;
    if (!sameRows) rebuildRows();
    // rows_ and state_.rows have the same size here, either because the keys matched or because
    // the rebuild was just made from state_.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rows_[i]->setEnabled(state_.rows[i].enabled);
        spinners_[i]->setVisible(state_.rows[i].busy);
        rows_[i]->update();
    }
    manualCaption_->setText(q(state_.manualCaption));
    // Rewritten only when the address changed, so a selection in the read-only field survives
    // unrelated updates; the cursor goes to 0 so a long address shows from its start.
    if (manualAddress_->text() != q(state_.manualAddress)) {
        manualAddress_->setText(q(state_.manualAddress));
        manualAddress_->setCursorPosition(0);
    }
    manual_->setVisible(!state_.manualAddress.empty());
    // The loading view and the scrolled list share the body rect, and only one of them is visible.
    loading_->setVisible(state_.loading);
    scroll_->setVisible(!state_.loading);
    update();
}

void MacPlanSheet::rebuildRows() {
    // Deleting a button also takes it out of list_, which leaves the manual block at index 0 and,
    // after the first build, the stretch at the end.
    for (auto* row : rows_) delete row;
    rows_.clear();
    spinners_.clear();
    const double titleH = lineHeight(planFont());
    const double subH = lineHeight(planSubFont());
    // Row height is padding, then the taller of the two text lines with their 2-point gap or the
    // price line, then padding; e.g. title 20, subtitle 15 and price 22 give 14 + 37 + 14 = 65.
    const double rowH = inset + std::max(titleH + 2 + subH, lineHeight(priceFont())) + inset;
    for (std::size_t i = 0; i < state_.rows.size(); ++i) {
        auto* b = new PaintedButton([this, i](QPainter& p, const QRectF& r) {
            // The painter reads state_ by index at paint time, so it draws nothing if state_ holds
            // fewer rows than this button's index.
            if (i >= state_.rows.size()) return;
            const auto& row = state_.rows[i];
            QPainterPath shape;
            const QRectF frame = r.adjusted(0.5, 0.5, -0.5, -0.5);
            shape.addRoundedRect(frame, rowRadius, rowRadius);
            // Pro rows get an accent tint and a thin accent outline; the others get the plain card
            // colour.
            p.fillPath(shape, row.pro ? Palette::withOpacity(Palette::accent(), 0.12) : Palette::card());
            if (row.pro) {
                p.setPen(QPen(Palette::withOpacity(Palette::accent(), 0.45), 1));
                p.drawPath(shape);
            }
            const QRectF content = r.adjusted(inset, inset, -inset, -inset);
            double priceW = 0;
            // While busy the price is not drawn and the spinner's side is reserved in its place,
            // so the text stops short of the spinner.
            if (!row.busy) {
                p.setFont(priceFont());
                p.setPen(Palette::accent());
                const QString price = q(row.price);
                priceW = QFontMetricsF(priceFont()).horizontalAdvance(price);
                p.drawText(content, Qt::AlignRight | Qt::AlignVCenter, price);
            } else {
                priceW = ActivityIndicator::smallSide;
            }
            const double textW = content.width() - priceW - 8;
            // Centres the two-line block (title, 2-point gap, subtitle) vertically in the content
            // rect.
            const double textTop = content.center().y() - (lineHeight(planFont()) + 2 + lineHeight(planSubFont())) / 2;
            p.setPen(Palette::text());
            p.setFont(planFont());
            Fonts::drawFitted(p, QRectF(content.left(), textTop, textW, lineHeight(planFont())),
                              Qt::AlignLeft | Qt::AlignVCenter, q(row.title), 1);
            p.setPen(row.pro ? Palette::withOpacity(Palette::accent(), 0.85) : Palette::textSecondary());
            p.setFont(planSubFont());
            Fonts::drawFitted(p,
                              QRectF(content.left(), textTop + lineHeight(planFont()) + 2, textW,
                                     lineHeight(planSubFont())),
                              Qt::AlignLeft | Qt::AlignVCenter, q(row.subtitle), 0.75);
        });
        b->setObjectName(ObjectName::planRow);
        b->setFixedHeight(up(rowH));
        // The key is copied into the connection so that a click emits the tariff this button was
        // built for.
        const std::string key = state_.rows[i].key;
        connect(b, &QAbstractButton::clicked, this, [this, key] { emit planClicked(key); });
        auto* spinner = new ActivityIndicator(Palette::text(), ActivityIndicator::smallSide, b);
        spinner->hide();
        // The layout only places the spinner at the row's right edge behind a stretch; the row's
        // text is painted, not laid out.
        auto* rowLayout = new QHBoxLayout(b);
        rowLayout->setContentsMargins(int(inset), 0, int(inset), 0);
        rowLayout->addStretch();
        rowLayout->addWidget(spinner, 0, Qt::AlignVCenter);
        // Index 0 holds the manual address block, so row i goes to i + 1, ahead of the stretch.
        list_->insertWidget(int(i) + 1, b);  // after the address block
        rows_.push_back(b);
        spinners_.push_back(spinner);
    }
    // The stretch is added on the first build only: 3 rows give 4 items and a stretch is appended,
    // while a later build of 2 rows finds 4 items (block, 2 rows, stretch) against 3 and adds
    // none.
    if (list_->count() == int(rows_.size()) + 1) list_->addStretch();
}

void MacPlanSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    p.fillRect(rect(), Palette::background());
    const Layout l = layout();
    p.setPen(Palette::text());
    p.setFont(headlineFont());
    p.drawText(l.headline, Qt::AlignCenter, "Выберите тариф");
    p.setPen(Palette::textSecondary());
    p.setFont(captionFont());
    p.drawText(l.caption, Qt::AlignCenter, "Купленный срок прибавится к уже активному.");
}

void MacPlanSheet::resizeEvent(QResizeEvent*) {
    const Layout l = layout();
    // Children are placed from the same layout paintEvent uses.
    close_->setFloatGeometry(l.close);
    loading_->setGeometry(l.body.toAlignedRect());
    scroll_->setGeometry(l.body.toAlignedRect());
}

void MacPlanSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Emitted after the base handler; bind connects these to the presenter's appear and disappear.
    emit shown();
}

void MacPlanSheet::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit hidden();
}

}  // namespace kavri
