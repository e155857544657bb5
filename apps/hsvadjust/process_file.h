// One input file, end to end: open it, bring its pixels to what the filter takes, build
// the pipeline (filter, alpha joined back, orientation, metadata) and write the output.
// The pixels stream through the pipeline strip by strip unless the whole image must be
// handed to the plug-in at once (the dialog, or --in-memory).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <vips/vips.h>

#include "host_run.h"
#include "image_save.h"

namespace hsvadjust {

struct Job {
    std::string input, output, format;
};

// What every file of a run shares.
struct RunSettings {
    const Plugin* plugin = nullptr;
    std::string mask;  // a mask file, or ""
    std::uint64_t maxPixels = std::uint64_t{1} << 30;
    VipsFailOn failOn = VIPS_FAIL_ON_ERROR;
    int quality = -1;
    int compression = -1;
    bool strip = false;
    bool multiCore = true;
    bool inMemory = false;
    bool progressBar = false;  // a single file's bar (a batch draws its own)
    bool timing = false;
};

// Reports one line on standard error ("hsvadjust: " + line), whole, from any thread.
void Report(const std::string& line);

// Processes `job`; `parameters` in: the settings to use, out: what the negotiation
// settled on (they change only with `dialog`). `pixelsDone` counts the pixels filtered,
// for a progress bar; `onOpened` receives the image's pixel count once its header is
// read. Throws Failure for a file that is not written.
void ProcessFile(const Job& job, const RunSettings& settings, Parameters& parameters, bool dialog,
                 std::atomic<std::int64_t>& pixelsDone, const std::function<void(std::int64_t)>& onOpened);

}  // namespace hsvadjust
