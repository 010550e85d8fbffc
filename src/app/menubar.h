#pragma once

#include <QMenuBar>

class QAction;
class QMenu;

// File and Edit menus. Edit acts on the focused text field, as standard editing does.
class MenuBar : public QMenuBar {
    Q_OBJECT
  public:
    explicit MenuBar(QWidget* parent = nullptr);

    QMenu* FileMenu = nullptr;
    QAction* FileQuit = nullptr;
    QMenu* EditMenu = nullptr;
    QAction* EditUndo = nullptr;
    QAction* EditCut = nullptr;
    QAction* EditCopy = nullptr;
    QAction* EditPaste = nullptr;
    QAction* EditClear = nullptr;
    QAction* EditSelectAll = nullptr;

    void refreshenabled(); // automatic enabling of the Edit items
};

// The single menu bar, created on first use.
MenuBar* MenuBar1();
