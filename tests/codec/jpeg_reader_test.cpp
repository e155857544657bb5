// The parallel JPEG reader: for every sampling, size, restart layout and table kind, its
// rows are byte for byte those of one libjpeg decode of the whole file (JDCT_ISLOW, fancy
// upsampling), on one thread and on several, in bands of one MCU row and larger, read in
// strips of any height; and a file it is not sure of (progressive, truncated, corrupt) is
// declined or still decoded exactly, never read out of bounds.
#include "codec/jpeg/parallel_jpeg_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/jpeg/libjpeg_decode.h"

namespace {

using hsvadjust::DecodeWithLibjpeg;
using hsvadjust::JpegBandSource;
using hsvadjust::JpegReadBands;
using hsvadjust::LibjpegDecode;
using hsvadjust::ParallelJpegReader;
using Bytes = std::vector<std::uint8_t>;

struct Fixture {
    const char* name;
    int width, height, components;
    int h, v;             // luma sampling; chroma 1x1
    int restartMcus = 0;  // restart interval in MCUs
    int restartRows = 0;  // ... or in MCU rows
    bool optimize = false;
    bool progressive = false;
    bool rgb = false;     // stored as RGB (Adobe marker, no colour transform)
    bool extraMarkers = false;  // APP1 and COM before the frame
    int quality = 90;
};

// A photo-like picture: smooth gradients per channel plus noise.
Bytes Pixels(int width, int height, int components, std::uint32_t seed) {
    Bytes pixels(static_cast<std::size_t>(width) * height * components);
    std::uint32_t state = seed | 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const int smooth = 128 + (x * (3 + c) + y * (5 - c)) % 97 - 48 + ((x / 9 + y / 7 + c) % 3) * 20;
                const int value = smooth + static_cast<int>(state % 31) - 15;
                pixels[(static_cast<std::size_t>(y) * width + x) * components + c] =
                    static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
    return pixels;
}

Bytes Encode(const Fixture& f) {
    const Bytes pixels = Pixels(f.width, f.height, f.components, 7u + f.width * 31u + f.height);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(f.width);
    c.image_height = static_cast<JDIMENSION>(f.height);
    c.input_components = f.components;
    c.in_color_space = f.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, f.quality, TRUE);
    if (f.rgb) jpeg_set_colorspace(&c, JCS_RGB);
    if (f.components == 3) {
        c.comp_info[0].h_samp_factor = f.h;
        c.comp_info[0].v_samp_factor = f.v;
        for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    c.restart_interval = static_cast<unsigned int>(f.restartMcus);
    c.restart_in_rows = f.restartRows;
    c.optimize_coding = f.optimize ? TRUE : FALSE;
    if (f.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    if (f.extraMarkers) {
        const std::string exif = "Exif\0\0 not really an EXIF block, but one the decoder must pass over";
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                          static_cast<unsigned int>(exif.size()));
        jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>("comment"), 7);
    }
    const std::size_t rowBytes = static_cast<std::size_t>(f.width) * f.components;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + c.next_scanline * rowBytes);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

// libjpeg's own one-thread decode, as libvips runs it.
LibjpegDecode DecodeWhole(const Bytes& file) { return DecodeWithLibjpeg(file.data(), file.size()); }

// The reader's rows, read `strip` rows a Read.
Bytes DecodeParallel(const JpegBandSource& source, const JpegReadBands& bands, int strip, int* bandCount = nullptr) {
    ParallelJpegReader reader(std::make_shared<JpegBandSource>(source), bands);
    if (bandCount != nullptr) *bandCount = reader.bands();
    const std::size_t rowBytes = static_cast<std::size_t>(reader.width()) * reader.channels();
    Bytes rows(rowBytes * reader.height());
    for (int y = 0; y < reader.height(); y += strip) {
        const int take = std::min(strip, reader.height() - y);
        reader.Read(rows.data() + y * rowBytes, static_cast<std::ptrdiff_t>(rowBytes), take);
    }
    return rows;
}

// On a mismatch, both pictures beside the log as PNM.
void WriteMismatch(const std::string& name, const Bytes& rows, int width, int height, int channels) {
    std::ofstream out(name, std::ios::binary);
    out << (channels == 3 ? "P6\n" : "P5\n") << width << ' ' << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
}

class JpegReaderExact : public testing::TestWithParam<Fixture> {};

