#include "platform/ui/help.hpp"

#include "platform/ascii.hpp"
#include "platform/shell.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/launch.hpp"
#include "platform/ui/text.hpp"

#include <QFile>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

namespace qwyn::ui {

namespace {

namespace fs = std::filesystem;

using ascii::Lower;

// A WinHelp file has no viewer here; a page or document of the same name beside it does.
std::optional<fs::path> ViewableSibling(const fs::path& helpFile) {
    const fs::path dir = helpFile.has_parent_path() ? helpFile.parent_path() : fs::path(".");
    const std::string stem = Lower(helpFile.stem().string());
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    for (const char* ext : {".html", ".htm", ".pdf"}) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (Lower(p.stem().string()) == stem && Lower(p.extension().string()) == ext &&
                fs::is_regular_file(p, ec))
                return p;
        }
    }
    return std::nullopt;
}

// xdg-open finds no viewer on a bare machine and only says so on its error output; ask first.
bool DesktopCanShow(const fs::path& page) {
    if (!shell::ProgramAvailable("xdg-open")) return false;
    const bool pdf = Lower(page.extension().string()) == ".pdf";
    if (!pdf) {
        const char* browser = std::getenv("BROWSER");
        if (browser && *browser) return true;
    }
    if (!shell::ProgramAvailable("xdg-mime")) return true;  // let xdg-open try its own ways
    std::string handler;
    if (!shell::RunAndCapture({"xdg-mime", "query", "default", pdf ? "application/pdf" : "text/html"}, handler))
        return false;
    return handler.find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace

void StandardHelp::ShowHelp(QWidget* parent, const std::string& helpFile, int context) {
    const fs::path file(helpFile);
    if (const auto page = ViewableSibling(file); page && DesktopCanShow(*page)) {
        const QString local = QFile::decodeName(QByteArray::fromStdString(page->string()));
        QUrl url = QUrl::fromLocalFile(local);
        // Pages carry one anchor per help context.
        if (Lower(page->extension().string()) != ".pdf") url.setFragment(QStringLiteral("context-%1").arg(context));
        if (OpenWithDesktop(url.toString(QUrl::FullyEncoded).toStdString())) return;
    }
    // The path is the file system's bytes; the message is Windows-1252 text.
    const std::string shownFile = ToCp1252(QFile::decodeName(QByteArray::fromStdString(helpFile)));
    dialogs_->Message(parent, DlgType::Information,
                      "Help cannot be shown: no help viewer on this computer can open the help file " + shownFile + ".",
                      DlgButtons::Ok);
}

}  // namespace qwyn::ui
