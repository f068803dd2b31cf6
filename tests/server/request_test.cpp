// SPDX-License-Identifier: MIT
// Start, stop and set-fields requests: what goes out, and what the toggle shows.
#include "server_fixture.h"


namespace {

// The caption is the state: "&Gravar" sends a start, and an accepted request flips it. Three
// clicks therefore give start, stop, start.
TEST_F(ServerWindow, ToggleStartsThenStopsOnAcceptedRequests)
{
    ui().button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Parar");
    ui().button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Gravar");
    ui().button("cmdGravaPara")->click();
    EXPECT_EQ(fake::functionNames(),
              (QList<QString>{"vaduv_StartRec", "vaduv_StopRec", "vaduv_StartRec"}));
    // A stop carries the same call type as a start.
    for (const fake::Call &c : fake::calls())
        EXPECT_EQ(c.callType, VADUV_CALL_INCOMING);
    EXPECT_TRUE(dialogs.seen.isEmpty());
}

// The caption changes only after the library accepts. A result of -1 leaves it alone, so each
// request appears twice in the call list: once refused, once accepted.
TEST_F(ServerWindow, RefusedRequestLeavesTheToggleSoTheNextClickRepeatsIt)
{
    fake::setResult(QStringLiteral("vaduv_StartRec"), -1);
    ui().button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Gravar");
    fake::setResult(QStringLiteral("vaduv_StartRec"), 0);
    ui().button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Parar");

    fake::setResult(QStringLiteral("vaduv_StopRec"), -1);
    ui().button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Parar");
    fake::setResult(QStringLiteral("vaduv_StopRec"), 0);
    ui().button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Gravar");

    EXPECT_EQ(fake::functionNames(), (QList<QString>{"vaduv_StartRec", "vaduv_StartRec",
                                                     "vaduv_StopRec", "vaduv_StopRec"}));
    // One message for each of the two refusals; the accepted repeats show none.
    EXPECT_EQ(dialogs.texts(), (QStringList{kNotSent, kNotSent}));
    for (const SeenDialog &d : dialogs.seen) {
        EXPECT_EQ(d.title, kTitle);
        EXPECT_EQ(d.icon, QMessageBox::NoIcon);
    }
}

TEST_F(ServerWindow, ToggleComparesItsCaptionExactly)
{
    // Anything but "&Gravar" reads as "a start was sent".
    for (const QString caption : {"Gravar", "&gravar", "&Gravar "}) {
        // The three captions differ from the real one by a missing ampersand, a lower-case letter
        // and a trailing space. Each sends a stop, and its acceptance puts "&Gravar" back.
        ui().button("cmdGravaPara")->setText(caption);
        ui().button("cmdGravaPara")->click();
        EXPECT_EQ(fake::calls().back().function, u"vaduv_StopRec") << caption.toStdString();
        EXPECT_EQ(toggle(), u"&Gravar");
    }
}

TEST_F(ServerWindow, SetFieldsSendsCallTypeOneAndLeavesTheToggle)
{
    // Starting first moves the toggle to "&Parar", so a change made by either set-fields click
    // would show. This start is calls[0], which is why the checks below begin at index 1.
    ui().button("cmdGravaPara")->click();
    ui().button("cmdSetFields")->click();
    fake::setResult(QStringLiteral("vaduv_SetFields"), -1);
    ui().button("cmdSetFields")->click();
    EXPECT_EQ(toggle(), u"&Parar");
    EXPECT_EQ(dialogs.texts(), QStringList{kNotSent});

    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[1].function, u"vaduv_SetFields");
    EXPECT_EQ(calls[1].callType, VADUV_CALL_OUTGOING);
    EXPECT_EQ(calls[2].callType, VADUV_CALL_OUTGOING);
}

// The parameter is the name of the library function under test. It decides the preparation, the
// button to click and the call type to look for, so one test body covers the three requests.
class Request : public ServerWindow, public ::testing::WithParamInterface<const char *>
{
protected:
    // Brings the toggle to the caption that sends the named request: a stop needs an
    // accepted start first.
    void prepare()
    {
        // Wrapped in QByteArray to compare the text; == between two const char pointers would
        // compare addresses.
        if (QByteArray(GetParam()) == "vaduv_StopRec") {
            ui().button("cmdGravaPara")->click();
            // A fatal assertion in a helper returns from the helper only, so the calling test
            // still goes on after a failure here.
            ASSERT_EQ(toggle(), u"&Parar");
            // Forgets the preparing start, so that calls[0] is the stop itself.
            fake::reset();
        }
    }
    void click()
    {
        // Start and stop share one button, and the caption left by prepare() decides which of them
        // goes out.
        ui().button(QByteArray(GetParam()) == "vaduv_SetFields" ? "cmdSetFields" : "cmdGravaPara")
                ->click();
    }
    void send()
    {
        prepare();
        click();
    }
    int32_t expectedCallType() const
    {
        return QByteArray(GetParam()) == "vaduv_SetFields" ? VADUV_CALL_OUTGOING
                                                            : VADUV_CALL_INCOMING;
    }
};

