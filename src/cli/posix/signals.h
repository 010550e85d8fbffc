// SIGINT and SIGTERM reach download-cli's event loop through a self-pipe that a
// QSocketNotifier watches (Qt's way of calling Qt from a Unix signal handler).
#pragma once

#include <QObject>
#include <functional>

namespace cli::posix {

// A closed pipe (a log reader gone) must not kill a transfer.
void ignorebrokenpipes();
// Holds SIGINT and SIGTERM back (hold) until the handlers are in place, or lets them in: a
// port's process forked without its handlers would die of the terminal's Ctrl-C instead of
// closing its port.
void holdstops(bool hold);
// From now on each SIGINT and SIGTERM calls handler once, on owner's thread. A port's
// process (child) answers its parent's SIGTERM only: the terminal's Ctrl-C goes to the
// whole process group, and the parent passes it on itself. Lets held signals in.
void watchstops(QObject* owner, std::function<void()> handler, bool child);

} // namespace cli::posix
