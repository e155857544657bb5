// ImageFilter: the hue/saturation/value filter as the host sees it. Every operation is
// static and keeps no state between calls: each builds its tree and record for the one
// call and releases them on every path. Buffers passed in are only read.
//
// The plug-in's C interface (src/plugin/exports.cpp) is a thin shell over this class.
#pragma once

#include <cstdint>
#include <memory>

#include "filter/filtersettings.h"
#include "filter/image_filter_base.h"
#include "tree/xml_node.h"

namespace FilterSpace {

class ImageFilter : public ImageFilterBase {
public:
    // ---- identity and formats ------------------------------------------------------------

    // ---- negotiation ---------------------------------------------------------------------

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
