#pragma once
// The "Defaults" page of the Defaults & Settings screen: the user's defaults, kept as settings rows
// of the Path table.

#include "platform/db.hpp"

#include <QObject>

#include <array>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QSpinBox;
class QWidget;

namespace qwyn {

class TRadioGroup;
class TScreenFrame;

// Field names of the income/expense sort choices of RGDefIESort, by choice.
inline constexpr std::array<const char*, 8> IESortFieldNames = {
    "DtDay", "DtCatName", "DtCatDesc", "DtAmt", "DtHowPd", "DtHowPdCd", "DtMemo", "DtTaxYear"};

class TDefaultsPage : public QObject {
    Q_OBJECT
public:
    // screen shows the messages, the busy cursor and holds the host record.
    explicit TDefaultsPage(TScreenFrame& screen);
    ~TDefaultsPage() override;

    QWidget* Page() const { return page_.get(); }  // "PageDefaults"

    void SetConnection(const db::Connection* conn);
    // Reads the six settings into the controls, creating missing rows with their defaults.
    void Load();
    // Writes the six settings, each with the time clock gives, and hands them to the host record;
    // false when any could not be written (the user is told) or nothing was loaded yet.
    // takesFocus gets the focus first, so an edit under way is finished.
    bool Save(const std::function<double()>& clock, QWidget* takesFocus);

    // The password as it is saved: without leading and trailing blanks.
    std::string PasswordText() const;

signals:
    // The user changed a setting on the page.
    void Edited();

private:
    void Build();
    void ConnectChanges();
    void FieldChange(QObject* sender);
    // Shows the tax year field in the entry-error colours, or in its own.
    void ShowTaxYearError(bool error);

    TScreenFrame& screen_;

    db::Table PathTab;

    std::unique_ptr<QWidget> page_;
    QLabel* OvcLabel1 = nullptr;
    TRadioGroup* RGAutoAddLookups = nullptr;
    TRadioGroup* RGRequireLogon = nullptr;
    QLabel* Label29 = nullptr;
    QLineEdit* EFRequirePassword = nullptr;
    TRadioGroup* RGDefLookForUpdates = nullptr;
    QLabel* Label33 = nullptr;
    QSpinBox* EFDefTaxYear = nullptr;
    QLineEdit* taxYearText_ = nullptr;  // EFDefTaxYear's text, also while it holds no value yet
    TRadioGroup* RGDefIESort = nullptr;
    TRadioGroup* RGShowCatLookEditScreen = nullptr;

    // False while the program fills or saves controls, so that its changes are not edits.
    bool eventsEnabled_ = false;
    // The stored values have been loaded into the controls; nothing is saved before that.
    bool loaded_ = false;
    // The tax year as stored, which may lie outside what the field can show; it is saved back as
    // it was until the user edits the field.
    int storedTaxYear_ = 0;
    bool taxYearEdited_ = false;
};

}  // namespace qwyn
