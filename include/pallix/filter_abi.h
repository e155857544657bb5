/* The C interface of a Pallix filter plug-in.
 *
 * A host loads the plug-in (dlopen) and calls these functions. Everything between host
 * and filter is a marshalled settings tree: a 4-byte little-endian size P followed by P
 * bytes of node records (see the tree library). Addresses inside the tree (pixel memory,
 * mask, counters, kill flag) are the decimal text of the address as a signed 64-bit
 * integer.
 *
 * Ownership: buffers the host passes in stay the host's and are only read. Every buffer
 * the filter returns, and output pixel memory that CreateFilterSettings allocates, is
 * the host's to release with PallixFilter_ReleaseBuffer.
 *
 * Errors: no C++ exception crosses this interface. A failing call returns false or NULL
 * and PallixFilter_LastError says why (per thread; "" when the last call succeeded).
 */
#ifndef PALLIX_FILTER_ABI_H
#define PALLIX_FILTER_ABI_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define PALLIX_FILTER_EXPORT __attribute__((visibility("default")))
#else
#define PALLIX_FILTER_EXPORT
#endif

/* The interface version a host checks before anything else. */
#define PALLIX_FILTER_API_VERSION 1020000

/* The mask plane (key Mask, child Data): one bit per pixel, rows of PALLIX_MASK_ROW_BYTES(width)
 * bytes with no gap between them, pixel x of a row in bit (x % 8) of byte (x / 8), the least
 * significant bit first. A set bit means the pixel is processed. */
#define PALLIX_MASK_ROW_BYTES(width) (((int64_t)(width) + 7) / 8)
#define PALLIX_MASK_BIT(row, x) ((((const uint8_t*)(row))[(x) >> 3] >> ((x) & 7)) & 1)

#ifdef __cplusplus
extern "C" {
#endif

PALLIX_FILTER_EXPORT int32_t PallixFilter_GetAPIVersion(void);
PALLIX_FILTER_EXPORT int32_t PallixFilter_GetFilterVersion(void);
/* NUL-terminated UTF-16 in static storage. */
PALLIX_FILTER_EXPORT const char16_t* PallixFilter_GetFilterName(void);
PALLIX_FILTER_EXPORT const char16_t* PallixFilter_GetFilterGroupName(void);
PALLIX_FILTER_EXPORT bool PallixFilter_CanLocalize(void);
PALLIX_FILTER_EXPORT uint8_t* PallixFilter_GetSupportedFormats(void);
PALLIX_FILTER_EXPORT uint8_t* PallixFilter_CreateFilterSettings(const uint8_t* buffer, bool silent);
PALLIX_FILTER_EXPORT bool PallixFilter_ExecuteFilter(const uint8_t* buffer);
/* Any buffer or output memory the filter handed over; NULL is a no-op. */
PALLIX_FILTER_EXPORT void PallixFilter_ReleaseBuffer(uint8_t* buffer);
/* UTF-8: why the last failed call on this thread failed; "" if none. */
PALLIX_FILTER_EXPORT const char* PallixFilter_LastError(void);

/* Receives the filter's messages instead of a message box. NULL restores the box. */
typedef void (*PallixFilter_MessageHandler)(const char16_t* text, void* context);
PALLIX_FILTER_EXPORT void PallixFilter_SetMessageHandler(PallixFilter_MessageHandler handler, void* context);

#ifdef __cplusplus
}
#endif

#endif /* PALLIX_FILTER_ABI_H */
