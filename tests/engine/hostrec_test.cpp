/*
 * Pins the byte layout of THostRec and the rules of its length-prefixed short-string and tax-year
 * helpers. One test compares field offsets and sizes against fixed numbers. The other fills a
 * record with a marker byte and shows that each write stays inside its field's capacity and leaves
 * its neighbours alone.
 */
#include "frame/hostrec.hpp"

#include <gtest/gtest.h>

using namespace qwyn;

TEST(HostRec, LayoutMatchesTheHostsRecord) {
    // Each entry pairs a field's real offsetof with the offset the record requires. DataFolder
    // holds one length byte and 200 characters, so HelpFolder starts at 2 + 201 = 203.
    struct Field { std::size_t offset, expected, size; } fields[] = {
        {offsetof(THostRec, DataFolder), 2, sizeof(THostRec::DataFolder)},
        {offsetof(THostRec, HelpFolder), 203, sizeof(THostRec::HelpFolder)},
        {offsetof(THostRec, ProgVersion), 487, sizeof(THostRec::ProgVersion)},
        {offsetof(THostRec, ColorsChanged), 498, 1},
        {offsetof(THostRec, ColFormSel), 500, 31},
        {offsetof(THostRec, ColSubElementSel), 624, 31},
        {offsetof(THostRec, AutoAddLookups), 675, 1},
        {offsetof(THostRec, WebLinkShowLogon), 678, 1},
        {offsetof(THostRec, DefTaxYear), 679, 4},
        {offsetof(THostRec, LogonPassword), 683, sizeof(THostRec::LogonPassword)},
        {offsetof(THostRec, DefIESortField), 692, sizeof(THostRec::DefIESortField)},
        {offsetof(THostRec, Reserved708), 708, sizeof(THostRec::Reserved708)},
    };
    // 816 bytes in all: Reserved708 runs from 708 for 108 bytes and ends exactly at 816.
    EXPECT_EQ(sizeof(THostRec), 816u);
    for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected);
    EXPECT_EQ(sizeof(THostRec::DataFolder), 201u);
    EXPECT_EQ(sizeof(THostRec::DefIESortField), 16u);
    EXPECT_EQ(sizeof(THostRec::Reserved708), 108u);
}

TEST(HostRec, ShortStringsKeepToTheirCapacity) {
    THostRec rec;
    // Every byte becomes 0xAB, so any byte a helper skips still reads 0xAB afterwards.
    // LogonPassword's length byte reads as 171, well above its capacity of 8.
    std::memset(&rec, 0xAB, sizeof rec);
    EXPECT_EQ(GetShortString(rec.LogonPassword), std::string(8, '\xAB')) << "length byte above capacity reads as capacity";
    // Eleven characters are cut to the 8 that fit between offset 683 and DefIESortField at 692,
    // and the length byte records 8.
    SetShortString(rec.LogonPassword, "abcdefghijk");
    EXPECT_EQ(rec.LogonPassword[0], 8);
    EXPECT_EQ(GetShortString(rec.LogonPassword), "abcdefgh");
    // A shorter write changes only the length byte and the first characters. Byte 3 keeps the 'c'
    // left by the earlier write.
    SetShortString(rec.LogonPassword, "xy");
    EXPECT_EQ(GetShortString(rec.LogonPassword), "xy");
    EXPECT_EQ(rec.LogonPassword[3], 'c') << "bytes past the length stay";
    EXPECT_EQ(rec.DefIESortField[0], 0xAB) << "neighbours untouched";
    // A negative year shows that the four bytes are stored as a signed value. -2024 is 0xFFFFF818,
    // so the lowest byte, 0x18, comes first at offset 679.
    SetDefTaxYear(rec, -2024);
    EXPECT_EQ(GetDefTaxYear(rec), -2024);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&rec);
    EXPECT_EQ(bytes[679], 0x18) << "little-endian";
    // 250 characters are cut to HelpFolder's capacity of 200.
    SetShortString(rec.HelpFolder, std::string(250, 'h'));
    EXPECT_EQ(GetShortString(rec.HelpFolder).size(), 200u);
}
