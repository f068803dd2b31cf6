// SPDX-License-Identifier: MIT
#include "ansi.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>

namespace desktop {

namespace {

constexpr const char *kCodePage = "windows-1252";

// Windows-1252 is Latin-1 but for 0x80-0x9F, so texts without those bytes (nearly all of
// them) convert without opening the codec, which costs more than the text itself.
bool isLatin1Subset(unsigned char c)
{
    return c < 0x80 || c > 0x9F;
}

} // namespace

QString fromAnsi(const QByteArray &text)
{
    if (std::all_of(text.begin(), text.end(), [](char c) { return isLatin1Subset(uchar(c)); }))
        return QString::fromLatin1(text);
    QStringDecoder decoder(kCodePage);
    return decoder.decode(text);
}

QString fromAnsi(const char *text)
{
    return fromAnsi(QByteArray::fromRawData(text ? text : "", text ? qstrlen(text) : 0));
}

QByteArray toAnsi(const QString &text)
{
    if (std::all_of(text.begin(), text.end(),
                    [](QChar c) { return c.unicode() <= 0xFF && isLatin1Subset(uchar(c.unicode())); }))
        return text.toLatin1();

    QStringEncoder encoder(kCodePage);
    QByteArray bytes = encoder.encode(text);
    if (!encoder.hasError())
        return bytes;

    // Rare path: encode one code point at a time so that each unmappable one becomes '?'.
    bytes.clear();
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype len = text[i].isHighSurrogate() && i + 1 < text.size()
                && text[i + 1].isLowSurrogate() ? 2 : 1;
        QStringEncoder one(kCodePage);
        const QByteArray encoded = one.encode(QStringView(text).mid(i, len));
        bytes += one.hasError() ? QByteArray("?") : encoded;
        i += len;
    }
    return bytes;
}

} // namespace desktop
