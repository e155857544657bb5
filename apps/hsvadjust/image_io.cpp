/*
 * Loads images and masks through Qt, and encodes and writes the result. A loaded image is split
 * into blue-first 24-bit pixels for the filter and a separate alpha plane; EncodeImage joins the
 * two again and puts the colour space back. Encoding happens wholly in memory, so
 * WriteFileAtomically receives finished bytes and an encoding error never touches the target. The
 * path "-" stands for standard input when reading and standard output when writing.
 */
#include "image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <filesystem>

#include "failure.h"
#include "interrupt.h"

namespace hsvadjust {

namespace {

// True for formats with more than 8 bits in a colour channel, the 10-bit packed ones included.
// Formats not listed count as 8-bit, so a new deep format has to be added here for the loss of
// depth to be noticed.
bool HasDeepChannels(QImage::Format format) {
    switch (format) {
        case QImage::Format_RGBX64:
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA64_Premultiplied:
        case QImage::Format_Grayscale16:
        case QImage::Format_BGR30:
        case QImage::Format_A2BGR30_Premultiplied:
        case QImage::Format_RGB30:
        case QImage::Format_A2RGB30_Premultiplied:
        case QImage::Format_RGBX16FPx4:
        case QImage::Format_RGBA16FPx4:
        case QImage::Format_RGBA16FPx4_Premultiplied:
        case QImage::Format_RGBX32FPx4:
        case QImage::Format_RGBA32FPx4:
        case QImage::Format_RGBA32FPx4_Premultiplied:
            return true;
        default:
            return false;
    }
}

// Points descriptor 2 at /dev/null for the object's lifetime, which also catches C libraries that
// write past Qt. The redirection holds for the whole process, so messages from other threads are
// lost meanwhile; keep the scope small.
class SilencedStandardError {
public:
    SilencedStandardError() {
        // Text already buffered must go to the real standard error before the descriptor is
        // switched.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Switched only if the old descriptor was saved, since otherwise it could not be restored.
        // If either call failed, standard error stays as it is.
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    // Runs on exceptions too, so standard error comes back even if decoding throws.
    ~SilencedStandardError() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    // A copy would restore and close the same saved descriptor twice.
    SilencedStandardError(const SilencedStandardError&) = delete;
    SilencedStandardError& operator=(const SilencedStandardError&) = delete;

private:
    // Stays negative when dup failed; the destructor then has nothing to undo.
    int saved_ = -1;
};

QByteArray ReadStandardInput() {
    QByteArray bytes;
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // A signal that did not ask the program to stop only broke off the read, so it is
            // tried again. An interrupt ends the read even when no data ever arrives.
            if (errno == EINTR && !Interrupted()) continue;
            if (Interrupted()) throw Failure(kInterrupted, "");
            throw Failure(kFailed, std::string("standard input: cannot read: ") + std::strerror(errno));
        }
        // A pipe may deliver less than a full chunk, so only the n bytes received are appended.
        bytes.append(chunk, n);
    }
    return bytes;
}

// Reads any image Qt knows; throws Failure naming the file.
QImage ReadAnyImage(const std::string& path, const char* what) {
    const std::string name = DisplayName(path);
    // The reader keeps a pointer to the buffer or file, so these are declared first and destroyed
    // after it.
    QByteArray data;
    QBuffer buffer;
    QFile file;
    QImageReader reader;
    if (path == "-") {
        data = ReadStandardInput();
        if (data.isEmpty()) throw Failure(kFailed, name + ": no " + what + " data");
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
    } else {
        std::error_code error;
        if (std::filesystem::is_directory(path, error))
            throw Failure(kFailed, name + ": cannot read " + what + ": is a directory");
        file.setFileName(QString::fromStdString(path));
        if (!file.open(QIODevice::ReadOnly))
            throw Failure(kFailed, name + ": cannot read " + what + ": " + std::strerror(errno));
        reader.setDevice(&file);
    }
    // The filter's counters are 32-bit, so no run exceeds 2^31 pixels; let Qt allocate
    // what such an image needs (its own default limit is far lower).
    QImageReader::setAllocationLimit(16 * 1024);
    QImage image;
    {
        // libpng prints its own error line past Qt; the host reports the failure itself.
        SilencedStandardError silence;
        image = reader.read();
    }
    if (image.isNull())
        throw Failure(kFailed, name + ": cannot read " + what + ": " + reader.errorString().toStdString());
    return image;
}

// Returns a copy of the text, so later calls that change errno do not affect it. It has to be
// called before them.
std::string ErrnoText() { return std::strerror(errno); }

// write() may accept only part of the data, so the loop advances by what was taken until nothing
// is left. Errors are thrown without a file name; the caller adds it.
void WriteAllTo(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, data, static_cast<std::size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category());
        data += n;
        left -= n;
    }
}

}  // namespace

