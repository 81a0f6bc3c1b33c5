/*
 * Shows a data set's records in a Qt table and keeps the table's current row and the data set's
 * cursor in step. DataSetModel looks up each column's field index and caches the record count when
 * it is built or reloaded. It reads a cell by row and field index through ds_.ValueAt. It writes
 * through SetValueAt, which moves the cursor, calls Edit and sets the field; posting is left to
 * the caller, such as the ditto actions. DataGrid moves the cursor when the user picks a row
 * (currentChanged) and follows the cursor after code moves it (SyncToCursor); shownRow_ makes sure
 * each row change raises RowChanged only once. ColorColumnDelegate lends a single ColorCombo to
 * the grid as its editor and writes a colour only when one is picked.
 */
#include "platform/ui/data_grid.hpp"

#include "platform/ui/text.hpp"

#include <QHeaderView>
#include <QScrollBar>
#include <QPainter>
#include <QShortcut>

#include <exception>

namespace qwyn::ui {

// ---------------------------------------------------------------- model

DataSetModel::DataSetModel(db::DataSet& ds, std::vector<GridColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), ds_(ds), columns_(std::move(columns)) {
    // fields_ and rows_ must be filled before a view first asks for counts.
    ResolveFields();
}

void DataSetModel::ResolveFields() {
    // Every column gets an entry, even while the data set is closed, so FieldIndex can always
    // index fields_ by column number; a closed data set shows zero rows.
    fields_.assign(columns_.size(), std::nullopt);
    if (!ds_.Active()) {
        rows_ = 0;
        return;
    }
    // Each field is looked up by name once here, and later reads and writes use the stored index.
    // rows_ is cached, so records added or removed appear only after Reload.
    for (std::size_t c = 0; c < columns_.size(); ++c) fields_[c] = ds_.FindFieldIndex(columns_[c].field);
    rows_ = static_cast<int>(ds_.RecordCount());
}

std::optional<std::size_t> DataSetModel::FieldIndex(int column) const {
    // A negative or too-large column gets the same answer as an unresolved field, so callers need
    // only one check.
    if (column < 0 || static_cast<std::size_t>(column) >= fields_.size()) return std::nullopt;
    return fields_[static_cast<std::size_t>(column)];
}

db::Value DataSetModel::ValueAt(int row, int column) const {
    const auto field = FieldIndex(column);
    // Yields an empty db::Value for an unresolved field, a row outside the cached count, or a
    // closed data set.
    if (!field || row < 0 || row >= rows_ || !ds_.Active()) return {};
    try {
        return ds_.ValueAt(static_cast<std::size_t>(row), *field);
    } catch (const std::exception&) {
        // Painting has nobody to tell; the record shows empty.
        return {};
    }
}

void DataSetModel::Reload() {
    // Both fields_ and rows_ may change, so views must drop every index they hold and ask for the
    // counts again; a plain dataChanged would not be enough.
    beginResetModel();
    ResolveFields();
    endResetModel();
}

void DataSetModel::Refresh() {
    // One signal covers every cell: with 3 rows and 4 columns it spans (0,0) to (2,3). The guard
    // keeps index(-1, ...) from being built for an empty table.
    if (rows_ > 0 && !columns_.empty()) emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1));
}

int DataSetModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int DataSetModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant DataSetModel::data(const QModelIndex& index, int role) const {
    // Display and edit text are the same, so an editor starts with the text the cell shows.
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    return FromCp1252(db::ValueToString(ValueAt(index.row(), index.column())));
}

QVariant DataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole) return FromCp1252(columns_[static_cast<std::size_t>(section)].title);
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

Qt::ItemFlags DataSetModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Editability is decided per column, from GridColumn.readOnly.
    if (!columns_[static_cast<std::size_t>(index.column())].readOnly) f |= Qt::ItemIsEditable;
    return f;
}

bool DataSetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole) return false;
    db::Value v;
    // Maps the editor's value onto db::Value. Integer types become int64, a double stays a double,
    // and anything else becomes CP1252 text. A null variant leaves v empty, so the field is
    // cleared.
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            v = static_cast<std::int64_t>(value.toLongLong());
            break;
        case QMetaType::Double:
            v = value.toDouble();
            break;
        default:
            if (!value.isNull()) v = ToCp1252(value.toString());
    }
    return SetValueAt(index.row(), index.column(), std::move(v));
}

