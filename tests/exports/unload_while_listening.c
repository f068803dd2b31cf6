/* SPDX-License-Identifier: MIT */
/* Loads vaduv.dll at run time, starts a listener and unloads the DLL with it still on, then
 * lets the receiver's timeout come round and exits. The DLL must stay loaded under its
 * receiver (else the receiver runs unmapped code and the process crashes) and nothing may
 * hang at exit. */
#include <vaduv/defines.h>

#include <windows.h>
#include <stdio.h>

typedef int16_t(VADUV_CALL *EnableFn)(uint16_t);
typedef int16_t(VADUV_CALL *PingFn)(const char *, uint16_t);

int main(int argc, char **argv)
{
    /* Outside the system's ephemeral range; the next few when it is taken. */
    uint16_t port = (uint16_t)(argc > 1 ? atoi(argv[1]) : 15615);
    HMODULE dll = LoadLibraryA("vaduv.dll");
    if (!dll) {
        puts("vaduv.dll did not load");
        return 1;
    }
    EnableFn enable = (EnableFn)(void (*)(void))GetProcAddress(dll, "vaduv_Enable");
    PingFn ping = (PingFn)(void (*)(void))GetProcAddress(dll, "vaduv_Ping");
    int enabled = -1;
    for (int tries = 0; enable && tries < 16 && enabled != 0; ++tries)
        if ((enabled = enable(port)) != 0)
            ++port;
    if (!enable || !ping || enabled != 0 || ping("127.0.0.1", port) < 0) {
        puts("no listener to unload under");
        return 1;
    }
    FreeLibrary(dll);
    Sleep(1200); /* the receiver's half-second timeout comes round twice */
    puts("unloaded with the listener on; exiting");
    return 0;
}
