// The real main window over a temporary settings folder, opening a given port path at
// start-up the way it opens the operator's saved port.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QSerialPort>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <random>

#include "app/mainwindow.h"
#include "link/gui/openbinfile.h"
#include "link/port/serialport.h"
#include "link/products.h"
#include "settings/config.h"

namespace bench {

// The row of the window's product list for a protocol (and protocol 3 block mask): the
// list shows its prompt row first, then the product table in order. 0 (the prompt) when no
// product matches.
inline int productrow(int32_t protocol, int32_t blocklen = 0) {
    for (int i = 0; i < serialsr::productcount; ++i)
        if (serialsr::products[i].protocol == protocol &&
            (protocol != 3 || serialsr::products[i].blocklen == blocklen))
            return i + 1;
    return 0;
}

struct windowrig {
    QTemporaryDir dir;
    QStringList messages;
    std::unique_ptr<MainWindow> window; // what Main() returns while it lives

    // Writes a pseudo-random image of n bytes and returns its path.
    QString image(qint64 n, unsigned seed = 1) {
        const QString path = dir.filePath(QStringLiteral("image%1.bin").arg(n));
        QByteArray b(static_cast<qsizetype>(n), Qt::Uninitialized);
        std::mt19937 rng(seed);
        for (auto& c : b) c = static_cast<char>(rng() >> 24);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(b) != b.size()) return {};
        return path;
    }

    // Creates the window with `port` as its saved port; false when the port did not open.
    bool open(const std::string& port) {
        config::reset();
        config::setfolder(dir.path().toStdString());
        const QString location = QString::fromStdString(port);
        serialsr::setportlister([location] {
            serialsr::portentry e;
            e.name = QStringLiteral("bench");
            e.location = location;
            return QList<serialsr::portentry>{e};
        });
        MainWindow::setmessagedisplay([this](const QString& m, const QString&) { messages << m; });
        config::initconfig("download");
        config::putconfig("port02name", "bench");
        config::saveconfig();
        config::reset();
        window = std::make_unique<MainWindow>();
        return window->Seriala->isOpen();
    }

    // Chooses the product and the image the way the operator does.
    static void choose(int product, const QString& path) {
        Main()->product->setCurrentIndex(product);
        cbsr::setfilechooser([path] { return path; });
        Main()->filename->click();
        cbsr::setfilechooser(nullptr);
    }

    ~windowrig() {
        if (window) window->close();
        window.reset();
        serialsr::setportlister(nullptr);
        MainWindow::setmessagedisplay(nullptr);
        config::setfolder("");
    }
};

} // namespace bench
