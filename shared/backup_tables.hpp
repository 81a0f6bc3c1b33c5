#pragma once
// The twelve data tables that a backup copies and a restore replaces, in that order.
// Each is the file <Name>.adt in the data directory.

#include <array>

namespace qwyn {

inline constexpr std::array<const char*, 12> BackupTables = {
    "AutoPmt", "Cat", "CatLook", "Chart", "Colors", "Company",
    "Custom", "DebtSvc", "Detail", "LookHowPd", "Path", "Report",
};

}  // namespace qwyn
