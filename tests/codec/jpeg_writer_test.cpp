// The strip-parallel JPEG writer: its files decode to exactly the pixels of one libjpeg
// encode of the whole image with the same tables and sampling (libjpeg, Pillow,
// libvips), cost next to nothing in size, count their restart markers up across bands,
// keep the tables, sampling and metadata they were given, and every misuse is one clear
// error.
#include "codec/jpeg/jpeg_writer.h"
#include "codec/jpeg/jpeg_xmp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hsvadjust::JpegEncoding;
using hsvadjust::JpegHeader;
using hsvadjust::JpegMetadata;
using hsvadjust::JpegSampling;
using hsvadjust::JpegStripWriter;
using hsvadjust::JpegTables;
using hsvadjust::JpegWriteOptions;
using hsvadjust::QuantTable;

using Bytes = std::vector<std::uint8_t>;

// --- Test images -------------------------------------------------------------------------

struct Image {
    // Brace initialisation in the tests fills width, height and channels in that order. A header's
    // blueFirst stays at its default except where a test sets it.
    JpegHeader header;
    Bytes samples;  // rows top to bottom, no padding
    // The width is widened before the multiplication, so the product and the offsets built from it
    // are computed in size_t. A 37-pixel RGB row is 111 bytes.
    std::size_t RowBytes() const { return static_cast<std::size_t>(header.width) * header.channels; }
};

// Smooth gradients that differ per channel, plus noise of +-`noise`.
Image MakePhoto(int width, int height, int channels, int noise, std::uint32_t seed) {
    Image image{{width, height, channels}, {}};
    image.samples.resize(image.RowBytes() * height);
    // A xorshift generator started at zero would stay at zero, so the lowest bit is forced on.
    // Seeds 2 and 3 therefore give the same picture.
    std::uint32_t state = seed | 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // The three xorshift steps depend on nothing but the seed, so a failing case shows
                // the same picture in every run.
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                // With noise 12 the remainder runs from 0 to 24 and the jitter from -12 to 12. The
                // state is unsigned, so the remainder cannot be negative before the subtraction.
                const int jitter = static_cast<int>(state % (2 * noise + 1)) - noise;
                // Each channel has its own wavelengths: the sine divisor is 30, 39 or 48 and the
                // cosine divisor 21, 26 or 31. Channels mixed up on the way would show as
                // different pixels. Without noise the values stay within 128 +- 110, that is 18 to
                // 238.
                const double v = 128 + 70 * std::sin(x / (30.0 + 9 * c) + c) + 40 * std::cos(y / (21.0 + 5 * c)) + jitter;
                image.samples[(static_cast<std::size_t>(y) * width + x) * channels + c] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
    return image;
}

// --- The writer, and libjpeg on its own ------------------------------------------------------

// Fed `feedRows` rows at a time.
Bytes Encode(const Image& image, const JpegEncoding& encoding, const JpegWriteOptions& options, int feedRows,
             const JpegMetadata& metadata = {}) {
    // The sink appends each chunk in the order the writer hands it over, so bytes delivered out of
    // order would end up as a broken file here.
    Bytes out;
    JpegStripWriter writer([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                           image.header, encoding, metadata, options);
    // The last call carries what is left: 53 rows fed 7 at a time make seven calls of 7 and one of
    // 4.
    for (int y = 0; y < image.header.height; y += feedRows)
        writer.AddRows(image.samples.data() + y * image.RowBytes(), static_cast<std::ptrdiff_t>(image.RowBytes()),
                       std::min(feedRows, image.header.height - y));
    // The file is complete only after Finish, so the bytes are returned after it and not after the
    // last AddRows.
    writer.Finish();
    return out;
}

// libjpeg's errors leave by exception here: the test links libjpeg's C code only.
[[noreturn]] void ThrowError(j_common_ptr c) {
    // format_message fills in the text with its parameters and needs a buffer of this size.
    // libjpeg does not expect error_exit to return, so throwing takes the place of its default,
    // which ends the process.
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    throw std::runtime_error(text);
}
// Counts warnings (a corrupt scan, a wrong restart marker) instead of printing them.
void CountWarning(j_common_ptr c, int level) {
    // libjpeg passes -1 for a warning and 0 or more for trace messages, which are ignored.
    // client_data must point to an int, as Decode sets it up.
    if (level < 0) ++*static_cast<int*>(c->client_data);
}

// One libjpeg encoder, the whole image, no restart markers.
Bytes ReferenceEncode(const Image& image, const JpegEncoding& encoding) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before the create call, because creating the object can
    // already report an error.
    c.err = jpeg_std_error(&err);
    err.error_exit = ThrowError;
    jpeg_create_compress(&c);
    // A null buffer and a zero size make libjpeg allocate the output itself and enlarge it as
    // needed. The final pointer and size reach these two variables when compression finishes.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = image.header.width;
    c.image_height = image.header.height;
    c.input_components = image.header.channels;
    c.in_color_space = image.header.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on the input colour space set above and fill in comp_info, so they come
    // before each change to tables and sampling below; called later, they would overwrite them.
    jpeg_set_defaults(&c);
    if (encoding.tables) {
        for (std::size_t n = 0; n < encoding.tables->quant.size(); ++n) {
            unsigned int t[64];
            std::copy(encoding.tables->quant[n].begin(), encoding.tables->quant[n].end(), t);
            // A scale of 100 keeps the entries as given, and FALSE keeps libjpeg from clamping
            // them to 255. The 16-bit case needs this: its first table runs from 250 to 271.
            jpeg_add_quant_table(&c, static_cast<int>(n), t, 100, FALSE);
        }
        // The components are pointed at their tables by number, so a reference with swapped chroma
        // tables stays comparable.
        for (int k = 0; k < image.header.channels; ++k) c.comp_info[k].quant_tbl_no = encoding.tables->tableOfComponent[k];
        if (image.header.channels == 3)
            for (int k = 0; k < 3; ++k) {
                c.comp_info[k].h_samp_factor = encoding.tables->sampling[k].h;
                c.comp_info[k].v_samp_factor = encoding.tables->sampling[k].v;
            }
    } else {
        jpeg_set_quality(&c, encoding.quality, TRUE);
        // This mirrors the rule the tests expect of the writer: below quality 90 the luma is
        // sampled 2x2 against chroma of 1x1, from 90 up everything is 1x1. If the writer's
        // threshold moves, this line and the cases for quality 89 and 90 move with it.
        const int luma = encoding.quality < 90 ? 2 : 1;
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = luma;
    }
    // A grey picture has one component, and the tests expect it to be stored as 1x1 whatever the
    // encoding asks for. The quality branch above would otherwise leave it at 2x2 for quality 75.
    if (image.header.channels == 1) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    // The standard Huffman tables are used instead of ones fitted to the picture. This has no
    // effect on the pixels, but it sets the size that the half-a-percent test compares against.
    c.optimize_coding = FALSE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // libjpeg's row type is not const, though compression only reads the rows. next_scanline
        // is advanced by jpeg_write_scanlines and so serves as the loop counter.
        JSAMPROW row = const_cast<JSAMPROW>(image.samples.data() + c.next_scanline * image.RowBytes());
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // The bytes are copied after the finish call has stored the final pointer and size. Destroying
    // the compressor does not free this buffer, so it is freed separately below.
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

// What one decode gives: the picture, the joined ICC profile (empty when the file has none) and
// the number of warnings. libjpeg repairs many kinds of damage with no more than a warning, so
// tests check the count as well as the pixels.
struct Decoded {
    int width = 0, height = 0, components = 0, warnings = 0;
    Bytes pixels;
    Bytes icc;  // as libjpeg reassembles it
};

Decoded Decode(const Bytes& file) {
    Decoded d;
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    err.error_exit = ThrowError;
    err.emit_message = CountWarning;
    // CountWarning adds to this field through the pointer. libjpeg keeps err and client_data when
    // it creates the object, so both can be set first.
    c.client_data = &d.warnings;
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, file.data(), file.size());
    // APP2 segments are dropped unless saving them is requested before the header is read; the ICC
    // call below would then find no profile. The limit of 0xFFFF keeps each segment whole.
    jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&c, TRUE);
    JOCTET* icc = nullptr;
    unsigned int iccSize = 0;
    // The profile is returned only when its numbered chunks fit together, in memory from malloc
    // that the caller frees.
    if (jpeg_read_icc_profile(&c, &icc, &iccSize)) {
        d.icc.assign(icc, icc + iccSize);
        std::free(icc);
    }
    jpeg_start_decompress(&c);
    // The output size is settled by jpeg_start_decompress, so it is read after that call.
    d.width = c.output_width;
    d.height = c.output_height;
    d.components = c.output_components;
    const std::size_t rb = static_cast<std::size_t>(d.width) * d.components;
    d.pixels.resize(rb * d.height);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = d.pixels.data() + c.output_scanline * rb;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return d;
}

