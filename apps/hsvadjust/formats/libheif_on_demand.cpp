// libheif, with the codecs behind it (x265, aom, dav1d, de265), is opened the first time
// hsvadjust calls it, not as the program starts: two milliseconds of every run that reads
// no HEIF. hsvadjust links no libheif; the functions it calls are defined here, each
// passing its call on to the library's own.
#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include <libheif/heif.h>

namespace {

// libheif's ABI since 1.0.
constexpr const char* kLibheif = "libheif.so.1";

// Opens the library on the first call and finds `name` in it. Each failure is thrown as
// std::runtime_error, so a caller of the functions below can meet an exception even where libheif
// itself would return a heif_error. The handle is never closed, which keeps the function pointers
// handed out valid for the rest of the process.
void* Symbol(const char* name) {
    static void* library = nullptr;
    static std::string failure;
    static std::once_flag once;
    // Threads that arrive during the first load wait here, so `library` and `failure` are written
    // once and can be read without a lock afterwards. A failed dlopen also uses up the flag: later
    // calls throw the same stored text and do not try again.
    std::call_once(once, [] {
        // RTLD_NOW makes an unresolved function fail here, with a message, instead of at some
        // later call; RTLD_LOCAL keeps the library's names, the same as those defined below, out
        // of the global scope.
        library = dlopen(kLibheif, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            failure = std::string("cannot load ") + kLibheif + (why != nullptr ? std::string(": ") + why : "");
        }
    });
    if (library == nullptr) throw std::runtime_error(failure);
    // The lookup goes through the handle, not the global scope: a search there could find this
    // program's own function of the same name, which would then call itself.
    void* function = dlsym(library, name);
    if (function == nullptr) throw std::runtime_error(std::string(kLibheif) + " has no " + name);
    return function;
}

}  // namespace

// Each function's own pointer type, from the header's declaration; looked up once.
#define HSV_HEIF(result, name, parameters, arguments)                                       \
    extern "C" result name parameters {                                                     \
        static const auto function = reinterpret_cast<decltype(&name)>(Symbol(#name));     \
        return function arguments;                                                          \
    }

// Here `name` gives both the function defined and, as the text "heif_context_alloc", the symbol
// looked up. The static pointer is set under the language's own guard on the first call; if Symbol
// throws, it stays unset and the next call looks again. A libheif function newly called elsewhere
// needs a line here, its types those of heif.h.
HSV_HEIF(heif_context*, heif_context_alloc, (void), ())
HSV_HEIF(void, heif_context_free, (heif_context * context), (context))
HSV_HEIF(heif_error, heif_context_read_from_file,
         (heif_context * context, const char* filename, const heif_reading_options* options),
         (context, filename, options))
HSV_HEIF(heif_error, heif_context_read_from_memory_without_copy,
         (heif_context * context, const void* memory, size_t size, const heif_reading_options* options),
         (context, memory, size, options))
HSV_HEIF(heif_error, heif_context_get_primary_image_handle, (heif_context * context, heif_image_handle** handle),
         (context, handle))
HSV_HEIF(void, heif_image_handle_release, (const heif_image_handle* handle), (handle))
HSV_HEIF(int, heif_image_handle_has_alpha_channel, (const heif_image_handle* handle), (handle))
HSV_HEIF(int, heif_image_handle_get_ispe_width, (const heif_image_handle* handle), (handle))
HSV_HEIF(int, heif_image_handle_get_ispe_height, (const heif_image_handle* handle), (handle))
HSV_HEIF(int, heif_image_handle_get_number_of_metadata_blocks, (const heif_image_handle* handle, const char* type),
         (handle, type))
HSV_HEIF(int, heif_image_handle_get_list_of_metadata_block_IDs,
         (const heif_image_handle* handle, const char* type, heif_item_id* ids, int count), (handle, type, ids, count))
HSV_HEIF(const char*, heif_image_handle_get_metadata_content_type, (const heif_image_handle* handle, heif_item_id id),
         (handle, id))
HSV_HEIF(size_t, heif_image_handle_get_metadata_size, (const heif_image_handle* handle, heif_item_id id),
         (handle, id))
HSV_HEIF(heif_error, heif_image_handle_get_metadata, (const heif_image_handle* handle, heif_item_id id, void* out),
         (handle, id, out))
HSV_HEIF(heif_color_profile_type, heif_image_handle_get_color_profile_type, (const heif_image_handle* handle),
         (handle))
HSV_HEIF(size_t, heif_image_handle_get_raw_color_profile_size, (const heif_image_handle* handle), (handle))
HSV_HEIF(heif_error, heif_image_handle_get_raw_color_profile, (const heif_image_handle* handle, void* out),
         (handle, out))
HSV_HEIF(heif_error, heif_decode_image,
         (const heif_image_handle* handle, heif_image** image, heif_colorspace colorspace, heif_chroma chroma,
          const heif_decoding_options* options),
         (handle, image, colorspace, chroma, options))
HSV_HEIF(void, heif_image_release, (const heif_image* image), (image))
HSV_HEIF(int, heif_image_get_width, (const heif_image* image, heif_channel channel), (image, channel))
HSV_HEIF(int, heif_image_get_height, (const heif_image* image, heif_channel channel), (image, channel))
HSV_HEIF(int, heif_image_get_bits_per_pixel_range, (const heif_image* image, heif_channel channel), (image, channel))
HSV_HEIF(const uint8_t*, heif_image_get_plane_readonly, (const heif_image* image, heif_channel channel, int* stride),
         (image, channel, stride))
