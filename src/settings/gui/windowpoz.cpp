#include "settings/gui/windowpoz.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "settings/config.h"

namespace config {

namespace {
bool onscreen(const QRect& r) {
    // The title bar must be reachable: the top strip of the window on some screen.
    const QRect top(r.left(), r.top(), r.width(), 24);
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect hit = s->availableGeometry().intersected(top);
        if (hit.width() >= 40 && hit.height() >= 8) return true;
    }
    return false;
}
} // namespace

void getwindowpoz(QWidget* window, const std::string& name) {
    const poz p = getpoz(name);
    if (!p.left && !p.top) return;
    QPoint at = window->pos();
    if (p.left) at.setX(*p.left);
    if (p.top) at.setY(*p.top);
    if (!onscreen(QRect(at, window->frameGeometry().size()))) return;
    window->move(at);
}

void putwindowpoz(QWidget* window, const std::string& name) {
    putpoz(name, window->x(), window->y());
}

} // namespace config
