// The byte form of a fuzzed run record for the executors target, shared by the target
// and the seed generator.
//
// Each integer is a tag byte and its payload: tag % 4 selects a signed 8-bit, 16-bit or
// 32-bit little-endian payload, or (3) one of a few edge values picked by the next byte.
// So small images are common in the fuzzer's mutations while every 32-bit value stays
// reachable. Bytes past the end read as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace FilterSpace::fuzzing {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }

    std::int32_t Int() {
        const std::uint8_t tag = Byte();
        switch (tag % 4) {
            case 0: return static_cast<std::int8_t>(Byte());
            case 1: return static_cast<std::int16_t>(Byte() | (Byte() << 8));
            case 2: {
                std::uint32_t u = 0;
                for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(Byte()) << (8 * i);
                return static_cast<std::int32_t>(u);
            }
            default: {
                constexpr std::int32_t kEdges[] = {0,
                                                   1,
                                                   -1,
                                                   std::numeric_limits<std::int32_t>::max(),
                                                   std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max() / 3,
                                                   1 << 16,
                                                   10000};
                return kEdges[Byte() % 8];
            }
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

class ByteWriter {
public:
    void Byte(std::uint8_t b) { bytes.push_back(b); }
    void Int(std::int32_t v) {
        if (v >= -128 && v <= 127) {
            Byte(0);
            Byte(static_cast<std::uint8_t>(v));
        } else if (v >= -32768 && v <= 32767) {
            Byte(1);
            Byte(static_cast<std::uint8_t>(v));
            Byte(static_cast<std::uint8_t>(v >> 8));
        } else {
            Byte(2);
            for (int i = 0; i < 4; ++i) Byte(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> bytes;
};

// What the executors target reads, in this order.
struct FuzzedRun {
    std::uint8_t entry = 0;       // % 3: block execution, box execution, the block partition alone
    std::uint8_t processors = 0;  // 1 + % 16
    std::uint8_t flags = 0;       // bit 0 mask, 1 progress counter, 2 kill flag set, 3 in place
    std::int32_t width = 0, height = 0, inStride = 0, outStride = 0;
    std::int32_t inChannels = 3, outChannels = 3, inPixelSize = 24, outPixelSize = 24;
    std::int32_t enabled = 1, executionSize = 1;
    std::int32_t hue = 180, saturation = 500, value = 500;

    static FuzzedRun Read(ByteReader& r) {
        FuzzedRun f;
        f.entry = r.Byte();
        f.processors = r.Byte();
        f.flags = r.Byte();
        for (std::int32_t* field : {&f.width, &f.height, &f.inStride, &f.outStride, &f.inChannels, &f.outChannels,
                                    &f.inPixelSize, &f.outPixelSize, &f.enabled, &f.executionSize, &f.hue,
                                    &f.saturation, &f.value})
            *field = r.Int();
        return f;
    }

    std::vector<std::uint8_t> Bytes() const {
        ByteWriter w;
        w.Byte(entry);
        w.Byte(processors);
        w.Byte(flags);
        for (std::int32_t field : {width, height, inStride, outStride, inChannels, outChannels, inPixelSize,
                                   outPixelSize, enabled, executionSize, hue, saturation, value})
            w.Int(field);
        return w.bytes;
    }
};

}  // namespace FilterSpace::fuzzing
