/*
 * Adds EXIF and GPS directories to a finished TIFF and keeps a MakerNote's inner offsets right
 * when the note lands at another place. AddExifToTiff has libtiff append the directories and
 * relink the first one, closes it, then patches the values libtiff could not store exactly through
 * the same descriptor; on failure it puts back the header and the old length. MoveTiffMakerNote
 * does the offset repair alone, on a file that already holds the note, and ReadTiffMakerNote
 * fetches a note with its offset and byte order. The overloads on a string run the descriptor
 * versions on a file in memory.
 */
#include "codec/tiff/tiff_exif.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "codec/common/file_at.h"
#include "codec/input_bytes.h"
#include "codec/tiff/tiff_open.h"

namespace hsvadjust {

namespace {

// The first directory's texts an EXIF block may describe the picture with; where the
// page has its own, the page's stays.
constexpr std::uint16_t kDescriptiveTags[] = {TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,
                                              TIFFTAG_MODEL,        TIFFTAG_SOFTWARE,         TIFFTAG_DATETIME,
                                              TIFFTAG_ARTIST,       TIFFTAG_HOSTCOMPUTER,     TIFFTAG_COPYRIGHT};

// The types whose values libtiff's setters take as float or double; Pack and SetOne branch on it.
bool IsReal(TIFFDataType type) {
    return type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT || type == TIFF_DOUBLE;
}

// Has to hold before a double is cast to the field's integer type, since a cast out of range is
// undefined in C++. For TIFF_SHORT 65535 passes, while 65536, -1 and 2.5 do not.
bool FitsInteger(double v, TIFFDataType type) {
    if (!std::isfinite(v) || v != std::floor(v)) return false;
    switch (type) {
        case TIFF_BYTE:
        case TIFF_UNDEFINED:
            return v >= 0 && v <= 255;
        case TIFF_SBYTE:
            return v >= -128 && v <= 127;
        case TIFF_SHORT:
            return v >= 0 && v <= 65535;
        case TIFF_SSHORT:
            return v >= -32768 && v <= 32767;
        case TIFF_LONG:
        case TIFF_IFD:
            return v >= 0 && v <= 4294967295.0;
        case TIFF_SLONG:
            return v >= -2147483648.0 && v <= 2147483647.0;
        default:
            // 64-bit fields hold offsets, not picture facts.
            return false;
    }
}

// The entry's values as libtiff's setter takes an array of them for `field` (its own
// element size: a rational is a float or a double by field); empty when they do not fit.
std::vector<unsigned char> Pack(const TIFFField* field, const std::vector<double>& values) {
    // The field's own type decides, not the entry's: a LONG entry of 3000 goes into a SHORT field,
    // one of 70000 makes the whole entry fail.
    const TIFFDataType type = TIFFFieldDataType(field);
    const int size = TIFFFieldSetGetSize(field);
    std::vector<unsigned char> out(values.size() * static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        unsigned char* at = out.data() + i * static_cast<std::size_t>(size);
        const auto store = [at](auto x) { std::memcpy(at, &x, sizeof x); };
        if (IsReal(type)) {
            // One value that does not fit empties the result, so an entry is never set in part.
            if (!std::isfinite(v) || (type == TIFF_RATIONAL && v < 0)) return {};
            if (size == 4) {
                store(static_cast<float>(v));
            } else if (size == 8) {
                store(v);
            } else {
                return {};
            }
            continue;
        }
        if (!FitsInteger(v, type)) return {};
        // Going through int64 to the unsigned type of the same width keeps the bits of a negative
        // number: -2 in a signed 16-bit field is stored as 0xFFFE.
        const auto n = static_cast<std::int64_t>(v);
        if (size == 1) {
            store(static_cast<std::uint8_t>(n));
        } else if (size == 2) {
            store(static_cast<std::uint16_t>(n));
        } else if (size == 4) {
            store(static_cast<std::uint32_t>(n));
        } else {
            return {};
        }
    }
    return out;
}

// One value, passed as libtiff's setter reads a field of one: promoted to int or double.
int SetOne(TIFF* tiff, const TIFFField* field, std::uint16_t tag, double v) {
    // TIFFSetField is variadic and reads its argument by the field's type, so the type passed here
    // has to match; a float field, too, reads a double.
    const TIFFDataType type = TIFFFieldDataType(field);
    if (IsReal(type)) return TIFFSetField(tiff, tag, v);
    if (type == TIFF_SBYTE || type == TIFF_SSHORT || type == TIFF_SLONG)
        return TIFFSetField(tiff, tag, static_cast<int>(v));
    return TIFFSetField(tiff, tag, static_cast<std::uint32_t>(v));
}

// Sets `entry` on the current directory in the form its field in libtiff's table has;
// false when libtiff has no such field or the values cannot take its form.
bool SetEntry(TIFF* tiff, const TiffExifEntry& entry) {
    // Looks the tag up in the fields of the current directory, so the EXIF or GPS directory has to
    // be current when its entries are set.
    const TIFFField* field = TIFFFindField(tiff, entry.tag, TIFF_ANY);
    if (field == nullptr || TIFFFieldIsAnonymous(field) != 0) return false;
    const bool passCount = TIFFFieldPassCount(field) != 0;
    // Text goes only into text fields and numbers only into the others; nothing is converted
    // between the two.
    if ((TIFFFieldDataType(field) == TIFF_ASCII) != (entry.type == TIFF_ASCII)) return false;
    if (entry.type == TIFF_ASCII) {
        const char* text = entry.bytes.c_str();
        // The count passed with a text includes its closing NUL.
        return (passCount ? TIFFSetField(tiff, entry.tag, static_cast<std::uint32_t>(entry.bytes.size() + 1), text)
                          : TIFFSetField(tiff, entry.tag, text)) == 1;
    }
    std::vector<double> values = entry.numbers;
    // Entries of this type carry their data in bytes, not in numbers. Widening each byte to a
    // double lets Pack handle them like the rest; the cast through unsigned char keeps 0xFF at 255
    // instead of -1.
    if (entry.type == TIFF_UNDEFINED) {
        values.resize(entry.bytes.size());
        std::transform(entry.bytes.begin(), entry.bytes.end(), values.begin(),
                       [](char c) { return static_cast<double>(static_cast<unsigned char>(c)); });
    }
    const std::vector<unsigned char> packed = Pack(field, values);
    // Empty either because a value did not fit or because the entry holds none.
    if (packed.empty()) return false;
    const std::size_t count = values.size();
    if (passCount) {
        // A field whose count is 16 bits wide cannot be told of more than 65535 values.
        if (TIFFFieldSetGetCountSize(field) == 2 && count > 65535) return false;
        return TIFFSetField(tiff, entry.tag, static_cast<std::uint32_t>(count), packed.data()) == 1;
    }
    // Without a count in the call libtiff reads as many values as the field is defined with, so
    // the entry must bring exactly that many: three for a GPS latitude. Every other field here
    // takes one value, passed directly and not as an array.
    const int fixed = TIFFFieldWriteCount(field);
    if (fixed > 1) return count == static_cast<std::size_t>(fixed) && TIFFSetField(tiff, entry.tag, packed.data()) == 1;
    return count == 1 && SetOne(tiff, field, entry.tag, values[0]) == 1;
}

// An unsigned integer of `bytes` bytes in the file's byte order.
std::uint64_t Get(const char* at, int bytes, bool bigEndian) {
    // The bytes 01 2C give 0x012C = 300 in big-endian order and 0x2C01 = 11265 in little-endian.
    // The cast to unsigned char stops bytes from 0x80 up from spreading their sign over the higher
    // bits.
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(at[i])} << 8 * (bigEndian ? bytes - 1 - i : i);
    return v;
}

// The reverse of Get for four bytes; signed values pass through as their bit pattern.
void Put(char* at, std::uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> 8 * (bigEndian ? 3 - i : i));
}

