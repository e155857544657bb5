// One input file, end to end, down the floors: open it, plan its output once
// (pipeline/output_plan.h), bring its pixels to what the filter takes, build the pipeline
// (filter, alpha joined back, the output's metadata) and write the output as planned.
// The pixels stream through the pipeline strip by strip unless the whole image must be
// handed to the plug-in at once (the dialog, or --in-memory). A file that libvips' own
// decoder reads the header of but not the pixels is tried once more through ImageMagick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "formats/formats.h"
#include "pipeline/host_run.h"
#include "pipeline/image_load.h"
#include "pipeline/image_save.h"
#include "pipeline/output_plan.h"

namespace hsvadjust {

struct StripRun;

// What every file of a run shares.
struct RunSettings {
    const Plugin* plugin = nullptr;
    std::string mask;   // a mask file, or ""
    OpenOptions open;   // --max-pixels and --fail-on; the rest is chosen per file
    WriteChoices write;
    bool multiCore = true;
    bool inMemory = false;
    bool progressBar = false;  // a single file's bar (a batch draws its own)
    bool timing = false;
    // Through ImageMagick alone: libvips' own decoder crashed on the file in another process.
    bool throughImageMagick = false;
    // Given the strips' run once the pipeline is built, for a live count of its pixels.
    std::function<void(std::shared_ptr<const StripRun>)> onStrips;
};

// Processes `job`; `parameters` in: the settings to use, out: what the negotiation
// settled on (they change only with `dialog`). `pixelsDone` counts the pixels filtered,
// for a progress bar; `onOpened` receives the image's pixel count and the bytes of a
// decoded pixel (its bands and sample size) once its header is read. Throws Failure for a
// file that is not written.
void ProcessFile(const Job& job, const RunSettings& settings, Parameters& parameters, bool dialog,
                 std::atomic<std::int64_t>& pixelsDone, const std::function<void(std::int64_t, int)>& onOpened);

}  // namespace hsvadjust
