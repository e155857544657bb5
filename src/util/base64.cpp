#include "util/base64.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace FilterSpace {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table for every byte value; built at compile time, so threads share it freely.
constexpr std::uint8_t kNotBase64 = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;
constexpr std::uint8_t kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> MakeReverseTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotBase64);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    for (unsigned char c : {' ', '\t', '\r', '\n'}) table[c] = kSkip;
    table['='] = kPad;
    return table;
}
constexpr std::array<std::uint8_t, 256> kReverse = MakeReverseTable();

}  // namespace

std::string base64(const std::uint8_t* in, std::int32_t length) {
    if (length <= 0) return {};
    const std::size_t n = static_cast<std::size_t>(length);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    if (const std::size_t rest = n - i; rest > 0) {
        // Only the bytes that exist are read; the missing ones count as zero bits.
        const std::uint32_t group = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

void base64(std::string_view strdata, std::unique_ptr<std::uint8_t[]>& data, std::int32_t& length) {
    length = 0;
    // First pass: the 6-bit values without white space, checked before anything is allocated.
    std::vector<std::uint8_t> values;
    values.reserve(strdata.size());
    std::size_t padding = 0;
    for (char c : strdata) {
        const std::uint8_t v = kReverse[static_cast<unsigned char>(c)];
        if (v == kSkip) continue;
        if (v == kPad) {
            if (++padding > 2) return;
            continue;
        }
        if (v == kNotBase64 || padding > 0) return;  // only white space may follow padding
        values.push_back(v);
    }
    const std::size_t rest = values.size() % 4;
    if (rest == 1) return;                            // a lone character holds no whole byte
    if (padding > 0 && rest + padding != 4) return;   // padding must complete the last group
    const std::size_t bytes = values.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
    if (bytes == 0 || bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return;

    auto out = std::make_unique<std::uint8_t[]>(bytes);
    std::size_t o = 0;
    for (std::size_t i = 0; i < values.size(); i += 4) {
        // A short last group is read as if padded with zero values; only its whole bytes are kept.
        const std::size_t have = std::min<std::size_t>(4, values.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) group = (group << 6) | (k < have ? values[i + k] : 0);
        const std::uint8_t decoded[3] = {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                                         static_cast<std::uint8_t>(group)};
        for (std::size_t k = 0; k + 1 < have; ++k) out[o++] = decoded[k];
    }
    data = std::move(out);
    length = static_cast<std::int32_t>(bytes);
}

}  // namespace FilterSpace
