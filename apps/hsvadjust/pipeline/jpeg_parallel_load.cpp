#include "pipeline/jpeg_parallel_load.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "codec/jpeg/parallel_jpeg_reader.h"
#include "pipeline/generated_image.h"

namespace hsvadjust {
namespace {

// How long a strip waits for the strips above it before they are taken as never to be
// asked for: libvips' workers ask in order, so only a pipeline that skips rows waits so long.
constexpr auto kTurnWait = std::chrono::seconds(5);

// The reader behind one image; the image's "close" frees it. The saver's threads ask for
// strips in order, each straight into its own region: a strip asked for before the ones
// above it waits for its turn, so that no cache of strips (libvips' sequential) is needed.
struct ReaderImage {
    std::shared_ptr<ParallelJpegReader> reader;
    VipsImage* loaded = nullptr;  // held for its header, never pulled
    // A strip waiting for its turn: woken alone when `next` reaches it, not with every
    // other waiting strip each time a strip is read.
    struct Waiter {
        int top;
        std::condition_variable turn;
    };
    std::mutex mutex;
    std::vector<Waiter*> waiting;
    int next = 0;  // the first row not yet read
    std::vector<std::uint8_t> row;
    // The last strip asked for in part of its width, kept whole for the rest of its width.
    std::vector<std::uint8_t> strip;
    int stripTop = 0, stripRows = 0;

