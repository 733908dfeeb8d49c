// A dependency of the stand-in bridge mvksaws_dependent.dll. It is built
// into a folder of its own (not beside the test programs), so only where a
// test puts it can the loader find it.
#include <windows.h>

extern "C" __declspec(dllexport) LONG MvksAwsDependency() { return 1; }
