// Qwy02Connect run for real: copied beside an ini file, with a registry file of its own.

#include "platform/ini_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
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

// Who the program runs as, when not as the test itself.
struct User {
    uid_t uid;
    gid_t gid;
};

std::optional<User> Nobody() {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return std::nullopt;
    return User{pw->pw_uid, pw->pw_gid};
}

struct RunSpec {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    fs::path exe;                 // empty: the installed program
    std::optional<User> user;     // another user; needs root
};

// Names in the folder that a writer's temporary files have.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (!name.empty() && name.front() == '.') out.push_back(name);
    }
    return out;
}

class ConnectProgram : public ::testing::Test {
protected:
    ConnectProgram() {
        Install(dir_.Path() / "app");
        fs::create_directories(registry_.parent_path());
    }

    void Install(const fs::path& folder) {
        fs::create_directories(folder);
        program_ = folder / "Qwy02Connect";
        fs::copy_file(QWYN_CONNECT_EXE, program_, fs::copy_options::overwrite_existing);
    }
    fs::path Folder() const { return program_.parent_path(); }
    fs::path Ini() const { return Folder() / "QWYNConnect.ini"; }

    Outcome Run(const std::map<std::string, std::string>& extra = {}) { return RunWith(RunSpec{extra, {}, {}, {}}); }
    Outcome RunWith(const RunSpec& spec) { return Wait(Start(spec)); }

