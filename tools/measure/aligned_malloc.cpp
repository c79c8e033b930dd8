/*
 * Allocates size bytes at 32-byte alignment, or returns null when posix_memalign fails.
 */
#include "yuv_reader.h"

#include <stdlib.h>

void* aligned_malloc(size_t size)
{
    void* block = nullptr;
    return posix_memalign(&block, 32, size) == 0 ? block : nullptr;
}
