/*
 * Turns the text pixels of a P1 file into a packed P4 file in memory, eight pixels to a byte.
 * ByteReader hands single bytes from a 64 KiB buffer to NextToken, which skips white space and
 * comments before header numbers and pixels alike. One reader, and so one position, is shared
 * throughout: width, height and pixels have to be read in file order. Damage found on the way
 * leaves bytes empty and a message in damage.
 */
#include "codec/pnm/plain_pbm.h"

#include <algorithm>

namespace hsvadjust {

namespace {

bool IsSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The input a byte at a time, read in large pieces.
class ByteReader {
public:
    explicit ByteReader(const InputBytes& input) : input_(input) {}
    // False both at the end of the input and when Read fails; the callers treat the two alike.
    bool Next(std::uint8_t& c) {
        if (at_ == end_) {
            if (offset_ >= input_.size()) return false;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer_, input_.size() - offset_));
            if (!input_.Read(offset_, buffer_, n)) return false;
            offset_ += n;
            at_ = buffer_;
            end_ = buffer_ + n;
        }
        c = *at_++;
        return true;
    }
    // Bytes handed out so far: those fetched less those still waiting in the buffer. With 65536
    // fetched and 65000 waiting it is 536.
    std::uint64_t Position() const { return offset_ - static_cast<std::uint64_t>(end_ - at_); }

private:
    const InputBytes& input_;
    std::uint64_t offset_ = 0;
    std::uint8_t buffer_[1 << 16];
    const std::uint8_t* at_ = buffer_;
    const std::uint8_t* end_ = buffer_;
};

// The next byte that is neither white space nor inside a comment.
bool NextToken(ByteReader& reader, std::uint8_t& c) {
    while (reader.Next(c)) {
        if (c == '#') {
            while (reader.Next(c) && c != '\n' && c != '\r') {
            }
            continue;
        }
        if (!IsSpace(c)) return true;
    }
    return false;
}

// Takes the byte after the last digit as well, so after the height the reader stands just past its
// separator. The cap of 4294967295 on each number keeps width * height within 64 bits.
bool ReadNumber(ByteReader& reader, std::uint64_t& value) {
    std::uint8_t c = 0;
    if (!NextToken(reader, c) || c < '0' || c > '9') return false;
    value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > 0xffffffffu) return false;
        // The byte that ends the number is white space (its one separator) or the end.
        if (!reader.Next(c)) break;
    }
    return true;
}

}  // namespace

std::optional<BinaryPbm> PlainPbmAsBinary(const InputBytes& input) {
    if (!StartsWith(input, "P1", 2)) return std::nullopt;
    ByteReader reader(input);
    std::uint8_t c = 0;
    // Steps over the two signature bytes, so that ReadNumber starts behind them.
    reader.Next(c);
    reader.Next(c);
    std::uint64_t width = 0, height = 0;
    BinaryPbm out;
    if (!ReadNumber(reader, width) || !ReadNumber(reader, height) || width == 0 || height == 0) {
        out.damage = "its header holds no width and height";
        return out;
    }
    const std::uint64_t pixels = width * height;
    // Every pixel takes a byte of the file: a header that claims more is refused before
    // anything is allocated.
    if (pixels > input.size() - reader.Position()) {
        out.damage = "its " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels need more bytes than the file has";
        return out;
    }
    // Each row is padded to a whole byte, its first pixel in the highest bit: at width 10 a row
    // takes (10 + 7) / 8 = 2 bytes, and x = 9 sets 0x80 >> 1 = 0x40 in row[1].
    const std::uint64_t rowBytes = (width + 7) / 8;
    const std::string header = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    out.bytes.assign(header.begin(), header.end());
    out.bytes.resize(header.size() + rowBytes * height, 0);
    std::uint8_t* row = out.bytes.data() + header.size();
    for (std::uint64_t y = 0; y < height; ++y, row += rowBytes)
        for (std::uint64_t x = 0; x < width; ++x) {
            if (!NextToken(reader, c)) {
                out.bytes.clear();
                out.damage = "the file ends after " + std::to_string(y * width + x) + " of its " +
                             std::to_string(pixels) + " pixels";
                return out;
            }
            if (c != '0' && c != '1') {
                out.bytes.clear();
                // Next has already stepped past the bad byte, hence the 1 taken off.
                out.damage = "a byte that is no pixel at byte " + std::to_string(reader.Position() - 1);
                return out;
            }
            // As in the plain file, 1 is black.
            if (c == '1') row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    return out;
}

}  // namespace hsvadjust
