#include "ansi.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace desktop {

namespace {
constexpr const char *kCodePage = "windows-1252";
}

QString fromAnsi(const QByteArray &text)
{
    QStringDecoder decoder(kCodePage);
    return decoder.decode(text);
}

QString fromAnsi(const char *text)
{
    return fromAnsi(QByteArray(text ? text : ""));
}

QByteArray toAnsi(const QString &text)
{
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
