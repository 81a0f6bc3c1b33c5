#include "shared/convert.hpp"
#include "shared/password.hpp"
#include "shared/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qwyn {
namespace {

// Bytes from a list of codes, so high codes read plainly in the tables.
std::string Bytes(std::initializer_list<int> codes) {
    std::string s;
    for (int c : codes) s += static_cast<char>(c);
    return s;
}

// A generator that hands out the given draws in turn.
std::function<int(int)> Fixed(std::vector<int> draws) {
    auto next = std::make_shared<std::size_t>(0);
    return [draws, next](int) { return draws.at((*next)++); };
}

// "abc" with filler groups 742, 655, 800 and final digit 5.
TEST(Password, WorkedExampleWithFixedFiller) {
    const std::vector<int> draws = {742 - 613, 655 - 613, 800 - 613, 5};
    EXPECT_EQ(PasswordToDigits("abc", Fixed(draws)), "7107427116557128005");
    const std::string stored = ScramblePassword("abc", Fixed(draws));
    EXPECT_EQ(stored, Bytes({104, 40, 75, 104, 49, 88, 104, 61, 33, 38}));
    EXPECT_EQ(stored, "h(Kh1Xh=!&");
    EXPECT_EQ(UnscramblePassword(stored), "abc");
    EXPECT_EQ(DigitsToPassword("7107427116557128005"), "abc");
}

TEST(Password, FillerExtremesStayInStoredRange) {
    // Lowest and highest filler and final digit, with the lowest and highest byte.
    for (int r : {0, 255}) {
        const std::string clear = Bytes({0, 255});
        const std::string stored = ScramblePassword(clear, Fixed({r, r, r == 0 ? 0 : 9}));
        ASSERT_EQ(stored.size(), 7u);
        for (unsigned char c : stored) {
            EXPECT_GE(c, 33);
            EXPECT_LE(c, 132);
        }
        EXPECT_EQ(UnscramblePassword(stored), clear);
    }
}

TEST(Password, EveryByteRoundTrips) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        const std::string clear(1, static_cast<char>(c));
        all += clear;
        const std::string stored = ScramblePassword(clear);
        EXPECT_EQ(stored.size(), 4u) << c;
        EXPECT_EQ(UnscramblePassword(stored), clear) << c;
    }
    const std::string stored = ScramblePassword(all);
    EXPECT_EQ(stored.size(), 3u * 256 + 1);
    EXPECT_EQ(UnscramblePassword(stored), all);
}

TEST(Password, LengthsAndRoundTrips) {
    const std::vector<std::string> clears = {"secret12", "  blank ", Bytes({0x80, 'C', 'a', 'f', 0xE9, 0x9F, 0xFF, 1}), "x"};
    for (const std::string& clear : clears) {
        const std::string stored = ScramblePassword(clear);
        EXPECT_EQ(stored.size(), 3 * clear.size() + 1) << clear;
        for (unsigned char c : stored) {
            EXPECT_GE(c, 33);
            EXPECT_LE(c, 132);
        }
        EXPECT_EQ(UnscramblePassword(stored), clear);
    }
    EXPECT_EQ(ScramblePassword("secret12").size(), 25u);
}

TEST(Password, FillerVariesButDecodesAlike) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string stored = ScramblePassword("abc");
        // Only positions holding filler digits vary.
        EXPECT_EQ(static_cast<unsigned char>(stored[0]), 104);
        EXPECT_EQ(static_cast<unsigned char>(stored[3]), 104);
        EXPECT_EQ(static_cast<unsigned char>(stored[6]), 104);
        EXPECT_GE(static_cast<unsigned char>(stored[1]), 39);
        EXPECT_LE(static_cast<unsigned char>(stored[1]), 41);
        EXPECT_EQ(UnscramblePassword(stored), "abc");
        seen.insert(stored);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(Password, EmptyAndSingleCharacterTexts) {
    const std::string stored = ScramblePassword("");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GE(static_cast<unsigned char>(stored[0]), 33);
    EXPECT_LE(static_cast<unsigned char>(stored[0]), 42);
    EXPECT_EQ(UnscramblePassword(""), "");
    for (int c = 0; c < 256; ++c) EXPECT_EQ(UnscramblePassword(std::string(1, static_cast<char>(c))), "") << c;
    EXPECT_EQ(DigitsToPassword(""), "");
    EXPECT_EQ(DigitsToPassword("710"), "");
}

// Stored texts decode as their digit groups give, also those scrambling cannot produce.
TEST(Password, DecodesStoredTexts) {
    struct Case {
        const char* what;
        std::string stored;
        std::string clear;
    };
    const std::vector<Case> cases = {
        // "!" in the middle stands for "00": "71 00 42 71 16 55 5" -> groups 710, 711.
        {"bang in the middle", Bytes({104, 33, 75, 104, 49, 88, 38}), "ab"},
        // "!" at the end is one digit "0": 9 digits, so no second group is read.
        {"bang at the end", Bytes({104, 40, 75, 104, 33}), "a"},
        // A code below 33 at a group's start gives a signed number: "-1 07 42 5" -> -10 - 613.
        {"sign at a group start", Bytes({32, 40, 75, 38}), Bytes({145})},
        // A code above 132 gives three digits: "167 07 42 5" -> 167 - 613, low eight bits.
        {"code above 132", Bytes({200, 40, 75, 38}), "B"},
        // Length other than 3n+1: the groups still decide.
        {"short text", Bytes({104, 40, 75}), "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(UnscramblePassword(c.stored), c.clear) << c.what;
}

TEST(Password, MalformedStoredTextThrows) {
    // Code 32 in mid-group gives "71-1425": the first group "71-" is not a number.
    try {
        UnscramblePassword(Bytes({104, 32, 75, 38}));
        FAIL() << "no exception";
    } catch (const ScrambledTextError& e) {
        EXPECT_STREQ(e.what(), "'71-' is not a valid integer value");
    }
    EXPECT_THROW(UnscramblePassword(Bytes({104, 40, 75, 104, 0, 88, 38})), ScrambledTextError);
    EXPECT_THROW(DigitsToPassword("7x07425"), ScrambledTextError);
    EXPECT_THROW(DigitsToPassword("-  7425"), ScrambledTextError);
    EXPECT_THROW(DigitsToPassword("71 7425"), ScrambledTextError);
    // Leading blanks and a sign are numbers to the host's conversion.
    EXPECT_EQ(DigitsToPassword(" 97 7425"), Bytes({(97 - 613) & 0xFF}));
    EXPECT_EQ(DigitsToPassword("+97 7425"), Bytes({(97 - 613) & 0xFF}));
}

// The conversion behind the groups and the stored settings: decimal only, within 32 bits.
TEST(StrToInt, ReadsDecimalWithin32Bits) {
    const std::vector<std::pair<std::string, std::int32_t>> good = {
        {"0", 0}, {"  7", 7}, {"+12", 12}, {"-1", -1}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
    for (const auto& [text, value] : good) EXPECT_EQ(StrToInt(text), value) << text;
    for (const char* bad : {"", " ", "-", "7 ", "1x", "0x10", "2147483648", "-2147483649", "99999999999999999999"}) {
        try {
            StrToInt(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "'" + std::string(bad) + "' is not a valid integer value");
        }
    }
}

TEST(Password, LibraryRandomStaysInRange) {
    for (int i = 0; i < 1000; ++i) {
        const int r = LibraryRandom(10);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 10);
    }
    EXPECT_EQ(LibraryRandom(0), 0);
    EXPECT_EQ(LibraryRandom(1), 0);
}

}  // namespace
}  // namespace qwyn