// The cursor is moved before Edit, because Edit works on the cursor's record. Moving to a
// different row may post an edit still pending on the old one.
bool DataSetModel::SetValueAt(int row, int column, db::Value value) {
    const auto field = FieldIndex(column);
    // A row beyond the cached count is refused before the cursor is touched.
    if (!field || row < 0 || row >= rows_) return false;
    try {
        MoveCursorTo(ds_, static_cast<std::size_t>(row));
        ds_.Edit();
        db::Field(ds_, *field).SetValue(std::move(value));
    } catch (const std::exception& e) {
        emit Failed(e.what());
        return false;
    }
    // Only the written cell is reported; other fields the data set may have changed show after
    // Refresh.
    const QModelIndex changed = index(row, column);
    emit dataChanged(changed, changed);
    return true;
}

void MoveCursorTo(db::DataSet& ds, std::size_t row) {
    // Does nothing when the data set is closed, the row is past the last record, or the cursor is
    // already there.
    if (!ds.Active() || row >= ds.RecordCount() || ds.RecNo() == row) return;
    // Restarts from First when the target is nearer the start than the cursor. From record 10 to
    // 3, 3 < 7, so it goes to First and steps forward 3 times rather than back 7; from 10 to 6, 6
    // < 4 fails, so it steps back 4 times.
    if (row < ds.RecNo() && row < ds.RecNo() - row) ds.First();
    while (ds.RecNo() < row) ds.Next();
    while (ds.RecNo() > row) ds.Prior();
}

// ---------------------------------------------------------------- grid

DataGrid::DataGrid(const QString& name, db::DataSet& ds, std::vector<GridColumn> columns, QWidget* parent)
    : QTableView(parent), model_(new DataSetModel(ds, std::move(columns), this)) {
    setObjectName(name);
    setModel(model_);
    // The font is set before fontMetrics is read below, so row heights and column widths are
    // measured with this font.
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setTabKeyNavigation(false);
    setWordWrap(false);
    setCursor(Qt::PointingHandCursor);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    verticalHeader()->hide();
    // Row height is the font height plus 4 pixels.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    QHeaderView* titles = horizontalHeader();
    // Titles do not react to clicks, so clicking a title neither sorts nor selects a column.
    titles->setSectionsClickable(false);
    titles->setHighlightSections(false);
    titles->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    titles->setStretchLastSection(false);
    bool editable = false;
    // A column is widthChars average characters wide plus 6 pixels. For example, 10 characters at
    // 6 px each gives 66 px.
    const int charWidth = fontMetrics().averageCharWidth();
    for (int c = 0; c < model_->columnCount(); ++c) {
        const GridColumn& col = model_->Columns()[static_cast<std::size_t>(c)];
        setColumnWidth(c, col.widthChars * charWidth + 6);
        editable = editable || !col.readOnly;
    }
    // Editing starts only when at least one column is editable; a grid of read-only columns opens
    // no editor.
    setEditTriggers(editable ? QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                                   QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed
                             : QAbstractItemView::NoEditTriggers);
}

void DataGrid::SetTitleColors(const QColor& background, const QColor& text) {
    // Stored so TitleBackground and TitleText can report them; the style sheet uses QColor::name,
    // the #rrggbb form.
    titleBackground_ = background;
    titleText_ = text;
    horizontalHeader()->setStyleSheet(QStringLiteral("QHeaderView::section { background-color: %1; color: %2; "
                                                     "border: 0px; border-right: 1px solid gray; "
                                                     "border-bottom: 1px solid gray; padding-left: 3px; }")
                                          .arg(background.name(), text.name()));
}

// Only stored; the current cell moves off a fixed column the next time currentChanged runs.
void DataGrid::SetFixedCols(int n) { fixedCols_ = n; }

void DataGrid::scrollTo(const QModelIndex& index, ScrollHint hint) {
    // Fixed columns stay in sight: moving the cell cursor scrolls only up and down.
    const int across = horizontalScrollBar()->value();
    QTableView::scrollTo(index, hint);
    // Puts back the horizontal position the base scrollTo may have changed. Grids without fixed
    // columns scroll normally.
    if (fixedCols_ > 0) horizontalScrollBar()->setValue(across);
}

// Returns the first editable column at or after the fixed ones. If there is none, it returns the
// first non-fixed column, or 0 when every column is fixed. With 2 fixed of 5 columns and only
// column 4 editable it gives 4; with all columns read-only it gives 2.
int DataGrid::EditColumn() const {
    const int count = model_->columnCount();
    for (int c = fixedCols_; c < count; ++c)
        if (!model_->Columns()[static_cast<std::size_t>(c)].readOnly) return c;
    return fixedCols_ < count ? fixedCols_ : 0;
}

