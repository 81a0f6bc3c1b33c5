#pragma once
// A temporary data directory with table files, removed when the test ends.

#include "platform/sqlite.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace qwyn::test {

class TempDataDir {
public:
    TempDataDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qwyn-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDataDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Runs SQL on the table file <name>.adt (created when missing).
    void Sql(const std::string& file, const std::string& sql) const {
        qwyn::sqlite::Database db(path_ / file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.Exec(sql);
    }
    // The host's Path table, empty.
    void MakePathTable() const {
        Sql("Path.adt",
            "CREATE TABLE Path (Path_UserID TEXT, Path_ReportLink TEXT, Path_Path TEXT, Path_FileName TEXT,"
            " Path_RunDate REAL, Path_Note TEXT)");
    }

private:
    std::filesystem::path path_;
};

// Output of a command line (fixed test commands only), for checks with sqlite3, unzip and friends.
inline std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace qwyn::test
