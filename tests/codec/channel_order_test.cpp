// Red and blue exchanged: every length around the vector steps, into other memory and in
// place, at every start in memory, against the bytes swapped one by one here.
#include "codec/common/channel_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(ChannelOrder, RedAndBlueAreSwappedInEveryPixelAndNothingElseIsWritten) {
    for (std::size_t count = 0; count <= 40; ++count)
        for (std::size_t start = 0; start < 16; ++start) {
            std::vector<std::uint8_t> from(start + 3 * count + 16), expected;
            for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 37 + count);
            expected = from;
            for (std::size_t p = 0; p < count; ++p) std::swap(expected[start + 3 * p], expected[start + 3 * p + 2]);

            std::vector<std::uint8_t> to(from.size(), 0xA5), toExpected(from.size(), 0xA5);
            for (std::size_t i = 0; i < 3 * count; ++i) toExpected[start + i] = expected[start + i];
            hsvadjust::SwapRedBlue(from.data() + start, to.data() + start, count);
            EXPECT_EQ(to, toExpected) << count << " pixels from byte " << start << ", into other memory";

            hsvadjust::SwapRedBlue(from.data() + start, from.data() + start, count);
            EXPECT_EQ(from, expected) << count << " pixels from byte " << start << ", in place";
        }
}

}  // namespace
