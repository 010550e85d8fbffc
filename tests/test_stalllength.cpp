// The stall watch's length is a setting of the core: the window keeps the default,
// download-cli sets it from --idle. Whatever its length, the watch reports once after that
// many quiet ticks, and a reset brings the default back.
#include <gtest/gtest.h>

#include "link/serialsr.h"
#include "recorder.h"
#include "transfer/frames.h"
#include "transfer/stream.h"
#include "transfer/transfer.h"

namespace {

using namespace serialsr;

struct StallLength : ::testing::Test, corefixture {
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            tick();
            afterTick();
        }
    }
    // A protocol-1 transfer under way (its Send wrote the first 8 bytes), the device having
    // asked for 3 frames more.
    void underway() {
        protocol = 1;
        stream = binstream::frombytes(std::vector<uint8_t>(4000, 0x5A));
        initdown();
        ackwait = 0;
        startdownload();
        for (int i = 0; i < 3; ++i) {
            ackwait = 0;
            datain(frames::request());
        }
        ticks(1); // notices the requests
    }
};

TEST_F(StallLength, ReportedOnceAfterTheSetNumberOfQuietTicks) {
    for (int32_t length : {1, 2, 20, defaultstallticks, 3 * defaultstallticks + 1}) {
        SCOPED_TRACE(length);
        reset();
        rec = recorder{};
        sethost(&rec);
        ASSERT_EQ(stallticks, defaultstallticks) << "reset() brings the window's length back";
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
    closeimage();
    EXPECT_EQ(stallticks, defaultstallticks) << "a closed image leaves the window's length";
}

} // namespace
