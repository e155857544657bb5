/*
 * Opens one input image, from a path or from standard input, and turns any failure into a message
 * the user can read. OpenImage gets the bytes, checks their layout, has libvips choose a loader,
 * builds the image and then fills in the SourceImage, whose coding facts the savers later consult.
 * The order matters: cheap refusals come before a decoder runs, and the coding is probed only once
 * the loader is known. Reasons given by libvips pass through the ErrorSink to ReadRefusal, which
 * sorts them into unsupported, too large or damaged by their wording.
 */
#include "image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "failure.h"
#include "interrupt.h"
#include "vips_errors.h"

namespace hsvadjust {

namespace {

using vips::VImage;
using vips::VError;

// Works byte by byte; the cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes of non-ASCII text can have.
std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only `text` is lowered, so `part` must be given in lower case or it can never match.
bool Contains(const std::string& text, const char* part) { return Lower(text).find(part) != std::string::npos; }

std::vector<std::uint8_t> ReadStandardInput() {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // Asked before EINTR is considered: a signal that asks the program to stop also makes
            // read fail with EINTR, and retrying first would wait for more input.
            if (Interrupted()) throw Failure(kInterrupted, "");
            if (errno == EINTR) continue;
            throw Failure(kFailed, std::string("standard input: cannot read: ") + std::strerror(errno));
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Owns the descriptor and closes it once, hence no copying. A negative value is allowed, so the
// result of open can be wrapped first and tested afterwards.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// libvips' loader class ("VipsForeignLoadJpegFile") by its operation name ("jpegload").
std::string LoaderNickname(const char* className) {
    // A class name that GLib has no type for comes back unchanged.
    const GType type = g_type_from_name(className);
    const char* nickname = type != 0 ? vips_nickname_find(type) : nullptr;
    return nickname != nullptr ? nickname : className;
}

// Matches by the start of the name, so "jpegload" and "jpegload_buffer" both give "JPEG".
std::string Kind(const std::string& loader) {
    static const std::pair<const char*, const char*> kKinds[] = {
        {"jpeg", "JPEG"}, {"png", "PNG"},       {"webp", "WebP"},  {"tiff", "TIFF"},  {"gif", "GIF"},
        {"heif", "HEIF"}, {"jxl", "JPEG XL"},   {"jp2k", "JPEG 2000"}, {"ppm", "PNM"}, {"magick", "image"},
        {"svg", "SVG"},   {"pdf", "PDF"},       {"rad", "Radiance"}, {"fits", "FITS"}, {"openexr", "OpenEXR"},
    };
    for (const auto& [prefix, kind] : kKinds)
        if (loader.rfind(prefix, 0) == 0) return kind;
    return "image";
}

// Loaders that get an explicit page count "n"; matching the start covers their buffer variants
// too. Others run with their own default.
bool TakesAllPages(const std::string& loader) {
    return loader.rfind("gifload", 0) == 0 || loader.rfind("webpload", 0) == 0 || loader.rfind("tiffload", 0) == 0;
}

}  // namespace

std::string DisplayName(const std::string& path) { return path == "-" ? "standard input" : path; }

// The first matching test wins, so the order of the tests is part of the result. A reason that
// matches none, an empty one included, counts as damage: loader "pngload" with no reason ends in
// "damaged or truncated PNG".
std::string ReadRefusal(const SourceImage& source, const std::string& reason, const char* what) {
    const std::string head = source.name + ": cannot read " + what + ": ";
    const std::string kind = Kind(source.loader);
    if (Contains(reason, "not a known file format")) return head + "not an image file";
    if (Contains(reason, "unsupported") || Contains(reason, "not supported") || Contains(reason, "can not handle") ||
        Contains(reason, "cannot handle") || Contains(reason, "unimplemented") || Contains(reason, "not implemented"))
        return head + "a kind of " + kind + " that is not read (" + reason + ")";
    if (Contains(reason, "out of memory") || Contains(reason, "memory allocation") ||
        Contains(reason, "cannot allocate"))
        return head + "too large (" + reason + ")";
    return head + "damaged or truncated " + kind + (reason.empty() ? "" : " (" + reason + ")");
}

SourceImage OpenImage(const std::string& path, const OpenOptions& options, ErrorSink& errors) {
    ScopedErrorSink capture(&errors);
    SourceImage source;
    source.name = DisplayName(path);
    const std::string head = source.name + ": cannot read " + options.what + ": ";

    std::optional<FileDescriptor> file;
    InputBytes bytes = InputBytes::Memory(nullptr, 0);
    if (path == "-") {
        auto data = std::make_shared<std::vector<std::uint8_t>>(ReadStandardInput());
        if (data->empty()) throw Failure(kFailed, source.name + ": no " + options.what + " data");
        // The image may be decoded only when its pixels are pulled, after this function has
        // returned, so the bytes must live on in `source`.
        source.memory = data;
        bytes = InputBytes::Memory(data->data(), data->size());
    } else {
        file.emplace(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file->get() < 0) throw Failure(kFailed, head + std::strerror(errno));
        // Asks about the open descriptor, not the path, so the answers hold for the very file that
        // `bytes` is made from.
        struct stat info {};
        if (fstat(file->get(), &info) != 0) throw Failure(kFailed, head + std::strerror(errno));
        if (S_ISDIR(info.st_mode)) throw Failure(kFailed, head + "is a directory");
        if (!S_ISREG(info.st_mode)) throw Failure(kFailed, head + "not a regular file");
        if (info.st_size == 0) throw Failure(kFailed, head + "not an image file (it is empty)");
        bytes = InputBytes::File(file->get(), static_cast<std::uint64_t>(info.st_size));
    }
    source.fileBytes = bytes.size();

    // The decoders believe a length field and allocate what it claims before reading;
    // a layout that the bytes cannot back is refused here, before any decoder sees it.
    if (auto damage = CheckPngChunks(bytes)) throw Failure(kFailed, head + "damaged or truncated PNG (" + *damage + ")");
    if (auto damage = CheckBmpLayout(bytes)) throw Failure(kFailed, head + "damaged or truncated BMP (" + *damage + ")");

    const char* loaderClass = source.memory ? vips_foreign_find_load_buffer(source.memory->data(), source.memory->size())
                                            : vips_foreign_find_load(path.c_str());
    // libvips' own message is discarded here, since the refusal is worded from RecogniseFormat
    // instead.
    if (loaderClass == nullptr) {
        vips_error_clear();
        errors.Take();
        const std::string known = RecogniseFormat(bytes);
        if (known.empty()) throw Failure(kFailed, head + "not an image file");
        throw Failure(kFailed, head + "a format that is not read (" + known + ")");
    }
    source.loader = LoaderNickname(loaderClass);

    // Loads `pages` pages, where -1 means all of them. VImage::call takes over and frees `o`, also
    // when it throws; the blob reference made here is separate and is dropped on both paths.
    auto load = [&](int pages) {
        auto* o = VImage::option()
                      ->set("access", options.randomAccess ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL)
                      ->set("fail_on", options.failOn);
        if (TakesAllPages(source.loader)) o->set("n", pages);
        VipsBlob* blob = nullptr;
        if (source.memory) {
            // The blob only points at the bytes; `source.memory` keeps them.
            blob = vips_blob_new(nullptr, source.memory->data(), source.memory->size());
            o->set("buffer", blob);
        } else {
            o->set("filename", path.c_str());
        }
        VImage out;
        o->set("out", &out);
        try {
            VImage::call(source.loader.c_str(), o);
        } catch (...) {
            if (blob != nullptr) vips_area_unref(VIPS_AREA(blob));
            throw;
        }
        if (blob != nullptr) vips_area_unref(VIPS_AREA(blob));
        return out;
    };

    const bool wantPages = options.allPages && TakesAllPages(source.loader);
    try {
        source.image = load(wantPages ? -1 : 1);
    } catch (const VError&) {
        std::string reason = TakeVipsError(errors);
        // With one page asked for, a second attempt would only repeat the first.
        if (!wantPages) throw Failure(kFailed, ReadRefusal(source, reason, options.what));
        // Pages of different sizes cannot be stacked: the first page alone, said aloud.
        try {
            source.image = load(1);
        } catch (const VError&) {
            throw Failure(kFailed, ReadRefusal(source, TakeVipsError(errors), options.what));
        }
        // "n-pages" counts the pages in the file, not those loaded. If there is only one,
        // differing page sizes cannot explain the first failure, so its reason is reported
        // although the retry worked.
        source.pagesDropped = source.image.get_typeof("n-pages") != 0 && source.image.get_int("n-pages") > 1;
        if (!source.pagesDropped) throw Failure(kFailed, ReadRefusal(source, reason, options.what));
    }

    const VImage& image = source.image;
    source.pageHeight = vips_image_get_page_height(image.get_image());
    // Pages are stacked vertically: a height of 300 with a page height of 100 gives 3 pages.
    source.pages = source.pageHeight > 0 ? image.height() / source.pageHeight : 1;
    // Widened before multiplying, as 70000 x 70000 already overflows 32 bits. The whole stack of
    // pages counts towards the limit, and an image exactly at the limit passes.
    const std::uint64_t pixels = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
    if (pixels > options.maxPixels)
        throw Failure(kFailed, head + "too large (" + std::to_string(image.width()) + "x" +
                                   std::to_string(image.height()) + " pixels, more than --max-pixels " +
                                   std::to_string(options.maxPixels) + ")");

    // Left unset for other loaders; the savers test `source.jpeg` and `source.tiff` before copying
    // the input's coding.
    if (source.loader.rfind("jpegload", 0) == 0) source.jpeg = ProbeJpeg(bytes);
    if (source.loader.rfind("tiffload", 0) == 0) source.tiff = ProbeTiff(bytes);
    if (source.loader.rfind("webpload", 0) == 0) source.losslessWebp = IsLosslessWebp(bytes);
    return source;
}

}  // namespace hsvadjust
