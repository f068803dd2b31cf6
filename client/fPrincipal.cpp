// SPDX-License-Identifier: MIT
#include "fPrincipal.h"
#include "fThreadTeste.h"

#include "desktop/ansi.h"
#include "desktop/busycursor.h"
#include "desktop/convert.h"
#include "desktop/dialogs.h"
#include "desktop/form.h"
#include "desktop/handlers.h"
#include "desktop/listener.h"
#include "desktop/uithread.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

// Builds the client's window and joins it to the recording library in both directions. Incoming
// commands enter at CommandCallback on the library's thread, are copied into a ReceivedCommand and
// handed through desktop::applyOnUi to applyCommand, which updates RecordingStatus and the
// read-only fields. Outgoing status reports take their recorder, channel and extension back from
// those same fields, so the widgets are also the client's memory of the last command. Pings run on
// worker threads that write to Memo1 through frmExemplo, which can be null while the program
// closes.
TfrmExemplo *frmExemplo = nullptr;
// Changed by applyCommand, reset by FormShow and read by cmdStatusClick. It holds the state only
// as told by commands; nothing here records.
int16_t RecordingStatus = VADUV_STATUS_INITIAL;

namespace {

// A command as the library delivered it, copied out of the library's buffers.
struct ReceivedCommand
{
    // CommandCallback fills this by position, and the texts come before the two numbers, unlike in
    // the callback's parameters. Reordering these strings would still compile but put values in
    // the wrong fields.
    QString command, recorderId, extension, user, comment, dialedNumber, callerId;
    int16_t channel = 0;
    int16_t callType = 0;
};

// The status is updated before the window is checked, so it follows the command even with no
// window left. For example, "stop_rec" sets 3 and shows "Sem Gravar", while "set_fields" leaves
// the status as it was and shows its own name.
void applyCommand(const ReceivedCommand &c)
{
    // Exact, case included: only the very bytes of these words decode to them.
    if (c.command == QLatin1StringView(VADUV_CMD_RECORD))
        RecordingStatus = VADUV_STATUS_RECORDING;
    else if (c.command == QLatin1StringView(VADUV_CMD_STOP_REC))
        RecordingStatus = VADUV_STATUS_NOT_RECORDING;

    // The window may already be gone when the program is closing.
    TfrmExemplo *form = frmExemplo;
    if (!form)
        return;
    // Every command replaces all the fields, so an empty text clears what an earlier command left
    // there.
    form->txtIDRec->setText(c.recorderId);
    form->txtCanal->setText(desktop::IntToStr(c.channel));
    form->txtRamal->setText(c.extension);
    form->txtUsuario->setText(c.user);
    form->txtComentario->setText(c.comment);
    form->txtNumDiscado->setText(c.dialedNumber);
    form->txtCallerID->setText(c.callerId);
    // Only 0 counts as incoming; 1, or an unknown value such as 7, is shown as outgoing.
    form->txtTipo->setText(c.callType == VADUV_CALL_INCOMING ? QStringLiteral("ENTRANTE")
                                                             : QStringLiteral("SAINTE"));
    if (c.command == QLatin1StringView(VADUV_CMD_RECORD))
        form->lblComando->setText(QStringLiteral("Gravando..."));
    else if (c.command == QLatin1StringView(VADUV_CMD_STOP_REC))
        form->lblComando->setText(QStringLiteral("Sem Gravar"));
    else
        form->lblComando->setText(c.command);
}

// A received-data field: filled only by the program, bold red.
QLineEdit *receivedField(const char *name, QWidget *parent)
{
    QLineEdit *edit = desktop::field(name, QString(), parent);
    edit->setReadOnly(true);
    // Font and palette are changed as copies and set back, which keeps their other attributes as
    // they were.
    QFont font = edit->font();
    font.setBold(true);
    edit->setFont(font);
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Text, Qt::red);
    edit->setPalette(palette);
    return edit;
}

