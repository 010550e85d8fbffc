#include "app/menubar.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <functional>

namespace {
// Turns null when the bar is destroyed, for instance along with a parent window, so MenuBar1()
// then builds a new one instead of returning a dangling pointer.
QPointer<MenuBar> menubar;

QLineEdit* focusedtext() {
    QWidget* w = QApplication::focusWidget();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e;
    // A combo box that is not editable has no line edit and gives null here, which callers treat
    // as no text field.
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->lineEdit();
    return nullptr;
}
} // namespace

MenuBar* MenuBar1() {
    if (!menubar) menubar = new MenuBar;
    return menubar;
}

MenuBar::MenuBar(QWidget* parent) : QMenuBar(parent) {
    FileMenu = addMenu(QStringLiteral("&File"));
    FileQuit = FileMenu->addAction(QStringLiteral("&Quit"));
    FileQuit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    FileQuit->setMenuRole(QAction::QuitRole);
    connect(FileQuit, &QAction::triggered, this, [this] {
        // Ending the application closes the window, which closes the port. A window that
        // declines to close (the operator goes on) keeps the application running.
        if (QWidget* w = window(); w && !w->close()) return;
        QApplication::quit();
    });

    EditMenu = addMenu(QStringLiteral("&Edit"));
    auto add = [this](const QString& caption, const char* shortcut,
                      std::function<void(QLineEdit*)> act) {
        QAction* a = EditMenu->addAction(caption);
        if (shortcut) a->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
        connect(a, &QAction::triggered, this, [act] {
            if (QLineEdit* e = focusedtext()) act(e);
        });
        return a;
    };
    EditUndo = add(QStringLiteral("&Undo"), "Ctrl+Z", [](QLineEdit* e) { e->undo(); });
    EditMenu->addSeparator();
    EditCut = add(QStringLiteral("Cu&t"), "Ctrl+X", [](QLineEdit* e) { e->cut(); });
    EditCopy = add(QStringLiteral("&Copy"), "Ctrl+C", [](QLineEdit* e) { e->copy(); });
    EditPaste = add(QStringLiteral("&Paste"), "Ctrl+V", [](QLineEdit* e) { e->paste(); });
    EditClear = add(QStringLiteral("&Delete"), nullptr, [](QLineEdit* e) { e->del(); });
    EditMenu->addSeparator();
    EditSelectAll =
        add(QStringLiteral("Select &All"), "Ctrl+A", [](QLineEdit* e) { e->selectAll(); });

    connect(EditMenu, &QMenu::aboutToShow, this, &MenuBar::refreshenabled);
    connect(qApp, &QApplication::focusChanged, this, &MenuBar::refreshenabled);
    refreshenabled();
}

void MenuBar::refreshenabled() {
    QLineEdit* e = focusedtext();
    const bool text = e != nullptr;
    const bool sel = text && e->hasSelectedText();
    EditUndo->setEnabled(text && e->isUndoAvailable());
    EditCut->setEnabled(sel);
    EditCopy->setEnabled(sel);
    EditPaste->setEnabled(text);
    EditClear->setEnabled(sel);
    EditSelectAll->setEnabled(text && !e->text().isEmpty());
}
