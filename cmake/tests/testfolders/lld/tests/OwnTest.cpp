// The driver's tests use their own folder's fixture.
#include "lld/tests/EngineFixture.h"