std::string DisplayName(const std::string& path) { return path == "-" ? "standard input" : path; }

LoadedImage LoadImage(const std::string& path) {
    QImage image = ReadAnyImage(path, "image");
    const std::string name = DisplayName(path);
    // The count is taken in 64 bits. The width limit keeps a row of 4-byte pixels, as EncodeImage
    // builds for images with alpha, within an int.
    if (static_cast<long long>(image.width()) * image.height() > INT_MAX || image.width() > INT_MAX / 4)
        throw Failure(kFailed, name + ": image too large (" + std::to_string(image.width()) + "x" +
                                   std::to_string(image.height()) + ", at most 2^31 pixels)");
    LoadedImage loaded;
    loaded.colorSpace = image.colorSpace();
    // Read from the image as decoded, because the conversion to 8 bits below erases the
    // difference.
    loaded.reducedDepth = HasDeepChannels(image.format());
    // Left null for an image without alpha, which is how EncodeImage knows to write none.
    if (image.hasAlphaChannel()) loaded.alpha = image.convertToFormat(QImage::Format_Alpha8);
    loaded.pixels = image.convertToFormat(QImage::Format_BGR888);
    if (loaded.pixels.isNull() || (image.hasAlphaChannel() && loaded.alpha.isNull()))
        throw Failure(kFailed, name + ": out of memory converting the image");
    return loaded;
}

// Packs the mask to one bit per pixel, rows starting on a byte boundary and the lowest bit
// leftmost. Grey values from 128 up set the bit. The mask must have exactly the image's size; it
// is not scaled.
std::vector<std::uint8_t> LoadMask(const std::string& path, int width, int height) {
    const QImage image = ReadAnyImage(path, "mask").convertToFormat(QImage::Format_Grayscale8);
    if (image.width() != width || image.height() != height)
        throw Failure(kFailed, path + ": mask is " + std::to_string(image.width()) + "x" +
                                   std::to_string(image.height()) + ", the image is " + std::to_string(width) +
                                   "x" + std::to_string(height));
    // Rounded up to whole bytes: a width of 10 gives (10 + 7) / 8 = 2 bytes. Pixel 9 then lies in
    // byte 9 >> 3 = 1 at bit 9 & 7 = 1.
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::vector<std::uint8_t> plane(rowBytes * static_cast<std::size_t>(height), 0);
    for (int y = 0; y < height; ++y) {
        const uchar* grey = image.constScanLine(y);
        std::uint8_t* row = plane.data() + rowBytes * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x)
            if (grey[x] >= 128) row[x >> 3] |= static_cast<std::uint8_t>(1u << (x & 7));
    }
    return plane;
}

// Accepts only what the installed Qt plug-ins can write, so the known formats depend on the
// system. The name comes back in lower case, the spelling FormatTakesQuality compares with.
std::string OutputFormat(const std::string& path, const std::string& format) {
    std::string chosen = format;
    if (chosen.empty()) {
        const std::string extension = std::filesystem::path(path).extension().string();
        if (extension.size() < 2)
            throw Failure(kUsage, path + ": no file extension to choose the output format (give --format EXT)");
        chosen = extension.substr(1);
    }
    for (auto& c : chosen) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const QByteArray& known : QImageWriter::supportedImageFormats())
        if (known.toStdString() == chosen) return chosen;
    std::string list;
    for (const QByteArray& known : QImageWriter::supportedImageFormats()) list += " " + known.toStdString();
    throw Failure(kUsage, (format.empty() ? path : "--format " + format) + ": cannot write the format '" + chosen +
                              "' (known:" + list + ")");
}

bool FormatTakesQuality(const std::string& format) {
    return format == "jpg" || format == "jpeg" || format == "webp";
}

