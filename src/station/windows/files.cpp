// The station engine's file calls on Windows. Ports are named (COM3), not found as device nodes in
// a folder: a path or a pattern names a file, never a port.
#include "station/system/files.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <windows.h>

namespace station::sys {

namespace {
QString oserror(DWORD e) {
    return qt_error_string(static_cast<int>(e));
}
HANDLE h(std::intptr_t v) {
    return reinterpret_cast<HANDLE>(v);
}
} // namespace

appendfile::~appendfile() {
    if (isopen()) ::CloseHandle(h(handle_));
}

bool appendfile::open(const QString& path, QString& error) {
    // Append-only access: each write goes to the end of the file as one piece, whoever else
    // appends meanwhile. Read access too, to see how the file ends.
    const std::wstring wide = QDir::toNativeSeparators(path).toStdWString();
    HANDLE f = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        error = oserror(::GetLastError());
        return false;
    }
    if (::GetFileType(f) != FILE_TYPE_DISK) {
        ::CloseHandle(f);
        error = QStringLiteral("it is not a regular file");
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(f);
    return true;
}

bool appendfile::append(const QByteArray& bytes, QString& error) {
    // A last line cut short (a write that failed half-way, a file cut by hand) is ended
    // first, so that this line stays a line of its own.
    QByteArray out = bytes;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h(handle_), &size) && size.QuadPart > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xffffffff);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        char last = '\n';
        DWORD got = 0;
        if (::ReadFile(h(handle_), &last, 1, &got, &at) && got == 1 && last != '\n')
            out.prepend('\n');
    }
    DWORD n = 0;
    if (!::WriteFile(h(handle_), out.constData(), static_cast<DWORD>(out.size()), &n, nullptr)) {
        error = oserror(::GetLastError());
        return false;
    }
    if (n != static_cast<DWORD>(out.size())) {
        error = QStringLiteral("took only %1 of %2 bytes (disk full?)").arg(n).arg(out.size());
        return false;
    }
    if (!::FlushFileBuffers(h(handle_))) {
        error = QStringLiteral("not flushed to disk: %1").arg(oserror(::GetLastError()));
        return false;
    }
    return true;
}

bool exists(const QString& path) {
    return QFileInfo::exists(path);
}

QString notregular(const QString& path) {
    const QFileInfo info(path);
    if (info.exists() && info.isDir()) return QStringLiteral("it is a folder");
    return {};
}

bool ischardevice(const QString&) {
    return false; // no device nodes among the files
}

QStringList globpaths(const QString& pattern) {
    const QFileInfo info(pattern);
    const QDir folder = info.dir();
    QStringList out;
    for (const QString& name :
         folder.entryList({info.fileName()}, QDir::AllEntries | QDir::System, QDir::Name))
        out << folder.filePath(name);
    return out;
}

QString resolved(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

nodeid nodeid::of(const QString& location) {
    nodeid n;
    n.present = QFileInfo::exists(location);
    return n;
}

bool nodeid::operator==(const nodeid& o) const {
    return present == o.present;
}

} // namespace station::sys
