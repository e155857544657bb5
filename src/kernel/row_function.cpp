/*
 * Binds the process to one row function on first use: Chosen() runs Choose() once, and both the
 * function and its reported name are read from that cached pair, so the two cannot disagree.
 */
#include "kernel/row_function.h"

#include <cstdlib>
#include <cstring>

#include "kernel/row_avx2.h"
#include "platform/cpuid.h"

namespace FilterSpace {

namespace {

bool VectorForbidden() {
    const char* value = std::getenv("HSVFILTER_NO_VECTOR");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

struct Choice {
    RowFunction function;
    const char* name;
};

Choice Choose() {
    if (!VectorForbidden()) {
        if (RowFunction vector = VectorRowFunction()) return {vector, "avx2"};
    }
    return {&AdjustRow, "scalar"};
}

const Choice& Chosen() {
    static const Choice choice = Choose();
    return choice;
}

}  // namespace

// Does not look at the environment variable, so the vector variant stays reachable while
// ActiveRowFunction is held to the scalar one.
RowFunction VectorRowFunction() {
#if defined(HSV_HAVE_AVX2_ROW)
    static const bool avx2 = ProcessorHasAvx2();
    if (avx2) return &AdjustRowAvx2;
#endif
    return nullptr;
}

RowFunction ActiveRowFunction() { return Chosen().function; }

const char* ActiveRowFunctionName() { return Chosen().name; }

}  // namespace FilterSpace
