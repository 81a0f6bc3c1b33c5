#pragma once
// The system's text is Windows-1252 bytes; Qt wants Unicode. Convert only here, at the boundary.

#include <QString>
#include <string>
#include <string_view>

namespace qwyn::ui {

QString FromCp1252(std::string_view bytes);
// Characters Windows-1252 cannot hold become '?'.
std::string ToCp1252(const QString& text);

}  // namespace qwyn::ui