[[noreturn]] void FailErrno() { throw std::runtime_error(std::strerror(errno)); }

// Takes the note by value because its offsets are rewritten in place, while the caller's entry
// keeps the original bytes. Nothing is written when the note has no offsets to move. The byte
// order is the note's own, which may differ from the file's.
void MoveMakerNote(int fd, std::uint64_t to, std::string note, std::int64_t from, bool bigEndian) {
    if (!MoveMakerNoteOffsets(note, from, to, bigEndian)) return;
    if (!WriteAllAt(fd, note.data(), note.size(), static_cast<off_t>(to))) FailErrno();
}

// What libtiff could not write as the block had it, put back in the directory at
// `offset`: its rationals, which libtiff took mostly as floats (1/200 came back
// 5368709/1073741824), and the MakerNote's offsets. `header` is the file's first bytes.
void PutBackValues(int fd, const char* header, std::uint64_t offset, const std::vector<TiffExifEntry>& entries,
                   const TiffExif& exif) {
    // AppendDirectory gives 0 when it wrote no directory.
    if (offset == 0) return;
    const bool bigEndian = header[0] == 'M';
    // Version 43 marks a BigTIFF, with an 8-byte entry count, 20-byte entries and 8-byte counts
    // and offsets; a classic TIFF has 2, 12 and 4.
    const bool big = Get(header + 2, 2, bigEndian) == 43;
    const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, wordBytes = big ? 8 : 4;
    char head[8];
    if (!ReadAllAt(fd, head, static_cast<std::size_t>(countBytes), static_cast<off_t>(offset))) FailErrno();
    std::string directory(Get(head, countBytes, bigEndian) * static_cast<std::uint64_t>(entryBytes), '\0');
    // File position of the first entry; values stored inside an entry are located from it.
    const off_t first = static_cast<off_t>(offset) + countBytes;
    if (!ReadAllAt(fd, directory.data(), directory.size(), first)) FailErrno();
    for (std::size_t at = 0; at < directory.size(); at += static_cast<std::size_t>(entryBytes)) {
        const char* field = directory.data() + at;
        const auto tag = Get(field, 2, bigEndian), type = Get(field + 2, 2, bigEndian);
        const std::uint64_t count = Get(field + 4, wordBytes, bigEndian);
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const TiffExifEntry& e) { return e.tag == tag; });
        // A field that libtiff wrote with another type than the block had is left as libtiff wrote
        // it.
        if (entry == entries.end() || entry->type != type) continue;
        // Right only for the types patched below: one byte for each UNDEFINED value, eight for
        // each rational. Other types drop out before the result is used.
        const std::uint64_t bytes = count * (type == TIFF_UNDEFINED ? 1 : 8);
        // Values that fit the entry's value field stand in the entry itself, larger ones at the
        // offset it holds. A single rational takes 8 bytes: in a classic TIFF (8 > 4) it lies
        // elsewhere, in a BigTIFF (8 <= 8) in the entry.
        const off_t where = bytes <= static_cast<std::uint64_t>(wordBytes)
                                ? first + static_cast<off_t>(at) + 4 + wordBytes
                                : static_cast<off_t>(Get(field + 4 + wordBytes, wordBytes, bigEndian));
        if (tag == EXIFTAG_MAKERNOTE && type == TIFF_UNDEFINED && count == entry->bytes.size()) {
            MoveMakerNote(fd, static_cast<std::uint64_t>(where), entry->bytes, exif.makerNoteOffset,
                          exif.makerNoteBigEndian);
            continue;
        }
        // With equal counts the new values cover exactly the bytes libtiff wrote, so neighbouring
        // data stays untouched.
        if ((type != TIFF_RATIONAL && type != TIFF_SRATIONAL) || entry->rationals.size() != count) continue;
        std::string values(count * 8, '\0');
        for (std::size_t i = 0; i < count; ++i) {
            // Numerator first, then denominator, four bytes each, so 1/200 is stored as 1 and 200
            // again.
            Put(values.data() + 8 * i, entry->rationals[i].first, bigEndian);
            Put(values.data() + 8 * i + 4, entry->rationals[i].second, bigEndian);
        }
        if (!WriteAllAt(fd, values.data(), values.size(), where)) FailErrno();
    }
}