TEST_P(Request, SampleCallGoesOutInWindows1252)
{
    send();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    const fake::Call &c = calls[0];
    EXPECT_EQ(c.function, QString::fromLatin1(GetParam()));
    EXPECT_EQ(c.ip, "127.0.0.1");
    EXPECT_EQ(c.port, 6001);
    EXPECT_EQ(c.recorderId, "001");
    EXPECT_EQ(c.channel, 1);
    EXPECT_EQ(c.extension, "222");
    EXPECT_EQ(c.user, "velkandor");
    // The accented letter must arrive as the single byte E1; UTF-8 would send two bytes. The "r"
    // after the escape is no hex digit, so it ends the escape there.
    EXPECT_EQ(c.comment, "Um coment\xe1rio qualquer");
    EXPECT_EQ(c.dialedNumber, "3344551122");
    EXPECT_EQ(c.callerId, "3344559988");
    EXPECT_EQ(c.callType, expectedCallType());
}

// Each box gets a different value, so two swapped arguments cannot pass unnoticed. The channel
// goes out as -70000, too large for 16 bits, while the port is cut to its low 16 bits: $11170
// becomes 0x1170.
TEST_P(Request, EveryFieldLandsInItsArgumentUntestedForRange)
{
    ui().edit("txtIDRec")->setText("R-9");
    ui().edit("txtCanal")->setText("-70000");
    ui().edit("txtRamal")->setText("E7");
    ui().edit("txtUsuario")->setText("Usuário");
    ui().edit("txtComentario")->setText("€ e ç");
    ui().edit("txtNumDiscado")->setText("D1");
    ui().edit("txtCallerID")->setText("C2");
    ui().edit("txtIPRemoto")->setText("::1");
    ui().edit("txtPortaRemota")->setText("$11170");
    send();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    const fake::Call &c = calls[0];
    EXPECT_EQ(c.ip, "::1");
    EXPECT_EQ(c.port, 0x1170);
    EXPECT_EQ(c.recorderId, "R-9");
    EXPECT_EQ(c.channel, -70000);
    EXPECT_EQ(c.extension, "E7");
    EXPECT_EQ(c.user, "Usu\xe1rio");
    // The euro sign is the single byte 80 in Windows-1252 and has no place in Latin-1, so this
    // tells the two encodings apart.
    EXPECT_EQ(c.comment, "\x80 e \xe7");
    EXPECT_EQ(c.dialedNumber, "D1");
    EXPECT_EQ(c.callerId, "C2");
    EXPECT_EQ(c.callType, expectedCallType());
}

// named is the quoted text that the error message must start with.
struct BadFields { const char *channel; const char *port; QString named; };

TEST_P(Request, FieldWithoutAnIntegerSendsNothingAndNamesTheChannelFirst)
{
    // The last row has two bad fields and names '1x', which shows that the channel is converted
    // before the port. "0x" is a hexadecimal prefix with no digits after it.
    const BadFields cases[] = {
        {"", "6001", "''"},
        {"1.0", "6001", "'1.0'"},
        {"1", "", "''"},
        {"1", "0x", "'0x'"},
        {"1x", "porta", "'1x'"},
    };
    // Done once, while the fields are still valid. A failed conversion leaves the caption alone,
    // so each row meets the same request; calling send() in the loop would click the toggle an
    // extra time for the stop case.
    prepare();
    for (const BadFields &bad : cases) {
        SCOPED_TRACE(bad.channel);
        ui().edit("txtCanal")->setText(bad.channel);
        ui().edit("txtPortaRemota")->setText(bad.port);
        const QString caption = toggle();
        const auto before = fake::calls().size();
        // Messages pile up in the closer, so the list is emptied for each row to make the count of
        // one hold.
        dialogs.seen.clear();
        click();
        EXPECT_EQ(fake::calls().size(), before) << "nothing is sent";
        EXPECT_EQ(toggle(), caption);
        ASSERT_EQ(dialogs.seen.size(), 1);
        EXPECT_EQ(dialogs.seen[0].text, bad.named + QStringLiteral(" is not a valid integer value."));
        EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(dialogs.seen[0].title, kTitle);
    }
}

INSTANTIATE_TEST_SUITE_P(Buttons, Request,
                         ::testing::Values("vaduv_StartRec", "vaduv_StopRec", "vaduv_SetFields"));

// A U+0000 in a box would end the library's text there ("ab" would go out for "ab<NUL>cd"
// and the window would report success): no box holds one, however it gets in.
TEST_F(ServerWindow, NoEditBoxHoldsNulSoNothingIsCutOnTheWay)
{
    // The helper leaves its own text in the boxes: the channel 12 and the "12" before the "x"
    // checked below are not typed by this test. Address and port are therefore filled in again
    // before sending.
    EXPECT_EQ(boxesKeepingNul(form.get()), QStringList());
    ui().edit("txtIPRemoto")->setText(QStringLiteral("127.0.0.1"));
    ui().edit("txtPortaRemota")->setText(QStringLiteral("6001"));
    // The two ways in are covered separately: setText replaces the whole text, while insert adds
    // at the cursor. In both the null character is dropped and the text after it is kept.
    ui().edit("txtUsuario")->setText(QStringLiteral("ab") + QChar::Null + QStringLiteral("cd"));
    ui().edit("txtComentario")->insert(QStringLiteral("x") + QChar::Null);
    ui().button("cmdSetFields")->click();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].user, "abcd");
    EXPECT_EQ(calls[0].comment, "12x");
    EXPECT_EQ(calls[0].channel, 12);
}

} // namespace
