// Fuzz target: base64 (util/base64.h), both directions.
//
// The input is decoded as text and compared with a plain decoder that follows the rules
// the header states (white space skipped, padding only at the end and completing the last
// group, a missing padding allowed, a lone last character refused); a refusal must leave
// the caller's buffer alone. Whatever decodes, and the input's own bytes, must encode to
// canonical text that decodes back to the same bytes.
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "util/base64.h"

using namespace FilterSpace;
using namespace FilterSpace::fuzzing;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The decoded bytes, or false where the text must be refused (or holds no byte).
bool ReferenceDecode(std::string_view text, std::vector<std::uint8_t>& out) {
    std::string kept;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') kept += c;
    std::size_t padding = 0;
    while (padding < kept.size() && kept[kept.size() - 1 - padding] == '=') ++padding;
    const std::string_view body = std::string_view(kept).substr(0, kept.size() - padding);
    if (padding > 2 || body.find_first_not_of(kAlphabet) != std::string_view::npos) return false;
    const std::size_t rest = body.size() % 4;
    if (rest == 1 || (padding > 0 && rest + padding != 4)) return false;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : body) {
        bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    return !out.empty();
}

void CheckEncoding(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / 4) return;
    const std::string text = base64(bytes, static_cast<std::int32_t>(length));
    Check(text.size() == (length + 2) / 3 * 4, "encoding has the wrong length");
    const std::size_t padding = (3 - length % 3) % 3;
    const std::size_t firstOther = text.find_first_not_of(kAlphabet);
    Check(firstOther == (padding == 0 ? std::string::npos : text.size() - padding) &&
              text.find_first_not_of('=', text.size() - padding) == std::string::npos,
          "encoding holds a character outside the alphabet or misplaced padding");
    std::unique_ptr<std::uint8_t[]> back;
    std::int32_t backLength = 0;
    base64(text, back, backLength);
    Check(backLength == static_cast<std::int32_t>(length) && std::memcmp(back.get(), bytes, length) == 0,
          "encoded bytes do not decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto before = std::make_unique<std::uint8_t[]>(1);
    const std::uint8_t* beforeAddress = before.get();
    std::unique_ptr<std::uint8_t[]> decoded = std::move(before);
    std::int32_t length = -1;
    base64(text, decoded, length);

    std::vector<std::uint8_t> expected;
    if (ReferenceDecode(text, expected)) {
        Check(length == static_cast<std::int32_t>(expected.size()), "decoded length differs from the rules");
        Check(std::memcmp(decoded.get(), expected.data(), expected.size()) == 0, "decoded bytes differ");
        CheckEncoding(decoded.get(), expected.size());
    } else {
        Check(length == 0, "a text the rules refuse was decoded");
        Check(decoded.get() == beforeAddress, "a refused text replaced the caller's buffer");
    }

    CheckEncoding(data, size);
    return 0;
}
