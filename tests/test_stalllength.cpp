// The stall watch's length is a setting of the core: the window keeps the default,
// download-cli sets it from --idle. Whatever its length, the watch reports once after that
// many quiet ticks, quiet meaning no frame either way.
#include <gtest/gtest.h>

#include "link/frames.h"
#include "recorder.h"

namespace {

using namespace serialsr;

struct StallLength : ::testing::Test, corefixture {
    void ticks(int n) {
        for (int i = 0; i < n; ++i) core->tick();
    }
    // A protocol-1 image chosen, its start frame out and its wait run out, then Send: it
    // writes the first 8 bytes.
    void sent() {
        core->setprotocol(1);
        choose(std::vector<uint8_t>(4000, 0x5A));
        p.idle();
        ASSERT_EQ(core->presssend(), "");
        ASSERT_EQ(core->current(), state::sending);
    }
    // A transfer under way: Send, and the device having asked for 3 frames more.
    void underway() {
        sent();
        for (int i = 0; i < 3; ++i) core->datain(frames::request());
        ticks(1); // notices the requests
    }
};

TEST_F(StallLength, ReportedOnceAfterTheSetNumberOfQuietTicks) {
    for (int32_t length : {1, 2, 20, defaultstallticks, 3 * defaultstallticks + 1}) {
        SCOPED_TRACE(length);
        fresh();
        ASSERT_EQ(p.stallticks(), defaultstallticks) << "a fresh core has the window's length";
        core->setstallticks(length);
        underway();
        ticks(length - 1);
        EXPECT_TRUE(rec.stalls.empty()) << "reported early";
        ticks(1);
        ASSERT_EQ(rec.stalls.size(), 1u);
        EXPECT_EQ(rec.stalls[0], (std::pair<uint64_t, uint64_t>{32, 4000})); // Send and 3 requests
        ticks(2 * length + 5);
        EXPECT_EQ(rec.stalls.size(), 1u) << "once, not once per length";
        // The device asks again and goes quiet: a new report after the same length.
        core->datain(frames::request());
        ticks(1);
        ticks(length - 1);
        EXPECT_EQ(rec.stalls.size(), 1u);
        ticks(1);
        EXPECT_EQ(rec.stalls.size(), 2u);
    }
    choose(std::vector<uint8_t>(10, 1));
    EXPECT_EQ(p.stallticks(), 3 * defaultstallticks + 1)
        << "the length stays set for the next image";
}

// A frame written restarts the count as a frame received does: the device has the whole
// length to answer Send's first data frame, however long the link was quiet before it.
TEST_F(StallLength, CountedFromTheLastFrameWritten) {
    for (int32_t length : {2, 20}) {
        SCOPED_TRACE(length);
        fresh();
        core->setstallticks(length);
        sent(); // ticks after the start frame, then the data frame written
        ticks(length - 1);
        EXPECT_TRUE(rec.stalls.empty()) << "counted from before Send's frame";
        ticks(1);
        ASSERT_EQ(rec.stalls.size(), 1u);
        EXPECT_EQ(rec.stalls[0], (std::pair<uint64_t, uint64_t>{8, 4000}));
    }
}

} // namespace
