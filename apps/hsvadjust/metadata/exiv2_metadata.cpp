#include "metadata/exiv2_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cctype>
#include <functional>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

// Exiv2 0.27 hands its images out as std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
#include <libheif/heif.h>

#include "codec/common/exif.h"
#include "codec/common/file_at.h"
#include "codec/common/heif_exif.h"
#include "codec/common/top_boxes.h"
#include "codec/input_bytes.h"
#include "codec/jp2k/jp2_exif.h"
#include "codec/jpeg/jpeg_segments.h"
#include "codec/jpeg/jpeg_xmp.h"
#include "codec/jxl/jxl_boxes.h"
#include "codec/png/png_text.h"
#include "codec/tiff/tiff_exif.h"
#include "codec/webp/webp_exif.h"
#include "formats/vips_modules.h"
#include "metadata/metadata.h"

namespace hsvadjust {

namespace {

using vips::VImage;

constexpr char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kPhotoshopHeader[] = "Photoshop 3.0";  // with its NUL
// What an APP1 segment holds.
constexpr std::size_t kMaxJpegExif = 65533;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using ExivImage = Exiv2::Image::AutoPtr;
#pragma GCC diagnostic pop

// The tags of a TIFF's first directory that describe its pixels' coding, not the
// picture: they are the output's saver's to write, and would lie about any other file.
bool IsImageStructureTag(const Exiv2::Exifdatum& datum) {
    const std::string group = datum.groupName();
    // Further directories: a TIFF's pages, its sub-images and its thumbnail.
    if (group != "Image" && (group.rfind("Image", 0) == 0 || group.rfind("SubImage", 0) == 0 ||
                             group.rfind("Thumbnail", 0) == 0 || group.rfind("SubThumb", 0) == 0))
        return true;
    if (group != "Image") return false;
    static constexpr std::uint16_t kStructure[] = {
        0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109, 0x010a, 0x0111,
        0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011c, 0x0122, 0x0123, 0x0124, 0x0125, 0x0140, 0x0142,
        0x0143, 0x0144, 0x0145, 0x014a, 0x0152, 0x0153, 0x0154, 0x0155, 0x015b, 0x0201, 0x0202, 0x0211,
        0x0212, 0x0213, 0x0214,
        // The blocks that have fields of their own: XMP, IPTC, Photoshop's resources, ICC.
        0x02bc, 0x83bb, 0x8649, 0x8773};
    return std::find(std::begin(kStructure), std::end(kStructure), datum.tag()) != std::end(kStructure);
}

// What the saver of a TIFF writes from the image itself.
bool IsWrittenBySaver(const Exiv2::Exifdatum& datum) {
    return datum.groupName() == "Image" &&
           (datum.tag() == 0x0112 || datum.tag() == 0x011a || datum.tag() == 0x011b || datum.tag() == 0x0128);
}

std::string ToString(const Exiv2::DataBuf& buffer) {
    return buffer.size_ > 0 ? std::string(reinterpret_cast<const char*>(buffer.pData_), buffer.size_) : std::string();
}

void SetBlob(VImage& image, const char* name, const std::string& bytes) {
    vips_image_set_blob_copy(image.get_image(), name, bytes.data(), bytes.size());
}

std::string BlobString(const VImage& image, const char* name) {
    const std::vector<std::uint8_t> bytes = BlobBytes(image, name);
    return std::string(bytes.begin(), bytes.end());
}

// The image's EXIF block as Exiv2's entries; empty when there is none or it cannot be parsed.
Exiv2::ExifData DecodeExif(const std::string& block) {
    Exiv2::ExifData data;
    std::size_t at = block.compare(0, 6, std::string(kExifHeader, 6)) == 0 ? 6 : 0;
    if (block.size() <= at) return data;
    try {
        Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(block.data() + at),
                                  static_cast<std::uint32_t>(block.size() - at));
    } catch (const Exiv2::AnyError&) {
        data.clear();
    }
    return data;
}

// The entries as an EXIF block ("Exif\0\0" and the TIFF structure), or "".
std::string EncodeExif(const Exiv2::ExifData& data, Exiv2::ByteOrder order) {
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, nullptr, 0, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, data);
    if (blob.empty()) return "";
    return std::string(kExifHeader, 6) + std::string(blob.begin(), blob.end());
}

// IIM records from Photoshop's resource block (as JPEG's APP13 holds it), or "".
std::string IimFromPhotoshop(const std::string& block) {
    std::size_t at = 0;
    if (block.compare(0, sizeof kPhotoshopHeader, std::string(kPhotoshopHeader, sizeof kPhotoshopHeader)) == 0)
        at = sizeof kPhotoshopHeader;
    const auto* data = reinterpret_cast<const Exiv2::byte*>(block.data() + at);
    const Exiv2::byte* record = nullptr;
    std::uint32_t header = 0, size = 0;
    if (Exiv2::Photoshop::locateIptcIrb(data, static_cast<long>(block.size() - at), &record, &header, &size) != 0)
        return "";
    return std::string(reinterpret_cast<const char*>(record + header), size);
}

bool IsPhotoshopBlock(const std::string& block) {
    return block.compare(0, sizeof kPhotoshopHeader, std::string(kPhotoshopHeader, sizeof kPhotoshopHeader)) == 0 ||
           block.compare(0, 4, "8BIM") == 0;
}

// XMP's packet with its extended part's properties joined in, and the note that there
// is an extended part dropped; the packet unchanged when either cannot be parsed.
std::string JoinExtendedXmp(const std::string& packet, const std::string& extended) {
    try {
        Exiv2::XmpData main, more;
        if (Exiv2::XmpParser::decode(main, packet) != 0 || Exiv2::XmpParser::decode(more, extended) != 0) return packet;
        for (const auto& datum : more) main.add(datum);
        const auto note = main.findKey(Exiv2::XmpKey("Xmp.xmpNote.HasExtendedXMP"));
        if (note != main.end()) main.erase(note);
        std::string joined;
        if (Exiv2::XmpParser::encode(joined, main, Exiv2::XmpParser::useCompactFormat) != 0) return packet;
        return joined;
    } catch (const Exiv2::AnyError&) {
        return packet;
    }
}

// The GUID of a packet's extended part, from xmpNote:HasExtendedXMP, or "".
std::string ExtendedXmpGuid(const std::string& packet) {
    for (const char* name : {"xmpNote:HasExtendedXMP=\"", "xmpNote:HasExtendedXMP='", "<xmpNote:HasExtendedXMP>"}) {
        const std::size_t at = packet.find(name);
        if (at == std::string::npos) continue;
        const std::string guid = packet.substr(at + std::strlen(name), 32);
        if (guid.size() == 32 && std::all_of(guid.begin(), guid.end(), [](char c) { return std::isxdigit(c) != 0; }))
            return guid;
    }
    return "";
}

