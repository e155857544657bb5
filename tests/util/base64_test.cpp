/*
 * Checks both overloads of base64, the encoder over a pointer and a length and the decoder over
 * text, against fixed vectors, against a second encoder written here and against each other.
 * Encode and Decode wrap them for byte vectors, and Decode folds the decoder's two output
 * parameters into one value that says whether a new buffer was handed out. The decoder reports a
 * refusal through a zero length and an untouched buffer, so the tests look at the allocation as
 * well as at the bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "util/base64.h"

namespace FilterSpace {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string Encode(const Bytes& in) { return base64(in.data(), static_cast<std::int32_t>(in.size())); }

struct Decoded {
    // False when the decoder left the caller's buffer in place; bytes is then empty.
    bool allocated;
    Bytes bytes;
};

// Starts from a buffer the decoder must replace or leave alone, and a length it must reset.
Decoded Decode(std::string_view text) {
    // The address marks an untouched buffer. Two live allocations never share an address, so the
    // comparison below is reliable as long as the decoder allocates the new buffer before it frees
    // this one.
    auto sentinel = std::make_unique<std::uint8_t[]>(1);
    const std::uint8_t* before = sentinel.get();
    std::unique_ptr<std::uint8_t[]> data = std::move(sentinel);
    std::int32_t length = 99;
    base64(text, data, length);
    if (data.get() == before) {
        EXPECT_EQ(length, 0) << "no new buffer but a length for \"" << text << "\"";
        return {false, {}};
    }
    return {true, Bytes(data.get(), data.get() + length)};
}

// A plain bit-stream encoder to measure against: six bits out whenever six are held.
std::string ReferenceEncode(const Bytes& in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Old bits are not cleared: they shift off the top, and the mask with 63 ignores those still
    // present. For the single byte 0x66 the loop emits 0x66 >> 2 = 25, Z, and leaves count at 2;
    // the tail emits (0x66 << 4) & 63 = 32, g, and padding makes it Zg==.
    std::uint32_t held = 0;
    int count = 0;
    for (std::uint8_t b : in) {
        held = (held << 8) | b;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(held >> count) & 63];
        }
    }
    if (count > 0) out += alphabet[(held << (6 - count)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

TEST(Base64, Rfc4648TestVectors) {
    struct Case {
        const char* data;
        const char* encoded;
    };
    for (Case c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
                   Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(Encode(AsBytes(c.data)), c.encoded);
        const Decoded d = Decode(c.encoded);
        EXPECT_EQ(d.bytes, AsBytes(c.data)) << c.encoded;
        // Empty text counts as nothing to decode, so the first case alone must leave the buffer
        // untouched.
        EXPECT_EQ(d.allocated, *c.data != '\0') << c.encoded;
    }
    // Every 6-bit value, high bits first, both extra characters included.
    EXPECT_EQ(Encode({0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F, 0x41, 0x14, 0x93,
                      0x51, 0x55, 0x97, 0x61, 0x96, 0x9B, 0x71, 0xD7, 0x9F, 0x82, 0x18, 0xA3, 0x92, 0x59, 0xA7,
                      0xA2, 0x9A, 0xAB, 0xB2, 0xDB, 0xAF, 0xC3, 0x1C, 0xB3, 0xD3, 0x5D, 0xB7, 0xE3, 0x9E, 0xBB,
                      0xF3, 0xDF, 0xBF}),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Base64, RoundTripsEveryLengthUpTo64AndRandomBuffers) {
    std::mt19937 rng(7);
    auto randomBytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    std::vector<Bytes> buffers;
    // These lengths meet every remainder modulo three, and so every amount of padding, besides the
    // empty input.
    for (std::size_t n = 0; n <= 64; ++n) buffers.push_back(randomBytes(n));
    for (int i = 0; i < 50; ++i) buffers.push_back(randomBytes(rng() % 2000));
    buffers.push_back(Bytes(64, 0x00));
    buffers.push_back(Bytes(64, 0xFF));

    for (const Bytes& in : buffers) {
        const std::string text = Encode(in);
        ASSERT_EQ(text, ReferenceEncode(in)) << "length " << in.size();
        // The division rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8
        // characters.
        ASSERT_EQ(text.size(), (in.size() + 2) / 3 * 4);
        const Decoded d = Decode(text);
        ASSERT_EQ(d.bytes, in) << "length " << in.size();
        ASSERT_EQ(d.allocated, !in.empty());
    }
}

TEST(Base64, EncoderReadsNothingPastTheInput) {
    // The input ends the allocation: AddressSanitizer sees any read beyond it, and the bytes
    // that follow in the larger buffer must not change the text.
    for (std::int32_t n : {1, 2, 4, 5}) {
        auto exact = std::make_unique<std::uint8_t[]>(n);
        // The lengths tried all end in a partial group, where an encoder could read on to complete
        // it. The bytes after the input are 0xFF, so reading them would put set bits into the
        // text.
        std::vector<std::uint8_t> longer(n + 2, 0xFF);
        for (std::int32_t i = 0; i < n; ++i) exact[i] = longer[i] = static_cast<std::uint8_t>(0x41 + i);
        EXPECT_EQ(base64(exact.get(), n), base64(longer.data(), n)) << n;
    }
    // With a length of zero or less the pointer may be null, and the text is empty.
    EXPECT_EQ(base64(nullptr, 0), "");
    EXPECT_EQ(base64(nullptr, -5), "");
}

TEST(Base64, DecoderAcceptsWhiteSpaceAndUnpaddedLastGroups) {
    struct Case {
        const char* text;
        const char* data;
    };
    // In Zh== the letter h is 33, or 100001: its top two bits complete the byte 0x66 and the low
    // four are dropped.
    for (Case c : {
             Case{"Zg", "f"}, Case{"Zm8", "fo"}, Case{"Zm9vYg", "foob"}, Case{"Zm9vYmE", "fooba"},
             Case{"Zm9v\r\nYmFy\r\n", "foobar"}, Case{" Z m 9 v ", "foo"}, Case{"\tZg==\n", "f"},
             Case{"Zm8 =", "fo"}, Case{"Zg= =", "f"}, Case{"Zm9v\nYg", "foob"},
             Case{"Zh==", "f"},  // bits past the last byte are not checked
             Case{"////", "\xFF\xFF\xFF"}, Case{"+++/", "\xFB\xEF\xBF"},
         }) {
        const Decoded d = Decode(c.text);
        EXPECT_TRUE(d.allocated) << c.text;
        EXPECT_EQ(d.bytes, AsBytes(c.data)) << c.text;
    }
}

TEST(Base64, DecoderRefusesAnythingElseAndAllocatesNothing) {
    using namespace std::string_literals;
    // The s suffix keeps the text after an embedded zero byte, which a plain C string would cut
    // off. A lone last character is refused because it holds six bits, too few for a byte.
    for (const std::string& text : {
             ""s, " \r\n\t"s,                          // nothing to decode
             "Z"s, "Zm9vY"s, "Zm9v Y\n"s,              // a lone last character
             "="s, "=="s, "===="s, "Zg="s, "Z==="s, "Zm9v="s, "Zg==="s,  // padding of the wrong length
             "Zg==Zg=="s, "Zg==x"s, "Zm=8"s, "=Zm9"s,  // data after padding
             "Zm9v!"s, "Zm9v-_"s, "Zm9v.Zm9v"s, "Zm\v9v"s, "Zm\f9v"s, "Zm9v\0Zg"s, "Zm9v\x80"s,
             "Zm9v\xFF"s, "Zm9v\xE9Zg"s,               // outside the alphabet and not white space
         }) {
        const Decoded d = Decode(text);
        EXPECT_FALSE(d.allocated) << "\"" << text << "\"";
    }
}

TEST(Base64, DecoderReplacesTheCallersBuffer) {
    std::unique_ptr<std::uint8_t[]> data;
    std::int32_t length = -1;
    base64("Zm9v", data, length);
    ASSERT_EQ(length, 3);
    base64("Zg==", data, length);
    ASSERT_EQ(length, 1);
    EXPECT_EQ(data[0], 'f');
    // The exclamation mark is outside the alphabet, so the three valid characters before it must
    // not reach the buffer.
    base64("bad!", data, length);  // refused: the last buffer stays the caller's
    EXPECT_EQ(length, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 'f');
}

}  // namespace
}  // namespace FilterSpace
