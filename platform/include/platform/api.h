// Marks the functions that the platform library exports.
#pragma once
#define TRELMON_PLATFORM_API __attribute__((visibility("default")))
