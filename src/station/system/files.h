// File calls of the station engine: the run log, appended to by several writers at once, and the
// device nodes that ports are found at. One implementation per system (posix/, windows/).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace station::sys {

class appendfile {
  public:
    appendfile() = default;
    ~appendfile();
    appendfile(const appendfile&) = delete;
    appendfile& operator=(const appendfile&) = delete;

    // Opens path for appending, creating it if need be. False and why.
    bool open(const QString& path, QString& error);
    bool isopen() const { return handle_ != -1; }
    // bytes in a single write(), so other writers' lines never mix with them, then on the
    // disk before this returns. False and why.
    bool append(const QByteArray& bytes, QString& error);

  private:
    std::intptr_t handle_ = -1; // a descriptor, or on Windows a HANDLE
};

// Something is at path (a symbolic link counts when it leads somewhere).
bool exists(const QString& path);

// Why path, its links followed, cannot be a file the station writes ("it is a folder", "it is
// not a regular file"); empty when it is a regular file or nothing is there yet.
QString notregular(const QString& path);

// What is at path, its links followed, is a character device (a terminal, a serial port).
bool ischardevice(const QString& path);

// The paths that the shell-style pattern matches now, sorted (glob(3)); none when nothing
// does or the pattern cannot be read.
QStringList globpaths(const QString& pattern);

// The absolute path with every symbolic link followed (realpath(3)); empty when path leads
// nowhere.
QString resolved(const QString& path);

// Tells one device at a path from the next one plugged in at the same path: the node's
// inode and the device number it leads to, and for a symbolic link the link's own inode and
// change time. A node or link made anew differs even when it gets the same name and number.
// A node's own change time is left out: permissions applied after a plug-in change it.
struct nodeid {
    bool present = false;
    quint64 dev = 0, linkdev = 0, rdev = 0;
    quint64 ino = 0, linkino = 0;
    qint64 linkctimes = 0, linkctimens = 0;

    static nodeid of(const QString& location);
    bool operator==(const nodeid& o) const;
    bool operator!=(const nodeid& o) const { return !(*this == o); }
};

} // namespace station::sys
