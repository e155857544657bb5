// Text streams of 16-bit code units, for the text form of the settings tree.
//
// A reader hands out one UTF-16 code unit at a time (peek, read); a writer takes text and
// lines. Both work over a string the caller owns or over a file, which is UTF-8 on disk:
// a file reader decodes the whole file when it opens it, a file writer encodes what it
// has collected when Flush or the destructor runs. Errors opening or writing a file are
// reported by ok() and Flush(), never thrown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace FilterSpace {

class text_reader {
public:
    // Reads from a copy of `text`.
    explicit text_reader(std::u16string text);
    // Reads a UTF-8 file; a file that cannot be read leaves the reader empty and !ok().
    static text_reader FromFile(const std::string& path);

    bool ok() const { return ok_; }
    bool AtEnd() const { return position_ >= text_.size(); }
    // The next code unit without consuming it, or -1 at the end.
    std::int32_t Peek() const;
    // The next code unit, consumed, or -1 at the end.
    std::int32_t Read();

private:
    std::u16string text_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

class text_writer {
public:
    // Line end of the text form: carriage return, line feed.
    static constexpr std::u16string_view LineEnd = u"\r\n";

    // Appends to `target`, which must outlive the writer.
    explicit text_writer(std::u16string& target);
    // Collects text for a UTF-8 file, written by Flush (or the destructor).
    explicit text_writer(std::string path);
    ~text_writer();
    text_writer(const text_writer&) = delete;
    text_writer& operator=(const text_writer&) = delete;

    void Write(std::u16string_view text);
    void WriteLine(std::u16string_view text = {});
    // For a file: writes what was collected, replacing the file. False when it could not.
    bool Flush();

private:
    std::u16string own_;
    std::u16string* target_;
    std::string path_;
    bool flushed_ = false;
};

}  // namespace FilterSpace
