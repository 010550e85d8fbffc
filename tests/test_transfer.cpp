#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "link/frames.h"
#include "recorder.h"
#include "simdevice.h"

using namespace serialsr;

namespace {

// A new, empty folder in the system's temporary folder.
std::filesystem::path freshdir(const std::string& stem) {
    std::random_device rd;
    for (;;) {
        auto d = std::filesystem::temp_directory_path() / (stem + std::to_string(rd()));
        if (std::filesystem::create_directory(d)) return d;
    }
}

std::vector<uint8_t> testimage(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// A state in which a press waits for the idle link to write its frame.
bool waitsforidle(state s) {
    return s == state::starting || s == state::primed || s == state::restarting;
}

// Hands a device every frame written since `seen`; each must be one of the tool's frames.
void deliver(sim::device& dev, const recorder& rec, size_t& seen) {
    for (; seen < rec.written.size(); ++seen)
        ASSERT_NE(dev.take(rec.written[seen]).what, frames::kind::unknown)
            << cbsr::string2hex(rec.written[seen]);
}

struct Transfer : ::testing::Test, corefixture {
    // A fresh core with the product's protocol and an image of n bytes chosen: protocols 1
    // and 2 have written its start frame.
    void load(size_t n, int32_t proto, int32_t mask = 255) {
        fresh();
        core->setprotocol(proto, mask);
        ASSERT_EQ(choose(testimage(n)), choice::opened);
    }
    // "Send Firmware to Unit" once the device has answered whatever went before.
    void send() {
        p.idle();
        ASSERT_EQ(core->presssend(), "");
    }
    // The device's data request, through the receive path.
    void request() { core->datain(frames::request()); }
    // Answers requests until one is answered with nothing; returns the frames after `from`.
    std::vector<std::string> drain(size_t from, int limit = 100000) {
        for (int i = 0; i < limit; ++i) {
            size_t before = rec.written.size();
            request();
            if (rec.written.size() == before) break;
        }
        return {rec.written.begin() + static_cast<long>(from), rec.written.end()};
    }
};

TEST_F(Transfer, FrameLayouts) {
    const std::pair<std::string, std::string> cases[] = {
        {frames::start(1), B({0x01, 0xB0, 0x00, 0xB1})},
        {frames::start(3), B({0x01, 0xB0, 0x00, 0xB1})},
        {frames::start(2), B({0x02, 0x72, 0x00, 0x74})},
        {frames::restart(1), B({0x01, 0xB0, 0x04, 0xB5})},
        {frames::restart(2), B({0x02, 0x72, 0x04, 0x78})},
        {frames::blockwrite(0x0080), B({0x03, 0xB0, 0x02, 0x00, 0x80, 0x35})},
        {frames::blockwrite(0x1234), B({0x03, 0xB0, 0x02, 0x12, 0x34, 0xFB})},
        // What a device sends.
        {frames::request(), B({0x11, 0xB0, 0x01, 0xC2})},
        {frames::ask(), B({0x10, 0xCB, 0xDB})},
        {frames::ack02(), B({0x02, 0x06, 0x00, 0x08})},
        {frames::data(1, 0, B({1, 2, 3, 4, 5})),
         B({0x06, 0xB0, 0x01, 1, 2, 3, 4, 5, 0x06 + 0xB0 + 0x01 + 15})},
        {frames::data(3, 0xF8, B({1, 2})),
         B({0x04, 0xB0, 0x01, 0xF8, 1, 2, (0x04 + 0xB0 + 0x01 + 0xF8 + 3) & 0xFF})},
        // 02 data frames carry the sum of every byte before the checksum.
        {frames::data(2, 0, B({0x10, 0x20, 0x30})),
         B({0x02, 0x72, 0x03, 0x10, 0x20, 0x30, (0x02 + 0x72 + 0x03 + 0x60) & 0xFF})},
    };
    for (auto& [got, want] : cases) EXPECT_EQ(cbsr::string2hex(got), cbsr::string2hex(want));
}

// The device's reading of the tool's frames, from their bytes.
TEST_F(Transfer, DecoderReadsFramesAsTheDeviceDoes) {
    using frames::kind;
    struct Case {
        const char* what;
        int32_t protocol;
        std::string bytes;
        kind want;
        std::string payload = {};
        uint8_t offset = 0;
        uint16_t address = 0;
    };
    const Case cases[] = {
        {"P2 start", 1, B({0x01, 0xB0, 0x00, 0xB1}), kind::start},
        {"P2 restart", 3, B({0x01, 0xB0, 0x04, 0xB5}), kind::restart},
        {"block-write",
         3,
         B({0x03, 0xB0, 0x02, 0x12, 0x34, 0xFB}),
         kind::blockwrite,
         {},
         0,
         0x1234},
        {"protocol 1 data", 1, B({0x03, 0xB0, 0x01, 7, 9, 0xC4}), kind::data, B({7, 9})},
        {"protocol 3 data", 3, B({0x04, 0xB0, 0x01, 0xF8, 1, 2, 0xB0}), kind::data, B({1, 2}),
         0xF8},
        {"protocol 3 data without bytes", 3, B({0x02, 0xB0, 0x01, 0xF8, 0xAB}), kind::unknown},
        {"bad checksum", 1, B({0x01, 0xB0, 0x00, 0xB2}), kind::unknown},
        {"a device's data request", 1, B({0x11, 0xB0, 0x01, 0xC2}), kind::unknown},
        {"unknown sub-code", 1, B({0x01, 0xB0, 0x03, 0xB4}), kind::unknown},
        {"02 start", 2, B({0x02, 0x72, 0x00, 0x74}), kind::start},
        {"02 restart, four bytes", 2, B({0x02, 0x72, 0x04, 0x78}), kind::restart},
        {"02 data that begins like the restart", 2,
         B({0x02, 0x72, 0x04, 0x78, 1, 2, 3, (0x02 + 0x72 + 0x04 + 0x78 + 6) & 0xFF}), kind::data,
         B({0x78, 1, 2, 3})},
        {"02 acknowledgement", 2, B({0x02, 0x06, 0x00, 0x08}), kind::unknown},
    };
    for (const Case& c : cases) {
        const frames::decoded d = frames::decode(c.protocol, c.bytes);
        EXPECT_EQ(d.what, c.want) << c.what;
        EXPECT_EQ(d.payload, c.payload) << c.what;
        EXPECT_EQ(d.offset, c.offset) << c.what;
        EXPECT_EQ(d.address, c.address) << c.what;
    }
}

TEST_F(Transfer, EveryFramePassesItsOwnParser) {
    // Each sent frame, fed back through the receive path of its format, is accepted.
    for (int proto : {1, 2, 3}) {
        // The 02 restart frame is four bytes although its byte 2 reads as a length of 4:
        // the device knows it by its sub-code, so it is no well-formed 02 frame.
        std::vector<std::string> sent = {frames::start(proto)};
        if (proto != 2) sent.push_back(frames::restart(proto));
        for (int n = 1; n <= 8; ++n)
            sent.push_back(frames::data(proto, 0x78, std::string(n, '\xEE')));
        if (proto == 3) sent.push_back(frames::blockwrite(0xFF80));
        for (const auto& f : sent) {
            EXPECT_TRUE(proto == 2 ? frames::valid02(f) : frames::validP2(f))
                << cbsr::string2hex(f);
            fresh();
            core->setprotocol(proto);
            core->datain(f);
            EXPECT_EQ(rec.rows.size(), 1u) << proto << ": " << cbsr::string2hex(f);
        }
    }
}

TEST_F(Transfer, FiveBytesInProtocol1) {
    load(5, 1);
    ASSERT_EQ(rec.written, std::vector<std::string>{frames::start(1)}) << "on selection";
    send();
    ASSERT_EQ(rec.written.size(), 2u);
    auto img = testimage(5);
    EXPECT_EQ(rec.written[1], frames::data(1, 0, std::string(img.begin(), img.end())));
    EXPECT_EQ(rec.progress, (std::vector<int32_t>{0, 5}));
    EXPECT_EQ(rec.downdones(), 0) << "done before the device has said it took the frame";
    EXPECT_EQ(core->current(), state::confirming);
    EXPECT_FALSE(core->enabled().restart);
    // The device's next request confirms the last frame: the end step, and nothing sent.
    request();
    EXPECT_EQ(rec.written.size(), 2u);
    EXPECT_EQ(rec.downdones(), 1);
    EXPECT_EQ(core->current(), state::ended);
    EXPECT_TRUE(core->enabled().restart);
    // Late requests get nothing, and the end is not found again.
    request();
    EXPECT_EQ(rec.written.size(), 2u);
    EXPECT_EQ(rec.downdones(), 1);
}

struct P3Case {
    size_t length;
    int32_t mask;
    std::vector<uint16_t> blockwrites; // addresses in order
    size_t dataframes;
};

TEST_F(Transfer, Protocol3Sequences) {
    const P3Case cases[] = {
        {512, 255, {0x0000, 0x0100}, 64},
        {1000, 127, {0, 128, 256, 384, 512, 640, 768, 896}, 125}, // trailing 104 bytes get theirs
        {128, 127, {0}, 16},
        {8, 255, {0}, 1},
        {13, 127, {0}, 2},
        {65536, 255, {}, 8192}, // filled below: 256 block writes
    };
    for (P3Case c : cases) {
        if (c.length == 65536)
            for (uint32_t a = 0; a < 65536; a += 256)
                c.blockwrites.push_back(static_cast<uint16_t>(a));
        load(c.length, 3, c.mask);
        EXPECT_TRUE(rec.written.empty()) << "protocol 3 sends its start frame on Send";
        send();
        ASSERT_EQ(rec.written.size(), 1u);
        EXPECT_EQ(rec.written[0], frames::start(3));
        drain(1);

        sim::device dev(3, static_cast<size_t>(c.mask) + 1);
        size_t seen = 0;
        deliver(dev, rec, seen);
        std::vector<uint16_t> writes;
        size_t datas = 0;
        for (size_t i = 1; i < rec.written.size(); ++i) {
            const frames::decoded d = frames::decode(3, rec.written[i]);
            if (d.what == frames::kind::blockwrite) writes.push_back(d.address);
            datas += d.what == frames::kind::data;
        }
        EXPECT_EQ(writes, c.blockwrites) << c.length;
        EXPECT_EQ(datas, c.dataframes) << c.length;
        EXPECT_TRUE(dev.holds(testimage(c.length))) << c.length;
        EXPECT_EQ(rec.downdones(), 1) << c.length;
        EXPECT_EQ(core->stats().blockwrites, c.blockwrites.size());
        EXPECT_EQ(core->current(), state::ended);
        // Once everything went out, more requests send nothing.
        size_t before = rec.written.size();
        for (int i = 0; i < 3; ++i) request();
        EXPECT_EQ(rec.written.size(), before) << c.length;
    }
}

TEST_F(Transfer, Protocol3ProgressCountsImageBytesOnly) {
    load(1000, 3, 127);
    send();
    drain(1);
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(rec.progress.front(), 0) << "the start frame puts the counter back";
    EXPECT_EQ(rec.progress[1], 8);
    EXPECT_EQ(rec.progress.back(), 1000);
    EXPECT_EQ(rec.progress.size(), 126u);
}

TEST_F(Transfer, Protocol2SendsOneDataFrameAndIsDoneOnlyWhenEveryFrameIsAcknowledged) {
    load(20, 2);
    EXPECT_EQ(rec.written.back(), B({0x02, 0x72, 0x00, 0x74}));
    send();
    ASSERT_EQ(rec.written.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(rec.written[1][2]), 8);
    EXPECT_TRUE(frames::valid02(rec.written[1]));
    EXPECT_EQ(rec.progress.back(), 8);
    // The device takes no more than this frame: the rest of the image cannot go out.
    EXPECT_EQ(rec.outcomes, std::vector<outcome>{outcome::incomplete});
    EXPECT_EQ(core->current(), state::stalled);
    EXPECT_FALSE(core->enabled().restart) << "a partial image is not to be restarted";
    core->datain(frames::ack02());
    EXPECT_EQ(rec.written.size(), 2u) << "an 02 acknowledgement asks for nothing";

    // An image that fits one frame is done once the start frame and the data frame have
    // both been acknowledged, each after it went out.
    for (size_t len : {size_t(5), size_t(8)}) {
        SCOPED_TRACE(len);
        load(len, 2);
        core->datain(frames::ack02()); // the start frame's
        send();
        EXPECT_EQ(core->current(), state::confirming);
        EXPECT_FALSE(core->enabled().restart);
        EXPECT_TRUE(rec.outcomes.empty()) << "no answer to the data frame yet";
        core->datain(frames::ack02());
        EXPECT_EQ(rec.outcomes, std::vector<outcome>{outcome::complete});
        EXPECT_TRUE(core->enabled().restart);

        // Two answers before the data frame went out count for the start frame alone.
        load(len, 2);
        core->datain(frames::ack02());
        core->datain(frames::ack02());
        send();
        EXPECT_TRUE(rec.outcomes.empty());

        // A device that never answers: not done.
        load(len, 2);
        send();
        for (int t = 0; t <= p.stallticks(); ++t) core->tick();
        EXPECT_EQ(rec.outcomes, std::vector<outcome>{outcome::unanswered});
        EXPECT_FALSE(core->enabled().restart);
        EXPECT_TRUE(rec.stalls.empty());
    }
}

TEST_F(Transfer, TooLargeForBlockAddressingIsRefusedWhenChosen) {
    const std::string toolargetext = "Firmware image too large for this product (max 65536 bytes).";
    fresh();
    core->setprotocol(3, 255);
    std::string reason;
    EXPECT_EQ(core->chooseimage(binstream::frombytes(testimage(65537)), reason), choice::unfit);
    EXPECT_EQ(reason, toolargetext);
    EXPECT_EQ(core->current(), state::noimage);
    EXPECT_FALSE(core->image());
    EXPECT_EQ(core->presssend(), "No firmware image to send.");
    EXPECT_TRUE(rec.written.empty());

    // A file far too large is refused on its size, before it is read (sparse: no room taken).
    namespace fs = std::filesystem;
    const fs::path dir = freshdir("hugeimage");
    std::ofstream(dir / "huge.bin", std::ios::binary) << "x";
    fs::resize_file(dir / "huge.bin", uint64_t(512) << 20);
#ifdef __linux__
    auto bytesread = [] {
        std::ifstream io("/proc/self/io");
        for (std::string key; io >> key;) {
            long long n = 0;
            io >> n;
            if (key == "rchar:") return n;
        }
        return -1ll;
    };
    const long long readbefore = bytesread();
#endif
    reason.clear();
    EXPECT_EQ(core->chooseimage((dir / "huge.bin").string(), reason), choice::unfit);
    EXPECT_EQ(reason, toolargetext);
#ifdef __linux__
    EXPECT_LT(bytesread() - readbefore, 1 << 20) << "the image was read";
#endif
    fs::remove_all(dir);

    // Chosen for protocol 1, then protocol 3 chosen: the image is dropped, so nothing of it
    // goes out in the new format; requests get nothing.
    load(65537, 1);
    const size_t before = rec.written.size();
    core->setprotocol(3, 255);
    EXPECT_EQ(core->current(), state::noimage);
    EXPECT_EQ(rec.messages, std::vector<std::string>{productchangedmessage});
    EXPECT_EQ(core->presssend(), "No firmware image to send.");
    request();
    core->datain(frames::ask());
    EXPECT_EQ(rec.written.size(), before);
}

TEST_F(Transfer, RequestWithoutImageIsIgnored) {
    core->setprotocol(1);
    request();
    core->datain(B({0x10, 0xCB, 0xDB}));
    EXPECT_TRUE(rec.written.empty());
    EXPECT_EQ(rec.downdones(), 0);
    EXPECT_EQ(rec.rows.size(), 2u);
}

TEST_F(Transfer, NewImageStartsWithoutAStaleBlock) {
    load(100, 3, 127);
    send();
    request(); // a block is now started
    EXPECT_TRUE(p.fwrtblock());
    ASSERT_EQ(choose(testimage(128)), choice::opened);
    EXPECT_FALSE(p.fwrtblock());
    send();
    size_t before = rec.written.size();
    request();
    ASSERT_EQ(rec.written.size(), before + 1);
    EXPECT_NE(frames::decode(3, rec.written.back()).what, frames::kind::blockwrite)
        << "no block-write at position 0";
}

TEST_F(Transfer, OpenImageReportsWhyAndDropsThePreviousImage) {
    namespace fs = std::filesystem;
    fs::path dir = freshdir("imagetest");
    std::ofstream(dir / "fw.bin", std::ios::binary) << "ABCDEFGHIJ";
    std::string reason;
    ASSERT_EQ(core->chooseimage((dir / "fw.bin").string(), reason), choice::opened);
    EXPECT_EQ(core->image()->length(), 10u);
    // The copy taken at selection survives the file changing afterwards.
    std::ofstream(dir / "fw.bin", std::ios::binary | std::ios::trunc) << "xy";
    EXPECT_EQ(core->image()->bytes()[0], 'A');

    const std::pair<fs::path, std::string> bad[] = {
        {dir / "missing.bin", "No such file or directory"},
        {dir, "it is a folder"},
#ifdef _WIN32
        {"NUL", "it is not a regular file"},
#else
        {"/dev/null", "it is not a regular file"},
#endif
    };
    for (auto& [p, why] : bad) {
        ASSERT_EQ(core->chooseimage((dir / "fw.bin").string(), reason), choice::opened);
        reason.clear();
        EXPECT_EQ(core->chooseimage(p.string(), reason), choice::unreadable) << p;
        EXPECT_EQ(reason, why);
        EXPECT_FALSE(core->image())
            << "the image before must not go out in place of the one chosen";
        EXPECT_EQ(core->current(), state::noimage);
    }
    fs::remove_all(dir);
}

TEST_F(Transfer, ImageWhoseNameIsNotAscii) {
    namespace fs = std::filesystem;
    const fs::path dir = freshdir("imagetest");
    const fs::path file = dir / fs::u8path("fw-\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac.bin");
    const std::vector<uint8_t> img = testimage(300);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    std::string reason;
    ASSERT_EQ(core->chooseimage(file.u8string(), reason), choice::opened) << reason;
    EXPECT_EQ(core->image()->bytes(), img);
    fs::remove_all(dir);
}

// A pipe chosen by mistake is refused at once: nothing waits for a writer that never comes.
TEST_F(Transfer, PipeIsNotAnImage) {
    std::string reason;
#ifdef _WIN32
    const std::string name = "\\\\.\\pipe\\download-test-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096,
                                     4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(core->chooseimage(name, reason), choice::unreadable);
    CloseHandle(server);
#else
    const auto dir = freshdir("imagetest");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(core->chooseimage(fifo, reason), choice::unreadable);
    std::filesystem::remove_all(dir);
#endif
    EXPECT_EQ(reason, "it is not a regular file");
    EXPECT_FALSE(core->image());
}

// ---- the end of a transfer, as the device sees it ----------------------------------

TEST_F(Transfer, DeviceEndsWithEveryByteWhateverTheLengthAndRequestKind) {
    const size_t lengths[] = {1,   7,   8,   9,   13,   127,   128,  129,
                              255, 256, 257, 997, 1003, 65535, 65536};
    const std::string asks[] = {frames::request(), frames::ask()};
    struct setup {
        int proto;
        int32_t mask;
    };
    for (setup s : {setup{3, 127}, setup{3, 255}, setup{1, 255}})
        for (size_t len : lengths)
            for (const std::string& ask : asks) {
                SCOPED_TRACE("protocol " + std::to_string(s.proto) + ", block " +
                             std::to_string(s.mask + 1) + ", length " + std::to_string(len) +
                             ", request " + cbsr::string2hex(ask));
                load(len, s.proto, s.mask);
                sim::device dev(s.proto, static_cast<size_t>(s.mask) + 1);
                send();
                // The device asks until nothing comes back.
                size_t seen = 0, requests = 0;
                for (;;) {
                    deliver(dev, rec, seen);
                    const size_t before = rec.written.size();
                    core->datain(ask);
                    if (rec.written.size() == before) break;
                    ASSERT_LT(++requests, len + 100) << "the transfer never ends";
                }
                for (int late = 0; late < 3; ++late) core->datain(ask);
                EXPECT_TRUE(dev.holds(testimage(len))) << "the device's memory is not the image";
                ASSERT_EQ(rec.downdones(), 1);
                // The end comes on the request after the last frame, and nothing follows it.
                EXPECT_EQ(rec.writtenatdone.front(), rec.written.size())
                    << "a frame went out after the end of the transfer";
                const frames::kind last = frames::decode(s.proto, rec.written.back()).what;
                if (s.proto == 3)
                    EXPECT_EQ(last, frames::kind::blockwrite)
                        << "the end came before the last block-write";
                else
                    EXPECT_EQ(last, frames::kind::data);
                EXPECT_EQ(rec.progress.back(), static_cast<int32_t>(len));
                EXPECT_EQ(core->current(), state::ended);
            }
}

// ---- starting over ---------------------------------------------------------------------

// The device plays its whole part: every frame written reaches it, and whatever it answers
// comes back through the receive path. Whatever happened before Send, the device ends with
// the image once Send has been pressed and it has asked until nothing came back.
struct StartOver : Transfer {
    std::unique_ptr<sim::device> dev;
    size_t seen = 0;
    std::vector<uint8_t> img;

    std::filesystem::path file;
    StartOver() { file = freshdir("startover") / "fw.bin"; }
    ~StartOver() override { std::filesystem::remove_all(file.parent_path()); }

    // The operator chooses the image, as both front ends do.
    void select() {
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
        std::string reason;
        ASSERT_EQ(core->chooseimage(file.string(), reason), choice::opened) << reason;
    }
    // The conversation, until the device has nothing to say (or has taken `upto` data frames
    // and falls silent). Ticks run only while something waits to be written.
    void converse(uint64_t upto = UINT64_MAX) {
        for (int guard = 0; guard < 200000; ++guard) {
            if (seen == rec.written.size()) {
                if (p.linkidle() && !waitsforidle(core->current())) return;
                core->tick();
                continue;
            }
            const sim::device::reaction r = dev->take(rec.written[seen++]);
            ASSERT_NE(r.what, frames::kind::unknown);
            if (!r.answer.empty() && dev->data < upto) core->datain(r.answer);
        }
        FAIL() << "the conversation never ends";
    }
    // The device asks out of turn: it takes the answers but does not ask on from them.
    void outofturn(int n) {
        for (int i = 0; i < n; ++i) {
            core->datain(dev->request());
            for (; seen < rec.written.size(); ++seen) dev->take(rec.written[seen]);
        }
    }
    void quiet(int n) {
        for (int i = 0; i < n; ++i) core->tick();
    }
};

TEST_F(StartOver, DeviceEndsWithTheImageWhateverCameBeforeSend) {
    struct product {
        int32_t proto, mask;
    };
    const std::pair<sim::askkind, const char*> kinds[] = {
        {sim::askkind::b0, "0xB0"}, {sim::askkind::cb, "0xCB"}, {sim::askkind::mix, "mix"}};
    enum class before { nothing, requests, stall };
    const std::pair<before, const char*> befores[] = {
        {before::nothing, "nothing"},
        {before::requests, "requests before the first Send"},
        {before::stall, "a stall, requests again, a new selection, more requests"}};
    for (product pr : {product{3, 255}, product{3, 127}, product{1, 255}})
        for (auto [kind, kindname] : kinds)
            for (auto [what, whatname] : befores)
                for (size_t len : {size_t(13), size_t(997), size_t(4096)}) {
                    SCOPED_TRACE("protocol " + std::to_string(pr.proto) + ", block " +
                                 std::to_string(pr.mask + 1) + ", " + kindname + ", " + whatname +
                                 ", length " + std::to_string(len));
                    fresh();
                    core->setprotocol(pr.proto, pr.mask);
                    img = testimage(len);
                    dev = std::make_unique<sim::device>(pr.proto, size_t(pr.mask) + 1, kind);
                    seen = 0;

                    select();
                    if (what == before::requests) outofturn(3);
                    if (what == before::stall) {
                        core->presssend();
                        p.idle();
                        converse(6); // the device stops asking after 6 data frames
                        quiet(p.stallticks() + 1);
                        EXPECT_EQ(rec.stalls.size(), len > 6 * 8 ? 1u : 0u);
                        outofturn(1); // it asks again, and goes on asking
                        converse(dev->data + 10);
                        select(); // the operator chooses the file again meanwhile
                        outofturn(2);
                        converse(dev->data + 10);
                    }
                    p.idle();
                    core->presssend();
                    converse();
                    // Requests out of turn may have taken the whole image before Send: the
                    // device's next request is its word that it has the last frame.
                    if (core->current() == state::confirming) core->datain(dev->request());
                    EXPECT_TRUE(dev->holds(img)) << "the device's memory is not the image";
                    EXPECT_EQ(dev->overruns, 0u);
                    EXPECT_EQ(core->current(), state::ended);
                    EXPECT_EQ(rec.progress.back(), static_cast<int32_t>(len));
                }
}

// ---- a transfer that stops ----------------------------------------------------------

struct Stall : Transfer {
    void ticks(int n) {
        for (int i = 0; i < n; ++i) core->tick();
    }
};

TEST_F(Stall, QuietDeviceIsReportedOnceAndResumesInOrder) {
    load(20000, 1);
    send();
    for (int i = 0; i < 150; ++i) request();
    ASSERT_EQ(rec.progress.back(), 1208);
    // The first tick notices the requests; 10 s of quiet ticks follow.
    ticks(p.stallticks());
    EXPECT_TRUE(rec.stalls.empty()) << "reported before 10 s without a frame";
    ticks(1);
    ASSERT_EQ(rec.stalls.size(), 1u);
    EXPECT_EQ(rec.stalls[0], (std::pair<uint64_t, uint64_t>{1208, 20000}));
    EXPECT_EQ(core->current(), state::stalled);
    EXPECT_TRUE(core->enabled().selectfile) << "the operator may start over";
    EXPECT_EQ(stallmessage(1, 1208, 20000),
              "The device stopped asking for data after 1,208 of 20,000 bytes. Check the device "
              "and the product chosen, then select the file again to start over.");
    ticks(3 * p.stallticks());
    EXPECT_EQ(rec.stalls.size(), 1u) << "one message, not one every 10 s";

    // The device asks again: the next bytes, in order; a later silence is reported anew.
    const size_t before = rec.written.size();
    request();
    ASSERT_EQ(rec.written.size(), before + 1);
    const auto img = testimage(20000);
    EXPECT_EQ(rec.written.back(),
              frames::data(1, 0, std::string(img.begin() + 1208, img.begin() + 1216)));
    ticks(p.stallticks());
    EXPECT_EQ(rec.stalls.size(), 1u);
    ticks(1);
    ASSERT_EQ(rec.stalls.size(), 2u);
    EXPECT_EQ(rec.stalls[1].first, 1216u);

    drain(0);
    ASSERT_EQ(rec.downdones(), 1);
    ticks(2 * p.stallticks());
    EXPECT_EQ(rec.stalls.size(), 2u) << "a finished transfer is not watched";
}

TEST_F(Stall, Protocol2MessageSaysStartingOverCannotHelp) {
    EXPECT_EQ(stallmessage(2, 8, 20000),
              "The device asked for no more data after 8 of 20,000 bytes: this product's "
              "device takes only the first data frame.");
}

TEST_F(Stall, NothingIsWatchedBeforeSendOrAfterTheLinkIsLost) {
    load(1000, 3, 127);
    ticks(2 * p.stallticks());
    EXPECT_TRUE(rec.stalls.empty()) << "an image chosen but not sent";

    send();
    request();
    core->portlost();
    EXPECT_EQ(core->current(), state::portlost);
    EXPECT_EQ(rec.outcomes, std::vector<outcome>{outcome::portlost});
    ticks(2 * p.stallticks());
    EXPECT_TRUE(rec.stalls.empty());
}

TEST(GroupDigits, ThousandsSeparated) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {20000, "20,000"}, {1234567, "1,234,567"}};
    for (auto& [n, want] : cases) EXPECT_EQ(serialsr::groupdigits(n), want);
}

} // namespace
