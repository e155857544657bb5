/*
 * Reads and adjusts the metadata fields an image carries through the pipeline. The profile checks
 * and the IPTC padding take their bytes from one blob reader, where a missing field gives an empty
 * vector, so they need no test for absence. The IPTC functions write the field back, and the rest
 * only read.
 */
#include "metadata/metadata.h"

namespace hsvadjust {

using vips::VImage;

int Orientation(const VImage& image) {
    // The type is asked first because get_int throws on a missing field.
    return image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;
}

// Returns a copy, so the bytes stay valid after the image or its field changes.
std::vector<std::uint8_t> BlobBytes(const VImage& image, const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    if (image.get_typeof(name) == 0 || vips_image_get_blob(image.get_image(), name, &data, &length) != 0) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

bool HasProfile(const VImage& image) { return image.get_typeof(VIPS_META_ICC_NAME) != 0; }

bool HasRgbProfile(const VImage& image) {
    const std::vector<std::uint8_t> icc = BlobBytes(image, VIPS_META_ICC_NAME);
    // The profile header names its colour space at bytes 16 to 19.
    return icc.size() >= 20 && std::string(icc.begin() + 16, icc.begin() + 20) == "RGB ";
}

bool HasSrgbProfile(const VImage& image) {
    const std::vector<std::uint8_t> icc = BlobBytes(image, VIPS_META_ICC_NAME);
    return std::string(icc.begin(), icc.end()).find("sRGB") != std::string::npos;
}

void RestoreTiffIptc(VImage& image, const std::string& iptc) {
    if (!iptc.empty()) vips_image_set_blob_copy(image.get_image(), VIPS_META_IPTC_NAME, iptc.data(), iptc.size());
}

void PadIptcForTiffSave(VImage& image) {
    // From 8.15 on the block must stay as it is, or the padding would be written too.
    if (vips_version(0) != 8 || vips_version(1) > 14) return;
    std::vector<std::uint8_t> padded = BlobBytes(image, VIPS_META_IPTC_NAME);
    if (padded.empty()) return;
    // A 100-byte block becomes 400 bytes, whose first quarter is the original.
    padded.resize(padded.size() * 4, 0);
    // The copy has its own fields, so other holders of the image keep the unpadded block.
    image = image.copy();
    vips_image_set_blob_copy(image.get_image(), VIPS_META_IPTC_NAME, padded.data(), padded.size());
}

std::string BlocksLeftOut(const VImage& image, const FormatTraits& traits) {
    const struct {
        const char* field;
        bool held;
        const char* name;
    } blocks[] = {{VIPS_META_EXIF_NAME, traits.exif, "EXIF"},
                  {VIPS_META_XMP_NAME, traits.xmp, "XMP"},
                  {VIPS_META_IPTC_NAME, traits.iptc, "IPTC"},
                  {VIPS_META_ICC_NAME, traits.icc, "ICC profile"}};
    std::vector<std::string> left;
    for (const auto& block : blocks)
        if (!block.held && image.get_typeof(block.field) != 0) left.emplace_back(block.name);
    if (left.empty()) return "";
    std::string list = left[0];
    // Three names join as "EXIF, XMP and IPTC", two as "EXIF and XMP".
    for (std::size_t i = 1; i < left.size(); ++i) list += (i + 1 == left.size() ? " and " : ", ") + left[i];
    return "the input's " + list + (left.size() == 1 ? " is" : " are") + " left out: " + traits.kind +
           " cannot hold " + (left.size() == 1 ? "it" : "them");
}

std::string PngTextKey(const std::string& field) {
    static const std::string kComment = "png-comment-";
    if (field.rfind(kComment, 0) != 0) return "";
    // In "png-comment-0-a-b" the search starts at 12 and finds the dash at 13, giving "a-b": later
    // dashes belong to the key.
    const std::size_t dash = field.find('-', kComment.size());
    return dash == std::string::npos ? "" : field.substr(dash + 1);
}

}  // namespace hsvadjust
