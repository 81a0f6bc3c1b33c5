// Qwy02Connect run for real: copied beside an ini file, with a registry file of its own.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

extern char** environ;

namespace {

using qwyn::test::ReadFile;
using qwyn::test::TempDir;
using qwyn::test::WriteFile;
namespace fs = std::filesystem;

const std::string kHeader =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\r\n";
const std::string kOtherValue = "\"Version\"=dword:00000003\r\n";
const std::string kIni = "; written by the installer\r\n[Connect]\r\nDataDir=C:\\old\r\nServer=local\r\n";

std::string IniWith(const std::string& dataDir) {
    return "; written by the installer\r\n[Connect]\r\nDataDir=" + dataDir + "\r\nServer=local\r\n";
}

std::string RegistryWith(const std::string& iniTemp) {
    return kHeader + "\"IniTemp\"=\"" + iniTemp + "\"\r\n" + kOtherValue;
}

struct Outcome {
    int status;
    std::string errors;
};

class ConnectProgram : public ::testing::Test {
protected:
    ConnectProgram() { Install(dir_.Path() / "app"); }

    void Install(const fs::path& folder) {
        fs::create_directories(folder);
        program_ = folder / "Qwy02Connect";
        fs::copy_file(QWYN_CONNECT_EXE, program_, fs::copy_options::overwrite_existing);
    }
    fs::path Folder() const { return program_.parent_path(); }
    fs::path Ini() const { return Folder() / "QWYNConnect.ini"; }

    // No display and no dialogs, whatever the test's own environment has.
    Outcome Run(const std::map<std::string, std::string>& extra = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" &&
                name != "QWYN_REGISTRY" && name != "QWYN_NO_DIALOGS")
                env.push_back(entry);
        }
        env.push_back("QWYN_REGISTRY=" + registry_.string());
        env.push_back("QWYN_NO_DIALOGS=1");
        for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const fs::path errFile = dir_.Path() / "stderr.txt";
        std::string exe = program_.string();
        char* argv[] = {exe.data(), nullptr};

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::dup2(fd, 1);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(errFile)};
    }

    TempDir dir_;
    fs::path program_;
    fs::path registry_ = dir_.Path() / "registry.reg";
    fs::path data_ = dir_.Path() / "data";
};

TEST_F(ConnectProgram, RecordsTheInstallersDirectoryAndConsumesTheValue) {
    fs::create_directory(data_);
    WriteFile(Ini(), kIni);
    WriteFile(registry_, RegistryWith(data_.string()));
    const Outcome first = Run();
    EXPECT_EQ(first.status, 0) << first.errors;
    EXPECT_EQ(ReadFile(Ini()), IniWith(data_.string()));
    EXPECT_EQ(ReadFile(registry_), kHeader + kOtherValue);

    // The value is gone: a second run records the program folder.
    const Outcome second = Run();
    EXPECT_EQ(second.status, 0) << second.errors;
    EXPECT_EQ(ReadFile(Ini()), IniWith(Folder().string()));
    EXPECT_EQ(ReadFile(registry_), kHeader + kOtherValue);
}

TEST_F(ConnectProgram, FallsBackToTheProgramFolder) {
    fs::create_directory(data_);
    WriteFile(data_ / "file", "x");
    struct Case {
        const char* what;
        std::string registry;  // empty: no registry file
        std::string registryAfter;
    } cases[] = {
        {"no value", kHeader + kOtherValue, kHeader + kOtherValue},
        {"directory that does not exist", RegistryWith((dir_.Path() / "gone").string()), kHeader + kOtherValue},
        {"a file, not a directory", RegistryWith((data_ / "file").string()), kHeader + kOtherValue},
        {"relative path", RegistryWith("data"), kHeader + kOtherValue},
        {"other key only", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\BrixelInc]\n\"IniTemp\"=\"" +
                               data_.string() + "\"\n",
         ""},
        {"no registry file", "", ""},
    };
    for (const auto& c : cases) {
        fs::remove(registry_);
        if (!c.registry.empty()) WriteFile(registry_, c.registry);
        WriteFile(Ini(), kIni);
        const Outcome out = Run();
        EXPECT_EQ(out.status, 0) << c.what << ": " << out.errors;
        EXPECT_EQ(ReadFile(Ini()), IniWith(Folder().string())) << c.what;
        if (!c.registryAfter.empty()) {
            EXPECT_EQ(ReadFile(registry_), c.registryAfter) << c.what;
        }
        if (c.registry.empty()) {
            EXPECT_FALSE(fs::exists(registry_)) << c.what;
        }
    }
}

