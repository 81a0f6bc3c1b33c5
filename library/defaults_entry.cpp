#include "library/entry_points.hpp"

#include "defaults/form_defaults.hpp"

namespace qwyn::library {

// The Defaults screen attaches its components itself on its first activation.
bool RunDefaultsMenu(QwynConnection** connection, THostRec* hostRec, std::string* why) {
    const ScreenKind kind{
        &DefaultsRecord(),
        [] { return std::make_unique<TFormDefaults>(nullptr); },
    };
    return RunScreen(kind, connection, hostRec, why);
}

}  // namespace qwyn::library
