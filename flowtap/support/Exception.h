// The exception classes live with the thread binding, the lowest layer that throws
// them; this header keeps the support folder's name for them.
#pragma once
#include "binding/Exception.h"
