// Which row function the kernel uses: the fastest variant the processor runs, the scalar
// reference when HSVFILTER_NO_VECTOR asks for it, a named variant when HSVFILTER_ROW names
// one the processor runs (the suite runs once each way).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "kernel/row_function.h"

namespace FilterSpace {
namespace {

bool ScalarForced() {
    const char* v = std::getenv("HSVFILTER_NO_VECTOR");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

TEST(RowChoice, EnvironmentAndProcessorDecide) {
    const auto variants = RowVariants();
    const RowVariant* fastest = nullptr;
    for (const RowVariant& v : variants)
        if (v.runs) fastest = &v;
    ASSERT_NE(fastest, nullptr);
    const RowVariant* named = nullptr;
    if (const char* name = std::getenv("HSVFILTER_ROW"); name != nullptr)
        for (const RowVariant& v : variants)
            if (v.runs && name == std::string(v.name)) named = &v;

    const RowVariant& want = ScalarForced() ? variants.front() : named != nullptr ? *named : *fastest;
    EXPECT_EQ(ActiveRowFunction(), want.function);
    EXPECT_STREQ(ActiveRowFunctionName(), want.name);
    // Chosen once: asking again gives the same.
    EXPECT_EQ(ActiveRowFunction(), ActiveRowFunction());
    EXPECT_EQ(VectorRowFunction(), fastest->function == &AdjustRow ? nullptr : fastest->function);
}

TEST(RowChoice, ScalarFirstThenVariantsByName) {
    const auto variants = RowVariants();
    ASSERT_FALSE(variants.empty());
    EXPECT_STREQ(variants.front().name, "scalar");
    EXPECT_EQ(variants.front().function, &AdjustRow);
    EXPECT_TRUE(variants.front().runs);
    std::set<std::string> names;
    for (const RowVariant& v : variants) {
        EXPECT_NE(v.function, nullptr) << v.name;
        EXPECT_TRUE(names.insert(v.name).second) << "two variants named " << v.name;
    }
    EXPECT_EQ(RowVariants().data(), variants.data());
}

#if defined(__x86_64__)
// The variants this processor runs, against the compiler's own reading of it (which also
// asks the system whether it saves the registers).
TEST(RowChoice, EachVectorVariantRunsWhereTheProcessorHasItsInstructions) {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    const std::map<std::string, bool> expected = {{"scalar", true}, {"avx2", avx2}, {"avx512", avx512}};
    std::map<std::string, bool> got;
    for (const RowVariant& v : RowVariants()) got[v.name] = v.runs;
    EXPECT_EQ(got, expected);
}
#endif

}  // namespace
}  // namespace FilterSpace
