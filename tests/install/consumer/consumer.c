/* SPDX-License-Identifier: MIT */
/* A program of an integrator's: listens, pings itself, stops. */
#include <vaduv/defines.h>
#include <vaduv/version.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    /* Built against these headers, it must run on the same major release. */
    if ((vaduv_Version() >> 16) != VADUV_VERSION_MAJOR) {
        fprintf(stderr, "library %s, headers %s\n", vaduv_VersionString(), VADUV_VERSION_STRING);
        return 1;
    }
    const uint16_t port = (uint16_t)(argc > 1 ? atoi(argv[1]) : 6001);
    if (vaduv_Enable(port) == -1) {
        fprintf(stderr, "cannot listen on %u: %s\n", port, vaduv_StrError(vaduv_LastError()));
        return 1;
    }
    const int16_t rtt = vaduv_Ping("127.0.0.1", port);
    vaduv_Disable();
    if (rtt == -1) {
        fprintf(stderr, "no answer: %s\n", vaduv_StrError(vaduv_LastError()));
        return 1;
    }
    printf("ping %d ms with libvaduv %s\n", rtt, vaduv_VersionString());
    return 0;
}