// Prefers libtiff's own message; lastError comes by reference through the callers, so it is read
// as it stands at the moment of failure.
[[noreturn]] void Fail(const std::string& lastError, const char* what) {
    throw std::runtime_error(lastError.empty() ? std::string(what) : lastError);
}

// A directory of `entries`, made current by `create`, appended to the file; its offset,
// or 0 when libtiff could take none of them.
std::uint64_t AppendDirectory(TIFF* tiff, int (*create)(TIFF*), const std::vector<TiffExifEntry>& entries,
                              const std::string& lastError, std::size_t& leftOut) {
    if (entries.empty()) return 0;
    // libtiff 4.5.0 makes the new directory over the current one without freeing it.
    TIFFFreeDirectory(tiff);
    // Unlike most libtiff calls, the functions that create a directory return 0 on success.
    if (create(tiff) != 0) Fail(lastError, "libtiff cannot make an EXIF directory");
    bool any = false;
    for (const TiffExifEntry& entry : entries) {
        const bool set = SetEntry(tiff, entry);
        any = any || set;
        if (!set) ++leftOut;
    }
    // The new directory exists only in memory so far, so returning here leaves no empty one in the
    // file.
    if (!any) return 0;
    std::uint64_t offset = 0;
    if (TIFFWriteCustomDirectory(tiff, &offset) != 1) Fail(lastError, "libtiff cannot write an EXIF directory");
    return offset;
}