    // No display and no dialogs, whatever the test's own environment has.
    pid_t Start(const RunSpec& spec) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" &&
                name != "QWYN_REGISTRY" && name != "QWYN_NO_DIALOGS" && name != "QWYN_MESSAGE_LOG")
                env.push_back(entry);
        }
        std::map<std::string, std::string> ours = {{"QWYN_REGISTRY", registry_.string()}, {"QWYN_NO_DIALOGS", "1"}};
        for (const auto& [name, value] : spec.env) ours[name] = value;
        for (const auto& [name, value] : ours) env.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {(spec.exe.empty() ? program_ : spec.exe).string()};
        args.insert(args.end(), spec.args.begin(), spec.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(ErrFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::dup2(fd, 1);
            if (spec.user && (::setgroups(0, nullptr) != 0 || ::setgid(spec.user->gid) != 0 ||
                              ::setuid(spec.user->uid) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    Outcome Wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(ErrFile())};
    }

    fs::path ErrFile() const { return dir_.Path() / "stderr.txt"; }

    TempDir dir_;
    fs::path program_;
    // Paths are the system's text (UTF-8): the registry lies in a folder whose name shows it.
    fs::path registry_ = dir_.Path() / "Donn\xC3\xA9" "es" / "registry.reg";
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
    const std::string otherKey = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\BrixelInc]\n"
                                 "\"IniTemp\"=\"" + data_.string() + "\"\n";
    struct Case {
        const char* what;
        std::optional<std::string> registry;  // nothing: no registry file
        std::optional<std::string> registryAfter;  // nothing: as it was
        mode_t registryMode = 0644;
    } cases[] = {
        {"no value", kHeader + kOtherValue, kHeader + kOtherValue},
        {"directory that does not exist", RegistryWith((dir_.Path() / "gone").string()), kHeader + kOtherValue},
        {"a file, not a directory", RegistryWith((data_ / "file").string()), kHeader + kOtherValue},
        {"relative path", RegistryWith("data"), kHeader + kOtherValue},
        {"other key only", otherKey, std::nullopt},
        {"no registry file", std::nullopt, std::nullopt},
        {"empty registry file", "", std::nullopt},
        // The key cannot be opened for writing, so it counts as not opened: the value stays.
        {"write-protected registry file", RegistryWith(data_.string()), std::nullopt, 0444},
    };
    for (const auto& c : cases) {
        fs::remove(registry_);
        if (c.registry) {
            WriteFile(registry_, *c.registry);
            ::chmod(registry_.c_str(), c.registryMode);
        }
        WriteFile(Ini(), kIni);
        const Outcome out = Run();
        EXPECT_EQ(out.status, 0) << c.what << ": " << out.errors;
        EXPECT_EQ(out.errors, "") << c.what;
        EXPECT_EQ(ReadFile(Ini()), IniWith(Folder().string())) << c.what;
        if (c.registry) {
            EXPECT_EQ(ReadFile(registry_), c.registryAfter.value_or(*c.registry)) << c.what;
        } else {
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

std::string Repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The folder is kept in 200 characters, not 200 bytes: a path in Cyrillic letters takes two bytes a letter.
TEST_F(ConnectProgram, ProgramFolderIsCutTo200Characters) {
    const std::string base = dir_.Path().string() + "/";
    ASSERT_LT(base.size(), 60u);
    const std::size_t room = 200 - base.size();  // characters left to the limit
    const std::string de = "\xD0\x94", zhe = "\xD0\x96";
    struct Case {
        const char* what;
        std::string folder;  // where the ini is looked for, as the program should cut it
        std::string rest;    // what the program's own folder has beyond it
    } cases[] = {
        {"ASCII, cut", base + std::string(room, 'd'), "ee"},
        {"119 Cyrillic letters, more bytes than 200 but fewer characters: not cut", base + Repeat(de, 119), ""},
        {"Cyrillic, cut in the middle of a name", base + Repeat(de, 119) + "/" + Repeat(zhe, room - 120),
         Repeat(zhe, 3)},
    };
    WriteFile(registry_, kHeader);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.folder);
        Install(c.folder + c.rest);
        WriteFile(fs::path(c.folder) / "QWYNConnect.ini", kIni);
        const Outcome out = Run();
        EXPECT_EQ(out.status, 0) << out.errors;
        EXPECT_EQ(ReadFile(fs::path(c.folder) / "QWYNConnect.ini"), IniWith(c.folder));
        if (!c.rest.empty()) {
            EXPECT_FALSE(fs::exists(Ini()));
        }
    }
}

// The error box's text goes to QWYN_MESSAGE_LOG here: paths in it read as the system writes them
// (UTF-8), and a byte that is not UTF-8 as Windows-1252.
TEST_F(ConnectProgram, FailureIsReportedWithNonZeroExitAndChangesNothing) {
    fs::create_directory(data_);
    const std::string good = RegistryWith(data_.string());
    const std::string malformed = kHeader + "\"IniTemp\"=\"" + data_.string() + "\r\n";
    const fs::path latin = dir_.Path() / "Caf\xE9" / "registry.reg";
    fs::create_directories(latin.parent_path());
    struct Case {
        const char* what;
        std::string registry;
        bool iniWritable;
        bool iniIsDirectory;
        std::string message;
        fs::path registryFile = {};  // empty: the usual one
        std::string shown = {};      // the box's text, when it is not the message on standard error
    } cases[] = {
        {"value of another type", kHeader + "\"IniTemp\"=dword:00000001\r\n", true, false, "Invalid data type for 'IniTemp'"},
        // The path holds "Donn\xC3\xA9" "es": the box must not show it as "Donn\xC3\x83\xC2\xA9" "es".
        {"malformed registry file", malformed, true, false, registry_.string() + ", line 4:"},
        {"malformed registry file in a folder named in Windows-1252", malformed, true, false, latin.string() + ", line 4:",
         latin, "Registry file " + dir_.Path().string() + "/Caf\xC3\xA9/registry.reg, line 4: closing quote missing"},
        {"write-protected ini file", good, false, false, "write-protected"},
        {"ini file is a directory", good, true, true, "directory"},
    };
    const fs::path log = dir_.Path() / "message.txt";
    // The windowed path, on a platform with no screen, must end the same way without waiting for anyone.
    for (const bool windowed : {false, true}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (windowed ? " (windowed)" : "");
            const fs::path registry = c.registryFile.empty() ? registry_ : c.registryFile;
            fs::remove_all(Ini());
            fs::remove(log);
            WriteFile(registry, c.registry);
            if (c.iniIsDirectory) {
                fs::create_directory(Ini());
            } else {
                WriteFile(Ini(), kIni);
                ::chmod(Ini().c_str(), c.iniWritable ? 0644 : 0444);
            }
            std::map<std::string, std::string> env = {{"QWYN_REGISTRY", registry.string()},
                                                      {"QWYN_MESSAGE_LOG", log.string()}};
            if (windowed) env.insert({{"QT_QPA_PLATFORM", "offscreen"}, {"QWYN_NO_DIALOGS", "0"}});
            const Outcome out = Run(env);
            EXPECT_EQ(out.status, 1) << what;
            const std::string prefix = "Qwy02Connect: ";
            const auto at = out.errors.find(prefix);
            ASSERT_NE(at, std::string::npos) << what << ": " << out.errors;
            const std::string message = out.errors.substr(at + prefix.size());
            EXPECT_NE(message.find(c.message), std::string::npos) << what << ": " << out.errors;
            EXPECT_EQ(ReadFile(log), (c.shown.empty() ? message : c.shown + "\n")) << what;
            EXPECT_EQ(ReadFile(registry), c.registry) << what;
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

// Qt is given no arguments: "-platform xcb" with a display that does not answer would end the program.
TEST_F(ConnectProgram, ReadsNoArguments) {
    int n = 90;
    while (n < 200 && (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                       fs::exists("/tmp/.X" + std::to_string(n) + "-lock")))
        ++n;
    const std::string deadDisplay = ":" + std::to_string(n);
    fs::create_directory(data_);
    const std::vector<std::string> argumentLists[] = {
        {"-platform", "xcb"},
        {"-platform", "xcb", "-display", deadDisplay},
        {"-qwindowgeometry", "1x1+0+0", "-reverse", "anything else"},
    };
    for (const auto& args : argumentLists) {
        SCOPED_TRACE(args.front());
        WriteFile(Ini(), kIni);
        WriteFile(registry_, RegistryWith(data_.string()));
        const Outcome out = RunWith({{{"DISPLAY", deadDisplay}}, args, {}, {}});
        EXPECT_EQ(out.status, 0) << out.errors;
        EXPECT_EQ(ReadFile(Ini()), IniWith(data_.string()));
        EXPECT_EQ(ReadFile(registry_), kHeader + kOtherValue);
    }
}

// A link to the program updates the file beside the program, not the one beside the link.
TEST_F(ConnectProgram, LinkToTheProgramUpdatesTheFileBesideTheProgram) {
    const fs::path elsewhere = dir_.Path() / "desktop";
    fs::create_directory(elsewhere);
    fs::create_symlink(program_, elsewhere / "Qwy02Connect");
    WriteFile(Ini(), kIni);
    WriteFile(elsewhere / "QWYNConnect.ini", kIni);
    WriteFile(registry_, kHeader);
    const Outcome out = RunWith({{}, {}, elsewhere / "Qwy02Connect", {}});
    EXPECT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(ReadFile(Ini()), IniWith(Folder().string()));
    EXPECT_EQ(ReadFile(elsewhere / "QWYNConnect.ini"), kIni);
}

// The file is found as the program's own platform finds it, without regard to letter case.
TEST_F(ConnectProgram, FindsTheConnectionFileWithoutRegardToCase) {
    fs::create_directory(data_);
    const std::string unterminated = "[Other]\r\nA=1\r\n[connect\r";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;  // name -> text before
        std::map<std::string, std::string> after;  // name -> text after; the others stay
        int status;
        std::string message = {};
    } cases[] = {
        {"the window caption's spelling", {{"QwynConnect.ini", kIni}}, {{"QwynConnect.ini", IniWith(data_.string())}}, 0},
        {"the exact spelling wins", {{"QWYNConnect.ini", kIni}, {"qwynconnect.ini", kIni}},
         {{"QWYNConnect.ini", IniWith(data_.string())}}, 0},
        {"two other spellings and not the exact one", {{"QwynConnect.ini", kIni}, {"qwynconnect.INI", kIni}}, {}, 1,
         "(QwynConnect.ini, qwynconnect.INI)"},
        {"last line an unterminated section header", {{"QWYNConnect.ini", unterminated}},
         {{"QWYNConnect.ini", unterminated + "\r\n[Connect]\r\nDataDir=" + data_.string() + "\r\n"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(Folder()))
            if (e.path() != program_) fs::remove(e.path());
        for (const auto& [name, text] : c.files) WriteFile(Folder() / name, text);
        WriteFile(registry_, RegistryWith(data_.string()));
        const Outcome out = Run();
        EXPECT_EQ(out.status, c.status) << out.errors;
        EXPECT_NE(out.errors.find(c.message), std::string::npos) << out.errors;
        for (const auto& [name, text] : c.files) {
            EXPECT_EQ(ReadFile(Folder() / name), c.after.count(name) ? c.after.at(name) : text) << name;
            if (c.after.count(name)) {
                EXPECT_EQ(qwyn::ini::ReadValue(ReadFile(Folder() / name), "Connect", "DataDir"), data_.string());
            }
        }
        // The installer's value goes only when the directory was recorded.
        EXPECT_EQ(ReadFile(registry_), c.status == 0 ? kHeader + kOtherValue : RegistryWith(data_.string()));
    }
}

// Registry files as the registry editor writes them: UTF-16LE with a byte-order mark, or UTF-8.
TEST_F(ConnectProgram, ReadsTheRegistryInEachEncodingAndWritesItBackSo) {
    const fs::path data = dir_.Path() / "Donn\xC3\xA9" "es \xD0\x94";
    fs::create_directory(data);
    const auto utf16 = [](const std::string& text) { return "\xFF\xFE" + qwyn::test::Utf16Le(text); };
    const std::string before = RegistryWith(data.string()), after = kHeader + kOtherValue;
    const std::pair<std::string, std::string> cases[] = {
        {utf16(before), utf16(after)},
        {"\xEF\xBB\xBF" + before, "\xEF\xBB\xBF" + after},
        {before, after},
    };
    for (const auto& [file, expected] : cases) {
        WriteFile(Ini(), kIni);
        WriteFile(registry_, file);
        const Outcome out = Run();
        EXPECT_EQ(out.status, 0) << out.errors;
        EXPECT_EQ(ReadFile(Ini()), IniWith(data.string()));
        EXPECT_EQ(ReadFile(registry_), expected);
    }
}

// Runs killed at any moment leave the file whole and no temporary file that outlives the next run.
TEST_F(ConnectProgram, KilledRunsLeaveTheFileWholeAndNoTemporaryFile) {
    std::string big = kIni;
    const std::string filler = "; " + std::string(98, 'x') + "\r\n";
    while (big.size() < (16u << 20)) big += filler;
    const std::string updated = qwyn::ini::WithValue(big, "Connect", "DataDir", Folder().string());
    WriteFile(registry_, kHeader);

    // How long a whole run takes, to spread the kills over it.
    WriteFile(Ini(), big);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run().status, 0);
    const auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(ReadFile(Ini()), updated);

    constexpr int kKills = 24;
    int leftBehind = 0;
    for (int i = 0; i < kKills; ++i) {
        WriteFile(Ini(), big);
        const pid_t pid = Start({});
        std::this_thread::sleep_for(whole * i / kKills);
        ::kill(pid, SIGKILL);
        Wait(pid);
        const std::string now = ReadFile(Ini());
        EXPECT_TRUE(now == big || now == updated) << "kill " << i << ": the file is torn";
        for (const std::string& name : Temporaries(Folder())) {
            ++leftBehind;
            fs::remove(Folder() / name);
        }
    }
    // An unnamed file is named only for the moment before its rename.
    EXPECT_LE(leftBehind, 1);

    // Leftovers of older runs, which named their files from the start.
    WriteFile(Folder() / ".QWYNConnect.ini.k1lL3d", "half a file");
    WriteFile(registry_.parent_path() / ".registry.reg.0ld0ne", "half a file");
    fs::create_directory(data_);
    WriteFile(Ini(), big);
    WriteFile(registry_, RegistryWith(data_.string()));
    const Outcome out = Run();
    EXPECT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(ReadFile(Ini()), qwyn::ini::WithValue(big, "Connect", "DataDir", data_.string()));
    EXPECT_TRUE(Temporaries(Folder()).empty());
    EXPECT_TRUE(Temporaries(registry_.parent_path()).empty());
}

// Set-ups where the program runs as a user other than root: an installer's folder owned by root, an
// ini file made writable for a group, hard links, a registry file the user may only read.
TEST_F(ConnectProgram, AsAnotherUserKeepsOwnerGroupModeAndLinks) {
    const std::optional<User> nobody = Nobody();
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root, to run the program as the user nobody";
    ::chmod(dir_.Path().c_str(), 0755);
    fs::create_directory(data_);
    struct Case {
        const char* what;
        bool foldersWritable;   // by the user, else owned by root and 0755
        bool hardLinks;         // the ini and the registry file have a second name
        bool registryWritable;  // else owned by root and 0644
    } cases[] = {
        {"folders not writable", false, false, true},
        {"folders writable, files owned by root and the user's group", true, false, true},
        {"hard links", true, true, true},
        {"hard links in folders not writable", false, true, true},
        {"registry file the user may read but not write", true, false, false},
        {"registry file the user may read but not write, folders not writable", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& folder : {Folder(), registry_.parent_path()}) {
            for (const auto& e : fs::directory_iterator(folder))
                if (e.path() != program_) fs::remove(e.path());
            ::chown(folder.c_str(), c.foldersWritable ? nobody->uid : 0, 0);
            ::chmod(folder.c_str(), 0755);
        }
        WriteFile(Ini(), kIni);
        WriteFile(registry_, RegistryWith(data_.string()));
        ::chown(Ini().c_str(), 0, nobody->gid);
        ::chmod(Ini().c_str(), 0664);
        ::chown(registry_.c_str(), 0, c.registryWritable ? nobody->gid : 0);
        ::chmod(registry_.c_str(), c.registryWritable ? 0664 : 0644);
        if (c.hardLinks) {
            fs::create_hard_link(Ini(), Folder() / "QWYNConnect.ini.link");
            fs::create_hard_link(registry_, registry_.parent_path() / "registry.link");
        }
        struct stat iniBefore {}, regBefore {};
        ASSERT_EQ(::stat(Ini().c_str(), &iniBefore), 0);
        ASSERT_EQ(::stat(registry_.c_str(), &regBefore), 0);

        const Outcome out = RunWith({{}, {}, {}, nobody});
        EXPECT_EQ(out.status, 0) << out.errors;
        EXPECT_EQ(out.errors, "");
        const std::string dataDir = c.registryWritable ? data_.string() : Folder().string();
        const std::string registryAfter = c.registryWritable ? kHeader + kOtherValue : RegistryWith(data_.string());
        EXPECT_EQ(ReadFile(Ini()), IniWith(dataDir));
        EXPECT_EQ(ReadFile(registry_), registryAfter);
        if (c.hardLinks) {
            EXPECT_EQ(ReadFile(Folder() / "QWYNConnect.ini.link"), IniWith(dataDir));
            EXPECT_EQ(ReadFile(registry_.parent_path() / "registry.link"), registryAfter);
        }
        for (const auto& [file, before] : {std::pair{Ini(), iniBefore}, std::pair{registry_, regBefore}}) {
            struct stat after {};
            ASSERT_EQ(::stat(file.c_str(), &after), 0);
            EXPECT_EQ(after.st_uid, before.st_uid) << file;
            EXPECT_EQ(after.st_gid, before.st_gid) << file;
            EXPECT_EQ(after.st_mode, before.st_mode) << file;
            if (c.hardLinks || !c.foldersWritable) {
                EXPECT_EQ(after.st_ino, before.st_ino) << file;  // written in place
            }
        }
        EXPECT_TRUE(Temporaries(Folder()).empty());
        EXPECT_TRUE(Temporaries(registry_.parent_path()).empty());
    }
}

}  // namespace