// --- Reading the file's markers ------------------------------------------------------------

struct Segment {
    int marker;
    // The bytes after the two length bytes, so the offsets used in the tests count from here.
    Bytes payload;
};

// The segments before the scan data, SOS last.
std::vector<Segment> Segments(const Bytes& file) {
    std::vector<Segment> segments;
    // The first two bytes are the SOI marker, which has no length and is not listed.
    std::size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF) {
        const int marker = file[at + 1];
        // The length is big-endian and counts its own two bytes but not the marker's. A restart
        // interval segment has length 4: two bytes of payload, and the next segment starts 6 bytes
        // further on.
        const std::size_t length = file[at + 2] << 8 | file[at + 3];
        segments.push_back({marker, Bytes(file.begin() + at + 4, file.begin() + at + 2 + length)});
        at += 2 + length;
        // What follows the SOS header is entropy-coded data without lengths, so walking on by
        // segment would read nonsense.
        if (marker == 0xDA) break;
    }
    return segments;
}

// Adds up the sizes again: 2 for SOI, then for each segment 2 marker bytes, 2 length bytes and the
// payload. As the list ends with SOS, the sum is the first byte of coded data.
std::size_t ScanStart(const Bytes& file) {
    std::size_t at = 2;
    for (const Segment& s : Segments(file)) at += 4 + s.payload.size();
    return at;
}

// The RSTn numbers in the scan data, in order; -1 for any other marker before EOI.
std::vector<int> RestartNumbers(const Bytes& file) {
    std::vector<int> numbers;
    for (std::size_t i = ScanStart(file); i + 1 < file.size(); ++i) {
        if (file[i] != 0xFF) continue;
        // The byte after 0xFF is consumed together with it. FF 00 stands for a data byte of 0xFF
        // and is skipped, FF D0 to FF D7 give 0 to 7, and FF D9 ends the picture.
        const int next = file[++i];
        if (next >= 0xD0 && next <= 0xD7) numbers.push_back(next - 0xD0);
        else if (next == 0xD9) break;
        else if (next != 0) numbers.push_back(-1);
    }
    return numbers;
}

// Returns the first match or null. The pointer goes into the given vector, so callers keep the
// segments in a variable for as long as they use it.
const Segment* Find(const std::vector<Segment>& segments, int marker) {
    for (const Segment& s : segments)
        if (s.marker == marker) return &s;
    return nullptr;
}

// Component id, h, v and table of each component in SOF0, SOF1 or SOF2.
struct FrameComponent {
    int h, v, table;
};
// The frame marker is written to sofMarker only when a frame is found. Without one the result is
// empty, which the tests catch by comparing the number of components.
std::vector<FrameComponent> Frame(const std::vector<Segment>& segments, int* sofMarker = nullptr) {
    for (const Segment& s : segments)
        if (s.marker >= 0xC0 && s.marker <= 0xC2) {
            if (sofMarker) *sofMarker = s.marker;
            std::vector<FrameComponent> out;
            // The payload starts with precision (1 byte), height (2), width (2) and the component
            // count at offset 5. Each component then takes 3 bytes from offset 6: id, factors,
            // table number. A factor byte of 0x21 means h 2 and v 1.
            for (int k = 0; k < s.payload[5]; ++k)
                out.push_back({s.payload[7 + 3 * k] >> 4, s.payload[7 + 3 * k] & 15, s.payload[8 + 3 * k]});
            return out;
        }
    return {};
}

