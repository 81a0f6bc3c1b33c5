#pragma once
// "Defaults & Settings": the user's defaults kept as settings rows of the Path table, and the
// colour scheme of the host's screens.

#include "frame/screen_frame.hpp"

#include <functional>
#include <memory>
#include <string>

class QTabWidget;

namespace qwyn {

class TColorsEditor;
class TDefaultsPage;

class TFormDefaults : public TScreenFrame {
    Q_OBJECT
public:
    explicit TFormDefaults(QWidget* owner);
    ~TFormDefaults() override;

    // "Now" as a date-time; each saved row takes its own reading.
    std::function<double()> Clock;

    // The password as it is saved: without leading and trailing blanks.
    std::string PasswordText() const;

protected:
    void LoadData() override;
    bool FormCloseQuery() override;

private:
    // Writes the settings; false when any of them could not be written.
    bool SaveSettings();

    // The notebook's pages belong to their parts, which go before the notebook: each takes its
    // pages out of it, then its data sets.
    QTabWidget* NBook = nullptr;
    std::unique_ptr<TDefaultsPage> defaults_;
    std::unique_ptr<TColorsEditor> colors_;
};

}  // namespace qwyn