TEST_P(JpegReaderExact, RowsAreLibjpegsOwn) {
    const Fixture& f = GetParam();
    const Bytes file = Encode(f);
    const LibjpegDecode expected = DecodeWhole(file);
    ASSERT_FALSE(expected.failed);
    ASSERT_EQ(expected.warnings, 0);
    std::string why;
    const auto source = JpegBandSource::Index(file.data(), file.size(), &why);
    ASSERT_TRUE(source) << why;
    EXPECT_EQ(source->layout().width, f.width);
    EXPECT_EQ(source->layout().height, f.height);
    EXPECT_EQ(source->layout().components, f.components);

    struct Run {
        int mcuRows, threads, strip;
    };
    for (const Run run : {Run{1, 4, 1}, Run{2, 3, 7}, Run{3, 1, 16}, Run{0, 4, 64}, Run{0, 1, 1000}}) {
        int bands = 0;
        const Bytes actual = DecodeParallel(*source, {run.mcuRows, run.threads}, run.strip, &bands);
        if (actual != expected.rows) {
            const std::string stem = std::string("jpeg_reader_") + f.name;
            WriteMismatch(stem + "_actual.pnm", actual, f.width, f.height, f.components);
            WriteMismatch(stem + "_expected.pnm", expected.rows, f.width, f.height, f.components);
        }
        ASSERT_TRUE(actual == expected.rows) << f.name << ": bands of " << run.mcuRows << " MCU rows (" << bands
                                             << " bands), " << run.threads << " threads, strips of " << run.strip;
    }
}

// A fixture's file decoded whole by libjpeg, and indexed (nullopt where declined).
struct Indexed {
    LibjpegDecode expected;
    std::optional<JpegBandSource> source;
    std::size_t rowBytes = 0;
};

Indexed IndexFixture(const Fixture& f) {
    const Bytes file = Encode(f);
    return {DecodeWhole(file), JpegBandSource::Index(file.data(), file.size()),
            static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.components)};
}

// Cuts every MCU row its own band where the file allows it, so that every row start is
// synthesised at least once.
TEST_P(JpegReaderExact, EveryRowStartDecodesAlone) {
    const Fixture& f = GetParam();
    const Indexed indexed = IndexFixture(f);
    ASSERT_TRUE(indexed.source);
    const auto& [expected, source, rowBytes] = indexed;
    const auto& layout = source->layout();
    int started = 0;
    for (int row = 0; row < layout.mcuRows; ++row) {
        if (!source->CanStartAt(row)) continue;
        ++started;
        const int end = layout.mcuRows;
        const Bytes band = source->Synthesise(row, end);
        const int firstRow = row * layout.mcuHeight;
        const int count = layout.height - firstRow;
        Bytes rows(rowBytes * count);
        hsvadjust::DecodeJpegRows(band.data(), band.size(), 0, count, layout.components, rows.data(),
                                  static_cast<std::ptrdiff_t>(rowBytes));
        // Without vertical context every row is exact; with it, all but the band's first
        // MCU row (whose upsampling lacks the row above).
        const int exactFrom = layout.verticalContext && row > 0 ? layout.mcuHeight : 0;
        if (exactFrom >= count) continue;
        ASSERT_TRUE(std::equal(rows.begin() + exactFrom * rowBytes, rows.end(),
                               expected.rows.begin() + (firstRow + exactFrom) * rowBytes))
            << f.name << ": a band from MCU row " << row;
    }
    EXPECT_GE(started, 1);
}