    ~ReaderImage() {
        if (loaded != nullptr) g_object_unref(loaded);
    }
};

int Generate(VipsRegion* region, void*, void* a, void*, gboolean*) {
    auto* state = static_cast<ReaderImage*>(a);
    const VipsRect& want = region->valid;
    std::unique_lock lock(state->mutex);
    if (state->next < want.top) {
        ReaderImage::Waiter me{want.top, {}};
        state->waiting.push_back(&me);
        me.turn.wait_for(lock, kTurnWait, [&] { return state->next >= want.top; });
        state->waiting.erase(std::find(state->waiting.begin(), state->waiting.end(), &me));
    }
    // Whatever happens below, the strip whose turn it is then may go on: at once where this
    // one copies its rows out after the lock, else when it returns.
    struct Notify {
        ReaderImage* state;
        std::unique_lock<std::mutex>& lock;
        void Now() {
            for (ReaderImage::Waiter* waiter : state->waiting)
                if (waiter->top <= state->next) waiter->turn.notify_one();
        }
        ~Notify() {
            if (lock.owns_lock()) Now();
        }
    } notify{state, lock};
    try {
        ParallelJpegReader& reader = *state->reader;
        const std::size_t rowBytes = static_cast<std::size_t>(reader.width()) * reader.channels();
        const bool wholeWidth = want.left == 0 && want.width == reader.width();
        const bool inStrip = want.top >= state->stripTop && want.top + want.height <= state->stripTop + state->stripRows;
        if (want.top < state->next && !(inStrip && !wholeWidth)) {
            vips_error("jpegload", "%s", "rows asked for again after they were read");
            return -1;
        }
        if (want.top >= state->next) {
            state->row.resize(rowBytes);
            while (state->next < want.top) {
                reader.Read(state->row.data(), 0, 1);
                ++state->next;
            }
            if (wholeWidth) {
                // The rows are taken in turn; their copies, most of a strip's time, are made
                // after the lock, beside the other strips'.
                const std::vector<ParallelJpegReader::Piece> pieces = reader.Take(want.height);
                state->next = want.top + want.height;
                notify.Now();
                lock.unlock();
                auto* to = reinterpret_cast<std::uint8_t*>(VIPS_REGION_ADDR(region, 0, want.top));
                const std::size_t stride = VIPS_REGION_LSKIP(region);
                for (const ParallelJpegReader::Piece& piece : pieces)
                    for (int i = 0; i < piece.count; ++i, to += stride)
                        std::memcpy(to, piece.rows + static_cast<std::size_t>(i) * rowBytes, rowBytes);
                reader.Release(pieces);
                return 0;
            }
            state->strip.resize(rowBytes * static_cast<std::size_t>(want.height));
            reader.Read(state->strip.data(), static_cast<std::ptrdiff_t>(rowBytes), want.height);
            state->stripTop = want.top;
            state->stripRows = want.height;
            state->next = want.top + want.height;
        }
        const std::size_t pixelBytes = static_cast<std::size_t>(reader.channels());
        for (int y = want.top; y < want.top + want.height; ++y)
            std::memcpy(VIPS_REGION_ADDR(region, want.left, y),
                        state->strip.data() + static_cast<std::size_t>(y - state->stripTop) * rowBytes +
                            static_cast<std::size_t>(want.left) * pixelBytes,
                        static_cast<std::size_t>(want.width) * pixelBytes);
        return 0;
    } catch (const std::exception& error) {
        vips_error("jpegload", "%s", error.what());
        return -1;
    }
}

// The whole input into `out`, in pieces of a few MiB on up to four threads: each takes
// the copy and the fresh pages of its own piece, which one thread would take in turn.
bool ReadInParallel(const InputBytes& bytes, std::uint8_t* out, std::size_t size, int threads) {
    constexpr std::size_t kPiece = 2 << 20;
    const std::size_t pieces = std::min<std::size_t>({static_cast<std::size_t>(std::max(threads, 1)), 4,
                                                      (size + kPiece - 1) / kPiece});
    if (pieces < 2) return bytes.Read(0, out, size);
    std::vector<char> read(pieces, 0);
    const auto piece = [&](std::size_t i) {
        const std::size_t from = size * i / pieces, to = size * (i + 1) / pieces;
        read[i] = bytes.Read(from, out + from, to - from) ? 1 : 0;
    };
    std::vector<std::thread> readers;
    try {
        for (std::size_t i = 1; i < pieces; ++i) readers.emplace_back(piece, i);
    } catch (const std::system_error&) {
        // Fewer threads: the pieces not started are read here.
        for (std::size_t i = readers.size() + 1; i < pieces; ++i) piece(i);
    }
    piece(0);
    for (auto& reader : readers) reader.join();
    return std::all_of(read.begin(), read.end(), [](char ok) { return ok != 0; });
}

// The file read into memory and indexed on `threads`; nullopt where the reader declines it.
std::optional<JpegBandSource> ReadAndIndex(const InputBytes& bytes, int threads) {
    JpegBandSource::FileBytes file;
    file.reserve(bytes.size() + JpegBandSource::kPadding);
    file.resize(bytes.size());
    if (!ReadInParallel(bytes, file.data(), file.size(), threads)) return std::nullopt;
    return JpegBandSource::Index(std::move(file), nullptr, threads);
}

// On one thread, libvips' own decoder does as well as the reader.
bool ReaderPays() { return vips_concurrency_get() >= 2; }

}  // namespace

JpegBandsAhead::JpegBandsAhead(const InputBytes& bytes) {
    if (!ReaderPays()) return;
    const int threads = vips_concurrency_get();
    try {
        work_ = std::thread([this, bytes, threads] {
            try {
                source_ = ReadAndIndex(bytes, threads);
            } catch (...) {
                error_ = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread: the open indexes the file itself, after libvips.
    }
}

JpegBandsAhead::~JpegBandsAhead() {
    if (work_.joinable()) work_.join();
}

std::optional<JpegBandSource> JpegBandsAhead::Take() {
    if (work_.joinable()) work_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::exchange(source_, std::nullopt);
}

std::optional<ParallelJpegImage> DecodeJpegInParallel(const vips::VImage& loaded, const InputBytes& bytes, bool whole,
                                                      JpegBandsAhead* ahead) {
    VipsImage* in = loaded.get_image();
    if (in->BandFmt != VIPS_FORMAT_UCHAR || in->Coding != VIPS_CODING_NONE || (in->Bands != 1 && in->Bands != 3))
        return std::nullopt;
    // The index runs alone, on as many threads as the writers take; the bands then share
    // the cores with the filter and the encoder, which cost more, so a third of them
    // keep ahead (and hold fewer bands in memory).
    if (!ReaderPays()) return std::nullopt;
    const int threads = vips_concurrency_get();
    const int decoders = std::max(2, (threads + 2) / 3);
    auto source = ahead != nullptr ? ahead->Take() : ReadAndIndex(bytes, threads);
    if (!source) return std::nullopt;
    const JpegBandLayout& layout = source->layout();
    if (layout.width != in->Xsize || layout.height != in->Ysize || layout.components != in->Bands) return std::nullopt;

    auto state = std::make_unique<ReaderImage>();
    ParallelJpegImage made;
    made.bands = std::make_shared<const JpegBandSource>(std::move(*source));
    made.reader = state->reader = std::make_shared<ParallelJpegReader>(made.bands, JpegReadBands{0, decoders});
    if (whole) {
        try {
            state->reader->Start();
        } catch (const std::system_error&) {
            // The first strip starts them, or says why it cannot.
        }
    }
    std::optional<vips::VImage> generated = GeneratedImage(in, std::move(state), Generate);
    if (!generated) return std::nullopt;
    made.image = *generated;
    if (!whole) return made;
    try {
        return ParallelJpegImage{made.image.copy_memory(), nullptr, nullptr};
    } catch (const vips::VError&) {
        // libvips decodes it again, and says what is wrong in its own words.
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace hsvadjust