QByteArray EncodeImage(const LoadedImage& image, const std::string& format, int quality, const std::string& path) {
    QImage out;
    if (image.alpha.isNull()) {
        out = image.pixels;
    } else {
        // Straight (not premultiplied) alpha, so colours come back exactly as adjusted.
        out = QImage(image.pixels.width(), image.pixels.height(), QImage::Format_ARGB32);
        if (out.isNull()) throw Failure(kFailed, path + ": out of memory encoding the image");
        // The pixels are blue first and qRgba takes red first, so the bytes are picked in reverse:
        // for x = 2, red is byte 8, green byte 7 and blue byte 6.
        for (int y = 0; y < out.height(); ++y) {
            const uchar* bgr = image.pixels.constScanLine(y);
            const uchar* a = image.alpha.constScanLine(y);
            auto* argb = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x) argb[x] = qRgba(bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x], a[x]);
        }
    }
    // The ARGB image made above starts without a colour space, so it has to be set before writing.
    if (image.colorSpace.isValid()) out.setColorSpace(image.colorSpace);

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, QByteArray::fromStdString(format));
    // A negative quality means none was chosen, and Qt's default applies.
    if (quality >= 0 && FormatTakesQuality(format)) writer.setQuality(quality);
    if (!writer.write(out))
        throw Failure(kFailed, path + ": cannot encode the image: " + writer.errorString().toStdString());
    return bytes;
}

// Writes a temporary file beside the target and renames it into place, so the target holds either
// its old content or all of the new. Each failure handled below removes the temporary file and
// clears its registration. Standard output has no such step and is written directly.
void WriteFileAtomically(const std::string& path, const QByteArray& bytes) {
    if (path == "-") {
        // Asked before the first byte, since output already sent down a pipe cannot be taken back.
        if (Interrupted()) throw Failure(kInterrupted, "");
        try {
            WriteAllTo(STDOUT_FILENO, bytes);
        } catch (const std::system_error& e) {
            throw Failure(kFailed, std::string("standard output: cannot write: ") + std::strerror(e.code().value()));
        }
        return;
    }
    const std::filesystem::path target(path);
    std::error_code error;
    if (std::filesystem::is_directory(target, error)) throw Failure(kFailed, path + ": cannot write: is a directory");
    // The temporary file must be in the target's own folder: rename() does not work across file
    // systems.
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    // For out/photo.jpg this gives out/.photo.jpg.hsvadjust-XXXXXX. mkstemp replaces the six X in
    // the string itself, so `temporary` holds the real name afterwards.
    std::string temporary = (dir / ("." + target.filename().string() + ".hsvadjust-XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) throw Failure(kFailed, path + ": cannot write: " + ErrnoText());
    SetPendingTemporaryFile(temporary.c_str());
    // Always throws, so the code after a call to it can count on success. It closes fd, so it may
    // be used only while fd is still open. Its argument is evaluated first, before close and
    // unlink can change errno.
    auto discard = [&](const std::string& why) {
        close(fd);
        unlink(temporary.c_str());
        SetPendingTemporaryFile(nullptr);
        throw Failure(kFailed, path + ": cannot write: " + why);
    };

    // A replaced file keeps its permissions; a new one gets the usual ones.
    struct stat existing {};
    mode_t mode;
    if (stat(path.c_str(), &existing) == 0) {
        // The mask keeps the permission, set-ID and sticky bits and drops the file type.
        mode = existing.st_mode & 07777;
    } else {
        // The umask can be read only by setting it, so it is put back at once. A mask of 022 gives
        // 0666 & ~022 = 0644; without this the file would keep mkstemp's 0600.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) discard(ErrnoText());
    try {
        WriteAllTo(fd, bytes);
    } catch (const std::system_error& e) {
        discard(std::strerror(e.code().value()));
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (fsync(fd) != 0) discard(ErrnoText());
    // A late write error may surface only here. The descriptor must not be closed a second time,
    // so discard is not used from here on.
    if (close(fd) != 0) {
        unlink(temporary.c_str());
        SetPendingTemporaryFile(nullptr);
        throw Failure(kFailed, path + ": cannot write: " + ErrnoText());
    }
    // Last point at which an interrupt leaves the target untouched.
    if (Interrupted()) {
        unlink(temporary.c_str());
        SetPendingTemporaryFile(nullptr);
        throw Failure(kInterrupted, "");
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Taken before unlink, which may change errno.
        const std::string why = ErrnoText();
        unlink(temporary.c_str());
        SetPendingTemporaryFile(nullptr);
        throw Failure(kFailed, path + ": cannot write: " + why);
    }
    // After the rename the temporary name no longer exists, so nothing is left to clean up.
    SetPendingTemporaryFile(nullptr);
}

}  // namespace hsvadjust
