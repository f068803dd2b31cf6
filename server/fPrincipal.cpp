// SPDX-License-Identifier: MIT
#include "fPrincipal.h"

#include "desktop/ansi.h"
#include "desktop/busycursor.h"
#include "desktop/convert.h"
#include "desktop/dialogs.h"
#include "desktop/form.h"
#include "desktop/handlers.h"
#include "desktop/listener.h"
#include "desktop/uithread.h"

#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

// Builds a window of text boxes and buttons and turns its clicks into calls to the vaduv library.
// A click handler reads the boxes, most of them through gatherCall, makes the library call under a
// busy cursor and reports the outcome in a dialog or a caption. Reports travel the other way:
// StatusCallback filters them on whatever thread it is called, and the UI thread writes the text
// into the status label. The two directions meet in frmExemplo, which the constructor does not
// set: while it is null, reports are dropped.
TfrmExemplo *frmExemplo = nullptr;

namespace {

// Both the button's caption and the value cmdGravaParaClick compares it with, so the ampersand
// that marks the shortcut key is part of the comparison.
const QString kGravar = QStringLiteral("&Gravar");
const QString kParar = QStringLiteral("&Parar");
const QString kNotSent = QStringLiteral("Não foi possivel enviar o comando");

} // namespace

// Creates the controls first, then the layouts that place them, and connects the handlers last, so
// that nothing done while building the window can set one off.
TfrmExemplo::TfrmExemplo(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("frmExemplo"));
    setWindowTitle(QStringLiteral("Exemplo uso VADUV DLL (Lado Servidor)"));
    desktop::setWindowFont(this);

    txtMinhaPorta = desktop::field("txtMinhaPorta", QStringLiteral("6001"), this);
    // labelFor takes the box that the label belongs to, so each box is created before its label.
    Label10 = desktop::labelFor("Label10", QStringLiteral("Porta UDP:"), txtMinhaPorta, this);
    chkAtiva = desktop::named(new QCheckBox(QStringLiteral("Ativado"), this), "chkAtiva");

    txtIDRec = desktop::field("txtIDRec", QStringLiteral("001"), this);
    Label1 = desktop::labelFor("Label1", QStringLiteral("ID. Gravador"), txtIDRec, this);
    txtCanal = desktop::field("txtCanal", QStringLiteral("1"), this);
    Label2 = desktop::labelFor("Label2", QStringLiteral("Canal"), txtCanal, this);
    txtRamal = desktop::field("txtRamal", QStringLiteral("222"), this);
    Label3 = desktop::labelFor("Label3", QStringLiteral("Ramal"), txtRamal, this);
    txtUsuario = desktop::field("txtUsuario", QStringLiteral("velkandor"), this);
    Label4 = desktop::labelFor("Label4", QStringLiteral("Usuário"), txtUsuario, this);
    txtComentario = desktop::field("txtComentario", QStringLiteral("Um comentário qualquer"), this);
    Label5 = desktop::labelFor("Label5", QStringLiteral("Comentário"), txtComentario, this);
    txtNumDiscado = desktop::field("txtNumDiscado", QStringLiteral("3344551122"), this);
    Label8 = desktop::labelFor("Label8", QStringLiteral("Número discado"), txtNumDiscado, this);
    txtCallerID = desktop::field("txtCallerID", QStringLiteral("3344559988"), this);
    Label9 = desktop::labelFor("Label9", QStringLiteral("Caller ID"), txtCallerID, this);

    lblStatus = desktop::named(new QLabel(this), "lblStatus");
    desktop::setHeadingStyle(lblStatus, Qt::red);
    lblStatus->setAlignment(Qt::AlignCenter);
    // The strip keeps its height while empty, so the window does not jump on the first report.
    lblStatus->setMinimumHeight(lblStatus->fontMetrics().height() + 8);

    GroupBox1 = desktop::named(new QGroupBox(QStringLiteral("Dados do Cliente"), this),
                               "GroupBox1");
    // The client's controls are children of the group box, not of the window, and are placed by
    // the group box's own layout further down.
    txtIPRemoto = desktop::field("txtIPRemoto", QStringLiteral("127.0.0.1"), GroupBox1);
    Label6 = desktop::labelFor("Label6", QStringLiteral("IP"), txtIPRemoto, GroupBox1);
    txtPortaRemota = desktop::field("txtPortaRemota", QStringLiteral("6001"), GroupBox1);
    Label7 = desktop::labelFor("Label7", QStringLiteral("Porta"), txtPortaRemota, GroupBox1);
    // Starts with the start caption, so the first click sends a start command.
    cmdGravaPara = desktop::named(new QPushButton(kGravar, GroupBox1), "cmdGravaPara");
    cmdSetFields = desktop::named(new QPushButton(QStringLiteral("&Atribuir Valores"), GroupBox1),
                                  "cmdSetFields");
    cmdPing = desktop::named(new QPushButton(QStringLiteral("Ping"), GroupBox1), "cmdPing");

    // Local port and activation.
    auto *listenRow = new QHBoxLayout;
    listenRow->addWidget(Label10);
    listenRow->addWidget(txtMinhaPorta);
    listenRow->addSpacing(12);
    listenRow->addWidget(chkAtiva);
    listenRow->addStretch();
    txtMinhaPorta->setMaximumWidth(70);

    // The call's data, each label above its box, in four rows.
    auto *fields = new QGridLayout;
    fields->setVerticalSpacing(2);
    fields->addWidget(Label1, 0, 0);
    fields->addWidget(Label2, 0, 1);
    fields->addWidget(Label3, 0, 2);
    fields->addWidget(txtIDRec, 1, 0);
    fields->addWidget(txtCanal, 1, 1);
    fields->addWidget(txtRamal, 1, 2);
    // The last two numbers are the rows and columns spanned: this label begins at row 2, column 0
    // and covers one row and all three columns.
    fields->addWidget(Label4, 2, 0, 1, 3);
    fields->addWidget(txtUsuario, 3, 0, 1, 2);
    fields->addWidget(Label5, 4, 0, 1, 3);
    fields->addWidget(txtComentario, 5, 0, 1, 3);
    fields->addWidget(Label8, 6, 0);
    fields->addWidget(Label9, 6, 1, 1, 2);
    fields->addWidget(txtNumDiscado, 7, 0);
    fields->addWidget(txtCallerID, 7, 1, 1, 2);
    // Equal stretch shares extra width evenly among the three columns.
    for (int column = 0; column < 3; ++column)
        fields->setColumnStretch(column, 1);

    // The client's address on the left, the three buttons stacked on the right.
    auto *address = new QGridLayout;
    address->setVerticalSpacing(2);
    address->addWidget(Label6, 0, 0);
    address->addWidget(txtIPRemoto, 1, 0);
    address->addWidget(Label7, 2, 0);
    address->addWidget(txtPortaRemota, 3, 0);
    // Row 4 holds nothing and takes the spare height, which keeps the four rows above it together
    // at the top.
    address->setRowStretch(4, 1);
    auto *buttons = new QVBoxLayout;
    buttons->addWidget(cmdGravaPara);
    buttons->addWidget(cmdSetFields);
    buttons->addWidget(cmdPing);
    buttons->addStretch();
    // Given the group box as parent, this layout becomes the one that arranges its children;
    // address and buttons then share the width 3 to 2.
    auto *client = new QHBoxLayout(GroupBox1);
    client->addLayout(address, 3);
    client->addSpacing(12);
    client->addLayout(buttons, 2);

    auto *window = new QVBoxLayout(this);
    window->addLayout(listenRow);
    window->addSpacing(4);
    window->addLayout(fields);
    window->addWidget(lblStatus);
    window->addWidget(GroupBox1);
    window->addStretch();

    resize(372, 413);

    // Every change of the box counts as its click, also one made by an accessibility tool,
    // whose toggle action changes the state without a click.
    desktop::connectHandler(chkAtiva, &QCheckBox::toggled, this, &TfrmExemplo::chkAtivaClick);
    desktop::connectHandler(cmdGravaPara, &QPushButton::clicked, this,
                            &TfrmExemplo::cmdGravaParaClick);
    desktop::connectHandler(cmdSetFields, &QPushButton::clicked, this,
                            &TfrmExemplo::cmdSetFieldsClick);
    desktop::connectHandler(cmdPing, &QPushButton::clicked, this, &TfrmExemplo::cmdPingClick);
}

