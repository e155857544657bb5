// A baseline JPEG decoded on every core: the picture is cut into bands of whole MCU rows
// (codec/jpeg/jpeg_bands.h), and a pool of workers decodes each band with libjpeg alone (JDCT_ISLOW,
// fancy upsampling: libjpeg's defaults) while the caller takes rows out in order. A band
// whose chroma is sampled less often down is decoded with one MCU row more above and
// below, and those rows are dropped, so every row is the one a single decoder makes.
//
// The caller indexes the file (JpegBandSource::Index) and hands the source over; rows come
// out as RGB (3 components) or grey (1). Read runs on the caller's thread; workers start
// with Start or the first Read and stay at most a few bands ahead of it, so memory stays at about
// two bands a thread whatever the picture's size. A band that fails throws from the Read
// that reaches it; the destructor stops and joins the workers whatever happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/jpeg/jpeg_bands.h"

namespace hsvadjust {

struct JpegReadBands {
    int mcuRows = 0;  // MCU rows of output a band; 0: about 512 KiB of pixels each
    int threads = 0;  // 0: the processors this process may run on
};

class ParallelJpegReader {
public:
    ParallelJpegReader(std::shared_ptr<const JpegBandSource> source, const JpegReadBands& bands = {});
    ~ParallelJpegReader();
    ParallelJpegReader(const ParallelJpegReader&) = delete;
    ParallelJpegReader& operator=(const ParallelJpegReader&) = delete;

    int width() const;
    int height() const;
    int channels() const;
    int bands() const;  // how many the picture was cut into

    // The workers started before the first Read, so that the first bands are decoded while
    // the caller makes ready; throws std::system_error where a thread cannot start.
    void Start();

    // The next `count` rows (all together no more than the height), `stride` bytes apart.
    void Read(std::uint8_t* rows, std::ptrdiff_t stride, int count);

    // The same rows where the workers decoded them, for the caller to copy on any thread:
    // Take waits for them and holds their bands until Release. Takes (and Reads) follow one
    // another, as Reads do; a Release may come from any thread, in any order. Every piece's
    // rows are width x channels bytes each, one after another.
    struct Piece {
        const std::uint8_t* rows = nullptr;
        int count = 0;
        std::size_t band = 0;
    };
    std::vector<Piece> Take(int count);
    void Release(const std::vector<Piece>& pieces);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// One libjpeg decoder, made once and reused for band after band (its set-up and its
// buffers are not made again for each). Belongs to one thread at a time.
class JpegRowDecoder {
public:
    JpegRowDecoder();
    ~JpegRowDecoder();
    JpegRowDecoder(const JpegRowDecoder&) = delete;
    JpegRowDecoder& operator=(const JpegRowDecoder&) = delete;

    // One decode of a complete JPEG in memory, rows [skip, skip + count) into `rows`
    // (3 channels: blue first where asked); throws std::runtime_error on any error or
    // warning, and may decode again after.
    void Decode(const std::uint8_t* data, std::size_t size, int skip, int count, int channels, std::uint8_t* rows,
                std::ptrdiff_t stride, bool blueFirst = false);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One band of the reader's plan: MCU rows [decodeFirst, decodeEnd) decoded, picture rows
// [firstRow, firstRow + rows) kept.
struct JpegDecodeBand {
    int decodeFirst = 0, decodeEnd = 0;
    int firstRow = 0, rows = 0;
};

// The bands the reader cuts `source` into (`mcuRows` a band; 0: about 512 KiB of pixels
// each), every band but the last ending on a multiple of `rowMultiple` picture rows: a
// coder of other MCU rows takes them whole.
std::vector<JpegDecodeBand> PlanJpegDecodeBands(const JpegBandSource& source, int mcuRows = 0, int rowMultiple = 1);

// One band's rows into `rows`, `stride` apart, colour blue first where asked; `jpeg`
// holds the band's own JPEG, its memory reused from band to band.
void DecodeJpegBand(const JpegBandSource& source, const JpegDecodeBand& band, JpegRowDecoder& decoder,
                    std::vector<std::uint8_t>& jpeg, std::uint8_t* rows, std::ptrdiff_t stride, bool blueFirst = false);

// The same on a decoder of its own: the whole picture's when there is nothing to share.
void DecodeJpegRows(const std::uint8_t* data, std::size_t size, int skip, int count, int channels,
                    std::uint8_t* rows, std::ptrdiff_t stride);

}  // namespace hsvadjust
