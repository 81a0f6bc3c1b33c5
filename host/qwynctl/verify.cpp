// qwynctl verify ARCHIVE [--prog-version V]

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"
#include "platform/cp1252.hpp"
#include "platform/zip.hpp"
#include "shared/archive_check.hpp"
#include "shared/backup_tables.hpp"

#include <stdlib.h>

#include <filesystem>

namespace qwynctl {

namespace fs = std::filesystem;

namespace {

// A private folder in the temporary directory, removed with what it holds.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "qwynctl-verify-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder can be made");
        dir_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& Dir() const { return dir_; }

private:
    fs::path dir_;
};

}  // namespace

bool RefusedForPassword(const std::string& archive, const std::string& password) {
    const qwyn::zip::Reader reader(archive);
    std::vector<std::string> names;
    for (const qwyn::zip::Entry& e : reader.Entries()) names.push_back(e.name);
    const qwyn::ArchiveNames an = qwyn::ReadArchiveNames(names);
    if (an.prefix.empty()) return false;
    Scratch scratch;
    bool any = false;
    for (const qwyn::zip::Entry& e : reader.Entries()) {
        bool table = false;
        for (const char* t : qwyn::BackupTables) table = table || e.name == an.prefix + t + ".adt";
        if (!table || qwyn::EntryProblem(e)) continue;
        // A wrong password is mostly told at the entry's start, so this rarely reads far.
        const fs::path target = scratch.Dir() / "entry";
        std::error_code ec;
        fs::remove(target, ec);
        if (reader.Extract(e.index, target, password, std::uint64_t(1) << 40) != qwyn::zip::ExtractStatus::WrongPassword)
            return false;
        any = true;
    }
    return any;
}

bool VerifyArchive(const std::string& archive, const std::string& password, const std::string* version) {
    qwyn::ArchiveReport report;
    {
        Scratch scratch;
        report = qwyn::CheckArchive(archive, password, scratch.Dir());
    }
    ThrowIfInterrupted();
    const auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& t : v) out += (out.empty() ? "" : " ") + t;
        return out.empty() ? std::string("(none)") : out;
    };
    Say("prefix:  " + qwyn::cp1252::ToUtf8(report.names.prefix));
    Say("version: " + qwyn::cp1252::ToUtf8(report.names.version));
    Say("found:   " + list(report.found));
    Say("missing: " + list(report.missing));
    for (const auto& p : report.problems) Say("problem: " + qwyn::cp1252::ToUtf8(p));
    bool good = report.missing.empty() && !report.names.version.empty();
    if (report.found.empty() && RefusedForPassword(archive, password)) {
        Error(kWrongPassword);
        good = false;
    } else {
        if (report.names.version.empty()) Error("the archive contains no version");
        if (!report.missing.empty()) Error("tables missing from the archive");
    }
    if (version && report.names.version != *version) {
        if (!report.names.version.empty())
            Error("the archive was made by version " + qwyn::cp1252::ToUtf8(report.names.version) + ", not " + *version);
        good = false;
    }
    Say(good ? "The archive can be restored." : "The archive cannot be restored.");
    return good;
}

int VerifyCommand(const Args& args) {
    const Arguments a = Parse("verify", args, {{"prog-version", true}});
    if (a.help) return PrintCommandHelp("verify"), kDone;
    if (a.positional.size() != 1) throw UsageError("verify needs one ARCHIVE");
    const auto version = a.Value("prog-version");
    try {
        const std::string password = LoadConfig().ArchivePassword();
        return VerifyArchive(a.positional[0], password, version ? &*version : nullptr) ? kDone : kFailed;
    } catch (const std::exception& e) {
        return FailureCode(e);
    }
}

}  // namespace qwynctl
