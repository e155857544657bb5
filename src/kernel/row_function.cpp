/*
 * Builds a table of row functions, each flagged with whether this processor can run it, and
 * settles on one entry at the first request. The active function and its name both come from that
 * stored choice, so later changes to the environment have no effect. The vector lookup searches
 * the same table but ignores the environment.
 */
#include "kernel/row_function.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/row_avx2.h"
#include "kernel/row_avx512.h"
#include "platform/cpuid.h"

namespace FilterSpace {

namespace {

bool VectorForbidden() {
    const char* value = std::getenv("HSVFILTER_NO_VECTOR");
    // The comparison is with the exact text, so "00" or "false" forbids vectors too.
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Order matters: Choose takes the front as scalar, and Fastest searches from the back.
std::vector<RowVariant> MakeVariants() {
    [[maybe_unused]] const VectorSupport support = ProcessorVectorSupport();
    std::vector<RowVariant> variants = {{"scalar", &AdjustRow, "nothing", true}};
#if defined(HSV_HAVE_AVX2_ROW)
    variants.push_back({"avx2", &AdjustRowAvx2, "AVX2 with the YMM state saved by the system", support.avx2});
#endif
#if defined(HSV_HAVE_AVX512_ROW)
    variants.push_back({"avx512", &AdjustRowAvx512,
                        "AVX-512 F, BW, DQ and VL with the opmask and ZMM state saved by the system",
                        support.avx512});
#endif
    return variants;
}

const RowVariant& Fastest(bool vectorOnly) {
    // Static because a reference to it is returned; its null function becomes VectorRowFunction's
    // null.
    static const RowVariant none{"none", nullptr, "", false};
    const std::span<const RowVariant> all = RowVariants();
    for (auto v = all.rbegin(); v != all.rend(); ++v)
        if (v->runs && (!vectorOnly || v->function != &AdjustRow)) return *v;
    return none;
}

const RowVariant& Choose() {
    const std::span<const RowVariant> all = RowVariants();
    // Tested first, so it overrides HSVFILTER_ROW.
    if (VectorForbidden()) return all.front();
    if (const char* name = std::getenv("HSVFILTER_ROW"); name != nullptr) {
        for (const RowVariant& v : all)
            if (v.runs && std::strcmp(v.name, name) == 0) return v;
    }
    return Fastest(false);
}

const RowVariant& Chosen() {
    // The reference stays valid because the table is never changed once built.
    static const RowVariant& choice = Choose();
    return choice;
}

}  // namespace

std::span<const RowVariant> RowVariants() {
    static const std::vector<RowVariant> variants = MakeVariants();
    return variants;
}

RowFunction VectorRowFunction() { return Fastest(true).function; }

RowFunction ActiveRowFunction() { return Chosen().function; }

const char* ActiveRowFunctionName() { return Chosen().name; }

}  // namespace FilterSpace
