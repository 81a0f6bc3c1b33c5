/*
 * Runs the Defaults & Settings screen twice through its library entry point, pressing F1 and then
 * Alt+X on each visit. It checks that the host's reserved bytes come back as they were, that each
 * call builds and loads its own screen, that each visit asks for help once, and that no dialog
 * appears.
 */
#include "frame_fixture.hpp"

#include <QToolButton>

namespace qwyn::testing {
namespace {

TEST_F(ScreenTest, DefaultsMenuKeepsTheHostsBytesAndAsksForHelp150) {
    const fs::path dir = DemoDir();
    QwynConnection conn{db::Connection(dir)};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    const THostRec before = rec;
    int loadsSeen = 0;
    WhenShown([&](TScreenFrame& s) {
        EXPECT_EQ(QStringLiteral("Defaults & Settings"), s.windowTitle());
        EXPECT_NE(nullptr, s.SBSave);
        ++loadsSeen;
        ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
        QTest::keyClick(&s, Qt::Key_F1);
        QTest::keyClick(&s, Qt::Key_X, Qt::AltModifier);
    });
    std::string why;
    ASSERT_TRUE(library::RunDefaultsMenu(&connVar, &rec, &why)) << why;
    ASSERT_TRUE(library::RunDefaultsMenu(&connVar, &rec, &why)) << why;
    // One load per call: the hook fires once for each of the two screens.
    EXPECT_EQ(2, loadsSeen);
    EXPECT_TRUE(ReservedBytesEqual(rec, before));
    ASSERT_EQ(2u, help.requests.size());
    EXPECT_EQ(150, help.requests[0].context);
    EXPECT_EQ("/opt/qwyn/help/QWYNHELP.HLP", help.requests[0].file);
    EXPECT_TRUE(dialogs.Seen().empty()) << dialogs.Seen().front().text;
}

}  // namespace
}  // namespace qwyn::testing
