// hsvadjust on many files and on what users point it at by accident: folders and odd names
// among a batch's inputs, standard output, many-frame inputs into one-picture formats,
// --fail-on none, damaged files that must never leave an output, and Ctrl-C in a batch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image_fixtures.h"
#include "run_hsvadjust.h"

namespace {

namespace fs = std::filesystem;
using namespace hsvadjust_testing;
using vips::VImage;

// Fixture that makes its input images with libvips inside the test process and then runs hsvadjust
// on them. Path is made public here because the setUp functions of RowCase are plain lambdas, not
// members, and reach the fixture only through a Batch reference.
class Batch : public HsvadjustTest {
public:
    void SetUp() override {
        HsvadjustTest::SetUp();
        StartVips();
    }
    using HsvadjustTest::Path;
    // The extension of name picks the libvips saver. libvips frees the options once the call is
    // done, so every call needs a fresh set. The full path comes back, ready to be used as an
    // argument.
    std::string SaveVips(const VImage& image, const std::string& name, vips::VOption* options = nullptr) {
        image.write_to_file(Path(name).c_str(), options);
        return Path(name);
    }
};

// Counts line ends, not lines: text after the last newline is not counted, and empty text gives 0.
int LineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// With a start position of 0, rfind can match only at the very beginning, so the rest of a large
// output is not searched.
bool StartsWith(const std::string& bytes, const std::string& magic) { return bytes.rfind(magic, 0) == 0; }

// The hex escape ends at the P because that is not a hex digit; a letter from A to F there would
// be swallowed into the escape.
const std::string kPngMagic = "\x89PNG\r\n\x1a\n";
const std::string kJpegMagic = "\xff\xd8\xff";

// An image of `frames` pages of 16x8, each its own shade.
VImage Pages(int frames) {
    VImage all = VImage::black(16, 8 * frames, VImage::option()->set("bands", 3));
    // Band 1 of xyz is the row number, so row y has the value 3y in all three bands. Page 0 runs
    // from 0 to 21 and page 1 from 24 to 45; the last row of five pages is 3 * 39 = 117, well
    // below the 255 where the cast would clip.
    all = (all + VImage::xyz(16, 8 * frames).extract_band(1) * 3).cast(VIPS_FORMAT_UCHAR);
    all = all.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Without the page height, savers would see one tall picture: five pages would become a single
    // frame of 16x40.
    all.set(VIPS_META_PAGE_HEIGHT, 8);
    return all;
}

// --- What each row of a batch or a single run does ---

struct RowCase {
    // Shown by SCOPED_TRACE when a check fails, to tell which row it was.
    const char* name;
    std::function<std::vector<std::string>(Batch&)> setUp;  // writes the fixtures, returns the arguments
    int status;
    // The number of entries must equal the number of lines printed, so an empty list means that no
    // complete line may appear on standard error.
    std::vector<std::string> lines;                 // each line of standard error holds one of these
    std::vector<std::pair<std::string, std::string>> outputs;  // file (or "-") and the magic it starts with
    std::vector<std::string> absent;                // files that must not exist
};

TEST_F(Batch, EachRowIsOneLineForItsFileAndTheRestIsWritten) {
    const std::vector<RowCase> cases = {
        {"a folder among the inputs",
         [](Batch& t) {
             fs::create_directories(t.Path("adir"));
             return std::vector<std::string>{t.SaveVips(RandomImage8(9, 7, 3, 1), "a.png"), t.Path("adir"),
                                             t.SaveVips(RandomImage8(5, 6, 3, 2), "b.jpg"), "--out-dir",
                                             t.Path("od")};
         },
         1,
         {"adir: cannot read image: is a directory"},
         {{"od/a.png", kPngMagic}, {"od/b.jpg", kJpegMagic}},
         {"od/adir"}},
        {"an input that cannot be opened",
         [](Batch& t) {
             // The target is never created: the link is there as a directory entry, but opening it
             // fails with "No such file or directory".
             fs::create_symlink(t.Path("gone.png"), t.Path("dangling.png"));
             return std::vector<std::string>{t.Path("dangling.png"), t.SaveVips(RandomImage8(9, 7, 3, 1), "a.png"),
                                             "--out-dir", t.Path("od")};
         },
         1,
         {"dangling.png: cannot read image: No such file or directory"},
         {{"od/a.png", kPngMagic}},
         {"od/dangling.png"}},
        {"no extension: the input's own format",
         [](Batch& t) {
             // Saved with an extension first, since libvips needs one to choose the JPEG saver,
             // and only then renamed to a name without one.
             const std::string jpeg = t.SaveVips(RandomImage8(9, 7, 3, 3), "photo.jpg");
             fs::rename(jpeg, t.Path("photo"));
             return std::vector<std::string>{t.Path("photo"), "--out-dir", t.Path("od")};
         },
         0,
         {},
         {{"od/photo", kJpegMagic}},
         {}},
        {"no extension and a format that is not written, a name of no written format",
         [](Batch& t) {
             WriteFile(t.Path("drawing"),
                       "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' height='4'/></svg>");
             const std::string png = t.SaveVips(RandomImage8(9, 7, 3, 4), "a.png");
             // The content is a valid PNG, so reading is not what fails: the refusal comes from
             // the extension, which the output name takes over.
             fs::copy(png, t.Path("pic.xyz"));
             return std::vector<std::string>{t.Path("drawing"), png, t.Path("pic.xyz"), "--out-dir", t.Path("od")};
         },
         1,
         {"od/drawing: SVG is not written: give the output format with --format EXT",
          "od/pic.xyz: cannot write the format 'xyz'"},
         {{"od/a.png", kPngMagic}},
         {"od/drawing", "od/pic.xyz"}},
        {"an animated GIF into PNG",
         [](Batch& t) {
             // The output is a file name and not --out-dir, so the GIF's frames meet a PNG. The
             // frame message is a warning: the status stays 0 and the file is written.
             return std::vector<std::string>{t.SaveVips(Pages(5), "anim.gif"), t.Path("first.png")};
         },
         0,
         {"anim.gif: only the first of its 5 frames is written (the output holds one)"},
         {{"first.png", kPngMagic}},
         {}},
        {"a multi-page TIFF into JPEG",
         [](Batch& t) {
             return std::vector<std::string>{t.SaveVips(Pages(3), "pages.tif"), t.Path("first.jpg")};
         },
         0,
         {"pages.tif: only the first of its 3 frames is written"},
         {{"first.jpg", kJpegMagic}},
         {}},
        {"a truncated PNG at --fail-on none",
         [](Batch& t) {
             const std::string png = ReadFile(t.SaveVips(RandomImage8(40, 60, 3, 5), "whole.png"));
             // Three fifths of the bytes keep the header and lose the end of the file. Multiplying
             // before dividing keeps the integer arithmetic from rounding the fraction down to 0.
             WriteFile(t.Path("cut.png"), png.substr(0, png.size() * 3 / 5));
             return std::vector<std::string>{t.Path("cut.png"), t.Path("out.png"), "--fail-on", "none"};
         },
         0,
         {},
         {{"out.png", kPngMagic}},
         {}},
        {"a truncated PNG at --fail-on truncated",
         [](Batch& t) {
             // The same picture, seed and cut as in the row before, so that only the --fail-on
             // value can account for the different result.
             const std::string png = ReadFile(t.SaveVips(RandomImage8(40, 60, 3, 5), "whole.png"));
             WriteFile(t.Path("cut.png"), png.substr(0, png.size() * 3 / 5));
             return std::vector<std::string>{t.Path("cut.png"), t.Path("out.png"), "--fail-on", "truncated"};
         },
         1,
         {"cut.png: cannot read image: damaged or truncated PNG"},
         {},
         {"out.png"}},
        {"a chunk that claims a gigabyte, even at --fail-on none",
         [](Batch& t) {
             std::string huge = MakePng(1, 1, 8, 0, std::string(1, '\0'));
             // Offset 33 is just past the 8-byte signature and the 25-byte IHDR chunk (4 length, 4
             // type, 13 data, 4 CRC). The inserted chunk claims 0x3fffffff = 1073741823 bytes of
             // data, while only the three of "key" are its own.
             huge.insert(33, Be32(0x3fffffff) + "tEXt" + "key");
             WriteFile(t.Path("huge.png"), huge);
             return std::vector<std::string>{t.Path("huge.png"), t.Path("out.png"), "--fail-on", "none"};
         },
         1,
         {"chunk tEXt claims 1073741823 bytes"},
         {},
         {"out.png"}},
        {"standard output takes a PNG input's format",
         [](Batch& t) { return std::vector<std::string>{t.SaveVips(RandomImage8(9, 7, 3, 6), "a.png"), "-"}; },
         0,
         {},
         {{"-", kPngMagic}},
         {}},
        {"standard output takes a JPEG input's format",
         [](Batch& t) { return std::vector<std::string>{t.SaveVips(RandomImage8(9, 7, 3, 7), "a.jpg"), "-"}; },
         0,
         {},
         {{"-", kJpegMagic}},
         {}},
        {"--format still chooses standard output's format",
         [](Batch& t) {
             return std::vector<std::string>{t.SaveVips(RandomImage8(9, 7, 3, 8), "a.jpg"), "-", "--format", "png"};
         },
         0,
         {},
         {{"-", kPngMagic}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows reuse names such as a.png, out.png and od. A file left by an earlier row could
        // pass for an output of this one, or break its check for absent files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::vector<std::string> args = c.setUp(*this);
        const Result r = RunHsvadjust(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An exact count, so that an unexpected extra warning fails the row even when all the
        // expected texts are found.
        EXPECT_EQ(LineCount(r.err), static_cast<int>(c.lines.size())) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.err.find(line), std::string::npos) << "no \"" << line << "\" in: " << r.err;
        bool toStandardOutput = false;
        for (const auto& [file, magic] : c.outputs) {
            // "-" stands for standard output, whose bytes are in r.out and not in a file.
            if (file == "-") {
                toStandardOutput = true;
                EXPECT_TRUE(StartsWith(r.out, magic)) << r.out.size() << " bytes on standard output";
                continue;
            }
            EXPECT_TRUE(StartsWith(ReadFile(Path(file)), magic)) << file;
        }
        // Rows that name no "-" output also require standard output to stay empty, so stray
        // messages there are caught.
        if (!toStandardOutput) {
            EXPECT_TRUE(r.out.empty());
        }
        // symlink_status does not follow links, so even a dangling link left under this name
        // counts as existing and fails the check.
        for (const auto& file : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(Path(file)))) << file;
    }
}

// A terminal as standard output is refused before anything is read: here the input does
// not even exist.
TEST_F(Batch, BinaryIsNeverWrittenToATerminal) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    // Copied into a string at once, because ptsname returns a static buffer that a later call may
    // overwrite.
    const std::string terminal = ptsname(master);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const std::string missing = Path("missing.png");
    const pid_t pid = fork();
    if (pid == 0) {
        const int tty = open(terminal.c_str(), O_RDWR | O_NOCTTY);
        // Only standard output becomes the terminal. Standard error goes to the pipe, so the
        // message can be read back and compared.
        dup2(tty, 1);
        dup2(err[1], 2);
        close(err[0]);
        unsetenv("HSVFILTER_PLUGIN");
        // Set by the test\'s own libvips: an ASan hsvadjust that inherits it fails LeakSanitizer at exit.
        unsetenv("VIPSHOME");
        // The argument list is variadic, so the closing null must be cast to a pointer; a bare 0
        // could be passed as an int.
        execl(HSVADJUST_PATH, HSVADJUST_PATH, missing.c_str(), "-", "--format", "png", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 cannot be mistaken for the expected 2.
        _exit(127);
    }
    // The parent's copy of the write end must go before the loop below: while any copy is open,
    // read never reports the end and the test would hang.
    close(err[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, as a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << text;
    EXPECT_EQ(text, "hsvadjust: standard output is a terminal: redirect it or give a file name (see --help)\n");
}

// Ctrl-C while the third file of a batch is made: the two written stay, the third leaves
// nothing behind.
TEST_F(Batch, AnInterruptedBatchKeepsWhatItWroteAndSaysSo) {
    const std::string a = SaveVips(RandomImage8(30, 20, 3, 10), "a.png");
    const std::string b = SaveVips(RandomImage8(30, 20, 3, 11), "b.png");
    // Noise compresses slowly: long enough to be still running when the signal comes.
    const VImage noise = VImage::gaussnoise(3000, 3000, VImage::option()->set("sigma", 60.0))
                             .bandjoin({VImage::gaussnoise(3000, 3000), VImage::gaussnoise(3000, 3000)})
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Compression 1 makes the fixture quickly; the slow part is meant to be the run itself, which
    // compresses the same noise at level 9.
    const std::string c = SaveVips(noise, "c.png", VImage::option()->set("compression", 1));
    Process process({a, b, c, "--out-dir", Path("od"), "--single-thread", "--compression", "9"}, {});
    const auto start = std::chrono::steady_clock::now();
    // Polls every 5 ms for both outputs. After 60 seconds it goes on regardless, and the checks
    // below then report what is missing.
    while (!(fs::exists(Path("od/a.png")) && fs::exists(Path("od/b.png"))) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives the run time to get into the third file once the second has appeared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(process.pid(), SIGINT);
    const Result r = process.Wait();
    // 130 is 128 + 2, the number of SIGINT.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, "hsvadjust: interrupted: 2 of 3 written\n");
    EXPECT_TRUE(StartsWith(ReadFile(Path("od/a.png")), kPngMagic));
    EXPECT_TRUE(StartsWith(ReadFile(Path("od/b.png")), kPngMagic));
    // Nothing of the third: neither the file nor its temporary one.
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(Path("od"))) written.push_back(entry.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"a.png", "b.png"}));
}

// --- Damage that shows while the pixels are decoded ---

// An uncompressed 8-bit RGB TIFF of `width` x `height` in strips of 8 rows, the
// directory first and the strips after it; every strip's byte count as if whole.
std::string StripTiff(int width, int height, std::uint32_t seed) {
    // Low byte first, as the "II" mark of the header demands: le16(42) gives the bytes 2A 00.
    const auto le16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    const auto le32 = [](std::uint32_t v) {
        return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)};
    };
    // Rounds up: 16 rows make 2 strips, 17 make 3.
    const int rows = 8, strips = (height + rows - 1) / rows;
    const std::uint32_t stripBytes = static_cast<std::uint32_t>(width) * 3 * rows;
    const int entries = 10;
    // The directory starts after the 8-byte header and takes a 2-byte count, 12 bytes per entry
    // and a 4-byte link: 8 + 2 + 120 + 4 = 134. For a 32x16 image the two tables then start at 142
    // and 150, and the pixels at 158.
    const std::uint32_t ifd = 8, extra = ifd + 2 + 12 * entries + 4;
    const std::uint32_t offsets = extra + 8, counts = offsets + 4 * strips, data = counts + 4 * strips;
    std::string entry;
    const auto add = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        // A single short is held in the entry itself, in the first two bytes of the value field,
        // with zeros after it. Three shorts do not fit, so their value is an offset.
        entry += le16(tag) + le16(type) + le32(count) + (type == 3 && count == 1 ? le16(std::uint16_t(value)) + le16(0) : le32(value));
    };
    // TIFF wants the entries in ascending tag order, and their number must match `entries`, from
    // which every later offset is worked out.
    add(256, 4, 1, static_cast<std::uint32_t>(width));
    add(257, 4, 1, static_cast<std::uint32_t>(height));
    add(258, 3, 3, extra);  // bits per sample: 8, 8, 8
    add(259, 3, 1, 1);      // no compression
    add(262, 3, 1, 2);      // RGB
    // With the two strips of the image made here, the value is the offset of a table holding one
    // offset per strip; tag 279 points to the table of byte counts in the same way.
    add(273, 4, static_cast<std::uint32_t>(strips), offsets);
    add(277, 3, 1, 3);
    add(278, 4, 1, rows);
    add(279, 4, static_cast<std::uint32_t>(strips), counts);
    add(284, 3, 1, 1);  // interleaved
    // The final zero is the link to the next directory: there is none.
    std::string tiff = "II" + le16(42) + le32(ifd) + le16(entries) + entry + le32(0);
    // Three shorts of bits per sample and one of padding fill the 8 bytes reserved between `extra`
    // and `offsets`.
    tiff += le16(8) + le16(8) + le16(8) + le16(0);
    for (int s = 0; s < strips; ++s) tiff += le32(data + stripBytes * static_cast<std::uint32_t>(s));
    for (int s = 0; s < strips; ++s) tiff += le32(stripBytes);
    // The height is rounded up to whole strips, so that the last strip also holds the full byte
    // count its table entry states.
    const Pixels pixels = ToPixels(RandomImage8(width, rows * strips, 3, seed));
    tiff.append(pixels.bytes.begin(), pixels.bytes.end());
    return tiff;
}