// A HEIF's XMP: its primary image's "mime" item of type application/rdf+xml, or "".
std::string ReadHeifXmp(const std::string& path, const std::vector<std::uint8_t>* memory) {
    const std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    if (!context) return "";
    const heif_error read = memory != nullptr
                                ? heif_context_read_from_memory_without_copy(context.get(), memory->data(),
                                                                             memory->size(), nullptr)
                                : heif_context_read_from_file(context.get(), path.c_str(), nullptr);
    if (read.code != heif_error_Ok) return "";
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw).code != heif_error_Ok) return "";
    const std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw, heif_image_handle_release);
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle.get(), "mime");
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
    heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "mime", ids.data(), count);
    for (const heif_item_id id : ids) {
        const char* type = heif_image_handle_get_metadata_content_type(handle.get(), id);
        if (type == nullptr || std::string(type) != "application/rdf+xml") continue;
        std::string xmp(heif_image_handle_get_metadata_size(handle.get(), id), '\0');
        if (heif_image_handle_get_metadata(handle.get(), id, xmp.data()).code == heif_error_Ok) return xmp;
    }
    return "";
}

// libvips keeps the text of a PNG's "Raw profile type ..." chunk as a comment; once its
// block is in the block's own field, the text would carry a second, stale copy.
void DropRawProfileText(VImage& image, const char* kind) {
    std::vector<std::string> names;
    struct Search {
        std::string key;
        std::vector<std::string>* names;
    } search{std::string("Raw profile type ") + kind, &names};
    vips_image_map(
        image.get_image(),
        [](VipsImage*, const char* name, GValue*, void* a) -> void* {
            auto* s = static_cast<Search*>(a);
            if (PngTextKey(name) == s->key) s->names->push_back(name);
            return nullptr;
        },
        &search);
    for (const auto& name : names) image.remove(name.c_str());
}

// A PNG's texts read again from the file: libvips' loader turns Latin-1 into a
// placeholder and reads no raw profile but as text. The blocks of "Raw profile type
// iptc/xmp/icc" go to their own fields where the loader found none (EXIF's is Exiv2's,
// below); every other text stays a text, in UTF-8 as libvips holds its fields.
void ReadPngTextFields(VImage& image, const InputBytes& bytes) {
    const std::vector<PngText> texts = ReadPngTexts(bytes);
    std::vector<std::string> old;
    vips_image_map(
        image.get_image(),
        [](VipsImage*, const char* name, GValue*, void* a) -> void* {
            if (!PngTextKey(name).empty()) static_cast<std::vector<std::string>*>(a)->push_back(name);
            return nullptr;
        },
        &old);
    for (const auto& name : old) image.remove(name.c_str());
    int n = 0;
    for (const auto& [keyword, text] : texts) {
        const std::string kind = RawProfileKind(keyword);
        const char* field = kind == "iptc" ? VIPS_META_IPTC_NAME
                            : kind == "xmp" ? VIPS_META_XMP_NAME
                            : kind == "icc" || kind == "icm" ? VIPS_META_ICC_NAME
                                                             : nullptr;
        if (keyword == "XML:com.adobe.xmp") field = VIPS_META_XMP_NAME;
        // A second copy of an EXIF block the loader read would go stale.
        if ((kind == "exif" || kind == "app1") && image.get_typeof(VIPS_META_EXIF_NAME) != 0) continue;
        // ImageMagick's copy of a JPEG's EXIF segment, taken as its bytes (Exiv2 would make
        // the block anew, moving a MakerNote it does not know). Its orientation is the
        // picture's, as an eXIf chunk's is.
        if (kind == "exif" || kind == "app1") {
            const std::optional<std::string> block = DecodeRawProfile(text);
            const std::vector<std::uint8_t> exif = block ? std::vector<std::uint8_t>(block->begin(), block->end())
                                                         : std::vector<std::uint8_t>();
            if (IsTiffStructured(exif)) {
                vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
                const std::optional<int> orientation = ExifOrientation(exif);
                if (image.get_typeof(VIPS_META_ORIENTATION) == 0 && orientation && *orientation >= 1 &&
                    *orientation <= 8)
                    image.set(VIPS_META_ORIENTATION, *orientation);
                continue;
            }
        }
        if (field != nullptr) {
            const std::optional<std::string> block = keyword == "XML:com.adobe.xmp" ? text : DecodeRawProfile(text);
            if (block && !block->empty()) {
                if (image.get_typeof(field) == 0) SetBlob(image, field, *block);
                continue;
            }
        }
        const std::string name = "png-comment-" + std::to_string(n++) + "-" + keyword;
        vips_image_set_string(image.get_image(), name.c_str(), text.c_str());
    }
}

// The block in a JPEG XL's "Exif" box (after the offset of its TIFF header) or a JP2's
// EXIF uuid box; empty when there is none. A compressed ("brob") box is left to Exiv2.
std::vector<std::uint8_t> BoxExif(Format format, const InputBytes& bytes) {
    constexpr std::uint64_t kMaxExif = std::uint64_t{64} << 20;
    const std::optional<std::string> payload =
        format == Format::kJxl ? ReadTopLevelBox(bytes, "Exif", "", kMaxExif)
                               : ReadTopLevelBox(bytes, "uuid", "JpgTiffExif->JP2", kMaxExif);
    if (!payload) return {};
    std::size_t at = 0;
    if (format == Format::kJxl) {
        if (payload->size() < 4) return {};
        const std::uint64_t offset = static_cast<std::uint64_t>(static_cast<std::uint8_t>((*payload)[0])) << 24 |
                                     static_cast<std::uint64_t>(static_cast<std::uint8_t>((*payload)[1])) << 16 |
                                     static_cast<std::uint64_t>(static_cast<std::uint8_t>((*payload)[2])) << 8 |
                                     static_cast<std::uint8_t>((*payload)[3]);
        if (offset > payload->size() - 4) return {};
        at = 4 + static_cast<std::size_t>(offset);
    }
    return std::vector<std::uint8_t>(payload->begin() + static_cast<std::ptrdiff_t>(at), payload->end());
}

bool ReadsWithExiv2(Format format) {
    switch (format) {
        case Format::kJpeg:
        case Format::kPng:
        case Format::kTiff:
        case Format::kJxl:
        case Format::kJp2k:
        case Format::kHeif:
        case Format::kAvif:
            return true;
        default:
            return false;
    }
}

// Whether Exiv2's guess of the file's type is a reader for what the loader found: Exiv2
// guesses by its own signatures, and took a damaged JPEG XL codestream with "ftyp" at its
// fifth byte for a QuickTime video, whose reader allocated 2 GiB for a 157-byte file.
bool Exiv2ReadsAs(Format format, int type) {
    switch (format) {
        case Format::kJpeg:
            return type == Exiv2::ImageType::jpeg;
        case Format::kPng:
            return type == Exiv2::ImageType::png;
        case Format::kTiff:
            return type == Exiv2::ImageType::tiff || type == Exiv2::ImageType::cr2 ||
                   type == Exiv2::ImageType::orf || type == Exiv2::ImageType::rw2;
        case Format::kJp2k:
            return type == Exiv2::ImageType::jp2;
        case Format::kJxl:
        case Format::kHeif:
        case Format::kAvif:
            return type == Exiv2::ImageType::bmff;
        default:
            return false;
    }
}

