// SPDX-License-Identifier: MIT
#include "fThreadTeste.h"
#include "fPrincipal.h"

#include "defines.h"
#include "desktop/convert.h"

#include <QPlainTextEdit>

void TThreadTeste::Execute()
{
    FPingResult = vaduv_Ping(FRemoteIP.constData(), FRemotePort);
    Synchronize([this] { ShowPingResult(); });
}

void TThreadTeste::ShowPingResult()
{
    // The window may already be gone when the program is closing.
    if (!frmExemplo)
        return;
    frmExemplo->Memo1->appendPlainText(desktop::IntToStr(ThreadID()) + QStringLiteral(" - ")
                                       + desktop::IntToStr(FPingResult));
}
