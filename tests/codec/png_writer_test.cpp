// The strip-parallel PNG writer: its files decode to the samples it was given (libpng,
// Pillow, libvips), its rows are filtered exactly as libpng filters them, its strips cost
// next to nothing in size, its metadata chunks read back, its output leaves while rows
// still arrive, and every misuse is one clear error.
#include "codec/png/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/png_file.h"

namespace {

namespace fs = std::filesystem;
using hsvadjust::PngHeader;
using hsvadjust::PngMetadata;
using hsvadjust::PngStripWriter;
using hsvadjust::PngWriteOptions;

using Bytes = std::vector<std::uint8_t>;

// --- Test images -------------------------------------------------------------------------

struct Image {
    PngHeader header;
    Bytes samples;  // rows top to bottom, no padding; 16-bit samples in host byte order
    // The width is widened to std::size_t before the multiplication, so the product is not
    // computed in int. A row of 123 pixels with 4 channels of 16 bits gives 123 * 4 * 2 = 984
    // bytes. The formula holds only for depths of 8 and 16: a smaller depth would divide to zero.
    std::size_t RowBytes() const {
        return static_cast<std::size_t>(header.width) * header.channels * (header.bitDepth / 8);
    }
};

// A xorshift generator: the same seed gives the same sequence on every run, so the test images are
// reproducible. A state of zero would stay zero for ever, which is why MakePhoto and MakeNoise set
// the lowest bit of their seed. Seeds 2 and 3 therefore give the same noise.
std::uint32_t NextRandom(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Smooth gradients that differ per channel, plus noise of +-`noise` (8-bit steps): the
// rows a camera gives, where every filter wins somewhere.
Image MakePhoto(int width, int height, int channels, int bitDepth, int noise, std::uint32_t seed) {
    Image image{{width, height, channels, bitDepth}, {}};
    const double top = bitDepth == 8 ? 255.0 : 65535.0;
    // One 8-bit step in units of the sample: 1 at 8 bits, 65535 / 255 = 257 at 16 bits. Noise of 6
    // thus moves a 16-bit sample by up to 1542, the same share of the full range as at 8 bits.
    const double step = top / 255.0;
    // The picture is a sum of one term per column and one per row, each worked out once per
    // channel, so the sines and cosines are not evaluated for every sample. The row term lies
    // between 0.4 and 0.6 of the top value and the column term between -0.3 and 0.4, so their sum
    // stays within 0.1 to 1.0 and only noise can push a sample into the clamp.
    std::vector<double> across(static_cast<std::size_t>(width) * channels), down(static_cast<std::size_t>(height) * channels);
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c)
            across[x * channels + c] = 0.3 * top * std::sin(x / (40.0 + 13 * c) + c) + 0.1 * top * x / width;
    for (int y = 0; y < height; ++y)
        for (int c = 0; c < channels; ++c)
            down[y * channels + c] = 0.5 * top + 0.1 * top * std::cos(y / (55.0 + 7 * c));
    image.samples.resize(image.RowBytes() * height);
    std::uint32_t state = seed | 1;
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width * channels; ++i) {
            // The remainder is shifted down to be centred on zero: with noise 6 it is taken modulo
            // 13, giving 0 to 12, and then becomes -6 to 6. With noise 0 the generator is not
            // advanced at all.
            const int jitter = noise > 0 ? static_cast<int>(NextRandom(state) % (2 * noise + 1)) - noise : 0;
            // `i` counts samples along the row, so `i % channels` is the channel. It picks the
            // entry of `down` that goes with the same channel in `across`.
            const double v = std::clamp(across[i] + down[y * channels + i % channels] + jitter * step, 0.0, top);
            // An index in samples, not bytes; the 16-bit branch doubles it to get its byte offset.
            const std::size_t at = static_cast<std::size_t>(y) * width * channels + i;
            if (bitDepth == 8) {
                image.samples[at] = static_cast<std::uint8_t>(std::lround(v));
            } else {
                const auto s = static_cast<std::uint16_t>(std::lround(v));
                // Copying the two bytes keeps the host's byte order and needs no alignment of the
                // byte vector for 16-bit access.
                std::memcpy(image.samples.data() + 2 * at, &s, 2);
            }
        }
    return image;
}

Image MakeNoise(int width, int height, std::uint32_t seed) {
    Image image{{width, height, 1, 8}, Bytes(static_cast<std::size_t>(width) * height)};
    std::uint32_t state = seed | 1;
    // Only the low byte of each 32-bit value is kept. Bytes like these hardly compress, so the
    // size of the encoded file stays close to that of the samples.
    for (auto& b : image.samples) b = static_cast<std::uint8_t>(NextRandom(state));
    return image;
}

// Feeds the rows `band` at a time (0: all at once).
Bytes Encode(const Image& image, const PngWriteOptions& options, const PngMetadata& metadata = {}, int band = 0) {
    Bytes out;
    // The sink appends to `out` by reference as the writer hands over data, so `out` holds a whole
    // file only after Finish has returned.
    PngStripWriter writer([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                          image.header, metadata, options);
    // The last band is cut to the rows that are left: 41 rows in bands of 5 are eight calls with 5
    // rows and one with a single row. Passing more rows than the header's height would be an error
    // in the writer.
    const int step = band > 0 ? band : image.header.height;
    for (int y = 0; y < image.header.height; y += step)
        writer.AddRows(image.samples.data() + y * image.RowBytes(), static_cast<std::ptrdiff_t>(image.RowBytes()),
                       std::min(step, image.header.height - y));
    writer.Finish();
    return out;
}

// --- Reading the file back -------------------------------------------------------------

struct Chunk {
    std::string type;
    Bytes data;
};

// Reads a big-endian number, the byte order of PNG chunk lengths and CRCs. The first three bytes
// are widened to unsigned 32 bits before the shift, because a byte promoted to int could shift
// into the sign bit.
std::uint32_t GetU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The chunks of a PNG file, each one's CRC checked; fails the test on any damage.
std::vector<Chunk> Chunks(const Bytes& file) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<Chunk> chunks;
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
        ADD_FAILURE() << "no PNG signature";
        return chunks;
    }
    std::size_t at = 8;
    // Besides its data a chunk takes 12 bytes: four each for the length, the type and the CRC. A
    // tail shorter than that cannot be a chunk, so the loop stops and the size check after it
    // reports the leftover bytes.
    while (at + 12 <= file.size()) {
        const std::uint32_t length = GetU32(&file[at]);
        // A length that points past the end would make the copies below read out of bounds.
        // Leaving the loop here keeps `at` on the broken chunk, so the final size check fails.
        if (at + 12 + length > file.size()) break;
        Chunk chunk{std::string(reinterpret_cast<const char*>(&file[at + 4]), 4),
                    Bytes(file.begin() + at + 8, file.begin() + at + 8 + length)};
        // A chunk's CRC covers its type and data but not its length field, so the sum starts 4
        // bytes into the chunk and runs over 4 + length bytes.
        const uLong crc = crc32(0, &file[at + 4], 4 + length);
        EXPECT_EQ(crc, GetU32(&file[at + 8 + length])) << chunk.type << " chunk CRC";
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size()) << "bytes after the last whole chunk";
    return chunks;
}

