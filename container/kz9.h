// The container layer of KZ-9 in one include: constants, entropy backends,
// packed stream sets, the integrity trailer, the codec registry, the framed
// container and decompress.
#pragma once

#include "container/backends.h"
#include "codecs/codec.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/framed.h"
#include "container/integrity.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/startup.h"
