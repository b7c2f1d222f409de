/* Preloaded beside a program, counts its calls to the allocator and writes the count to
 * the file that ALLOCATION_COUNT_FILE names when the program exits. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static unsigned long allocations;

void* malloc(size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    ++allocations;
    return __libc_realloc(pointer, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    ++allocations;
    return __libc_memalign(alignment, size);
}

__attribute__((destructor)) static void report(void)
{
    const unsigned long counted = allocations;
    const char* path = getenv("ALLOCATION_COUNT_FILE");
    FILE* out = path != NULL ? fopen(path, "w") : NULL;
    if (out != NULL) {
        fprintf(out, "%lu\n", counted);
        fclose(out);
    }
}
