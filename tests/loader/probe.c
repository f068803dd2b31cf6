/* SPDX-License-Identifier: MIT */
/* Takes the address of every entry point so that each one is bound when the program loads. */
#include "defines.h"

#include <stdio.h>

int main(void)
{
    /* volatile: the references must survive the optimiser, which knows they are not null. */
    void (*volatile entries[])(void) = {
        (void (*)(void))vaduv_Enable, (void (*)(void))vaduv_Disable,
        (void (*)(void))vaduv_SetCallback, (void (*)(void))vaduv_Ping,
        (void (*)(void))vaduv_SendStatus, (void (*)(void))vaduv_StartRec,
        (void (*)(void))vaduv_StopRec, (void (*)(void))vaduv_SetFields,
        (void (*)(void))vaduv_SetKey, (void (*)(void))vaduv_LastError,
        (void (*)(void))vaduv_StrError, (void (*)(void))vaduv_SetIdentity,
        (void (*)(void))vaduv_LastErrorDetail, (void (*)(void))vaduv_PeersFileState,
        (void (*)(void))vaduv_CheckPeersFile,
        (void (*)(void))vaduv_Version, (void (*)(void))vaduv_VersionString,
    };
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i)
        if (!entries[i])
            return 1;
    puts("all entry points bound");
    return 0;
}
