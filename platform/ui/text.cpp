/*
 * Converts Windows-1252 bytes to and from QString by way of UTF-16.
 */
#include "platform/ui/text.hpp"

#include "platform/cp1252.hpp"

namespace qwyn::ui {

QString FromCp1252(std::string_view bytes) {
    const std::u16string u = cp1252::ToUtf16(bytes);
    return QString::fromUtf16(u.data(), static_cast<qsizetype>(u.size()));
}

std::string ToCp1252(const QString& text) {
    // QString's size counts UTF-16 units, so the view covers the whole string without relying on a
    // terminator.
    return cp1252::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                 static_cast<std::size_t>(text.size())));
}

}  // namespace qwyn::ui