// A label stacked above its field.
QVBoxLayout *stacked(QLabel *label, QLineEdit *edit)
{
    // The layout starts without a parent; the grid that receives it through addLayout takes
    // ownership. The label and field belong to their group box already.
    auto *box = new QVBoxLayout;
    box->setSpacing(1);
    box->addWidget(label);
    box->addWidget(edit);
    return box;
}

} // namespace

// Works in three steps: create the widgets, arrange them in layouts, connect the handlers. Each
// field is created before its label because labelFor takes the field. Connecting last means that
// nothing done during construction can call a handler.
TfrmExemplo::TfrmExemplo(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("frmExemplo"));
    setWindowTitle(QStringLiteral("Exemplo uso VADUV DLL (Lado do Cliente)"));
    desktop::setWindowFont(this);

    txtMinhaPorta = desktop::field("txtMinhaPorta", QStringLiteral("6001"), this);
    Label6 = desktop::labelFor("Label6", QStringLiteral("Porta UDP:"), txtMinhaPorta, this);
    chkAtiva = desktop::named(new QCheckBox(QStringLiteral("Ativado"), this), "chkAtiva");

    GroupBox1 = desktop::named(
            new QGroupBox(QStringLiteral("Dados Recebidos no Último Comando"), this), "GroupBox1");
    txtIDRec = receivedField("txtIDRec", GroupBox1);
    Label1 = desktop::labelFor("Label1", QStringLiteral("ID. Gravador"), txtIDRec, GroupBox1);
    txtCanal = receivedField("txtCanal", GroupBox1);
    Label2 = desktop::labelFor("Label2", QStringLiteral("Canal"), txtCanal, GroupBox1);
    txtRamal = receivedField("txtRamal", GroupBox1);
    Label3 = desktop::labelFor("Label3", QStringLiteral("Ramal"), txtRamal, GroupBox1);
    txtUsuario = receivedField("txtUsuario", GroupBox1);
    Label4 = desktop::labelFor("Label4", QStringLiteral("Nome"), txtUsuario, GroupBox1);
    txtComentario = receivedField("txtComentario", GroupBox1);
    Label5 = desktop::labelFor("Label5", QStringLiteral("Comentário"), txtComentario, GroupBox1);
    txtNumDiscado = receivedField("txtNumDiscado", GroupBox1);
    Label8 = desktop::labelFor("Label8", QStringLiteral("Número discado"), txtNumDiscado,
                               GroupBox1);
    txtCallerID = receivedField("txtCallerID", GroupBox1);
    Label9 = desktop::labelFor("Label9", QStringLiteral("Caller ID"), txtCallerID, GroupBox1);
    txtTipo = receivedField("txtTipo", GroupBox1);
    Label7 = desktop::labelFor("Label7", QStringLiteral("Tipo"), txtTipo, GroupBox1);

    lblComando = desktop::named(new QLabel(QStringLiteral("Comando"), this), "lblComando");
    desktop::setHeadingStyle(lblComando, QColor(0, 128, 0));
    // A long command text is cut at the edge rather than widening the window.
    lblComando->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    // Holds one line when a ping starts and another when it ends, appended after the initial text.
    Memo1 = desktop::named(new QPlainTextEdit(QStringLiteral("Memo1"), this), "Memo1");
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    GroupBox2 = desktop::named(new QGroupBox(QStringLiteral("Dados do Servidor"), this),
                               "GroupBox2");
    // The defaults point at port 6001 on this machine, the same number that txtMinhaPorta starts
    // with.
    txtIPRemoto = desktop::field("txtIPRemoto", QStringLiteral("127.0.0.1"), GroupBox2);
    Label10 = desktop::labelFor("Label10", QStringLiteral("IP"), txtIPRemoto, GroupBox2);
    txtPortaRemoto = desktop::field("txtPortaRemoto", QStringLiteral("6001"), GroupBox2);
    Label11 = desktop::labelFor("Label11", QStringLiteral("Porta"), txtPortaRemoto, GroupBox2);
    cmdEnviar = desktop::named(new QPushButton(QStringLiteral("Ping  (Multi-thread)"), GroupBox2),
                               "cmdEnviar");
    cmdStatus = desktop::named(new QPushButton(QStringLiteral("Envia Status"), GroupBox2),
                               "cmdStatus");

    auto *portRow = new QHBoxLayout;
    portRow->addWidget(Label6);
    portRow->addWidget(txtMinhaPorta);
    portRow->addSpacing(8);
    portRow->addWidget(chkAtiva);
    portRow->addStretch(1);
    txtMinhaPorta->setMaximumWidth(60);

    auto *received = new QGridLayout(GroupBox1);
    received->setContentsMargins(6, 4, 6, 6);
    received->setHorizontalSpacing(6);
    received->setVerticalSpacing(3);
    received->addLayout(stacked(Label1, txtIDRec), 0, 0);
    received->addLayout(stacked(Label2, txtCanal), 0, 1);
    received->addLayout(stacked(Label3, txtRamal), 0, 2);
    // The last two arguments are row and column spans: the name covers two of the three columns,
    // and the comment below it covers all three.
    received->addLayout(stacked(Label4, txtUsuario), 1, 0, 1, 2);
    received->addLayout(stacked(Label5, txtComentario), 2, 0, 1, 3);
    received->addLayout(stacked(Label8, txtNumDiscado), 3, 0);
    received->addLayout(stacked(Label9, txtCallerID), 3, 1);
    received->addLayout(stacked(Label7, txtTipo), 3, 2);
    received->setColumnStretch(0, 1);
    received->setColumnStretch(1, 1);
    received->setColumnStretch(2, 1);

    auto *middle = new QHBoxLayout;
    // Equal stretch shares the row between label and log; the label's Ignored policy keeps its
    // text length out of that sum.
    middle->addWidget(lblComando, 1);
    middle->addWidget(Memo1, 1);

    auto *server = new QGridLayout;
    server->addWidget(Label10, 0, 0);
    server->addWidget(txtIPRemoto, 0, 1);
    server->addWidget(Label11, 1, 0);
    server->addWidget(txtPortaRemoto, 1, 1);
    auto *buttons = new QVBoxLayout;
    buttons->addWidget(cmdEnviar);
    buttons->addWidget(cmdStatus);
    auto *serverRow = new QHBoxLayout(GroupBox2);
    serverRow->setContentsMargins(6, 4, 6, 6);
    serverRow->addLayout(server, 1);
    serverRow->addSpacing(6);
    serverRow->addLayout(buttons);

    auto *window = new QVBoxLayout(this);
    window->setContentsMargins(8, 6, 8, 8);
    window->setSpacing(6);
    window->addLayout(portRow);
    window->addWidget(GroupBox1);
    // The only row with a stretch factor, so extra window height goes to the command label and the
    // log.
    window->addLayout(middle, 1);
    window->addWidget(GroupBox2);

    resize(372, 413);

    // toggled, not clicked: an accessibility tool toggles the box without clicking it.
    desktop::connectHandler(chkAtiva, &QCheckBox::toggled, this, &TfrmExemplo::chkAtivaClick);
    desktop::connectHandler(cmdStatus, &QPushButton::clicked, this, &TfrmExemplo::cmdStatusClick);
    desktop::connectHandler(cmdEnviar, &QPushButton::clicked, this, &TfrmExemplo::cmdEnviarClick);
}