// The reader's plan decoded band by band on one reused decoder, red or blue first: the
// bands follow one another, end where asked (but the last), and give libjpeg's rows.
TEST_P(JpegReaderExact, PlannedBandsDecodedOneByOneAreLibjpegsRowsRedOrBlueFirst) {
    const Fixture& f = GetParam();
    const Indexed indexed = IndexFixture(f);
    ASSERT_TRUE(indexed.source);
    const auto& [expected, source, rowBytes] = indexed;
    const auto& layout = source->layout();
    Bytes blueFirst = expected.rows;
    if (layout.components == 3)
        for (std::size_t i = 0; i < blueFirst.size(); i += 3) std::swap(blueFirst[i], blueFirst[i + 2]);
    hsvadjust::JpegRowDecoder decoder;
    std::vector<std::uint8_t> jpeg;
    for (const int mcuRows : {0, 1, 3})
        for (const int multiple : {1, 16, 48})
            for (const bool blue : {false, true}) {
                SCOPED_TRACE(std::to_string(mcuRows) + " MCU rows, ends on " + std::to_string(multiple) +
                             (blue ? ", blue first" : ""));
                const auto plan = hsvadjust::PlanJpegDecodeBands(*source, mcuRows, multiple);
                Bytes rows(rowBytes * layout.height);
                int next = 0;
                for (const auto& band : plan) {
                    ASSERT_EQ(band.firstRow, next);
                    next += band.rows;
                    if (next < layout.height) {
                        EXPECT_EQ(next % multiple, 0);
                    }
                    hsvadjust::DecodeJpegBand(*source, band, decoder, jpeg, rows.data() + band.firstRow * rowBytes,
                                              static_cast<std::ptrdiff_t>(rowBytes), blue);
                }
                ASSERT_EQ(next, layout.height);
                EXPECT_TRUE(rows == (blue ? blueFirst : expected.rows)) << f.name;
            }
}

