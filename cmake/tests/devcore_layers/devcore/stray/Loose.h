// A file in a folder that is no layer of the device core: the check must refuse it.
#pragma once
