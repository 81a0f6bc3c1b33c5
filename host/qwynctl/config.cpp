// qwynctl config: which file is read and every setting as it takes effect.

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"

#include "platform/cp1252.hpp"

#include <algorithm>

namespace qwynctl {

namespace {

// Warnings go to standard error whatever --quiet says: a daily unit runs quiet, and its journal
// is where a mistake in the file shows.
qwyn::Config LoadConfigToShow() {
    qwyn::Config config = qwyn::Config::Load();
    for (const qwyn::ConfigWarning& w : config.Warnings())
        if (w.section != "Backup") Error(qwyn::cp1252::ToUtf8(w.Message()));
    return config;
}

}  // namespace

qwyn::Config LoadConfig() {
    qwyn::Config config = LoadConfigToShow();
    // Every command that loads it makes or reads archives: a mistake in [Backup] must not let a
    // default protect them in place of what was meant.
    if (const auto problem = config.ArchiveSettingsProblem()) throw qwyn::ConfigMistake(*problem);
    return config;
}

int ConfigCommand(const Args& args) {
    const Arguments a = Parse("config", args, {});
    if (a.help) return PrintCommandHelp("config"), kDone;
    if (!a.positional.empty()) throw UsageError("config takes no arguments");
    try {
        const qwyn::Config config = LoadConfigToShow();
        for (const qwyn::ConfigWarning& w : config.Warnings())
            if (w.section == "Backup") Error(qwyn::cp1252::ToUtf8(w.Message()));
        Say("file: " + config.File().string() +
            (config.FileFound() ? "" : " (not found: every setting is its default)"));
        std::string section;
        std::vector<std::string> refused;
        for (const qwyn::ConfigSetting& s : config.Settings()) {
            if (s.section != section) {
                section = s.section;
                Say("[" + section + "]");
            }
            if ((s.key == "FtpPassword" || s.key == "ArchivePassword") && s.fromFile) {
                if (const std::string problem = config.PasswordProblem(s.key); !problem.empty()) refused.push_back(problem);
            }
            std::string line = "  " + s.key;
            line.resize(std::max<std::size_t>(line.size(), 19), ' ');
            line += s.value;
            line.resize(std::max<std::size_t>(line.size() + 1, 60), ' ');
            Say(line + s.source);
        }
        // Shown, not a failure of this command: the action that needs the password stops.
        for (const std::string& problem : refused) Error(problem);
    } catch (const std::exception& e) {
        return FailureCode(e);
    }
    return kDone;
}

}  // namespace qwynctl
