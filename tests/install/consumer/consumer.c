/* SPDX-License-Identifier: MIT */
/* A program of an integrator's: listens, pings itself, stops. */
#include <defines.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    const uint16_t port = (uint16_t)(argc > 1 ? atoi(argv[1]) : 6001);
    if (vaduv_Enable(port) == -1) {
        fprintf(stderr, "cannot listen on %u\n", port);
        return 1;
    }
    const int16_t rtt = vaduv_Ping("127.0.0.1", port);
    vaduv_Disable();
    if (rtt == -1) {
        fprintf(stderr, "no answer\n");
        return 1;
    }
    printf("ping %d ms\n", rtt);
    return 0;
}
