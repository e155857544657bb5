// The bytes of an input as every header reader in codec/ sees them: a file read at
// offsets through its descriptor, or bytes already in memory. Callers (pipeline/image_load.cpp,
// the tests) make one and hand it to the layout checks and the encoder-settings probes;
// it owns neither the descriptor nor the memory.
//
// A read either fills all it was asked for or fails: no reader here trusts a length it
// has not checked against the bytes that are really there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hsvadjust {

class InputBytes {
public:
    // Reads `fd` at offsets; the descriptor stays the caller's.
    static InputBytes File(int fd, std::uint64_t size);
    static InputBytes Memory(const std::uint8_t* data, std::uint64_t size);

    std::uint64_t size() const { return size_; }
    // False when [offset, offset + n) is not wholly inside the input.
    bool Read(std::uint64_t offset, void* out, std::size_t n) const;

private:
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// True when the `n` bytes at `at` are `magic` (n at most 16).
bool StartsWith(const InputBytes& bytes, const char* magic, std::size_t n, std::uint64_t at = 0);

}  // namespace hsvadjust