// File offsets of the two new directories; 0 stands for one that was not written.
struct Offsets {
    std::uint64_t exif = 0, gps = 0;
};

// Counts in `leftOut` the entries it could not write.
Offsets AddDirectories(TIFF* tiff, const TiffExif& exif, const std::string& lastError, std::size_t& leftOut) {
    // The two directories are written first because the first directory has to point at their
    // offsets. Creating them displaced it as libtiff's current directory, so it is read again
    // before its tags are set.
    const std::uint64_t exifOffset = AppendDirectory(tiff, TIFFCreateEXIFDirectory, exif.exif, lastError, leftOut);
    const std::uint64_t gpsOffset = AppendDirectory(tiff, TIFFCreateGPSDirectory, exif.gps, lastError, leftOut);
    if (TIFFSetDirectory(tiff, 0) != 1) Fail(lastError, "libtiff cannot read the first directory again");
    bool changed = false;
    if (exifOffset != 0) changed = TIFFSetField(tiff, TIFFTAG_EXIFIFD, exifOffset) == 1;
    // The call stands before the || so that it runs even when the EXIF pointer has already set
    // changed.
    if (gpsOffset != 0) changed = TIFFSetField(tiff, TIFFTAG_GPSIFD, gpsOffset) == 1 || changed;
    for (const TiffExifEntry& entry : exif.image) {
        // Only the listed texts are carried into the first directory; everything else counts as
        // left out, which makes a wholeOnly call fail.
        if (std::find(std::begin(kDescriptiveTags), std::end(kDescriptiveTags), entry.tag) == std::end(kDescriptiveTags) ||
            entry.type != TIFF_ASCII) {
            ++leftOut;
            continue;
        }
        const char* own = nullptr;
        // The page's own text wins, and the entry it replaces is not counted as left out.
        if (TIFFGetField(tiff, entry.tag, &own) == 1 && own != nullptr) continue;
        const bool set = SetEntry(tiff, entry);
        changed = changed || set;
        if (!set) ++leftOut;
    }
    // Appended whole and linked in the old one's place; its strips are not moved.
    if (changed && TIFFRewriteDirectory(tiff) != 1) Fail(lastError, "libtiff cannot write the first directory");
    return {exifOffset, gpsOffset};
}

}  // namespace

