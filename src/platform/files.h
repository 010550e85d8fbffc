// The core's file calls that the standard library cannot make with the promises below: one
// implementation per system (files_posix.cpp, files_windows.cpp). Paths are UTF-8 on both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace files {

// A UTF-8 path as the standard library's file calls take it (on Windows, as wide characters).
inline std::filesystem::path u8(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

// Puts text in place of the file at path in one step: a temporary file beside it, flushed to
// the disk, checked (its size, and its bytes read back), then moved over the old one. A write
// that reports success without having stored the text (a full disk does that) is caught by
// the check. False and reason in plain words on any failure; the old file is then whole and
// the temporary file is gone.
bool replace(const std::string& path, const std::string& text, std::string& reason);

// Given the file's size before it is read: empty to read it, else why it is not read.
using sizecheck = std::function<std::string(uint64_t size)>;

// A sizecheck that refuses a file larger than max bytes: "it is too large".
inline sizecheck atmost(uint64_t max) {
    return [max](uint64_t size) {
        return size > max ? std::string("it is too large") : std::string();
    };
}

// The whole regular file at path. False, and reason in plain words, when it cannot be read:
// "it is a folder", "it is not a regular file", what check said of its size, otherwise the
// system's words for the error (strerror's). A device or a pipe is refused without waiting on
// it; a file too large for check is refused before a byte of it is read. Memory for the bytes
// may run out: std::bad_alloc then leaves nothing open.
bool readregular(const std::string& path, std::vector<uint8_t>& bytes, std::string& reason,
                 const sizecheck& check = {});

} // namespace files
