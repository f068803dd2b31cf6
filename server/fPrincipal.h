// SPDX-License-Identifier: MIT
#ifndef SERVER_FPRINCIPAL_H
#define SERVER_FPRINCIPAL_H

#include "defines.h"

#include <QByteArray>
#include <QWidget>
#include <cstdint>
#include <optional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The server's window: switches its own listener on and off, tells a client to start or
// stop recording a call, passes the call's data along, pings the client, and shows the
// recording status that clients report.
class TfrmExemplo : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmExemplo(QWidget *parent = nullptr);

    QLabel *Label10 = nullptr;
    QLineEdit *txtMinhaPorta = nullptr;
    QCheckBox *chkAtiva = nullptr;

    QLabel *Label1 = nullptr;
    QLineEdit *txtIDRec = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *txtCanal = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *txtRamal = nullptr;
    QLabel *Label4 = nullptr;
    QLineEdit *txtUsuario = nullptr;
    QLabel *Label5 = nullptr;
    QLineEdit *txtComentario = nullptr;
    QLabel *Label8 = nullptr;
    QLineEdit *txtNumDiscado = nullptr;
    QLabel *Label9 = nullptr;
    QLineEdit *txtCallerID = nullptr;

    QLabel *lblStatus = nullptr;

    QGroupBox *GroupBox1 = nullptr;
    QLabel *Label6 = nullptr;
    QLineEdit *txtIPRemoto = nullptr;
    QLabel *Label7 = nullptr;
    QLineEdit *txtPortaRemota = nullptr;
    QPushButton *cmdGravaPara = nullptr;
    QPushButton *cmdSetFields = nullptr;
    QPushButton *cmdPing = nullptr;

    void chkAtivaClick();
    void cmdGravaParaClick();
    void cmdSetFieldsClick();
    void cmdPingClick();

    // Runs on the UI thread; the status handler hands reports here.
    void showStatus(int16_t status);

    // The label text for a reported status code; codes outside the table show nothing.
    static std::optional<QString> statusText(int16_t status);

private:
    // A call's data as the library takes it: window texts in Windows-1252.
    struct Call
    {
        QByteArray callerId, dialedNumber, comment, user, extension;
        int32_t channel = 0;
        QByteArray recorderId;
        int32_t port = 0;
        QByteArray ip;
    };
    Call gatherCall() const;
};

extern TfrmExemplo *frmExemplo;

// The library's status handler: may run on any thread.
extern "C" void VADUV_CALL StatusCallback(const char *command, const char *recorderId,
                                          int32_t channel, const char *extension,
                                          int16_t status);

#endif
