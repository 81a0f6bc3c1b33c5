#include "frame_fixture.hpp"

#include "platform/shell.hpp"
#include "platform/ui/launch.hpp"
#include "platform/ui/text.hpp"

#include <QDesktopServices>
#include <QScrollBar>
#include <QTextBrowser>

#include <fstream>
#include <functional>

namespace qwyn::testing {
namespace {

TEST(Text, Cp1252RoundTrip) {
    // Each byte maps to exactly one character and back, including 0x81, which the expectation
    // keeps as U+0081 rather than dropping it.
    const std::string bytes = "Caf\xE9 \x80 \x93quoted\x94 \x9F \x81";
    const QString text = ui::FromCp1252(bytes);
    EXPECT_EQ(QString::fromUtf8("Caf\u00e9 \u20ac \u201cquoted\u201d \u0178 \u0081"), text);
    EXPECT_EQ(bytes, ui::ToCp1252(text));
    EXPECT_EQ("?", ui::ToCp1252(QString::fromUtf8("\u4e2d")));
    // The code point outside the Basic Multilingual Plane takes two UTF-16 units in a QString, yet
    // it yields a single '?', so the conversion works per code point.
    EXPECT_EQ("a?b", ui::ToCp1252(QString::fromUtf8("a\U0001F600b")));  // one character, one '?'
}

TEST(Dialogs, FilterInQtForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zip files|*.zip|All files|*.*", "Zip files (*.zip);;All files (*.*)"},
        {"Zip files (*.zip)|*.zip", "Zip files (*.zip)"},
        {"Archives|*.zip;*.ZIP", "Archives (*.zip *.ZIP)"},
        {"", ""},
    };
    // Description and pattern pairs become "description (patterns)" joined by ";;". A description
    // that already ends in its pattern is not given it twice, ';' between patterns becomes a
    // space, and an empty filter stays empty.
    for (auto [in, out] : cases) EXPECT_EQ(QString::fromLatin1(out), ui::QtFileFilter(in)) << in;
}

TEST(QueuedDialogsTest, AnswersInOrderAndThrowsWhenNoneIsLeft) {
    ui::QueuedDialogs d;
    d.QueueAnswer(ui::DlgResult::No);
    d.QueueFile(std::string("/tmp/a.zip"));
    EXPECT_EQ(ui::DlgResult::No,
              d.Message(nullptr, ui::DlgType::Confirmation, "Save Your Changes?", ui::DlgButtons::YesNoCancel));
    // SaveFile takes the queued path, not the answer, because the Message call before it has
    // already used that answer.
    EXPECT_EQ("/tmp/a.zip", d.SaveFile(nullptr, {"Save Backup", "Zip|*.zip", "zip", "/tmp", "a.zip"}).value());
    EXPECT_THROW(d.Message(nullptr, ui::DlgType::Error, "x", ui::DlgButtons::Ok), ui::UnansweredDialog);
    EXPECT_THROW(d.OpenFile(nullptr, {}), ui::UnansweredDialog);
    // Seen() records all four requests, including the two that threw. Unanswered() holds only
    // those two.
    EXPECT_EQ(4u, d.Seen().size());
    EXPECT_EQ(2u, d.Unanswered().size());
    // Index 1 is the SaveFile request, whose options are recorded as they were passed.
    EXPECT_EQ("Zip|*.zip", d.Seen()[1].options.filter);
}

TEST_F(ScreenTest, HelpWithoutAViewableFileSaysSoNamingTheFile) {
    // A folder name outside ASCII: the file system has it in UTF-8, the message in Windows-1252.
    const fs::path folder = temp.Path() / "Hilfe-\xC3\xA9";
    fs::create_directories(folder);
    const std::string file = (folder / "QWYNHELP.HLP").string();
    std::ofstream(file) << "winhelp";
    // Without this Ok answer, the information message would throw UnansweredDialog.
    dialogs.QueueAnswer(ui::DlgResult::Ok);
    // A .HLP file with no HTML page beside it cannot be shown, so the only outcome is the message
    // checked below.
    ui::StandardHelp(dialogs).ShowHelp(nullptr, file, 150);
    ASSERT_EQ(1u, dialogs.Seen().size());
    EXPECT_EQ(ui::DlgType::Information, dialogs.Seen()[0].type);
    EXPECT_NE(std::string::npos, dialogs.Seen()[0].text.find("Hilfe-\xE9/QWYNHELP.HLP")) << dialogs.Seen()[0].text;
}

// The HTML page beside the help file: in the desktop's browser at the context's anchor, or, with
// no browser, in a window of the screen's own.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // URLs the desktop was asked to open, in the order they arrived.
    std::vector<QUrl> urls;
public slots:
    // Must stay a slot named exactly "Open", because QDesktopServices::setUrlHandler calls it by
    // that name.
    void Open(const QUrl& url) { urls.push_back(url); }
};

