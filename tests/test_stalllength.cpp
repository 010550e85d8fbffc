// The stall watch's length is a setting of the core: the window keeps the default,
// download-cli sets it from --idle. Whatever its length, the watch reports once after that
// many quiet ticks.
#include <gtest/gtest.h>

#include "link/frames.h"
#include "recorder.h"

namespace {

using namespace serialsr;

struct StallLength : ::testing::Test, corefixture {
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tick();
    }
    // A protocol-1 transfer under way (its Send wrote the first 8 bytes), the device having
    // asked for 3 frames more.
    void underway() {
        setprotocol(1);
        choose(std::vector<uint8_t>(4000, 0x5A));
        ackwait = 0;
        presssend();
        for (int i = 0; i < 3; ++i) datain(frames::request());
        ticks(1); // notices the requests
    }
};

TEST_F(StallLength, ReportedOnceAfterTheSetNumberOfQuietTicks) {
    for (int32_t length : {1, 2, 20, defaultstallticks, 3 * defaultstallticks + 1}) {
        SCOPED_TRACE(length);
        reset();
        rec = recorder{};
        ASSERT_EQ(stallticks, defaultstallticks) << "a fresh core has the window's length";
        stallticks = length;
        underway();
        ticks(length - 1);
        EXPECT_TRUE(rec.stalls.empty()) << "reported early";
        ticks(1);
        ASSERT_EQ(rec.stalls.size(), 1u);
        EXPECT_EQ(rec.stalls[0], (std::pair<uint64_t, uint64_t>{32, 4000})); // Send and 3 requests
        ticks(2 * length + 5);
        EXPECT_EQ(rec.stalls.size(), 1u) << "once, not once per length";
        // The device asks again and goes quiet: a new report after the same length.
        datain(frames::request());
        ticks(1);
        ticks(length - 1);
        EXPECT_EQ(rec.stalls.size(), 1u);
        ticks(1);
        EXPECT_EQ(rec.stalls.size(), 2u);
    }
    choose(std::vector<uint8_t>(10, 1));
    EXPECT_EQ(stallticks, 3 * defaultstallticks + 1) << "the length stays set for the next image";
}

} // namespace