// The file opened by Exiv2, or null where Exiv2 would read it as another kind of file.
ExivImage OpenExiv2(const std::string& path, const std::vector<std::uint8_t>* memory, Format format) {
    if (memory != nullptr) {
        const auto* data = memory->data();
        const auto size = static_cast<long>(memory->size());
        if (!Exiv2ReadsAs(format, Exiv2::ImageFactory::getType(data, size))) return ExivImage();
        return Exiv2::ImageFactory::open(data, size);
    }
    if (!Exiv2ReadsAs(format, Exiv2::ImageFactory::getType(path))) return ExivImage();
    return Exiv2::ImageFactory::open(path);
}

// The EXIF, XMP and IPTC of `image` set on the Exiv2 image `out` where its own saver left
// them out; false when there was nothing to add.
bool AddBlocks(Exiv2::Image& out, const VImage& image, Format format) {
    bool changed = false;
    const Exiv2::ExifData exif = DecodeExif(BlobString(image, VIPS_META_EXIF_NAME));
    if (!exif.empty()) {
        Exiv2::ExifData& target = out.exifData();
        for (const auto& datum : exif) {
            if (IsImageStructureTag(datum) || IsWrittenBySaver(datum)) continue;
            target[datum.key()] = datum.value();
            changed = true;
        }
    }
    if (format == Format::kJp2k) {
        const std::string xmp = BlobString(image, VIPS_META_XMP_NAME);
        if (!xmp.empty() && out.xmpPacket().empty()) {
            out.setXmpPacket(xmp);
            changed = true;
        }
        const std::string iptc = BlobString(image, VIPS_META_IPTC_NAME);
        const std::string iim = IsPhotoshopBlock(iptc) ? IimFromPhotoshop(iptc) : iptc;
        Exiv2::IptcData records;
        if (!iim.empty() && out.iptcData().empty() &&
            Exiv2::IptcParser::decode(records, reinterpret_cast<const Exiv2::byte*>(iim.data()),
                                      static_cast<std::uint32_t>(iim.size())) == 0) {
            out.setIptcData(records);
            changed = true;
        }
        const std::string icc = BlobString(image, VIPS_META_ICC_NAME);
        if (!icc.empty() && !out.iccProfileDefined()) {
            Exiv2::DataBuf profile(reinterpret_cast<const Exiv2::byte*>(icc.data()), static_cast<long>(icc.size()));
            out.setIccProfile(profile);
            changed = true;
        }
    }
    // The saver's XMP as it wrote it, not as Exiv2 would serialise it again.
    out.writeXmpFromPacket(true);
    return changed;
}

// The offset and length (of the payload after "Exif\0\0") of a JPEG's EXIF APP1 segment,
// from its first bytes; nullopt when it has none.
std::optional<std::pair<std::size_t, std::size_t>> FindJpegExif(const std::string& head) {
    std::optional<std::pair<std::size_t, std::size_t>> found;
    const InputBytes bytes = InputBytes::Memory(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    ForEachJpegSegment(bytes, 1000, [&](const JpegSegment& s) {
        if (s.marker == 0xe1 && s.size >= 6 && head.compare(s.at, 6, std::string(kExifHeader, 6)) == 0)
            found = std::make_pair(static_cast<std::size_t>(s.at) + 6, s.size - 6);
        return !found;
    });
    return found;
}

// A picture turned upright: sizes that described it unturned now have their sides
// exchanged. Sizes that disagreed with the input already are the input's to keep.
void TurnExifSizes(std::vector<std::uint8_t>& exif, const VImage& image) {
    const auto width = static_cast<std::uint32_t>(image.width()), height = static_cast<std::uint32_t>(image.height());
    if (width != height && ExifPixelDimensions(exif) == std::pair{height, width})
        SetExifPixelDimensions(exif, width, height);
}

// The EXIF block a JPEG output gets ("Exif\0\0" and the TIFF structure): the image's own
// bytes, only what the output makes untrue changed in place (orientation, the pixel
// dimensions of a turned picture, the thumbnail, which `thumbnail` makes of the adjusted picture at a given
// quality). A maker's note found by offsets then finds its data, as it did in the input.
// The block the saver wrote (`written`, its TIFF structure) is the base only where the
// image's has no orientation entry to set and the saver had to add one. nullopt: nothing
// to write.
std::optional<std::string> JpegExifFor(const VImage& image, const std::string& written,
                                       const std::function<std::string(int width, int height, int quality)>& thumbnail) {
    std::vector<std::uint8_t> exif = BlobBytes(image, VIPS_META_EXIF_NAME);
    if (!IsTiffStructured(exif)) return std::nullopt;
    // PNG and HEIF hold the block from its TIFF header on.
    if (ExifTiffOffset(exif) == 0) exif.insert(exif.begin(), kExifHeader, kExifHeader + 6);
    if (!SetExifOrientation(exif, Orientation(image))) {
        exif.assign(kExifHeader, kExifHeader + 6);
        exif.insert(exif.end(), written.begin(), written.end());
        if (!IsTiffStructured(exif)) return std::nullopt;
    }
    TurnExifSizes(exif, image);
    if (const std::optional<ExifThumbnailPlace> place = FindExifThumbnail(exif)) {
        int width = 0, height = 0;
        try {
            // A thumbnail that is no JPEG may be for a module's loader.
            if (!StartsAsJpeg(exif.data() + place->at, place->length)) LoadVipsModules();
            const VImage old = VImage::new_from_buffer(exif.data() + place->at, place->length, "");
            width = old.width();
            height = old.height();
        } catch (const vips::VError&) {
            vips_error_clear();
        }
        // A quality that keeps the block within its segment; none rather than the old colours.
        bool replaced = false;
        for (const int quality : {85, 70, 50, 30, 15}) {
            const std::string jpeg = width > 0 && height > 0 ? thumbnail(width, height, quality) : std::string();
            if (jpeg.empty() || (replaced = ReplaceExifThumbnail(exif, jpeg, kMaxJpegExif))) break;
        }
        if (!replaced) RemoveExifThumbnail(exif);
    }
    if (exif.size() > kMaxJpegExif) return std::nullopt;
    return std::string(exif.begin(), exif.end());
}

// `file` (a JPEG, or its first bytes) with the EXIF segment whose payload after
// "Exif\0\0" is at `where` holding `exif` instead, its length field set anew.
void SpliceJpegExif(std::string& file, std::pair<std::size_t, std::size_t> where, const std::string& exif) {
    const std::size_t length = exif.size() + 2;
    file.replace(where.first - 6, where.second + 6, exif);
    file[where.first - 8] = static_cast<char>(length >> 8);
    file[where.first - 7] = static_cast<char>(length & 0xff);
}

// The adjusted picture as a JPEG thumbnail of `width` x `height`, in its stored
// orientation as the main picture is; `shrink` reads the written output at that size
// (libvips' thumbnail, which decodes a JPEG shrunk on loading). "" when it cannot.
std::string Thumbnail(const std::function<VImage(int, vips::VOption*)>& shrink, int width, int height, int quality) {
    try {
        VImage small = shrink(width, VImage::option()
                                         ->set("height", height)
                                         ->set("size", VIPS_SIZE_FORCE)
                                         ->set("no_rotate", true));
        VipsBlob* blob = small.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true));
        std::size_t size = 0;
        const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
        std::string bytes(data, size);
        vips_area_unref(VIPS_AREA(blob));
        return bytes;
    } catch (const vips::VError&) {
        vips_error_clear();
        return "";
    }
}

