// Host memory for the fuzz targets that hand addresses to the filter: every block is
// allocated at exactly the size its description asks for, so that AddressSanitizer
// reports any access beyond it, and filled with a pattern kept aside, so that a write
// inside it shows too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace FilterSpace::fuzzing {

// What one input may ask for in all: enough for images of a few hundred thousand pixels.
constexpr std::int64_t kMostHostBytes = 4 << 20;

struct Block {
    std::unique_ptr<std::uint8_t[]> memory;
    std::vector<std::uint8_t> original;
    std::intptr_t address = 0;  // what the record or tree carries
    // Set for an image described with 3-byte pixels that fit in its rows: the padding
    // after each row's pixels is then checked.
    std::int32_t rowBytes = 0, stride = 0, rows = 0;

    Block(std::int64_t bytes, std::uint8_t seed)
        : memory(new std::uint8_t[static_cast<std::size_t>(bytes)]), original(static_cast<std::size_t>(bytes)) {
        for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint8_t>(i * 131 + seed);
        std::copy(original.begin(), original.end(), memory.get());
        address = reinterpret_cast<std::intptr_t>(memory.get());
    }

    std::uint8_t* base() const { return memory.get(); }
    std::size_t size() const { return original.size(); }

    // An image of `height` rows `stride` bytes apart: a negative stride puts the top row,
    // which the address names, at the end of the block.
    static std::int64_t ImageBytes(std::int32_t stride, std::int32_t height) {
        return height > 0 ? std::llabs(static_cast<std::int64_t>(stride)) * height : 0;
    }
    void PointAtTopRow(std::int32_t stride, std::int32_t height) {
        if (stride < 0 && height > 0) address += (height - 1) * std::llabs(static_cast<std::int64_t>(stride));
    }
    void CheckPaddingOf(std::int32_t width, std::int32_t stride, std::int32_t height) {
        const std::int64_t absStride = std::llabs(static_cast<std::int64_t>(stride));
        if (width > 0 && height > 0 && 3 * static_cast<std::int64_t>(width) <= absStride) {
            rowBytes = 3 * width;
            this->stride = static_cast<std::int32_t>(absStride);
            rows = height;
        }
    }

    bool Unchanged() const { return std::equal(original.begin(), original.end(), memory.get()); }
    bool PaddingUnchanged() const {
        for (std::int32_t r = 0; r < rows; ++r) {
            const std::size_t start = static_cast<std::size_t>(r) * stride;
            if (std::memcmp(memory.get() + start + rowBytes, original.data() + start + rowBytes,
                            static_cast<std::size_t>(stride - rowBytes)) != 0)
                return false;
        }
        return true;
    }
};

class HostMemory {
public:
    // Null once the input has asked for more than kMostHostBytes in all.
    Block* Allocate(std::int64_t bytes) {
        if (bytes < 0 || bytes > kMostHostBytes - total_) return nullptr;
        total_ += bytes;
        blocks_.push_back(std::make_unique<Block>(bytes, static_cast<std::uint8_t>(blocks_.size() * 37 + 11)));
        return blocks_.back().get();
    }
    bool Owns(std::intptr_t address) const {
        for (const auto& b : blocks_) {
            const auto base = reinterpret_cast<std::intptr_t>(b->base());
            if (address >= base && address <= base + static_cast<std::intptr_t>(b->size())) return true;
        }
        return false;
    }
    const std::vector<std::unique_ptr<Block>>& blocks() const { return blocks_; }

private:
    std::vector<std::unique_ptr<Block>> blocks_;
    std::int64_t total_ = 0;
};

}  // namespace FilterSpace::fuzzing
