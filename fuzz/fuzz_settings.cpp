// Settings reader: random contents of download.ini.
//
// The input is the whole file. Checked:
//   - initconfig loads it without fault; every entry is at most 4096 bytes and holds no '\n';
//   - entry i is line i as written, every byte kept (a trailing '\r' too: the reader gives
//     back what the writer wrote), an over-long line cut to a prefix; entries past the last
//     line are empty;
//   - lookups find the first pair whose key matches ignoring case;
//   - saveconfig writes exactly the 256 entries, one per line, and leaves no stray file;
//   - loading that file gives the same table, and so does a store, save and load;
//   - a new key stored into a full table takes the last pair's place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "settings/config.h"

namespace fs = std::filesystem;

namespace {

const std::string& folder();

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_settings: invariant broken: %s\n  %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    std::abort();
}

#define CHECK(cond, detail)                                                                        \
    do {                                                                                           \
        if (!(cond)) fail(#cond, (detail));                                                        \
    } while (0)

constexpr size_t maxline = 4096;

// The file lands in RAM when it can: saveconfig syncs every write.
std::string makefolder() {
    std::vector<std::string> bases;
    if (const char* t = std::getenv("TMPDIR")) bases.emplace_back(t);
    bases.emplace_back("/dev/shm");
    bases.emplace_back("/tmp");
    for (const auto& b : bases) {
        std::string tmpl = b + "/fuzz_settings.XXXXXX";
        if (mkdtemp(tmpl.data())) return tmpl;
    }
    std::fprintf(stderr, "fuzz_settings: no temporary folder\n");
    std::abort();
}

// Never destroyed: the exit handler that removes the folder still needs its name.
const std::string& folder() {
    static const std::string& f = *[] {
        auto* d = new std::string(makefolder());
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder(), ec);
        });
        return d;
    }();
    return f;
}

std::string ini() {
    return folder() + "/download.ini";
}

void writefile(const std::string& path, const uint8_t* p, size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write the input file", path);
    if (n && std::fwrite(p, 1, n, f) != n) fail("short write of the input file", path);
    std::fclose(f);
}

std::string readfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lines as a text reader splits them: '\n' ends a line, a last line may lack it.
std::vector<std::string> splitlines(const std::string& s) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

using config::sametext;

std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 64)) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    if (s.size() > 64) out += "...";
    return "\"" + out + "\" (" + std::to_string(s.size()) + " bytes)";
}

std::string tablediff(const std::array<std::string, config::entries>& a,
                      const std::array<std::string, config::entries>& b) {
    for (int i = 0; i < config::entries; ++i)
        if (a[i] != b[i])
            return "entry " + std::to_string(i) + ": " + show(a[i]) + " then " + show(b[i]);
    return "";
}

bool sametable(const std::array<std::string, config::entries>& was,
               const std::array<std::string, config::entries>& now) {
    return was == now;
}

void checkfile() {
    std::string want;
    for (const auto& e : config::parray) want += e + "\n";
    const std::string got = readfile(ini());
    CHECK(got == want, "saved file of " + std::to_string(got.size()) + " bytes, expected " +
                           std::to_string(want.size()));
    size_t files = 0;
    for (const auto& it : fs::directory_iterator(folder())) {
        (void)it;
        ++files;
    }
    CHECK(files == 1, "save left " + std::to_string(files) + " files in the folder");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    writefile(ini(), data, size);
    config::reset();
    config::setfolder(folder());
    config::initconfig("download");
    CHECK(config::filename == "download.ini", config::filename);

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = splitlines(text);
    for (int i = 0; i < config::entries; ++i) {
        const std::string& e = config::parray[i];
        const std::string where = "entry " + std::to_string(i) + " " + show(e);
        CHECK(e.size() <= maxline, where);
        CHECK(e.find('\n') == std::string::npos, where);
        if (static_cast<size_t>(i) >= lines.size()) {
            CHECK(e.empty(), where + " past the file's last line");
            continue;
        }
        const std::string& raw = lines[i];
        if (raw.size() <= maxline) {
            CHECK(e == raw, where + ", line " + show(raw));
        } else {
            CHECK(e.size() == maxline && raw.compare(0, e.size(), e) == 0,
                  where + " is no cut of line " + show(raw));
        }
    }

    // Lookups stop at the first free pair and return the first match.
    for (int k = 0; k < config::pairs; ++k) {
        const std::string key = config::parray[2 * k];
        if (key.empty()) break;
        int first = 0;
        while (!sametext(config::parray[2 * first], key)) ++first;
        CHECK(config::findconfig(key) == first && config::cfound, "key " + show(key));
        CHECK(config::getstring(key) == config::parray[2 * first + 1] && config::cfound,
              "key " + show(key));
    }

    const auto loaded = config::parray;
    config::saveconfig();
    checkfile();
    config::initconfig("download");
    CHECK(sametable(loaded, config::parray),
          "load, save, load: " + tablediff(loaded, config::parray));

    // Store a single-line value under a key taken from the input, then save and load.
    std::string value = text.substr(0, 40);
    for (auto& c : value)
        if (c == '\n') c = ' ';
    const std::string key = size % 2 ? "port02name" : "Select02port_LEFT";
    const auto before = config::parray;
    const int32_t k = config::findconfig(key);
    config::putconfig(key, value);
    if (k < config::pairs) {
        CHECK(config::getstring(key) == value && config::cfound, "stored " + show(value));
    } else {
        // A full table: the last pair not stored into since the load (here the last of all)
        // gives its place to the new key.
        auto expected = before;
        expected[2 * (config::pairs - 1)] = key;
        expected[2 * (config::pairs - 1) + 1] = value;
        CHECK(config::parray == expected, "a full table took a new key in its last pair");
        CHECK(config::getstring(key) == value && config::cfound, "stored " + show(value));
    }
    const auto stored = config::parray;
    config::saveconfig();
    checkfile();
    config::initconfig("download");
    CHECK(sametable(stored, config::parray),
          "store, save, load: " + tablediff(stored, config::parray));

    config::reset();
    return 0;
}
