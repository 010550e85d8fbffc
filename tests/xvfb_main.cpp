// Tests that need a real X server: Xvfb is started on a free display for the run (a screen
// the size of a small laptop's), and the tests' QApplication draws on it.
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    if (listing) return RUN_ALL_TESTS();
    // Never touch the real user's settings.
    const QString home = QDir::tempPath() + QStringLiteral("/download-tests-%1").arg(getpid());
    qputenv("XDG_CONFIG_HOME", home.toLocal8Bit());
    QProcess xvfb;
    // -displayfd 1: Xvfb picks a free display and writes its number on standard output.
    xvfb.start(QStringLiteral("Xvfb"),
               {"-displayfd", "1", "-screen", "0", "1366x768x24", "-nolisten", "tcp"});
    if (!xvfb.waitForStarted()) {
        std::fprintf(stderr, "Xvfb did not start (tools/setup installs it)\n");
        return 1;
    }
    QByteArray number;
    while (!number.contains('\n') && xvfb.waitForReadyRead(30000)) number += xvfb.readAll();
    if (!number.contains('\n')) {
        std::fprintf(stderr, "Xvfb gave no display\n");
        return 1;
    }
    qputenv("DISPLAY", ":" + number.trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 1;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    xvfb.terminate();
    xvfb.waitForFinished();
    QDir(home).removeRecursively();
    return rc;
}
