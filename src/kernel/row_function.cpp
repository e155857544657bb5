#include "kernel/row_function.h"

#include <cstdlib>
#include <cstring>

#include "kernel/row_avx2.h"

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

RowFunction VectorRowFunction() {
#if defined(HSV_HAVE_AVX2_ROW)
    // The processor's answer, including whether the system saves the 256-bit registers.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (avx2) return &AdjustRowAvx2;
#endif
    return nullptr;
}

RowFunction ActiveRowFunction() { return Chosen().function; }

const char* ActiveRowFunctionName() { return Chosen().name; }

}  // namespace FilterSpace
