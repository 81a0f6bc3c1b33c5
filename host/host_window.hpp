#pragma once
// The demo host's window: the data directory, the two buttons that call the library's entry
// points, and the record fields the last call returned. The record travels in a file of the data
// directory from call to call.

#include <qwyn/QwynDefaults.h>

#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>

class QLabel;
class QKeyEvent;

namespace qwyn::host {

using EntryPoint = void(QWYN_CALL*)(QwynConnection**, THostRec*);

struct Options {
    std::string dataDir;
    std::optional<std::string> version;  // none: the configuration's [Backup] ProgVersion
    std::string lib;
    bool demo = false;
};

class HostWindow : public QWidget {
public:
    HostWindow(EntryPoint defaultsMenu, EntryPoint backupMenu, QwynConnection* conn, Options opt,
               std::filesystem::path helpDir);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::filesystem::path RecordPath() const;
    void LoadRecord();
    void SaveRecord();
    void Call(EntryPoint entry);
    void ShowFields(const QString& note);

    EntryPoint defaultsMenu_;
    EntryPoint backupMenu_;
    QwynConnection* conn_;
    Options opt_;
    std::filesystem::path helpDir_;
    THostRec rec_{};
    QLabel* fields_ = nullptr;
};

}  // namespace qwyn::host