// The links to the Exif, GPS and interoperability directories: the writer makes its own.
bool IsDirectoryLink(const Exiv2::Exifdatum& datum) {
    return datum.tag() == 0x8769 || datum.tag() == 0x8825 || datum.tag() == 0xa005;
}

// An entry's type and values as a TIFF directory holds them; type 0 for a type of
// Exiv2's own, which no TIFF field has.
TiffExifEntry TiffEntryOf(const Exiv2::Exifdatum& datum) {
    TiffExifEntry entry;
    const Exiv2::TypeId type = datum.typeId();
    if (type < Exiv2::unsignedByte || type > Exiv2::tiffDouble) return entry;
    entry.tag = datum.tag();
    entry.type = static_cast<std::uint16_t>(type);
    if (type == Exiv2::asciiString) {
        const std::string text = datum.toString();
        entry.bytes = text.substr(0, text.find('\0'));
    } else if (type == Exiv2::undefined) {
        entry.bytes.resize(static_cast<std::size_t>(datum.size()));
        datum.copy(reinterpret_cast<Exiv2::byte*>(entry.bytes.data()), Exiv2::littleEndian);
    } else if (const auto* rationals = dynamic_cast<const Exiv2::URationalValue*>(&datum.value())) {
        // Unsigned, whole: Exiv2's toRational would turn numerators past 2^31 negative.
        for (const auto& [numerator, denominator] : rationals->value_) {
            entry.numbers.push_back(denominator == 0 ? std::nan("") : static_cast<double>(numerator) / denominator);
            entry.rationals.emplace_back(numerator, denominator);
        }
    } else {
        for (long i = 0; i < datum.count(); ++i) {
            if (type == Exiv2::signedRational) {
                const Exiv2::Rational r = datum.toRational(i);
                entry.numbers.push_back(r.second == 0 ? std::nan("") : static_cast<double>(r.first) / r.second);
                entry.rationals.emplace_back(static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second));
            } else if (type == Exiv2::tiffFloat || type == Exiv2::tiffDouble) {
                entry.numbers.push_back(datum.value().toFloat(i));
            } else {
                entry.numbers.push_back(static_cast<double>(datum.toLong(i)));
            }
        }
    }
    return entry;
}


std::string Warning(const char* what, const std::string& why, const char* done = "kept") {
    return std::string("its ") + what + " could not be " + done + " (" + why + ")";
}

// The top-level property an entry belongs to: "Xmp.dc.title" of "Xmp.dc.title[1]" and
// of "Xmp.iptcExt.LocationShown[1]/Iptc4xmpExt:City".
std::string TopProperty(const std::string& key) {
    const std::size_t cut = key.find_first_of("[/", 4);
    return cut == std::string::npos ? key : key.substr(0, cut);
}

}  // namespace

std::optional<XmpLessGainMap> XmpWithoutGainMap(const std::string& packet) {
    static const char* const kGainMapNamespaces[] = {"http://ns.adobe.com/hdr-gain-map/1.0/",
                                                     "http://ns.apple.com/HDRGainMap/1.0/",
                                                     "http://ns.apple.com/pixeldatainfo/1.0/"};
    static const std::string kContainer = "http://ns.google.com/photos/1.0/container/";
    const auto named = [&](const std::string& uri) { return packet.find(uri) != std::string::npos; };
    const bool mentionsGainMap = std::any_of(std::begin(kGainMapNamespaces), std::end(kGainMapNamespaces), named);
    if (!mentionsGainMap && !named(kContainer)) return std::nullopt;
    // What cannot be parsed cannot be cut: the whole packet goes rather than a false description.
    const XmpLessGainMap unparsed{"", mentionsGainMap ? "HDR gain map" : "pictures after its primary"};
    try {
        Exiv2::XmpData data;
        if (Exiv2::XmpParser::decode(data, packet) != 0) return unparsed;
        const auto uriOf = [](const Exiv2::Xmpdatum& datum) {
            try {
                return Exiv2::XmpProperties::ns(datum.groupName());
            } catch (const Exiv2::AnyError&) {
                return std::string();
            }
        };
        const auto isGainMap = [&](const Exiv2::Xmpdatum& datum) {
            const std::string uri = uriOf(datum);
            return std::any_of(std::begin(kGainMapNamespaces), std::end(kGainMapNamespaces),
                               [&](const char* ns) { return uri == ns; });
        };
        const auto inDirectory = [&](const Exiv2::Xmpdatum& datum) {
            return uriOf(datum) == kContainer && datum.tagName().rfind("Directory", 0) == 0;
        };
        // A directory is kept only when it names the primary alone: with the others gone
        // it would name pictures the output does not hold.
        bool namesOthers = false;
        for (const auto& datum : data) {
            const std::string& tag = datum.tagName();
            const std::size_t semantic = tag.rfind(":Semantic");
            if (inDirectory(datum) && semantic != std::string::npos && semantic + 9 == tag.size() &&
                datum.toString() != "Primary")
                namesOthers = true;
        }
        bool gainMap = false, dropped = false;
        for (auto it = data.begin(); it != data.end();) {
            const bool gain = isGainMap(*it);
            if (gain || (namesOthers && inDirectory(*it))) {
                gainMap = gainMap || gain;
                dropped = true;
                it = data.erase(it);
            } else {
                ++it;
            }
        }
        if (!dropped) return std::nullopt;
        const std::string what = gainMap ? "HDR gain map" : "pictures after its primary";
        if (data.empty()) return XmpLessGainMap{"", what};
        std::string out;
        if (Exiv2::XmpParser::encode(out, data, Exiv2::XmpParser::useCompactFormat) != 0) return unparsed;
        return XmpLessGainMap{out, what};
    } catch (const Exiv2::AnyError&) {
        return unparsed;
    }
}