// Hands over the port box itself, not a number, so a bad port shows up inside switchListener and
// not here. This window takes status reports but no commands, hence the null handler beside
// StatusCallback.
void TfrmExemplo::chkAtivaClick()
{
    desktop::switchListener(chkAtiva, txtMinhaPorta, nullptr, StatusCallback);
}

// Returns the texts as byte arrays held by value. The callers pass constData() pointers to the
// library, and these stay valid as long as the returned Call lives.
TfrmExemplo::Call TfrmExemplo::gatherCall() const
{
    // The order matters: the first field that holds no integer is the one the error names.
    Call call;
    call.callerId = desktop::toAnsi(txtCallerID->text());
    call.dialedNumber = desktop::toAnsi(txtNumDiscado->text());
    call.comment = desktop::toAnsi(txtComentario->text());
    call.user = desktop::toAnsi(txtUsuario->text());
    call.extension = desktop::toAnsi(txtRamal->text());
    // With letters in both txtCanal and txtPortaRemota, the error is about txtCanal, because this
    // line runs before the port is converted.
    call.channel = desktop::StrToInt(txtCanal->text());
    call.recorderId = desktop::toAnsi(txtIDRec->text());
    // Kept at full width here; the callers cut it to 16 bits, so 70000 goes out as 70000 - 65536 =
    // 4464.
    call.port = desktop::StrToInt(txtPortaRemota->text());
    call.ip = desktop::toAnsi(txtIPRemoto->text());
    return call;
}

