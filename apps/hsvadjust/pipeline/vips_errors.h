// libvips' error text, per file.
//
// libvips appends every error to one buffer for the whole process. With several files in
// flight on several threads, a failing file would read its neighbours' errors as its own.
// hsvadjust therefore also catches each error on the thread that raises it and files it
// with the job that thread is working for (ScopedErrorSink on the job's own thread, and
// in the filter's strip function, from where the decoders upstream are called). An error
// raised where no job is named still reaches libvips' own buffer, which is the fallback.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace hsvadjust {

class ErrorSink {
public:
    void Append(const std::string& line);
    // libvips' and its decoders' warnings: the reason, when an error comes without one.
    void AppendWarning(const std::string& line);
    // Everything appended so far (the errors, else the warnings), on one line; then
    // empty again.
    std::string Take();
    bool Empty() const;
    // Whether an error or warning so far contains `text`.
    bool Mentions(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::string warnings_;
};

// Errors raised on this thread go to `sink` while the object lives.
class ScopedErrorSink {
public:
    explicit ScopedErrorSink(ErrorSink* sink);
    ~ScopedErrorSink();
    ScopedErrorSink(const ScopedErrorSink&) = delete;
    ScopedErrorSink& operator=(const ScopedErrorSink&) = delete;

private:
    ErrorSink* previous_;
};

// libvips' warnings (printed on standard error by default) go to the sink of the thread
// that raises them, or nowhere: a file's fate is told in its one line.
void InstallVipsWarningHandler();

// How many tiles libvips' tile cache has blacked out for a decoder's error so far, in this
// process ("error in tile"), on whatever thread: libvips' own workers, which read a
// decoder into a scratch image inside a region's request, have no sink, and the image
// they make reads as whole.
std::uint64_t FailedTiles();

// The job's errors on one line, else libvips' own buffer's (which is then cleared).
std::string TakeVipsError(ErrorSink& sink);

// A libvips error text (lines of "domain: message") as one line: the domains dropped,
// repeated lines once, at most a few hundred characters.
std::string OneLine(const std::string& text);

}  // namespace hsvadjust
