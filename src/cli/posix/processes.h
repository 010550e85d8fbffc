// Process calls of download-cli: a process per port, forked, its standard output and error
// read through pipes, ended and reaped.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

namespace cli::posix {

struct process {
    qint64 pid = -1;
    int outfd = -1, errfd = -1; // the non-blocking reading ends of its output and error
};

// Forks a process that runs body with its standard output and error on pipes of its own,
// then exits with body's result (exitfailed when the pipes cannot be set up). The child
// closes closeinchild first: descriptors of its siblings. False and why when no process
// was made.
bool forkprocess(const std::function<int()>& body, const std::vector<int>& closeinchild,
                 int exitfailed, process& p, QString& error);
// What a non-blocking pipe holds now, appended to buf. False at its end, or on an error
// that will not go away.
bool readpipe(int fd, QByteArray& buf);
void closefd(int fd);
void terminate(qint64 pid); // SIGTERM
void kill(qint64 pid);      // SIGKILL, then reaped
// True once pid has ended and is reaped; code is then its exit status, or failed when it
// did not exit by itself.
bool reap(qint64 pid, int failed, int& code);

} // namespace cli::posix