// A maker's directory that finds its values by offsets from the start of the TIFF
// structure moves with the note: at the note's start (Canon's, Nintendo's kind) or after
// a header of the maker's (Sony's, Panasonic's, Olympus's first kind). It is known by
// every value outside its entries lying inside the note at such an offset. A MakerNote
// of another kind (offsets from itself) is left as it is.
bool MoveMakerNoteOffsets(std::string& note, std::int64_t from, std::uint64_t to, bool bigEndian) {
    // Bytes per value, indexed by TIFF type number 0 to 13: type 3 (SHORT) takes 2, type 5
    // (RATIONAL) 8.
    static constexpr std::uint64_t kTypeSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    static constexpr std::size_t kHeaders[] = {0, 8, 12};
    // The offsets inside the note are 32 bits wide, so the note has to end within 4 GiB at its new
    // place.
    if (from < 0 || to + note.size() > UINT32_MAX) return false;
    const auto start = static_cast<std::uint64_t>(from);
    if (to == start) return false;
    // Reads the note as a directory starting at `ifd` and returns the positions of the value
    // fields that hold offsets. A single entry that does not fit, by its type or by where its
    // value lies, gives an empty list: bytes that merely resemble a directory must not be
    // rewritten.
    const auto links = [&](std::size_t ifd) {
        std::vector<std::size_t> found;
        if (note.size() < ifd + 2) return found;
        const std::uint64_t count = Get(note.data() + ifd, 2, bigEndian);
        if (count == 0 || ifd + 2 + 12 * count > note.size()) return found;
        for (std::size_t at = ifd + 2; at < ifd + 2 + 12 * count; at += 12) {
            const std::uint64_t type = Get(note.data() + at + 2, 2, bigEndian);
            if (type == 0 || type > 13) return std::vector<std::size_t>{};
            const std::uint64_t bytes = Get(note.data() + at + 4, 4, bigEndian) * kTypeSizes[type];
            // Values of up to four bytes stand in the entry itself and hold no offset.
            if (bytes <= 4) continue;
            const std::uint64_t value = Get(note.data() + at + 8, 4, bigEndian);
            // The value must start behind the entries and end inside the note. For a 100-byte note
            // once at 1000, with two entries and no header, the entries end at 2 + 24 = 26: an
            // offset of 1040 for 8 bytes passes (1040 >= 1026, 40 + 8 <= 100), one of 1095 does
            // not. The first test also keeps value - start from wrapping below 0.
            if (value < start + ifd + 2 + 12 * count || value - start + bytes > note.size())
                return std::vector<std::size_t>{};
            found.push_back(at + 8);
        }
        return found;
    };
    // The first header length that yields offsets is taken. An offset of 1040 in a note that moves
    // from 1000 to 5000 becomes 1040 - 1000 + 5000 = 5040.
    for (const std::size_t header : kHeaders) {
        const std::vector<std::size_t> found = links(header);
        if (found.empty()) continue;
        for (const std::size_t at : found)
            Put(note.data() + at, static_cast<std::uint32_t>(Get(note.data() + at, 4, bigEndian) - start + to),
                bigEndian);
        return true;
    }
    return false;
}

// Returns an empty string on success, also when there is nothing to add, and otherwise the reason.
// With wholeOnly, an entry that was not taken or could not be written makes the call fail, and the
// file goes back to its earlier state.
std::string AddExifToTiff(int fd, const TiffExif& exif, bool wholeOnly) {
    if (exif.empty()) return "";
    if (wholeOnly && exif.notTaken > 0) return kExifNotWhole;
    // A failure halfway leaves the file as it was: the header is all the rewrite changes
    // in place, and the rest is appended.
    struct stat before {};
    // Sixteen bytes cover the header of a BigTIFF; a classic one has eight. They hold the offset
    // of the first directory, so writing them back links the old directory again.
    char header[16];
    if (fstat(fd, &before) != 0 || !ReadAllAt(fd, header, sizeof header, 0)) return std::strerror(errno);
    std::string lastError;
    try {
        std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(OpenTiffOn(fd, "r+", &lastError), TIFFClose);
        std::size_t leftOut = 0;
        const Offsets offsets = AddDirectories(tiff.get(), exif, lastError, leftOut);
        if (wholeOnly && leftOut > 0) throw std::runtime_error(kExifNotWhole);
        // TIFFClose returns nothing, so the message is cleared first: whatever stands there
        // afterwards came from closing.
        lastError.clear();
        // Released so that the handle is not closed twice, and closed before the patches so that
        // libtiff has nothing left to write over them. The descriptor itself stays in use.
        TIFFClose(tiff.release());
        if (!lastError.empty()) throw std::runtime_error(lastError);
        PutBackValues(fd, header, offsets.exif, exif.exif, exif);
        PutBackValues(fd, header, offsets.gps, exif.gps, exif);
        return "";
    } catch (const std::exception& e) {
        // The handle, if still open, was closed as the try block unwound, so libtiff writes
        // nothing after this restore.
        if (!WriteAllAt(fd, header, sizeof header, 0) || ftruncate(fd, before.st_size) != 0)
            return std::string(e.what()) + "; " + std::strerror(errno);
        return e.what();
    }
}

