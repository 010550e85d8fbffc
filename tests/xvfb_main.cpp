// Tests that need a real X server: Xvfb is started on a free display for the run (a screen
// the size of a small laptop's), and the tests' QApplication draws on it.
#include <QApplication>
#include <QDir>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    if (listing) return RUN_ALL_TESTS();
    // Never touch the real user's settings.
    const QString home = QDir::tempPath() + QStringLiteral("/download-tests-%1").arg(getpid());
    qputenv("XDG_CONFIG_HOME", home.toLocal8Bit());
    // Started with fork() and exec(), not QProcess: ThreadSanitizer loses sight of this
    // thread's locks once a QProcess has started a child, and the window's tests run under it.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t xvfb = ::fork();
    if (xvfb == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1366x768x24",
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // -displayfd: Xvfb picks a free display and writes its number there.
    QByteArray number;
    char buf[32];
    for (ssize_t n; !number.contains('\n') && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        number.append(buf, static_cast<int>(n));
    ::close(fds[0]);
    if (xvfb < 0 || !number.contains('\n')) {
        std::fprintf(stderr, "Xvfb did not start or gave no display (tools/setup installs it)\n");
        return 1;
    }
    qputenv("DISPLAY", ":" + number.trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 1;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    QDir(home).removeRecursively();
    return rc;
}
