#include "platform/ui/help.hpp"

#include "platform/ascii.hpp"
#include "platform/shell.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/text.hpp"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QString>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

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

// The help page in a window of the screen's own, for a machine with no browser. One window per
// screen: a second request shows it again at the new context.
void ShowInOwnWindow(QWidget* parent, const QUrl& page, const QString& anchor) {
    QWidget* window = parent ? parent->findChild<QWidget*>(QStringLiteral("HelpWindow"), Qt::FindDirectChildrenOnly)
                             : nullptr;
    QTextBrowser* browser = nullptr;
    if (window) {
        browser = window->findChild<QTextBrowser*>();
    } else {
        window = new QWidget(parent, Qt::Window);
        window->setObjectName(QStringLiteral("HelpWindow"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(window);
        browser = new QTextBrowser(window);
        browser->setOpenExternalLinks(true);
        browser->setAccessibleName(QStringLiteral("Help"));
        layout->addWidget(browser);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
        QObject::connect(buttons, &QDialogButtonBox::rejected, window, &QWidget::close);
        layout->addWidget(buttons);
        window->resize(640, 520);
    }
    browser->setSource(page);
    window->setWindowTitle(browser->documentTitle().isEmpty() ? QStringLiteral("Help") : browser->documentTitle());
    window->show();
    window->raise();
    window->activateWindow();
    browser->scrollToAnchor(anchor);
}

}  // namespace

void StandardHelp::ShowHelp(QWidget* parent, const std::string& helpFile, int context) {
    const fs::path file(helpFile);
    // Paths are the file system's bytes; messages are Windows-1252 text.
    const auto shown = [](const fs::path& p) { return ToCp1252(QFile::decodeName(QByteArray::fromStdString(p.string()))); };
    const auto page = ViewableSibling(file);
    if (!page) {
        dialogs_->Message(parent, DlgType::Information,
                          "Help cannot be shown: neither the help file " + shown(file) +
                              " nor a page of that name (.html, .htm or .pdf) beside it exists.",
                          DlgButtons::Ok);
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(page->string())));
    const bool pdf = Lower(page->extension().string()) == ".pdf";
    const QString anchor = QStringLiteral("context-%1").arg(context);
    // Pages carry one anchor per help context.
    QUrl at = url;
    if (!pdf) at.setFragment(anchor);
    if (DesktopCanShow(*page) && QDesktopServices::openUrl(at)) return;
    QFile probe(url.toLocalFile());
    if (!pdf && probe.open(QIODevice::ReadOnly)) {
        ShowInOwnWindow(parent, url, anchor);
        return;
    }
    dialogs_->Message(parent, DlgType::Information,
                      "Help cannot be shown: " +
                          (pdf ? "no viewer on this computer can open the help file " + shown(*page) + "."
                               : "the help file " + shown(*page) + " cannot be read."),
                      DlgButtons::Ok);
}

}  // namespace qwyn::ui
