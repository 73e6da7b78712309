// The device core's published interface.
#pragma once
