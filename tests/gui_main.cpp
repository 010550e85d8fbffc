// Widget and end-to-end tests run offscreen with a QApplication made before any test.
#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never touch the real user's settings.
    const QString home = QDir::tempPath() + QStringLiteral("/download-tests-%1").arg(getpid());
    qputenv("XDG_CONFIG_HOME", home.toLocal8Bit());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    QDir(home).removeRecursively();
    return rc;
}