// The filtered rows: every IDAT joined and inflated as one zlib stream, whose Adler-32
// zlib checks. Fails the test unless the stream ends exactly with the last IDAT.
Bytes FilteredRows(const Bytes& file) {
    Bytes stream;
    for (const Chunk& c : Chunks(file))
        if (c.type == "IDAT") stream.insert(stream.end(), c.data.begin(), c.data.end());
    // The inflated size is not known here, so the buffer starts at 64 KiB and doubles whenever it
    // is full. It is cut to the produced size at the end.
    Bytes out(1 << 16);
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    std::size_t produced = 0;
    while (rc == Z_OK) {
        // Growing before the call guarantees that inflate has output space on every round. Both
        // pointers are set again after that, since a resize may move the buffer.
        if (produced == out.size()) out.resize(out.size() * 2);
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(out.size() - produced);
        // The loop ends on Z_STREAM_END or on an error. A stream cut short also ends it: once no
        // input is left and nothing more can be produced, inflate returns Z_BUF_ERROR instead of
        // Z_OK, and the check after the loop fails.
        rc = inflate(&z, Z_NO_FLUSH);
        produced = out.size() - z.avail_out;
    }
    EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "zlib stream cut short");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the zlib stream";
    inflateEnd(&z);
    out.resize(produced);
    return out;
}

struct Text {
    std::string keyword, text;
    int compression;  // libpng's: PNG_TEXT_COMPRESSION_NONE for tEXt, _zTXt for zTXt, PNG_ITXT_COMPRESSION_NONE for iTXt
};

struct Decoded {
    PngHeader header;
    Bytes samples;  // host byte order
    Bytes icc;
    std::string iccName;
    Bytes exif;
    std::vector<Text> texts;
    // False means the file had no pHYs chunk, in which case the values and unit below carry no
    // information.
    bool hasResolution = false;
    png_uint_32 xPerUnit = 0, yPerUnit = 0;
    int resolutionUnit = -1;
    // Empty after a successful decoding. On failure OnPngError puts libpng's message here, or
    // DecodeWithLibpng a general one, so callers test this string to learn whether the other
    // fields can be used.
    std::string error;
    std::vector<std::string> warnings;
};

struct MemoryReader {
    const Bytes* file;
    std::size_t at;
};

void ReadFromMemory(png_structp png, png_bytep out, std::size_t size) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // `at` never passes the file's size, so the subtraction cannot wrap, while `at + size` might.
    // png_error does not return: it goes through OnPngError and the jump back into
    // DecodeWithLibpngInto.
    if (size > reader->file->size() - reader->at) png_error(png, "read past the end of the file");
    std::memcpy(out, reader->file->data() + reader->at, size);
    reader->at += size;
}

void OnPngError(png_structp png, png_const_charp message) {
    // The error pointer is the Decoded that was given to png_create_read_struct. The message is
    // copied into it before the jump, because the jump abandons the libpng frames below.
    static_cast<Decoded*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp png, png_const_charp message) {
    // Returning lets libpng carry on, so a file can decode and still collect warnings. The tests
    // expect this list to be empty, which turns a merely tolerated oddity into a failure.
    static_cast<Decoded*>(png_get_error_ptr(png))->warnings.push_back(message);
}

// libpng's decoding with every check on (a bad CRC of any chunk is an error). No C++
// object lives in this frame across the setjmp: all results go through `out`.
bool DecodeWithLibpngInto(const Bytes* file, Decoded* out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, out, OnPngError, OnPngWarning);
    png_infop info = png_create_info_struct(png);
    // The reader is set up before setjmp and holds only a pointer and an offset, so a jump past it
    // leaves no destructor undone.
    MemoryReader reader{file, 0};
    // setjmp returns 0 on the first pass and 1 when OnPngError jumps back. `png` and `info` are
    // not changed between the two, so their values are still defined here and both structs can be
    // freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    int transforms = PNG_TRANSFORM_IDENTITY;
    // PNG stores 16-bit samples with the high byte first. On a little-endian host they are swapped
    // so that they compare directly with Image::samples; 8-bit samples are not affected.
    if (std::endian::native == std::endian::little) transforms |= PNG_TRANSFORM_SWAP_ENDIAN;
    png_read_png(png, info, transforms, nullptr);

    out->header.width = static_cast<int>(png_get_image_width(png, info));
    out->header.height = static_cast<int>(png_get_image_height(png, info));
    out->header.channels = png_get_channels(png, info);
    out->header.bitDepth = png_get_bit_depth(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    // The row pointers belong to libpng and die with the read struct, as do the profile, EXIF and
    // text pointers below. Everything is therefore copied into `out` before the struct is
    // destroyed.
    png_bytepp rows = png_get_rows(png, info);
    out->samples.resize(rowBytes * out->header.height);
    for (int y = 0; y < out->header.height; ++y) std::memcpy(out->samples.data() + y * rowBytes, rows[y], rowBytes);

    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    int method = 0;
    if (png_get_iCCP(png, info, &name, &method, &profile, &profileSize) != 0) {
        out->iccName = name;
        out->icc.assign(profile, profile + profileSize);
    }
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(png, info, &exifSize, &exif) != 0) out->exif.assign(exif, exif + exifSize);
    out->hasResolution =
        png_get_pHYs(png, info, &out->xPerUnit, &out->yPerUnit, &out->resolutionUnit) != 0;
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    // libpng keeps the length of an iTXt text in a different field from that of tEXt and zTXt. Its
    // constants put the two Latin-1 kinds at or below PNG_TEXT_COMPRESSION_zTXt and the iTXt kinds
    // above it, so one comparison picks the right field. Passing the length explicitly also keeps
    // bytes after an embedded NUL.
    for (int i = 0; i < count; ++i)
        out->texts.push_back({texts[i].key, std::string(texts[i].text, texts[i].compression <= PNG_TEXT_COMPRESSION_zTXt
                                                                           ? texts[i].text_length
                                                                           : texts[i].itxt_length),
                              texts[i].compression});
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

