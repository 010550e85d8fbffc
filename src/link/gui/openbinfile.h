#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace cbsr {
// Shows "Select a Bin file" and returns the chosen file's path, or "" when cancelled.
QString openbinfile(QWidget* parent);
// Tests answer the dialog themselves; nullptr restores the real dialog.
void setfilechooser(std::function<QString()> chooser);
} // namespace cbsr
