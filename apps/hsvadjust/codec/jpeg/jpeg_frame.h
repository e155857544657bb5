// What a JPEG is to be: its size and samples, and how libjpeg is to code them (tables,
// sampling, progression, density). Plain values that the JPEG writer (codec/jpeg/jpeg_writer.h)
// takes from its caller and hands to every compressor it starts (codec/jpeg/jpeg_compressor.h), so
// that each band is coded with the same frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/jpeg/jpeg_quality.h"

namespace hsvadjust {

struct JpegHeader {
    int width = 0;     // 1 to 65500, libjpeg's limit
    int height = 0;    // 1 to 65500
    int channels = 3;  // 1 grey, 3 RGB (red first), 8 bits each
    bool blueFirst = false;  // 3 channels in memory blue, green, red: the same file
};

// Blocks of a component per MCU, across and down; 1 to 4 each.
struct JpegSampling {
    int h = 1;
    int v = 1;
};

// Quantisation tables and sampling given explicitly, as an input's were.
struct JpegTables {
    // 1 to 4 tables in natural (row by row) order, entries 1 to 32767; a table with an
    // entry above 255 is written with 16-bit precision, which makes the file extended
    // sequential (SOF1) rather than baseline.
    std::vector<QuantTable> quant;
    std::array<int, 3> tableOfComponent{0, 1, 1};  // Y, Cb, Cr
    // Y, Cb, Cr. Grey is always 1x1: a single-component scan has one block per MCU.
    std::array<JpegSampling, 3> sampling{{{2, 2}, {1, 1}, {1, 1}}};
};

// JFIF pixel density in dots per inch, each 1 to 65535.
struct JpegDensity {
    int x = 72;
    int y = 72;
};

struct JpegEncoding {
    // The IJG tables scaled to this quality (1 to 100), 4:2:0 below 90 and 4:4:4 from 90
    // up, as libvips chooses; ignored when `tables` is set.
    int quality = 75;
    std::optional<JpegTables> tables;
    bool progressive = false;
    std::optional<JpegDensity> density;  // absent: JFIF's "no unit", aspect 1:1
};

// Checks what libjpeg would refuse, or accept and change, with a one-line message.
void ValidateJpegFrame(const JpegHeader& header, const JpegEncoding& encoding);

// The sampling libjpeg is given for Y, Cb and Cr: the explicit one, the quality's, or
// 1x1 for grey.
std::array<JpegSampling, 3> EffectiveSampling(const JpegHeader& header, const JpegEncoding& encoding);
// Pixel rows in one MCU row (8 times the largest vertical factor), and MCUs across.
int McuRowHeight(const JpegHeader& header, const JpegEncoding& encoding);
int McusPerRow(const JpegHeader& header, const JpegEncoding& encoding);

}  // namespace hsvadjust
