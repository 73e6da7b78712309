// The service's tests reach into the driver's tests, by the tree's path and by a relative one.
#include "../../lld/tests/EngineFixture.h"
#include "lld/tests/EngineFixture.h"
