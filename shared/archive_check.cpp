#include "shared/archive_check.hpp"

#include "platform/zip.hpp"
#include "shared/backup_tables.hpp"

#include <set>
#include <system_error>

namespace qwyn {

namespace fs = std::filesystem;

std::optional<std::string> EntryProblem(const zip::Entry& e) {
    const auto bare = zip::BareEntryName(e.name);
    if (!bare || *bare != e.name) return "has a path or an unusable name";
    if (e.symlink || e.directory) return "is not a plain file";
    return std::nullopt;
}

ArchiveNames ReadArchiveNames(const std::vector<std::string>& names) {
    ArchiveNames out;
    for (const std::string& stored : names) {
        const std::string n = zip::BareEntryName(stored).value_or(std::string());
        const auto first = n.find('_');
        if (first == std::string::npos) continue;
        out.prefix = n.substr(0, first + 1);
        const std::string rest = n.substr(first + 1);
        const auto second = rest.find('_');
        if (second != std::string::npos) {
            out.prefix += rest.substr(0, second + 1);
            out.version = rest.substr(0, second);
        }
        break;
    }
    return out;
}

ArchiveReport CheckArchive(const fs::path& archive, const std::string& password, const fs::path& scratch) {
    zip::Reader reader(archive);
    ArchiveReport report;
    std::vector<std::string> names;
    for (const zip::Entry& e : reader.Entries()) names.push_back(e.name);
    report.names = ReadArchiveNames(names);

    std::set<std::string> intact;
    std::set<std::string> seen;
    for (const zip::Entry& e : reader.Entries()) {
        if (const auto problem = EntryProblem(e)) {
            report.problems.push_back("the entry \"" + e.name + "\" " + *problem);
            continue;
        }
        if (!seen.insert(e.name).second) {
            report.problems.push_back("the entry \"" + e.name + "\" appears twice");
            intact.erase(e.name);
            continue;
        }
        const fs::path target = scratch / e.name;
        std::error_code ec;
        fs::remove(target, ec);
        // Read through to check the data; the bound only keeps a hostile entry from filling the disk.
        const zip::ExtractStatus status = reader.Extract(e.index, target, password, std::uint64_t(1) << 40);
        fs::remove(target, ec);
        if (status == zip::ExtractStatus::Extracted)
            intact.insert(e.name);
        else
            report.problems.push_back("the entry \"" + e.name + "\" " + std::string(zip::Describe(status)));
    }
    for (const char* table : BackupTables) {
        if (!report.names.prefix.empty() && intact.count(report.names.prefix + table + ".adt"))
            report.found.push_back(table);
        else
            report.missing.push_back(table);
    }
    return report;
}

}  // namespace qwyn
