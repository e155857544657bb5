// hsvadjust end to end: the built program on small generated images.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/filter_core.h"
#include "run_hsvadjust.h"

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer; its image conversion thread pool, which makes the
// fixtures here, is not ours to check.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    // One entry to a line: the called_from_lib entries make the runtime ignore intercepted calls
    // made from those libraries, the race entries drop reports whose stack passes through them.
    return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\nrace:libQt6Core.so.6\nrace:libQt6Gui.so.6\n";
}
#endif

namespace {

namespace fs = std::filesystem;
using namespace hsvadjust_testing;
// Gives the suite its own name in test reports; the helpers come from the fixture header.
class Hsvadjust : public HsvadjustTest {};

// The kernel's result for `image`, computed here row by row.
QImage Expected(const QImage& image, int hue, int saturation, int value, const std::vector<std::uint8_t>* mask = nullptr) {
    // BGR888 is the kernel's layout: three bytes a pixel, blue first. The conversion drops alpha,
    // so what is compared later is colour alone.
    QImage in = image.convertToFormat(QImage::Format_BGR888);
    // A deep copy, so that pixels a mask leaves out already hold the input's bytes.
    QImage out = in.copy();
    const auto shifts = FilterSpace::MakeShifts(hue, saturation, value);
    // Mask rows are packed at one bit a pixel and rounded up to a whole byte: 19 pixels take (19 +
    // 7) / 8 = 3 bytes.
    const int rowBytes = (in.width() + 7) / 8;
    // Rows are reached through scanLine because QImage pads them to a multiple of four bytes: 37
    // pixels are 111 bytes but occupy 112.
    for (int y = 0; y < in.height(); ++y)
        FilterSpace::AdjustRow(in.constScanLine(y), out.scanLine(y), mask ? mask->data() + rowBytes * y : nullptr, 0,
                               in.width(), shifts);
    return out;
}

::testing::AssertionResult SamePixels(const QImage& actualImage, const QImage& expected) {
    // Qt gives a null image for a file that is missing or does not decode, so both end up here.
    if (actualImage.isNull()) return ::testing::AssertionFailure() << "no output image";
    // Just this side is converted: `expected` has to come in BGR888, as Expected returns it.
    const QImage actual = actualImage.convertToFormat(QImage::Format_BGR888);
    // Checked before the pixels, since the loops below index `expected` by the size of `actual`.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << actual.width() << "x" << actual.height();
    // The loop stops at width * 3 and not at the end of the stored row, whose padding is not image
    // data. A difference at byte 7 is reported as pixel 2, byte 1, its green.
    for (int y = 0; y < actual.height(); ++y)
        for (int x = 0; x < actual.width() * 3; ++x)
            if (actual.constScanLine(y)[x] != expected.constScanLine(y)[x])
                return ::testing::AssertionFailure()
                       << "pixel (" << x / 3 << ", " << y << ") byte " << x % 3 << ": "
                       << int(actual.constScanLine(y)[x]) << " instead of " << int(expected.constScanLine(y)[x]);
    return ::testing::AssertionSuccess();
}

// The input file, the program and the output file must all keep eight-bit colour exactly, so the
// comparison allows no tolerance.
TEST_F(Hsvadjust, LosslessOutputEqualsTheKernel) {
    struct Case {
        const char* extension;
        int hue, saturation, value;
        std::vector<std::string> extra;
    };
    // The first two rows share their numbers, with and without --single-thread, so both ways of
    // running must agree with the kernel. The next two take saturation and value to the ends of
    // their ranges, and 180, 500, 500 are the values other tests here expect when the options are
    // left out.
    const Case cases[] = {
        {"png", 90, 700, 300, {}},
        {"bmp", 90, 700, 300, {"--single-thread"}},
        {"png", 0, 1000, 0, {"--single-thread"}},
        {"bmp", 359, 0, 1000, {}},
        {"png", 180, 500, 500, {}},
        {"ppm", 45, 800, 600, {}},
        {"tiff", 200, 300, 550, {}},
        // Quality 100 makes WebP lossless.
        {"webp", 120, 600, 450, {"--quality", "100"}},
    };
    // An odd width, so that rows carry padding in the host's buffer.
    const QImage image = RandomImage(37, 29, 7);
    // Cases with the same extension reuse the same two file names, so a later run writes over an
    // earlier output.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " " + std::to_string(c.hue));
        const std::string in = Path(std::string("in.") + c.extension);
        // Quality 100 matters for the WebP input: Expected starts from the image in memory, so any
        // loss in saving the input would show as a wrong result.
        ASSERT_TRUE(image.save(QString::fromStdString(in), nullptr, 100));
        const std::string out = Path(std::string("out.") + c.extension);
        std::vector<std::string> args = {in, out, "--hue", std::to_string(c.hue), "--saturation",
                                         std::to_string(c.saturation), "--value", std::to_string(c.value)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = RunHsvadjust(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // This also says that --quality draws no warning for WebP, while the JPEG test below
        // expects one for PNG.
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(SamePixels(QImage(QString::fromStdString(out)), Expected(image, c.hue, c.saturation, c.value)));
    }
}

TEST_F(Hsvadjust, JpegQualityReachesTheWriter) {
    // Random noise compresses badly, which keeps the two JPEG sizes far apart.
    const std::string in = Save(RandomImage(64, 48, 3), "in.png");
    ASSERT_EQ(RunHsvadjust({in, Path("low.jpg"), "--quality", "10"}).status, 0);
    ASSERT_EQ(RunHsvadjust({in, Path("high.jpg"), "--quality", "95"}).status, 0);
    // The low quality file must be less than half the other. An option lost on its way to the
    // writer would give two equal sizes.
    EXPECT_LT(fs::file_size(Path("low.jpg")) * 2, fs::file_size(Path("high.jpg")));
    // JPEG changes the pixels, so only the dimensions can be compared exactly.
    EXPECT_EQ(QImage(QString::fromStdString(Path("low.jpg"))).size(), QSize(64, 48));
    // An option that has no effect on the format is a warning and not an error: the run still ends
    // with status 0.
    const Result r = RunHsvadjust({in, Path("out.png"), "--quality", "50"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("warning: --quality applies only to JPEG and WebP output"), std::string::npos) << r.err;
}

TEST_F(Hsvadjust, HelpAndVersion) {
    Result r = RunHsvadjust({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: hsvadjust"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--out-dir"), std::string::npos) << r.out;
    r = RunHsvadjust({"--version"});
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this asks that the
    // output begin with the program's name.
    EXPECT_EQ(r.out.rfind("hsvadjust ", 0), 0u) << r.out;
}

TEST_F(Hsvadjust, MaskAdjustsWhereGreyIsAtLeast128) {
    // A width of 19 is no multiple of 8, so the last byte of a mask row has three bits in use.
    const int w = 19, h = 11;
    const QImage image = RandomImage(w, h, 3);
    QImage mask(w, h, QImage::Format_Grayscale8);
    // Starts with nothing selected; the loop below only sets bits. The size is 3 bytes for each of
    // 11 rows, 33 in all.
    std::vector<std::uint8_t> plane(static_cast<std::size_t>((w + 7) / 8) * h, 0);
    // 127 and 128 stand on either side of the threshold, so a comparison that is off by one shows.
    const uchar levels[] = {0, 127, 128, 255, 200, 5};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The pattern moves by two columns a row, so a mask read from the wrong row gives
            // other pixels: (0, 0) takes level 0, (0, 1) takes index 2, which is 128.
            const uchar grey = levels[(x + 2 * y) % 6];
            mask.scanLine(y)[x] = grey;
            // The lowest bit of a byte is its leftmost pixel: x = 10 sets bit 2 of byte 1.
            if (grey >= 128) plane[static_cast<std::size_t>((w + 7) / 8) * y + x / 8] |= 1u << (x % 8);
        }
    const std::string maskPath = Save(mask, "mask.png");
    const std::string out = Path("out.png");
    // Saturation is not given, so the expectation below uses 500 for it.
    const Result r = RunHsvadjust({Save(image, "in.png"), out, "--hue", "40", "--value", "800", "--mask", maskPath});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SamePixels(QImage(QString::fromStdString(out)), Expected(image, 40, 500, 800, &plane)));

    // The mask is one row too high. The input is the in.png saved for the run above.
    const Result wrongSize = RunHsvadjust({Path("in.png"), Path("other.png"), "--mask", Save(RandomImage(w, h + 1, 1), "big.png")});
    EXPECT_EQ(wrongSize.status, 1);
    EXPECT_NE(wrongSize.err.find("big.png: mask is 19x12, the image is 19x11"), std::string::npos) << wrongSize.err;
    EXPECT_FALSE(fs::exists(Path("other.png")));
}

TEST_F(Hsvadjust, AlphaAndColourProfileAreCarriedOver) {
    // ARGB32 is not premultiplied, so a pixel keeps its colour even at alpha 0 and its adjusted
    // colour can still be compared.
    QImage image = RandomImage(23, 17, 11, QImage::Format_ARGB32);
    std::mt19937 rng(5);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Replaces the alpha alone with a seeded random value from 0 to 255; the three colour
            // channels are put back as they were.
            QRgb* p = reinterpret_cast<QRgb*>(image.scanLine(y)) + x;
            *p = qRgba(qRed(*p), qGreen(*p), qBlue(*p), static_cast<int>(rng() % 256));
        }
    // This attaches the profile without converting any pixel, so Expected can go on working from
    // the same numbers.
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const std::string out = Path("out.png");
    const Result r = RunHsvadjust({Save(image, "in.png"), out, "--hue", "250", "--saturation", "900"});
    ASSERT_EQ(r.status, 0) << r.err;

