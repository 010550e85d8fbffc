#pragma once

#include <string>

class QWidget;

namespace config {
// Moves the window to its stored position. A position that would leave the window on no
// screen is ignored: a modal window off-screen looks like a frozen program.
void getwindowpoz(QWidget* window, const std::string& name);
void putwindowpoz(QWidget* window, const std::string& name);
} // namespace config
