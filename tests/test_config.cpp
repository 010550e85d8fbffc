#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "smallfs.h"
#endif

#include "settings/config.h"

namespace fs = std::filesystem;

namespace {

// A new, empty folder in the system's temporary folder.
fs::path freshdir(const std::string& stem) {
    std::random_device rd;
    for (;;) {
        fs::path d = fs::temp_directory_path() / (stem + std::to_string(rd()));
        if (fs::create_directory(d)) return d;
    }
}

int entries(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    return n;
}

struct Config : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        dir = freshdir("configtest");
        config::reset();
        config::setfolder(dir.string());
    }
    void TearDown() override {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
        config::setfolder("");
        config::reset();
    }
    fs::path file() const { return dir / "download.ini"; }
    void writefile(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
    std::vector<std::string> lines() const {
        std::ifstream in(file(), std::ios::binary);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

TEST_F(Config, MissingFileReadsAsAbsent) {
    config::initconfig("download");
    EXPECT_EQ(config::filename, "download.ini");
    EXPECT_EQ(config::getstring("port02name"), "");
    EXPECT_FALSE(config::cfound);
    EXPECT_EQ(config::getint("select02port_left"), -1);
    EXPECT_FALSE(config::cfound);
    auto p = config::getpoz("select02port");
    EXPECT_FALSE(p.left);
    EXPECT_FALSE(p.top);
}

TEST_F(Config, KeysIgnoreLetterCaseAndKeepTheLastSpelling) {
    config::initconfig("download");
    config::putconfig("port02name", "ttyUSB0");
    EXPECT_EQ(config::getstring("PORT02NAME"), "ttyUSB0");
    EXPECT_TRUE(config::cfound);
    config::putconfig("PORT02NAME", "ttyS1");
    EXPECT_EQ(config::findconfig("port02name"), 0);
    EXPECT_EQ(config::parray[0], "PORT02NAME");
    EXPECT_EQ(config::parray[1], "ttyS1");
    EXPECT_EQ(config::parray[2], "");
    // An empty value is still a stored value.
    config::putconfig("empty", "");
    EXPECT_EQ(config::getstring("empty"), "");
    EXPECT_TRUE(config::cfound);
    // No prefix matches.
    config::getstring("port02");
    EXPECT_FALSE(config::cfound);
}

TEST_F(Config, SaveWritesExactly256LinesAndLoadsBackEntryForEntry) {
    config::initconfig("download");
    config::putconfig("port02name", "ttyUSB0");
    config::putpoz("select02port", -12, 40);
    config::saveconfig();
    auto l = lines();
    ASSERT_EQ(l.size(), 256u);
    EXPECT_EQ(l[0], "port02name");
    EXPECT_EQ(l[1], "ttyUSB0");
    EXPECT_EQ(l[2], "select02port_left");
    EXPECT_EQ(l[3], "-12");
    EXPECT_EQ(l[4], "select02port_top");
    EXPECT_EQ(l[5], "40");
    for (size_t i = 6; i < l.size(); ++i) EXPECT_EQ(l[i], "") << i;

    config::putconfig("odd", "ends in a carriage return\r");
    config::saveconfig();
    auto saved = config::parray;
    config::reset();
    config::initconfig("download");
    EXPECT_EQ(config::parray, saved);
    auto p = config::getpoz("select02port");
    EXPECT_EQ(p.left, -12);
    EXPECT_EQ(p.top, 40);
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(Config, ShortLongDuplicateAndEmptyKeyFiles) {
    // Short file: the rest stays empty. Duplicate: the first wins.
    writefile("a\n1\nb\n2\na\n3\n");
    config::initconfig("download");
    EXPECT_EQ(config::getstring("a"), "1");
    EXPECT_EQ(config::getstring("b"), "2");
    config::putconfig("A", "9");
    EXPECT_EQ(config::parray[1], "9");
    EXPECT_EQ(config::parray[5], "3"); // the later duplicate stays and is written back
    EXPECT_EQ(config::parray[6], "");

    // Longer than 256 lines: the rest is ignored.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "k" + std::to_string(i) + "\n";
    writefile(text);
    config::initconfig("download");
    EXPECT_EQ(config::parray[255], "k255");
    EXPECT_EQ(config::getstring("k0"), "k1");

    // An empty first key hides everything behind it; a new key fills pair 0.
    writefile("\n\nport02name\nttyS0\n");
    config::initconfig("download");
    EXPECT_EQ(config::getstring("port02name"), "");
    EXPECT_FALSE(config::cfound);
    config::putconfig("x", "y");
    EXPECT_EQ(config::parray[0], "x");
    EXPECT_EQ(config::parray[2], "port02name");
}

TEST_F(Config, FileFullOfOtherKeysStillKeepsThePort) {
    // 128 pairs of keys the system does not use: the port is stored all the same, over the
    // last of them, and survives a save and a load; the system's own keys do not push each
    // other out.
    std::string text;
    for (int k = 0; k < config::pairs; ++k) text += "other" + std::to_string(k) + "\nv\n";
    writefile(text);
    config::initconfig("download");
    config::putconfig("port02name", "ttyUSB3");
    config::putconfig("select02port_left", 40);
    config::putconfig("select02port_top", -12);
    ASSERT_TRUE(config::saveconfig());
    config::reset();
    config::initconfig("download");
    EXPECT_EQ(config::getstring("port02name"), "ttyUSB3");
    EXPECT_EQ(config::getint("select02port_left"), 40);
    EXPECT_EQ(config::getint("select02port_top"), -12);
    EXPECT_EQ(config::getstring("other0"), "v") << "the first keys stay";
    EXPECT_EQ(lines().size(), 256u);
}

TEST_F(Config, FullTableStoresNothingNew) {
    config::initconfig("download");
    for (int k = 0; k < config::pairs; ++k) config::putconfig("k" + std::to_string(k), "v");
    auto before = config::parray;
    EXPECT_EQ(config::findconfig("new"), config::pairs);
    EXPECT_FALSE(config::cfound);
    config::putconfig("new", "value");
    EXPECT_EQ(config::parray, before);
    EXPECT_EQ(config::getstring("new"), "");
    config::putconfig("k127", "changed"); // existing keys still update
    EXPECT_EQ(config::parray[255], "changed");
}

TEST_F(Config, GetintTakesTheLeadingNumber) {
    const std::pair<const char*, int32_t> cases[] = {
        {"40", 40},
        {"-12", -12},
        {"  7", 7},
        {"12.9", 12},
        {"3px", 3},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+5", 5},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    config::initconfig("download");
    for (auto [text, want] : cases) {
        config::putconfig("n", text);
        EXPECT_EQ(config::getint("n"), want) << text;
        EXPECT_TRUE(config::cfound);
    }
}

TEST_F(Config, GarbageOrFolderSettingsStartEmptyOrReadable) {
    // A folder where the file should be: nothing loaded, a save fails and says so.
    fs::create_directory(file());
    config::initconfig("download");
    EXPECT_EQ(config::getstring("port02name"), "");
    config::putconfig("port02name", "x");
    std::string why;
    EXPECT_FALSE(config::saveconfig(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(fs::is_directory(file()));
    fs::remove(file());

    // Binary garbage without line breaks: loads, entries stay bounded.
    std::string junk(1 << 20, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7 + 3) % 256 | 1);
    for (char& c : junk)
        if (c == '\n') c = 'x';
    writefile(junk);
    config::initconfig("download");
    EXPECT_LE(config::parray[0].size(), 4096u);
    EXPECT_EQ(config::parray[1], "");
}

#ifndef _WIN32
// What is not a regular file of a plausible size in the file's place counts as no file: the
// load neither waits on it nor reads it without end, and a save then says it failed.
TEST_F(Config, OddFilesInTheFilesPlaceAreNoSettings) {
    struct oddfile {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a file larger than any settings file",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::binary) << "port02name\nttyS9\n";
             fs::resize_file(p, 64u << 20);
         }},
    };
    for (const oddfile& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file());
        c.make(file());
        config::initconfig("download"); // before the mend: blocked in open(), or read for ever
        EXPECT_EQ(config::getstring("port02name"), "");
        EXPECT_FALSE(config::cfound);
    }
}

// A disk with no room left: the save says so and the old file stays as it was, even where
// the system's write calls do not fail at once.
TEST_F(Config, FullDiskSaveFailsAndKeepsTheOldFile) {
    smallfs disk;
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    config::setfolder(disk.path("settings"));
    config::initconfig("download");
    config::putconfig("port02name", "ttyUSB0");
    ASSERT_TRUE(config::saveconfig());
    disk.fill();
    config::putconfig("port02name", "ttyUSB1");
    std::string why;
    EXPECT_FALSE(config::saveconfig(&why));
    EXPECT_FALSE(why.empty());
    config::reset();
    config::initconfig("download");
    EXPECT_EQ(config::getstring("port02name"), "ttyUSB0");
    EXPECT_EQ(entries(fs::path(disk.path("settings"))), 1) << "the temporary file is removed";
    config::setfolder(dir.string());
}
#endif

TEST_F(Config, SaveThatCannotPutItsFileInPlaceLeavesNoTemporaryFile) {
    // A folder holding a file stands where the settings file goes: the temporary file is
    // written in full, and then cannot be moved over the folder, on either system.
    fs::create_directory(file());
    std::ofstream(file() / "inside", std::ios::binary) << "kept";
    config::initconfig("download");
    config::putconfig("port02name", "ttyUSB0");
    config::saveconfig();
    ASSERT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(entries(dir), 1) << "the temporary file is removed";
    std::string kept;
    std::ifstream(file() / "inside", std::ios::binary) >> kept;
    EXPECT_EQ(kept, "kept");

    // Once the folder is gone the same save succeeds, again without a temporary file left.
    fs::remove_all(file());
    config::saveconfig();
    EXPECT_EQ(entries(dir), 1);
    ASSERT_EQ(lines().size(), 256u);
    EXPECT_EQ(lines()[1], "ttyUSB0");
}

TEST_F(Config, FolderWithNonAsciiName) {
    const std::string folder =
        (dir / fs::u8path("Einstellungen-\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac")).u8string();
    config::setfolder(folder); // made by the save
    config::initconfig("download");
    config::putconfig("port02name", "COM3");
    config::saveconfig();
    ASSERT_TRUE(fs::is_regular_file(fs::u8path(folder) / "download.ini"));
    config::reset();
    config::initconfig("download");
    EXPECT_EQ(config::getstring("port02name"), "COM3");
    EXPECT_EQ(entries(fs::u8path(folder)), 1);
}

#ifdef _WIN32
TEST_F(Config, FailedSaveLeavesTheOldFileWhole) {
    config::initconfig("download");
    config::putconfig("port02name", "COM3");
    config::saveconfig();
    const auto before = lines();
    ASSERT_EQ(before.size(), 256u);

    // Another program holds the old file open without letting it be replaced: the new file
    // is written and flushed, and cannot be put in place.
    HANDLE other = CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    config::putconfig("port02name", "COM4");
    std::string why;
    EXPECT_FALSE(config::saveconfig(&why));
    EXPECT_FALSE(why.empty());
    CloseHandle(other);

    EXPECT_EQ(lines(), before);
    EXPECT_EQ(entries(dir), 1) << "the temporary file is removed";
    config::saveconfig();
    EXPECT_EQ(lines()[1], "COM4");
}
#else // file size limits are POSIX
TEST_F(Config, FailedSaveLeavesTheOldFileWhole) {
    config::initconfig("download");
    config::putconfig("port02name", "ttyUSB0");
    config::saveconfig();
    const auto before = lines();
    ASSERT_EQ(before.size(), 256u);

    // A disk that fills up during the save: writes past 16 bytes fail.
    config::putconfig("port02name", "ttyUSB1");
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    tiny.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &tiny);
    std::string why;
    EXPECT_FALSE(config::saveconfig(&why));
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(why.empty());

    EXPECT_EQ(lines(), before);
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++files;
    EXPECT_EQ(files, 1) << "the temporary file is removed";
    // The table in memory is unchanged and a later save succeeds.
    EXPECT_EQ(config::getstring("port02name"), "ttyUSB1");
    config::saveconfig();
    EXPECT_EQ(lines()[1], "ttyUSB1");
}
#endif

} // namespace