    const QImage written(QString::fromStdString(out));
    // Asked first because an image without alpha would read as 255 everywhere, and the loop would
    // then report a wrong pixel instead of a lost channel.
    ASSERT_TRUE(written.hasAlphaChannel());
    const QImage argb = written.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_EQ(qAlpha(argb.pixel(x, y)), qAlpha(image.pixel(x, y))) << x << ", " << y;
    EXPECT_TRUE(SamePixels(written, Expected(image, 250, 900, 500)));
    EXPECT_EQ(written.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
}

TEST_F(Hsvadjust, DeepInputIsProcessedAtEightBitsWithAWarning) {
    // RGBX64 holds 16 bits a channel, which makes Qt write a 16-bit PNG.
    const QImage image = RandomImage(9, 8, 2, QImage::Format_RGBX64);
    const std::string out = Path("out.png");
    const Result r = RunHsvadjust({Save(image, "in.png"), out, "--value", "300"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: " + Path("in.png") + ": more than 8 bits per channel"), std::string::npos) << r.err;
    // The expectation starts from the saved file and is reduced to eight bits inside Expected, so
    // the program's own reduction has to agree with Qt's.
    EXPECT_TRUE(SamePixels(QImage(QString::fromStdString(out)),
                           Expected(QImage(QString::fromStdString(Path("in.png"))), 180, 500, 300)));
}

TEST_F(Hsvadjust, SettingsFileRoundTrip) {
    const QImage image = RandomImage(16, 9, 4);
    const std::string in = Save(image, "in.bmp");
    const std::string settings = Path("hsv.settings");
    Result r = RunHsvadjust({in, Path("first.bmp"), "--hue", "30", "--saturation", "650", "--value", "420",
                    "--save-settings", settings});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared byte for byte: the tabs, the CR LF line ends and the order of the three keys are
    // part of the format.
    EXPECT_EQ(ReadAll(settings),
              "<Settings>\r\n\t<Hue>30</Hue>\r\n\t<Saturation>650</Saturation>\r\n\t<Value>420</Value>\r\n</Settings>\r\n");

    // No adjustment option is given here, so the three values can come only from the file.
    r = RunHsvadjust({in, Path("second.bmp"), "--settings", settings});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(Path("first.bmp")), ReadAll(Path("second.bmp")));
    EXPECT_TRUE(SamePixels(QImage(QString::fromStdString(Path("second.bmp"))), Expected(image, 30, 650, 420)));

    // The command line overrides the file; keys other than the three are never taken
    // from it, whatever they say about the image or its memory.
    std::ofstream(Path("hostile.settings"), std::ios::binary)
        << "<?xml version=\"1.0\"?>\n<Settings>\n\t<Hue>100</Hue>\n\t<Value>900</Value>\n"
           "\t<InputImage0><Width>5000</Width><Data>4096</Data></InputImage0>\n"
           "\t<Pallix!KillSignal>8</Pallix!KillSignal><Run_Local>0</Run_Local>\n</Settings>\n";
    // Hue 100 comes from the file, value 200 from the command line over the file's 900, and
    // saturation is 500 because neither names it.
    r = RunHsvadjust({in, Path("third.bmp"), "--settings", Path("hostile.settings"), "--value", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SamePixels(QImage(QString::fromStdString(Path("third.bmp"))), Expected(image, 100, 500, 200)));
}

TEST_F(Hsvadjust, OutDirWritesEachInputUnderItsOwnName) {
    // The sizes differ, so outputs written under each other's names would fail at once.
    const QImage a = RandomImage(8, 5, 1), b = RandomImage(13, 3, 2);
    // The test does not create `out` itself: the program has to.
    const std::vector<std::string> args = {Save(a, "a.png"), Save(b, "b.bmp"), "--out-dir", Path("out"), "--hue", "300"};
    const Result r = RunHsvadjust(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SamePixels(QImage(QString::fromStdString(Path("out/a.png"))), Expected(a, 300, 500, 500)));
    EXPECT_TRUE(SamePixels(QImage(QString::fromStdString(Path("out/b.bmp"))), Expected(b, 300, 500, 500)));
    // The pixel comparison would accept any lossless format under this name, so the format is
    // asked for separately.
    EXPECT_EQ(QImageReader(QString::fromStdString(Path("out/b.bmp"))).format(), "bmp");
    // The listing holds bare names from subdirectories too: each name appears once for the input
    // and once for the output, and `out` is the directory. A leftover temporary file would show
    // here.
    EXPECT_EQ(Files(), (std::vector<std::string>{"a.png", "a.png", "b.bmp", "b.bmp", "out"}));
}

TEST_F(Hsvadjust, StandardInputToStandardOutput) {
    const QImage image = RandomImage(21, 6, 9);
    const std::string png = ReadAll(Save(image, "in.png"));
    // Standard output has no extension to go by, hence --format. PNG goes in and BMP comes out, so
    // bytes merely passed through would not do.
    const Result r = RunHsvadjust({"-", "-", "--format", "bmp", "--saturation", "0"}, png);
    ASSERT_EQ(r.status, 0) << r.err;
    QImage decoded;
    // Naming the format stops Qt from accepting another one in its place.
    ASSERT_TRUE(decoded.loadFromData(reinterpret_cast<const uchar*>(r.out.data()), static_cast<int>(r.out.size()), "bmp"));
    EXPECT_TRUE(SamePixels(decoded, Expected(image, 180, 0, 500)));
}

TEST_F(Hsvadjust, ErrorsNameTheCauseExitWithTheirStatusAndWriteNothing) {
    const std::string in = Save(RandomImage(6, 4, 1), "in.png");
    // A correct PNG signature with plain text behind it: it is recognised as PNG and then fails to
    // decode.
    std::ofstream(Path("corrupt.png"), std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
    std::ofstream(Path("range.settings"), std::ios::binary) << "<Settings><Saturation>1001</Saturation></Settings>";
    std::ofstream(Path("empty.settings"), std::ios::binary) << "<>\n</>\n";
    // Standard output takes the input's format, unless no file of it is written.
    std::ofstream(Path("pic.svg"), std::ios::binary)
        << "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' height='4'/></svg>";
    // Serves as an input that is a directory and as an output that has no extension.
    fs::create_directories(Path("adir"));
    const std::string out = Path("out.png");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 goes with arguments that are wrong in themselves, 1 with trouble met in a file, a
    // plug-in or a destination. The numbers 361, -1, 101 and 1001 lie one step outside their
    // ranges. A message may be just a part of the line the program prints.
    const std::vector<Case> cases = {
        {{Path("missing.png"), out}, 1, Path("missing.png") + ": cannot read image: No such file or directory"},
        {{Path("corrupt.png"), out}, 1, Path("corrupt.png") + ": cannot read image"},
        {{Path("adir"), out}, 1, Path("adir") + ": cannot read image: is a directory"},
        {{in, Path("nodir/out.png")}, 1, Path("nodir/out.png") + ": cannot write: No such file or directory"},
        {{in, Path("adir")}, 2, "no file extension"},
        {{in, Path("out.xyz")}, 2, "cannot write the format 'xyz'"},
        {{Path("pic.svg"), "-"}, 1, "standard output: SVG is not written: give the output format with --format EXT"},
        {{in, out, "--hue", "361"}, 2, "--hue takes a whole number from 0 to 360, not '361'"},
        {{in, out, "--saturation", "-1"}, 2, "--saturation takes a whole number from 0 to 1000, not '-1'"},
        {{in, out, "--value", "ten"}, 2, "--value"},
        {{in, out, "--quality", "101"}, 2, "--quality takes a whole number from 0 to 100, not '101'"},
        {{in, out, "--frobnicate"}, 2, "--frobnicate"},
        {{in}, 2, "expected INPUT OUTPUT"},
        {{in, out, "--plugin", Path("nolib.so")}, 1, Path("nolib.so") + ": cannot load the plug-in"},
        {{in, out, "--plugin", in}, 1, in + ": cannot load the plug-in"},
        {{in, out, "--settings", Path("range.settings")}, 1, "Saturation 1001 is out of range 0 to 1000"},
        {{in, out, "--settings", Path("empty.settings")}, 1, "not a settings file"},
        {{in, out, "--settings", Path("none.settings")}, 1, Path("none.settings") + ": cannot read settings"},
        {{in, out, "--mask", Path("missing.png")}, 1, Path("missing.png") + ": cannot read mask"},
        {{"-", "--out-dir", Path("o")}, 2, "--out-dir: standard input"},
    };
    // Taken after all the fixtures are in place, so every run is held against the same listing.
    const auto before = Files();
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        // Prints the failing command line, as the cases have no names.
        SCOPED_TRACE(line);
        const Result r = RunHsvadjust(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline: the error is a single line, with no warning beside it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(Files(), before);
    }
}

TEST_F(Hsvadjust, FailedRunLeavesAnExistingOutputAsItWas) {
    std::ofstream(Path("out.png"), std::ios::binary) << "precious";
    // The mask is 3 pixels wide and the image 4, which makes the run fail although the output path
    // itself is usable.
    const Result r = RunHsvadjust({Save(RandomImage(4, 4, 1), "in.png"), Path("out.png"), "--mask", Save(RandomImage(3, 4, 1), "m.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadAll(Path("out.png")), "precious");
    // Besides keeping the old file, the failed run must leave no temporary file next to it.
    EXPECT_EQ(Files(), (std::vector<std::string>{"in.png", "m.png", "out.png"}));
}

TEST_F(Hsvadjust, InterruptStopsTheRunAndWritesNothing) {
    // Large enough that the run is still going when the signal arrives.
    const std::string in = Save(RandomImage(6000, 4000, 8), "big.bmp");
    std::ofstream(Path("out.bmp"), std::ios::binary) << "precious";
    // The second round sends two signals back to back; it must end with the same status and as
    // little trace as one.
    for (int interrupts : {1, 2}) {
        SCOPED_TRACE(interrupts);
        Process process({in, Path("out.bmp"), "--hue", "10", "--single-thread"}, {});
        // Lets the process start up and get into its work before it is interrupted.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (int i = 0; i < interrupts; ++i) kill(process.pid(), SIGINT);
        // The clock starts after the signals, so the five seconds limit the time to stop and not
        // the whole run.
        const auto start = std::chrono::steady_clock::now();
        const Result r = process.Wait();
        // 130 is 128 plus the number of SIGINT, 2, as shells report an interrupted command.
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(ReadAll(Path("out.bmp")), "precious");
        EXPECT_EQ(Files(), (std::vector<std::string>{"big.bmp", "out.bmp"}));
    }
}

TEST_F(Hsvadjust, InfoPrintsIdentityAndSupportedFormats) {
    const Result r = RunHsvadjust({"--info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Name:            Hue / Saturation / Value\n"), std::string::npos) << r.out;
    // The escapes are the UTF-8 bytes of the accented letters, so the test does not depend on the
    // encoding of this source.
    EXPECT_NE(r.out.find("Group:           Line\xc3\xa1ris sz\xc5\xb1r\xc5\x91k\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<>\r\n\t<InputImageCount>1</InputImageCount>\r\n\t<OutputImageCount>1</OutputImageCount>\r\n"
                         "\t<InputImage0>\r\n\t\t<PinName>Input</PinName>\r\n"),
              std::string::npos)
        << r.out;
    // Together with the check above this pins the beginning and the end of the description; what
    // lies between is not compared.
    EXPECT_NE(r.out.find("\t\t\t<Channel2>8</Channel2>\r\n\t\t</ChannelsBitAllocation>\r\n\t</OutputImage0>\r\n</>\r\n"),
              std::string::npos)
        << r.out;
}

// The host's reactions to what a plug-in answers, with a stand-in plug-in that answers so.
TEST_F(Hsvadjust, PluginAnswersReachTheUserAsStatusAndOneLine) {
    const std::string in = Save(RandomImage(5, 5, 1), "in.png");
    const std::string out = Path("out.png");
    struct Case {
        const char* mode;
        std::vector<std::string> extra;
        int status;
        std::string message;
    };
    // The same "cancel" answer has two outcomes: with --dialog the user cancelled, which is status
    // 3, and without a dialog it counts as a refusal, status 1.
    const Case cases[] = {
        {"cancel", {"--dialog"}, 3, "cancelled in the dialog"},
        {"cancel", {}, 1, "the filter refused the settings: refused for the test"},
        {"refuse", {"--dialog"}, 1, "the filter refused the settings: refused for the test"},
        {"format", {}, 1, "does not take 24-bit images of three 8-bit channels"},
        {"version", {}, 1, "plug-in interface version 999, this host speaks 1020000"},
    };
    const auto before = Files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> args = {in, out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // Found through the environment variable.
        const Result r = RunHsvadjust(args, {}, {{"HSVFILTER_PLUGIN", FAKE_PLUGIN_PATH}, {"FAKE_PLUGIN_MODE", c.mode}});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(Files(), before);
    }
}

// libvips' modules (HEIF, JPEG XL, ImageMagick, PDF, OpenSlide) are a third of a run's
// start-up: a run whose every file is a JPEG written as a JPEG loads none, and a run with
// any other file, or a mask, loads them (in whichever process). The dynamic loader's own
// log of every process says which libraries each opened.
TEST_F(Hsvadjust, OnlyARunThatMayNeedThemLoadsLibvipsModules) {
    // All the inputs are made before the loop, so no case depends on the output of another.
    const std::string jpeg = Save(RandomImage(40, 30, 3), "in.jpg");
    const std::string jpeg2 = Save(RandomImage(40, 30, 6), "in2.jpg");
    // No extension: its output in --out-dir takes the input's own format.
    fs::copy_file(jpeg, Path("photo"));
    const std::string png = Save(RandomImage(40, 30, 4), "in.png");
    const std::string mask = Save(RandomImage(40, 30, 5), "mask.png");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool modules;
    };
    // Standard input counts as needing the modules even though the bytes sent in that case are a
    // JPEG.
    const Case cases[] = {
        {"JPEG to JPEG", {jpeg, Path("a.jpg")}, false},
        {"two JPEGs to JPEG", {jpeg, jpeg2, "--out-dir", Path("both")}, false},
        {"JPEG named without an extension", {Path("photo"), "--out-dir", Path("plain")}, false},
        {"JPEG to PNG", {jpeg, Path("b.png")}, true},
        {"PNG to JPEG", {png, Path("c.jpg")}, true},
        {"a JPEG and a PNG", {jpeg, png, "--out-dir", Path("mixed")}, true},
        {"JPEG to JPEG under a mask", {jpeg, Path("d.jpg"), "--mask", mask}, true},
        {"JPEG on standard input", {"-", Path("e.jpg")}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A directory for each run, so that the log of one case cannot be taken for another's.
        const fs::path logs = dir_ / ("ld-" + std::to_string(n++));
        fs::create_directory(logs);
        // With LD_DEBUG_OUTPUT the loader adds the process number to the name, so every process of
        // the run writes its own file.
        const Result r = RunHsvadjust(c.args, c.args[0] == "-" ? ReadAll(jpeg) : std::string(),
                                      {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (logs / "ld").string()}});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        std::string log;
        for (const auto& entry : fs::directory_iterator(logs)) log += ReadAll(entry.path());
        // Without this, an empty log would let the cases that expect no modules pass.
        ASSERT_NE(log.find("libvips"), std::string::npos) << c.what << ": no log of the loader";
        // The directory's name goes on with the libvips version, so the search ends before it.
        EXPECT_EQ(log.find("/vips-modules-") != std::string::npos, c.modules) << c.what;
    }
}

TEST_F(Hsvadjust, PluginOptionWinsOverTheEnvironment) {
    const std::string in = Save(RandomImage(5, 5, 1), "in.png");
    // --plugin names the real filter (beside hsvadjust), the environment the stand-in.
    const std::string real = (fs::path(HSVADJUST_PATH).parent_path() / "libhsvfilter.so").string();
    const Environment fake = {{"HSVFILTER_PLUGIN", FAKE_PLUGIN_PATH}, {"FAKE_PLUGIN_MODE", "refuse"}};
    EXPECT_EQ(RunHsvadjust({in, Path("a.png")}, {}, fake).status, 1);
    const Result r = RunHsvadjust({in, Path("b.png"), "--plugin", real}, {}, fake);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(Path("b.png")));
}

}  // namespace
