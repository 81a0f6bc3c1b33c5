/*
 * Unpacks a backup ZIP's table copies into a folder and checks whether each could replace a live
 * table. Every entry is validated and the free space is measured before anything is written. Then
 * only the entries matching prefix + table + ".adt" are extracted; the outcome of each is kept as
 * a copy or as a failure with its status. PrepareTable takes one copy through the companion,
 * schema and record checks, and can build the new table file. CheckArchive runs all of this in a
 * scratch folder, which it empties on exit, and gathers the results into a report.
 */
#include "shared/archive_check.hpp"

#include "platform/ascii.hpp"
#include "platform/zip.hpp"
#include "shared/backup_tables.hpp"

#include <sys/statvfs.h>

#include <limits>
#include <new>
#include <set>
#include <system_error>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

// Free space where dir is (or will be made: its nearest existing folder).
std::uint64_t FreeBytes(fs::path dir) {
    std::error_code ec;
    while (!dir.empty() && !fs::exists(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir) dir = dir.parent_path();
    struct statvfs st {};
    // A failed statvfs reports 0 bytes free. The caller's need is always at least 1 MiB, so this
    // refuses the archive.
    if (::statvfs(dir.c_str(), &st) != 0) return 0;
    const std::uint64_t blocks = st.f_bavail, size = st.f_frsize;
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize. Their product
    // saturates at the maximum instead of wrapping.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::numeric_limits<std::uint64_t>::max();
    return blocks * size;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    // Clamps instead of wrapping, for example max - 1 plus 5 gives max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Runs work; any failure but a RestoreError (or a lack of memory) becomes the restore's own message,
// such as a file that cannot be read or written while unpacking.
template <class Work>
void AsRestoreError(Work&& work) {
    try {
        work();
    } catch (const RestoreError&) {
        // A RestoreError already carries the user's message, and a lack of memory must not be
        // reported as one.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw RestoreError(e.what());
    }
}

// A write-ahead log's header alone holds no change.
constexpr std::uint64_t kWalHeaderBytes = 32;

}  // namespace

std::string Megabytes(std::uint64_t bytes) {
    // Rounds up to whole mebibytes: 1 byte gives 1, 1048576 gives 1, 1048577 gives 2, and 0 gives
    // "0 MB".
    const std::uint64_t mb = (bytes >> 20) + ((bytes & ((1u << 20) - 1)) != 0 ? 1 : 0);
    return std::to_string(mb) + " MB";
}

std::optional<std::string> EntryProblem(const zip::Entry& e) {
    const auto bare = zip::BareEntryName(e.name);
    // The name must come back from BareEntryName unchanged. Anything it strips or rejects makes
    // the entry unusable.
    if (!bare || *bare != e.name) return "has a path or an unusable name";
    if (e.symlink || e.directory) return "is not a plain file";
    return std::nullopt;
}

ArchiveNames ReadArchiveNames(const std::vector<std::string>& names) {
    ArchiveNames out;
    for (const std::string& stored : names) {
        // A rejected name becomes empty, holds no underscore, and is skipped.
        const std::string n = zip::BareEntryName(stored).value_or(std::string());
        const auto first = n.find('_');
        if (first == std::string::npos) continue;
        // For "X_1.0_Detail.adt" the prefix is "X_1.0_" and the version "1.0". For "X_Detail.adt"
        // the prefix is "X_" and the version stays empty.
        out.prefix = n.substr(0, first + 1);
        const std::string rest = n.substr(first + 1);
        const auto second = rest.find('_');
        if (second != std::string::npos) {
            out.prefix += rest.substr(0, second + 1);
            out.version = rest.substr(0, second);
        }
        // Only the first name with an underscore decides, even when later names differ.
        break;
    }
    return out;
}

UnpackedArchive::UnpackedArchive(const fs::path& archive, const std::string& password, const fs::path& folder,
                                 const std::string& room, Progress& progress,
                                 const std::function<void(const std::string&)>& onName,
                                 const platform::HeldFolder* held)
    : folder_(folder) {
    AsRestoreError([&] {
        zip::Reader reader(archive);
        std::vector<std::string> all;
        for (const zip::Entry& e : reader.Entries()) all.push_back(e.name);
        names_ = ReadArchiveNames(all);

        // Everything is checked before anything is written.
        std::set<std::string> seen;
        std::map<std::string, const zip::Entry*> tableEntries;  // table -> its entry
        std::uint64_t total = 0;
        for (const zip::Entry& e : reader.Entries()) {
            const std::string invalid = "The backup ZIP file is not valid: the entry \"" + e.name + "\" ";
            // One bad entry refuses the whole archive, even an entry that is no table copy.
            if (const auto problem = EntryProblem(e)) throw RestoreError(invalid + *problem + ".");
            // Names that differ in letter case only would be one file where the archive came from.
            const std::string lower = ascii::Lower(e.name);
            // "a.adt" and "A.ADT" collide, so no table can match two entries.
            if (!seen.insert(lower).second) throw RestoreError(invalid + "appears twice.");
            // Without a prefix no entry matches a table, so nothing is unpacked and every table
            // counts as missing.
            if (names_.prefix.empty()) continue;
            for (const char* t : BackupTables) {
                const std::string copy = ascii::Lower(names_.prefix + t + ".adt");
                if (lower == copy) {
                    tableEntries[t] = &e;
                    // The total counts only the declared sizes of table copies. Companions are
                    // never extracted.
                    total = SaturatingAdd(total, e.size);
                } else if (lower == copy + "-wal" || lower == copy + "-journal") {
                    // Companions keep only their declared size, which CompanionProblem reads
                    // later.
                    companions_[lower] = e.size;
                }
            }
        }
        // Room for the copies, and for new files built from those whose definition differs.
        const std::uint64_t need = SaturatingAdd(total, SaturatingAdd(total / 8, 1u << 20));
        const std::uint64_t free = FreeBytes(folder);
        if (need > free)
            throw RestoreError("The backup ZIP file needs " + Megabytes(need) + " to unpack, but " + room + " has only " +
                               Megabytes(free) + " free.");

        fs::create_directories(folder);
        std::uint64_t done = 0;
        bool anyOpened = false, anyWrongPassword = false;
        for (const zip::Entry& e : reader.Entries()) {
            // onName sees every entry, including those that are not unpacked.
            if (onName) onName(e.name);
            std::string table;
            for (const auto& [t, entry] : tableEntries)
                if (entry == &e) table = t;
            // Entries that matched no table are skipped here.
            if (table.empty()) continue;
            const fs::path target = folder / e.name;
            // Progress within an entry is reported as the bytes already done plus this entry's
            // bytes, against the same total.
            const auto counted = [&](std::uint64_t n, std::uint64_t) { progress.Count(done + n, total); };
            // With a held folder the entry is written by name relative to it. The copy is still
            // recorded as folder / name.
            const zip::ExtractStatus status = held ? reader.Extract(e.index, *held, e.name, password, e.size, counted)
                                                   : reader.Extract(e.index, target, password, e.size, counted);
            // Advances by the declared size whether or not the extraction succeeded, so the count
            // reaches the total.
            done = SaturatingAdd(done, e.size);
            progress.Count(done, total);
            if (status == zip::ExtractStatus::Extracted) {
                copies_[table] = target;
                anyOpened = true;
            } else {
                if (status == zip::ExtractStatus::WrongPassword) anyWrongPassword = true;
                failed_[table] = {e.name, status};
            }
        }
        // A wrong password is reported for the archive only when no table entry opened at all.
        wrongPassword_ = anyWrongPassword && !anyOpened;
        for (auto& [table, failure] : failed_) {
            // The traditional cipher cannot tell a damaged entry from a wrong password; when the
            // password opened other entries, it is the right one.
            if (failure.second == zip::ExtractStatus::WrongPassword && anyOpened) failure.second = zip::ExtractStatus::Damaged;
            problems_.push_back("the entry \"" + failure.first + "\" " + std::string(zip::Describe(failure.second)));
        }
    });
}

std::optional<std::string> UnpackedArchive::TableProblem(const std::string& table) const {
    // A copy means no problem. With neither a copy nor a failure recorded, the archive had no
    // entry for the table.
    if (copies_.count(table)) return std::nullopt;
    const auto failed = failed_.find(table);
    if (failed == failed_.end()) return "Missing the \"" + table + "\" file.";
    return "The table \"" + table + "\" in the backup ZIP file cannot be used: the entry \"" + failed->second.first + "\" " +
           std::string(zip::Describe(failed->second.second)) + ".";
}

std::optional<std::string> UnpackedArchive::FirstTableProblem() const {
    for (const char* t : BackupTables)
        if (auto problem = TableProblem(t)) return problem;
    return std::nullopt;
}

std::optional<std::string> UnpackedArchive::FirstMissingTable() const {
    for (const char* t : BackupTables)
        if (!copies_.count(t)) return std::string(t);
    return std::nullopt;
}

fs::path UnpackedArchive::Copy(const std::string& table) const {
    const auto it = copies_.find(table);
    // An empty path is how callers test for a missing copy.
    return it == copies_.end() ? fs::path() : it->second;
}

std::string UnpackedArchive::InnerName(const std::string& table) const {
    std::string inner = names_.prefix + table;
    try {
        // Tries prefix + table first, for example "X_1.0_Detail". If its schema cannot be read
        // under that name, it falls back to "Detail".
        db::ReadTableSchema(Copy(table), inner);
    } catch (const std::exception&) {
        inner = table;
    }
    return inner;
}

std::optional<std::string> UnpackedArchive::CompanionProblem(const std::string& table) const {
    const std::string copy = ascii::Lower(names_.prefix + table + ".adt");
    // A log no larger than its 32-byte header passes. A rollback journal of any nonzero size
    // refuses the copy.
    if (const auto it = companions_.find(copy + "-wal"); it != companions_.end() && it->second > kWalHeaderBytes)
        return std::string("it comes with a write-ahead log whose changes are not in the table file");
    if (const auto it = companions_.find(copy + "-journal"); it != companions_.end() && it->second > 0)
        return std::string("it comes with a rollback journal: it was copied in the middle of a change");
    return std::nullopt;
}

void PrepareTable(const UnpackedArchive& unpacked, const std::string& t, const fs::path& liveFile, const fs::path& fresh,
                  bool build) {
    const fs::path source = unpacked.Copy(t);
    const auto refuse = [&](const std::string& why) {
        return RestoreError("The table \"" + t + "\" in the backup ZIP file cannot be used: " + why + ".");
    };
    // TableProblem names the cause. The fallback text covers an empty result.
    if (source.empty()) throw RestoreError(unpacked.TableProblem(t).value_or("Missing the \"" + t + "\" file."));
    // Companions are checked before any schema is read.
    if (const auto problem = unpacked.CompanionProblem(t)) throw refuse(*problem);
    AsRestoreError([&] {
        const std::string inner = unpacked.InnerName(t);
        // Without a live file the copy is compared with its own definition, so only the checks
        // CheckTableSchema makes besides the definition can fail.
        const db::TableSchema want = liveFile.empty() ? db::ReadTableSchema(source, inner) : db::ReadTableSchema(liveFile, t);
        const db::SchemaCheck check = db::CheckTableSchema(source, inner, want);
        switch (check.verdict) {
            case db::SchemaVerdict::Matches:
                // When nothing is to be built, a matching copy needs no more work.
                if (!build) return;
                // The unpacked file itself serves: no second copy of the data.
                if (inner != t) db::RenameTable(source, inner, t);
                // The unpacked copy is consumed here: after this move, Copy(t) names a file that
                // no longer exists.
                fs::rename(source, fresh);
                return;
            case db::SchemaVerdict::OtherDefinition:
                // With no live definition to fill, the copy is accepted as it stands.
                if (liveFile.empty()) return;
                // Filled by field name into a file defined as the live table; verify builds it too,
                // so that a record the live definition refuses is found there as well.
                db::CreateTableLike(liveFile, t, fresh, t);
                try {
                    db::CopyRecords(source, inner, fresh, t);
                } catch (...) {
                    std::error_code ec;
                    fs::remove(fresh, ec);
                    throw;
                }
                // When nothing is to be built, the file served only to find records the live
                // definition refuses, and is removed.
                if (!build) {
                    std::error_code ec;
                    fs::remove(fresh, ec);
                }
                return;
            default:
                // Any other verdict refuses the table with the check's own reason.
                throw refuse(check.reason);
        }
    });
}

ArchiveReport CheckArchive(const fs::path& archive, const std::string& password, const fs::path& scratch,
                           const db::Connection* live, Progress* progress, bool preview) {
    struct Emptied {
        fs::path dir;
        // Empties the contents of scratch but keeps the folder itself. This also runs when
        // UnpackedArchive throws.
        ~Emptied() {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
        }
    } emptied{scratch};
    NullProgress none;
    Progress& shown = progress ? *progress : none;
    // No held folder and no onName callback here: the copies go to scratch/unpacked.
    const UnpackedArchive unpacked(archive, password, scratch / "unpacked", "the folder " + scratch.string(), shown);
    ArchiveReport report;
    report.names = unpacked.Names();
    report.wrongPassword = unpacked.WrongPassword();
    report.problems = unpacked.Problems();
    std::error_code ec;
    // An error here is ignored. A later CreateTableLike into this folder would fail and be
    // reported for its table.
    fs::create_directories(scratch / "new", ec);
    for (const char* table : BackupTables) {
        const std::string t = table;
        if (unpacked.Copy(t).empty()) {
            // Present but not unpacked (damaged, say) is not missing.
            if (unpacked.HasEntry(t)) report.unusable.push_back(t);
            else report.missing.push_back(t);
            continue;
        }
        shown.Step("Checking " + t + " ...");
        try {
            const fs::path liveFile = live ? live->TableFile(t) : fs::path();
            // A missing live file makes only this table unusable, not the whole archive.
            if (live && !fs::is_regular_file(liveFile, ec))
                throw RestoreError("Table " + liveFile.filename().string() + " cannot be opened: the file " +
                                   liveFile.string() + " does not exist");
            // build is false, so nothing made here is kept beyond the scratch folder.
            PrepareTable(unpacked, t, liveFile, scratch / "new" / (t + ".adt"), false);
            report.found.push_back(t);
        } catch (const RestoreError& e) {
            report.unusable.push_back(t);
            report.problems.push_back(e.what());
        }
    }
    // The comparison runs only with live tables given and every table usable.
    if (preview && live && report.missing.empty() && report.unusable.empty()) {
        shown.Step("Comparing with your data ...");
        report.preview = PreviewRestore(*live, unpacked);
    }
    return report;
}

}  // namespace qwyn