// Sends a start or a stop, depending on the caption, and flips the caption only once the library
// has accepted the command. A conversion error in gatherCall leaves before anything is sent, with
// the caption unchanged.
void TfrmExemplo::cmdGravaParaClick()
{
    // The caption is the only record of what was last sent.
    const bool start = cmdGravaPara->text() == kGravar;
    const Call c = gatherCall();
    const auto send = start ? vaduv_StartRec : vaduv_StopRec;
    int16_t result;
    {
        // The block ends the busy cursor before a dialog can open, so the user answers the message
        // with the normal cursor.
        desktop::BusyCursor busy;
        result = send(c.ip.constData(), uint16_t(c.port), c.recorderId.constData(), c.channel,
                      c.extension.constData(), c.user.constData(), c.comment.constData(),
                      c.dialedNumber.constData(), c.callerId.constData(),
                      VADUV_CALL_INCOMING);
    }
    // Only -1 counts as failure. Returning here keeps the caption, so the next click tries the
    // same command again.
    if (result == -1) {
        desktop::ShowMessage(kNotSent);
        return;
    }
    cmdGravaPara->setText(start ? kParar : kGravar);
}

// Sends the same data as cmdGravaParaClick but with the call type fixed to outgoing, and leaves
// the caption alone. Success is silent.
void TfrmExemplo::cmdSetFieldsClick()
{
    const Call c = gatherCall();
    int16_t result;
    {
        desktop::BusyCursor busy;
        result = vaduv_SetFields(c.ip.constData(), uint16_t(c.port), c.recorderId.constData(),
                                 c.channel, c.extension.constData(), c.user.constData(),
                                 c.comment.constData(), c.dialedNumber.constData(),
                                 c.callerId.constData(), VADUV_CALL_OUTGOING);
    }
    if (result == -1)
        desktop::ShowMessage(kNotSent);
}

// Reads just the port and the address, so a channel that is no integer does not prevent a ping. A
// bad port raises its error before the library is called.
void TfrmExemplo::cmdPingClick()
{
    const auto port = uint16_t(desktop::StrToInt(txtPortaRemota->text()));
    const QByteArray ip = desktop::toAnsi(txtIPRemoto->text());
    int16_t result;
    {
        desktop::BusyCursor busy;
        result = vaduv_Ping(ip.constData(), port);
    }
    desktop::ShowMessage(result == -1 ? QStringLiteral("Não obteve resposta")
                                      : QStringLiteral("OK"));
}

// An empty optional means an unknown code, which the caller can tell apart from a text to show.
// Two codes, initial and off, share one text.
std::optional<QString> TfrmExemplo::statusText(int16_t status)
{
    switch (status) {
    case VADUV_STATUS_INITIAL:
    case VADUV_STATUS_OFF:
        return QStringLiteral("Desligado sem gravar");
    case VADUV_STATUS_RECORDING:
        return QStringLiteral("Ligado gravando");
    case VADUV_STATUS_DISABLED:
        return QStringLiteral("Desabilitado");
    case VADUV_STATUS_NOT_RECORDING:
        return QStringLiteral("Ligado sem gravar");
    default:
        return std::nullopt;
    }
}

// An unknown code leaves the label as it was, so the last known status stays visible.
void TfrmExemplo::showStatus(int16_t status)
{
    if (const auto text = statusText(status))
        lblStatus->setText(*text);
}

// Does no widget work itself, since it may be called away from the UI thread: it compares the
// command, then passes the status number on.
extern "C" void VADUV_CALL StatusCallback(const char *command, const char * /*recorderId*/,
                                          int32_t /*channel*/, const char * /*extension*/,
                                          int16_t status)
{
    // The library's buffers live only until we return.
    const QByteArray text(command ? command : "");
    if (text != VADUV_CMD_STATUS)
        return;
    // Looks the window up when it runs: it may be gone by then.
    desktop::applyOnUi([status] {
        if (frmExemplo)
            frmExemplo->showStatus(status);
    });
}
