// The host's progress counter, total counter and kill flag: signed 32-bit integers in
// host memory, reached through addresses from the settings tree. The host reads and
// writes them from its own threads during a run, so every access is one atomic 32-bit
// load or store (or read-modify-write).
#pragma once

#include <atomic>
#include <cstdint>

namespace FilterSpace {

inline std::atomic_ref<std::int32_t> HostVariable(std::intptr_t address) {
    return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(address));
}

inline std::int32_t LoadHostVariable(std::intptr_t address) {
    return HostVariable(address).load(std::memory_order_acquire);
}

inline void StoreHostVariable(std::intptr_t address, std::int32_t value) {
    HostVariable(address).store(value, std::memory_order_release);
}

// Wraps like the 32-bit host counter does, instead of overflowing.
inline void AddToHostVariable(std::intptr_t address, std::int32_t amount) {
    auto ref = HostVariable(address);
    std::int32_t old = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(
        old, static_cast<std::int32_t>(static_cast<std::uint32_t>(old) + static_cast<std::uint32_t>(amount)),
        std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

}  // namespace FilterSpace
