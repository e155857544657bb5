/*
 * Decodes the primary picture with libheif into packed 8-bit RGB or RGBA and wraps a copy of it as
 * a libvips image. Control runs straight down ReadHeifAsShown: open the file or the memory block,
 * take the primary handle, check the stored size, decode, check the decoded size, copy the rows,
 * attach metadata. A failure in opening, decoding or checking gives nullopt, while missing EXIF or
 * ICC data merely leaves that blob out.
 */
#include "pipeline/heif_load.h"

#include <libheif/heif.h>

#include <algorithm>
#include <memory>

namespace hsvadjust {

namespace {

using vips::VImage;

// The primary item's EXIF block as libvips keeps it: from the TIFF header on, without
// the item's leading offset to it.
std::string ExifOf(const heif_image_handle* handle) {
    heif_item_id id = 0;
    // Room for one ID is given, so the first EXIF block is taken and further ones are ignored.
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1) return "";
    std::string block(heif_image_handle_get_metadata_size(handle, id), '\0');
    if (block.size() < 4 || heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return "";
    std::uint32_t offset = 0;
    // The offset is big-endian and counts from the byte after itself: 00 00 00 06 gives 6, so the
    // TIFF header starts at byte 10 of the block.
    for (int i = 0; i < 4; ++i) offset = offset << 8 | static_cast<std::uint8_t>(block[i]);
    // The block has at least 4 bytes here, so the subtraction cannot wrap. An offset equal to the
    // rest gives an empty string, which SetBlob skips.
    if (offset > block.size() - 4) return "";
    return block.substr(4 + offset);
}

std::string ProfileOf(const heif_image_handle* handle) {
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    // Only these two types carry ICC bytes; a colour description by code numbers (nclx) yields no
    // profile.
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return "";
    std::string profile(heif_image_handle_get_raw_color_profile_size(handle), '\0');
    if (profile.empty() || heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok)
        return "";
    return profile;
}

void SetBlob(VImage& image, const char* name, const std::string& bytes) {
    // libvips takes its own copy, so the caller may pass a temporary string.
    if (!bytes.empty()) vips_image_set_blob_copy(image.get_image(), name, bytes.data(), bytes.size());
}

}  // namespace

std::optional<VImage> ReadHeifAsShown(const std::string& path, const std::vector<std::uint8_t>* memory,
                                      std::uint64_t maxPixels) {
    // Declared first and so destroyed last, after the handle and the decoded image taken from it.
    const std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    if (!context) return std::nullopt;
    // The context reads straight from the caller's bytes, which therefore have to stay unchanged
    // until this function returns.
    const heif_error read = memory != nullptr
                                ? heif_context_read_from_memory_without_copy(context.get(), memory->data(),
                                                                             memory->size(), nullptr)
                                : heif_context_read_from_file(context.get(), path.c_str(), nullptr);
    if (read.code != heif_error_Ok) return std::nullopt;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return std::nullopt;
    const std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle,
                                                                                         heif_image_handle_release);
    // The size as stored bounds what the crop leaves: refused before anything is decoded.
    const std::uint64_t stored = std::uint64_t(heif_image_handle_get_ispe_width(handle.get())) *
                                 std::uint64_t(heif_image_handle_get_ispe_height(handle.get()));
    if (stored > maxPixels) return std::nullopt;
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* rawImage = nullptr;
    // libheif applies the item's crop, turn and mirror by default.
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
        return std::nullopt;
    const std::unique_ptr<heif_image, void (*)(const heif_image*)> decoded(rawImage, heif_image_release);
    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* rows = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int bands = alpha ? 4 : 3;
    // The limit is tested again on the decoded size, which is the one that sizes the buffer below
    // and need not equal the stored one.
    if (rows == nullptr || width < 1 || height < 1 ||
        heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8 ||
        std::uint64_t(width) * std::uint64_t(height) > maxPixels)
        return std::nullopt;
    // libheif's rows are padded; the image's are packed.
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * bands);
    // The two row lengths differ: an RGB picture 5 wide has 15 bytes a row, and with a stride of
    // 16 its row 2 is read from byte 32 and written to byte 30.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bands;
    for (int y = 0; y < height; ++y)
        std::copy_n(rows + static_cast<std::size_t>(y) * stride, rowBytes, samples.data() + y * rowBytes);
    // The pixels are copied because `samples` ends with this function.
    VipsImage* copied = vips_image_new_from_memory_copy(samples.data(), samples.size(), width, height, bands,
                                                        VIPS_FORMAT_UCHAR);
    if (copied == nullptr) return std::nullopt;
    // VImage takes over the reference to `copied`. The further copy sets the sRGB tag and gives a
    // header of its own to hang the metadata on.
    VImage image = VImage(copied).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    SetBlob(image, VIPS_META_EXIF_NAME, ExifOf(handle.get()));
    SetBlob(image, VIPS_META_ICC_NAME, ProfileOf(handle.get()));
    return image;
}

}  // namespace hsvadjust
