// <windows.h> as the Win32 bodies include it: without the min and max macros
// and without the parts of the API they do not use. Windows builds only.
#ifndef OMBREL_PLATFORM_WINDOWS_API_H_
#define OMBREL_PLATFORM_WINDOWS_API_H_

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#endif  // OMBREL_PLATFORM_WINDOWS_API_H_
