// A fixture of the driver's own tests.
#pragma once
