// Any bytes as boot information: the walk must stay inside them (AddressSanitizer
// reports any read past the buffer libFuzzer hands in).
#include <stddef.h>
#include <stdint.h>

#include "boot_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    boot_info_walk(data, size);
    return 0;
}
