/*
 * Brings whatever libvips loaded to three 8-bit colour bands and a separate 8-bit alpha, and puts
 * the two together again after filtering. ToFilterPixels settles which bands are colour from the
 * band count and the guessed interpretation, then either keeps the RGB values or converts to sRGB.
 * A mask takes a shorter path through ToGrey, which drops alpha and ends in one band. Both paths
 * finish their rounding in To8Bits, whose scale depends on the interpretation passed with the
 * image, so that has to describe the pixels as they are at that moment.
 */
#include "pipeline/filter_pixels.h"

#include <string>

#include "cli/failure.h"
#include "metadata/metadata.h"

namespace hsvadjust {

namespace {

using vips::VImage;

bool Deep(VipsBandFormat format) { return format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_CHAR; }

// To 8 bits, rounding: 16-bit v becomes round(v / 257), float in 0..1 (scRGB) or
// 0..255 becomes the nearest step.
VImage To8Bits(const VImage& in, VipsInterpretation interpretation) {
    switch (in.format()) {
        case VIPS_FORMAT_UCHAR:
            return in;
        case VIPS_FORMAT_USHORT:
            // The uchar option clips and then truncates, so the added 0.5 is what makes this
            // round: 128 gives 0.998 and becomes 0, 129 gives 1.002 and becomes 1, 65535 gives
            // 255.5 and becomes 255.
            return in.linear(1.0 / 257.0, 0.5, VImage::option()->set("uchar", true));
        case VIPS_FORMAT_FLOAT:
        case VIPS_FORMAT_DOUBLE:
            // For values in 0..1 the full range has to be stretched first: 0.5 becomes 127.5 + 0.5
            // = 128.
            if (interpretation == VIPS_INTERPRETATION_scRGB || interpretation == VIPS_INTERPRETATION_XYZ)
                return in.linear(255.0, 0.5, VImage::option()->set("uchar", true));
            return in.linear(1.0, 0.5, VImage::option()->set("uchar", true));
        default:
            // Other integer widths: the value range of the type onto 0..255.
            return in.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
    }
}

// MULTIBAND names no colour space at all; it is accepted here so that three untagged bands count
// as RGB. The caller checks the band count.
bool IsRgbSpace(VipsInterpretation interpretation) {
    return interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_RGB16 ||
           interpretation == VIPS_INTERPRETATION_RGB || interpretation == VIPS_INTERPRETATION_scRGB ||
           interpretation == VIPS_INTERPRETATION_MULTIBAND;
}

}  // namespace

FilterPixels ToFilterPixels(const VImage& loaded, const std::string& refusalHead) {
    VImage image = loaded;
    // Packed Lab holds 8 bits per channel (and 2 more of luminance); Radiance's shared
    // exponent is a floating point value.
    const bool deepFile = image.coding() == VIPS_CODING_RAD || (image.coding() == VIPS_CODING_NONE && Deep(image.format()));
    // Unpacking gives float pixels, so deepFile has to be settled before these two lines; a packed
    // Lab file would otherwise count as deep.
    if (image.coding() == VIPS_CODING_LABQ) image = image.LabQ2Lab();
    if (image.coding() == VIPS_CODING_RAD) image = image.rad2float();

    const VipsInterpretation interpretation = vips_image_guess_interpretation(image.get_image());
    const bool cmyk = interpretation == VIPS_INTERPRETATION_CMYK;
    const int bands = image.bands();
    int colourBands;
    // Four bands are CMYK, or else RGB with alpha; five are read only as CMYK with alpha. Zero
    // marks a layout to refuse.
    switch (bands) {
        case 1:
        case 3:
            colourBands = bands;
            break;
        case 2:
            colourBands = 1;
            break;
        case 4:
            colourBands = cmyk ? 4 : 3;
            break;
        case 5:
            colourBands = cmyk ? 4 : 0;
            break;
        default:
            colourBands = 0;
    }
    if (colourBands == 0)
        throw Failure(kFailed, refusalHead + "a layout that is not read (" + std::to_string(bands) +
                                   " channels, no RGB reading known)");

    FilterPixels pixels;
    pixels.depthReduced = deepFile;
    VImage colour = colourBands == bands ? image : image.extract_band(0, VImage::option()->set("n", colourBands));
    // Alpha is the one band after the colour bands. It is split off before any colour conversion
    // and only scaled to 8 bits.
    if (colourBands < bands) pixels.alpha = To8Bits(image.extract_band(colourBands), interpretation);

    // Only wide integers count here; float pixels take the 8-bit route in the conversions below,
    // though depthReduced still reports them.
    const bool deep = Deep(colour.format()) && colour.format() != VIPS_FORMAT_FLOAT && colour.format() != VIPS_FORMAT_DOUBLE;
    if (colourBands == 3 && IsRgbSpace(interpretation) && (!HasProfile(colour) || HasRgbProfile(colour))) {
        // Its own RGB space: the values as they are, in 8 bits.
        pixels.asLoaded = colourBands == bands && loaded.coding() == VIPS_CODING_NONE && colour.format() == VIPS_FORMAT_UCHAR &&
                          interpretation != VIPS_INTERPRETATION_scRGB;
        // scRGB is linear light, so it needs the sRGB transfer curve; scaling alone would leave
        // the picture too dark.
        if (interpretation == VIPS_INTERPRETATION_scRGB)
            colour = colour.colourspace(VIPS_INTERPRETATION_sRGB);
        else
            colour = To8Bits(colour, interpretation);
    } else {
        bool converted = false;
        if (HasProfile(colour) && !HasRgbProfile(colour)) {
            // Through the file's own profile into sRGB, whose profile the result carries.
            try {
                // Wide input stays at 16 bits through the transform, so that To8Bits does the
                // rounding to 8 bits.
                colour = colour.icc_transform("srgb", VImage::option()
                                                          ->set("embedded", true)
                                                          ->set("intent", VIPS_INTENT_RELATIVE)
                                                          ->set("depth", deep ? 16 : 8));
                converted = true;
            } catch (const vips::VError&) {
                vips_error_clear();  // a profile that does not fit the pixels: the plain conversion
            }
        }
        if (!converted) {
            colour = colour.colourspace(deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
            // The values are sRGB now, and the old profile would describe them wrongly.
            colour.remove(VIPS_META_ICC_NAME);
        }
        // The interpretation is guessed afresh because the conversion changed it; the one from
        // above would pick the wrong scale.
        colour = To8Bits(colour, vips_image_guess_interpretation(colour.get_image()));
    }
    if (colour.bands() != 3 || colour.format() != VIPS_FORMAT_UCHAR)
        throw Failure(kFailed, refusalHead + "a layout that is not read (no 8-bit RGB reading)");
    // The copy only changes the tag, since untagged bands may have come through unchanged.
    pixels.rgb = colour.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return pixels;
}

VImage JoinAlpha(const VImage& rgb, const std::optional<VImage>& alpha) {
    if (!alpha) return rgb;
    // The joined image is tagged sRGB again, so that the fourth band is read as alpha over RGB.
    return rgb.bandjoin(*alpha).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage ToGrey(const VImage& loaded) {
    VImage image = loaded;
    if (image.coding() == VIPS_CODING_LABQ) image = image.LabQ2Lab();
    const VipsInterpretation interpretation = vips_image_guess_interpretation(image.get_image());
    // Drops alpha, so that it does not weigh in the grey: 2 bands become 1, and 4 become 3 unless
    // they are CMYK.
    if (image.bands() == 2 || (image.bands() == 4 && interpretation != VIPS_INTERPRETATION_CMYK))
        image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
    if (image.bands() == 5) image = image.extract_band(0, VImage::option()->set("n", 4));
    // A single band is used as it is, without a colour conversion; a 16-bit value of 32896 then
    // becomes 128 in To8Bits.
    if (image.bands() != 1) {
        const bool deep = Deep(image.format()) && image.format() != VIPS_FORMAT_FLOAT;
        image = image.colourspace(deep ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
    }
    return To8Bits(image, vips_image_guess_interpretation(image.get_image()));
}

}  // namespace hsvadjust