JpegXmp XmpForJpeg(const std::string& packet) {
    // The segment less "http://ns.adobe.com/xap/1.0/\0", and room for the GUID's note.
    constexpr std::size_t kMainRoom = 65504 - 200;
    if (packet.size() <= kMainRoom) return {packet, "", ""};
    try {
        Exiv2::XmpData all;
        if (Exiv2::XmpParser::decode(all, packet) != 0) return {packet, "", ""};
        std::vector<std::pair<std::size_t, std::string>> sizes;
        for (const auto& datum : all) {
            const std::string top = TopProperty(datum.key());
            auto it = std::find_if(sizes.begin(), sizes.end(), [&](const auto& s) { return s.second == top; });
            if (it == sizes.end()) it = sizes.insert(sizes.end(), {0, top});
            it->first += datum.key().size() + datum.size() + datum.toString().size();
        }
        std::sort(sizes.begin(), sizes.end(), std::greater<>());
        Exiv2::XmpData main = all, extended;
        const auto encode = [](const Exiv2::XmpData& data, std::uint16_t options) {
            std::string out;
            if (Exiv2::XmpParser::encode(out, data, options) != 0) throw Exiv2::Error(Exiv2::kerErrorMessage, "XMP");
            return out;
        };
        std::string mainPacket = encode(main, Exiv2::XmpParser::useCompactFormat);
        // The largest properties go first, until the rest fits.
        for (const auto& [size, top] : sizes) {
            if (mainPacket.size() <= kMainRoom) break;
            for (auto it = main.begin(); it != main.end();) {
                if (TopProperty(it->key()) == top) {
                    extended.add(*it);
                    it = main.erase(it);
                } else {
                    ++it;
                }
            }
            mainPacket = encode(main, Exiv2::XmpParser::useCompactFormat);
        }
        if (mainPacket.size() > kMainRoom || extended.empty()) return {packet, "", ""};
        const std::string rest =
            encode(extended, Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitPacketWrapper);
        gchar* md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(rest.data()),
                                                 rest.size());
        std::string guid(md5);
        g_free(md5);
        for (auto& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        main["Xmp.xmpNote.HasExtendedXMP"] = guid;
        return {encode(main, Exiv2::XmpParser::useCompactFormat), rest, guid};
    } catch (const Exiv2::AnyError&) {
        return {packet, "", ""};
    }
}

void StartExiv2() {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    // A batch reads several files' XMP at once, on its threads: Adobe's toolkit takes a
    // lock of its caller's.
    static std::recursive_mutex xmpLock;
    Exiv2::XmpParser::initialize(
        [](void* data, bool lock) {
            auto* m = static_cast<std::recursive_mutex*>(data);
            if (lock) {
                m->lock();
            } else {
                m->unlock();
            }
        },
        &xmpLock);
    // The namespaces a packet brought are Exiv2's until the toolkit stops.
    std::atexit([] { Exiv2::XmpParser::terminate(); });
    Exiv2::enableBMFF(true);
}

// Exiv2 writes a MakerNote of a maker it does not know as bytes, elsewhere in the block it
// makes: a TIFF's note then finds its values again at the offsets it had in the file.
static std::string WithTiffMakerNoteMoved(std::string block, const InputBytes& file) {
    const std::optional<TiffFileMakerNote> old = ReadTiffMakerNote(file, block.size());
    if (!old) return block;
    const std::vector<std::uint8_t> made(block.begin(), block.end());
    const std::optional<ExifMakerNotePlace> now = FindExifMakerNote(made);
    const std::size_t tiff = ExifTiffOffset(made);
    if (!now || block.compare(tiff + now->offset, old->bytes.size(), old->bytes) != 0) return block;
    const auto from = static_cast<std::int64_t>(old->offset);
    std::string note = old->bytes;
    if (MoveMakerNoteOffsets(note, from, now->offset, old->bigEndian) ||
        MoveMakerNoteOffsets(note, from, now->offset, !old->bigEndian))
        block.replace(tiff + now->offset, note.size(), note);
    return block;
}

std::string CompleteMetadata(VImage& image, Format format, const std::string& path,
                             const std::vector<std::uint8_t>* memory, const InputBytes& bytes) {
    if (!ReadsWithExiv2(format)) return "";
    if (format == Format::kPng) ReadPngTextFields(image, bytes);
    const bool hasExif = image.get_typeof(VIPS_META_EXIF_NAME) != 0;
    const bool hasXmp = image.get_typeof(VIPS_META_XMP_NAME) != 0;
    const bool hasIptc = image.get_typeof(VIPS_META_IPTC_NAME) != 0;
    const bool hasIcc = image.get_typeof(VIPS_META_ICC_NAME) != 0;
    // The HEIF reader of this Exiv2 finds neither the XMP nor, in many files, the EXIF;
    // libvips reads the EXIF and the profile, libheif the XMP.
    if (format == Format::kHeif || format == Format::kAvif) {
        if (hasXmp) return "";
        const std::string xmp = ReadHeifXmp(path, memory);
        if (!xmp.empty()) SetBlob(image, VIPS_META_XMP_NAME, xmp);
        return "";
    }
    // What the JPEG loader misses is only the extended XMP.
    if (format == Format::kJpeg) {
        const std::string packet = BlobString(image, VIPS_META_XMP_NAME);
        const std::string guid = ExtendedXmpGuid(packet);
        if (guid.empty()) return "";
        const std::optional<std::string> extended = ReadJpegExtendedXmp(bytes, guid);
        if (!extended) return "its extended XMP is incomplete; only the main XMP packet is kept";
        SetBlob(image, VIPS_META_XMP_NAME, JoinExtendedXmp(packet, *extended));
        return "";
    }
    // The EXIF box of JPEG XL and JP2 taken as its bytes: Exiv2 would make the block anew
    // from the entries it parsed, moving a MakerNote it does not know.
    bool exifRead = hasExif;
    if (!hasExif && (format == Format::kJxl || format == Format::kJp2k)) {
        const std::vector<std::uint8_t> block = BoxExif(format, bytes);
        if (IsTiffStructured(block)) {
            vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, block.data(), block.size());
            exifRead = true;
        }
    }
    if (exifRead && hasXmp && hasIptc && hasIcc) return "";
    try {
        ExivImage file = OpenExiv2(path, memory, format);
        if (file.get() == nullptr) return "";
        file->readMetadata();
        if (!exifRead && !file->exifData().empty()) {
            Exiv2::ExifData exif;
            for (const auto& datum : file->exifData())
                if (!IsImageStructureTag(datum)) exif.add(datum);
            std::string block = exif.empty() ? "" : EncodeExif(exif, file->byteOrder());
            if (format == Format::kTiff && !block.empty()) block = WithTiffMakerNoteMoved(std::move(block), bytes);
            if (!block.empty()) {
                SetBlob(image, VIPS_META_EXIF_NAME, block);
                DropRawProfileText(image, "exif");
                DropRawProfileText(image, "APP1");
                // A TIFF's own orientation tag is the loader's already, and JPEG XL's
                // decoder turns the picture by its header.
                const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
                if (format == Format::kPng && image.get_typeof(VIPS_META_ORIENTATION) == 0 &&
                    orientation != exif.end() && orientation->count() > 0) {
                    const long value = orientation->toLong();
                    if (value >= 1 && value <= 8) image.set(VIPS_META_ORIENTATION, static_cast<int>(value));
                }
            }
        }
        if (!hasXmp && !file->xmpPacket().empty()) {
            SetBlob(image, VIPS_META_XMP_NAME, file->xmpPacket());
            DropRawProfileText(image, "xmp");
        }
        if (!hasIptc && !file->iptcData().empty()) {
            const std::string iim = ToString(Exiv2::IptcParser::encode(file->iptcData()));
            if (!iim.empty()) {
                SetBlob(image, VIPS_META_IPTC_NAME, iim);
                DropRawProfileText(image, "iptc");
            }
        }
        if (!hasIcc && file->iccProfileDefined()) SetBlob(image, VIPS_META_ICC_NAME, ToString(*file->iccProfile()));
    } catch (const Exiv2::AnyError& e) {
        // A file cut short is the decoder's to judge (--fail-on); only a block that does
        // not parse is said.
        const int code = e.code();
        // A kind this Exiv2 does not read (BigTIFF) is the same by name and in memory.
        if (code == Exiv2::kerFailedToReadImageData || code == Exiv2::kerInputDataReadFailed ||
            code == Exiv2::kerDataSourceOpenFailed || code == Exiv2::kerFileContainsUnknownImageType ||
            code == Exiv2::kerMemoryContainsUnknownImageType)
            return "";
        return Warning("metadata", e.what(), "read");
    } catch (const std::exception& e) {
        return Warning("metadata", e.what(), "read");
    }
    return "";
}

