// A baseline JPEG cut into bands of whole MCU rows, each of which libjpeg can decode on
// its own, so that several decoders share one picture and give the very bytes one
// decoder gives for the whole.
//
// JpegBandSource::Index reads the headers and walks the scan once with a Huffman skipper
// (codes and their extra bits passed over, the DC predictors kept), recording where each
// MCU row starts in the scan and with which predictors. Synthesise then makes a complete
// JPEG of a run of MCU rows: the file's own tables and markers that change the decode
// (JFIF, Adobe), a frame as high as the run, and the run's entropy-coded data moved to a
// byte boundary, with the first MCU's DC differences re-coded against a predictor of 0.
// With restart markers a band starts at a restart instead and needs no re-coding.
//
// Index takes only files it is sure of: one baseline scan of 8-bit samples, 1 or 3
// components, every code valid, every MCU present, nothing between the scan's last byte
// and EOI (or its restart markers) that libjpeg would warn of. Anything else is declined
// with a reason, and the caller decodes the file some other way. The source keeps its own
// copy of the scan; the caller's bytes may go once Index returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hsvadjust {

struct JpegBandLayout {
    int width = 0;
    int height = 0;
    int components = 0;   // 1 (grey) or 3
    int mcuHeight = 0;    // pixel rows an MCU row covers
    int mcuRows = 0;
    int mcusPerRow = 0;
    int restartInterval = 0;  // MCUs; 0: none
    // Some component is sampled less often down than another: fancy upsampling reads the
    // sample rows above and below, so a band is decoded with one MCU row more on each side.
    bool verticalContext = false;
};

class JpegBandSource {
public:
    // nullopt when the file is not one this decoder takes; `whyNot` (if given) says why.
    // The scan is walked by up to `threads` skippers at once (0: the processors this
    // process may run on): with restarts, each from a restart; without, each from a
    // guessed start in its own stretch of the scan, kept only where the path of the one
    // before runs into its path.
    static std::optional<JpegBandSource> Index(const std::uint8_t* data, std::size_t size,
                                               std::string* whyNot = nullptr, int threads = 0);
    // The file's bytes as the source keeps them: not zeroed when sized, since the file is
    // read over them at once.
    template <class T>
    struct Unzeroed : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = Unzeroed<U>;
        };
        Unzeroed() = default;
        template <class U>
        Unzeroed(const Unzeroed<U>&) noexcept {}
        template <class U>
        void construct(U* at) noexcept {
            ::new (static_cast<void*>(at)) U;
        }
        template <class U, class... Args>
        void construct(U* at, Args&&... args) {
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
        }
    };
    using FileBytes = std::vector<std::uint8_t, Unzeroed<std::uint8_t>>;
    // The same on the file's bytes, which become the source's copy of the scan; with
    // kPadding bytes of capacity to spare, no copy is made.
    static std::optional<JpegBandSource> Index(FileBytes file, std::string* whyNot = nullptr, int threads = 0);
    static constexpr std::size_t kPadding = 4096;

    const JpegBandLayout& layout() const { return layout_; }
    // Whether the skippers shared the walk (else one walked it all).
    bool indexedInParallel() const { return indexedInParallel_; }

    // Whether a decode may start at MCU row `row`: row 0, a restart at its start, or a
    // first MCU whose DC values the file's tables can code.
    bool CanStartAt(int row) const;

    // A JPEG of MCU rows [first, end), `first` one that CanStartAt; libjpeg decodes it
    // alone to the picture's pixel rows first * mcuHeight onwards.
    std::vector<std::uint8_t> Synthesise(int first, int end) const;
    // The same into `out`, whose memory is reused from band to band.
    void Synthesise(int first, int end, std::vector<std::uint8_t>& out) const;

    struct Table;
    struct Component;
    struct RowStart;

private:
    // What the headers say that the layout and the scan's walk are worked out from.
    struct FrameComponent;
    struct Headers;

    JpegBandSource() = default;
    // The steps of Index, in order: the headers read (and the ones a band repeats kept),
    // the MCU geometry, the scan unstuffed, the scan walked.
    Headers ReadHeaders(const std::uint8_t* data, std::size_t size);
    void ReadFrame(std::uint8_t marker, const std::uint8_t* segment, std::size_t bodyBytes, Headers& headers);
    void ReadHuffmanTables(const std::uint8_t* body, std::size_t bodyBytes);
    void ReadScanHeader(const std::uint8_t* body, std::size_t bodyBytes, Headers& headers);
    void SetMcuGeometry(const Headers& headers);
    void UnstuffScan(FileBytes file, std::size_t scanStart);
    void WalkScan(int threads);
    // Walks restart segments [first, end) (the whole scan is one without restarts).
    void WalkSegments(std::size_t first, std::size_t end);
    bool IndexBySegments(int threads);
    bool IndexInParallel(int threads);
    void MarkStartable();

    JpegBandLayout layout_;
    std::vector<std::uint8_t> headerHead_;  // SOI up to the frame's height field
    std::vector<std::uint8_t> headerTail_;  // after the height field, up to the scan data
    FileBytes scan_;                        // the scan unstuffed, markers out, zeros after
    std::size_t scanBytes_ = 0;
    std::size_t endBit_ = 0;                // just after the last MCU
    std::vector<std::size_t> restarts_;     // byte offset in scan_ of each restart
    std::vector<Table> tables_;  // DC 0-3, then AC 0-3
    std::vector<Component> scanComponents_;
    std::vector<RowStart> rows_;
    bool indexedInParallel_ = false;
};

struct JpegBandSource::Table {
    bool defined = false;
    // Decoding: the 11 bits at the front give a code of up to 11 bits at once (length
    // 0: a longer code, found through the canonical limits). For skipping, `skip` holds
    // the bits of the code and its extra bits together (low byte; 0: a longer code) and
    // how many coefficients the symbol moves on (high byte; 0: the block ends).
    static constexpr int kFastBits = 11;
    std::uint8_t fastLength[1 << kFastBits] = {};
    std::uint8_t fastSymbol[1 << kFastBits] = {};
    std::uint16_t skip[1 << kFastBits] = {};
    std::int32_t maxCode[18] = {};
    std::int32_t valueOffset[17] = {};
    std::uint8_t symbols[256] = {};
    // Encoding (DC re-coding): code and length by symbol, length 0 when it has no code.
    std::uint16_t code[256] = {};
    std::uint8_t length[256] = {};
};

struct JpegBandSource::Component {
    int blocks = 0;  // in one MCU
    int dcTable = 0;
    int acTable = 0;
};

struct JpegBandSource::RowStart {
    std::size_t bit = 0;
    std::int32_t dc[3] = {};
    bool startable = false;
};

}  // namespace hsvadjust
