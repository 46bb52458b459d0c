/*
 * Gives back references: a counted object deletes itself at zero, and null is ignored.
 */
#include "platform/object.h"

namespace morrow {

void Object::release() const
{
    if (counted_ && --references_ == 0)
        delete this;
}

}  // namespace morrow

void CFRelease(CFTypeRef object)
{
    if (object)
        object->release();
}
