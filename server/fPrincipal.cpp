// SPDX-License-Identifier: MIT
#include "fPrincipal.h"

#include "desktop/ansi.h"
#include "desktop/busycursor.h"
#include "desktop/convert.h"
#include "desktop/dialogs.h"
#include "desktop/handlers.h"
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

TfrmExemplo *frmExemplo = nullptr;

namespace {

const QString kGravar = QStringLiteral("&Gravar");
const QString kParar = QStringLiteral("&Parar");
const QString kNotSent = QStringLiteral("Não foi possivel enviar o comando");

template <typename Widget>
Widget *named(const char *name, QWidget *parent, const QString &text = {})
{
    auto *w = new Widget(text, parent);
    w->setObjectName(QLatin1StringView(name));
    return w;
}

// A label that names its edit box, so that accessibility tools call the box by it.
QLabel *labelFor(const char *name, const QString &text, QLineEdit *buddy, QWidget *parent)
{
    auto *label = named<QLabel>(name, parent, text);
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(buddy);
    return label;
}

} // namespace

TfrmExemplo::TfrmExemplo(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("frmExemplo"));
    setWindowTitle(QStringLiteral("Exemplo uso VADUV DLL (Lado Servidor)"));
    // Not on Linux: fontconfig substitutes its nearest sans-serif, and the layouts size
    // every control to whatever font it picks.
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));

    txtMinhaPorta = named<QLineEdit>("txtMinhaPorta", this, QStringLiteral("6001"));
    Label10 = labelFor("Label10", QStringLiteral("Porta UDP:"), txtMinhaPorta, this);
    chkAtiva = named<QCheckBox>("chkAtiva", this, QStringLiteral("Ativado"));

    txtIDRec = named<QLineEdit>("txtIDRec", this, QStringLiteral("001"));
    Label1 = labelFor("Label1", QStringLiteral("ID. Gravador"), txtIDRec, this);
    txtCanal = named<QLineEdit>("txtCanal", this, QStringLiteral("1"));
    Label2 = labelFor("Label2", QStringLiteral("Canal"), txtCanal, this);
    txtRamal = named<QLineEdit>("txtRamal", this, QStringLiteral("222"));
    Label3 = labelFor("Label3", QStringLiteral("Ramal"), txtRamal, this);
    txtUsuario = named<QLineEdit>("txtUsuario", this, QStringLiteral("velkandor"));
    Label4 = labelFor("Label4", QStringLiteral("Usuário"), txtUsuario, this);
    txtComentario = named<QLineEdit>("txtComentario", this,
                                     QStringLiteral("Um comentário qualquer"));
    Label5 = labelFor("Label5", QStringLiteral("Comentário"), txtComentario, this);
    txtNumDiscado = named<QLineEdit>("txtNumDiscado", this, QStringLiteral("3344551122"));
    Label8 = labelFor("Label8", QStringLiteral("Número discado"), txtNumDiscado, this);
    txtCallerID = named<QLineEdit>("txtCallerID", this, QStringLiteral("3344559988"));
    Label9 = labelFor("Label9", QStringLiteral("Caller ID"), txtCallerID, this);

    lblStatus = named<QLabel>("lblStatus", this);
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setAlignment(Qt::AlignCenter);
    QFont statusFont = font();
    statusFont.setPointSize(18);
    statusFont.setBold(true);
    lblStatus->setFont(statusFont);
    QPalette statusPalette = lblStatus->palette();
    statusPalette.setColor(QPalette::WindowText, Qt::red);
    lblStatus->setPalette(statusPalette);
    // The strip keeps its height while empty, so the window does not jump on the first report.
    lblStatus->setMinimumHeight(lblStatus->fontMetrics().height() + 8);

    GroupBox1 = new QGroupBox(QStringLiteral("Dados do Cliente"), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    txtIPRemoto = named<QLineEdit>("txtIPRemoto", GroupBox1, QStringLiteral("127.0.0.1"));
    Label6 = labelFor("Label6", QStringLiteral("IP"), txtIPRemoto, GroupBox1);
    txtPortaRemota = named<QLineEdit>("txtPortaRemota", GroupBox1, QStringLiteral("6001"));
    Label7 = labelFor("Label7", QStringLiteral("Porta"), txtPortaRemota, GroupBox1);
    cmdGravaPara = named<QPushButton>("cmdGravaPara", GroupBox1, kGravar);
    cmdSetFields = named<QPushButton>("cmdSetFields", GroupBox1,
                                      QStringLiteral("&Atribuir Valores"));
    cmdPing = named<QPushButton>("cmdPing", GroupBox1, QStringLiteral("Ping"));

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
    fields->addWidget(Label4, 2, 0, 1, 3);
    fields->addWidget(txtUsuario, 3, 0, 1, 2);
    fields->addWidget(Label5, 4, 0, 1, 3);
    fields->addWidget(txtComentario, 5, 0, 1, 3);
    fields->addWidget(Label8, 6, 0);
    fields->addWidget(Label9, 6, 1, 1, 2);
    fields->addWidget(txtNumDiscado, 7, 0);
    fields->addWidget(txtCallerID, 7, 1, 1, 2);
    for (int column = 0; column < 3; ++column)
        fields->setColumnStretch(column, 1);

    // The client's address on the left, the three buttons stacked on the right.
    auto *address = new QGridLayout;
    address->setVerticalSpacing(2);
    address->addWidget(Label6, 0, 0);
    address->addWidget(txtIPRemoto, 1, 0);
    address->addWidget(Label7, 2, 0);
    address->addWidget(txtPortaRemota, 3, 0);
    address->setRowStretch(4, 1);
    auto *buttons = new QVBoxLayout;
    buttons->addWidget(cmdGravaPara);
    buttons->addWidget(cmdSetFields);
    buttons->addWidget(cmdPing);
    buttons->addStretch();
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

void TfrmExemplo::chkAtivaClick()
{
    if (!chkAtiva->isChecked()) {
        desktop::BusyCursor busy;
        vaduv_Disable();
        return;
    }
    {
        desktop::BusyCursor busy;
        vaduv_SetCallback(nullptr, StatusCallback);
    }
    // The handler stays registered even when the port holds no integer.
    const auto port = uint16_t(desktop::StrToInt(txtMinhaPorta->text()));
    int16_t result;
    {
        desktop::BusyCursor busy;
        result = vaduv_Enable(port);
    }
    desktop::ShowMessage(result == -1 ? QStringLiteral("erro") : QStringLiteral("ok"));
}

TfrmExemplo::Call TfrmExemplo::gatherCall() const
{
    // The order matters: the first field that holds no integer is the one the error names.
    Call call;
    call.callerId = desktop::toAnsi(txtCallerID->text());
    call.dialedNumber = desktop::toAnsi(txtNumDiscado->text());
    call.comment = desktop::toAnsi(txtComentario->text());
    call.user = desktop::toAnsi(txtUsuario->text());
    call.extension = desktop::toAnsi(txtRamal->text());
    call.channel = desktop::StrToInt(txtCanal->text());
    call.recorderId = desktop::toAnsi(txtIDRec->text());
    call.port = desktop::StrToInt(txtPortaRemota->text());
    call.ip = desktop::toAnsi(txtIPRemoto->text());
    return call;
}

void TfrmExemplo::cmdGravaParaClick()
{
    // The caption is the only record of what was last sent.
    const bool start = cmdGravaPara->text() == kGravar;
    const Call c = gatherCall();
    const auto send = start ? vaduv_StartRec : vaduv_StopRec;
    int16_t result;
    {
        desktop::BusyCursor busy;
        result = send(c.ip.constData(), uint16_t(c.port), c.recorderId.constData(), c.channel,
                      c.extension.constData(), c.user.constData(), c.comment.constData(),
                      c.dialedNumber.constData(), c.callerId.constData(),
                      VADUV_CALL_INCOMING);
    }
    if (result == -1) {
        desktop::ShowMessage(kNotSent);
        return;
    }
    cmdGravaPara->setText(start ? kParar : kGravar);
}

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

void TfrmExemplo::showStatus(int16_t status)
{
    if (const auto text = statusText(status))
        lblStatus->setText(*text);
}

extern "C" void VADUV_CALL StatusCallback(const char *command, const char * /*recorderId*/,
                                          int32_t /*channel*/, const char * /*extension*/,
                                          int16_t status)
{
    // The library's buffers live only until we return.
    const QByteArray text(command ? command : "");
    if (text != VADUV_CMD_STATUS)
        return;
    // Looks the window up when it runs: it may be gone by then.
    auto update = [status] {
        if (frmExemplo)
            frmExemplo->showStatus(status);
    };
    if (desktop::isUiThread())
        update();
    else
        desktop::postToUi(std::move(update));
}
