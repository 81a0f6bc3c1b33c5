#pragma once
// C++ access to THostRec: layout checks and short-string helpers.

#include <qwyn/QwynDefaults.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qwyn {

static_assert(sizeof(THostRec) == 816);
static_assert(offsetof(THostRec, Reserved0) == 0);
static_assert(offsetof(THostRec, DataFolder) == 2);
static_assert(offsetof(THostRec, HelpFolder) == 203);
static_assert(offsetof(THostRec, Reserved404) == 404);
static_assert(offsetof(THostRec, ProgVersion) == 487);
static_assert(offsetof(THostRec, ColorsChanged) == 498);
static_assert(offsetof(THostRec, Reserved499) == 499);
static_assert(offsetof(THostRec, ColFormSel) == 500);
static_assert(offsetof(THostRec, ColMainSel) == 531);
static_assert(offsetof(THostRec, ColSubSel) == 562);
static_assert(offsetof(THostRec, ColElementSel) == 593);
static_assert(offsetof(THostRec, ColSubElementSel) == 624);
static_assert(offsetof(THostRec, Reserved655) == 655);
static_assert(offsetof(THostRec, AutoAddLookups) == 675);
static_assert(offsetof(THostRec, LookForUpdates) == 676);
static_assert(offsetof(THostRec, RequireLogon) == 677);
static_assert(offsetof(THostRec, WebLinkShowLogon) == 678);
static_assert(offsetof(THostRec, DefTaxYear) == 679);
static_assert(offsetof(THostRec, LogonPassword) == 683);
static_assert(offsetof(THostRec, DefIESortField) == 692);
static_assert(offsetof(THostRec, Reserved708) == 708);

// Reads a short string; a length byte above the capacity reads as the capacity.
template <std::size_t N>
std::string GetShortString(const std::uint8_t (&field)[N]) {
    constexpr std::size_t capacity = N - 1;
    std::size_t len = field[0];
    if (len > capacity) len = capacity;
    return std::string(reinterpret_cast<const char*>(field + 1), len);
}

// Writes a short string cut to its capacity; bytes after the new length are left as they were.
template <std::size_t N>
void SetShortString(std::uint8_t (&field)[N], std::string_view value) {
    constexpr std::size_t capacity = N - 1;
    const std::size_t len = value.size() < capacity ? value.size() : capacity;
    field[0] = static_cast<std::uint8_t>(len);
    std::memcpy(field + 1, value.data(), len);
}

template <std::size_t N>
constexpr std::size_t ShortStringCapacity(const std::uint8_t (&)[N]) { return N - 1; }

inline bool GetBool(std::uint8_t b) { return b != 0; }
inline void SetBool(std::uint8_t& b, bool v) { b = v ? 1 : 0; }

// DefTaxYear sits unaligned; copy it through bytes (little-endian on every target we build).
inline std::int32_t GetDefTaxYear(const THostRec& rec) {
    std::int32_t v;
    std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(&rec) + offsetof(THostRec, DefTaxYear), 4);
    return v;
}
inline void SetDefTaxYear(THostRec& rec, std::int32_t v) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(&rec) + offsetof(THostRec, DefTaxYear), &v, 4);
}

}  // namespace qwyn
