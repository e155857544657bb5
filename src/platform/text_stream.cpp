/*
 * Reads text from memory and collects written text in a string, touching the disk only when a file
 * is opened or flushed. Both writer forms append through target_, and an empty path_ marks the one
 * without a file.
 */
#include "platform/text_stream.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/utf8.h"

namespace FilterSpace {

text_reader::text_reader(std::u16string text) : text_(std::move(text)) {}

text_reader text_reader::FromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        text_reader empty(u"");
        empty.ok_ = false;
        return empty;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    text_reader reader(Utf8ToUtf16(bytes));
    reader.ok_ = !file.bad();
    return reader;
}

// A code unit widens to 0 through 65535, so -1 cannot be mistaken for text.
std::int32_t text_reader::Peek() const { return AtEnd() ? -1 : text_[position_]; }

std::int32_t text_reader::Read() { return AtEnd() ? -1 : text_[position_++]; }

text_writer::text_writer(std::u16string& target) : target_(&target) {}

// target_ points into this same object, which is why a writer must not be copied.
text_writer::text_writer(std::string path) : target_(&own_), path_(std::move(path)) {}

text_writer::~text_writer() {
    // The result is dropped here; a caller who needs to know of a failure calls Flush itself.
    if (!path_.empty() && !flushed_) Flush();
}

void text_writer::Write(std::u16string_view text) {
    flushed_ = false;
    target_->append(text);
}

void text_writer::WriteLine(std::u16string_view text) {
    flushed_ = false;
    target_->append(text);
    target_->append(LineEnd);
}

bool text_writer::Flush() {
    if (path_.empty()) return true;
    // Set before the file is opened, so the destructor does not retry a failed write.
    flushed_ = true;
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    // own_ is kept after a flush, so the next one rewrites everything: "a", Flush, "b", Flush
    // leaves "ab".
    const std::string bytes = Utf16ToUtf8(own_);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first pushes out buffered bytes, so fail() also covers errors from that last write.
    file.close();
    return !file.fail();
}

}  // namespace FilterSpace