Decoded DecodeWithLibpng(const Bytes& file) {
    Decoded decoded;
    // Guarantees that a failed decoding never leaves `error` empty, as the tests rely on that
    // string alone.
    if (!DecodeWithLibpngInto(&file, &decoded) && decoded.error.empty()) decoded.error = "libpng failed";
    return decoded;
}

::testing::AssertionResult SameSamples(const Bytes& actual, const Image& expected) {
    // The sizes must match first: std::mismatch below takes no end for the second range and would
    // read past it if `actual` were longer.
    if (actual.size() != expected.samples.size())
        return ::testing::AssertionFailure() << actual.size() << " sample bytes instead of " << expected.samples.size();
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.samples.begin());
    if (diff.first != actual.end()) {
        // The offset is turned into a place in the picture. With rows of 900 bytes, a difference
        // at byte 1805 is reported as row 2, byte 5, both counted from zero.
        const std::size_t at = static_cast<std::size_t>(diff.first - actual.begin());
        return ::testing::AssertionFailure() << "first difference in row " << at / expected.RowBytes() << ", byte "
                                             << at % expected.RowBytes();
    }
    return ::testing::AssertionSuccess();
}

// Checks the file in every way that needs no other program: chunk CRCs, the one zlib
// stream, libpng's decoding.
void ExpectDecodesTo(const Bytes& file, const Image& image) {
    const Bytes filtered = FilteredRows(file);
    // PNG puts one filter-type byte before each row. A grey 8-bit image of 7 x 2 must therefore
    // inflate to (7 + 1) * 2 = 16 bytes.
    EXPECT_EQ(filtered.size(), (image.RowBytes() + 1) * image.header.height);
    const Decoded decoded = DecodeWithLibpng(file);
    // A fatal assertion returns from this helper only; the calling test goes on with its next
    // image.
    ASSERT_EQ(decoded.error, "");
    // The streamed operand is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(decoded.warnings.empty()) << decoded.warnings.front();
    EXPECT_EQ(decoded.header.width, image.header.width);
    EXPECT_EQ(decoded.header.height, image.header.height);
    EXPECT_EQ(decoded.header.channels, image.header.channels);
    EXPECT_EQ(decoded.header.bitDepth, image.header.bitDepth);
    EXPECT_TRUE(SameSamples(decoded.samples, image));
}

// --- Files and programs for the other decoders -------------------------------------------

