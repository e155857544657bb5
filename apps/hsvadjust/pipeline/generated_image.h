// An image whose rows a reader of ours makes, in place of the loader's: libvips sees the
// loaded image's header, and pulls strips through `generate`.
#pragma once

#include <memory>
#include <optional>

#include <vips/vips8>

namespace hsvadjust {

// `in`'s header with its rows made by `generate` from `state` (a struct with a `loaded`
// image it unrefs when destroyed), which the new image owns and deletes when it closes;
// nullopt where libvips refuses it.
template <typename State>
std::optional<vips::VImage> GeneratedImage(VipsImage* in, std::unique_ptr<State> state, VipsGenerateFn generate) {
    VipsImage* out = vips_image_new();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0) {
        g_object_unref(out);
        vips_error_clear();
        return std::nullopt;
    }
    state->loaded = in;
    g_object_ref(in);
    State* owned = state.release();
    g_signal_connect(out, "close", G_CALLBACK(+[](VipsImage*, gpointer data) { delete static_cast<State*>(data); }),
                     owned);
    if (vips_image_generate(out, nullptr, generate, nullptr, owned, nullptr) != 0) {
        g_object_unref(out);
        vips_error_clear();
        return std::nullopt;
    }
    return vips::VImage(out);
}

}  // namespace hsvadjust
