// SPDX-License-Identifier: MIT
#ifndef CLIENT_FPRINCIPAL_H
#define CLIENT_FPRINCIPAL_H

#include "defines.h"

#include <QWidget>
#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The client's one window: switches the library's listener on and off, shows the last
// command a server sent, reports the recording status and pings the server.
class TfrmExemplo : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmExemplo(QWidget *parent = nullptr);

    QLabel *Label6 = nullptr;
    QLineEdit *txtMinhaPorta = nullptr;
    QCheckBox *chkAtiva = nullptr;

    QGroupBox *GroupBox1 = nullptr;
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
    QLabel *Label7 = nullptr;
    QLineEdit *txtTipo = nullptr;

    QLabel *lblComando = nullptr;
    QPlainTextEdit *Memo1 = nullptr;

    QGroupBox *GroupBox2 = nullptr;
    QLabel *Label10 = nullptr;
    QLineEdit *txtIPRemoto = nullptr;
    QLabel *Label11 = nullptr;
    QLineEdit *txtPortaRemoto = nullptr;
    QPushButton *cmdEnviar = nullptr;
    QPushButton *cmdStatus = nullptr;

    void FormShow();
    void chkAtivaClick();
    void cmdStatusClick();
    void cmdEnviarClick();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    bool m_shown = false;
};

extern TfrmExemplo *frmExemplo;

// The status code this client reports: 0 once the window shows, 1 recording, 3 not recording.
extern int16_t RecordingStatus;

// The library's command handler; may run on any thread.
extern "C" void VADUV_CALL CommandCallback(const char *command, const char *recorderId,
    int16_t channel, const char *extension, const char *user, const char *comment,
    const char *dialedNumber, const char *callerId, int16_t callType);

#endif
