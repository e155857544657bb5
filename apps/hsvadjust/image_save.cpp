#include "image_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "failure.h"
#include "interrupt.h"
#include "vips_errors.h"

namespace hsvadjust {

namespace {

using vips::VImage;
using vips::VOption;

struct FormatName {
    const char* extension;
    const char* format;
};
constexpr FormatName kFormats[] = {
    {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"jpe", "jpeg"}, {"jfif", "jpeg"}, {"png", "png"},   {"webp", "webp"},
    {"tif", "tiff"}, {"tiff", "tiff"}, {"gif", "gif"},  {"heic", "heif"}, {"heif", "heif"}, {"avif", "avif"},
    {"jxl", "jxl"},  {"jp2", "jp2k"},  {"j2k", "jp2k"}, {"ppm", "ppm"},   {"pnm", "ppm"},   {"bmp", "bmp"},
};

// The suffix libvips picks a saver by.
const char* SaverSuffix(const std::string& format) {
    if (format == "jpeg") return ".jpg";
    if (format == "heif") return ".heic";
    if (format == "avif") return ".avif";
    if (format == "jp2k") return ".jp2";
    return nullptr;
}

std::string ErrnoText() { return std::strerror(errno); }

void WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR && !Interrupted()) continue;
        if (n <= 0) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

int TiffCompression(int tag) {
    switch (tag) {
        case 1:
            return VIPS_FOREIGN_TIFF_COMPRESSION_NONE;
        case 5:
            return VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
        case 7:
            return VIPS_FOREIGN_TIFF_COMPRESSION_JPEG;
        case 8:
        case 32946:
            return VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE;
        case 32773:
            return VIPS_FOREIGN_TIFF_COMPRESSION_PACKBITS;
        case 34712:
            return VIPS_FOREIGN_TIFF_COMPRESSION_JP2K;
        case 50000:
            return VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD;
        case 50001:
            return VIPS_FOREIGN_TIFF_COMPRESSION_WEBP;
        default:
            // Fax codings hold only one bit per pixel, LZMA has no libvips writer: the
            // nearest lossless coding that every reader knows.
            return VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
    }
}

VOption* SaverOptions(const VImage& image, const SourceImage& source, const WriteChoices& choices) {
    VOption* o = VImage::option()->set("strip", choices.strip);
    const std::string& f = choices.format;
    if (f == "jpeg") {
        int quality = 90;
        bool subsample = false;
        if (source.jpeg) {
            if (source.jpeg->quality) quality = *source.jpeg->quality;
            subsample = source.jpeg->chromaSubsampled;
            o->set("interlace", source.jpeg->progressive);
        } else {
            subsample = false;
        }
        if (choices.quality >= 0) quality = std::max(1, choices.quality);
        o->set("Q", quality);
        o->set("subsample_mode", source.jpeg ? (subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF)
                                             : VIPS_FOREIGN_SUBSAMPLE_AUTO);
        // Where transparency cannot be kept, it is laid over white.
        o->set("background", std::vector<double>{255.0});
    } else if (f == "png") {
        o->set("compression", choices.compression >= 0 ? choices.compression : 6);
        o->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL);
    } else if (f == "webp") {
        // Quality 100 means lossless, as in other tools' WebP writers.
        const bool lossless = choices.quality >= 0 ? choices.quality == 100 : source.losslessWebp;
        o->set("lossless", lossless);
        if (!lossless) o->set("Q", choices.quality >= 0 ? choices.quality : 90);
    } else if (f == "tiff") {
        if (source.tiff) {
            const int compression = TiffCompression(source.tiff->compression);
            o->set("compression", compression);
            if (compression == VIPS_FOREIGN_TIFF_COMPRESSION_LZW || compression == VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE ||
                compression == VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD)
                o->set("predictor", source.tiff->predictor == 2 || source.tiff->predictor == 3
                                        ? VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL
                                        : VIPS_FOREIGN_TIFF_PREDICTOR_NONE);
            if (source.tiff->associatedAlpha && image.bands() == 4) o->set("premultiply", true);
            if (source.tiff->bigTiff) o->set("bigtiff", true);
        }
        if (choices.quality >= 0) o->set("Q", std::max(1, choices.quality));
        // A classic TIFF addresses 4 GiB.
        if (static_cast<double>(image.width()) * image.height() * image.bands() > 3.9e9) o->set("bigtiff", true);
    } else if (f == "heif" || f == "avif") {
        o->set("compression", f == "avif" ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC);
        if (choices.quality >= 0) o->set("Q", std::max(1, choices.quality));
    } else if (f == "jxl" || f == "jp2k") {
        if (choices.quality >= 0) o->set("Q", std::max(1, choices.quality));
    } else if (f == "ppm") {
        o->set("background", std::vector<double>{255.0});
    } else if (f == "bmp") {
        o->set("format", "bmp");
    }
    return o;
}

