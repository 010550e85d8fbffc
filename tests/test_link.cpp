#include <algorithm>
#include <gtest/gtest.h>
#include <random>

#include "link/products.h"
#include "recorder.h"

using namespace serialsr;

namespace {

struct Link : ::testing::Test, corefixture {
    // On a fresh core: a large image chosen in the protocol given, its start frame out and
    // its wait run out, and a clean record from there on: the device's data requests are
    // counted by the data frames that answer them.
    void ready(int32_t proto = 1) {
        core->setprotocol(proto);
        choose(std::vector<uint8_t>(60000, 0x5A));
        p.idle();
        ASSERT_EQ(core->current(), state::ready);
        ASSERT_TRUE(p.linkidle());
        rec = recorder{};
    }
    // Both ring indices moved to `at` (0, or 3 and more) as traffic moves them: frames the
    // parser reads whole, or in 02 format bytes it skips. The rows they made are cleared.
    void ringat(uint8_t at) {
        std::string fill;
        if (traits(p.protocol()).frames02) {
            fill.assign(at, '\0');
        } else {
            for (int left = at; left > 0;) {
                int size = std::min(left, 18); // a P2 frame is 3 to 18 bytes
                if (left - size == 1 || left - size == 2) size = left - 3;
                std::string f = B({0x20 | (size - 3), 0x77});
                f.resize(static_cast<size_t>(size - 1), '\0');
                fill += cbsr::appendsum(f);
                left -= size;
            }
        }
        core->datain(fill);
        ASSERT_EQ(p.rxin(), at);
        ASSERT_EQ(p.rxout(), at);
        rec.rows.clear();
    }
};

TEST_F(Link, HexRenderers) {
    EXPECT_EQ(cbsr::byte2hex(5), "05");
    EXPECT_EQ(cbsr::byte2hex(0), "00");
    EXPECT_EQ(cbsr::byte2hex(0xAB), "AB");
    EXPECT_EQ(cbsr::string2hex(B({0x01, 0xB0, 0x00, 0xB1})), "01 B0 00 B1 ");
    EXPECT_EQ(cbsr::string2hex(""), "");
    const uint8_t m0[] = {0x02, 0x72, 0x00, 0x99};
    EXPECT_EQ(cbsr::mb02hex(m0), "02 72 00 ");
    const uint8_t m2[] = {0x02, 0x10, 0x02, 0x33, 0x44, 0x8B};
    EXPECT_EQ(cbsr::mb02hex(m2), "02 10 02 33 44 ");
}

TEST_F(Link, AppendsumSpansTheCountedBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {B({0x01, 0xB0, 0x00}), B({0x01, 0xB0, 0x00, 0xB1})},
        {B({0x01, 0xB0, 0x04}), B({0x01, 0xB0, 0x04, 0xB5})},
        {B({0x03, 0xB0, 0x02, 0x00, 0x80}), B({0x03, 0xB0, 0x02, 0x00, 0x80, 0x35})},
        // Longer than the count says: the extra byte is not summed but the sum goes last.
        {B({0x00, 0x10, 0x20}), B({0x00, 0x10, 0x20, 0x10})},
        // Shorter than the span: missing positions add nothing.
        {B({0x02, 0x72, 0x00}), B({0x02, 0x72, 0x00, 0x74})},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(cbsr::appendsum(in), out) << cbsr::string2hex(in);
}

TEST_F(Link, RingStoresAcrossTheWrap) {
    ringat(250);
    const std::array<uint8_t, 256> before = p.rxbuff();
    // A header with count 15 holds the parser, so the stored bytes stay unread.
    core->datain(B({0x0F, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(p.rxin(), 4);
    EXPECT_EQ(p.rxout(), 250);
    EXPECT_EQ(p.count(), 10);
    EXPECT_EQ(p.rxbuff()[250], 0x0F);
    EXPECT_EQ(p.rxbuff()[255], 7);
    EXPECT_EQ(p.rxbuff()[0], 8);
    EXPECT_EQ(p.rxbuff()[3], 11);
    EXPECT_EQ(p.rxbuff()[4], before[4]) << "nothing stored past the last byte";
    EXPECT_EQ(p.rxbuff()[249], before[249]) << "nothing stored before the first byte";
    EXPECT_TRUE(rec.rows.empty());
    // An empty batch still runs the parser over what is unread.
    core->datain(B({0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(p.count(), 17);
    core->datain("");
    EXPECT_EQ(p.count(), 17);
}

TEST_F(Link, P2FramesAcceptedShownAndHandled) {
    ready();
    core->datain(B({0x11, 0xB0, 0x01, 0xC2}));
    ASSERT_EQ(rec.rows.size(), 1u);
    EXPECT_EQ(rec.rows[0], "   11 B0 01 C2");
    EXPECT_EQ(rec.datarequests(), 1) << "a data request reached the transfer";
    EXPECT_EQ(p.rxout(), 4);

    // Type 2 is shown and ends the wait the answer opened, nothing else.
    ASSERT_GT(p.ackwait(), 0);
    core->datain(B({0x20, 0x01, 0x21}));
    EXPECT_EQ(rec.rows.back(), "   20 01 21");
    EXPECT_EQ(p.ackwait(), 0);
    EXPECT_EQ(rec.datarequests(), 1);

    // 0xCB pulls data from the start frame to the end of its pass: not once the port that
    // heard the start frame is gone.
    core->datain(B({0x10, 0xCB, 0xDB}));
    EXPECT_EQ(rec.datarequests(), 2);
    core->portlost();
    core->datain(B({0x10, 0xCB, 0xDB}));
    EXPECT_EQ(rec.datarequests(), 2);
    EXPECT_EQ(rec.rows.size(), 4u);
}

TEST_F(Link, P2B0WithoutArgumentIsNoDataRequest) {
    ready();
    core->datain(B({0x11, 0xB0, 0x01, 0xC2})); // leaves 0x01 at rxcmd[2]
    ASSERT_EQ(rec.datarequests(), 1);
    ASSERT_EQ(p.rxcmd()[2], 0x01);
    core->datain(B({0x10, 0xB0, 0xC0}));
    EXPECT_EQ(rec.rows.back(), "   10 B0 C0");
    EXPECT_EQ(rec.datarequests(), 1);
}

TEST_F(Link, P2RowLengthFollowsTheArgumentCount) {
    for (int n = 0; n <= 15; ++n) {
        std::string f(1, static_cast<char>(0x40 | n));
        f += static_cast<char>(0x77);
        for (int i = 0; i < n; ++i) f += static_cast<char>(i * 17);
        rec.rows.clear();
        core->datain(cbsr::appendsum(f));
        ASSERT_EQ(rec.rows.size(), 1u) << n;
        EXPECT_EQ(rec.rows[0].size(), static_cast<size_t>(3 * n + 11));
        EXPECT_EQ(rec.rows[0].substr(0, 3), "   ");
        EXPECT_NE(rec.rows[0].back(), ' ');
    }
}

TEST_F(Link, P2ResynchronisesAfterBadBytes) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"stray header with a large count, then a frame and enough bytes to fail it",
         B({0x05, 0x20, 0x01, 0x21, 0x20, 0x02, 0x22, 0x00}),
         {"   20 01 21", "   20 02 22"}},
        {"bad checksum whose second byte starts a valid frame",
         B({0x20, 0x20, 0x01, 0x21}),
         {"   20 01 21"}},
        {"stray header still waiting: nothing yet", B({0x05, 0x20, 0x01, 0x21}), {}},
    };
    for (const Case& c : cases) {
        fresh();
        core->datain(c.bytes);
        EXPECT_EQ(rec.rows, c.rows) << c.what;
    }
}

TEST_F(Link, P2FrameAcrossTheRingEnd) {
    ready();
    ringat(254);
    core->datain(B({0x11, 0xB0, 0x01, 0xC2, 0x20}));
    EXPECT_EQ(rec.rows, std::vector<std::string>{"   11 B0 01 C2"});
    EXPECT_EQ(rec.datarequests(), 1);
    EXPECT_EQ(p.rxout(), 2);
    core->datain(B({0x01, 0x21}));
    EXPECT_EQ(p.rxout(), 5);
    EXPECT_EQ(rec.rows.size(), 2u);
}

// The same stream, whole, byte by byte and in random chunks, gives the same rows and the
// same handler calls, in both formats.
TEST_F(Link, ChunkingDoesNotChangeWhatIsParsed) {
    std::mt19937 rng(7);
    for (int proto : {1, 2}) {
        std::string stream;
        for (int i = 0; i < 300; ++i) {
            int k = rng() % 4;
            if (proto == 1) {
                if (k == 0) stream += B({0x11, 0xB0, 0x01, 0xC2});
                if (k == 1) stream += cbsr::appendsum(B({0x23, 0x10, 1, 2, 3}));
                if (k == 2) stream += static_cast<char>(rng() % 256);
                if (k == 3) stream += B({0x20, 0x01, 0x21});
            } else {
                if (k == 0) stream += B({0x02, 0x72, 0x00, 0x74});
                if (k == 1) stream += B({0x02, 0x10, 0x02, 0x33, 0x44, 0x8B});
                if (k == 2) stream += static_cast<char>(rng() % 256);
                if (k == 3) stream += B({0x02, 0x10, 0x02, 0x33, 0x44, 0x00});
            }
        }
        auto run = [&](auto feed) {
            fresh();
            ready(proto);
            feed();
            return std::make_pair(rec.rows, rec.datarequests());
        };
        auto whole = run([&] { core->datain(stream); });
        auto bytes = run([&] {
            for (char c : stream) core->datain(std::string(1, c));
        });
        auto chunks = run([&] {
            for (size_t i = 0; i < stream.size();) {
                size_t n = std::min<size_t>(rng() % 40, stream.size() - i);
                core->datain(stream.substr(i, n));
                i += n;
            }
        });
        EXPECT_GT(whole.first.size(), 100u);
        EXPECT_EQ(whole, bytes) << proto;
        EXPECT_EQ(whole, chunks) << proto;
    }
}

TEST_F(Link, BigBatchOfFramesLosesNothing) {
    ready();
    std::string batch;
    int frames = 0;
    while (batch.size() + 4 <= 1000) {
        batch += B({0x11, 0xB0, 0x01, 0xC2});
        ++frames;
    }
    core->datain(batch);
    EXPECT_EQ(static_cast<int>(rec.rows.size()), frames);
    EXPECT_EQ(rec.datarequests(), frames);
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_EQ(p.count(), 0);

    fresh();
    ready(2);
    batch.clear();
    for (int i = 0; i < 100; ++i) batch += B({0x02, 0x10, 0x02, 0x33, 0x44, 0x8B});
    core->datain(batch);
    EXPECT_EQ(rec.rows.size(), 100u);
    EXPECT_TRUE(rec.messages.empty());
}

TEST_F(Link, FullRingIsParsedBeforeMoreIsStored) {
    // One batch longer than the ring: 254 bytes that hold no frame (a header waiting for 18
    // bytes, then headers whose sums fail), then a frame. The ring fills before the batch
    // ends: the parser runs first and consumes what it can, so nothing overflows.
    std::string batch = B({0x0F}) + std::string(253, '\xFE') + B({0x20, 0x01, 0x21});
    core->datain(batch);
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_EQ(core->stats().overflows, 0u);
    EXPECT_LT(p.count(), 18);
    EXPECT_EQ(p.rxbuff()[static_cast<uint8_t>(p.rxin() - 1)], 0x21) << "the new bytes are stored";
}

TEST_F(Link, O2FramesAcceptedDroppedAndWaitedFor) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> rows;
        int unread; // left in the ring
    };
    const Case cases[] = {
        {"start frame", B({0x02, 0x72, 0x00, 0x74}), {"02 72 00 "}, 0},
        {"two data bytes", B({0x02, 0x10, 0x02, 0x33, 0x44, 0x8B}), {"02 10 02 33 44 "}, 0},
        {"leading junk", B({0x00, 0x13, 0x02, 0x72, 0x00, 0x74}), {"02 72 00 "}, 0},
        {"no length yet", B({0x02, 0x72}), {}, 2},
        {"data still to come", B({0x02, 0x72, 0x05, 0x01, 0x01}), {}, 5},
        {"bad sum, data byte starts a frame",
         B({0x02, 0x10, 0x05, 0x02, 0x72, 0x00, 0x74, 0x00, 0x00}),
         {"02 72 00 "},
         0},
        {"length too large for the command buffer",
         B({0x02, 0x72, 30, 0x02, 0x72, 0x00, 0x74}),
         {"02 72 00 "},
         0},
    };
    for (const Case& c : cases) {
        fresh();
        core->setprotocol(2);
        p.cmdout(frames::start(2), frames::kind::start); // opens the wait
        ASSERT_EQ(p.ackwait(), ackticks);
        rec = recorder{};
        core->datain(c.bytes);
        EXPECT_EQ(rec.rows, c.rows) << c.what;
        EXPECT_EQ(p.count(), c.unread) << c.what;
        EXPECT_EQ(p.ackwait(), c.rows.empty() ? ackticks : 0) << c.what;
    }
}

TEST_F(Link, O2LongestFrameFitsAndLongerIsDropped) {
    core->setprotocol(2);
    std::string f = B({0x02, 0x55, 29});
    for (int i = 0; i < 29; ++i) f += static_cast<char>(0x40 + i);
    uint8_t sum = 0;
    for (char c : f) sum += static_cast<uint8_t>(c);
    core->datain(f + static_cast<char>(sum));
    ASSERT_EQ(rec.rows.size(), 1u);
    EXPECT_EQ(rec.rows[0].size(), 3u * 32);
}

// Bytes left unread in one format are not the start of a frame in the next: a protocol-2
// answer that arrived while protocol 1 was in force is not one more answer after the change.
TEST_F(Link, AnotherFormatDropsTheBytesOfAFrameBegunInTheFormatBefore) {
    core->setprotocol(1);
    core->datain(B({0x02, 0x06, 0x00, 0x08})); // to the P2 parser, half a frame of 5
    ASSERT_EQ(p.count(), 4);
    core->setprotocol(2);
    EXPECT_EQ(p.count(), 0);
    core->datain(B({0x02, 0x06, 0x00, 0x08}));
    EXPECT_EQ(rec.rows, std::vector<std::string>{"02 06 00 "}) << "one answer, not two";
}

TEST_F(Link, O2FrameAcrossTheRingEnd) {
    core->setprotocol(2);
    ringat(254);
    core->datain(B({0x02, 0x10, 0x02, 0x33, 0x44, 0x8B}));
    EXPECT_EQ(rec.rows, std::vector<std::string>{"02 10 02 33 44 "});
    EXPECT_EQ(p.rxout(), 4);
}

TEST_F(Link, AcknowledgementWait) {
    const std::string a = B({0x01, 0xB0, 0x00, 0xB1});
    const std::string b = B({0x01, 0xB0, 0x04, 0xB5});
    const std::string c = B({0x20, 0x01, 0x21});
    using frameset = std::vector<std::string>;

    // Idle: written at once, wait opened.
    p.cmdout(a, frames::kind::start);
    EXPECT_EQ(rec.written, frameset{a});
    EXPECT_EQ(rec.sentrows, frameset{"01 B0 00 B1 "});
    EXPECT_EQ(p.ackwait(), 5);

    // During the wait the slot keeps only the newest command, with its kind.
    p.cmdout(b, frames::kind::restart);
    p.cmdout(c, frames::kind::unknown);
    EXPECT_EQ(p.delaycmd(), c);
    EXPECT_EQ(rec.written.size(), 1u);
    for (int t = 0; t < 4; ++t) core->tick();
    EXPECT_EQ(rec.written.size(), 1u);
    EXPECT_EQ(p.ackwait(), 1);
    core->tick(); // fifth tick: the wait runs out and the parked command goes
    EXPECT_EQ(rec.written, (frameset{a, c}));
    EXPECT_EQ(rec.sentrows.back(), "20 01 21 ");
    EXPECT_EQ(rec.kinds, (std::vector<frames::kind>{frames::kind::start, frames::kind::unknown}));
    EXPECT_TRUE(p.delaycmd().empty());
    EXPECT_EQ(p.ackwait(), 5);

    // An answer ends the wait but leaves a parked command parked, for the next tick: an
    // answer may come at any moment, and the command must not be lost.
    p.cmdout(b, frames::kind::restart);
    core->datain(B({0x20, 0x01, 0x21}));
    EXPECT_EQ(p.ackwait(), 0);
    EXPECT_EQ(p.delaycmd(), b);
    EXPECT_EQ(rec.written.size(), 2u);
    core->tick();
    EXPECT_EQ(rec.written.size(), 3u);
    EXPECT_EQ(rec.written.back(), b);
    EXPECT_EQ(rec.kinds.back(), frames::kind::restart);
    EXPECT_TRUE(p.delaycmd().empty());

    // A command parked with 3 ticks of the wait left goes on the third.
    core->tick();
    core->tick();
    ASSERT_EQ(p.ackwait(), 3);
    p.cmdout(b, frames::kind::restart);
    core->tick();
    core->tick();
    EXPECT_EQ(rec.written.size(), 3u);
    core->tick();
    EXPECT_EQ(rec.written.size(), 4u);
    EXPECT_EQ(rec.written.back(), b);
}

} // namespace