void ConvertIptcFor(VImage& image, Format format) {
    // A camera's IPTC copy in EXIF's IFD0 is where a TIFF keeps IPTC: the entry the TIFF's
    // saver writes from the IPTC field, which is all it keeps of that tag.
    if (format == Format::kTiff && image.get_typeof(VIPS_META_IPTC_NAME) == 0) {
        const std::string copy = ExifIfd0Bytes(BlobBytes(image, VIPS_META_EXIF_NAME), 0x83bb);
        if (!copy.empty()) {
            image = image.copy();
            SetBlob(image, VIPS_META_IPTC_NAME, copy);
        }
    }
    const std::string iptc = BlobString(image, VIPS_META_IPTC_NAME);
    if (iptc.empty()) return;
    try {
        if ((format == Format::kTiff || format == Format::kPng) && IsPhotoshopBlock(iptc)) {
            const std::string iim = IimFromPhotoshop(iptc);
            if (iim.empty()) {
                image.remove(VIPS_META_IPTC_NAME);
            } else {
                SetBlob(image, VIPS_META_IPTC_NAME, iim);
            }
        } else if (format == Format::kJpeg && !IsPhotoshopBlock(iptc)) {
            Exiv2::IptcData records;
            if (Exiv2::IptcParser::decode(records, reinterpret_cast<const Exiv2::byte*>(iptc.data()),
                                          static_cast<std::uint32_t>(iptc.size())) != 0 ||
                records.empty()) {
                image.remove(VIPS_META_IPTC_NAME);
                return;
            }
            const Exiv2::DataBuf resources = Exiv2::Photoshop::setIptcIrb(nullptr, 0, records);
            SetBlob(image, VIPS_META_IPTC_NAME,
                    std::string(kPhotoshopHeader, sizeof kPhotoshopHeader) + ToString(resources));
        }
    } catch (const Exiv2::AnyError&) {
        image.remove(VIPS_META_IPTC_NAME);
    }
}

void DropExifThumbnail(VImage& image) {
    // In place: the rest of the block keeps its bytes, and its maker's note its offsets.
    std::vector<std::uint8_t> exif = BlobBytes(image, VIPS_META_EXIF_NAME);
    if (!FindExifThumbnail(exif)) return;
    RemoveExifThumbnail(exif);
    vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
}

// The EXIF and XMP of `image` in JPEG XL boxes around the codestream at `file`. The
// orientation tag becomes the pixels' own (1: turned before the save), since readers
// obey the codestream's and a stale tag would turn the picture twice elsewhere. It is
// set in the image's own bytes, as for JPEG, so that a maker's note found by offsets
// still finds its data.
std::optional<std::string> JxlWithBlocks(const std::string& file, const VImage& image) {
    std::vector<std::uint8_t> exif = BlobBytes(image, VIPS_META_EXIF_NAME);
    std::string block;
    // A block without an orientation entry reads as upright, as the pixels now are.
    if (IsTiffStructured(exif)) {
        static_cast<void>(SetExifOrientation(exif, Orientation(image)));
        TurnExifSizes(exif, image);
        block.assign(exif.begin() + static_cast<std::ptrdiff_t>(ExifTiffOffset(exif)), exif.end());
    }
    return JxlWithMetadata(file, block, BlobString(image, VIPS_META_XMP_NAME));
}

// Writes `bytes` over the file from its start; false with errno set.
bool WriteAll(int fd, const std::string& bytes) { return WriteAllAt(fd, bytes.data(), bytes.size(), 0); }

// The whole file into `file`; false with errno set.
bool ReadWhole(int fd, std::string& file) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    file.resize(static_cast<std::size_t>(info.st_size));
    return ReadAllAt(fd, file.data(), file.size(), 0);
}

// libvips' HEIF saver writes the EXIF anew through libexif, which loses a MakerNote and
// the resolution's unit. The image's own block (its orientation and sizes made true,
// the thumbnail already gone) is appended to `file` instead and the EXIF item's extent
// pointed at it; every other byte stays. `patch` is set to where the extent's fields
// lie. False when the file has no EXIF item to point elsewhere, or the block is unusable.
bool HeifWithOwnExif(std::string& file, const VImage& image, std::pair<std::size_t, std::size_t>& patch) {
    std::vector<std::uint8_t> exif = BlobBytes(image, VIPS_META_EXIF_NAME);
    if (!IsTiffStructured(exif) || !SetExifOrientation(exif, Orientation(image))) return false;
    TurnExifSizes(exif, image);
    auto* data = reinterpret_cast<std::uint8_t*>(file.data());
    const std::optional<HeifExifExtent> extent = FindHeifExifExtent(data, file.size());
    if (!extent) return false;
    std::uint64_t offset = 0, length = 0;
    const std::string box = HeifExifBox(exif, file.size(), offset, length);
    if (!SetHeifExifExtent(data, *extent, offset, length)) return false;
    patch = {std::min(extent->offsetAt, extent->lengthAt),
             std::max(extent->offsetAt + extent->offsetSize, extent->lengthAt + extent->lengthSize)};
    file += box;
    return true;
}

// The HEIF at `path` with its own EXIF: the extent's fields written in place, the block
// appended.
std::string FixHeifExif(const std::string& path, const VImage& image) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Warning("EXIF", std::strerror(errno));
    std::string why, file;
    std::pair<std::size_t, std::size_t> patch;
    if (!ReadWhole(fd, file)) {
        why = Warning("EXIF", std::strerror(errno));
    } else {
        const std::size_t saved = file.size();
        if (HeifWithOwnExif(file, image, patch) &&
            (!WriteAllAt(fd, file.data() + saved, file.size() - saved, static_cast<off_t>(saved)) ||
             !WriteAllAt(fd, file.data() + patch.first, patch.second - patch.first, static_cast<off_t>(patch.first)))) {
            why = Warning("EXIF", std::strerror(errno));
            // The file as the saver made it.
            static_cast<void>(ftruncate(fd, static_cast<off_t>(saved)));
        }
    }
    close(fd);
    return why;
}