TEST_F(ScreenTest, HelpOpensThePageInABrowserOrAWindowOfItsOwn) {
    const fs::path folder = temp.Path() / "help";
    fs::create_directories(folder);
    // About 20000 characters of filler sit before each anchor, so reaching context 160 forces the
    // viewer to scroll.
    std::ofstream(folder / "QWYNHELP.html")
        << "<html><head><title>Qwyn help</title></head><body><h2 id=\"context-150\">One</h2>"
        << std::string(20000, 'x') << "<h2 id=\"context-160\">Two</h2>" << std::string(20000, 'y') << "</body></html>";
    const std::string file = (folder / "QWYNHELP.HLP").string();
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* oldBrowser = std::getenv("BROWSER");
    const std::string savedBrowser = oldBrowser ? oldBrowser : "";
    // The destructor runs even when an ASSERT returns early, so PATH and BROWSER never leak into
    // later tests.
    struct Restore {
        std::function<void()> f;
        ~Restore() { f(); }
    } restore{[&] {
        ::setenv("PATH", oldPath.c_str(), 1);
        // A BROWSER that was unset is unset again, not left as an empty string.
        if (oldBrowser) ::setenv("BROWSER", savedBrowser.c_str(), 1);
        else ::unsetenv("BROWSER");
    }};
    QWidget screen;
    screen.resize(300, 200);
    screen.show();

    // A browser: the desktop gets the page at the anchor.
    const fs::path bin = temp.Path() / "bin";
    fs::create_directories(bin);
    // The script only exits 0, so an xdg-open is found on PATH and nothing real is launched.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    ::setenv("BROWSER", "true", 1);
    UrlCatcher catcher;
    // File URLs go to the catcher instead of a real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "Open");
    ui::StandardHelp(dialogs).ShowHelp(&screen, file, 160);
    // Unset before the assertions, so the handler cannot outlive `catcher` if one of them returns
    // early.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(1u, catcher.urls.size());
    // The expected URL is the page's file URL with "#context-" followed by the context number,
    // here 160.
    EXPECT_EQ(QUrl::fromLocalFile(QString::fromStdString((folder / "QWYNHELP.html").string())).toString() +
                  QStringLiteral("#context-160"),
              catcher.urls[0].toString());

    // None: a window of the screen's own, at the anchor; a second request reuses it.
    ::setenv("PATH", bin.string().c_str(), 1);
    fs::remove(bin / "xdg-open");
    ui::StandardHelp(dialogs).ShowHelp(&screen, file, 150);
    ui::StandardHelp(dialogs).ShowHelp(&screen, file, 160);
    // The window is found by its object name among the screen's children. Exactly one after two
    // requests shows that the second request reused it.
    const auto windows = screen.findChildren<QWidget*>(QStringLiteral("HelpWindow"));
    ASSERT_EQ(1, windows.size());
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_TRUE(windows[0]->isWindow());
    EXPECT_EQ(QStringLiteral("Qwyn help"), windows[0]->windowTitle());
    auto* browser = windows[0]->findChild<QTextBrowser*>();
    ASSERT_NE(nullptr, browser);
    // Only the second request asked for context 160, so a nonzero scroll position shows that the
    // reused window moved to the new anchor.
    EXPECT_GT(browser->verticalScrollBar()->value(), 0) << "scrolled to the second context";
    EXPECT_TRUE(dialogs.Seen().empty());

    // No page either: the message names the file that is not there.
    fs::remove(folder / "QWYNHELP.html");
    dialogs.QueueAnswer(ui::DlgResult::Ok);
    // With neither a browser page nor a window page available, the queued Ok answers the message.
    ui::StandardHelp(dialogs).ShowHelp(&screen, file, 150);
    ASSERT_EQ(1u, dialogs.Seen().size());
    EXPECT_NE(std::string::npos, dialogs.Seen()[0].text.find(file)) << dialogs.Seen()[0].text;
}

TEST_F(ScreenTest, ShellLaunchesWithoutAShellAndReportsAMissingProgram) {
    // If a shell parsed this name, ';' would split it into a second command. A file with exactly
    // this name proves the argument arrived whole.
    const fs::path marker = temp.Path() / "it ran; rm -rf x";
    std::string error;
    // The argument reaches the program whole; no shell sees it.
    ASSERT_TRUE(shell::LaunchDetached({"touch", marker.string()}, &error)) << error;
    // The child is detached, so the test waits for its file instead of its exit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(marker); }));
    EXPECT_FALSE(shell::LaunchDetached({"/nonexistent/qwyn-no-such-program"}, &error));
    EXPECT_NE(std::string::npos, error.find("qwyn-no-such-program"));
    std::string out;
    // printf repeats the "%s|" format for each argument. "a b" stays one argument and "$HOME" is
    // not expanded, so no shell was involved.
    EXPECT_TRUE(shell::RunAndCapture({"printf", "%s|", "a b", "$HOME"}, out));
    EXPECT_EQ("a b|$HOME|", out);
    // A nonzero exit status counts as failure.
    EXPECT_FALSE(shell::RunAndCapture({"false"}, out));
    EXPECT_FALSE(shell::RunAndCapture({"sleep", "30"}, out, 50));  // killed, not waited for
    EXPECT_TRUE(shell::ProgramAvailable("sh"));
    EXPECT_FALSE(shell::ProgramAvailable("qwyn-no-such-program"));
}

TEST_F(ScreenTest, ScreensLaunchWithoutAShellAndReportAMissingProgram) {
    // "$(id)" adds command substitution to the characters a shell would act on.
    const fs::path marker = temp.Path() / "it ran; rm -rf x $(id)";
    std::string error;
    ASSERT_TRUE(ui::StartDetached("touch", {marker.string()}, &error)) << error;
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(marker); }));
    EXPECT_FALSE(ui::StartDetached("/nonexistent/qwyn-no-such-program", {}, &error));
    EXPECT_NE(std::string::npos, error.find("qwyn-no-such-program")) << error;
}

}  // namespace
}  // namespace qwyn::testing

#include "platform_ui_test.moc"
