// ImageFilter: the hue/saturation/value filter as the host sees it. Every operation is
// static and keeps no state between calls: each builds its tree and record for the one
// call and releases them on every path. Buffers passed in are only read.
//
// The plug-in's C interface (src/plugin/exports.cpp) is a thin shell over this class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "record/filtersettings.h"
#include "filter_base/image_filter_base.h"
#include "tree/xml_node.h"

namespace FilterSpace {

class ImageFilter : public ImageFilterBase {
public:
    // ---- identity and formats ------------------------------------------------------------

    static std::int32_t GetAPIVersion();
    static std::u16string GetFilterName();
    static std::u16string GetFilterGroupName();
    static std::int32_t GetFilterVersion();
    static bool CanLocalize();

    // The one format accepted, as a marshalled tree: one input and one output of three
    // interleaved 8-bit channels, 24 bits per pixel, sizes and addresses 0. A fresh
    // buffer on every call; the caller owns it.
    static std::unique_ptr<std::uint8_t[]> GetSupportedFormats();

    // ---- negotiation ---------------------------------------------------------------------

    // Completes the host's tree for a run: Hue, Saturation and Value (from the dialog
    // unless `silent`, else as the tree holds them or their defaults), an OutputImage0
    // rebuilt from InputImage0, and Pallix!ExecutionSize 1. Where Run_Local is 0 and the
    // host gave no separate output memory, the filter allocates Stride x Height bytes with
    // new[]; that memory and the returned buffer both pass to the caller. Null, with the
    // last error set and nothing allocated, for a null buffer, a tree that does not
    // convert, a dialog not applied, or output memory that would be empty or beyond
    // 32 bits in size.
    static std::unique_ptr<std::uint8_t[]> CreateFilterSettings(const std::uint8_t* buffer, bool silent);

    // ---- execution -----------------------------------------------------------------------

    // Runs the adjustment over the image that the marshalled tree describes. False for a
    // null buffer, a tree that does not convert, or a kernel that refuses the record.
    static bool ExecuteFilter(const std::uint8_t* buffer);

    // The kernel over a sub-rectangle on the calling thread, without an updater.
    static bool FilterCore(filtersettings* settings, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                           std::int32_t sh);

private:
    friend struct ImageFilterTestAccess;

    // Builds the record of a run. `creating`: the negotiation is asking, so a missing
    // OutputImage0 is described like the input. May append Hue, Saturation and Value.
    static std::unique_ptr<filtersettings> XmlToMyStruct(xml_node* tree, bool creating);
};

}  // namespace FilterSpace