// Qt can send a show event more than once, for instance after the window was hidden. The flag lets
// only the first one run FormShow, so a later one cannot reset RecordingStatus to 0 in the middle
// of a recording. It is set before the call, so a nested show event does not run FormShow again.
void TfrmExemplo::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        desktop::runHandler([this] { FormShow(); });
    }
}

void TfrmExemplo::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // The process outlives its window while ping workers wait for answers (up to the library's
    // give-up time, see desktop::Application), and its listener with it: a program started
    // again at once would find the port taken. So the listener goes with the window; the
    // workers are then waited for. Nothing is sent.
    vaduv_Disable();
}

void TfrmExemplo::FormShow()
{
    RecordingStatus = VADUV_STATUS_INITIAL;
}

void TfrmExemplo::chkAtivaClick()
{
    // CommandCallback is the only handler given; the null leaves the other slot empty.
    desktop::switchListener(chkAtiva, txtMinhaPorta, CommandCallback, nullptr);
}

// Sends on the UI thread and waits for the outcome. The byte arrays are named locals because the
// library gets bare pointers into them, which must stay valid until the call returns.
void TfrmExemplo::cmdStatusClick()
{
    const int16_t status = RecordingStatus;
    const QByteArray extension = desktop::toAnsi(txtRamal->text());
    const int32_t channel = desktop::StrToInt(txtCanal->text());
    const QByteArray recorderId = desktop::toAnsi(txtIDRec->text());
    // Both numbers are converted before the send, so text that fails conversion ends the click
    // with nothing sent.
    const uint16_t port = uint16_t(desktop::StrToInt(txtPortaRemoto->text()));
    const QByteArray ip = desktop::toAnsi(txtIPRemoto->text());
    int16_t result;
    {
        // A report to an absent server holds the window for the library's whole give-up time.
        desktop::BusyCursor busy;
        result = vaduv_SendStatus(ip.constData(), port, recorderId.constData(), channel,
                                  extension.constData(), status);
    }
    // Outside the block above, so the busy cursor has ended before the message opens. Success
    // shows nothing.
    if (result == -1)
        desktop::ShowMessage(QStringLiteral("Não foi possivel enviar o comando"));
}

