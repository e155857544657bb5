// Image files in and out, through Qt's image readers and writers.
//
// An input becomes 24-bit blue-green-red pixels (QImage::Format_BGR888) for the filter;
// its alpha channel and colour profile are kept aside and put back on output. Output is
// encoded in memory first and then written to a temporary file beside the target, which
// is renamed into place only when complete; "-" reads standard input or writes standard
// output.
#pragma once

#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <string>
#include <vector>

namespace hsvadjust {

struct LoadedImage {
    QImage pixels;  // Format_BGR888, the filter's input and (in place) output
    QImage alpha;   // Format_Alpha8, or null when the input has no alpha channel
    QColorSpace colorSpace;
    bool reducedDepth = false;  // more than 8 bits per channel in the file
};

// Throws Failure naming `path` ("standard input" for "-").
LoadedImage LoadImage(const std::string& path);

// The 1-bit plane of a mask file: a bit is set where the grey level is 128 or more.
// Rows are (width + 7) / 8 bytes, least significant bit first.
std::vector<std::uint8_t> LoadMask(const std::string& path, int width, int height);

// The writer's name for the format of `path` (its extension, lower case), or of
// `format` when given; throws a usage Failure when Qt cannot write it.
std::string OutputFormat(const std::string& path, const std::string& format);
bool FormatTakesQuality(const std::string& format);

QByteArray EncodeImage(const LoadedImage& image, const std::string& format, int quality, const std::string& path);

// Writes `bytes` to `path` through a temporary file and a rename ("-": standard output).
void WriteFileAtomically(const std::string& path, const QByteArray& bytes);

std::string DisplayName(const std::string& path);

}  // namespace hsvadjust
