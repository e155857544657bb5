// Which row function the kernel uses: the vector one where the processor has it, the
// scalar reference when HSVFILTER_NO_VECTOR asks for it (the suite runs once each way).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kernel/row_function.h"

namespace FilterSpace {
namespace {

bool ScalarForced() {
    const char* v = std::getenv("HSVFILTER_NO_VECTOR");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

TEST(RowChoice, EnvironmentAndProcessorDecide) {
    const RowFunction vector = VectorRowFunction();
    if (ScalarForced() || vector == nullptr) {
        EXPECT_EQ(ActiveRowFunction(), &AdjustRow);
        EXPECT_STREQ(ActiveRowFunctionName(), "scalar");
    } else {
        EXPECT_EQ(ActiveRowFunction(), vector);
        EXPECT_STRNE(ActiveRowFunctionName(), "scalar");
    }
    // Chosen once: asking again gives the same.
    EXPECT_EQ(ActiveRowFunction(), ActiveRowFunction());
    EXPECT_EQ(VectorRowFunction(), vector);
}

#if defined(__x86_64__)
TEST(RowChoice, AnAvx2ProcessorHasTheVectorRow) {
    __builtin_cpu_init();
    EXPECT_EQ(VectorRowFunction() != nullptr, __builtin_cpu_supports("avx2") != 0);
}
#endif

}  // namespace
}  // namespace FilterSpace
