#pragma once
// A titled group of exclusive choices laid out in columns, with one selected index.

#include <QGroupBox>
#include <QStringList>
#include <vector>

class QButtonGroup;
class QRadioButton;

namespace qwyn {

class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    // Items fill the columns top to bottom, then left to right.
    TRadioGroup(const QString& objectName, const QString& caption, const QStringList& items, int columns,
                QWidget* parent = nullptr);

    // -1 when nothing is selected.
    int ItemIndex() const { return itemIndex_; }
    // Below -1 selects nothing, at or above the item count selects the last item.
    void SetItemIndex(int index);
    int Count() const { return static_cast<int>(buttons_.size()); }
    QRadioButton* Button(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }

    // Hint and cursor for the group and its buttons alike.
    void SetHint(const QString& hint);
    void SetItemCursor(const QCursor& cursor);

signals:
    // The selection changed, by the user or by SetItemIndex.
    void Click();

private:
    void ButtonToggled(int id, bool checked);
    void SetTabEntry();

    QButtonGroup* group_;
    std::vector<QRadioButton*> buttons_;
    int itemIndex_ = -1;
    bool setting_ = false;
};

}  // namespace qwyn
