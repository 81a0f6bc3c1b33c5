/*
 * Builds the Defaults & Settings screen as a tab widget holding the defaults page and the two
 * colour pages, and drives their load, save and close. The Save button is enabled only by the
 * defaults page's Edited signal and is disabled again after loading and after a successful save,
 * so its enabled state is what FormCloseQuery treats as unsaved changes. LoadData hands both pages
 * the connection before the colours are prepared and the settings loaded, and SaveSettings saves
 * only the defaults page.
 */
#include "defaults/form_defaults.hpp"

#include "defaults/colors_editor.hpp"
#include "defaults/defaults_page.hpp"
#include "platform/ui/contrast.hpp"
#include "shared/datetime.hpp"

#include <QColor>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace qwyn {

TFormDefaults::TFormDefaults(QWidget* owner)
    : TScreenFrame(owner, QStringLiteral("Defaults & Settings"), 150, true),
      Clock(NowDateTime),
      defaults_(std::make_unique<TDefaultsPage>(*this)),
      colors_(std::make_unique<TColorsEditor>(*this)) {
    processEventsOnMessage_ = true;

    NBook = new QTabWidget(ClientArea());
    NBook->setObjectName("NBook");
    NBook->addTab(defaults_->Page(), "Defaults");
    NBook->addTab(colors_->Page(), "Colors");
    NBook->addTab(colors_->MaintenancePage(), "Color Maintenance");
    // The maintenance tab, index 2, is both hidden and disabled.
    NBook->setTabVisible(2, false);
    NBook->setTabEnabled(2, false);
    ui::KeepReadableTabText(NBook->tabBar(), 0, QColor(Qt::blue));
    ui::KeepReadableTabText(NBook->tabBar(), 1, QColor(Qt::blue));

    QLayout* area = ClientArea()->layout();
    if (!area) {
        area = new QVBoxLayout(ClientArea());
        area->setContentsMargins(0, 0, 0, 0);
    }
    area->addWidget(NBook);

    connect(colors_.get(), &TColorsEditor::ShowRequested, this, [this] { NBook->setCurrentWidget(colors_->Page()); });
    connect(defaults_.get(), &TDefaultsPage::Edited, this, [this] {
        if (SBSave) SBSave->setEnabled(true);
    });

    // Nothing can be saved before the stored values are on the screen.
    if (SBSave) {
        SBSave->setEnabled(false);
        // Saving runs inside Guard, like the page's change handlers.
        connect(SBSave, &QToolButton::clicked, this, [this] { Guard([this] { SaveSettings(); }); });
    }
}

TFormDefaults::~TFormDefaults() = default;

std::string TFormDefaults::PasswordText() const { return defaults_->PasswordText(); }

void TFormDefaults::LoadData() {
    DisplayMessage(this, "Opening Files...", true);
    defaults_->SetConnection(AdsConn());
    colors_->SetConnection(AdsConn());
    // Without a usable colour table the Colors page says so and the settings still load.
    colors_->Prepare();
    SetBusyCursor(true);
    if (SBSave) SBSave->setEnabled(false);
    defaults_->Load();
    colors_->Start();
    // Disabled again after Start, so nothing done while filling the pages leaves Save enabled.
    if (SBSave) SBSave->setEnabled(false);
}

bool TFormDefaults::SaveSettings() {
    // NBook takes the focus, so an edit under way in any field is finished before the values are
    // read.
    if (!defaults_->Save(Clock, NBook)) return false;
    if (SBSave) SBSave->setEnabled(false);
    return true;
}

bool TFormDefaults::FormCloseQuery() {
    // With no Save button, or a disabled one, there is nothing to ask about and the window closes.
    if (!SBSave || !SBSave->isEnabled()) return true;
    bool stay = true;
    const bool ran = Guard([this, &stay] {
        switch (Dialogs().Message(this, ui::DlgType::Warning, "Save Your Changes?", ui::DlgButtons::YesNoCancel)) {
        case ui::DlgResult::Yes:
            // Closing after a failed save would lose the edits the user just asked to keep.
            stay = !SaveSettings();
            break;
        case ui::DlgResult::No:
            stay = false;
            break;
        default:
            break;
        }
    });
    // The window stays open when Guard did not run the handler, when the user cancelled, or when
    // the save failed.
    if (!ran || stay) return false;
    SBSave->setEnabled(false);
    return true;
}

}  // namespace qwyn
