// The keyword rule of PNG text and profile chunks: IsPngKeyword accepts exactly the
// keywords libpng writes unchanged, judged by libpng itself over every byte value and
// every kind of space and length.
#include "codec/png/png_chunks.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct LibpngVerdict {
    bool failed = false;
    int warnings = 0;
    char key[80] = {};  // as libpng read it back
};

void OnError(png_structp png, png_const_charp) {
    static_cast<LibpngVerdict*>(png_get_error_ptr(png))->failed = true;
    png_longjmp(png, 1);
}

void OnWarning(png_structp png, png_const_charp) { ++static_cast<LibpngVerdict*>(png_get_error_ptr(png))->warnings; }

struct Buffer {
    std::vector<png_byte> bytes;
    std::size_t at = 0;
};

void Append(png_structp png, png_bytep data, std::size_t size) {
    auto* b = static_cast<Buffer*>(png_get_io_ptr(png));
    b->bytes.insert(b->bytes.end(), data, data + size);
}

void Take(png_structp png, png_bytep out, std::size_t size) {
    auto* b = static_cast<Buffer*>(png_get_io_ptr(png));
    if (size > b->bytes.size() - b->at) png_error(png, "read past the end");
    std::memcpy(out, b->bytes.data() + b->at, size);
    b->at += size;
}

// libpng writes a 1x1 grey image with a tEXt chunk of `key` and reads it back. No C++
// object with a destructor lives in these frames across setjmp.
void WriteWithLibpng(const char* key, Buffer* file, LibpngVerdict* verdict) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, verdict, OnError, OnWarning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return;
    }
    png_set_write_fn(png, file, Append, nullptr);
    png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>(key);
    text.text = const_cast<char*>("x");
    text.text_length = 1;
    png_set_text(png, info, &text, 1);
    png_byte pixel = 0;
    png_bytep rows[1] = {&pixel};
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

void ReadWithLibpng(Buffer* file, LibpngVerdict* verdict) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, verdict, OnError, OnWarning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return;
    }
    png_set_read_fn(png, file, Take);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    if (count == 1) std::strncpy(verdict->key, texts[0].key, sizeof verdict->key - 1);
    png_destroy_read_struct(&png, &info, nullptr);
}

// libpng's judgement: it writes the keyword without complaint and reads the same one back.
bool LibpngKeepsKeyword(const std::string& key) {
    LibpngVerdict verdict;
    Buffer file;
    WriteWithLibpng(key.c_str(), &file, &verdict);
    if (verdict.failed || verdict.warnings > 0) return false;
    ReadWithLibpng(&file, &verdict);
    return !verdict.failed && key == verdict.key;
}

TEST(PngKeyword, EveryByteValueAsLibpngJudgesIt) {
    // Byte 0 ends a C string: libpng cannot be asked about it.
    for (int b = 1; b < 256; ++b) {
        const std::string alone(1, static_cast<char>(b));
        std::string between = "a";
        between += alone;
        between += 'z';
        for (const std::string& key : {between, alone}) {
            SCOPED_TRACE(::testing::Message() << "byte " << b << " in a keyword of " << key.size());
            EXPECT_EQ(hsvadjust::IsPngKeyword(key), LibpngKeepsKeyword(key));
        }
    }
}

TEST(PngKeyword, SpacesAndLengthsAsLibpngJudgesThem) {
    const std::string keys[] = {
        "Title",        "Two words",         " Leading",          "Trailing ",         "Two  spaces",
        "a b c d",      " ",                 "",                  std::string(79, 'k'), std::string(80, 'k'),
        "Gr\xfc\xdf",   "\xa1Hola",          "caf\xe9 \xff",      "a\xa0z",            std::string(78, 'k') + " ",
    };
    for (const std::string& key : keys) {
        SCOPED_TRACE("\"" + key + "\"");
        EXPECT_EQ(hsvadjust::IsPngKeyword(key), LibpngKeepsKeyword(key));
    }
}

}  // namespace