class TempFiles {
public:
    TempFiles() {
        // The process id and the test's name keep processes that run at the same time, and tests
        // within one process, out of each other's directory. It has to be constructed inside a
        // running test, since current_test_info() is null elsewhere.
        dir_ = fs::temp_directory_path() /
               ("png_writer_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    ~TempFiles() {
        // The overload with an error code is used because an exception must not leave a
        // destructor. A directory that cannot be removed does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const fs::path& path) {
    // A file that cannot be opened reads as empty, so a decoder that wrote nothing shows up as a
    // size mismatch in SameSamples.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True only for exit status 0. A program that is not installed makes the shell return another
// status, which is how the tests below find out whether to skip.
bool Runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The quotes keep a path with spaces together as one argument when Runs hands the command to the
// shell.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The action throws std::runtime_error with one line that contains `words`.
::testing::AssertionResult FailsWith(const std::function<void()>& action, const std::string& words) {
    // Only std::runtime_error and types derived from it are judged here. Any other exception
    // passes through to GoogleTest, which fails the test.
    try {
        action();
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        if (message.find(words) == std::string::npos || message.find('\n') != std::string::npos)
            return ::testing::AssertionFailure() << "message \"" << message << "\"";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no error";
}


// --- Round trips -------------------------------------------------------------------------

struct Shape {
    int width, height, stripRows;
};

// Heights below one strip and across many; strips narrower than the deflate window (its
// dictionary then spans several strips before) and wider than it; widths where Sub,
// Average and Paeth have one pixel, a few, or many to look back on.
const Shape kShapes[] = {{1, 2, 3}, {1, 41, 3}, {7, 2, 3}, {7, 41, 3}, {300, 2, 3}, {300, 41, 3}, {300, 100, 20}};

// The parameter is the compression level, so each level is reported as a test of its own.
class PngWriterRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(PngWriterRoundTrip, EveryLayoutDecodesToItsSamplesWithLibpng) {
    const int level = GetParam();
    for (int bitDepth : {8, 16})
        for (int channels = 1; channels <= 4; ++channels)
            for (const Shape& shape : kShapes) {
                SCOPED_TRACE(::testing::Message() << bitDepth << "-bit, " << channels << " channels, " << shape.width
                                                  << " x " << shape.height << ", strips of " << shape.stripRows);
                // The seed depends on the shape and the channel count, so different layouts do not
                // all carry the same noise.
                const Image image = MakePhoto(shape.width, shape.height, channels, bitDepth, 6,
                                              static_cast<std::uint32_t>(shape.width * 131 + shape.height + channels));
                // The options are compression level, threads and rows per strip. Bands of 5 rows
                // do not line up with strips of 3, so strips have to be gathered across AddRows
                // calls. 41 rows make 13 full strips and one of 2 rows, while an image 2 rows high
                // never fills a strip.
                const Bytes file = Encode(image, {level, 4, shape.stripRows}, {}, 5);
                ExpectDecodesTo(file, image);
            }
}

INSTANTIATE_TEST_SUITE_P(Levels, PngWriterRoundTrip, ::testing::Values(0, 1, 6, 9),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

TEST(PngWriter, SameBytesWhateverTheThreadsBandsAndRowMemory) {
    // With strips of 7 rows, 90 rows leave a last strip of 6 and 70 rows divide evenly, so both
    // endings are covered.
    for (const Image& image : {MakePhoto(300, 90, 3, 8, 8, 1), MakePhoto(123, 70, 4, 16, 8, 2)}) {
        SCOPED_TRACE(::testing::Message() << image.header.bitDepth << "-bit");
        const PngWriteOptions one{6, 1, 7};
        // The reference comes from one thread with all rows in one call. It is first shown to
        // decode, as the comparisons that follow prove only that the other files are equal to it.
        const Bytes reference = Encode(image, one);
        ExpectDecodesTo(reference, image);
        EXPECT_EQ(Encode(image, {6, 3, 7}, {}, 1), reference) << "3 threads, one row at a time";
        EXPECT_EQ(Encode(image, {6, 8, 7}, {}, 13), reference) << "8 threads, bands of 13";
        EXPECT_EQ(Encode(image, {6, 0, 7}, {}, 7), reference) << "all processors, bands of a strip";

        // Rows 5 bytes apart beyond their samples, and rows bottom-up in memory.
        const std::size_t rb = image.RowBytes();
        const int h = image.header.height;
        // The gaps are filled with 0xee so that a writer reading them as samples would produce
        // different bytes. For the 16-bit image the distance between rows is 984 + 5 = 989 bytes,
        // an odd number, so every second row starts at an odd offset.
        Bytes padded((rb + 5) * h, 0xee), flipped(rb * h);
        for (int y = 0; y < h; ++y) {
            std::memcpy(padded.data() + y * (rb + 5), image.samples.data() + y * rb, rb);
            std::memcpy(flipped.data() + (h - 1 - y) * rb, image.samples.data() + y * rb, rb);
        }
        Bytes out;
        auto sink = [&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); };
        hsvadjust::WritePng(sink, image.header, {}, {6, 4, 7}, padded.data(), static_cast<std::ptrdiff_t>(rb + 5));
        EXPECT_EQ(out, reference) << "padded rows";
        out.clear();
        // The pointer is to row 0 of the picture, which lies last in memory, and the negative
        // stride walks back from there. The image's first row is thus at (h - 1) * rb and its last
        // at offset 0.
        hsvadjust::WritePng(sink, image.header, {}, {6, 4, 7}, flipped.data() + (h - 1) * rb,
                            -static_cast<std::ptrdiff_t>(rb));
        EXPECT_EQ(out, reference) << "bottom-up rows";
    }
}

TEST(PngWriter, FileSinkWritesTheBytesAndNamesItsFileWhenItCannot) {
    TempFiles temp;
    const Image image = MakePhoto(50, 30, 3, 8, 4, 4);
    const Bytes expected = Encode(image, {6, 2, 4});
    {
        std::FILE* file = std::fopen(temp.Path("out.png").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        hsvadjust::WritePng(hsvadjust::PngFileSink(file, "out.png"), image.header, {}, {6, 2, 4},
                            image.samples.data(), static_cast<std::ptrdiff_t>(image.RowBytes()));
        // The test closes the file itself, so the sink must leave it open. Closing comes before
        // reading back because stdio may still hold bytes in its buffer.
        std::fclose(file);
        EXPECT_EQ(ReadFile(temp.Path("out.png")), expected);
    }
    {
        // A stream opened for reading refuses writes, which makes the sink fail without needing a
        // full disk. The expected message carries the name given to PngFileSink, not the path that
        // was opened.
        std::FILE* readOnly = std::fopen(temp.Path("out.png").c_str(), "rb");
        ASSERT_NE(readOnly, nullptr);
        EXPECT_TRUE(FailsWith(
            [&] {
                hsvadjust::WritePng(hsvadjust::PngFileSink(readOnly, "out.png"), image.header, {}, {6, 2, 4},
                                    image.samples.data(), static_cast<std::ptrdiff_t>(image.RowBytes()));
            },
            "cannot write out.png: "));
        std::fclose(readOnly);
    }
}

// --- Other decoders ------------------------------------------------------------------------

const char kPillowScript[] = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
if im.mode in ('I', 'I;16'):
    data = b''.join(v.to_bytes(2, sys.byteorder) for v in im.getdata())
else:
    data = im.tobytes()
open(sys.argv[2], 'wb').write(data)
)";

// Pillow holds 16-bit samples only for grey, so the other 16-bit layouts are libvips' job.
TEST(PngWriterFiles, PillowDecodesTheSameSamples) {
    // Debian's interpreter: Pillow comes from its package, not from a user's Python.
    if (!Runs("/usr/bin/python3 -c 'import PIL'")) GTEST_SKIP() << "no Pillow (Debian package python3-pil)";
    TempFiles temp;
    // The array ends with the literal's NUL, which the `- 1` leaves out so that the script file
    // holds only the Python text.
    WriteFile(temp.Path("decode.py"), Bytes(std::begin(kPillowScript), std::end(kPillowScript) - 1));
    struct Layout {
        int channels, bitDepth;
    };
    for (const Layout layout : {Layout{1, 8}, Layout{2, 8}, Layout{3, 8}, Layout{4, 8}, Layout{1, 16}}) {
        SCOPED_TRACE(::testing::Message() << layout.bitDepth << "-bit, " << layout.channels << " channels");
        const Image image = MakePhoto(257, 60, layout.channels, layout.bitDepth, 10, 7);
        WriteFile(temp.Path("in.png"), Encode(image, {6, 4, 4}));
        // If the script fails, the test stops here and does not go on to compare out.raw, which
        // may still hold the previous layout's samples.
        ASSERT_TRUE(Runs("/usr/bin/python3 " + Quoted(temp.Path("decode.py")) + " " + Quoted(temp.Path("in.png")) +
                         " " + Quoted(temp.Path("out.raw"))));
        EXPECT_TRUE(SameSamples(ReadFile(temp.Path("out.raw")), image));
    }
}

TEST(PngWriterFiles, LibvipsDecodesTheSameSamples) {
    if (!Runs("vips --version")) GTEST_SKIP() << "no vips command (Debian package libvips-tools)";
    TempFiles temp;
    for (int bitDepth : {8, 16})
        for (int channels = 1; channels <= 4; ++channels) {
            SCOPED_TRACE(::testing::Message() << bitDepth << "-bit, " << channels << " channels");
            const Image image = MakePhoto(257, 60, channels, bitDepth, 10, 9);
            WriteFile(temp.Path("in.png"), Encode(image, {6, 4, 4}));
            // The output of the previous layout is removed so that it cannot be mistaken for this
            // one's. The first round has nothing to remove, and the error code keeps that from
            // throwing.
            std::error_code ignored;
            fs::remove(temp.Path("out.raw"), ignored);
            ASSERT_TRUE(Runs("vips rawsave " + Quoted(temp.Path("in.png")) + " " + Quoted(temp.Path("out.raw"))));
            EXPECT_TRUE(SameSamples(ReadFile(temp.Path("out.raw")), image));
        }
}

// --- Metadata ------------------------------------------------------------------------------

// The smallest profile libpng accepts for an RGB image: a header and an empty tag table.
Bytes MinimalRgbProfile() {
    // 128 bytes of header and a 4-byte tag count, which stays zero. Fields that are not set below
    // stay zero too.
    Bytes p(132, 0);
    // Copies exactly four characters and not the NUL, as the header's signatures are four bytes
    // wide.
    auto put = [&](std::size_t at, const char* text) { std::memcpy(&p[at], text, 4); };
    // The size is a big-endian 32-bit number in the first four bytes. 132 fits in the lowest of
    // them, so the other three can stay zero.
    p[3] = 132;                        // size
    p[8] = 4;                          // version 4.0
    put(12, "mntr");                   // device class
    put(16, "RGB ");                   // colour space
    put(20, "XYZ ");                   // connection space
    put(36, "acsp");                   // signature
    const std::uint8_t d50[12] = {0, 0, 0xf6, 0xd6, 0, 1, 0, 0, 0, 0, 0xd3, 0x2d};
    std::memcpy(&p[68], d50, 12);      // illuminant
    return p;
}

TEST(PngWriterMetadata, ChunksReadBackWithLibpngBeforeTheImageData) {
    const Image image = MakePhoto(64, 40, 3, 8, 4, 3);
    const Bytes tiff = {'M', 'M', 0, '*', 0, 0, 0, 8, 0, 0};
    Bytes jpegStyle = {'E', 'x', 'i', 'f', 0, 0};
    // The same EXIF block behind the six-byte prefix it has inside a JPEG file. Both cases below
    // must read back as the bare block, so the writer has to drop the prefix when it is there and
    // leave the data alone when it is not.
    jpegStyle.insert(jpegStyle.end(), tiff.begin(), tiff.end());
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";

    struct Case {
        const char* name;
        Bytes exif;
    };
    for (const Case& c : {Case{"EXIF as JPEG carries it", jpegStyle}, Case{"bare TIFF EXIF", tiff}}) {
        SCOPED_TRACE(c.name);
        PngMetadata metadata;
        metadata.icc = MinimalRgbProfile();
        metadata.iccName = "Test RGB";
        metadata.exif = c.exif;
        metadata.xmp = xmp;
        // The first text is plain ASCII and comes back as tEXt. The second has characters outside
        // Latin-1 and can only be stored as iTXt.
        metadata.text = {{"Title", "A gradient"}, {"Comment", "Grüße, 写真"}};
        const Bytes file = Encode(image, {6, 2, 8}, metadata);

        const Decoded decoded = DecodeWithLibpng(file);
        ASSERT_EQ(decoded.error, "");
        EXPECT_TRUE(decoded.warnings.empty()) << decoded.warnings.front();
        EXPECT_TRUE(SameSamples(decoded.samples, image));
        EXPECT_EQ(decoded.iccName, "Test RGB");
        EXPECT_EQ(decoded.icc, metadata.icc);
        EXPECT_EQ(decoded.exif, tiff);
        // The count is asserted first because the indexing below would otherwise run off a shorter
        // list. The XMP packet is one of the three: it travels as an iTXt under its own keyword,
        // ahead of the other texts.
        ASSERT_EQ(decoded.texts.size(), 3u);
        EXPECT_EQ(decoded.texts[0].keyword, "XML:com.adobe.xmp");
        EXPECT_EQ(decoded.texts[0].text, xmp);
        EXPECT_EQ(decoded.texts[0].compression, PNG_ITXT_COMPRESSION_NONE);
        EXPECT_EQ(decoded.texts[1].keyword, "Title");
        EXPECT_EQ(decoded.texts[1].text, "A gradient");
        EXPECT_EQ(decoded.texts[1].compression, PNG_TEXT_COMPRESSION_NONE);
        EXPECT_EQ(decoded.texts[2].keyword, "Comment");
        EXPECT_EQ(decoded.texts[2].text, "Grüße, 写真");
        EXPECT_EQ(decoded.texts[2].compression, PNG_ITXT_COMPRESSION_NONE);

        std::vector<std::string> order;
        // Neighbouring chunks of the same type are folded into one entry, so the expected order
        // does not depend on how many IDAT chunks the image takes. The two iTXt entries stay apart
        // because a tEXt stands between them.
        for (const Chunk& chunk : Chunks(file))
            if (order.empty() || order.back() != chunk.type) order.push_back(chunk.type);
        EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "iCCP", "eXIf", "iTXt", "tEXt", "iTXt", "IDAT", "IEND"}));
    }
}

// Keywords are Latin-1, as libpng holds them: a byte of 161 to 255 is written and read
// back as it is, in tEXt (ASCII text) and iTXt (other text) alike; 127 to 160 are refused.
TEST(PngWriterMetadata, LatinOneKeywordsReadBackAndControlBytesAreRefused) {
    const Image image = MakePhoto(16, 8, 3, 8, 4, 5);
    struct Written {
        std::string keyword, text;
        std::string read;  // as libpng hands it back: a tEXt's or zTXt's Latin-1, an iTXt's UTF-8
        int compression;
    };
    // Literals are split after some hex escapes because an escape swallows every hex digit that
    // follows: \xf1 followed by "al" would otherwise take in the a. For the same reason the d in
    // the last text is spelled \x64. The long text covers the compressed form: it fits Latin-1
    // like the one before it, but its 1201 characters come back as zTXt.
    const Written written[] = {
        {"Gr\xfc\xdf", "ASCII text", "ASCII text", PNG_TEXT_COMPRESSION_NONE},
        // Text that Latin-1 can hold stays Latin-1.
        {"\xa1Se\xf1" "al \xff", "se\xc3\xb1" "al", "se\xf1" "al", PNG_TEXT_COMPRESSION_NONE},
        {"Long", std::string(1200, 'x') + "\xc3\xa9", std::string(1200, 'x') + "\xe9", PNG_TEXT_COMPRESSION_zTXt},
        {"Town", "\xc5\x81\xc3\xb3\x64\xc5\xba", "\xc5\x81\xc3\xb3\x64\xc5\xba", PNG_ITXT_COMPRESSION_NONE},
    };
    for (const Written& w : written) {
        SCOPED_TRACE(w.keyword);
        PngMetadata metadata;
        metadata.text = {{w.keyword, w.text}};
        const Decoded decoded = DecodeWithLibpng(Encode(image, {6, 2, 4}, metadata));
        ASSERT_EQ(decoded.error, "");
        EXPECT_TRUE(decoded.warnings.empty()) << decoded.warnings.front();
        ASSERT_EQ(decoded.texts.size(), 1u);
        EXPECT_EQ(decoded.texts[0].keyword, w.keyword);
        EXPECT_EQ(decoded.texts[0].text, w.read);
        EXPECT_EQ(decoded.texts[0].compression, w.compression);
    }
    // The two outer values are the ends of the refused range, and the two inner ones are the ends
    // of the 128 to 159 block within it.
    for (const char refused : {'\x7f', '\x80', '\x9f', '\xa0'}) {
        // The cast keeps a byte above 127 from becoming negative where char is signed. Adding 0
        // turns it into an int, so the trace shows a number and not a raw character.
        SCOPED_TRACE(::testing::Message() << "byte " << (static_cast<unsigned char>(refused) + 0));
        const std::string keyword = std::string("Key") + refused;
        PngMetadata metadata;
        metadata.text = {{keyword, "x"}};
        Bytes out;
        EXPECT_TRUE(FailsWith(
            [&] {
                PngStripWriter writer([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                                      image.header, metadata, {});
            },
            "keyword \"" + keyword + "\" is not 1 to 79 printable Latin-1 characters"));
        EXPECT_TRUE(out.empty());
    }
}

// The resolution goes in pHYs right after IHDR; the file is otherwise the one without it,
// byte for byte.
TEST(PngWriterMetadata, ResolutionInPhysRightAfterTheHeader) {
    const Image image = MakePhoto(64, 40, 3, 8, 4, 6);
    PngMetadata plain;
    plain.text = {{"Title", "A gradient"}};
    // Encoded with the same image, texts and options as the files below, so that the resolution is
    // the only thing that can make a difference.
    const Bytes without = Encode(image, {6, 2, 8}, plain);
    struct Case {
        std::uint32_t x, y;
    };
    // The second case holds both ends of the permitted range. The third has different values on
    // the two axes, so swapping them would be noticed.
    for (const Case c : {Case{2835, 2835}, Case{1, 2147483647}, Case{11811, 3937}}) {
        SCOPED_TRACE(::testing::Message() << c.x << " x " << c.y << " per metre");
        PngMetadata metadata = plain;
        metadata.resolution = hsvadjust::PngResolution{c.x, c.y};
        const Bytes file = Encode(image, {6, 2, 8}, metadata);

        const Decoded decoded = DecodeWithLibpng(file);
        ASSERT_EQ(decoded.error, "");
        EXPECT_TRUE(decoded.warnings.empty()) << decoded.warnings.front();
        ASSERT_TRUE(decoded.hasResolution);
        EXPECT_EQ(decoded.xPerUnit, c.x);
        EXPECT_EQ(decoded.yPerUnit, c.y);
        EXPECT_EQ(decoded.resolutionUnit, PNG_RESOLUTION_METER);

        const std::vector<Chunk> chunks = Chunks(file);
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_EQ(chunks[1].type, "pHYs");
        // The header ends after the 8-byte signature and IHDR's 12 + 13 bytes, at offset 33. A
        // pHYs chunk takes 12 bytes of framing and 9 of data: two 32-bit numbers and the unit
        // byte. Cutting 21 bytes at offset 33 must give the file without it.
        constexpr std::size_t kAfterHeader = 8 + 25, kPhysBytes = 12 + 9;
        ASSERT_EQ(file.size(), without.size() + kPhysBytes);
        Bytes spliced(file.begin(), file.begin() + kAfterHeader);
        spliced.insert(spliced.end(), file.begin() + kAfterHeader + kPhysBytes, file.end());
        EXPECT_TRUE(spliced == without) << "more than the pHYs chunk differs";
    }
}

// --- Size against libpng ---------------------------------------------------------------------

void AppendToBytes(png_structp png, png_bytep data, std::size_t size) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

void OnWriteError(png_structp, png_const_charp message) { throw std::runtime_error(message); }

// libpng's own file: one zlib stream, adaptive filters, 256 KiB IDAT chunks like ours so
// that the comparison is of the compressed data alone.
Bytes LibpngFile(const Image& image, int level) {
    // Takes 8-bit RGB images only: the colour type is fixed, and no byte swap is asked for that
    // 16-bit samples in host order would need on a little-endian machine.
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnWriteError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, AppendToBytes, nullptr);
    png_set_IHDR(png, info, image.header.width, image.header.height, image.header.bitDepth, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // With every filter allowed, libpng chooses one for each row by its own heuristic. The writer
    // has to arrive at the same choices for the filtered rows to compare equal.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_compression_level(png, level);
    png_set_compression_buffer_size(png, 256 * 1024);
    png_write_info(png, info);
    for (int y = 0; y < image.header.height; ++y)
        png_write_row(png, image.samples.data() + y * image.RowBytes());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(PngWriterFiles, PhotoFilteredAsLibpngAndWithinHalfAPercentOfItsOneStream) {
    const Image photo = MakePhoto(1600, 1200, 3, 8, 6, 11);
    const Bytes reference = LibpngFile(photo, 6);
    const Bytes libpngRows = FilteredRows(reference);
    // In one strip the writer is one stream with libpng's filters and zlib settings: its
    // file is then libpng's, byte for byte.
    EXPECT_TRUE(Encode(photo, {6, 1, photo.header.height}) == reference) << "one strip is not libpng's file";
    // Zero leaves the strip height to the writer. Neither height may change the filtered rows:
    // libpng knows no strips, so the first row of a strip still has to be filtered against the
    // last row of the strip before.
    for (int stripRows : {0, 16}) {
        SCOPED_TRACE(::testing::Message() << "strips of " << (stripRows ? std::to_string(stripRows) : "default")
                                          << " rows");
        const Bytes file = Encode(photo, {6, 0, stripRows});
        // The same filtered rows as libpng's, through one valid zlib stream: the same pixels.
        EXPECT_TRUE(FilteredRows(file) == libpngRows) << "rows filtered other than libpng filters them";
        // The allowance is relative: a reference of 4,000,000 bytes would permit 4,020,000.
        EXPECT_LE(static_cast<double>(file.size()), 1.005 * static_cast<double>(reference.size()))
            << file.size() << " bytes against libpng's " << reference.size();
    }
}

// Rows of noise that repeat every 5 rows: one stream says each repeat in a few bytes, and
// so must strips of 2 rows, which can only do it by referring to the strips before them.
TEST(PngWriterSize, EachStripReachesBackIntoTheStripsBeforeIt) {
    Image image{{300, 200, 3, 8}, Bytes(300 * 3 * 200)};
    std::uint32_t state = 3;
    const std::size_t rb = image.RowBytes();
    // Only the first 5 rows, 4500 bytes, are random. The next loop copies each byte from 5 rows
    // earlier, so the whole image is that block repeated 40 times.
    for (std::size_t i = 0; i < 5 * rb; ++i) image.samples[i] = static_cast<std::uint8_t>(NextRandom(state));
    for (std::size_t i = 5 * rb; i < image.samples.size(); ++i) image.samples[i] = image.samples[i - 5 * rb];
    const Bytes oneStrip = Encode(image, {6, 1, 200});
    // With its filter bytes a strip of 2 rows is 2 * 901 = 1802 bytes, while the repeat lies 5 *
    // 901 = 4505 bytes back. No strip contains its own repeat, yet the distance is well inside
    // deflate's 32 KiB window.
    const Bytes strips = Encode(image, {6, 4, 2});
    ExpectDecodesTo(strips, image);
    // A strip's own cost is its flush marker and block header, about 13 bytes here.
    EXPECT_LE(strips.size(), oneStrip.size() + 100 * 32) << "one strip: " << oneStrip.size() << " bytes";
}

// --- Streaming ---------------------------------------------------------------------------

// Most of the file has gone to the sink by the time the last row is handed over: nothing
// waits for Finish but the strips still in flight and the last partial IDAT chunk.
TEST(PngWriterStreaming, OutputLeavesWhileRowsArrive) {
    // 768 * 1024 samples are 786,432 bytes, exactly three times 256 KiB before the small overhead
    // of filter bytes and stored noise.
    const Image noise = MakeNoise(768, 1024, 5);  // incompressible: three IDAT chunks' worth
    for (int threads : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        Bytes out;
        PngStripWriter writer([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                              noise.header, {}, {6, threads, 8});
        // Each call brings 16 rows, two whole strips of 8, so no rows wait for a later call to
        // complete their strip.
        for (int y = 0; y < 1024; y += 16) writer.AddRows(noise.samples.data() + y * 768, 768, 16);
        // Has to be read before Finish, which pushes out everything still held back.
        const std::size_t beforeFinish = out.size();
        writer.Finish();
        EXPECT_GE(beforeFinish, out.size() / 2) << beforeFinish << " of " << out.size() << " bytes before Finish";
        ExpectDecodesTo(out, noise);
    }
}

// --- Errors ------------------------------------------------------------------------------

TEST(PngWriterErrors, BadHeaderOptionsOrMetadataRefusedBeforeAnyByte) {
    PngMetadata badExif;
    // The JPEG prefix is correct but what follows is no TIFF header, so the check must look behind
    // the prefix.
    badExif.exif = {'E', 'x', 'i', 'f', 0, 0, 'n', 'o', 't', ' ', 't', 'i', 'f', 'f'};
    auto withText = [](std::string keyword, std::string text) {
        PngMetadata m;
        m.text = {{std::move(keyword), std::move(text)}};
        return m;
    };
    PngMetadata badIccName;
    badIccName.icc = MinimalRgbProfile();
    // One character over the limit of 79 for a keyword.
    badIccName.iccName = std::string(80, 'p');
    PngMetadata nulXmp;
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and be the valid text "a".
    nulXmp.xmp = std::string("a\0b", 3);
    PngMetadata noResolution, hugeResolution;
    noResolution.resolution = hsvadjust::PngResolution{0, 2835};
    // 0x80000000 is 2147483648, one above the largest value allowed, while the zero in the other
    // resolution is one below the smallest.
    hugeResolution.resolution = hsvadjust::PngResolution{2835, 0x80000000u};
    struct Case {
        PngHeader header;
        PngWriteOptions options;
        PngMetadata metadata;
        const char* words;
    };
    // Each entry breaks a single rule and is otherwise valid, so the message can only come from
    // that rule. A depth of 1 is legal in PNG but not in this writer. "Größe" is refused because
    // it arrives as UTF-8: the second byte of its ß is 0x9f, inside the range not allowed in
    // keywords.
    const Case cases[] = {
        {{0, 10, 3, 8}, {}, {}, "width must be 1 to"},
        {{-5, 10, 3, 8}, {}, {}, "width must be 1 to"},
        {{10, 0, 3, 8}, {}, {}, "height must be 1 to"},
        {{10, 10, 0, 8}, {}, {}, "channels must be 1 to 4, not 0"},
        {{10, 10, 5, 8}, {}, {}, "channels must be 1 to 4, not 5"},
        {{10, 10, 3, 12}, {}, {}, "bit depth must be 8 or 16, not 12"},
        {{10, 10, 3, 1}, {}, {}, "bit depth must be 8 or 16, not 1"},
        {{10, 10, 3, 8}, {10, 0, 0}, {}, "compression must be 0 to 9, not 10"},
        {{10, 10, 3, 8}, {-1, 0, 0}, {}, "compression must be 0 to 9, not -1"},
        {{10, 10, 3, 8}, {6, -2, 0}, {}, "threads must be 0 or more"},
        {{10, 10, 3, 8}, {6, 0, -1}, {}, "strip rows must be 0 or more"},
        {{10, 10, 3, 8}, {}, badExif, "EXIF data does not start with a TIFF header"},
        {{10, 10, 3, 8}, {}, withText("", "x"), "keyword \"\" is not"},
        {{10, 10, 3, 8}, {}, withText(" Title", "x"), "keyword \" Title\" is not"},
        {{10, 10, 3, 8}, {}, withText("Two  spaces", "x"), "is not 1 to 79 printable Latin-1"},
        {{10, 10, 3, 8}, {}, withText("Größe", "x"), "is not 1 to 79 printable Latin-1"},
        {{10, 10, 3, 8}, {}, withText("Title", std::string("a\0b", 3)), "text \"Title\" contains a NUL byte"},
        {{10, 10, 3, 8}, {}, badIccName, "ICC profile keyword"},
        {{10, 10, 3, 8}, {}, nulXmp, "XMP packet contains a NUL byte"},
        {{10, 10, 3, 8}, {}, noResolution, "resolution must be 1 to 2147483647 pixels per metre, not 0 x 2835"},
        {{10, 10, 3, 8}, {}, hugeResolution, "resolution must be 1 to 2147483647 pixels per metre, not 2835 x 2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        Bytes out;
        // The failure must come from the constructor, since nothing else is called. An empty `out`
        // shows that all checks come before the signature is written.
        EXPECT_TRUE(FailsWith(
            [&] {
                PngStripWriter writer([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                                      c.header, c.metadata, c.options);
            },
            c.words));
        EXPECT_TRUE(out.empty()) << out.size() << " bytes written";
    }
}

TEST(PngWriterErrors, RowsBeyondOrShortOfTheHeightAndUseAfterTheEnd) {
    const Image image = MakePhoto(20, 10, 3, 8, 4, 1);
    auto ignore = [](const std::uint8_t*, std::size_t) {};
    for (int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        // Strips of 2 rows mean that several are already complete when the errors below occur.
        const PngWriteOptions options{6, threads, 2};
        {
            PngStripWriter writer(ignore, image.header, {}, options);
            // 60 is the stride: 20 pixels of 3 bytes. After these 8 rows, 3 more make 11 for a
            // height of 10, and the whole call is refused.
            writer.AddRows(image.samples.data(), 60, 8);
            EXPECT_TRUE(FailsWith([&] { writer.AddRows(image.samples.data(), 60, 3); },
                                  "PNG image is 10 rows high; 11 rows were added"));
            // A refused call leaves the writer unusable for good: Finish reports the earlier error
            // and not the missing rows.
            EXPECT_TRUE(FailsWith([&] { writer.Finish(); }, "cannot go on after an earlier error"));
        }
        {
            PngStripWriter writer(ignore, image.header, {}, options);
            writer.AddRows(image.samples.data(), 60, 9);
            EXPECT_TRUE(FailsWith([&] { writer.Finish(); }, "PNG image is 10 rows high; only 9 rows were added"));
        }
        {
            PngStripWriter writer(ignore, image.header, {}, options);
            EXPECT_TRUE(FailsWith([&] { writer.AddRows(image.samples.data(), 60, -1); }, "negative row count"));
        }
        {
            PngStripWriter writer(ignore, image.header, {}, options);
            // Exactly the full height, so Finish succeeds. Later calls must then say that the file
            // is finished, which is a different message from the one after an error.
            writer.AddRows(image.samples.data(), 60, 10);
            writer.Finish();
            EXPECT_TRUE(FailsWith([&] { writer.Finish(); }, "already finished"));
            EXPECT_TRUE(FailsWith([&] { writer.AddRows(image.samples.data(), 60, 1); }, "already finished"));
        }
        {
            // Given up half way with strips in flight: the destructor joins the threads.
            PngStripWriter writer(ignore, image.header, {}, options);
            // 7 rows fill three strips of 2 and leave one row waiting. Finish is not called, so
            // the destructor has to cope with both finished and unfinished work, and must not
            // throw.
            writer.AddRows(image.samples.data(), 60, 7);
        }
    }
}

// A sink that fails (a full disk) stops the writer with the sink's own error, wherever the
// failure falls: in the header chunks, among the image data, at the end.
TEST(PngWriterErrors, SinkFailureComesBackAndStopsTheWriter) {
    const Image image = MakeNoise(600, 300, 8);
    // Encoded once with a working sink to learn the file's length, which the failure points are
    // derived from. A file does not depend on the thread count, so the length also holds for 4
    // threads.
    const Bytes whole = Encode(image, {6, 1, 16});
    for (int threads : {1, 4})
        for (std::size_t failAt : {std::size_t{10}, whole.size() / 2, whole.size() - 4}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, failing at byte " << failAt);
            std::size_t written = 0;
            // Fails on the call that would take the total past `failAt` and does not count that
            // call, so `written` cannot exceed the limit checked at the end.
            auto sink = [&](const std::uint8_t*, std::size_t n) {
                if (written + n > failAt) throw std::runtime_error("disk full");
                written += n;
            };
            EXPECT_TRUE(FailsWith(
                [&] {
                    // Constructed outside the inner try: if the sink already fails here there is
                    // no writer on which to call Finish, and the exception goes straight to the
                    // outer FailsWith.
                    PngStripWriter writer(sink, image.header, {}, {6, threads, 16});
                    try {
                        for (int y = 0; y < 300; y += 50) writer.AddRows(image.samples.data() + y * 600, 600, 50);
                        writer.Finish();
                    } catch (...) {
                        EXPECT_TRUE(FailsWith([&] { writer.Finish(); }, "cannot go on after an earlier error"));
                        // The exception caught inside the nested FailsWith is already dealt with,
                        // so this rethrows the sink's own error. The outer FailsWith then checks
                        // that it arrived unchanged.
                        throw;
                    }
                },
                "disk full"));
            EXPECT_LE(written, failAt);
        }
}

}  // namespace
