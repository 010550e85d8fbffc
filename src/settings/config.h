// The settings store: a 128-pair key/value table kept in a 256-line text file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace config {

constexpr int entries = 256;
constexpr int pairs = entries / 2;

extern std::array<std::string, entries> parray; // 2k: key of pair k, 2k+1: its value
extern bool cfound;                             // did the last lookup find its key
extern std::string filename;                    // bare file name, set by initconfig

// Folder in which the bare file name resolves ("" = the working folder).
void setfolder(const std::string& folder);
std::string path(); // folder + filename

void initconfig(const std::string& name);
int32_t findconfig(const std::string& key); // pair number; pairs when the table is full
std::string getstring(const std::string& key);
int32_t getint(const std::string& key);
void putconfig(const std::string& key, const std::string& value);
void putconfig(const std::string& key, int32_t value);
// Writes the table to the file, and checks what was stored. False and why (in plain words)
// when it could not be; the table in memory is unchanged and a later save tries again.
bool saveconfig(std::string* why = nullptr);

// Window positions without a window: what getwindowpoz/putwindowpoz store and read.
struct poz {
    std::optional<int32_t> left, top;
};
poz getpoz(const std::string& name);
void putpoz(const std::string& name, int32_t left, int32_t top);

// Back to the state at process start (tests).
void reset();

// Key equality: whole texts, letter case ignored (ASCII).
bool sametext(const std::string& a, const std::string& b);

// Text to number the way the settings read numbers: the number the text starts with, else 0.
int32_t textnum(const std::string& s);

} // namespace config