// Natural-order tables by number, from every DQT.
std::map<int, QuantTable> QuantTables(const std::vector<Segment>& segments) {
    // Gives the natural position of each entry in file order. The third entry in the file, index
    // 2, belongs at 8, the first column of the second row.
    static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    std::map<int, QuantTable> tables;
    for (const Segment& s : segments) {
        if (s.marker != 0xDB) continue;
        // One DQT segment may hold several tables back to back, so the loop runs to the end of the
        // payload and not just over one table. A table takes 65 bytes, or 129 with 16-bit entries.
        for (std::size_t at = 0; at < s.payload.size();) {
            // The high half of the first byte tells the entry width and the low half the table
            // number. A number defined twice keeps the later table, as in a decoder.
            const bool wide = s.payload[at] >> 4;
            QuantTable& t = tables[s.payload[at] & 15];
            ++at;
            for (int i = 0; i < 64; ++i) {
                t[kZigzag[i]] = wide ? static_cast<std::uint16_t>(s.payload[at] << 8 | s.payload[at + 1]) : s.payload[at];
                at += wide ? 2 : 1;
            }
        }
    }
    return tables;
}

// --- Helpers for the files and the errors -------------------------------------------------

class TempFiles {
public:
    // The process id and the test name keep test processes that run at the same time out of each
    // other's files. The object has to be created inside a running test, because there is no
    // current test info outside one.
    TempFiles() {
        dir_ = fs::temp_directory_path() /
               ("jpeg_writer_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // The error-code overload is used so that a failed removal does not throw out of the
    // destructor.
    ~TempFiles() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

// The stream is closed when it goes out of scope, so the file is complete before a command started
// afterwards reads it.
void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that does not exist gives an empty result and no error. The decoder tests therefore check
// that the pixels are not empty before they compare them.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True only when the command exits with status 0. It serves both to probe for a tool and to run
// it, so the output is discarded in both cases.
bool Runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The quotes keep a temporary directory with spaces in its name a single shell argument.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The action throws std::runtime_error with one line that contains `words`.
::testing::AssertionResult FailsWith(const std::function<void()>& action, const std::string& words) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error is judged here. An exception of another type passes through and
        // fails the test in GoogleTest itself.
        const std::string message = e.what();
        if (message.find(words) == std::string::npos || message.find('\n') != std::string::npos)
            return ::testing::AssertionFailure() << "message \"" << message << "\"";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no error";
}

// Two tables that differ from each other and rise slowly with the index, with chroma sampled 1x1
// so that the luma factors alone decide the layout. tableOfComponent stays at its default.
JpegEncoding Explicit(JpegSampling luma, std::uint16_t base = 6) {
    JpegTables t;
    QuantTable a, b;
    // With base 6 the first table runs from 6 to 27. With base 250 it passes 255 from entry 18 on
    // (250 + 18 / 3 = 256), so the tables need 16-bit entries in the file.
    for (int i = 0; i < 64; ++i) {
        a[i] = static_cast<std::uint16_t>(base + i / 3);
        b[i] = static_cast<std::uint16_t>(base + 3 + i % 11 + i / 4);
    }
    t.quant = {a, b};
    t.sampling = {{luma, {1, 1}, {1, 1}}};
    JpegEncoding e;
    e.tables = t;
    return e;
}

// The tables are left unset, which is how ReferenceEncode tells a quality setting from explicit
// tables.
JpegEncoding Quality(int quality) {
    JpegEncoding e;
    e.quality = quality;
    return e;
}

// --- Same pixels as one encoder --------------------------------------------------------------

struct Case {
    const char* name;
    int width, height, channels;
    JpegEncoding encoding;
    // feedRows is the number of rows in each AddRows call, bandMcuRows the second field of the
    // write options. They are chosen not to line up in several cases, so that bands start and end
    // inside a call.
    int feedRows, bandMcuRows;
};

// FilePairs picks entries 2, 3, 4, 6 and 9 by index, so inserting or reordering entries here
// changes which layouts the other decoders see.
const Case kCases[] = {
    {"1x1 RGB 4:2:0", 1, 1, 3, Quality(75), 1, 0},
    {"1x1 grey", 1, 1, 1, Quality(75), 1, 0},
    {"4:2:0, ragged both ways", 37, 53, 3, Explicit({2, 2}), 7, 1},
    {"4:2:2", 101, 45, 3, Explicit({2, 1}), 5, 2},
    {"4:4:0", 45, 101, 3, Explicit({1, 2}), 13, 1},
    {"4:4:4", 130, 77, 3, Explicit({1, 1}), 3, 3},
    {"grey", 77, 130, 1, Explicit({1, 1}), 9, 2},
    {"quality 90 is 4:4:4", 150, 70, 3, Quality(90), 50, 1},
    {"quality 50, whole MCUs fed", 255, 259, 3, Quality(50), 16, 4},
    {"restart numbers wrap past 7", 64, 300, 3, Explicit({2, 2}), 11, 2},
    {"bands of 5 MCU rows, fed a row at a time", 90, 333, 3, Explicit({2, 2}), 1, 5},
    {"16-bit tables", 66, 66, 3, Explicit({2, 2}, 250), 10, 1},
};

TEST(JpegWriter, DecodesToThePixelsOfOneEncoderWithRestartsCountedAcrossBands) {
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        const Image image = MakePhoto(k.width, k.height, k.channels, 12, k.width * 7 + k.height);
        const Bytes parallel = Encode(image, k.encoding, {3, k.bandMcuRows}, k.feedRows);
        const Decoded got = Decode(parallel);
        // Restart markers reset the DC prediction and pad the bits, but leave the quantised
        // coefficients alone. Both files must therefore decode to identical pixels, not merely
        // similar ones.
        const Decoded want = Decode(ReferenceEncode(image, k.encoding));
        EXPECT_EQ(got.warnings, 0);
        ASSERT_EQ(got.width, k.width);
        ASSERT_EQ(got.height, k.height);
        ASSERT_EQ(got.components, k.channels);
        // The vectors are compared inside EXPECT_TRUE so that a difference prints one sentence and
        // not the contents.
        EXPECT_TRUE(got.pixels == want.pixels) << "decoded pixels differ";

        const auto segments = Segments(parallel);
        // The largest factors in the frame give the MCU size of 8 * hMax by 8 * vMax pixels. They
        // are read from the file and not from the case, since a quality setting does not state
        // them.
        int vMax = 1, hMax = 1;
        for (const FrameComponent& c : Frame(segments)) {
            vMax = std::max(vMax, c.v);
            hMax = std::max(hMax, c.h);
        }
        // Rounded up, as a partial MCU row is coded too: 53 rows at 4:2:0 give (53 + 15) / 16 = 4.
        const int mcuRows = (k.height + 8 * vMax - 1) / (8 * vMax);
        std::vector<int> expected;
        // A marker stands between two MCU rows and none follows the last. 300 rows at 4:2:0 are 19
        // MCU rows, so 18 markers are expected: 0 to 7 twice, then 0 and 1. Numbering that started
        // afresh in each band would fail here.
        for (int i = 0; i + 1 < mcuRows; ++i) expected.push_back(i % 8);
        EXPECT_EQ(RestartNumbers(parallel), expected);
        const Segment* dri = Find(segments, 0xDD);
        ASSERT_NE(dri, nullptr);
        // The interval is one MCU row: a width of 37 at 4:2:0 gives (37 + 15) / 16 = 3. It must be
        // present even for a picture of a single MCU row, which has no markers.
        EXPECT_EQ(dri->payload[0] << 8 | dri->payload[1], (k.width + 8 * hMax - 1) / (8 * hMax)) << "MCUs a row";
    }
}

TEST(JpegWriter, SameBytesWhateverTheThreadsFeedAndRowMemory) {
    const Image image = MakePhoto(200, 180, 3, 10, 3);
    const JpegEncoding encoding = Explicit({2, 2});
    // One thread and a single call with all rows is the plainest way through the writer. The band
    // size stays at 2 in the runs below, so only threads, feeding and memory layout vary.
    const Bytes reference = Encode(image, encoding, {1, 2}, 180);
    EXPECT_EQ(Encode(image, encoding, {4, 2}, 1), reference) << "4 threads, a row at a time";
    EXPECT_EQ(Encode(image, encoding, {8, 2}, 23), reference) << "8 threads, bands of 23";
    EXPECT_EQ(Encode(image, encoding, {0, 2}, 7), reference) << "all processors";

    // Rows bottom-up in memory.
    const std::size_t rb = image.RowBytes();
    const int h = image.header.height;
    Bytes flipped(rb * h), out;
    // The picture's top row goes to the end of the buffer: with 180 rows, row 0 lands at index
    // 179.
    for (int y = 0; y < h; ++y) std::memcpy(flipped.data() + (h - 1 - y) * rb, image.samples.data() + y * rb, rb);
    JpegStripWriter writer([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                           image.header, encoding, {}, {3, 2});
    // The pointer names the top row, the last one in memory, and the negative stride steps back
    // from there. The size is made signed before it is negated, as negating an unsigned value
    // would wrap.
    writer.AddRows(flipped.data() + (h - 1) * rb, -static_cast<std::ptrdiff_t>(rb), h);
    writer.Finish();
    EXPECT_EQ(out, reference) << "bottom-up rows";
}

// Calls large enough for a band a thread are coded where the caller holds the rows: the
// writer is done with them when AddRows returns (the caller's buffer is scribbled over at
// once here), a band begun by a smaller call is finished by copy first, and the last,
// short band is coded from the caller's rows too.
TEST(JpegWriter, RowsCodedWhereTheCallerHoldsThemAreDoneWithOnReturn) {
    // 181 rows are 11 full MCU rows of 16 and a last one of 5, so the final band is short in each
    // split.
    const Image image = MakePhoto(120, 181, 3, 10, 5);
    const JpegEncoding encoding = Explicit({2, 2});
    const Bytes reference = Encode(image, encoding, {1, 1}, 181);
    const std::size_t rb = image.RowBytes();
    // Bands are one MCU row, 16 rows, so a band for each of the 4 threads takes 64. In the split
    // 5, 130, 46 the second call first completes the open band with 11 rows, then brings 119 more:
    // 7 whole bands and 7 rows over. The split 16, 64, 101 starts its calls on band borders, and
    // 3, 13, 165 fills the first band with two small calls.
    for (const std::vector<int>& calls : {std::vector<int>{181}, std::vector<int>{5, 130, 46},
                                          std::vector<int>{16, 64, 101}, std::vector<int>{3, 13, 165}}) {
        SCOPED_TRACE(calls.size());
        Bytes out;
        Bytes scratch(rb * 181);
        JpegStripWriter writer([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                               image.header, encoding, {}, {4, 1});
        int y = 0;
        for (const int count : calls) {
            // Each call uses the same address with other contents, so a writer that held on to the
            // pointer would code the wrong rows.
            std::memcpy(scratch.data(), image.samples.data() + y * rb, rb * count);
            writer.AddRows(scratch.data(), static_cast<std::ptrdiff_t>(rb), count);
            // Overwriting at once makes a late read visible: it would code the constant 0xa5 and
            // change the bytes.
            std::fill(scratch.begin(), scratch.end(), std::uint8_t{0xa5});
            y += count;
        }
        writer.Finish();
        EXPECT_EQ(out, reference);
    }
}

// Bands made on the writer's own threads (MakeRows) give the bytes of the same rows added:
// every band made once, on a worker number below the thread count, whatever the cut.
struct MadeCase {
    const char* name;
    int width, height;
    JpegEncoding encoding;
    int threads;
    // The sizes add up to the height, and each one but the last is a multiple of the MCU height,
    // 16 rows at 4:2:0 and 8 at 4:2:2 or 4:4:4.
    std::vector<int> bands;  // rows each; empty: one band of the whole
    bool blueFirst = false;  // the rows made blue first
};

TEST(JpegWriter, BandsMadeOnItsThreadsGiveTheBytesOfTheSameRowsAdded) {
    const std::vector<MadeCase> cases = {
        {"4:2:0 ragged, one thread", 37, 53, Explicit({2, 2}), 1, {16, 32, 5}},
        {"4:2:0 ragged, three threads", 37, 53, Explicit({2, 2}), 3, {16, 16, 16, 5}},
        {"4:2:0, one band", 101, 45, Explicit({2, 2}), 4, {}},
        {"4:4:4, uneven bands, many threads", 130, 77, Explicit({1, 1}), 8, {8, 24, 8, 32, 5}},
        {"4:2:2, more threads than bands", 45, 101, Explicit({2, 1}), 15, {40, 56, 5}},
        {"quality 90, bands of one MCU row", 150, 70, Quality(90), 4, {8, 8, 8, 8, 8, 8, 8, 8, 6}},
        {"restart numbers wrap past 7", 64, 300, Explicit({2, 2}), 5,
         {48, 16, 64, 16, 16, 32, 48, 16, 16, 16, 12}},
        {"4:2:0 blue first", 37, 53, Explicit({2, 2}), 3, {16, 16, 16, 5}, true},
        {"4:4:4 blue first, one thread", 130, 77, Explicit({1, 1}), 1, {8, 24, 8, 32, 5}, true},
    };
    for (const MadeCase& k : cases) {
        SCOPED_TRACE(k.name);
        const Image image = MakePhoto(k.width, k.height, 3, 12, k.width * 3 + k.height);
        const std::vector<int> bands = k.bands.empty() ? std::vector<int>{k.height} : k.bands;
        std::vector<int> firstRows;
        // Bands can be made in any order, so the callback looks up its first row here instead of
        // counting along. Bands of 16, 32 and 5 start at rows 0, 16 and 48.
        for (int y = 0; const int rows : bands) {
            firstRows.push_back(y);
            y += rows;
        }
        Bytes out;
        JpegHeader header = image.header;
        // Only the writer's header says blue first; the picture itself stays red first, and the
        // callback swaps the channels as it copies.
        header.blueFirst = k.blueFirst;
        JpegStripWriter writer([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                               header, k.encoding, {}, {k.threads, 1});
        ASSERT_TRUE(writer.MakesRows());
        const std::size_t rb = image.RowBytes();
        // The callback runs on several threads, so the counts and the flag are guarded. The pixel
        // copy stays outside the lock, because each call fills the rows of its own band.
        std::mutex mutex;
        std::vector<int> made(bands.size(), 0);
        bool workersInRange = true;
        writer.MakeRows(bands, [&](std::size_t band, int worker, std::uint8_t* rows, std::ptrdiff_t stride) {
            {
                std::lock_guard lock(mutex);
                ++made[band];
                workersInRange = workersInRange && worker >= 0 && worker < k.threads;
            }
            for (int i = 0; i < bands[band]; ++i) {
                // The distance between rows is the writer's choice and need not equal the row size
                // of the picture, so the stride given is used for the target and rb for the source
                // only.
                std::uint8_t* row = rows + i * stride;
                std::memcpy(row, image.samples.data() + (firstRows[band] + i) * rb, rb);
                // Swapping the first and third byte of each pixel gives the same colours in the
                // order announced. The file must then equal the one made from red-first rows.
                if (k.blueFirst)
                    for (std::size_t x = 0; x < rb; x += 3) std::swap(row[x], row[x + 2]);
            }
        });
        writer.Finish();
        EXPECT_EQ(made, std::vector<int>(bands.size(), 1));
        EXPECT_TRUE(workersInRange);
        // The comparison file comes from AddRows in bands of one MCU row, fed 7 rows at a time, so
        // the way the bands were cut must leave no trace in the bytes.
        EXPECT_TRUE(out == Encode(image, k.encoding, {k.threads, 1}, 7)) << "bytes differ from the rows added";
    }
}

TEST(JpegWriter, MadeBandsAreWholeMcuRowsOfAFreshBaselinePictureAndTheirFailureThrows) {
    const Image image = MakePhoto(40, 40, 3, 10, 9);
    const JpegEncoding encoding = Explicit({2, 2});  // MCU rows of 16
    // Fills 8 rows with a constant, whatever the band. The smallest band in the valid split 16,
    // 16, 8 has exactly 8 rows, so it does not write past the end of one.
    const auto copy = [&](std::size_t, int, std::uint8_t* rows, std::ptrdiff_t stride) {
        for (int i = 0; i < 8; ++i) std::memset(rows + i * stride, 0x40, image.RowBytes());
    };
    const auto sink = [](const std::uint8_t*, std::size_t) {};
    // For 40 rows in MCU rows of 16, each list breaks one rule: 8 is not a whole MCU row and not
    // last, 16 + 16 stops at 32, 16 + 32 goes to 48, a band of 0 rows is empty, and the last list
    // has no bands at all.
    for (const std::vector<int>& bands : {std::vector<int>{8, 32}, std::vector<int>{16, 16}, std::vector<int>{16, 32},
                                          std::vector<int>{0, 40}, std::vector<int>{}}) {
        SCOPED_TRACE(bands.size());
        JpegStripWriter writer(sink, image.header, encoding, {}, {2, 1});
        EXPECT_TRUE(FailsWith([&] { writer.MakeRows(bands, copy); }, "JPEG coder's bands"));
    }
    {
        JpegStripWriter writer(sink, image.header, encoding, {}, {2, 1});
        // A single row added is enough: from then on the picture is no longer fresh, although the
        // band list itself is valid.
        writer.AddRows(image.samples.data(), static_cast<std::ptrdiff_t>(image.RowBytes()), 1);
        EXPECT_TRUE(FailsWith([&] { writer.MakeRows({16, 16, 8}, copy); }, "only of a picture given none"));
    }
    {
        JpegEncoding progressive = encoding;
        progressive.progressive = true;
        JpegStripWriter writer(sink, image.header, progressive, {}, {2, 1});
        // MakesRows lets a caller ask first; calling MakeRows all the same is an error and not a
        // silent fallback.
        EXPECT_FALSE(writer.MakesRows());
        EXPECT_TRUE(FailsWith([&] { writer.MakeRows({16, 16, 8}, copy); }, "progressive"));
    }
    // With one thread or several, the exception thrown in the callback has to reach the caller of
    // MakeRows with its own message, and the writer then refuses to finish the incomplete file.
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        JpegStripWriter writer(sink, image.header, encoding, {}, {threads, 1});
        EXPECT_TRUE(FailsWith(
            [&] {
                writer.MakeRows({16, 16, 8}, [&](std::size_t band, int worker, std::uint8_t* rows, std::ptrdiff_t stride) {
                    if (band == 1) throw std::runtime_error("band 1 not made");
                    copy(band, worker, rows, stride);
                });
            },
            "band 1 not made"));
        EXPECT_TRUE(FailsWith([&] { writer.Finish(); }, "earlier error"));
    }
}

TEST(JpegWriter, ProgressiveDecodesToThePixelsOfOneBaselineEncoder) {
    for (const JpegEncoding& base : {Explicit({2, 2}), Quality(92)}) {
        JpegEncoding progressive = base;
        progressive.progressive = true;
        const Image image = MakePhoto(123, 97, 3, 10, 5);
        const Bytes file = Encode(image, progressive, {3, 0}, 10);
        int sof = 0;
        // Called for the frame marker alone; 0xC2 marks a progressive frame, 0xC0 a baseline one.
        Frame(Segments(file), &sof);
        EXPECT_EQ(sof, 0xC2);
        const Decoded got = Decode(file);
        EXPECT_EQ(got.warnings, 0);
        // Progressive coding spreads the same quantised coefficients over several scans, so the
        // reference can be a baseline file of the same settings.
        EXPECT_TRUE(got.pixels == Decode(ReferenceEncode(image, base)).pixels) << "decoded pixels differ";
    }
}

TEST(JpegWriter, PhotoIsAtMostHalfAPercentLargerThanOneEncoder) {
    // The picture has to be large for the limit to be meaningful. At quality 90 it has 1024 / 8 =
    // 128 MCU rows and thus 127 markers of 2 bytes, besides the padding and the DC values coded
    // afresh. In a tiny file this share would be far above half a percent.
    const Image image = MakePhoto(1536, 1024, 3, 6, 11);
    for (const JpegEncoding& encoding : {Quality(90), Quality(75), Explicit({2, 1})}) {
        const double banded = static_cast<double>(Encode(image, encoding, {3, 0}, 64).size());
        const double one = static_cast<double>(ReferenceEncode(image, encoding).size());
        EXPECT_LE(banded, one * 1.005) << banded << " bytes against " << one;
    }
}

// --- What the file holds ----------------------------------------------------------------------

TEST(JpegWriter, KeepsExplicitTablesExactlyAndTheirComponents) {
    JpegTables t;
    for (int n = 0; n < 3; ++n) {
        QuantTable q;
        // Steps of 37 make all 64 entries of a table differ, so an entry in the wrong zigzag place
        // is noticed. Tables 0 and 1 stay within 1 to 255. Table 2 goes beyond: entry 2 is 1 + (74
        // + 202) = 277, which needs the 16-bit form.
        for (int i = 0; i < 64; ++i) q[i] = static_cast<std::uint16_t>(1 + (i * 37 + n * 101) % (n == 2 ? 900 : 255));
        t.quant.push_back(q);
    }
    // Chroma tables are assigned crosswise, so a writer that simply numbered the components in
    // order would fail.
    t.tableOfComponent = {0, 2, 1};
    JpegEncoding e;
    e.tables = t;
    const Bytes file = Encode(MakePhoto(40, 40, 3, 5, 1), e, {2, 1}, 8);
    const auto segments = Segments(file);
    const auto tables = QuantTables(segments);
    ASSERT_EQ(tables.size(), 3u);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(tables.at(n), t.quant[n]) << "table " << n;
    const auto frame = Frame(segments);
    ASSERT_EQ(frame.size(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(frame[k].table, t.tableOfComponent[k]) << "component " << k;
}

TEST(JpegWriter, KeepsTheSamplingFactors) {
    struct Expectation {
        const char* name;
        int channels;
        JpegEncoding encoding;
        // Pairs of h and v for each component. The grey case asks for 2x2 and still expects 1x1,
        // and qualities 89 and 90 sit on the two sides of the switch to full chroma.
        std::vector<std::pair<int, int>> factors;
    };
    const Expectation cases[] = {
        {"4:2:0", 3, Explicit({2, 2}), {{2, 2}, {1, 1}, {1, 1}}},
        {"4:2:2", 3, Explicit({2, 1}), {{2, 1}, {1, 1}, {1, 1}}},
        {"4:4:0", 3, Explicit({1, 2}), {{1, 2}, {1, 1}, {1, 1}}},
        {"4:4:4", 3, Explicit({1, 1}), {{1, 1}, {1, 1}, {1, 1}}},
        {"quality 89", 3, Quality(89), {{2, 2}, {1, 1}, {1, 1}}},
        {"quality 90", 3, Quality(90), {{1, 1}, {1, 1}, {1, 1}}},
        {"grey", 1, Explicit({2, 2}), {{1, 1}}},
    };
    for (const Expectation& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = Frame(Segments(Encode(MakePhoto(33, 17, c.channels, 5, 2), c.encoding, {2, 1}, 17)));
        ASSERT_EQ(frame.size(), c.factors.size());
        for (std::size_t k = 0; k < frame.size(); ++k) {
            EXPECT_EQ(frame[k].h, c.factors[k].first) << "component " << k;
            EXPECT_EQ(frame[k].v, c.factors[k].second) << "component " << k;
        }
    }
}

TEST(JpegWriter, WritesDensityAndMetadataSegmentsInOrderBaselineAndProgressive) {
    // A minimal big-endian TIFF block: the header points to a directory at offset 8, which has
    // zero entries and no successor.
    const Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    // An APP2 segment has room for 65519 profile bytes after its 14-byte ICC header, so 150000
    // bytes need three.
    Bytes icc(150000);  // three APP2 chunks
    // The slow term i / 300 shifts the pattern along the profile, so chunks joined in the wrong
    // order do not compare equal.
    for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    const Bytes iptc = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0, '8', 'B', 'I', 'M', 4, 4};
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        JpegEncoding e = Quality(80);
        e.progressive = progressive;
        // The two densities differ so that a swap of horizontal and vertical is noticed.
        e.density = hsvadjust::JpegDensity{300, 150};
        const Image image = MakePhoto(40, 30, 3, 5, 3);
        // The metadata braces are in the order EXIF, XMP, ICC, IPTC, extended XMP and its GUID,
        // with the last two left empty here.
        const Bytes file = Encode(image, e, {2, 1}, 30, {tiff, xmp, icc, iptc, {}, {}});
        const auto segments = Segments(file);
        std::vector<int> order;
        for (const Segment& s : segments)
            if (s.marker >= 0xE0 && s.marker <= 0xEF) order.push_back(s.marker);
        EXPECT_EQ(order, (std::vector<int>{0xE0, 0xE1, 0xE1, 0xE2, 0xE2, 0xE2, 0xED}));

        const Bytes& jfif = segments[0].payload;
        ASSERT_GE(jfif.size(), 12u);
        // In the JFIF payload the name and version take 7 bytes. The unit is at offset 7, followed
        // by the horizontal and the vertical density, two bytes each with the high byte first.
        EXPECT_EQ(jfif[7], 1) << "dots per inch";
        EXPECT_EQ(jfif[8] << 8 | jfif[9], 300);
        EXPECT_EQ(jfif[10] << 8 | jfif[11], 150);

        // The TIFF block was given without this prefix, so the writer has to add it.
        Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
        exif.insert(exif.end(), tiff.begin(), tiff.end());
        EXPECT_EQ(segments[1].payload, exif);
        const std::string prefix = "http://ns.adobe.com/xap/1.0/";
        Bytes xmpBlock(prefix.begin(), prefix.end());
        // The namespace string ends with a zero byte, which the string iterators above leave out.
        xmpBlock.push_back(0);
        xmpBlock.insert(xmpBlock.end(), xmp.begin(), xmp.end());
        EXPECT_EQ(segments[2].payload, xmpBlock);
        EXPECT_EQ(segments[6].payload, iptc);

        const Decoded d = Decode(file);
        EXPECT_EQ(d.icc, icc);
        EXPECT_EQ(d.width, 40);
    }
    // Already prefixed EXIF, as libvips carries it, is written as it is.
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
    exif.insert(exif.end(), tiff.begin(), tiff.end());
    JpegMetadata m;
    m.exif = exif;
    const auto segments = Segments(Encode(MakePhoto(8, 8, 3, 5, 3), Quality(80), {1, 0}, 8, m));
    ASSERT_NE(Find(segments, 0xE1), nullptr);
    // Equality of the whole payload shows that the prefix was not written twice.
    EXPECT_EQ(Find(segments, 0xE1)->payload, exif);
}

// Extended XMP is cut into extension segments that the reader joins again, in any order.
TEST(JpegWriter, ExtendedXmpIsCutIntoSegmentsThatJoinAgain) {
    JpegMetadata m;
    m.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    m.xmpGuid = "0123456789ABCDEF0123456789ABCDEF";
    // Three segments, the last one short.
    for (int i = 0; m.xmpExtended.size() < 150000; ++i) m.xmpExtended += "<p n='" + std::to_string(i) + "'/>";
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        JpegEncoding e = Quality(80);
        e.progressive = progressive;
        const Bytes file = Encode(MakePhoto(16, 16, 3, 5, 3), e, {2, 1}, 16, m);
        int pieces = 0;
        for (const Segment& s : Segments(file)) {
            if (s.marker != 0xE1) continue;
            const std::string payload(s.payload.begin(), s.payload.end());
            // Tests whether the payload begins with the extension namespace. The ordinary XMP
            // packet is an APP1 segment too and is passed over here.
            if (payload.rfind("http://ns.adobe.com/xmp/extension/", 0) == 0) {
                ++pieces;
                EXPECT_LE(s.payload.size(), 65533u);
                // The namespace has 34 characters and a closing zero, so the GUID starts at offset
                // 35 and takes 32.
                EXPECT_EQ(payload.substr(35, 32), m.xmpGuid);
            }
        }
        EXPECT_EQ(pieces, 3);
        const auto input = hsvadjust::InputBytes::Memory(file.data(), file.size());
        EXPECT_EQ(hsvadjust::ReadJpegExtendedXmp(input, m.xmpGuid), m.xmpExtended);
        // Pieces under another GUID do not belong to the packet, so nothing is returned instead of
        // the wrong text.
        EXPECT_EQ(hsvadjust::ReadJpegExtendedXmp(input, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), std::nullopt);
        EXPECT_EQ(Decode(file).width, 16);

        // A piece lost: the part is incomplete, and not joined.
        Bytes cut = file;
        const std::string needle = "http://ns.adobe.com/xmp/extension/";
        // Finds the namespace of the first piece. It starts the payload, after two marker and two
        // length bytes, so the marker's second byte lies 3 before it. The length is left as it is,
        // and the segments after it can still be reached.
        const auto at = std::search(cut.begin(), cut.end(), needle.begin(), needle.end());
        ASSERT_NE(at, cut.end());
        // Its marker becomes APP2's, a segment of another kind.
        *(at - 3) = 0xE2;
        const auto damaged = hsvadjust::InputBytes::Memory(cut.data(), cut.size());
        EXPECT_EQ(hsvadjust::ReadJpegExtendedXmp(damaged, m.xmpGuid), std::nullopt);
    }
}

// --- Misuse ----------------------------------------------------------------------------------

TEST(JpegWriter, RefusesBadSettingsWithOneLine) {
    auto sink = [](const std::uint8_t*, std::size_t) {};
    JpegEncoding noTable = Explicit({2, 2});
    // Explicit gives tables 0 and 1 only, so the third component refers to a table that does not
    // exist.
    noTable.tables->tableOfComponent = {0, 1, 2};
    JpegEncoding zeroEntry = Explicit({2, 2});
    zeroEntry.tables->quant[1][5] = 0;
    JpegEncoding fractional = Explicit({3, 2});
    // Luma 3 against chroma 2 would need a horizontal ratio of 1.5; factors that do not divide
    // evenly are refused.
    fractional.tables->sampling[1] = {2, 1};
    JpegEncoding badDensity = Quality(80);
    badDensity.density = hsvadjust::JpegDensity{0, 72};
    struct Bad {
        JpegHeader header;
        JpegEncoding encoding;
        JpegMetadata metadata;
        const char* words;
    };
    // The three size cases are one byte over the 65533 a segment can hold: 65528 and the 6-byte
    // EXIF prefix make 65534, as do 65505 and the 29-byte XMP prefix, while the IPTC block of
    // 65534 is written without a prefix.
    const Bad cases[] = {
        {{0, 10, 3}, Quality(80), {}, "outside 1 to 65500"},
        {{10, 0, 3}, Quality(80), {}, "outside 1 to 65500"},
        {{65501, 10, 3}, Quality(80), {}, "outside 1 to 65500"},
        {{10, 10, 2}, Quality(80), {}, "1 or 3 channels"},
        {{10, 10, 3}, Quality(0), {}, "quality must be 1 to 100"},
        {{10, 10, 3}, Quality(101), {}, "quality must be 1 to 100"},
        {{10, 10, 3}, noTable, {}, "table 2, which is not given"},
        {{10, 10, 3}, zeroEntry, {}, "entries must be 1 to 32767"},
        {{10, 10, 3}, fractional, {}, "must divide"},
        {{10, 10, 3}, badDensity, {}, "density"},
        {{10, 10, 3}, Quality(80), {Bytes(65528, 1), {}, {}, {}, {}, {}}, "EXIF block is larger"},
        {{10, 10, 3}, Quality(80), {{}, std::string(65505, 'x'), {}, {}, {}, {}}, "XMP packet is larger"},
        {{10, 10, 3}, Quality(80), {{}, {}, {}, Bytes(65534, 1), {}, {}}, "IPTC block is larger"},
        {{10, 10, 3}, Quality(80), {{}, "<x/>", {}, {}, "<y/>", "short"}, "needs its 32-digit GUID"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.words);
        // The constructor itself must throw, before a row is given.
        EXPECT_TRUE(FailsWith([&] { JpegStripWriter w(sink, b.header, b.encoding, b.metadata); }, b.words));
    }
}

TEST(JpegWriter, RefusesRowsBeyondTheHeightAndAnEarlyOrSecondFinish) {
    const Image image = MakePhoto(20, 20, 3, 5, 4);
    const auto rb = static_cast<std::ptrdiff_t>(image.RowBytes());
    auto sink = [](const std::uint8_t*, std::size_t) {};
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        JpegEncoding e = Quality(80);
        e.progressive = progressive;
        {
            JpegStripWriter w(sink, image.header, e, {}, {2, 1});
            // The three refused calls that follow leave the writer as it was: 15 + 6 would be 21
            // rows, Finish comes 5 rows early, and -1 is no count. The last 5 rows and Finish then
            // still succeed.
            w.AddRows(image.samples.data(), rb, 15);
            EXPECT_TRUE(FailsWith([&] { w.AddRows(image.samples.data(), rb, 6); }, "beyond the image's 20"));
            EXPECT_TRUE(FailsWith([&] { w.Finish(); }, "finished after 15 of 20 rows"));
            EXPECT_TRUE(FailsWith([&] { w.AddRows(image.samples.data(), rb, -1); }, "negative row count"));
            w.AddRows(image.samples.data(), rb, 5);
            w.Finish();
            EXPECT_TRUE(FailsWith([&] { w.Finish(); }, "finished twice"));
            EXPECT_TRUE(FailsWith([&] { w.AddRows(image.samples.data(), rb, 1); }, "after Finish"));
        }
    }
}

// Not derived from std::exception, so the test shows that the sink's own exception arrives with
// its type kept and is not wrapped into a runtime_error.
struct SinkFull {};

TEST(JpegWriter, SinkFailureLeavesUnchangedAndTheWriterRefusesMore) {
    const Image image = MakePhoto(300, 200, 3, 10, 6);
    const auto rb = static_cast<std::ptrdiff_t>(image.RowBytes());
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        JpegEncoding e = Quality(80);
        e.progressive = progressive;
        // What the constructor writes goes through; what follows fails.
        bool armed = false;
        JpegStripWriter w(
            [&](const std::uint8_t*, std::size_t) {
                if (armed) throw SinkFull{};
            },
            image.header, e, {}, {3, 1});
        // The sink starts to fail only after construction, so the exception must come from AddRows
        // or Finish.
        armed = true;
        // Both calls are inside, because the moment when bytes first reach the sink may differ
        // between baseline and progressive.
        EXPECT_THROW(
            {
                w.AddRows(image.samples.data(), rb, 200);
                w.Finish();
            },
            SinkFull);
        // All 200 rows may have been given by now, yet the message must name the earlier failure
        // and not the row count.
        EXPECT_TRUE(FailsWith([&] { w.AddRows(image.samples.data(), rb, 1); }, "earlier error"));
    }
}

