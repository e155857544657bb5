// JpegCompressor: libjpeg's compress object, its error manager (longjmp back to the
// call that failed) and a destination that hands full buffers to the output.
#include "codec/jpeg/jpeg_compressor.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace hsvadjust {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

// Two error paths meet here. libjpeg's own errors go from OnError by longjmp to the setjmp in
// Guarded, and Raise turns them into exceptions. An exception from the output is parked in
// pending_, leaves libjpeg by the same jump, and is rethrown by Raise. c_, error_ and dest_ hold
// pointers to each other and to this object, so it must stay at one address.
class JpegCompressor::Impl {
public:
    Impl() {
        // The error manager has to be in place before jpeg_create_compress, which may already
        // report through it.
        c_.err = jpeg_std_error(&error_.pub);
        error_.pub.error_exit = OnError;
        error_.pub.output_message = [](j_common_ptr) {};  // warnings are not worth a line of output
        error_.owner = this;
        // jpeg_create_compress fails only when out of memory; its error exits here too.
        if (setjmp(error_.jump) != 0) throw std::runtime_error("JPEG encoder could not start: " + Message());
        jpeg_create_compress(&c_);
        // Only a created object is destroyed, so this is set after the call has returned.
        created_ = true;
        dest_.pub.init_destination = InitDestination;
        dest_.pub.empty_output_buffer = EmptyBuffer;
        dest_.pub.term_destination = TermDestination;
        dest_.owner = this;
        buffer_.resize(kBufferBytes);
    }
    ~Impl() {
        if (created_) jpeg_destroy_compress(&c_);
    }

    void Start(const JpegHeader& header, int rows, const JpegEncoding& encoding, bool restart, Output output) {
        output_ = std::move(output);
        c_.image_width = static_cast<JDIMENSION>(header.width);
        c_.image_height = static_cast<JDIMENSION>(rows);
        c_.input_components = header.channels;
        c_.in_color_space = header.channels != 3 ? JCS_GRAYSCALE : header.blueFirst ? JCS_EXT_BGR : JCS_RGB;
        // jpeg_set_defaults needs in_color_space, and it resets what the previous image
        // configured, so Configure has to follow it. TRUE makes libjpeg write all its tables
        // again, so a reused compressor still gives a complete JPEG each time.
        Guarded([&] {
            jpeg_set_defaults(&c_);
            Configure(header, encoding, restart);
            c_.dest = &dest_.pub;
            jpeg_start_compress(&c_, TRUE);
        });
    }

    void WriteMarker(int marker, const std::uint8_t* data, std::size_t size) {
        Guarded([&] { jpeg_write_marker(&c_, marker, data, static_cast<unsigned int>(size)); });
    }
    void WriteIccProfile(const std::uint8_t* data, std::size_t size) {
        Guarded([&] { jpeg_write_icc_profile(&c_, data, static_cast<unsigned int>(size)); });
    }

    // Rows go in through at most kPointers row pointers at a time: 70 rows are passed as 32, 32
    // and 6. Over all calls the rows must not exceed the count given to Start, since libjpeg
    // accepts none beyond image_height and the inner loop ends only when all are taken.
    void WriteRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
        for (int done = 0; done < count;) {
            const int take = std::min<int>(count - done, kPointers);
            for (int i = 0; i < take; ++i)
                // libjpeg reads its input rows only; its interface has no const.
                pointers_[i] = const_cast<JSAMPROW>(rows + static_cast<std::ptrdiff_t>(done + i) * stride);
            Guarded([&] {
                int written = 0;
                while (written < take)
                    written += static_cast<int>(
                        jpeg_write_scanlines(&c_, pointers_ + written, static_cast<JDIMENSION>(take - written)));
            });
            done += take;
        }
    }

    // Needs a Start before it, because InitDestination sets the free count that the used size is
    // derived from. With 65,536 bytes of buffer and 65,000 free, 536 are handed on; with nothing
    // used the output is not called.
    void Flush() {
        const std::size_t used = buffer_.size() - dest_.pub.free_in_buffer;
        if (used > 0) Emit(used);
    }

    // libjpeg raises an error here if rows are missing. For a progressive image most of the coded
    // data reaches the output only during this call.
    void Finish() {
        Guarded([&] { jpeg_finish_compress(&c_); });
    }

    void Abort() { jpeg_abort_compress(&c_); }