const Fixture kFixtures[] = {
    {"s444", 203, 157, 3, 1, 1},
    {"s422", 203, 157, 3, 2, 1},
    {"s420", 203, 157, 3, 2, 2},
    {"s440", 203, 157, 3, 1, 2},
    {"s411", 203, 157, 3, 4, 1},
    {"grey", 203, 157, 1, 1, 1},
    {"s420_whole_mcus", 192, 128, 3, 2, 2},
    {"s444_restart_rows", 203, 157, 3, 1, 1, 0, 1},
    {"s420_restart_rows", 203, 157, 3, 2, 2, 0, 2},
    {"s420_restart_5_mcus", 203, 157, 3, 2, 2, 5},
    {"s422_restart_every_mcu", 203, 157, 3, 2, 1, 1},
    {"grey_restart_rows", 203, 157, 1, 1, 1, 0, 1},
    {"s444_optimised", 203, 157, 3, 1, 1, 0, 0, true},
    {"s420_optimised", 203, 157, 3, 2, 2, 0, 0, true},
    {"grey_optimised", 203, 157, 1, 1, 1, 0, 0, true},
    {"s420_one_mcu_row", 203, 16, 3, 2, 2},
    {"s444_one_short_mcu_row", 203, 5, 3, 1, 1},
    {"s440_one_band", 64, 48, 3, 1, 2},
    {"rgb_no_transform", 203, 157, 3, 1, 1, 0, 0, false, false, true},
    {"s420_markers_q100", 203, 157, 3, 2, 2, 0, 0, false, false, false, true, 100},
    {"s420_q20", 203, 157, 3, 2, 2, 0, 0, false, false, false, false, 20},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegReaderExact, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

// `f` indexed by `threads` skippers at once: the walk is shared, and the rows read in
// bands of `first`, then of `second` (each in strips of that many rows), are those one
// decoder gives.
struct ReadPlan {
    JpegReadBands bands;
    int strip;
};
void ExpectSharedWalkGivesLibjpegsRows(const Fixture& f, int threads, ReadPlan first, ReadPlan second) {
    const Bytes file = Encode(f);
    const LibjpegDecode expected = DecodeWhole(file);
    std::string why;
    const auto source = JpegBandSource::Index(file.data(), file.size(), &why, threads);
    ASSERT_TRUE(source) << f.name << ": " << why;
    EXPECT_TRUE(source->indexedInParallel()) << f.name;
    EXPECT_TRUE(DecodeParallel(*source, first.bands, first.strip) == expected.rows) << f.name;
    EXPECT_TRUE(DecodeParallel(*source, second.bands, second.strip) == expected.rows) << f.name;
}

// Rows taken in turn, and copied out and released on other threads only once later strips
// were taken (the band buffers then go back to the workers in no order, while the workers
// decode on): every row is libjpeg's, whatever strip spans how many bands.
TEST(JpegReaderTake, PiecesCopiedLateOnOtherThreadsAndReleasedOutOfOrderAreLibjpegsRows) {
    for (const Fixture& f : {Fixture{"s444", 640, 480, 3, 1, 1}, Fixture{"s420", 641, 479, 3, 2, 2},
                             Fixture{"grey", 300, 201, 1, 1, 1}}) {
        const Bytes file = Encode(f);
        const LibjpegDecode expected = DecodeWhole(file);
        const auto source = JpegBandSource::Index(file.data(), file.size());
        ASSERT_TRUE(source) << f.name;
        struct Run {
            JpegReadBands bands;
            int strip, held;  // strips taken before the oldest one is copied and released
        };
        for (const Run run : {Run{{1, 3}, 5, 6}, Run{{2, 4}, 16, 3}, Run{{0, 2}, 64, 2}, Run{{1, 1}, 1, 40}}) {
            ParallelJpegReader reader(std::make_shared<JpegBandSource>(*source), run.bands);
            const std::size_t rowBytes = static_cast<std::size_t>(reader.width()) * reader.channels();
            Bytes rows(rowBytes * reader.height(), 0);
            struct Strip {
                int top;
                std::vector<ParallelJpegReader::Piece> pieces;
            };
            std::deque<Strip> held;
            const auto copyAndRelease = [&](const Strip& strip) {
                std::thread([&] {
                    std::uint8_t* to = rows.data() + static_cast<std::size_t>(strip.top) * rowBytes;
                    for (const auto& piece : strip.pieces)
                        for (int i = 0; i < piece.count; ++i, to += rowBytes)
                            std::memcpy(to, piece.rows + static_cast<std::size_t>(i) * rowBytes, rowBytes);
                    reader.Release(strip.pieces);
                }).join();
            };
            for (int y = 0; y < reader.height(); y += run.strip) {
                const int take = std::min(run.strip, reader.height() - y);
                held.push_back({y, reader.Take(take)});
                int count = 0;
                for (const auto& piece : held.back().pieces) count += piece.count;
                ASSERT_EQ(count, take) << f.name;
                if (static_cast<int>(held.size()) <= run.held) continue;
                // The newest strip now and then, else the oldest.
                if ((y / run.strip) % 3 == 0) {
                    copyAndRelease(held.back());
                    held.pop_back();
                } else {
                    copyAndRelease(held.front());
                    held.pop_front();
                }
            }
            for (const Strip& strip : held) copyAndRelease(strip);
            EXPECT_TRUE(rows == expected.rows) << f.name << ": strips of " << run.strip << ", " << run.held << " held";
        }
    }
}

// Scans large enough to be walked by several skippers at once (from restarts, or from
// guesses joined where they meet): the rows are those one decoder gives.
TEST(JpegReaderSharedIndex, RowsAreLibjpegsOwn) {
    for (const Fixture& f : {Fixture{"s444", 640, 480, 3, 1, 1}, Fixture{"s420", 641, 479, 3, 2, 2},
                             Fixture{"grey", 900, 700, 1, 1, 1}, Fixture{"s422_optimised", 640, 480, 3, 2, 1, 0, 0, true},
                             Fixture{"s420_restart_rows", 641, 479, 3, 2, 2, 0, 1},
                             Fixture{"s444_restart_7", 640, 480, 3, 1, 1, 7}})
        ExpectSharedWalkGivesLibjpegsRows(f, 4, {{1, 4}, 13}, {{0, 2}, 64});
}

// A scan long enough (more than 8 stretches of 64 KiB) for more stretches than threads,
// each taken by whichever thread is free: the stretches are joined in the scan's order
// whoever walked them, and the reader's workers reuse their decoders across bands of
// different heights (the last one short).
TEST(JpegReaderSharedIndex, MoreStretchesThanThreads) {
    for (const Fixture& f : {Fixture{"s444_long", 1600, 1203, 3, 1, 1}, Fixture{"s420_long", 1601, 1205, 3, 2, 2}}) {
        ASSERT_GT(Encode(f).size(), std::size_t{8} * 64 * 1024) << f.name;
        ExpectSharedWalkGivesLibjpegsRows(f, 2, {{3, 2}, 17}, {{0, 3}, 64});
    }
}

// Some guessed starts run into a code no table has before they fall into step: those are
// guessed again further on, and the walk stays shared whatever the number of threads (and
// so of stretches and guesses). The rows still come from the one true path. At quality 98
// most guesses meet such a code within a few MCUs.
TEST(JpegReaderSharedIndex, AGuessThatRunsIntoABadCodeIsGuessedAgain) {
    const Fixture f{"grey_q98", 2000, 1500, 1, 1, 1, 0, 0, false, false, false, false, 98};
    const Bytes file = Encode(f);
    const LibjpegDecode expected = DecodeWhole(file);
    for (int threads = 2; threads <= 40; ++threads) {
        const auto source = JpegBandSource::Index(file.data(), file.size(), nullptr, threads);
        ASSERT_TRUE(source) << threads;
        EXPECT_TRUE(source->indexedInParallel()) << threads << " threads";
        if (threads % 9 == 0) {
            EXPECT_TRUE(DecodeParallel(*source, {2, 3}, 29) == expected.rows) << threads;
        }
    }
}

TEST(JpegReaderDeclines, WhatItIsNotSureOf) {
    struct Case {
        const char* name;
        Bytes file;
    };
    const Bytes baseline = Encode({"b", 203, 157, 3, 2, 2});
    Bytes truncated(baseline.begin(), baseline.begin() + static_cast<std::ptrdiff_t>(baseline.size() / 2));
    Bytes noEoi(baseline.begin(), baseline.end() - 2);
    Bytes junkBeforeEoi(baseline.begin(), baseline.end() - 2);
    junkBeforeEoi.insert(junkBeforeEoi.end(), {0x12, 0x34, 0xff, 0xd9});
    Bytes notJpeg(baseline.begin() + 2, baseline.end());
    Bytes stuffedHeader = baseline;
    stuffedHeader.insert(stuffedHeader.begin() + 2, {0xff, 0x00});
    Bytes junkHeader = baseline;
    junkHeader.insert(junkHeader.begin() + 2, {0x12, 0x34});
    // The first component's quantisation table: one the file does not define.
    Bytes undefinedTable = baseline;
    for (std::size_t i = 2; i + 12 < undefinedTable.size(); ++i)
        if (undefinedTable[i] == 0xff && undefinedTable[i + 1] == 0xc0) {
            undefinedTable[i + 12] = 3;
            break;
        }
    for (const Case& c : {Case{"progressive", Encode({"p", 203, 157, 3, 2, 2, 0, 0, false, true})},
                          Case{"truncated", truncated}, Case{"no EOI", noEoi}, Case{"junk before EOI", junkBeforeEoi},
                          Case{"no SOI", notJpeg}, Case{"FF00 among the headers", stuffedHeader},
                          Case{"junk among the headers", junkHeader},
                          Case{"an undefined quantisation table", undefinedTable}}) {
        std::string why;
        EXPECT_FALSE(JpegBandSource::Index(c.file.data(), c.file.size(), &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

// Files cut short anywhere and scans with bytes changed: the index declines them, or the
// rows are libjpeg's, which decodes them without a warning.
TEST(JpegReaderDeclines, DamagedScansNeverReadOutOfBounds) {
    const Bytes original = Encode({"d", 120, 72, 3, 2, 2});
    const Bytes restarts = Encode({"r", 120, 72, 3, 2, 1, 0, 1});
    // Walked by four skippers: damage there must fall back to the one skipper's verdict.
    const Bytes shared = Encode({"s", 640, 480, 3, 2, 2});
    const Bytes sharedRestarts = Encode({"sr", 640, 480, 3, 2, 2, 0, 1});
    int accepted = 0, declined = 0;
    for (const Bytes* base : {&original, &restarts, &shared, &sharedRestarts}) {
        for (std::size_t cut = 2; cut < base->size(); cut += base->size() / 150 + 1) {
            Bytes file(base->begin(), base->begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(JpegBandSource::Index(file.data(), file.size(), nullptr, 4)) << "cut at " << cut;
        }
        std::uint32_t state = 99;
        for (int trial = 0; trial < 150; ++trial) {
            Bytes file = *base;
            for (int k = 0; k < 1 + trial % 4; ++k) {
                state = state * 1664525u + 1013904223u;
                // Somewhere in the last two thirds: the scan, mostly.
                const std::size_t at = file.size() / 3 + state % (file.size() * 2 / 3 - 2);
                file[at] = static_cast<std::uint8_t>(state >> 24);
            }
            const auto source = JpegBandSource::Index(file.data(), file.size(), nullptr, 4);
            if (!source) {
                ++declined;
                continue;
            }
            ++accepted;
            const LibjpegDecode expected = DecodeWhole(file);
            ASSERT_FALSE(expected.failed) << "trial " << trial;
            EXPECT_EQ(expected.warnings, 0) << "trial " << trial;
            EXPECT_TRUE(DecodeParallel(*source, {1, 3}, 5) == expected.rows) << "trial " << trial;
        }
    }
    // Both outcomes occur, or the trials test less than they claim.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(declined, 0);
}

}  // namespace
