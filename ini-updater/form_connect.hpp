#pragma once
// The updater's only form. It is never used interactively: its creation does the whole job.

#include <QWidget>

#include <memory>
#include <string>

#include "platform/registry.hpp"

class TFormConnect : public QWidget {
    Q_OBJECT
public:
    // Runs FormCreate; a failing step throws out of the constructor.
    explicit TFormConnect(QWidget* parent = nullptr);

    void FormCreate();

    const std::string& ProgramFolder() const { return programFolder_; }
    const std::string& DataDir() const { return dataDir_; }

private:
    std::string programFolder_;
    std::string dataDir_;
    std::unique_ptr<qwyn::registry::Registry> registry_;
};