// Each click gets its own worker, so the window stays usable and several pings can overlap. The
// thread's number is logged first to pair the lines: "4242" at the start, then "4242 - 3" for 3 ms
// or "4242 - -1" for no answer.
void TfrmExemplo::cmdEnviarClick()
{
    // Owned here until it runs: a port that fails conversion destroys it un-run.
    auto thread = std::make_unique<TThreadTeste>();
    Memo1->appendPlainText(desktop::IntToStr(thread->ThreadID()));
    // Address, port and FreeOnTerminate must be set before Resume, since the worker may read them
    // as soon as it starts. The address is stored in the thread object, so it outlives this
    // method.
    thread->FRemoteIP = desktop::toAnsi(txtIPRemoto->text());
    thread->FRemotePort = uint16_t(desktop::StrToInt(txtPortaRemoto->text()));
    thread->FreeOnTerminate = true;
    // Ownership is given up only after this call, so an exception from it still destroys the
    // object. The release that follows just drops the pointer and does not touch the object, which
    // may be gone by then.
    thread->Resume();
    // From here on it frees itself.
    (void)thread.release();
}

// Does no window work itself, because it may run on the library's receiver thread, where widgets
// must not be touched. The conversions turn the ANSI texts into strings that the program owns.
extern "C" void VADUV_CALL CommandCallback(const char *command, const char *recorderId,
    int16_t channel, const char *extension, const char *user, const char *comment,
    const char *dialedNumber, const char *callerId, int16_t callType)
{
    // The library's buffers live only until we return: copy everything first.
    ReceivedCommand c{desktop::fromAnsi(command), desktop::fromAnsi(recorderId),
                      desktop::fromAnsi(extension), desktop::fromAnsi(user),
                      desktop::fromAnsi(comment), desktop::fromAnsi(dialedNumber),
                      desktop::fromAnsi(callerId), channel, callType};
    // The lambda owns the moved copy, so the command does not depend on this function's locals or
    // the library's buffers.
    desktop::applyOnUi([c = std::move(c)] { applyCommand(c); });
}
