// qwynctl: the command line beside the demo host. No Qt: it runs where no desktop is.

#include "host/demo_data.hpp"
#include "platform/cp1252.hpp"
#include "platform/db.hpp"
#include "platform/zip.hpp"
#include "shared/archive_check.hpp"
#include "shared/backup.hpp"
#include "shared/config.hpp"
#include "shared/datetime.hpp"
#include "shared/settings.hpp"

#include <stdlib.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 2;

int Usage(const char* why = nullptr) {
    if (why) std::cerr << "qwynctl: " << why << "\n";
    std::cerr << "usage:\n"
                 "  qwynctl demo-data DIR [--detail-rows N] [--color-rows N]\n"
                 "      make a demo data directory holding the twelve tables\n"
                 "  qwynctl settings DIR\n"
                 "      print the library's settings rows of the data directory\n"
                 "  qwynctl backup DIR ARCHIVE --prog-version V\n"
                 "      back up the twelve tables of DIR into the archive ARCHIVE\n"
                 "  qwynctl verify ARCHIVE [--prog-version V]\n"
                 "      read every entry of an archive and tell whether a restore would accept it\n";
    return kUsage;
}

bool ParseCount(const std::string& text, std::size_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
    out = std::stoull(text);
    return true;
}

// A date-time as "YYYY-MM-DD hh:mm:ss"; empty for no date.
std::string FormatRunDate(double value) {
    if (!(value > 0)) return "";
    const qwyn::DateTimeParts p = qwyn::DecodeDateTime(value);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", p.year, p.month % 100, p.day % 100, p.hour % 100,
                  p.minute % 100, p.second % 100);
    return buf;
}

int DemoData(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("demo-data needs a directory");
    qwyn::demo::DemoOptions opt;
    std::string dir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--detail-rows" || a == "--color-rows") {
            if (i + 1 >= args.size() || !ParseCount(args[i + 1], a == "--detail-rows" ? opt.detailRows : opt.colorRows))
                return Usage((a + " needs a whole number").c_str());
            ++i;
        } else if (a.rfind("--", 0) == 0 || !dir.empty()) {
            return Usage(("unexpected argument " + a).c_str());
        } else {
            dir = a;
        }
    }
    if (dir.empty()) return Usage("demo-data needs a directory");
    try {
        qwyn::demo::CreateDemoData(dir, opt);
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << e.what() << "\n";
        return 1;
    }
    std::cout << "Demo data made in " << dir << "\n";
    return 0;
}

int Settings(const std::vector<std::string>& args) {
    if (args.size() != 1) return Usage("settings needs exactly one directory");
    try {
        qwyn::db::Connection conn(args[0]);
        qwyn::db::Table path;
        path.SetConnection(&conn);
        path.SetTableName("Path.adt");
        path.SetIndexFieldNames("Path_UserID;Path_ReportLink");
        path.Open();
        std::printf("%-20s %-30s %-30s %s\n", "KEY", "VALUE", "FILE NAME", "RUN DATE");
        for (path.First(); !path.Eof(); path.Next()) {
            if (path.FieldByName("Path_UserID").AsString() != qwyn::kSysUser) continue;
            const std::string key = path.FieldByName("Path_ReportLink").AsString();
            std::string fileName = path.FieldByName("Path_FileName").AsString();
            // The stored password is never shown, scrambled or not.
            if (key == "REQUIRE_LOGON") fileName = fileName.empty() ? "(no password)" : "(password set)";
            std::printf("%-20s %-30s %-30s %s\n", qwyn::cp1252::ToUtf8(key).c_str(),
                        qwyn::cp1252::ToUtf8(path.FieldByName("Path_Path").AsString()).c_str(), qwyn::cp1252::ToUtf8(fileName).c_str(),
                        FormatRunDate(path.FieldByName("Path_RunDate").AsFloat()).c_str());
        }
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Positional arguments and "--prog-version V"; false for anything else.
bool ParseArchiveArgs(const std::vector<std::string>& args, std::vector<std::string>& positional,
                      std::optional<std::string>& version) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--prog-version") {
            if (i + 1 >= args.size() || version) return false;
            version = args[++i];
        } else if (args[i].rfind("--", 0) == 0) {
            return false;
        } else {
            positional.push_back(args[i]);
        }
    }
    return true;
}

int Backup(const std::vector<std::string>& args) {
    std::vector<std::string> pos;
    std::optional<std::string> version;
    if (!ParseArchiveArgs(args, pos, version) || pos.size() != 2 || !version)
        return Usage("backup needs DIR ARCHIVE --prog-version V");
    try {
        qwyn::db::Connection conn(pos[0]);
        qwyn::db::Table work;
        qwyn::db::Table path;
        work.SetConnection(&conn);
        path.SetConnection(&conn);
        path.SetTableName("Path.adt");
        qwyn::BackupOptions options;
        options.archive = pos[1];
        options.progVersion = *version;
        options.password = qwyn::Config::Load().ArchivePassword();
        qwyn::StreamProgress progress(stderr);
        qwyn::RunBackup(conn, work, path, options, progress);
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << e.what() << "\n";
        return 1;
    }
    std::cout << qwyn::BackupDoneMessage(pos[1]) << "\n";
    return 0;
}

int Verify(const std::vector<std::string>& args) {
    std::vector<std::string> pos;
    std::optional<std::string> version;
    if (!ParseArchiveArgs(args, pos, version) || pos.size() != 1) return Usage("verify needs ARCHIVE");
    qwyn::ArchiveReport report;
    try {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qwynctl-verify-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder can be made");
        struct Scratch {
            std::filesystem::path dir;
            ~Scratch() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } scratch{tmpl};
        report = qwyn::CheckArchive(pos[0], qwyn::Config::Load().ArchivePassword(), scratch.dir);
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << e.what() << "\n";
        return 1;
    }
    const auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& t : v) out += (out.empty() ? "" : " ") + t;
        return out.empty() ? std::string("(none)") : out;
    };
    std::cout << "prefix:  " << qwyn::cp1252::ToUtf8(report.names.prefix) << "\n"
              << "version: " << qwyn::cp1252::ToUtf8(report.names.version) << "\n"
              << "found:   " << list(report.found) << "\n"
              << "missing: " << list(report.missing) << "\n";
    for (const auto& p : report.problems) std::cout << "problem: " << qwyn::cp1252::ToUtf8(p) << "\n";
    bool good = report.missing.empty() && !report.names.version.empty();
    if (report.names.version.empty()) std::cerr << "qwynctl: the archive contains no version\n";
    if (version && report.names.version != *version) {
        std::cerr << "qwynctl: the archive was made by version " << qwyn::cp1252::ToUtf8(report.names.version)
                  << ", not " << *version << "\n";
        good = false;
    }
    if (!report.missing.empty()) std::cerr << "qwynctl: tables missing from the archive\n";
    std::cout << (good ? "The archive can be restored." : "The archive cannot be restored.") << "\n";
    return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Dates follow the user's locale.
    std::setlocale(LC_TIME, "");
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "demo-data") return DemoData(args);
    if (command == "settings") return Settings(args);
    if (command == "backup") return Backup(args);
    if (command == "verify") return Verify(args);
    if (command == "--help" || command == "-h" || command == "help") {
        Usage();
        return 0;
    }
    return Usage(("unknown command " + command).c_str());
}