// --- Other decoders ------------------------------------------------------------------------

const char kPillowScript[] = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
open(sys.argv[2], 'wb').write(im.tobytes())
)";

// Files for the other decoders: the banded file and one encoder's, for each layout.
struct FilePair {
    Bytes banded, single;
};
std::vector<FilePair> FilePairs() {
    std::vector<FilePair> pairs;
    // Ragged 4:2:0, 4:2:2, 4:4:0, grey, and the picture whose restart numbers wrap around.
    for (const Case& k : {kCases[2], kCases[3], kCases[4], kCases[6], kCases[9]}) {
        const Image image = MakePhoto(k.width, k.height, k.channels, 12, 77);
        pairs.push_back({Encode(image, k.encoding, {3, k.bandMcuRows}, k.feedRows), ReferenceEncode(image, k.encoding)});
    }
    return pairs;
}

TEST(JpegWriterFiles, PillowDecodesTheSamePixelsAsOneEncodersFile) {
    // Debian's interpreter: Pillow comes from its package, not from a user's Python.
    if (!Runs("/usr/bin/python3 -c 'import PIL'")) GTEST_SKIP() << "no Pillow (Debian package python3-pil)";
    TempFiles temp;
    // The array ends with the literal's zero byte, which is left out, as it is not part of the
    // Python source.
    WriteFile(temp.Path("decode.py"), Bytes(std::begin(kPillowScript), std::end(kPillowScript) - 1));
    auto decode = [&](const Bytes& file, const char* name) {
        // The same input name is used for each file in turn, so the decoded bytes are read back
        // before the next call.
        WriteFile(temp.Path("in.jpg"), file);
        EXPECT_TRUE(Runs("/usr/bin/python3 " + Quoted(temp.Path("decode.py")) + " " + Quoted(temp.Path("in.jpg")) +
                         " " + Quoted(temp.Path(name))));
        return ReadFile(temp.Path(name));
    };
    for (const FilePair& p : FilePairs()) {
        const Bytes banded = decode(p.banded, "banded.raw");
        // Two failed decodes would both give empty results and compare equal, so emptiness is
        // checked on its own.
        EXPECT_FALSE(banded.empty());
        EXPECT_TRUE(banded == decode(p.single, "single.raw"));
    }
}

TEST(JpegWriterFiles, LibvipsDecodesTheSamePixelsAsOneEncodersFile) {
    if (!Runs("vips --version")) GTEST_SKIP() << "no vips command (Debian package libvips-tools)";
    TempFiles temp;
    auto decode = [&](const Bytes& file, const char* name) {
        WriteFile(temp.Path("in.jpg"), file);
        std::error_code ignored;
        // A result left by the previous pair is removed first, so a run that writes nothing gives
        // an empty result and not the old pixels.
        fs::remove(temp.Path(name), ignored);
        // rawsave writes the bare pixel values without a header, so the two files can be compared
        // byte for byte.
        EXPECT_TRUE(Runs("vips rawsave " + Quoted(temp.Path("in.jpg")) + " " + Quoted(temp.Path(name))));
        return ReadFile(temp.Path(name));
    };
    for (const FilePair& p : FilePairs()) {
        const Bytes banded = decode(p.banded, "banded.raw");
        EXPECT_FALSE(banded.empty());
        EXPECT_TRUE(banded == decode(p.single, "single.raw"));
    }
}

}  // namespace
