// The DLL's load notification: nothing is set up at load and nothing torn
// down here at unload, so every notification simply succeeds. (The library's
// heap is made by its first allocation and given back by the C runtime's
// destruction of static objects when the DLL is unloaded.)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
