// InputBytes: pread for files, so that reading leaves the descriptor's file position as
// the caller had it; memcpy for memory.
#include "codec/input_bytes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hsvadjust {

InputBytes InputBytes::File(int fd, std::uint64_t size) {
    InputBytes bytes;
    bytes.fd_ = fd;
    bytes.size_ = size;
    return bytes;
}

InputBytes InputBytes::Memory(const std::uint8_t* data, std::uint64_t size) {
    InputBytes bytes;
    bytes.data_ = data;
    bytes.size_ = size;
    return bytes;
}

bool InputBytes::Read(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    // An empty chunk's buffer may be null, which memcpy must not see even for 0 bytes.
    if (n == 0) return true;
    if (data_ != nullptr) {
        std::memcpy(out, data_ + offset, n);
        return true;
    }
    auto* to = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = pread(fd_, to, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool StartsWith(const InputBytes& bytes, const char* magic, std::size_t n, std::uint64_t at) {
    std::uint8_t head[16];
    return n <= sizeof head && bytes.Read(at, head, n) && std::memcmp(head, magic, n) == 0;
}

}  // namespace hsvadjust
