#pragma once
// Data grids over the table engine's data sets: one table model that reads any record without
// moving the cursor, and a grid view whose current row and the data set's cursor follow each
// other.

#include "platform/db.hpp"
#include "platform/ui/color_combo.hpp"

#include <QAbstractTableModel>
#include <QColor>
#include <QKeySequence>
#include <QStyledItemDelegate>
#include <QTableView>

#include <optional>
#include <string>
#include <vector>

namespace qwyn::ui {

struct GridColumn {
    std::string field;
    int widthChars = 10;     // display width in characters
    std::string title;
    bool readOnly = true;
};

// The columns of a data set, one row per record. It reads records with ValueAt, so painting
// never moves the cursor nor posts an edit; it writes only to the cursor's record.
class DataSetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    DataSetModel(db::DataSet& ds, std::vector<GridColumn> columns, QObject* parent = nullptr);

    db::DataSet& DataSet() const { return ds_; }
    const std::vector<GridColumn>& Columns() const { return columns_; }
    // The data set's field shown in a column; none while it is closed or lacks the field.
    std::optional<std::size_t> FieldIndex(int column) const;
    // The stored value of a cell (NULL outside the records).
    db::Value ValueAt(int row, int column) const;

    // After the data set was opened, closed or run again: everything is read anew.
    void Reload();
    // After records changed in place (a post, a statement): the shown values are read anew.
    void Refresh();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Moves the cursor to the row, puts it into edit state and sets the field; posting is the caller's.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    bool SetValueAt(int row, int column, db::Value value);

    // A database error met while the grid worked for the user (no handler is around to show it).
    void ReportFailure(const std::string& text) { emit Failed(text); }

signals:
    void Failed(const std::string& text);

private:
    void ResolveFields();

    db::DataSet& ds_;
    std::vector<GridColumn> columns_;
    std::vector<std::optional<std::size_t>> fields_;
    int rows_ = 0;
};

// Moves the data set's cursor to a record (posting a pending edit, as any move does).
void MoveCursorTo(db::DataSet& ds, std::size_t row);

// A grid over one data set. The grid's current row and the data set's cursor are kept in step
// here and only here: a row the user picks moves the cursor, and after code moved or reopened the
// data set, SyncToCursor (or Reload) puts the grid on the cursor's record. Every change of the
// current row, by the user or by code, raises RowChanged.
class DataGrid : public QTableView {
    Q_OBJECT
public:
    DataGrid(const QString& name, db::DataSet& ds, std::vector<GridColumn> columns, QWidget* parent);

    DataSetModel* Model() const { return model_; }
    db::DataSet& DataSet() const { return model_->DataSet(); }

    // Title row colours.
    void SetTitleColors(const QColor& background, const QColor& text);
    // The title row's colours; invalid while the theme's apply.
    QColor TitleBackground() const { return titleBackground_; }
    QColor TitleText() const { return titleText_; }
    // Leading columns that stay read-only and never take the cell cursor.
    void SetFixedCols(int n);
    int FixedCols() const { return fixedCols_; }
    // Shortcuts that copy into the current record the current column's value, or the whole
    // record, of the record before it.
    void SetDittoShortcuts(const QKeySequence& field, const QKeySequence& record);
    void DittoField();
    void DittoRecord();

    // The data set was opened, closed or run again.
    void Reload();
    // The data set's cursor moved in code.
    void SyncToCursor();
    // The current record's row, or -1 when there is none.
    int CurrentRow() const;

    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

signals:
    void RowChanged();

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    int EditColumn() const;

    DataSetModel* model_;
    int fixedCols_ = 0;
    QColor titleBackground_, titleText_;
    int shownRow_ = -1;  // the row the last RowChanged reported
};

// Shows a colour column with its swatch and name and edits it through one colour drop-down,
// which is the column's only editor (it is lent to the grid, never deleted by it). A colour is
// written to the record only when the user picks one in the list.
class ColorColumnDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    ColorColumnDelegate(ColorCombo* combo, QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // The value a colour is stored as in a field: the number, or its name in a text field.
    static db::Value StoredForm(ColorValue color, const db::FieldDef& field, const db::Value& current);

private:
    ColorCombo* combo_;
    QWidget* home_;
    mutable QPersistentModelIndex editing_;
};

}  // namespace qwyn::ui