// A temporary file beside the target, named for it, removed unless Commit renames it
// into place; an interrupt removes it too.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target) : target_(target) {
        const std::filesystem::path path(target);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) throw Failure(kFailed, target + ": cannot write: is a directory");
        const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
        path_ = (dir / ("." + path.filename().string() + ".hsvadjust-XXXXXX")).string();
        fd_ = mkstemp(path_.data());
        if (fd_ < 0) throw Failure(kFailed, target + ": cannot write: " + ErrnoText());
        slot_ = RegisterTemporaryFile(path_.c_str());
        // A replaced file keeps its permissions; a new one gets the usual ones.
        struct stat existing {};
        mode_t mode;
        if (stat(target.c_str(), &existing) == 0) {
            mode = existing.st_mode & 07777;
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        if (fchmod(fd_, mode) != 0) Fail(ErrnoText());
    }
    ~TemporaryFile() { Discard(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    [[noreturn]] void Fail(const std::string& why) {
        Discard();
        throw Failure(kFailed, target_ + ": cannot write: " + why);
    }

    void Commit() {
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) Fail(ErrnoText());
        if (Interrupted()) {
            Discard();
            throw Failure(kInterrupted, "");
        }
        if (std::rename(path_.c_str(), target_.c_str()) != 0) Fail(ErrnoText());
        UnregisterTemporaryFile(slot_);
        slot_ = -1;
        path_.clear();
    }

    void Discard() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (!path_.empty()) unlink(path_.c_str());
        path_.clear();
        if (slot_ >= 0) UnregisterTemporaryFile(slot_);
        slot_ = -1;
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    int slot_ = -1;
};

}  // namespace

std::string OutputFormat(const std::string& path, const std::string& format) {
    std::string chosen = format;
    if (chosen.empty()) {
        const std::string extension = std::filesystem::path(path).extension().string();
        if (extension.size() < 2)
            throw Failure(kUsage, path + ": no file extension to choose the output format (give --format EXT)");
        chosen = extension.substr(1);
    }
    for (auto& c : chosen) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!chosen.empty() && chosen[0] == '.') chosen.erase(0, 1);
    for (const auto& known : kFormats)
        if (chosen == known.extension) return known.format;
    std::string list;
    for (const auto& known : kFormats) list += std::string(" ") + known.extension;
    throw Failure(kUsage, (format.empty() ? path : "--format " + format) + ": cannot write the format '" + chosen +
                              "' (known:" + list + ")");
}

bool FormatTakesQuality(const std::string& format) {
    return format == "jpeg" || format == "webp" || format == "heif" || format == "avif" || format == "jxl" ||
           format == "jp2k" || format == "tiff";
}

bool FormatHoldsPages(const std::string& format) { return format == "gif" || format == "webp" || format == "tiff"; }

bool FormatHoldsOrientation(const std::string& format) {
    return format == "jpeg" || format == "png" || format == "webp" || format == "tiff";
}

std::string WriteImage(const VImage& image, const SourceImage& source, const WriteChoices& choices,
                       const std::string& path, ErrorSink& errors, const std::function<std::string()>& veto) {
    ScopedErrorSink capture(&errors);
    const std::string suffix = SaverSuffix(choices.format) != nullptr ? SaverSuffix(choices.format) : "." + choices.format;
    VOption* options = SaverOptions(image, source, choices);

    // BMP goes through ImageMagick, which writes whole files only.
    const bool wholeFile = choices.format == "bmp" || path == "-";
    if (wholeFile) {
        std::string bytes;
        try {
            if (choices.format == "bmp") {
                VipsBlob* blob = image.magicksave_buffer(options);
                size_t size = 0;
                const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
                bytes.assign(data, size);
                vips_area_unref(VIPS_AREA(blob));
            } else {
                vips::VTarget target = vips::VTarget::new_to_memory();
                image.write_to_target(suffix.c_str(), target, options);
                VipsBlob* blob = nullptr;
                g_object_get(target.get_target(), "blob", &blob, nullptr);
                size_t size = 0;
                const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
                bytes.assign(data, size);
                vips_area_unref(VIPS_AREA(blob));
            }
        } catch (const vips::VError&) {
            std::string why = TakeVipsError(errors);
            return why.empty() ? "the saver failed" : why;
        }
        if (Interrupted()) throw Failure(kInterrupted, "");
        if (std::string why = veto(); !why.empty()) return why;
        WriteFileAtomically(path, bytes);
        return "";
    }

    TemporaryFile file(path);
    try {
        vips::VTarget target = vips::VTarget::new_to_descriptor(file.fd());
        image.write_to_target(suffix.c_str(), target, options);
    } catch (const vips::VError&) {
        std::string why = TakeVipsError(errors);
        file.Discard();
        return why.empty() ? "the saver failed" : why;
    }
    if (std::string why = veto(); !why.empty()) return why;
    file.Commit();
    return "";
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    if (path == "-") {
        if (Interrupted()) throw Failure(kInterrupted, "");
        try {
            WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
        } catch (const std::system_error& e) {
            throw Failure(kFailed, std::string("standard output: cannot write: ") + std::strerror(e.code().value()));
        }
        return;
    }
    TemporaryFile file(path);
    try {
        WriteAll(file.fd(), bytes.data(), bytes.size());
    } catch (const std::system_error& e) {
        file.Fail(std::strerror(e.code().value()));
    }
    file.Commit();
}

}  // namespace hsvadjust
