// The published interface at the top of the device core: every layer may include it.
#pragma once