private:
    static constexpr int kPointers = 32;

    struct ErrorManager {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        Impl* owner;
    };
    struct Destination {
        jpeg_destination_mgr pub;
        Impl* owner;
    };

    // Runs libjpeg calls that keep no C++ object alive (the longjmp skips their frames).
    template <typename Step>
    void Guarded(const Step& step) {
        // Armed anew for each step, because a jump target is valid only while the function that
        // called setjmp is still running.
        if (setjmp(error_.jump) != 0) Raise();
        step();
    }

    [[noreturn]] void Raise() {
        jpeg_abort_compress(&c_);
        // Set only when the output threw; otherwise the failure is libjpeg's own. It is cleared
        // before the rethrow so that a later libjpeg error is not reported as this exception.
        if (pending_) {
            std::exception_ptr e = std::move(pending_);
            pending_ = nullptr;
            std::rethrow_exception(e);
        }
        throw std::runtime_error("JPEG encoder: " + Message());
    }

    std::string Message() {
        char text[JMSG_LENGTH_MAX] = {};
        (*error_.pub.format_message)(reinterpret_cast<j_common_ptr>(&c_), text);
        return text;
    }

    void Configure(const JpegHeader& header, const JpegEncoding& encoding, bool restart) {
        if (encoding.tables) {
            const JpegTables& t = *encoding.tables;
            for (std::size_t n = 0; n < t.quant.size(); ++n) {
                // jpeg_add_quant_table reads the entries in natural row order, not zigzag, and
                // copies them, so a local array is enough.
                unsigned int table[DCTSIZE2];
                std::copy(t.quant[n].begin(), t.quant[n].end(), table);
                // Scale 100 keeps the entries as given; no baseline clamp to 255.
                jpeg_add_quant_table(&c_, static_cast<int>(n), table, 100, FALSE);
            }
            for (int k = 0; k < header.channels; ++k) c_.comp_info[k].quant_tbl_no = t.tableOfComponent[k];
        } else {
            jpeg_set_quality(&c_, encoding.quality, TRUE);
        }
        const auto sampling = EffectiveSampling(header, encoding);
        for (int k = 0; k < header.channels; ++k) {
            c_.comp_info[k].h_samp_factor = sampling[k].h;
            c_.comp_info[k].v_samp_factor = sampling[k].v;
        }
        // The standard Huffman tables: every band codes with the same ones.
        c_.optimize_coding = FALSE;
        // libjpeg turns this into an interval of one row's MCUs once the image's geometry is
        // known.
        c_.restart_in_rows = restart ? 1 : 0;
        // For a progressive image libjpeg switches optimised Huffman coding back on by itself.
        if (encoding.progressive) jpeg_simple_progression(&c_);
        if (encoding.density) {
            // Unit 1 is dots per inch in the JFIF header.
            c_.density_unit = 1;
            c_.X_density = static_cast<UINT16>(encoding.density->x);
            c_.Y_density = static_cast<UINT16>(encoding.density->y);
        }
    }

    void Emit(std::size_t size) {
        output_(buffer_.data(), size);
        dest_.pub.next_output_byte = buffer_.data();
        dest_.pub.free_in_buffer = buffer_.size();
    }

    // Called by libjpeg. An exception from the output cannot cross libjpeg's C frames:
    // it is kept, and libjpeg is left by the error path.
    static void InitDestination(j_compress_ptr c) {
        Impl* self = reinterpret_cast<Destination*>(c->dest)->owner;
        c->dest->next_output_byte = self->buffer_.data();
        c->dest->free_in_buffer = self->buffer_.size();
    }
    // The whole buffer is emitted whatever free_in_buffer says, as libjpeg's contract for this
    // callback asks. TRUE tells libjpeg that there is room again, so it never suspends.
    static boolean EmptyBuffer(j_compress_ptr c) {
        Impl* self = reinterpret_cast<Destination*>(c->dest)->owner;
        self->SafeEmit(self->buffer_.size());
        return TRUE;
    }
    static void TermDestination(j_compress_ptr c) {
        Impl* self = reinterpret_cast<Destination*>(c->dest)->owner;
        self->SafeEmit(self->buffer_.size() - c->dest->free_in_buffer);
    }
    void SafeEmit(std::size_t size) {
        bool failed = false;
        try {
            Emit(size);
        } catch (...) {
            pending_ = std::current_exception();
            failed = true;
        }
        // The jump waits until the catch block has ended, so that it does not skip the end of the
        // exception's handling.
        if (failed) std::longjmp(error_.jump, 1);
    }
    [[noreturn]] static void OnError(j_common_ptr c) {
        // The cast holds because pub is the first member of ErrorManager; Destination relies on
        // the same layout.
        std::longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1);
    }

    jpeg_compress_struct c_{};
    ErrorManager error_{};
    Destination dest_{};
    bool created_ = false;
    // Sized once in the constructor, so the pointers libjpeg holds into it stay valid.
    std::vector<std::uint8_t> buffer_;
    JSAMPROW pointers_[kPointers] = {};
    // Kept until the next Start replaces it, so whatever it captures by reference must last as
    // long as calls can still emit.
    Output output_;
    std::exception_ptr pending_;
};

JpegCompressor::JpegCompressor() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
JpegCompressor::~JpegCompressor() = default;

void JpegCompressor::Start(const JpegHeader& header, int rows, const JpegEncoding& encoding, bool restartEachMcuRow,
                           Output output) {
    impl_->Start(header, rows, encoding, restartEachMcuRow, std::move(output));
}
void JpegCompressor::WriteMarker(int marker, const std::uint8_t* data, std::size_t size) {
    impl_->WriteMarker(marker, data, size);
}
void JpegCompressor::WriteIccProfile(const std::uint8_t* data, std::size_t size) {
    impl_->WriteIccProfile(data, size);
}
void JpegCompressor::WriteRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    impl_->WriteRows(rows, stride, count);
}
void JpegCompressor::Flush() { impl_->Flush(); }
void JpegCompressor::Finish() { impl_->Finish(); }
void JpegCompressor::Abort() { impl_->Abort(); }

}  // namespace hsvadjust
