// What a user or a hostile file can make hsvadjust do by accident: options ended by '--',
// outputs that would replace their inputs, bombs of a few bytes, damaged files judged
// the same on any number of threads, and outputs that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image_fixtures.h"
#include "run_hsvadjust.h"

namespace {

namespace fs = std::filesystem;
using namespace hsvadjust_testing;

class Robustness : public HsvadjustTest {
public:
    void SetUp() override {
        HsvadjustTest::SetUp();
        StartVips();
    }
    using HsvadjustTest::Path;
};

std::string Line(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    return line;
}

// Runs hsvadjust from `dir`, so that names starting with '-' are relative ones.
Result RunIn(const fs::path& dir, const std::vector<std::string>& args) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    Result r = RunHsvadjust(args);
    fs::current_path(before);
    return r;
}

// --- The command line: '--', names starting with '-', outputs that are inputs ---

TEST_F(Robustness, OptionsEndAtDashDashAndInputsAreReplacedOnlyWhenAsked) {
    const std::string original = ReadAll(Save(RandomImage(6, 5, 11), "in.png"));
    // What --hue 90 makes of in.png, written elsewhere.
    ASSERT_EQ(RunHsvadjust({Path("in.png"), Path("expected.png"), "--hue", "90"}).status, 0);
    const std::string adjusted = ReadAll(Path("expected.png"));
    ASSERT_NE(adjusted, original);

    struct Case {
        const char* name;
        std::vector<std::string> args;  // run in the test's folder, after --hue 90
        int status;
        std::string err;             // the whole of standard error
        std::vector<std::string> replaced;  // the inputs that must now hold the adjusted picture
        std::string written;                // an output that must hold it, or ""
    };
    const std::string refusal = " would replace the inputs";
    const std::vector<Case> cases = {
        {"-- ends the options", {"-q", "--", "-dash.png", "out.png"}, 0, "", {}, "out.png"},
        {"-- before two plain names", {"-q", "--", "in.png", "out.png"}, 0, "", {}, "out.png"},
        {"a file after -- may be named --", {"-q", "--format", "png", "--", "in.png", "--"}, 0, "", {}, "--"},
        {"a name that starts with '-'", {"-dash.png", "out.png"}, 2,
         "hsvadjust: unknown option -dash.png: a file whose name starts with '-' is written ./-dash.png, or after -- "
         "(see --help)\n",
         {}, ""},
        {"an unknown option is no file", {"in.png", "out.png", "-x"}, 2, "hsvadjust: unknown option -x (see --help)\n",
         {}, ""},
        {"OUTPUT is INPUT", {"in.png", "in.png"}, 2,
         "hsvadjust: in.png" + refusal + ": give --in-place to allow it (see --help)\n", {}, ""},
        {"OUTPUT names INPUT another way", {"in.png", "./in.png"}, 2,
         "hsvadjust: ./in.png" + refusal + " (it is in.png): give --in-place to allow it (see --help)\n", {}, ""},
        {"OUTPUT is a symbolic link to INPUT", {"in.png", "link.png"}, 2,
         "hsvadjust: link.png" + refusal + " (it is in.png): give --in-place to allow it (see --help)\n", {}, ""},
        {"OUTPUT is a hard link of INPUT", {"in.png", "hard.png"}, 2,
         "hsvadjust: hard.png" + refusal + " (it is in.png): give --in-place to allow it (see --help)\n", {}, ""},
        {"--out-dir the inputs' own folder", {"in.png", "./-dash.png", "--out-dir", "."}, 2,
         "hsvadjust: ./in.png" + refusal + " (it is in.png): give --in-place to allow it (see --help)\n", {}, ""},
        {"--out-dir another folder", {"-q", "--out-dir", "sub", "in.png"}, 0, "", {}, "sub/in.png"},
        {"--in-place with OUTPUT", {"-q", "--in-place", "--out-dir", ".", "in.png"}, 0, "", {"in.png"}, ""},
        {"--in-place alone", {"-q", "--in-place", "in.png", "--", "-dash.png"}, 0, "", {"in.png", "-dash.png"}, ""},
        {"--in-place and standard input", {"--in-place", "-"}, 2,
         "hsvadjust: --in-place: standard input has no name to write under (see --help)\n", {}, ""},
        {"--in-place and one file twice", {"--in-place", "in.png", "./in.png"}, 2,
         "hsvadjust: --in-place: two inputs would both be written as ./in.png (see --help)\n", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(": ") + Line(c.args));
        for (const char* name : {"in.png", "-dash.png", "link.png", "hard.png", "out.png", "--", "sub"})
            fs::remove_all(Path(name));
        Save(RandomImage(6, 5, 11), "in.png");
        fs::copy_file(Path("in.png"), Path("-dash.png"));
        fs::create_symlink("in.png", Path("link.png"));
        fs::create_hard_link(Path("in.png"), Path("hard.png"));
        std::vector<std::string> args = {"--hue", "90"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunIn(dir_, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        for (const char* input : {"in.png", "-dash.png"}) {
            const bool replaced = std::find(c.replaced.begin(), c.replaced.end(), input) != c.replaced.end();
            EXPECT_EQ(ReadAll(Path(input)), replaced ? adjusted : original) << input;
        }
        if (!c.written.empty()) EXPECT_EQ(ReadAll(Path(c.written)), adjusted);
        if (c.status != 0) EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

// --- Files of a few bytes that declare gigabytes ---

// A GIF without a palette: a logical screen, then one frame per entry of `frames`, each
// its size, LZW minimum code size and LZW data in one sub-block.
struct GifFrame {
    int width, height, codeSize;
    std::string data;
};
std::string Gif(int width, int height, const std::vector<GifFrame>& frames) {
    const auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    std::string gif = "GIF89a" + le16(width) + le16(height) + std::string("\0\0\0", 3);
    for (const auto& frame : frames) {
        gif += ",";
        gif += le16(0) + le16(0) + le16(frame.width) + le16(frame.height) + std::string(1, '\0');
        gif += static_cast<char>(frame.codeSize);
        gif += static_cast<char>(frame.data.size()) + frame.data + std::string(1, '\0');
    }
    return gif + ";";
}

TEST_F(Robustness, AFewBytesNeverCostGigabytes) {
    struct Case {
        const char* name;
        std::string file;  // written as in.gif, or as in.png where it starts so
        Environment env;
        std::string says;  // what its one line says after "hsvadjust: NAME: "
    };
    // 0x4c4c is 19532: 381 Mpixels declared.
    const std::string kLzw(25, 'L');
    const std::vector<Case> cases = {
        {"a 52-byte GIF of LZW minimum code size 0", Gif(19532, 19532, {{19532, 19532, 0, kLzw}}), {},
         "cannot read image: damaged or truncated GIF (its frame 1 of 19532x19532 pixels has 25 bytes of LZW data, "
         "which decode to at most 819200 pixels)"},
        {"the bomb as the second frame", Gif(19532, 19532, {{1, 1, 2, "\x44\x01"}, {19532, 19532, 0, kLzw}}), {},
         "cannot read image: damaged or truncated GIF (its frame 2 of 19532x19532 pixels has 25 bytes of LZW data, "
         "which decode to at most 819200 pixels)"},
        // A 4x4 picture: 512 MiB and 32 times its 48 bytes, whatever the machine.
        {"the default limit follows the declared size", "", {{"HSVADJUST_TEST_EXHAUST_GLIB_WRITING", "in.png"}},
         "exceeds the memory limit of 512 MiB (--memory-limit)"},
    };
    ASSERT_EQ(Gif(19532, 19532, {{19532, 19532, 0, kLzw}}).size(), 52u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Path("in.gif"));
        fs::remove_all(Path("in.png"));
        std::string in = Path("in.gif");
        if (c.file.empty()) {
            in = Save(RandomImage(4, 4, 5), "in.png");
        } else {
            std::ofstream(in, std::ios::binary) << c.file;
        }
        const auto start = std::chrono::steady_clock::now();
        const Result r = RunHsvadjust({in, Path("out.gif"), "-q"}, {}, c.env);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "hsvadjust: " + in + ": " + c.says + "\n");
        EXPECT_FALSE(fs::exists(Path("out.gif")));
        EXPECT_LT(seconds, 10.0);
        EXPECT_LT(r.peakKilobytes, 600 * 1024) << "peak resident memory";
    }
}

// --- A small --memory-limit ---

// Whatever meets the limit first (a refused allocation, a thread that cannot start, a
// decoder that says only that it failed, one that traps or crashes, a library that exits),
// the file says one sentence: it needs more than the limit.
TEST_F(Robustness, ASmallMemoryLimitIsSaidOneWay) {
    struct Case {
        const char* input;   // the format of a 2000 x 2000 noise picture
        const char* output;
        const char* limit;  // MiB
    };
    const std::vector<Case> cases = {
        {"png", "png", "1"},   {"jpg", "png", "1"},  {"gif", "png", "16"},  {"tif", "png", "40"},
        {"png", "webp", "40"}, {"ppm", "jpg", "40"}, {"jp2", "jpg", "100"}, {"jxl", "webp", "200"},
        {"heic", "png", "100"},
#if !defined(__SANITIZE_ADDRESS__)
        // libde265 under libheif, refused, says only that it failed. (Under AddressSanitizer,
        // with other tests beside it, its decoder at 120 MiB sometimes makes no progress at all.)
        {"heic", "png", "120"},
#endif
        // Where the WebP muxer is the one refused ("mux error").
        {"jpg", "webp", "200"}, {"jpg", "webp", "250"},
    };
    const vips::VImage noise = RandomImage8(2000, 2000, 3, 9);
    for (const auto& c : cases) {
        const std::string in = Path(std::string("in.") + c.input);
        if (!fs::exists(in)) noise.write_to_file(in.c_str());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output + " within " + c.limit + " MiB");
        const std::string in = Path(std::string("in.") + c.input), out = Path(std::string("out.") + c.output);
        // A fixed number of libvips' threads: each thread's stack counts in the limit too.
        const Result r = RunHsvadjust({in, out, "-q", "--memory-limit", c.limit}, {}, {{"VIPS_CONCURRENCY", "16"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "hsvadjust: " + in + ": exceeds the memory limit of " + c.limit + " MiB (--memory-limit)\n");
        EXPECT_FALSE(fs::exists(out));
    }
}

// --- One verdict, whatever the threads ---

// A small lossy WebP of `frames` pictures of 24 x 16 whose `frame`th (0 the first) has its
// first partition damaged so that libwebp's decoder fails on one thread: the first byte
// from the partition's 11th on, turned over, that does so. "" if none does.
std::string DamagedSmallWebp(const std::string& path, int frames, int frame) {
    RandomImage8(24, 16 * frames, 3, 3)
        .write_to_file(path.c_str(), vips::VImage::option()->set("Q", 20)->set("page_height", 16));
    const std::string whole = ReadAll(path);
    std::size_t payload = whole.find("VP8 ");
    for (int i = 0; i < frame && payload != std::string::npos; ++i) payload = whole.find("VP8 ", payload + 4);
    if (payload == std::string::npos) return "";
    payload += 8;
    // Each copy read afresh, on one thread.
    const int threads = vips_concurrency_get(), cached = vips_cache_get_max();
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    std::string found;
    for (std::size_t at = payload + 10; found.empty() && at < whole.size() && at < payload + 80; ++at) {
        std::string damaged = whole;
        damaged[at] = static_cast<char>(~damaged[at]);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        try {
            static_cast<void>(vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("fail", true)->set("n", -1)).avg());
        } catch (const vips::VError&) {
            vips_error_clear();
            found = damaged;
        }
    }
    vips_cache_set_max(cached);
    vips_concurrency_set(threads);
    return found;
}

// libvips reads a small WebP into a scratch image on its own workers, where a failed decode
// leaves only a warning and black rows: on all threads such a file was written.
TEST_F(Robustness, ADamagedWebpHasOneVerdictOnAnyNumberOfThreads) {
    const std::string in = Path("damaged.webp");
    struct Case {
        const char* name;
        int frames;
        int frame;  // the one damaged
        std::vector<std::string> options;
        int runs;
    };
    const std::vector<Case> cases = {
        {"a still picture on all threads", 1, 0, {}, 20},
        {"a still picture on one thread", 1, 0, {"--single-thread"}, 1},
        // Its first frame, the one a PNG holds.
        {"an animation on all threads", 3, 0, {}, 20},
        {"an animation on one thread", 3, 0, {"--single-thread"}, 1},
    };
    const std::string says = "hsvadjust: " + in + ": cannot read image: damaged or truncated WebP";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(DamagedSmallWebp(in, c.frames, c.frame).empty()) << "no damage found that the decoder refuses";
        for (int run = 0; run < c.runs; ++run) {
            std::vector<std::string> args = {in, Path("out.png"), "-q"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const Result r = RunHsvadjust(args);
            EXPECT_EQ(r.status, 1) << "run " << run;
            EXPECT_TRUE(r.err.starts_with(says)) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(fs::exists(Path("out.png")));
            fs::remove(Path("out.png"));
        }
    }
}

// --- A decoder that crashes ---

// A file whose libvips decoder crashes is read once more through ImageMagick, in a process
// of its own: the crash's report is held back, and the file's line is ImageMagick's, or
// the crash's if ImageMagick's decoder crashes too. (A stand-in for the crash: glibc's
// words on a corrupt heap, and its abort.)
TEST_F(Robustness, ACrashedDecoderIsTriedOnceMoreThroughImageMagick) {
    const std::string in = Path("in.jp2");
    RandomImage8(24, 16, 3, 7).write_to_file(in.c_str(), vips::VImage::option()->set("lossless", true));
    Save(RandomImage(8, 6, 4), "other.png");
    const std::string whole = ReadAll(in);
    std::ofstream(Path("cut.jp2"), std::ios::binary) << whole.substr(0, whole.size() * 6 / 10);
    // What libvips' own decoder makes of it.
    ASSERT_EQ(RunHsvadjust({in, Path("expected.png"), "--hue", "90"}).status, 0);
    const Pixels expected = ReadPixels(Path("expected.png"));
    const std::string crashed = "the JPEG 2000 decoder crashed (signal 6: free(): invalid next size (normal))";
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after --hue 90 -q
        std::string input;              // on standard input
        Environment env;
        int status;
        std::string err;  // the whole of standard error, or its start where it ends with "...)\n"
        std::vector<std::string> written;  // outputs that must hold the expected picture
    };
    const std::vector<Case> cases = {
        {"libvips' decoder crashes, ImageMagick's reads it", {in, Path("out.png")}, "",
         {{"HSVADJUST_TEST_CORRUPT_HEAP_IN_LIBVIPS_ON", "/in.jp2"}}, 0, "", {"out.png"}},
        {"the same in a batch", {in, Path("other.png"), "--out-dir", Path("od"), "--format", "png"}, "",
         {{"HSVADJUST_TEST_CORRUPT_HEAP_IN_LIBVIPS_ON", "/in.jp2"}}, 0, "", {"od/in.png"}},
        {"ImageMagick's refuses it", {Path("cut.jp2"), Path("out.png")}, "",
         {{"HSVADJUST_TEST_CORRUPT_HEAP_IN_LIBVIPS_ON", "/cut.jp2"}}, 1,
         "hsvadjust: " + Path("cut.jp2") + ": cannot read image: damaged or truncated JPEG 2000 (", {}},
        {"ImageMagick's crashes too", {in, Path("out.png")}, "", {{"HSVADJUST_TEST_CORRUPT_HEAP_ON", "/in.jp2"}}, 1,
         "hsvadjust: " + in + ": " + crashed + "\n", {}},
        {"standard input cannot be read again", {"-", Path("out.png"), "--format", "png"}, ReadAll(in),
         {{"HSVADJUST_TEST_CORRUPT_HEAP_IN_LIBVIPS_ON", "-"}}, 1, "hsvadjust: standard input: " + crashed + "\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Path("out.png"));
        fs::remove_all(Path("od"));
        std::vector<std::string> args = {"--hue", "90", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunHsvadjust(args, c.input, c.env);
        EXPECT_EQ(r.status, c.status);
        if (c.err.ends_with("(")) {
            EXPECT_TRUE(r.err.starts_with(c.err) && r.err.ends_with(")\n")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        for (const auto& out : c.written) {
            const Pixels written = ReadPixels(Path(out));
            EXPECT_EQ(written.width, expected.width) << out;
            EXPECT_EQ(written.bytes, expected.bytes) << out;
        }
        if (c.written.empty()) {
            EXPECT_FALSE(fs::exists(Path("out.png")));
        }
    }
}

// --- Nothing left behind ---

// libvips keeps a decoded picture larger than 100 MB it must hold whole in a file of its
// own under TMPDIR: a signal mid-file leaves neither it nor the folder hsvadjust gave it.
TEST_F(Robustness, ASignalMidFileLeavesNothingInTmpdir) {
    // 6000 x 6000, 108 MB decoded; a few kilobytes as a lossless WebP.
    const std::string in = Path("in.webp");
    (vips::VImage::black(6000, 6000, vips::VImage::option()->set("bands", 3)) + 40)
        .write_to_file(in.c_str(), vips::VImage::option()->set("lossless", true));
    struct Case {
        int signal;
        int times;  // a second one ends hsvadjust at once
    };
    for (const auto& [signal, times] : {Case{SIGTERM, 1}, Case{SIGINT, 1}, Case{SIGINT, 2}, Case{SIGTERM, 2}}) {
        SCOPED_TRACE(std::to_string(signal) + " times " + std::to_string(times));
        const fs::path tmp = dir_ / "tmp";
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        Process process({in, Path("out.png"), "-q"}, {}, {{"TMPDIR", tmp.string()}});
        // Until libvips' file exists, somewhere under TMPDIR.
        bool seen = false;
        const auto start = std::chrono::steady_clock::now();
        while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            for (const auto& entry : fs::recursive_directory_iterator(tmp))
                seen = seen || entry.path().filename().string().starts_with("vips-");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(seen) << "libvips made no file under TMPDIR";
        for (int i = 0; i < times; ++i) {
            kill(process.pid(), signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const Result r = process.Wait();
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

// --- One line per file, hsvadjust's ---

// What a library or the C library writes to standard error is held back: a crash's report
// becomes the reason in the file's line, and libvips' account of its scratch file is no reason.
TEST_F(Robustness, LibrariesSayNothingOfTheirOwn) {
    Save(RandomImage(8, 6, 4), "crash.png");
    // A damaged 6000 x 6000 lossless WebP: libvips decodes it into a scratch file.
    const std::string flat = Path("flat.webp");
    (vips::VImage::black(6000, 6000, vips::VImage::option()->set("bands", 3)) + 40)
        .write_to_file(flat.c_str(), vips::VImage::option()->set("lossless", true));
    std::string damaged = ReadAll(flat);
    damaged[damaged.size() * 6 / 10] ^= static_cast<char>(0xff);
    std::ofstream(Path("damaged.webp"), std::ios::binary) << damaged;
    struct Case {
        const char* name;
        const char* input;
        Environment env;
        std::vector<std::string> options;
        std::string says;  // after "hsvadjust: INPUT: "
    };
    const std::vector<Case> cases = {
        {"the C library's report of a corrupt heap", "crash.png", {{"HSVADJUST_TEST_CORRUPT_HEAP_ON", "/crash.png"}},
         {}, "the PNG decoder crashed (signal 6: free(): invalid next size (normal))"},
        {"a damaged WebP decoded into a scratch file", "damaged.webp", {}, {},
         "cannot read image: damaged or truncated WebP"},
        {"the same on one thread", "damaged.webp", {}, {"--single-thread"},
         "cannot read image: damaged or truncated WebP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {Path(c.input), Path("out.png"), "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunHsvadjust(args, {}, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "hsvadjust: " + Path(c.input) + ": " + c.says + "\n");
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

}  // namespace
