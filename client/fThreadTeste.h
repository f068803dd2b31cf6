// SPDX-License-Identifier: MIT
#ifndef CLIENT_FTHREADTESTE_H
#define CLIENT_FTHREADTESTE_H

#include "desktop/thread.h"

#include <QByteArray>
#include <cstdint>

// One ping of the server, on a thread of its own; the result goes into the window's log.
class TThreadTeste : public desktop::Thread
{
public:
    QByteArray FRemoteIP;       // Windows-1252, as the library takes it
    uint16_t FRemotePort = 0;
    int16_t FPingResult = 0;

protected:
    void Execute() override;

private:
    void ShowPingResult();
};

#endif
