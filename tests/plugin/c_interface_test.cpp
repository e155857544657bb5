// Loads the plug-in as a host does and drives it through its C interface only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pallix/filter_abi.h"
#include "support/host_tree.h"

namespace {

using FilterSpace::testing::HostVariables;
using FilterSpace::testing::Image;
using FilterSpace::testing::Marshal;

// Owns one dlopen handle; pointers obtained through Get are usable only while the object lives,
// because its destructor closes the library.
class Plugin {
public:
    Plugin() {
        // RTLD_NOW resolves the library's undefined functions here, so an unresolvable one fails
        // the load instead of a later call.
        handle_ = dlopen(HSV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) ADD_FAILURE() << dlerror();
    }
    ~Plugin() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // Looks up an exported name and casts it to F*. After a failed load each lookup also records a
    // failure and gives null, which is why the tests assert on execute before calling it.
    template <typename F>
    F* Get(const char* name) {
        void* p = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
        if (p == nullptr) ADD_FAILURE() << "missing " << name;
        return reinterpret_cast<F*>(p);
    }

private:
    void* handle_ = nullptr;
};

struct Api {
    // Must stay the first member: the pointers below are initialised in declaration order through
    // it, and it is destroyed last.
    Plugin plugin;
    // The type comes from the header and the value from the spelled-out signature, so a mismatch
    // between the two does not compile.
    decltype(&PallixFilter_ExecuteFilter) execute = plugin.Get<bool(const uint8_t*)>("PallixFilter_ExecuteFilter");
    decltype(&PallixFilter_LastError) lastError = plugin.Get<const char*()>("PallixFilter_LastError");
    decltype(&PallixFilter_ReleaseBuffer) release = plugin.Get<void(uint8_t*)>("PallixFilter_ReleaseBuffer");
    decltype(&PallixFilter_SetMessageHandler) setHandler =
        plugin.Get<void(PallixFilter_MessageHandler, void*)>("PallixFilter_SetMessageHandler");
};

// The host's tree in memory the process can only read: the filter must never write it.
class ReadOnlyBuffer {
public:
    explicit ReadOnlyBuffer(const std::vector<std::uint8_t>& bytes) {
        // Rounds up to whole 4096-byte pages: 1 byte takes 4096, 4097 bytes take 8192.
        size_ = (bytes.size() + 4095) / 4096 * 4096;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        std::memcpy(p, bytes.data(), bytes.size());
        // Protection comes after the copy; from here on a write into these pages faults.
        EXPECT_EQ(mprotect(p, size_, PROT_READ), 0);
        data_ = static_cast<const std::uint8_t*>(p);
    }
    ~ReadOnlyBuffer() { munmap(const_cast<std::uint8_t*>(data_), size_); }
    const std::uint8_t* data() const { return data_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

TEST(CInterface, ExecutesFromReadOnlyMemory) {
    Api api;
    ASSERT_NE(api.execute, nullptr);
    Image in(40, 25, 2);
    FilterSpace::testing::FillRandom(in, 8);
    Image out(40, 25);
    HostVariables vars;
    vars.kill = 0;
    // The marshalled bytes are copied, so the temporary may go, but they carry the addresses of
    // in, out and vars, which must outlive the run.
    ReadOnlyBuffer buffer(Marshal(*FilterSpace::testing::MakeHostTree(
        {.input = &in, .output = &out, .variables = &vars, .hue = 300, .saturation = 200})));
    EXPECT_TRUE(api.execute(buffer.data()));
    EXPECT_STREQ(api.lastError(), "");
    // One count per pixel: 40 x 25 = 1000.
    EXPECT_EQ(vars.progress, 1000);
    EXPECT_NE(out.pixels, std::vector<std::uint8_t>(out.pixels.size(), 0));
}

TEST(CInterface, FailuresReturnFalseWithAReason) {
    Api api;
    ASSERT_NE(api.execute, nullptr);
    std::vector<std::u16string> messages;
    api.setHandler([](const char16_t* t, void* c) { static_cast<std::vector<std::u16string>*>(c)->push_back(t); },
                   &messages);

    EXPECT_FALSE(api.execute(nullptr));
    EXPECT_NE(std::string(api.lastError()), "");

    Image in(10, 10);
    auto tree = FilterSpace::testing::MakeHostTree({.input = &in});
    tree->XmlSetChildValueByName(u"Hue", u"0x5A", false);
    EXPECT_FALSE(api.execute(Marshal(*tree).data()));  // a C++ exception must not escape
    EXPECT_NE(std::string(api.lastError()).find("not a decimal integer"), std::string::npos) << api.lastError();

    // Hue is valid again, so the missing output is the only reason left to fail.
    tree->XmlSetChildValueByName(u"Hue", u"10", false);
    tree->XmlRemoveChildByName(u"OutputImage0");
    EXPECT_FALSE(api.execute(Marshal(*tree).data()));
    EXPECT_NE(std::string(api.lastError()).find("OutputImage0"), std::string::npos) << api.lastError();
    // The null buffer and the bad Hue sent no message; only the missing output did.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], u"XmlToMyStruct - 1 - False");

    // Unregistered while messages, whose address the handler was given, still exists.
    api.setHandler(nullptr, nullptr);
    api.release(nullptr);  // a no-op
}

}  // namespace
