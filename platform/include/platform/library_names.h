// File names of the libraries that the system loads at run time. A Windows build
// changes these lines only.
#pragma once

namespace trelmon::platform {

inline constexpr const char* kThreadLibraryFile = "libmtcompat.so";
inline constexpr const char* kTrackingLibraryFile = "libevsink.so";
inline constexpr const char* kSequenceLibraryFile = "libQAVOCommonShared.so";
inline constexpr const char* kBrokerLibraryFile = "libcorbel.so";
inline constexpr const char* kUserExitLibraryFile = "libflowtap.so";

}  // namespace trelmon::platform