std::string AddExifToTiff(std::string& file, const TiffExif& exif, bool wholeOnly) {
    if (exif.empty()) return "";
    if (wholeOnly && exif.notTaken > 0) return kExifNotWhole;
    // libtiff seeks back and forth: the bytes go through a file in memory.
    const int fd = memfd_create("hsvadjust-exif", MFD_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    std::string why;
    if (!WriteAllAt(fd, file.data(), file.size(), 0)) why = std::strerror(errno);
    if (why.empty()) why = AddExifToTiff(fd, exif, wholeOnly);
    struct stat after {};
    if (why.empty() && fstat(fd, &after) == 0) {
        std::string changed(static_cast<std::size_t>(after.st_size), '\0');
        if (ReadAllAt(fd, changed.data(), changed.size(), 0)) {
            // The caller's bytes are replaced only once the changed file has been read back whole.
            file = std::move(changed);
        } else {
            why = std::strerror(errno);
        }
    }
    close(fd);
    return why;
}

namespace {

// The value of the single-valued SHORT or LONG entry `tag` of the classic directory at
// `ifd`, or 0.
std::uint64_t DirectoryValue(int fd, std::uint64_t ifd, std::uint16_t tag, bool bigEndian,
                             std::uint64_t* count = nullptr) {
    // A directory offset of 0 gives 0, so a lookup in an EXIF directory that was not found simply
    // finds nothing. `count` is set only when the tag is there; callers start it at 0.
    char head[2];
    if (ifd == 0 || !ReadAllAt(fd, head, 2, static_cast<off_t>(ifd))) return 0;
    std::string entries(12 * Get(head, 2, bigEndian), '\0');
    if (!ReadAllAt(fd, entries.data(), entries.size(), static_cast<off_t>(ifd + 2))) return 0;
    for (std::size_t at = 0; at < entries.size(); at += 12) {
        if (Get(entries.data() + at, 2, bigEndian) != tag) continue;
        const std::uint64_t type = Get(entries.data() + at + 2, 2, bigEndian);
        if (count != nullptr) *count = Get(entries.data() + at + 4, 4, bigEndian);
        // A SHORT fills the first two bytes of the four-byte field: 5 in big-endian order is 00 05
        // 00 00, which read as four bytes would be 327680. For a MakerNote of more than four bytes
        // the field holds its offset.
        return type == TIFF_SHORT ? Get(entries.data() + at + 8, 2, bigEndian) : Get(entries.data() + at + 8, 4, bigEndian);
    }
    return 0;
}

}  // namespace

// Returns a message only when writing the moved note fails. An empty string also stands for a file
// with nothing to move, such as a BigTIFF or one without the note.
std::string MoveTiffMakerNote(int fd, const TiffExif& exif) {
    const auto note = std::find_if(exif.exif.begin(), exif.exif.end(), [](const TiffExifEntry& e) {
        return e.tag == EXIFTAG_MAKERNOTE && e.type == TIFF_UNDEFINED;
    });
    char header[8];
    if (note == exif.exif.end() || exif.makerNoteOffset < 0 || !ReadAllAt(fd, header, sizeof header, 0)) return "";
    const bool bigEndian = header[0] == 'M';
    if (Get(header + 2, 2, bigEndian) != 42) return "";
    const std::uint64_t exifIfd = DirectoryValue(fd, Get(header + 4, 4, bigEndian), TIFFTAG_EXIFIFD, bigEndian);
    std::uint64_t count = 0;
    const std::uint64_t at = DirectoryValue(fd, exifIfd, EXIFTAG_MAKERNOTE, bigEndian, &count);
    // Up to four bytes would stand in the entry itself, and `at` would then be data and no offset.
    if (count != note->bytes.size() || count <= 4) return "";
    std::string bytes(note->bytes.size(), '\0');
    // The note is moved only while the file still holds the block's exact bytes. After a move they
    // differ, so a second call does not shift the offsets again.
    if (!ReadAllAt(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) || bytes != note->bytes) return "";
    try {
        MoveMakerNote(fd, at, note->bytes, exif.makerNoteOffset, exif.makerNoteBigEndian);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string MoveTiffMakerNote(std::string& file, const TiffExif& exif) {
    const int fd = memfd_create("hsvadjust-exif", MFD_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    std::string why;
    if (!WriteAllAt(fd, file.data(), file.size(), 0)) why = std::strerror(errno);
    if (why.empty()) why = MoveTiffMakerNote(fd, exif);
    // The move overwrites bytes in place and the length stays the same, so the string's own buffer
    // takes the result.
    if (why.empty() && !ReadAllAt(fd, file.data(), file.size(), 0)) why = std::strerror(errno);
    close(fd);
    return why;
}

std::optional<TiffFileMakerNote> ReadTiffMakerNote(const InputBytes& file, std::size_t maxBytes) {
    char header[8];
    if (!file.Read(0, header, sizeof header) || (header[0] != 'I' && header[0] != 'M') || header[1] != header[0])
        return std::nullopt;
    const bool bigEndian = header[0] == 'M';
    if (Get(header + 2, 2, bigEndian) != 42) return std::nullopt;
    // The entry `tag` of the directory at `ifd`: its type, count and value (or offset).
    const auto entry = [&](std::uint64_t ifd, std::uint16_t tag) -> std::optional<std::array<std::uint64_t, 3>> {
        char head[2];
        if (ifd == 0 || !file.Read(ifd, head, 2)) return std::nullopt;
        // The count is 16 bits wide, which bounds this buffer at 12 * 65535 = 786420 bytes
        // whatever the file claims.
        std::string entries(12 * Get(head, 2, bigEndian), '\0');
        if (!file.Read(ifd + 2, entries.data(), entries.size())) return std::nullopt;
        for (std::size_t at = 0; at < entries.size(); at += 12) {
            if (Get(entries.data() + at, 2, bigEndian) != tag) continue;
            return std::array<std::uint64_t, 3>{Get(entries.data() + at + 2, 2, bigEndian),
                                                Get(entries.data() + at + 4, 4, bigEndian),
                                                Get(entries.data() + at + 8, 4, bigEndian)};
        }
        return std::nullopt;
    };
    const auto exifIfd = entry(Get(header + 4, 4, bigEndian), TIFFTAG_EXIFIFD);
    // The pointer has to be a single LONG or IFD value; only then are the four bytes of its value
    // field the directory's offset.
    if (!exifIfd || (*exifIfd)[1] != 1 || ((*exifIfd)[0] != TIFF_LONG && (*exifIfd)[0] != TIFF_IFD))
        return std::nullopt;
    const auto note = entry((*exifIfd)[2], EXIFTAG_MAKERNOTE);
    // maxBytes is checked before the string for the note is allocated, since the count comes
    // straight from the file.
    if (!note || (*note)[0] != TIFF_UNDEFINED || (*note)[1] <= 4 || (*note)[1] > maxBytes) return std::nullopt;
    // The offset is kept with the bytes because offsets inside the note may count from the start
    // of the TIFF; moving the note later needs to know where it stood.
    TiffFileMakerNote out{(*note)[2], std::string((*note)[1], '\0'), bigEndian};
    if (!file.Read(out.offset, out.bytes.data(), out.bytes.size())) return std::nullopt;
    return out;
}

}  // namespace hsvadjust
