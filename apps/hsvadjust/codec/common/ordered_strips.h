// Strips coded on worker threads and emitted in the order they were submitted: for the
// writers whose strips code apart but must be written in turn (PNG's deflate, TIFF's
// strips). `Strip` has `std::exception_ptr error` and `bool done`; each thread makes its
// `Coder` on its first strip. With one thread the caller's thread codes, in Submit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace hsvadjust {

template <typename Strip, typename Coder>
class OrderedStrips {
public:
    using MakeCoder = std::function<std::unique_ptr<Coder>()>;
    using Code = std::function<void(Coder&, Strip&)>;

    OrderedStrips(MakeCoder make, Code code) : make_(std::move(make)), code_(std::move(code)) {}
    ~OrderedStrips() { Stop(); }
    OrderedStrips(const OrderedStrips&) = delete;
    OrderedStrips& operator=(const OrderedStrips&) = delete;

    // `threads` coders; Submit waits while more than `maxInFlight` strips are unwritten.
    void Configure(int threads, std::size_t maxInFlight) {
        threads_ = threads;
        maxInFlight_ = maxInFlight;
    }

    // A strip to fill (one written before, or a new one), not done and without error.
    std::unique_ptr<Strip> Take() {
        std::unique_ptr<Strip> strip;
        if (spare_.empty()) {
            strip = std::make_unique<Strip>();
        } else {
            strip = std::move(spare_.back());
            spare_.pop_back();
        }
        strip->error = nullptr;
        strip->done = false;
        return strip;
    }

    // Codes `strip`; `emit(Strip&)` is called for every coded strip, in order, as far as
    // needed to keep the strips in flight within the bound.
    template <typename Emit>
    void Submit(std::unique_ptr<Strip> strip, Emit&& emit) {
        if (threads_ == 1) {
            Run(own_, *strip);
            emit(*strip);
            spare_.push_back(std::move(strip));
            return;
        }
        if (workers_.empty()) {
            workers_.reserve(static_cast<std::size_t>(threads_));
            for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(strip.get());
        }
        work_.notify_one();
        inFlight_.push_back(std::move(strip));
        Collect(maxInFlight_, emit);
    }

    // Emits the coded strips in order; waits while more than `limit` are still in flight.
    template <typename Emit>
    void Collect(std::size_t limit, Emit&& emit) {
        while (!inFlight_.empty()) {
            Strip& front = *inFlight_.front();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!front.done) {
                    if (inFlight_.size() <= limit) return;
                    done_.wait(lock, [&] { return front.done; });
                }
            }
            emit(front);
            spare_.push_back(std::move(inFlight_.front()));
            inFlight_.pop_front();
        }
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& worker : workers_) worker.join();
        workers_.clear();
    }

private:
    void Run(std::unique_ptr<Coder>& coder, Strip& strip) {
        try {
            if (!coder) coder = make_();
            code_(*coder, strip);
        } catch (...) {
            strip.error = std::current_exception();
        }
    }

    void WorkerLoop() {
        std::unique_ptr<Coder> coder;
        for (;;) {
            Strip* strip;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                strip = queue_.front();
                queue_.pop_front();
            }
            Run(coder, *strip);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                strip->done = true;
            }
            done_.notify_all();
        }
    }

    const MakeCoder make_;
    const Code code_;
    int threads_ = 1;
    std::size_t maxInFlight_ = 1;
    std::deque<std::unique_ptr<Strip>> inFlight_;  // in submission order
    std::vector<std::unique_ptr<Strip>> spare_;
    std::unique_ptr<Coder> own_;  // the caller's, with one thread

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Strip*> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace hsvadjust
