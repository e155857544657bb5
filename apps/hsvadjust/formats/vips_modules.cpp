#include "formats/vips_modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gmodule.h>
#include <libintl.h>
#include <vips/vips.h>

namespace hsvadjust {
namespace {

// Where libvips' modules are, left for later: empty where VIPS_INIT loaded them itself.
std::string& ModuleFolder() {
    static std::string folder;
    return folder;
}

// vips-modules-X.Y in the folder libvips itself was loaded from, or "".
std::string ModuleFolderBesideLibvips() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&vips_init), &info) == 0 || info.dli_fname == nullptr) return "";
    const std::string library = info.dli_fname;
    const std::size_t slash = library.rfind('/');
    if (slash == std::string::npos) return "";
    return library.substr(0, slash) + "/vips-modules-" + std::to_string(VIPS_MAJOR_VERSION) + "." +
           std::to_string(VIPS_MINOR_VERSION);
}

}  // namespace

int StartVipsWithoutModules(const char* argv0) {
    // Without VIPSHOME libvips takes its modules from the folder beside it, where it was
    // installed; a VIPSHOME of the user's, or an install without them there, is left to it.
    const std::string folder = ModuleFolderBesideLibvips();
    if (std::getenv("VIPSHOME") != nullptr || folder.empty() || !g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
        return VIPS_INIT(argv0);
    // The prefix libvips leaves in VIPSHOME, guessed as it guesses it (libdir is not asked
    // for: libvips keeps the first answer).
    const char* guessed = vips_guess_prefix(argv0, "VIPSHOME");
    if (guessed == nullptr) return VIPS_INIT(argv0);
    const std::string prefix = guessed;
    ModuleFolder() = folder;
    // A prefix with no modules under it for the start; then the prefix, and the message
    // catalogue under it, that libvips would have kept.
    setenv("VIPSHOME", "/nonexistent", 1);
    const int started = VIPS_INIT(argv0);
    setenv("VIPSHOME", prefix.c_str(), 1);
    const std::string domain = "vips" + std::to_string(VIPS_MAJOR_VERSION) + "." + std::to_string(VIPS_MINOR_VERSION);
    bindtextdomain(domain.c_str(), (prefix + "/share/locale").c_str());
    return started;
}

void LoadVipsModules() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string& folder = ModuleFolder();
        if (folder.empty() || !g_module_supported()) return;
        GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
        if (dir == nullptr) return;
        // As libvips loads them: every file of the module suffix, in the folder's order,
        // each kept for the life of the process by the module itself.
        while (const char* name = g_dir_read_name(dir)) {
            if (!g_str_has_suffix(name, "." G_MODULE_SUFFIX)) continue;
            const std::string path = folder + "/" + name;
            if (g_module_open(path.c_str(), G_MODULE_BIND_LAZY) == nullptr)
                g_warning("unable to load \"%s\" -- %s", path.c_str(), g_module_error());
        }
        g_dir_close(dir);
    });
}

bool StartsAsJpeg(const std::uint8_t* bytes, std::size_t size) {
    return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool FileStartsAsJpeg(const char* path) {
    // Only a regular file: what is read of a FIFO or a device is gone for the child.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    std::uint8_t head[3];
    ssize_t got;
    do {
        got = read(fd, head, sizeof head);
    } while (got < 0 && errno == EINTR);
    close(fd);
    return got == static_cast<ssize_t>(sizeof head) && StartsAsJpeg(head, sizeof head);
}

}  // namespace hsvadjust
