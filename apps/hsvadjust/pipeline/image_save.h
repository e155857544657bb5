// Writing the adjusted image as its plan (pipeline/output_plan.h) says: its metadata made
// ready for the output format, the saver told the settings the plan chose so that the
// file is written like its input (the rule is in the README, "Written like the input"),
// and the file written through an OutputFile (output/atomic_file.h):
// a temporary file beside the target that takes its name only when complete, or, for
// standard output, a FIFO or a device, the whole file once it is made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vips/vips8>

#include "pipeline/output_plan.h"

namespace hsvadjust {

class ErrorSink;
class JpegBandSource;
struct StripRun;

// A JPEG whose pixels are its decoder's bands as they are, filtered: where the parallel
// writer takes the image, each of its threads decodes, filters and codes bands of its
// own, with nothing handed over between them. The image's pixels are never pulled.
struct JpegBandsThrough {
    std::shared_ptr<const JpegBandSource> bands;
    std::shared_ptr<StripRun> run;  // the filter's run: a band that fails the filter fails it
};

// Whether PrepareForSave gives `image`'s pixels as they are.
bool SavesPixelsAsTheyAre(const vips::VImage& image, const OutputPlan& plan);

// Every output metadata rule in one place, as `plan` settled them: the pixels turned
// upright where the output cannot hold the orientation (or --strip drops it), the fields
// that describe the input's coding and texts no PNG may carry dropped, an image with a
// profile other than sRGB made sRGB before --strip drops it, and what the output's saver
// needs to write the rest.
vips::VImage PrepareForSave(const vips::VImage& image, const OutputPlan& plan);

// Writes `image` to the plan's path with the plan's saver and settings. Returns
// "" when written, else libvips' reason (a decoder's error while the pixels were pulled,
// the filter stopping, or the saver's own); nothing is then left behind. Throws Failure
// for what the file system refuses. With `noClobber`, an existing output is left as it
// is, with one line saying so, and "" returned. `veto`, asked once the pixels are all through and
// before the file takes its name, may still refuse it with a reason. `through`: the
// image's pixels are those bands filtered (the same bytes either way).
std::string WriteImage(const vips::VImage& image, const OutputPlan& plan, ErrorSink& errors,
                       const std::function<std::string()>& veto, const JpegBandsThrough* through = nullptr);

// Writes a TIFF of the plan's pages, of their own sizes, to its path (codec/tiff/tiff_pages.h):
// `page(i)` makes page i's pipeline, ready for saving (PrepareForSave), and may throw
// Failure; `plan.pages[i]` is the input's page i, whose coding, subfile type, resolution
// and texts the output's page keeps. `veto` is asked after each page's pixels are through.
// Returns and throws as WriteImage does.
std::string WriteTiffPages(const OutputPlan& plan, ErrorSink& errors, const std::function<vips::VImage(int)>& page,
                           const std::function<std::string()>& veto);

}  // namespace hsvadjust
