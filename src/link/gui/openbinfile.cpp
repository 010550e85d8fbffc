/*
 * Gets a file path from the operator, or from an installed chooser, in which case no dialog is
 * built. The chooser sits in one function-local static that all callers share, so it stays in
 * force until it is replaced.
 */
#include "link/gui/openbinfile.h"

#include <QDir>
#include <QFileDialog>

namespace cbsr {

namespace {
std::function<QString()>& chooser() {
    static std::function<QString()> c;
    return c;
}
} // namespace

void setfilechooser(std::function<QString()> c) {
    chooser() = std::move(c);
}

QString openbinfile(QWidget* parent) {
    if (chooser()) return chooser()();
    QFileDialog dlg(parent, QStringLiteral("Select a Bin file"));
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setNameFilter(QStringLiteral("binary (*.bin)"));
    // "Documents" at the root of the start-up volume, when there is one.
    const QDir docs(QDir::rootPath() + QStringLiteral("Documents"));
    // Without that folder the dialog keeps its own starting directory.
    if (docs.exists()) dlg.setDirectory(docs);
    if (dlg.exec() != QDialog::Accepted) return {};
    const QStringList files = dlg.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

} // namespace cbsr
