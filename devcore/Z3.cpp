// The continuous-feed reader of the engine family CZ3. Not built yet: it reads nothing, as
// the plain scanner class.
#include "devcore/Scanner.h"

BOOL CZ3::ReadContFromScanner() { return CScanner::ReadContFromScanner(); }
