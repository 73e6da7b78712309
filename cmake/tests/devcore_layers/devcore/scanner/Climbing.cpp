// The scanner object reaching up into a family's class: the check must refuse the first
// include and let the second (a layer below) pass.
#include "devcore/families/Family.h"
#include "devcore/os/Lock.h"