int DataGrid::CurrentRow() const {
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() : -1;
}

void DataGrid::Reload() {
    model_->Reload();  // clears the current index without a row change
    // Forgetting the reported row makes the sync below raise RowChanged even when the cursor is on
    // the same row number as before.
    shownRow_ = -1;
    SyncToCursor();
    // When no row is shown, the sync changes no index and currentChanged never runs, so RowChanged
    // is raised here.
    if (CurrentRow() < 0) emit RowChanged();  // an empty data set: still a new row
}

void DataGrid::SyncToCursor() {
    db::DataSet& ds = DataSet();
    const int count = model_->rowCount();
    if (!ds.Active() || count == 0) {
        // Clearing the index runs currentChanged with an invalid index, so RowChanged reports row
        // -1.
        if (currentIndex().isValid()) setCurrentIndex(QModelIndex());
        return;
    }
    // Clamped to the cached row count: with 10 rows and RecNo 12, the grid goes to row 9.
    const int row = static_cast<int>(std::min<std::size_t>(ds.RecNo(), static_cast<std::size_t>(count - 1)));
    const QModelIndex current = currentIndex();
    // Keeps the user's column across cursor moves; with no current cell it starts on the first
    // editable column.
    const int column = current.isValid() ? current.column() : EditColumn();
    // Goes through currentChanged, which calls MoveCursorTo. That call returns at once when the
    // cursor is already on the row, and RowChanged is raised only if the row differs from
    // shownRow_.
    selectionModel()->setCurrentIndex(model_->index(row, column),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void DataGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // The cell cursor never rests on a fixed column; the move to the next column reports the row.
    if (current.isValid() && current.column() < fixedCols_ && EditColumn() >= fixedCols_) {
        // This re-enters currentChanged for the new cell, which does the row handling; the return
        // below keeps it from running twice.
        selectionModel()->setCurrentIndex(current.sibling(current.row(), EditColumn()),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return;
    }
    const int row = current.isValid() ? current.row() : -1;
    // Moving between columns of one row neither moves the cursor nor raises RowChanged.
    if (row == shownRow_) return;
    shownRow_ = row;
    if (row >= 0) {
        try {
            // If the move fails, the error is reported and RowChanged is not raised, but shownRow_
            // already holds the new row.
            MoveCursorTo(DataSet(), static_cast<std::size_t>(row));
        } catch (const std::exception& e) {
            model_->ReportFailure(e.what());
            return;
        }
    }
    emit RowChanged();
}

void DataGrid::SetDittoShortcuts(const QKeySequence& field, const QKeySequence& record) {
    // Both shortcuts belong to the grid and fire while it or a child, such as an open editor, has
    // focus.
    auto* f = new QShortcut(field, this, this, &DataGrid::DittoField, Qt::WidgetWithChildrenShortcut);
    f->setObjectName(QStringLiteral("DittoField"));
    auto* r = new QShortcut(record, this, this, &DataGrid::DittoRecord, Qt::WidgetWithChildrenShortcut);
    r->setObjectName(QStringLiteral("DittoRecord"));
}

void DataGrid::DittoField() {
    const QModelIndex current = currentIndex();
    // The first row has no record before it to copy from.
    if (!current.isValid() || current.row() == 0) return;
    if (model_->Columns()[static_cast<std::size_t>(current.column())].readOnly) return;
    // SetValueAt leaves the record in edit state, and Post saves it. When SetValueAt fails, it has
    // already reported the error through Failed.
    if (model_->SetValueAt(current.row(), current.column(), model_->ValueAt(current.row() - 1, current.column()))) {
        try {
            DataSet().Post();
        } catch (const std::exception& e) {
            model_->ReportFailure(e.what());
        }
    }
    // The whole grid is read again, since posting may change values other than the copied one.
    model_->Refresh();
}

void DataGrid::DittoRecord() {
    const QModelIndex current = currentIndex();
    if (!current.isValid() || current.row() == 0) return;
    bool any = false;
    for (int c = 0; c < model_->columnCount(); ++c) {
        if (model_->Columns()[static_cast<std::size_t>(c)].readOnly) continue;
        // The first failing column ends the copy without Post or Refresh; columns already set are
        // left as they are.
        if (!model_->SetValueAt(current.row(), c, model_->ValueAt(current.row() - 1, c))) return;
        any = true;
    }
    // With no editable column nothing was set, so nothing is posted.
    if (any) {
        try {
            DataSet().Post();
        } catch (const std::exception& e) {
            model_->ReportFailure(e.what());
        }
    }
    model_->Refresh();
}

// ---------------------------------------------------------------- colour column

ColorColumnDelegate::ColorColumnDelegate(ColorCombo* combo, QObject* parent)
    : QStyledItemDelegate(parent), combo_(combo), home_(combo->parentWidget()) {
    // home_ keeps the combo's original parent so destroyEditor can return the combo to it.
    combo_->hide();
    connect(combo_, &ColorCombo::ColorChosen, this, [this](ColorValue color) {
        // A pick made while no cell is being edited is ignored.
        if (!editing_.isValid()) return;
        // QModelIndex::model() returns a const pointer, but SetValueAt needs a writable model.
        auto* model = qobject_cast<DataSetModel*>(const_cast<QAbstractItemModel*>(editing_.model()));
        if (!model) return;
        const auto field = model->FieldIndex(editing_.column());
        if (!field) return;
        const db::Value current = model->ValueAt(editing_.row(), editing_.column());
        // Written without Post, unlike the ditto actions; a failed write is reported through the
        // model's Failed signal.
        model->SetValueAt(editing_.row(), editing_.column(),
                          StoredForm(color, model->DataSet().FieldDefs()[*field], current));
    });
}

namespace {

std::optional<ColorValue> ColorOf(const db::Value& v) {
    // An int64 value is taken as the colour number and a double is truncated first; text is parsed
    // by ColorFromText, and any other value means no colour.
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<ColorValue>(*i);
    if (const auto* d = std::get_if<double>(&v)) return static_cast<ColorValue>(static_cast<std::int64_t>(*d));
    if (const auto* s = std::get_if<std::string>(&v)) return ColorFromText(*s);
    return std::nullopt;
}

}  // namespace

db::Value ColorColumnDelegate::StoredForm(ColorValue color, const db::FieldDef& field, const db::Value& current) {
    const std::string type = field.declType;
    // The declared type decides first: "INTEGER" or "bigint" store the number, and "TEXT" stores
    // the name. With no declared type, the number is stored unless the field now holds text.
    const bool number = type.find("INT") != std::string::npos || type.find("int") != std::string::npos ||
                        (type.empty() && !std::holds_alternative<std::string>(current));
    if (number) return static_cast<std::int64_t>(color);
    return ColorName(color);
}

void ColorColumnDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // Only cells whose value reads as a colour get the swatch and the colour's name; others keep
    // the standard text.
    if (const auto* model = qobject_cast<const DataSetModel*>(index.model())) {
        if (const auto color = ColorOf(model->ValueAt(index.row(), index.column()))) {
            opt.icon = ColorSwatch(*color);
            opt.decorationSize = QSize(22, 12);
            opt.features |= QStyleOptionViewItem::HasDecoration;
            opt.text = FromCp1252(ColorName(*color));
        }
    }
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : nullptr;
    // Without a widget there is no style to draw with, and the cell is left unpainted.
    if (style) style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
}

QWidget* ColorColumnDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    // The same combo is handed out on every call, moved into the view's editor parent, so only one
    // cell can be edited at a time.
    combo_->setParent(parent);
    return combo_;
}

void ColorColumnDelegate::destroyEditor(QWidget* editor, const QModelIndex&) const {
    // Lent, not given: the drop-down goes back where it lives.
    editing_ = QPersistentModelIndex();
    editor->hide();
    editor->setParent(home_);
    editor->hide();
}

void ColorColumnDelegate::setEditorData(QWidget*, const QModelIndex& index) const {
    // Remembers the edited cell for the ColorChosen handler. The combo shows the stored colour, or
    // kNoColor when the value is not a colour.
    editing_ = index;
    const auto* model = qobject_cast<const DataSetModel*>(index.model());
    const auto color = model ? ColorOf(model->ValueAt(index.row(), index.column())) : std::nullopt;
    combo_->SetSelectedColor(color ? *color : kNoColor);
}

void ColorColumnDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {
    // Written when picked (ColorChosen), never on leaving the cell.
}

void ColorColumnDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                               const QModelIndex&) const {
    // The drop-down covers the cell exactly.
    editor->setGeometry(option.rect);
}

}  // namespace qwyn::ui
