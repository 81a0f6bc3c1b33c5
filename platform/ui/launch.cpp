/*
 * Starts programs detached, turning their name and arguments from file-system bytes into Qt
 * strings, and opens files or links through xdg-open.
 */
#include "platform/ui/launch.hpp"

#include "platform/ui/text.hpp"

#include <QFile>
#include <QProcess>
#include <QStringList>

namespace qwyn::ui {

namespace {

// Names and links are the file system's bytes, as QProcess hands them on.
QString FromBytes(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

}  // namespace

bool StartDetached(const std::string& program, const std::vector<std::string>& arguments, std::string* error) {
    QProcess process;
    process.setProgram(FromBytes(program));
    QStringList args;
    for (const std::string& a : arguments) args.push_back(FromBytes(a));
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // The QProcess only describes the launch; the started program is detached, so this object
    // going out of scope does not end it.
    if (process.startDetached()) return true;
    // The program keeps its own bytes, while Qt's reason is converted to Windows-1252.
    if (error) *error = "cannot start " + program + ": " + ToCp1252(process.errorString());
    return false;
}

bool OpenWithDesktop(const std::string& fileOrUrl, std::string* error) {
    return StartDetached("xdg-open", {fileOrUrl}, error);
}

}  // namespace qwyn::ui
