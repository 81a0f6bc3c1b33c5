#include "frame_fixture.hpp"

#include "platform/shell.hpp"
#include "platform/ui/launch.hpp"
#include "platform/ui/text.hpp"

#include <fstream>

namespace qwyn::testing {
namespace {

TEST(Text, Cp1252RoundTrip) {
    const std::string bytes = "Caf\xE9 \x80 \x93quoted\x94 \x9F \x81";
    const QString text = ui::FromCp1252(bytes);
    EXPECT_EQ(QString::fromUtf8("Caf\u00e9 \u20ac \u201cquoted\u201d \u0178 \u0081"), text);
    EXPECT_EQ(bytes, ui::ToCp1252(text));
    EXPECT_EQ("?", ui::ToCp1252(QString::fromUtf8("\u4e2d")));
    EXPECT_EQ("a?b", ui::ToCp1252(QString::fromUtf8("a\U0001F600b")));  // one character, one '?'
}

TEST(Dialogs, FilterInQtForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zip files|*.zip|All files|*.*", "Zip files (*.zip);;All files (*.*)"},
        {"Zip files (*.zip)|*.zip", "Zip files (*.zip)"},
        {"Archives|*.zip;*.ZIP", "Archives (*.zip *.ZIP)"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(QString::fromLatin1(out), ui::QtFileFilter(in)) << in;
}

TEST(QueuedDialogsTest, AnswersInOrderAndThrowsWhenNoneIsLeft) {
    ui::QueuedDialogs d;
    d.QueueAnswer(ui::DlgResult::No);
    d.QueueFile(std::string("/tmp/a.zip"));
    EXPECT_EQ(ui::DlgResult::No,
              d.Message(nullptr, ui::DlgType::Confirmation, "Save Your Changes?", ui::DlgButtons::YesNoCancel));
    EXPECT_EQ("/tmp/a.zip", d.SaveFile(nullptr, {"Save Backup", "Zip|*.zip", "zip", "/tmp", "a.zip"}).value());
    EXPECT_THROW(d.Message(nullptr, ui::DlgType::Error, "x", ui::DlgButtons::Ok), ui::UnansweredDialog);
    EXPECT_THROW(d.OpenFile(nullptr, {}), ui::UnansweredDialog);
    EXPECT_EQ(4u, d.Seen().size());
    EXPECT_EQ(2u, d.Unanswered().size());
    EXPECT_EQ("Zip|*.zip", d.Seen()[1].options.filter);
}

TEST_F(ScreenTest, HelpWithoutAViewableFileSaysSoNamingTheFile) {
    // A folder name outside ASCII: the file system has it in UTF-8, the message in Windows-1252.
    const fs::path folder = temp.Path() / "Hilfe-\xC3\xA9";
    fs::create_directories(folder);
    const std::string file = (folder / "QWYNHELP.HLP").string();
    std::ofstream(file) << "winhelp";
    dialogs.QueueAnswer(ui::DlgResult::Ok);
    ui::StandardHelp(dialogs).ShowHelp(nullptr, file, 150);
    ASSERT_EQ(1u, dialogs.Seen().size());
    EXPECT_EQ(ui::DlgType::Information, dialogs.Seen()[0].type);
    EXPECT_NE(std::string::npos, dialogs.Seen()[0].text.find("Hilfe-\xE9/QWYNHELP.HLP")) << dialogs.Seen()[0].text;
}

TEST_F(ScreenTest, ShellLaunchesWithoutAShellAndReportsAMissingProgram) {
    const fs::path marker = temp.Path() / "it ran; rm -rf x";
    std::string error;
    // The argument reaches the program whole; no shell sees it.
    ASSERT_TRUE(shell::LaunchDetached({"touch", marker.string()}, &error)) << error;
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(marker); }));
    EXPECT_FALSE(shell::LaunchDetached({"/nonexistent/qwyn-no-such-program"}, &error));
    EXPECT_NE(std::string::npos, error.find("qwyn-no-such-program"));
    std::string out;
    EXPECT_TRUE(shell::RunAndCapture({"printf", "%s|", "a b", "$HOME"}, out));
    EXPECT_EQ("a b|$HOME|", out);
    EXPECT_FALSE(shell::RunAndCapture({"false"}, out));
    EXPECT_FALSE(shell::RunAndCapture({"sleep", "30"}, out, 50));  // killed, not waited for
    EXPECT_TRUE(shell::ProgramAvailable("sh"));
    EXPECT_FALSE(shell::ProgramAvailable("qwyn-no-such-program"));
}

TEST_F(ScreenTest, ScreensLaunchWithoutAShellAndReportAMissingProgram) {
    const fs::path marker = temp.Path() / "it ran; rm -rf x $(id)";
    std::string error;
    ASSERT_TRUE(ui::StartDetached("touch", {marker.string()}, &error)) << error;
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(marker); }));
    EXPECT_FALSE(ui::StartDetached("/nonexistent/qwyn-no-such-program", {}, &error));
    EXPECT_NE(std::string::npos, error.find("qwyn-no-such-program")) << error;
}

}  // namespace
}  // namespace qwyn::testing