// The image's own EXIF bytes from the TIFF header on, as WebP's chunk and JP2's box hold
// them, with the orientation set and the sizes of a turned picture exchanged in place;
// nullopt when the block is no TIFF structure or has no orientation entry to set.
std::optional<std::string> OwnExifBlock(const VImage& image) {
    std::vector<std::uint8_t> exif = BlobBytes(image, VIPS_META_EXIF_NAME);
    if (!IsTiffStructured(exif) || !SetExifOrientation(exif, Orientation(image))) return std::nullopt;
    TurnExifSizes(exif, image);
    return std::string(exif.begin() + static_cast<std::ptrdiff_t>(ExifTiffOffset(exif)), exif.end());
}

// The EXIF chunk a WebP output gets (as exiftool and libwebp read it): OwnExifBlock;
// where the block has no entry to set, the saver's own (libexif added one) without the
// "Exif\0\0" it put in front. nullopt: nothing to write.
std::optional<std::string> WebpExifFor(const VImage& image, const std::string& written) {
    if (const std::optional<std::string> own = OwnExifBlock(image)) return own;
    if (!IsTiffStructured(BlobBytes(image, VIPS_META_EXIF_NAME))) return std::nullopt;
    const std::vector<std::uint8_t> saved(written.begin(), written.end());
    if (!IsTiffStructured(saved)) return std::nullopt;
    return written.substr(ExifTiffOffset(saved));
}

// `webp` with the EXIF chunk WebpExifFor makes in place of the saver's; false when
// there is nothing to change.
bool WebpWithOwnExif(std::string& webp, const VImage& image) {
    const std::optional<std::string> written = WebpExifData(webp);
    if (!written) return false;
    const std::optional<std::string> exif = WebpExifFor(image, *written);
    return exif && *exif != *written && ReplaceWebpExifChunk(webp, *exif);
}

// The WebP at `path` with its own EXIF: the changed bytes written where they are when
// the file keeps its length, else the file rewritten whole.
std::string FixWebpExif(const std::string& path, const VImage& image) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Warning("EXIF", std::strerror(errno));
    std::string why, file;
    if (!ReadWhole(fd, file)) {
        why = Warning("EXIF", std::strerror(errno));
    } else if (std::string fixed = file; WebpWithOwnExif(fixed, image)) {
        bool done;
        if (fixed.size() == file.size()) {
            const auto first = std::mismatch(file.begin(), file.end(), fixed.begin()).first - file.begin();
            const auto last = file.rend() - std::mismatch(file.rbegin(), file.rend(), fixed.rbegin()).first;
            done = WriteAllAt(fd, fixed.data() + first, static_cast<std::size_t>(last - first), static_cast<off_t>(first));
        } else {
            done = WriteAll(fd, fixed) && ftruncate(fd, static_cast<off_t>(fixed.size())) == 0;
        }
        if (!done) {
            why = Warning("EXIF", std::strerror(errno));
            // The file as the saver made it again.
            if (WriteAll(fd, file)) static_cast<void>(ftruncate(fd, static_cast<off_t>(file.size())));
        }
    }
    close(fd);
    return why;
}

// Exiv2 writes a JP2's EXIF anew from the entries it parsed (dropping those it counts as
// the file's own, moving a MakerNote it does not know): the box is given the image's own
// bytes instead, the file rewritten whole as Exiv2 just did.
std::string FixJp2Exif(const std::string& path, const VImage& image) {
    const std::optional<std::string> exif = OwnExifBlock(image);
    if (!exif) return "";
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Warning("EXIF", std::strerror(errno));
    std::string why, file;
    if (!ReadWhole(fd, file)) {
        why = Warning("EXIF", std::strerror(errno));
    } else if (std::string fixed = file; ReplaceJp2ExifBox(fixed, *exif) && fixed != file) {
        if (!WriteAll(fd, fixed) || ftruncate(fd, static_cast<off_t>(fixed.size())) != 0) {
            why = Warning("EXIF", std::strerror(errno));
            if (WriteAll(fd, file)) static_cast<void>(ftruncate(fd, static_cast<off_t>(file.size())));
        }
    }
    close(fd);
    return why;
}

// The file is rewritten whole: the boxes go before the codestream, which a compressed
// JPEG XL keeps small enough to hold twice.
std::string AddJxlBlocks(const std::string& path, const VImage& image) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Warning("metadata", std::strerror(errno));
    std::string why;
    std::string file;
    if (!ReadWhole(fd, file)) {
        why = Warning("metadata", std::strerror(errno));
    } else if (const auto with = JxlWithBlocks(file, image)) {
        if (!WriteAll(fd, *with)) {
            why = Warning("metadata", std::strerror(errno));
            // The file as the saver made it again, in the blocks it already had.
            if (WriteAll(fd, file)) static_cast<void>(ftruncate(fd, static_cast<off_t>(file.size())));
        }
    }
    close(fd);
    return why;
}

// The entries by the directory they belong in. The thumbnail's directory, the
// interoperability directory and the maker's entries Exiv2 parsed out of the MakerNote
// stay out: the MakerNote goes as the bytes it was.
TiffExif TiffExifOf(const VImage& image) {
    TiffExif out;
    // Where the note lay, from the block itself: Exiv2 says so only of the makers it knows.
    const std::vector<std::uint8_t> block = BlobBytes(image, VIPS_META_EXIF_NAME);
    if (const std::optional<ExifMakerNotePlace> note = FindExifMakerNote(block)) {
        out.makerNoteOffset = note->offset;
        out.makerNoteBigEndian = note->bigEndian;
    }
    for (const auto& datum : DecodeExif(std::string(block.begin(), block.end()))) {
        const std::string group = datum.groupName();
        std::vector<TiffExifEntry>* into = group == "Image"     ? &out.image
                                           : group == "Photo"   ? &out.exif
                                           : group == "GPSInfo" ? &out.gps
                                                                : nullptr;
        if (datum.key() == "Exif.MakerNote.ByteOrder") out.makerNoteBigEndian = datum.toString() == "MM";
        if (IsImageStructureTag(datum) || IsWrittenBySaver(datum) || IsDirectoryLink(datum)) continue;
        if (into == nullptr) {
            // The maker's entries travel in the MakerNote's bytes.
            if (group == "Iop") ++out.notTaken;
            continue;
        }
        TiffExifEntry entry = TiffEntryOf(datum);
        if (entry.type != 0) {
            into->push_back(std::move(entry));
        } else {
            ++out.notTaken;
        }
    }
    return out;
}

std::string AddExifToTiffAfterSave(int fd, const TiffExif& exif) {
    const std::string why = AddExifToTiff(fd, exif);
    return why.empty() ? "" : Warning("EXIF", why);
}

bool OnePage(const VImage& image) { return vips_image_get_page_height(image.get_image()) == image.height(); }

bool NeedsMetadataAfterSave(const VImage& image, Format format) {
    switch (format) {
        case Format::kTiff:
            // Of several pages, the first gets it.
            return image.get_typeof(VIPS_META_EXIF_NAME) != 0;
        case Format::kJp2k:
            return image.get_typeof(VIPS_META_EXIF_NAME) != 0 || image.get_typeof(VIPS_META_XMP_NAME) != 0 ||
                   image.get_typeof(VIPS_META_IPTC_NAME) != 0 || image.get_typeof(VIPS_META_ICC_NAME) != 0;
        case Format::kJpeg:
            // The saver's block is checked against the image's own.
            return IsTiffStructured(BlobBytes(image, VIPS_META_EXIF_NAME));
        case Format::kJxl:
            return image.get_typeof(VIPS_META_EXIF_NAME) != 0 || image.get_typeof(VIPS_META_XMP_NAME) != 0;
        case Format::kHeif:
        case Format::kAvif:
        case Format::kWebp:
            return IsTiffStructured(BlobBytes(image, VIPS_META_EXIF_NAME));
        default:
            return false;
    }
}

