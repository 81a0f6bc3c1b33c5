// Backups as a household's private data: owner-only files at every step whatever the umask, archives
// encrypted with the traditional method or AES-256 as configured, and both restored.

#include "host/demo_data.hpp"
#include "platform/sqlite.hpp"
#include "shared/backup.hpp"
#include "shared/backup_tables.hpp"
#include "shared/config.hpp"
#include "shared/restore.hpp"
#include "support/data_dir.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <map>

namespace qwyn {
namespace {

namespace fs = std::filesystem;
using test::RunProgram;

// Used for both encryption methods and passed to unzip and 7z on their command lines.
const std::string kPassword = "Our-own 4rchive password";

// The mode is masked to the permission and special bits (07777). A failed stat gives 0, which no
// owner-only check accepts.
mode_t ModeOf(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Reads every table listed in BackupTables from its .adt file as text, keyed by table name, so two
// snapshots of a data folder can be compared as a whole.
std::map<std::string, std::string> Tables(const fs::path& dir) {
    std::map<std::string, std::string> rows;
    for (const char* t : BackupTables)
        rows[t] = test::QueryText(dir / (std::string(t) + ".adt"), std::string("SELECT * FROM \"") + t + "\"");
    return rows;
}

// The standard packer, noting the mode of every file handed to it: the backup's table copies.
class ModeRecorder final : public zip::Packer {
public:
    // Each source's mode is read before the real packer runs, because the packer may delete
    // temporary sources once it has read them.
    void Pack(const fs::path& archive, const std::vector<zip::PackEntry>& entries, const std::string& password,
              const zip::PackProgress& progress, zip::Encryption encryption) override {
        for (const auto& e : entries) modes[e.entryName] = ModeOf(e.sourceFile);
        real_->Pack(archive, entries, password, progress, encryption);
    }
    // Wraps the real job so that files added one at a time are recorded too; modes fills whichever
    // packing path RunBackup takes.
    std::unique_ptr<zip::PackJob> Start(const fs::path& archive, const std::string& password,
                                        zip::Encryption encryption) override {
        struct Job final : zip::PackJob {
            std::unique_ptr<zip::PackJob> inner;
            // A reference into the recorder's map, so a Job must not outlive the ModeRecorder that
            // made it.
            std::map<std::string, mode_t>& modes;
            Job(std::unique_ptr<zip::PackJob> i, std::map<std::string, mode_t>& m) : inner(std::move(i)), modes(m) {}
            void Add(const zip::PackEntry& e) override {
                modes[e.entryName] = ModeOf(e.sourceFile);
                inner->Add(e);
            }
            void Finish(const zip::PackProgress& p) override { inner->Finish(p); }
        };
        return std::make_unique<Job>(real_->Start(archive, password, encryption), modes);
    }
    std::map<std::string, mode_t> modes;

private:
    std::unique_ptr<zip::Packer> real_ = zip::MakePacker();
};

struct NoProgress : Progress {
    void Step(const std::string&) override {}
    void Count(std::uint64_t, std::uint64_t) override {}
};

// Sets umask 0 so that any file created without an explicit mode would be readable by everyone;
// TearDown restores the umask saved in SetUp.
class UmaskZero : public ::testing::Test {
protected:
    void SetUp() override { old_ = ::umask(0); }
    void TearDown() override { ::umask(old_); }
    mode_t old_ = 0;
    test::TempDir temp;
};

// Each method gets its own data folder and archive, named after the method's libzip constant. The
// constant is also the encryptionMethod every entry must report.
TEST_F(UmaskZero, BackupFilesAreOwnerOnlyAndEitherMethodRestores) {
    struct Case {
        ArchiveEncryption encryption;
        std::vector<std::string> toolCheck;  // a standard tool that must accept the archive
        std::uint16_t method;
    };
    const std::vector<Case> cases{
        {ArchiveEncryption::Traditional, {"unzip", "-t", "-q", "-P", kPassword}, ZIP_EM_TRAD_PKWARE},
        {ArchiveEncryption::Aes256, {"7z", "t", "-p" + kPassword}, ZIP_EM_AES_256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toolCheck[0]);
        const fs::path data = temp / ("data" + std::to_string(c.method));
        demo::CreateDemoData(data, {});
        const auto before = Tables(data);
        db::Connection conn(data);
        db::Table work, path;
        work.SetConnection(&conn);
        path.SetConnection(&conn);
        // Only the path table is given a table name; work is passed to RunBackup with just the
        // connection.
        path.SetTableName("Path.adt");

        ModeRecorder packer;
        BackupOptions o;
        o.archive = temp / ("backup" + std::to_string(c.method) + ".zip");
        o.progVersion = "3.2";
        o.password = kPassword;
        o.encryption = c.encryption;
        o.packer = &packer;
        NoProgress progress;
        RunBackup(conn, work, path, o, progress);
        path.Close();

        // The archive must be 0600 even though umask 0 would let a default file be readable by
        // anyone.
        EXPECT_EQ(ModeOf(o.archive), 0600u);
        // Every backed-up table reaches the packer exactly once, and each copy must already be
        // owner-only when it is handed over.
        ASSERT_EQ(packer.modes.size(), BackupTables.size());
        for (const auto& [name, mode] : packer.modes) EXPECT_EQ(mode, 0600u) << name;

        std::vector<std::string> check = c.toolCheck;
        check.push_back(o.archive.string());
        const auto tool = RunProgram(check);
        EXPECT_EQ(tool.status, 0) << tool.out;
        zip::Reader reader(o.archive);
        for (const auto& e : reader.Entries()) EXPECT_EQ(e.encryptionMethod, c.method) << e.name;

        // The data changes, then the archive brings it back.
        for (const char* t : BackupTables) {
            // Deleting every row changes the data, so the restore has something to bring back; the
            // ASSERT after the loop confirms the change took effect.
            sqlite::Database db(data / (std::string(t) + ".adt"), SQLITE_OPEN_READWRITE);
            db.Exec(std::string("DELETE FROM \"") + t + "\"");
        }
        ASSERT_NE(Tables(data), before);
        {
            // The session lives only in this block. Extract must come before FirstMissingTable,
            // and Replace runs only once no table is reported missing.
            RestoreSession session(conn, kPassword);
            session.Extract(o.archive, progress);
            ASSERT_EQ(session.FirstMissingTable(), std::nullopt);
            session.Replace(progress);
        }
        EXPECT_EQ(Tables(data), before);
    }
}

// The configuration's choice reaches the archive through the command line, and its verify and
// restore read the result.
TEST_F(UmaskZero, QwynctlBacksUpWithAesWhenConfiguredAndRestores) {
    const fs::path config = temp / "qwyn.conf";
    // ArchivePassword and Encryption=aes256 in [Backup] are the only settings that select the
    // method; the command line passes no encryption option.
    test::WriteFile(config, "[Backup]\nArchivePassword=" + kPassword + "\nEncryption=aes256\n");
    // Its owner's alone, as the command line requires of a file holding the password.
    ::chmod(config.c_str(), 0600);
    const char* old = std::getenv("QWYN_CONFIG");
    const std::string saved = old ? old : "";
    ::setenv("QWYN_CONFIG", config.c_str(), 1);

    const fs::path data = temp / "data";
    demo::CreateDemoData(data, {});
    const fs::path archive = temp / "aes.zip";
    // The backup runs as a separate process, so the setting can reach it only through QWYN_CONFIG.
    const auto backup = RunProgram({QWYNCTL, "backup", data.string(), archive.string(), "--prog-version", "3.2"});
    EXPECT_EQ(backup.status, 0) << backup.out;
    EXPECT_EQ(ModeOf(archive), 0600u);
    const auto t7z = RunProgram({"7z", "t", "-p" + kPassword, archive.string()});
    EXPECT_EQ(t7z.status, 0) << t7z.out;
    // The 7z -slt listing prints one "Method = ..." line per entry, which shows AES-256 was used.
    EXPECT_NE(RunProgram({"7z", "l", "-slt", archive.string()}).out.find("Method = AES-256"), std::string::npos);
    const auto verify = RunProgram({QWYNCTL, "verify", archive.string(), "--prog-version", "3.2"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    const auto restore =
        RunProgram({QWYNCTL, "restore", data.string(), archive.string(), "--prog-version", "3.2", "--yes"});
    EXPECT_EQ(restore.status, 0) << restore.out;

    // Puts QWYN_CONFIG back, or removes it, so later tests see their original environment.
    if (old)
        ::setenv("QWYN_CONFIG", saved.c_str(), 1);
    else
        ::unsetenv("QWYN_CONFIG");
}

}  // namespace
}  // namespace qwyn
