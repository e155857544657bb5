// EXIF written into a finished TIFF file with libtiff, without rewriting its pixels: the
// Exif and GPS directories appended, then the first directory appended again with their
// links and the descriptive texts it lacked, and the header pointed at it. The strips
// and every later page stay where they are, so memory stays flat whatever the file's size.
//
// The entries come parsed (metadata/exiv2_metadata.cpp reads the block); an entry libtiff has no
// field for, or whose values its field cannot take, is left out. Only the first page
// gets EXIF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hsvadjust {

class InputBytes;

// One entry as the EXIF block held it: its tag, its TIFF type and its values.
struct TiffExifEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;       // TIFF field type: 2 ASCII, 7 UNDEFINED, ...
    std::string bytes;            // ASCII (without its NUL) and UNDEFINED
    std::vector<double> numbers;  // every other type; a rational as its quotient
    // RATIONAL and SRATIONAL as numerator and denominator, bit for bit: libtiff takes
    // most as floats, and they are put back in the file as they were.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rationals;
};

struct TiffExif {
    std::vector<TiffExifEntry> image;  // the first directory's descriptive texts
    std::vector<TiffExifEntry> exif;   // the Exif directory, MakerNote included
    std::vector<TiffExifEntry> gps;    // the GPS directory
    // Where the MakerNote stood in the block's TIFF structure, and its byte order, for a
    // MakerNote whose values are found by offsets from there; -1: unknown.
    std::int64_t makerNoteOffset = -1;
    bool makerNoteBigEndian = false;
    // Entries of the block that none of these directories holds (the interoperability
    // directory's, types of Exiv2's own).
    std::size_t notTaken = 0;
    bool empty() const { return image.empty() && exif.empty() && gps.empty(); }
};

// What AddExifToTiff returns, with `wholeOnly`, for a block it cannot write every entry of.
inline constexpr char kExifNotWhole[] = "libtiff has no field for some of its entries";

// Adds `exif` to the TIFF file open read-write at `fd` (which stays the caller's). Returns
// "" or the reason it could not; the file is then as it was. With `wholeOnly`, a block
// of an entry that would be left out is not written (kExifNotWhole): the caller has a
// writer that keeps everything, at a cost.
std::string AddExifToTiff(int fd, const TiffExif& exif, bool wholeOnly = false);
// The same for a whole file in memory (one written to standard output).
std::string AddExifToTiff(std::string& file, const TiffExif& exif, bool wholeOnly = false);

// After another writer (Exiv2) put `exif`'s MakerNote into the classic TIFF at `fd` as
// bytes, somewhere else: the note found through the file's own directories and, where
// it is the same bytes, its offsets from the TIFF header moved to its new place (as
// AddExifToTiff does). Returns "" or the reason it could not.
std::string MoveTiffMakerNote(int fd, const TiffExif& exif);
std::string MoveTiffMakerNote(std::string& file, const TiffExif& exif);

// A MakerNote that lay at `from` bytes from the start of its TIFF structure, given the
// offsets it needs at `to`: moved where its directory counts from the structure's start,
// which it shows by its values. False (the note as it was) for any other kind of note.
bool MoveMakerNoteOffsets(std::string& note, std::int64_t from, std::uint64_t to, bool bigEndian);

// The MakerNote of the classic TIFF file `file` (its first directory's Exif directory):
// where it lies from the file's start, and its bytes (at most `maxBytes`); nullopt when
// there is none or it does not lie inside the file.
struct TiffFileMakerNote {
    std::uint64_t offset = 0;
    std::string bytes;
    bool bigEndian = false;
};
std::optional<TiffFileMakerNote> ReadTiffMakerNote(const InputBytes& file, std::size_t maxBytes);

}  // namespace hsvadjust
