/*
 * Builds a titled box of exclusive radio buttons laid out in columns and keeps one selected index,
 * with -1 for none. User clicks arrive through the button group's toggles and are passed to
 * SetItemIndex, so clicks and code take the same path: clamp, check the button, store the index,
 * move the Tab entry, emit Click.
 */
#include "defaults/radio_group.hpp"

#include <QButtonGroup>
#include <QGridLayout>
#include <QRadioButton>

namespace qwyn {

TRadioGroup::TRadioGroup(const QString& objectName, const QString& caption, const QStringList& items,
                         int columns, QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
    setObjectName(objectName);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 2, 8, 2);
    grid->setVerticalSpacing(0);
    const int count = static_cast<int>(items.size());
    const int cols = columns < 1 ? 1 : columns;
    // Rounds up: 7 items in 3 columns gives 3 per column, so item 4 sits in row 1 of column 1.
    const int perColumn = (count + cols - 1) / cols;
    for (int i = 0; i < count; ++i) {
        auto* button = new QRadioButton(items[i], this);
        button->setObjectName(objectName + "_" + QString::number(i));
        group_->addButton(button, i);
        grid->addWidget(button, perColumn ? i % perColumn : 0, perColumn ? i / perColumn : 0);
        buttons_.push_back(button);
    }
    for (int c = 0; c < cols; ++c) grid->setColumnStretch(c, 1);
    connect(group_, &QButtonGroup::idToggled, this, &TRadioGroup::ButtonToggled);
    SetTabEntry();
}

// Tab enters the group at its selected item (the first when none is), so that Space there does not
// change the choice; the arrow keys move between the items.
void TRadioGroup::SetTabEntry() {
    const int entry = itemIndex_ < 0 ? 0 : itemIndex_;
    for (int i = 0; i < Count(); ++i)
        buttons_[static_cast<std::size_t>(i)]->setFocusPolicy(i == entry ? Qt::StrongFocus : Qt::ClickFocus);
}

void TRadioGroup::SetItemIndex(int index) {
    if (index < -1) index = -1;
    if (index >= Count()) index = Count() - 1;
    // An unchanged index emits no Click.
    if (index == itemIndex_) return;
    // Checking buttons from here fires idToggled; the flag stops ButtonToggled from re-entering.
    setting_ = true;
    if (index < 0) {
        // An exclusive group cannot uncheck its last button by itself.
        group_->setExclusive(false);
        for (auto* b : buttons_) b->setChecked(false);
        group_->setExclusive(true);
    } else {
        buttons_[static_cast<std::size_t>(index)]->setChecked(true);
    }
    setting_ = false;
    itemIndex_ = index;
    SetTabEntry();
    emit Click();
}

void TRadioGroup::ButtonToggled(int id, bool checked) {
    // Each change also toggles the old button off, so only the newly checked id is taken.
    if (setting_ || !checked) return;
    SetItemIndex(id);
}

void TRadioGroup::SetHint(const QString& hint) {
    setStatusTip(hint);
    for (auto* b : buttons_) b->setStatusTip(hint);
}

void TRadioGroup::SetItemCursor(const QCursor& cursor) {
    setCursor(cursor);
    for (auto* b : buttons_) b->setCursor(cursor);
}

}  // namespace qwyn
