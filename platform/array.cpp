#include "platform/array.h"

CFIndex CFArrayGetCount(CFArrayRef array)
{
    return static_cast<CFIndex>(array->records().size());
}

const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    if (index < 0 || index >= CFArrayGetCount(array))
        return nullptr;
    return &array->records()[static_cast<std::size_t>(index)];
}
