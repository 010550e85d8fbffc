// The core's file calls on Windows: the wide-character calls, so that any UTF-8 path works.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <windows.h>

namespace files {

namespace {

// UTF-8 to UTF-16; false when the text is not UTF-8.
bool widen(const std::string& utf8, std::wstring& out) {
    out.clear();
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here;
    // both callers turn an empty path away themselves.
    if (utf8.empty()) return true;
    // The first call has no buffer and only counts the wide characters; the second must fill
    // exactly that many. The explicit length means no terminator is counted.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                               static_cast<int>(utf8.size()), out.data(), n) == n;
}

// The system's error as strerror words, so that a reason reads as it does on Linux.
std::string words(DWORD error) {
    int e = 0;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        e = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        e = EACCES;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        e = ENOMEM;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        e = EMFILE;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        e = ENAMETOOLONG;
        break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NO_UNICODE_TRANSLATION:
        e = EINVAL;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        e = ENOSPC;
        break;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
        e = EIO;
        break;
    default:
        // A code with no errno counterpart above keeps its number, so that the reason can still be
        // looked up.
        return "system error " + std::to_string(error);
    }
    return std::strerror(e);
}

struct handlecloser {
    HANDLE h;
    ~handlecloser() { CloseHandle(h); }
};

// A name for the temporary file that no earlier attempt used.
std::wstring tempname(const std::wstring& target, unsigned attempt) {
    static unsigned counter = 0;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // The process id in the upper half sets processes apart, and the counter sets calls within one
    // process apart even when the clock has not moved on.
    unsigned long long x = static_cast<unsigned long long>(now.QuadPart) ^
                           (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                           (++counter * 0x9E3779B97F4A7C15ull) ^ attempt;
    std::wstring name = target + L".";
    // Six base-36 digits, the lowest first: x = 37 gives "110000". Higher digits are dropped, so
    // two values of x can give one name; replace then tries again.
    for (int i = 0; i < 6; ++i, x /= 36) name += L"0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
    return name;
}

// Whether the file open at h holds exactly text: its size, then its bytes.
bool holds(HANDLE h, const std::string& text, std::string& reason) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        reason = words(GetLastError());
        return false;
    }
    if (static_cast<unsigned long long>(size.QuadPart) != text.size()) {
        reason = "only " + std::to_string(size.QuadPart) + " of " + std::to_string(text.size()) +
                 " bytes were stored (disk full?)";
        return false;
    }
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) {
        reason = words(GetLastError());
        return false;
    }
    char buf[65536];
    for (size_t at = 0; at < text.size();) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(sizeof buf, text.size() - at));
        if (!ReadFile(h, buf, want, &n, nullptr) || n == 0 ||
            std::memcmp(buf, text.data() + at, n) != 0) {
            reason = "what was read back differs from what was written";
            return false;
        }
        at += n;
    }
    return true;
}

} // namespace

bool replace(const std::string& path, const std::string& text, std::string& reason) {
    std::wstring target;
    if (!widen(path, target) || target.empty()) {
        reason = std::strerror(EINVAL);
        return false;
    }
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = tempname(target, attempt);
        // CREATE_NEW: a file of that name, whoever made it, is never written over.
        h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            reason = words(GetLastError());
            return false;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        reason = "no temporary file could be made beside it";
        return false;
    }
    bool ok = true;
    const char* p = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!WriteFile(h, p, chunk, &n, nullptr) || n == 0) {
            reason = words(GetLastError());
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    if (ok && !FlushFileBuffers(h)) {
        reason = "not flushed to disk: " + words(GetLastError());
        ok = false;
    }
    if (ok) ok = holds(h, text, reason);
    if (!CloseHandle(h) && ok) {
        reason = words(GetLastError());
        ok = false;
    }
    if (ok && MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (ok) reason = words(GetLastError());
    DeleteFileW(temp.c_str());
    return false;
}

bool readregular(const std::string& path, std::vector<uint8_t>& bytes, std::string& reason,
                 const sizecheck& check) {
    std::wstring name;
    if (path.empty() || !widen(path, name)) {
        reason = std::strerror(path.empty() ? ENOENT : EINVAL);
        return false;
    }
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is named as one below.
    // Opening a device or a pipe does not wait; it is refused before anything is read.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = words(GetLastError());
        return false;
    }
    handlecloser closer{h};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        reason = "it is not a regular file";
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        reason = words(GetLastError());
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        reason = "it is a folder";
        return false;
    }
    const unsigned long long size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (check) {
        reason = check(size);
        if (!reason.empty()) return false;
    }
    bytes.clear();
    bytes.reserve(static_cast<size_t>(size));
    uint8_t buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            reason = words(GetLastError());
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return true;
}

} // namespace files
