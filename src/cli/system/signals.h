// SIGINT, SIGTERM and SIGHUP (a closed terminal) reach download-cli's event loop through a
// self-pipe that a QSocketNotifier watches (Qt's way of calling Qt from a Unix signal handler).
#pragma once

#include <QObject>
#include <functional>

namespace cli::sys {

// A closed pipe (a log reader gone) must not kill a transfer.
void ignorebrokenpipes();
// From now on each SIGINT, SIGTERM and SIGHUP calls handler once, on owner's thread, from the event
// loop: never inside whatever the signal interrupted.
void watchstops(QObject* owner, std::function<void()> handler);

} // namespace cli::sys
