#include "settings/config.h"

#include <cmath>
#include <filesystem>
#include <new>
#include <sstream>
#include <vector>

#include "platform/files.h"

namespace config {

std::array<std::string, entries> parray;
bool cfound = false;
std::string filename;

namespace {
std::string folder;
// The pairs stored into since the file was loaded: when every pair is in use, a new key takes
// the place of the last one not among them (a key of the file that this run does not use).
std::array<bool, pairs> stored{};

// No real settings file comes near this: a larger one is passed over as a damaged one is.
constexpr uint64_t maxfile = 1 << 20;

// Entries longer than this are cut: a settings line is a key or a short value, and a
// garbage file without line breaks must not be read into memory whole.
constexpr size_t maxline = 4096;

// One line without its ending; false at the end of the file.
bool readline(std::istream& in, std::string& out) {
    out.clear();
    std::streambuf* sb = in.rdbuf();
    bool any = false;
    for (;;) {
        int c;
        try {
            c = sb->sbumpc();
        } catch (...) {
            return any;
        }
        if (c == std::char_traits<char>::eof()) break;
        any = true;
        if (c == '\n') break;
        if (out.size() < maxline) out.push_back(static_cast<char>(c));
    }
    return any; // a '\r' stays part of the entry: the reader gives back what the writer wrote
}
} // namespace

bool sametext(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

void setfolder(const std::string& f) {
    folder = f;
}

std::string path() {
    if (folder.empty()) return filename;
    return (files::u8(folder) / files::u8(filename)).u8string();
}

void reset() {
    for (auto& e : parray) e.clear();
    stored.fill(false);
    cfound = false;
    filename.clear();
}

void initconfig(const std::string& name) {
    for (auto& e : parray) e.clear();
    stored.fill(false);
    filename = name + ".ini";
    // Only a regular file of a plausible size is read: a pipe, a device or a huge file in its
    // place counts as no file, and the first save puts a real one there.
    std::vector<uint8_t> bytes;
    std::string why;
    try {
        if (!files::readregular(path(), bytes, why, files::atmost(maxfile))) return;
    } catch (const std::bad_alloc&) {
        return;
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    for (int i = 0; i < entries; ++i) {
        if (!readline(in, line)) break;
        parray[i] = line;
    }
}

int32_t findconfig(const std::string& key) {
    cfound = false;
    for (int k = 0; k < pairs; ++k) {
        const std::string& K = parray[2 * k];
        if (K.empty()) return k;
        if (sametext(K, key)) {
            cfound = true;
            return k;
        }
    }
    return pairs; // full, and no match
}

std::string getstring(const std::string& key) {
    int32_t k = findconfig(key);
    return cfound ? parray[2 * k + 1] : std::string();
}

int32_t textnum(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i++] - '0');
        digits = true;
    }
    if (!digits) return 0;
    if (neg) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t getint(const std::string& key) {
    std::string s = getstring(key);
    return cfound ? textnum(s) : -1;
}

void putconfig(const std::string& key, const std::string& value) {
    int32_t k = findconfig(key);
    if (k >= pairs) {
        // Every pair in use: the last pair this run has not stored into gives its place, so
        // that a file full of other keys cannot keep the system's own from being kept.
        for (k = pairs - 1; k >= 0 && stored[k]; --k) {
        }
        if (k < 0) return; // every pair stored in this run: nothing changes
    }
    parray[2 * k] = key;
    parray[2 * k + 1] = value;
    stored[k] = true;
}

void putconfig(const std::string& key, int32_t value) {
    putconfig(key, std::to_string(value));
}

bool saveconfig(std::string* why) {
    // Through a temporary file put over the old one in one step: a crash or a full disk in
    // the middle leaves the old file whole.
    std::error_code ec;
    if (!folder.empty()) std::filesystem::create_directories(files::u8(folder), ec);
    std::string text;
    for (const auto& e : parray) {
        text += e;
        text += '\n';
    }
    std::string reason;
    if (files::replace(path(), text, reason)) return true;
    if (why) *why = reason;
    return false;
}

poz getpoz(const std::string& name) {
    poz p;
    int32_t l = getint(name + "_left");
    if (cfound) p.left = l;
    int32_t t = getint(name + "_top");
    if (cfound) p.top = t;
    return p;
}

void putpoz(const std::string& name, int32_t left, int32_t top) {
    putconfig(name + "_left", left);
    putconfig(name + "_top", top);
}

} // namespace config