// Each test makes all the fixtures anew in its own directory and passes the name of the one
// damaged file it runs.
class BatchThreads : public Batch {
protected:
    // The decoder's verdict is final before the output takes its name, whichever thread
    // made the damaged strip, for every saver and for standard output: `damaged` (one of
    // the three files made here) run 20 times on every thread and 20 on one.
    void DamagedFileNeverLeavesAnOutput(const std::string& damaged);
};

void BatchThreads::DamagedFileNeverLeavesAnOutput(const std::string& damaged) {
    // Small: a worker's failure outruns the saver most often on an image of few strips.
    const int w = 32, h = 16;
    // Smooth, so that the PNG's deflate stream is made of codes a few bad bytes break.
    const VImage smooth = (VImage::xyz(w, h) * 2).bandjoin(VImage::xyz(w, h).extract_band(0)).cast(VIPS_FORMAT_UCHAR)
                              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string jpeg = ReadFile(SaveVips(RandomImage8(w, h, 3, 50), "good.jpg"));
    std::string png = ReadFile(SaveVips(smooth, "good.png"));
    {
        // Bytes in the middle of the first IDAT's stream made invalid, the CRC made right.
        const std::size_t idat = png.find("IDAT") - 4;
        // Each byte goes through an unsigned type first: a plain char of 0x80 or more may be
        // negative, and its sign bits would spoil the other bytes of the length.
        const std::uint32_t length = static_cast<std::uint8_t>(png[idat]) << 24 | static_cast<std::uint8_t>(png[idat + 1]) << 16 |
                                     static_cast<std::uint8_t>(png[idat + 2]) << 8 | static_cast<std::uint8_t>(png[idat + 3]);
        // The 16 bytes overwritten next start at length / 2, so a long enough stream keeps them
        // inside the chunk's data: at 64 they would cover bytes 32 to 47.
        ASSERT_GT(length, 64u);
        png.replace(idat + 8 + length / 2, 16, std::string(16, '\xff'));
        // Rebuilt with a matching CRC, so that the broken deflate stream is what the decoder trips
        // over and not the checksum. The data keeps its length, so the new chunk fits exactly over
        // the old one.
        const std::string fixed = PngChunk("IDAT", png.substr(idat + 8, length));
        png.replace(idat, fixed.size(), fixed);
    }
    const std::string tiff = StripTiff(w, h, 51);
    struct Damaged {
        const char* name;
        std::string bytes;
    };
    const std::vector<Damaged> files = {{"cut-scan.jpg", jpeg.substr(0, jpeg.size() * 3 / 5)},
                                        {"bad-idat.png", png},
                                        {"cut-strip.tif", tiff.substr(0, tiff.size() * 3 / 5)}};
    // All three are written whichever one is tested, so the expected directory listing at the end
    // is the same for every test.
    for (const auto& file : files) WriteFile(Path(file.name), file.bytes);
    const std::vector<std::string> outputs = {"out.png", "out.jpg", "out.tif", "out.bmp", "-"};
    const auto file = std::find_if(files.begin(), files.end(), [&](const Damaged& f) { return f.name == damaged; });
    ASSERT_NE(file, files.end()) << damaged;
    for (const bool single : {false, true})
        for (int run = 0; run < 20; ++run) {
            // 20 runs over 5 outputs: each output is tried 4 times with threads and 4 times on
            // one.
            const std::string output = outputs[static_cast<std::size_t>(run) % outputs.size()];
            SCOPED_TRACE(std::string(file->name) + " into " + output + (single ? " on one thread" : "") + ", run " +
                         std::to_string(run));
            std::vector<std::string> args = {Path(file->name), output == "-" ? output : Path(output), "--hue", "90"};
            // Standard output would otherwise take the input's format; this makes it PNG for all
            // three damaged files.
            if (output == "-") args.insert(args.end(), {"--format", "png"});
            if (single) args.push_back("--single-thread");
            const Result r = RunHsvadjust(args);
            // Stops at the first wrong status, with the trace naming the output and run, rather
            // than repeating the failure up to 40 times.
            ASSERT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(LineCount(r.err), 1) << r.err;
            EXPECT_NE(r.err.find(Path(file->name) + ": cannot read image: damaged or truncated"), std::string::npos)
                << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output";
            // Just the three damaged files and the two good ones they were made from. It is an
            // ASSERT because a file left here would also fail every later run.
            ASSERT_EQ(Files(), (std::vector<std::string>{"bad-idat.png", "cut-scan.jpg", "cut-strip.tif",
                                                         "good.jpg", "good.png"}));
        }
}

// One test a damaged file, so that they run side by side.
TEST_F(BatchThreads, ACutJpegScanNeverLeavesAnOutput) { DamagedFileNeverLeavesAnOutput("cut-scan.jpg"); }
TEST_F(BatchThreads, ABrokenPngStreamNeverLeavesAnOutput) { DamagedFileNeverLeavesAnOutput("bad-idat.png"); }
// The TIFF is 158 + 2 * 768 = 1694 bytes, cut to 1016. The directory and the first strip, which
// ends at 926, are whole, and the second strip has 90 of its 768 bytes, so the damage shows only
// once pixels are read.
TEST_F(BatchThreads, ACutTiffStripNeverLeavesAnOutput) { DamagedFileNeverLeavesAnOutput("cut-strip.tif"); }

}  // namespace
