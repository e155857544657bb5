#include "formats/formats.h"

#include <cctype>
#include <filesystem>

#include "cli/failure.h"

namespace hsvadjust {

namespace {

// What each output can hold is what its saver in libvips 8.14 (or our PNG and JPEG
// writers: IPTC into PNG as a raw profile) writes, and what metadata/exiv2_metadata.cpp adds
// after it: EXIF into a TIFF of one page, EXIF, XMP, IPTC and ICC into JP2 (a bare .j2k
// codestream holds none), EXIF and XMP into JPEG XL. A block the output cannot hold is
// said, in one line (metadata/metadata.h, BlocksLeftOut).
constexpr FormatTraits kFormats[] = {
    // format          kind          loader      extensions                      saver
    //   quality compression pages orientation exif xmp iptc icc loaderPages turns
    {Format::kJpeg, "JPEG", "jpegload", {"jpg", "jpeg", "jpe", "jfif"}, Saver::kParallelJpeg,
     true, false, false, true, true, true, true, true, false, false},
    {Format::kPng, "PNG", "pngload", {"png"}, Saver::kParallelPng,
     false, true, false, true, true, true, true, true, false, false},
    {Format::kWebp, "WebP", "webpload", {"webp"}, Saver::kLibvips,
     true, false, true, true, true, true, false, true, true, false},
    {Format::kTiff, "TIFF", "tiffload", {"tif", "tiff"}, Saver::kLibvips,
     true, false, true, true, true, true, true, true, true, false},
    {Format::kGif, "GIF", "gifload", {"gif"}, Saver::kLibvips,
     false, false, true, false, false, false, false, false, true, false},
    {Format::kHeif, "HEIF", "heifload", {"heic", "heif"}, Saver::kLibvips,
     true, false, false, false, true, true, false, true, false, true},
    {Format::kAvif, "AVIF", nullptr, {"avif"}, Saver::kLibvips,
     true, false, false, false, true, true, false, true, false, true},
    {Format::kJxl, "JPEG XL", "jxlload", {"jxl"}, Saver::kLibvips,
     true, false, false, false, true, true, false, true, false, false},
    {Format::kJp2k, "JPEG 2000", "jp2kload", {"jp2", "j2k"}, Saver::kLibvips,
     true, false, false, false, true, true, true, true, false, false},
    {Format::kPpm, "PNM", "ppmload", {"ppm", "pnm"}, Saver::kLibvips,
     false, false, false, false, false, false, false, false, false, false},
    {Format::kBmp, "BMP", nullptr, {"bmp"}, Saver::kImageMagick,
     false, false, false, false, false, false, false, false, false, false},
    {Format::kSvg, "SVG", "svgload", {}, Saver::kNone,
     false, false, false, false, false, false, false, false, false, false},
    {Format::kPdf, "PDF", "pdfload", {}, Saver::kNone,
     false, false, false, false, false, false, false, false, false, false},
    {Format::kRadiance, "Radiance", "radload", {}, Saver::kNone,
     false, false, false, false, false, false, false, false, false, false},
    {Format::kFits, "FITS", "fitsload", {}, Saver::kNone,
     false, false, false, false, false, false, false, false, false, false},
    {Format::kOpenExr, "OpenEXR", "openexrload", {}, Saver::kNone,
     false, false, false, false, false, false, false, false, false, false},
    {Format::kOther, "image", nullptr, {}, Saver::kNone,
     false, false, false, false, false, false, false, false, false, false},
};

std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

const FormatTraits& Traits(Format format) {
    for (const auto& row : kFormats)
        if (row.format == format) return row;
    return kFormats[std::size(kFormats) - 1];
}

Format FormatOfLoader(std::string_view loader) {
    for (const auto& row : kFormats)
        if (row.loader != nullptr && loader.starts_with(row.loader)) return row.format;
    return Format::kOther;
}

bool NPagesCountsPictures(Format format) { return format != Format::kJp2k; }

bool IsImageMagickLoader(std::string_view loader) { return loader.starts_with("magickload"); }

const char* ImageMagickLoader(bool fromMemory) { return fromMemory ? "magickload_buffer" : "magickload"; }

Format OutputFormat(const std::string& path, const std::string& format) {
    std::string chosen = format;
    if (chosen.empty()) {
        const std::string extension = std::filesystem::path(path).extension().string();
        if (extension.size() < 2)
            throw Failure(kUsage, path + ": no file extension to choose the output format (give --format EXT)");
        chosen = extension.substr(1);
    }
    chosen = Lower(chosen);
    if (!chosen.empty() && chosen[0] == '.') chosen.erase(0, 1);
    std::string list;
    for (const auto& row : kFormats)
        for (const char* extension : row.extensions) {
            if (extension == nullptr) break;
            if (chosen == extension) return row.format;
            list += std::string(" ") + extension;
        }
    throw Failure(kUsage, (format.empty() ? path : "--format " + format) + ": cannot write the format '" + chosen +
                              "' (known:" + list + ")");
}

}  // namespace hsvadjust