// The JPEG at `path` with the EXIF segment JpegExifFor makes: rewritten where it is when
// it keeps its length (the rest of the file stays as the writer made it), else the file
// rewritten whole.
std::string FixJpegExif(const std::string& path, const VImage& image) {
    std::string head(std::size_t{1} << 20, '\0');
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Warning("EXIF", std::strerror(errno));
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::string why;
    const auto where = FindJpegExif(head);
    const auto shrink = [&](int width, vips::VOption* o) { return VImage::thumbnail(path.c_str(), width, o); };
    const auto exif = where ? JpegExifFor(image, head.substr(where->first, where->second),
                                          [&](int w, int h, int q) { return Thumbnail(shrink, w, h, q); })
                            : std::nullopt;
    if (exif && exif->size() == where->second + 6) {
        if (head.compare(where->first - 6, exif->size(), *exif) != 0 &&
            !WriteAllAt(fd, exif->data(), exif->size(), static_cast<off_t>(where->first - 6)))
            why = Warning("EXIF", std::strerror(errno));
    } else if (exif) {
        std::string file;
        bool done = ReadWhole(fd, file);
        std::string spliced = file;
        if (done) {
            SpliceJpegExif(spliced, *where, *exif);
            done = WriteAll(fd, spliced) && ftruncate(fd, static_cast<off_t>(spliced.size())) == 0;
        }
        if (!done) {
            why = Warning("EXIF", std::strerror(errno));
            // The file as the saver made it again.
            if (!file.empty() && WriteAll(fd, file)) static_cast<void>(ftruncate(fd, static_cast<off_t>(file.size())));
        }
    }
    close(fd);
    return why;
}

std::string AddMetadataAfterSave(const std::string& path, const VImage& image, Format format) {
    try {
        if (format == Format::kJpeg) return FixJpegExif(path, image);
        if (format == Format::kJxl) return AddJxlBlocks(path, image);
        if (format == Format::kWebp) return FixWebpExif(path, image);
        if (format == Format::kHeif || format == Format::kAvif) return FixHeifExif(path, image);
        TiffExif tiffExif;
        if (format == Format::kTiff) {
            // libtiff appends the directories and leaves the pixels where they are; Exiv2,
            // which keeps the entries libtiff has no field for, rewrites the whole file in
            // memory, and is left the blocks that need it, in a TIFF of one page (of
            // several, it would keep the first alone).
            tiffExif = TiffExifOf(image);
            const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return Warning("EXIF", std::strerror(errno));
            const std::string why = AddExifToTiff(fd, tiffExif, OnePage(image));
            close(fd);
            if (why != kExifNotWhole) return why.empty() ? "" : Warning("EXIF", why);
        }
        // A bare JPEG 2000 codestream (.j2k) has no box to hold metadata.
        if (Exiv2::ImageFactory::getType(path) == Exiv2::ImageType::none) return "";
        ExivImage file = Exiv2::ImageFactory::open(path);
        if (file.get() == nullptr) return "";
        file->readMetadata();
        if (!AddBlocks(*file, image, format)) return "";
        file->writeMetadata();
        if (format == Format::kJp2k) return FixJp2Exif(path, image);
        if (format == Format::kTiff) {
            // Exiv2 moves a MakerNote of a maker it does not know as bytes.
            const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return Warning("MakerNote", std::strerror(errno));
            const std::string why = MoveTiffMakerNote(fd, tiffExif);
            close(fd);
            if (!why.empty()) return Warning("MakerNote", why);
        }
    } catch (const Exiv2::AnyError& e) {
        return Warning("metadata", e.what());
    } catch (const vips::VError& e) {
        vips_error_clear();
        return Warning("EXIF thumbnail", e.what());
    }
    return "";
}

std::string AddMetadataAfterSave(std::string& bytes, const VImage& image, Format format) {
    try {
        if (format == Format::kJpeg) {
            const auto where = FindJpegExif(bytes.substr(0, std::size_t{1} << 20));
            if (!where) return "";
            const auto shrink = [&](int width, vips::VOption* o) {
                const std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
                    vips_blob_copy(bytes.data(), bytes.size()), [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
                return VImage::thumbnail_buffer(blob.get(), width, o);
            };
            const auto exif = JpegExifFor(image, bytes.substr(where->first, where->second),
                                          [&](int w, int h, int q) { return Thumbnail(shrink, w, h, q); });
            if (exif) SpliceJpegExif(bytes, *where, *exif);
            return "";
        }
        if (format == Format::kJxl) {
            if (auto with = JxlWithBlocks(bytes, image)) bytes = std::move(*with);
            return "";
        }
        if (format == Format::kWebp) {
            static_cast<void>(WebpWithOwnExif(bytes, image));
            return "";
        }
        if (format == Format::kHeif || format == Format::kAvif) {
            std::pair<std::size_t, std::size_t> patch;
            static_cast<void>(HeifWithOwnExif(bytes, image, patch));
            return "";
        }
        TiffExif tiffExif;
        if (format == Format::kTiff) {
            tiffExif = TiffExifOf(image);
            const std::string why = AddExifToTiff(bytes, tiffExif, OnePage(image));
            if (why != kExifNotWhole) return why.empty() ? "" : Warning("EXIF", why);
        }
        const auto* data = reinterpret_cast<const Exiv2::byte*>(bytes.data());
        if (Exiv2::ImageFactory::getType(data, static_cast<long>(bytes.size())) == Exiv2::ImageType::none) return "";
        ExivImage file = Exiv2::ImageFactory::open(data, static_cast<long>(bytes.size()));
        if (file.get() == nullptr) return "";
        file->readMetadata();
        if (!AddBlocks(*file, image, format)) return "";
        file->writeMetadata();
        Exiv2::BasicIo& io = file->io();
        io.seek(0, Exiv2::BasicIo::beg);
        const Exiv2::DataBuf all = io.read(static_cast<long>(io.size()));
        bytes = ToString(all);
        if (format == Format::kJp2k) {
            if (const std::optional<std::string> exif = OwnExifBlock(image))
                static_cast<void>(ReplaceJp2ExifBox(bytes, *exif));
        }
        if (format == Format::kTiff) {
            if (const std::string why = MoveTiffMakerNote(bytes, tiffExif); !why.empty())
                return Warning("MakerNote", why);
        }
    } catch (const Exiv2::AnyError& e) {
        return Warning("metadata", e.what());
    } catch (const vips::VError& e) {
        vips_error_clear();
        return Warning("EXIF thumbnail", e.what());
    }
    return "";
}

}  // namespace hsvadjust
