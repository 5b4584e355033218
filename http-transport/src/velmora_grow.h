/* velmora_grow.h: the transport's grower for its malloc'd arrays (C++ only). */
#ifndef VELMORA_GROW_H
#define VELMORA_GROW_H

#include "ov_grow.h"

namespace velmora {
using ov_grow::grow;
using ov_grow::grown_cap;
}  // namespace velmora

#endif /* VELMORA_GROW_H */
