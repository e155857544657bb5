/* raw_host: the smallest Pallix host. It loads the hsvfilter plug-in, checks its
 * interface version, negotiates the settings silently and runs the filter on a raw image
 * of packed 8-bit RGB triplets, writing the adjusted triplets out.
 *
 *   raw_host [-p PLUGIN] WIDTH HEIGHT HUE SATURATION VALUE IN.rgb OUT.rgb
 *
 * The settings tree is built by hand here to show its marshalled form: a 4-byte
 * little-endian size, then each node as three length-prefixed UTF-16 texts (name,
 * attributes, value) and a child count, children following their parent depth-first.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pallix/filter_abi.h>

#ifndef HSVFILTER_PLUGIN
#define HSVFILTER_PLUGIN "libhsvfilter.so.1"
#endif

struct node {
    const char* name;
    char value[24];
    int count;
    const struct node* children;
};
#define LEAF(name, value) {name, value, 0, NULL}
#define NODE(name, count, children) {name, "", count, children}

/* Bytes of a node's record with its subtree; names and values here are ASCII. */
static size_t record_size(const struct node* n) {
    size_t size = 16 + 2 * (strlen(n->name) + strlen(n->value));
    for (int i = 0; i < n->count; ++i) size += record_size(&n->children[i]);
    return size;
}

static uint8_t* put_int(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = (uint8_t)(v >> (8 * i));
    return p;
}

static uint8_t* put_text(uint8_t* p, const char* s) {
    p = put_int(p, (uint32_t)strlen(s));
    for (; *s != '\0'; ++s) *p++ = (uint8_t)*s, *p++ = 0;
    return p;
}

static uint8_t* put_node(uint8_t* p, const struct node* n) {
    p = put_text(put_text(put_text(p, n->name), ""), n->value);
    p = put_int(p, (uint32_t)n->count);
    for (int i = 0; i < n->count; ++i) p = put_node(p, &n->children[i]);
    return p;
}

/* The filter's messages (why it refuses a tree) go to standard error, not a message box. */
static void print_message(const char16_t* text, void* context) {
    (void)context;
    fputs("raw_host: filter: ", stderr);
    for (; *text != 0; ++text) fputc(*text < 128 ? (int)*text : '?', stderr);
    fputc('\n', stderr);
}

/* The filter takes blue first; a raw file has red first. */
static void swap_red_blue(uint8_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i, pixels += 3) {
        uint8_t red = pixels[0];
        pixels[0] = pixels[2];
        pixels[2] = red;
    }
}

#define BIND(name) \
    if ((*(void**)&name = dlsym(plugin, "PallixFilter_" #name)) == NULL) return fail(path, "not a Pallix plug-in")

static int fail(const char* what, const char* why) {
    fprintf(stderr, "raw_host: %s: %s\n", what, why);
    return 1;
}

int main(int argc, char** argv) {
    const char* path = HSVFILTER_PLUGIN;
    if (argc > 2 && strcmp(argv[1], "-p") == 0) path = argv[2], argc -= 2, argv += 2;
    if (argc != 8) {
        fputs("usage: raw_host [-p PLUGIN] WIDTH HEIGHT HUE SATURATION VALUE IN.rgb OUT.rgb\n", stderr);
        return 2;
    }
    const long width = atol(argv[1]), height = atol(argv[2]);
    /* Width, height, stride and pixel count are 32-bit numbers to the filter. */
    if (width <= 0 || height <= 0 || width > INT32_MAX / 3 || height > INT32_MAX / width) return fail(argv[1], "bad image size");
    const size_t bytes = (size_t)width * (size_t)height * 3;

    uint8_t* pixels = malloc(bytes);
    FILE* in = fopen(argv[6], "rb");
    if (pixels == NULL || in == NULL || fread(pixels, 1, bytes, in) != bytes) return fail(argv[6], "cannot read");
    fclose(in);

    void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) return fail(path, dlerror());
    int32_t (*GetAPIVersion)(void);
    uint8_t* (*CreateFilterSettings)(const uint8_t*, bool);
    bool (*ExecuteFilter)(const uint8_t*);
    void (*ReleaseBuffer)(uint8_t*);
    const char* (*LastError)(void);
    void (*SetMessageHandler)(PallixFilter_MessageHandler, void*);
    BIND(GetAPIVersion);
    BIND(CreateFilterSettings);
    BIND(ExecuteFilter);
    BIND(ReleaseBuffer);
    BIND(LastError);
    BIND(SetMessageHandler);
    if (GetAPIVersion() != PALLIX_FILTER_API_VERSION) return fail(path, "speaks another interface version");
    SetMessageHandler(print_message, NULL);

    /* The input image, described for the filter; Run_Local 1 writes the result over it. */
    struct node bits[3] = {LEAF("Channel0", "8"), LEAF("Channel1", "8"), LEAF("Channel2", "8")};
    struct node image[10] = {LEAF("PinName", "Input"), LEAF("Width", ""), LEAF("Height", ""), LEAF("Stride", ""),
                             LEAF("Packed", "1"), LEAF("Interleaved", "1"), LEAF("ChannelCount", "3"),
                             LEAF("PixelSize", "24"), LEAF("Data", ""), NODE("ChannelsBitAllocation", 3, bits)};
    snprintf(image[1].value, sizeof image[1].value, "%ld", width);
    snprintf(image[2].value, sizeof image[2].value, "%ld", height);
    snprintf(image[3].value, sizeof image[3].value, "%ld", width * 3);
    snprintf(image[8].value, sizeof image[8].value, "%lld", (long long)(intptr_t)pixels);
    struct node keys[6] = {NODE("InputImage0", 10, image), LEAF("Run_Local", "1"), LEAF("Pallix!Enabled", "1"),
                           LEAF("Hue", ""), LEAF("Saturation", ""), LEAF("Value", "")};
    for (int i = 0; i < 3; ++i) snprintf(keys[3 + i].value, sizeof keys[3 + i].value, "%d", atoi(argv[3 + i]));
    const struct node root = NODE("", 6, keys);

    const size_t size = record_size(&root);
    uint8_t* request = malloc(4 + size);
    if (request == NULL) return fail("settings", "out of memory");
    put_node(put_int(request, (uint32_t)size), &root);

    swap_red_blue(pixels, bytes / 3);
    /* Silent: no dialog; the filter checks the tree and returns the one to run. */
    uint8_t* settings = CreateFilterSettings(request, true);
    free(request);
    if (settings == NULL) return fail("settings refused", LastError());
    const bool ran = ExecuteFilter(settings);
    ReleaseBuffer(settings);
    if (!ran) return fail("filter failed", LastError());
    swap_red_blue(pixels, bytes / 3);

    FILE* out = fopen(argv[7], "wb");
    if (out == NULL || fwrite(pixels, 1, bytes, out) != bytes || fclose(out) != 0) return fail(argv[7], "cannot write");
    free(pixels);
    return 0;
}
