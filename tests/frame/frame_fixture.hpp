#pragma once
// Helpers for driving the library's screens on the offscreen platform.

#include "host/demo_data.hpp"
#include "library/entry_points.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/help.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

namespace qwyn::testing {

namespace fs = std::filesystem;

using test::TempDir;

// A record whose every byte is known: byte i holds (i * 7 + 3) & 0xFF.
inline THostRec PatternRecord(const std::string& helpFolder = "/opt/qwyn/help") {
    THostRec rec;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&rec);
    for (std::size_t i = 0; i < sizeof rec; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    SetShortString(rec.HelpFolder, helpFolder);
    return rec;
}

// The byte ranges that belong to the host alone.
inline bool ReservedBytesEqual(const THostRec& a, const THostRec& b) {
    const std::pair<std::size_t, std::size_t> ranges[] = {{0, 2}, {404, 487}, {499, 500}, {655, 675}, {708, 816}};
    const auto* pa = reinterpret_cast<const std::uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const std::uint8_t*>(&b);
    for (auto [from, to] : ranges)
        if (std::memcmp(pa + from, pb + from, to - from) != 0) return false;
    return true;
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(library::EnsureApplication(&why)) << why;
    }
    void TearDown() override {
        library::SetScreenHook({});
        EXPECT_TRUE(dialogs.Unanswered().empty()) << "unanswered: " << dialogs.Unanswered().front().text;
    }

    // A data directory with the twelve demo tables.
    fs::path DemoDir() {
        const fs::path dir = temp.Path() / "data";
        demo::CreateDemoData(dir, demo::DemoOptions{});
        return dir;
    }

    // Once the screen is up and ready(screen) holds, runs act inside its modal loop. A screen that
    // act leaves open is a failure and is closed, so no test waits on it.
    void WhenShown(std::function<void(TScreenFrame&)> act,
                   std::function<bool(TScreenFrame&)> ready = [](TScreenFrame& s) { return !s.FirstActivation; }) {
        library::SetScreenHook([this, act, ready](TScreenFrame& screen) {
            screen.SetDialogs(&dialogs);
            screen.SetHelp(&help);
            QTimer::singleShot(0, &screen, [&screen, act, ready] {
                EXPECT_TRUE(QTest::qWaitFor([&] { return screen.isVisible() && ready(screen); }));
                act(screen);
                if (screen.isVisible()) {
                    ADD_FAILURE() << "the screen is still open";
                    screen.close();
                }
            });
        });
    }

    TempDir temp;
    ui::QueuedDialogs dialogs;
    ui::RecordingHelp help;
};

}  // namespace qwyn::testing
