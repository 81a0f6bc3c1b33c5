// qwynctl demo-data DIR [--detail-rows N] [--color-rows N]

#include "host/demo_data.hpp"
#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"

namespace qwynctl {

namespace {

// Returns fallback when the option is absent. Otherwise it accepts only 1 to 12 ASCII digits,
// which keeps std::stoull from throwing or overflowing. "--detail-rows=007" gives 7, while "",
// "-5" or "1e3" end in UsageError.
std::size_t Count(const Arguments& a, const std::string& name, std::size_t fallback) {
    const auto v = a.Value(name);
    if (!v) return fallback;
    if (v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 12)
        throw UsageError("--" + name + " needs a whole number");
    return std::stoull(*v);
}

}  // namespace

int DemoDataCommand(const Args& args) {
    const Arguments a = Parse("demo-data", args, {{"detail-rows", true}, {"color-rows", true}});
    if (a.help) return PrintCommandHelp("demo-data"), kDone;
    qwyn::demo::DemoOptions opt;
    // Both numbers are read before the positional count is checked, so a bad number is reported
    // ahead of a missing directory.
    opt.detailRows = Count(a, "detail-rows", opt.detailRows);
    opt.colorRows = Count(a, "color-rows", opt.colorRows);
    if (a.positional.size() != 1) throw UsageError("demo-data needs one directory");
    const std::string& dir = a.positional[0];
    try {
        // A failure to create the data goes through FailureCode; the success line is printed only
        // once this returns.
        qwyn::demo::CreateDemoData(dir, opt);
    } catch (const std::exception& e) {
        return FailureCode(e);
    }
    Say("Demo data made in " + dir);
    return kDone;
}

}  // namespace qwynctl
