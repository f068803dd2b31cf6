// SPDX-License-Identifier: MIT
#include "desktop/ansi.h"

#include <gtest/gtest.h>

namespace {

// Checks the two-way conversion between QString and Windows-1252 bytes. Bytes are turned into text
// and back to prove nothing is lost, then known Portuguese texts are compared in each direction.
// Characters the code page lacks come out as "?", and a null pointer is read as an empty text.
TEST(Ansi, EveryByteSurvivesARoundTrip)
{
    QByteArray all;
    for (int b = 1; b < 256; ++b)              // 0 ends a C text
        all.append(char(b));
    const QString text = desktop::fromAnsi(all);
    // The size check proves one character per byte, even for the few codes Windows-1252 leaves
    // unassigned, such as 0x81.
    EXPECT_EQ(text.size(), 255);
    EXPECT_EQ(desktop::toAnsi(text), all);
    EXPECT_EQ(desktop::toAnsi(QString(QChar(0))), QByteArray(1, '\0'));
}

TEST(Ansi, PortugueseTextsAndTheEuroSign)
{
    struct Case { const char *utf8; QByteArray ansi; };
    // A \x escape swallows every hex digit after it, so a new case whose next letter is a to f
    // needs its literal split.
    const Case cases[] = {
        {"Usuário", "Usu\xe1rio"},
        {"Um comentário qualquer", "Um coment\xe1rio qualquer"},
        {"Número discado", "N\xfamero discado"},
        {"Dados Recebidos no Último Comando", "Dados Recebidos no \xdaltimo Comando"},
        {"Não foi possivel enviar o comando", "N\xe3o foi possivel enviar o comando"},
        {"ação €", "a\xe7\xe3o \x80"},
        {"", ""},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf8(c.utf8);
        EXPECT_EQ(desktop::toAnsi(text), c.ansi) << c.utf8;
        EXPECT_EQ(desktop::fromAnsi(c.ansi.constData()), text) << c.utf8;
    }
}

TEST(Ansi, CharactersOutsideTheCodePageBecomeQuestionMarks)
{
    EXPECT_EQ(desktop::toAnsi(QString::fromUtf8("a✓b")), QByteArray("a?b"));
    EXPECT_EQ(desktop::toAnsi(QString::fromUtf8("😀é")), QByteArray("?\xe9"));   // one pair, one "?"
    EXPECT_EQ(desktop::toAnsi(QString::fromUtf8("\x1a✓")), QByteArray("\x1a?"));  // SUB itself survives
}

TEST(Ansi, NullTextIsEmpty)
{
    EXPECT_EQ(desktop::fromAnsi(static_cast<const char *>(nullptr)), QString());
}

} // namespace