TEST_F(ConnectProgram, WithoutAnIniFileCreatesNothingButStillConsumesTheValue) {
    fs::create_directory(data_);
    WriteFile(registry_, RegistryWith(data_.string()));
    const Outcome out = Run();
    EXPECT_EQ(out.status, 0) << out.errors;
    EXPECT_FALSE(fs::exists(Ini()));
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadFile(registry_), kHeader + kOtherValue);
}

TEST_F(ConnectProgram, ProgramFolderIsCutTo200Characters) {
    // The cut folder is a real directory; the program sits in a sibling whose name runs on.
    const std::string base = dir_.Path().string() + "/";
    ASSERT_LT(base.size(), 60u);
    const fs::path cut = base + std::string(200 - base.size(), 'd');
    ASSERT_EQ(cut.string().size(), 200u);
    fs::create_directory(cut);
    Install(cut.string() + "ee");
    WriteFile(cut / "QWYNConnect.ini", kIni);
    WriteFile(registry_, kHeader);
    const Outcome out = Run();
    EXPECT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(ReadFile(cut / "QWYNConnect.ini"), IniWith(cut.string()));
    EXPECT_FALSE(fs::exists(Ini()));
}

TEST_F(ConnectProgram, FailureIsReportedWithNonZeroExitAndChangesNothing) {
    fs::create_directory(data_);
    const std::string good = RegistryWith(data_.string());
    struct Case {
        const char* what;
        std::string registry;
        bool iniWritable;
        bool iniIsDirectory;
        std::string message;
    } cases[] = {
        {"value of another type", kHeader + "\"IniTemp\"=dword:00000001\r\n", true, false, "Invalid data type for 'IniTemp'"},
        {"malformed registry file", kHeader + "\"IniTemp\"=\"" + data_.string() + "\r\n", true, false,
         registry_.string() + ", line 4:"},
        {"write-protected ini file", good, false, false, "write-protected"},
        {"ini file is a directory", good, true, true, "directory"},
    };
    // The windowed path, on a platform with no screen, must end the same way without waiting for anyone.
    for (const bool windowed : {false, true}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (windowed ? " (windowed)" : "");
            fs::remove_all(Ini());
            WriteFile(registry_, c.registry);
            if (c.iniIsDirectory) {
                fs::create_directory(Ini());
            } else {
                WriteFile(Ini(), kIni);
                ::chmod(Ini().c_str(), c.iniWritable ? 0644 : 0444);
            }
            const Outcome out = windowed ? Run({{"QT_QPA_PLATFORM", "offscreen"}, {"QWYN_NO_DIALOGS", "0"}}) : Run();
            EXPECT_EQ(out.status, 1) << what;
            EXPECT_NE(out.errors.find("Qwy02Connect: "), std::string::npos) << what << ": " << out.errors;
            EXPECT_NE(out.errors.find(c.message), std::string::npos) << what << ": " << out.errors;
            EXPECT_EQ(ReadFile(registry_), c.registry) << what;
            if (!c.iniIsDirectory) {
                EXPECT_EQ(ReadFile(Ini()), kIni) << what;
            }
        }
    }
}

TEST_F(ConnectProgram, WindowedRunDoesTheSameJob) {
    fs::create_directory(data_);
    WriteFile(Ini(), kIni);
    WriteFile(registry_, RegistryWith(data_.string()));
    const Outcome out = Run({{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(ReadFile(Ini()), IniWith(data_.string()));
    EXPECT_EQ(ReadFile(registry_), kHeader + kOtherValue);
}

}  // namespace
